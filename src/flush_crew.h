// The flush of a group's copies: each copy's own fsync(), the group's
// issued side by side.
//
// Why each copy's own flush and not one syncfs() of the file system: syncfs
// waits for every dirty page of the file system, another program's
// gigabytes among them, while a copy's fsync waits for that copy's data and
// the journal commit that names it. Issued one after another, each fsync
// would pay the disk's cache flush on its own; issued together, they share
// the commits and the cache flushes (bench/RESULTS.md, "Each copy's own
// flush, side by side").
//
// Call order: a crew is one job's. The job calls flush() and is itself one
// of the flushers; the helpers are started by the job's thread as its
// flushes come to need them (one for each copy past the job's own), so that
// they share the job's descriptor table, and stop() (or the destructor)
// ends them before the job ends.
//
// Threads: a helper blocks every signal and touches nothing but the
// descriptors and the errors of the flush in hand, each index taken by one
// flusher alone; the job reads the errors only once every helper that took
// part in the flush is done.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace scenetrim {

// The flushes in flight at once over all jobs: each job's crew is this many
// over the jobs, the job among them, so that many jobs start no helpers.
inline constexpr std::size_t flushes_together = 32;

// A copy of at least this many bytes starts its writeback as soon as it is
// written, so that the disk writes it while the job converts the next
// files; smaller ones start theirs together at the flush (bench/RESULTS.md,
// "Each copy's own flush, side by side").
inline constexpr long early_writeback_bytes = 1L << 20;
// Starts the writeback of the data of `fd` (a hint: a failure shows in its
// fsync).
void start_writeback(int fd);

class FlushCrew {
 public:
  static constexpr std::size_t most_helpers = flushes_together - 1;

  FlushCrew() = default;
  FlushCrew(const FlushCrew&) = delete;
  FlushCrew& operator=(const FlushCrew&) = delete;
  ~FlushCrew() { stop(); }

  // The helpers wanted, at most most_helpers; set before the first flush.
  void set_helpers(std::size_t helpers);
  // Starts the writeback of each descriptor's data, then fsyncs each, the
  // helpers taking their share: errors[i] is 0 or the errno of fds[i]'s
  // flush. A descriptor of -1 is passed over (its error 0).
  void flush(const int* fds, int* errors, std::size_t count);
  // Ends the helpers; a later flush starts them anew.
  void stop();

 private:
  static void* run_helper(void* context);
  void start_helpers(std::size_t needed);
  void take_share(const int* fds, int* errors, std::size_t count);

  std::size_t wanted_ = 0;   // helpers to have at most, <= most_helpers; cut to started_ when no more can be had
  std::size_t started_ = 0;  // helpers running: threads_[0, started_)
  pthread_t threads_[most_helpers]{};

  // Under lock_: the flush in hand, its generation (bumped for each flush),
  // the helpers at work on it, and whether they are to end.
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work_ = PTHREAD_COND_INITIALIZER;  // a flush or the end
  pthread_cond_t done_ = PTHREAD_COND_INITIALIZER;  // the last helper at work is done
  const int* fds_ = nullptr;
  int* errors_ = nullptr;
  std::size_t count_ = 0;
  unsigned long generation_ = 0;
  std::size_t busy_ = 0;
  bool ending_ = false;
  // The next index to flush, taken by each flusher in turn; reset under
  // lock_ before a flush's generation is bumped.
  std::atomic<std::size_t> next_{0};
};

}  // namespace scenetrim
