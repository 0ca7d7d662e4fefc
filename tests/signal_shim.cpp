// Preloaded into scenetrim by the batch test to send the program a signal at
// a point the test chooses, instead of at a time:
//
//   SCENETRIM_SIGNAL_CALL  the call counted: write, linkat, rename (also
//                          renameat and renameat2) or fsync
//   SCENETRIM_SIGNAL_AT    K: the signal comes right before the K-th such call
//                          of the process (counted over all its threads)
//   SCENETRIM_SIGNAL       the signal's number (2 for SIGINT, 9 for SIGKILL)
//
// Only a process named scenetrim counts its calls. The signal goes to the
// process, as a terminal's or kill's does; the call
// then goes on (a SIGKILL ends the process before it returns).
//
//   SCENETRIM_SIGNAL_LOG   a file to which each open that creates a file
//                          (O_CREAT or O_TMPFILE) after the signal adds a
//                          line: a copy started after it
//   SCENETRIM_NO_TMPFILE   when set, an open with O_TMPFILE fails with
//                          EOPNOTSUPP, as on a file system without unnamed
//                          files

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> calls = 0;
std::atomic<bool> signalled = false;

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Counts a call of `name`, and signals the process at the chosen one.
void count(const char* name) {
  const char* call = std::getenv("SCENETRIM_SIGNAL_CALL");
  const char* at = std::getenv("SCENETRIM_SIGNAL_AT");
  const char* signal = std::getenv("SCENETRIM_SIGNAL");
  // Only the program counts, not the shells and tools of a recipe around it.
  if (call == nullptr || at == nullptr || signal == nullptr || std::strcmp(call, name) != 0 ||
      std::strcmp(program_invocation_short_name, "scenetrim") != 0) {
    return;
  }
  if (++calls == std::atol(at)) {
    signalled = true;
    ::kill(::getpid(), std::atoi(signal));
    if (std::atoi(signal) == SIGKILL) {
      for (;;) {
        ::pause();  // the end comes before anything more of this thread
      }
    }
  }
}

// Whether an open with `flags` goes ahead; logs a file created after the
// signal.
bool allowed(int flags) {
  static const auto real_open = real<int (*)(const char*, int, ...)>("open");
  if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("SCENETRIM_NO_TMPFILE") != nullptr) {
    errno = EOPNOTSUPP;
    return false;
  }
  const char* log = std::getenv("SCENETRIM_SIGNAL_LOG");
  // O_TMPFILE holds O_DIRECTORY's bit, which a plain open of a folder has.
  if (signalled && log != nullptr && ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)) {
    const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    (void)!::write(fd, "created\n", 8);
    ::close(fd);
  }
  return true;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd > STDERR_FILENO) {
    count("write");
  }
  return real_write(fd, buffer, size);
}

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  static const auto real_linkat = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  count("linkat");
  return real_linkat(from_folder, from, to_folder, to, flags);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real_rename = real<int (*)(const char*, const char*)>("rename");
  count("rename");
  return real_rename(from, to);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  static const auto real_renameat = real<int (*)(int, const char*, int, const char*)>("renameat");
  count("rename");
  return real_renameat(from_folder, from, to_folder, to);
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  static const auto real_renameat2 = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  count("rename");
  return real_renameat2(from_folder, from, to_folder, to, flags);
}

extern "C" int fsync(int fd) {
  static const auto real_fsync = real<int (*)(int)>("fsync");
  count("fsync");
  return real_fsync(fd);
}

extern "C" int open(const char* path, int flags, ...) {
  static const auto real_open = real<int (*)(const char*, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started above; the analyzer is misled by the alias below
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  if (!allowed(flags)) {
    return -1;
  }
  return real_open(path, flags, mode);
}

// The same call under its large-file name, which 32-bit builds use.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" int openat(int folder, const char* path, int flags, ...) {
  static const auto real_openat = real<int (*)(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started above; the analyzer is misled by the alias below
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  if (!allowed(flags)) {
    return -1;
  }
  return real_openat(folder, path, flags, mode);
}

extern "C" int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));
