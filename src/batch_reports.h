// Standard error of a batch: the reports of failed files, the progress line
// and the summary.
//
// Threads: every job reports; the calling thread draws the line and writes
// the summary. All of it goes out under one lock, so that a report clears the
// line first and is written whole, in one write where the system keeps one
// whole (a pipe: up to 4096 bytes). The line is drawn only when the lock is
// free, so that the calling thread, which takes the signals, never waits for
// a job's write.
//
// The progress line: the files done and, where known, to do, the bytes
// read, the rate, the time left where it is known, and a word while the
// last copies are flushed. On a terminal it is cut to the terminal's width
// less one column, whole parts dropped from its end, so that it never wraps
// (a wrapped line is not cleared by "\r", and leaves its rows behind); the
// width is asked for at each draw, and a resize (SIGWINCH, blocked in every
// thread and read from a signalfd) makes the calling thread draw it again.
//
// Waits: a pipe or a terminal is written through a descriptor of its own,
// opened without blocking, so that a full pipe is waited for with poll(),
// together with the stop descriptor: once the batch stops, a write waits at
// most 50 ms more and is then given up. A standard error whose reader is
// gone (EPIPE; SIGPIPE is ignored by the batch) is marked broken, which stops
// the batch as a signal does.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "failure.h"

namespace scenetrim {

// What a dry run says a file would get.
enum class Lot { none, converted, already, skipped, refused };

// What the progress line shows besides the counts.
struct Progress {
  std::uint64_t files_known = 0;   // the operands; with a list, the names read so far
  std::uint64_t listed_ahead = 0;  // with a list: names read and not yet taken
  bool list = false;
  bool all_known = true;  // no more names can come
  bool flushing = false;  // every name is taken: once every file is done with, the last copies are flushed
  std::uint64_t elapsed_ms = 0;
};

struct Counts {
  std::atomic<std::uint64_t> converted = 0, already = 0, skipped = 0, failed = 0;
  std::atomic<std::uint64_t> processed = 0;  // files done with, published or not
  std::atomic<std::uint64_t> bytes = 0;      // read from the inputs
};

class BatchReports {
 public:
  BatchReports() = default;
  BatchReports(const BatchReports&) = delete;
  BatchReports& operator=(const BatchReports&) = delete;
  ~BatchReports();

  // Before any report: the stop descriptor, and the counts a report adds
  // to. False, with errno set, without memory.
  bool start(int stop_fd, Counts* counts);

  // A dry run: each file's lot is listed on standard output, which is
  // written as standard error is (its own descriptor for a pipe or a
  // terminal), and the summary says it was one. After start().
  void list_lots();
  // One line of the list: the lot, the file's name and, unless in place,
  // its copy's (`copy`, or nullptr). A write to standard output that fails
  // is reported once, as a failed write of /dev/stdout.
  void list(Lot lot, const char* name, const char* copy);

  // Reports a failed file, worded by word_failure(), and counts it.
  void report(Failure failure, const char* path, int error_number = 0, const char* other = "");
  // The progress line, unless a report is being written.
  void draw(const Progress& progress);
  // Where standard error is a terminal: a descriptor that becomes readable
  // when it is resized, or -1; and that it was, which takes the resize.
  // SIGWINCH is blocked by start(), before any job starts.
  [[nodiscard]] int resize_fd() const { return resize_fd_; }
  void take_resize() const;
  // The summary line, the progress line cleared first.
  void summarize(bool interrupted);
  // Standard error's reader is gone.
  [[nodiscard]] bool broken() const { return broken_.load(); }

 private:
  void write_locked(std::string_view text, bool may_wait, int fd = -1);
  void clear_line_locked();

  Counts* counts_ = nullptr;
  int stop_fd_ = -1;
  int fd_ = 2;  // standard error, or a descriptor of its own for a pipe or terminal
  bool own_fd_ = false;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  bool line_shown_ = false;  // a progress line is on the terminal; under lock_
  std::atomic<bool> broken_ = false;
  bool given_up_ = false;  // a write was given up after the stop; under lock_
  char* text_ = nullptr;   // report_room bytes: a report worded; under lock_
  bool dry_run_ = false;
  int resize_fd_ = -1;  // a signalfd of SIGWINCH
  int out_fd_ = 1;      // standard output, or a descriptor of its own for a pipe or terminal
  bool own_out_fd_ = false;
  int out_error_ = 0;  // errno of a failed write of the list; under lock_
};

}  // namespace scenetrim
