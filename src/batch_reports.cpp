// Standard error of a batch; the rules are in batch_reports.h.

#include "batch_reports.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "name_quoting.h"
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

// A pipe or a terminal gets a file description of its own, which may be
// made non-blocking without changing the one other processes share. A
// regular file keeps the descriptor, whose offset and append mode are
// shared on purpose. The descriptor to write, or -1 to keep `fd`.
int own_description(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  return -1;
}

}  // namespace

BatchReports::~BatchReports() {
  if (own_fd_) {
    ::close(fd_);
  }
  if (own_out_fd_) {
    ::close(out_fd_);
  }
  if (resize_fd_ >= 0) {
    ::close(resize_fd_);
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
  if (const int fd = own_description(STDERR_FILENO); fd >= 0) {
    fd_ = fd;
    own_fd_ = true;
  }
  if (::isatty(fd_) == 1) {
    sigset_t resized;
    sigemptyset(&resized);
    sigaddset(&resized, SIGWINCH);
    ::pthread_sigmask(SIG_BLOCK, &resized, nullptr);
    resize_fd_ = ::signalfd(-1, &resized, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  return true;
}

void BatchReports::take_resize() const {
  signalfd_siginfo taken{};
  while (::read(resize_fd_, &taken, sizeof taken) > 0) {
  }
}

void BatchReports::list_lots() {
  assert(counts_ != nullptr && "started");
  dry_run_ = true;
  if (const int fd = own_description(STDOUT_FILENO); fd >= 0) {
    out_fd_ = fd;
    own_out_fd_ = true;
  }
}

void BatchReports::list(Lot lot, const char* name, const char* copy) {
  assert(dry_run_ && lot != Lot::none);
  const char* said = lot == Lot::converted ? "converted: "
                     : lot == Lot::already ? "already converted: "
                     : lot == Lot::skipped ? "skipped: "
                                           : "refused: ";
  ::pthread_mutex_lock(&lock_);
  clear_line_locked();
  // The names quoted where they hold control characters, in the room of
  // the reports, which holds both.
  const std::span<char> room(text_, report_room);
  const std::string_view shown_name = shown(name, room.first(report_room / 2));
  const std::string_view shown_copy =
      copy == nullptr || lot == Lot::refused ? std::string_view() : shown(copy, room.subspan(report_room / 2));
  for (const std::string_view part :
       {std::string_view(said), shown_name, shown_copy.empty() ? std::string_view() : std::string_view(" -> "),
        shown_copy, std::string_view("\n")}) {
    write_locked(part, true, out_fd_);
  }
  if (out_error_ > 0) {
    const std::size_t size =
        word_failure({.failure = Failure::write, .path = "/dev/stdout", .error_number = out_error_}, "", room);
    out_error_ = -1;  // told
    ++counts_->failed;
    write_locked({text_, size}, true);
  }
  ::pthread_mutex_unlock(&lock_);
}

// Writes `text` whole, waiting for room as the rules say; a write that
// cannot wait (the progress line) is dropped when there is no room.
void BatchReports::write_locked(std::string_view text, bool may_wait, int fd) {
  fd = fd < 0 ? fd_ : fd;
  while (!text.empty() && !given_up_ && !broken_ && (fd == fd_ || out_error_ == 0)) {
    const ssize_t put = retrying([&] { return ::write(fd, text.data(), text.size()); });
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
    if (fd != fd_ && (put == 0 || errno != EAGAIN)) {
      out_error_ = put == 0 ? ENOSPC : errno;  // the list's, told on standard error
      return;
    }
    if (put == 0 || errno != EAGAIN || !may_wait) {
      return;  // nothing to be done about it, and nowhere to say so
    }
    pollfd waited[2] = {{.fd = fd, .events = POLLOUT, .revents = 0}, {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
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

void BatchReports::draw(const Progress& progress) {
  const std::uint64_t done = counts_->processed;
  const std::uint64_t known = std::max(progress.files_known, done);
  const double seconds = static_cast<double>(progress.elapsed_ms) / 1000;
  const auto bytes_read = static_cast<double>(counts_->bytes.load());
  // The parts in the order they are dropped from the end when the line is
  // cut: the rate first, the files last.
  char parts[5][48];
  std::size_t count = 0;
  const auto files = static_cast<unsigned long long>(done);
  if (progress.list && !progress.all_known) {
    std::snprintf(parts[count++], sizeof parts[0], "%llu files", files);
  } else {
    std::snprintf(parts[count++], sizeof parts[0], "%llu/%llu files", files, static_cast<unsigned long long>(known));
  }
  if (progress.flushing && done >= known) {
    std::snprintf(parts[count++], sizeof parts[0], "flushing");
  } else if (progress.all_known && done > 0 && seconds > 0) {
    const auto left =
        static_cast<unsigned long long>(static_cast<double>(known - done) * seconds / static_cast<double>(done));
    std::snprintf(parts[count++], sizeof parts[0], "%llu:%02llu left", left / 60, left % 60);
  }
  if (progress.list && !progress.all_known && progress.listed_ahead > 0) {
    std::snprintf(parts[count++], sizeof parts[0], "%llu more listed",
                  static_cast<unsigned long long>(progress.listed_ahead));
  }
  format_bytes(parts[count++], bytes_read);
  char rate[32];
  format_bytes(rate, seconds > 0 ? bytes_read / seconds : 0);
  std::snprintf(parts[count++], sizeof parts[0], "%s/s", rate);
  // The terminal's width less one column; elsewhere 200 columns, more than
  // the whole line takes.
  winsize size{};
  std::size_t room = 200;
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    room = std::min<std::size_t>(room, size.ws_col - 1U);
  }
  char line[256];
  std::size_t used = 0;  // the bytes of the line: its "\r", then one a column
  const auto add = [&](std::string_view text) {
    text = {text.data(), std::min(text.size(), sizeof line - 1 - used)};
    std::memcpy(line + used, text.data(), text.size());
    used += text.size();
  };
  add("\r");
  for (std::size_t part = 0; part < count; ++part) {
    const std::string_view text = parts[part];
    if (part > 0 && used - 1 + 2 + text.size() > room) {
      break;
    }
    add(part > 0 ? ", " : "");
    add({text.data(), std::min(text.size(), room - (used - 1))});
  }
  add("\033[K");
  line[used] = '\0';
  if (::pthread_mutex_trylock(&lock_) != 0) {
    return;
  }
  write_locked(line, false);
  line_shown_ = true;
  ::pthread_mutex_unlock(&lock_);
}

void BatchReports::summarize(bool interrupted) {
  char line[256];
  std::snprintf(line, sizeof line, "scenetrim: %s%s%llu converted, %llu already converted, %llu skipped, %llu failed\n",
                dry_run_ ? "dry run: " : "", interrupted ? "interrupted: " : "",
                static_cast<unsigned long long>(counts_->converted.load()),
                static_cast<unsigned long long>(counts_->already.load()),
                static_cast<unsigned long long>(counts_->skipped.load()),
                static_cast<unsigned long long>(counts_->failed.load()));
  ::pthread_mutex_lock(&lock_);
  clear_line_locked();
  write_locked(line, true);
  ::pthread_mutex_unlock(&lock_);
}

}  // namespace scenetrim
