// What governs access to a file, given to its copy, on real files in a
// folder of their own on ext4 (/tmp here) or tmpfs (/dev/shm): the copy must
// end with the input's extended attributes, ACLs among them, and nothing
// else, and with its mode; as root with its owner and group too; and a normal
// user (a child of root's that becomes uid and gid 4321, which need no
// account) must be refused another's owner, or get the copy with setuid and
// setgid cleared under allow_chown, and be refused what it cannot set.

#include "file_attributes.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace scenetrim {

// The end's name in a failure's message.
void PrintTo(AttributesEnd end, std::ostream* os) {
  switch (end) {
    case AttributesEnd::kept:
      *os << "kept";
      return;
    case AttributesEnd::owner_refused:
      *os << "owner_refused";
      return;
    case AttributesEnd::attributes_refused:
      *os << "attributes_refused";
      return;
    case AttributesEnd::failed:
      *os << "failed";
      return;
  }
}

}  // namespace scenetrim

namespace {

using scenetrim::AttributesEnd;
using scenetrim::AttributesResult;

struct Xattr {
  std::string name;
  std::string value;
};

using Xattrs = std::map<std::string, std::string>;

// Every extended attribute of `fd`, read with room to spare.
Xattrs xattrs_of(int fd) {
  Xattrs all;
  std::vector<char> names(1 << 16);
  const ssize_t length = ::flistxattr(fd, names.data(), names.size());
  EXPECT_GE(length, 0) << std::strerror(errno);
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(&names[static_cast<std::size_t>(at)])) + 1) {
    const char* name = &names[static_cast<std::size_t>(at)];
    std::vector<char> value(1 << 16);
    const ssize_t size = ::fgetxattr(fd, name, value.data(), value.size());
    EXPECT_GE(size, 0) << name << ": " << std::strerror(errno);
    all[name] = std::string(value.data(), static_cast<std::size_t>(size < 0 ? 0 : size));
  }
  return all;
}

void set_xattr(int fd, const Xattr& xattr) {
  ASSERT_EQ(::fsetxattr(fd, xattr.name.c_str(), xattr.value.data(), xattr.value.size(), 0), 0)
      << xattr.name << ": " << std::strerror(errno);
}

// A POSIX ACL as the kernel takes it in system.posix_acl_access and
// system.posix_acl_default: little-endian, version 2, then the entries
// sorted by tag and id.
namespace acl {
constexpr std::uint16_t user_obj = 0x01, user = 0x02, group_obj = 0x04, mask = 0x10, other = 0x20;
constexpr std::uint32_t no_id = 0xffffffff;

struct Entry {
  std::uint16_t tag;
  std::uint16_t perm;  // r 4, w 2, x 1
  std::uint32_t id = no_id;
};

std::string value(std::initializer_list<Entry> entries) {
  std::string bytes;
  const auto put = [&bytes](std::uint32_t number, int size) {
    for (int i = 0; i < size; ++i) {
      bytes.push_back(static_cast<char>((number >> (8 * i)) & 0xff));
    }
  };
  put(2, 4);
  for (const Entry& entry : entries) {
    put(entry.tag, 2);
    put(entry.perm, 2);
    put(entry.id, 4);
  }
  return bytes;
}
}  // namespace acl

constexpr const char* access_acl = "system.posix_acl_access";

// User 1234 may read a file that is otherwise its owner's alone (0600 and
// the mask r, so the mode reads 0640).
const std::string named_reader =
    acl::value({{acl::user_obj, 6}, {acl::user, 4, 1234}, {acl::group_obj, 0}, {acl::mask, 4}, {acl::other, 0}});

// A folder's default ACL that lets user 2345 do everything: a new file in
// it inherits an access ACL from it.
const std::string open_default =
    acl::value({{acl::user_obj, 7}, {acl::user, 7, 2345}, {acl::group_obj, 5}, {acl::mask, 7}, {acl::other, 5}});

// A file capability (version 2: CAP_NET_BIND_SERVICE permitted and
// effective), which only CAP_SETFCAP may set and a change of owner removes.
const std::string bind_capability =
    std::string("\x01\x00\x00\x02", 4) + std::string("\x00\x04\x00\x00", 4) + std::string(12, '\0');

// A fresh folder of the test's own under `parent`, removed with all it holds.
class Folder {
 public:
  explicit Folder(const char* parent) {
    std::string pattern = std::string(parent) + "/scenetrim-attributes-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    EXPECT_GE(fd_, 0) << pattern << ": " << std::strerror(errno);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  int fd_ = -1;
};

// An open file in `folder`, made with `mode` as the batch makes a copy (the
// umask applies) or set to it exactly (`exact`), holding a line.
int make_file(const Folder& folder, const char* name, mode_t mode, bool exact) {
  const int fd = ::openat(folder.fd(), name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
  EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "scene\n", 6), 6);
    EXPECT_TRUE(!exact || ::fchmod(fd, mode) == 0) << std::strerror(errno);
  }
  return fd;
}

struct stat status_of(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0) << std::strerror(errno);
  return status;
}

mode_t mode_of(int fd) { return status_of(fd).st_mode & 07777; }

// Root alone gives a file to another user: a test of owners skips for a
// normal user, but fails under CI, which runs as root.
template <typename Param>
class NeedsRoot : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      return;
    }
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
      FAIL() << "needs root, to give a file to another user";
    }
    GTEST_SKIP() << "needs root, to give a file to another user";
  }
};

// --- the extended attributes, as the user who owns both files ----------

struct Row {
  const char* name;
  const char* parent;  // the file system: /tmp (ext4 here) or /dev/shm (tmpfs)
  mode_t mode;         // the input's before its attributes (an ACL sets the group bits)
  std::vector<Xattr> input = {};
  std::vector<Xattr> copy = {};  // on the copy before the call
  bool default_acl = false;      // the folder has open_default when the copy is made
};

std::vector<Row> rows() {
  std::string preview(5000, '\0');  // more than a first read of the value holds, and NULs inside
  for (std::size_t i = 0; i < preview.size(); ++i) {
    preview[i] = static_cast<char>(i * 7 % 251);
  }
  std::vector<Xattr> long_names;  // 1.7 KiB of names: more than a first read of the list holds
  for (char letter = 'a'; letter < 'i'; ++letter) {
    long_names.push_back({"user." + std::string(200, letter), std::string(1, letter)});
  }
  return {
      {.name = "UserXattr", .parent = "/tmp", .mode = 0644, .input = {{"user.scene.origin", "modeller 3"}}},
      // ext4 holds a value of at most a block, tmpfs one of 64 KiB.
      {.name = "ValueOver4KiB", .parent = "/dev/shm", .mode = 0644, .input = {{"user.scene.preview", preview}}},
      {.name = "LongNames", .parent = "/tmp", .mode = 0644, .input = long_names},
      {.name = "NamedReaderAcl",
       .parent = "/tmp",
       .mode = 0600,
       .input = {{access_acl, named_reader}, {"user.scene.origin", "modeller 3"}}},
      {.name = "NamedReaderAclOnTmpfs", .parent = "/dev/shm", .mode = 0600, .input = {{access_acl, named_reader}}},
      {.name = "InheritedAclReplaced",
       .parent = "/tmp",
       .mode = 0600,
       .input = {{access_acl, named_reader}},
       .default_acl = true},
      {.name = "InheritedAclRemoved", .parent = "/tmp", .mode = 0640, .default_acl = true},
      {.name = "ExtraXattrRemoved",
       .parent = "/tmp",
       .mode = 0644,
       .input = {{"user.scene.origin", "modeller 3"}},
       .copy = {{"user.scene.stale", "old"}, {"user.scene.origin", "modeller 2"}}},
  };
}

class FileAttributesRow : public testing::TestWithParam<Row> {};

TEST_P(FileAttributesRow, CopyEndsWithTheInputsAttributesAndMode) {
  const Row& row = GetParam();
  // A tmpfs row needs one this user may write to, which a chroot's /dev
  // may not give.
  if (::access(row.parent, W_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
      FAIL() << "needs a folder it may write in " << row.parent << ", for the tmpfs";
    }
    GTEST_SKIP() << "needs a folder it may write in " << row.parent << ", for the tmpfs";
  }
  const Folder folder(row.parent);
  const int input = make_file(folder, "scene", row.mode, true);
  ASSERT_GE(input, 0);
  for (const Xattr& xattr : row.input) {
    set_xattr(input, xattr);
  }
  if (row.default_acl) {
    set_xattr(folder.fd(), {"system.posix_acl_default", open_default});
  }
  const struct stat input_status = status_of(input);
  const int copy = make_file(folder, "copy", input_status.st_mode & 07777, false);
  ASSERT_GE(copy, 0);
  for (const Xattr& xattr : row.copy) {
    set_xattr(copy, xattr);
  }
  const Xattrs expected = xattrs_of(input);
  ASSERT_EQ(expected.size(), row.input.size()) << "the input holds what the row gave it";
  ASSERT_NE(xattrs_of(copy), expected) << "the copy starts with something to change";

  const AttributesResult result = scenetrim::give_attributes(input, input_status, copy, status_of(copy), false);
  EXPECT_EQ(result.end, AttributesEnd::kept) << std::strerror(result.error_number);
  EXPECT_EQ(xattrs_of(copy), expected);  // an ACL's raw bytes among them
  EXPECT_EQ(mode_of(copy), input_status.st_mode & 07777) << std::oct << mode_of(copy);
  ::close(copy);
  ::close(input);
}

INSTANTIATE_TEST_SUITE_P(Rows, FileAttributesRow, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& row_info) { return row_info.param.name; });

// A copy whose file system holds no ACL: none is at hand without a mount,
// so a pipe, whose file system has no extended attributes at all, stands in
// for the copy. The input's ACL cannot be kept: refused, not kept.
TEST(FileAttributes, CopyThatCannotHoldAnAclIsRefused) {
  const Folder folder("/tmp");
  const int input = make_file(folder, "scene", 0600, true);
  ASSERT_GE(input, 0);
  set_xattr(input, {access_acl, named_reader});
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const AttributesResult result =
      scenetrim::give_attributes(input, status_of(input), pipe_fds[1], status_of(pipe_fds[1]), false);
  EXPECT_EQ(result.end, AttributesEnd::attributes_refused);
  EXPECT_EQ(result.error_number, EOPNOTSUPP) << std::strerror(result.error_number);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(input);
}

// --- owner and group, as root --------------------------------------------

struct OwnerRow {
  const char* name;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool capability = false;  // the input has bind_capability
};

class FileAttributesAsRoot : public NeedsRoot<OwnerRow> {};

// The copy is made with the input's mode, as the batch makes it; root's
// change of owner then clears its setuid and setgid, which must come back.
TEST_P(FileAttributesAsRoot, CopyGetsOwnerGroupAndModeExactly) {
  const OwnerRow& row = GetParam();
  const Folder folder("/tmp");
  const int input = make_file(folder, "scene", 0600, true);
  ASSERT_GE(input, 0);
  ASSERT_EQ(::fchown(input, row.uid, row.gid), 0) << std::strerror(errno);
  ASSERT_EQ(::fchmod(input, row.mode), 0) << std::strerror(errno);
  if (row.capability) {
    set_xattr(input, {"security.capability", bind_capability});
  }
  const struct stat input_status = status_of(input);
  const int copy = make_file(folder, "copy", row.mode, false);
  ASSERT_GE(copy, 0);

  const AttributesResult result = scenetrim::give_attributes(input, input_status, copy, status_of(copy), false);
  EXPECT_EQ(result.end, AttributesEnd::kept) << std::strerror(result.error_number);
  const struct stat copy_status = status_of(copy);
  EXPECT_EQ(copy_status.st_uid, row.uid);
  EXPECT_EQ(copy_status.st_gid, row.gid);
  EXPECT_EQ(copy_status.st_mode & 07777, row.mode) << std::oct << (copy_status.st_mode & 07777);
  EXPECT_EQ(xattrs_of(copy), xattrs_of(input));
  ::close(copy);
  ::close(input);
}

INSTANTIATE_TEST_SUITE_P(Rows, FileAttributesAsRoot,
                         testing::Values(OwnerRow{"OtherOwnerSetuid", 1234, 5678, 04750},
                                         OwnerRow{"OtherGroupSetgid", 0, 5678, 02750},
                                         OwnerRow{"CapabilityAfterOwner", 1234, 5678, 0755, true}),
                         [](const testing::TestParamInfo<OwnerRow>& row_info) { return row_info.param.name; });

// --- a normal user, a child of root's that becomes uid and gid 4321 ------

constexpr uid_t user_id = 4321;
constexpr gid_t group_id = 4321;

// A file's owner, group and mode.
struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

struct UserRow {
  const char* name;
  Owner input;                // made by root
  std::vector<gid_t> groups;  // the user's groups besides its own
  bool allow_chown;
  bool capability;  // root put bind_capability on the input
  AttributesEnd end;
  Owner copy;  // afterwards
};

std::vector<UserRow> user_rows() {
  using enum AttributesEnd;
  return {
      {"RootsFileRefused", {0, 0, 04755}, {}, false, false, owner_refused, {user_id, group_id, 04755}},
      {"ForeignGroupRefused", {user_id, 5678, 0644}, {}, false, false, owner_refused, {user_id, group_id, 0644}},
      {"AllowChownClearsSetuidSetgid", {1234, 5678, 06755}, {}, true, false, kept, {user_id, group_id, 0755}},
      {"AllowChownKeepsTheGroupItCan", {1234, 5678, 06755}, {5678}, true, false, kept, {user_id, 5678, 0755}},
      {"OwnFileOwnGroupSetgidKept", {user_id, 5678, 02755}, {5678}, false, false, kept, {user_id, 5678, 02755}},
      {"CapabilityRefused", {user_id, group_id, 0755}, {}, false, true, attributes_refused, {user_id, group_id, 0755}},
  };
}

// In a child that becomes the user, makes the copy "copy" in `folder` as
// the batch would (with the input's mode) and gives it the attributes. An
// error_number of -1 says the child got no copy to give them to.
AttributesResult give_as_user(const Folder& folder, int input, const struct stat& input_status, const UserRow& row) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return {.end = AttributesEnd::failed, .error_number = -1};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    AttributesResult result{.end = AttributesEnd::failed, .error_number = -1};
    if (::setgroups(row.groups.size(), row.groups.data()) == 0 && ::setresgid(group_id, group_id, group_id) == 0 &&
        ::setresuid(user_id, user_id, user_id) == 0) {
      const int copy =
          ::openat(folder.fd(), "copy", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, input_status.st_mode & 07777);
      struct stat copy_status {};
      if (copy >= 0 && ::fstat(copy, &copy_status) == 0) {
        result = scenetrim::give_attributes(input, input_status, copy, copy_status, row.allow_chown);
      }
    }
    (void)!::write(pipe_fds[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  AttributesResult result{.end = AttributesEnd::failed, .error_number = -1};
  if (child < 0 || ::read(pipe_fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
    result = {.end = AttributesEnd::failed, .error_number = -1};
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (child > 0) {
    ::waitpid(child, &status, 0);
  }
  return result;
}

class FileAttributesAsUser : public NeedsRoot<UserRow> {};

TEST_P(FileAttributesAsUser, CopyGetsWhatTheUserMayGiveOrIsRefused) {
  const UserRow& row = GetParam();
  const Folder folder("/tmp");
  ASSERT_EQ(::fchown(folder.fd(), user_id, group_id), 0) << std::strerror(errno);  // the user makes the copy in it
  const int input = make_file(folder, "scene", 0600, true);
  ASSERT_GE(input, 0);
  ASSERT_EQ(::fchown(input, row.input.uid, row.input.gid), 0) << std::strerror(errno);
  ASSERT_EQ(::fchmod(input, row.input.mode), 0) << std::strerror(errno);
  set_xattr(input, {"user.scene.origin", "modeller 3"});
  if (row.capability) {  // after the change of owner, which would remove it
    set_xattr(input, {"security.capability", bind_capability});
  }
  const struct stat input_status = status_of(input);

  const AttributesResult result = give_as_user(folder, input, input_status, row);
  ASSERT_NE(result.error_number, -1) << "the child became the user and made its copy";
  EXPECT_EQ(result.end, row.end) << std::strerror(result.error_number);
  if (row.end == AttributesEnd::owner_refused) {
    EXPECT_EQ(result.error_number, EPERM);
  }
  struct stat copy_status {};
  ASSERT_EQ(::stat(folder.path("copy").c_str(), &copy_status), 0) << std::strerror(errno);
  EXPECT_EQ(copy_status.st_uid, row.copy.uid);
  EXPECT_EQ(copy_status.st_gid, row.copy.gid);
  EXPECT_EQ(copy_status.st_mode & 07777, row.copy.mode) << std::oct << (copy_status.st_mode & 07777);
  if (row.end == AttributesEnd::kept) {
    const int copy = ::open(folder.path("copy").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(copy, 0) << std::strerror(errno);
    EXPECT_EQ(xattrs_of(copy), xattrs_of(input));
    ::close(copy);
  }
  ::close(input);
}

INSTANTIATE_TEST_SUITE_P(Rows, FileAttributesAsUser, testing::ValuesIn(user_rows()),
                         [](const testing::TestParamInfo<UserRow>& row_info) { return row_info.param.name; });

}  // namespace
