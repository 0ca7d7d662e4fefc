// The rewrite as a scan over one span: between drops it jumps from one line
// that begins with "#" to the next, since only such a line can be a banner;
// with a drop pending it counts line feeds up to the line to leave out and
// looks for a banner on the lines before it.

#include "scene_rewrite.h"

#include <algorithm>
#include <cstring>

namespace scenetrim {
namespace {

static_assert(std::ranges::all_of(records, [](const Record& record) {
  return record.compared > 0 && record.compared <= record.banner.size() && record.banner[0] == '#' &&
         record.banner.substr(0, record.compared).find_first_of(std::string_view("\n\0", 2)) ==
             std::string_view::npos &&
         record.distance > 0;
}));

constexpr std::int64_t no_drop = -1;
constexpr std::int64_t undecided = -1;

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
  constexpr std::ptrdiff_t part = 16;
  while (feeds > 0 && end - p >= block) {
    unsigned char block_feeds = 0;
    for (std::ptrdiff_t i = 0; i < block; ++i) {
      block_feeds += static_cast<unsigned char>(p[i] == '\n');
    }
    if (block_feeds >= feeds) {
      // The last feed lies in this block: narrow it down to a part.
      for (;; p += part) {
        unsigned char part_feeds = 0;
        for (std::ptrdiff_t i = 0; i < part; ++i) {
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

// The distance to the drop that a line starting at `line` sets, 0 for a line
// that is no banner, or `undecided` while the bytes up to `end` are still the
// start of a banner. Neither a line feed nor a NUL is part of a banner, so a
// line that ends before a banner's compared bytes never matches one.
std::int64_t banner_distance(const char* line, const char* end, bool last) {
  const auto size = static_cast<std::size_t>(end - line);
  if (size == 0) {
    return last ? 0 : undecided;
  }
  if (line[0] != '#') {
    return 0;  // most lines that are looked at are a record's data
  }
  for (const Record& record : records) {
    const std::size_t compared = std::min(size, record.compared);
    if (std::memcmp(line, record.banner.data(), compared) == 0) {
      if (compared == record.compared) {
        return record.distance;
      }
      if (!last) {
        return undecided;
      }
    }
  }
  return 0;
}

}  // namespace

Rewritten rewrite(RewriteState& state, std::span<char> bytes, bool last) {
  char* const begin = bytes.data();
  char* const end = begin + bytes.size();
  std::string_view prefix;
  if (state.header_due && begin != end) {
    prefix = header_line;
    state.header_due = false;
  }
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
  // The first "#" at or after a point, remembered: the search from after a
  // dropped line usually runs past the next record's whole window to its
  // banner, and then serves every look for a banner inside that window.
  char* searched_from = end;
  char* next_hash = end;
  const auto hash_from = [&](char* from) {
    if (from < searched_from || from > next_hash) {
      searched_from = from;
      next_hash = find(from, end, '#');
    }
    return next_hash;
  };
  // Ends the span: the bytes from `handed_back` on start a line that cannot be
  // judged yet, and are handed back.
  const auto stop = [&](char* handed_back) {
    state.at_line_start = handed_back != end || starts_line(end);
    if (!state.skipping) {
      keep_until(handed_back);
    }
    return Rewritten{prefix, static_cast<std::size_t>(out - begin), static_cast<std::size_t>(end - handed_back)};
  };

  for (;;) {
    if (state.skipping) {
      char* feed = find(p, end, '\n');
      if (feed == end) {
        return stop(end);
      }
      p = keep = feed + 1;
      state.skipping = false;
    }
    // The next line start that decides something: the first banner, or
    // with a drop pending the line to leave out, whichever comes first.
    std::int64_t feeds = state.feeds_to_drop;
    char* limit = feeds == no_drop ? end : pass_feeds(p, end, feeds);
    char* line = p;
    std::int64_t distance = 0;
    for (char* hash = hash_from(p); hash < limit; hash = hash_from(hash + 1)) {
      if (starts_line(hash)) {
        distance = banner_distance(hash, end, last);
        if (distance != 0) {
          line = hash;
          break;
        }
      }
    }
    if (distance == 0 && feeds == 0) {
      line = limit;  // no banner before the target: look at the target
      distance = banner_distance(line, end, last);
    }
    if (distance == undecided) {
      // No line feed follows `line`, so `feeds` has counted all of them.
      state.feeds_to_drop = feeds;
      return stop(line);
    }
    if (distance > 0) {
      state.feeds_to_drop = distance;  // replaces any pending drop
      p = line + 1;
    } else if (feeds == 0) {
      keep_until(line);
      state.skipping = true;
      state.feeds_to_drop = no_drop;
      p = line;
    } else {
      state.feeds_to_drop = feeds;
      return stop(end);
    }
  }
}

Start judge_start(std::string_view first, bool at_end) {
  constexpr std::string_view text = header_line.substr(0, header_line.size() - 1);
  const std::size_t compared = std::min(first.size(), text.size());
  if (first.substr(0, compared) != text.substr(0, compared)) {
    return Start::not_converted;
  }
  if (first.size() < text.size()) {
    return at_end ? Start::not_converted : Start::undecided;
  }
  const std::string_view rest = first.substr(text.size());
  if (rest.starts_with('\n') || rest.starts_with("\r\n") || (rest.empty() && at_end)) {
    return Start::converted;
  }
  return (rest.empty() || rest == "\r") && !at_end ? Start::undecided : Start::not_converted;
}

}  // namespace scenetrim
