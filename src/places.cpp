// Where each file of a batch is read and written; the rules are in places.h.

#include "places.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>

namespace scenetrim {
namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The first `size` bytes of `text`, or all of it.
constexpr std::string_view head(std::string_view text, std::size_t size) {
  return {text.data(), std::min(size, text.size())};
}

// What follows the first `size` bytes of `text`.
constexpr std::string_view after(std::string_view text, std::size_t size) {
  text.remove_prefix(std::min(size, text.size()));
  return text;
}

// `path` as a NUL-ended string in `room`; false when it does not fit.
bool terminated(std::span<char, PATH_MAX> room, std::string_view path) {
  if (path.size() >= room.size()) {
    return false;
  }
  std::ranges::copy(path, room.begin());
  room[path.size()] = '\0';
  return true;
}

// Whether openat2() may be tried: it is missing before Linux 5.6, and a
// seccomp filter may refuse it. Cleared at the first such refusal.
std::atomic<bool> openat2_works = true;

// openat2() with RESOLVE_NO_SYMLINKS: the descriptor, -1 with errno set, or
// -2 when the call is not to be had here.
int open_without_links(const char* path) {
  if (!openat2_works.load(std::memory_order_relaxed)) {
    return -2;
  }
  open_how how{};
  how.flags = folder_flags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    openat2_works.store(false, std::memory_order_relaxed);
    return -2;
  }
  return static_cast<int>(fd);
}

int open_folder_from(std::string_view path, bool follow);

// Opens the folder `component` in `at`, not following it when it is a link
// (ELOOP): for reading when it is the `last`, else only as a place. With
// `make`, one that is missing is made with the bits of the source folder
// `source`, and opened as any other: one made meanwhile by another job is
// taken as it is.
int open_part(int at, const char* component, bool last, const MakeFolders* make, std::string_view source) {
  const int flags = (last ? folder_flags : O_PATH | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW;
  int fd = ::openat(at, component, flags);
  if (fd < 0 && errno == ENOENT && make != nullptr && make->make) {
    struct stat status {};
    std::array<char, PATH_MAX> rooted{};
    if (make->source_from_root && source.size() + 1 < rooted.size()) {
      rooted[0] = '/';
      std::ranges::copy(source, rooted.begin() + 1);
      source = {rooted.data(), source.size() + 1};
    }
    const int copied = open_folder_from(source, make->follow_source);
    const bool bits = copied >= 0 && ::fstat(copied, &status) == 0;
    if (copied >= 0) {
      ::close(copied);
    }
    if (bits && (::mkdirat(at, component, status.st_mode & 01777) == 0 || errno == EEXIST)) {
      fd = ::openat(at, component, flags);
    }
  }
  struct stat status {};
  if (fd < 0 && errno == ENOTDIR && ::fstatat(at, component, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    errno = ELOOP;  // a link, not followed, rather than a file
  }
  return fd;
}

// Walks `path` one folder at a time from `from` (a descriptor, or
// AT_FDCWD), none followed when it is a link: the last folder opened for
// reading, the others only as places (O_PATH). `make` as in open_below.
int walk(int from, std::string_view path, const MakeFolders* make) {
  int at = from;
  std::size_t done = 0;  // the bytes of `path` walked
  for (;;) {
    while (done < path.size() && path[done] == '/') {
      ++done;
    }
    const std::size_t end = std::min(path.find('/', done), path.size());
    std::array<char, NAME_MAX + 1> part{};
    const std::string_view name = head(after(path, done), end - done);
    if (name.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
    }
    std::size_t rest = end;
    while (rest < path.size() && path[rest] == '/') {
      ++rest;
    }
    const bool last = rest == path.size();
    int fd = -1;
    if (name.size() <= NAME_MAX) {
      std::ranges::copy(name, part.begin());
      fd = open_part(at, name.empty() ? "." : part.data(), last, make, head(path, end));
    }
    const int error = errno;
    if (at != from) {
      ::close(at);
    }
    if (fd < 0 || last) {
      errno = error;
      return fd;
    }
    at = fd;
    done = rest;
  }
}

}  // namespace

Split split_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return {.folder = {}, .leaf = name};
  }
  return {.folder = head(name, slash == 0 ? 1 : slash), .leaf = after(name, slash + 1)};
}

bool stays_below(std::string_view name) {
  if (name.empty() || name.front() == '/') {
    return false;
  }
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    if (head(name, slash) == "..") {
      return false;
    }
    name = slash == std::string_view::npos ? std::string_view() : after(name, slash + 1);
  }
  return true;
}

bool names_folder(std::string_view folder, dev_t device, ino_t inode) {
  std::array<char, PATH_MAX> room{};
  for (std::size_t at = 0; at < folder.size();) {
    const std::size_t part = folder.find_first_not_of('/', at);
    if (part == std::string_view::npos) {
      break;
    }
    const std::size_t end = std::min(folder.find('/', part), folder.size());
    at = end;
    struct stat status {};
    if (head(after(folder, part), end - part) != "." && terminated(room, head(folder, end)) &&
        ::stat(room.data(), &status) == 0 && status.st_dev == device && status.st_ino == inode) {
      return true;
    }
  }
  return false;
}

bool placed_below(std::string_view name, std::string_view* below) {
  while (name.starts_with('/')) {
    name.remove_prefix(1);
  }
  if (!name.empty() && !stays_below(name)) {
    return false;
  }
  *below = name;
  return true;
}

bool shown_copy_name(std::span<char, shown_room> room, std::string_view before, std::string_view name,
                     std::string_view leaf, std::string_view after, std::size_t* leaf_at) {
  const std::size_t size = before.size() + (before.empty() ? 0 : 1) + name.size() + after.size();
  if (size >= room.size() || leaf.size() + after.size() > NAME_MAX) {
    return false;
  }
  char* at = std::ranges::copy(before, room.data()).out;
  if (!before.empty()) {
    *at++ = '/';
  }
  at = std::ranges::copy(name, at).out;
  at = std::ranges::copy(after, at).out;
  *at = '\0';
  *leaf_at = static_cast<std::size_t>(at - room.data()) - leaf.size() - after.size();
  return true;
}

std::string_view temporary_name(std::span<char, temporary_room> room, std::string_view leaf, std::uint64_t& random) {
  assert(random != 0 && "xorshift64 never leaves 0");
  static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char* at = room.data();
  *at++ = '.';
  at = std::ranges::copy(head(leaf, temporary_stem), at).out;
  at = std::ranges::copy(temporary_mark, at).out;
  for (int letter = 0; letter < 6; ++letter) {
    // xorshift64: enough to make a clash unlikely; a clash is retried.
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    *at++ = letters[static_cast<std::size_t>(random % letters.size())];
  }
  *at = '\0';
  return {room.data(), static_cast<std::size_t>(at - room.data())};
}

int open_folder(std::string_view path, bool follow) { return open_folder_from(path, follow); }

namespace {

int open_folder_from(std::string_view path, bool follow) {
  std::array<char, PATH_MAX> room{};
  if (!terminated(room, path.empty() ? std::string_view(".") : path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (follow) {
    return ::open(room.data(), folder_flags);
  }
  if (const int fd = open_without_links(room.data()); fd != -2) {
    return fd;
  }
  if (path.starts_with('/')) {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      return -1;
    }
    const int fd = walk(root, path, nullptr);
    const int error = errno;
    ::close(root);
    errno = error;
    return fd;
  }
  return walk(AT_FDCWD, path, nullptr);
}

}  // namespace

int open_below(int top, std::string_view path, MakeFolders make) {
  assert(top >= 0 && stays_below(path.empty() ? "." : path));
  return walk(top, path, &make);
}

}  // namespace scenetrim
