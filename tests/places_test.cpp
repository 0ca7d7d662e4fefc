// Where a batch's files are read and written: the names split and checked,
// the temporary names, and the folders opened on a real tree with links in
// it, which must never be followed unless asked.

#include "places.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

struct SplitRow {
  const char* row;
  std::string_view name, folder, leaf;
};

// Hides scenetrim::Split inside this namespace, which is why the test spells out the qualified
// name for the result.
class Split : public testing::TestWithParam<SplitRow> {};

// The name is cut at its last slash and only that slash is dropped, so "d//a.scene" gives the
// folder "d/". The root keeps its slash: "/a.scene" gives "/", since an empty folder already
// stands for a bare name. A name ending in a slash has an empty leaf.
TEST_P(Split, GivesTheFolderAndTheLastPart) {
  const scenetrim::Split split = scenetrim::split_name(GetParam().name);
  EXPECT_EQ(split.folder, GetParam().folder);
  EXPECT_EQ(split.leaf, GetParam().leaf);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Split,
    testing::Values(SplitRow{"Bare", "a.scene", "", "a.scene"}, SplitRow{"InAFolder", "d/a.scene", "d", "a.scene"},
                    SplitRow{"Deep", "d/e/a.scene", "d/e", "a.scene"},
                    SplitRow{"InTheRoot", "/a.scene", "/", "a.scene"},
                    SplitRow{"Absolute", "/d/a.scene", "/d", "a.scene"}, SplitRow{"Dot", "./a.scene", ".", "a.scene"},
                    SplitRow{"DoubleSlash", "d//a.scene", "d/", "a.scene"}, SplitRow{"TrailingSlash", "d/", "d", ""}),
    [](const auto& info) { return std::string(info.param.row); });

struct BelowRow {
  const char* row;
  std::string_view name;
  bool below;
};

class Below : public testing::TestWithParam<BelowRow> {};

// A ".." part is refused wherever it stands, even in "d/..", which would only lead back to the
// start. Two dots inside a longer part are harmless, as in "..x.scene" or "d/x..". Empty and
// absolute names are refused too.
TEST_P(Below, SaysWhetherANameStaysBelow) { EXPECT_EQ(scenetrim::stays_below(GetParam().name), GetParam().below); }

INSTANTIATE_TEST_SUITE_P(Rows, Below,
                         testing::Values(BelowRow{"Bare", "a.scene", true}, BelowRow{"Deep", "d/e/a.scene", true},
                                         BelowRow{"DotsInAName", "..x.scene", true},
                                         BelowRow{"DotsAtAnEnd", "d/x..", true}, BelowRow{"Dot", "./a", true},
                                         BelowRow{"Empty", "", false}, BelowRow{"Absolute", "/a", false},
                                         BelowRow{"Up", "..", false}, BelowRow{"UpFirst", "../a", false},
                                         BelowRow{"UpAfterADot", "./../a", false},
                                         BelowRow{"UpInside", "d/../../a", false}, BelowRow{"UpLast", "d/..", false}),
                         [](const auto& info) { return std::string(info.param.row); });

struct PlacedRow {
  const char* row;
  std::string_view name;
  bool placed;
  // Compared only where placed is true; the refused rows leave it empty.
  std::string_view below;
};

class Placed : public testing::TestWithParam<PlacedRow> {};

// Leading slashes are all dropped, so "//d/a" lands at "d/a", and "/" alone is accepted with
// nothing left. Names with a ".." part are refused, and the starting value "untouched" then proves
// that the output was not written.
TEST_P(Placed, GoesBelowATargetDirectoryAsCpParentsPlacesIt) {
  std::string_view below = "untouched";
  EXPECT_EQ(scenetrim::placed_below(GetParam().name, &below), GetParam().placed);
  EXPECT_EQ(below, GetParam().placed ? GetParam().below : "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Placed,
    testing::Values(PlacedRow{"Relative", "d/a.scene", true, "d/a.scene"},
                    PlacedRow{"Absolute", "/home/u/a.scene", true, "home/u/a.scene"},
                    PlacedRow{"SlashesFirst", "//d/a", true, "d/a"}, PlacedRow{"InTheRoot", "/a", true, "a"},
                    PlacedRow{"TheRoot", "/", true, ""}, PlacedRow{"DotsInAName", "/..x/a", true, "..x/a"},
                    PlacedRow{"Up", "../a", false, ""}, PlacedRow{"AbsoluteUp", "/d/../a", false, ""},
                    PlacedRow{"UpFromTheRoot", "/..", false, ""}, PlacedRow{"UpAtTheEnd", "d/..", false, ""}),
    [](const auto& info) { return std::string(info.param.row); });

TEST(TemporaryName, FitsAFileNameAndDiffers) {
  // The same variable goes to both calls below, whose last six characters must differ.
  std::uint64_t random = 12345;
  std::array<char, scenetrim::temporary_room> room{};
  // The longest name a folder entry can have. With the dot, the mark and six more characters it
  // can't fit whole, so this leaf forces the cut to temporary_stem.
  const std::string leaf(NAME_MAX, 'x');
  // Copied into a string because the second call reuses room and would overwrite the characters of
  // the first name.
  const std::string first(scenetrim::temporary_name(room, leaf, random));
  EXPECT_LE(first.size(), std::size_t{NAME_MAX});
  // The name must also end in a null character inside room, so that it can be used as a C string.
  EXPECT_EQ(first.size(), std::strlen(room.data()));
  EXPECT_EQ(first.substr(0, 1), ".");
  EXPECT_EQ(first.substr(1, scenetrim::temporary_stem), leaf.substr(0, scenetrim::temporary_stem));
  EXPECT_EQ(first.substr(1 + scenetrim::temporary_stem, scenetrim::temporary_mark.size()), scenetrim::temporary_mark);
  const std::string second(scenetrim::temporary_name(room, "a.scene", random));
  // The dot, the 7 characters of "a.scene" and the 11 of ".scenetrim-" make 19; six varying ones
  // bring the name to 25. A short leaf is kept whole.
  EXPECT_EQ(second.substr(0, 19), ".a.scene.scenetrim-");
  EXPECT_EQ(second.size(), 25U);
  EXPECT_NE(second.substr(19), first.substr(first.size() - 6));
}

// A tree in a folder of its own, with the test's current directory in it:
//   real/sub/         a folder
//   real/file         a file
//   link -> real      a link to a folder
//   real/up -> ..     a link inside the tree
class Folders : public testing::Test {
 protected:
  // mkdtemp writes the unique name over the X's, so the path has to be a writable string. top_ is
  // set before the change of directory, as TearDown removes the tree by it. sub gets 0700 and real
  // 0755 so that a test can tell whose bits a copy took.
  void SetUp() override {
    std::string made = (std::filesystem::temp_directory_path() / "places-XXXXXX").string();
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    top_ = made;
    ASSERT_EQ(::chdir(top_.c_str()), 0);
    ASSERT_EQ(::mkdir("real", 0755), 0);
    ASSERT_EQ(::mkdir("real/sub", 0700), 0);
    ASSERT_EQ(::close(::open("real/file", O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(::symlink("real", "link"), 0);
    ASSERT_EQ(::symlink("..", "real/up"), 0);
  }
  void TearDown() override {
    // Steps out of the tree before it is deleted. remove_all deletes links without following them,
    // so real/up doesn't lead it back to the top.
    ASSERT_EQ(::chdir("/"), 0);
    std::filesystem::remove_all(top_);
  }
  // The errno of a failed open, or 0 (the descriptor closed).
  static int opened(int fd) {
    // errno has to be read before another call can change it, so pass the open's result straight
    // in.
    if (fd < 0) {
      return errno;
    }
    ::close(fd);
    return 0;
  }
  std::string top_;
};

TEST_F(Folders, FollowNoLinkUnlessAsked) {
  struct Row {
    std::string_view path;
    bool follow;
    int error;
  };
  // Absolute paths are walked from the root, so the folders above the tree count too:
  // absolute_real opens unfollowed only if the temporary folder's own path has no link in it.
  const std::string absolute_link = top_ + "/link/sub";
  const std::string absolute_real = top_ + "/real/sub";
  // A link gives ELOOP whether it is the last part, as in "link", or on the way, as in "link/sub"
  // and "real/up/real". A plain file gives ENOTDIR instead. The empty path opens the current
  // folder, and a ".." part is allowed here because it is no link.
  for (const Row& row : {Row{"", false, 0}, Row{"real", false, 0}, Row{"real/sub", false, 0}, Row{"link", false, ELOOP},
                         Row{"link/sub", false, ELOOP}, Row{"real/up/real", false, ELOOP}, Row{"link/sub", true, 0},
                         Row{"real/up/real", true, 0}, Row{"real/file", false, ENOTDIR}, Row{"missing", false, ENOENT},
                         Row{absolute_link, false, ELOOP}, Row{absolute_link, true, 0}, Row{absolute_real, false, 0},
                         Row{"real/../real", false, 0}}) {
    EXPECT_EQ(opened(scenetrim::open_folder(row.path, row.follow)), row.error)
        << "'" << row.path << "'" << (row.follow ? " followed" : "");
  }
}

TEST_F(Folders, BelowATopNoLinkIsFollowed) {
  const int top = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  struct Row {
    std::string_view path;
    int error;
  };
  // Paths are taken from the descriptor, with the empty one giving the top itself. The walk stops
  // at the first link: "real/up/link" already fails at up.
  for (const Row& row :
       {Row{"", 0}, Row{"real", 0}, Row{"real/sub", 0}, Row{"link", ELOOP}, Row{"link/sub", ELOOP},
        Row{"real/up", ELOOP}, Row{"real/up/link", ELOOP}, Row{"real/file", ENOTDIR}, Row{"real/missing", ENOENT}}) {
    EXPECT_EQ(opened(scenetrim::open_below(top, row.path, {})), row.error) << "'" << row.path << "'";
  }
  ::close(top);
}

TEST_F(Folders, MadeBelowATopWithTheSourcesBits) {
  ASSERT_EQ(::mkdir("out", 0755), 0);
  const int out = ::open("out", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(out, 0);
  // 022 clears no bit of 0755 or 0700, so the modes compared below don't depend on the umask the
  // tests were started with. It belongs to the whole process and is put back at the end.
  const mode_t umask_before = ::umask(022);
  // real/sub is 0700: so is its copy, and real's 0755.
  const int made = scenetrim::open_below(out, "real/sub", {.make = true});
  EXPECT_GE(made, 0) << std::strerror(errno);
  struct stat status {};
  ASSERT_EQ(::stat("out/real", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755U);
  // Fills status with the innermost folder, which the inode comparison below relies on. The mask
  // 07777 drops the file type bits and keeps the permissions.
  ASSERT_EQ(::stat("out/real/sub", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700U);
  // The descriptor is of the folder made, and opened for reading.
  struct stat opened_status {};
  ASSERT_EQ(::fstat(made, &opened_status), 0);
  EXPECT_EQ(opened_status.st_ino, status.st_ino);
  // Syncing needs a descriptor that was really opened; one from O_PATH would fail with EBADF.
  EXPECT_EQ(::fsync(made), 0);
  ::close(made);
  // A link planted below the top is not followed, also when folders are made.
  ASSERT_EQ(::symlink("../real", "out/planted"), 0);
  // A real folder of the same name on the source side, so that the ELOOP can only come from the
  // link in out.
  ASSERT_EQ(::mkdir("planted", 0755), 0);
  EXPECT_EQ(opened(scenetrim::open_below(out, "planted/sub", {.make = true})), ELOOP);
  EXPECT_NE(::access("real/sub/sub", F_OK), 0);
  // A source folder reached through a link gives its bits only when asked.
  EXPECT_EQ(opened(scenetrim::open_below(out, "link/sub", {.make = true})), ELOOP);
  // link/sub is real/sub once the link is followed, so the copy has to get 0700. Following applies
  // to the source only; links below the top stay refused.
  EXPECT_EQ(opened(scenetrim::open_below(out, "link/sub", {.make = true, .follow_source = true})), 0);
  ASSERT_EQ(::stat("out/link/sub", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700U);
  ::umask(umask_before);
  ::close(out);
}

// Whether a name's folder part names the folder real/sub on the way: each
// part from the first, by any spelling or link, but not the folder it
// starts from, nor a "." part.
TEST_F(Folders, NamesAFolderOnTheWay) {
  // The folder is known by its device and inode, which is what lets other spellings and links
  // match.
  struct stat sub {};
  ASSERT_EQ(::stat("real/sub", &sub), 0);
  const std::string absolute = top_ + "/real/sub/deeper";
  // "real/sub/deeper" matches although deeper doesn't exist, since sub is met before it. A missing
  // part, as in "real/subx", gives false.
  const struct {
    std::string folder;
    bool names;
  } rows[] = {
      {"real/sub", true},
      {"real/sub/deeper", true},
      {"./real//sub/", true},
      {"link/sub", true},
      {"real/up/real/sub", true},
      {absolute, true},
      {"real", false},
      {"", false},
      {"real/subx", false},
      {"sub", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(scenetrim::names_folder(row.folder, sub.st_dev, sub.st_ino), row.names) << row.folder;
  }
  // From inside the folder itself, "" and "." enter nothing and so don't match, while "../sub"
  // leaves it and comes back in. TearDown changes directory anyway, so there is no need to go
  // back.
  ASSERT_EQ(::chdir("real/sub"), 0);
  EXPECT_FALSE(scenetrim::names_folder("", sub.st_dev, sub.st_ino)) << "the folder it starts from";
  EXPECT_FALSE(scenetrim::names_folder(".", sub.st_dev, sub.st_ino)) << "a part that is the folder before it";
  EXPECT_TRUE(scenetrim::names_folder("../sub", sub.st_dev, sub.st_ino));
}

}  // namespace
