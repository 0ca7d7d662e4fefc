// The rewrite alone, handed its input in spans, through each scan path the
// processor can run: every case of the table cut at every point (and, for
// the smaller ones, a byte at a time), banners and line feeds at every place
// inside and across the scan's blocks, and random scenes against the model,
// with the bytes it hands back given again as a caller must.

#include "scene_rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "../fuzz/scene_model.h"
#include "scene_cases.h"

// A path is shown by its name.
namespace scenetrim::line_scan {
void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }
}  // namespace scenetrim::line_scan

namespace {

using scene_cases::Case;
using scenetrim::line_scan::Path;

// Hands `input` over in spans that end at `cuts` (ascending; the input's
// end is added) and puts the output together.
std::string rewrite_in_spans(std::string_view input, std::vector<std::size_t> cuts,
                             scenetrim::line_scan::Scan scan = scenetrim::line_scan::best_scan()) {
  cuts.push_back(input.size());
  scenetrim::RewriteState state;
  std::string output;
  std::string handed_back;
  std::size_t from = 0;
  bool prefixed = false;
  for (const std::size_t cut : cuts) {
    std::string span = handed_back + std::string(input.substr(from, cut - from));
    from = cut;
    const bool last = cut == input.size();
    const scenetrim::Rewritten rewritten = scenetrim::rewrite(state, span, last, scan);
    EXPECT_LE(rewritten.kept + rewritten.handed_back, span.size());
    EXPECT_LE(rewritten.handed_back, scenetrim::most_handed_back);
    EXPECT_TRUE(!last || rewritten.handed_back == 0) << "bytes handed back after the last span";
    EXPECT_TRUE(rewritten.prefix.empty() || !prefixed) << "the header line came twice";
    prefixed = prefixed || !rewritten.prefix.empty();
    output += rewritten.prefix;
    output.append(span, 0, rewritten.kept);
    handed_back = span.substr(span.size() - rewritten.handed_back);
  }
  return output;
}

const std::vector<Path> paths(scenetrim::line_scan::runnable_paths().begin(),
                              scenetrim::line_scan::runnable_paths().end());

class RewriteCase : public testing::TestWithParam<std::tuple<Case, Path>> {};

TEST_P(RewriteCase, SameOutputWhereverTheInputIsCut) {
  const auto& [row, path] = GetParam();
  const std::size_t size = row.input.size();
  ASSERT_EQ(rewrite_in_spans(row.input, {}, path.scan), row.expected) << "whole";
  // Every cut of a small case; a large one is cut at a stride that moves
  // the cut across its lines.
  const std::size_t stride = size <= 5000 ? 1 : 997;
  for (std::size_t cut = 0; cut <= size; cut += stride) {
    ASSERT_EQ(rewrite_in_spans(row.input, {cut}, path.scan), row.expected) << "cut at " << cut;
    ASSERT_EQ(rewrite_in_spans(row.input, {cut, cut}, path.scan), row.expected) << "cut twice at " << cut;
  }
  if (size <= 20000) {
    std::vector<std::size_t> bytes;
    for (std::size_t cut = 1; cut < size; ++cut) {
      bytes.push_back(cut);
    }
    ASSERT_EQ(rewrite_in_spans(row.input, bytes, path.scan), row.expected) << "a byte at a time";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RewriteCase,
                         testing::Combine(testing::ValuesIn(scene_cases::cases()), testing::ValuesIn(paths)),
                         [](const testing::TestParamInfo<std::tuple<Case, Path>>& info) {
                           return std::get<0>(info.param).name + "_" + std::string(std::get<1>(info.param).name);
                         });

class RewritePath : public testing::TestWithParam<Path> {};

TEST_P(RewritePath, AgreesWithTheModelOnRandomScenesInRandomSpans) {
  std::mt19937 random(31122026);
  for (int round = 0; round < 2000; ++round) {
    const std::string input = scene_cases::random_scene(random);
    std::uniform_int_distribution<std::size_t> cut(0, input.size());
    std::vector<std::size_t> cuts(round % 40);
    for (auto& at : cuts) {
      at = cut(random);
    }
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(rewrite_in_spans(input, cuts, GetParam().scan), scene_model::rewrite(input)) << "round " << round;
  }
}

// A record whose banner begins at every place inside and across the scan's
// blocks, after a line of its own past the first, with comment lines, "#"
// lines that are no banner ("#" alone, "#" and a blank, "#-") before its
// dropped line, and a second banner a few lines after it; cut at every place
// within a block's width around the banner, and so after each of those "#".
TEST_P(RewritePath, BannersAndFeedsOnEveryLaneAndEdge) {
  std::string record =
      "#---------------------- GeoSet 1\n#\n6              # primitive type\n#not a banner\n# normals\n#-\n";
  for (int line = 0; line < 17; ++line) {
    record += std::to_string(line) + (line % 4 == 0 ? "  # note\n" : "\n");
  }
  record += "1 2\n3 4\n#---------------------- Texture 0\n\"t.rgb\"  # file\n";
  for (std::size_t offset = 3; offset < 200; ++offset) {
    const std::string input = "h\n" + std::string(offset - 3, 'x') + "\n" + record;
    const std::string expected = scene_model::rewrite(input);
    ASSERT_EQ(rewrite_in_spans(input, {}, GetParam().scan), expected) << "banner at " << offset;
    for (std::size_t cut = offset > 64 ? offset - 64 : 0; cut <= std::min(input.size(), offset + 64); ++cut) {
      ASSERT_EQ(rewrite_in_spans(input, {cut}, GetParam().scan), expected)
          << "banner at " << offset << ", cut at " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RewritePath, testing::ValuesIn(paths),
                         [](const testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

TEST(Rewrite, OnlyABannerStartIsHandedBack) {
  // Line starts that no banner begins with are judged at once, so a stream
  // never keeps them from going out.
  const std::string input = "old\n#---------------------- GeoSet 1\nabc\n#---------------------- Tex";
  scenetrim::RewriteState state;
  std::string span = input.substr(0, input.size());
  const scenetrim::Rewritten rewritten = scenetrim::rewrite(state, span, false);
  EXPECT_EQ(rewritten.handed_back, std::string_view("#---------------------- Tex").size());
  EXPECT_EQ(span.substr(0, rewritten.kept), "#---------------------- GeoSet 1\nabc\n");
  for (const std::string_view start : {"abc", "#x", "#---------------------- GeoSex", "\r"}) {
    scenetrim::RewriteState copying;
    copying.skipping = false;
    copying.header_due = false;
    std::string text(start);
    EXPECT_EQ(scenetrim::rewrite(copying, text, false).handed_back, 0U) << start;
  }
}

// The header line counts as the start of a converted input only whole, as
// the first line, ended by a feed, a carriage return and feed, or the end.
TEST(Rewrite, JudgesTheStart) {
  using scenetrim::Start;
  const std::string head = "0xdb0ace00 21   # header";
  struct Row {
    std::string first;
    bool at_end;
    Start start;
  };
  const Row rows[] = {
      {head + "\n", false, Start::converted},
      {head + "\nmore", false, Start::converted},
      {head + "\r\n", false, Start::converted},
      {head, true, Start::converted},
      {head, false, Start::undecided},
      {head + "\r", false, Start::undecided},
      {head + "\r", true, Start::not_converted},
      {head + "\rx", false, Start::not_converted},
      {head + " ", false, Start::not_converted},
      {head + "x\n", false, Start::not_converted},
      {"", false, Start::undecided},
      {"", true, Start::not_converted},
      {"0xdb0", false, Start::undecided},
      {"0xdb0", true, Start::not_converted},
      {"0xdb1", false, Start::not_converted},
      {"0xDB0ACE00 21   # header\n", false, Start::not_converted},
      {"0xdb0ace00 21    # header\n", false, Start::not_converted},
      {"0xdb0ace00 21  # header\n", false, Start::not_converted},
      {"\n" + head + "\n", false, Start::not_converted},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(scenetrim::judge_start(row.first, row.at_end), row.start)
        << testing::PrintToString(row.first) << (row.at_end ? ", at the end" : "");
  }
  EXPECT_EQ(scenetrim::start_size, head.size() + 2) << "the longest converted start to judge: the text and CRLF";
}

}  // namespace
