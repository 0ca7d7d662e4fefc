// The floor for a run of scenetrim: a bare copy of a file in one 1 MiB
// buffer, with no rewrite, no checks beyond the calls' results, and the
// same build flags.
//
//   bare_copy INFILE OUTFILE

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

namespace {

char buffer[std::size_t{1} << 20];

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    return 2;
  }
  const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (in < 0 || out < 0) {
    return 1;
  }
  for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;) {
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        return 1;
      }
      done += put;
    }
  }
  return ::close(out) == 0 ? 0 : 1;
}
