// The scan's paths. The vector ones share the look at a block's masks
// (`step`, plain integer code that each path inlines and compiles for its own
// instruction set); each has its own loop over whole 64-byte blocks, since a
// function built for AVX2 can only inline what it calls directly. The last
// bytes of a span, fewer than 64, are copied into a zeroed block and looked
// at in the same way: a zero is neither a feed nor a "#", so the copy finds
// what the bytes hold and nothing past them.

#include "line_scan.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace scenetrim::line_scan {
namespace {

constexpr std::ptrdiff_t block_size = 64;

// Bit i stands for byte i of a block of 64.
struct Masks {
  std::uint64_t feeds;
  std::uint64_t hashes;
};

// What a scan carries from one block to the next.
struct Walk {
  std::uint64_t feeds;  // still to pass
  std::uint64_t carry;  // 1 when the block begins a line
};

// The stop inside a block that holds one: the start of the line after the
// last feed to pass, or the first hit (a "#" that begins a line), whichever
// comes first; at the same place they are the same stop.
Stop stop_in(const char* block, std::uint64_t feeds_mask, std::uint64_t hits, std::uint64_t feeds) {
  if (static_cast<std::uint64_t>(std::popcount(feeds_mask)) >= feeds) {
    std::uint64_t rest = feeds_mask;
    for (std::uint64_t passed = 1; passed < feeds; ++passed) {
      rest &= rest - 1;  // clears the lowest feed
    }
    const int after_last = std::countr_zero(rest) + 1;
    if (hits == 0 || after_last <= std::countr_zero(hits)) {
      return {block + after_last, 0};
    }
  }
  const int hit = std::countr_zero(hits);
  if (feeds == no_limit) {
    return {block + hit, no_limit};
  }
  const std::uint64_t before_hit = feeds_mask & ((std::uint64_t{1} << hit) - 1);
  return {block + hit, feeds - static_cast<std::uint64_t>(std::popcount(before_hit))};
}

// One block: its stop, or nothing, with its feeds counted off and its last
// bit carried into the next.
std::optional<Stop> step(const char* block, Masks masks, Walk& walk) {
  const std::uint64_t starts = masks.feeds << 1 | walk.carry;
  const std::uint64_t hits = starts & masks.hashes;
  const auto passed = static_cast<std::uint64_t>(std::popcount(masks.feeds));
  if (hits == 0 && passed < walk.feeds) {
    walk.feeds -= walk.feeds == no_limit ? 0 : passed;
    walk.carry = masks.feeds >> 63;
    return std::nullopt;
  }
  return stop_in(block, masks.feeds, hits, walk.feeds);
}

#if defined(__x86_64__)

Masks masks_sse2(const char* block) {
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i hash = _mm_set1_epi8('#');
  Masks masks{0, 0};
  for (std::ptrdiff_t lane = 0; lane < 4; ++lane) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * lane));
    const auto feeds = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)));
    const auto hashes = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, hash)));
    masks.feeds |= std::uint64_t{feeds} << (16 * lane);
    masks.hashes |= std::uint64_t{hashes} << (16 * lane);
  }
  return masks;
}

// The bits of a 32-byte compare, from the bytes it was given.
__attribute__((target("avx2,bmi,popcnt"))) std::uint64_t mask_avx2(__m256i bytes, char c) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c))))};
}

__attribute__((target("avx2,bmi,popcnt"))) Masks masks_avx2(const char* block) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  return {mask_avx2(low, '\n') | mask_avx2(high, '\n') << 32, mask_avx2(low, '#') | mask_avx2(high, '#') << 32};
}

// Where a "#" line begins, or, with none, where fewer than 128 bytes are
// left: `hit` tells which. The first byte is judged alone, since the byte
// before it may lie outside the span.
struct Found {
  const char* at;
  bool hit;
};

__attribute__((target("avx2,bmi,popcnt"))) __m256i hash_lines_avx2(const char* p) {
  const __m256i hashes =
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_set1_epi8('#'));
  const __m256i after_feeds =
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1)), _mm256_set1_epi8('\n'));
  return _mm256_and_si256(hashes, after_feeds);
}

__attribute__((target("avx2,bmi,popcnt"))) Found find_hash_line_avx2(const char* from, const char* end,
                                                                     bool at_line_start) {
  if (from == end || (at_line_start && *from == '#')) {
    return {from, from != end};
  }
  const char* p = from + 1;
  for (; end - p >= 2 * block_size; p += 2 * block_size) {
    const __m256i a = hash_lines_avx2(p);
    const __m256i b = hash_lines_avx2(p + 32);
    const __m256i c = hash_lines_avx2(p + 64);
    const __m256i d = hash_lines_avx2(p + 96);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (_mm256_testz_si256(any, any) == 0) {
      const std::uint64_t low = std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(a))} |
                                std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32;
      const std::uint64_t high = std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(c))} |
                                 std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(d))} << 32;
      return {low != 0 ? p + std::countr_zero(low) : p + block_size + std::countr_zero(high), true};
    }
  }
  return {p, false};
}

__m128i hash_lines_sse2(const char* p) {
  const __m128i hashes = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('#'));
  const __m128i after_feeds =
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1)), _mm_set1_epi8('\n'));
  return _mm_and_si128(hashes, after_feeds);
}

// The same with four 16-byte compares, 64 bytes at a time.
Found find_hash_line_sse2(const char* from, const char* end, bool at_line_start) {
  if (from == end || (at_line_start && *from == '#')) {
    return {from, from != end};
  }
  const char* p = from + 1;
  for (; end - p >= block_size; p += block_size) {
    const __m128i a = hash_lines_sse2(p);
    const __m128i b = hash_lines_sse2(p + 16);
    const __m128i c = hash_lines_sse2(p + 32);
    const __m128i d = hash_lines_sse2(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      const std::uint64_t mask = std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(a))} |
                                 std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(b))} << 16 |
                                 std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(c))} << 32 |
                                 std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(d))} << 48;
      return {p + std::countr_zero(mask), true};
    }
  }
  return {p, false};
}

#endif

}  // namespace

Stop scan_portable(const char* from, const char* end, bool at_line_start, std::uint64_t feeds) {
  assert(from <= end);
  if (feeds == 0) {
    return {from, 0};
  }
  for (const char* p = from; p != end; ++p) {
    if (*p == '#' && at_line_start) {
      return {p, feeds};
    }
    at_line_start = *p == '\n';
    if (at_line_start && feeds != no_limit && --feeds == 0) {
      return {p + 1, 0};
    }
  }
  return {end, feeds};
}

#if defined(__x86_64__)

Stop scan_sse2(const char* from, const char* end, bool at_line_start, std::uint64_t feeds) {
  assert(from <= end);
  if (feeds == 0) {
    return {from, 0};
  }
  Walk walk{feeds, at_line_start ? 1U : 0U};
  const char* p = from;
  if (feeds == no_limit) {
    const Found found = find_hash_line_sse2(from, end, at_line_start);
    if (found.hit) {
      return {found.at, no_limit};
    }
    p = found.at;
    walk.carry = p == from ? walk.carry : static_cast<std::uint64_t>(p[-1] == '\n');
  }
  for (; end - p >= block_size; p += block_size) {
    if (const std::optional<Stop> stop = step(p, masks_sse2(p), walk)) {
      return *stop;
    }
  }
  alignas(block_size) std::array<char, block_size> last{};
  std::memcpy(last.data(), p, static_cast<std::size_t>(end - p));
  if (const std::optional<Stop> stop = step(last.data(), masks_sse2(last.data()), walk)) {
    return {p + (stop->at - last.data()), stop->feeds};
  }
  return {end, walk.feeds};
}

__attribute__((target("avx2,bmi,popcnt"))) Stop scan_avx2(const char* from, const char* end, bool at_line_start,
                                                          std::uint64_t feeds) {
  assert(from <= end);
  if (feeds == 0) {
    return {from, 0};
  }
  Walk walk{feeds, at_line_start ? 1U : 0U};
  const char* p = from;
  if (feeds == no_limit) {
    const Found found = find_hash_line_avx2(from, end, at_line_start);
    if (found.hit) {
      return {found.at, no_limit};
    }
    p = found.at;
    walk.carry = p == from ? walk.carry : static_cast<std::uint64_t>(p[-1] == '\n');
  }
  for (; end - p >= block_size; p += block_size) {
    if (const std::optional<Stop> stop = step(p, masks_avx2(p), walk)) {
      return *stop;
    }
  }
  alignas(block_size) std::array<char, block_size> last{};
  std::memcpy(last.data(), p, static_cast<std::size_t>(end - p));
  if (const std::optional<Stop> stop = step(last.data(), masks_avx2(last.data()), walk)) {
    return {p + (stop->at - last.data()), stop->feeds};
  }
  return {end, walk.feeds};
}

bool avx2_runs() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
}

std::span<const Path> runnable_paths() {
  static constexpr std::array<Path, 3> paths = {Path{"portable", scan_portable}, Path{"sse2", scan_sse2},
                                                Path{"avx2", scan_avx2}};
  static const std::size_t runnable = avx2_runs() ? 3 : 2;
  return {paths.data(), runnable};
}

#else

std::span<const Path> runnable_paths() {
  static constexpr std::array<Path, 1> paths = {Path{"portable", scan_portable}};
  return paths;
}

#endif

Scan best_scan() {
  static const Scan best = runnable_paths().back().scan;
  return best;
}

}  // namespace scenetrim::line_scan
