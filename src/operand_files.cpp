// The files that the operands name: the rules are in operand_files.h.

#include "operand_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "conversion.h"

namespace scenetrim {
namespace {

constexpr int most_links = 40;  // as many as the kernel follows in one path

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the directory open as `dir` is this process's directory of
// descriptors in /proc, or this thread's.
bool is_descriptor_directory(int dir) {
  struct stat status {};
  if (::fstat(dir, &status) != 0) {
    return false;
  }
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat own_status {};
    if (::stat(own, &own_status) == 0 && same_inode(status, own_status)) {
      return true;
    }
  }
  return false;
}

// A walk along a path, one component at a time.
struct Walk {
  std::array<char, std::size_t{2} * PATH_MAX> pending{};  // the components still to walk: from `at` to `length`
  std::size_t at = 0;
  std::size_t length = 0;
  int dir = -1;   // the directory reached, or -1 once the walk cannot go on
  int links = 0;  // followed so far
};

// Starts the walk at the root or the working directory, as `path` says.
bool start_walk(Walk& walk, const char* path) {
  walk.length = std::strlen(path);
  if (walk.length >= walk.pending.size()) {
    return false;
  }
  std::memcpy(walk.pending.data(), path, walk.length);
  walk.dir = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return walk.dir >= 0;
}

// The next component into `name`, with the walk past it; false when none
// is left, or it is too long to be a name.
bool next_name(Walk& walk, std::array<char, NAME_MAX + 1>& name) {
  while (walk.at < walk.length && walk.pending[walk.at] == '/') {
    ++walk.at;
  }
  const std::string_view rest(walk.pending.data() + walk.at, walk.length - walk.at);
  const std::size_t size = std::min(rest.find('/'), rest.size());
  if (size == 0 || size > NAME_MAX) {
    return false;
  }
  std::memcpy(name.data(), rest.data(), size);
  name[size] = '\0';
  walk.at += size;
  return true;
}

// Goes into the directory `name` of the walk's.
bool enter(Walk& walk, const char* name) {
  const int next = ::openat(walk.dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  ::close(walk.dir);
  walk.dir = next;
  return next >= 0;
}

// Puts the target of the link `name` in the place of that link in what is
// still to walk, from the root when the target is absolute.
bool follow(Walk& walk, const char* name) {
  std::array<char, PATH_MAX> target{};
  const ssize_t got = ::readlinkat(walk.dir, name, target.data(), target.size());
  const std::size_t rest = walk.length - walk.at;
  if (got <= 0 || static_cast<std::size_t>(got) >= target.size() || ++walk.links > most_links ||
      static_cast<std::size_t>(got) + rest >= walk.pending.size()) {
    return false;
  }
  const auto size = static_cast<std::size_t>(got);
  std::memmove(walk.pending.data() + size, walk.pending.data() + walk.at, rest);
  std::memcpy(walk.pending.data(), target.data(), size);
  walk.at = 0;
  walk.length = size + rest;
  if (target[0] == '/') {
    ::close(walk.dir);
    walk.dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  return walk.dir >= 0;
}

// Whether `path` leads to the entry of descriptor `number` in this process's
// directory of descriptors, as the kernel resolves it: one component at a
// time, each link replaced by its target, ".." taken where the walk is. The
// entry itself is not followed, since it leads wherever the descriptor is
// open. A path that cannot be walked names no descriptor.
bool names_descriptor(const char* path, int number) {
  assert(number >= 0 && number <= 9);
  Walk walk;
  bool named = false;
  std::array<char, NAME_MAX + 1> name{};
  for (bool going = start_walk(walk, path); going && next_name(walk, name);) {
    struct stat status {};
    if (::fstatat(walk.dir, name.data(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      break;
    }
    if (!S_ISLNK(status.st_mode)) {
      going = enter(walk, name.data());
    } else if (name[0] == static_cast<char>('0' + number) && name[1] == '\0' && is_descriptor_directory(walk.dir)) {
      named = true;
      break;
    } else {
      going = follow(walk, name.data());
    }
  }
  if (walk.dir >= 0) {
    ::close(walk.dir);
  }
  return named;
}

// Whether `path`, opened as a file of status `opened`, reached the /dev/null
// put in place of a closed standard descriptor through that descriptor's
// name. Only a path to /dev/null is walked, so that other runs cost nothing.
bool reaches_closed_descriptor(const StandardDescriptors& standard, const char* path, const struct stat& opened) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const auto n = static_cast<std::size_t>(fd);
    if (standard.closed[n] && same_inode(opened, standard.null[n]) && names_descriptor(path, fd)) {
      return true;
    }
  }
  return false;
}

// The standard descriptor, 1 or 2, that a file of this status is open on,
// or -1.
int standard_descriptor_of(const struct stat& file) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && same_inode(file, status)) {
      return fd;
    }
  }
  return -1;
}

}  // namespace

bool open_standard_descriptors(StandardDescriptors& standard) {
  assert(standard.closed == (std::array<bool, 3>{}) && "once, first thing");
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened < 0) {
        return false;
      }
      assert(opened == fd);  // the lowest number free
      const auto n = static_cast<std::size_t>(fd);
      standard.closed[n] = true;
      if (::fstat(fd, &standard.null[n]) != 0) {
        return false;
      }
    }
  }
  return true;
}

OutputLook look_at_output(const char* path) {
  assert(path != nullptr);
  OutputLook look;
  look.exists = ::stat(path, &look.status) == 0;
  return look;
}

bool same_file(const struct stat& input, const struct stat& output) {
  return (S_ISREG(input.st_mode) || S_ISFIFO(input.st_mode)) && same_inode(input, output);
}

int check_input(const StandardDescriptors& standard, const char* path, const struct stat& opened) {
  assert(path != nullptr);
  if (const int refused = refused_input(opened); refused != 0) {
    return refused;
  }
  return reaches_closed_descriptor(standard, path, opened) ? ENOENT : 0;
}

OpenedOutput open_output(const StandardDescriptors& standard, const char* path, const OutputLook& look,
                         const struct stat& input) {
  assert(path != nullptr);
  // A FIFO, whose opening waits for a reader, or a socket, which no path
  // opens, is the file open on standard output or error where the path led
  // when it was looked at; every other file is judged once opened.
  int fd = -1;
  if (look.exists && (S_ISFIFO(look.status.st_mode) || S_ISSOCK(look.status.st_mode))) {
    fd = standard_descriptor_of(look.status);
  }
  if (fd < 0) {
    fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      return {.failure = Failure::create, .error_number = errno};
    }
  }
  const auto refuse = [fd](Failure failure, int error_number) {
    if (fd > STDERR_FILENO) {
      ::close(fd);
    }
    return OpenedOutput{.failure = failure, .error_number = error_number};
  };
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    return refuse(Failure::create, errno);
  }
  if (reaches_closed_descriptor(standard, path, opened)) {
    return refuse(Failure::create, ENOENT);
  }
  if (same_file(input, opened)) {
    return refuse(Failure::same_file, 0);
  }
  if (fd > STDERR_FILENO) {
    if (const int standard_fd = standard_descriptor_of(opened); standard_fd >= 0) {
      ::close(fd);
      fd = standard_fd;
    }
  }
  if (fd == STDERR_FILENO) {
    // A copy of standard error, which shares its offset and append mode:
    // closing it tells of a failed write-back, and standard error stays
    // open for a report.
    fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    return fd >= 0 ? OpenedOutput{.fd = fd} : OpenedOutput{.failure = Failure::create, .error_number = errno};
  }
  if (fd <= STDERR_FILENO) {
    return {.fd = fd};
  }
  if (S_ISREG(opened.st_mode) && opened.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    return refuse(Failure::create, errno);
  }
  return {.fd = fd};
}

}  // namespace scenetrim
