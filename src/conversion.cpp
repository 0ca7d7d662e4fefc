// The conversion of one open input; the rules are in conversion.h.

#include "conversion.h"

#include <cassert>
#include <cerrno>
#include <string_view>

#include "scene_filter.h"

namespace scenetrim {

int refused_input(const struct stat& input) { return S_ISDIR(input.st_mode) ? EISDIR : 0; }

Conversion convert(int in, const struct stat& input, Blocks& blocks, OutputSource output) {
  assert(in >= 0 && output.open != nullptr);
  const BlockPlan plan = filter_plan(input);
  if (!(blocks.allocated() ? blocks.reallocate(in, plan) : blocks.allocate(in, plan))) {
    return {.failure = Failure::read, .error_number = errno};  // ENOMEM
  }
  if (read_start(in, blocks) == Start::converted) {
    return {.failure = Failure::converted};
  }
  const Filled first = blocks.fill();
  // A read that failed before the first line could be judged leaves the
  // output as it was: no output is asked for.
  if (first.read_error != 0 &&
      judge_start(std::string_view(first.bytes.data(), first.bytes.size()), false) == Start::undecided) {
    return {.failure = Failure::read, .error_number = first.read_error};
  }
  const int out = output.open(output.context);
  if (out < 0) {
    // The read failed before the output was asked for: that comes first.
    if (first.read_error != 0) {
      return {.failure = Failure::read, .error_number = first.read_error};
    }
    return {.failure = Failure::create, .error_number = errno};
  }
  blocks.start_output(out);
  const FilterResult result = filter_scene(blocks, first);
  return {.failure = result.failure, .error_number = result.error_number, .out = out};
}

}  // namespace scenetrim
