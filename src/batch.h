// The batch: many files converted in one run, each in place, beside its
// input under a suffix, or into another tree, by a few jobs at a time.
//
// The units and the seams one file crosses, each once, in this order:
//   name_list       the name is taken: an operand, or the next of the list
//   places          its folders are opened as descriptors, and the names of
//                   its copy worked out (every later call is relative to
//                   those descriptors)
//   batch.cpp       the input is opened and checked, converted
//                   (conversion.h) into a copy in the destination's folder;
//                   in place, the copy is given the file's owner, mode and
//                   extended attributes (file_attributes.h)
//   publishing      the copy joins the job's group, which is flushed
//                   (each copy's fsync, by the job's crew: flush_crew.h)
//                   and published: the durability rule is in publishing.h
//   batch_reports   a failure is reported; the progress line and summary
//
// Threads: the calling thread starts the jobs, draws the progress line and
// waits for the jobs to end, with the signals (SIGINT, SIGTERM and SIGHUP)
// blocked; the jobs take them, through a handler that sets the stop. Each
// job (a thread) owns its Blocks, its folders, its group and its own copy of
// the descriptor table, made as it starts: every descriptor the jobs share
// is open before then; the helpers of its flushes, which it starts, share
// that table and take no signal. When the batch stops (a signal, or standard error
// broken), the stop descriptor becomes readable, which ends every wait.
#pragma once

#include <cstddef>

#include "failure.h"

namespace scenetrim {

enum class Placement { none, in_place, suffix, target_directory };
enum class ProgressShown { on_terminal, always, never };

struct BatchOptions {
  Placement placement = Placement::none;
  const char* suffix = "";            // with Placement::suffix: not empty, no '/'
  const char* target_directory = "";  // with Placement::target_directory: not empty
  const char* files0_from = nullptr;  // the list of NUL-ended names, "-" for standard input; or none
  unsigned jobs = 0;                  // files at a time; 0: the processors this process may run on
  bool sync = true;                   // false: nothing flushed
  bool follow_symlinks = false;       // links in the names are followed; in place, a link's file converted
  bool allow_chown = false;           // in place: a copy may change owner or group (setuid, setgid cleared)
  bool dry_run = false;               // each file's lot said on standard output, nothing written
  ProgressShown progress = ProgressShown::on_terminal;
};

// How the batch ended: the exit status, 0, failure_status when a file
// failed, or 128 + the signal that stopped the batch (141, SIGPIPE's, when
// standard error's reader went away); and when it could not start, the
// failure that says why (batch_setup) for the caller to report, with
// failure_status.
struct BatchEnd {
  int status = 0;
  FailureReport setup;
};

// Converts `files[0]` to `files[count - 1]`, or with options.files0_from the
// names of that list, read as the batch goes, reporting each failed file.
BatchEnd run_batch(const BatchOptions& options, char* const* files, std::size_t count);

}  // namespace scenetrim
