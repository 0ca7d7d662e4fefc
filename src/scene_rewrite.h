// The rewrite of a scene file, as a state machine over spans of bytes.
//
// It knows the format and nothing of files: handed the input a span at a
// time, it moves the bytes that are kept to the front of each span, says
// when the header line goes out before them, and says how many bytes at the
// span's end it cannot judge yet; those must come again at the front of the
// next span. The first line is replaced by the header line, and one line is
// left out at a fixed distance after each record banner (see `records`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "line_scan.h"

namespace scenetrim {

inline constexpr std::string_view header_line = "0xdb0ace00 21   # header\n";

// A kind of record: a line that begins with the first `compared` bytes of
// `banner` opens one, and the line `distance` lines after it is left out.
struct Record {
  std::string_view banner;
  std::size_t compared;
  std::uint64_t distance;
};

// The GeoSet banner is compared with its final blank, the Texture banner
// without it: "#---------------------- Textures" opens a record too.
inline constexpr std::array records = {
    Record{"#---------------------- GeoSet ", 31, 18},
    Record{"#---------------------- Texture ", 31, 19},
};

// The most bytes at a span's end that are handed back for more input: a line
// start that is still a prefix of a banner, one byte short of deciding.
inline constexpr std::size_t most_handed_back = [] {
  std::size_t most = 0;
  for (const Record& record : records) {
    most = record.compared - 1 > most ? record.compared - 1 : most;
  }
  return most;
}();

// What the rewrite knows between two spans. Lines are never numbered: a
// pending drop is the count of line feeds still to pass before the line to
// leave out begins, so no count can overflow however long the input is.
struct RewriteState {
  bool header_due = true;           // no byte has been seen yet
  bool skipping = true;             // inside a line that is not written: the first, or a dropped one
  bool at_line_start = true;        // the next span starts a line
  bool drop_pending = false;        // a banner has set a line to leave out that has not begun yet
  std::uint64_t feeds_to_drop = 0;  // with a drop pending: the line feeds before that line begins
};

struct Rewritten {
  std::string_view prefix;  // goes out before the kept bytes: the header line, or nothing
  std::size_t kept;         // the kept bytes, now at the front of the span
  std::size_t handed_back;  // bytes at the span's end to come again at the next span's front
};

// An input whose first line is exactly the header line, ended by a line
// feed, a carriage return and line feed, or the end of the input, is the
// rewrite's own output: rewriting it again would leave out one more line in
// every record.
enum class Start { undecided, converted, not_converted };
// The most bytes from the input's start that `judge_start` needs.
inline constexpr std::size_t start_size = header_line.size() + 1;  // the header's text, "\r\n"

// Judges the first bytes of an input. `at_end` says that they are the whole
// input; while they can still be the start of a converted input and more
// may follow, the answer is undecided.
Start judge_start(std::string_view first, bool at_end);

// Rewrites `bytes` in place. `last` says that no input follows them, so that
// nothing is handed back. Handing the input over in spans of any sizes gives the same
// output as handing it over whole. The bytes are scanned by `line_scan::best_scan()`.
Rewritten rewrite(RewriteState& state, std::span<char> bytes, bool last);

// The same through a scan path of one's choosing (see `line_scan::runnable_paths()`);
// every path gives the same bytes.
Rewritten rewrite(RewriteState& state, std::span<char> bytes, bool last, line_scan::Scan scan);

}  // namespace scenetrim
