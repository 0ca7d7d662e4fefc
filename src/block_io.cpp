// Block I/O: the memory for the blocks, the reads (on a second thread when
// reading ahead), the writes of whole pages, and the bytes carried from one
// block to the front of the next.

#include "block_io.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace scenetrim {
namespace {

// One huge page holds a file's blocks where the kernel offers them, so that
// a block costs one page fault instead of one a page.
constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below this a file is read in turn: the thread costs more than it gains
// while every processor has a run of its own, as in a batch.
constexpr off_t read_ahead_from = off_t{16} << 20;
// A pipe holds 64 KiB; a read of another input that is no regular file
// rarely returns more.
constexpr std::size_t stream_read = std::size_t{128} << 10;

static_assert(Blocks::front_room % page_size == 0);
static_assert(Blocks::front_room >= (page_size - 1) + Blocks::most_handed_back + Blocks::longest_prefix);
static_assert(Blocks::front_room + largest_read == huge_page / 2, "two blocks fill one huge page");

constexpr std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

bool write_all(int out, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(out, data, size);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      // A write that takes nothing would take nothing again: the device is
      // as good as full.
      errno = put == 0 ? ENOSPC : errno;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Waits for a semaphore; a signal's interruption is no failure.
void wait(sem_t& semaphore) {
  while (::sem_wait(&semaphore) != 0 && errno == EINTR) {
  }
}

}  // namespace

BlockPlan plan_blocks(const struct stat& input, std::size_t handed_back) {
  BlockPlan plan;
  plan.handed_back = handed_back;
  if (!S_ISREG(input.st_mode)) {
    plan.read_size = stream_read;
    plan.streaming = true;
    return plan;
  }
  // One byte more than the file holds, so that the first read can tell its
  // end (a file that grows meanwhile is still read to its end).
  const auto size = static_cast<std::size_t>(std::max<off_t>(input.st_size, 0));
  plan.read_size = std::min(largest_read, round_up(size + 1, page_size));
  plan.read_ahead = input.st_size >= read_ahead_from;
  return plan;
}

Blocks::~Blocks() {
  if (reading_ahead_) {
    stopping_ = true;
    ::sem_post(&free_);
    ::pthread_join(thread_, nullptr);
    ::sem_destroy(&free_);
    ::sem_destroy(&ready_);
  }
  if (memory_ != nullptr) {
    ::munmap(memory_, memory_size_);
  }
}

bool Blocks::allocate(int in, const BlockPlan& plan) {
  if (plan.read_size == 0 || plan.handed_back > most_handed_back || plan.read_size > largest_read) {
    errno = EINVAL;
    return false;
  }
  in_ = in;
  plan_ = plan;
  const std::size_t block_count = plan.read_ahead ? 2 : 1;  // the second for the reading thread
  const std::size_t stride = front_room + round_up(plan.read_size, page_size);
  const std::size_t size = block_count * stride;
  // Small areas are faulted in at once; a large one is aligned to and
  // offered a huge page, which it then takes with its first fault.
  const bool huge = size > huge_page / 4;
  memory_size_ = huge ? round_up(size, huge_page) + huge_page : size;
  const int populate = huge ? 0 : MAP_POPULATE;
  memory_ = ::mmap(nullptr, memory_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
  if (memory_ == MAP_FAILED) {
    memory_ = nullptr;
    return false;  // errno is ENOMEM
  }
  char* area = static_cast<char*>(memory_);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(area);
    area += round_up(address, huge_page) - address;
    ::madvise(area, round_up(size, huge_page), MADV_HUGEPAGE);  // only advice: without it, pages are small
  }
  for (std::size_t i = 0; i < block_count; ++i) {
    blocks_[i].read_at = area + i * stride + front_room;
  }
  return true;
}

void Blocks::read(Block& block) const {
  block.got = 0;
  block.last = false;
  block.error = 0;
  do {
    const ssize_t got = ::read(in_, block.read_at + block.got, plan_.read_size - block.got);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      block.last = true;
      block.error = got < 0 ? errno : 0;
      return;
    }
    block.got += static_cast<std::size_t>(got);
  } while (!plan_.streaming && block.got < plan_.read_size);
}

void* Blocks::run_reader(void* blocks) {
  static_cast<Blocks*>(blocks)->read_ahead();
  return nullptr;
}

// The second thread: it reads the block after the first one at once, and
// each later one as soon as the block it goes into is given up.
void Blocks::read_ahead() {
  for (std::size_t i = 1;; i = 1 - i) {
    read(blocks_[i]);
    ::sem_post(&ready_);
    if (blocks_[i].last) {
      return;
    }
    wait(free_);
    if (stopping_) {
      return;
    }
  }
}

void Blocks::start_with(std::string_view bytes, bool last, int read_error) {
  assert(memory_ != nullptr && !started_ && handed_ == 0 && bytes.size() <= most_handed_back);
  std::ranges::copy(bytes, blocks_[0].read_at - bytes.size());
  handed_ = bytes.size();
  start_last_ = last;
  start_error_ = read_error;
}

Filled Blocks::fill() {
  if (!started_ && (start_last_ || (plan_.streaming && handed_ > 0))) {
    started_ = true;
    filled_ = handed_;
    return Filled{std::span<char>(blocks_[0].read_at - handed_, filled_), start_last_, start_error_};
  }
  if (!started_) {
    started_ = true;
    read(blocks_[0]);
    // Only an input that fills its first block gets the second thread.
    // Without a thread to be had, each block is read when it is asked for.
    if (plan_.read_ahead && !blocks_[0].last && ::sem_init(&free_, 0, 0) == 0 && ::sem_init(&ready_, 0, 0) == 0) {
      reading_ahead_ = ::pthread_create(&thread_, nullptr, &Blocks::run_reader, this) == 0;
    }
  } else if (plan_.read_ahead) {
    // Gives up the current block, which may be read into from now on.
    current_ = 1 - current_;
    if (reading_ahead_) {
      ::sem_post(&free_);
      wait(ready_);
    } else {
      read(blocks_[current_]);
    }
  } else {
    read(blocks_[0]);
  }
  const Block& block = blocks_[current_];
  filled_ = handed_ + block.got;
  return Filled{std::span<char>(block.read_at - handed_, filled_), block.last, block.error};
}

int Blocks::put(int out, std::string_view prefix, std::size_t kept, std::size_t handed_back, bool last) {
  if (prefix.size() > longest_prefix || handed_back > plan_.handed_back || kept + handed_back > filled_) {
    return EINVAL;
  }
  char* const span = blocks_[current_].read_at - handed_;
  // The unwritten bytes of earlier blocks lie just before the span, so the
  // prefix goes before them.
  char* data = span - held_ - prefix.size();
  std::ranges::copy(prefix, data);
  const std::size_t size = prefix.size() + held_ + kept;
  std::size_t put = size;
  if (!last && !plan_.streaming) {
    const std::uint64_t whole_pages = (written_ + size) / page_size * page_size;
    put = whole_pages > written_ ? static_cast<std::size_t>(whole_pages - written_) : 0;
  }
  if (put > 0 && !write_all(out, data, put)) {
    return errno;
  }
  written_ += put;
  held_ = size - put;  // less than a page
  if (last) {
    return 0;
  }
  // The bytes still to write, then the ones handed back, go in front of the
  // next read. Either may overlap its own old place, but the first never
  // reaches into the second's.
  char* const next_at = (plan_.read_ahead ? other() : blocks_[0]).read_at;
  std::memmove(next_at - handed_back - held_, data + put, held_);
  std::memmove(next_at - handed_back, span + filled_ - handed_back, handed_back);
  handed_ = handed_back;
  return 0;
}

}  // namespace scenetrim
