#include "scene_filter.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <semaphore>
#include <string_view>
#include <system_error>
#include <thread>

namespace scenetrim {
namespace {

constexpr std::string_view header_line = "0xdb0ace00 21   # header\n";

// Only this many bytes at the start of a line are compared with a banner.
// The GeoSet banner is compared with its final blank, the Texture banner
// without it: "#---------------------- Textures" still opens a record.
constexpr std::size_t banner_length = 31;
constexpr std::string_view geoset_banner = "#---------------------- GeoSet ";
constexpr std::string_view texture_banner =
    std::string_view("#---------------------- Texture ").substr(0, banner_length);
static_assert(geoset_banner.size() == banner_length && texture_banner.size() == banner_length);
static_assert(geoset_banner.substr(0, 24) == texture_banner.substr(0, 24));

// How many lines after its banner a record loses its one line.
constexpr std::int64_t geoset_distance = 18;
constexpr std::int64_t texture_distance = 19;
constexpr std::int64_t no_drop = -1;

enum class Mode {
  header,    // inside the first line, which the header line replaces
  dropping,  // inside the line that is left out
  copying,   // inside or at the start of a line that is copied
};

// What the filter knows between two reads. Lines are never numbered: a
// pending drop is the count of line feeds still to pass before the line to
// leave out begins, so no count can overflow however long the input is.
struct State {
  Mode mode = Mode::header;
  bool at_line_start = true;  // the next buffer starts a line
  std::int64_t feeds_to_drop = no_drop;
};

// The outcome of scanning one buffer: the kept bytes were moved down to its
// front and end at `out_end`; the bytes from `carry` on start a line that can
// only be judged with more input, and go just before the next read.
struct Scan {
  char* out_end;
  char* carry;
};

char* find(char* p, char* end, char c) {
  void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
  return hit == nullptr ? end : static_cast<char*>(hit);
}

// Passes up to `feeds` line feeds from `p`, and counts down `feeds`. The
// lines of a record are short, so whole blocks of bytes are counted first in
// a loop the compiler vectorises, then the quarter of a block that holds the
// last feed, and memchr finds only the last one or two.
char* pass_feeds(char* p, char* end, std::int64_t& feeds) {
  constexpr std::ptrdiff_t block = 64;
  while (feeds > 0 && end - p >= block) {
    unsigned char block_feeds = 0;
    for (std::ptrdiff_t i = 0; i < block; ++i) {
      block_feeds += static_cast<unsigned char>(p[i] == '\n');
    }
    if (block_feeds >= feeds) {
      // The last feed lies in this block: narrow it down to 16 bytes.
      for (;; p += 16) {
        unsigned char part_feeds = 0;
        for (std::ptrdiff_t i = 0; i < 16; ++i) {
          part_feeds += static_cast<unsigned char>(p[i] == '\n');
        }
        if (part_feeds >= feeds) {
          break;
        }
        feeds -= part_feeds;
      }
      break;
    }
    feeds -= block_feeds;
    p += block;
  }
  for (; feeds > 0; --feeds) {
    char* feed = find(p, end, '\n');
    if (feed == end) {
      return end;
    }
    p = feed + 1;
  }
  return p;
}

// The 8 bytes at `p` as one word, to compare 8 bytes at a time.
std::uint64_t word_at(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The distance to the drop that a line starting at `line` sets, 0 for a line
// that is no banner, or `no_drop` while the bytes up to `end` cannot tell.
std::int64_t banner_distance(const char* line, const char* end, bool last) {
  const auto size = static_cast<std::size_t>(end - line);
  if (size < banner_length) {
    const bool line_ends = last || std::memchr(line, '\n', size) != nullptr;
    return line_ends ? 0 : no_drop;
  }
  if (line[0] != '#') {
    return 0;  // most lines that are looked at are a record's data
  }
  // The banners share their first 24 bytes; four words cover all 31.
  if (word_at(line) != word_at(geoset_banner.data()) || word_at(line + 8) != word_at(geoset_banner.data() + 8) ||
      word_at(line + 16) != word_at(geoset_banner.data() + 16)) {
    return 0;
  }
  const std::uint64_t tail = word_at(line + banner_length - 8);
  if (tail == word_at(geoset_banner.data() + banner_length - 8)) {
    return geoset_distance;
  }
  if (tail == word_at(texture_banner.data() + banner_length - 8)) {
    return texture_distance;
  }
  return 0;
}

// Rewrites the buffer [begin, end) in place; `last` says no input follows.
// Only a line that begins with "#" can be a banner, so between drops the
// scan jumps from one such line to the next; with a drop pending it passes
// line feeds up to the target and looks for a banner on the lines between.
Scan scan(State& state, char* const begin, char* const end, bool last) {
  char* out = begin;   // the kept bytes are moved down to here
  char* keep = begin;  // start of the run of bytes being kept
  char* p = begin;
  const auto starts_line = [&](const char* at) { return at == begin ? state.at_line_start : at[-1] == '\n'; };
  const auto keep_until = [&](const char* until) {
    const auto size = static_cast<std::size_t>(until - keep);
    if (out != keep) {
      std::memmove(out, keep, size);
    }
    out += size;
  };
  // The next "#" at or after a point: one search from after a dropped line
  // usually finds the next banner, beyond the following record's window,
  // and serves for that window too.
  char* searched_from = end;
  char* next_hash = end;
  const auto hash_from = [&](char* from) {
    if (from < searched_from || from > next_hash) {
      searched_from = from;
      next_hash = find(from, end, '#');
    }
    return next_hash;
  };
  const auto stop = [&](char* carry) {
    state.at_line_start = carry != end || starts_line(end);
    if (state.mode == Mode::copying) {
      keep_until(carry);
    }
    return Scan{out, carry};
  };

  for (;;) {
    if (state.mode != Mode::copying) {
      char* feed = find(p, end, '\n');
      if (feed == end) {
        return stop(end);
      }
      p = keep = feed + 1;
      state.mode = Mode::copying;
    }
    // The next line start that decides something: the first banner, or
    // with a drop pending the line to leave out, whichever comes first.
    std::int64_t feeds = state.feeds_to_drop;
    char* limit = feeds == no_drop ? end : pass_feeds(p, end, feeds);
    char* line = p;
    std::int64_t distance = 0;
    for (char* hash = hash_from(p); hash < limit; hash = hash_from(hash + 1)) {
      if (!starts_line(hash)) {
        continue;
      }
      distance = banner_distance(hash, end, last);
      if (distance != 0) {
        line = hash;
        break;
      }
    }
    if (distance == 0 && feeds == 0) {
      line = limit;  // no banner before the target: look at the target
      distance = banner_distance(line, end, last);
    }
    if (distance == no_drop) {
      state.feeds_to_drop = feeds;
      return stop(line);
    }
    if (distance > 0) {
      state.feeds_to_drop = distance;  // replaces any pending drop
      p = line + 1;
    } else if (feeds == 0) {
      keep_until(line);
      state.mode = Mode::dropping;
      state.feeds_to_drop = no_drop;
      p = line;
    } else {
      state.feeds_to_drop = feeds;
      return stop(end);
    }
  }
}

FilterResult failure(FilterError error, int error_number) { return FilterResult{error, error_number}; }

// The kernel copies file data fastest into a page-aligned buffer, and writes
// whole pages at page-aligned offsets of the output fastest.
constexpr std::size_t page = 4096;

// One read's worth of input. Its bytes start at a page boundary; just before
// them go the carried start of a line (shorter than a banner) and, before
// that, the kept bytes that did not fill the last page written (less than a
// page).
struct Block {
  char* read_at = nullptr;
  std::size_t got = 0;
  bool failed = false;  // the read that ended the block failed
  int read_errno = 0;
};

// Reads the input into two blocks in turn, so that what is left of one can
// be put in front of the next. With read-ahead, a second thread reads the
// next block while the current one is rewritten and written out, so that
// copying into and out of the program overlap. A failed write is then
// reported once the read in flight has returned, which is why read-ahead is
// meant for inputs whose reads end promptly.
class BlockReader {
 public:
  BlockReader(std::FILE* in, std::size_t read_size, bool read_ahead)
      : in_(in),
        read_size_(read_size),
        read_ahead_(read_ahead),
        // Not zeroed: a small input touches only the first pages.
        storage_(std::make_unique_for_overwrite<char[]>(blocks_.size() * area_size())) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      void* aligned = storage_.get() + i * area_size() + page + banner_length;
      std::size_t space = area_size() - page - banner_length;
      blocks_[i].read_at = static_cast<char*>(std::align(page, read_size_, aligned, space));
    }
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  ~BlockReader() {
    if (thread_.joinable()) {
      stopping_ = true;
      free_.release();
      thread_.join();
    }
  }

  // Reads the first block. Only an input that fills it gets a second
  // thread, so a small file costs no more than it would without one.
  Block& first() {
    read(blocks_[0]);
    if (read_ahead_ && blocks_[0].got == read_size_) {
      try {
        thread_ = std::thread(&BlockReader::read_ahead, this);
      } catch (const std::system_error&) {
        // No thread to be had: each block is read when it is asked for.
      }
    }
    return blocks_[0];
  }
  // Where the next block's bytes start. The bytes before this address may be
  // written while the block is being read.
  [[nodiscard]] char* next_read_at() const { return blocks_[1 - current_].read_at; }
  // Gives up the current block, which may be read into from now on, and
  // returns the next one.
  Block& next() {
    current_ = 1 - current_;
    Block& block = blocks_[current_];
    if (thread_.joinable()) {
      free_.release();
      filled_.acquire();
    } else {
      read(block);
    }
    return block;
  }

 private:
  [[nodiscard]] std::size_t area_size() const { return page + banner_length + page + read_size_; }
  void read(Block& block) {
    block.got = std::fread(block.read_at, 1, read_size_, in_);
    block.read_errno = errno;
    block.failed = block.got < read_size_ && std::ferror(in_) != 0;
  }
  // The second thread: it reads the block after the first one at once, and
  // each later one as soon as the block it goes into is given up.
  void read_ahead() {
    for (std::size_t i = 1;; i = 1 - i) {
      read(blocks_[i]);
      filled_.release();
      if (blocks_[i].got < read_size_) {
        return;  // the end of the input, or a failed read
      }
      free_.acquire();
      if (stopping_) {
        return;
      }
    }
  }

  std::FILE* const in_;
  const std::size_t read_size_;
  const bool read_ahead_;
  std::array<Block, 2> blocks_;
  std::unique_ptr<char[]> storage_;
  std::size_t current_ = 0;
  std::thread thread_;
  std::counting_semaphore<> free_{0};    // blocks given up, for the thread to read into
  std::counting_semaphore<> filled_{0};  // blocks the thread has read
  std::atomic<bool> stopping_ = false;
};

}  // namespace

FilterResult filter_scene(std::FILE* in, std::FILE* out, const FilterOptions& options) {
  const std::size_t read_size = options.read_size == 0 ? 1 : options.read_size;
  BlockReader reader(in, read_size, options.read_ahead);
  State state;
  std::size_t carried = 0;  // line start before the block's bytes
  std::size_t waiting = 0;  // kept bytes before the carried ones
  std::size_t written = 0;  // bytes written so far
  for (Block* block = &reader.first();; block = &reader.next()) {
    const bool last = block->got < read_size;
    if (block->got > 0 && written == 0) {
      // Flushed at once, so that a full disk is found even while the first
      // line is still being read.
      if (std::fwrite(header_line.data(), 1, header_line.size(), out) != header_line.size() || std::fflush(out) != 0) {
        return failure(FilterError::write, errno);
      }
      written = header_line.size();
    }
    char* const begin = block->read_at - carried;
    char* const end = block->read_at + block->got;
    const Scan result = scan(state, begin, end, last);
    char* const kept = begin - waiting;
    const auto size = static_cast<std::size_t>(result.out_end - kept);
    const std::size_t whole_pages = (written + size) / page * page;
    const std::size_t put = last ? size : whole_pages > written ? whole_pages - written : 0;
    if (put > 0 && std::fwrite(kept, 1, put, out) != put) {
      return failure(FilterError::write, errno);
    }
    written += put;
    if (last) {
      return block->failed ? failure(FilterError::read, block->read_errno) : FilterResult{};
    }
    carried = static_cast<std::size_t>(end - result.carry);
    waiting = size - put;
    char* const next_at = reader.next_read_at();
    std::memcpy(next_at - carried - waiting, kept + put, waiting);
    std::memcpy(next_at - carried, result.carry, carried);
  }
}

}  // namespace scenetrim
