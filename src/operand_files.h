// The files that the two operands name: the standard descriptors made safe
// at start, the input checked once it is open, and the output opened and
// checked before anything in it is emptied.
//
// The rules:
//   - A standard descriptor that the caller closed is opened on /dev/null at
//     start, so that neither operand can take its number, and is remembered
//     as closed. A path that names it (/dev/stdin, /dev/fd/1, /proc/self/fd/2
//     and the links to them) fails as opening a closed descriptor does
//     (ENOENT): it never reaches that /dev/null. A path to /dev/null itself
//     is an ordinary path.
//   - Everything is decided on what was opened, by fstat of the descriptor,
//     never by the status of a path taken earlier, which a rename or a link
//     may change meanwhile. The exceptions are the files that no path opens
//     at once: a FIFO, whose opening waits for the other end, and a socket,
//     which no path opens. Their path's status decides, taken before the
//     input is opened (a FIFO as input waits for a writer too).
//   - The output is opened without being emptied. It is refused when it is
//     the input: the same device and inode, for a regular file, or a FIFO
//     or pipe, which would read back what is written (a device such as a
//     terminal may be both; a socket is never the input, which a path
//     opened). It is then written through descriptor 1 when it is the file
//     open there, or else through descriptor 2 when it is the file open
//     there, at that descriptor's own offset and in its own append mode, and
//     never emptied; any other output, when it is a regular file, is emptied
//     last.
//
// The call order:
//   open_standard_descriptors   once, first thing
//   look_at_output              before the input is opened
//   check_input                 once the input is open and fstat'ed
//   open_output                 once the input's first line is judged
#pragma once

#include <sys/stat.h>

#include <array>

#include "failure.h"

namespace scenetrim {

struct StandardDescriptors {
  std::array<bool, 3> closed{};       // descriptor N was closed at start, and is /dev/null now
  std::array<struct stat, 3> null{};  // for each closed one, the status of that /dev/null
};

// Opens each closed standard descriptor on /dev/null, into `standard`.
// False, with errno set, when /dev/null cannot be opened.
bool open_standard_descriptors(StandardDescriptors& standard);

// The output path's status before the input is opened, for the FIFO that
// opening the output would wait on.
struct OutputLook {
  bool exists = false;
  struct stat status {};
};
OutputLook look_at_output(const char* path);

// Input and output are the one file that writing the output would destroy
// before it is read, or that would read back what is written.
bool same_file(const struct stat& input, const struct stat& output);

// The reason, an errno, for which the input `path`, opened with status
// `opened`, is refused, or 0.
int check_input(const StandardDescriptors& standard, const char* path, const struct stat& opened);

struct OpenedOutput {
  // The descriptor to write and then close, or -1 when refused: descriptor 1
  // itself for the file open there, a copy of descriptor 2 for that one.
  int fd = -1;
  Failure failure = Failure::none;  // none; create, or same_file (the output is the input)
  int error_number = 0;             // errno of a failed create
};

// Opens the output `path` of the input of status `input`, checks it and
// empties it, as the rules above say; `look` is what look_at_output said.
OpenedOutput open_output(const StandardDescriptors& standard, const char* path, const OutputLook& look,
                         const struct stat& input);

}  // namespace scenetrim
