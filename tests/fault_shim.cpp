// Preloaded into scenetrim by main_test to make one file fail part-way.
// It wraps fopen: a stream opened on $SCENETRIM_FAULT_PATH passes through
// $SCENETRIM_FAULT_AFTER bytes, then every read or write fails with EIO. A
// write is taken whole or not at all, so the file holds what was accepted.
// A call after the first failure is announced on standard error, which
// makes the test that expects one report fail.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Fault {
  int fd;
  long long left;
  bool failed;
};

// Returns -1, the cookie reader's failure.
ssize_t fail(Fault& fault) {
  if (fault.failed) {
    static const char message[] = "fault shim: called again after the failure\n";
    (void)!::write(2, message, sizeof message - 1);
  }
  fault.failed = true;
  errno = EIO;
  return -1;
}

ssize_t fault_read(void* cookie, char* buffer, size_t size) {
  auto& fault = *static_cast<Fault*>(cookie);
  if (fault.left <= 0) {
    return fail(fault);
  }
  const size_t wanted = size < static_cast<size_t>(fault.left) ? size : static_cast<size_t>(fault.left);
  const ssize_t got = ::read(fault.fd, buffer, wanted);
  if (got > 0) {
    fault.left -= got;
  }
  return got;
}

ssize_t fault_write(void* cookie, const char* buffer, size_t size) {
  auto& fault = *static_cast<Fault*>(cookie);
  if (fault.failed || static_cast<long long>(size) > fault.left) {
    fail(fault);
    return 0;  // a cookie writer reports failure as 0 bytes taken, never -1
  }
  for (size_t done = 0; done < size;) {
    const ssize_t put = ::write(fault.fd, buffer + done, size - done);
    if (put < 0) {
      return 0;
    }
    done += static_cast<size_t>(put);
  }
  fault.left -= static_cast<long long>(size);
  return static_cast<ssize_t>(size);
}

int fault_close(void* cookie) { return ::close(static_cast<Fault*>(cookie)->fd); }

Fault the_fault;  // one failing file a process

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) {
  using Fopen = FILE* (*)(const char*, const char*);
  static const auto real_fopen = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, "fopen"));
  const char* fault_path = std::getenv("SCENETRIM_FAULT_PATH");
  const char* after = std::getenv("SCENETRIM_FAULT_AFTER");
  if (fault_path == nullptr || after == nullptr || std::strcmp(path, fault_path) != 0) {
    return real_fopen(path, mode);
  }
  const bool writing = mode[0] == 'w';
  const int fd = writing ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666) : ::open(path, O_RDONLY);
  if (fd < 0) {
    return nullptr;
  }
  the_fault = Fault{fd, std::atoll(after), false};
  const cookie_io_functions_t functions{fault_read, fault_write, nullptr, fault_close};
  return fopencookie(&the_fault, mode, functions);
}
