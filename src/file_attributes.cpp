// A file's owner, group, mode and extended attributes given to its copy;
// the rules are in file_attributes.h.

#include "file_attributes.h"

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace scenetrim {

namespace {

// The room a buffer first gets: most lists and values fit, so one call
// reads them.
constexpr std::size_t first_room = 1024;

// A buffer on the heap for a list of names or a value, freed when it goes.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { std::free(data_); }

  [[nodiscard]] char* data() const { return data_; }
  [[nodiscard]] std::size_t room() const { return room_; }

  // At least `wanted` bytes of room; false with errno ENOMEM. What it held
  // is not kept: it is read again.
  bool grow(std::size_t wanted) {
    assert(wanted > room_);
    char* const larger = static_cast<char*>(std::malloc(wanted));
    if (larger == nullptr) {
      errno = ENOMEM;
      return false;
    }
    std::free(data_);
    data_ = larger;
    room_ = wanted;
    return true;
  }

 private:
  char* data_ = nullptr;
  std::size_t room_ = 0;
};

// Reads with `call` (a flistxattr or fgetxattr into the given room) until
// the buffer holds the whole list or value: on ERANGE (the room was short,
// or the list grew meanwhile) it asks the size and grows to it. Returns the
// length, or -1 with errno. The kernel caps a list and a value at 64 KiB
// (E2BIG beyond), so the growing ends.
template <typename Call>
ssize_t read_whole(Buffer& buffer, const Call& call) {
  if (buffer.room() == 0 && !buffer.grow(first_room)) {
    return -1;
  }
  for (;;) {
    const ssize_t length = call(buffer.data(), buffer.room());
    if (length >= 0 || errno != ERANGE) {
      return length;
    }
    const ssize_t needed = call(nullptr, 0);
    if (needed < 0) {
      return -1;
    }
    if (!buffer.grow(std::max(static_cast<std::size_t>(needed), 2 * buffer.room()))) {
      return -1;
    }
  }
}

// The names of `fd`'s extended attributes, each ended by a NUL, into
// `names`. A file system without them has none: 0.
ssize_t list_names(int fd, Buffer& names) {
  const ssize_t length = read_whole(names, [fd](char* room, std::size_t size) { return ::flistxattr(fd, room, size); });
  return length < 0 && errno == ENOTSUP ? 0 : length;
}

// Whether the NUL-ended names of `list` hold `name`.
bool holds(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::string_view next = list.substr(0, list.find('\0'));
    if (next == name) {
      return true;
    }
    list.remove_prefix(std::min(list.size(), next.size() + 1));
  }
  return false;
}

// The end for a failed set or removal: refused where this user may not, or
// the file system cannot, hold the name (so the copy is not published), and
// failed otherwise.
AttributesResult refused_or_failed(int error) {
  const bool refused = error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP;
  return {.end = refused ? AttributesEnd::attributes_refused : AttributesEnd::failed, .error_number = error};
}

// Step 1: the input's owner and group given to the copy, whose own differ.
// `*same` says whether both are now the input's, `*changed` whether the copy
// was changed.
AttributesResult give_owner(int copy_fd, const struct stat& input, const struct stat& copy, bool allow_chown,
                            bool* same, bool* changed) {
  if (::fchown(copy_fd, input.st_uid, input.st_gid) == 0) {
    *changed = true;
    return {};
  }
  if (errno != EPERM) {
    return {.end = AttributesEnd::failed, .error_number = errno};
  }
  if (!allow_chown) {
    return {.end = AttributesEnd::owner_refused, .error_number = EPERM};
  }
  // The copy stays this user's; the group may still be one of theirs.
  bool same_group = copy.st_gid == input.st_gid;
  if (!same_group) {
    if (::fchown(copy_fd, static_cast<uid_t>(-1), input.st_gid) == 0) {
      same_group = true;
      *changed = true;
    } else if (errno != EPERM) {
      return {.end = AttributesEnd::failed, .error_number = errno};
    }
  }
  *same = same_group && copy.st_uid == input.st_uid;
  return {};
}

// Removes from the copy the names that the input has not, but for the
// kernel's label (see the header).
AttributesResult remove_extra(int copy_fd, std::string_view copy_names, std::string_view input_names, bool* changed) {
  for (std::string_view rest = copy_names; !rest.empty();) {
    const char* const name = rest.data();
    const std::string_view next = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), next.size() + 1));
    if (next == "security.selinux" || holds(input_names, next)) {
      continue;
    }
    if (::fremovexattr(copy_fd, name) != 0) {
      if (errno != ENODATA) {  // ENODATA: gone already
        return refused_or_failed(errno);
      }
    } else {
      *changed = true;
    }
  }
  return {};
}

// Whether the copy holds `name` with the value in `value` already: then it
// is not set again (a label set anew needs leave to relabel).
bool holds_value(int copy_fd, const char* name, std::string_view value, Buffer& other) {
  const ssize_t length = read_whole(
      other, [copy_fd, name](char* room, std::size_t size) { return ::fgetxattr(copy_fd, name, room, size); });
  return length >= 0 && std::string_view(other.data(), static_cast<std::size_t>(length)) == value;
}

// Sets on the copy each name of the input with its value.
AttributesResult set_each(int input_fd, int copy_fd, std::string_view input_names, std::string_view copy_names,
                          bool* changed) {
  Buffer value;
  Buffer other;
  for (std::string_view rest = input_names; !rest.empty();) {
    const char* const name = rest.data();
    const std::string_view next = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), next.size() + 1));
    const ssize_t length = read_whole(
        value, [input_fd, name](char* room, std::size_t size) { return ::fgetxattr(input_fd, name, room, size); });
    if (length < 0) {
      if (errno == ENODATA) {  // removed from the input since it was listed
        continue;
      }
      return {.end = AttributesEnd::failed, .error_number = errno};
    }
    const std::string_view bytes(value.data(), static_cast<std::size_t>(length));
    if (holds(copy_names, next) && holds_value(copy_fd, name, bytes, other)) {
      continue;
    }
    if (::fsetxattr(copy_fd, name, bytes.data(), bytes.size(), 0) != 0) {
      return refused_or_failed(errno);
    }
    *changed = true;
  }
  return {};
}

// Step 2: the copy given exactly the input's extended attributes.
AttributesResult give_xattrs(int input_fd, int copy_fd, bool* changed) {
  Buffer input_names;
  Buffer copy_names;
  const ssize_t input_length = list_names(input_fd, input_names);
  if (input_length < 0) {
    return {.end = AttributesEnd::failed, .error_number = errno};
  }
  const ssize_t copy_length = list_names(copy_fd, copy_names);
  if (copy_length < 0) {
    return {.end = AttributesEnd::failed, .error_number = errno};
  }
  const std::string_view input_list(input_names.data(), static_cast<std::size_t>(input_length));
  const std::string_view copy_list(copy_names.data(), static_cast<std::size_t>(copy_length));
  // The extra ones first, which also leaves room for the input's.
  const AttributesResult removed = remove_extra(copy_fd, copy_list, input_list, changed);
  if (removed.end != AttributesEnd::kept) {
    return removed;
  }
  return set_each(input_fd, copy_fd, input_list, copy_list, changed);
}

}  // namespace

AttributesResult give_attributes(int input_fd, const struct stat& input, int copy_fd, const struct stat& copy,
                                 bool allow_chown) {
  assert(input_fd >= 0 && copy_fd >= 0);
  assert(input.st_dev != copy.st_dev || input.st_ino != copy.st_ino);
  bool same = true;
  bool changed = false;
  if (copy.st_uid != input.st_uid || copy.st_gid != input.st_gid) {
    const AttributesResult owner = give_owner(copy_fd, input, copy, allow_chown, &same, &changed);
    if (owner.end != AttributesEnd::kept) {
      return owner;
    }
  }
  const AttributesResult xattrs = give_xattrs(input_fd, copy_fd, &changed);
  if (xattrs.end != AttributesEnd::kept) {
    return xattrs;
  }
  mode_t mode = input.st_mode & 07777;
  if (!same) {
    mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
  }
  if ((changed || (copy.st_mode & 07777) != mode) && ::fchmod(copy_fd, mode) != 0) {
    return {.end = AttributesEnd::failed, .error_number = errno};
  }
  return {};
}

}  // namespace scenetrim
