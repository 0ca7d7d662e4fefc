// The scene file filter: the rewrite of a scene file (scene_rewrite.h) run
// over the blocks of an input (block_io.h), from one file descriptor to
// another.
#pragma once

#include <sys/stat.h>

#include "block_io.h"
#include "scene_rewrite.h"

namespace scenetrim {

enum class FilterError { none, read, write };

struct FilterResult {
  FilterError error = FilterError::none;
  int error_number = 0;  // errno of the call that failed
};

// The blocks for rewriting an input of this status.
BlockPlan filter_plan(const struct stat& input);

// Reads the first bytes of the input `in`, as few as tell whether it is
// converted already (see judge_start), and unless it is hands them to
// `blocks`, which begin with them. A failed read ends the reading; it is
// told by the filter, so the input then counts as not converted. Says
// converted or not_converted, never undecided.
Start read_start(int in, Blocks& blocks);

// Reads the input of `blocks` to its end and writes the rewritten copy to
// `out`. Stops at the first failed read or write and says which it was;
// writes no diagnostics and neither opens nor closes a file. What a failed
// read leaves is handled like the end of the input, so the output holds the
// rewrite of everything read before it.
FilterResult filter_scene(Blocks& blocks, int out);

}  // namespace scenetrim
