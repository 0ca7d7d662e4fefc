// The one scan of the rewrite: it passes over a span of bytes once and stops
// at the first place where something can happen, counting line feeds on the
// way. Every banner begins "#-", so a line that begins "#" and then anything
// else is a comment line, which it passes; a "#" that begins a line at the
// span's end may still begin a banner, and stops it. Pseudo-code of every
// path:
//
//   for each byte b at p:
//     if b == '#' and p begins a line and (p + 1 == end or the byte at p + 1 == '-'):
//       stop at p  (a line that may be a banner)
//     if b == '\n': one feed less; if none is left: stop at p + 1  (the line to leave out)
//   stop at the end
//
// The vector paths do the same 64 bytes at a time with two bit masks, one bit
// a byte: F, the line feeds, and H, the "#" signs followed by "-" (the bytes
// compared with "#", and-ed with the same bytes loaded one place later
// compared with "-"). A byte begins a line when the byte before it is a feed,
// so the line starts are F shifted up by one, with the last bit of the
// previous 64 bytes carried in; `starts & H` are the lines that begin with
// "#-", and popcount(F) is the feeds passed. Only a block with a hit or with
// the last feed to count is looked at more closely.
//
// Most blocks hold neither, and a faster loop passes them: it compares the
// bytes with "#" and the same bytes loaded one place later with "-", and-s
// the two in the vector registers and tests 128 bytes (64 with SSE2) at
// once, adding up the feeds only while they are counted; the masks, line
// starts and all, are made for the blocks where it stops alone (the two of
// its 128 bytes with AVX2), and the loop goes on after them. So a "#-"
// inside a line stops it for nothing, but scene text has "#-" in its
// banners alone, and a comment line ("# normals follow") passes it, where a
// loop that stopped at every "#" after a feed did not; on text without
// comment lines it makes as many loads and compares as that loop did.
// Testing the feed before the "#" as well would stop it at no fewer blocks
// on such text, for a third load and compare each 32 bytes. The portable
// path looks at the byte after each "#" line start where it lies instead
// of making a "-" mask. A second "-" would find no banner fewer on such
// text, so none is tested. A "#" inside a line costs nothing in that loop,
// so text with comments after its values (a "#" in one line of six) passes
// as fast as text without. The figures behind each choice are in
// bench/RESULTS.md, "The scan's faster loop".
//
// Every path gives the same stops for the same bytes; which one runs is a
// matter of speed alone. `best_scan` picks the fastest that the processor
// can run at each call, from what the C library learnt of the processor at
// start (line_scan.cpp says why nothing keeps the choice).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace scenetrim::line_scan {

// Where a scan stopped: at a "#" that begins a line and may begin a banner,
// at the start of the line after the feeds it was to pass, or at the end; `feeds` is what is left of
// the count (0 exactly when it stopped after the last feed to pass).
struct Stop {
  const char* at;
  std::uint64_t feeds;
};

// In place of a count of feeds: the scan stops only where a banner may
// begin, and counts nothing (the stop's `feeds` stay `no_limit`).
inline constexpr std::uint64_t no_limit = UINT64_MAX;

// Scans [from, end). `at_line_start` says whether `from` begins a line (the
// byte before it, in this span or an earlier one, is a feed, or there is
// none). With `feeds` 0 it stops at `from` at once.
using Scan = Stop (*)(const char* from, const char* end, bool at_line_start, std::uint64_t feeds);

// A byte at a time: the pseudo-code itself, the measure of the others.
Stop scan_bytes(const char* from, const char* end, bool at_line_start, std::uint64_t feeds);
// The masks made eight bytes at a time in ordinary registers, for every
// architecture.
Stop scan_portable(const char* from, const char* end, bool at_line_start, std::uint64_t feeds);

#if defined(__x86_64__)
// Four 16-byte compares per mask: every x86-64 processor has SSE2.
Stop scan_sse2(const char* from, const char* end, bool at_line_start, std::uint64_t feeds);
// Two 32-byte compares per mask, with POPCNT and BMI1; only where
// `avx2_runs()` says the processor has them.
Stop scan_avx2(const char* from, const char* end, bool at_line_start, std::uint64_t feeds);
bool avx2_runs();
#endif

// A path by its name, for the tests, the fuzzer and the perf test.
struct Path {
  std::string_view name;
  Scan scan;
};

// The paths this processor can run, slowest first: bytes, portable, then
// on x86-64 sse2 and, where it runs, avx2.
std::span<const Path> runnable_paths();

// The fastest runnable path, chosen again at each call: a few loads.
Scan best_scan();

}  // namespace scenetrim::line_scan
