// Fuzzer of the rewrite alone, through each scan path the processor can
// run, against the plain model. The first byte picks the span sizes: one
// size from 1 to 128 for every span, so that the spans' ends fall at every
// place inside the scan's 64-byte blocks, or (above 128) sizes that the
// following bytes choose span by span. The bytes handed back come again at
// the front of the next span, as the filter gives them.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "line_scan.h"
#include "scene_model.h"
#include "scene_rewrite.h"

namespace {

std::string rewrite_in_spans(std::string_view input, std::uint8_t sizes, scenetrim::line_scan::Scan scan) {
  scenetrim::RewriteState state;
  std::string output;
  std::string span;
  std::size_t from = 0;
  do {
    // A size of its own for each span: the input's byte at the span's start.
    const std::size_t size =
        sizes <= 128 || from == input.size() ? sizes : 1 + static_cast<std::uint8_t>(input[from]) % 70;
    const std::size_t taken = std::min(size, input.size() - from);
    span.append(input.substr(from, taken));
    from += taken;
    const bool last = from == input.size();
    const scenetrim::Rewritten rewritten = scenetrim::rewrite(state, span, last, scan);
    if (rewritten.kept + rewritten.handed_back > span.size() || (last && rewritten.handed_back != 0)) {
      std::fprintf(stderr, "kept %zu and handed back %zu of %zu bytes\n", rewritten.kept, rewritten.handed_back,
                   span.size());
      std::abort();
    }
    output += rewritten.prefix;
    output.append(span, 0, rewritten.kept);
    span.erase(0, span.size() - rewritten.handed_back);
  } while (from < input.size());
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint8_t sizes = data[0] == 0 ? 1 : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string expected = scene_model::rewrite(input);
  for (const scenetrim::line_scan::Path& path : scenetrim::line_scan::runnable_paths()) {
    const std::string actual = rewrite_in_spans(input, sizes, path.scan);
    if (actual != expected) {
      std::fprintf(stderr, "path %.*s, span sizes %u: the rewrite gave %zu bytes, the model %zu\n",
                   static_cast<int>(path.name.size()), path.name.data(), sizes, actual.size(), expected.size());
      std::fwrite(input.data(), 1, input.size(), stderr);
      std::abort();
    }
  }
  return 0;
}
