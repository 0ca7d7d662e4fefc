// The scene file filter: one pass from an input stream to an output stream.
//
// The output is the input with its first line replaced by a fixed header
// line, and with one line left out at a fixed distance after each GeoSet
// and Texture banner line. Everything else is copied byte for byte.
#pragma once

#include <cstddef>
#include <cstdio>

namespace scenetrim {

// How many bytes the filter asks the input for at a time.
inline constexpr std::size_t default_read_size = std::size_t{1} << 20;

enum class FilterError { none, read, write };

struct FilterResult {
  FilterError error = FilterError::none;
  int error_number = 0;  // errno of the call that failed
};

struct FilterOptions {
  // How many bytes to ask the input for at a time. Memory use is fixed by
  // it, whatever the input holds; tests use tiny reads to reach every buffer
  // edge.
  std::size_t read_size = default_read_size;
  // Read the next block on a second thread while the current one is
  // rewritten and written out. Meant for inputs whose reads end promptly,
  // such as regular files: a failed write is reported only once the read in
  // flight has returned.
  bool read_ahead = false;
};

// Reads `in` to its end and writes the rewritten copy to `out`. Stops at the
// first failed read or write and says which it was; writes no diagnostics
// and neither opens nor closes a stream. What a failed read leaves is handled
// like the end of the input, so the output holds everything read before it.
FilterResult filter_scene(std::FILE* in, std::FILE* out, const FilterOptions& options = {});

}  // namespace scenetrim
