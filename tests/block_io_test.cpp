// The block I/O alone, with no rewrite: a copy that hands bytes back must
// come out unchanged at every read size and in every mode, non-final writes
// must be whole pages, a stream must be written as it comes, and a failed
// read or write must be told.

#include "block_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using scenetrim::BlockPlan;
using scenetrim::Blocks;
using scenetrim::Filled;
using scenetrim::page_size;

int temporary_file(std::string_view bytes) {
  const int fd = ::open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string all;
  char block[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) {
    all.append(block, static_cast<std::size_t>(got));
  }
  return all;
}

off_t size_of(int fd) {
  struct stat status {};
  ::fstat(fd, &status);
  return status.st_size;
}

struct Copy {
  std::string output;
  int read_error = 0;
  int write_error = 0;
  int threads_started = 0;  // by the first fill
};

int thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Copies `in` to `out` the way the filter uses the blocks: each span's last
// few bytes (chosen at random, up to the plan's most) are handed back, and
// a prefix goes out with the first put. Checks after every non-final put
// that the output holds whole pages.
Copy copy(int in, int out, const BlockPlan& plan, std::string_view prefix, std::mt19937& random) {
  Copy copied;
  Blocks blocks;
  EXPECT_TRUE(blocks.allocate(in, plan));
  std::uniform_int_distribution<std::size_t> back(0, plan.handed_back);
  const int threads_before = thread_count();
  for (bool first = true;; first = false) {
    const Filled filled = blocks.fill();
    if (first) {
      copied.threads_started = thread_count() - threads_before;
    }
    const std::size_t handed = filled.last ? 0 : std::min(back(random), filled.bytes.size());
    copied.write_error = blocks.put(out, first ? prefix : "", filled.bytes.size() - handed, handed, filled.last);
    if (copied.write_error != 0) {
      return copied;
    }
    if (filled.last) {
      copied.read_error = filled.read_error;
      break;
    }
    if (!plan.streaming) {
      EXPECT_EQ(size_of(out) % static_cast<off_t>(page_size), 0) << "a write that is not the last ends mid-page";
    }
  }
  copied.output = contents(out);
  return copied;
}

std::string random_bytes(std::size_t size, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(byte(random));
  }
  return bytes;
}

TEST(Blocks, CopyIsExactAtEveryReadSizeAndMode) {
  std::mt19937 random(4096);
  const std::size_t sizes[] = {0, 1, 29, 4095, 4096, 4097, 70000, 3 * scenetrim::largest_read + 17};
  const std::size_t read_sizes[] = {1, 7, 30, 4096, 5000, scenetrim::largest_read};
  for (const std::size_t size : sizes) {
    const std::string input = random_bytes(size, random);
    for (const std::size_t read_size : read_sizes) {
      if (read_size < 30 && size > 70000) {
        continue;  // a million reads of one byte show nothing more
      }
      for (int mode = 0; mode < 3; ++mode) {
        const BlockPlan plan{read_size, 30, mode == 1, mode == 2};
        const int in = temporary_file(input);
        const int out = temporary_file("");
        const Copy copied = copy(in, out, plan, "header\n", random);
        EXPECT_EQ(copied.read_error, 0);
        EXPECT_EQ(copied.write_error, 0);
        ASSERT_EQ(copied.output, "header\n" + input)
            << "size " << size << ", read size " << read_size << ", mode " << mode;
        ::close(in);
        ::close(out);
      }
    }
  }
}

TEST(Blocks, PlanFollowsTheInput) {
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  file.st_size = 4096;
  BlockPlan plan = scenetrim::plan_blocks(file, 30);
  EXPECT_EQ(plan.read_size, 2 * page_size) << "one read takes the file and tells its end";
  EXPECT_FALSE(plan.read_ahead);
  EXPECT_FALSE(plan.streaming);
  file.st_size = off_t{256} << 20;
  plan = scenetrim::plan_blocks(file, 30);
  EXPECT_EQ(plan.read_size, scenetrim::largest_read);
  EXPECT_TRUE(plan.read_ahead);
  struct stat pipe {};
  pipe.st_mode = S_IFIFO | 0600;
  plan = scenetrim::plan_blocks(pipe, 30);
  EXPECT_TRUE(plan.streaming);
  EXPECT_FALSE(plan.read_ahead);
}

// A pipe's bytes go out as soon as they are read, whole, but for what the
// user hands back.
TEST(Blocks, StreamWritesEachReadAtOnce) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int out = temporary_file("");
  Blocks blocks;
  ASSERT_TRUE(blocks.allocate(pipe_fds[0], BlockPlan{1 << 17, 30, false, true}));
  std::string sent;
  for (int round = 0; round < 5; ++round) {
    const std::string line = "line " + std::to_string(round) + "\n";
    ASSERT_EQ(::write(pipe_fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    sent += line;
    const Filled filled = blocks.fill();
    ASSERT_FALSE(filled.last);
    ASSERT_EQ(blocks.put(out, "", filled.bytes.size() - 2, 2, false), 0);
    EXPECT_EQ(contents(out), sent.substr(0, sent.size() - 2)) << "round " << round;
  }
  ::close(pipe_fds[1]);
  const Filled filled = blocks.fill();
  EXPECT_TRUE(filled.last);
  EXPECT_EQ(std::string_view(filled.bytes.data(), filled.bytes.size()), "4\n");
  ASSERT_EQ(blocks.put(out, "", filled.bytes.size(), 0, true), 0);
  EXPECT_EQ(contents(out), sent);
  ::close(pipe_fds[0]);
  ::close(out);
}

// A descriptor whose reads give `bytes` and then fail with EIO: the
// process's memory, read from a mapping of a file that was cut short after
// it was mapped, so that the pages past the cut cannot be read. The mapping
// stays: nothing else can come to lie there.
int readable_then_failing(const std::string& bytes) {
  const int file = temporary_file(bytes + std::string(4 * page_size, 'x'));
  void* const mapped = ::mmap(nullptr, bytes.size() + 4 * page_size, PROT_READ, MAP_SHARED, file, 0);
  EXPECT_NE(mapped, MAP_FAILED);
  EXPECT_EQ(::ftruncate(file, static_cast<off_t>(bytes.size())), 0);
  ::close(file);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(::lseek(mem, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(mapped)), SEEK_SET), 0);
  return mem;
}

// The read that fails comes after one or two whole blocks, so that reading
// ahead has started the second thread by then, and the failure falls in
// either of its blocks.
TEST(Blocks, FailedReadAndWriteAreTold) {
  std::mt19937 random(7);
  for (const bool read_ahead : {false, true}) {
    for (const std::size_t blocks : {1, 2}) {
      const std::string readable = random_bytes(blocks * scenetrim::largest_read + page_size, random);
      const int mem = readable_then_failing(readable);
      const int out = temporary_file("");
      const Copy copied = copy(mem, out, BlockPlan{scenetrim::largest_read, 30, read_ahead, false}, "", random);
      EXPECT_EQ(copied.read_error, EIO);
      // A sanitizer may start a thread of its own with the first one.
      EXPECT_EQ(copied.threads_started > 0, read_ahead) << "threads started: " << copied.threads_started;
      EXPECT_TRUE(copied.output == readable) << "what was read before the failure did not come out whole";
      ::close(mem);
      ::close(out);
    }

    const int in = temporary_file(random_bytes(3 << 20, random));
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    const Copy copied = copy(in, full, BlockPlan{scenetrim::largest_read, 30, read_ahead, false}, "x\n", random);
    EXPECT_EQ(copied.write_error, ENOSPC);
    ::close(in);
    ::close(full);
  }
}

TEST(Blocks, RefusesPlansAndPutsItCannotKeep) {
  Blocks blocks;
  errno = 0;
  EXPECT_FALSE(blocks.allocate(0, BlockPlan{0, 30, false, false}));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(blocks.allocate(0, BlockPlan{scenetrim::largest_read + 1, 30, false, false}));
  EXPECT_FALSE(blocks.allocate(0, BlockPlan{4096, Blocks::most_handed_back + 1, false, false}));

  const int in = temporary_file("0123456789");
  const int out = temporary_file("");
  Blocks small;
  ASSERT_TRUE(small.allocate(in, BlockPlan{4096, 4, false, false}));
  const Filled filled = small.fill();
  ASSERT_EQ(filled.bytes.size(), 10U);
  EXPECT_EQ(small.put(out, "", 8, 5, false), EINVAL) << "more handed back than planned";
  EXPECT_EQ(small.put(out, "", 8, 3, false), EINVAL) << "more bytes than the span holds";
  EXPECT_EQ(small.put(out, std::string(Blocks::longest_prefix + 1, 'h'), 0, 0, true), EINVAL);
  EXPECT_EQ(contents(out), "");
  ::close(in);
  ::close(out);
}

// Bytes read before the blocks come first. From a stream they come at once,
// as a read would return them; when they are the last, no read follows.
TEST(Blocks, StartBytesComeFirst) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);  // a read of the empty pipe fails instead of waiting
  const int out = temporary_file("");
  {
    Blocks blocks;
    ASSERT_TRUE(blocks.allocate(pipe_fds[0], BlockPlan{1 << 17, 30, false, true}));
    blocks.start_with("first\nsec", false, 0);
    const Filled filled = blocks.fill();
    EXPECT_FALSE(filled.last) << "the stream was read: " << filled.read_error;
    EXPECT_EQ(std::string_view(filled.bytes.data(), filled.bytes.size()), "first\nsec");
    ASSERT_EQ(blocks.put(out, "", 6, 3, false), 0);
    EXPECT_EQ(contents(out), "first\n");
    ASSERT_EQ(::write(pipe_fds[1], "ond\n", 4), 4);
    ::close(pipe_fds[1]);
    const Filled next = blocks.fill();
    EXPECT_EQ(std::string_view(next.bytes.data(), next.bytes.size()), "second\n");
  }
  {
    Blocks blocks;
    ASSERT_TRUE(blocks.allocate(-1, BlockPlan{4096, 30, false, false}));  // any read fails
    blocks.start_with("all", true, EIO);
    const Filled filled = blocks.fill();
    EXPECT_TRUE(filled.last);
    EXPECT_EQ(filled.read_error, EIO);
    EXPECT_EQ(std::string_view(filled.bytes.data(), filled.bytes.size()), "all");
  }
  for (const bool read_ahead : {false, true}) {
    const std::string rest(3 * scenetrim::largest_read, 'r');
    const int in = temporary_file(rest);
    Blocks blocks;
    ASSERT_TRUE(blocks.allocate(in, BlockPlan{scenetrim::largest_read, 30, read_ahead, false}));
    blocks.start_with("start", false, 0);
    std::string copied;
    for (Filled filled = blocks.fill();; filled = blocks.fill()) {
      copied.append(filled.bytes.data(), filled.bytes.size());
      ASSERT_EQ(blocks.put(out, "", filled.bytes.size(), 0, filled.last), 0);
      if (filled.last) {
        break;
      }
    }
    EXPECT_TRUE(copied == "start" + rest) << "read ahead: " << read_ahead;
    ::close(in);
  }
  ::close(pipe_fds[0]);
  ::close(out);
}

}  // namespace
