// Preloaded into scenetrim by main_test to make one file misbehave part-way.
// It wraps open, read, write and close of the descriptor opened on one path:
//
//   SCENETRIM_FAULT_PATH   the path, exactly as the program opens it
//   SCENETRIM_FAULT_AFTER  a count of bytes, N
//   SCENETRIM_FAULT_KIND   what goes wrong (read when the file is opened):
//     eio    (the default) the descriptor passes N bytes, then every read or
//            write on it fails with EIO. A write is taken whole or not at
//            all, so the file holds what was accepted. A call after the
//            first failure is announced on standard error, which makes the
//            test that expects one report fail.
//     zero   writes take up to N bytes in all; from then on each write
//            returns 0, as a file system that accepts nothing does. After
//            1000 such calls the shim says so on standard error and ends
//            the process with status 99, so that a program that retries
//            forever fails its test instead of hanging it. Reads pass.
//     short  every write takes at most N bytes (N > 0) and returns that
//            count; nothing fails, so a program that takes a short write as
//            whole loses bytes. Reads pass.
//     close  reads and writes pass; close() closes the descriptor and then
//            fails with EIO, as a network file system that reports a failed
//            write-back at close does.
//
//   SCENETRIM_FAULT_ERRNO  the errno of the eio kind's failures, a number;
//                          EIO when not set.
//   SCENETRIM_FAULT_DELAY  microseconds that the first failing call of the
//                          eio kind takes before it fails, as a network
//                          file system's does: what another thread does
//                          meanwhile is done by the time it returns.
//   SCENETRIM_SLOW_WAKE    microseconds, apart from the above: every
//                          pthread_cond_signal sleeps that long after
//                          signalling, so that the thread it wakes is ready
//                          before the signaller's next step, and a state
//                          changed after the signal instead of before it
//                          is seen unchanged.
//   SCENETRIM_SWAP_AT      a path: once the program has opened it, the
//                          shim replaces SCENETRIM_SWAP_NAME with a
//                          symbolic link to SCENETRIM_SWAP_TARGET, as
//                          another process may between two calls.
//   SCENETRIM_NO_THREAD    when set, pthread_create fails with EAGAIN, as
//                          it does for a user out of processes.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum class Kind { eio, zero, short_writes, close_fails };

std::atomic<int> fault_fd = -1;  // one failing file a process
std::atomic<long long> left = 0;
std::atomic<bool> failed = false;
std::atomic<Kind> kind = Kind::eio;
std::atomic<int> zero_writes = 0;
constexpr int most_zero_writes = 1000;

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Open = int (*)(const char*, int, ...);
using Read = ssize_t (*)(int, void*, size_t);
using Write = ssize_t (*)(int, const void*, size_t);
using Close = int (*)(int);
using Signal = int (*)(pthread_cond_t*);

void say(std::string_view message) { (void)!real<Write>("write")(2, message.data(), message.size()); }

ssize_t fail() {
  if (failed.exchange(true)) {
    say("fault shim: called again after the failure\n");
  } else if (const char* delay = std::getenv("SCENETRIM_FAULT_DELAY"); delay != nullptr) {
    ::usleep(static_cast<useconds_t>(std::atoi(delay)));
  }
  const char* number = std::getenv("SCENETRIM_FAULT_ERRNO");
  errno = number != nullptr ? std::atoi(number) : EIO;
  return -1;
}

Kind kind_named(const char* name) {
  const std::string_view word = name == nullptr ? "eio" : name;
  if (word == "zero") {
    return Kind::zero;
  }
  if (word == "short") {
    return Kind::short_writes;
  }
  if (word == "close") {
    return Kind::close_fails;
  }
  if (word != "eio") {
    say("fault shim: unknown SCENETRIM_FAULT_KIND\n");
    _exit(98);
  }
  return Kind::eio;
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
    kind = kind_named(std::getenv("SCENETRIM_FAULT_KIND"));
    left = std::atoll(after);
    fault_fd = fd;
  }
  static std::atomic<bool> swapped = false;
  const char* swap_at = std::getenv("SCENETRIM_SWAP_AT");
  if (fd >= 0 && swap_at != nullptr && std::strcmp(path, swap_at) == 0 && !swapped.exchange(true)) {
    const char* name = std::getenv("SCENETRIM_SWAP_NAME");
    const char* target = std::getenv("SCENETRIM_SWAP_TARGET");
    if (name == nullptr || target == nullptr || (::unlink(name) != 0 && errno != ENOENT) ||
        ::symlink(target, name) != 0) {
      say("fault shim: could not swap the name\n");
      _exit(97);
    }
  }
  return fd;
}

// The same call under its large-file name, which 32-bit builds use.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const auto real_read = real<Read>("read");
  if (fd != fault_fd || kind != Kind::eio) {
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
  if (fd != fault_fd || kind == Kind::close_fails) {
    return real_write(fd, buffer, size);
  }
  const auto limit = static_cast<size_t>(left.load() > 0 ? left.load() : 0);
  switch (kind.load()) {
    case Kind::short_writes:
      return real_write(fd, buffer, size < limit ? size : limit);
    case Kind::zero: {
      if (size == 0 || limit > 0) {
        const ssize_t put = real_write(fd, buffer, size < limit ? size : limit);
        if (put > 0) {
          left -= put;
        }
        return put;
      }
      if (++zero_writes >= most_zero_writes) {
        say("fault shim: 1000 writes that returned 0, and the program still retries\n");
        _exit(99);
      }
      return 0;
    }
    default:
      break;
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

extern "C" int close(int fd) {
  static const auto real_close = real<Close>("close");
  const bool fails = fd == fault_fd && kind == Kind::close_fails;
  const int result = real_close(fd);
  if (fd == fault_fd) {
    fault_fd = -1;  // the number may be given to another file now
  }
  if (fails && result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

extern "C" int pthread_cond_signal(pthread_cond_t* condition) {
  static const auto real_signal = real<Signal>("pthread_cond_signal");
  const int result = real_signal(condition);
  if (const char* delay = std::getenv("SCENETRIM_SLOW_WAKE"); delay != nullptr) {
    ::usleep(static_cast<useconds_t>(std::atoll(delay)));
  }
  return result;
}

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  if (std::getenv("SCENETRIM_NO_THREAD") != nullptr) {
    return EAGAIN;
  }
  static const auto real_create = real<Create>("pthread_create");
  return real_create(thread, attributes, start, argument);
}
