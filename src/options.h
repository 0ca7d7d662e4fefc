// The command line: which form it asks for, the batch's options, and the
// files.
//
// The rules:
//   - Before `--`, a word is an option when it is one of the words below,
//     wherever it stands, before the files, between them or after them, as
//     GNU tools take them: a long option by its whole name (--jobs=4, or
//     --jobs 4 with the value as the next word, whatever that word is), or
//     one of the short ones alone in its word (-h, -n, -j 4, -j4).
//   - Every other word is a file, also one that begins with "-", but for a
//     word that begins with "--" and comes before the first file: that is an
//     option this program does not have, and refused.
//   - `--` ends the options: every word after it is a file.
//   - --help, -h and --version answer whatever else is given; the first of
//     them is the one answered.
//   - With no option and no `--`, the words are the two files of the plain
//     form, and other than two are a usage slip. Any other option, or `--`,
//     asks for the batch, which takes exactly one placement (--in-place,
//     --suffix or --target-directory), and either files or a list; `--`
//     alone before exactly two files is the plain form.
//   - The first refusal in argv's order is the one said, naming the word
//     (or the value) it refuses.
#pragma once

#include <cstddef>
#include <string_view>

#include "batch.h"

namespace scenetrim {

enum class Form {
  plain,     // infile outfile: argv[1] and argv[2]
  batch,     // the batch over the files argv[1...files], or a list
  help,      // --help or -h
  version,   // --version
  too_few,   // the plain form with fewer than two files
  too_many,  // the plain form with more than two: `operand` is the third
  refused,   // the options are refused: `problem`, and the word it names
};

struct ParsedOptions {
  Form form = Form::plain;
  BatchOptions batch;
  std::size_t files = 0;     // the files, moved to argv[1...files] in their order
  std::string_view problem;  // with refused: why, a literal worded to go before the operand
  std::string_view operand;  // the word (or value) that the problem names, or empty
};

// Parses argv[1...argc - 1], moving the files to its front in their order
// (the options' values stay where they are, and point into their words).
ParsedOptions parse_options(int argc, char* argv[]);

}  // namespace scenetrim
