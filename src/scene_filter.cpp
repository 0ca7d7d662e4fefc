#include "scene_filter.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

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

}  // namespace

FilterResult filter_scene(std::FILE* in, std::FILE* out, std::size_t read_size) {
  read_size = read_size == 0 ? 1 : read_size;
  // The kernel copies file data fastest into a page-aligned buffer, and
  // writes whole pages at page-aligned offsets of the output fastest. So the
  // input is read to a page boundary; before it wait the carried start of a
  // line (shorter than a banner) and, before that, the kept bytes that did
  // not fill the last page written (less than a page).
  constexpr std::size_t page = 4096;
  // Not zeroed: a small input touches only the first pages.
  const std::size_t storage_size = page + banner_length + page + read_size;
  const auto storage = std::make_unique_for_overwrite<char[]>(storage_size);
  void* aligned = storage.get() + page + banner_length;
  std::size_t space = storage_size - page - banner_length;
  char* const read_at = static_cast<char*>(std::align(page, read_size, aligned, space));
  State state;
  std::size_t carried = 0;  // line start before read_at
  std::size_t waiting = 0;  // kept bytes before the carried ones
  std::size_t written = 0;  // bytes written so far
  for (;;) {
    char* const begin = read_at - carried;
    const std::size_t got = std::fread(read_at, 1, read_size, in);
    const int read_errno = errno;
    const bool last = got < read_size;
    if (got > 0 && written == 0) {
      // Flushed at once, so that a full disk is found even while the first
      // line is still being read.
      if (std::fwrite(header_line.data(), 1, header_line.size(), out) != header_line.size() || std::fflush(out) != 0) {
        return failure(FilterError::write, errno);
      }
      written = header_line.size();
    }
    char* const end = read_at + got;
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
      return std::ferror(in) != 0 ? failure(FilterError::read, read_errno) : FilterResult{};
    }
    std::array<char, banner_length> line{};
    carried = static_cast<std::size_t>(end - result.carry);
    std::memcpy(line.data(), result.carry, carried);
    waiting = size - put;
    std::memmove(read_at - carried - waiting, kept + put, waiting);
    std::memcpy(read_at - carried, line.data(), carried);
  }
}

}  // namespace scenetrim
