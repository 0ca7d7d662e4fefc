#include "flush_crew.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>

namespace scenetrim {
namespace {

// A helper's stack: it calls fsync and little else.
constexpr std::size_t helper_stack = std::size_t{64} << 10;

}  // namespace

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void FlushCrew::set_helpers(std::size_t helpers) {
  assert(started_ == 0 && "set before the helpers start");
  wanted_ = helpers < most_helpers ? helpers : most_helpers;
}

void FlushCrew::take_share(const int* fds, int* errors, std::size_t count) {
  for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
       i = next_.fetch_add(1, std::memory_order_relaxed)) {
    errors[i] = fds[i] < 0 || ::fsync(fds[i]) == 0 ? 0 : errno;
  }
}

void* FlushCrew::run_helper(void* context) {
  FlushCrew& crew = *static_cast<FlushCrew*>(context);
  unsigned long seen = 0;
  ::pthread_mutex_lock(&crew.lock_);
  for (;;) {
    while (!crew.ending_ && crew.generation_ == seen) {
      ::pthread_cond_wait(&crew.work_, &crew.lock_);
    }
    if (crew.ending_) {
      break;
    }
    // The flush in hand, taken under the lock with the helper counted as at
    // work on it: the job waits for it before the next flush changes them.
    seen = crew.generation_;
    const int* fds = crew.fds_;
    int* errors = crew.errors_;
    const std::size_t count = crew.count_;
    ++crew.busy_;
    ::pthread_mutex_unlock(&crew.lock_);
    crew.take_share(fds, errors, count);
    ::pthread_mutex_lock(&crew.lock_);
    if (--crew.busy_ == 0) {
      ::pthread_cond_signal(&crew.done_);
    }
  }
  ::pthread_mutex_unlock(&crew.lock_);
  return nullptr;
}

void FlushCrew::start_helpers(std::size_t needed) {
  assert(needed <= wanted_);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, helper_stack);
  // Started with every signal blocked, which they keep: the stopping
  // signals are the jobs' to take.
  sigset_t all;
  sigset_t kept;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &kept);
  // As many as can be had; with none, the job flushes alone.
  while (started_ < needed && ::pthread_create(&threads_[started_], &attributes, run_helper, this) == 0) {
    ++started_;
  }
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (started_ < needed) {
    wanted_ = started_;  // not tried again at each flush
  }
}

void FlushCrew::flush(const int* fds, int* errors, std::size_t count) {
  // The writeback of every copy is under way before the first fsync waits,
  // so that one commit finds them all written. Only a start: what fails
  // shows in the fsync.
  for (std::size_t i = 0; i < count; ++i) {
    if (fds[i] >= 0) {
      start_writeback(fds[i]);
    }
  }
  // A helper for each copy past the job's own, as far as wanted.
  if (const std::size_t needed = std::min(wanted_, count > 0 ? count - 1 : 0); started_ < needed) {
    start_helpers(needed);
  }
  ::pthread_mutex_lock(&lock_);
  // A helper woken for the last flush after the job had done it may still
  // be looking at it: it finds nothing left, and is let go first.
  while (busy_ > 0) {
    ::pthread_cond_wait(&done_, &lock_);
  }
  fds_ = fds;
  errors_ = errors;
  count_ = count;
  next_.store(0, std::memory_order_relaxed);
  ++generation_;
  if (count > 1 && started_ > 0) {
    ::pthread_cond_broadcast(&work_);  // a helper that finds nothing left is done at once
  }
  ::pthread_mutex_unlock(&lock_);
  take_share(fds, errors, count);
  ::pthread_mutex_lock(&lock_);
  while (busy_ > 0) {
    ::pthread_cond_wait(&done_, &lock_);
  }
  ::pthread_mutex_unlock(&lock_);
}

void FlushCrew::stop() {
  if (started_ == 0) {
    return;
  }
  ::pthread_mutex_lock(&lock_);
  ending_ = true;
  ::pthread_cond_broadcast(&work_);
  ::pthread_mutex_unlock(&lock_);
  for (std::size_t i = 0; i < started_; ++i) {
    ::pthread_join(threads_[i], nullptr);
  }
  started_ = 0;
  ending_ = false;
}

}  // namespace scenetrim
