// Block I/O: the memory for the blocks, the reads, the writes of whole pages
// (on a second thread for large files), and the bytes moved from one block
// to the front of the next. The rules are in block_io.h.

#include "block_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace scenetrim {
namespace {

// One huge page holds the two blocks of the writing thread where the kernel
// offers them, so that a block costs one page fault instead of one a page.
constexpr std::size_t huge_page = std::size_t{2} << 20;
// A pipe holds 64 KiB; a read of another input that is no regular file
// rarely returns more.
constexpr std::size_t stream_read = std::size_t{128} << 10;
// The writing thread only loops over write(); its stack is had with the
// blocks, before the output is created.
constexpr std::size_t writer_stack = std::size_t{128} << 10;

static_assert(Blocks::front_room % page_size == 0);
static_assert(Blocks::front_room >= (page_size - 1) + Blocks::handed_back_room + Blocks::prefix_room);
static_assert(Blocks::front_room + largest_read == huge_page / 2, "two blocks fill one huge page");
static_assert(in_turn_read % page_size == 0 && in_turn_read <= largest_read);

constexpr std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// A pipe that a stream is read from or written to is made to hold a whole
// read, so that each read and each write moves 128 KiB rather than the 64
// KiB of a pipe made by the shell: half the system calls, and a pipeline
// of cat, scenetrim and cat took 0.965 of the time (256 MiB on tmpfs,
// comment lines or commented, 11 rounds). A pipe that holds more already
// is left so. Only a wish: on anything but a pipe, or past the user's share
// of pipe memory, it fails, and the pipe stays as it was.
void widen_pipe(int fd) {
  constexpr int wanted = static_cast<int>(stream_read);
  if (const int size = ::fcntl(fd, F_GETPIPE_SZ); size >= 0 && size < wanted) {
    ::fcntl(fd, F_SETPIPE_SZ, wanted);
  }
}

// Waits for a semaphore; a signal's interruption is no failure.
void wait(sem_t& semaphore) {
  while (::sem_wait(&semaphore) != 0 && errno == EINTR) {
  }
}

}  // namespace

BlockPlan plan_blocks(const struct stat& input, std::size_t most_handed_back) {
  if (!S_ISREG(input.st_mode)) {
    return {.read_size = stream_read, .most_handed_back = most_handed_back, .mode = ReadMode::streaming};
  }
  if (input.st_size >= writing_thread_from) {
    return {.read_size = largest_read, .most_handed_back = most_handed_back, .mode = ReadMode::writing_thread};
  }
  // One byte more than the file holds, so that the first read returns less
  // than it asks for and, reaching the size, tells the end.
  const auto size = static_cast<std::size_t>(std::max<off_t>(input.st_size, 0));
  return {.read_size = std::min(in_turn_read, round_up(size + 1, page_size)),
          .most_handed_back = most_handed_back,
          .mode = ReadMode::in_turn,
          .whole_size = input.st_size > 0 ? input.st_size : -1};
}

void Blocks::stop_writing() {
  if (writing_thread_) {
    // The flag first: the thread may wake for a block as well as for this.
    stopping_ = true;
    ::sem_post(&queued_);
    ::pthread_join(thread_, nullptr);
    ::sem_destroy(&queued_);
    ::sem_destroy(&free_);
    writing_thread_ = false;
    stopping_ = false;
  }
}

Blocks::~Blocks() {
  stop_writing();
  if (memory_ != nullptr) {
    ::munmap(memory_, memory_size_);
  }
}

// Waits until the writing thread has written, or given back, every block
// given to it, and leaves it as allocate() starts it: waiting for a block,
// the second one free, no failure told. Each block given is given back once
// (a post of `free_`) and every put waits for one; the ended output's last
// put waits for all, so that `free_` is 0 then, and otherwise it comes to 1
// once the last block given is back.
void Blocks::settle_writing() {
  if (!writing_thread_ || given_now_ == 0) {
    return;
  }
  if (!ended_) {
    wait(free_);
  }
  ::sem_post(&free_);
  write_error_ = 0;
  given_now_ = 0;
}

bool Blocks::reallocate(int in, const BlockPlan& plan) {
  assert(plan.read_size > 0 && plan.read_size <= largest_read);
  settle_writing();
  const bool two = plan.mode == ReadMode::writing_thread;
  const bool fits = memory_ != nullptr && front_room + round_up(plan.read_size, page_size) <= stride_ &&
                    (!two || (two_blocks_ && writing_thread_));
  out_ = -1;
  filled_last_ = false;
  begun_ = false;
  start_alone_ = false;
  first_read_ = false;
  start_last_ = false;
  start_error_ = 0;
  ended_ = false;
  last_ = false;
  handed_ = 0;
  filled_ = 0;
  held_ = 0;
  written_ = 0;
  read_ = 0;
  if (!fits) {
    stop_writing();
    if (memory_ != nullptr) {
      ::munmap(memory_, memory_size_);
      memory_ = nullptr;
    }
    given_ = 0;
    given_now_ = 0;
    current_ = 0;
    return allocate(in, plan);
  }
  in_ = in;
  plan_ = plan;
  // The writing thread takes the blocks in turn, so the next is the one
  // after the last it was given; read in turn, a file has the first alone.
  current_ = two ? static_cast<std::size_t>(given_ % 2) : 0;
  return true;
}

bool Blocks::allocate(int in, const BlockPlan& plan) {
  assert(memory_ == nullptr && "allocate() comes once");
  assert(in >= 0);
  assert(plan.read_size > 0 && plan.read_size <= largest_read);
  assert(plan.most_handed_back <= handed_back_room);
  in_ = in;
  plan_ = plan;
  if (plan.mode == ReadMode::streaming) {
    widen_pipe(in);
  }
  const bool two = plan.mode == ReadMode::writing_thread;  // the second for the writing thread
  const std::size_t stride = front_room + round_up(plan.read_size, page_size);
  stride_ = stride;
  two_blocks_ = two;
  const std::size_t size = (two ? 2 : 1) * stride;
  // The one block of a file read in turn is faulted in at once; the two of
  // the writing thread are aligned to and offered a huge page, which they
  // take with their first fault.
  memory_size_ = two ? round_up(size, huge_page) + huge_page : size;
  memory_ = ::mmap(nullptr, memory_size_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (two ? 0 : MAP_POPULATE), -1, 0);
  if (memory_ == MAP_FAILED) {
    memory_ = nullptr;
    return false;  // errno is ENOMEM
  }
  char* area = static_cast<char*>(memory_);
  if (two) {
    const auto address = reinterpret_cast<std::uintptr_t>(area);
    area += round_up(address, huge_page) - address;
    ::madvise(area, round_up(size, huge_page), MADV_HUGEPAGE);  // only advice: without it, pages are small
  }
  blocks_[0].read_at = area + front_room;
  blocks_[1].read_at = area + stride + front_room;
  if (two) {
    // The second block starts free; without a thread, the file is read in turn.
    pthread_attr_t attributes;
    if (::sem_init(&queued_, 0, 0) == 0 && ::sem_init(&free_, 0, 1) == 0 && ::pthread_attr_init(&attributes) == 0) {
      ::pthread_attr_setstacksize(&attributes, writer_stack);
      writing_thread_ = ::pthread_create(&thread_, &attributes, &Blocks::run_writer, this) == 0;
      ::pthread_attr_destroy(&attributes);
    }
    if (!writing_thread_) {
      plan_.mode = ReadMode::in_turn;
    }
  }
  return true;
}

void Blocks::start_output(int out) {
  assert(memory_ != nullptr && "allocate() comes first");
  assert(out_ < 0 && out >= 0 && "one output, given once");
  out_ = out;
  if (plan_.mode == ReadMode::streaming) {
    widen_pipe(out);
  }
}

void Blocks::read(Block& block, Filled& filled) {
  std::size_t got = 0;
  do {
    const std::size_t asked = plan_.read_size - got;
    const ssize_t result = ::read(in_, block.read_at + got, asked);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    if (result <= 0) {
      filled.last = true;
      filled.read_error = result < 0 ? errno : 0;
      break;
    }
    got += static_cast<std::size_t>(result);
    read_ += static_cast<std::uint64_t>(result);
    if (static_cast<std::size_t>(result) < asked && plan_.whole_size >= 0 &&
        read_ == static_cast<std::uint64_t>(plan_.whole_size)) {
      filled.last = true;  // all that the size promised, and the read came short of the block
      break;
    }
  } while (plan_.mode != ReadMode::streaming && got < plan_.read_size);
  filled.bytes = std::span<char>(block.read_at - handed_, handed_ + got);
}

int write_all(int out, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(out, data, size);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return put < 0 ? errno : ENOSPC;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

int Blocks::write(const char* data, std::size_t size) const { return write_all(out_, data, size); }

void* Blocks::run_writer(void* blocks) {
  static_cast<Blocks*>(blocks)->write_behind();
  return nullptr;
}

// The writing thread: each block given to it, in the order given, until the
// first failure, after which it only gives the blocks back.
void Blocks::write_behind() {
  for (std::size_t i = 0;; i = 1 - i) {
    wait(queued_);
    if (stopping_) {
      return;
    }
    if (write_error_ == 0) {
      const int error = write(blocks_[i].write_from, blocks_[i].write_size);
      if (error != 0) {
        write_error_ = error;
      }
    }
    ::sem_post(&free_);
  }
}

// Waits until the writing thread has written every block given to it.
int Blocks::finish_writing() {
  wait(free_);
  wait(free_);
  return write_error_;
}

void Blocks::start_with(std::string_view bytes, bool last, int read_error) {
  assert(memory_ != nullptr && "allocate() comes first");
  assert(!begun_ && "start_with() once, before the first fill()");
  assert(bytes.size() <= handed_back_room);
  assert((last || read_error == 0) && "a failed read is the last");
  assert((last || !bytes.empty()) && "bytes, unless the input ended");
  begun_ = true;
  std::ranges::copy(bytes, blocks_[current_].read_at - bytes.size());
  handed_ = bytes.size();
  // They are the first span by themselves when nothing follows them, or
  // when a stream's reader may wait for them.
  start_alone_ = last || plan_.mode == ReadMode::streaming;
  start_last_ = last;
  start_error_ = read_error;
}

Filled Blocks::read_first() {
  assert(memory_ != nullptr && "allocate() comes first");
  assert(!begun_ && "read_first() once, before the first fill()");
  begun_ = true;
  first_read_ = true;
  first_ = Filled{};
  read(blocks_[current_], first_);
  return first_;
}

Filled Blocks::fill() {
  assert(memory_ != nullptr && "allocate() comes first");
  assert(!filled_last_ && "a put() after each fill()");
  filled_last_ = true;
  Filled filled;
  if (ended_) {
    filled.last = true;
    filled_ = 0;
    return filled;
  }
  begun_ = true;
  if (first_read_) {
    first_read_ = false;
    filled = first_;
  } else if (start_alone_) {
    start_alone_ = false;
    filled.bytes = std::span<char>(blocks_[current_].read_at - handed_, handed_);
    filled.last = start_last_;
    filled.read_error = start_error_;
  } else {
    read(blocks_[current_], filled);
  }
  filled_ = filled.bytes.size();
  last_ = filled.last;
  return filled;
}

int Blocks::put(std::string_view prefix, std::size_t kept, std::size_t handed_back) {
  assert(filled_last_ && "a fill() before each put()");
  assert(out_ >= 0 && "start_output() before the first put()");
  assert(prefix.size() <= prefix_room);
  assert(handed_back <= plan_.most_handed_back);
  assert(kept + handed_back <= filled_);
  assert((!last_ || handed_back == 0) && "nothing comes after the last block to take handed-back bytes");
  filled_last_ = false;
  if (ended_) {
    assert(prefix.empty() && kept == 0 && "nothing to put after the end");
    return 0;
  }
  Block& block = blocks_[current_];
  char* const span = block.read_at - handed_;
  // The held bytes lie just before the span; the prefix goes after them.
  char* const data = span - held_ - prefix.size();
  if (!prefix.empty()) {
    std::memmove(data, span - held_, held_);
    std::ranges::copy(prefix, span - prefix.size());
  }
  const std::size_t size = held_ + prefix.size() + kept;
  std::size_t put = size;
  if (!last_ && plan_.mode != ReadMode::streaming) {
    const std::uint64_t whole_pages = (written_ + size) / page_size * page_size;
    put = static_cast<std::size_t>(whole_pages - written_);
  }
  written_ += put;
  held_ = size - put;  // less than a page
  ended_ = last_;
  if (plan_.mode == ReadMode::writing_thread) {
    block.write_from = data;
    block.write_size = put;
    ++given_;
    ++given_now_;
    ::sem_post(&queued_);
    if (ended_) {
      return finish_writing();
    }
    // The other block, once written, takes the bytes moved below.
    wait(free_);
    current_ = 1 - current_;
  } else if (const int error = write(data, put); error != 0) {
    return error;
  }
  if (ended_) {
    return 0;
  }
  // The held bytes, then the handed-back ones, go in front of the next read.
  // Within one block either may overlap its own old place, but the first
  // never reaches into the second's.
  char* const next_at = blocks_[current_].read_at;
  std::memmove(next_at - handed_back - held_, data + put, held_);
  std::memmove(next_at - handed_back, span + filled_ - handed_back, handed_back);
  handed_ = handed_back;
  return write_error_;
}

}  // namespace scenetrim
