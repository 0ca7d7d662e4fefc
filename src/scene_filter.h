// The scene file filter: the rewrite of a scene file (scene_rewrite.h) run
// over the blocks of an input (block_io.h), from one file descriptor to
// another.
#pragma once

#include <sys/stat.h>

#include "block_io.h"
#include "failure.h"
#include "scene_rewrite.h"

namespace scenetrim {

struct FilterResult {
  Failure failure = Failure::none;  // none, or the read or the write that failed
  int error_number = 0;             // errno of the call that failed
};

// The blocks for rewriting an input of this status; the filter needs blocks
// allocated with this plan, or one that hands back as many bytes.
BlockPlan filter_plan(const struct stat& input);

// Reads the first bytes of the input `in` of `blocks`, as few as tell
// whether it is converted already (see judge_start), and unless it is hands
// them to `blocks` (Blocks::start_with), whose first span begins with them;
// of a file read in turn it reads the whole first block (Blocks::read_first),
// which the first fill then returns. Comes after allocate and before the
// first fill. A failed read ends the
// reading; it is told by the filter, so the input then counts as not
// converted. Says converted or not_converted, never undecided.
Start read_start(int in, Blocks& blocks);

// Rewrites the input of `blocks`, whose first block is `first` and whose
// output is started, to its end. Stops at the first failed read or write and
// says which came first (a read fails before the writes of what it read); writes no diagnostics and neither opens nor
// closes a file. What a failed read leaves is handled like the end of the input, so the output holds the rewrite of
// everything read before it.
FilterResult filter_scene(Blocks& blocks, Filled first);

}  // namespace scenetrim
