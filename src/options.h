// The batch's options, as the command line gives them: long options only,
// before the files, `--` ending them.
#pragma once

#include <string_view>

#include "batch.h"

namespace scenetrim {

struct ParsedOptions {
  BatchOptions batch;
  int first_file = 0;         // argv's index of the first file
  std::string_view problem;   // why the options are refused, or empty
  std::string_view operand;   // the operand that the problem names, or empty
  bool two_operands = false;  // `-- infile outfile` with no other option: the plain form
};

// Parses argv[1...], whose first begins with "--".
ParsedOptions parse_options(int argc, char* const argv[]);

}  // namespace scenetrim
