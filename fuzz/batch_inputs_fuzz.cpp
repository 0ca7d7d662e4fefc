// Fuzzer of the batch's inputs that have a grammar, each against a plain
// model of its own written here:
//   - the options: an argv given to parse_options, and what the options'
//     grammar says of it (the options and their values, `--`, the one
//     placement, the refusals and the operand each names);
//   - the list of NUL-ended names: read through NameList from a pipe that a
//     thread writes in chunks whose sizes the input gives (so that names
//     cross the ends of reads everywhere), or from a memory file, against
//     the list split at its NULs (a name of PATH_MAX bytes or more reported
//     once by its first PATH_MAX - 1 bytes and passed, a last name without
//     its NUL still a name, an empty name handed out as empty);
//   - each name's places: its folder and last part, whether it stays below
//     a target directory, its copy's shown name and name in its folder for
//     each placement, and its temporary name.
//
// The input:
//   byte 0      flags: bit 0, the list from a memory file rather than a
//               pipe; the others seed has_group and the temporary names
//   byte 1      the count (0 to 15) of chunk-size bytes that follow; the
//               pipe is written in chunks of those sizes in turn
//   then        the argv's words, NUL-separated, up to the first 0x01 byte,
//               and the list; 0xff C H L in either stands for
//               (H * 256 + L) % 12288 bytes C, so that a short input makes
//               names and values of every length up to past PATH_MAX

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "name_list.h"
#include "options.h"
#include "places.h"

namespace {

using scenetrim::Placement;
using scenetrim::ProgressShown;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "batch_inputs_fuzz: %s\n", what);
  std::abort();
}

void show(const char* label, std::string_view bytes) {
  std::fprintf(stderr, "%s (%zu bytes): '", label, bytes.size());
  for (const char c : bytes.substr(0, 300)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      std::fputc(byte, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", byte);
    }
  }
  std::fprintf(stderr, "%s'\n", bytes.size() > 300 ? "..." : "");
}

// --- the input -------------------------------------------------------------

struct Input {
  std::uint8_t flags = 0;
  std::vector<std::size_t> chunks;  // the pipe's chunk sizes, in turn
  std::vector<std::string> words;   // argv[1...]
  std::string list;
};

constexpr std::size_t most_list = std::size_t{1} << 17;  // twice the list read ahead

std::size_t chunk_size(std::uint8_t byte) {
  if (byte < 128) {
    return std::size_t{1} + byte;  // 1 to 128
  }
  if (byte < 248) {
    return static_cast<std::size_t>(byte - 127) * 137;  // 137 to 16440, off the powers of two
  }
  return std::size_t{65536} >> (byte - 248);  // 512 to 64 KiB
}

Input read_input(std::string_view data) {
  Input input;
  input.flags = static_cast<std::uint8_t>(data[0]);
  const std::size_t count = data.size() > 1 ? static_cast<std::uint8_t>(data[1]) % 16 : 0;
  data.remove_prefix(std::min<std::size_t>(2, data.size()));
  for (std::size_t i = 0; i < count && !data.empty(); ++i) {
    input.chunks.push_back(chunk_size(static_cast<std::uint8_t>(data[0])));
    data.remove_prefix(1);
  }
  std::string body;
  for (std::size_t i = 0; i < data.size() && body.size() < most_list; ++i) {
    if (data[i] == '\xff' && i + 3 < data.size()) {
      const std::size_t run =
          (static_cast<std::uint8_t>(data[i + 2]) * std::size_t{256} + static_cast<std::uint8_t>(data[i + 3])) % 12288;
      body.append(run, data[i + 1]);
      i += 3;
    } else {
      body += data[i];
    }
  }
  std::string_view rest = body;
  const std::size_t mark = rest.find('\x01');
  std::string_view words = rest.substr(0, mark);
  rest = mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1);
  while (!words.empty()) {
    const std::size_t nul = words.find('\0');
    input.words.emplace_back(words.substr(0, nul));
    words = nul == std::string_view::npos ? std::string_view() : words.substr(nul + 1);
  }
  input.list = rest.substr(0, most_list);
  return input;
}

// --- the options' model ------------------------------------------------------

// Where a value lies: argv[word] + offset.
struct Value {
  int word = -1;
  std::size_t offset = 0;
};

struct ModelOptions {
  scenetrim::Form form = scenetrim::Form::plain;
  std::string problem;  // empty when taken
  int operand = -1;     // the argv word the problem names, or none
  Placement placement = Placement::none;
  Value suffix, target_directory, files0_from;
  unsigned jobs = 0;
  bool sync = true, follow_symlinks = false, allow_chown = false, dry_run = false;
  ProgressShown progress = ProgressShown::on_terminal;
  std::vector<int> files;  // the argv words that are files, in order
};

struct ModelState {
  ModelOptions model;
  int placements = 0;   // --in-place, --suffix and --target-directory
  int second = -1;      // the word of the second placement
  bool others = false;  // any other option of the batch
  bool ended = false;   // `--` given
  scenetrim::Form answer = scenetrim::Form::plain;
};

void count_placement(ModelState& state, int word) {
  if (++state.placements == 2) {
    state.second = word;
  }
}

// An option without a value: false when `key` is none.
bool model_flag(const std::string& key, int word, ModelState& state) {
  ModelOptions& model = state.model;
  if (key == "--in-place") {
    model.placement = Placement::in_place;
    count_placement(state, word);
    return true;
  }
  if (key == "--help" || key == "-h" || key == "--version") {
    if (state.answer == scenetrim::Form::plain) {
      state.answer = key == "--version" ? scenetrim::Form::version : scenetrim::Form::help;
    }
    return true;
  }
  if (key == "--no-sync") {
    model.sync = false;
  } else if (key == "--progress") {
    model.progress = ProgressShown::always;
  } else if (key == "--quiet") {
    model.progress = ProgressShown::never;
  } else if (key == "--follow-symlinks") {
    model.follow_symlinks = true;
  } else if (key == "--allow-chown") {
    model.allow_chown = true;
  } else if (key == "--dry-run" || key == "-n") {
    model.dry_run = true;
  } else {
    return false;
  }
  state.others = true;
  return true;
}

// A number of jobs: decimal digits alone, 1 to 1024; 0 when refused.
unsigned model_jobs(const std::string& value) {
  unsigned jobs = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') {
      return 0;
    }
    jobs = jobs * 10 + static_cast<unsigned>(c - '0');
    if (jobs > 1024) {
      return 0;
    }
  }
  return jobs;
}

// The option `key` given `value` (at `at`), from the word `word`: why it is
// refused, or nothing.
const char* model_value(const std::string& key, const std::string& value, Value at, int word, ModelState& state) {
  ModelOptions& model = state.model;
  if (key == "--suffix") {
    if (value.empty() || value.find('/') != std::string::npos) {
      return "takes a suffix that is not empty and holds no '/', not";
    }
    model.placement = Placement::suffix;
    model.suffix = at;
    count_placement(state, word);
    return nullptr;
  }
  if (value.empty()) {
    return "needs a value for option";
  }
  if (key == "--target-directory") {
    model.placement = Placement::target_directory;
    model.target_directory = at;
    count_placement(state, word);
    return nullptr;
  }
  state.others = true;
  if (key == "--files0-from") {
    model.files0_from = at;
    return nullptr;
  }
  model.jobs = model_jobs(value);
  return model.jobs == 0 ? "takes a number of jobs from 1 to 1024, not" : nullptr;
}

// What the words come to once read: the form, and its refusal.
void model_form(ModelState& state) {
  ModelOptions& model = state.model;
  const std::size_t files = model.files.size();
  if (state.answer != scenetrim::Form::plain) {
    model = ModelOptions();
    model.form = state.answer;
    return;
  }
  if (!model.problem.empty()) {
    model.form = scenetrim::Form::refused;
    return;
  }
  const auto refuse = [&](const char* problem, int operand = -1) {
    model.form = scenetrim::Form::refused;
    model.problem = problem;
    model.operand = operand;
  };
  if (state.placements == 0 && !state.others && (files == 2 || !state.ended)) {
    model.form = files == 2 ? scenetrim::Form::plain : files < 2 ? scenetrim::Form::too_few : scenetrim::Form::too_many;
    model.operand = files > 2 ? model.files[2] : -1;
  } else if (state.placements == 0) {
    refuse("needs one of --in-place, --suffix=SUFFIX and --target-directory=DIR");
  } else if (state.placements > 1) {
    refuse("takes only one of --in-place, --suffix=SUFFIX and --target-directory=DIR, not also", state.second);
  } else if (model.files0_from.word >= 0 && files > 0) {
    refuse("takes no file operand beside --files0-from, such as", model.files.front());
  } else if (model.files0_from.word < 0 && files == 0) {
    refuse("was given no file");
  } else {
    model.form = scenetrim::Form::batch;
  }
}

// The option's key of the word at argv[i] (the word itself when it is
// none), and where its value would be: in the word, or the next one.
std::pair<std::string, Value> model_key(const std::string& word, int i) {
  if (word.starts_with("-j") && word.size() > 2 && word.find_first_not_of("0123456789", 2) == std::string::npos) {
    return {"--jobs", {.word = i, .offset = 2}};
  }
  if (word == "-j") {
    return {"--jobs", {.word = i + 1, .offset = 0}};
  }
  if (const std::size_t equals = word.find('='); word.starts_with("--") && equals != std::string::npos) {
    return {word.substr(0, equals), {.word = i, .offset = equals + 1}};
  }
  return {word, {.word = i + 1, .offset = 0}};
}

// Takes the word argv[i]: the index of the last word it takes, its value's
// when that is the next one.
int model_word(const std::vector<std::string>& argv, int i, ModelState& state) {
  ModelOptions& model = state.model;
  const auto refuse = [&](const char* problem, int word) {
    if (model.problem.empty()) {
      model.problem = problem;
      model.operand = word;
    }
  };
  const std::string& word = argv[static_cast<std::size_t>(i)];
  if (state.ended) {
    model.files.push_back(i);
    return i;
  }
  if (word == "--") {
    state.ended = true;
    return i;
  }
  if (model_flag(word, i, state)) {
    return i;
  }
  const auto [key, at] = model_key(word, i);
  const bool next_word = at.word != i;
  if (key != "--suffix" && key != "--target-directory" && key != "--files0-from" && key != "--jobs") {
    if (model.files.empty() && word.starts_with("--")) {
      refuse("has no option", i);
    }
    model.files.push_back(i);
    return i;
  }
  if (next_word && static_cast<std::size_t>(i) + 1 == argv.size()) {
    refuse("needs a value for option", i);
    return i;
  }
  const std::string& value_word = argv[static_cast<std::size_t>(at.word)];
  if (const char* problem = model_value(key, value_word.substr(at.offset), at, i, state); problem != nullptr) {
    refuse(problem, next_word && !value_word.empty() ? at.word : i);
  }
  return next_word ? i + 1 : i;
}

// The manual's grammar: before `--`, each of the options' words is an
// option wherever it stands (a long option by its whole name, its value
// after '=' or as the next word, whatever that word is; -h, and -j with its
// value as the next word or digits in the word, -n); every other word is a
// file, but one that begins with "--" before the first file, which is
// refused. The first refusal in argv's order is said, naming the option's
// word, or its value when that is a word of its own and given; help and
// version answer whatever else is given. The batch takes exactly one
// placement; the plain form is two files after no option (or only `--`).
ModelOptions model_options(const std::vector<std::string>& argv) {
  ModelState state;
  const int argc = static_cast<int>(argv.size());
  for (int i = 1; i < argc; ++i) {
    i = model_word(argv, i, state);
  }
  model_form(state);
  return state.model;
}

const char* at_value(const std::vector<std::string>& words, Value value) {
  return value.word < 0 ? nullptr : words[static_cast<std::size_t>(value.word)].c_str() + value.offset;
}

void options_differ(const std::vector<std::string>& words, const char* what) {
  std::fprintf(stderr, "the options differ from the model: %s\n", what);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::fprintf(stderr, "argv[%zu] ", i);
    show("", words[i]);
  }
  std::abort();
}

// The options checked against the model. Returns the options parsed, or
// none when they were refused; `argv` must outlive them.
const scenetrim::BatchOptions* check_options(const std::vector<std::string>& words, std::vector<char*>& argv,
                                             scenetrim::ParsedOptions& parsed) {
  argv.clear();
  for (const std::string& word : words) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  parsed = scenetrim::parse_options(argc, argv.data());
  const ModelOptions model = model_options(words);
  if (parsed.problem != model.problem) {
    std::fprintf(stderr, "problem '%.*s', the model's '%s'\n", static_cast<int>(parsed.problem.size()),
                 parsed.problem.data(), model.problem.c_str());
    options_differ(words, "the refusal");
  }
  if (parsed.form != model.form) {
    options_differ(words, "the form");
  }
  const char* operand = model.operand < 0 ? nullptr : words[static_cast<std::size_t>(model.operand)].c_str();
  if (operand == nullptr ? !parsed.operand.empty()
                         : parsed.operand.data() != operand || parsed.operand.size() != std::strlen(operand)) {
    options_differ(words, "the operand named");
  }
  if (model.form != scenetrim::Form::batch && model.form != scenetrim::Form::plain) {
    return nullptr;
  }
  bool files_moved = parsed.files == model.files.size();
  for (std::size_t file = 0; files_moved && file < parsed.files; ++file) {
    files_moved = argv[1 + file] == words[static_cast<std::size_t>(model.files[file])].c_str();
  }
  if (!files_moved) {
    options_differ(words, "the files");
  }
  if (model.form == scenetrim::Form::plain) {
    return nullptr;
  }
  const scenetrim::BatchOptions& batch = parsed.batch;
  const char* suffix = at_value(words, model.suffix);
  const char* target = at_value(words, model.target_directory);
  if (batch.placement != model.placement || (model.placement == Placement::suffix && batch.suffix != suffix) ||
      (model.placement == Placement::target_directory && batch.target_directory != target)) {
    options_differ(words, "the placement");
  }
  if (batch.files0_from != at_value(words, model.files0_from)) {
    options_differ(words, "the list");
  }
  if (batch.jobs != model.jobs) {
    options_differ(words, "the jobs");
  }
  if (batch.sync != model.sync || batch.follow_symlinks != model.follow_symlinks ||
      batch.allow_chown != model.allow_chown || batch.progress != model.progress || batch.dry_run != model.dry_run) {
    options_differ(words, "a flag");
  }
  return &parsed.batch;
}

// --- the list's model --------------------------------------------------------

struct Event {
  bool too_long = false;  // reported by its start and passed
  std::string name;
  bool lines = false;  // the list told as ended by line feeds, and nothing of it handed out
  bool operator==(const Event&) const = default;
};

// The list split at its NULs.
std::vector<Event> model_list(std::string_view list) {
  std::vector<Event> events;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find('\0', start), list.size());
    const std::string_view name = list.substr(start, end - start);
    // The first name, ended by a line feed and the list's end, or too long
    // with a line feed in what is kept of it.
    const bool ended_by_a_feed = end == list.size() && name.ends_with('\n');
    if (start == 0 && (name.size() >= PATH_MAX ? name.substr(0, PATH_MAX - 1).find('\n') != std::string_view::npos
                                               : ended_by_a_feed)) {
      events.push_back({.too_long = false, .name = {}, .lines = true});
      break;
    }
    if (name.size() >= PATH_MAX) {
      events.push_back({.too_long = true, .name = std::string(name.substr(0, PATH_MAX - 1))});
    } else {
      events.push_back({.too_long = false, .name = std::string(name)});
    }
    start = end + 1;
  }
  return events;
}

// --- the list read through NameList ---------------------------------------

struct Reading {
  std::vector<Event> events;
  bool group = false;  // what the last next() was told
  bool failed = false;
};

struct ListHooks {
  static void name_too_long(void* context, const char* start) {
    static_cast<Reading*>(context)->events.push_back({.too_long = true, .name = start});
  }
  static void list_failed(void* context, int /*error_number*/) { static_cast<Reading*>(context)->failed = true; }
  static void lines_list(void* context) {
    static_cast<Reading*>(context)->events.push_back({.too_long = false, .name = {}, .lines = true});
  }
  static void before_wait(void* context) {
    if (!static_cast<Reading*>(context)->group) {
      fail("before_wait called for a job with no group");
    }
  }
  static bool stopping(void* /*context*/) { return false; }
};

int stop_descriptor() {
  static const int fd = [] {
    std::signal(SIGPIPE, SIG_IGN);  // the writer sees a reader that stopped early
    const int made = ::eventfd(0, EFD_CLOEXEC);
    if (made < 0) {
      fail("eventfd");
    }
    return made;
  }();
  return fd;
}

// Chunks of the sizes given, in turn, for so many chunks; the rest of the
// list goes in one, so that a long list of short chunks does not take a
// thread's hand-over for each.
constexpr std::size_t most_chunks = 64;

// Writes `list` to `fd` in chunks of the sizes given, each once the one
// before is read whole (or the reader is gone), so that the reads end where
// the chunks do; then closes it.
void write_chunks(int fd, std::string_view list, const std::vector<std::size_t>& chunks) {
  std::size_t turn = 0;
  bool reader_gone = false;
  while (!list.empty() && !reader_gone) {
    const std::size_t size =
        std::min(chunks.empty() || turn == most_chunks ? list.size() : chunks[turn % chunks.size()], list.size());
    ++turn;
    std::string_view chunk = list.substr(0, size);
    list.remove_prefix(size);
    while (!chunk.empty()) {
      const ssize_t put = ::write(fd, chunk.data(), chunk.size());
      if (put < 0) {
        reader_gone = true;
        break;
      }
      chunk.remove_prefix(static_cast<std::size_t>(put));
    }
    for (int left = 1; left > 0 && !reader_gone;) {
      pollfd end{.fd = fd, .events = 0, .revents = 0};
      reader_gone = ::poll(&end, 1, 0) > 0 && (end.revents & POLLERR) != 0;
      if (::ioctl(fd, FIONREAD, &left) != 0) {
        left = 0;
      }
      if (left > 0) {
        sched_yield();
      }
    }
  }
  ::close(fd);
}

std::vector<Event> read_list(const Input& input, Reading& reading) {
  std::array<int, 2> ends{-1, -1};
  std::thread writer;
  if ((input.flags & 1) != 0) {
    ends[0] = ::memfd_create("list", MFD_CLOEXEC);
    if (ends[0] < 0 ||
        ::write(ends[0], input.list.data(), input.list.size()) != static_cast<ssize_t>(input.list.size())) {
      fail("memory file");
    }
  } else {
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
      fail("pipe");
    }
    writer = std::thread(write_chunks, ends[1], std::string_view(input.list), std::cref(input.chunks));
  }
  {
    scenetrim::NameList names;
    names.set_stop(stop_descriptor());
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    if (!names.open_list(path.c_str())) {
      std::perror(path.c_str());
      fail("open_list");
    }
    ::close(ends[0]);
    const scenetrim::NameList::Hooks hooks{.name_too_long = ListHooks::name_too_long,
                                           .list_failed = ListHooks::list_failed,
                                           .lines_list = ListHooks::lines_list,
                                           .before_wait = ListHooks::before_wait,
                                           .stopping = ListHooks::stopping,
                                           .context = &reading};
    std::array<char, scenetrim::name_room> room{};
    std::uint8_t groups = input.flags;
    // Never more calls than the list has bytes, and one to end it.
    for (std::size_t call = 0; call <= input.list.size() + 1; ++call) {
      reading.group = (groups & 2) != 0;
      groups = static_cast<std::uint8_t>(groups >> 1 | groups << 7);
      const char* name = names.next(room, reading.group, hooks);
      if (name == nullptr) {
        break;
      }
      if (name != room.data()) {
        fail("a listed name not handed out in the room given");
      }
      reading.events.push_back({.too_long = false, .name = name});
    }
  }
  if (writer.joinable()) {
    writer.join();
  }
  return reading.events;
}

void check_list(const Input& input) {
  Reading reading;
  const std::vector<Event> actual = read_list(input, reading);
  const std::vector<Event> expected = model_list(input.list);
  if (reading.failed) {
    fail("reading the list failed");
  }
  if (actual == expected) {
    return;
  }
  std::fprintf(stderr, "the names differ from the model, list read from a %s\n",
               (input.flags & 1) != 0 ? "memory file" : "pipe");
  show("list", input.list);
  std::fprintf(stderr, "chunks:");
  for (const std::size_t chunk : input.chunks) {
    std::fprintf(stderr, " %zu", chunk);
  }
  std::fprintf(stderr, "\n");
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    if (i < actual.size() && i < expected.size() && actual[i] == expected[i]) {
      continue;
    }
    std::fprintf(stderr, "first difference at event %zu of %zu (the model has %zu)\n", i, actual.size(),
                 expected.size());
    if (i < actual.size()) {
      show(actual[i].too_long ? "NameList reported too long" : "NameList handed out", actual[i].name);
    }
    if (i < expected.size()) {
      show(expected[i].too_long ? "the model reports too long" : "the model hands out", expected[i].name);
    }
    break;
  }
  std::abort();
}

// --- the places' model -------------------------------------------------------

enum class Fate { empty, outside, no_leaf, too_long, copied };

struct Destination {
  Fate fate = Fate::copied;
  std::string shown;      // the copy's name as reports give it
  std::string copy_leaf;  // its name in its folder
};

Destination refused(Fate fate) {
  Destination destination;
  destination.fate = fate;
  return destination;
}

// A name's last part: what follows its last '/'.
std::string_view model_leaf(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Its folder: what comes before the last '/', the root for "/x", none
// without a '/'.
std::string_view model_folder(std::string_view name) {
  const std::size_t leaf = model_leaf(name).size();
  if (leaf == name.size()) {
    return {};
  }
  const std::size_t slash = name.size() - leaf - 1;
  return name.substr(0, slash == 0 ? 1 : slash);
}

// Relative, and no part of it is "..".
bool model_below(std::string_view name) {
  if (name.empty() || name[0] == '/') {
    return false;
  }
  for (std::size_t from = 0; from <= name.size();) {
    const std::size_t to = std::min(name.find('/', from), name.size());
    if (name.substr(from, to - from) == "..") {
      return false;
    }
    from = to + 1;
  }
  return true;
}

// What a name becomes for a placement, as the batch treats it before any
// file is opened: `before` is the target directory, `after` the suffix.
Destination model_destination(std::string_view name, Placement placement, std::string_view before,
                              std::string_view after) {
  if (name.empty()) {
    return refused(Fate::empty);
  }
  // Into another tree, a name goes without the '/' that begin it, as cp
  // --parents places it, unless a part of it is "..".
  const std::string_view placed = name.substr(std::min(name.find_first_not_of('/'), name.size()));
  if (placement == Placement::target_directory && !placed.empty() && !model_below(placed)) {
    return refused(Fate::outside);
  }
  const std::string_view leaf = model_leaf(name);
  if (leaf.empty()) {
    return refused(Fate::no_leaf);
  }
  std::string shown(before);
  if (!before.empty()) {
    shown += '/';
  }
  shown += placement == Placement::target_directory ? placed : name;
  shown += after;
  // The copy's shown name fits a name, a '/' and a suffix as long as a file
  // name; its name in its folder is a file name.
  if (shown.size() + 1 > PATH_MAX + 1 + NAME_MAX + 1 || leaf.size() + after.size() > NAME_MAX) {
    return refused(Fate::too_long);
  }
  std::string copy_leaf(leaf);
  copy_leaf.append(after);
  return {.fate = Fate::copied, .shown = shown, .copy_leaf = copy_leaf};
}

void places_differ(std::string_view name, const char* what) {
  std::fprintf(stderr, "the places differ from the model: %s\n", what);
  show("name", name);
  std::abort();
}

void check_temporary(std::string_view copy_leaf, std::uint64_t& random) {
  std::array<char, scenetrim::temporary_room> room{};
  const std::uint64_t before = random;
  const std::string_view made = scenetrim::temporary_name(room, copy_leaf, random);
  std::string kept(".");
  kept.append(copy_leaf.substr(0, 200));
  kept.append(".scenetrim-");
  bool letters = made.size() == kept.size() + 6 && made.substr(0, kept.size()) == kept;
  for (std::size_t i = kept.size(); letters && i < made.size(); ++i) {
    const char c = made[i];
    letters = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }
  if (!letters || made.size() > NAME_MAX || made.data() != room.data() || room[made.size()] != '\0' || random == 0 ||
      random == before) {
    show("temporary name", made);
    places_differ(copy_leaf, "the temporary name");
  }
}

void check_placement(std::string_view name, scenetrim::Split split, Placement placement, std::string_view before,
                     std::string_view after, std::uint64_t& random);

// `at_limits`: also with a suffix and a target directory that bring the
// copy's names to their limits.
void check_places(std::string_view name, const scenetrim::BatchOptions* options, bool at_limits,
                  std::uint64_t& random) {
  const scenetrim::Split split = scenetrim::split_name(name);
  if (split.folder != model_folder(name) || split.leaf != model_leaf(name) ||
      (!split.folder.empty() && split.folder.data() != name.data()) ||
      split.leaf.data() + split.leaf.size() != name.data() + name.size()) {
    places_differ(name, "the folder and last part");
  }
  if (scenetrim::stays_below(name) != model_below(name)) {
    places_differ(name, "staying below");
  }
  // The suffix and the target directory of the options when they name one.
  const std::string_view suffix =
      options != nullptr && options->placement == Placement::suffix ? options->suffix : ".trim";
  const std::string_view target =
      options != nullptr && options->placement == Placement::target_directory ? options->target_directory : "converted";
  for (const Placement placement : {Placement::in_place, Placement::suffix, Placement::target_directory}) {
    check_placement(name, split, placement, placement == Placement::target_directory ? target : "",
                    placement == Placement::suffix ? suffix : "", random);
  }
  // The limits met at every side: a suffix that makes the copy's name in
  // its folder one byte short of a file name's longest, as long, or one
  // past; a target directory that does the same to the shown name.
  if (!at_limits || split.leaf.empty() || !model_below(name)) {
    return;
  }
  for (std::size_t longer = 0; longer < 3; ++longer) {
    if (NAME_MAX - 1 + longer > split.leaf.size()) {
      const std::string long_suffix(NAME_MAX + longer - 1 - split.leaf.size(), 's');
      check_placement(name, split, Placement::suffix, "", long_suffix, random);
    }
    const std::string long_target(scenetrim::shown_room + longer - 3 - name.size(), 't');
    check_placement(name, split, Placement::target_directory, long_target, "", random);
  }
}

// One placement of a name: `before` is the target directory, `after` the
// suffix.
void check_placement(std::string_view name, scenetrim::Split split, Placement placement, std::string_view before,
                     std::string_view after, std::uint64_t& random) {
  static std::array<char, scenetrim::shown_room> room{};
  const Destination expected = model_destination(name, placement, before, after);
  // The program's way, in convert_file's order.
  Fate fate = Fate::copied;
  room[0] = '\0';
  std::size_t leaf_at = 0;
  if (name.empty()) {
    fate = Fate::empty;
  }
  std::string_view placed = name;
  if (fate == Fate::copied && placement == Placement::target_directory && !scenetrim::placed_below(name, &placed)) {
    fate = Fate::outside;
  } else if (fate == Fate::copied && split.leaf.empty()) {
    fate = Fate::no_leaf;
  } else if (fate == Fate::copied && !scenetrim::shown_copy_name(room, before, placed, split.leaf, after, &leaf_at)) {
    fate = Fate::too_long;
  }
  if (fate != expected.fate) {
    std::fprintf(stderr, "placement %d: fate %d, the model's %d\n", static_cast<int>(placement), static_cast<int>(fate),
                 static_cast<int>(expected.fate));
    places_differ(name, "what becomes of the name");
  }
  if (fate != Fate::copied) {
    return;
  }
  const std::string_view shown = room.data();
  if (shown != expected.shown || leaf_at > shown.size() || shown.substr(leaf_at) != expected.copy_leaf) {
    std::fprintf(stderr, "placement %d, leaf at %zu\n", static_cast<int>(placement), leaf_at);
    show("shown", shown);
    show("the model's", expected.shown);
    places_differ(name, "the copy's names");
  }
  check_temporary(expected.copy_leaf, random);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Input input = read_input({reinterpret_cast<const char*>(data), size});
  // The options, and the batch's when they ask for it.
  std::vector<std::string> words{"scenetrim"};
  words.insert(words.end(), input.words.begin(), input.words.end());
  std::vector<char*> argv;
  scenetrim::ParsedOptions parsed;
  const scenetrim::BatchOptions* options = check_options(words, argv, parsed);
  check_list(input);
  std::uint64_t random = 0x9e3779b97f4a7c15U ^ input.flags;
  // The names at the limits: the first few of each list, which a short
  // input can make of any length.
  std::size_t at_limits = 16;
  for (const Event& event : model_list(input.list)) {
    if (!event.too_long) {
      check_places(event.name, options, at_limits > 0, random);
      at_limits -= at_limits > 0 ? 1 : 0;
    }
  }
  return 0;
}
