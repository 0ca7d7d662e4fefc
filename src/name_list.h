// The names of a batch's files: the file operands, or a list of NUL-ended
// names read as the batch goes (--files0-from), shared by the jobs.
//
// Threads: any job calls next(); the names are handed out under one lock.
// One job at a time reads more of the list, with the lock let go, since the
// read may wait for the list's writer; meanwhile the list's buffer is that
// job's alone, and the others wait for it. Before a job waits, for the
// list's writer or for the job reading it, its `before_wait` runs (the job
// publishes its group, so that copies do not wait unseen for a slow writer).
// A wait for the list ends when the stop descriptor becomes readable: the
// list is opened without blocking and read only once poll() says so, so that
// a FIFO with no writer yet, or one that pauses, never holds up a signal.
//
// A list whose names are ended by line feeds, as `find -print` writes them,
// is one name, the whole list: its first name holds a line feed and either
// ends the list with one or is longer than a path. Such a list is told once
// (lines_list) and no name of it is handed out; a name that holds a line
// feed is otherwise a name like any other.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace scenetrim {

inline constexpr std::size_t name_room = 4096;  // a name, its NUL included (PATH_MAX)

class NameList {
 public:
  NameList() = default;
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  ~NameList();

  // The names are `files[0]` to `files[count - 1]`.
  void use_operands(char* const* files, std::size_t count);
  // The names are those of the list `path` ("-": standard input). False,
  // with errno set, when it cannot be opened or no memory had.
  bool open_list(const char* path);
  [[nodiscard]] bool is_list() const { return list_ != nullptr; }
  [[nodiscard]] std::size_t operand_count() const { return count_; }
  // For the progress line, read without the lock: the names of the list
  // read so far, whole (handed out or still ahead), those of them not yet
  // handed out, and whether its end was read; and whether every name has
  // been handed out.
  [[nodiscard]] std::uint64_t listed() const { return listed_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t ahead() const {
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    const std::uint64_t listed = listed_.load(std::memory_order_relaxed);
    return listed > taken ? listed - taken : 0;
  }
  [[nodiscard]] bool list_ended() const { return list_ended_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool exhausted() const { return exhausted_.load(std::memory_order_relaxed); }

  // The descriptor that becomes readable when the batch stops.
  void set_stop(int stop_fd) { stop_fd_ = stop_fd; }

  // What the calling job does about a name that is no path, or a failed
  // read of the list (it reports it), and before it waits.
  struct Hooks {
    void (*name_too_long)(void* context, const char* start) = nullptr;
    void (*list_failed)(void* context, int error_number) = nullptr;
    void (*lines_list)(void* context) = nullptr;   // the list is ended by line feeds
    void (*before_wait)(void* context) = nullptr;  // called with the lock let go
    bool (*stopping)(void* context) = nullptr;
    void* context = nullptr;
  };

  // The next name, copied into `room` for a list; nullptr when there is none
  // left or the batch stops. `has_group` says whether before_wait has work.
  const char* next(std::span<char, name_room> room, bool has_group, const Hooks& hooks);

 private:
  bool read_more(const Hooks& hooks);  // under lock_, let go meanwhile; false when the batch stops
  [[nodiscard]] bool whole_name_ready() const;
  [[nodiscard]] bool would_wait() const;
  void pass_name(const Hooks& hooks);
  bool take_listed(std::span<char, name_room> room, const Hooks& hooks);

  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t read_done_ = PTHREAD_COND_INITIALIZER;  // reading_ has become false
  // The operands.
  char* const* files_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;  // the operand handed out next
  // The list: its descriptor (owned unless standard input), and the bytes
  // read ahead in list_[from_, to_).
  int fd_ = -1;
  bool own_fd_ = false;
  char* list_ = nullptr;
  std::size_t from_ = 0, to_ = 0;
  bool ended_ = false;        // the list's end, or a failed read, was met
  bool first_taken_ = false;  // the list's first name was taken (or passed)
  std::atomic<std::uint64_t> listed_ = 0;
  std::atomic<std::uint64_t> taken_ = 0;  // names of the list handed out or passed
  std::atomic<bool> list_ended_ = false;
  std::atomic<bool> exhausted_ = false;
  bool reading_ = false;  // a job reads the list, with the lock let go
  int stop_fd_ = -1;      // readable once the batch stops
};

}  // namespace scenetrim
