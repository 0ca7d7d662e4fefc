// The batch: many files converted in one run, each in place, beside its
// input under a suffix, or into another tree, by a few jobs at a time.
//
// Threads and what each owns:
//   - the calling thread starts the jobs, takes the signals (SIGINT, SIGTERM
//     and SIGHUP, blocked in every thread and read from a signalfd), draws
//     the progress line, and waits for the jobs to end;
//   - each job (a thread) owns its Blocks, reused from file to file, its
//     name buffers and its group of copies written but not yet published,
//     and takes the next name from the shared list under the names' lock;
//     one job at a time reads more of the list, with that lock let go,
//     since the read may wait for the list's writer: the others publish
//     their groups, then wait for it;
//   - reports and the progress line go to standard error under one lock, so
//     that a report clears the line first and is written whole, in one write.
//
// The order of the calls for one file, in its job:
//   name taken -> destination worked out (a copy already there: skipped)
//   -> input opened and checked (a regular file; in place, no other hard
//   link) -> the conversion (conversion.h), whose output is a temporary file
//   in the destination's folder -> in place, owner, group and mode set
//   -> the copy joins the job's group -> when the group is full, the names
//   run out or the batch stops: the group is published.
//
// The durability rule. A copy is never visible under its final name before
// it is whole, and, unless --no-sync, never before its data is on the disk:
//   1. every copy of a group is written to an unnamed file (O_TMPFILE) in
//      its destination folder;
//   2. one syncfs() for each file system the group's copies are on;
//   3. each copy linked in: under its final name directly when nothing is
//      there (beside or into another tree: a copy that appeared meanwhile
//      wins), or in place under a temporary name `.NAME.scenetrim-XXXXXX`,
//      then renamed over the file;
//   4. one fsync() of each folder that got a name.
// A file system without unnamed files gets the temporary name at once and
// its copy is published on its own, so that a job never has more than one
// named temporary file, which is all a SIGKILL can leave behind. A failed or
// interrupted copy is closed (unnamed) or unlinked (named): nothing of it
// stays.
#pragma once

#include <cstddef>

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
  ProgressShown progress = ProgressShown::on_terminal;
};

enum class FileFailure {
  open,            // the input could not be opened, or is a directory
  not_regular,     // the input is a FIFO, a device or a socket
  hard_links,      // in place: the input has other hard links
  outside_target,  // into another tree: an absolute path, or one with '..'
  read,            // reading the input failed
  create,          // the copy could not be created or given its name
  write,           // writing or flushing the copy failed
  list,            // reading the list of names failed
};

struct FileReport {
  FileFailure failure = FileFailure::open;
  const char* path = "";  // the name the report gives
  int error_number = 0;   // errno of the failed call, or 0
};

// Writes one report to standard error, in one write. Called by one job at a
// time.
using Reporter = void (*)(const FileReport& report);

// Converts `files[0]` to `files[count - 1]`, or with options.files0_from the
// names of that list, read as the batch goes. Returns the exit status: 0,
// 255 when a file failed, or 128 + the signal that stopped the batch.
int run_batch(const BatchOptions& options, char* const* files, std::size_t count, Reporter report);

}  // namespace scenetrim
