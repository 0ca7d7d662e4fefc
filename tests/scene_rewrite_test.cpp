// The rewrite alone, handed its input in spans: every case of the table cut
// at every point (and, for the smaller ones, a byte at a time), with the
// bytes it hands back given again as a caller must.

#include "scene_rewrite.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz/scene_model.h"
#include "scene_cases.h"

namespace {

using scene_cases::Case;

// Hands `input` over in spans that end at `cuts` (ascending; the input's
// end is added) and puts the output together.
std::string rewrite_in_spans(std::string_view input, std::vector<std::size_t> cuts) {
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
    const scenetrim::Rewritten rewritten = scenetrim::rewrite(state, span, last);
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

class RewriteCase : public testing::TestWithParam<Case> {};

TEST_P(RewriteCase, SameOutputWhereverTheInputIsCut) {
  const Case& row = GetParam();
  const std::size_t size = row.input.size();
  ASSERT_EQ(rewrite_in_spans(row.input, {}), row.expected) << "whole";
  // Every cut of a small case; a large one is cut at a stride that moves
  // the cut across its lines.
  const std::size_t stride = size <= 5000 ? 1 : 997;
  for (std::size_t cut = 0; cut <= size; cut += stride) {
    ASSERT_EQ(rewrite_in_spans(row.input, {cut}), row.expected) << "cut at " << cut;
    ASSERT_EQ(rewrite_in_spans(row.input, {cut, cut}), row.expected) << "cut twice at " << cut;
  }
  if (size <= 20000) {
    std::vector<std::size_t> bytes;
    for (std::size_t cut = 1; cut < size; ++cut) {
      bytes.push_back(cut);
    }
    ASSERT_EQ(rewrite_in_spans(row.input, bytes), row.expected) << "a byte at a time";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RewriteCase, testing::ValuesIn(scene_cases::cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(RewriteModel, AgreesOnRandomScenesInRandomSpans) {
  std::mt19937 random(31122026);
  for (int round = 0; round < 2000; ++round) {
    const std::string input = scene_cases::random_scene(random);
    std::uniform_int_distribution<std::size_t> cut(0, input.size());
    std::vector<std::size_t> cuts(round % 40);
    for (auto& at : cuts) {
      at = cut(random);
    }
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(rewrite_in_spans(input, cuts), scene_model::rewrite(input)) << "round " << round;
  }
}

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
