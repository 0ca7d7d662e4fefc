// The filter's loop: each block filled goes through the rewrite, and what it
// keeps goes out, with the bytes it cannot judge yet handed back to the
// front of the next block.

#include "scene_filter.h"

#include <cassert>

#include "scene_rewrite.h"

namespace scenetrim {

static_assert(most_handed_back <= Blocks::handed_back_room && header_line.size() <= Blocks::prefix_room);

BlockPlan filter_plan(const struct stat& input) { return plan_blocks(input, most_handed_back); }

FilterResult filter_scene(Blocks& blocks, Filled first) {
  assert(blocks.plan().most_handed_back >= most_handed_back && "blocks planned by filter_plan()");
  RewriteState state;
  for (Filled filled = first;; filled = blocks.fill()) {
    const Rewritten rewritten = rewrite(state, filled.bytes, filled.last);
    if (const int error = blocks.put(rewritten.prefix, rewritten.kept, rewritten.handed_back); error != 0) {
      return {FilterError::write, error};
    }
    if (filled.last) {
      return filled.read_error != 0 ? FilterResult{FilterError::read, filled.read_error} : FilterResult{};
    }
  }
}

}  // namespace scenetrim
