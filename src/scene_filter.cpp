// The filter's loop: each block filled goes through the rewrite, and what it
// keeps goes out, with the bytes it cannot judge yet handed back to the
// front of the next block.

#include "scene_filter.h"

#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>

#include "system_calls.h"

namespace scenetrim {

static_assert(most_handed_back <= Blocks::handed_back_room && header_line.size() <= Blocks::prefix_room);

BlockPlan filter_plan(const struct stat& input) { return plan_blocks(input, most_handed_back); }

Start read_start(int in, Blocks& blocks) {
  // A file read in turn: its first block at once (whole, or all there is),
  // whose start is judged where it lies: one read of a 4 KiB file where a
  // read of its start, of its rest and of its end were three
  // (bench/RESULTS.md, "First block read whole").
  if (blocks.mode() == ReadMode::in_turn && blocks.plan().read_size >= start_size) {
    const Filled first = blocks.read_first();
    const std::string_view bytes(first.bytes.data(), first.bytes.size());
    assert((first.last || bytes.size() >= start_size) && "a block read in turn is full or the last");
    return first.read_error == 0 && judge_start(bytes, first.last) == Start::converted ? Start::converted
                                                                                       : Start::not_converted;
  }
  std::array<char, start_size> bytes{};
  std::size_t size = 0;
  for (;;) {
    assert(size < bytes.size());  // a full start is never undecided
    const ssize_t got = retrying([&] { return ::read(in, bytes.data() + size, bytes.size() - size); });
    const bool last = got <= 0;
    const int read_error = got < 0 ? errno : 0;
    size += last ? 0 : static_cast<std::size_t>(got);
    const std::string_view first(bytes.data(), size);
    const Start start = read_error != 0 ? Start::not_converted : judge_start(first, last);
    if (start == Start::not_converted) {
      blocks.start_with(first, last, read_error);
    }
    if (start != Start::undecided) {
      return start;
    }
  }
}

FilterResult filter_scene(Blocks& blocks, Filled first) {
  assert(blocks.plan().most_handed_back >= most_handed_back && "blocks planned by filter_plan()");
  RewriteState state;
  for (Filled filled = first;; filled = blocks.fill()) {
    const Rewritten rewritten = rewrite(state, filled.bytes, filled.last);
    const int error = blocks.put(rewritten.prefix, rewritten.kept, rewritten.handed_back);
    if (filled.read_error != 0) {
      return {Failure::read, filled.read_error};  // it failed before the put's writes
    }
    if (error != 0) {
      return {Failure::write, error};
    }
    if (filled.last) {
      return {};
    }
  }
}

}  // namespace scenetrim
