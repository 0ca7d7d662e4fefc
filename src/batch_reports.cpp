// Standard error of a batch; the rules are in batch_reports.h.

#include "batch_reports.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system_calls.h"

namespace scenetrim {
namespace {

constexpr int stop_grace_ms = 50;  // how long a write waits once the batch stops

// Bytes as KiB, MiB or GiB with one decimal.
void format_bytes(std::span<char> room, double bytes) {
  const char* unit = "B";
  for (const char* next : {"KiB", "MiB", "GiB", "TiB"}) {
    if (bytes < 1024) {
      break;
    }
    bytes /= 1024;
    unit = next;
  }
  std::snprintf(room.data(), room.size(), "%.1f %s", bytes, unit);
}

}  // namespace

BatchReports::~BatchReports() {
  if (own_fd_) {
    ::close(fd_);
  }
  std::free(text_);
}

bool BatchReports::start(int stop_fd, Counts* counts) {
  assert(counts != nullptr && stop_fd >= 0);
  stop_fd_ = stop_fd;
  counts_ = counts;
  text_ = static_cast<char*>(std::malloc(report_room));
  if (text_ == nullptr) {
    return false;
  }
  // A pipe or a terminal gets a file description of its own, which may be
  // made non-blocking without changing the one other processes share. A
  // regular file keeps descriptor 2, whose offset and append mode are
  // shared on purpose.
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      fd_ = fd;
      own_fd_ = true;
    }
  }
  return true;
}

// Writes `text` whole, waiting for room as the rules say; a write that
// cannot wait (the progress line) is dropped when there is no room.
void BatchReports::write_locked(std::string_view text, bool may_wait) {
  while (!text.empty() && !given_up_ && !broken_) {
    const ssize_t put = retrying([&] { return ::write(fd_, text.data(), text.size()); });
    if (put > 0) {
      text.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EPIPE) {
      // Stops the batch, waking whatever waits.
      broken_ = true;
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
      return;
    }
    if (put == 0 || errno != EAGAIN || !may_wait) {
      return;  // nothing to be done about it, and nowhere to say so
    }
    pollfd waited[2] = {{.fd = fd_, .events = POLLOUT, .revents = 0}, {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(waited, 2, -1) > 0 && (waited[1].revents & POLLIN) != 0 && ::poll(waited, 1, stop_grace_ms) == 0) {
      given_up_ = true;
    }
  }
}

void BatchReports::clear_line_locked() {
  if (line_shown_) {
    write_locked("\r\033[K", true);
    line_shown_ = false;
  }
}

void BatchReports::report(Failure failure, const char* path, int error_number, const char* other) {
  ++counts_->failed;
  ::pthread_mutex_lock(&lock_);
  clear_line_locked();
  // The program's name only appears in usage messages, which no file gets.
  const std::size_t size =
      word_failure({.failure = failure, .path = path, .other = other, .error_number = error_number}, "",
                   std::span<char>(text_, report_room));
  write_locked({text_, size}, true);
  ::pthread_mutex_unlock(&lock_);
}

void BatchReports::draw(std::uint64_t files_known, bool list, std::uint64_t elapsed_ms) {
  const std::uint64_t done = counts_->processed;
  const double seconds = static_cast<double>(elapsed_ms) / 1000;
  const auto bytes_read = static_cast<double>(counts_->bytes.load());
  char bytes[32];
  char rate[32];
  format_bytes(bytes, bytes_read);
  format_bytes(rate, seconds > 0 ? bytes_read / seconds : 0);
  char line[256];
  const auto files = static_cast<unsigned long long>(done);
  const auto known = static_cast<unsigned long long>(files_known);
  if (!list && done > 0 && seconds > 0) {
    const auto left =
        static_cast<unsigned long long>(static_cast<double>(files_known - done) * seconds / static_cast<double>(done));
    std::snprintf(line, sizeof line, "\r%llu/%llu files, %s, %s/s, %llu:%02llu left\033[K", files, known, bytes, rate,
                  left / 60, left % 60);
  } else if (!list) {
    std::snprintf(line, sizeof line, "\r%llu/%llu files, %s, %s/s\033[K", files, known, bytes, rate);
  } else {
    std::snprintf(line, sizeof line, "\r%llu files, %s, %s/s\033[K", files, bytes, rate);
  }
  if (::pthread_mutex_trylock(&lock_) != 0) {
    return;
  }
  write_locked(line, false);
  line_shown_ = true;
  ::pthread_mutex_unlock(&lock_);
}

void BatchReports::summarize(bool interrupted) {
  char line[256];
  std::snprintf(line, sizeof line, "scenetrim: %s%llu converted, %llu already converted, %llu skipped, %llu failed\n",
                interrupted ? "interrupted: " : "", static_cast<unsigned long long>(counts_->converted.load()),
                static_cast<unsigned long long>(counts_->already.load()),
                static_cast<unsigned long long>(counts_->skipped.load()),
                static_cast<unsigned long long>(counts_->failed.load()));
  ::pthread_mutex_lock(&lock_);
  clear_line_locked();
  write_locked(line, true);
  ::pthread_mutex_unlock(&lock_);
}

}  // namespace scenetrim
