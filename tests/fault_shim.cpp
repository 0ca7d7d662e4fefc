// Preloaded into scenetrim by main_test to make one file fail part-way.
// It wraps open, read and write: the descriptor opened on
// $SCENETRIM_FAULT_PATH passes $SCENETRIM_FAULT_AFTER bytes, then every read
// or write on it fails with EIO. A write is taken whole or not at all, so
// the file holds what was accepted. A call after the first failure is
// announced on standard error, which makes the test that expects one
// report fail.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> fault_fd = -1;  // one failing file a process
std::atomic<long long> left = 0;
std::atomic<bool> failed = false;

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Open = int (*)(const char*, int, ...);
using Read = ssize_t (*)(int, void*, size_t);
using Write = ssize_t (*)(int, const void*, size_t);

ssize_t fail() {
  if (failed.exchange(true)) {
    static const char message[] = "fault shim: called again after the failure\n";
    (void)!real<Write>("write")(2, message, sizeof message - 1);
  }
  errno = EIO;
  return -1;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto real_open = real<Open>("open");
  va_list arguments;
  va_start(arguments, flags);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started above; the analyzer is misled by the alias below
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  const int fd = real_open(path, flags, mode);
  const char* fault_path = std::getenv("SCENETRIM_FAULT_PATH");
  const char* after = std::getenv("SCENETRIM_FAULT_AFTER");
  if (fd >= 0 && fault_path != nullptr && after != nullptr && std::strcmp(path, fault_path) == 0) {
    left = std::atoll(after);
    fault_fd = fd;
  }
  return fd;
}

// The same call under its large-file name, which 32-bit builds use.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const auto real_read = real<Read>("read");
  if (fd != fault_fd) {
    return real_read(fd, buffer, size);
  }
  if (left <= 0) {
    return fail();
  }
  const auto wanted = size < static_cast<size_t>(left.load()) ? size : static_cast<size_t>(left.load());
  const ssize_t got = real_read(fd, buffer, wanted);
  if (got > 0) {
    left -= got;
  }
  return got;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto real_write = real<Write>("write");
  if (fd != fault_fd) {
    return real_write(fd, buffer, size);
  }
  if (failed || static_cast<long long>(size) > left) {
    return fail();
  }
  const ssize_t put = real_write(fd, buffer, size);
  if (put > 0) {
    left -= put;
  }
  return put;
}
