// The quoted and shown forms of a table of names, and the same forms as
// GNU ls prints them in its shell-escape style, which is their model for a
// name with control characters: each row's expected form is checked against
// /bin/ls run on a real file of that name, and so is every short name made
// of control characters, quotes and letters; bash must read each form back
// as the name. The room that quoted_room() gives is checked to be the
// longest form exactly.

#include "name_quoting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using scenetrim::has_control;
using scenetrim::quoted;
using scenetrim::quoted_room;
using scenetrim::shown;

struct Row {
  std::string name;       // the row's, in the test's name
  std::string file_name;  // the name quoted
  std::string quoted;     // inside a message's quotes
  std::string shown;      // at the head of the reason line
};

// A row is shown by its name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string repeated(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += part;
  }
  return text;
}

// The longest path there is, 4095 bytes: 16 names of 255 ESC bytes, the
// longest a name can be, between 15 slashes.
Row longest_path() {
  const std::string run(255, '\x1b');
  const std::string run_form = "$'" + repeated(R"(\033)", 255) + "'";
  // The opening quote is closed at once.
  Row row{.name = "LongestPath", .file_name = run, .quoted = "''" + run_form, .shown = ""};
  for (int i = 1; i < 16; ++i) {
    row.file_name += "/" + run;
    row.quoted += "'/'" + run_form;
  }
  row.shown = row.quoted;
  return row;
}

// A name with control characters: in a message's quotes and at the head of
// the reason line alike, the one form that ls prints.
Row escaped(std::string label, std::string file_name, const std::string& form) {
  return {.name = std::move(label), .file_name = std::move(file_name), .quoted = form, .shown = form};
}

std::vector<Row> rows() {
  return {
      {"Plain", "scene.txt", "'scene.txt'", "scene.txt"},
      {"Empty", "", "''", ""},
      {"Blank", "my scene.txt", "'my scene.txt'", "my scene.txt"},
      {"Quote", "it's.scene", "'it's.scene'", "it's.scene"},
      {"UTF8", "grün.scene", "'grün.scene'", "grün.scene"},
      escaped("Newline", "new\nline.scene", R"('new'$'\n''line.scene')"),
      escaped("Tab", "a\tb", R"('a'$'\t''b')"),
      escaped("EraseLineAndFakeSummary", "\x1b[2K\rscenetrim: 0 files failed\n",
              R"(''$'\033''[2K'$'\r''scenetrim: 0 files failed'$'\n')"),
      escaped("CarriageReturn", "old\rnew", R"('old'$'\r''new')"),
      escaped("Delete", "a\177b", R"('a'$'\177''b')"),
      escaped("LeadingControl", "\x01lead", R"(''$'\001''lead')"),
      escaped("TrailingControl", "trail\x1f", R"('trail'$'\037')"),
      escaped("TwoRuns", "a\a\bb\v\fc", R"('a'$'\a\b''b'$'\v\f''c')"),
      escaped("QuoteAfterControl", "x\x01'y", R"('x'$'\001'\''y')"),
      escaped("QuoteBeforeControl", "x'\x01y", R"('x'\'''$'\001''y')"),
      escaped("UTF8AndControl", "grün\n", R"('grün'$'\n')"),
      escaped("QuoteThenTrailingControl", "it's\t", R"('it'\''s'$'\t')"),
      longest_path(),
  };
}

// A room of exactly quoted_room(size) bytes, followed by guard bytes that
// must stay as they are.
class Room {
 public:
  explicit Room(std::size_t size) : bytes_(quoted_room(size) + guard.size()) {
    std::copy(guard.begin(), guard.end(), bytes_.end() - static_cast<std::ptrdiff_t>(guard.size()));
  }
  std::span<char> room() { return {bytes_.data(), bytes_.size() - guard.size()}; }
  [[nodiscard]] std::string_view after() const {
    return {bytes_.data() + (bytes_.size() - guard.size()), guard.size()};
  }
  static constexpr std::string_view guard = "guard bytes";

 private:
  std::vector<char> bytes_;
};

class NameQuoting : public testing::TestWithParam<Row> {};

// Both forms come out of one room, which they keep to: shown() leaves the
// view that quoted() gave as it was.
TEST_P(NameQuoting, GivesTheRowsForms) {
  const Row& row = GetParam();
  Room room(row.file_name.size());
  const std::string_view in_quotes = quoted(row.file_name, room.room());
  EXPECT_EQ(in_quotes, row.quoted);
  EXPECT_EQ(shown(row.file_name, room.room()), row.shown);
  EXPECT_EQ(in_quotes, row.quoted) << "after shown() in the same room";
  EXPECT_EQ(room.after(), Room::guard);
  EXPECT_EQ(has_control(row.file_name), row.shown != row.file_name);
}

INSTANTIATE_TEST_SUITE_P(Rows, NameQuoting, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& row) { return row.param.name; });

// What the program prints on standard output, run in the folder `dir` in a
// UTF-8 locale; it must end with status 0.
std::string run(const std::vector<std::string>& argv, int dir) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const char* const envp[] = {"LC_ALL=C.UTF-8", nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if ((dir >= 0 && ::fchdir(dir) != 0) || ::dup2(out[1], STDOUT_FILENO) < 0) {
      ::_exit(126);
    }
    ::execve(args[0], args.data(), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char buffer[65536];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    printed.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " status " << status;
  return printed;
}

// The pieces of `text` that each end with `end`.
std::vector<std::string> split(const std::string& text, char end) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0, at; (at = text.find(end, start)) != std::string::npos; start = at + 1) {
    pieces.push_back(text.substr(start, at - start));
  }
  return pieces;
}

// The names that bash reads back from shell-escaped forms, which it takes
// as words of its command line.
std::vector<std::string> read_back(const std::vector<std::string>& forms) {
  std::string script = "printf '%s\\0'";
  for (const std::string& form : forms) {
    script += " " + form;
  }
  return split(run({"/bin/bash", "-c", script}, -1), '\0');
}

// Where ls (coreutils 9.1) departs from the form it gives every other name:
// a name with a single quote that ends with a control character. It then
// writes an extra '' in front, or for a name that begins with a control
// character too a form that the shell reads back as another name. Such a
// name's form is checked by reading it back instead.
bool ls_departs(std::string_view name) {
  return name.find('\'') != std::string_view::npos && !name.empty() &&
         (static_cast<unsigned char>(name.back()) < 0x20 || name.back() == '\x7f');
}

// A fresh folder of files, removed again with all in it.
class Folder {
 public:
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/name_quoting.XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << path_;
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
      EXPECT_EQ(::unlinkat(fd_, made->first.c_str(), made->second ? AT_REMOVEDIR : 0), 0) << made->first;
    }
    ::close(fd_);
    EXPECT_EQ(::rmdir(path_.c_str()), 0) << path_;
  }

  // An empty file at `name`, relative to the folder, with the folders on
  // its way. A path of 4095 bytes is too long to be put after the folder's.
  void add(const std::string& name) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const std::string folder = name.substr(0, slash);
      ASSERT_EQ(::mkdirat(fd_, folder.c_str(), 0700), 0) << folder.size();
      made_.emplace_back(folder, true);
    }
    const int file = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0) << name.size();
    ::close(file);
    made_.emplace_back(name, false);
  }

  // What /bin/ls -U -d --quoting-style=shell-escape prints for the names in
  // the folder, in their order, in a UTF-8 locale.
  [[nodiscard]] std::vector<std::string> ls(const std::vector<std::string>& names) const {
    std::vector<std::string> argv = {"/bin/ls", "-U", "-d", "--quoting-style=shell-escape", "--"};
    argv.insert(argv.end(), names.begin(), names.end());
    // A shell-escaped name holds no line feed of its own.
    return split(run(argv, fd_), '\n');
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::pair<std::string, bool>> made_;  // paths made, and whether each is a folder
};

// Each row's expected form is what ls prints for a file of that name, and
// what the shell reads back as the name; where the row is shown as it is,
// ls has nothing to escape in it either.
TEST(NameQuotingLikeLs, EveryRowAsLsPrintsIt) {
  for (const Row& row : rows()) {
    if (row.file_name.empty()) {
      continue;  // no file has an empty name
    }
    SCOPED_TRACE(row.name);
    Folder folder;
    folder.add(row.file_name);
    const std::vector<std::string> printed = folder.ls({row.file_name});
    ASSERT_EQ(printed.size(), 1U);
    if (row.shown == row.file_name) {
      EXPECT_EQ(printed[0].find("$'"), std::string::npos) << printed[0];
      continue;
    }
    if (!ls_departs(row.file_name)) {
      EXPECT_EQ(printed[0], row.shown);
    }
    EXPECT_EQ(read_back({row.shown}), std::vector<std::string>{row.file_name});
  }
}

// Every name of up to four bytes made of ESC, LF, a quote and a letter that
// holds a control character: each run's start and end, quotes on either side
// of a run and in a row, as ls prints them and as the shell reads them back.
TEST(NameQuotingLikeLs, EveryShortNameAsLsPrintsIt) {
  constexpr std::string_view alphabet = "\x1b\n'a";
  std::vector<std::string> names;
  std::vector<std::string> level = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& head : level) {
      for (const char c : alphabet) {
        longer.push_back(head + c);
        if (longer.back().find_first_of("\x1b\n") != std::string::npos) {
          names.push_back(longer.back());
        }
      }
    }
    level = std::move(longer);
  }
  Folder folder;
  for (const std::string& name : names) {
    folder.add(name);
  }
  std::vector<std::string> forms;
  for (const std::string& name : names) {
    Room room(name.size());
    forms.emplace_back(shown(name, room.room()));
  }
  const std::vector<std::string> printed = folder.ls(names);
  const std::vector<std::string> names_read = read_back(forms);
  ASSERT_EQ(printed.size(), names.size());
  ASSERT_EQ(names_read.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!ls_departs(names[i])) {
      EXPECT_EQ(forms[i], printed[i]) << testing::PrintToString(names[i]);
    }
    EXPECT_EQ(names_read[i], names[i]) << forms[i];
  }
}

// quoted_room(n) is the longest form of any name of n bytes, no more and no
// less: every name of up to ten bytes of a control byte, a quote and a
// letter, and the longest form of the longest path.
TEST(QuotedRoom, IsTheLongestFormExactly) {
  constexpr std::string_view alphabet = "\x01'a";
  std::vector<std::string> level = {""};
  for (std::size_t length = 0; length <= 10; ++length) {
    std::size_t longest = 0;
    for (const std::string& name : level) {
      Room room(length);
      longest = std::max(longest, quoted(name, room.room()).size());
      ASSERT_EQ(room.after(), Room::guard) << testing::PrintToString(name);
    }
    EXPECT_EQ(longest, quoted_room(length)) << length;
    std::vector<std::string> longer;
    for (const std::string& head : level) {
      for (const char c : alphabet) {
        longer.push_back(head + c);
      }
    }
    level = std::move(longer);
  }
  std::string worst = "\x01";
  for (int i = 0; i < 2047; ++i) {
    worst += "'\x7f";
  }
  ASSERT_EQ(worst.size(), 4095U);
  Room room(worst.size());
  EXPECT_EQ(quoted(worst, room.room()).size(), quoted_room(worst.size()));
  EXPECT_EQ(room.after(), Room::guard);
}

#ifndef NDEBUG
// A room short of quoted_room() is a programming error, caught even where
// the name would have fitted.
TEST(NameQuotingDeathTest, ShortRoomIsAnAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<char> bytes(quoted_room(4) - 1);
  EXPECT_DEATH((void)quoted("abcd", bytes), "quoted_room");
  EXPECT_DEATH((void)shown("abcd", bytes), "quoted_room");
}
#endif

}  // namespace
