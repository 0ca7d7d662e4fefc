// The rewrite as one scan over each span. Between drops only a line that
// begins with "#-" can change anything, since only such a line can be a
// banner (or a "#" at the span's end, which may become one); with a drop pending, so can the line to leave out. The
// scan (line_scan.h) stops at whichever comes first, and the loop below judges the line there:
//
//   loop:
//     inside a line left out: pass its line feed, and keep from there
//     stop = scan to the first "#-" line or, with a drop pending, the drop's line
//     nothing before the end: keep the rest, done
//     a banner at stop:        set the drop its record says (replacing any); go on after it
//     not yet known (a banner's start at the span's end): keep up to it, hand it back
//     the drop's line:         keep up to it, leave it out
//     otherwise:               go on after it
//
// The scan sees each byte once, in vector registers, counting feeds as it
// goes. Jumping instead from "#" to "#" with memchr and testing each for a
// line start is slow on text whose record lines carry comments ("6
// # primitive type", a "#" in one line of six), since every comment sends
// it back through memchr; the scan keeps its speed there (bench/RESULTS.md,
// "The scan against memchr").

#include "scene_rewrite.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace scenetrim {
namespace {

static_assert(std::ranges::all_of(records, [](const Record& record) {
  // The scan stops only at the line starts that begin "#-" (line_scan.h).
  return record.compared > 1 && record.compared <= record.banner.size() && record.banner.starts_with("#-") &&
         record.banner.substr(0, record.compared).find_first_of(std::string_view("\n\0", 2)) ==
             std::string_view::npos &&
         record.distance > 0;
}));

// What a line start says.
enum class Verdict {
  plain,      // no banner: nothing follows from it
  banner,     // a record's banner: its drop is `distance` feeds on
  undecided,  // the span ends inside what may still become a banner
};

struct Judged {
  Verdict verdict;
  std::uint64_t distance;
};

// Whether the `size` bytes at `a` and at `b` are the same: eight at a time
// in ordinary registers, the last eight overlapping the ones before.
template <std::size_t size>
bool same_bytes(const char* a, const char* b) {
  static_assert(size >= sizeof(std::uint64_t));
  std::uint64_t differ = 0;
  for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
    const std::size_t from = std::min(at, size - sizeof(std::uint64_t));
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + from, sizeof x);
    std::memcpy(&y, b + from, sizeof y);
    differ |= x ^ y;
  }
  return differ == 0;
}

// Judges a line whose bytes are there for every record's compare, each of a
// size known here, in the registers, rather than with a call of memcmp for
// each record, as for a shorter line (bench/RESULTS.md, "Banner compares of
// a known size").
template <std::size_t... index>
Judged judge_whole(const char* line, std::index_sequence<index...> /*records*/) {
  Judged judged{Verdict::plain, 0};
  static_cast<void>(((same_bytes<records[index].compared>(line, records[index].banner.data()) &&
                      (judged = {Verdict::banner, records[index].distance}, true)) ||
                     ...));
  return judged;
}

// Judges the line that begins at `line`. Neither a line feed nor a NUL is
// part of a banner, so a line that ends before a banner's compared bytes
// never matches one.
Judged judge_line(const char* line, const char* end, bool last) {
  const auto size = static_cast<std::size_t>(end - line);
  if (size == 0) {
    return {last ? Verdict::plain : Verdict::undecided, 0};
  }
  if (line[0] != '#') {
    return {Verdict::plain, 0};  // the line to leave out, mostly a record's data
  }
  if (size > most_handed_back) {  // as long as the longest compare
    return judge_whole(line, std::make_index_sequence<records.size()>());
  }
  for (const Record& record : records) {
    const std::size_t compared = std::min(size, record.compared);
    if (std::memcmp(line, record.banner.data(), compared) == 0) {
      if (compared == record.compared) {
        return {Verdict::banner, record.distance};
      }
      if (!last) {
        return {Verdict::undecided, 0};
      }
    }
  }
  return {Verdict::plain, 0};
}

// The kept bytes of a span, moved down to its front as they are found, so
// that one write puts them out, rather than writev of the runs where they
// lie (about a thousand a megabyte), whose copy of each run by the kernel
// costs more than the move saves (bench/RESULTS.md, "Kept bytes moved
// together").
struct Compaction {
  char* const begin;
  char* const end;
  char* out;        // the kept bytes so far end here
  char* run_start;  // the run being kept begins here, unless inside a line left out

  void keep_run_until(const char* run_end) {
    const auto size = static_cast<std::size_t>(run_end - run_start);
    if (out != run_start) {
      std::memmove(out, run_start, size);
    }
    out += size;
  }
  [[nodiscard]] bool starts_line(const char* at, const RewriteState& state) const {
    return at == begin ? state.at_line_start : at[-1] == '\n';
  }
};

// Ends the span: the bytes from `handed_back` on begin a line that cannot be
// judged yet, and come again at the front of the next span.
Rewritten finish(RewriteState& state, Compaction& span, std::string_view prefix, char* handed_back) {
  state.at_line_start = handed_back != span.end || span.starts_line(span.end, state);
  if (!state.skipping) {
    span.keep_run_until(handed_back);
  }
  return {prefix, static_cast<std::size_t>(span.out - span.begin), static_cast<std::size_t>(span.end - handed_back)};
}

}  // namespace

Rewritten rewrite(RewriteState& state, std::span<char> bytes, bool last, line_scan::Scan scan) {
  assert(scan != nullptr);
  assert(!state.drop_pending || !state.skipping);
  Compaction span{bytes.data(), bytes.data() + bytes.size(), bytes.data(), bytes.data()};
  std::string_view prefix;
  if (state.header_due && !bytes.empty()) {
    prefix = header_line;
    state.header_due = false;
  }
  char* p = span.begin;  // every byte before `p` is judged
  for (;;) {
    if (state.skipping) {
      // A line left out is short: memchr passes it faster than the scan told
      // to pass one feed (bench/RESULTS.md, "A line left out").
      auto* const feed = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(span.end - p)));
      if (feed == nullptr) {
        return finish(state, span, prefix, span.end);
      }
      p = span.run_start = feed + 1;
      state.skipping = false;
    }
    const line_scan::Stop stop =
        scan(p, span.end, span.starts_line(p, state), state.drop_pending ? state.feeds_to_drop : line_scan::no_limit);
    char* const line = span.begin + (stop.at - span.begin);
    const bool at_drop = state.drop_pending && stop.feeds == 0;
    if (state.drop_pending) {
      state.feeds_to_drop = stop.feeds;
    }
    if (line == span.end && !at_drop) {
      return finish(state, span, prefix, span.end);
    }
    const Judged judged = judge_line(line, span.end, last);
    if (judged.verdict == Verdict::undecided) {
      return finish(state, span, prefix, line);
    }
    if (judged.verdict == Verdict::banner) {
      state.drop_pending = true;  // a banner is never left out; its drop replaces any
      state.feeds_to_drop = judged.distance;
      p = line + 1;
    } else if (at_drop) {
      span.keep_run_until(line);
      state.skipping = true;
      state.drop_pending = false;
      p = line;
    } else {
      p = line + 1;  // a line that begins with "#" and is no banner
    }
  }
}

Rewritten rewrite(RewriteState& state, std::span<char> bytes, bool last) {
  return rewrite(state, bytes, last, line_scan::best_scan());
}

Start judge_start(std::string_view first, bool at_end) {
  constexpr std::string_view text = header_line.substr(0, header_line.size() - 1);
  const std::size_t compared = std::min(first.size(), text.size());
  if (first.substr(0, compared) != text.substr(0, compared)) {
    return Start::not_converted;
  }
  if (first.size() < text.size()) {
    return at_end ? Start::not_converted : Start::undecided;
  }
  const std::string_view rest = first.substr(text.size());
  if (rest.starts_with('\n') || rest.starts_with("\r\n") || (rest.empty() && at_end)) {
    return Start::converted;
  }
  return (rest.empty() || rest == "\r") && !at_end ? Start::undecided : Start::not_converted;
}

}  // namespace scenetrim
