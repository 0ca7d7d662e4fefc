// The conversion of one open input: the blocks, the judged start, the
// output had only once the input proved convertible, and the filter to the
// end. Shared by the two-operand form and the batch, which differ only in
// where the output comes from and what they do with a failure.
#pragma once

#include <sys/stat.h>

#include "block_io.h"
#include "failure.h"

namespace scenetrim {

// How a conversion ended, as a failure (failure.h):
//   none       the whole input rewritten to the output
//   converted  the input is converted already; no output was asked for
//   read       a read failed; the output, if one was had, holds the rewrite
//              of what came before; ENOMEM: no memory for the blocks, and no
//              output was asked for
//   create     the output could not be had
//   write      a write failed; nothing more was written
struct Conversion {
  Failure failure = Failure::none;
  int error_number = 0;  // errno of the call that failed
  int out = -1;          // the output, when one was had: left open for the caller
};

// Where the output comes from: called at most once, after the input's start
// is judged; returns a descriptor open for writing, or -1 with errno set.
struct OutputSource {
  int (*open)(void* context) = nullptr;
  void* context = nullptr;
};

// The errno with which an opened input of this status is refused, as though
// its open had failed: EISDIR for a directory, which opens for reading but
// whose reads would fail only later; 0 for any other file.
int refused_input(const struct stat& input);

// Converts the input `in`, whose status is `input`, through `blocks`, which
// it allocates for it (a Blocks may be used for one input after another).
// The output is asked for only when the input is not converted already, its
// memory is had and its first line is judged (a read that fails before that
// ends the conversion with no output); the caller closes it. The first
// failure in time is the one said: a read that failed before the output was
// asked for comes before any failure to have it, and the filter says which
// of a read and a write failed first.
Conversion convert(int in, const struct stat& input, Blocks& blocks, OutputSource output);

}  // namespace scenetrim
