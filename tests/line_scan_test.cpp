// The scan through each path the processor can run, by name: a table of
// small cases, a "#" line and a feed on every lane and at every block edge
// from every start inside a block, and random text, where every vector path
// must stop where the byte-at-a-time one does. The span always ends inside a
// longer buffer whose further bytes are feeds and "#-", so that a path that
// looks past the end stops somewhere else; its first byte is a feed, so that
// a path that judges a "#" at the span's end by the byte after it does not
// stop there.

#include "line_scan.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// A path is shown by its name.
namespace scenetrim::line_scan {
void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }
}  // namespace scenetrim::line_scan

namespace {

using scenetrim::line_scan::no_limit;
using scenetrim::line_scan::Path;
using scenetrim::line_scan::Scan;
using scenetrim::line_scan::Stop;

constexpr std::string_view past_end = "\n#-\n#-\n\n\n\n#-";

// Scans `text` from `from` to its end, with bytes past the end that would
// stop any scan.
struct Scanned {
  std::size_t at;
  std::uint64_t feeds;
  bool operator==(const Scanned&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Scanned& scanned) {
  return os << "{at " << scanned.at << ", feeds " << scanned.feeds << "}";
}

Scanned scan_text(Scan scan, std::string_view text, std::size_t from, bool at_line_start, std::uint64_t feeds) {
  const std::string buffer = std::string(text) + std::string(past_end);
  const Stop stop = scan(buffer.data() + from, buffer.data() + text.size(), at_line_start, feeds);
  return {static_cast<std::size_t>(stop.at - buffer.data()), stop.feeds};
}

class LineScan : public testing::TestWithParam<Path> {
 protected:
  Scan scan_ = GetParam().scan;
};

// A hit is a line that begins with "#-", or with a "#" that ends the span,
// whose next byte is not there yet: both may still be a banner's start.
TEST_P(LineScan, StopsAtTheFirstBannerStartOrAfterTheLastFeed) {
  struct Row {
    std::string_view text;
    std::size_t from;
    bool at_line_start;
    std::uint64_t feeds;
    Scanned stop;
  };
  const Row rows[] = {
      {"", 0, true, no_limit, {0, no_limit}},
      {"abc", 0, true, no_limit, {3, no_limit}},
      {"#-a", 0, true, no_limit, {0, no_limit}},
      {"#-a", 0, false, no_limit, {3, no_limit}},    // a "#" inside a line
      {"a#-\n", 0, true, no_limit, {4, no_limit}},   // a comment after a value
      {"a\n#-b", 0, true, no_limit, {2, no_limit}},  // with no limit nothing is counted
      {"a\n#-b", 1, false, no_limit, {2, no_limit}},
      {"a\n#-b", 0, true, 5, {2, 4}},                 // with a count, the feeds before the hit are
      {"a\n#-b", 2, false, no_limit, {5, no_limit}},  // told that `from` begins no line
      {"#a", 0, true, no_limit, {2, no_limit}},       // a comment line is no banner's start
      {"a\n# normals\n#-", 0, true, no_limit, {12, no_limit}},
      {"a\n#\nb", 0, true, no_limit, {5, no_limit}},    // nor is a "#" alone on its line
      {"a\n#,\n#.", 0, true, no_limit, {7, no_limit}},  // nor the bytes one below and above "-"
      {"a\n# x\nb\nc", 0, true, 3, {8, 0}},             // a comment line counts as a line
      {"#", 0, true, no_limit, {0, no_limit}},          // a "#" that ends the span may begin a banner
      {"a\n#", 0, true, no_limit, {2, no_limit}},
      {"a\n#", 0, true, 5, {2, 4}},
      {"a\n#", 2, true, no_limit, {2, no_limit}},
      {"a\n#", 2, false, no_limit, {3, no_limit}},
      {"a#", 0, true, no_limit, {2, no_limit}},  // not at a line start
      {"a\nb\nc", 0, true, 2, {4, 0}},
      {"a\nb\n", 0, true, 2, {4, 0}},  // the line after the last feed begins at the end
      {"a\nb\n", 0, true, 3, {4, 1}},
      {"a\n#-\nb", 0, true, 1, {2, 0}},  // the feed's line and the hit at one place
      {"a\nb\n#", 0, true, 3, {4, 1}},   // the hit before the last feed
      {"abc", 1, false, 0, {1, 0}},      // no feed to pass: it stops at once
      {"\n\n\n", 0, false, 2, {2, 0}},
      {"a\n\v#-", 0, true, no_limit, {5, no_limit}},  // a byte one above a feed is none
      {"a\n\v\n", 0, true, 2, {4, 0}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(scan_text(scan_, row.text, row.from, row.at_line_start, row.feeds), row.stop)
        << testing::PrintToString(row.text) << " from " << row.from << (row.at_line_start ? ", at a line start" : "")
        << ", feeds " << row.feeds;
  }
}

// A line that begins with "#-" at every place from every start inside a
// block: its feed, the "#" and the "-" fall on both sides of every lane and
// block edge. Without its feed the "#" is inside a line and stops nothing,
// and without its "-" it begins a comment line, which stops nothing either.
// A "#" line start at the span's end, wherever that falls, is a hit.
TEST_P(LineScan, FindsABannerStartAtEveryLaneAndEdge) {
  constexpr std::size_t size = 200;
  for (std::size_t from = 0; from < 64; ++from) {
    for (std::size_t hash = from + 1; hash < size - 1; ++hash) {
      std::string text(size, 'a');
      text[hash] = '#';
      text[hash + 1] = '-';
      EXPECT_EQ(scan_text(scan_, text, from, false, no_limit), (Scanned{size, no_limit}))
          << "a # inside a line at " << hash << " from " << from;
      text[hash - 1] = '\n';
      EXPECT_EQ(scan_text(scan_, text, from, false, no_limit), (Scanned{hash, no_limit}))
          << "a #- line at " << hash << " from " << from;
      text[hash + 1] = ' ';
      EXPECT_EQ(scan_text(scan_, text, from, false, no_limit), (Scanned{size, no_limit}))
          << "a comment line at " << hash << " from " << from;
      EXPECT_EQ(scan_text(scan_, std::string_view(text).substr(0, hash + 1), from, false, no_limit),
                (Scanned{hash, no_limit}))
          << "a # line start that ends the span at " << hash << " from " << from;
      text[hash - 1] = 'a';
      EXPECT_EQ(scan_text(scan_, std::string_view(text).substr(0, hash + 1), from, false, no_limit),
                (Scanned{hash + 1, no_limit}))
          << "a # inside a line that ends the span at " << hash << " from " << from;
      text[size - 1] = '\n';
      EXPECT_EQ(scan_text(scan_, text, from, false, 1), (Scanned{size, 0}))
          << "a # inside a line at " << hash << " from " << from << ", one feed";
    }
    // The "#" at the start itself, which only the caller knows to begin a line.
    std::string text(size, 'a');
    text[from] = '#';
    text[from + 1] = '-';
    EXPECT_EQ(scan_text(scan_, text, from, true, no_limit), (Scanned{from, no_limit})) << "from " << from;
    EXPECT_EQ(scan_text(scan_, text, from, false, no_limit), (Scanned{size, no_limit})) << "from " << from;
    EXPECT_EQ(scan_text(scan_, std::string_view(text).substr(0, from + 1), from, true, no_limit),
              (Scanned{from, no_limit}))
        << "a span of one #, from " << from;
    text[from + 1] = 'a';
    EXPECT_EQ(scan_text(scan_, text, from, true, no_limit), (Scanned{size, no_limit})) << "#a from " << from;
  }
}

// Feeds every third byte and where a lane ends, counted from every start
// inside a block: the scan stops right after the one that makes the count.
TEST_P(LineScan, CountsFeedsAcrossEveryLaneAndEdge) {
  constexpr std::size_t size = 300;
  std::string text(size, 'a');
  std::vector<std::size_t> feeds_at;
  for (std::size_t at = 0; at < size; ++at) {
    if (at % 3 == 0 || at % 16 == 15 || at % 16 == 0) {
      text[at] = '\n';
      feeds_at.push_back(at);
    }
  }
  for (std::size_t from = 0; from < 64; ++from) {
    std::uint64_t count = 0;
    for (const std::size_t at : feeds_at) {
      if (at < from) {
        continue;
      }
      ++count;
      EXPECT_EQ(scan_text(scan_, text, from, false, count), (Scanned{at + 1, 0})) << count << " feeds from " << from;
    }
    EXPECT_EQ(scan_text(scan_, text, from, false, count + 5), (Scanned{size, 5})) << "past the end, from " << from;
    EXPECT_EQ(scan_text(scan_, text, from, false, no_limit), (Scanned{size, no_limit})) << "from " << from;
  }
}

// Random text of feeds, "#", "-" and other bytes, from random starts to random
// ends: each path stops where the byte-at-a-time one does.
TEST_P(LineScan, AgreesWithTheBytePathOnRandomText) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> byte(0, 99);
  std::uniform_int_distribution<std::size_t> length(0, 400);
  const std::uint64_t counts[] = {0, 1, 2, 3, 5, 8, 13, 40, 100, no_limit};
  for (int round = 0; round < 20000; ++round) {
    // Mostly other bytes, with feeds and "#" thick or thin by turns.
    const int feed_share = round % 2 == 0 ? 5 : 30;
    std::string text(length(random), 'a');
    for (char& c : text) {
      const int roll = byte(random);
      // Besides the three, bytes beside them ('\v', '"', '$', ',', '.'), zeros,
      // and bytes with the high bit set.
      constexpr std::array<char, 9> others = {'a', '\v', '"', '$', ',', '.', '\0', '\x8a', '\xa3'};
      c = roll < feed_share        ? '\n'
          : roll < feed_share + 10 ? '#'
          : roll < feed_share + 20 ? '-'
                                   : others[static_cast<std::size_t>(roll) % others.size()];
    }
    const std::size_t from = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
    const bool at_line_start = round % 3 == 0;
    const std::uint64_t feeds = counts[static_cast<std::size_t>(round) % std::size(counts)];
    ASSERT_EQ(scan_text(scan_, text, from, at_line_start, feeds),
              scan_text(scenetrim::line_scan::scan_bytes, text, from, at_line_start, feeds))
        << "round " << round << ": " << testing::PrintToString(text) << " from " << from
        << (at_line_start ? ", at a line start" : "") << ", feeds " << feeds;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LineScan,
                         testing::ValuesIn(scenetrim::line_scan::runnable_paths().begin(),
                                           scenetrim::line_scan::runnable_paths().end()),
                         [](const testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

// Each path by its own name, so that a machine without one is seen: every
// x86-64 runs SSE2, and the program runs the fastest path there is.
TEST(LineScanPaths, RunnableByName) {
  std::vector<std::string_view> names;
  for (const Path& path : scenetrim::line_scan::runnable_paths()) {
    names.push_back(path.name);
  }
  ASSERT_FALSE(names.empty());
  ASSERT_GE(names.size(), 2U);
  EXPECT_EQ(names[0], "bytes");
  EXPECT_EQ(names[1], "portable");
#if defined(__x86_64__)
  // What the C library found at start, against the compiler's own look.
  __builtin_cpu_init();
  EXPECT_EQ(scenetrim::line_scan::avx2_runs(),
            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt"));
  ASSERT_GE(names.size(), 3U);
  EXPECT_EQ(names[2], "sse2");
  EXPECT_EQ(scenetrim::line_scan::runnable_paths()[2].scan, scenetrim::line_scan::scan_sse2);
  if (scenetrim::line_scan::avx2_runs()) {
    ASSERT_EQ(names.size(), 4U);
    EXPECT_EQ(names[3], "avx2");
    EXPECT_EQ(scenetrim::line_scan::runnable_paths()[3].scan, scenetrim::line_scan::scan_avx2);
  }
#endif
  EXPECT_EQ(scenetrim::line_scan::best_scan(), scenetrim::line_scan::runnable_paths().back().scan);
}

}  // namespace
