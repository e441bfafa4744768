/*
 * Runs the path checks against real files, folders, links and access lists in temporary
 * directories, then tests the version and settling helpers on real statuses. The larger tests loop
 * over a table: each row is built in a fresh directory, checked and compared with the result it
 * names. Where two checks must agree, both run on the same row. Rows that give files to another
 * user need root and are skipped without it. The ancestor walks climb to "/", so the directories
 * above the temporary one must pass too.
 */
#include "filesecurity/filesecurity.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace tavmin::filesecurity {
namespace {

// A user and group that is neither root nor the one running the tests.
const uid_t kOther = ::geteuid() == 65534 ? 65533 : 65534;
// Must stay below kOther: globals of one source file are initialised in the order of their
// definitions.
const std::string kOtherId = std::to_string(kOther);

// The explicit chmod makes the mode exact whatever the umask is. A failed ASSERT here leaves only
// this helper, so the calling test goes on.
void MakeFile(const std::string& path, mode_t mode) {
  testing::WriteFileOrDie(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// mkdir's mode is filtered by the umask: with 022, a request for 0777 would give 0755 and the
// writable rows would test nothing. chmod is not filtered and also sets the sticky bit of 01777.
void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void SetAcl(const std::string& path, const std::string& text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = ::acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr) << text;
  // The result is kept and checked after the free, because a failing ASSERT_EQ returns at once and
  // would leak the list.
  int rc = ::acl_set_file(path.c_str(), type, acl);
  ::acl_free(acl);
  ASSERT_EQ(rc, 0) << text << ": " << errno;
}

bool IsRoot() { return ::geteuid() == 0; }

// What an error must be: success, one of the sentinels, or a system error with an errno.
struct Want {
  // With both fields left at their defaults, as in {}, the row expects success.
  base::Error sentinel;
  int errnum = 0;
};

// A set errnum decides alone, so {{}, ENOENT} asks for that system error and its empty sentinel is
// not read as success.
void ExpectError(const base::Error& got, const Want& want, const std::string& name) {
  if (want.errnum != 0) {
    EXPECT_TRUE(base::IsErrno(got, want.errnum)) << name << ": " << got.Message();
  } else if (want.sentinel) {
    EXPECT_TRUE(base::Is(got, want.sentinel)) << name << ": got \"" << got.Message() << "\"";
  } else {
    EXPECT_TRUE(got.ok()) << name << ": " << got.Message();
  }
}

TEST(CheckPrivateTest, OwnerTypeModeAndLinks) {
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> setup;
    std::string path;  // relative to the temp dir
    bool directory;
    Want want;
    // Set on rows that chown to kOther, which an ordinary user may not do.
    bool needs_root = false;
  };
  const Case cases[] = {
      {"private file", [](auto& d) { MakeFile(d.Join("f"), 0600); }, "f", false, {}},
      {"group readable file", [](auto& d) { MakeFile(d.Join("f"), 0640); }, "f", false, {ErrNotPrivate}},
      {"other writable file", [](auto& d) { MakeFile(d.Join("f"), 0602); }, "f", false, {ErrNotPrivate}},
      {"private directory", [](auto& d) { MakeDir(d.Join("d"), 0700); }, "d", true, {}},
      {"group listable directory", [](auto& d) { MakeDir(d.Join("d"), 0750); }, "d", true, {ErrNotPrivate}},
      {"file asked as directory", [](auto& d) { MakeFile(d.Join("f"), 0600); }, "f", true, {ErrNotPrivate}},
      {"directory asked as file", [](auto& d) { MakeDir(d.Join("d"), 0700); }, "d", false, {ErrNotPrivate}},
      {"symbolic link to a private file",
       [](auto& d) {
         // The target would pass by itself. The check uses lstat, which reports the link, and a
         // link is not a regular file.
         MakeFile(d.Join("f"), 0600);
         ASSERT_EQ(::symlink(d.Join("f").c_str(), d.Join("l").c_str()), 0);
       },
       "l", false, {ErrNotPrivate}},
      {"fifo", [](auto& d) { ASSERT_EQ(::mkfifo(d.Join("p").c_str(), 0600), 0); }, "p", false, {ErrNotPrivate}},
      {"missing", [](auto&) {}, "nothing", false, {{}, ENOENT}},
      {"dot-dot resolved before the walk",
       [](auto& d) {
         // Absolute drops "sub/.." by name, so what gets examined is "f" directly in the temporary
         // directory.
         MakeDir(d.Join("sub"), 0700);
         MakeFile(d.Join("f"), 0600);
       },
       "sub/../f", false, {}},
      {"ancestor is a symbolic link",
       [](auto& d) {
         // lstat of "link/f" follows the link in the middle and finds a private file, so the leaf
         // passes. Only the walk, which examines "link" itself and sees no directory, refuses it.
         MakeDir(d.Join("real"), 0700);
         MakeFile(d.Join("real/f"), 0600);
         ASSERT_EQ(::symlink(d.Join("real").c_str(), d.Join("link").c_str()), 0);
       },
       "link/f", false, {ErrUntrustedAncestor}},
      {"file of another user",
       [](auto& d) {
         // Mode and kind are fine here; the owner differs from the effective user, which fails
         // before the ACL is read.
         MakeFile(d.Join("f"), 0600);
         ASSERT_EQ(::chown(d.Join("f").c_str(), kOther, kOther), 0);
       },
       "f", false, {ErrNotPrivate}, true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !IsRoot()) continue;
    // A new directory for each row, since rows reuse names such as "f" with different modes.
    testing::TempDir dir;
    c.setup(dir);
    ExpectError(CheckPrivate(dir.Join(c.path), c.directory), c.want, c.name);
  }
}

TEST(CheckPrivateTest, RelativePathsAreResolvedAgainstTheWorkingDirectory) {
  testing::TempDir dir;
  MakeDir(dir.Join("s"), 0700);
  MakeFile(dir.Join("s/f"), 0600);
  // World writable without the sticky bit, so a walk that really visits "open" must fail.
  MakeDir(dir.Join("open"), 0777);
  MakeFile(dir.Join("open/f"), 0600);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process, so the four results are collected first
  // and judged only after the return to cwd.
  ASSERT_EQ(::chdir(dir.Join("s").c_str()), 0);
  const base::Error here = CheckPrivate("f", false);
  const base::Error dot = CheckPrivate(".", true);
  // The walk climbs the directories the cleaned path names, not the text of the path.
  const base::Error through_open = CheckPrivate("./../open/../s//f", false);
  // The file itself is private; its parent "open" fails because 0777 & 0022 is not zero and the
  // sticky bit is missing.
  const base::Error into_open = CheckPrivate("../open/f", false);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_TRUE(here.ok()) << here.Message();
  EXPECT_TRUE(dot.ok()) << dot.Message();
  EXPECT_TRUE(through_open.ok()) << through_open.Message();
  EXPECT_TRUE(base::Is(into_open, ErrWritableAncestor)) << into_open.Message();
}

// The other tests compare these errors through base::Is, so a change of wording is noticed only
// here.
TEST(CheckPrivateTest, ErrorTexts) {
  EXPECT_EQ(ErrNotPrivate.Message(), "state requires current ownership, private permissions and no symlinks");
  EXPECT_EQ(ErrUntrustedAncestor.Message(), "untrusted state ancestor");
  EXPECT_EQ(ErrWritableAncestor.Message(), "writable state ancestor");
  EXPECT_EQ(ErrACL.Message(), "filesystem ACL unavailable or delegates access");
}

// An entry of a folder that has just passed the private check is judged as CheckPrivate would,
// without the walk above the folder; anything not directly inside the folder gets the whole walk.
TEST(CheckPrivateTest, EntryOfACheckedFolder) {
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> setup;
    std::string path;  // relative to the folder "d" of the temp dir
    bool directory;
    Want want;
  };
  const Case cases[] = {
      {"private file", [](auto& d) { MakeFile(d.Join("d/f"), 0600); }, "f", false, {}},
      {"group readable file", [](auto& d) { MakeFile(d.Join("d/f"), 0640); }, "f", false, {ErrNotPrivate}},
      {"private folder", [](auto& d) { MakeDir(d.Join("d/s"), 0700); }, "s", true, {}},
      {"folder asked as file", [](auto& d) { MakeDir(d.Join("d/s"), 0700); }, "s", false, {ErrNotPrivate}},
      {"symbolic link",
       [](auto& d) {
         MakeFile(d.Join("d/f"), 0600);
         ASSERT_EQ(::symlink(d.Join("d/f").c_str(), d.Join("d/l").c_str()), 0);
       },
       "l", false, {ErrNotPrivate}},
      {"named user may read (the list's mask is the mode's group bits)",
       [](auto& d) {
         // Setting the list turns the mode into 0640, because the group bits show the mask r--.
         // 0640 & 0077 is 0040, so the mode refuses it with ErrNotPrivate before the list is
         // looked at.
         MakeFile(d.Join("d/f"), 0600);
         SetAcl(d.Join("d/f"), "u::rw-,u:" + kOtherId + ":r--,g::---,m::r--,o::---");
       },
       "f", false, {ErrNotPrivate}},
      {"named user masked to nothing",
       [](auto& d) {
         // The mask keeps the mode at 0600, so the list itself is read: rw- is 6, and 6 & 0 leaves
         // the named user nothing.
         MakeFile(d.Join("d/f"), 0600);
         SetAcl(d.Join("d/f"), "u::rw-,u:" + kOtherId + ":rw-,g::---,m::---,o::---");
       },
       "f", false, {}},
      {"missing", [](auto&) {}, "nothing", false, {{}, ENOENT}},
      {"deeper, under a writable folder",
       [](auto& d) {
         // The parent of "d/open/f" is "d/open", not "d", so the short check hands over to
         // CheckPrivate, whose walk meets the writable folder.
         MakeDir(d.Join("d/open"), 0777);
         MakeFile(d.Join("d/open/f"), 0600);
       },
       "open/f", false, {ErrWritableAncestor}},
      {"the folder itself", [](auto&) {}, ".", true, {}},
      {"out of the folder and back", [](auto& d) { MakeFile(d.Join("d/f"), 0600); }, "../d/f", false, {}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    MakeDir(dir.Join("d"), 0700);
    c.setup(dir);
    // CheckPrivateIn takes this as given and does not repeat it. It runs after the setup, so it
    // also covers what the setup did to the folder.
    ASSERT_TRUE(CheckPrivate(dir.Join("d"), true).ok());
    // The path is passed uncleaned: "d/." becomes the folder itself and gets the whole check,
    // while "d/../d/f" becomes a direct entry and gets the short one.
    const std::string path = dir.Join("d/" + c.path);
    ExpectError(CheckPrivateIn(dir.Join("d"), path, c.directory), c.want, c.name);
    // The same verdict as the whole check.
    ExpectError(CheckPrivate(path, c.directory), c.want, c.name + " (whole check)");
  }
}

TEST(CheckAncestorsTest, OwnersStickyBitAndAcls) {
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> setup;  // makes "a", the directory above "a/s/f"
    Want want;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"own private directory", [](auto& d) { MakeDir(d.Join("a"), 0700); }, {}},
      {"own directory readable by all", [](auto& d) { MakeDir(d.Join("a"), 0755); }, {}},
      {"group writable", [](auto& d) { MakeDir(d.Join("a"), 0770); }, {ErrWritableAncestor}},
      {"world writable without sticky bit", [](auto& d) { MakeDir(d.Join("a"), 0777); }, {ErrWritableAncestor}},
      {"root-owned sticky world writable", [](auto& d) { MakeDir(d.Join("a"), 01777); }, {}, true},
      {"sticky but owned by another user",
       [](auto& d) {
         // The sticky bit excuses write permission only in a directory owned by root. The owner is
         // tested before the write bits, hence ErrUntrustedAncestor and not ErrWritableAncestor.
         MakeDir(d.Join("a"), 01777);
         ASSERT_EQ(::chown(d.Join("a").c_str(), kOther, kOther), 0);
       },
       {ErrUntrustedAncestor}, true},
      {"owned by another user",
       [](auto& d) {
         // No write bit is set for group or others, but an owner can always change the mode and
         // replace entries.
         MakeDir(d.Join("a"), 0755);
         ASSERT_EQ(::chown(d.Join("a").c_str(), kOther, kOther), 0);
       },
       {ErrUntrustedAncestor}, true},
      {"root-owned sticky directory with a group allowed to write",
       [](auto& d) {
         MakeDir(d.Join("a"), 01777);
         // Root ownership and the sticky bit excuse the mode but not the list. The named group has
         // rwx under mask rwx, 7 & 7, which includes the write bit 2, so the result is ErrACL.
         SetAcl(d.Join("a"), "u::rwx,g::r-x,g:" + kOtherId + ":rwx,m::rwx,o::rwx");
         // On a file with a list, the group bits of chmod set the mask; 7 keeps it at rwx, so the
         // named group's write right stays in force.
         ASSERT_EQ(::chmod(d.Join("a").c_str(), 01777), 0);
       },
       {ErrACL}, true},
      {"group allowed only to list and search",
       [](auto& d) {
         MakeDir(d.Join("a"), 0755);
         // Here r-x is 5 and 5 & 2 is 0: listing and searching cannot replace an entry, so the
         // ancestor rule accepts it.
         SetAcl(d.Join("a"), "u::rwx,g::r-x,g:" + kOtherId + ":r-x,m::r-x,o::r-x");
       },
       {}},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !IsRoot()) continue;
    testing::TempDir dir;
    c.setup(dir);
    // Both entries below "a" are private and belong to the caller, so the expected error can come
    // only from "a".
    MakeDir(dir.Join("a/s"), 0700);
    MakeFile(dir.Join("a/s/f"), 0600);
    ExpectError(CheckAncestors(dir.Join("a/s/f")), c.want, c.name + " (ancestors)");
    // The private checks of the file and of its directory walk the same ancestors.
    ExpectError(CheckPrivate(dir.Join("a/s/f"), false), c.want, c.name + " (file)");
    // The folder "a/s" is judged strictly as the path itself, and the walk then starts at "a".
    ExpectError(CheckPrivate(dir.Join("a/s"), true), c.want, c.name + " (directory)");
  }
}

// The two nearest directories, "c" and "b", pass, so the error shows that the walk goes on past
// them to "a".
TEST(CheckAncestorsTest, OtherOwnerHigherUpFails) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give a directory away";
  testing::TempDir dir;
  MakeDir(dir.Join("a"), 0755);
  MakeDir(dir.Join("a/b"), 0755);
  MakeDir(dir.Join("a/b/c"), 0700);
  MakeFile(dir.Join("a/b/c/f"), 0600);
  ASSERT_EQ(::chown(dir.Join("a").c_str(), kOther, kOther), 0);
  EXPECT_TRUE(base::Is(CheckPrivate(dir.Join("a/b/c/f"), false), ErrUntrustedAncestor));
}

TEST(CheckACLTest, NamedEntriesAfterTheMask) {
  // Root is the effective user when the tests run as root; a list naming a user twice is invalid.
  const std::string self = ::geteuid() == 0 ? "" : "u:" + std::to_string(::geteuid()) + ":rw-,";
  struct Case {
    std::string name;
    bool directory;
    std::string acl;  // empty: no extended list
    bool strict;
    bool trusted;
    bool default_list = false;  // acl is the folder's default list, not its access list
  };
  // Rights are masked before they are judged. A user with rwx under mask r-x keeps 7 & 5 = 5,
  // without the write bit 2, and passes the ancestor rule; -w- under -w- keeps 2 and fails. Named
  // users pass when they are root or the effective user, but a named group with remaining rights
  // that matter is refused whatever its id, even group 0.
  const Case cases[] = {
      {"no extended list", false, "", true, true},
      {"named user may read", false, "u::rw-,u:" + kOtherId + ":r--,g::---,m::r--,o::---", true, false},
      {"named group may read", false, "u::rw-,g::---,g:" + kOtherId + ":r--,m::r--,o::---", true, false},
      {"named user masked to nothing", false, "u::rw-,u:" + kOtherId + ":rw-,g::---,m::---,o::---", true, true},
      {"root and the effective user", false, "u::rw-,u:0:rw-," + self + "g::---,m::rw-,o::---", true,
       true},
      {"named user may read, ancestor rule", true, "u::rwx,u:" + kOtherId + ":r-x,g::---,m::r-x,o::---", false, true},
      {"named group may list and search", true, "u::rwx,g::---,g:" + kOtherId + ":r-x,m::r-x,o::---", false, true},
      {"named group may write", true, "u::rwx,g::---,g:" + kOtherId + ":rwx,m::rwx,o::---", false, false},
      {"named user may only write", true, "u::rwx,u:" + kOtherId + ":-w-,g::---,m::-w-,o::---", false, false},
      {"named user write masked away", true, "u::rwx,u:" + kOtherId + ":rwx,g::---,m::r-x,o::---", false, true},
      {"root may write", true, "u::rwx,u:0:rwx,g::---,m::rwx,o::---", false, true},
      {"root group may write", true, "u::rwx,g:0:rwx,g::---,m::rwx,o::---", false, false},
      {"same user twice is an invalid list", false, "u::rw-,u:0:r--,u:0:r--,g::---,m::r--,o::---", true, false},
      // A default list is what the folder's new entries start with; it grants nothing on the folder.
      {"default list only, strict", true, "u::rwx,u:" + kOtherId + ":rwx,g::---,m::rwx,o::---", true, true, true},
      {"default list only, ancestor rule", true, "u::rwx,g:" + kOtherId + ":rwx,g::---,m::rwx,o::---", false, true,
       true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.Join("x");
    if (c.directory) {
      MakeDir(path, 0700);
    } else {
      MakeFile(path, 0600);
    }
    // An empty text leaves the path without an extended list. Only folders can carry a default
    // list, so the rows that set default_list are folders.
    if (!c.acl.empty()) SetAcl(path, c.acl, c.default_list ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS);
    base::Error err = CheckACL(path, c.strict);
    if (c.trusted) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrACL)) << c.name << ": " << err.Message();
    }
    // The walks read the list their own way and must judge it alike (strictly for the private path
    // itself, by the ancestor rule for a folder above it) wherever the mode, whose group bits are
    // the list's mask, leaves the verdict to the list.
    struct ::stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // Setting a list can change the mode. A mask of r-- gives 0640, which the strict rule refuses
    // by mode alone, so the walk's error need not be ErrACL there. A folder with mask r-x becomes
    // 0750, and 0750 & 0022 is 0, so the list decides.
    const bool mode_passes = (st.st_mode & (c.strict ? 0077 : 0022)) == 0;
    // "/f" need not exist: CheckAncestors examines only the directories above the name it is
    // given, so path is the first one judged. The rows that are not strict are all folders, as
    // this needs.
    const base::Error walked = c.strict ? CheckPrivate(path, c.directory) : CheckAncestors(path + "/f");
    // Holds whatever the mode says: a list that CheckACL refuses must not pass the walk, though
    // the error may differ.
    if (!c.trusted) {
      EXPECT_FALSE(walked.ok()) << c.name << ": the walk trusted it";
    }
    if (mode_passes) {
      EXPECT_EQ(walked.ok(), c.trusted) << c.name << ": " << walked.Message();
      if (!c.trusted) {
        EXPECT_TRUE(base::Is(walked, ErrACL)) << c.name << ": " << walked.Message();
      }
    }
  }
}

// The open does not follow links, so it fails on the link as it does on the missing name. CheckACL
// reports both as ErrACL and keeps no errno, unlike CheckPrivate. The last line shows that the
// link's target passes by itself.
TEST(CheckACLTest, LinksAndMissingPathsAreRefused) {
  testing::TempDir dir;
  MakeFile(dir.Join("f"), 0600);
  ASSERT_EQ(::symlink(dir.Join("f").c_str(), dir.Join("l").c_str()), 0);
  EXPECT_TRUE(base::Is(CheckACL(dir.Join("l"), false), ErrACL));
  EXPECT_TRUE(base::Is(CheckACL(dir.Join("missing"), false), ErrACL));
  EXPECT_TRUE(CheckACL(dir.Join("f"), true).ok());
}

TEST(SameVersionTest, ComparesTheFullStatus) {
  testing::TempDir dir;
  const std::string path = dir.Join("f");
  MakeFile(path, 0600);
  auto before = Lstat(path);
  ASSERT_TRUE(before.ok());
  auto again = Stat(path);
  ASSERT_TRUE(again.ok());
  // Lstat and Stat must agree because path is not a link.
  EXPECT_TRUE(SameVersion(*before, *again));
  EXPECT_FALSE(SameVersion(*before, std::nullopt));
  // Two unread statuses are not the same version, so a caller that failed to read twice does not
  // take the file as unchanged.
  EXPECT_FALSE(SameVersion(std::nullopt, std::nullopt));

  // A mode change touches only the mode and the change time.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  auto after = Lstat(path);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(SameVersion(*before, *after));

  EXPECT_EQ(ChangeTime(*after),
            static_cast<int64_t>(after->st_ctim.tv_sec) * 1'000'000'000 + after->st_ctim.tv_nsec);
  // Keeps the comparison above from holding merely because both sides are 0, the value for an
  // empty status.
  EXPECT_GT(ChangeTime(*after), 0);
  EXPECT_EQ(ChangeTime(std::nullopt), 0);

  auto missing = Lstat(dir.Join("missing"));
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));
}

TEST(SettledTest, OnlyAChangeOlderThanTheMarginBeforeTheRead) {
  testing::TempDir dir;
  MakeFile(dir.Join("f"), 0600);
  auto st = Lstat(dir.Join("f"));
  ASSERT_TRUE(st.ok());
  // The wall times below are computed from the file's own change time, so these limits do not
  // depend on how fast the test runs.
  const int64_t changed = ChangeTime(*st);
  // The margin is exclusive: a distance of 1'000'000'001 ns is settled, and exactly 1'000'000'000
  // ns is not.
  EXPECT_TRUE(Settled(*st, changed + kSettledAfter + 1));
  EXPECT_FALSE(Settled(*st, changed + kSettledAfter));
  EXPECT_FALSE(Settled(*st, changed));
  // A change time ahead of the wall clock (set back since) is never settled.
  EXPECT_FALSE(Settled(*st, changed - 10 * kSettledAfter));
  EXPECT_FALSE(Settled(std::nullopt, WallNanos()));
  // Uses the real clock, so it rests on no more than one second having passed since the file was
  // made.
  EXPECT_FALSE(Settled(*st, WallNanos())) << "a file made just now";
}

}  // namespace
}  // namespace tavmin::filesecurity
