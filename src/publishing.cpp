// The copies of a batch made visible; the rules are in publishing.h.

#include "publishing.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace scenetrim {
namespace {

// Whether linkat(AT_EMPTY_PATH) links an unnamed file in; it needs
// CAP_DAC_READ_SEARCH, and /proc/thread-self/fd serves everyone else (the
// thread's own: a job may have a descriptor table of its own). Cleared at
// its first refusal.
std::atomic<bool> empty_path_links = true;

// Links the unnamed copy `fd` in as `name` in the folder `folder`.
int link_unnamed(int fd, int folder, const char* name) {
  if (empty_path_links.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) {
      return 0;
    }
    if (errno != ENOENT && errno != EPERM) {
      return -1;
    }
    empty_path_links.store(false, std::memory_order_relaxed);
  }
  char descriptor[48];
  std::snprintf(descriptor, sizeof descriptor, "/proc/thread-self/fd/%d", fd);
  return ::linkat(AT_FDCWD, descriptor, folder, name, AT_SYMLINK_FOLLOW);
}

// Gives the named temporary `from` the name `to` unless a file has it:
// renameat2(RENAME_NOREPLACE), or where the file system lacks it, a link
// and an unlink.
int rename_unless_there(int folder, const char* from, const char* to) {
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  if (::linkat(folder, from, folder, to, 0) != 0) {
    return -1;
  }
  (void)::unlinkat(folder, from, 0);
  return 0;
}

const char* name_of(const Group& group, const Entry& entry) { return group.names + entry.name_at; }
const char* leaf_of(const Group& group, const Entry& entry) { return group.names + entry.name_at + entry.leaf_at; }

void report(const Publisher& publisher, Failure failure, const char* name, int error) {
  publisher.reports->report(failure, name, error);
}

// What publish() gives for a file that changed while it was converted: no
// errno has this value.
constexpr int changed = -1;

// In place: the name still holds the very file that was read, unchanged.
bool still_there(const Publisher& publisher, const Group& group, const Entry& entry) {
  struct stat now {};
  return ::fstatat(publisher.folders->fd(entry.folder), leaf_of(group, entry), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_identity(identity_of(now), entry.input);
}

// In place: links the unnamed copy in under a temporary name, then, once the
// name is seen to hold still the file that was read, renames it over the
// name, so that what another program does to the name before that check is
// kept. 0, `changed`, or the errno of the failed call.
int replace_by_unnamed(const Publisher& publisher, const Group& group, Entry& entry) {
  const int folder = publisher.folders->fd(entry.folder);
  const char* leaf = leaf_of(group, entry);
  for (int attempt = 0;; ++attempt) {
    (void)temporary_name(publisher.temporary, leaf, *publisher.random);
    if (link_unnamed(entry.fd, folder, publisher.temporary.data()) == 0) {
      break;
    }
    if (errno != EEXIST || attempt == 100) {
      return errno;
    }
  }
  entry.named = true;
  if (!still_there(publisher, group, entry)) {
    return changed;
  }
  if (::renameat(folder, publisher.temporary.data(), folder, leaf) != 0) {
    return errno;
  }
  entry.named = false;
  return 0;
}

// Links a copy in under its final name. True when it got it.
bool publish(const Publisher& publisher, Group& group, Entry& entry) {
  const char* name = name_of(group, entry);
  const char* leaf = leaf_of(group, entry);
  const int folder = publisher.folders->fd(entry.folder);
  const bool in_place = publisher.options->placement == Placement::in_place;
  assert((entry.flushed || !publisher.options->sync) && "a copy is named only once its data are on the disk");
  int error = 0;
  if (entry.named) {
    // A named copy's close is its last chance to report a write.
    const int fd = entry.fd;
    entry.fd = -1;
    if (::close(fd) != 0) {
      error = errno;
      discard(publisher, entry);
      report(publisher, Failure::write, name, error);
      return false;
    }
    if (in_place && !still_there(publisher, group, entry)) {
      error = changed;
    } else {
      const int renamed = in_place ? ::renameat(folder, publisher.temporary.data(), folder, leaf)
                                   : rename_unless_there(folder, publisher.temporary.data(), leaf);
      error = renamed == 0 ? 0 : errno;
      entry.named = renamed != 0;
    }
  } else if (!in_place) {
    error = link_unnamed(entry.fd, folder, leaf) == 0 ? 0 : errno;
  } else {
    error = replace_by_unnamed(publisher, group, entry);
  }
  if (error == changed) {
    discard(publisher, entry);
    report(publisher, Failure::changed, name, 0);
    return false;
  }
  if (error == EEXIST && !in_place) {
    // A file came meanwhile, from another program: it is left as it is.
    discard(publisher, entry);
    ++publisher.counts->skipped;
    return false;
  }
  discard(publisher, entry);
  if (error != 0) {
    report(publisher, Failure::create, name, error);
    return false;
  }
  return true;
}

// Each copy's own flush (FlushCrew); a copy whose flush failed is dropped
// and reported, and its flush is not tried again: the error is the data's.
void flush_copies(const Publisher& publisher, Group& group) {
  int fds[group_most];
  int errors[group_most];
  for (std::size_t i = 0; i < group.count; ++i) {
    fds[i] = group.entries[i].fd;
  }
  publisher.crew->flush(fds, errors, group.count);
  for (std::size_t i = 0; i < group.count; ++i) {
    Entry& entry = group.entries[i];
    if (entry.fd < 0) {
      continue;
    }
    if (errors[i] == 0) {
      entry.flushed = true;
      continue;
    }
    discard(publisher, entry);
    report(publisher, Failure::write, name_of(group, entry), errors[i]);
  }
}

// One fsync() of each folder that got a name, however often the job opened
// it; a failed one reports each file it leaves unflushed, once.
void flush_folders(const Publisher& publisher, Group& group, const bool* published) {
  const Folders& folders = *publisher.folders;
  for (std::size_t i = 0; i < group.count; ++i) {
    const std::size_t slot = group.entries[i].folder;
    bool flushed = !published[i];
    for (std::size_t j = 0; j < i && !flushed; ++j) {
      flushed = published[j] && folders.same_folder(group.entries[j].folder, slot);
    }
    if (flushed || ::fsync(publisher.folders->fd(slot)) == 0) {
      continue;
    }
    const int error = errno;
    for (std::size_t j = i; j < group.count; ++j) {
      if (published[j] && folders.same_folder(group.entries[j].folder, slot)) {
        report(publisher, Failure::write, name_of(group, group.entries[j]), error);
      }
    }
  }
}

}  // namespace

Identity identity_of(const struct stat& status) {
  return {.device = status.st_dev,
          .inode = status.st_ino,
          .size = status.st_size,
          .modified = status.st_mtim,
          .changed = status.st_ctim};
}

bool same_identity(const Identity& a, const Identity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
         a.changed.tv_nsec == b.changed.tv_nsec;
}

Folders::~Folders() {
  for (const Slot& slot : slots_) {
    if (slot.fd >= 0) {
      ::close(slot.fd);
    }
  }
}

std::size_t Folders::adopt(int fd) {
  assert(fd >= 0);
  for (std::size_t slot = 0; slot < most; ++slot) {
    if (slots_[slot].uses == 0) {
      assert(slots_[slot].fd < 0);
      struct stat status {};
      const bool known = ::fstat(fd, &status) == 0;
      slots_[slot] = {.fd = fd, .uses = 1, .device = known ? status.st_dev : 0, .inode = known ? status.st_ino : 0};
      return slot;
    }
  }
  assert(false && "a slot is free while the uses are fewer than the slots");
  return 0;
}

void Folders::release(std::size_t slot) {
  assert(slot < most && slots_[slot].uses > 0);
  if (--slots_[slot].uses == 0) {
    ::close(slots_[slot].fd);
    slots_[slot].fd = -1;
  }
}

InFlight::~InFlight() { std::free(files_); }

bool InFlight::add(dev_t device, ino_t inode, const void* owner, const void** holder) {
  ::pthread_mutex_lock(&lock_);
  for (std::size_t i = 0; i < count_; ++i) {
    if (files_[i].device == device && files_[i].inode == inode) {
      *holder = files_[i].owner;
      ::pthread_mutex_unlock(&lock_);
      return false;
    }
  }
  if (count_ == room_) {
    // A few files a job; grows only with the jobs and their groups.
    const std::size_t room = room_ == 0 ? 64 : room_ * 2;
    auto* files = static_cast<File*>(std::realloc(files_, room * sizeof(File)));
    if (files == nullptr) {
      ::pthread_mutex_unlock(&lock_);
      *holder = nullptr;
      return true;  // not listed: a second meeting is then seen as changed, never lost
    }
    files_ = files;
    room_ = room;
  }
  files_[count_++] = {.device = device, .inode = inode, .owner = owner};
  ::pthread_mutex_unlock(&lock_);
  *holder = nullptr;
  return true;
}

void InFlight::remove(dev_t device, ino_t inode) {
  ::pthread_mutex_lock(&lock_);
  for (std::size_t i = 0; i < count_; ++i) {
    if (files_[i].device == device && files_[i].inode == inode) {
      files_[i] = files_[--count_];
      break;
    }
  }
  removals_.fetch_add(1, std::memory_order_release);
  ::pthread_cond_broadcast(&gone_);
  ::pthread_mutex_unlock(&lock_);
}

void InFlight::wait_for(dev_t device, ino_t inode, const std::atomic<bool>& stopping) {
  ::pthread_mutex_lock(&lock_);
  for (;;) {
    bool there = false;
    for (std::size_t i = 0; i < count_ && !there; ++i) {
      there = files_[i].device == device && files_[i].inode == inode;
    }
    if (!there || stopping) {
      break;
    }
    // Bounded, so that a stop is seen without a wake-up of its own.
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 50'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_nsec -= 1'000'000'000;
      ++until.tv_sec;
    }
    ::pthread_cond_timedwait(&gone_, &lock_, &until);
  }
  ::pthread_mutex_unlock(&lock_);
}

void discard(const Publisher& publisher, Entry& entry) {
  if (entry.fd >= 0) {
    ::close(entry.fd);
    entry.fd = -1;
  }
  if (entry.named) {
    ::unlinkat(publisher.folders->fd(entry.folder), publisher.temporary.data(), 0);
    entry.named = false;
  }
  if (entry.in_flight) {
    publisher.in_flight->remove(entry.input.device, entry.input.inode);
    entry.in_flight = false;
  }
}

void publish_group(const Publisher& publisher, Group& group) {
  const bool sync = publisher.options->sync;
  if (sync) {
    flush_copies(publisher, group);
  }
  bool published[group_most]{};
  for (std::size_t i = 0; i < group.count; ++i) {
    Entry& entry = group.entries[i];
    const bool already = entry.already;
    published[i] = entry.fd >= 0 && publish(publisher, group, entry);
    if (published[i]) {
      ++(already ? publisher.counts->already : publisher.counts->converted);
    }
  }
  if (sync) {
    flush_folders(publisher, group, published);
  }
  for (std::size_t i = 0; i < group.count; ++i) {
    publisher.folders->release(group.entries[i].folder);
  }
  group.count = 0;
  group.names_used = 0;
  group.bytes = 0;
}

}  // namespace scenetrim
