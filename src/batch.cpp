// The batch: the jobs and the signals, and one file's way from its name to
// its copy in the group. The rules are in batch.h and in each unit's header.

#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "batch_reports.h"
#include "conversion.h"
#include "file_attributes.h"
#include "flush_crew.h"
#include "name_list.h"
#include "places.h"
#include "publishing.h"
#include "scene_rewrite.h"
#include "system_calls.h"

namespace scenetrim {
namespace {

constexpr std::size_t copy_room = std::size_t{64} << 10;  // a converted input copied as it is
constexpr std::size_t job_stack = std::size_t{512} << 10;
constexpr long progress_interval_ms = 250;
// Descriptors: those the batch holds whatever the jobs (the standard three,
// the signals', the stop's, the ends' pipe, the list, standard error's own),
// those of a job converting one file (the target directory, its input, its
// copy, its input's and its copy's folders, and one more while folders are
// made), those of each copy of a group (its own and its folder's), and each
// folder cached beyond the first of each kind (its own). They are counted
// as if all the jobs shared one table, which they do where a job cannot
// have its own.
// Whether each job has a descriptor table of its own (see run_job).
#if defined(__SANITIZE_THREAD__)
constexpr bool own_descriptor_tables = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool own_descriptor_tables = false;
#else
constexpr bool own_descriptor_tables = true;
#endif
#else
constexpr bool own_descriptor_tables = true;
#endif
constexpr rlim_t batch_descriptors = 10;
constexpr rlim_t job_descriptors = 6;
constexpr rlim_t copy_descriptors = 2;
constexpr rlim_t cached_descriptors = 2;

// The batch's stop, the one of the process, which the signal handler
// reaches: whether the batch stops, the first signal that stopped it, and
// the stop descriptor (an eventfd), readable once it stops, which ends every
// wait. A job looks at `stopping` before each file: a signal goes to a job
// (the calling thread blocks them), and the handler has run before the job
// goes on, so that the job that takes a signal starts no file after it.
struct Stop {
  std::atomic<bool> stopping = false;
  std::atomic<int> signal = 0;
  int fd = -1;
};
Stop the_stop;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler's atomics need no lock");

struct Shared {
  Shared(std::atomic<bool>& stop_flag, const int& stop_descriptor) : stopping(stop_flag), stop_fd(stop_descriptor) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() = default;

  const BatchOptions* options = nullptr;
  std::size_t group_size = group_most;
  std::size_t cached = cached_most;  // folders each cache of a job keeps, 1 to cached_most
  NameList names;
  BatchReports reports;
  Counts counts;
  InFlight in_flight;

  // The stop (see Stop below): set when the batch stops, by the signal
  // handler or when standard error breaks, with the stop descriptor made
  // readable. These refer to the process's one Stop, which the handler sees.
  std::atomic<bool>& stopping;
  const int& stop_fd;
  sigset_t signals{};

  int done_pipe[2] = {-1, -1};  // each job writes a byte to it as it ends
};

// The folders a job keeps open for the files that follow in them, up to
// Shared::cached of them, the one used longest ago given up for a new one:
// a list whose names alternate over a few folders opens each folder once
// (bench/RESULTS.md, "Folders kept open").
// Each kept folder holds one use of its slot. Memory: the entries are a few
// words each; their keys, the folder parts they were opened for, are short
// ones in one page touched when first used, and one long one (past
// short_key_room bytes, up to a name's room) in a room of its own, touched
// only by such a name.
struct FolderCache {
  static constexpr std::size_t short_key_room = 256;
  static constexpr std::size_t long_entry = cached_most;  // the entry whose key is long
  struct Kept {
    bool valid = false;
    std::size_t slot = 0;
    std::uint64_t used = 0;  // the cache's tick when last used
    std::size_t key_size = 0;
  };
  Kept kept[cached_most + 1];
  std::uint64_t tick = 0;
  // The keys, the first key_size bytes of each; left unset, so that no page
  // is touched before it is used.
  char short_keys[cached_most][short_key_room];
  char long_key[name_room];
  char* key(std::size_t entry) { return entry == long_entry ? long_key : short_keys[entry]; }
};

// With --target-directory, whether the folder of the name asked last lies in
// the target directory.
struct InsideTarget {
  bool known = false;
  bool inside = false;
  std::size_t size = 0;
  char folder[FolderCache::short_key_room];  // the first `size` bytes; left unset until used
};

// A name from the list, a '/' and a suffix fit the copy's shown name.
static_assert(shown_room == name_room + NAME_MAX + 2);

struct Job {
  Shared* shared = nullptr;
  pthread_t thread{};
  Blocks blocks;
  std::uint64_t random = 0;  // the state of the temporary names' letters
  // The name buffers are left unset, so that a job's memory is touched only
  // as far as its names reach.
  char name[name_room];      // a name taken from the list
  char resolved[name_room];  // in place with --follow-symlinks: what a link names
  // Where the copy goes, as reports give it and in its folder.
  char shown[shown_room];   // set for each file
  std::size_t leaf_at = 0;  // the copy's name in its folder, in `shown`
  Folders folders;
  FolderCache source, target;
  int top = -1;  // with --target-directory: the directory, once opened
  InsideTarget inside;
  Group group;
  FlushCrew crew;  // the group's flushers, started by the job
  // The one temporary name the job may have at a time: of a named copy
  // until it is published, or of an unnamed one between its link and its
  // rename.
  std::array<char, temporary_room> temporary{};
  char* copy = nullptr;             // copy_room bytes, had when first needed
  Lot lot = Lot::none;              // with a dry run: what the file at hand would get
  std::uint64_t removals_seen = 0;  // InFlight::removals() before the file at hand was opened
};

Publisher publisher_of(Job& job) {
  Shared& shared = *job.shared;
  return {.options = shared.options,
          .reports = &shared.reports,
          .counts = &shared.counts,
          .in_flight = &shared.in_flight,
          .folders = &job.folders,
          .temporary = job.temporary,
          .random = &job.random,
          .crew = &job.crew};
}

void report(Job& job, Failure failure, const char* path, int error_number = 0, const char* other = "") {
  job.lot = Lot::refused;
  job.shared->reports.report(failure, path, error_number, other);
}

// --- stopping ----------------------------------------------------------

void stop(Shared& shared) {
  if (!shared.stopping.exchange(true)) {
    const std::uint64_t one = 1;
    (void)!::write(shared.stop_fd, &one, sizeof one);
  }
}

// SIGINT, SIGTERM or SIGHUP: the batch stops. Async-signal-safe: atomics and
// one write(), errno kept.
void on_stop_signal(int signal) {
  const int saved = errno;
  int none = 0;
  the_stop.signal.compare_exchange_strong(none, signal);
  if (!the_stop.stopping.exchange(true)) {
    const std::uint64_t one = 1;
    (void)!::write(the_stop.fd, &one, sizeof one);
  }
  errno = saved;
}

// A stopping signal came, or standard error broke.
bool stop_requested(Shared& shared) {
  if (shared.stopping.load(std::memory_order_relaxed)) {
    return true;
  }
  if (shared.reports.broken()) {
    stop(shared);
    return true;
  }
  return false;
}

// --- folders -------------------------------------------------------------

// The folder `key` through the job's cache: its slot, holding one use more
// for the caller, or -1 with errno set. `open` opens it when it is not one
// of those kept.
template <typename Open>
long cached_folder(Job& job, FolderCache& cache, std::string_view key, Open open) {
  const std::size_t kept = job.shared->cached;
  assert(kept >= 1 && kept <= cached_most);
  const auto matches = [&](std::size_t entry) {
    return cache.kept[entry].valid && cache.kept[entry].key_size == key.size() &&
           std::string_view(cache.key(entry), key.size()) == key;
  };
  // A long key is looked for, and kept, in the long entry alone.
  const bool long_key = key.size() >= FolderCache::short_key_room;
  const std::size_t first = long_key ? FolderCache::long_entry : 0;
  const std::size_t end = long_key ? FolderCache::long_entry + 1 : kept;
  std::size_t oldest = first;
  for (std::size_t entry = first; entry < end; ++entry) {
    if (matches(entry)) {
      cache.kept[entry].used = ++cache.tick;
      job.folders.hold(cache.kept[entry].slot);
      return static_cast<long>(cache.kept[entry].slot);
    }
    const FolderCache::Kept& at = cache.kept[entry];
    const FolderCache::Kept& least = cache.kept[oldest];
    if (!at.valid ? least.valid : least.valid && at.used < least.used) {
      oldest = entry;
    }
  }
  const int fd = open();
  if (fd < 0) {
    return -1;
  }
  FolderCache::Kept& given = cache.kept[oldest];
  if (given.valid) {
    job.folders.release(given.slot);
    given.valid = false;
  }
  const std::size_t slot = job.folders.adopt(fd);
  if (key.size() < (long_key ? sizeof cache.long_key : FolderCache::short_key_room)) {
    std::ranges::copy(key, cache.key(oldest));
    given = {.valid = true, .slot = slot, .used = ++cache.tick, .key_size = key.size()};
    job.folders.hold(slot);
  }  // else not kept: used once
  return static_cast<long>(slot);
}

void forget(Job& job, FolderCache& cache) {
  for (FolderCache::Kept& entry : cache.kept) {
    if (entry.valid) {
      job.folders.release(entry.slot);
      entry.valid = false;
    }
  }
}

// The target directory's descriptor, the job's own, opened (following a
// link: the user named it) and, with `make`, made when missing. -1 with
// errno set. Jobs may make it at once: each step of the making takes a
// folder that is there already.
int target_directory(Job& job, bool make) {
  if (job.top >= 0) {
    return job.top;
  }
  const char* path = job.shared->options->target_directory;
  job.top = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (job.top < 0 && errno == ENOENT && make) {
    // As mkdir -p makes it.
    char room[name_room];
    const std::size_t size = std::strlen(path);
    bool made = size < sizeof room;
    if (made) {
      std::memcpy(room, path, size + 1);
      for (char* at = room + 1; made; ++at) {
        if (*at != '/' && *at != '\0') {
          continue;
        }
        const char kept = *at;
        *at = '\0';
        made = ::mkdir(room, 0777) == 0 || errno == EEXIST;
        *at = kept;
        if (kept == '\0') {
          break;
        }
      }
    } else {
      errno = ENAMETOOLONG;
    }
    if (made) {
      job.top = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
  }
  return job.top;
}

// The copy's folder below the target directory, for the name's folder
// `folder`, with `make` made as that folder is. Its slot, or -1 with errno
// set.
long target_folder(Job& job, std::string_view folder, bool make) {
  const BatchOptions& options = *job.shared->options;
  std::string_view below;
  const bool placed = placed_below(folder, &below);
  assert(placed && "the name was checked");
  return cached_folder(job, job.target, below, [&] {
    const int top = target_directory(job, make);
    return top < 0 ? -1
                   : open_below(top, below,
                                {.make = make,
                                 .follow_source = options.follow_symlinks,
                                 .source_from_root = placed && folder.starts_with('/')});
  });
}

// Whether the folder `folder` of a name lies in the target directory, once
// that exists: its file is a copy, whose copy is never wanted. The answer
// for the folder asked last is kept, since a list's names come folder by
// folder and each answer looks at every part of the folder's path.
bool inside_target(Job& job, std::string_view folder) {
  InsideTarget& last = job.inside;
  if (last.known && folder.size() < sizeof last.folder && std::string_view(last.folder, last.size) == folder) {
    return last.inside;
  }
  const int top = target_directory(job, false);
  struct stat status {};
  const bool inside = top >= 0 && ::fstat(top, &status) == 0 && names_folder(folder, status.st_dev, status.st_ino);
  // Kept only once the directory is there: until then nothing is inside it.
  last.known = top >= 0 && folder.size() < sizeof last.folder;
  if (last.known) {
    std::ranges::copy(folder, last.folder);
    last.size = folder.size();
    last.inside = inside;
  }
  return inside;
}

// --- one file ----------------------------------------------------------

// Where one file is read and written.
struct Place {
  const char* name = nullptr;       // as given, for reports
  std::string_view folder;          // the name's folder part
  std::string_view leaf;            // the input's name in its folder
  std::size_t source = 0;           // the input's folder's slot, held
  long target = -1;                 // the copy's folder's slot, held; -1: still to be made
  const char* copy_leaf = nullptr;  // the copy's name in its folder
};

struct Output {
  Job* job;
  Place* place;
  mode_t mode;   // the copy's permission bits, before the umask
  Entry* entry;  // filled in by open_copy
};

// The copy's file: unnamed in the destination folder where the file system
// allows, else under a temporary name. Into another tree, the folders are
// made when missing.
int open_copy(void* context) {
  auto& output = *static_cast<Output*>(context);
  Job& job = *output.job;
  Place& place = *output.place;
  Entry& entry = *output.entry;
  if (place.target < 0) {
    place.target = target_folder(job, place.folder, true);
    if (place.target < 0) {
      return -1;
    }
  }
  const int folder = job.folders.fd(static_cast<std::size_t>(place.target));
  int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, output.mode);
  if (fd >= 0) {
    entry.named = false;
    return fd;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    (void)temporary_name(job.temporary, place.copy_leaf, job.random);
    fd = ::openat(folder, job.temporary.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, output.mode);
    if (fd >= 0) {
      entry.named = true;
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

// Whether copy_file_range() copies between the batch's files: cleared at its
// first refusal (an old kernel, two kinds of file system).
std::atomic<bool> range_copies = true;

// Copies from `*at` towards `to` with copy_file_range(), advancing `*at`,
// until the kernel cannot go on: 0, or 1 when the input ended early.
int copy_by_kernel(int in, int out, off_t& at, off_t to) {
  while (at < to && range_copies.load(std::memory_order_relaxed)) {
    const ssize_t put = retrying([&] {
      off_t read_at = at;
      return ::copy_file_range(in, &read_at, out, nullptr, static_cast<std::size_t>(to - at), 0);
    });
    if (put == 0) {
      return 1;  // shorter than it was
    }
    if (put < 0) {
      if (errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL) {
        range_copies.store(false, std::memory_order_relaxed);
      }
      return 0;  // the rest through the buffer, which says what failed
    }
    at += put;
  }
  return 0;
}

// Copies the bytes [from, to) of `in` to the same place in `out`, whose
// offset is `written`, the end of what was written: by the kernel with
// copy_file_range(), else through the job's buffer, whose read and write
// also tell which of the two failed where the kernel's copy does not. 0,
// or the errno of the failed read (negated) or write.
int copy_run(Job& job, int in, int out, off_t from, off_t to, off_t& written) {
  if (written != from && ::lseek(out, from, SEEK_SET) < 0) {
    return errno;  // past a hole
  }
  off_t at = from;
  const bool ended = copy_by_kernel(in, out, at, to) != 0;
  written = at;
  if (ended || at == to) {
    return 0;
  }
  if (job.copy == nullptr) {
    job.copy = static_cast<char*>(std::malloc(copy_room));
    if (job.copy == nullptr) {
      return -ENOMEM;
    }
  }
  while (at < to) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(copy_room)));
    const ssize_t got = retrying([&] { return ::pread(in, job.copy, wanted, at); });
    if (got <= 0) {
      return got < 0 ? -errno : 0;
    }
    if (const int error = write_all(out, job.copy, static_cast<std::size_t>(got)); error != 0) {
      return error;
    }
    at += got;
    written = at;
  }
  return 0;
}

// Copies the input as it is, from its start, its holes kept: an input
// converted already is its own conversion. Each run of data goes by the
// kernel's copy, and holes are looked for only where the blocks do not
// cover the size (bench/RESULTS.md, "The batch through folder descriptors
// against the batch before it"). 0, or the errno of the failed read
// (negated) or write.
int copy_as_is(Job& job, int in, int out, const struct stat& input) {
  const off_t size = input.st_size;
  // A file whose blocks cover its size has no hole to look for.
  const bool dense = input.st_blocks * 512 >= size;
  off_t written = 0;  // the copy's offset: the end of what was written
  for (off_t at = 0; at < size;) {
    // The next run of data; a file system that cannot tell has one.
    off_t data = dense ? -1 : ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO && !dense) {
      break;  // a hole to the end
    }
    off_t hole = data < 0 ? size : ::lseek(in, data, SEEK_HOLE);
    if (data < 0 || hole < 0) {
      data = at;
      hole = size;
    }
    if (const int error = copy_run(job, in, out, data, hole, written); error != 0) {
      return error;
    }
    if (written < hole) {
      return 0;  // shorter than it was: copied to its end
    }
    at = hole;
  }
  // A hole at the end is the file's size.
  return written == size || ::ftruncate(out, size) == 0 ? 0 : errno;
}

// Converts the input into its entry's copy; an input converted already is
// copied as it is, but in place.
Conversion convert_input(Job& job, int in, const struct stat& input, Output& output) {
  Conversion result = convert(in, input, job.blocks, {open_copy, &output});
  output.entry->fd = result.out;
  if (result.failure != Failure::converted || job.shared->options->placement == Placement::in_place) {
    return result;
  }
  output.entry->already = true;
  output.entry->fd = open_copy(&output);
  if (output.entry->fd < 0) {
    return {.failure = Failure::create, .error_number = errno};
  }
  const int error = copy_as_is(job, in, output.entry->fd, input);
  if (error == 0) {
    return {.out = output.entry->fd};
  }
  return {.failure = error < 0 ? Failure::read : Failure::write,
          .error_number = error < 0 ? -error : error,
          .out = output.entry->fd};
}

// The copy joins the group, which is published when it is full, and at once
// when the copy has a name, or without a flush.
void add_to_group(Job& job, Entry& entry, const struct stat& input) {
  Group& group = job.group;
  if (job.shared->options->sync && input.st_size >= early_writeback_bytes) {
    start_writeback(entry.fd);
  }
  const std::size_t size = std::strlen(job.shown) + 1;
  entry.name_at = group.names_used;
  entry.leaf_at = job.leaf_at;
  std::memcpy(group.names + group.names_used, job.shown, size);
  group.names_used += size;
  ++group.count;
  group.bytes += static_cast<std::uint64_t>(input.st_size);
  if (entry.named || !job.shared->options->sync || group.count == job.shared->group_size ||
      group.names_used + sizeof job.shown > group_names || group.bytes >= group_most_bytes) {
    publish_group(publisher_of(job), group);
  }
}

// Works out the copy's name as reports give it, into job.shown, and its
// name in its folder. False when the file is reported.
bool copy_name(Job& job, const char* name, Place& place) {
  const BatchOptions& options = *job.shared->options;
  const std::string_view given = name;
  std::string_view before;         // what the copy's shown name has before the name
  std::string_view after;          // and after it
  std::string_view shown = given;  // the name, as it is placed there
  switch (options.placement) {
    case Placement::in_place:
      break;
    case Placement::suffix:
      after = options.suffix;
      break;
    case Placement::target_directory:
      before = options.target_directory;
      (void)placed_below(given, &shown);  // checked by the caller
      break;
    case Placement::none:
      assert(false && "a placement is chosen");
      return false;
  }
  if (!shown_copy_name(job.shown, before, shown, place.leaf, after, &job.leaf_at)) {
    report(job, Failure::create, name, ENAMETOOLONG);
    return false;
  }
  place.copy_leaf = job.shown + job.leaf_at;
  return true;
}

enum class Found { nothing, skipped, refused };

// Beside or into another tree, what is at the copy's name already: nothing;
// a copy, from an earlier run (skipped); or the input itself, or a file that
// is no copy, which are reported.
Found copy_there(Job& job, const Place& place) {
  if (place.target < 0) {
    return Found::nothing;  // its folder is still to be made
  }
  const int folder = job.folders.fd(static_cast<std::size_t>(place.target));
  struct stat there {};
  if (::fstatat(folder, place.copy_leaf, &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return Found::nothing;
    }
    report(job, Failure::create, job.shown, errno);
    return Found::refused;
  }
  struct stat input {};
  char leaf[NAME_MAX + 1];
  *std::ranges::copy(place.leaf.data(), place.leaf.data() + std::min<std::size_t>(place.leaf.size(), NAME_MAX), leaf)
       .out = '\0';
  const bool input_seen = ::fstatat(job.folders.fd(place.source), leaf, &input, 0) == 0;
  if (input_seen && input.st_dev == there.st_dev && input.st_ino == there.st_ino) {
    report(job, Failure::same_file, place.name, 0, job.shown);
    return Found::refused;
  }
  // An empty input's copy is empty, as the input is.
  if (input_seen && S_ISREG(input.st_mode) && input.st_size == 0 && S_ISREG(there.st_mode) && there.st_size == 0) {
    ++job.shared->counts.skipped;
    job.lot = Lot::skipped;
    return Found::skipped;
  }
  if (S_ISREG(there.st_mode)) {
    const int fd = ::openat(folder, place.copy_leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    char start[start_size];
    ssize_t got = fd < 0 ? -1 : ::read(fd, start, sizeof start);
    if (fd >= 0) {
      ::close(fd);
    }
    if (got >= 0 && judge_start({start, static_cast<std::size_t>(got)}, static_cast<std::size_t>(got) < sizeof start) ==
                        Start::converted) {
      ++job.shared->counts.skipped;
      job.lot = Lot::skipped;
      return Found::skipped;
    }
  }
  report(job, Failure::create, job.shown, EEXIST);
  return Found::refused;
}

// Opens the input in its folder and checks that the placement takes it:
// the descriptor, -1 when it is reported, or -2 for a symbolic link in
// place that is to be followed.
int open_input(Job& job, const Place& place, struct stat& input) {
  const BatchOptions& options = *job.shared->options;
  const bool in_place = options.placement == Placement::in_place;
  char leaf[NAME_MAX + 1];
  if (place.leaf.size() > NAME_MAX) {
    report(job, Failure::open, place.name, ENAMETOOLONG);
    return -1;
  }
  *std::ranges::copy(place.leaf, leaf).out = '\0';
  // Not blocking: a FIFO opened for reading would wait for a writer. In
  // place, a link is not followed: replacing it would make it a file.
  const int in = ::openat(job.folders.fd(place.source), leaf,
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (in_place ? O_NOFOLLOW : 0));
  if (in < 0 && errno == ELOOP && in_place) {
    if (options.follow_symlinks) {
      return -2;
    }
    report(job, Failure::symbolic_link, place.name);
    return -1;
  }
  if (in < 0 || ::fstat(in, &input) != 0) {
    report(job, Failure::open, place.name, errno);
    if (in >= 0) {
      ::close(in);
    }
    return -1;
  }
  const int error = refused_input(input);
  const Failure refused = error != 0                       ? Failure::open
                          : !S_ISREG(input.st_mode)        ? Failure::not_regular
                          : in_place && input.st_nlink > 1 ? Failure::hard_links  // the other names keep the old bytes
                                                           : Failure::none;
  if (refused == Failure::none) {
    return in;
  }
  ::close(in);
  report(job, refused, place.name, error);
  return -1;
}

// In place, the copy gets what governs the file's access: its owner and
// group, its extended attributes and ACLs, and its mode. False when the file
// is reported.
bool take_over(Job& job, const char* name, int in, const struct stat& input, const Entry& entry) {
  struct stat copy {};
  if (::fstat(entry.fd, &copy) != 0) {
    report(job, Failure::create, name, errno);
    return false;
  }
  const AttributesResult given = give_attributes(in, input, entry.fd, copy, job.shared->options->allow_chown);
  switch (given.end) {
    case AttributesEnd::kept:
      return true;
    case AttributesEnd::owner_refused:
      report(job, Failure::owner, name);
      return false;
    case AttributesEnd::attributes_refused:
      report(job, Failure::attributes, name);
      return false;
    case AttributesEnd::failed:
      break;
  }
  report(job, Failure::create, name, given.error_number);
  return false;
}

// A copy that could not be created in its folder: where the folder may not
// be written (its permissions, a read-only file system), the folder is what
// the report names, and the file beside it.
void report_create(Job& job, const char* name, int error_number) {
  if (error_number != EACCES && error_number != EPERM && error_number != EROFS) {
    return report(job, Failure::create, job.shown, error_number);
  }
  char folder[shown_room];
  std::string_view part = split_name(job.shown).folder;
  part = part.empty() ? std::string_view(".") : part;
  *std::ranges::copy(part, folder).out = '\0';  // a part of job.shown, which fits
  report(job, Failure::folder, folder, error_number, name);
}

void convert_file(Job& job, const char* name, int attempts_left = 2);

// Gives up the place's folders.
void leave(Job& job, Place& place) {
  job.folders.release(place.source);
  if (place.target >= 0) {
    job.folders.release(static_cast<std::size_t>(place.target));
  }
}

// Whether a whole copy equals its input. Only the empty one can: every
// other input gets the header line, and one that begins with it is
// converted already. The input's size alone would not tell, since a file
// of /proc has none and yet its bytes.
bool equals_its_input(const Entry& entry, const struct stat& input) {
  struct stat copy {};
  return input.st_size == 0 && ::fstat(entry.fd, &copy) == 0 && copy.st_size == 0;
}

// A dry run's judgement of the open input `in` of `place`: what its
// conversion would give as far as it can be known without writing, from
// its first bytes and its folder's permission. What only writing shows (a
// full disk, an owner the copy cannot be given) it cannot foresee.
void judge_open(Job& job, Place& place, int in) {
  Shared& shared = *job.shared;
  char start[start_size];
  const ssize_t got = retrying([&] { return ::pread(in, start, sizeof start, 0); });
  const int error = errno;
  ::close(in);
  const int folder = place.target < 0 ? -1 : job.folders.fd(static_cast<std::size_t>(place.target));
  if (got < 0) {
    report(job, Failure::read, place.name, error);
  } else if (folder >= 0 && ::faccessat(folder, ".", W_OK, AT_EACCESS) != 0) {
    report_create(job, place.name, errno);
  } else if (got == 0 || judge_start({start, static_cast<std::size_t>(got)},
                                     static_cast<std::size_t>(got) < sizeof start) == Start::converted) {
    ++shared.counts.already;
    job.lot = Lot::already;
  } else {
    ++shared.counts.converted;
    job.lot = Lot::converted;
  }
  leave(job, place);
}

// In place: the input's name still holds the file that was opened.
bool still_named(Job& job, const Place& place, const struct stat& input) {
  char leaf[NAME_MAX + 1];
  *std::ranges::copy(place.leaf, leaf).out = '\0';  // open_input checked its length
  struct stat now {};
  return ::fstatat(job.folders.fd(place.source), leaf, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == input.st_dev &&
         now.st_ino == input.st_ino;
}

// In place, lists the file as in flight for `entry`. A file named twice:
// its second meeting waits for the first's copy to be published and is then
// met again; false when it was, with `in` closed and the place left.
bool take_in_flight(Job& job, Place& place, int in, const struct stat& input, Entry& entry, int attempts_left) {
  Shared& shared = *job.shared;
  const void* holder = nullptr;
  if (shared.in_flight.add(input.st_dev, input.st_ino, &job, &holder)) {
    entry.in_flight = holder == nullptr;
    if (shared.in_flight.removals() == job.removals_seen || still_named(job, place, input)) {
      return true;
    }
    // A copy was published over the file between its open and now: this
    // file's own, by another job, where the file is named twice. The name
    // is met again, and finds that copy.
    if (entry.in_flight) {
      shared.in_flight.remove(input.st_dev, input.st_ino);
      entry.in_flight = false;
    }
  } else {
    publish_group(publisher_of(job), job.group);
    if (holder != &job) {
      shared.in_flight.wait_for(input.st_dev, input.st_ino, shared.stopping);
    }
  }
  ::close(in);
  leave(job, place);
  if (attempts_left > 0 && !stop_requested(shared)) {
    convert_file(job, place.name, attempts_left - 1);
  }
  return false;
}

// Converts the open input `in` of `place` into a copy of the group.
void convert_open(Job& job, Place& place, int in, const struct stat& input, int attempts_left) {
  Shared& shared = *job.shared;
  if (shared.options->dry_run) {
    return judge_open(job, place, in);
  }
  const bool in_place = shared.options->placement == Placement::in_place;
  const Publisher publisher = publisher_of(job);
  Entry& entry = job.group.entries[job.group.count];
  entry = Entry{.folder = static_cast<std::size_t>(place.target), .input = identity_of(input)};
  if (in_place && !take_in_flight(job, place, in, input, entry, attempts_left)) {
    return;
  }
  Output output{.job = &job,
                .place = &place,
                .mode = static_cast<mode_t>(input.st_mode & (in_place ? 07777 : 0777)),
                .entry = &entry};
  const Conversion result = convert_input(job, in, input, output);
  entry.folder = static_cast<std::size_t>(place.target);  // made by open_copy where it was missing
  // A read names the input; the copy's failures name the copy.
  bool kept = false;
  if (result.failure == Failure::none) {
    if (equals_its_input(entry, input)) {
      // In place the file is left alone; elsewhere its copy is made, as
      // for an input converted already.
      entry.already = true;
      if (in_place) {
        ++shared.counts.already;
      }
    }
    kept = !(in_place && entry.already) && !stop_requested(shared) &&
           (!in_place || take_over(job, place.name, in, input, entry));
  } else if (result.failure == Failure::converted) {
    ++shared.counts.already;  // in place: left as it is
  } else if (result.failure == Failure::write && result.error_number == ENOSPC && job.group.count > 0 &&
             attempts_left > 0) {
    // The group's old files and copies hold the room: published, they free
    // it, and the file is tried once more.
    ::close(in);
    discard(publisher, entry);
    publish_group(publisher, job.group);
    leave(job, place);
    convert_file(job, place.name, 0);
    return;
  } else if (result.failure == Failure::create) {
    report_create(job, place.name, result.error_number);
  } else {
    report(job, result.failure, result.failure == Failure::read ? place.name : job.shown, result.error_number);
  }
  ::close(in);
  if (!kept) {
    discard(publisher, entry);
    leave(job, place);
    return;
  }
  shared.counts.bytes += static_cast<std::uint64_t>(input.st_size);
  job.folders.release(place.source);  // the copy's use of its folder stays, with the entry
  add_to_group(job, entry, input);
}

void convert_file(Job& job, const char* name, int attempts_left) {
  Shared& shared = *job.shared;
  const BatchOptions& options = *shared.options;
  // No file has an empty name, though a suffix or a folder added to it
  // would make one.
  if (*name == '\0') {
    return report(job, Failure::open, name, ENOENT);
  }
  std::string_view below;
  if (options.placement == Placement::target_directory && !placed_below(name, &below)) {
    return report(job, Failure::outside_target, name);
  }
  // No longer than a name of the list can be, which is what a path can be.
  const std::string_view given = name;
  if (given.size() >= name_room) {
    return report(job, Failure::open, name, ENAMETOOLONG);
  }
  const Split split = split_name(given);
  Place place{.name = name, .folder = split.folder, .leaf = split.leaf};
  if (place.leaf.empty()) {
    struct stat status {};
    return report(job, Failure::open, name,
                  ::stat(name, &status) != 0 ? errno
                  : S_ISDIR(status.st_mode)  ? EISDIR
                                             : ENOTDIR);
  }
  if (!copy_name(job, name, place)) {
    return;
  }
  if (options.placement == Placement::target_directory && inside_target(job, place.folder)) {
    ++shared.counts.skipped;
    job.lot = Lot::skipped;
    return;
  }
  const long source =
      cached_folder(job, job.source, place.folder, [&] { return open_folder(place.folder, options.follow_symlinks); });
  if (source < 0) {
    return report(job, Failure::open, name, errno);
  }
  place.source = static_cast<std::size_t>(source);
  if (options.placement != Placement::target_directory) {
    place.target = source;
    job.folders.hold(place.source);
  } else {
    place.target = target_folder(job, place.folder, false);
    if (place.target < 0 && errno != ENOENT) {
      report(job, Failure::create, job.shown, errno);
      return job.folders.release(place.source);
    }
  }
  if (options.placement != Placement::in_place && copy_there(job, place) != Found::nothing) {
    return leave(job, place);
  }
  struct stat input {};
  job.removals_seen = shared.in_flight.removals();
  const int in = open_input(job, place, input);
  if (in == -2 && attempts_left > 0) {
    // In place with --follow-symlinks: the file a link names, where it lies.
    leave(job, place);
    if (::realpath(name, job.resolved) == nullptr) {
      return report(job, Failure::open, name, errno);
    }
    return convert_file(job, job.resolved, 0);
  }
  if (in < 0) {
    return leave(job, place);
  }
  convert_open(job, place, in, input, attempts_left);
}

struct JobHooks {
  static void name_too_long(void* context, const char* start) {
    report(*static_cast<Job*>(context), Failure::open, start, ENAMETOOLONG);
  }
  static void list_failed(void* context, int error_number) {
    Job& job = *static_cast<Job*>(context);
    report(job, Failure::read, job.shared->options->files0_from, error_number);
  }
  static void lines_list(void* context) {
    Job& job = *static_cast<Job*>(context);
    report(job, Failure::lines_list, job.shared->options->files0_from);
  }
  static void before_wait(void* context) {
    Job& job = *static_cast<Job*>(context);
    publish_group(publisher_of(job), job.group);
  }
  static bool stopping(void* context) { return stop_requested(*static_cast<Job*>(context)->shared); }
};

void* run_job(void* context) {
  Job& job = *static_cast<Job*>(context);
  Shared& shared = *job.shared;
  ::pthread_sigmask(SIG_UNBLOCK, &shared.signals, nullptr);  // a job takes the signals
  // A descriptor table of the job's own, a copy of the process's: the jobs'
  // opens and closes then do not wait for one another's on the table's
  // lock (bench/RESULTS.md, "A descriptor table for each job"). Every
  // descriptor that jobs share (the list, the stop, standard error's own,
  // the ends' pipe) is open before the jobs start; a job's own ones stay
  // its own. Without it (no memory) the jobs share the one, as they do
  // under ThreadSanitizer, which takes a descriptor's number for the same
  // file in every thread.
  if (own_descriptor_tables) {
    (void)::unshare(CLONE_FILES);
  }
  for (;;) {
    // The hooks' context is the job that calls; set under no lock, since
    // each call passes its own.
    const char* name = nullptr;
    {
      NameList::Hooks hooks{.name_too_long = JobHooks::name_too_long,
                            .list_failed = JobHooks::list_failed,
                            .lines_list = JobHooks::lines_list,
                            .before_wait = JobHooks::before_wait,
                            .stopping = JobHooks::stopping,
                            .context = &job};
      name = shared.names.next(job.name, job.group.count > 0, hooks);
    }
    if (name == nullptr) {
      break;
    }
    job.lot = Lot::none;
    convert_file(job, name);
    if (shared.options->dry_run && job.lot != Lot::none) {
      const bool beside = shared.options->placement != Placement::in_place;
      shared.reports.list(job.lot, name, beside ? job.shown : nullptr);
    }
    ++shared.counts.processed;
  }
  publish_group(publisher_of(job), job.group);
  job.crew.stop();
  forget(job, job.source);
  forget(job, job.target);
  if (job.top >= 0) {
    ::close(job.top);
  }
  // Blocked again before it is said, so that no signal comes to a job that
  // has ended (the calling thread may be this one).
  ::pthread_sigmask(SIG_BLOCK, &shared.signals, nullptr);
  (void)!::write(shared.done_pipe[1], "", 1);
  return nullptr;
}

// --- the calling thread ------------------------------------------------

std::uint64_t milliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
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
// files, and no more than the descriptors allow, after the limit is raised
// as far as it goes; the groups sized so that every job's fit.
unsigned plan_jobs(Shared& shared) {
  unsigned jobs = shared.options->jobs != 0 ? shared.options->jobs : processors();
  if (!shared.names.is_list() && shared.names.operand_count() < jobs) {
    jobs = static_cast<unsigned>(std::max<std::size_t>(shared.names.operand_count(), 1));
  }
  rlimit files_open{};
  if (::getrlimit(RLIMIT_NOFILE, &files_open) != 0) {
    return jobs;
  }
  files_open.rlim_cur = files_open.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &files_open);
  (void)::getrlimit(RLIMIT_NOFILE, &files_open);
  const rlim_t spare = files_open.rlim_cur > batch_descriptors ? files_open.rlim_cur - batch_descriptors : 0;
  const rlim_t most_jobs = std::max<rlim_t>(spare / (job_descriptors + copy_descriptors), 1);
  jobs = static_cast<unsigned>(std::min<rlim_t>(jobs, most_jobs));
  const rlim_t each = spare / jobs;
  const rlim_t copies = each > job_descriptors ? (each - job_descriptors) / copy_descriptors : 1;
  shared.group_size = static_cast<std::size_t>(std::clamp<rlim_t>(copies, 1, group_most));
  // What is left after a full group goes to the caches of folders.
  const rlim_t used = job_descriptors + shared.group_size * copy_descriptors;
  shared.cached = static_cast<std::size_t>(
      std::clamp<rlim_t>(1 + (each > used ? (each - used) / cached_descriptors : 0), 1, cached_most));
  return jobs;
}

// Starts the jobs' threads: how many started.
unsigned start_jobs(Shared& shared, Job* jobs, unsigned count) {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
    seed = static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15U ^ milliseconds();
  }
  for (unsigned number = 0; number < count; ++number) {
    // Not Job(), which would zero (and touch) every buffer (bench/RESULTS.md,
    // "The batch as it lands": its peak memory).
    Job* job = new (&jobs[number]) Job;
    job->shared = &shared;
    job->random = (seed + std::uint64_t{number} * 0x9e3779b97f4a7c15U) | 1;
    // The flushes in flight shared out over the jobs, each job one of its
    // crew's flushers.
    job->crew.set_helpers(shared.options->sync ? std::max<std::size_t>(flushes_together / count, 1) - 1 : 0);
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

// Waits for the `running` jobs to end, drawing the progress line
// meanwhile; the line is no longer drawn once the batch stops. It is drawn
// meanwhile, and at once when the terminal is resized.
void supervise(Shared& shared, unsigned running, bool shown) {
  const std::uint64_t started_at = milliseconds();
  const NameList& names = shared.names;
  for (unsigned ended = 0; ended < running;) {
    const int wait = shown && !shared.stopping ? static_cast<int>(progress_interval_ms) : -1;
    pollfd waited[2] = {{.fd = shared.done_pipe[0], .events = POLLIN, .revents = 0},
                        {.fd = shared.reports.resize_fd(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(waited, shown ? 2 : 1, wait);
    if (ready > 0 && (waited[1].revents & POLLIN) != 0) {
      shared.reports.take_resize();
    }
    if (ready == 0 || (ready > 0 && (waited[1].revents & POLLIN) != 0 && !shared.stopping)) {
      shared.reports.draw({.files_known = names.is_list() ? names.listed() : names.operand_count(),
                           .listed_ahead = names.ahead(),
                           .list = names.is_list(),
                           .all_known = !names.is_list() || names.list_ended(),
                           .flushing = shared.options->sync && names.exhausted(),
                           .elapsed_ms = milliseconds() - started_at});
      continue;
    }
    char byte = 0;
    if ((waited[0].revents & POLLIN) != 0 && ::read(shared.done_pipe[0], &byte, 1) == 1) {
      ++ended;
    }
  }
}

}  // namespace

BatchEnd run_batch(const BatchOptions& options, char* const* files, std::size_t count) {
  assert(options.placement != Placement::none);
  Shared shared(the_stop.stopping, the_stop.fd);
  shared.options = &options;

  // The signals are taken by the jobs, through a handler; this thread
  // blocks them to the end, so that one that comes once the jobs are done
  // does not end the process before it says how the batch ended. SIGPIPE is
  // ignored: the batch writes no pipe but standard error, whose reader going
  // away stops it.
  shared.signals = stopping_signals();
  ::pthread_sigmask(SIG_BLOCK, &shared.signals, nullptr);
  (void)::signal(SIGPIPE, SIG_IGN);
  assert(the_stop.fd < 0 && "one batch a process");
  the_stop.fd = ::eventfd(0, EFD_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  ::sigfillset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&shared.signals, signal) == 1) {
      (void)::sigaction(signal, &action, nullptr);
    }
  }
  // No descriptor for the stop or the jobs' pipe, no memory for the reports
  // or the jobs.
  const auto setup_failed = [](int error) {
    return BatchEnd{.status = failure_status, .setup = {.failure = Failure::batch_setup, .error_number = error}};
  };
  if (shared.stop_fd < 0 || ::pipe2(shared.done_pipe, O_CLOEXEC) != 0) {
    return setup_failed(errno);
  }
  if (!shared.reports.start(shared.stop_fd, &shared.counts)) {
    return setup_failed(errno);
  }
  if (options.dry_run) {
    shared.reports.list_lots();
  }
  shared.names.use_operands(files, count);
  shared.names.set_stop(shared.stop_fd);
  if (options.files0_from != nullptr && !shared.names.open_list(options.files0_from)) {
    shared.reports.report(Failure::open, options.files0_from, errno);
    return {.status = failure_status, .setup = {}};
  }
  const unsigned jobs = plan_jobs(shared);
  auto* job_list = static_cast<Job*>(std::malloc(sizeof(Job) * jobs));
  if (job_list == nullptr) {
    return setup_failed(ENOMEM);
  }
  const unsigned running = start_jobs(shared, job_list, jobs);
  const bool shown = options.progress == ProgressShown::always ||
                     (options.progress == ProgressShown::on_terminal && ::isatty(STDERR_FILENO) == 1);
  if (running == 0) {
    run_job(&job_list[0]);  // no thread to be had: this one converts, and takes the signals
    char byte = 0;
    (void)!::read(shared.done_pipe[0], &byte, 1);
  }
  supervise(shared, running, shown);
  for (unsigned number = 0; number < running; ++number) {
    ::pthread_join(job_list[number].thread, nullptr);
  }
  // A signal that came while the last job ended still stops the batch; a
  // standard error that breaks as the summary is written still says so.
  if (shown) {
    shared.reports.summarize(the_stop.signal.load() != 0 || shared.reports.broken());
  }
  int stopped_by = the_stop.signal.load();
  if (stopped_by == 0 && shared.reports.broken()) {
    stopped_by = SIGPIPE;
  }
  for (unsigned number = 0; number < jobs; ++number) {
    std::free(job_list[number].copy);
    job_list[number].~Job();
  }
  std::free(job_list);
  ::close(shared.stop_fd);
  ::close(shared.done_pipe[0]);
  ::close(shared.done_pipe[1]);
  if (stopped_by != 0) {
    return {.status = 128 + stopped_by, .setup = {}};
  }
  return {.status = shared.counts.failed > 0 ? failure_status : 0, .setup = {}};
}

}  // namespace scenetrim
