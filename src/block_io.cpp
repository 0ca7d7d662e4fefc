// Block I/O: the memory for the blocks, the reads and the writes of whole
// pages (on threads of their own for large files), and the bytes moved from
// one block to the front of the next. The rules are in block_io.h.

#include "block_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "system_calls.h"

namespace scenetrim {
namespace {

// One huge page holds the blocks of the threads where the kernel
// offers them, so that a block costs one page fault instead of one a page.
constexpr std::size_t huge_page = std::size_t{2} << 20;
// A pipe holds 64 KiB; a read of another input that is no regular file
// rarely returns more.
constexpr std::size_t stream_read = std::size_t{128} << 10;
// The threads only loop over read() and write(); their stacks are had with
// the blocks, before the output is created.
constexpr std::size_t thread_stack = std::size_t{128} << 10;

static_assert(Blocks::front_room % page_size == 0);
static_assert(Blocks::front_room >= (page_size - 1) + Blocks::handed_back_room + Blocks::prefix_room);
static_assert(Blocks::front_room + largest_read == huge_page / 2, "two blocks fill one huge page");
static_assert(read_ahead_blocks * (Blocks::front_room + read_ahead_read) == huge_page, "so do the four");
static_assert(in_turn_read % page_size == 0 && in_turn_read <= largest_read);

constexpr std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// A pipe that a stream is read from or written to is made to hold a whole
// read, so that each read and each write moves 128 KiB rather than the 64
// KiB of a pipe made by the shell: half the system calls (bench/RESULTS.md,
// "Widened pipes"). A pipe that holds more already is left so. Only a
// wish: on anything but a pipe, or past the user's share of pipe memory,
// it fails, and the pipe stays as it was.
void widen_pipe(int fd) {
  constexpr int wanted = static_cast<int>(stream_read);
  if (const int size = ::fcntl(fd, F_GETPIPE_SZ); size >= 0 && size < wanted) {
    ::fcntl(fd, F_SETPIPE_SZ, wanted);
  }
}

// The mutex held for the life of an object: the threads' counts are read
// and changed only so.
struct Locked {
  explicit Locked(pthread_mutex_t& held) : mutex(held) { ::pthread_mutex_lock(&mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { ::pthread_mutex_unlock(&mutex); }
  pthread_mutex_t& mutex;
};

}  // namespace

BlockPlan plan_blocks(const struct stat& input, std::size_t most_handed_back) {
  if (!S_ISREG(input.st_mode)) {
    return {.read_size = stream_read, .most_handed_back = most_handed_back, .mode = ReadMode::streaming};
  }
  if (input.st_size >= threads_from) {
    return {.read_size = largest_read, .most_handed_back = most_handed_back, .mode = ReadMode::threads};
  }
  // One byte more than the file holds, so that the first read returns less
  // than it asks for and, reaching the size, tells the end.
  const auto size = static_cast<std::size_t>(std::max<off_t>(input.st_size, 0));
  return {.read_size = std::min(in_turn_read, round_up(size + 1, page_size)),
          .most_handed_back = most_handed_back,
          .mode = ReadMode::in_turn,
          .whole_size = input.st_size > 0 ? input.st_size : -1};
}

// Both threads or neither: the blocks are read in turn without them. They
// take no signal sent to the process (they start with those blocked), so
// that it goes to a thread that acts on it; the signals their own calls
// raise (SIGPIPE, SIGXFSZ, a fault) act as ever.
bool Blocks::start_threads() {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return false;
  }
  ::pthread_attr_setstacksize(&attributes, thread_stack);
  sigset_t all;
  sigset_t kept;
  ::sigfillset(&all);
  for (const int own : {SIGPIPE, SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    ::sigdelset(&all, own);
  }
  ::pthread_sigmask(SIG_BLOCK, &all, &kept);
  bool reader = false;
  bool writer = ::pthread_create(&writer_, &attributes, &Blocks::run_writer, this) == 0;
  if (writer) {
    reader = ::pthread_create(&reader_, &attributes, &Blocks::run_reader, this) == 0;
  }
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  ::pthread_attr_destroy(&attributes);
  threads_ = reader;
  if (writer && !reader) {
    stop_threads();
  }
  return threads_;
}

// Ends both threads, or the writing one alone when the reading one could
// not be started; neither holds a block then (settle_threads()).
void Blocks::stop_threads() {
  {
    const Locked locked(mutex_);
    quitting_ = true;
    ::pthread_cond_signal(&reader_wakes_);
    ::pthread_cond_signal(&writer_wakes_);
  }
  ::pthread_join(writer_, nullptr);
  if (threads_) {
    ::pthread_join(reader_, nullptr);
  }
  threads_ = false;
  quitting_ = false;
}

Blocks::~Blocks() {
  if (threads_) {
    settle_threads();
    stop_threads();
  }
  if (memory_ != nullptr) {
    ::munmap(memory_, memory_size_);
  }
}

// Asks the reading thread to stop, if it reads this input, and waits until
// it has; the caller holds the mutex.
void Blocks::stop_reading_locked() {
  if (turns_.reading) {
    turns_.stop_asked = true;
    ::pthread_cond_signal(&reader_wakes_);
  }
  while (turns_.reading && !turns_.reading_done) {
    ::pthread_cond_wait(&caller_wakes_, &mutex_);
  }
}

void Blocks::stop() {
  if (!threads_) {
    return;
  }
  const Locked locked(mutex_);
  stop_reading_locked();
  while (turns_.written_count < turns_.queued_count) {
    ::pthread_cond_wait(&caller_wakes_, &mutex_);
  }
}

// Stops the threads' work on this input, and leaves them as allocate()
// starts them: waiting for the next, no failure told.
void Blocks::settle_threads() {
  stop();
  const Locked locked(mutex_);
  turns_ = {};
}

bool Blocks::reallocate(int in, const BlockPlan& plan) {
  assert(plan.read_size > 0 && plan.read_size <= largest_read);
  // The last input's account given up, as allocate() starts it; the
  // threads' under their mutex, once they hold no block.
  if (threads_) {
    settle_threads();
  } else {
    turns_ = {};  // a stream's first span counts as taken, without the threads
  }
  input_ = {};
  const bool ring = plan.mode == ReadMode::threads;
  const bool fits = memory_ != nullptr && front_room + round_up(plan.read_size, page_size) <= stride_ &&
                    (!ring || (ring_ && threads_));
  if (!fits) {
    if (threads_) {
      stop_threads();
    }
    if (memory_ != nullptr) {
      ::munmap(memory_, memory_size_);
      memory_ = nullptr;
    }
    return allocate(in, plan);
  }
  in_ = in;
  plan_ = plan;
  if (ring_) {
    lay_out_blocks(read_ahead_blocks, read_ahead_read);
  }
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
  const bool ring = plan.mode == ReadMode::threads;
  const std::size_t stride = front_room + round_up(plan.read_size, page_size);
  stride_ = stride;
  ring_ = ring;
  // The one block of a file read in turn is faulted in at once; the blocks
  // of the threads are aligned to and offered a huge page, which they take
  // with their first fault, and the carry follows them.
  const std::size_t size = ring ? huge_page + front_room : stride;
  memory_size_ = ring ? round_up(size, huge_page) + huge_page : size;
  memory_ = ::mmap(nullptr, memory_size_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (ring ? 0 : MAP_POPULATE), -1, 0);
  if (memory_ == MAP_FAILED) {
    memory_ = nullptr;
    return false;  // errno is ENOMEM
  }
  char* area = static_cast<char*>(memory_);
  if (ring) {
    const auto address = reinterpret_cast<std::uintptr_t>(area);
    area += round_up(address, huge_page) - address;
    ::madvise(area, huge_page, MADV_HUGEPAGE);  // only advice: without it, pages are small
    area_ = area;
    lay_out_blocks(read_ahead_blocks, read_ahead_read);
    carry_ = area + huge_page;
    if (!start_threads()) {
      plan_.mode = ReadMode::in_turn;
    }
  } else {
    blocks_[0].read_at = area + front_room;
    carry_ = nullptr;
  }
  return true;
}

// The threads' blocks: `count` of them, each its front room and `read_size`,
// of which a read fills what the plan says at most.
void Blocks::lay_out_blocks(std::size_t count, std::size_t read_size) {
  assert(count * (front_room + read_size) == huge_page);
  ring_size_ = count;
  block_read_ = std::min(read_size, plan_.read_size);
  for (std::size_t i = 0; i < count; ++i) {
    blocks_[i].read_at = area_ + i * (front_room + read_size) + front_room;
  }
}

void Blocks::start_output(int out) {
  assert(memory_ != nullptr && "allocate() comes first");
  assert(input_.out < 0 && out >= 0 && "one output, given once");
  input_.out = out;
  if (plan_.mode == ReadMode::streaming) {
    widen_pipe(out);
  }
  // The reading thread reads ahead only where the writes cost little beside
  // the reads and the rewrite, and where it has a processor of its own: to
  // a regular file, whose writes cost most, the writing thread would lose
  // more to a third thread's share of the processors and caches than the
  // reads in their own thread gain (bench/RESULTS.md, "Reading thread").
  if (plan_.mode == ReadMode::threads) {
    assert(turns_.taken <= 1 && "the output before the second block");
    const bool ended = input_.start_last || (turns_.taken > 0 && blocks_[0].last);
    struct stat output {};
    if (::fstat(out, &output) == 0 && !S_ISREG(output.st_mode) && processors() > 1) {
      if (!ended) {
        const Locked locked(mutex_);
        turns_.reading = true;
        ::pthread_cond_signal(&reader_wakes_);
      }
    } else {
      lay_out_blocks(2, largest_read);  // the first block's read stays where it is
    }
  }
}

// Reads `size` bytes into `block`: a block full, the end, or for a stream
// whatever one read returns. Counts in `input_.read` what it read.
void Blocks::read(Block& block, std::size_t size, Filled& filled) {
  std::size_t got = 0;
  do {
    const std::size_t asked = size - got;
    const ssize_t result = retrying([&] { return ::read(in_, block.read_at + got, asked); });
    if (result <= 0) {
      filled.last = true;
      filled.read_error = result < 0 ? errno : 0;
      break;
    }
    got += static_cast<std::size_t>(result);
    input_.read += static_cast<std::uint64_t>(result);
    if (static_cast<std::size_t>(result) < asked && plan_.whole_size >= 0 &&
        input_.read == static_cast<std::uint64_t>(plan_.whole_size)) {
      filled.last = true;  // all that the size promised, and the read came short of the block
      break;
    }
  } while (plan_.mode != ReadMode::streaming && got < size);
  filled.bytes = std::span<char>(block.read_at, got);
}

int write_all(int out, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = retrying([&] { return ::write(out, data, size); });
    if (put <= 0) {
      return put < 0 ? errno : ENOSPC;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

int Blocks::write(const char* data, std::size_t size) const { return write_all(input_.out, data, size); }

void* Blocks::run_reader(void* blocks) {
  static_cast<Blocks*>(blocks)->read_behind_the_scenes();
  return nullptr;
}

void* Blocks::run_writer(void* blocks) {
  static_cast<Blocks*>(blocks)->write_behind();
  return nullptr;
}

// Wakes the thread waiting on `condition` with the mutex, held by the
// caller, let go meanwhile, so that the woken thread does not wake only to
// wait for the mutex (bench/RESULTS.md, "Waking a thread").
void Blocks::wake_unlocked(pthread_cond_t& condition) {
  ::pthread_mutex_unlock(&mutex_);
  ::pthread_cond_signal(&condition);
  ::pthread_mutex_lock(&mutex_);
}

// Reads a block of the threads, and keeps in it what the read gave.
void Blocks::read_block(Block& block) {
  Filled filled;
  read(block, block_read_, filled);
  block.got = filled.bytes.size();
  block.last = filled.last;
  block.read_error = filled.read_error;
}

// The reading thread: for each input that the caller lets it read, each
// block as soon as it is free, until the last or a stop.
void Blocks::read_behind_the_scenes() {
  const Locked locked(mutex_);
  for (;;) {
    while (!quitting_ && !(turns_.reading && !turns_.reading_done &&
                           (turns_.stop_asked || turns_.read_count < turns_.written_count + ring_size_))) {
      ::pthread_cond_wait(&reader_wakes_, &mutex_);
    }
    if (quitting_) {
      return;
    }
    if (turns_.stop_asked) {
      turns_.reading_done = true;
      ::pthread_cond_signal(&caller_wakes_);
      continue;
    }
    Block& block = blocks_[static_cast<std::size_t>(turns_.read_count % ring_size_)];
    ::pthread_mutex_unlock(&mutex_);
    read_block(block);
    ::pthread_mutex_lock(&mutex_);
    ++turns_.read_count;
    turns_.reading_done = block.last;
    wake_unlocked(caller_wakes_);
  }
}

// The writing thread: each block given to it, in the order given, until the
// first failure, after which it only passes the blocks over.
void Blocks::write_behind() {
  const Locked locked(mutex_);
  for (;;) {
    while (!quitting_ && turns_.written_count == turns_.queued_count) {
      ::pthread_cond_wait(&writer_wakes_, &mutex_);
    }
    if (turns_.written_count == turns_.queued_count) {
      return;  // quitting, with nothing left to write
    }
    const Block& block = blocks_[static_cast<std::size_t>(turns_.written_count % ring_size_)];
    const bool failed = turns_.write_error != 0;
    ::pthread_mutex_unlock(&mutex_);
    const int error = failed ? 0 : write(block.write_from, block.write_size);
    ::pthread_mutex_lock(&mutex_);
    if (error != 0) {
      turns_.write_error = error;
    }
    ++turns_.written_count;
    if (turns_.reading) {
      wake_unlocked(reader_wakes_);
    }
    wake_unlocked(caller_wakes_);
  }
}

// The next block, read by the reading thread or else here, with the carried
// bytes moved in front of its read.
Filled Blocks::take_block() {
  input_.current = static_cast<std::size_t>(turns_.taken % ring_size_);
  Block& block = blocks_[input_.current];
  {
    const Locked locked(mutex_);
    if (turns_.reading) {
      while (turns_.read_count == turns_.taken) {
        ::pthread_cond_wait(&caller_wakes_, &mutex_);
      }
    } else {
      while (turns_.taken >= turns_.written_count + ring_size_) {
        ::pthread_cond_wait(&caller_wakes_, &mutex_);
      }
    }
  }
  if (!turns_.reading) {
    read_block(block);
    const Locked locked(mutex_);
    ++turns_.read_count;
  }
  ++turns_.taken;
  std::memcpy(block.read_at - input_.handed - input_.held, carry_, input_.held + input_.handed);
  return {.bytes = std::span<char>(block.read_at - input_.handed, input_.handed + block.got),
          .last = block.last,
          .read_error = block.read_error};
}

void Blocks::start_with(std::string_view bytes, bool last, int read_error) {
  assert(memory_ != nullptr && "allocate() comes first");
  assert(!input_.begun && "start_with() once, before the first fill()");
  assert(bytes.size() <= handed_back_room);
  assert((last || read_error == 0) && "a failed read is the last");
  assert((last || !bytes.empty()) && "bytes, unless the input ended");
  input_.begun = true;
  // They are the first span by themselves when nothing follows them, or
  // when a stream's reader may wait for them.
  input_.start_alone = last || plan_.mode == ReadMode::streaming;
  if (plan_.mode == ReadMode::threads && !input_.start_alone) {
    std::ranges::copy(bytes, carry_);
  } else {
    std::ranges::copy(bytes, blocks_[input_.current].read_at - bytes.size());
  }
  input_.handed = bytes.size();
  input_.start_last = last;
  input_.start_error = read_error;
}

Filled Blocks::read_first() {
  assert(memory_ != nullptr && "allocate() comes first");
  assert(!input_.begun && "read_first() once, before the first fill()");
  input_.begun = true;
  input_.first_read = true;
  if (plan_.mode == ReadMode::threads) {
    input_.first = take_block();
  } else {
    input_.first = Filled{};
    read(blocks_[input_.current], plan_.read_size, input_.first);
  }
  return input_.first;
}

Filled Blocks::fill() {
  assert(memory_ != nullptr && "allocate() comes first");
  assert(!input_.filled_last && "a put() after each fill()");
  input_.filled_last = true;
  Filled filled;
  if (input_.ended) {
    filled.last = true;
    input_.filled = 0;
    return filled;
  }
  if (input_.first_read) {
    input_.first_read = false;
    filled = input_.first;
  } else if (input_.start_alone) {
    input_.start_alone = false;
    filled.bytes = std::span<char>(blocks_[input_.current].read_at - input_.handed, input_.handed);
    filled.last = input_.start_last;
    filled.read_error = input_.start_error;
    turns_.taken = 1;  // the first block, given to the writing thread with its bytes
  } else if (plan_.mode == ReadMode::threads) {
    filled = take_block();
  } else {
    read(blocks_[input_.current], plan_.read_size, filled);
    filled.bytes = std::span<char>(filled.bytes.data() - input_.handed, input_.handed + filled.bytes.size());
  }
  input_.begun = true;
  input_.filled = filled.bytes.size();
  input_.last = filled.last;
  return filled;
}

int Blocks::put(std::string_view prefix, std::size_t kept, std::size_t handed_back) {
  assert(input_.filled_last && "a fill() before each put()");
  assert(input_.out >= 0 && "start_output() before the first put()");
  assert(prefix.size() <= prefix_room);
  assert(handed_back <= plan_.most_handed_back);
  assert(kept + handed_back <= input_.filled);
  assert((!input_.last || handed_back == 0) && "nothing comes after the last block to take handed-back bytes");
  input_.filled_last = false;
  if (input_.ended) {
    assert(prefix.empty() && kept == 0 && "nothing to put after the end");
    return 0;
  }
  Block& block = blocks_[input_.current];
  char* const span = block.read_at - input_.handed;
  // The held bytes lie just before the span; the prefix goes after them.
  char* const data = span - input_.held - prefix.size();
  if (!prefix.empty()) {
    std::memmove(data, span - input_.held, input_.held);
    std::ranges::copy(prefix, span - prefix.size());
  }
  const std::size_t size = input_.held + prefix.size() + kept;
  std::size_t put = size;
  if (!input_.last && plan_.mode != ReadMode::streaming) {
    const std::uint64_t whole_pages = (input_.written + size) / page_size * page_size;
    put = static_cast<std::size_t>(whole_pages - input_.written);
  }
  input_.written += put;
  input_.held = size - put;  // less than a page
  input_.ended = input_.last;
  if (plan_.mode == ReadMode::threads) {
    // The bytes for the next block leave this one before it is given away.
    std::memcpy(carry_, data + put, input_.held);
    std::memcpy(carry_ + input_.held, span + input_.filled - handed_back, handed_back);
    input_.handed = handed_back;
    {
      const Locked locked(mutex_);
      block.write_from = data;
      block.write_size = put;
      ++turns_.queued_count;
    }
    ::pthread_cond_signal(&writer_wakes_);
    const Locked locked(mutex_);
    // The block before this one written, or all of them after the last.
    while (turns_.written_count + (input_.ended ? 0 : 1) < turns_.queued_count) {
      ::pthread_cond_wait(&caller_wakes_, &mutex_);
    }
    if (turns_.write_error != 0 && !input_.ended) {
      stop_reading_locked();
    }
    return turns_.write_error;
  }
  if (const int error = write(data, put); error != 0) {
    return error;
  }
  if (input_.ended) {
    return 0;
  }
  // The held bytes, then the handed-back ones, go in front of the next read.
  // Either may overlap its own old place, but the first never reaches into
  // the second's.
  char* const next_at = blocks_[input_.current].read_at;
  std::memmove(next_at - handed_back - input_.held, data + put, input_.held);
  std::memmove(next_at - handed_back, span + input_.filled - handed_back, handed_back);
  input_.handed = handed_back;
  return 0;
}

}  // namespace scenetrim
