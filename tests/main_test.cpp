// Runs the built scenetrim binary the way a user does and checks its output
// file, standard error, standard output and status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/scene_model.h"
#include "built_paths.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view header = "0xdb0ace00 21   # header\n";

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct Options {
  std::optional<rlim_t> file_size{};  // RLIMIT_FSIZE: writes past it fail with EFBIG
  std::vector<std::pair<std::string, std::string>> environment{};
  int stdin_fd = -1;                   // standard input, or -1: the test's own
  int stdout_fd = -1;                  // standard output, or -1: a file the run's outcome holds
  int stderr_fd = -1;                  // standard error, or -1: a file the run's outcome holds
  bool sigpipe_ignored = false;        // as a shell run under `trap '' PIPE` leaves it
  std::vector<int> closed{};           // standard descriptors closed before the program starts
  int dev_null_at = -1;                // a descriptor above 2 left open on /dev/null, as `10>/dev/null` leaves it
  std::optional<rlim_t> open_files{};  // RLIMIT_NOFILE, soft and hard: the descriptors the program may have
};

// In the child: the descriptors the program is to start with, as `options`
// says, and nothing of the test's own, so that the input is opened as
// descriptor 3 (or the first free one).
void leave_descriptors(const Options& options) {
  if (options.dev_null_at > 2) {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, options.dev_null_at) < 0) {
      _exit(126);
    }
  }
  for (const int fd : options.closed) {
    close(fd);
  }
  if (options.dev_null_at > 2) {
    close_range(3, static_cast<unsigned>(options.dev_null_at) - 1, 0);
    close_range(static_cast<unsigned>(options.dev_null_at) + 1, ~0U, 0);
  } else {
    close_range(3, ~0U, 0);
  }
}

// Runs the binary in `dir` with `args` after argv[0] = `name`.
Outcome run(const fs::path& dir, const std::string& name, const std::vector<std::string>& args,
            const Options& options = {}) {
  const fs::path out_path = dir / ".stdout";
  const fs::path err_path = dir / ".stderr";
  std::vector<std::string> words = {name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string program(scenetrim_binary);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(options.stdout_fd >= 0 ? options.stdout_fd : out_fd, 1);
    dup2(options.stderr_fd >= 0 ? options.stderr_fd : err_fd, 2);
    if (options.stdin_fd >= 0) {
      dup2(options.stdin_fd, 0);
    }
    if (chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    if (options.file_size) {
      const rlimit limit{*options.file_size, *options.file_size};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, SIG_IGN);
    }
    if (options.sigpipe_ignored) {
      std::signal(SIGPIPE, SIG_IGN);
    }
    for (const auto& [name, value] : options.environment) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    alarm(60);  // a hang fails the test instead of stalling the suite
    leave_descriptors(options);
    if (options.open_files) {
      const rlimit limit{*options.open_files, *options.open_files};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  Outcome result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

class Command : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "scenetrim-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  Outcome scenetrim(const std::vector<std::string>& args, const Options& options = {}) {
    return run(dir, "scenetrim", args, options);
  }

  fs::path dir;
};

const std::string scene = std::string("old header\n") + "1\n" +
                          "#---------------------- GeoSet 1\n"
                          "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq\ndropped\nkept\n";
const std::string rewritten = std::string(header) + "1\n" +
                              "#---------------------- GeoSet 1\n"
                              "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq\nkept\n";

std::string open_error(const std::string& path, const std::string& reason) {
  return "ERROR: scenetrim could not open file '" + path + "'\n" + path + ": " + reason + "\n";
}
std::string create_error(const std::string& path, const std::string& reason) {
  return "ERROR: scenetrim could not create file '" + path + "'\n" + path + ": " + reason + "\n";
}
std::string same_file_error(const std::string& in, const std::string& out) {
  return "ERROR: scenetrim input file '" + in + "' and output file '" + out + "' are the same file\n";
}

// One row a case: the files made first, the operands, what must come out.
struct Row {
  std::string name;
  void (*setup)(const fs::path&);
  std::vector<std::string> args;
  std::string err;
  int status;
  std::optional<std::string> output;  // the contents of "out", or nullopt: no such file
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// What a row makes in its folder before the run.
void nothing(const fs::path& /*dir*/) {}
void scene_in(const fs::path& dir) { write_file(dir / "in", scene); }
void old_out(const fs::path& dir) { write_file(dir / "out", "old contents\n"); }
// Old contents longer than the rewrite, so that an output left untruncated
// keeps a tail of them.
void scene_in_and_old_out(const fs::path& dir) {
  scene_in(dir);
  write_file(dir / "out", std::string(3 * rewritten.size(), 'o'));
}
void empty_in(const fs::path& dir) { write_file(dir / "in", ""); }
void scene_in_dash(const fs::path& dir) { write_file(dir / "-in", scene); }
void directory_sub(const fs::path& dir) { fs::create_directory(dir / "sub"); }
void scene_in_and_directory_out(const fs::path& dir) {
  scene_in(dir);
  fs::create_directory(dir / "out");
}
void scene_in_and_symlink(const fs::path& dir) {
  scene_in(dir);
  fs::create_symlink("in", dir / "link");
}
void scene_in_and_hard_link(const fs::path& dir) {
  scene_in(dir);
  fs::create_hard_link(dir / "in", dir / "link");
}

const std::string usage = "Usage: scenetrim infile outfile\n\n";
const std::string enoent = "No such file or directory";
const std::string full = "ERROR: scenetrim could not write file '/dev/full'\n/dev/full: No space left on device\n";
const std::optional<std::string> none;  // no file "out" afterwards

std::string extra(const std::string& operand) {
  return "ERROR: scenetrim takes two operands; extra operand '" + operand + "'\n";
}

std::vector<Row> rows() {
  // clang-format off
  return {
      {"rewrites_the_scene",                  scene_in,                   {"in", "out"},        "",                                  0,   rewritten},
      {"truncates_an_existing_output",        scene_in_and_old_out,       {"in", "out"},        "",                                  0,   rewritten},
      {"empty_input_gives_empty_output",      empty_in,                   {"in", "out"},        "",                                  0,   ""},
      {"extra_operands_are_refused",          scene_in,                   {"in", "out", "x", "-y"}, usage + extra("x"),              255, none},
      {"dash_operands_are_paths",             scene_in_dash,              {"-in", "out"},       "",                                  0,   rewritten},
      {"device_to_device",                    nothing,                    {"/dev/null", "/dev/null"}, "",                            0,   none},
      {"no_operands",                         scene_in,                   {},                   usage,                               255, none},
      {"one_operand",                         scene_in,                   {"in"},               usage,                               255, none},
      {"missing_input_leaves_output_alone",   old_out,                    {"missing", "out"},   open_error("missing", enoent),       255, "old contents\n"},
      {"missing_input_creates_no_output",     nothing,                    {"missing", "out"},   open_error("missing", enoent),       255, none},
      {"lone_dash_is_a_path",                 nothing,                    {"-", "out"},         open_error("-", enoent),             255, none},
      {"empty_input_path",                    nothing,                    {"", "out"},          "ERROR: scenetrim could not open file ''\n" + enoent + "\n", 255, none},
      {"input_under_a_regular_file",          scene_in,                   {"in/x", "out"},      open_error("in/x", "Not a directory"), 255, none},
      {"directory_input",                     directory_sub,              {"sub", "out"},       open_error("sub", "Is a directory"), 255, none},
      {"output_in_a_missing_directory",       scene_in,                   {"in", "nowhere/out"}, create_error("nowhere/out", enoent), 255, none},
      {"output_under_a_regular_file",         scene_in,                   {"in", "in/out"},     create_error("in/out", "Not a directory"), 255, none},
      {"output_is_a_directory",               scene_in_and_directory_out, {"in", "out"},        create_error("out", "Is a directory"), 255, none},
      {"same_path",                           scene_in,                   {"in", "in"},         same_file_error("in", "in"),         255, none},
      {"same_file_spelled_otherwise",         scene_in,                   {"in", "./in"},       same_file_error("in", "./in"),       255, none},
      {"same_file_through_a_symlink",         scene_in_and_symlink,       {"in", "link"},       same_file_error("in", "link"),       255, none},
      {"same_file_through_a_hard_link",       scene_in_and_hard_link,     {"link", "in"},       same_file_error("link", "in"),       255, none},
      {"output_on_a_full_device",             scene_in,                   {"in", "/dev/full"},  full,                                255, none},
      {"endless_first_line_to_a_full_device", nothing,                    {"/dev/zero", "/dev/full"}, full,                          255, none},
      {"input_that_cannot_be_read",           nothing,                    {"/proc/self/mem", "out"},
       "ERROR: scenetrim could not read file '/proc/self/mem'\n/proc/self/mem: Input/output error\n",                               255, none},
  };
  // clang-format on
}

class CommandRow : public Command, public testing::WithParamInterface<Row> {};

TEST_P(CommandRow, Behaves) {
  const Row& row = GetParam();
  row.setup(dir);
  const std::string input_before = fs::exists(dir / "in") ? read_file(dir / "in") : "";
  const Outcome result = scenetrim(row.args);
  EXPECT_EQ(result.err, row.err);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, row.status);
  if (row.output) {
    EXPECT_EQ(read_file(dir / "out"), *row.output);
  } else {
    EXPECT_FALSE(fs::is_regular_file(dir / "out"));
  }
  if (fs::is_regular_file(dir / "in")) {
    EXPECT_EQ(read_file(dir / "in"), input_before) << "the input changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandRow, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST_F(Command, UsageShowsTheInvocationName) {
  const Outcome result = run(dir, "./bin/trim", {});
  EXPECT_EQ(result.err, "Usage: ./bin/trim infile outfile\n\n");
  EXPECT_EQ(result.status, 255);
}

// A batch that cannot start names no file, and touches none: four
// descriptors leave the loader the one it needs for the C library, and the
// batch its stop's descriptor but not the pipe its jobs end through.
TEST_F(Command, BatchThatCannotStartSaysWhy) {
  write_file(dir / "a", scene);
  Options options;
  options.open_files = 4;
  // LeakSanitizer's check at the end needs a descriptor of its own.
  options.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const Outcome result = scenetrim({"--suffix=.new", "a"}, options);
  EXPECT_EQ(result.err, "ERROR: scenetrim could not start the batch: Too many open files\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_FALSE(fs::exists(dir / "a.new"));
  EXPECT_EQ(read_file(dir / "a"), scene);
}

std::string big_scene(std::size_t size = 6 << 20) {
  std::string scene = "old header\n";
  for (int record = 0; scene.size() < size; ++record) {
    scene += record % 3 == 0 ? "#---------------------- Texture " : "#---------------------- GeoSet ";
    scene += std::to_string(record) + "\n";
    for (int line = 0; line < 15 + record % 40; ++line) {
      scene += std::to_string(record) + " " + std::to_string(line) +
               (line % 4 == 0 ? " 0.25   # c\xc3\xb4t\xc3\xa9 \xc3\x8a\n" : " 0.25\n");
    }
  }
  return scene;
}

// The size from which a regular file gets the writing thread, which writes
// each block while the next one is read and rewritten (block_io.h); stated
// here again, so that a slip in the program's moves it away from this one.
constexpr std::size_t writing_thread_from = std::size_t{16} << 20;

// A file that fails part-way, through a preloaded wrapper of open, read and
// write; `kind` says how (tests/fault_shim.cpp).
Options fault_after(const fs::path& path, long long bytes, const std::string& kind = "eio") {
  return Options{std::nullopt,
                 {{"LD_PRELOAD", std::string(fault_shim_library)},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                  {"SCENETRIM_FAULT_PATH", path.string()},
                  {"SCENETRIM_FAULT_AFTER", std::to_string(bytes)},
                  {"SCENETRIM_FAULT_KIND", kind}}};
}

// A write fails midway, in turn or on the writing thread: the output's
// failure is told, once, and the output is a prefix of the rewrite. The
// shim tells of any write after the failure, and the failing write takes
// 20 ms, so that the next block is given to the writing thread before it
// fails: the thread must not write that one.
TEST_F(Command, WriteFailureMidwayStopsAtOnce) {
  for (const std::size_t size : {std::size_t{6} << 20, writing_thread_from + (4 << 20)}) {
    const std::string scene = big_scene(size);
    write_file(dir / "in", scene);
    for (const long long writable : {3000000LL, 5000000LL}) {
      Options options = fault_after("out", writable);
      options.environment.emplace_back("SCENETRIM_FAULT_DELAY", "20000");
      const Outcome result = scenetrim({"in", "out"}, options);
      EXPECT_EQ(result.err, "ERROR: scenetrim could not write file 'out'\nout: Input/output error\n")
          << size << " bytes, failing after " << writable;
      EXPECT_EQ(result.status, 255);
      const std::string written = read_file(dir / "out");
      const std::string expected = scene_model::rewrite(scene);
      EXPECT_GT(written.size(), static_cast<std::size_t>(writable) / 2);  // several writes went through
      EXPECT_LE(written.size(), static_cast<std::size_t>(writable));
      EXPECT_TRUE(written == expected.substr(0, written.size())) << size << " bytes: not a prefix of the rewrite";
    }
  }
}

// Everyday calls and slips, each with every file of its folder before and
// after: what a glob, swapped operands, a re-run, a redirection, closed
// descriptors or an output that takes nothing do to the user's files.

using Files = std::map<std::string, std::string>;  // name in the folder, bytes
const std::string fifo_mark = "<fifo>";            // in Files: a FIFO
const std::string directory_mark = "<directory>";  // in Files: a directory
const std::string link_mark = "<link to>";         // in Files: a symbolic link to what follows
// In the Files after a run: a proper prefix (some bytes, not all) of what follows.
const std::string prefix_mark = "<prefix of>";

struct Call {
  std::string name{};
  Files before{};
  std::vector<std::vector<std::string>> runs{};  // the operands of each run, in turn
  std::vector<int> statuses{};                   // of each run
  std::string err{};                             // all the runs' standard error
  Files after{};
  std::string out{};                        // standard output, when it is the test's own
  std::string stdout_file{};                // or a file (in the folder, or an absolute path) it is redirected to
  bool append = false;                      // as >> redirects it, or else as >
  std::optional<int> stdout_flags{};        // or opened with these flags, as 1<> or 1< open it
  bool stdout_reader_gone = false;          // or a pipe whose reader is gone, SIGPIPE ignored
  std::string stderr_file{};                // standard error appended to this file in the folder
  std::string written_first{};              // written to that standard output before the runs
  std::optional<std::string> stdin_pipe{};  // standard input: a pipe holding these bytes, then its end
  std::vector<int> closed{};                // standard descriptors closed in each run
  Options faults{};                         // the fault shim, or nothing
  int dev_null_at = -1;                     // a descriptor above 2 of the caller's, open on /dev/null
};

void PrintTo(const Call& call, std::ostream* os) { *os << call.name; }

Files files_in(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".")) {  // the test's own captures
      files[name] = entry.is_symlink()     ? link_mark + fs::read_symlink(entry.path()).string()
                    : entry.is_fifo()      ? fifo_mark
                    : entry.is_directory() ? directory_mark
                                           : read_file(entry.path());
    }
  }
  return files;
}

// A scene and its rewrite, and a second pair.
const std::string scene_b = "second header\r\nb1\r\n";
const std::string rewritten_b = std::string(header) + "b1\r\n";

std::string converted(const std::string& path) {
  return "ERROR: scenetrim input file '" + path + "' is already converted\n";
}
std::string write_error(const std::string& path, const std::string& reason) {
  return "ERROR: scenetrim could not write file '" + path + "'\n" + path + ": " + reason + "\n";
}
std::string read_error(const std::string& path, const std::string& reason = "Input/output error") {
  return "ERROR: scenetrim could not read file '" + path + "'\n" + path + ": " + reason + "\n";
}
// The fault shim replaces `name` with a symbolic link to `target` as soon as
// the program has opened `at`.
Options swap_on_opening(const std::string& at, const std::string& name, const std::string& target) {
  return Options{std::nullopt,
                 {{"LD_PRELOAD", std::string(fault_shim_library)},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                  {"SCENETRIM_SWAP_AT", at},
                  {"SCENETRIM_SWAP_NAME", name},
                  {"SCENETRIM_SWAP_TARGET", target}}};
}
// Every read or write of `path` after `bytes` fails with `error_number`.
Options failing_with(const fs::path& path, long long bytes, int error_number) {
  Options options = fault_after(path, bytes);
  options.environment.emplace_back("SCENETRIM_FAULT_ERRNO", std::to_string(error_number));
  return options;
}
const std::string help_text =
    "Usage: scenetrim infile outfile\n"
    "       scenetrim --in-place | --suffix=SUFFIX | --target-directory=DIR [OPTION]... [--] FILE...\n"
    "Writes to outfile a copy of the scene file infile, its first line replaced by\n"
    "the header line \"0xdb0ace00 21   # header\" and one line left out after each\n"
    "GeoSet and Texture record banner. An input that begins with that header line\n"
    "is converted already and refused. In the second form it converts many files\n"
    "in one run: in place, each beside its file, or into another tree.\n"
    "\n"
    "Where the copies go, one of:\n"
    "      --in-place              replace each file with its copy\n"
    "      --suffix=SUFFIX         write each copy beside its file, SUFFIX appended\n"
    "      --target-directory=DIR  write each copy under DIR at its file's path\n"
    "Options of the batch:\n"
    "      --files0-from=LIST      read NUL-ended names from LIST (-: standard input)\n"
    "  -j, --jobs=N                convert N files at a time (default: processors)\n"
    "  -n, --dry-run               say what each file would get, and write nothing\n"
    "      --no-sync               do not flush the copies to the disk\n"
    "      --progress              show the progress and summary also off a terminal\n"
    "      --quiet                 never show them\n"
    "      --follow-symlinks       follow the symbolic links in the files' names\n"
    "      --allow-chown           in place, let a copy change owner where it must\n"
    "  -h, --help                  print this help and exit\n"
    "      --version               print the version and exit\n"
    "\n"
    "Options may come before, between or after the files; -- ends them. A value may\n"
    "also be the next word: --jobs 4, -j 4.\n"
    "`man scenetrim` tells the rest.\n";
std::string lines_list(const std::string& list) {
  return "ERROR: scenetrim list '" + list +
         "' has names ended by line feeds, not NUL bytes: make it with find -print0\n";
}
// 300 names of 20 bytes, each ended by a line feed: longer than a path.
const std::string many_lines = [] {
  std::string list;
  for (int name = 0; name < 300; ++name) {
    list += "./scenes/obj" + std::to_string(1000 + name) + ".scene\n";
  }
  return list;
}();
// The files a dry run is tried on: one to convert, one converted already,
// an empty one, a link, one whose copy beside it is there, a name with a
// line feed.
const Files dry_run_tree = {{"a.scene", scene},         {"done.scene", rewritten},
                            {"empty.scene", ""},        {"b.scene", scene_b},
                            {"b.scene.t", rewritten_b}, {"link.scene", link_mark + "a.scene"},
                            {"new\nline.scene", scene}};
// The refusal of a command line of the batch, after the usage message.
std::string batch_refusal(const std::string& problem) {
  return "Usage: scenetrim infile outfile\n"
         "       scenetrim --in-place | --suffix=SUFFIX | --target-directory=DIR [OPTION]... [--] FILE...\n\n"
         "ERROR: scenetrim " +
         problem + "\n";
}
const std::string old = "old contents\n";
const std::string long_old(3 * rewritten.size(), 'o');  // longer than the rewrite
Options with_file_size(Options options, rlim_t limit) {
  options.file_size = limit;
  return options;
}
const std::string head(header.substr(0, header.size() - 1));  // the header line without its feed

std::vector<Call> calls() {
  // Large enough for several blocks, so that a failure comes after some writes.
  const std::string big = big_scene(std::size_t{3} << 20);
  const std::string big_rewritten = scene_model::rewrite(big);
  std::vector<Call> calls = {
      {.name = "glob_of_three_files_is_refused",
       .before = {{"a.scene", scene}, {"b.scene", scene_b}, {"c.scene", scene}},
       .runs = {{"a.scene", "b.scene", "c.scene"}},
       .statuses = {255},
       .err = usage + extra("c.scene"),
       .after = {{"a.scene", scene}, {"b.scene", scene_b}, {"c.scene", scene}}},
      {.name = "glob_of_four_files_is_refused",
       .before = {{"a", scene}, {"b", scene_b}, {"c", scene}, {"d", scene_b}},
       .runs = {{"a", "b", "c", "d"}},
       .statuses = {255},
       .err = usage + extra("c"),
       .after = {{"a", scene}, {"b", scene_b}, {"c", scene}, {"d", scene_b}}},
      {.name = "swapped_operands_on_a_converted_output",
       .before = {{"ship.scene", scene}, {"ship.trimmed.scene", rewritten}},
       .runs = {{"ship.trimmed.scene", "ship.scene"}},
       .statuses = {255},
       .err = converted("ship.trimmed.scene"),
       .after = {{"ship.scene", scene}, {"ship.trimmed.scene", rewritten}}},
      {.name = "batch_over_its_own_outputs",
       .before = {{"ship.scene", scene}},
       .runs = {{"ship.scene", "ship.trimmed.scene"}, {"ship.trimmed.scene", "ship.trimmed.scene.trimmed"}},
       .statuses = {0, 255},
       .err = converted("ship.trimmed.scene"),
       .after = {{"ship.scene", scene}, {"ship.trimmed.scene", rewritten}}},
      {.name = "header_ended_by_a_feed_is_refused",
       .before = {{"in", head + "\n1\n"}, {"out", old}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = converted("in"),
       .after = {{"in", head + "\n1\n"}, {"out", old}}},
      {.name = "header_ended_by_crlf_is_refused",
       .before = {{"in", head + "\r\n1\r\n"}, {"out", old}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = converted("in"),
       .after = {{"in", head + "\r\n1\r\n"}, {"out", old}}},
      {.name = "header_ended_by_the_input_end_is_refused",
       .before = {{"in", head}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = converted("in"),
       .after = {{"in", head}}},
      {.name = "header_from_a_pipe_is_refused",
       .before = {{"out", old}},
       .runs = {{"/dev/stdin", "out"}},
       .statuses = {255},
       .err = converted("/dev/stdin"),
       .after = {{"out", old}},
       .stdin_pipe = head + "\n1\n"},
      {.name = "pipe_input_loses_no_byte",
       .runs = {{"/dev/stdin", "out"}},
       .statuses = {0},
       .after = {{"out", rewritten}},
       .stdin_pipe = scene},
      {.name = "pipe_input_that_ends_inside_the_header",
       .runs = {{"/dev/stdin", "out"}},
       .statuses = {0},
       .after = {{"out", std::string(header)}},
       .stdin_pipe = head.substr(0, 10)},
      {.name = "append_to_standard_output",
       .before = {{"in", scene}, {"log", "earlier\n"}},
       .runs = {{"in", "/dev/stdout"}},
       .statuses = {0},
       .after = {{"in", scene}, {"log", "earlier\n" + rewritten}},
       .stdout_file = "log",
       .append = true},
      {.name = "standard_output_after_a_write",
       .before = {{"in", scene}},
       .runs = {{"in", "/dev/fd/1"}},
       .statuses = {0},
       .after = {{"in", scene}, {"f", "title\n" + rewritten}},
       .stdout_file = "f",
       .written_first = "title\n"},
      {.name = "loop_of_runs_into_one_redirection",
       .before = {{"a", scene}, {"b", scene_b}},
       .runs = {{"a", "/dev/stdout"}, {"b", "/proc/self/fd/1"}},
       .statuses = {0, 0},
       .after = {{"a", scene}, {"b", scene_b}, {"all", rewritten + rewritten_b}},
       .stdout_file = "all"},
      {.name = "output_path_of_the_redirected_file",
       .before = {{"in", scene}, {"log", "earlier\n"}},
       .runs = {{"in", "log"}},
       .statuses = {0},
       .after = {{"in", scene}, {"log", "earlier\n" + rewritten}},
       .stdout_file = "log",
       .append = true},
      {.name = "input_redirected_to_is_refused",
       .before = {{"f", scene}},
       .runs = {{"f", "/dev/stdout"}},
       .statuses = {255},
       .err = same_file_error("f", "/dev/stdout"),
       .after = {{"f", scene}},
       .stdout_file = "f",
       .append = true},
      {.name = "standard_descriptors_closed",
       .before = {{"in", scene}},
       .runs = {{"in", "out"}},
       .statuses = {0},
       .after = {{"in", scene}, {"out", rewritten}},
       .closed = {0, 1, 2}},
      {.name = "version_with_standard_output_closed", .runs = {{"--version"}}, .statuses = {0}, .closed = {1}},
      {.name = "failed_write_with_standard_error_closed",
       .before = {{"in", big}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .after = {{"in", big}, {"out", prefix_mark + big_rewritten}},
       .closed = {0, 2},
       .faults = fault_after("out", 1500000)},
      {.name = "write_that_takes_nothing",
       .before = {{"in", scene}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = write_error("out", "No space left on device"),
       .after = {{"in", scene}, {"out", ""}},
       .faults = fault_after("out", 0, "zero")},
      {.name = "write_that_takes_nothing_midway",
       .before = {{"in", big}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = write_error("out", "No space left on device"),
       .after = {{"in", big}, {"out", big_rewritten.substr(0, 1500000)}},
       .faults = fault_after("out", 1500000, "zero")},
      {.name = "short_writes_lose_nothing",
       .before = {{"in", big}},
       .runs = {{"in", "out"}},
       .statuses = {0},
       .after = {{"in", big}, {"out", big_rewritten}},
       .faults = fault_after("out", 4000, "short")},
      {.name = "failed_close_is_reported",
       .before = {{"in", scene}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = write_error("out", "Input/output error"),
       .after = {{"in", scene}, {"out", rewritten}},
       .faults = fault_after("out", 0, "close")},
      {.name = "failed_read_right_after_the_header_text",
       .before = {{"in", head + "\n1\n"}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = "ERROR: scenetrim could not read file 'in'\nin: Input/output error\n",
       .after = {{"in", head + "\n1\n"}},
       .faults = fault_after("in", static_cast<long long>(head.size()))},
      // The output, once opened, is refused when it is the input, whatever
      // path led there; nothing is emptied before.
      {.name = "output_through_the_input_descriptor",
       .before = {{"in", scene}},
       .runs = {{"in", "/dev/fd/3"}, {"in", "/proc/self/fd/3"}},
       .statuses = {255, 255},
       .err = same_file_error("in", "/dev/fd/3") + same_file_error("in", "/proc/self/fd/3"),
       .after = {{"in", scene}}},
      {.name = "pipe_output_through_the_input_descriptor",
       .runs = {{"/dev/stdin", "/dev/fd/3"}},
       .statuses = {255},
       .err = same_file_error("/dev/stdin", "/dev/fd/3"),
       .stdin_pipe = scene},
      {.name = "output_swapped_for_a_link_to_the_input",
       .before = {{"in", scene}, {"out", old}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = same_file_error("in", "out"),
       .after = {{"in", scene}, {"out", link_mark + "in"}},
       .faults = swap_on_opening("in", "out", "in")},
      {.name = "failed_first_read_leaves_the_output",
       .before = {{"out", old}},
       .runs = {{"/proc/self/mem", "out"}},
       .statuses = {255},
       .err = read_error("/proc/self/mem"),
       .after = {{"out", old}}},
      {.name = "failed_read_of_a_judged_start_is_rewritten",
       .before = {{"in", scene}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = read_error("in"),
       .after = {{"in", scene}, {"out", std::string(header)}},
       .faults = fault_after("in", 5)},
      // The first failure in time is the one told: a read, before the
      // writes of what it read.
      {.name = "failed_read_told_before_a_full_device",
       .before = {{"in", big}},
       .runs = {{"in", "/dev/full"}},
       .statuses = {255},
       .err = read_error("in"),
       .after = {{"in", big}},
       .faults = fault_after("in", 100000)},
      {.name = "failed_read_told_before_a_failed_create",
       .before = {{"in", scene}},
       .runs = {{"in", "nowhere/out"}},
       .statuses = {255},
       .err = read_error("in"),
       .after = {{"in", scene}},
       .faults = fault_after("in", 40)},
      {.name = "failed_read_told_before_the_file_size_limit",
       .before = {{"in", big}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = read_error("in"),
       .after = {{"in", big}, {"out", big_rewritten.substr(0, 900000)}},
       .faults = with_file_size(fault_after("in", 1000001), 900000)},
      {.name = "output_on_standard_error_is_appended",
       .before = {{"in", scene}, {"log", "earlier\n"}},
       .runs = {{"in", "/dev/stderr"}, {"in", "/proc/self/fd/2"}, {"in", "log"}},
       .statuses = {0, 0, 0},
       .after = {{"in", scene}, {"log", "earlier\n" + rewritten + rewritten + rewritten}},
       .stderr_file = "log"},
      // Standard error stays open for the report that follows the copy.
      {.name = "failed_read_with_the_output_on_standard_error",
       .before = {{"in", scene}, {"log", "earlier\n"}},
       .runs = {{"in", "/dev/stderr"}},
       .statuses = {255},
       .after = {{"in", scene},
                 {"log", "earlier\n" + scene_model::rewrite(std::string_view(scene).substr(0, 40)) + read_error("in")}},
       .stderr_file = "log",
       .faults = fault_after("in", 40)},
      {.name = "input_on_standard_error_is_refused",
       .before = {{"f", scene}},
       .runs = {{"f", "/dev/stderr"}},
       .statuses = {255},
       .after = {{"f", scene + same_file_error("f", "/dev/stderr")}},
       .stderr_file = "f"},
      {.name = "directory_open_on_standard_output",
       .before = {{"in", scene}, {"d", directory_mark}},
       .runs = {{"in", "d"}},
       .statuses = {255},
       .err = create_error("d", "Is a directory"),
       .after = {{"in", scene}, {"d", directory_mark}},
       .stdout_file = "d",
       .stdout_flags = O_RDONLY | O_DIRECTORY},
      // As cat does it there: written from the descriptor's offset, nothing emptied.
      {.name = "read_write_standard_output_keeps_a_longer_tail",
       .before = {{"in", scene}, {"out", long_old}},
       .runs = {{"in", "out"}},
       .statuses = {0},
       .after = {{"in", scene}, {"out", rewritten + long_old.substr(rewritten.size())}},
       .stdout_file = "out",
       .stdout_flags = O_RDWR},
      // Each failed write told with its own reason.
      {.name = "version_to_a_read_only_standard_output",
       .before = {{"f", old}},
       .runs = {{"--version"}},
       .statuses = {255},
       .err = write_error("/dev/stdout", "Bad file descriptor"),
       .after = {{"f", old}},
       .stdout_file = "f",
       .stdout_flags = O_RDONLY},
      {.name = "help_to_a_gone_reader",
       .runs = {{"--help"}},
       .statuses = {255},
       .err = write_error("/dev/stdout", "Broken pipe"),
       .stdout_reader_gone = true},
      {.name = "rewrite_to_a_gone_reader",
       .before = {{"in", scene}},
       .runs = {{"in", "/dev/stdout"}},
       .statuses = {255},
       .err = write_error("/dev/stdout", "Broken pipe"),
       .after = {{"in", scene}},
       .stdout_reader_gone = true},
      {.name = "write_to_a_read_only_file_system",
       .before = {{"in", scene}},
       .runs = {{"in", "out"}},
       .statuses = {255},
       .err = write_error("out", "Read-only file system"),
       .after = {{"in", scene}, {"out", ""}},
       .faults = failing_with("out", 0, EROFS)},
      {.name = "same_fifo_is_refused",
       .before = {{"fifo", fifo_mark}},
       .runs = {{"fifo", "./fifo"}},
       .statuses = {255},
       .err = same_file_error("fifo", "./fifo"),
       .after = {{"fifo", fifo_mark}}},
      {.name = "help", .runs = {{"--help"}}, .statuses = {0}, .out = help_text},
      {.name = "short_help", .runs = {{"-h"}}, .statuses = {0}, .out = help_text},
      {.name = "version", .runs = {{"--version"}}, .statuses = {0}, .out = "scenetrim 1.0.0\n"},
      {.name = "help_beside_a_file_is_answered",
       .before = {{"in", scene}},
       .runs = {{"in", "--help"}},
       .statuses = {0},
       .after = {{"in", scene}},
       .out = help_text},
      {.name = "help_after_dash_dash_is_a_path",
       .before = {{"in", scene}},
       .runs = {{"--", "--help", "in"}},
       .statuses = {255},
       .err = open_error("--help", enoent),
       .after = {{"in", scene}}},
      // An option word is an option wherever it stands: never an output.
      {.name = "placement_after_the_file_converts_it",
       .before = {{"a.scene", scene}},
       .runs = {{"a.scene", "--in-place"}},
       .statuses = {0},
       .after = {{"a.scene", rewritten}}},
      {.name = "batch_option_after_the_file_is_refused",
       .before = {{"a.scene", scene}},
       .runs = {{"a.scene", "--jobs=2"}, {"a.scene", "-j", "2"}},
       .statuses = {255, 255},
       .err = batch_refusal("needs one of --in-place, --suffix=SUFFIX and --target-directory=DIR") +
              batch_refusal("needs one of --in-place, --suffix=SUFFIX and --target-directory=DIR"),
       .after = {{"a.scene", scene}}},
      {.name = "option_word_after_dash_dash_is_an_output",
       .before = {{"a", scene}},
       .runs = {{"--", "a", "--in-place"}, {"a", "--", "-j"}},
       .statuses = {0, 0},
       .after = {{"a", scene}, {"--in-place", rewritten}, {"-j", rewritten}}},
      {.name = "options_after_and_between_the_files",
       .before = {{"a.scene", scene}, {"b.scene", scene_b}, {"c.scene", scene}},
       .runs = {{"--in-place", "a.scene", "--jobs=2"}, {"b.scene", "c.scene", "--suffix", ".t", "-j", "4"}},
       .statuses = {0, 0},
       .after = {{"a.scene", rewritten},
                 {"b.scene", scene_b},
                 {"b.scene.t", rewritten_b},
                 {"c.scene", scene},
                 {"c.scene.t", rewritten}}},
      {.name = "glob_then_a_placement",
       .before = {{"a.scene", scene}, {"b.scene", scene_b}, {"c.scene", scene}},
       .runs = {{"a.scene", "b.scene", "c.scene", "--suffix=.t"}},
       .statuses = {0},
       .after = {{"a.scene", scene},
                 {"a.scene.t", rewritten},
                 {"b.scene", scene_b},
                 {"b.scene.t", rewritten_b},
                 {"c.scene", scene},
                 {"c.scene.t", rewritten}}},
      {.name = "two_placements_say_only_one",
       .before = {{"x", scene}},
       .runs = {{"--in-place", "--suffix=.t", "x"}},
       .statuses = {255},
       .err = batch_refusal(
           "takes only one of --in-place, --suffix=SUFFIX and --target-directory=DIR, not also '--suffix=.t'"),
       .after = {{"x", scene}}},
      // A list that find -print made, short or longer than a path: one
      // hint, and no file touched.
      {.name = "list_of_lines_is_told",
       .before = {{"a.scene", scene}, {"b.scene", scene_b}},
       .runs = {{"--in-place", "--files0-from=-"}},
       .statuses = {255},
       .err = lines_list("-"),
       .after = {{"a.scene", scene}, {"b.scene", scene_b}},
       .stdin_pipe = "./a.scene\n./b.scene\n"},
      {.name = "long_list_of_lines_is_told",
       .before = {{"a.scene", scene}, {"b.scene", scene_b}, {"list", many_lines}},
       .runs = {{"--suffix=.t", "--files0-from=list"}},
       .statuses = {255},
       .err = lines_list("list"),
       .after = {{"a.scene", scene}, {"b.scene", scene_b}, {"list", many_lines}}},
      // A name that holds a line feed is a name, after a NUL also one that
      // ends the list with it.
      {.name = "list_of_names_with_line_feeds",
       .before = {{"a\n", scene}, {"b\n", scene_b}},
       .runs = {{"--in-place", "--files0-from=-"}},
       .statuses = {0},
       .after = {{"a\n", rewritten}, {"b\n", rewritten_b}},
       .stdin_pipe = std::string("a\n\0b\n", 5)},
      // A dry run lists each file's lot and writes nothing, for each
      // placement; a refusal is also told as a run would tell it.
      {.name = "dry_run_in_place",
       .before = dry_run_tree,
       .runs = {{"-n", "--in-place", "-j", "1", "a.scene", "done.scene", "empty.scene", "link.scene", "b.scene",
                 "missing", "new\nline.scene"}},
       .statuses = {255},
       .err = "ERROR: scenetrim input file 'link.scene' is a symbolic link; it is left as it is\n" +
              open_error("missing", enoent),
       .after = dry_run_tree,
       .out = "converted: a.scene\nalready converted: done.scene\nalready converted: empty.scene\n"
              "refused: link.scene\nconverted: b.scene\nrefused: missing\n"
              "converted: 'new'$'\\n''line.scene'\n"},
      {.name = "dry_run_beside",
       .before = dry_run_tree,
       .runs = {{"--dry-run", "--suffix=.t", "--jobs=1", "a.scene", "done.scene", "empty.scene", "link.scene",
                 "b.scene"}},
       .statuses = {0},
       .after = dry_run_tree,
       .out = "converted: a.scene -> a.scene.t\nalready converted: done.scene -> done.scene.t\n"
              "already converted: empty.scene -> empty.scene.t\nconverted: link.scene -> link.scene.t\n"
              "skipped: b.scene -> b.scene.t\n"},
      {.name = "dry_run_into_another_tree",
       .before = dry_run_tree,
       .runs = {{"a.scene", "../a.scene", "-n", "--target-directory=out/deep", "-j1"}},
       .statuses = {255},
       .err = "ERROR: scenetrim input file '../a.scene' climbs out with '..'; it has no place in the target "
              "directory\n",
       .after = dry_run_tree,
       .out = "converted: a.scene -> out/deep/a.scene\nrefused: ../a.scene\n"},
      {.name = "dry_run_to_a_full_device",
       .before = dry_run_tree,
       .runs = {{"-n", "--in-place", "-j", "1", "a.scene", "b.scene"}},
       .statuses = {255},
       .err = write_error("/dev/stdout", "No space left on device"),
       .after = dry_run_tree,
       .stdout_file = "/dev/full"},
      {.name = "jobs_of_its_own_word_quote_the_value",
       .before = {{"x", scene}},
       .runs = {{"--in-place", "--jobs", "x"}, {"--in-place", "x", "-j", "0"}},
       .statuses = {255, 255},
       .err = batch_refusal("takes a number of jobs from 1 to 1024, not 'x'") +
              batch_refusal("takes a number of jobs from 1 to 1024, not '0'"),
       .after = {{"x", scene}}},
      {.name = "help_to_a_full_device",
       .runs = {{"--version"}},
       .statuses = {255},
       .err = write_error("/dev/stdout", "No space left on device"),
       .stdout_file = "/dev/full"},
  };
  // Near misses of the header line are rewritten like any first line.
  const std::vector<std::pair<std::string, std::string>> near_misses = {
      {"extra_blank", "0xdb0ace00 21    # header\n1\n"},
      {"missing_blank", "0xdb0ace00 21  # header\n1\n"},
      {"capitals", "0xDB0ACE00 21   # header\n1\n"},
      {"more_on_the_line", head + " x\n1\n"},
      {"return_then_more", head + "\rx\n1\n"},
      {"return_at_the_end", head + "\r"},
      {"shorter", head.substr(0, head.size() - 1) + "\n1\n"},
      {"shorter_at_the_end", head.substr(0, head.size() - 1)},
  };
  for (const auto& [name, input] : near_misses) {
    calls.push_back({.name = "near_miss_" + name + "_is_rewritten",
                     .before = {{"in", input}, {"out", old}},
                     .runs = {{"in", "out"}},
                     .statuses = {0},
                     .after = {{"in", input}, {"out", scene_model::rewrite(input)}}});
  }
  // A path to a standard descriptor that the caller closed fails as opening
  // a closed descriptor does, as input or as output, and touches nothing;
  // the report is lost with standard error closed. The /dev/null put there
  // is reached by no path but its own.
  const std::vector<std::pair<int, std::string>> closed_names = {
      {0, "/dev/stdin"},
      {0, "/dev/fd/0"},
      {0, "/proc/self/fd/0"},
      {1, "/dev/stdout"},
      {1, "/dev/fd/1"},
      {1, "/proc/self/fd/1"},
      {2, "/dev/stderr"},
      {2, "/dev/fd/2"},
      {2, "/proc/self/fd/2"},
      {1, "link"},
      {0, "/proc/thread-self/fd/0"},
      {2, "/proc/self/../self/fd/2"},
  };
  for (const auto& [fd, path] : closed_names) {
    std::string name = "closed_" + std::to_string(fd) + "_named_" + path.substr(path.starts_with("/") ? 1 : 0);
    std::ranges::replace(name, '/', '_');
    std::ranges::replace(name, '.', '_');
    std::ranges::replace(name, '-', '_');
    Files before = {{"in", scene}, {"out", old}};
    if (path == "link") {
      before["link"] = link_mark + "/dev/stdout";
    }
    Files after = before;
    calls.push_back({.name = name + "_as_input",
                     .before = before,
                     .runs = {{path, "out"}},
                     .statuses = {255},
                     .err = fd == 2 ? "" : open_error(path, enoent),
                     .after = after,
                     .closed = {fd}});
    calls.push_back({.name = name + "_as_output",
                     .before = before,
                     .runs = {{"in", path}},
                     .statuses = {255},
                     .err = fd == 2 ? "" : create_error(path, enoent),
                     .after = after,
                     .closed = {fd}});
  }
  // Standard output is a /dev/null of the caller's, not one put in place of
  // a closed descriptor: written through as ever.
  calls.push_back({.name = "closed_0_beside_standard_output_on_dev_null",
                   .before = {{"in", scene}},
                   .runs = {{"in", "/dev/stdout"}, {"in", "/dev/fd/1"}},
                   .statuses = {0, 0},
                   .after = {{"in", scene}},
                   .stdout_file = "/dev/null",
                   .closed = {0}});
  // A descriptor whose number begins with a closed one's is another one:
  // the caller's /dev/fd/10 is read or written through as ever.
  calls.push_back({.name = "closed_1_beside_dev_fd_10_as_output",
                   .before = {{"in", scene}},
                   .runs = {{"in", "/dev/fd/10"}},
                   .statuses = {0},
                   .after = {{"in", scene}},
                   .closed = {1},
                   .dev_null_at = 10});
  calls.push_back({.name = "closed_1_beside_dev_fd_10_as_input",
                   .before = {{"out", old}},
                   .runs = {{"/dev/fd/10", "out"}},
                   .statuses = {0},
                   .after = {{"out", ""}},
                   .closed = {1},
                   .dev_null_at = 10});
  // A link of the descriptor's name outside /proc is an ordinary path.
  calls.push_back({.name = "closed_1_beside_a_link_named_1_to_dev_null",
                   .before = {{"in", scene}, {"1", link_mark + "/dev/null"}},
                   .runs = {{"in", "1"}},
                   .statuses = {0},
                   .after = {{"in", scene}, {"1", link_mark + "/dev/null"}},
                   .closed = {1}});
  calls.push_back({.name = "dev_null_operands_with_every_standard_descriptor_closed",
                   .before = {{"in", scene}},
                   .runs = {{"/dev/null", "out"}, {"in", "/dev/null"}},
                   .statuses = {0, 0},
                   .after = {{"in", scene}, {"out", ""}},
                   .closed = {0, 1, 2}});
  return calls;
}

class Everyday : public Command, public testing::WithParamInterface<Call> {};

TEST_P(Everyday, LeavesTheFilesAsExpected) {
  const Call& call = GetParam();
  for (const auto& [name, bytes] : call.before) {
    if (bytes == fifo_mark) {
      ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
    } else if (bytes == directory_mark) {
      fs::create_directory(dir / name);
    } else if (bytes.starts_with(link_mark)) {
      fs::create_symlink(bytes.substr(link_mark.size()), dir / name);
    } else {
      write_file(dir / name, bytes);
    }
  }
  Options options = call.faults;
  options.closed = call.closed;
  options.dev_null_at = call.dev_null_at;
  if (!call.stdout_file.empty()) {
    const int flags = call.stdout_flags ? *call.stdout_flags | O_CLOEXEC
                                        : O_WRONLY | O_CREAT | O_CLOEXEC | (call.append ? O_APPEND : O_TRUNC);
    options.stdout_fd = open((dir / call.stdout_file).c_str(), flags, 0600);
    ASSERT_GE(options.stdout_fd, 0);
    if (!call.written_first.empty()) {
      ASSERT_EQ(write(options.stdout_fd, call.written_first.data(), call.written_first.size()),
                static_cast<ssize_t>(call.written_first.size()));
    }
  }
  if (!call.stderr_file.empty()) {
    options.stderr_fd = open((dir / call.stderr_file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(options.stderr_fd, 0);
  }
  if (call.stdout_reader_gone) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    options.stdout_fd = ends[1];
    options.sigpipe_ignored = true;
  }
  if (call.stdin_pipe) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(write(ends[1], call.stdin_pipe->data(), call.stdin_pipe->size()),
              static_cast<ssize_t>(call.stdin_pipe->size()));
    close(ends[1]);
    options.stdin_fd = ends[0];
  }
  std::vector<int> statuses;
  std::string err;
  std::string out;
  for (const auto& args : call.runs) {
    const Outcome result = scenetrim(args, options);
    statuses.push_back(result.status);
    err += result.err;
    out += result.out;
  }
  for (const int fd : {options.stdout_fd, options.stdin_fd, options.stderr_fd}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  EXPECT_EQ(statuses, call.statuses);
  EXPECT_EQ(err, call.err);
  EXPECT_EQ(out, call.out);
  Files after = files_in(dir);
  Files expected = call.after;
  for (auto& [name, bytes] : expected) {
    if (bytes.starts_with(prefix_mark) && after.contains(name)) {
      const std::string whole = bytes.substr(prefix_mark.size());
      const std::string& got = after[name];
      EXPECT_TRUE(!got.empty() && got.size() < whole.size() && whole.starts_with(got))
          << name << " is not a proper prefix of its rewrite: " << got.size() << " bytes of " << whole.size();
      bytes = got;
    }
  }
  EXPECT_TRUE(after == expected) << testing::PrintToString(after) << "\nexpected\n" << testing::PrintToString(expected);
}

INSTANTIATE_TEST_SUITE_P(Calls, Everyday, testing::ValuesIn(calls()),
                         [](const testing::TestParamInfo<Call>& info) { return info.param.name; });

// Large inputs, and small ones at a limit: written in pieces, without the
// writing thread, or failing part-way. The output is the whole rewrite, the
// rewrite of what was read before a failed read, or an exact prefix of the
// rewrite where a write failed (or, `some_prefix`, a prefix of at most
// `bytes`, of whole writes, more than half of them); the input is left as it
// was.
enum class Written { whole, of_what_was_read, prefix, some_prefix };

struct Large {
  std::string name{};
  std::size_t size = 0;  // of the input, big_scene(size)
  Options options{};
  std::string err{};  // and status 255, or none and status 0
  Written written = Written::whole;
  std::size_t bytes = 0;  // read before the failure, or the prefix's size
  // The output a FIFO that the test drains, so no regular file: the reading
  // thread reads ahead of the rewrite.
  bool fifo = false;
};

void PrintTo(const Large& row, std::ostream* os) { *os << row.name; }

// The fault shim preloaded with `setting` alone.
Options shim_with(Options options, const std::string& setting, const std::string& value) {
  options.environment.emplace_back("LD_PRELOAD", std::string(fault_shim_library));
  options.environment.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
  options.environment.emplace_back(setting, value);
  return options;
}

std::vector<Large> large_rows() {
  const std::size_t threaded = writing_thread_from + (4 << 20);  // read and written by two threads
  const Options no_thread = shim_with({}, "SCENETRIM_NO_THREAD", "1");
  const std::string too_large = write_error("out", "File too large");
  return {
      {.name = "by_the_writing_thread", .size = std::size_t{40} << 20},
      // A user out of processes: read in turn instead.
      {.name = "without_a_thread_to_be_had", .size = threaded, .options = no_thread},
      {.name = "short_writes_of_a_small_file", .size = 3000, .options = fault_after("out", 1000, "short")},
      {.name = "short_writes_of_many_blocks",
       .size = std::size_t{3} << 20,
       .options = fault_after("out", 1000, "short")},
      {.name = "short_writes_of_the_writing_thread",
       .size = writing_thread_from + (2 << 20),
       .options = fault_after("out", 1000, "short")},
      {.name = "read_failure_midway",
       .size = std::size_t{6} << 20,
       .options = fault_after("in", 2500001),
       .err = read_error("in"),
       .written = Written::of_what_was_read,
       .bytes = 2500001},
      // Past the first block, so that the writing thread has blocks; the
      // failures, a MiB apart, fall into either of the two.
      {.name = "read_failure_while_the_writing_thread_runs_3",
       .size = threaded,
       .options = fault_after("in", 3000001),
       .err = read_error("in"),
       .written = Written::of_what_was_read,
       .bytes = 3000001},
      {.name = "read_failure_while_the_writing_thread_runs_4",
       .size = threaded,
       .options = fault_after("in", 4000001),
       .err = read_error("in"),
       .written = Written::of_what_was_read,
       .bytes = 4000001},
      {.name = "read_failure_while_the_writing_thread_runs_5",
       .size = threaded,
       .options = fault_after("in", 5000001),
       .err = read_error("in"),
       .written = Written::of_what_was_read,
       .bytes = 5000001},
      {.name = "file_size_limit_after_many_blocks",
       .size = std::size_t{4} << 20,
       .options = Options{rlim_t{1} << 20},
       .err = too_large,
       .written = Written::prefix,
       .bytes = std::size_t{1} << 20},
      // The last write cut short, and the write after it fails: told, not
      // taken as the end.
      {.name = "file_size_limit_in_the_one_write",
       .size = 3000,
       .options = Options{1024},
       .err = too_large,
       .written = Written::prefix,
       .bytes = 1024},
      // Every wake of a thread is slowed, so that it is ready before the one
      // that woke it goes on: it must be told to stop before it is woken,
      // or it takes the wake for a block and waits for ever.
      {.name = "file_size_limit_stops_the_writing_thread",
       .size = threaded,
       .options = shim_with(Options{rlim_t{2} << 20}, "SCENETRIM_SLOW_WAKE", "20000"),
       .err = too_large,
       .written = Written::prefix,
       .bytes = std::size_t{2} << 20},
      {.name = "read_ahead", .size = threaded, .fifo = true},
      {.name = "read_ahead_without_a_thread", .size = threaded, .options = no_thread, .fifo = true},
      // The failures fall into the first block, read before the output is
      // known, and into later ones, read ahead of the rewrite.
      {.name = "read_failure_in_the_first_block_before_reading_ahead",
       .size = threaded,
       .options = fault_after("in", 300001),
       .err = read_error("in"),
       .written = Written::of_what_was_read,
       .bytes = 300001,
       .fifo = true},
      {.name = "read_failure_while_reading_ahead_3",
       .size = threaded,
       .options = fault_after("in", 3000001),
       .err = read_error("in"),
       .written = Written::of_what_was_read,
       .bytes = 3000001,
       .fifo = true},
      {.name = "read_failure_while_reading_ahead_5",
       .size = threaded,
       .options = fault_after("in", 5000001),
       .err = read_error("in"),
       .written = Written::of_what_was_read,
       .bytes = 5000001,
       .fifo = true},
      // The reading thread, blocks ahead, must be stopped, not waited for.
      {.name = "write_failure_while_reading_ahead",
       .size = threaded,
       .options = fault_after("out", 5000000),
       .err = write_error("out", "Input/output error"),
       .written = Written::some_prefix,
       .bytes = 5000000,
       .fifo = true},
  };
}

class LargeRun : public Command, public testing::WithParamInterface<Large> {};

TEST_P(LargeRun, WritesTheRewriteOrAnExactPart) {
  const Large& row = GetParam();
  const std::string scene = big_scene(row.size);
  write_file(dir / "in", scene);
  std::string written;
  std::thread drain;
  if (row.fifo) {
    ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0) << std::strerror(errno);
    drain = std::thread([&] { written = read_file(dir / "out"); });
  }
  const Outcome result = scenetrim({"in", "out"}, row.options);
  if (row.fifo) {
    // A run that never opened its output would leave the drain waiting.
    if (const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      ::close(fd);
    }
    drain.join();
  }
  EXPECT_EQ(result.err, row.err);
  EXPECT_EQ(result.status, row.err.empty() ? 0 : 255);
  if (!row.fifo) {
    written = read_file(dir / "out");
  }
  const std::string expected =
      row.written == Written::of_what_was_read ? scene_model::rewrite(std::string_view(scene).substr(0, row.bytes))
      : row.written == Written::prefix         ? scene_model::rewrite(scene).substr(0, row.bytes)
      : row.written == Written::some_prefix ? scene_model::rewrite(scene).substr(0, std::min(written.size(), row.bytes))
                                            : scene_model::rewrite(scene);
  if (row.written == Written::some_prefix) {
    EXPECT_GT(written.size(), row.bytes / 2);
  }
  EXPECT_TRUE(written == expected) << written.size() << " bytes written, of " << expected.size() << " expected";
  EXPECT_TRUE(read_file(dir / "in") == scene) << "the input changed";
}

INSTANTIATE_TEST_SUITE_P(Rows, LargeRun, testing::ValuesIn(large_rows()),
                         [](const testing::TestParamInfo<Large>& info) { return info.param.name; });

// Standard output a socket, which no path opens: a path that names it is
// written through the descriptor.
TEST_F(Command, StandardOutputSocketIsWrittenThroughItsDescriptor) {
  write_file(dir / "in", scene);
  std::array<int, 2> pair{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  Options options;
  options.stdout_fd = pair[1];
  const Outcome result = scenetrim({"in", "/dev/stdout"}, options);
  ::close(pair[1]);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  std::string output;
  std::array<char, 4096> chunk{};
  for (ssize_t got; (got = ::read(pair[0], chunk.data(), chunk.size())) > 0;) {
    output.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(pair[0]);
  EXPECT_EQ(output, rewritten);
}

// Files on two file systems may share an inode number: neither the
// same-file refusal nor the look for the file open on standard output may
// take them for one. Two tmpfs file systems, mounted in a mount namespace of
// the test's own, number their files alike.
TEST_F(Command, FilesOfTwoFileSystemsWithOneInodeNumber) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const std::string reason = std::string("a mount namespace of its own needs root: ") + std::strerror(errno);
    const char* ci = std::getenv("CI");
    ASSERT_FALSE(ci != nullptr && std::string_view(ci) == "true") << reason;
    GTEST_SKIP() << reason;
  }
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  for (const char* name : {"a", "b"}) {
    fs::create_directory(dir / name);
    ASSERT_EQ(::mount("tmpfs", (dir / name).c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  }
  // In that order, a/in and b/out share a number, and so do a/x and b/log.
  write_file(dir / "a/in", scene);
  write_file(dir / "a/x", old);
  write_file(dir / "b/out", old);
  write_file(dir / "b/log", "earlier\n");
  struct stat in {};
  struct stat out {};
  struct stat x {};
  struct stat log {};
  ASSERT_EQ(::stat((dir / "a/in").c_str(), &in) | ::stat((dir / "b/out").c_str(), &out) |
                ::stat((dir / "a/x").c_str(), &x) | ::stat((dir / "b/log").c_str(), &log),
            0);
  ASSERT_TRUE(in.st_ino == out.st_ino && x.st_ino == log.st_ino && in.st_dev != out.st_dev)
      << "the two file systems do not number their files alike";
  const Outcome different = scenetrim({"a/in", "b/out"});
  EXPECT_EQ(different.err, "");
  EXPECT_EQ(different.status, 0);
  EXPECT_EQ(read_file(dir / "b/out"), rewritten);
  Options options;
  options.stdout_fd = ::open((dir / "b/log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(options.stdout_fd, 0);
  const Outcome beside_standard_output = scenetrim({"a/in", "a/x"}, options);
  ::close(options.stdout_fd);
  EXPECT_EQ(beside_standard_output.err, "");
  EXPECT_EQ(beside_standard_output.status, 0);
  EXPECT_EQ(read_file(dir / "a/x"), rewritten);
  EXPECT_EQ(read_file(dir / "b/log"), "earlier\n") << "the copy went to standard output's file";
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(::umount2((dir / name).c_str(), MNT_DETACH), 0);
  }
}

// The one copy that equals its input, an empty input's: in place the file
// is left alone, the very file with its time, and counted as converted
// already at every run; beside it, its copy is made once, and a rerun
// skips it.
TEST_F(Command, EmptyInputIsConvertedAlready) {
  write_file(dir / "empty.scene", "");
  struct stat before {};
  ASSERT_EQ(::stat((dir / "empty.scene").c_str(), &before), 0);
  const auto summary = [](const Outcome& result) {
    const std::size_t line = result.err.rfind("scenetrim: ");
    return line == std::string::npos ? result.err : result.err.substr(line);
  };
  for (int round = 0; round < 2; ++round) {
    const Outcome result = scenetrim({"--in-place", "--progress", "empty.scene"});
    EXPECT_EQ(summary(result), "scenetrim: 0 converted, 1 already converted, 0 skipped, 0 failed\n") << round;
    EXPECT_EQ(result.status, 0);
    struct stat after {};
    ASSERT_EQ(::stat((dir / "empty.scene").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
  }
  const Outcome first = scenetrim({"--suffix=.t", "--progress", "empty.scene"});
  EXPECT_EQ(summary(first), "scenetrim: 0 converted, 1 already converted, 0 skipped, 0 failed\n");
  EXPECT_EQ(read_file(dir / "empty.scene.t"), "");
  const Outcome again = scenetrim({"--suffix=.t", "--progress", "empty.scene"});
  EXPECT_EQ(summary(again), "scenetrim: 0 converted, 0 already converted, 1 skipped, 0 failed\n");
  EXPECT_EQ(again.status, 0);
}

// The names, each ended by a NUL, as find -print0 lists them.
std::string listed(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += name + '\0';
  }
  return list;
}

// A target directory inside the tree that find lists, run again and again:
// its files are copies, left out and counted as skipped, also reached
// through a link or a name spelled otherwise, so that no copy of a copy is
// made.
// One job meets folders in turn, each as long as the last: whether each
// lies in the target directory is its own answer, not the last folder's.
TEST_F(Command, FoldersOfOneLengthAreEachJudgedInsideOrNot) {
  for (const char* folder : {"sub", "out", "two"}) {
    fs::create_directories(dir / folder);
    write_file(dir / folder / "a.scene", scene);
  }
  write_file(dir / "list", listed({"./sub/a.scene", "./out/a.scene", "./two/a.scene"}));
  const Outcome result = scenetrim({"--target-directory=out", "--jobs=1", "--progress", "--files0-from=list"});
  const std::size_t summary = result.err.rfind("scenetrim: ");
  EXPECT_EQ(summary == std::string::npos ? result.err : result.err.substr(summary),
            "scenetrim: 2 converted, 0 already converted, 1 skipped, 0 failed\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir / "out" / "sub" / "a.scene"), rewritten);
  EXPECT_EQ(read_file(dir / "out" / "two" / "a.scene"), rewritten);
  EXPECT_FALSE(fs::exists(dir / "out" / "out"));
}

TEST_F(Command, FilesInsideTheTargetDirectoryAreLeftOut) {
  fs::create_directories(dir / "sub");
  write_file(dir / "a.scene", scene);
  write_file(dir / "sub" / "b.scene", scene_b);
  const std::vector<std::string> rounds = {
      listed({"./a.scene", "./sub/b.scene"}),
      listed({"./a.scene", "./sub/b.scene", "./trimmed/a.scene", "./trimmed/sub/b.scene"}),
      listed({"a.scene", "trimmed//sub/./b.scene", "link/a.scene"}),
  };

  const std::vector<std::string> summaries = {
      "scenetrim: 2 converted, 0 already converted, 0 skipped, 0 failed\n",
      "scenetrim: 0 converted, 0 already converted, 4 skipped, 0 failed\n",
      "scenetrim: 0 converted, 0 already converted, 3 skipped, 0 failed\n",
  };
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    if (round == 2) {
      fs::create_directory_symlink("trimmed", dir / "link");
    }
    write_file(dir / "list", rounds[round]);
    const Outcome result =
        scenetrim({"--target-directory=trimmed", "--follow-symlinks", "--progress", "--files0-from=list"});
    const std::size_t summary = result.err.rfind("scenetrim: ");
    EXPECT_EQ(summary == std::string::npos ? result.err : result.err.substr(summary), summaries[round]) << round;
    EXPECT_EQ(result.status, 0) << round;
  }
  EXPECT_EQ(read_file(dir / "trimmed" / "a.scene"), rewritten);
  EXPECT_EQ(read_file(dir / "trimmed" / "sub" / "b.scene"), rewritten_b);
  EXPECT_FALSE(fs::exists(dir / "trimmed" / "trimmed"));
  EXPECT_FALSE(fs::exists(dir / "trimmed" / "link"));
}

// An absolute name goes below the target directory as cp --parents
// places it, its folders made with the bits of those they copy; one that
// climbs out with ".." is refused.
TEST_F(Command, AbsoluteNameIntoAnotherTree) {
  fs::create_directories(dir / "scenes" / "closed");
  write_file(dir / "scenes" / "closed" / "a.scene", scene);
  fs::permissions(dir / "scenes" / "closed", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string absolute = (dir / "scenes" / "closed" / "a.scene").string();
  const Outcome result = scenetrim({"--target-directory=trimmed", absolute, "/../" + absolute});
  EXPECT_EQ(result.err, "ERROR: scenetrim input file '/../" + absolute +
                            "' climbs out with '..'; it has no place in the target directory\n");
  EXPECT_EQ(result.status, 255);
  const fs::path copy = dir / "trimmed" / fs::path(absolute).relative_path();
  EXPECT_EQ(read_file(copy), rewritten);
  EXPECT_EQ(fs::status(copy.parent_path()).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A copy that cannot be created because its folder may not be written:
// the report names the folder. As root, whom permissions do not stop, the
// folder is a read-only bind mount in a mount namespace of the test's own;
// otherwise its permissions take the right to write away.
TEST_F(Command, FolderThatMayNotBeWrittenIsNamed) {
  const fs::path folder = dir / "read-only dir";
  fs::create_directory(folder);
  write_file(folder / "inside.scene", scene);
  std::string reason = "Permission denied";
  if (::geteuid() == 0) {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    reason = "Read-only file system";
  } else {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const std::string told =
      "ERROR: scenetrim could not write in folder 'read-only dir' for file 'read-only "
      "dir/inside.scene'\nread-only dir: " +
      reason + "\n";
  for (const char* placement : {"--in-place", "--suffix=.t"}) {
    const Outcome result = scenetrim({placement, "read-only dir/inside.scene"});
    EXPECT_EQ(result.err, told) << placement;
    EXPECT_EQ(result.status, 255) << placement;
    // A dry run foresees it.
    const Outcome dry = scenetrim({placement, "--dry-run", "read-only dir/inside.scene"});
    EXPECT_EQ(dry.err, told) << placement;
    EXPECT_EQ(dry.out, "refused: read-only dir/inside.scene\n") << placement;
    EXPECT_EQ(dry.status, 255) << placement;
  }
  EXPECT_EQ(read_file(folder / "inside.scene"), scene);
  if (::geteuid() == 0) {
    EXPECT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
  } else {
    fs::permissions(folder, fs::perms::owner_all);
  }
}

// A report longer than a pipe takes at once, to a pipe nearly full: its
// write blocks after a part, and a stop and continue then end that write
// with the part taken. The rest must follow it, whole.
TEST_F(Command, ReportStoppedAndContinuedArrivesWhole) {
  std::string missing;  // of some 3,000 bytes, in names short enough for the report to be of ENOENT
  while (missing.size() < 3000) {
    missing += "missing/";
  }
  const std::string report = open_error(missing, enoent);
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  const auto capacity = static_cast<std::size_t>(::fcntl(ends[1], F_GETPIPE_SZ));
  // The pipe holds pages: the report's first write merges as many bytes as
  // it has beyond whole pages into the filler's last page, which has just
  // room for them, and then waits for room.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t first_part = report.size() % page;
  ASSERT_TRUE(report.size() > page && first_part > 0) << "the report does not end part of the way into a page";
  const std::string filler(capacity - first_part - 1, 'f');
  ASSERT_EQ(::write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  const std::string program(scenetrim_binary);
  std::string name = "scenetrim";
  std::string path = missing;
  std::string output = "out";
  std::array<char*, 4> argv = {name.data(), path.data(), output.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    ::alarm(60);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(ends[1]);
  // Waits, boundedly, until the first part is in the pipe: the program is
  // then in its write, or about to wait in it.
  int queued = 0;
  for (int round = 0; round < 10000 && queued < static_cast<int>(filler.size() + first_part); ++round) {
    ASSERT_EQ(::ioctl(ends[0], FIONREAD, &queued), 0);
    ::usleep(1000);
  }
  ASSERT_EQ(queued, static_cast<int>(filler.size() + first_part)) << "the report's first part did not come";
  int status = 0;
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  std::string got;
  std::array<char, 4096> chunk{};
  for (ssize_t size; (size = ::read(ends[0], chunk.data(), chunk.size())) > 0;) {
    got.append(chunk.data(), static_cast<std::size_t>(size));
  }
  ::close(ends[0]);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
  EXPECT_TRUE(got.substr(0, filler.size()) == filler);
  EXPECT_EQ(got.substr(std::min(got.size(), filler.size())), report);
}

// One terminal as both input and output: a device, so not refused as the
// same file, and what is typed comes out rewritten. The terminal passes
// bytes unchanged, and an end-of-file character at a line start ends the
// input.
//
// A bare chroot, such as a fresh debootstrap with only /proc mounted, has no
// /dev/pts. There the test mounts a pseudo-terminal file system of its own,
// in a mount namespace of its own (which needs root, as a chroot does), and
// takes it away again at the end.
struct Terminal {
  int master = -1;
  bool mounted = false;  // the devpts instance is the test's own
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 || ::unshare(CLONE_NEWNS) != 0) {
      return;
    }
    // Where the root is a mount point this keeps the new mount from the
    // system outside; elsewhere the mount is taken away below.
    (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    (void)::mkdir("/dev/pts", 0755);
    mounted = ::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") == 0;
    master = mounted ? ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (master >= 0) {
      ::close(master);
    }
    if (mounted) {
      ::umount2("/dev/pts", MNT_DETACH);
    }
  }
};

TEST_F(Command, TerminalToItself) {
  const Terminal terminal;
  const int master = terminal.master;
  ASSERT_GE(master, 0) << "no pseudo-terminal to be had: " << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::array<char, 64> name{};
  ASSERT_EQ(::ptsname_r(master, name.data(), name.size()), 0);
  termios mode{};
  ASSERT_EQ(::tcgetattr(master, &mode), 0);
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ISIG);
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &mode), 0);
  const std::string typed = scene + static_cast<char>(mode.c_cc[VEOF]);
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Held open here, so that the program's end hangs nothing up: a hang-up
  // may end the master's reads before all that was written is read.
  const int slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const Outcome result = scenetrim({name.data(), name.data()});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // The output may come in several reads; a bounded wait for each.
  std::string output;
  pollfd ready{.fd = master, .events = POLLIN, .revents = 0};
  for (std::array<char, 4096> chunk{}; output.size() < rewritten.size() && ::poll(&ready, 1, 5000) == 1;) {
    const ssize_t got = ::read(master, chunk.data(), chunk.size());
    if (got <= 0) {
      break;
    }
    output.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(slave);
  EXPECT_EQ(output, rewritten);
}

// The progress line on a terminal of a given width, and across a resize:
// each line drawn fits the width less one column, so that none wraps. The
// batch reads its list from a FIFO, so that the test says when each file
// comes; a resize is made between two files, and the line drawn for the
// second must fit the new width. A flush is held, where the test says,
// through the fault shim.
class ProgressLine : public Command {
 protected:
  // The progress lines in what the terminal got: the parts between a "\r"
  // and the "\033[K" that ends a line, but reports and the summary.
  static std::vector<std::string> lines_in(const std::string& got) {
    std::vector<std::string> lines;
    for (std::size_t at = got.find('\r'); at != std::string::npos;) {
      const std::size_t next = got.find('\r', at + 1);
      const std::string part = got.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      if (part.size() > 3 && part.ends_with("\033[K") && part.find('\n') == std::string::npos) {
        lines.push_back(part.substr(0, part.size() - 3));
      }
      at = next;
    }
    return lines;
  }

  void TearDown() override {
    if (list_ >= 0) {
      ::close(list_);
    }
    Command::TearDown();
  }

  // Starts the batch in place on a terminal `width` columns wide, its
  // names read from `list` (made a FIFO unless it exists), with `environment`.
  void start(unsigned short width, const std::vector<std::string>& options,
             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    ASSERT_GE(terminal_.master, 0) << "no pseudo-terminal to be had: " << std::strerror(errno);
    const int master = terminal_.master;
    std::array<char, 64> name{};
    ASSERT_TRUE(::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
                ::ptsname_r(master, name.data(), name.size()) == 0);
    termios mode{};
    ASSERT_EQ(::tcgetattr(master, &mode), 0);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &mode), 0);
    resize(width);
    const fs::path list = dir / "list";
    if (!fs::exists(list)) {
      ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
      // Read and write, so that this open never waits for the program.
      list_ = ::open(list.c_str(), O_RDWR | O_CLOEXEC);
    }
    std::vector<std::string> words = {"scenetrim", "--in-place", "-j", "1", "--files0-from=list"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string program(scenetrim_binary);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A session of its own, whose controlling terminal is the pty: a
      // resize signals it.
      ::setsid();
      const int slave = ::open(name.data(), O_RDWR);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (slave < 0 || null_fd < 0 || ::dup2(slave, 2) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 0) < 0 ||
          ::chdir(dir.c_str()) != 0) {
        _exit(126);
      }
      for (const auto& [variable, value] : environment) {
        ::setenv(variable.c_str(), value.c_str(), 1);
      }
      ::close_range(3, ~0U, 0);
      ::alarm(60);
      ::execv(program.c_str(), argv.data());
      _exit(127);
    }
  }

  void resize(unsigned short width) const {
    winsize size{.ws_row = 24, .ws_col = width, .ws_xpixel = 0, .ws_ypixel = 0};
    ASSERT_EQ(::ioctl(terminal_.master, TIOCSWINSZ, &size), 0);
  }

  void list(std::string_view names) const {
    ASSERT_EQ(::write(list_, names.data(), names.size()), static_cast<ssize_t>(names.size()));
  }

  // Adds to what the terminal got what comes within `wait_ms`: false when
  // nothing came, or the terminal ended.
  bool read_chunk(int wait_ms) {
    pollfd ready{.fd = terminal_.master, .events = POLLIN, .revents = 0};
    std::array<char, 4096> chunk{};
    if (::poll(&ready, 1, wait_ms) != 1) {
      return false;
    }
    const ssize_t read_now = ::read(terminal_.master, chunk.data(), chunk.size());
    if (read_now <= 0) {
      return false;
    }
    got_.append(chunk.data(), static_cast<std::size_t>(read_now));
    return true;
  }

  // Reads what the terminal gets until a progress line from `from` on holds
  // `text` and is shorter than `shorter`, bounded.
  void read_until(const std::string& text, std::size_t from = 0, std::size_t shorter = 1000) {
    while (read_chunk(10000)) {
      const std::vector<std::string> lines = lines_in(got_.substr(from));
      if (std::ranges::any_of(lines, [&](const std::string& line) {
            return line.find(text) != std::string::npos && line.size() < shorter;
          })) {
        return;
      }
    }
    ADD_FAILURE() << "no progress line with '" << text << "' in: " << testing::PrintToString(got_);
  }

  // Ends the list, waits for the program and reads the rest: what the
  // terminal got.
  std::string finish() {
    if (list_ >= 0) {
      ::close(list_);
      list_ = -1;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    while (read_chunk(0)) {
    }
    return got_;
  }

  // Two files, a.scene and b.scene, on a terminal `width` columns wide,
  // resized to `resized` between them: what the terminal got.
  std::string two_files(unsigned short width, unsigned short resized) {
    write_file(dir / "a.scene", scene);
    write_file(dir / "b.scene", scene_b);
    start(width, {"--no-sync"});
    list(listed({"a.scene"}));
    read_until("1 files");
    if (resized != width) {
      resize(resized);
      got_ += "<resized>";
      // Drawn again to the new width at once, or at the next tick: either
      // way before the next file comes.
      read_until("1 files", got_.size(), resized);
    }
    list(listed({"b.scene"}));
    read_until("2 files");
    std::string got = finish();
    EXPECT_EQ(read_file(dir / "a.scene"), rewritten);
    EXPECT_EQ(read_file(dir / "b.scene"), rewritten_b);
    return got;
  }

  Terminal terminal_;
  int list_ = -1;  // the FIFO's writing end
  pid_t pid_ = -1;
  std::string got_;
};

class ProgressWidth : public ProgressLine, public testing::WithParamInterface<unsigned short> {};

TEST_P(ProgressWidth, FitsTheTerminal) {
  const unsigned short width = GetParam();
  const std::string got = two_files(width, width);
  const std::vector<std::string> lines = lines_in(got);
  EXPECT_FALSE(lines.empty());
  // Cut by whole parts: never within one, and never when it fits.
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), width) << line;
    EXPECT_FALSE(line.ends_with(",") || line.ends_with(" ")) << line;
    if (width == 200) {
      EXPECT_TRUE(line.ends_with("/s")) << "cut though it fits: " << line;
    }
  }
  EXPECT_TRUE(got.ends_with("\r\033[Kscenetrim: 2 converted, 0 already converted, 0 skipped, 0 failed\n"));
}

// Also 16 columns, as wide as the line of the two files ("2 files, 112.0 B"),
// which must then lose its last part.
INSTANTIATE_TEST_SUITE_P(Widths, ProgressWidth, testing::Values(16, 20, 32, 80, 200),
                         [](const testing::TestParamInfo<unsigned short>& info) {
                           return "Columns" + std::to_string(info.param);
                         });

TEST_F(ProgressLine, DrawnAgainWhenTheTerminalShrinks) {
  const std::string got = two_files(80, 20);
  const std::size_t resized = got.find("<resized>");
  ASSERT_NE(resized, std::string::npos);
  const std::vector<std::string> before = lines_in(got.substr(0, resized));
  EXPECT_TRUE(std::ranges::any_of(before, [](const std::string& line) { return line.size() >= 20; }))
      << "the test's lines would fit the narrower terminal anyway";
  // A line drawn before the resize may still come after the mark; every
  // line from the first of the second file on fits.
  std::vector<std::string> after = lines_in(got.substr(resized));
  const auto second = std::ranges::find_if(after, [](const std::string& line) { return line.starts_with("2 files"); });
  ASSERT_NE(second, after.end());
  for (auto line = second; line != after.end(); ++line) {
    EXPECT_LT(line->size(), 20U) << *line;
  }
}

// The names of a list read ahead and not yet taken are shown while a copy
// is flushed (each copy has a name at once, as where the file system has
// no unnamed files, and is flushed at once), and a word says that the last
// copies are being flushed once every file is done with.
TEST_F(ProgressLine, ShowsTheNamesListedAndTheLastFlush) {
  for (const char* name : {"a.scene", "b.scene", "c.scene"}) {
    write_file(dir / name, scene);
  }
  const fs::path hold = dir / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  start(200, {},
        {{"LD_PRELOAD", std::string(fault_shim_library) + " " + std::string(signal_shim_library)},
         {"ASAN_OPTIONS", "verify_asan_link_order=0"},
         {"SCENETRIM_FLUSH_HOLD", hold.string()},
         {"SCENETRIM_NO_TMPFILE", "1"}});
  list(listed({"a.scene", "b.scene", "c.scene"}));
  read_until("0 files, 2 more listed, ");
  // Every flush from now on goes through at once.
  const int held = ::open(hold.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "0123456789", 10), 10);
  read_until("3 files, ");
  const std::string got = finish();
  ::close(held);
  EXPECT_TRUE(got.ends_with("scenetrim: 3 converted, 0 already converted, 0 skipped, 0 failed\n"));
}

TEST_F(ProgressLine, SaysWhenTheLastCopiesAreFlushed) {
  write_file(dir / "a.scene", scene);
  write_file(dir / "list", listed({"a.scene"}));
  const fs::path hold = dir / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  start(200, {},
        {{"LD_PRELOAD", std::string(fault_shim_library)},
         {"ASAN_OPTIONS", "verify_asan_link_order=0"},
         {"SCENETRIM_FLUSH_HOLD", hold.string()}});
  read_until("1/1 files, flushing, ");
  // Read and write, so that this open never waits, whatever the program did.
  const int held = ::open(hold.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "0123456789", 10), 10);
  const std::string got = finish();
  ::close(held);
  EXPECT_EQ(read_file(dir / "a.scene"), rewritten);
  EXPECT_TRUE(got.ends_with("scenetrim: 1 converted, 0 already converted, 0 skipped, 0 failed\n"));
}

// How many threads a run on a file of `size` bytes starts, as strace counts
// its clone calls; -1 when strace fails.
int threads_started(const fs::path& dir, std::size_t size) {
  { std::ofstream(dir / "in", std::ios::binary) << "old header\n"; }
  fs::resize_file(dir / "in", size);
  // A sanitizer's leak check cannot run under ptrace, and would start a thread of its own.
  const std::string command = "cd '" + dir.string() + "' && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o trace " +
                              "-e trace=clone,clone3 -e signal=none '" + std::string(scenetrim_binary) +
                              "' in out >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    return -1;
  }
  std::istringstream trace(read_file(dir / "trace"));
  int clones = 0;
  for (std::string line; std::getline(trace, line);) {
    clones += line.find("clone") != std::string::npos && line.find("resumed>") == std::string::npos ? 1 : 0;
  }
  return clones;
}

TEST_F(Command, WritingThreadFromItsThresholdOn) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is missing (Debian package strace)";
  EXPECT_EQ(threads_started(dir, writing_thread_from - 1), 0) << "a thread for a file one byte short of the threshold";
  EXPECT_GE(threads_started(dir, writing_thread_from), 1) << "no thread for a file of the threshold's size";
}

}  // namespace
