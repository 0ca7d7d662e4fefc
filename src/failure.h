// The failures a run reports, in both forms: each kind, what a report of it
// names, and the one place that words it (word_failure). A run that fails
// ends with the exit status `failure_status`: the two-operand form reports
// its one failure and ends; the batch reports each failed file and goes on.
//
// A report is written to standard error in one write: the message, and for
// a failed call the reason line, "NAME: " and the system's reason as perror
// prints it. Names in a message are quoted where they hold control
// characters (name_quoting.h). The words never change: scripts match them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace scenetrim {

// The exit status of a run that failed: what exit(-1) gives, and what
// scripts test for.
inline constexpr int failure_status = 255;

enum class Failure {
  none,
  // The command line; nothing is opened.
  usage,          // fewer than two operands
  extra_operand,  // more than two: `path` is the third
  batch_usage,    // the batch's options refused: `other` says how, `path` the word it names, or ""
  // A failed call on a file, named by `path`, with its errno.
  open,    // the input could not be opened, or is a directory
  read,    // reading the input, or the list of names, failed; ENOMEM: no memory for its blocks
  create,  // the output or copy could not be created, emptied or given its name
  write,   // writing, flushing or closing the output or copy failed
  // A file refused, named by `path`.
  same_file,       // the output (`other`) is the input itself
  converted,       // the input is converted already
  not_regular,     // in the batch: a FIFO, a device or a socket
  hard_links,      // in place: the input has other hard links
  outside_target,  // into another tree: a name that climbs out with '..'
  symbolic_link,   // in place: the name is a symbolic link, left alone
  changed,         // in place: the file changed while it was converted
  owner,           // in place: its owner or group cannot be given to the copy
  attributes,      // in place: its extended attributes cannot be given to the copy
  // The batch's list, named by `path`, has names ended by line feeds.
  lines_list,
  // The copy's folder, named by `path`, may not be written (the errno
  // says why); `other` is the copy.
  folder,
  // The batch could not start, for want of descriptors or memory, which
  // the errno tells; it names nothing.
  batch_setup,
};

struct FailureReport {
  Failure failure = Failure::none;
  const char* path = "";   // the path or operand the report names
  const char* other = "";  // with same_file: the output; with batch_usage: what is wrong; with folder: the copy
  int error_number = 0;    // errno of the call that failed, or 0
};

// The room the longest report takes: two names, each quoted twice, and the
// words around them.
inline constexpr std::size_t report_room = std::size_t{96} << 10;

// Words `report` into `room`, as the program named `program` (argv[0]; only
// the usage messages name it): its size, at most room.size(), and 0 for
// Failure::none. Allocates nothing, so that it can tell of a lack of memory.
std::size_t word_failure(const FailureReport& report, std::string_view program, std::span<char> room);

// The operands of the batch's form, after the program's name, as the usage
// message and --help give them.
inline constexpr std::string_view batch_operands =
    " --in-place | --suffix=SUFFIX | --target-directory=DIR [OPTION]... [--] FILE...\n";

}  // namespace scenetrim
