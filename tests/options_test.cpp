// The command line as parse_options reads it: one row a command line, with
// the form it asks for, the files in their order, the refusal and the word
// it names, and the options taken.

#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using scenetrim::Form;
using scenetrim::Placement;
using scenetrim::ProgressShown;

// The fields are given in the order of the constructor's arguments, the
// later ones left out where they are the defaults.
struct Row {
  // The initializers follow the order in which the members are declared, because C++ runs them in
  // that order however they are written; the arguments have an order of their own. A new field
  // needs a place in both, with a default that suits the existing rows. The defaults are
  // expectations too: a plain or batch row that leaves them out still checks that jobs is 0, sync
  // is on and progress is on_terminal.
  Row(const char* name, std::vector<std::string> argv_words, Form asked, std::vector<std::string> moved = {},
      std::string_view refusal = {}, std::string named = {}, Placement placed = Placement::none, unsigned job_count = 0,
      std::string given = {}, bool synced = true, ProgressShown shown = ProgressShown::on_terminal, bool dry = false)
      : row(name),
        problem(refusal),
        words(std::move(argv_words)),
        files(std::move(moved)),
        operand(std::move(named)),
        value(std::move(given)),
        form(asked),
        placement(placed),
        jobs(job_count),
        progress(shown),
        sync(synced),
        dry_run(dry) {}
  const char* row;
  // Compared with starts_with, so an empty one would match whatever problem is reported; a refused
  // row has to fill it in.
  std::string_view problem;        // with refused: the start of the problem
  std::vector<std::string> words;  // after argv[0]
  std::vector<std::string> files;  // with plain and batch: argv[1...] afterwards
  std::string operand;             // the word it names, or the third file with too_many
  std::string value;               // the suffix, the target directory or the list, whichever was given
  Form form;
  Placement placement;
  // 0 where the command line gives no job count. A given 0 can't be mistaken for that, since "-j0"
  // and "--jobs=0" are refused.
  unsigned jobs;
  ProgressShown progress;
  bool sync;
  bool dry_run;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.row; }

class Options : public testing::TestWithParam<Row> {};

// Builds an argv from the row, parses it once and compares only what has a meaning for the form:
// the problem and the operand for refused, the operand for too_many, the files and options for
// plain and batch. Help, version and too_few are settled by the form alone.
TEST_P(Options, AreReadAsTheRulesSay) {
  const Row& row = GetParam();
  // A copy, since the row is const and argv takes pointers to writable characters. argv points
  // into these strings, so the vector must not grow or shrink after the loop and has to live until
  // the last check.
  std::vector<std::string> words = row.words;
  std::vector<char*> argv = {const_cast<char*>("scenetrim")};
  // By reference: a copy of the word would die at the end of each pass and leave its pointer in
  // argv dangling.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  // main's argv ends in a null pointer that argc doesn't count, hence the 1 taken off below. For
  // {"in", "out"} the vector holds four entries and the count passed is 3.
  argv.push_back(nullptr);
  const scenetrim::ParsedOptions parsed = scenetrim::parse_options(static_cast<int>(argv.size()) - 1, argv.data());
  // Fatal, because the checks below choose their fields by the row's form and would compare
  // meaningless ones if the parser had answered with another. The casts let a failure print the
  // two forms as numbers.
  ASSERT_EQ(static_cast<int>(parsed.form), static_cast<int>(row.form)) << parsed.problem << " " << parsed.operand;
  if (row.form == Form::refused) {
    EXPECT_TRUE(parsed.problem.starts_with(row.problem)) << parsed.problem;
    // An exact match, unlike the problem. A row that leaves the word out expects an empty operand,
    // as NoPlacement does, where no single word is to blame.
    EXPECT_EQ(parsed.operand, row.operand);
    return;
  }
  // For "a b c d" this is "c", the first word beyond the input and output of the plain form.
  if (row.form == Form::too_many) {
    EXPECT_EQ(parsed.operand, row.operand);
  }
  if (row.form != Form::plain && row.form != Form::batch) {
    return;
  }
  // parse_options moves the files to the front of argv, behind argv[0], and returns their count.
  // For "a --suffix .t b -j 4 c" the count is 3 and argv[1] to argv[3] are a, b and c. Their order
  // matters, since the vectors are compared element by element.
  std::vector<std::string> files(argv.begin() + 1, argv.begin() + 1 + static_cast<std::ptrdiff_t>(parsed.files));
  EXPECT_EQ(files, row.files);
  const scenetrim::BatchOptions& batch = parsed.batch;
  // Plain rows come through here as well, and so check that a plain command line leaves the batch
  // options at their defaults.
  EXPECT_EQ(static_cast<int>(batch.placement), static_cast<int>(row.placement));
  EXPECT_EQ(batch.jobs, row.jobs);
  // Placement decides which pointer is read, so suffix and target_directory are touched only when
  // their option was taken. files0_from is tested for null first, as a std::string can't be built
  // from a null pointer. A list is therefore compared only beside a placement without a value of
  // its own: the List row has in_place and expects "-".
  const char* value = batch.placement == Placement::suffix             ? batch.suffix
                      : batch.placement == Placement::target_directory ? batch.target_directory
                      : batch.files0_from != nullptr                   ? batch.files0_from
                                                                       : "";
  EXPECT_EQ(std::string(value), row.value);
  EXPECT_EQ(batch.sync, row.sync);
  EXPECT_EQ(static_cast<int>(batch.progress), static_cast<int>(row.progress));
  EXPECT_EQ(batch.dry_run, row.dry_run);
}

// Row names must be unique and made of letters and digits, as they become part of the test names.
// The job rows pin both ends of the range: 1024 is taken, 1025 and 0 are refused. The word a
// refusal names depends on how the value was given: "--jobs x" names "x", "--jobs=2x" names the
// whole word, and a last "--jobs" names the option itself.
const Row rows[] = {
    // The plain form: every word that is none of the options is a path.
    {"PlainForm", {"in", "out"}, Form::plain, {"in", "out"}},
    {"PlainDashWords", {"-in", "-x-"}, Form::plain, {"-in", "-x-"}},
    {"PlainDashDashAfterAFile", {"in", "--", "--in-place"}, Form::plain, {"in", "--in-place"}},
    {"PlainLoneDash", {"-", "-x"}, Form::plain, {"-", "-x"}},
    {"PlainAfterDashDash", {"--", "--in-place", "out"}, Form::plain, {"--in-place", "out"}},
    {"PlainUnknownLongWordAfterAFile", {"in", "--weird"}, Form::plain, {"in", "--weird"}},
    {"PlainJWithLetters", {"-jx", "out"}, Form::plain, {"-jx", "out"}},
    {"NoWords", {}, Form::too_few},
    {"OneWord", {"in"}, Form::too_few},
    {"ThreeWords", {"a", "b", "c", "d"}, Form::too_many, {}, {}, "c"},
    // An option word after the files is an option, not an output.
    {"PlacementAfterTheFile", {"a.scene", "--in-place"}, Form::batch, {"a.scene"}, {}, {}, Placement::in_place},
    {"PlacementAfterAGlob", {"a", "b", "c", "--in-place"}, Form::batch, {"a", "b", "c"}, {}, {}, Placement::in_place},
    {"JobsAfterTheFiles",
     {"--in-place", "a.scene", "--jobs=2"},
     Form::batch,
     {"a.scene"},
     {},
     {},
     Placement::in_place,
     2},
    {"OptionsBetweenFiles",
     {"a", "--suffix", ".t", "b", "-j", "4", "c"},
     Form::batch,
     {"a", "b", "c"},
     {},
     {},
     Placement::suffix,
     4,
     ".t"},
    {"ShortJobsInTheWord", {"-j12", "--in-place", "a"}, Form::batch, {"a"}, {}, {}, Placement::in_place, 12},
    {"ValueIsTheNextWordWhateverItIs",
     {"--target-directory", "--in-place", "a"},
     Form::batch,
     {"a"},
     {},
     {},
     Placement::target_directory,
     0,
     "--in-place"},
    {"DashDashEndsThem",
     {"--suffix=.t", "--", "--in-place", "-j", "4"},
     Form::batch,
     {"--in-place", "-j", "4"},
     {},
     {},
     Placement::suffix,
     0,
     ".t"},
    {"SecondDashDashIsAFile", {"--in-place", "--", "--"}, Form::batch, {"--"}, {}, {}, Placement::in_place},
    {"UnknownLongWordAfterAFileIsAFile",
     {"--in-place", "a", "--weird"},
     Form::batch,
     {"a", "--weird"},
     {},
     {},
     Placement::in_place},
    {"Flags",
     {"--no-sync", "--quiet", "a", "--in-place"},
     Form::batch,
     {"a"},
     {},
     {},
     Placement::in_place,
     0,
     "",
     false,
     ProgressShown::never},
    {"LastProgressWordWins",
     {"--quiet", "--progress", "--in-place", "a"},
     Form::batch,
     {"a"},
     {},
     {},
     Placement::in_place,
     0,
     "",
     true,
     ProgressShown::always},
    {"DryRunIsABatchOption", {"a", "b", "-n"}, Form::refused, {}, "needs one of"},
    {"DryRunAfterDashDashIsAFile", {"--", "-n", "out"}, Form::plain, {"-n", "out"}},
    {"List", {"--in-place", "--files0-from=-"}, Form::batch, {}, {}, {}, Placement::in_place, 0, "-"},
    {"DryRun",
     {"-n", "--in-place", "a", "--dry-run"},
     Form::batch,
     {"a"},
     {},
     {},
     Placement::in_place,
     0,
     "",
     true,
     ProgressShown::on_terminal,
     true},
    {"MostJobs", {"--in-place", "--jobs=1024", "a"}, Form::batch, {"a"}, {}, {}, Placement::in_place, 1024},
    // Help and version answer whatever else is given.
    {"Help", {"--help"}, Form::help},
    {"ShortHelp", {"-h"}, Form::help},
    {"HelpBesideAFile", {"in", "--help"}, Form::help},
    {"HelpBesideARefusal", {"--jobs=0", "--help"}, Form::help},
    {"FirstAnswerWins", {"--version", "--help"}, Form::version},
    {"HelpAfterDashDashIsAFile", {"--", "--help", "out"}, Form::plain, {"--help", "out"}},
    // Refusals: the first in argv's order, naming its word or value.
    {"UnknownLongWordFirst", {"--sideways", "a"}, Form::refused, {}, "has no option", "--sideways"},
    {"UnknownLongWordBeforeTheFiles",
     {"--in-place", "--sideways", "a"},
     Form::refused,
     {},
     "has no option",
     "--sideways"},
    {"FlagWithAValue", {"--in-place=yes", "a"}, Form::refused, {}, "has no option", "--in-place=yes"},
    {"TwoPlacements", {"--in-place", "--suffix=.t", "a"}, Form::refused, {}, "takes only one of", "--suffix=.t"},
    {"ThreePlacementsNameTheSecond",
     {"--target-directory=d", "--in-place", "--suffix=.t", "a"},
     Form::refused,
     {},
     "takes only one of",
     "--in-place"},
    {"NoPlacement", {"--jobs=2", "a"}, Form::refused, {}, "needs one of"},
    {"NoPlacementForTwoFiles", {"a", "b", "--no-sync"}, Form::refused, {}, "needs one of"},
    {"DashDashBeforeThreeFiles", {"--", "a", "b", "c"}, Form::refused, {}, "needs one of"},
    {"DashDashBeforeOneFile", {"--", "a"}, Form::refused, {}, "needs one of"},
    {"NoFile", {"--in-place"}, Form::refused, {}, "was given no file"},
    {"FileBesideAList", {"b", "--in-place", "--files0-from=l", "a"}, Form::refused, {}, "takes no file", "b"},
    {"JobsOfItsOwnWordNamesTheValue", {"--jobs", "x", "--in-place", "a"}, Form::refused, {}, "takes a number", "x"},
    {"ShortJobsNamesTheValue", {"-j", "0", "--in-place", "a"}, Form::refused, {}, "takes a number", "0"},
    {"JobsInTheWordNamesTheWord", {"--jobs=2x", "--in-place", "a"}, Form::refused, {}, "takes a number", "--jobs=2x"},
    {"ShortJobsZero", {"-j0", "--in-place", "a"}, Form::refused, {}, "takes a number", "-j0"},
    {"TooManyJobs", {"--jobs=1025", "--in-place", "a"}, Form::refused, {}, "takes a number", "--jobs=1025"},
    {"SignedJobs", {"--jobs=+5", "--in-place", "a"}, Form::refused, {}, "takes a number", "--jobs=+5"},
    {"JobsWithABlank", {"--jobs", " 5", "--in-place", "a"}, Form::refused, {}, "takes a number", " 5"},
    {"JobsWithoutAValue", {"--in-place", "a", "--jobs"}, Form::refused, {}, "needs a value", "--jobs"},
    {"ShortJobsWithoutAValue", {"--in-place", "a", "-j"}, Form::refused, {}, "needs a value", "-j"},
    {"EmptyTargetDirectory", {"--target-directory=", "a"}, Form::refused, {}, "needs a value", "--target-directory="},
    {"EmptyTargetDirectoryOfItsOwnWord",
     {"--target-directory", "", "a"},
     Form::refused,
     {},
     "needs a value",
     "--target-directory"},
    {"EmptySuffix", {"--suffix=", "a"}, Form::refused, {}, "takes a suffix", "--suffix="},
    {"EmptySuffixOfItsOwnWord", {"--suffix", "", "a"}, Form::refused, {}, "takes a suffix", "--suffix"},
    {"SuffixWithASlash", {"--suffix", "/t", "a"}, Form::refused, {}, "takes a suffix", "/t"},
    {"FirstRefusalWins", {"--jobs=0", "--suffix=", "a"}, Form::refused, {}, "takes a number", "--jobs=0"},
};

// The lambda names each test after its row instead of its index, so one can be run alone with a
// filter such as Rows/Options.AreReadAsTheRulesSay/PlainForm. A row added to the table needs no
// change here.
INSTANTIATE_TEST_SUITE_P(Rows, Options, testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.row); });

}  // namespace
