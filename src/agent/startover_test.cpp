/*
 * Exercises sibling naming, erasing, staging, clearing and the recovery target, for the most part
 * on real temporary directories with "B" as the installed one. Modes set the scene: a directory
 * with 0700 counts as private, one with 0755 as foreign. Results are read back from the disk as
 * well as from return values, so a removal too many shows up. An error converts to true, so
 * ASSERT_FALSE around a call that returns one expects success. One test swaps the shared removal
 * function and has to put it back.
 */
#include "agent/startover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/commit_journal.h"
#include "agent/test_support.h"
#include "filesecurity/filesecurity.h"
#include "testing/temp_dir.h"

namespace tavmin::agent {
namespace {

using startover::SiblingIndex;
using testsupport::Record;
using tavmin::testing::TempDir;
using tavmin::testing::WriteFileOrDie;

// Uses lstat, so a link counts as present even when its target is gone, and the answer is about
// the link and not about what it points to.
bool Exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  // The umask cuts the mode given to mkdir, so chmod sets it outright: under umask 077 a directory
  // asked for as 0755 would come out as 0700 and pass for private.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::set<std::string> Names(const std::string& dir) {
  base::Result<std::vector<std::string>> names = startover::Entries(dir);
  EXPECT_TRUE(names.ok()) << names.error().Message();
  return names.ok() ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

TEST(StartOverNames, SiblingIndexAcceptsOnlyCanonicalSuffixes) {
  struct Case {
    const char* name;
    std::optional<uint64_t> index;
  };
  // The refused names fail at different steps. "B.ol" has 4 characters where "B.old" needs 5,
  // "B.older" goes on without a dash, and the long number has 20 digits where 19 are allowed.
  // "B.old-0" and "B.old-01" would be second spellings of indexes 0 and 1.
  const Case cases[] = {
      {"B.old", 0},           {"B.old-1", 1},      {"B.old-42", 42},       {"B.old-01", std::nullopt},
      {"B.old-0", std::nullopt}, {"B.old-", std::nullopt}, {"B.old-x", std::nullopt}, {"B.old-+1", std::nullopt},
      {"B.old-1x", std::nullopt}, {"B.older", std::nullopt}, {"B.ol", std::nullopt},  {"B", std::nullopt},
      {"Bx.old", std::nullopt}, {"B-old", std::nullopt},  {"C.old", std::nullopt},
      {"B.old-99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SiblingIndex("B", kOldKind, c.name), c.index) << c.name;
  }
  EXPECT_EQ(startover::SiblingName("B", kOldKind, 0), "B.old");
  EXPECT_EQ(startover::SiblingName("B", kReplacementKind, 3), "B.replacement-3");
}

TEST(StartOverNames, SamePathComparesCleanedPaths) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Cleaning is done on the text, so none of these paths need exist. "/x/B" and "x/B" differ
  // because a relative path stays relative, and "/../x" equals "/x" because ".." is dropped at the
  // root.
  const Case cases[] = {
      {"/x/B", "/x/B/", true},  {"/x//B", "/x/./B", true}, {"/x/y/../B", "/x/B", true},
      {"/x/B", "/x/C", false},  {"/x/B", "x/B", false},    {"/../x", "/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(StartOverSiblings, ForeignNamesAreSkippedButNeverReused) {
  TempDir temp;
  const std::string installed = temp.Join("B");
  // No siblings yet.
  EXPECT_EQ(ReplacementDirectory(installed), temp.Join("B.replacement"));
  EXPECT_FALSE(ReplacementStaged(installed, "robin"));
  EXPECT_TRUE(startover::Listing(installed, kReplacementKind).empty());

  MakeDir(temp.Join("B.replacement"), 0755);  // foreign: group and others may read
  MakeDir(temp.Join("B.replacement-1"), 0700);
  MakeDir(temp.Join("B.replacement-01"), 0700);  // not a sibling name at all
  EXPECT_EQ(startover::Listing(installed, kReplacementKind), std::vector<std::string>{temp.Join("B.replacement-1")});
  // Indexes 0 and 1 are taken, 0 by the foreign directory, so 2 is the next free one; the name
  // ending in "-01" takes no index.
  EXPECT_EQ(startover::NextFreeName(installed, kReplacementKind), temp.Join("B.replacement-2"));
  EXPECT_EQ(ReplacementDirectory(installed + "/"), temp.Join("B.replacement-1"));

  // A foreign file of a kind still takes its name out of use.
  WriteFileOrDie(temp.Join("B.old"), "x");
  MakeDir(temp.Join("B.old-2"), 0700);
  EXPECT_EQ(startover::NextFreeName(installed, kOldKind), temp.Join("B.old-1"));
  EXPECT_EQ(startover::Listing(installed, kOldKind), std::vector<std::string>{temp.Join("B.old-2")});

  // Listing orders by index, not by name.
  MakeDir(temp.Join("B.erase-10"), 0700);
  MakeDir(temp.Join("B.erase-9"), 0700);
  EXPECT_EQ(startover::Listing(installed, kEraseKind),
            (std::vector<std::string>{temp.Join("B.erase-9"), temp.Join("B.erase-10")}));

  // An unreadable parent lists nothing.
  EXPECT_TRUE(startover::Listing(temp.Join("missing/B"), kOldKind).empty());
}

TEST(StartOverState, StateUnavailable) {
  testsupport::StateDir state;
  TempDir other;
  const std::string empty_dir = other.Join("empty");
  MakeDir(empty_dir, 0700);
  const std::string shared_dir = other.Join("shared");
  MakeDir(shared_dir, 0755);
  const std::string damaged = other.Join("damaged");
  // A complete state is laid out first and only its record is then overwritten, so the failure is
  // a damaged record and not a missing file.
  ASSERT_FALSE(InitializeCore(damaged, Record()));
  testsupport::WritePrivate(damaged + "/" + std::string(kCapsuleFile), "{not json");

  struct Case {
    std::string dir;
    bool unavailable;
  };
  // Neither empty_dir nor shared_dir holds a record; they differ only in mode. The false for
  // shared_dir therefore depends on the privacy failure being reported and not the missing file.
  const Case cases[] = {
      {"", false},                         // no path
      {other.Join("missing"), false},      // nothing there
      {state.path(), false},               // usable
      {empty_dir, true},                   // no "capsule.json"
      {damaged, true},                     // needs recovery
      {shared_dir, false},                 // not private: another failure
  };
  for (const Case& c : cases) EXPECT_EQ(StateUnavailable(c.dir), c.unavailable) << c.dir;
}

TEST(StartOverState, LockStateExcludesSecondHolder) {
  testsupport::StateDir state;
  base::Result<store::Release> first = LockState(state.path());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The second attempt comes from the same process, so the lock has to exclude another holder
  // there too, and it must return with an error instead of waiting.
  base::Result<store::Release> second = LockState(state.path());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), store::ErrLocked)) << second.error().Message();
  (*first)();
  base::Result<store::Release> third = LockState(state.path());
  EXPECT_TRUE(third.ok());

  TempDir temp;
  MakeDir(temp.Join("open"), 0755);
  EXPECT_FALSE(LockState(temp.Join("open")).ok());
}

TEST(StartOverErase, RefusesAnythingButTheFixedPrivateTree) {
  TempDir temp;
  TempDir outside;
  WriteFileOrDie(outside.Join("keep"), "keep");

  // The file "a" sorts before "sub", so an erase that began removing before it had checked the
  // whole tree would delete "a" ahead of meeting a bad entry deeper down. The look at "a" after a
  // refusal would show that.
  auto tree = [&](const std::string& name) {
    const std::string root = temp.Join(name);
    MakeDir(root, 0700);
    MakeDir(root + "/sub", 0700);
    MakeDir(root + "/sub/deeper", 0700);
    WriteFileOrDie(root + "/a", "a");
    WriteFileOrDie(root + "/sub/deeper/b", "b");
    return root;
  };

  struct Case {
    std::string name;
    std::function<std::string(const std::string& root)> fixed;  // from the tree's path
    std::function<void(const std::string& root)> spoil;
    bool erased;
    bool refused;
  };
  // "trailing" passes because both paths clean to the same text. "unfixed" and "other" fail on the
  // path comparison, before the disk is looked at. "shared" fails the privacy check, while
  // "deep-link" and "fifo" pass it and are refused by the walk through the tree.
  const std::vector<Case> cases = {
      {"plain", [](const std::string& r) { return r; }, nullptr, true, false},
      {"trailing", [](const std::string& r) { return r + "/"; }, nullptr, true, false},
      {"unfixed", [](const std::string&) { return std::string(); }, nullptr, false, true},
      {"other", [](const std::string& r) { return r + "x"; }, nullptr, false, true},
      {"deep-link",
       [](const std::string& r) { return r; },
       [&](const std::string& r) { ASSERT_EQ(::symlink(outside.path().c_str(), (r + "/sub/deeper/l").c_str()), 0); },
       false, true},
      {"fifo",
       [](const std::string& r) { return r; },
       [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/sub/p").c_str(), 0600), 0); }, false, true},
      {"shared", [](const std::string& r) { return r; },
       [](const std::string& r) { ASSERT_EQ(::chmod(r.c_str(), 0755), 0); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tree(c.name);
    if (c.spoil) c.spoil(root);
    base::Error err = EraseState(root, c.fixed(root));
    EXPECT_EQ(base::Is(err, ErrEraseRefused), c.refused) << err.Message();
    EXPECT_EQ(!Exists(root), c.erased);
    if (!c.erased) {
      // Refusal leaves the tree as it was.
      EXPECT_TRUE(Exists(root + "/a"));
      EXPECT_TRUE(Exists(root + "/sub/deeper/b"));
    }
  }
  EXPECT_TRUE(Exists(outside.Join("keep")));

  // A link as the target itself is refused, and its target left alone.
  const std::string link = temp.Join("link");
  ASSERT_EQ(::symlink(outside.path().c_str(), link.c_str()), 0);
  EXPECT_TRUE(base::Is(EraseState(link, link), ErrEraseRefused));
  EXPECT_TRUE(Exists(outside.Join("keep")));

  // lstat reports ENOENT, and erasing what is already gone is success.
  EXPECT_FALSE(EraseState(temp.Join("missing"), temp.Join("missing")));
}

TEST(StartOverStaging, PrepareReplacementClearsEarlierStagingAndForeignEntries) {
  TempDir temp;
  const std::string installed = temp.Join("B");
  ASSERT_FALSE(InitializeCore(installed, Record()));

  // An earlier staging of this process, a foreign entry with a sibling name and one without.
  ASSERT_FALSE(InitializeCore(temp.Join("B.replacement-1"), Record()));
  MakeDir(temp.Join("B.replacement"), 0755);
  WriteFileOrDie(temp.Join("B.replacement") + "/f", "x");
  MakeDir(temp.Join("B.replacement-01"), 0755);

  core::Capsule fresh;
  fresh.origin = "https://controller.example.invalid";
  // The foreign "B.replacement" is removed and the private "B.replacement-1" is erased, which
  // leaves index 0 free for the new one. "B.replacement-01" is no sibling name, so it stays
  // although it is foreign.
  ASSERT_FALSE(PrepareReplacement(installed, fresh));
  EXPECT_EQ(Names(temp.path()), (std::set<std::string>{"B", "B.replacement", "B.replacement-01"}));
  EXPECT_TRUE(filesecurity::CheckPrivate(temp.Join("B.replacement"), true).ok());
  EXPECT_EQ(ReplacementDirectory(installed), temp.Join("B.replacement"));
  // Fresh: no pairing yet.
  EXPECT_FALSE(ReplacementStaged(installed, "robin"));
  EXPECT_TRUE(Exists(installed + "/" + std::string(kCapsuleFile)));
}

TEST(StartOverStaging, PrepareReplacementStopsAtAHeldReplacement) {
  TempDir temp;
  const std::string installed = temp.Join("B");
  ASSERT_FALSE(InitializeCore(temp.Join("B.replacement"), Record()));
  base::Result<store::Release> held = LockState(temp.Join("B.replacement"));
  ASSERT_TRUE(held.ok());

  base::Error err = PrepareReplacement(installed, Record());
  EXPECT_TRUE(base::Is(err, store::ErrLocked)) << err.Message();
  // The staging stopped before it touched the held sibling, so its completed pairing still reads
  // back.
  EXPECT_TRUE(ReplacementStaged(installed, "robin"));
  EXPECT_EQ(Names(temp.path()), std::set<std::string>{"B.replacement"});
  (*held)();
  EXPECT_FALSE(PrepareReplacement(installed, Record()));
}

TEST(StartOverStaging, ReplacementStagedNeedsAPairingForTheLogin) {
  TempDir temp;
  const std::string installed = temp.Join("B");
  ASSERT_FALSE(InitializeCore(temp.Join("B.replacement"), Record()));
  // The record from Record() has a completed pairing for "robin", so only the login decides these
  // three results.
  EXPECT_TRUE(ReplacementStaged(installed, "robin"));
  EXPECT_FALSE(ReplacementStaged(installed, "kim"));
  EXPECT_FALSE(ReplacementStaged(installed, ""));
}

TEST(StartOverClearing, ForeignEntriesAreRemovedOnlyWhenTheyCarryOurNames) {
  TempDir temp;
  TempDir outside;
  WriteFileOrDie(outside.Join("keep"), "keep");
  const std::string installed = temp.Join("B");

  auto populate = [&] {
    MakeDir(temp.Join("B"), 0700);                 // the installed directory, private
    MakeDir(temp.Join("B.replacement-2"), 0700);   // private sibling: kept
    MakeDir(temp.Join("B.old"), 0755);             // foreign sibling directory
    WriteFileOrDie(temp.Join("B.old") + "/inner", "x");
    WriteFileOrDie(temp.Join("B.recovery"), "x");  // foreign sibling file
    ASSERT_EQ(::symlink(outside.path().c_str(), temp.Join("B.erase-3").c_str()), 0);  // link: removed, not followed
    MakeDir(temp.Join("B.old-01"), 0755);          // non-canonical name
    WriteFileOrDie(temp.Join("B.notes"), "x");     // another B. name
    WriteFileOrDie(temp.Join("Bx"), "x");          // unrelated, shares only the prefix
    WriteFileOrDie(temp.Join("A.old"), "x");       // unrelated
  };
  populate();

  ASSERT_FALSE(ClearForeignReplacement(installed));
  // "B.old-01" and "B.notes" outlast this narrower clearing because SiblingIndex accepts neither;
  // the wider one below removes both, as they begin with "B.".
  EXPECT_EQ(Names(temp.path()),
            (std::set<std::string>{"B", "B.replacement-2", "B.old-01", "B.notes", "Bx", "A.old"}));
  EXPECT_TRUE(Exists(outside.Join("keep")));

  ASSERT_FALSE(ClearForeignEntries(installed));
  EXPECT_EQ(Names(temp.path()), (std::set<std::string>{"B", "B.replacement-2", "Bx", "A.old"}));

  // A foreign installed directory goes too, and every failure is reported.
  ASSERT_EQ(::chmod(temp.Join("B").c_str(), 0755), 0);
  WriteFileOrDie(temp.Join("B.one"), "x");
  WriteFileOrDie(temp.Join("B.two"), "x");
  std::vector<std::string> tried;
  // The variable is global and the lambda holds tried by reference, so the saved function goes
  // back right after the one call that needs the fake. The last clearing below relies on real
  // removals again.
  auto saved = startover::removeForeignEntry;
  startover::removeForeignEntry = [&](const std::string& path) {
    tried.push_back(path);
    return base::New("cannot remove " + path);
  };
  base::Error err = ClearForeignEntries(installed);
  startover::removeForeignEntry = saved;
  // Entries are visited in sorted order, and "B.replacement-2" is passed over because it is
  // private. The later two are tried even though the removal of "B" has already failed.
  EXPECT_EQ(tried, (std::vector<std::string>{temp.Join("B"), temp.Join("B.one"), temp.Join("B.two")}));
  EXPECT_NE(err.Message().find("cannot remove " + temp.Join("B.two")), std::string::npos) << err.Message();
  ASSERT_FALSE(ClearForeignEntries(installed));
  EXPECT_EQ(Names(temp.path()), (std::set<std::string>{"B.replacement-2", "Bx", "A.old"}));

  // Removal failures of the narrower clearing are ignored; a missing parent is no failure.
  EXPECT_FALSE(ClearForeignReplacement(temp.Join("missing/B")));
  EXPECT_FALSE(ClearForeignEntries(""));
}

TEST(StartOverClearing, AnUntrustedParentClearsNothing) {
  // A crash at the aside step of a commit left the old state only in B.old-1; then the parent was
  // made group-writable. Nothing beside B counts as private now, and nothing may be removed.
  TempDir temp;
  const std::string parent = temp.Join("p");
  MakeDir(parent, 0700);
  const std::string installed = parent + "/B";
  ASSERT_FALSE(InitializeCore(parent + "/B.old-1", Record()));
  WriteFileOrDie(parent + "/B.notes", "x");
  // Mode 0770 lets the group write to the parent, which is reported as ErrWritableAncestor. The
  // entries below keep their own modes; only the trust in the directory above them is lost.
  ASSERT_EQ(::chmod(parent.c_str(), 0770), 0);

  const std::set<std::string> all{"B.old-1", "B.notes"};
  for (const auto& [name, clear] : std::vector<std::pair<std::string, std::function<base::Error()>>>{
           {"ClearForeignReplacement", [&] { return ClearForeignReplacement(installed); }},
           {"ClearForeignEntries", [&] { return ClearForeignEntries(installed); }},
           {"ResumeReplacement", [&] { return ResumeReplacement(installed); }},
       }) {
    SCOPED_TRACE(name);
    base::Error err = clear();
    EXPECT_TRUE(base::Is(err, filesecurity::ErrWritableAncestor)) << err.Message();
    // Both names must outlast each call: "B.old-1" because it is the only copy of the state,
    // "B.notes" because even a plainly foreign entry stays under such a parent.
    EXPECT_EQ(Names(parent), all);
  }

  // Trusted again, the next start puts the aside back in place.
  ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
  ASSERT_FALSE(ResumeReplacement(installed));
  // "B.old-1" is no longer listed because it has become "B" again, and "B.notes" is left alone by
  // this call.
  EXPECT_EQ(Names(parent), (std::set<std::string>{"B", "B.notes", "B.recovery"}));  // the commit lock's home
  EXPECT_TRUE(readCoreCapsule(installed).ok());
}

}  // namespace
}  // namespace tavmin::agent

namespace tavmin::agent {
namespace {

TEST(StartOverRecovery, TargetRoundTripAndPartialRecords) {
  TempDir temp;
  const std::string installed = temp.Join("B");
  // Nothing saved yet.
  EXPECT_EQ(core::EncodeCapsule(RecoveryTarget(installed)).value(), core::EncodeCapsule(core::Capsule()).value());
  // No recovery directory exists yet, so both readers return their defaults, and clearing succeeds
  // because unlink reports ENOENT.
  EXPECT_FALSE(RecoveryWebsiteFilter(installed));
  EXPECT_FALSE(ClearRecoveryTarget(installed));

  core::Capsule full = Record();
  ASSERT_FALSE(SaveRecoveryTarget(installed, full, true));
  const std::string file = temp.Join("B.recovery/target.json");
  // Pins the exact bytes: keys in the order of JsonFields, no spaces, and the identity embedded as
  // JSON and not as a quoted string.
  EXPECT_EQ(tavmin::testing::ReadFileOrDie(file),
            std::string(R"({"incarnation":")") + testsupport::kIncarnation + R"(","login":"robin","identity":)" +
                testsupport::kMacIdentity + R"(,"enrollment_id":")" + testsupport::kEnrollment +
                R"(","website_filter":true})");
  core::Capsule read = RecoveryTarget(installed);
  EXPECT_EQ(read.store_incarnation, full.store_incarnation);
  EXPECT_EQ(read.selected_login, "robin");
  EXPECT_EQ(read.selected_identity, full.selected_identity);
  EXPECT_EQ(read.enrollment.enrollment_id, full.enrollment.enrollment_id);
  EXPECT_TRUE(read.origin.empty());
  EXPECT_FALSE(read.desired_state.has_value());
  EXPECT_TRUE(RecoveryWebsiteFilter(installed));

  struct Case {
    const char* name;
    std::string bytes;
    bool target;
    bool filter;
  };
  // The flag stands apart from the record. With a null identity the bytes still decode, so the
  // record is empty while the filter is true. An unknown key or trailing text gets the whole file
  // refused, so the filter reads false although the bytes set it.
  const Case cases[] = {
      {"no identity", R"({"login":"robin","identity":null,"website_filter":true})", false, true},
      {"no login", std::string(R"({"login":"","identity":)") + testsupport::kMacIdentity + "}", false, false},
      {"minimal", std::string(R"({"login":"robin","identity":)") + testsupport::kMacIdentity + "}", true, false},
      {"unknown key", R"({"login":"robin","identity":{},"extra":1,"website_filter":true})", false, false},
      {"trailing", R"({"login":"robin","identity":{},"website_filter":true} x)", false, false},
      {"not json", "{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WritePrivate(file, c.bytes);
    EXPECT_EQ(!RecoveryTarget(installed).selected_login.empty(), c.target);
    EXPECT_EQ(RecoveryWebsiteFilter(installed), c.filter);
  }

  // A target that is not private is not believed.
  testsupport::WritePrivate(file, R"({"login":"robin","identity":{},"website_filter":true})");
  // The bytes stay as written and only the mode changes: 0644 lets others read the file, so the
  // privacy check turns it down before its content is read.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(RecoveryWebsiteFilter(installed));

  ASSERT_FALSE(ClearRecoveryTarget(installed));
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(ClearRecoveryTarget(installed));
  // Without the flag the key is left out.
  ASSERT_FALSE(SaveRecoveryTarget(installed, full, false));
  // A false flag is dropped on writing and a missing key reads as false, so the round trip loses
  // nothing.
  EXPECT_EQ(tavmin::testing::ReadFileOrDie(file).find("website_filter"), std::string::npos);
}

}  // namespace
}  // namespace tavmin::agent
