/* The floor for a batch: the plainest copy of many files in one process,
 * with as many threads as the batch has jobs. Each thread takes the next
 * name of the list and opens, reads, creates, writes and closes, through a
 * 128 KiB buffer of its own; no rewrite, no temporary name, no flush.
 *
 *   floor_many THREADS LIST SUFFIX [unnamed]
 *       the NUL-ended names of LIST, each copied to NAME + SUFFIX; status 0,
 *       or 1 when a call fails. With `unnamed`, each copy is made as the
 *       batch makes it: an unnamed file (O_TMPFILE) in the copy's folder,
 *       linked in under its name once written, which is the floor of a copy
 *       that no name shows before it is whole. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char *names;
static size_t names_size;
static atomic_size_t next_name;
static const char *suffix;
static int unnamed;
static atomic_int failed;

static int copy(const char *name, char *buffer) {
  char out_name[4096];
  if (snprintf(out_name, sizeof out_name, "%s%s", name, suffix) >= (int)sizeof out_name) {
    return 1;
  }
  const int in = open(name, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return 1;
  }
  char folder[4096];
  const char *slash = strrchr(out_name, '/');
  snprintf(folder, sizeof folder, "%.*s", slash == NULL ? 1 : (int)(slash - out_name), slash == NULL ? "." : out_name);
  const int out = unnamed ? open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)
                          : open(out_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    close(in);
    return 1;
  }
  ssize_t got;
  while ((got = read(in, buffer, 128 * 1024)) > 0) {
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer + done, (size_t)(got - done));
      if (put <= 0) {
        close(in);
        close(out);
        return 1;
      }
      done += put;
    }
  }
  close(in);
  if (unnamed && got == 0 && linkat(out, "", AT_FDCWD, out_name, AT_EMPTY_PATH) != 0) {
    got = -1;
  }
  return (close(out) != 0 || got < 0) ? 1 : 0;
}

static void *run(void *unused) {
  (void)unused;
  char *buffer = malloc(128 * 1024);
  for (;;) {
    /* Names are taken by their start: a NUL ends each. */
    size_t at = atomic_load(&next_name);
    size_t end;
    do {
      if (at >= names_size) {
        free(buffer);
        return NULL;
      }
      end = at + strlen(names + at) + 1;
    } while (!atomic_compare_exchange_weak(&next_name, &at, end));
    if (copy(names + at, buffer) != 0) {
      atomic_store(&failed, 1);
    }
  }
}

int main(int argc, char *argv[]) {
  if (argc != 4 && !(argc == 5 && strcmp(argv[4], "unnamed") == 0)) {
    return 2;
  }
  const int threads = atoi(argv[1]);
  suffix = argv[3];
  unnamed = argc == 5;
  const int list = open(argv[2], O_RDONLY);
  struct stat status;
  if (list < 0 || fstat(list, &status) != 0 || threads < 1 || threads > 64) {
    return 1;
  }
  names_size = (size_t)status.st_size;
  names = malloc(names_size + 1);
  if (names == NULL || read(list, names, names_size) != (ssize_t)names_size) {
    return 1;
  }
  names[names_size] = '\0';
  pthread_t thread[64];
  for (int i = 1; i < threads; ++i) {
    pthread_create(&thread[i], NULL, run, NULL);
  }
  run(NULL);
  for (int i = 1; i < threads; ++i) {
    pthread_join(thread[i], NULL);
  }
  return atomic_load(&failed);
}
