// The filter on a scene in a memory file, in bytes per second: the blocks'
// reads and writes and the rewrite together, without the disk's noise. The
// output goes to /dev/null. The bare copy of the same reads is the floor.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scene_filter.h"
#include "scene_generator.h"

namespace {

constexpr long long scene_size = 64LL << 20;

int scene_file() {
  static const int fd = [] {
    const int memory = ::memfd_create("scene", MFD_CLOEXEC);
    const std::string bytes = scene_generator::make_scene(scene_size, 42);
    if (memory < 0 || ::write(memory, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    return memory;
  }();
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

void filter_scene(benchmark::State& state) {
  scene_file();  // made before the clock starts
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    const int in = scene_file();
    struct stat status {};
    ::fstat(in, &status);
    scenetrim::BlockPlan plan = scenetrim::filter_plan(status);
    plan.read_size = static_cast<std::size_t>(state.range(0));
    plan.mode = static_cast<scenetrim::ReadMode>(state.range(1));
    scenetrim::Blocks blocks;
    if (!blocks.allocate(in, plan)) {
      state.SkipWithError("no memory for the blocks");
      break;
    }
    const scenetrim::Filled first = blocks.fill();
    blocks.start_output(sink);
    benchmark::DoNotOptimize(scenetrim::filter_scene(blocks, first));
  }
  ::close(sink);
  state.SetBytesProcessed(state.iterations() * scene_size);
}

// The copy a filter cannot avoid: the same reads and writes, nothing looked at.
void copy_only(benchmark::State& state) {
  scene_file();
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string block(static_cast<std::size_t>(state.range(0)), '\0');
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    const int in = scene_file();
    for (ssize_t got; (got = ::read(in, block.data(), block.size())) > 0;) {
      benchmark::DoNotOptimize(::write(sink, block.data(), static_cast<std::size_t>(got)));
    }
  }
  ::close(sink);
  state.SetBytesProcessed(state.iterations() * scene_size);
}

}  // namespace

// Arguments: the read size, and the read mode: 0 in turn, 1 with the
// threads, 2 streaming.
BENCHMARK(filter_scene)
    ->ArgNames({"read_size", "mode"})
    ->Args({scenetrim::largest_read, 0})
    ->Args({scenetrim::largest_read, 1})
    ->Args({scenetrim::largest_read, 2})
    ->Args({scenetrim::in_turn_read, 0})
    ->Args({4096, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(copy_only)->Arg(scenetrim::largest_read)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
