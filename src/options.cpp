// The batch's options; see options.h.

#include "options.h"

#include <cstdlib>

namespace scenetrim {
namespace {

constexpr unsigned most_jobs = 1024;

// The value of `--name=VALUE` or `--name VALUE` at argv[*at], which moves
// past it; nullptr when `word` is no such option or the value is missing.
bool takes_value(std::string_view word, std::string_view name, int argc, char* const argv[], int* at,
                 const char** value, bool* missing) {
  if (word.substr(0, name.size()) != name) {
    return false;
  }
  const std::string_view rest = word.substr(name.size());
  if (rest.empty()) {
    if (*at + 1 >= argc) {
      *missing = true;
      return true;
    }
    *value = argv[++*at];
    return true;
  }
  if (rest.front() != '=') {
    return false;
  }
  *value = word.data() + name.size() + 1;
  return true;
}

}  // namespace

ParsedOptions parse_options(int argc, char* const argv[]) {
  ParsedOptions parsed;
  BatchOptions& batch = parsed.batch;
  int placements = 0;
  bool others = false;
  int at = 1;
  const auto refuse = [&](std::string_view problem, std::string_view operand) {
    parsed.problem = problem;
    parsed.operand = operand;
    return parsed;
  };
  for (; at < argc; ++at) {
    const std::string_view word = argv[at];
    if (word.substr(0, 2) != "--") {
      break;
    }
    if (word == "--") {
      ++at;
      break;
    }
    const char* value = nullptr;
    bool missing = false;
    if (word == "--in-place") {
      batch.placement = Placement::in_place;
      ++placements;
    } else if (takes_value(word, "--suffix", argc, argv, &at, &value, &missing)) {
      if (missing) {
        return refuse("needs a value for option", word);
      }
      const std::string_view suffix = value;
      if (suffix.empty() || suffix.find('/') != std::string_view::npos) {
        return refuse("takes a suffix that is not empty and holds no '/', not", word);
      }
      batch.placement = Placement::suffix;
      batch.suffix = value;
      ++placements;
    } else if (takes_value(word, "--target-directory", argc, argv, &at, &value, &missing)) {
      if (missing || *value == '\0') {
        return refuse("needs a value for option", word);
      }
      batch.placement = Placement::target_directory;
      batch.target_directory = value;
      ++placements;
    } else if (takes_value(word, "--files0-from", argc, argv, &at, &value, &missing)) {
      if (missing || *value == '\0') {
        return refuse("needs a value for option", word);
      }
      batch.files0_from = value;
      others = true;
    } else if (takes_value(word, "--jobs", argc, argv, &at, &value, &missing)) {
      char* end = nullptr;
      const unsigned long jobs = missing ? 0 : std::strtoul(value, &end, 10);
      if (missing || end == value || *end != '\0' || jobs == 0 || jobs > most_jobs || *value == '-') {
        return refuse("takes a number of jobs from 1 to 1024, not", word);
      }
      batch.jobs = static_cast<unsigned>(jobs);
      others = true;
    } else if (word == "--no-sync") {
      batch.sync = false;
      others = true;
    } else if (word == "--progress") {
      batch.progress = ProgressShown::always;
      others = true;
    } else if (word == "--quiet") {
      batch.progress = ProgressShown::never;
      others = true;
    } else {
      return refuse("has no option", word);
    }
  }
  parsed.first_file = at;
  const int files = argc - at;
  if (placements == 0 && !others && files == 2) {
    parsed.two_operands = true;
    return parsed;
  }
  if (placements != 1) {
    return refuse("needs one of --in-place, --suffix=SUFFIX and --target-directory=DIR", "");
  }
  if (batch.files0_from != nullptr && files > 0) {
    return refuse("takes no file operand beside --files0-from, such as", argv[at]);
  }
  if (batch.files0_from == nullptr && files == 0) {
    return refuse("was given no file", "");
  }
  return parsed;
}

}  // namespace scenetrim
