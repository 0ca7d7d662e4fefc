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
//   publishing      the copy joins the job's group, which is flushed and
//                   published: the durability rule is in publishing.h
//   batch_reports   a failure is reported; the progress line and summary
//
// Threads: the calling thread starts the jobs, takes the signals (SIGINT,
// SIGTERM and SIGHUP, blocked in every thread and read from a signalfd),
// draws the progress line, and waits for the jobs to end; each job (a
// thread) owns its Blocks, its folders and its group. When the batch stops
// (a signal, or standard error broken), the stop descriptor becomes
// readable, which ends every wait.
#pragma once

#include <cstddef>
#include <span>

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

enum class FileFailure {
  open,            // the input could not be opened, or is a directory
  not_regular,     // the input is a FIFO, a device or a socket
  hard_links,      // in place: the input has other hard links
  outside_target,  // into another tree: an absolute path, or one with '..'
  read,            // reading the input failed
  create,          // the copy could not be created or given its name
  write,           // writing or flushing the copy failed
  list,            // reading the list of names failed
  symbolic_link,   // in place: the name is a symbolic link, left alone
  changed,         // in place: the file changed while it was converted
  owner,           // in place: its owner or group cannot be given to the copy
  attributes,      // in place: its extended attributes cannot be given to the copy
  same_file,       // the copy's name is the input itself (`other`)
  setup,           // the batch could not start: no descriptor, thread or memory
  lines_list,      // the list's names are ended by line feeds (`path`: the list)
  folder,          // the copy's folder (`path`) may not be written; `other`: the file
};

struct FileReport {
  FileFailure failure = FileFailure::open;
  const char* path = "";   // the name the report gives
  int error_number = 0;    // errno of the failed call, or 0
  const char* other = "";  // with same_file: the copy's name; with folder: the file's
};

// The room a worded report may take.
inline constexpr std::size_t report_room = std::size_t{96} << 10;

// Words one report into `room`: its size, at most room.size(). Called by one
// job at a time.
using Reporter = std::size_t (*)(const FileReport& report, std::span<char> room);

// Converts `files[0]` to `files[count - 1]`, or with options.files0_from the
// names of that list, read as the batch goes. Returns the exit status: 0,
// 255 when a file failed, or 128 + the signal that stopped the batch (141,
// SIGPIPE's, when standard error's reader went away).
int run_batch(const BatchOptions& options, char* const* files, std::size_t count, Reporter report);

}  // namespace scenetrim
