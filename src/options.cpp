// The command line; the rules are in options.h.

#include "options.h"

#include <cassert>
#include <cstdlib>

namespace scenetrim {
namespace {

constexpr unsigned long most_jobs = 1024;

struct Parsing {
  BatchOptions batch;
  int placements = 0;            // --in-place, --suffix and --target-directory given
  const char* second = nullptr;  // the word of the second placement
  bool others = false;           // any other option of the batch given
  bool options_ended = false;    // `--` given
  Form answer = Form::plain;     // help or version, when asked
};

// What a word is: a flag, an option of a value and where its value is, or
// neither (a file, or an unknown option).
enum class Kind { none, flag, value_in_word, value_next };

struct Word {
  Kind kind = Kind::none;
  std::string_view name;   // the long option's name (--jobs for -j)
  const char* value = "";  // with value_in_word: the value
};

constexpr std::string_view flags[] = {"--in-place",    "--no-sync", "--progress", "--quiet",  "--follow-symlinks",
                                      "--allow-chown", "--dry-run", "--help",     "--version"};
constexpr std::string_view valued[] = {"--suffix", "--target-directory", "--files0-from", "--jobs"};

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Word classify(const char* text) {
  const std::string_view word = text;
  for (const std::string_view flag : flags) {
    if (word == flag) {
      return {.kind = Kind::flag, .name = flag};
    }
  }
  for (const std::string_view name : valued) {
    if (word == name) {
      return {.kind = Kind::value_next, .name = name};
    }
    if (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=') {
      return {.kind = Kind::value_in_word, .name = name, .value = text + name.size() + 1};
    }
  }
  if (word == "-h") {
    return {.kind = Kind::flag, .name = "--help"};
  }
  if (word == "-n") {
    return {.kind = Kind::flag, .name = "--dry-run"};
  }
  if (word == "-j") {
    return {.kind = Kind::value_next, .name = "--jobs"};
  }
  // -j4: a word of "-j" and digits alone, so that a file named "-jx" stays a file.
  if (word.starts_with("-j") && all_digits({word.data() + 2, word.size() - 2})) {
    return {.kind = Kind::value_in_word, .name = "--jobs", .value = text + 2};
  }
  return {};
}

void take_flag(std::string_view name, const char* word, Parsing& parsing) {
  BatchOptions& batch = parsing.batch;
  if (name == "--in-place") {
    batch.placement = Placement::in_place;
    parsing.second = ++parsing.placements == 2 ? word : parsing.second;
    return;
  }
  if (name == "--help" || name == "--version") {
    parsing.answer = parsing.answer != Form::plain ? parsing.answer : name == "--help" ? Form::help : Form::version;
    return;
  }
  parsing.others = true;
  if (name == "--no-sync") {
    batch.sync = false;
  } else if (name == "--progress") {
    batch.progress = ProgressShown::always;
  } else if (name == "--quiet") {
    batch.progress = ProgressShown::never;
  } else if (name == "--follow-symlinks") {
    batch.follow_symlinks = true;
  } else if (name == "--allow-chown") {
    batch.allow_chown = true;
  } else {
    assert(name == "--dry-run" && "every flag is taken");
    batch.dry_run = true;
  }
}

// The option `name` given `value`, from `word`: why it is refused, or
// nothing.
std::string_view take_value(std::string_view name, const char* value, const char* word, Parsing& parsing) {
  const std::string_view given = value;
  BatchOptions& batch = parsing.batch;
  if (name == "--suffix") {
    if (given.empty() || given.find('/') != std::string_view::npos) {
      return "takes a suffix that is not empty and holds no '/', not";
    }
    batch.placement = Placement::suffix;
    batch.suffix = value;
    parsing.second = ++parsing.placements == 2 ? word : parsing.second;
    return {};
  }
  if (given.empty()) {
    return "needs a value for option";
  }
  if (name == "--target-directory") {
    batch.placement = Placement::target_directory;
    batch.target_directory = value;
    parsing.second = ++parsing.placements == 2 ? word : parsing.second;
    return {};
  }
  parsing.others = true;
  if (name == "--files0-from") {
    batch.files0_from = value;
    return {};
  }
  assert(name == "--jobs" && "every option of a value is taken");
  // Digits alone: strtoul would take blanks, a sign and a wrapped negative.
  const unsigned long jobs = all_digits(given) ? std::strtoul(value, nullptr, 10) : 0;
  if (jobs == 0 || jobs > most_jobs) {
    return "takes a number of jobs from 1 to 1024, not";
  }
  batch.jobs = static_cast<unsigned>(jobs);
  return {};
}

ParsedOptions refused(std::string_view problem, std::string_view operand = {}) {
  ParsedOptions parsed;
  parsed.form = Form::refused;
  parsed.problem = problem;
  parsed.operand = operand;
  return parsed;
}

// Takes the option `option`, the word at argv[*at], moving past its value
// when that is the next word: why it is refused, or nothing, and in
// `*named` the word or value the refusal names.
std::string_view take_option(const Word& option, int argc, char* argv[], int* at, Parsing& parsing,
                             std::string_view* named) {
  char* text = argv[*at];
  *named = text;
  if (option.kind == Kind::flag) {
    take_flag(option.name, text, parsing);
    return {};
  }
  if (option.kind == Kind::value_in_word) {
    return take_value(option.name, option.value, text, parsing);
  }
  if (*at + 1 == argc) {
    return "needs a value for option";
  }
  const char* value = argv[++*at];
  // A value of its own word is named alone, but an empty one.
  *named = *value == '\0' ? std::string_view(text) : std::string_view(value);
  return take_value(option.name, value, text, parsing);
}

// The form that the options taken ask for, with `files` files at argv[1...].
ParsedOptions form_of(const Parsing& parsing, std::size_t files, char* argv[]) {
  ParsedOptions parsed;
  parsed.batch = parsing.batch;
  parsed.files = files;
  const bool plain = parsing.placements == 0 && !parsing.others;
  if (plain && (files == 2 || !parsing.options_ended)) {
    parsed.form = files == 2 ? Form::plain : Form::too_few;
    if (files > 2) {
      parsed.form = Form::too_many;
      parsed.operand = argv[3];
    }
    return parsed;
  }
  if (parsing.placements == 0) {
    return refused("needs one of --in-place, --suffix=SUFFIX and --target-directory=DIR");
  }
  if (parsing.placements > 1) {
    return refused("takes only one of --in-place, --suffix=SUFFIX and --target-directory=DIR, not also",
                   parsing.second);
  }
  if (parsed.batch.files0_from != nullptr && files > 0) {
    return refused("takes no file operand beside --files0-from, such as", argv[1]);
  }
  if (parsed.batch.files0_from == nullptr && files == 0) {
    return refused("was given no file");
  }
  parsed.form = Form::batch;
  return parsed;
}

}  // namespace

ParsedOptions parse_options(int argc, char* argv[]) {
  Parsing parsing;
  std::size_t files = 0;
  std::string_view problem;  // the first refusal
  std::string_view operand;
  for (int at = 1; at < argc; ++at) {
    char* text = argv[at];
    const std::string_view word = text;
    if (!parsing.options_ended && word == "--") {
      parsing.options_ended = true;
      continue;
    }
    const Word option = parsing.options_ended ? Word{} : classify(text);
    std::string_view refusal;
    std::string_view named = word;
    if (option.kind != Kind::none) {
      refusal = take_option(option, argc, argv, &at, parsing, &named);
    } else {
      refusal = !parsing.options_ended && files == 0 && word.starts_with("--") ? "has no option" : "";
      argv[1 + files++] = text;  // at or before `at`: a word already looked at
    }
    if (!refusal.empty() && problem.empty()) {
      problem = refusal;
      operand = named;
    }
  }
  if (parsing.answer != Form::plain) {
    ParsedOptions parsed;
    parsed.form = parsing.answer;
    return parsed;
  }
  if (!problem.empty()) {
    return refused(problem, operand);
  }
  return form_of(parsing, files, argv);
}

}  // namespace scenetrim
