// A group's flushes through the crew, on real descriptors: each error lands
// at its own descriptor's index, whoever flushed it, flush after flush.

#include "flush_crew.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using scenetrim::FlushCrew;

// Descriptors of three kinds in turn: a regular file (flushed, 0), a pipe
// (fsync refuses it: EINVAL) and -1 (passed over, 0).
class Descriptors {
 public:
  explicit Descriptors(std::size_t count) {
    char folder[] = "/tmp/flush_crew_test.XXXXXX";
    folder_ = ::mkdtemp(folder) != nullptr ? folder : "";
    for (std::size_t i = 0; i < count; ++i) {
      switch (i % 3) {
        case 0:
          fds.push_back(::open((folder_ + "/" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
          (void)!::write(fds.back(), "x", 1);
          expected.push_back(0);
          break;
        case 1: {
          int ends[2] = {-1, -1};
          (void)!::pipe2(ends, O_CLOEXEC);
          fds.push_back(ends[0]);
          pipes.push_back(ends[1]);
          expected.push_back(EINVAL);
          break;
        }
        default:
          fds.push_back(-1);
          expected.push_back(0);
      }
    }
  }
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
  ~Descriptors() {
    for (const int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    for (const int fd : pipes) {
      ::close(fd);
    }
    (void)!std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  std::vector<int> fds;
  std::vector<int> expected;

 private:
  std::string folder_;
  std::vector<int> pipes;
};

struct CrewRow {
  const char* name;
  std::size_t helpers;
  std::size_t count;
};

class FlushCrewRow : public testing::TestWithParam<CrewRow> {};

TEST_P(FlushCrewRow, EachErrorAtItsDescriptor) {
  const CrewRow& row = GetParam();
  FlushCrew crew;
  crew.set_helpers(row.helpers);
  Descriptors descriptors(row.count);
  ASSERT_EQ(std::ranges::count(descriptors.fds, -1), static_cast<long>(row.count / 3)) << "a descriptor was not had";
  // Many flushes in a row, and a stop and a start between them: a helper
  // still on the last flush must not take a share of the next.
  for (int round = 0; round < 40; ++round) {
    std::vector<int> errors(row.count, -7);
    crew.flush(descriptors.fds.data(), errors.data(), row.count);
    ASSERT_EQ(errors, descriptors.expected) << "round " << round;
    if (round == 20) {
      crew.stop();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Crews, FlushCrewRow,
                         testing::Values(CrewRow{"NoHelpersNothing", 0, 0}, CrewRow{"NoHelpersOne", 0, 1},
                                         CrewRow{"NoHelpersMany", 0, 10}, CrewRow{"HelpersNothing", 3, 0},
                                         CrewRow{"HelpersOne", 3, 1}, CrewRow{"FewerHelpersThanCopies", 3, 100},
                                         CrewRow{"MoreHelpersThanCopies", 31, 5},
                                         CrewRow{"AllTheHelpers", FlushCrew::most_helpers, 256}),
                         [](const testing::TestParamInfo<CrewRow>& info) { return std::string(info.param.name); });

}  // namespace
