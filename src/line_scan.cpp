// The scan's paths. All but the byte one share the look at a block's masks
// (`step`, plain integer code that each path inlines, always, so that it is
// compiled for the path's own instruction set: left to itself the compiler
// called it, with a popcount in software); each has its own loop over whole 64-byte blocks, since a
// function built for AVX2 can only inline what it calls directly. A block's
// "#" mask looks at the byte after each "#", so a block is looked at in
// place only while a byte of the span follows it; the last bytes, at most
// 64, are copied into a block of their own (`Tail`) and looked at in the
// same way.

#include "line_scan.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// The header's inline functions return C's `_Bool`, which clang's C++ lacks.
#if defined(__clang__)
using _Bool = bool;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif
#include <sys/platform/x86.h>
#endif
#endif

namespace scenetrim::line_scan {
namespace {

constexpr std::ptrdiff_t block_size = 64;

// Bit i stands for byte i of a block of 64.
struct Masks {
  std::uint64_t feeds;
  std::uint64_t hashes;  // the "#" signs; with Dashes::in_masks only those followed by "-"
};

// What a scan carries from one block to the next.
struct Walk {
  std::uint64_t feeds;  // still to pass
  std::uint64_t carry;  // 1 when the block begins a line
};

// The stop inside a block that holds one: the start of the line after the
// last feed to pass, or the first hit (a "#" that begins a line), whichever
// comes first; at the same place they are the same stop.
[[gnu::always_inline]] inline Stop stop_in(const char* block, std::uint64_t feeds_mask, std::uint64_t hits,
                                           std::uint64_t feeds) {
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

// How a path's masks tell a "#" that a "-" follows.
enum class Dashes {
  in_masks,  // the hashes mask holds only those
  after,     // the hashes mask holds every "#"; the byte after a line's is looked at in place
};

// One block: its stop, or nothing, with its feeds counted off and its last
// bit carried into the next.
template <Dashes dashes = Dashes::in_masks>
[[gnu::always_inline]] inline std::optional<Stop> step(const char* block, Masks masks, Walk& walk) {
  const std::uint64_t starts = masks.feeds << 1 | walk.carry;
  std::uint64_t hits = starts & masks.hashes;
  if constexpr (dashes == Dashes::after) {
    // Lines that begin with "#" are few, so their next bytes are read where
    // they lie; the byte after the block is there (see Tail).
    for (std::uint64_t rest = hits; rest != 0; rest &= rest - 1) {
      const int at = std::countr_zero(rest);
      if (block[at + 1] != '-') {
        hits &= ~(std::uint64_t{1} << at);
      }
    }
  }
  const auto passed = static_cast<std::uint64_t>(std::popcount(masks.feeds));
  if (hits == 0 && passed < walk.feeds) {
    walk.feeds -= walk.feeds == no_limit ? 0 : passed;
    walk.carry = masks.feeds >> 63;
    return std::nullopt;
  }
  return stop_in(block, masks.feeds, hits, walk.feeds);
}

// The last bytes of a span, at most a block, copied into zeros, with a "-"
// after them: a block's masks read one byte past it, and a "#" that begins a
// line at the span's end may still begin a banner, whose next byte is not
// read yet. Neither a zero nor a "-" is a feed or a "#", so the copy finds
// what the bytes hold and nothing past them.
struct Tail {
  const char* at;
  alignas(block_size) std::array<char, 2 * block_size> bytes{};

  Tail(const char* from, const char* end) : at(from) {
    const auto size = static_cast<std::size_t>(end - from);
    assert(size <= block_size);
    std::memcpy(bytes.data(), from, size);
    bytes[size] = '-';
  }
  [[nodiscard]] Stop in_span(Stop stop) const { return {at + (stop.at - bytes.data()), stop.feeds}; }
};

// Eight bytes at once in an ordinary register: the high bit of each byte of
// `word` that equals `c`, and of no other (no carry crosses a byte).
constexpr std::uint64_t equal_bytes(std::uint64_t word, char c) {
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7f;
  const std::uint64_t x = word ^ (0x0101010101010101 * static_cast<unsigned char>(c));
  return ~(((x & low7) + low7) | x | low7);
}

// Those high bits gathered into the low 8 bits, byte i to bit i.
constexpr std::uint64_t gathered(std::uint64_t high_bits) { return ((high_bits >> 7) * 0x0102040810204080) >> 56; }

static_assert(gathered(equal_bytes(0x0a00230a0000000a, '\n')) == 0b10010001);
static_assert(gathered(equal_bytes(0x0a00230a0000000a, '#')) == 0b00100000);

// Eight bytes from `p`, the first in the low byte whatever the byte order.
std::uint64_t word_at(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

Masks masks_portable(const char* block) {
  Masks masks{0, 0};
  for (std::ptrdiff_t at = 0; at < block_size; at += 8) {
    const std::uint64_t word = word_at(block + at);
    masks.feeds |= gathered(equal_bytes(word, '\n')) << at;
    // Every "#", the "-" after them left to the step (Dashes::after): a
    // "-" mask as well cost more on commented text (bench/RESULTS.md, "The
    // scan's faster loop").
    masks.hashes |= gathered(equal_bytes(word, '#')) << at;
  }
  return masks;
}

// Passes the 64-byte blocks from `p` (whose byte after is in the span) that
// hold no "#" at all and not the last feed to count, and counts their feeds
// off.
const char* pass_blocks_portable(const char* p, const char* end, std::uint64_t& feeds) {
  for (; end - p > block_size; p += block_size) {
    std::uint64_t hashes = 0;
    std::uint64_t passed = 0;
    for (std::ptrdiff_t at = 0; at < block_size; at += 8) {
      const std::uint64_t word = word_at(p + at);
      hashes |= equal_bytes(word, '#');
      passed += static_cast<std::uint64_t>(std::popcount(equal_bytes(word, '\n')));
    }
    if (hashes != 0 || (feeds != no_limit && passed >= feeds)) {
      return p;
    }
    feeds -= feeds == no_limit ? 0 : passed;
  }
  return p;
}

#if defined(__x86_64__)

Masks masks_sse2(const char* block) {
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i hash = _mm_set1_epi8('#');
  const __m128i dash = _mm_set1_epi8('-');
  Masks masks{0, 0};
  for (std::ptrdiff_t lane = 0; lane < 4; ++lane) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * lane));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * lane + 1));
    const auto feeds = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)));
    const auto hashes = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(bytes, hash), _mm_cmpeq_epi8(next, dash))));
    masks.feeds |= std::uint64_t{feeds} << (16 * lane);
    masks.hashes |= std::uint64_t{hashes} << (16 * lane);
  }
  return masks;
}

// The bits of a 32-byte compare, from the bytes it was given.
__attribute__((target("avx2,bmi,popcnt"))) std::uint64_t mask_avx2(__m256i bytes, char c) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c))))};
}

// The bytes from `p` on that are "#" before a "-": each byte compared with
// "#", and the byte after it, loaded one place later, with "-".
__attribute__((target("avx2,bmi,popcnt"))) __m256i hash_dashes_avx2(const char* p) {
  const __m256i hashes =
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_set1_epi8('#'));
  const __m256i dashes =
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), _mm256_set1_epi8('-'));
  return _mm256_and_si256(hashes, dashes);
}

// Their bits.
__attribute__((target("avx2,bmi,popcnt"))) std::uint64_t hash_dash_avx2(const char* p) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hash_dashes_avx2(p)))};
}

__attribute__((target("avx2,bmi,popcnt"))) Masks masks_avx2(const char* block) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  return {mask_avx2(low, '\n') | mask_avx2(high, '\n') << 32, hash_dash_avx2(block) | hash_dash_avx2(block + 32) << 32};
}

__attribute__((target("avx2,bmi,popcnt"))) std::uint64_t feeds_in_avx2(const char* p) {
  return static_cast<std::uint64_t>(std::popcount(masks_avx2(p).feeds));
}

// Passes the 128-byte blocks from `p` (whose byte after is in the span)
// that hold no "#-" and not the last feed to count, and counts their feeds
// off; returns where the first other block, or the last bytes, begin. It
// leaves the line starts to the masks of the block where it stops: only
// banners hold "#-" in scene text, and a comment line sends it there no
// more. Neither a prefetch nor a loop of its own for counting paid
// (bench/RESULTS.md, "The scan's faster loop").
__attribute__((target("avx2,bmi,popcnt"))) const char* pass_blocks_avx2(const char* p, const char* end,
                                                                        std::uint64_t& feeds) {
  for (; end - p > 2 * block_size; p += 2 * block_size) {
    const __m256i any = _mm256_or_si256(_mm256_or_si256(hash_dashes_avx2(p), hash_dashes_avx2(p + 32)),
                                        _mm256_or_si256(hash_dashes_avx2(p + 64), hash_dashes_avx2(p + 96)));
    if (_mm256_testz_si256(any, any) == 0) {
      return p;
    }
    if (feeds != no_limit) {
      const std::uint64_t passed = feeds_in_avx2(p) + feeds_in_avx2(p + block_size);
      if (passed >= feeds) {
        return p;
      }
      feeds -= passed;
    }
  }
  return p;
}

__m128i hash_dashes_sse2(const char* p) {
  const __m128i hashes = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('#'));
  const __m128i dashes = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), _mm_set1_epi8('-'));
  return _mm_and_si128(hashes, dashes);
}

// The feeds in a block of 64 bytes, added up in the vector registers: SSE2
// has no popcount instruction, and the compiler's stand-in is a call.
std::uint64_t feeds_in_sse2(const char* p) {
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i one = _mm_set1_epi8(1);
  __m128i sum = _mm_setzero_si128();
  for (std::ptrdiff_t lane = 0; lane < 4; ++lane) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * lane));
    sum = _mm_add_epi8(sum, _mm_and_si128(_mm_cmpeq_epi8(bytes, feed), one));
  }
  const __m128i halves = _mm_sad_epu8(sum, _mm_setzero_si128());  // the bytes of each half added up
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
}

// The same with 16-byte compares, a 64-byte block at a time.
const char* pass_blocks_sse2(const char* p, const char* end, std::uint64_t& feeds) {
  for (; end - p > block_size; p += block_size) {
    const __m128i any = _mm_or_si128(_mm_or_si128(hash_dashes_sse2(p), hash_dashes_sse2(p + 16)),
                                     _mm_or_si128(hash_dashes_sse2(p + 32), hash_dashes_sse2(p + 48)));
    if (_mm_movemask_epi8(any) != 0) {
      return p;
    }
    if (feeds != no_limit) {
      const std::uint64_t passed = feeds_in_sse2(p);
      if (passed >= feeds) {
        return p;
      }
      feeds -= passed;
    }
  }
  return p;
}

// The first byte alone, since the byte before it may lie outside the span:
// its stop, if it makes one, or the walk from the next byte on.
[[gnu::always_inline]] inline std::optional<Stop> first_byte(const char* from, const char* end, bool at_line_start,
                                                             Walk& walk) {
  if (at_line_start && *from == '#' && (from + 1 == end || from[1] == '-')) {
    return Stop{from, walk.feeds};
  }
  walk.carry = *from == '\n' ? 1U : 0U;
  if (walk.carry != 0 && walk.feeds != no_limit && --walk.feeds == 0) {
    return Stop{from + 1, 0};
  }
  return std::nullopt;
}

#endif

}  // namespace

Stop scan_bytes(const char* from, const char* end, bool at_line_start, std::uint64_t feeds) {
  assert(from <= end);
  if (feeds == 0) {
    return {from, 0};
  }
  for (const char* p = from; p != end; ++p) {
    if (*p == '#' && at_line_start && (p + 1 == end || p[1] == '-')) {
      return {p, feeds};
    }
    at_line_start = *p == '\n';
    if (at_line_start && feeds != no_limit && --feeds == 0) {
      return {p + 1, 0};
    }
  }
  return {end, feeds};
}

Stop scan_portable(const char* from, const char* end, bool at_line_start, std::uint64_t feeds) {
  assert(from <= end);
  if (feeds == 0) {
    return {from, 0};
  }
  Walk walk{feeds, at_line_start ? 1U : 0U};
  // Once a "#" is found, the rest goes a block at a time through the masks:
  // on commented text a "#" comes in most blocks, and going back to the
  // faster loop after each cost more than it saved (bench/RESULTS.md, "The
  // scan's faster loop").
  const char* p = pass_blocks_portable(from, end, walk.feeds);
  if (p != from) {
    walk.carry = p[-1] == '\n' ? 1U : 0U;
  }
  for (; end - p > block_size; p += block_size) {
    if (const std::optional<Stop> stop = step<Dashes::after>(p, masks_portable(p), walk)) {
      return *stop;
    }
  }
  Tail last(p, end);
  if (const std::optional<Stop> stop =
          step<Dashes::after>(last.bytes.data(), masks_portable(last.bytes.data()), walk)) {
    return last.in_span(*stop);
  }
  return {end, walk.feeds};
}

#if defined(__x86_64__)

Stop scan_sse2(const char* from, const char* end, bool at_line_start, std::uint64_t feeds) {
  assert(from <= end);
  if (feeds == 0) {
    return {from, 0};
  }
  if (from == end) {
    return {end, feeds};
  }
  Walk walk{feeds, 0};
  if (const std::optional<Stop> stop = first_byte(from, end, at_line_start, walk)) {
    return *stop;
  }
  const char* p = from + 1;
  for (;;) {
    p = pass_blocks_sse2(p, end, walk.feeds);
    walk.carry = p[-1] == '\n' ? 1U : 0U;
    if (end - p <= block_size) {
      break;
    }
    if (const std::optional<Stop> stop = step(p, masks_sse2(p), walk)) {
      return *stop;
    }
    p += block_size;
  }
  Tail last(p, end);
  if (const std::optional<Stop> stop = step(last.bytes.data(), masks_sse2(last.bytes.data()), walk)) {
    return last.in_span(*stop);
  }
  return {end, walk.feeds};
}

__attribute__((target("avx2,bmi,popcnt"))) Stop scan_avx2(const char* from, const char* end, bool at_line_start,
                                                          std::uint64_t feeds) {
  assert(from <= end);
  if (feeds == 0) {
    return {from, 0};
  }
  if (from == end) {
    return {end, feeds};
  }
  Walk walk{feeds, 0};
  if (const std::optional<Stop> stop = first_byte(from, end, at_line_start, walk)) {
    return *stop;
  }
  const char* p = from + 1;
  for (;;) {
    p = pass_blocks_avx2(p, end, walk.feeds);
    walk.carry = p[-1] == '\n' ? 1U : 0U;
    if (end - p <= block_size) {
      break;
    }
    if (const std::optional<Stop> stop = step(p, masks_avx2(p), walk)) {
      return *stop;
    }
    p += block_size;
    if (end - p <= block_size) {
      break;
    }
    if (const std::optional<Stop> stop = step(p, masks_avx2(p), walk)) {
      return *stop;
    }
    p += block_size;
  }
  Tail last(p, end);
  if (const std::optional<Stop> stop = step(last.bytes.data(), masks_avx2(last.bytes.data()), walk)) {
    return last.in_span(*stop);
  }
  return {end, walk.feeds};
}

// A few loads from what the C library learnt of the processor at start
// (glibc 2.33 and later), "active" meaning that the kernel saves the
// registers too. The compiler's own `__builtin_cpu_supports` links in
// libgcc's constructor, which asks the processor again at every start: 12
// CPUID instructions more, each a trap to the hypervisor on a virtual
// machine (bench/RESULTS.md, "Processor features from the C library").
bool avx2_runs() {
#if __has_include(<sys/platform/x86.h>)
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(POPCNT);
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
#endif
}

// Asked again at every call rather than kept in a static: a function's
// static that is set at run time takes a guard from the C++ runtime, whose
// loading costs more than a small file's whole rewrite.
std::span<const Path> runnable_paths() {
  static constexpr std::array<Path, 4> paths = {Path{"bytes", scan_bytes}, Path{"portable", scan_portable},
                                                Path{"sse2", scan_sse2}, Path{"avx2", scan_avx2}};
  return {paths.data(), avx2_runs() ? std::size_t{4} : std::size_t{3}};
}

#else

std::span<const Path> runnable_paths() {
  static constexpr std::array<Path, 2> paths = {Path{"bytes", scan_bytes}, Path{"portable", scan_portable}};
  return paths;
}

#endif

Scan best_scan() { return runnable_paths().back().scan; }

}  // namespace scenetrim::line_scan
