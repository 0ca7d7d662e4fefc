// Runs the built scenetrim binary the way a user does and checks its output
// file, standard error, standard output and status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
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
  std::optional<rlim_t> file_size;  // RLIMIT_FSIZE: writes past it fail with EFBIG
  std::vector<std::pair<std::string, std::string>> environment;
};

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
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    if (options.file_size) {
      const rlimit limit{*options.file_size, *options.file_size};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, SIG_IGN);
    }
    for (const auto& [name, value] : options.environment) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    alarm(60);  // a hang fails the test instead of stalling the suite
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
void scene_in_and_old_out(const fs::path& dir) {
  scene_in(dir);
  old_out(dir);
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
       "ERROR: scenetrim could not read file '/proc/self/mem'\n/proc/self/mem: Input/output error\n",                               255, ""},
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

// A file size limit makes a write fail in the middle of the output, after
// many blocks went through: the output must be an exact prefix.
TEST_F(Command, WriteFailureMidwayLeavesAPrefix) {
  std::string big = "old header\n";
  std::string expected = std::string(header);
  for (int number = 1; expected.size() < 4 << 20; ++number) {
    const std::string line = "line " + std::to_string(number) + "\n";
    big += line;
    expected += line;
  }
  write_file(dir / "in", big);
  constexpr rlim_t limit = 1 << 20;
  const Outcome result = scenetrim({"in", "out"}, Options{limit, {}});
  EXPECT_EQ(result.err, "ERROR: scenetrim could not write file 'out'\nout: File too large\n");
  EXPECT_EQ(result.status, 255);
  const std::string written = read_file(dir / "out");
  EXPECT_EQ(written.size(), limit);
  EXPECT_EQ(written, expected.substr(0, written.size()));
}

std::string big_scene(std::size_t size = 6 << 20) {
  std::string scene = "old header\n";
  for (int record = 0; scene.size() < size; ++record) {
    scene += record % 3 == 0 ? "#---------------------- Texture " : "#---------------------- GeoSet ";
    scene += std::to_string(record) + "\n";
    for (int line = 0; line < 15 + record % 40; ++line) {
      scene += std::to_string(record) + " " + std::to_string(line) + " 0.25\n";
    }
  }
  return scene;
}

// A file this large is read ahead by a second thread.
TEST_F(Command, LargeFileAgreesWithTheModel) {
  const std::string scene = big_scene(std::size_t{40} << 20);
  write_file(dir / "in", scene);
  const Outcome result = scenetrim({"in", "out"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_file(dir / "out") == scene_model::rewrite(scene)) << "the output differs from the model's";
}

// A file that fails part-way, through a preloaded wrapper of open, read and write.
Options fault_after(const fs::path& path, long long bytes) {
  return Options{std::nullopt,
                 {{"LD_PRELOAD", std::string(fault_shim_library)},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                  {"SCENETRIM_FAULT_PATH", path.string()},
                  {"SCENETRIM_FAULT_AFTER", std::to_string(bytes)}}};
}

TEST_F(Command, ReadFailureMidwayKeepsWhatWasRead) {
  const std::string scene = big_scene();
  write_file(dir / "in", scene);
  constexpr long long readable = 2500001;
  const Outcome result = scenetrim({"in", "out"}, fault_after("in", readable));
  EXPECT_EQ(result.err, "ERROR: scenetrim could not read file 'in'\nin: Input/output error\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(read_file(dir / "out"), scene_model::rewrite(std::string_view(scene).substr(0, readable)));
}

TEST_F(Command, WriteFailureMidwayStopsAtOnce) {
  const std::string scene = big_scene();
  write_file(dir / "in", scene);
  const Outcome result = scenetrim({"in", "out"}, fault_after("out", 3000000));
  EXPECT_EQ(result.err, "ERROR: scenetrim could not write file 'out'\nout: Input/output error\n");
  EXPECT_EQ(result.status, 255);
  const std::string written = read_file(dir / "out");
  const std::string expected = scene_model::rewrite(scene);
  EXPECT_GT(written.size(), 1500000U);  // several writes went through
  EXPECT_LT(written.size(), expected.size());
  EXPECT_EQ(written, expected.substr(0, written.size()));
}

}  // namespace
