// The batch's options; see options.h.

#include "options.h"

#include <cstdlib>

namespace scenetrim {
namespace {

constexpr unsigned long most_jobs = 1024;

struct Parsing {
  BatchOptions batch;
  int placements = 0;   // --in-place, --suffix and --target-directory given
  bool others = false;  // any other option given
};

// An option without a value; false when `word` is none.
bool parse_flag(std::string_view word, Parsing& parsing) {
  if (word == "--in-place") {
    parsing.batch.placement = Placement::in_place;
    ++parsing.placements;
  } else if (word == "--no-sync") {
    parsing.batch.sync = false;
  } else if (word == "--progress") {
    parsing.batch.progress = ProgressShown::always;
  } else if (word == "--quiet") {
    parsing.batch.progress = ProgressShown::never;
  } else if (word == "--follow-symlinks") {
    parsing.batch.follow_symlinks = true;
  } else if (word == "--allow-chown") {
    parsing.batch.allow_chown = true;
  } else {
    return false;
  }
  parsing.others = parsing.others || word != "--in-place";
  return true;
}

// The option `name` of a value, given `value`: why it is refused, or
// nothing.
std::string_view take_value(std::string_view name, const char* value, Parsing& parsing) {
  const std::string_view given = value;
  BatchOptions& batch = parsing.batch;
  if (name == "--suffix") {
    if (given.empty() || given.find('/') != std::string_view::npos) {
      return "takes a suffix that is not empty and holds no '/', not";
    }
    batch.placement = Placement::suffix;
    batch.suffix = value;
    ++parsing.placements;
  } else if (given.empty()) {
    return "needs a value for option";
  } else if (name == "--target-directory") {
    batch.placement = Placement::target_directory;
    batch.target_directory = value;
    ++parsing.placements;
  } else if (name == "--files0-from") {
    batch.files0_from = value;
    parsing.others = true;
  } else {
    char* end = nullptr;
    const unsigned long jobs = std::strtoul(value, &end, 10);
    // Digits alone: strtoul would take blanks, a sign and a wrapped negative.
    if (*end != '\0' || jobs == 0 || jobs > most_jobs || given.front() < '0' || given.front() > '9') {
      return "takes a number of jobs from 1 to 1024, not";
    }
    batch.jobs = static_cast<unsigned>(jobs);
    parsing.others = true;
  }
  return {};
}

// The option at argv[*at], moving past its value when that is the next
// operand: why it is refused, or nothing.
std::string_view parse_option(int argc, char* const argv[], int* at, Parsing& parsing) {
  const std::string_view word = argv[*at];
  if (parse_flag(word, parsing)) {
    return {};
  }
  for (const std::string_view name : {"--suffix", "--target-directory", "--files0-from", "--jobs"}) {
    if (!word.starts_with(name)) {
      continue;
    }
    std::string_view rest = word;
    rest.remove_prefix(name.size());  // starts with it
    if (rest.empty() && *at + 1 < argc) {
      return take_value(name, argv[++*at], parsing);
    }
    if (rest.empty()) {
      return "needs a value for option";
    }
    if (rest.front() == '=') {
      return take_value(name, word.data() + name.size() + 1, parsing);
    }
  }
  return "has no option";
}

}  // namespace

ParsedOptions parse_options(int argc, char* const argv[]) {
  ParsedOptions parsed;
  Parsing parsing;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
    if (std::string_view(argv[at]) == "--") {
      ++at;
      break;
    }
    const char* option = argv[at];
    if (const std::string_view problem = parse_option(argc, argv, &at, parsing); !problem.empty()) {
      parsed.problem = problem;
      parsed.operand = option;
      return parsed;
    }
  }
  parsed.batch = parsing.batch;
  parsed.first_file = at;
  const int files = argc - at;
  if (parsing.placements == 0 && !parsing.others && files == 2) {
    parsed.two_operands = true;
  } else if (parsing.placements != 1) {
    parsed.problem = "needs one of --in-place, --suffix=SUFFIX and --target-directory=DIR";
  } else if (parsed.batch.files0_from != nullptr && files > 0) {
    parsed.problem = "takes no file operand beside --files0-from, such as";
    parsed.operand = argv[at];
  } else if (parsed.batch.files0_from == nullptr && files == 0) {
    parsed.problem = "was given no file";
  }
  return parsed;
}

}  // namespace scenetrim
