// A group's flushes through the crew, on real descriptors: each error lands
// at its own descriptor's index, whoever flushed it, flush after flush; and
// the job and its helpers are in their fsyncs at once.

#include "flush_crew.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The fsyncs in flight, counted by the fsync below. While a test holds them
// (held_for), each waits until that many are in at once, so that flushers
// that take their turns one after another never get there; a hold not met
// in 10 s is given up, and the test sees fewer.
struct InFlight {
  std::mutex lock;
  std::condition_variable changed;
  std::size_t now = 0;
  std::size_t most = 0;
  std::size_t held_for = 0;
};
InFlight in_flight;

}  // namespace

// In front of the real fsync, for the crew's calls.
extern "C" int fsync(int fd) {
  static const auto real_fsync = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::unique_lock lock(in_flight.lock);
    in_flight.most = std::max(in_flight.most, ++in_flight.now);
    in_flight.changed.notify_all();
    if (!in_flight.changed.wait_for(lock, std::chrono::seconds(10),
                                    [] { return in_flight.most >= in_flight.held_for; })) {
      in_flight.held_for = 0;
    }
  }
  const int result = real_fsync(fd);
  const int error = errno;
  {
    const std::lock_guard lock(in_flight.lock);
    --in_flight.now;
  }
  errno = error;
  return result;
}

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

// Every flusher in its fsync at once: the job and a helper for each copy
// past its own, as many as the crew has, and again after a stop.
TEST_P(FlushCrewRow, FlushersAllAtOnce) {
  const CrewRow& row = GetParam();
  FlushCrew crew;
  crew.set_helpers(row.helpers);
  Descriptors descriptors(row.count);
  const std::size_t flushed = row.count - row.count / 3;  // the -1s are passed over
  const std::size_t together = std::min(row.helpers + 1, flushed);
  for (int round = 0; round < 2; ++round) {
    {
      const std::lock_guard lock(in_flight.lock);
      in_flight.most = 0;
      in_flight.held_for = together;
    }
    std::vector<int> errors(row.count, -7);
    crew.flush(descriptors.fds.data(), errors.data(), row.count);
    const std::lock_guard lock(in_flight.lock);
    in_flight.held_for = 0;
    EXPECT_EQ(in_flight.most, together) << "round " << round;
    EXPECT_EQ(errors, descriptors.expected) << "round " << round;
    crew.stop();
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
