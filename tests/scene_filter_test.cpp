// The filter through real files: the table of cases and random scenes at
// many read sizes, read in turn, with the threads and streaming.

#include "scene_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "../fuzz/scene_model.h"
#include "scene_cases.h"

namespace {

using scene_cases::Case;
using scenetrim::Failure;
using scenetrim::FilterResult;

// Small reads put every byte of a case on a buffer edge at some size.
constexpr std::size_t read_sizes[] = {1, 2, 3, 5, 30, 31, 32, 33, 64, 1000, scenetrim::largest_read};

struct Mode {
  std::size_t read_size;
  scenetrim::ReadMode read_mode = scenetrim::ReadMode::in_turn;
};

std::ostream& operator<<(std::ostream& os, const Mode& mode) {
  using scenetrim::ReadMode;
  return os << "read size " << mode.read_size
            << (mode.read_mode == ReadMode::threads     ? ", threads"
                : mode.read_mode == ReadMode::streaming ? ", streaming"
                                                        : ", in turn");
}

constexpr scenetrim::ReadMode read_modes[] = {scenetrim::ReadMode::in_turn, scenetrim::ReadMode::threads,
                                              scenetrim::ReadMode::streaming};

struct Output {
  std::string bytes;
  FilterResult result;
  bool converted = false;  // refused by read_start, and nothing rewritten
};

// Filters `input` as the program does: first its start, through read_start,
// or, without `judged`, straight through the blocks.
Output filter(std::string_view input, const Mode& mode, bool judged = false) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  ::lseek(fileno(in), 0, SEEK_SET);
  struct stat status {};
  ::fstat(fileno(in), &status);
  scenetrim::BlockPlan plan = scenetrim::filter_plan(status);
  plan.read_size = mode.read_size;
  plan.mode = mode.read_mode;
  Output output;
  {
    scenetrim::Blocks blocks;
    EXPECT_TRUE(blocks.allocate(fileno(in), plan));
    output.converted = judged && scenetrim::read_start(fileno(in), blocks) == scenetrim::Start::converted;
    if (!output.converted) {
      const scenetrim::Filled first = blocks.fill();
      blocks.start_output(fileno(out));
      output.result = scenetrim::filter_scene(blocks, first);
    }
  }
  std::rewind(out);
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, out)) > 0;) {
    output.bytes.append(block, got);
  }
  std::fclose(in);
  std::fclose(out);
  return output;
}

class FilterCase : public testing::TestWithParam<Case> {};

TEST_P(FilterCase, AnyReadSize) {
  const Case& row = GetParam();
  for (const std::size_t read_size : read_sizes) {
    if (read_size < 30 && row.input.size() > 100000) {
      continue;  // a million reads of a byte or two find nothing the larger ones miss
    }
    for (const scenetrim::ReadMode read_mode : read_modes) {
      const Mode mode{read_size, read_mode};
      const Output output = filter(row.input, mode);
      EXPECT_EQ(output.result.failure, Failure::none);
      ASSERT_EQ(output.bytes, row.expected) << mode;
      const Output judged = filter(row.input, mode, true);
      if (judged.converted) {
        EXPECT_TRUE(row.input.starts_with(scenetrim::header_line)) << "refused as converted, " << mode;
      } else {
        ASSERT_EQ(judged.bytes, row.expected) << mode << ", its start judged first";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FilterCase, testing::ValuesIn(scene_cases::cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(FilterModel, AgreesOnRandomScenes) {
  std::mt19937 random(20261231);
  std::uniform_int_distribution<std::size_t> small_read(1, 80);
  std::uniform_int_distribution<std::size_t> page_read(1, 3 * scenetrim::page_size);
  for (int round = 0; round < 3000; ++round) {
    // Every fourth input begins with a part of the header line, which
    // read_start takes before the blocks.
    const std::string input = std::string(scenetrim::header_line.substr(0, round % 4 == 0 ? round % 24 : 0)) +
                              scene_cases::random_scene(random);
    const Mode mode{round % 4 == 0   ? scenetrim::largest_read
                    : round % 4 == 1 ? small_read(random)
                                     : page_read(random),
                    read_modes[round % 3]};
    const Output output = filter(input, mode, round % 2 == 0);
    ASSERT_FALSE(output.converted) << "round " << round;
    ASSERT_EQ(output.bytes, scene_model::rewrite(input)) << "round " << round << ", " << mode;
  }
}

}  // namespace
