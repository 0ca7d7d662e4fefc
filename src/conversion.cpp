// The conversion of one open input; the rules are in conversion.h.

#include "conversion.h"

#include <cassert>
#include <cerrno>

#include "scene_filter.h"

namespace scenetrim {

Conversion convert(int in, const struct stat& input, Blocks& blocks, OutputSource output) {
  assert(in >= 0 && output.open != nullptr);
  if (!blocks.allocate(in, filter_plan(input))) {
    return {.end = ConversionEnd::memory, .error_number = errno};
  }
  if (read_start(in, blocks) == Start::converted) {
    return {.end = ConversionEnd::converted};
  }
  const Filled first = blocks.fill();
  const int out = output.open(output.context);
  if (out < 0) {
    return {.end = ConversionEnd::create, .error_number = errno};
  }
  blocks.start_output(out);
  const FilterResult result = filter_scene(blocks, first);
  switch (result.error) {
    case FilterError::none:
      return {.out = out};
    case FilterError::read:
      return {.end = ConversionEnd::read, .error_number = result.error_number, .out = out};
    case FilterError::write:
      break;
  }
  return {.end = ConversionEnd::write, .error_number = result.error_number, .out = out};
}

}  // namespace scenetrim
