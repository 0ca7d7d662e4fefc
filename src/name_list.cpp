// The names of a batch's files; the rules are in name_list.h.

#include "name_list.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "system_calls.h"

namespace scenetrim {
namespace {

constexpr std::size_t list_room = std::size_t{64} << 10;  // the list read ahead

}  // namespace

NameList::~NameList() {
  std::free(list_);
  if (own_fd_) {
    ::close(fd_);
  }
}

void NameList::use_operands(char* const* files, std::size_t count) {
  files_ = files;
  count_ = count;
}

bool NameList::open_list(const char* path) {
  assert(list_ == nullptr && "one list a batch");
  // Not blocking: opening a FIFO for reading would wait for its writer.
  own_fd_ = std::string_view(path) != "-";
  fd_ = own_fd_ ? ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : STDIN_FILENO;
  if (fd_ < 0) {
    own_fd_ = false;
    return false;
  }
  list_ = static_cast<char*>(std::malloc(list_room));
  return list_ != nullptr;
}

bool NameList::whole_name_ready() const { return std::memchr(list_ + from_, '\0', to_ - from_) != nullptr; }

// No whole name is read ahead, and reading now would wait.
bool NameList::would_wait() const {
  if (ended_ || whole_name_ready()) {
    return false;
  }
  pollfd list{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&list, 1, 0) == 0;
}

bool NameList::read_more(const Hooks& hooks) {
  const std::size_t left = to_ - from_;
  std::memmove(list_, list_ + from_, left);
  from_ = 0;
  to_ = left;
  reading_ = true;
  ::pthread_mutex_unlock(&lock_);
  ssize_t got = 0;
  int error = 0;
  bool stopped = false;
  for (;;) {
    // A read only once poll() says it will not wait (a FIFO with no writer
    // yet reads as its end when not blocking), or the batch stops.
    pollfd waited[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
    if (retrying([&] { return ::poll(waited, 2, -1); }) < 0) {
      got = -1;
      error = errno;
      break;
    }
    if ((waited[1].revents & POLLIN) != 0) {
      stopped = true;
      break;
    }
    if (waited[0].revents == 0) {
      continue;
    }
    got = retrying([&] { return ::read(fd_, list_ + left, list_room - left); });
    if (got < 0 && errno == EAGAIN) {
      continue;
    }
    error = errno;
    break;
  }
  ::pthread_mutex_lock(&lock_);
  reading_ = false;
  ::pthread_cond_broadcast(&read_done_);
  if (stopped) {
    return false;
  }
  if (got < 0) {
    hooks.list_failed(hooks.context, error);
  }
  ended_ = got <= 0;
  const std::size_t read_to = to_ + (got > 0 ? static_cast<std::size_t>(got) : 0);
  listed_.fetch_add(static_cast<std::uint64_t>(std::count(list_ + to_, list_ + read_to, '\0')),
                    std::memory_order_relaxed);
  to_ = read_to;
  list_ended_.store(ended_, std::memory_order_relaxed);
  return true;
}

// Passes the rest of a name that no path can be, to its NUL.
void NameList::pass_name(const Hooks& hooks) {
  for (;;) {
    const void* end = std::memchr(list_ + from_, '\0', to_ - from_);
    if (end != nullptr) {
      from_ = static_cast<std::size_t>(static_cast<const char*>(end) - list_) + 1;
      return;
    }
    from_ = to_;
    if (ended_ || !read_more(hooks)) {
      return;
    }
  }
}

// The next name of the list into `room`; false at its end, or when the
// batch stops.
bool NameList::take_listed(std::span<char, name_room> room, const Hooks& hooks) {
  for (;;) {
    const char* from = list_ + from_;
    const std::size_t left = to_ - from_;
    const void* end = std::memchr(from, '\0', left);
    if (end == nullptr && !ended_ && left < name_room) {
      if (!read_more(hooks)) {
        return false;
      }
      continue;
    }
    if (end == nullptr && left == 0) {
      return false;
    }
    // A name, or the last one without its NUL.
    const std::size_t size = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - from) : left;
    const std::size_t kept = std::min(size, name_room - 1);
    std::memcpy(room.data(), from, kept);
    room[kept] = '\0';
    const bool too_long = kept < size;
    if (!first_taken_ &&
        (too_long ? std::memchr(from, '\n', kept) != nullptr : end == nullptr && from[size - 1] == '\n')) {
      from_ = to_;
      ended_ = true;
      hooks.lines_list(hooks.context);
      return false;
    }
    first_taken_ = true;
    taken_.fetch_add(1, std::memory_order_relaxed);
    if (!too_long) {
      from_ += size + (end != nullptr ? 1 : 0);
      return true;
    }
    // Reported by its start, and passed.
    pass_name(hooks);
    hooks.name_too_long(hooks.context, room.data());
  }
}

const char* NameList::next(std::span<char, name_room> room, bool has_group, const Hooks& hooks) {
  assert(hooks.name_too_long != nullptr && hooks.list_failed != nullptr && hooks.lines_list != nullptr &&
         hooks.before_wait != nullptr && hooks.stopping != nullptr && stop_fd_ >= 0);
  const char* name = nullptr;
  ::pthread_mutex_lock(&lock_);
  for (;;) {
    if (list_ != nullptr && has_group && (reading_ || would_wait())) {
      ::pthread_mutex_unlock(&lock_);
      hooks.before_wait(hooks.context);
      has_group = false;
      ::pthread_mutex_lock(&lock_);
    } else if (reading_) {
      ::pthread_cond_wait(&read_done_, &lock_);
    } else {
      break;
    }
  }
  if (!hooks.stopping(hooks.context)) {
    if (list_ == nullptr) {
      name = next_ < count_ ? files_[next_++] : nullptr;
    } else if (take_listed(room, hooks)) {
      name = room.data();
    }
    exhausted_.store(name == nullptr && !hooks.stopping(hooks.context), std::memory_order_relaxed);
  }
  ::pthread_mutex_unlock(&lock_);
  return name;
}

}  // namespace scenetrim
