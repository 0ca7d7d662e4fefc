// The filter alone on an in-memory scene, in bytes per second: for profiling
// a change without the disk's noise. The input is copied out of memory as the
// kernel copies a cached file; the output goes to a sink that drops it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "scene_filter.h"
#include "scene_generator.h"

namespace {

const std::string& scene() {
  static const std::string bytes = scene_generator::make_scene(64LL << 20, 42);
  return bytes;
}

void filter_scene(benchmark::State& state) {
  const std::string& input = scene();
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    const scenetrim::FilterOptions options{.read_size = static_cast<std::size_t>(state.range(0)),
                                           .read_ahead = state.range(1) != 0};
    benchmark::DoNotOptimize(scenetrim::filter_scene(in, sink, options));
    std::fclose(in);
  }
  std::fclose(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}

// The copy a filter cannot avoid: the same reads, nothing looked at.
void read_only(benchmark::State& state) {
  const std::string& input = scene();
  std::string block(static_cast<std::size_t>(state.range(0)), '\0');
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    while (std::fread(block.data(), 1, block.size(), in) == block.size()) {
    }
    std::fclose(in);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}

}  // namespace

// Arguments: the read size, and whether a second thread reads ahead.
BENCHMARK(filter_scene)
    ->ArgNames({"read_size", "read_ahead"})
    ->Args({scenetrim::default_read_size, 0})
    ->Args({scenetrim::default_read_size, 1})
    ->Args({4096, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(read_only)->Arg(scenetrim::default_read_size)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
