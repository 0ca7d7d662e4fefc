// The filter's loop: each block filled goes through the rewrite, and what it
// keeps goes out, with the bytes it cannot judge yet handed back to the
// front of the next block.

#include "scene_filter.h"

#include "scene_rewrite.h"

namespace scenetrim {

static_assert(most_waiting <= Blocks::most_handed_back && header_line.size() <= Blocks::longest_prefix);

BlockPlan filter_plan(const struct stat& input) { return plan_blocks(input, most_waiting); }

FilterResult filter_scene(Blocks& blocks, int out) {
  RewriteState state;
  for (;;) {
    const Filled filled = blocks.fill();
    const Rewritten rewritten = rewrite(state, filled.bytes, filled.last);
    const int error = blocks.put(out, rewritten.prefix, rewritten.kept, rewritten.waiting, filled.last);
    if (error != 0) {
      return {FilterError::write, error};
    }
    if (filled.last) {
      return filled.read_error != 0 ? FilterResult{FilterError::read, filled.read_error} : FilterResult{};
    }
  }
}

}  // namespace scenetrim
