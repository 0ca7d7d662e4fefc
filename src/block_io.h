// Block I/O: reads a file descriptor into page-aligned blocks, puts the
// bytes that its user hands back in front of the next block, and writes the
// output in whole pages at page-aligned offsets, which the kernel copies
// fastest. It knows nothing of what the bytes mean.
//
// A block's memory, low addresses left; the span that fill() returns runs
// from the handed-back bytes to the end of the read:
//
//   |<-------------- front room -------------->|<----- read_size ----->|
//   |  free  | held | prefix | handed back     | the read              |
//                   ^ put()  ^ span.data()     ^ page-aligned
//
//   - held: kept bytes of earlier puts not written yet, less than a page,
//     since every write but the last ends at a page boundary of the output;
//   - prefix: bytes that put() writes before its kept bytes, after the held
//     ones, so that the output keeps the order of the puts;
//   - handed back: the bytes at the end of the previous span that its user
//     handed back, to come again at the front of this one;
//   - the read: what fill() read from the input.
// put() moves the held bytes and the handed-back ones to the front room of
// the block that is read next: the same block, or the other one.
//
// The call order, and what each call needs (asserted):
//
//   allocate(in, plan)  once, before anything else; false: no memory
//   start_with(...)     at most once, before the first fill(): bytes its
//                       user read from `in` already, which the first span
//                       begins with, as if handed back
//   read_first()        or instead, at most once, before the first fill():
//                       reads the first block at once, which the first
//                       fill() then returns without reading
//   fill()              the first block; may come before start_output()
//   start_output(out)   once, before the first put()
//   put(...)            after each fill(); the put after the fill that said
//                       `last` writes everything held and ends the output
//   fill(), put(...)    as often as the input lasts; a fill() after the
//                       last block returns nothing at once, and so does
//                       the put() that follows it
//   stop()              at any point: the input is read and the output
//                       written no more, and either may be closed
//   reallocate(in, plan)  then, for the next input, at any point after
//                       allocate(): the calls again from start_with() or
//                       read_first() on, with the memory and the threads
//                       kept where they serve the new plan
//
// Threads: reading in turn and streaming use none. With the threads
// (ReadMode::threads), blocks are taken in turn: read into while free,
// rewritten by the caller's thread from the fill() that returns it to the
// put() after it, then written by the writing thread, which writes the whole
// pages that put() gave it; then the block is free again. The first block is
// read by the caller's thread, before the output is given. Then, where the
// output is anything but a regular file, as /dev/null, and the process may
// run on more than one processor, the reading thread reads ahead, into four
// blocks of `read_ahead_read`; otherwise (a regular file's writes cost most)
// the caller's thread goes on reading, into two blocks of `largest_read`,
// and the reading thread waits for the next input. Both lie in the same
// memory (the first block lies at the start of either). Each thread owns its block alone meanwhile, and the counts
// under `mutex_` say which is whose (see the fields). put() moves the held
// and handed-back bytes to `carry_` before it gives the block away, and
// fill() moves them to the front room of the next block, which its reader
// leaves alone. So the next block is read while one is rewritten and the one
// before it is written. put() waits until the writing thread has
// written the block before, so that a failed write is told by the put after
// it at the latest; the writing thread stops writing at the first failure,
// and the caller then stops filling. The reading thread may read `in` ahead
// of the caller, and the writing thread write behind it, until stop(),
// reallocate() or the destructor, or until the fill that said `last` and the
// put after it: the caller keeps `in` and the output open till then.
// reallocate() waits until neither thread holds a block before it hands the
// blocks to the next input. The destructor stops and joins the threads,
// whatever was written. Blocks objects share nothing: several may run at
// once in as many threads.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace scenetrim {

inline constexpr std::size_t page_size = 4096;
// The largest read: the two blocks of the writing thread. Large reads and
// writes cost the kernel least a byte (bench/RESULTS.md, "Block sizes");
// this one leaves room in a MiB for the front room, so that two blocks fill
// one huge page.
inline constexpr std::size_t largest_read = (std::size_t{1} << 20) - 2 * page_size;
// With the reading thread as well, the same memory holds four blocks of
// this read: one being read, one rewritten, one written, and one more, so
// that the reading thread can run a block ahead when the rewrite of one
// takes longer than its read.
inline constexpr std::size_t read_ahead_blocks = 4;
inline constexpr std::size_t read_ahead_read = (std::size_t{512} << 10) - 2 * page_size;
// The read of a file read in turn. Its block is faulted in at once, small
// enough that zeroing it costs little against the file, and large enough
// that a read or a write costs little against its bytes.
inline constexpr std::size_t in_turn_read = (std::size_t{256} << 10) - 2 * page_size;
// A regular file of this size or more is read with the threads
// (ReadMode::threads): the writing thread writes each block while the caller
// rewrites the next, and the reading thread reads ahead where the output is
// no regular file (see Threads above); below it, the threads cost more than
// they gain.
inline constexpr off_t threads_from = off_t{16} << 20;

enum class ReadMode {
  in_turn,  // read a block, put it, read the next one
  threads,  // a reading thread reads ahead and a writing thread writes behind
  // Each read is used as soon as it returns, and everything put is written
  // at once: for pipes and terminals, whose reader waits for each line.
  streaming,
};

struct BlockPlan {
  std::size_t read_size = in_turn_read;  // bytes a read fills at most
  std::size_t most_handed_back = 0;      // the most bytes handed back at a time
  ReadMode mode = ReadMode::in_turn;
  // A regular file's size when it was planned, or -1: once that many bytes
  // are read, by a read that returned less than it was asked for, the input
  // is whole, without a read more to see its end. A file that grows later
  // is read up to that size; one that reads short elsewhere (a pseudo-file,
  // whose size says 0) is read to its end.
  off_t whole_size = -1;
};

// The plan for an input of this status: blocks sized to a regular file,
// the threads where that pays, and streaming for anything else.
BlockPlan plan_blocks(const struct stat& input, std::size_t most_handed_back);

struct Filled {
  std::span<char> bytes;  // the bytes handed back, then the bytes read
  bool last = false;      // no input follows: its end, or a failed read
  int read_error = 0;     // errno of the failed read, or 0
};

// Writes all of `size` bytes to `out`, again where a write took less: 0, or
// the errno of the failed write; a write that takes nothing ends it as a
// full disk (ENOSPC), never retried.
int write_all(int out, const char* data, std::size_t size);

class Blocks {
 public:
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks();

  // Gets all the memory that reading `in` as planned needs, and the
  // threads, so that they are had before the output is created. False, with
  // errno set, when the memory cannot be had; without the threads to be
  // had, the blocks are read in turn.
  bool allocate(int in, const BlockPlan& plan);
  // The same for the next input, once this one is done with, ended or not:
  // the memory and the threads are kept where the plan fits in them, so
  // that a run over many files maps its blocks and starts its threads once;
  // otherwise they are given up and had anew as allocate() has them. False,
  // with errno set, when the memory cannot be had; the blocks then hold
  // none, and only the destructor or reallocate() may follow.
  bool reallocate(int in, const BlockPlan& plan);
  // Bytes already read from the input, which the first span begins with as
  // bytes handed back; `last` and `read_error` say how that reading ended,
  // as in Filled. The first fill returns them without reading when they are
  // the last, and at once when streaming, as it would return a read,
  // without waiting for more.
  void start_with(std::string_view bytes, bool last, int read_error);
  // Reads the first block now, before the output is created, so that its
  // first bytes can be judged; the first fill() returns the same without
  // reading. One read of a small file where a read of its start, one of the
  // rest and one to see the end took three.
  Filled read_first();
  // The output, for every put from now on.
  void start_output(int out);
  // Reads the next block: its span holds the bytes handed back by the last
  // put, then the bytes read.
  Filled fill();
  // Writes `prefix` and then the first `kept` bytes of the span filled last,
  // and hands the span's last `handed_back` bytes to the next one. Less than
  // a page may be held until a later put, but for streaming and the last
  // put. Returns 0, or the errno of the first failed write; after a failure
  // the input is read no more.
  int put(std::string_view prefix, std::size_t kept, std::size_t handed_back);
  // Returns once the threads read the input and write the output no more,
  // so that the caller may close them when it stops before the last block;
  // no more fill() for this input may follow. At once without the threads,
  // or once they are done.
  void stop();

  [[nodiscard]] const BlockPlan& plan() const { return plan_; }
  // allocate() came and had its memory: the next input takes reallocate().
  [[nodiscard]] bool allocated() const { return memory_ != nullptr; }
  // How the blocks are read in fact: the plan's mode, or in turn when the
  // threads could not be had.
  [[nodiscard]] ReadMode mode() const { return plan_.mode; }

  static constexpr std::size_t front_room = 2 * page_size;
  static constexpr std::size_t handed_back_room = page_size / 2;
  static constexpr std::size_t prefix_room = page_size / 2;

 private:
  struct Block {
    char* read_at = nullptr;  // page-aligned, after the front room
    // What the reading thread read into it, for the caller's thread.
    std::size_t got = 0;
    bool last = false;
    int read_error = 0;
    // The pages given to the writing thread.
    const char* write_from = nullptr;
    std::size_t write_size = 0;
  };

  void read(Block& block, std::size_t size, Filled& filled);
  void lay_out_blocks(std::size_t count, std::size_t read_size);
  int write(const char* data, std::size_t size) const;
  void read_behind_the_scenes();
  void write_behind();
  static void* run_reader(void* blocks);
  static void* run_writer(void* blocks);
  bool start_threads();
  void stop_threads();
  Filled take_block();
  void read_block(Block& block);
  void stop_reading_locked();
  void settle_threads();
  void wake_unlocked(pthread_cond_t& condition);

  int in_ = -1;
  BlockPlan plan_;
  void* memory_ = nullptr;
  std::size_t memory_size_ = 0;
  std::size_t stride_ = 0;  // from one block's start to the next's: the front room and the largest read it takes
  bool ring_ = false;       // the memory holds the threads' blocks and `carry_`
  std::array<Block, read_ahead_blocks> blocks_;
  char* area_ = nullptr;  // the threads' blocks, from the first one's front room
  // With the threads: how many blocks the input goes round, and the read of
  // each: at first, for the first block, four of `read_ahead_read`; from
  // start_output() on, two of `largest_read` when the caller's thread reads.
  std::size_t ring_size_ = read_ahead_blocks;
  std::size_t block_read_ = read_ahead_read;
  // With the threads: the held bytes, then the handed-back ones, of the
  // block last put, on their way to the front of the next block; the
  // caller's thread's alone. `front_room` bytes, after the four blocks.
  char* carry_ = nullptr;

  // The caller's thread's account of the input being read, and of its
  // output: reset together, `= {}`, for each input.
  struct InputState {
    int out = -1;
    std::size_t current = 0;   // the block filled last
    bool filled_last = false;  // fill() came after the last put
    bool begun = false;        // start_with() or fill() came
    bool start_alone = false;  // the next fill() returns start_with()'s bytes alone
    bool first_read = false;   // the next fill() returns read_first()'s block, kept in `first`
    Filled first;
    bool start_last = false;  // what start_with() was told
    int start_error = 0;
    bool ended = false;         // the put after the last block is done
    bool last = false;          // the block filled last is the last one
    std::size_t handed = 0;     // bytes handed back in front of the current block's read
    std::size_t filled = 0;     // size of the span filled last
    std::size_t held = 0;       // kept bytes not yet written, in front of those
    std::uint64_t written = 0;  // bytes given to write so far
    // Bytes read from the input so far; the reading thread's while it reads.
    std::uint64_t read = 0;
  };
  InputState input_;

  // The threads. A POSIX thread, mutex and condition variables rather than
  // the standard library's, whose exceptions would bring in the C++
  // runtime's exception support and its start-up cost; the program is built
  // without exceptions.
  pthread_t reader_{};
  pthread_t writer_{};
  bool threads_ = false;  // both run; the caller's thread's alone
  // The k-th block of an input is blocks_[k % ring_size_]. The counts
  // below, from the start of the input, are kept under `mutex_`; each is
  // raised by one thread alone, and read_count <= written_count + ring_size_,
  // written_count <= queued_count <= taken <= read_count (but for the
  // start alone, taken without a read):
  //   - read_count: blocks read; the reading thread's, or the caller's where
  //     it reads;
  //   - taken: blocks that fill() returned; the caller's;
  //   - queued_count: blocks given to the writing thread; the caller's;
  //   - written_count: of those, the ones written, or passed over after a
  //     failure; the writing thread's.
  // Block k is its reader's from written_count > k - ring_size_ until
  // read_count > k, then the caller's until queued_count > k, then the
  // writing thread's until written_count > k.
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t reader_wakes_ = PTHREAD_COND_INITIALIZER;  // a block is free, the input begins, or a stop
  pthread_cond_t writer_wakes_ = PTHREAD_COND_INITIALIZER;  // a block to write, or the end
  pthread_cond_t caller_wakes_ = PTHREAD_COND_INITIALIZER;  // a block read or written, or the reading stopped
  // The threads' account of the input, under `mutex_`: reset together,
  // `= {}`, once neither thread holds a block (settle_threads()).
  struct Turns {
    std::uint64_t read_count = 0;
    std::uint64_t taken = 0;
    std::uint64_t queued_count = 0;
    std::uint64_t written_count = 0;
    bool reading = false;       // the reading thread may read this input; the caller sets it
    bool reading_done = false;  // it has read the last block, or stopped; it sets it
    bool stop_asked = false;    // the caller asks it to stop reading
    int write_error = 0;        // the first failed write's errno; the writing thread sets it
  };
  Turns turns_;
  bool quitting_ = false;  // both threads end
};

}  // namespace scenetrim
