// Preloaded into scenetrim by main_test and the batch tests to make one file
// misbehave part-way, a flush fail, or another process move at a chosen
// call. It wraps open, read, write and close of the descriptor opened on one
// path:
//
//   SCENETRIM_FAULT_PATH   the path the program opens (matched as below);
//                          one that ends with '*' matches every path that
//                          begins with what comes before the '*', such as
//                          a temporary name's random letters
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
//   copy_file_range counts as a read of its input and a write of its output:
//   of the eio kind it passes what is left of the N bytes, and then fails
//   with EIO without counting as the failure, since the kernel's copy tells
//   no read from a write and a program may then read and write the rest
//   itself; of the short kind it takes at most N bytes. Of the others it
//   passes.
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
//
// Flushes that fail, as a disk's write-back error makes them, counted over
// all the threads of the process:
//
//   SCENETRIM_FAULT_FSYNC_FILE  N: the N-th fsync of a regular file fails
//                               with EIO (the file is not flushed)
//   SCENETRIM_FAULT_FSYNC_DIR   N: the N-th fsync of a directory fails with
//                               EIO (the directory is not flushed)
//   SCENETRIM_FLUSH_HOLD        a FIFO: each fsync of a regular file first
//                               waits for a byte from it, so that a test
//                               says when a flush ends
//
// The paths of SCENETRIM_FAULT_PATH and SCENETRIM_SWAP_AT are matched by
// every open: open, and openat (with which the program opens a file below a
// folder it holds open). A name relative to a folder's descriptor is taken
// below that folder's path, and a relative path of the environment's below
// the current directory the process starts in; "." parts and doubled
// slashes count for nothing.
//
// Another process's move, made at a chosen call of the program instead of
// at a time:
//
//   SCENETRIM_HOOK_CALL    the call: openat (any open), renameat (rename,
//                          renameat and renameat2) or linkat; or several,
//                          separated by commas, of which the first to come
//                          with the name counts
//   SCENETRIM_HOOK_NAME    the last part of the name that the call is
//                          given; of a rename or a link, of the new name
//   SCENETRIM_HOOK_RUN     a command, run by /bin/sh -c and waited for,
//                          once: the first time a call matches, right after
//                          the open succeeded (the file is open, and not
//                          read yet) or right before the rename or the link.
//                          Only a process named scenetrim runs it, on the
//                          thread of the call, so that the shells and tools
//                          of a test do not; the command's environment has
//                          no LD_PRELOAD, and its signals are unblocked and
//                          as by default. A command that fails ends the
//                          program with status 96, after a line on standard
//                          error, so that a test whose move went wrong fails.
//   SCENETRIM_HOOK_AT      K: the command runs at the K-th call that matches,
//                          over all threads, instead of the first

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Kind { eio, zero, short_writes, close_fails };

// One failing file a process: its descriptor, and the file it is open on.
// A job of the batch may have a descriptor table of its own, where the same
// number is another file, so a call is the failing file's only when the
// descriptor is still open on that file.
std::atomic<int> fault_fd = -1;
std::atomic<dev_t> fault_device = 0;
std::atomic<ino_t> fault_inode = 0;
std::atomic<long long> left = 0;
std::atomic<bool> failed = false;
std::atomic<Kind> kind = Kind::eio;
std::atomic<int> zero_writes = 0;
constexpr int most_zero_writes = 1000;

// Whether `fd` is the failing file's descriptor.
bool is_fault(int fd) {
  if (fd < 0 || fd != fault_fd) {
    return false;
  }
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_dev == fault_device && status.st_ino == fault_inode;
}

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

// A path with its "." parts and doubled slashes taken out.
std::string plain(std::string_view path) {
  std::string kept;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      kept.append("/").append(part);
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return kept.empty() ? "/" : kept;
}

// A path of the environment's, absolute: below the current directory.
// Empty when it is not set.
std::string absolute(const char* path) {
  if (path == nullptr) {
    return {};
  }
  if (path[0] == '/') {
    return plain(path);
  }
  char here[PATH_MAX];
  return ::getcwd(here, sizeof here) == nullptr ? std::string() : plain(std::string(here) + "/" + path);
}

// Whether the plain path `path` is `wanted`, or begins with what comes
// before the '*' that ends `wanted`.
bool matches(std::string_view path, std::string_view wanted) {
  if (wanted.ends_with('*')) {
    return path.starts_with(wanted.substr(0, wanted.size() - 1));
  }
  return path == wanted;
}

// Whether an open of `path` below `folder` opens `wanted` (whose absolute
// form is `wanted_absolute`).
bool opens(const char* wanted, const std::string& wanted_absolute, int folder, const char* path) {
  if (wanted == nullptr) {
    return false;
  }
  if (std::strcmp(path, wanted) == 0 && (folder == AT_FDCWD || path[0] == '/')) {
    return true;
  }
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else if (folder == AT_FDCWD) {
    char here[PATH_MAX];
    if (!std::string_view(wanted).ends_with('*') || ::getcwd(here, sizeof here) == nullptr) {
      return false;  // the same name, and not the same string: compared above
    }
    full.assign(here).append("/").append(path);
  } else {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", folder);
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link, target, sizeof target);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) {
      return false;
    }
    full.assign(target, static_cast<std::size_t>(size)).append("/").append(path);
  }
  return matches(plain(full), wanted_absolute);
}

// The last part of a path.
std::string_view last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether `call` is one of SCENETRIM_HOOK_CALL's.
bool hooked_call(std::string_view call) {
  const char* calls = std::getenv("SCENETRIM_HOOK_CALL");
  for (std::string_view rest = calls == nullptr ? "" : calls; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == call) {
      return true;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

// Runs SCENETRIM_HOOK_RUN when `call` of `path` is the call to match that
// SCENETRIM_HOOK_AT counts to (the first, without it).
void hook(std::string_view call, const char* path) {
  static std::atomic<long> matched = 0;
  const char* name = std::getenv("SCENETRIM_HOOK_NAME");
  const char* command = std::getenv("SCENETRIM_HOOK_RUN");
  const char* at = std::getenv("SCENETRIM_HOOK_AT");
  if (name == nullptr || command == nullptr || path == nullptr || last_part(path) != name || !hooked_call(call) ||
      std::strcmp(program_invocation_short_name, "scenetrim") != 0 ||
      ++matched != (at == nullptr ? 1 : std::atol(at))) {
    return;
  }
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "LD_PRELOAD=", 11) != 0) {
      environment.push_back(*variable);
    }
  }
  environment.push_back(nullptr);
  // The program blocks its stopping signals and may ignore SIGPIPE: the
  // command starts with none blocked and those as they are by default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) {
    sigaddset(&signals, signal);
  }
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string shell = "sh";
  std::string dash_c = "-c";
  std::string text = command;
  char* arguments[] = {shell.data(), dash_c.data(), text.data(), nullptr};
  pid_t child = -1;
  int status = -1;
  const int spawned = ::posix_spawn(&child, "/bin/sh", nullptr, &attributes, arguments, environment.data());
  posix_spawnattr_destroy(&attributes);
  while (spawned == 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    say("fault shim: the hook's command failed\n");
    _exit(96);
  }
}

// The absolute forms of SCENETRIM_FAULT_PATH and SCENETRIM_SWAP_AT, made
// as the shim is loaded, before the program has a thread: the threads then
// only read them, and a sanitizer's runtime sees no first use racing another
// (the shim is not instrumented, so it would not see a guard's fast path).
struct AbsolutePaths {
  std::string fault;
  std::string swap;
};
AbsolutePaths& absolute_paths() {
  static AbsolutePaths paths{absolute(std::getenv("SCENETRIM_FAULT_PATH")), absolute(std::getenv("SCENETRIM_SWAP_AT"))};
  return paths;
}
__attribute__((constructor)) void make_absolute_paths() { (void)absolute_paths(); }

// What an open of `path` below `folder`, which gave `fd`, sets going. Keeps
// errno; gives back `fd`.
int opened(int fd, int folder, const char* path) {
  const int error = errno;
  const std::string& fault_absolute = absolute_paths().fault;
  const std::string& swap_absolute = absolute_paths().swap;
  const char* after = std::getenv("SCENETRIM_FAULT_AFTER");
  if (fd >= 0 && after != nullptr && opens(std::getenv("SCENETRIM_FAULT_PATH"), fault_absolute, folder, path)) {
    kind = kind_named(std::getenv("SCENETRIM_FAULT_KIND"));
    left = std::atoll(after);
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
      fault_device = status.st_dev;
      fault_inode = status.st_ino;
      fault_fd = fd;
    }
  }
  static std::atomic<bool> swapped = false;
  if (fd >= 0 && opens(std::getenv("SCENETRIM_SWAP_AT"), swap_absolute, folder, path) && !swapped.exchange(true)) {
    const char* name = std::getenv("SCENETRIM_SWAP_NAME");
    const char* target = std::getenv("SCENETRIM_SWAP_TARGET");
    if (name == nullptr || target == nullptr || (::unlink(name) != 0 && errno != ENOENT) ||
        ::symlink(target, name) != 0) {
      say("fault shim: could not swap the name\n");
      _exit(97);
    }
  }
  if (fd >= 0) {
    hook("openat", path);
  }
  errno = error;
  return fd;
}

using OpenAt = int (*)(int, const char*, int, ...);
using Open2 = int (*)(const char*, int);
using OpenAt2 = int (*)(int, const char*, int);

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto real_open = real<Open>("open");
  va_list arguments;
  va_start(arguments, flags);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started above; the analyzer is misled by the alias below
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  return opened(real_open(path, flags, mode), AT_FDCWD, path);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  static const auto real_openat = real<OpenAt>("openat");
  va_list arguments;
  va_start(arguments, flags);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started above; the analyzer is misled by the alias below
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  return opened(real_openat(folder, path, flags, mode), folder, path);
}

// The same calls under their large-file names, which 32-bit builds use.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
extern "C" int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));

// What a fortified build calls for an open whose flags are not known when
// it is compiled, and that passes no mode.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name, which the shim stands in for
extern "C" int __open_2(const char* path, int flags) {
  static const auto real_open = real<Open2>("__open_2");
  return opened(real_open(path, flags), AT_FDCWD, path);
}
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name, which the shim stands in for
extern "C" int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name, which the shim stands in for
extern "C" int __openat_2(int folder, const char* path, int flags) {
  static const auto real_openat = real<OpenAt2>("__openat_2");
  return opened(real_openat(folder, path, flags), folder, path);
}
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name, which the shim stands in for
extern "C" int __openat64_2(int folder, const char* path, int flags) __attribute__((alias("__openat_2")));

extern "C" int rename(const char* from, const char* to) {
  static const auto real_rename = real<int (*)(const char*, const char*)>("rename");
  hook("renameat", to);
  return real_rename(from, to);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  static const auto real_renameat = real<int (*)(int, const char*, int, const char*)>("renameat");
  hook("renameat", to);
  return real_renameat(from_folder, from, to_folder, to);
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  static const auto real_renameat2 = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  hook("renameat", to);
  return real_renameat2(from_folder, from, to_folder, to, flags);
}

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  static const auto real_linkat = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  hook("linkat", to);
  return real_linkat(from_folder, from, to_folder, to, flags);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const auto real_read = real<Read>("read");
  if (kind != Kind::eio || !is_fault(fd)) {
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
  if (kind == Kind::close_fails || !is_fault(fd)) {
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

extern "C" ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t size, unsigned flags) {
  using CopyRange = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned);
  static const auto real_copy = real<CopyRange>("copy_file_range");
  const bool out_faulty = is_fault(out);
  const bool faulty = is_fault(in) || out_faulty;
  if (faulty && kind == Kind::eio) {
    if (failed || left <= 0) {
      errno = EIO;
      return -1;
    }
    const auto limit = static_cast<size_t>(left.load());
    const ssize_t put = real_copy(in, in_at, out, out_at, size < limit ? size : limit, flags);
    if (put > 0) {
      left -= put;
    }
    return put;
  }
  if (out_faulty && kind == Kind::short_writes) {
    const auto limit = static_cast<size_t>(left.load() > 0 ? left.load() : 0);
    return real_copy(in, in_at, out, out_at, size < limit ? size : limit, flags);
  }
  return real_copy(in, in_at, out, out_at, size, flags);
}

extern "C" int close(int fd) {
  static const auto real_close = real<Close>("close");
  const bool faulty = is_fault(fd);
  const bool fails = faulty && kind == Kind::close_fails;
  const int result = real_close(fd);
  if (faulty) {
    fault_fd = -1;  // the number may be given to another file now
  }
  if (fails && result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

// Whether this call is the N-th of a counter, N taken from `setting`.
bool nth_call(std::atomic<long>& calls, const char* setting) {
  const char* chosen = std::getenv(setting);
  return chosen != nullptr && ++calls == std::atol(chosen);
}

extern "C" int fsync(int fd) {
  static const auto real_fsync = real<int (*)(int)>("fsync");
  static std::atomic<long> folders = 0;
  static std::atomic<long> files = 0;
  struct stat status {};
  const bool known = ::fstat(fd, &status) == 0;
  if (known && S_ISDIR(status.st_mode) && nth_call(folders, "SCENETRIM_FAULT_FSYNC_DIR")) {
    errno = EIO;
    return -1;
  }
  if (known && S_ISREG(status.st_mode)) {
    if (nth_call(files, "SCENETRIM_FAULT_FSYNC_FILE")) {
      errno = EIO;
      return -1;
    }
    if (const char* hold = std::getenv("SCENETRIM_FLUSH_HOLD"); hold != nullptr) {
      const int fifo = ::open(hold, O_RDONLY | O_CLOEXEC);
      char byte = 0;
      while (fifo >= 0 && ::read(fifo, &byte, 1) < 0 && errno == EINTR) {
      }
      if (fifo >= 0) {
        ::close(fifo);
      }
    }
  }
  return real_fsync(fd);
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
