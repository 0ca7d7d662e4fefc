// Block I/O: reads a file descriptor into page-aligned blocks, puts the
// bytes that its user hands back in front of the next block, and writes the
// output in whole pages at page-aligned offsets, which the kernel copies
// fastest. It knows nothing of what the bytes mean.
//
// Its user fills a block, changes the bytes of the span it gets in place,
// and puts them: some kept bytes from the span's front, and some bytes from
// its end handed back to come again at the front of the next span.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace scenetrim {

inline constexpr std::size_t page_size = 4096;
// The largest read. Large reads and writes cost the kernel least a byte;
// this one leaves room in a MiB for what goes in front of the block.
inline constexpr std::size_t largest_read = (std::size_t{1} << 20) - 2 * page_size;

struct BlockPlan {
  std::size_t read_size = largest_read;  // bytes a block holds
  std::size_t handed_back = 0;           // the most bytes the user hands back at a time
  // A second thread reads the next block while the current one is
  // rewritten and written out. Only for inputs whose reads end promptly:
  // a failed write is reported once the read in flight has returned.
  bool read_ahead = false;
  // Each read is used as soon as it returns, and everything put is written
  // at once: for pipes and terminals, whose reader waits for each line.
  // Otherwise reads fill whole blocks and writes are of whole pages.
  bool streaming = false;
};

// The plan for an input of this status: blocks sized to a regular file,
// read ahead only where that pays, and streaming for anything else.
BlockPlan plan_blocks(const struct stat& input, std::size_t handed_back);

struct Filled {
  std::span<char> bytes;  // the bytes handed back, then the bytes read
  bool last = false;      // no input follows: its end, or a failed read
  int read_error = 0;     // errno of the failed read, or 0
};

class Blocks {
 public:
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks();

  // Gets all the memory that reading `in` as planned needs, so that it is
  // had before anything is written. False, with errno set, when it cannot be.
  bool allocate(int in, const BlockPlan& plan);
  // Bytes already read from the input, which the first block begins with;
  // `last` and `read_error` say how that reading ended, as in Filled. Called
  // at most once, after allocate and before the first fill. The first fill
  // returns them without reading when they are the last, and from a stream
  // at once, as it would return a read, without waiting for more.
  void start_with(std::string_view bytes, bool last, int read_error);
  // Reads the next block.
  Filled fill();
  // Writes `prefix` and then the first `kept` bytes of the span filled last,
  // and hands the last `handed_back` bytes of that span to the next one.
  // Unless `last`, or streaming, less than a page may stay unwritten until
  // the next put. Returns 0, or the errno of the failed write.
  int put(int out, std::string_view prefix, std::size_t kept, std::size_t handed_back, bool last);

  // Room in front of a block: less than a page of unwritten bytes, then the
  // bytes handed back and, once, the prefix.
  static constexpr std::size_t front_room = 2 * page_size;
  static constexpr std::size_t most_handed_back = page_size / 2;
  static constexpr std::size_t longest_prefix = page_size / 2;

 private:
  struct Block {
    char* read_at = nullptr;  // page-aligned, after the front room
    std::size_t got = 0;
    bool last = false;
    int error = 0;
  };

  void read(Block& block) const;
  void read_ahead();
  static void* run_reader(void* blocks);
  [[nodiscard]] Block& other() { return blocks_[1 - current_]; }

  int in_ = -1;
  BlockPlan plan_;
  void* memory_ = nullptr;
  std::size_t memory_size_ = 0;
  std::array<Block, 2> blocks_;
  std::size_t current_ = 0;
  bool started_ = false;
  bool start_last_ = false;  // what start_with was told
  int start_error_ = 0;
  std::size_t handed_ = 0;     // bytes handed back in front of the current block's read
  std::size_t filled_ = 0;     // size of the span filled last
  std::size_t held_ = 0;       // kept bytes not yet written, in front of those
  std::uint64_t written_ = 0;  // bytes written so far
  // A POSIX thread and semaphores rather than the standard library's, whose
  // exceptions would bring in the C++ runtime's exception support and its
  // start-up cost; the program is built without exceptions.
  pthread_t thread_{};
  bool reading_ahead_ = false;
  sem_t free_{};   // blocks given up, for the thread to read into
  sem_t ready_{};  // blocks the thread has read
  std::atomic<bool> stopping_ = false;
};

}  // namespace scenetrim
