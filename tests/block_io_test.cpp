// The block I/O alone, with no rewrite: a copy that hands bytes back and
// puts prefixes must come out in order at every read size and in every mode,
// writes but the last must end on whole pages, a stream must be written as
// it comes, a failed read or write must be told and stop the copy, and
// misuse must be caught by an assertion.

#include "block_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using scenetrim::BlockPlan;
using scenetrim::Blocks;
using scenetrim::Filled;
using scenetrim::page_size;
using scenetrim::ReadMode;

constexpr ReadMode modes[] = {ReadMode::in_turn, ReadMode::threads, ReadMode::streaming};

const char* name(ReadMode mode) {
  return mode == ReadMode::in_turn ? "in turn" : mode == ReadMode::threads ? "threads" : "streaming";
}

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
  for (ssize_t got; (got = ::pread(fd, block, sizeof block, static_cast<off_t>(all.size()))) > 0;) {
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
  std::string expected;  // the input with the prefixes where they were put
  std::string kept;      // the bytes kept, without the prefixes: the input read
  int read_error = 0;
  int write_error = 0;
  int puts = 0;
  int threads_started = 0;  // by allocate
};

int thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Copies `in` to `out` the way a user of the blocks does: each span's last
// few bytes (chosen at random, up to the plan's most) are handed back, and
// now and then (always at the first put) a prefix goes out before the kept
// bytes. Checks after every put but the last that the output holds whole
// pages. Stops at the first failed put. With `again`, the blocks were used
// for an input before and are reallocated for this one; `start`, if any,
// goes to start_with(). With `most_puts`, it stops after that many puts, as
// a caller that gives up, and stops the blocks' threads.
Copy copy(Blocks& blocks, bool again, int in, int out, const BlockPlan& plan, std::mt19937& random,
          std::string_view start = {}, int most_puts = -1) {
  Copy copied;
  const int threads_before = thread_count();
  EXPECT_TRUE(again ? blocks.reallocate(in, plan) : blocks.allocate(in, plan));
  copied.threads_started = thread_count() - threads_before;
  if (!start.empty()) {
    blocks.start_with(start, false, 0);
  }
  Filled filled = blocks.fill();
  blocks.start_output(out);
  std::uniform_int_distribution<std::size_t> back(0, plan.most_handed_back);
  std::bernoulli_distribution prefixed(0.3);
  for (;; filled = blocks.fill()) {
    const std::size_t handed = filled.last ? 0 : std::min(back(random), filled.bytes.size());
    const std::size_t kept = filled.bytes.size() - handed;
    std::string prefix;
    if (copied.puts == 0 || prefixed(random)) {
      prefix = std::to_string(copied.puts).append(">");
    }
    copied.expected += prefix;
    copied.expected.append(filled.bytes.data(), kept);
    copied.kept.append(filled.bytes.data(), kept);
    ++copied.puts;
    copied.write_error = blocks.put(prefix, kept, handed);
    if (copied.write_error != 0) {
      return copied;
    }
    if (copied.puts == most_puts) {
      blocks.stop();
      return copied;
    }
    if (filled.last) {
      copied.read_error = filled.read_error;
      break;
    }
    if (plan.mode != ReadMode::streaming) {
      EXPECT_EQ(size_of(out) % static_cast<off_t>(page_size), 0) << "a write that is not the last ends mid-page";
    }
  }
  copied.output = contents(out);
  return copied;
}

Copy copy(int in, int out, const BlockPlan& plan, std::mt19937& random) {
  Blocks blocks;
  return copy(blocks, false, in, out, plan, random);
}

// The same through a pipe that a thread drains: an output that is no
// regular file, for which the threads' reading thread reads ahead.
Copy copy_to_pipe(Blocks& blocks, bool again, int in, const BlockPlan& plan, std::mt19937& random,
                  std::string_view start = {}, int most_puts = -1) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string drained;
  std::thread drain([&] {
    char chunk[65536];
    for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
      drained.append(chunk, static_cast<std::size_t>(got));
    }
  });
  Copy copied = copy(blocks, again, in, pipe_fds[1], plan, random, start, most_puts);
  ::close(pipe_fds[1]);
  drain.join();
  ::close(pipe_fds[0]);
  copied.output = drained;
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

TEST(Blocks, CopyIsInOrderAtEveryReadSizeAndMode) {
  std::mt19937 random(4096);
  const std::size_t sizes[] = {0,
                               1,
                               29,
                               4095,
                               4096,
                               4097,
                               70000,
                               scenetrim::read_ahead_read,
                               scenetrim::read_ahead_read + 1,
                               3 * scenetrim::largest_read + 17};
  const std::size_t read_sizes[] = {
      1, 7, 30, 4096, 5000, scenetrim::in_turn_read, scenetrim::read_ahead_read, scenetrim::largest_read};
  for (const std::size_t size : sizes) {
    const std::string input = random_bytes(size, random);
    for (const std::size_t read_size : read_sizes) {
      if (read_size < 30 && size > 70000) {
        continue;  // a million reads of one byte show nothing more
      }
      for (const ReadMode mode : modes) {
        // With the threads, to a pipe as well: read ahead by the reading thread.
        for (const bool to_pipe : {false, true}) {
          if (to_pipe && mode != ReadMode::threads) {
            continue;
          }
          const BlockPlan plan{.read_size = read_size, .most_handed_back = 30, .mode = mode};
          const int in = temporary_file(input);
          const int out = temporary_file("");
          Blocks blocks;
          const Copy copied =
              to_pipe ? copy_to_pipe(blocks, false, in, plan, random) : copy(blocks, false, in, out, plan, random);
          EXPECT_EQ(copied.read_error, 0);
          EXPECT_EQ(copied.write_error, 0);
          // The spans hold the input, handed-back bytes and all, in order.
          ASSERT_TRUE(copied.kept == input)
              << "size " << size << ", read size " << read_size << ", " << name(mode) << (to_pipe ? ", to a pipe" : "");
          ASSERT_EQ(copied.output, copied.expected)
              << "size " << size << ", read size " << read_size << ", " << name(mode) << (to_pipe ? ", to a pipe" : "");
          ::close(in);
          ::close(out);
        }
      }
    }
  }
}

// One Blocks object copies file after file, in every mode in turn and with
// read sizes that grow and shrink, after copies that failed part-way too:
// each copy is whole and in order, and a writing thread, once started, is
// kept for the files after it.
TEST(Blocks, ReallocatedBlocksCopyFileAfterFile) {
  std::mt19937 random(2026);
  enum class To { file, full, pipe };  // a file; /dev/full, failing; a pipe, read ahead for
  struct Row {
    std::size_t size;
    BlockPlan plan;
    std::string_view start;
    To to = To::file;
    int most_puts = -1;  // given up after that many
  };
  // Three blocks, so that the writing thread's next turn is the second block;
  // read ahead, six, so that the reading thread goes round its four.
  const std::size_t big = 2 * scenetrim::largest_read + 17;
  const auto plan = [](std::size_t read_size, ReadMode mode) {
    return BlockPlan{.read_size = read_size, .most_handed_back = 30, .mode = mode};
  };
  const BlockPlan threads = plan(scenetrim::largest_read, ReadMode::threads);
  const Row rows[] = {
      // A stream's start counts as the first block taken: the threads had
      // next start from none.
      {70000, plan(1 << 17, ReadMode::streaming), "st", To::file},
      {big, threads, {}, To::file},
      {4000, plan(page_size, ReadMode::in_turn), {}, To::file},
      {big, threads, {}, To::file},
      {big, threads, "start", To::file},  // the second block first
      {big, threads, {}, To::pipe},       // four blocks after two
      {big, threads, {}, To::file},       // and two after four
      {5000, plan(page_size, ReadMode::in_turn), "st", To::file},
      {big, threads, {}, To::full},  // stopped part-way, reading ahead
      {big, threads, "s", To::pipe},
      {big, threads, {}, To::pipe, 1},  // given up while the reading thread reads ahead
      {big, threads, {}, To::pipe},
      {big, threads, {}, To::file, 2},
      {big, threads, {}, To::file},
      {big, plan(scenetrim::in_turn_read, ReadMode::in_turn), {}, To::full},
      {70000, plan(1 << 17, ReadMode::streaming), {}, To::file},
      {big, threads, "s", To::file},
      {10, plan(page_size, ReadMode::in_turn), {}, To::file},
  };
  Blocks blocks;
  bool again = false;
  bool thread_had = false;
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    const Row& row = rows[n];
    const std::string input = random_bytes(row.size, random);
    const int in = temporary_file(input);
    const int out = row.to == To::full ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : temporary_file("");
    const Copy copied = row.to == To::pipe ? copy_to_pipe(blocks, again, in, row.plan, random, row.start, row.most_puts)
                                           : copy(blocks, again, in, out, row.plan, random, row.start, row.most_puts);
    again = true;
    if (row.most_puts > 0) {
      EXPECT_EQ(copied.write_error, 0) << "file " << n;
      EXPECT_TRUE(copied.output == copied.expected.substr(0, copied.output.size())) << "file " << n;
    } else if (row.to == To::full) {
      EXPECT_EQ(copied.write_error, ENOSPC) << "file " << n;
    } else {
      EXPECT_EQ(copied.write_error, 0) << "file " << n;
      EXPECT_TRUE(copied.kept == std::string(row.start) + input) << "file " << n;
      EXPECT_TRUE(copied.output == copied.expected) << "file " << n;
    }
    EXPECT_EQ(blocks.mode(), row.plan.mode) << "file " << n;
    if (row.plan.mode == ReadMode::threads) {
      // A sanitizer may start a thread of its own with the first one.
      if (thread_had) {
        EXPECT_EQ(copied.threads_started, 0) << "file " << n << ": the threads not kept";
      } else {
        EXPECT_GT(copied.threads_started, 1) << "file " << n;
      }
      thread_had = true;
    }
    ::close(in);
    ::close(out);
  }
}

// A prefix put while bytes of earlier puts are held goes out after them:
// 5000 bytes put leave 904 held, and the prefix must follow those.
TEST(Blocks, PrefixComesAfterTheHeldBytes) {
  for (const ReadMode mode : modes) {
    const std::string input(6000, 'a');
    const int in = temporary_file(input);
    const int out = temporary_file("");
    Blocks blocks;
    ASSERT_TRUE(blocks.allocate(in, {.read_size = 5000, .most_handed_back = 0, .mode = mode}));
    Filled filled = blocks.fill();
    blocks.start_output(out);
    ASSERT_EQ(filled.bytes.size(), 5000U);
    ASSERT_EQ(blocks.put("", 5000, 0), 0);
    filled = blocks.fill();
    ASSERT_EQ(filled.bytes.size(), 1000U);
    ASSERT_EQ(blocks.put("PREFIX", 1000, 0), 0);
    filled = blocks.fill();
    ASSERT_TRUE(filled.last);
    ASSERT_EQ(blocks.put("", 0, 0), 0);
    EXPECT_EQ(contents(out).find("PREFIX"), 5000U) << name(mode);
    EXPECT_EQ(contents(out).size(), 6006U) << name(mode);
    ::close(in);
    ::close(out);
  }
}

// A stream's pipes, in and out, are made to hold a read of 128 KiB, unless
// they hold more already; a file is no pipe and is left alone.
TEST(Blocks, StreamWidensItsPipes) {
  for (const int before : {0, 1 << 20}) {
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    if (before != 0) {
      ASSERT_EQ(::fcntl(in[0], F_SETPIPE_SZ, before), before);
      ASSERT_EQ(::fcntl(out[1], F_SETPIPE_SZ, before), before);
    }
    {
      Blocks blocks;
      ASSERT_TRUE(blocks.allocate(in[0], {.read_size = 1 << 17, .most_handed_back = 30, .mode = ReadMode::streaming}));
      blocks.start_output(out[1]);
      EXPECT_EQ(::fcntl(in[0], F_GETPIPE_SZ), std::max(before, 1 << 17));
      EXPECT_EQ(::fcntl(out[1], F_GETPIPE_SZ), std::max(before, 1 << 17));
    }
    for (const int fd : {in[0], in[1], out[0], out[1]}) {
      ::close(fd);
    }
  }
}

TEST(Blocks, PlanFollowsTheInput) {
  struct Row {
    off_t size;
    std::size_t read_size;
    ReadMode mode;
  };
  const Row rows[] = {
      {0, page_size, ReadMode::in_turn},
      {4095, page_size, ReadMode::in_turn},
      {4096, 2 * page_size, ReadMode::in_turn},  // one read takes the file and tells its end
      {scenetrim::in_turn_read - 1, scenetrim::in_turn_read, ReadMode::in_turn},
      {scenetrim::in_turn_read, scenetrim::in_turn_read, ReadMode::in_turn},
      {scenetrim::threads_from - 1, scenetrim::in_turn_read, ReadMode::in_turn},
      {scenetrim::threads_from, scenetrim::largest_read, ReadMode::threads},
      {off_t{256} << 20, scenetrim::largest_read, ReadMode::threads},
  };
  for (const Row& row : rows) {
    struct stat file {};
    file.st_mode = S_IFREG | 0644;
    file.st_size = row.size;
    const BlockPlan plan = scenetrim::plan_blocks(file, 30);
    EXPECT_EQ(plan.read_size, row.read_size) << "size " << row.size;
    EXPECT_EQ(plan.mode, row.mode) << "size " << row.size;
    EXPECT_EQ(plan.most_handed_back, 30U);
    // The size ends the reading of a file read in turn, but for size 0,
    // which a pseudo-file says whatever it holds.
    EXPECT_EQ(plan.whole_size, row.mode == ReadMode::in_turn && row.size > 0 ? row.size : -1) << "size " << row.size;
  }
  struct stat pipe {};
  pipe.st_mode = S_IFIFO | 0600;
  EXPECT_EQ(scenetrim::plan_blocks(pipe, 30).mode, ReadMode::streaming);
}

// A pipe's bytes go out as soon as they are read, whole, but for what the
// user hands back.
TEST(Blocks, StreamWritesEachReadAtOnce) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int out = temporary_file("");
  Blocks blocks;
  ASSERT_TRUE(
      blocks.allocate(pipe_fds[0], {.read_size = 1 << 17, .most_handed_back = 30, .mode = ReadMode::streaming}));
  blocks.start_output(out);
  std::string sent;
  for (int round = 0; round < 5; ++round) {
    const std::string line = "line " + std::to_string(round) + "\n";
    ASSERT_EQ(::write(pipe_fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    sent += line;
    const Filled filled = blocks.fill();
    ASSERT_FALSE(filled.last);
    ASSERT_EQ(blocks.put("", filled.bytes.size() - 2, 2), 0);
    EXPECT_EQ(contents(out), sent.substr(0, sent.size() - 2)) << "round " << round;
  }
  ::close(pipe_fds[1]);
  const Filled filled = blocks.fill();
  EXPECT_TRUE(filled.last);
  EXPECT_EQ(std::string_view(filled.bytes.data(), filled.bytes.size()), "4\n");
  ASSERT_EQ(blocks.put("", filled.bytes.size(), 0), 0);
  EXPECT_EQ(contents(out), sent);
  ::close(pipe_fds[0]);
  ::close(out);
}

// After the last block, a fill returns nothing at once and its put writes
// nothing, whatever the mode, even when the input has grown meanwhile.
TEST(Blocks, FillAfterTheLastBlockReturnsNothing) {
  for (const ReadMode mode : modes) {
    const int in = temporary_file(std::string(3 * page_size, 'b'));
    const int out = temporary_file("");
    Blocks blocks;
    ASSERT_TRUE(blocks.allocate(in, {.read_size = page_size, .most_handed_back = 30, .mode = mode}));
    blocks.start_output(out);
    for (Filled filled = blocks.fill(); !filled.last; filled = blocks.fill()) {
      ASSERT_EQ(blocks.put("", filled.bytes.size(), 0), 0);
    }
    ASSERT_EQ(blocks.put("", 0, 0), 0);
    ASSERT_EQ(::pwrite(in, "grown", 5, off_t{3 * page_size}), 5);
    for (int again = 0; again < 2; ++again) {
      const Filled filled = blocks.fill();
      EXPECT_TRUE(filled.last) << name(mode);
      EXPECT_TRUE(filled.bytes.empty()) << name(mode);
      EXPECT_EQ(filled.read_error, 0) << name(mode);
      EXPECT_EQ(blocks.put("", 0, 0), 0) << name(mode);
    }
    EXPECT_EQ(size_of(out), off_t{3 * page_size}) << name(mode);
    ::close(in);
    ::close(out);
  }
}

// Bytes read before the blocks come first, as if handed back. From a stream
// they come at once, as a read would return them; when they are the last,
// no read follows; otherwise the first read follows them in the first span.
TEST(Blocks, StartBytesComeFirst) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);  // a read of the empty pipe fails instead of waiting
  const int out = temporary_file("");
  {
    Blocks blocks;
    ASSERT_TRUE(
        blocks.allocate(pipe_fds[0], {.read_size = 1 << 17, .most_handed_back = 30, .mode = ReadMode::streaming}));
    blocks.start_with("first\nsec", false, 0);
    const Filled filled = blocks.fill();
    EXPECT_FALSE(filled.last) << "the stream was read: " << filled.read_error;
    EXPECT_EQ(std::string_view(filled.bytes.data(), filled.bytes.size()), "first\nsec");
    blocks.start_output(out);
    ASSERT_EQ(blocks.put("", 6, 3), 0);
    EXPECT_EQ(contents(out), "first\n");
    ASSERT_EQ(::write(pipe_fds[1], "ond\n", 4), 4);
    ::close(pipe_fds[1]);
    const Filled next = blocks.fill();
    EXPECT_EQ(std::string_view(next.bytes.data(), next.bytes.size()), "second\n");
  }
  for (const ReadMode mode : modes) {
    const int more = temporary_file("more");
    Blocks blocks;
    ASSERT_TRUE(blocks.allocate(more, {.read_size = page_size, .most_handed_back = 30, .mode = mode}));
    blocks.start_with("all", true, EIO);
    const Filled filled = blocks.fill();
    EXPECT_TRUE(filled.last) << name(mode);
    EXPECT_EQ(filled.read_error, EIO) << name(mode);
    EXPECT_EQ(std::string_view(filled.bytes.data(), filled.bytes.size()), "all") << name(mode);
    ::close(more);
  }
  for (const ReadMode mode : {ReadMode::in_turn, ReadMode::threads}) {
    const std::string rest(3 * scenetrim::largest_read, 'r');
    const int in = temporary_file(rest);
    const int copy_out = temporary_file("");
    Blocks blocks;
    ASSERT_TRUE(blocks.allocate(in, {.read_size = scenetrim::largest_read, .most_handed_back = 30, .mode = mode}));
    blocks.start_with("start", false, 0);
    Filled filled = blocks.fill();
    // With the threads, the first block is read before the output is known.
    const std::size_t first_read = mode == ReadMode::threads ? scenetrim::read_ahead_read : scenetrim::largest_read;
    EXPECT_EQ(filled.bytes.size(), 5 + first_read) << name(mode) << ": the first read did not follow";
    blocks.start_output(copy_out);
    for (;; filled = blocks.fill()) {
      ASSERT_EQ(blocks.put("", filled.bytes.size(), 0), 0);
      if (filled.last) {
        break;
      }
    }
    EXPECT_TRUE(contents(copy_out) == "start" + rest) << name(mode);
    ::close(in);
    ::close(copy_out);
  }
  ::close(pipe_fds[0]);
  ::close(out);
}

// An input of a known size ends when a read that comes short of its block
// reaches the size, without a read more; a read that fills its block, or
// comes short before the size, is followed by another. The input is a pipe
// whose empty reads fail rather than wait, so that a read more is seen as
// EAGAIN. The first block may be read before the first fill (read_first),
// which then returns it without reading. The size counts what the whole
// input read, not one block: a row is checked at its last fill.
TEST(Blocks, ReadingEndsAtTheKnownSize) {
  struct Row {
    std::string_view sent;
    off_t whole_size;
    std::size_t got;
    int read_error;
    bool first_read;
    bool last;
    int fills = 1;  // blocks of 16 bytes filled, each put whole before the next
  };
  const Row rows[] = {
      {"0123456789", 10, 10, 0, false, true},
      {"0123456789", 10, 10, 0, true, true},
      {"0123456789", 12, 10, EAGAIN, false, true},  // short of the size: the end is looked for
      {"0123456789", 8, 10, EAGAIN, false, true},   // past the size: the same
      {"0123456789", -1, 10, EAGAIN, false, true},
      {"0123456789abcdef", 16, 16, 0, true, false},       // the block full: not yet known
      {"0123456789abcdefXYZ", 19, 3, 0, false, true, 2},  // reached in the second block
  };
  for (const Row& row : rows) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    ASSERT_EQ(::write(pipe_fds[1], row.sent.data(), row.sent.size()), static_cast<ssize_t>(row.sent.size()));
    Blocks blocks;
    ASSERT_TRUE(blocks.allocate(pipe_fds[0], {.read_size = row.sent.size() >= 16 ? 16 : page_size,
                                              .most_handed_back = 30,
                                              .mode = ReadMode::in_turn,
                                              .whole_size = row.whole_size}));
    if (row.first_read) {
      const Filled first = blocks.read_first();
      EXPECT_EQ(std::string_view(first.bytes.data(), first.bytes.size()), row.sent);
      ASSERT_EQ(::write(pipe_fds[1], "late", 4), 4);  // a fill that read again would find it
    }
    Filled filled = blocks.fill();
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    blocks.start_output(out);
    for (int fill = 1; fill < row.fills; ++fill) {
      ASSERT_EQ(blocks.put("", filled.bytes.size(), 0), 0);
      filled = blocks.fill();
    }
    EXPECT_EQ(filled.bytes.size(), row.got) << row.sent << ", size " << row.whole_size;
    EXPECT_EQ(filled.last, row.last) << row.sent << ", size " << row.whole_size;
    EXPECT_EQ(filled.read_error, row.read_error) << row.sent << ", size " << row.whole_size;
    ::close(out);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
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

// The read that fails comes at once, or after one or two whole blocks, so
// that the writing thread has blocks to write by then; what was read before
// it comes out whole.
TEST(Blocks, FailedReadAndWriteAreTold) {
  std::mt19937 random(7);
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  for (const ReadMode mode : modes) {
    const BlockPlan plan{.read_size = scenetrim::largest_read, .most_handed_back = 30, .mode = mode};
    for (const std::size_t blocks : {0, 1, 2}) {
      const std::string readable =
          random_bytes(blocks * scenetrim::largest_read + (blocks > 0 ? page_size : 0), random);
      const int mem = readable_then_failing(readable);
      const int out = temporary_file("");
      const Copy copied = copy(mem, out, plan, random);
      EXPECT_EQ(copied.read_error, EIO) << name(mode) << ", " << blocks << " blocks";
      // A sanitizer may start a thread of its own with the first one.
      EXPECT_EQ(copied.threads_started > 0, mode == ReadMode::threads)
          << name(mode) << ", threads started: " << copied.threads_started;
      EXPECT_TRUE(copied.kept == readable) << name(mode) << ", " << blocks << " blocks: not all read";
      EXPECT_TRUE(copied.output == copied.expected) << name(mode) << ", " << blocks << " blocks: not all written";
      ::close(mem);
      ::close(out);
    }

    // Eight blocks to a full disk, then to a pipe whose reader is gone: the
    // first failed write is told, by the put after it at the latest, and
    // the copy stops there.
    const int in = temporary_file(random_bytes(8 * scenetrim::largest_read, random));
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    Copy copied = copy(in, full, plan, random);
    EXPECT_EQ(copied.write_error, ENOSPC) << name(mode);
    EXPECT_LE(copied.puts, 2) << name(mode);
    ::close(full);
    // One page, all in the first fill: the last put alone writes it, and
    // must tell its failure, also when the writing thread wrote it.
    const int one_page = temporary_file(random_bytes(page_size, random));
    const int full_too = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(copy(one_page, full_too, plan, random).write_error, ENOSPC) << name(mode) << ", one page";
    ::close(full_too);
    ::close(one_page);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    ::lseek(in, 0, SEEK_SET);
    copied = copy(in, pipe_fds[1], plan, random);
    EXPECT_EQ(copied.write_error, EPIPE) << name(mode);
    EXPECT_LE(copied.puts, 2) << name(mode);
    ::close(pipe_fds[1]);
    ::close(in);
  }
  std::signal(SIGPIPE, old_pipe);
}

#ifndef NDEBUG
// Misuse is a programming error, caught by an assertion where it is
// relied on, never told as a failed read or write.
TEST(BlocksDeathTest, MisuseIsAnAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const BlockPlan plan{.read_size = page_size, .most_handed_back = 4, .mode = ReadMode::in_turn};
  const int in = temporary_file("0123456789");
  const int out = temporary_file("");
  const auto started = [&] {
    auto blocks = std::make_unique<Blocks>();
    blocks->allocate(in, plan);
    blocks->start_output(out);
    return blocks;
  };
  EXPECT_DEATH(Blocks().allocate(in, {.read_size = 0}), "read_size > 0");
  EXPECT_DEATH(Blocks().allocate(in, {.read_size = scenetrim::largest_read + 1}), "read_size <= largest_read");
  EXPECT_DEATH(Blocks().allocate(in, {.read_size = page_size, .most_handed_back = Blocks::handed_back_room + 1}),
               "handed_back_room");
  EXPECT_DEATH(Blocks().fill(), "allocate\\(\\) comes first");
  EXPECT_DEATH(started()->put("", 0, 0), "a fill\\(\\) before each put\\(\\)");
  EXPECT_DEATH(
      {
        Blocks blocks;
        blocks.allocate(in, plan);
        blocks.fill();
        blocks.put("", 0, 0);
      },
      "start_output\\(\\) before the first put\\(\\)");
  EXPECT_DEATH(started()->start_output(out), "one output, given once");
  EXPECT_DEATH(
      {
        auto blocks = started();
        blocks->fill();
        blocks->start_with("late", false, 0);
      },
      "start_with\\(\\) once, before the first fill\\(\\)");
  EXPECT_DEATH(
      {
        auto blocks = started();
        blocks->start_with("one", false, 0);
        blocks->start_with("two", false, 0);
      },
      "start_with\\(\\) once, before the first fill\\(\\)");
  EXPECT_DEATH(started()->start_with(std::string(Blocks::handed_back_room + 1, 's'), false, 0),
               "bytes.size\\(\\) <= handed_back_room");
  EXPECT_DEATH(started()->start_with("bad", false, EIO), "a failed read is the last");
  EXPECT_DEATH(started()->start_with("", false, 0), "bytes, unless the input ended");
  EXPECT_DEATH(
      {
        auto blocks = started();
        blocks->fill();
        blocks->fill();
      },
      "a put\\(\\) after each fill\\(\\)");
  const auto put_after_fill = [&](std::string_view prefix, std::size_t kept, std::size_t handed_back) {
    auto blocks = started();
    blocks->fill();  // all ten bytes, and not yet the end
    blocks->put(prefix, kept, handed_back);
  };
  EXPECT_DEATH(put_after_fill("", 5, 5), "handed_back <= plan_.most_handed_back");
  EXPECT_DEATH(put_after_fill("", 8, 3), "kept \\+ handed_back <= input_.filled");
  EXPECT_DEATH(put_after_fill(std::string(Blocks::prefix_room + 1, 'h'), 0, 0), "prefix_room");
  EXPECT_DEATH(
      {
        auto blocks = started();
        blocks->fill();
        blocks->put("", 8, 2);
        blocks->fill();  // the end, after the two bytes handed back
        blocks->put("", 1, 1);
      },
      "nothing comes after the last block");
  ::close(in);
  ::close(out);
}
#endif

}  // namespace
