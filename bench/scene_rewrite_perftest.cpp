// The rewrite alone on a scene in memory, a block at a time, in bytes per
// second: what the scan costs with no system call around it, through each
// scan path the processor can run, on three kinds of text:
//   - sparse: bench/scene_generator.h's records, whose only "#" are banners;
//   - commented: scene_generator.h's records shaped like examples/scene.txt,
//     with a comment after the values on about 19 % of the lines
//     ("6              # primitive type");
//   - comment_lines: the commented records with comment lines of their own,
//     a tenth of the lines beginning with "#", two of three no banner.
// Beside them, what the rewrite cannot do without: the copy into the span
// alone (`copy_scene`), and the copy with the scan from one "#-" line to the
// next (`copy_scan_scene`), which leaves out the counting, the judging and
// the moving. Then the two ways of putting out the kept bytes of a block,
// without the scan: moved together in place and written with one call, or written where
// they lie with writev of the runs, to a memory file and to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../fuzz/scene_model.h"
#include "line_scan.h"
#include "scene_generator.h"
#include "scene_rewrite.h"

namespace {

constexpr long long scene_size = 64LL << 20;
constexpr long long cached_size = 1LL << 20;

// A scene of 64 MiB, read from memory as a file in the page cache would
// be, or of 1 MiB, which stays in the processor's last cache level: the
// scan's own speed, where memory does not bound it.
using scene_generator::Kind;
const std::string& scene(Kind kind, bool cached = false) {
  static const std::string sparse = scene_generator::make_scene(scene_size, 42);
  static const std::string rich = scene_generator::make_scene(scene_size, 42, Kind::commented);
  static const std::string lines = scene_generator::make_scene(scene_size, 42, Kind::comment_lines);
  static const std::string sparse_cached = scene_generator::make_scene(cached_size, 42);
  static const std::string rich_cached = scene_generator::make_scene(cached_size, 42, Kind::commented);
  static const std::string lines_cached = scene_generator::make_scene(cached_size, 42, Kind::comment_lines);
  switch (kind) {
    case Kind::commented:
      return cached ? rich_cached : rich;
    case Kind::comment_lines:
      return cached ? lines_cached : lines;
    default:
      return cached ? sparse_cached : sparse;
  }
}

// The scan path of that name, or none where the processor cannot run it.
scenetrim::line_scan::Scan path_named(std::string_view name) {
  for (const scenetrim::line_scan::Path& path : scenetrim::line_scan::runnable_paths()) {
    if (path.name == name) {
      return path.scan;
    }
  }
  return nullptr;
}

// The same, or none, with the benchmark skipped, so saying.
scenetrim::line_scan::Scan path_or_skip(benchmark::State& state, std::string_view name) {
  const scenetrim::line_scan::Scan scan = path_named(name);
  if (scan == nullptr) {
    state.SkipWithError("this processor cannot run the path");
  }
  return scan;
}

void rewrite_scene(benchmark::State& state, std::string_view path, Kind kind) {
  const scenetrim::line_scan::Scan scan = path_or_skip(state, path);
  if (scan == nullptr) {
    return;
  }
  const std::string& input = scene(kind, state.range(1) != 0);
  const auto block = static_cast<std::size_t>(state.range(0));
  std::string span(block + scenetrim::most_handed_back, '\0');
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    scenetrim::RewriteState rewrite_state;
    std::size_t waiting = 0;
    for (std::size_t at = 0; at < input.size(); at += block) {
      const std::size_t size = std::min(block, input.size() - at);
      std::memcpy(span.data() + waiting, input.data() + at, size);  // as a read would
      const bool last = at + size == input.size();
      const auto rewritten = scenetrim::rewrite(rewrite_state, {span.data(), waiting + size}, last, scan);
      benchmark::DoNotOptimize(span.data());
      std::memmove(span.data(), span.data() + waiting + size - rewritten.handed_back, rewritten.handed_back);
      waiting = rewritten.handed_back;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// The copy alone, a block at a time into the same span, as a read would
// put it there: the floor under each row of the rewrite.
void copy_scene(benchmark::State& state, Kind kind) {
  const std::string& input = scene(kind, state.range(1) != 0);
  const auto block = static_cast<std::size_t>(state.range(0));
  std::string span(block + scenetrim::most_handed_back, '\0');
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    for (std::size_t at = 0; at < input.size(); at += block) {
      const std::size_t size = std::min(block, input.size() - at);
      std::memcpy(span.data(), input.data() + at, size);
      benchmark::DoNotOptimize(span.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// Scans from `p` to `end`, from each stop on past it, with no judging and
// no moving; returns where it ended.
const char* scan_through(scenetrim::line_scan::Scan scan, const char* p, const char* end) {
  bool at_line_start = true;
  while (p != end) {
    const scenetrim::line_scan::Stop stop = scan(p, end, at_line_start, scenetrim::line_scan::no_limit);
    p = stop.at == end ? end : stop.at + 1;
    at_line_start = false;
  }
  return p;
}

// The copy and the scan, from one "#-" line to the next, over the same
// spans: what the rewrite costs before it counts, judges and moves.
void copy_scan_scene(benchmark::State& state, std::string_view path, Kind kind) {
  const scenetrim::line_scan::Scan scan = path_or_skip(state, path);
  if (scan == nullptr) {
    return;
  }
  const std::string& input = scene(kind, state.range(1) != 0);
  const auto block = static_cast<std::size_t>(state.range(0));
  std::string span(block + scenetrim::most_handed_back, '\0');
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    for (std::size_t at = 0; at < input.size(); at += block) {
      const std::size_t size = std::min(block, input.size() - at);
      std::memcpy(span.data(), input.data() + at, size);
      benchmark::DoNotOptimize(scan_through(scan, span.data(), span.data() + size));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// The scan alone over the whole scene, from one "#" line to the next: the
// ceiling of each path, with no judging and no moving.
void scan_scene(benchmark::State& state, std::string_view path, Kind kind) {
  const scenetrim::line_scan::Scan scan = path_or_skip(state, path);
  if (scan == nullptr) {
    return;
  }
  const std::string& input = scene(kind);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    benchmark::DoNotOptimize(scan_through(scan, input.data(), input.data() + input.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// The kept runs of each block of a scene, as offsets into it: the lines
// found and left out one at a time as the model does, the runs between
// them cut at the blocks' ends.
using Runs = std::vector<std::vector<std::pair<std::size_t, std::size_t>>>;

Runs kept_runs(const std::string& input, std::size_t block) {
  std::vector<std::pair<std::size_t, std::size_t>> left_out;  // [start, end) of each line left out
  std::int64_t target = 0;
  std::int64_t number = 0;
  for (std::size_t start = 0; start < input.size(); ++number) {
    const std::size_t feed = input.find('\n', start);
    const std::size_t end = feed == std::string::npos ? input.size() : feed + 1;
    for (const scenetrim::Record& record : scenetrim::records) {
      if (number != 0 && input.compare(start, record.compared, record.banner, 0, record.compared) == 0) {
        target = number + static_cast<std::int64_t>(record.distance);
      }
    }
    if (number == 0 || number == target) {
      left_out.emplace_back(start, end);
    }
    start = end;
  }
  left_out.emplace_back(input.size(), input.size());
  Runs runs((input.size() + block - 1) / block);
  std::size_t kept_from = 0;
  for (const auto& [start, end] : left_out) {
    // The kept bytes [kept_from, start), in the blocks they fall in.
    for (std::size_t from = kept_from; from < start;) {
      const std::size_t block_end = (from / block + 1) * block;
      const std::size_t until = std::min(start, block_end);
      runs[from / block].emplace_back(from, until - from);
      from = until;
    }
    kept_from = end;
  }
  std::size_t kept = 0;
  for (const auto& block_runs : runs) {
    for (const auto& run : block_runs) {
      kept += run.second;
    }
  }
  if (kept + scenetrim::header_line.size() != scene_model::rewrite(input).size()) {
    std::fprintf(stderr, "the kept runs are not the rewrite's output\n");
    std::abort();
  }
  return runs;
}

int output_file(bool memory) {
  const int fd = memory ? ::memfd_create("out", MFD_CLOEXEC) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("output file");
    std::abort();
  }
  return fd;
}

void must_write(ssize_t written) {
  if (written < 0) {
    std::perror("write");
    std::abort();
  }
}

// Moved together in place, then one write of them.
void put_moved(benchmark::State& state, bool memory) {
  const std::string& input = scene(Kind::commented);
  const std::size_t block = std::size_t{1} << 20;
  static const Runs runs = kept_runs(input, block);
  const int fd = output_file(memory);
  std::string span(block, '\0');
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    off_t offset = 0;
    for (std::size_t index = 0; index < runs.size(); ++index) {
      const std::size_t at = index * block;
      std::memcpy(span.data(), input.data() + at, std::min(block, input.size() - at));  // as a read would
      char* out = span.data();
      for (const auto& [from, length] : runs[index]) {
        std::memmove(out, span.data() + (from - at), length);
        out += length;
      }
      const ssize_t written = ::pwrite(fd, span.data(), static_cast<std::size_t>(out - span.data()), offset);
      must_write(written);
      offset += written;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// Written where they lie, with writev of the runs.
void put_runs(benchmark::State& state, bool memory) {
  const std::string& input = scene(Kind::commented);
  const std::size_t block = std::size_t{1} << 20;
  static const Runs runs = kept_runs(input, block);
  const int fd = output_file(memory);
  std::string span(block, '\0');
  std::vector<iovec> vectors;
  const auto most = static_cast<std::size_t>(::sysconf(_SC_IOV_MAX));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable is unused by design
    off_t offset = 0;
    for (std::size_t index = 0; index < runs.size(); ++index) {
      const std::size_t at = index * block;
      std::memcpy(span.data(), input.data() + at, std::min(block, input.size() - at));  // as a read would
      vectors.clear();
      for (const auto& [from, length] : runs[index]) {
        vectors.push_back({span.data() + (from - at), length});
      }
      for (std::size_t first = 0; first < vectors.size(); first += most) {
        const std::size_t count = std::min(most, vectors.size() - first);
        const ssize_t written = ::pwritev(fd, vectors.data() + first, static_cast<int>(count), offset);
        must_write(written);
        offset += written;
      }
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

}  // namespace

// Blocks of the program's largest read, and of a page as a pipe gives them;
// the scene in memory, and in the cache: first the copy under every row,
// and the copy and scan under the rewrite of text with comment lines.
BENCHMARK_CAPTURE(copy_scene, comment_lines, Kind::comment_lines)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_scan_scene, avx2_comment_lines, "avx2", Kind::comment_lines)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, bytes_sparse, "bytes", Kind::sparse)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, bytes_commented, "bytes", Kind::commented)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, bytes_comment_lines, "bytes", Kind::comment_lines)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, portable_sparse, "portable", Kind::sparse)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, portable_commented, "portable", Kind::commented)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, portable_comment_lines, "portable", Kind::comment_lines)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, sse2_sparse, "sse2", Kind::sparse)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, sse2_commented, "sse2", Kind::commented)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, sse2_comment_lines, "sse2", Kind::comment_lines)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, avx2_sparse, "avx2", Kind::sparse)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, avx2_commented, "avx2", Kind::commented)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rewrite_scene, avx2_comment_lines, "avx2", Kind::comment_lines)
    ->ArgsProduct({{1 << 20, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, bytes_sparse, "bytes", Kind::sparse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, bytes_commented, "bytes", Kind::commented)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, bytes_comment_lines, "bytes", Kind::comment_lines)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, portable_sparse, "portable", Kind::sparse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, portable_commented, "portable", Kind::commented)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, portable_comment_lines, "portable", Kind::comment_lines)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, sse2_sparse, "sse2", Kind::sparse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, sse2_commented, "sse2", Kind::commented)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, sse2_comment_lines, "sse2", Kind::comment_lines)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, avx2_sparse, "avx2", Kind::sparse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, avx2_commented, "avx2", Kind::commented)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_scene, avx2_comment_lines, "avx2", Kind::comment_lines)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(put_moved, memory_file, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(put_runs, memory_file, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(put_moved, dev_null, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(put_runs, dev_null, false)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
