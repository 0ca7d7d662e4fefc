// The batch: jobs, destination names, temporary files, flushes, renames and
// the progress line. The rules are in batch.h.

#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "conversion.h"

namespace scenetrim {
namespace {

// The first `size` bytes of `text`, or all of it: substr() without the
// exception, which the program does without.
constexpr std::string_view head(std::string_view text, std::size_t size) {
  return {text.data(), std::min(size, text.size())};
}
// What follows the first `size` bytes.
constexpr std::string_view tail(std::string_view text, std::size_t size) {
  text.remove_prefix(std::min(size, text.size()));
  return text;
}

constexpr int exit_failure = 255;
constexpr std::size_t path_room = PATH_MAX;  // a path, its NUL included
// A group: the copies a job writes before one flush publishes them all. Each
// holds its descriptor open until it is linked in.
constexpr std::size_t group_most = 64;
constexpr std::uint64_t group_most_bytes = std::uint64_t{256} << 20;
constexpr std::size_t group_names = std::size_t{64} << 10;  // the group's final names, NUL-ended
constexpr std::size_t list_room = std::size_t{64} << 10;    // the list of names read ahead
constexpr std::size_t copy_room = std::size_t{64} << 10;    // a converted input copied as it is
constexpr std::size_t job_stack = std::size_t{256} << 10;
// The longest NAME of a temporary file `.NAME.scenetrim-XXXXXX`, so that it
// stays within a file name's 255 bytes.
constexpr std::size_t temporary_stem = 200;
constexpr std::string_view temporary_mark = ".scenetrim-";
constexpr long progress_interval_ms = 250;

struct Entry {
  int fd = -1;               // the copy, open
  bool named = false;        // has the job's temporary name (no O_TMPFILE): published at once
  bool already = false;      // the input was converted already, copied as it is
  dev_t device = 0;          // the copy's file system
  std::size_t final_at = 0;  // its final name, in the group's names; SIZE_MAX once it failed
};

struct Shared {
  const BatchOptions* options = nullptr;
  Reporter reporter = nullptr;
  bool unnamed_files = true;  // O_TMPFILE files can be linked in, through /proc/self/fd
  std::size_t group_size = group_most;
  mode_t umask = 022;

  // The names: the operands, or the list. Under names_lock.
  pthread_mutex_t names_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t list_read = PTHREAD_COND_INITIALIZER;  // list_reading has become false
  char* const* files = nullptr;
  std::size_t count = 0;
  std::size_t next = 0;
  int list_fd = -1;
  char* list = nullptr;  // list_room bytes
  std::size_t list_from = 0, list_to = 0;
  bool list_ended = false;
  // A job reads the list with the lock let go, since the read may wait for
  // the list's writer; meanwhile the list is that job's alone, and the
  // others wait on list_read (after they publish their groups).
  bool list_reading = false;

  // Set by the calling thread when a stopping signal is pending; a job
  // looks at the pending signals too, so that none starts a file after the
  // signal came, however late that thread wakes.
  std::atomic<bool> stopping = false;
  sigset_t signals{};
  std::atomic<std::uint64_t> converted = 0, already = 0, skipped = 0, failed = 0, bytes = 0;
  std::atomic<std::uint64_t> processed = 0;  // files done with, published or not

  // Standard error. Under report_lock.
  pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
  bool line_shown = false;  // a progress line is on the terminal

  int done_pipe[2] = {-1, -1};  // each job writes a byte to it as it ends
};

struct Job {
  Shared* shared = nullptr;
  unsigned number = 0;
  pthread_t thread{};
  Blocks blocks;
  std::uint64_t random = 0;  // the state of the temporary names' letters
  char name[path_room]{};    // a name taken from the list
  char source[path_room]{};  // the input's path: in place, what a link names
  char final_name[path_room]{};
  char folder[path_room]{};
  // The one temporary name the job may have at a time: of a named copy
  // until it is published, or of an unnamed one between its link and its
  // rename.
  char temporary[path_room]{};
  char* copy = nullptr;  // copy_room bytes, had when first needed
  // The group.
  Entry entries[group_most];
  std::size_t entry_count = 0;
  char names[group_names]{};
  std::size_t names_used = 0;
  std::uint64_t group_bytes = 0;
};

// --- reports -----------------------------------------------------------

void clear_line_locked(Shared& shared) {
  if (shared.line_shown) {
    (void)!::write(STDERR_FILENO, "\r\033[K", 4);
    shared.line_shown = false;
  }
}

void report(Shared& shared, FileFailure failure, const char* path, int error_number) {
  ++shared.failed;
  ::pthread_mutex_lock(&shared.report_lock);
  clear_line_locked(shared);
  shared.reporter({.failure = failure, .path = path, .error_number = error_number});
  ::pthread_mutex_unlock(&shared.report_lock);
}

// --- names -------------------------------------------------------------

// Reads more of the list behind what is left of it. Under the names' lock.
void read_list(Shared& shared) {
  const std::size_t left = shared.list_to - shared.list_from;
  std::memmove(shared.list, shared.list + shared.list_from, left);
  shared.list_from = 0;
  shared.list_to = left;
  ssize_t got = 0;
  shared.list_reading = true;
  ::pthread_mutex_unlock(&shared.names_lock);
  do {
    got = ::read(shared.list_fd, shared.list + left, list_room - left);
  } while (got < 0 && errno == EINTR);
  const int error = errno;
  ::pthread_mutex_lock(&shared.names_lock);
  shared.list_reading = false;
  ::pthread_cond_broadcast(&shared.list_read);
  if (got < 0) {
    report(shared, FileFailure::list, shared.options->files0_from, error);
  }
  shared.list_ended = got <= 0;
  shared.list_to += got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Passes the rest of a name that no path can be, to its NUL.
void pass_name(Shared& shared) {
  for (;;) {
    const void* end = std::memchr(shared.list + shared.list_from, '\0', shared.list_to - shared.list_from);
    if (end != nullptr) {
      shared.list_from = static_cast<const char*>(end) - shared.list + 1;
      return;
    }
    shared.list_from = shared.list_to;
    if (shared.list_ended) {
      return;
    }
    read_list(shared);
  }
}

// The next name from the list into `room`; false at its end. Under the
// names' lock.
bool next_listed(Shared& shared, char* room) {
  for (;;) {
    const char* from = shared.list + shared.list_from;
    const std::size_t left = shared.list_to - shared.list_from;
    const void* end = std::memchr(from, '\0', left);
    if (end == nullptr && !shared.list_ended && left < path_room) {
      read_list(shared);
      continue;
    }
    if (end == nullptr && left == 0) {
      return false;
    }
    // A name, or the last one without its NUL.
    const std::size_t size = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - from) : left;
    const std::size_t kept = std::min(size, path_room - 1);
    std::memcpy(room, from, kept);
    room[kept] = '\0';
    if (kept == size) {
      shared.list_from += size + (end != nullptr ? 1 : 0);
      return true;
    }
    // Reported by its start, and passed.
    pass_name(shared);
    report(shared, FileFailure::open, room, ENAMETOOLONG);
  }
}

// A stopping signal came.
bool stop_requested(Shared& shared) {
  if (shared.stopping) {
    return true;
  }
  sigset_t pending;
  if (::sigpending(&pending) != 0) {
    return false;
  }
  constexpr std::array stops = {SIGINT, SIGTERM, SIGHUP};
  return std::ranges::any_of(stops, [&](int signal) {
    return sigismember(&shared.signals, signal) == 1 && sigismember(&pending, signal) == 1;
  });
}

// The list has no whole name read ahead, and reading it now would wait.
bool list_waits(const Shared& shared) {
  const std::size_t left = shared.list_to - shared.list_from;
  if (shared.list_ended || std::memchr(shared.list + shared.list_from, '\0', left) != nullptr) {
    return false;
  }
  pollfd list{.fd = shared.list_fd, .events = POLLIN, .revents = 0};
  return ::poll(&list, 1, 0) == 0;
}

void publish_group(Job& job);

// The next file of the batch, or nullptr when there is none or the batch
// stops. A job publishes its group before it waits for the list, or for
// another job reading it, so that copies do not wait unseen for a slow
// writer of names.
const char* next_name(Job& job) {
  Shared& shared = *job.shared;
  const char* name = nullptr;
  ::pthread_mutex_lock(&shared.names_lock);
  for (;;) {
    if (shared.list != nullptr && job.entry_count > 0 && (shared.list_reading || list_waits(shared))) {
      ::pthread_mutex_unlock(&shared.names_lock);
      publish_group(job);
      ::pthread_mutex_lock(&shared.names_lock);
    } else if (shared.list_reading) {
      ::pthread_cond_wait(&shared.list_read, &shared.names_lock);
    } else {
      break;
    }
  }
  if (!stop_requested(shared)) {
    if (shared.list == nullptr) {
      name = shared.next < shared.count ? shared.files[shared.next++] : nullptr;
    } else if (next_listed(shared, job.name)) {
      name = job.name;
    }
  }
  ::pthread_mutex_unlock(&shared.names_lock);
  return name;
}

// --- paths -------------------------------------------------------------

// Joins the parts into `room`; false when they do not fit a path.
template <typename... Parts>
bool join(char* room, const Parts&... parts) {
  const std::array<std::string_view, sizeof...(Parts)> pieces = {std::string_view(parts)...};
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    size += piece.size();
  }
  if (size >= path_room) {
    return false;
  }
  char* at = room;
  for (const std::string_view piece : pieces) {
    at = std::ranges::copy(piece, at).out;
  }
  *at = '\0';
  return true;
}

// The folder of a path, into `room` (which fits it).
void folder_of(char* room, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    (void)join(room, ".");
  } else {
    (void)join(room, slash == 0 ? std::string_view("/") : head(path, slash));
  }
}

// A path that stays below the folder it is taken from: relative, without a
// `..` part.
bool stays_below(std::string_view path) {
  if (path.empty() || path.front() == '/') {
    return false;
  }
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (head(path, slash) == "..") {
      return false;
    }
    path = slash == std::string_view::npos ? std::string_view() : tail(path, slash + 1);
  }
  return true;
}

// Makes the folders of `path` that are missing, as mkdir -p does. False,
// with errno set, when one cannot be made.
bool make_folders(char* path) {
  for (char* at = path + 1;; ++at) {
    if (*at != '/' && *at != '\0') {
      continue;
    }
    const char kept = *at;
    *at = '\0';
    const bool made = ::mkdir(path, 0777) == 0 || errno == EEXIST;
    *at = kept;
    if (!made || kept == '\0') {
      return made;
    }
  }
}

// `.NAME.scenetrim-XXXXXX` beside `final_name`, with six new letters.
void temporary_name(Job& job, char* room, std::string_view final_name) {
  static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t slash = final_name.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : head(final_name, slash + 1);
  const std::string_view stem = head(tail(final_name, folder.size()), temporary_stem);
  char letters_made[7]{};
  for (char& letter : std::span(letters_made, 6)) {
    // xorshift64: enough to make a clash unlikely; a clash is retried.
    job.random ^= job.random << 13;
    job.random ^= job.random >> 7;
    job.random ^= job.random << 17;
    letter = letters[job.random % letters.size()];
  }
  if (!join(room, folder, ".", stem, temporary_mark, std::string_view(letters_made, 6))) {
    room[0] = '\0';  // an empty name, which every call refuses with ENOENT
  }
}

// --- one file ----------------------------------------------------------

struct Output {
  Job* job;
  mode_t mode;   // the copy's permission bits, before the umask
  Entry* entry;  // filled in by open_copy
};

// The copy's file: unnamed in the destination folder where the file system
// allows, else under a temporary name. Into another tree, the folders are
// made when missing.
int open_copy(void* context) {
  auto& output = *static_cast<Output*>(context);
  Job& job = *output.job;
  Entry& entry = *output.entry;
  bool folders_made = job.shared->options->placement != Placement::target_directory;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    if (job.shared->unnamed_files) {
      fd = ::open(job.folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, output.mode);
      if (fd >= 0) {
        entry.named = false;
        return fd;
      }
    }
    if (fd < 0 && (!job.shared->unnamed_files || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      temporary_name(job, job.temporary, job.final_name);
      fd = ::open(job.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, output.mode);
      if (fd >= 0) {
        entry.named = true;
        return fd;
      }
    }
    if (errno == ENOENT && !folders_made) {
      folders_made = true;
      if (!make_folders(job.folder)) {
        return -1;
      }
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

// Drops a copy that is not to be published.
void discard(Job& job, Entry& entry) {
  if (entry.fd >= 0) {
    ::close(entry.fd);
    entry.fd = -1;
  }
  if (entry.named) {
    ::unlink(job.temporary);
    entry.named = false;
  }
}

// Copies the input as it is, from its start: an input converted already is
// its own conversion. 0, or the errno of the failed read (negated) or write.
int copy_as_is(Job& job, int in, int out) {
  if (job.copy == nullptr) {
    job.copy = static_cast<char*>(std::malloc(copy_room));
    if (job.copy == nullptr) {
      return -ENOMEM;
    }
  }
  if (::lseek(in, 0, SEEK_SET) != 0) {
    return -errno;
  }
  for (;;) {
    const ssize_t got = ::read(in, job.copy, copy_room);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got < 0 ? -errno : 0;
    }
    if (const int error = write_all(out, job.copy, static_cast<std::size_t>(got)); error != 0) {
      return error;
    }
  }
}

// Links a copy in under its final name. True when it got it.
bool publish(Job& job, Entry& entry) {
  Shared& shared = *job.shared;
  const char* final_name = job.names + entry.final_at;
  const bool in_place = shared.options->placement == Placement::in_place;
  if (entry.named) {
    // A named copy's close is its last chance to report a write.
    const int fd = entry.fd;
    entry.fd = -1;
    if (::close(fd) != 0) {
      const int error = errno;
      discard(job, entry);
      report(shared, FileFailure::write, final_name, error);
      return false;
    }
    if (::rename(job.temporary, final_name) != 0) {
      const int error = errno;
      discard(job, entry);
      report(shared, FileFailure::create, final_name, error);
      return false;
    }
    entry.named = false;
    return true;
  }
  char descriptor[32];
  std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", entry.fd);
  int error = 0;
  if (!in_place) {
    if (::linkat(AT_FDCWD, descriptor, AT_FDCWD, final_name, AT_SYMLINK_FOLLOW) != 0) {
      error = errno;
      if (error == EEXIST) {
        // A copy came meanwhile, from another run: it is left as it is.
        discard(job, entry);
        ++shared.skipped;
        return false;
      }
    }
  } else {
    for (int attempt = 0;; ++attempt) {
      temporary_name(job, job.temporary, final_name);
      if (::linkat(AT_FDCWD, descriptor, AT_FDCWD, job.temporary, AT_SYMLINK_FOLLOW) == 0) {
        entry.named = true;
        break;
      }
      if (errno != EEXIST || attempt == 100) {
        error = errno;
        break;
      }
    }
    if (error == 0 && ::rename(job.temporary, final_name) != 0) {
      error = errno;
    } else if (error == 0) {
      entry.named = false;
    }
  }
  discard(job, entry);
  if (error != 0) {
    report(shared, FileFailure::create, final_name, error);
    return false;
  }
  return true;
}

// Flushes the group's copies, publishes them, then flushes their folders.
// One syncfs() for each file system of the group's copies; the copies on
// one whose flush failed are dropped and reported.
void flush_file_systems(Job& job) {
  for (std::size_t i = 0; i < job.entry_count; ++i) {
    const Entry& entry = job.entries[i];
    bool flushed = entry.fd < 0;
    for (std::size_t j = 0; j < i && !flushed; ++j) {
      flushed = job.entries[j].device == entry.device && job.entries[j].fd >= 0;
    }
    if (flushed || ::syncfs(entry.fd) == 0) {
      continue;
    }
    const int error = errno;
    const dev_t device = entry.device;
    for (std::size_t j = i; j < job.entry_count; ++j) {
      if (job.entries[j].device == device && job.entries[j].fd >= 0) {
        discard(job, job.entries[j]);
        report(*job.shared, FileFailure::write, job.names + job.entries[j].final_at, error);
      }
    }
  }
}

// One fsync() of each folder that got a name, once for a run of copies in
// the same folder.
void flush_folders(Job& job) {
  char folder[path_room];
  char flushed[path_room] = "";
  for (std::size_t i = 0; i < job.entry_count; ++i) {
    if (job.entries[i].final_at == SIZE_MAX) {
      continue;
    }
    folder_of(folder, job.names + job.entries[i].final_at);
    if (std::strcmp(folder, flushed) == 0) {
      continue;
    }
    (void)join(flushed, folder);
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      report(*job.shared, FileFailure::write, folder, errno);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void publish_group(Job& job) {
  Shared& shared = *job.shared;
  if (shared.options->sync) {
    flush_file_systems(job);
  }
  for (std::size_t i = 0; i < job.entry_count; ++i) {
    Entry& entry = job.entries[i];
    if (entry.fd < 0 || !publish(job, entry)) {
      entry.final_at = SIZE_MAX;  // no folder to flush for it
      continue;
    }
    ++(entry.already ? shared.already : shared.converted);
  }
  if (shared.options->sync) {
    flush_folders(job);
  }
  job.entry_count = 0;
  job.names_used = 0;
  job.group_bytes = 0;
}

// The copy joins the group, which is published when it is full, and at once
// when the copy has a name, or without a flush.
void add_to_group(Job& job, Entry& entry, const struct stat& input) {
  const std::size_t size = std::strlen(job.final_name) + 1;
  entry.final_at = job.names_used;
  std::memcpy(job.names + job.names_used, job.final_name, size);
  job.names_used += size;
  ++job.entry_count;
  job.group_bytes += static_cast<std::uint64_t>(input.st_size);
  if (entry.named || !job.shared->options->sync || job.entry_count == job.shared->group_size ||
      job.names_used + path_room > group_names || job.group_bytes >= group_most_bytes) {
    publish_group(job);
  }
}

// Works out where the copy of `name` goes, into job.final_name and
// job.folder, and the input's path into `source`. False when the file is
// done with: skipped, or reported.
bool destination(Job& job, const char* name, const char** source) {
  Shared& shared = *job.shared;
  const BatchOptions& options = *shared.options;
  *source = name;
  // No file has an empty name, though a suffix or a folder added to it
  // would make one.
  if (*name == '\0') {
    report(shared, FileFailure::open, name, ENOENT);
    return false;
  }
  struct stat status {};
  switch (options.placement) {
    case Placement::in_place:
      // A symbolic link stays; the file it names is converted where it is.
      if (::lstat(name, &status) == 0 && S_ISLNK(status.st_mode)) {
        if (::realpath(name, job.source) == nullptr) {
          report(shared, FileFailure::open, name, errno);
          return false;
        }
        *source = job.source;
      }
      (void)join(job.final_name, *source);
      break;
    case Placement::suffix:
      if (!join(job.final_name, name, options.suffix)) {
        report(shared, FileFailure::create, name, ENAMETOOLONG);
        return false;
      }
      break;
    case Placement::target_directory:
      if (!stays_below(name)) {
        report(shared, FileFailure::outside_target, name, 0);
        return false;
      }
      if (!join(job.final_name, options.target_directory, "/", name)) {
        report(shared, FileFailure::create, name, ENAMETOOLONG);
        return false;
      }
      break;
    case Placement::none:
      assert(false && "a placement is chosen");
      return false;
  }
  if (options.placement != Placement::in_place && ::lstat(job.final_name, &status) == 0) {
    ++shared.skipped;  // its copy is there, from an earlier run
    return false;
  }
  folder_of(job.folder, job.final_name);
  return true;
}

// Opens the input and checks that the placement takes it: the descriptor,
// or -1 when it is reported.
int open_input(Shared& shared, const char* name, const char* source, struct stat& input) {
  // Not blocking: a FIFO opened for reading would wait for a writer.
  const int in = ::open(source, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0 || ::fstat(in, &input) != 0) {
    report(shared, FileFailure::open, name, errno);
    if (in >= 0) {
      ::close(in);
    }
    return -1;
  }
  FileFailure refused = FileFailure::open;
  int error = 0;
  if (S_ISDIR(input.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(input.st_mode)) {
    refused = FileFailure::not_regular;
  } else if (shared.options->placement == Placement::in_place && input.st_nlink > 1) {
    refused = FileFailure::hard_links;  // the other names would keep the old bytes
  } else {
    return in;
  }
  ::close(in);
  report(shared, refused, name, error);
  return -1;
}

// Converts the input into its entry's copy; an input converted already is
// copied as it is, but in place.
Conversion convert_input(Job& job, int in, const struct stat& input, Output& output) {
  Conversion result = convert(in, input, job.blocks, {open_copy, &output});
  output.entry->fd = result.out;
  if (result.end != ConversionEnd::converted || job.shared->options->placement == Placement::in_place) {
    return result;
  }
  output.entry->already = true;
  output.entry->fd = open_copy(&output);
  if (output.entry->fd < 0) {
    return {.end = ConversionEnd::create, .error_number = errno};
  }
  const int error = copy_as_is(job, in, output.entry->fd);
  if (error == 0) {
    return {.out = output.entry->fd};
  }
  return {.end = error < 0 ? ConversionEnd::read : ConversionEnd::write,
          .error_number = error < 0 ? -error : error,
          .out = output.entry->fd};
}

// In place, the copy gets the file's owner and group where this user may
// set them (root may; others may give a file a group of their own), then its
// mode, which the umask and a change of owner may have cleared bits of.
// 0, or the errno of the failed call.
int take_over(const Entry& entry, const struct stat& input, const struct stat& copy) {
  const bool owned = copy.st_uid == input.st_uid && copy.st_gid == input.st_gid;
  if (!owned && ::fchown(entry.fd, input.st_uid, input.st_gid) != 0) {
    (void)!::fchown(entry.fd, static_cast<uid_t>(-1), input.st_gid);  // a group of this user's, or none
  }
  const bool same_mode = (copy.st_mode & 07777) == (input.st_mode & 07777);
  return (owned && same_mode) || ::fchmod(entry.fd, input.st_mode & 07777) == 0 ? 0 : errno;
}

void convert_file(Job& job, const char* name) {
  Shared& shared = *job.shared;
  const bool in_place = shared.options->placement == Placement::in_place;
  const char* source = nullptr;
  struct stat input {};
  if (!destination(job, name, &source)) {
    return;
  }
  const int in = open_input(shared, name, source, input);
  if (in < 0) {
    return;
  }
  Entry& entry = job.entries[job.entry_count];
  entry = Entry{};
  Output output{.job = &job, .mode = static_cast<mode_t>(input.st_mode & (in_place ? 07777 : 0777)), .entry = &entry};
  const Conversion result = convert_input(job, in, input, output);
  ::close(in);
  switch (result.end) {
    case ConversionEnd::done:
      break;
    case ConversionEnd::converted:
      ++shared.already;  // in place: left as it is
      return;
    case ConversionEnd::memory:
    case ConversionEnd::read:
      discard(job, entry);
      return report(shared, FileFailure::read, name, result.error_number);
    case ConversionEnd::create:
      return report(shared, FileFailure::create, job.final_name, result.error_number);
    case ConversionEnd::write:
      discard(job, entry);
      return report(shared, FileFailure::write, job.final_name, result.error_number);
  }
  if (stop_requested(shared)) {
    discard(job, entry);  // stopped while it was converted
    return;
  }
  struct stat copy {};
  const int error = ::fstat(entry.fd, &copy) != 0 ? errno : in_place ? take_over(entry, input, copy) : 0;
  if (error != 0) {
    discard(job, entry);
    return report(shared, FileFailure::create, job.final_name, error);
  }
  entry.device = copy.st_dev;
  shared.bytes += static_cast<std::uint64_t>(input.st_size);
  add_to_group(job, entry, input);
}

void* run_job(void* context) {
  Job& job = *static_cast<Job*>(context);
  while (const char* name = next_name(job)) {
    convert_file(job, name);
    ++job.shared->processed;
  }
  publish_group(job);
  (void)!::write(job.shared->done_pipe[1], "", 1);
  return nullptr;
}

// --- the calling thread ------------------------------------------------

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return static_cast<unsigned>(CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1);
}

std::uint64_t milliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Bytes as KiB, MiB or GiB with one decimal.
void format_bytes(char* room, std::size_t size, double bytes) {
  const char* unit = "B";
  for (const char* next : {"KiB", "MiB", "GiB", "TiB"}) {
    if (bytes < 1024) {
      break;
    }
    bytes /= 1024;
    unit = next;
  }
  std::snprintf(room, size, "%.1f %s", bytes, unit);
}

void draw_progress(Shared& shared, std::uint64_t started_at) {
  const std::uint64_t done = shared.processed;
  const double seconds = static_cast<double>(milliseconds() - started_at) / 1000;
  char bytes[32];
  char rate[32];
  format_bytes(bytes, sizeof bytes, static_cast<double>(shared.bytes));
  format_bytes(rate, sizeof rate, seconds > 0 ? static_cast<double>(shared.bytes) / seconds : 0);
  char line[256];
  if (shared.list == nullptr && done > 0 && seconds > 0) {
    const auto left =
        static_cast<std::uint64_t>(static_cast<double>(shared.count - done) * seconds / static_cast<double>(done));
    std::snprintf(line, sizeof line, "\r%llu/%zu files, %s, %s/s, %llu:%02llu left\033[K",
                  static_cast<unsigned long long>(done), shared.count, bytes, rate,
                  static_cast<unsigned long long>(left / 60), static_cast<unsigned long long>(left % 60));
  } else if (shared.list == nullptr) {
    std::snprintf(line, sizeof line, "\r%llu/%zu files, %s, %s/s\033[K", static_cast<unsigned long long>(done),
                  shared.count, bytes, rate);
  } else {
    std::snprintf(line, sizeof line, "\r%llu files, %s, %s/s\033[K", static_cast<unsigned long long>(done), bytes,
                  rate);
  }
  ::pthread_mutex_lock(&shared.report_lock);
  (void)!::write(STDERR_FILENO, line, std::strlen(line));
  shared.line_shown = true;
  ::pthread_mutex_unlock(&shared.report_lock);
}

void summarize(Shared& shared, int signal) {
  char line[256];
  std::snprintf(line, sizeof line, "scenetrim: %s%llu converted, %llu already converted, %llu skipped, %llu failed\n",
                signal != 0 ? "interrupted: " : "", static_cast<unsigned long long>(shared.converted.load()),
                static_cast<unsigned long long>(shared.already.load()),
                static_cast<unsigned long long>(shared.skipped.load()),
                static_cast<unsigned long long>(shared.failed.load()));
  ::pthread_mutex_lock(&shared.report_lock);
  clear_line_locked(shared);
  (void)!::write(STDERR_FILENO, line, std::strlen(line));
  ::pthread_mutex_unlock(&shared.report_lock);
}

// The signals that stop the batch, less those ignored since the start (as
// nohup leaves SIGHUP).
sigset_t stopping_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      sigaddset(&set, signal);
    }
  }
  return set;
}

// The jobs, as many as asked or as there are processors, but no more than
// files; the groups sized so that every job's descriptors fit the limit,
// which is raised as far as it goes.
unsigned plan_jobs(Shared& shared) {
  unsigned jobs = shared.options->jobs != 0 ? shared.options->jobs : processors();
  if (shared.list == nullptr && shared.count < jobs) {
    jobs = static_cast<unsigned>(shared.count > 0 ? shared.count : 1);
  }
  rlimit files_open{};
  if (::getrlimit(RLIMIT_NOFILE, &files_open) == 0) {
    files_open.rlim_cur = files_open.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files_open);
    (void)::getrlimit(RLIMIT_NOFILE, &files_open);
    const rlim_t spare = files_open.rlim_cur > 64 ? (files_open.rlim_cur - 64) / (rlim_t{2} * jobs) : 1;
    shared.group_size = std::clamp<rlim_t>(spare, 1, group_most);
  }
  return jobs;
}

// Starts the jobs' threads: how many started.
unsigned start_jobs(Shared& shared, Job* jobs, unsigned count) {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
    seed = static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15U ^ milliseconds();
  }
  for (unsigned number = 0; number < count; ++number) {
    Job* job = new (&jobs[number]) Job();
    job->shared = &shared;
    job->number = number;
    job->random = (seed + std::uint64_t{number} * 0x9e3779b97f4a7c15U) | 1;
  }
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, job_stack);
  unsigned running = 0;
  while (running < count && ::pthread_create(&jobs[running].thread, &attributes, run_job, &jobs[running]) == 0) {
    ++running;
  }
  ::pthread_attr_destroy(&attributes);
  return running;
}

// Reads a signal from the descriptor: its number, or 0.
int read_signal(int signal_fd) {
  signalfd_siginfo info{};
  return ::read(signal_fd, &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo) : 0;
}

// Waits for the `running` jobs to end, taking the signals and drawing the
// progress line meanwhile. The signal that stopped the batch, or 0.
int supervise(Shared& shared, int signal_fd, unsigned running, bool shown) {
  const std::uint64_t started_at = milliseconds();
  int stopped_by = 0;
  for (unsigned ended = 0; ended < running;) {
    pollfd watched[2] = {{.fd = signal_fd, .events = POLLIN, .revents = 0},
                         {.fd = shared.done_pipe[0], .events = POLLIN, .revents = 0}};
    if (::poll(watched, 2, shown ? static_cast<int>(progress_interval_ms) : -1) == 0) {
      draw_progress(shared, started_at);
      continue;
    }
    if ((watched[0].revents & POLLIN) != 0 && stopped_by == 0) {
      shared.stopping = true;  // before the read ends the signal's pending
      stopped_by = read_signal(signal_fd);
    }
    char byte = 0;
    if ((watched[1].revents & POLLIN) != 0 && ::read(shared.done_pipe[0], &byte, 1) == 1) {
      ++ended;
    }
  }
  // A signal that came while the last job ended still stops the batch.
  pollfd late{.fd = signal_fd, .events = POLLIN, .revents = 0};
  if (stopped_by == 0 && ::poll(&late, 1, 0) == 1) {
    stopped_by = read_signal(signal_fd);
  }
  return stopped_by;
}

}  // namespace

int run_batch(const BatchOptions& options, char* const* files, std::size_t count, Reporter reporter) {
  assert(options.placement != Placement::none && reporter != nullptr);
  Shared shared;
  shared.options = &options;
  shared.reporter = reporter;
  shared.files = files;
  shared.count = count;
  shared.umask = ::umask(0);
  ::umask(shared.umask);
  shared.unnamed_files = ::access("/proc/self/fd", X_OK) == 0;

  // The signals are taken by this thread alone, from a descriptor; the
  // mask stays to the end, so that a second signal does not end the process
  // before it says how the batch ended.
  shared.signals = stopping_signals();
  ::pthread_sigmask(SIG_BLOCK, &shared.signals, nullptr);
  const int signal_fd = ::signalfd(-1, &shared.signals, SFD_CLOEXEC);
  if (::pipe2(shared.done_pipe, O_CLOEXEC) != 0 || signal_fd < 0) {
    reporter({.failure = FileFailure::open, .path = "", .error_number = errno});
    return exit_failure;
  }
  if (options.files0_from != nullptr) {
    const std::string_view list = options.files0_from;
    shared.list_fd = list == "-" ? STDIN_FILENO : ::open(options.files0_from, O_RDONLY | O_CLOEXEC);
    shared.list = shared.list_fd < 0 ? nullptr : static_cast<char*>(std::malloc(list_room));
    if (shared.list == nullptr) {
      reporter({.failure = FileFailure::open, .path = options.files0_from, .error_number = errno});
      return exit_failure;
    }
  }
  const unsigned jobs = plan_jobs(shared);
  auto* job_list = static_cast<Job*>(std::malloc(sizeof(Job) * jobs));
  if (job_list == nullptr) {
    reporter({.failure = FileFailure::read, .path = "", .error_number = ENOMEM});
    return exit_failure;
  }
  const unsigned running = start_jobs(shared, job_list, jobs);
  const bool shown = options.progress == ProgressShown::always ||
                     (options.progress == ProgressShown::on_terminal && ::isatty(STDERR_FILENO) == 1);
  if (running == 0) {
    run_job(&job_list[0]);  // no thread to be had: this one converts, signals wait
    char byte = 0;
    (void)!::read(shared.done_pipe[0], &byte, 1);
  }
  const int stopped_by = supervise(shared, signal_fd, running, shown);
  for (unsigned number = 0; number < running; ++number) {
    ::pthread_join(job_list[number].thread, nullptr);
  }
  if (shown) {
    summarize(shared, stopped_by);
  }
  for (unsigned number = 0; number < jobs; ++number) {
    std::free(job_list[number].copy);
    job_list[number].~Job();
  }
  std::free(job_list);
  std::free(shared.list);
  if (shared.list_fd > STDIN_FILENO) {
    ::close(shared.list_fd);
  }
  ::close(signal_fd);
  ::close(shared.done_pipe[0]);
  ::close(shared.done_pipe[1]);
  if (stopped_by != 0) {
    return 128 + stopped_by;
  }
  return shared.failed > 0 ? exit_failure : 0;
}

}  // namespace scenetrim
