// The copies of a batch made visible: a job's group of copies written but
// not yet published, flushed and given their names together.
//
// The durability rule. A copy is never visible under its final name before
// it is whole, and, unless --no-sync, never before its data is on the disk:
//   1. every copy of a group is written to an unnamed file (O_TMPFILE) in
//      its destination folder;
//   2. each copy's fsync(), the group's side by side (flush_crew.h): a copy
//      whose flush failed is reported and dropped;
//   3. each copy linked in, relative to its folder's descriptor: under its
//      final name directly when nothing is there (beside or into another
//      tree: a file that appeared there meanwhile wins), or in place under a
//      temporary name `.NAME.scenetrim-XXXXXX`, then renamed over the file,
//      once the name is seen to hold still the very file that was read;
//   4. one fsync() of each folder that got a name.
// Step 3 asserts that step 2 covered the copy (Entry::flushed).
// A file system without unnamed files gets the temporary name at once and
// its copy is published on its own (renameat2(RENAME_NOREPLACE) beside or
// into another tree), so that a job never has more than one named temporary
// file, which is all a SIGKILL can leave behind. A failed or interrupted
// copy is closed (unnamed) or unlinked (named): nothing of it stays.
//
// Threads: a group, its folders and its temporary name are one job's; the
// files in flight are shared by all jobs, under their own lock.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "batch.h"
#include "batch_reports.h"
#include "flush_crew.h"
#include "places.h"

namespace scenetrim {

// A group: the copies a job writes before one flush publishes them all.
// Each holds its descriptor, and a use of its folder, until it is published.
// 256 copies rather than 64: a quarter of the flushes, which durable in place
// on ext4 needed to come near --no-sync followed by one sync
// (bench/RESULTS.md, "Groups of 256 copies").
inline constexpr std::size_t group_most = 256;
inline constexpr std::uint64_t group_most_bytes = std::uint64_t{256} << 20;
inline constexpr std::size_t group_names = std::size_t{64} << 10;  // the group's names, NUL-ended
// The folders a job keeps open of each kind (its inputs', its copies'), for
// the files that follow in them.
inline constexpr std::size_t cached_most = 16;

// What says that a name still holds the file that was read, unchanged.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};
Identity identity_of(const struct stat& status);
bool same_identity(const Identity& a, const Identity& b);

// A job's open folders. A slot is used by the file being converted, by
// each copy of the group in that folder and by the job's cache of folders;
// its descriptor is closed when the last use goes.
class Folders {
 public:
  // The group's copies, the caches (each with its long entry), and the two
  // folders of a file whose folder names are too long to be cached.
  static constexpr std::size_t most = group_most + 2 * (cached_most + 1) + 2;
  Folders() = default;
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  ~Folders();
  // Takes over `fd` in a free slot, with one use: its index. One is free
  // while the group's copies, the caches and the file being converted hold
  // fewer than `most` uses.
  std::size_t adopt(int fd);
  [[nodiscard]] int fd(std::size_t slot) const { return slots_[slot].fd; }
  // Two slots are the one folder, opened twice.
  [[nodiscard]] bool same_folder(std::size_t a, std::size_t b) const {
    return slots_[a].device == slots_[b].device && slots_[a].inode == slots_[b].inode;
  }
  void hold(std::size_t slot) { ++slots_[slot].uses; }
  void release(std::size_t slot);

 private:
  struct Slot {
    int fd = -1;  // open while uses > 0
    unsigned uses = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };
  Slot slots_[most];
};

// The inputs of copies in place not yet published, over all jobs: a file
// named twice is converted once, and its second meeting waits for the first
// to be published.
class InFlight {
 public:
  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight();
  // Adds the file; false when another copy of it is in flight, by `holder`.
  bool add(dev_t device, ino_t inode, const void* owner, const void** holder);
  void remove(dev_t device, ino_t inode);
  // Waits until the file is no longer in flight, or the batch stops.
  void wait_for(dev_t device, ino_t inode, const std::atomic<bool>& stopping);
  // How many files have left, ever: read before a file is opened, it tells
  // whether a copy may have replaced that file before it was added.
  [[nodiscard]] std::uint64_t removals() const { return removals_.load(std::memory_order_acquire); }

 private:
  struct File {
    dev_t device;
    ino_t inode;
    const void* owner;
  };
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t gone_ = PTHREAD_COND_INITIALIZER;
  File* files_ = nullptr;  // grown as needed
  std::size_t count_ = 0, room_ = 0;
  std::atomic<std::uint64_t> removals_{0};  // counted by remove(), after its file was published or dropped
};

struct Entry {
  int fd = -1;              // the copy, open
  bool named = false;       // has the job's temporary name (no O_TMPFILE): published at once
  bool already = false;     // the input was converted already, copied as it is
  bool in_flight = false;   // in place: listed in InFlight until published
  bool flushed = false;     // flushed since it was written: it may be named
  std::size_t folder = 0;   // its folder's slot, held
  std::size_t name_at = 0;  // its name as reports give it, in the group's names
  std::size_t leaf_at = 0;  // its name in the folder, from there
  Identity input;           // in place: the file that was read
};

struct Group {
  Entry entries[group_most];
  std::size_t count = 0;
  char names[group_names];  // the first names_used bytes; left unset, so that only those are touched
  std::size_t names_used = 0;
  std::uint64_t bytes = 0;
};

// What publishing needs of the batch.
struct Publisher {
  const BatchOptions* options = nullptr;
  BatchReports* reports = nullptr;
  Counts* counts = nullptr;
  InFlight* in_flight = nullptr;
  Folders* folders = nullptr;
  std::span<char, temporary_room> temporary;  // the job's one temporary name
  std::uint64_t* random = nullptr;            // its letters' state
  FlushCrew* crew = nullptr;                  // the job's flushers
};

// Drops a copy that is not to be published: closes (unnamed) or unlinks
// (named) it; its folder's use and its place in flight are given up.
void discard(const Publisher& publisher, Entry& entry);
// Flushes the group's copies, publishes them, then flushes their folders;
// the group is empty afterwards.
void publish_group(const Publisher& publisher, Group& group);

}  // namespace scenetrim
