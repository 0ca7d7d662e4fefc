// The rewrite alone on a scene in memory, a block at a time, in bytes per
// second: what the scan costs with no system call around it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "scene_generator.h"
#include "scene_rewrite.h"

namespace {

const std::string& scene() {
  static const std::string bytes = scene_generator::make_scene(64LL << 20, 42);
  return bytes;
}

void rewrite_scene(benchmark::State& state) {
  const std::string& input = scene();
  const auto block = static_cast<std::size_t>(state.range(0));
  std::string span(block + scenetrim::most_handed_back, '\0');
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    scenetrim::RewriteState rewrite_state;
    std::size_t waiting = 0;
    for (std::size_t at = 0; at < input.size(); at += block) {
      const std::size_t size = std::min(block, input.size() - at);
      std::memcpy(span.data() + waiting, input.data() + at, size);  // as a read would
      const bool last = at + size == input.size();
      const auto rewritten = scenetrim::rewrite(rewrite_state, {span.data(), waiting + size}, last);
      benchmark::DoNotOptimize(span.data());
      std::memmove(span.data(), span.data() + waiting + size - rewritten.handed_back, rewritten.handed_back);
      waiting = rewritten.handed_back;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

}  // namespace

BENCHMARK(rewrite_scene)->Arg(std::size_t{1} << 20)->Arg(4096)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
