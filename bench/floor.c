/* The floor for a run of scenetrim: a bare copy of a file through one
 * 128 KiB buffer with read and write, no rewrite and no checks beyond the
 * calls' results. A short write is continued. Built twice: static, and
 * dynamic with scenetrim's own build flags, each to be compared with a
 * scenetrim built the same way.
 *
 *   floor INFILE OUTFILE          status 0, or 1 when a call fails */

#include <fcntl.h>
#include <unistd.h>

static char buffer[128 * 1024];

int main(int argc, char *argv[]) {
  if (argc != 3) {
    return 2;
  }
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return 1;
  }
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    return 1;
  }
  ssize_t got;
  while ((got = read(in, buffer, sizeof buffer)) > 0) {
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer + done, (size_t)(got - done));
      if (put <= 0) {
        return 1;
      }
      done += put;
    }
  }
  return got == 0 && close(out) == 0 ? 0 : 1;
}
