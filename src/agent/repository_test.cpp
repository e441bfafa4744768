/*
 * Exercises the on-disk repository against real temporary directories: how a state directory is
 * created, read, locked, committed to, kept alive on a failing volume and erased. Tests usually
 * build a directory with StateDir or InitializeCore, open it through MustOpen, change it through
 * Set, then compare the record in memory with the bytes and version of "capsule.json". Time comes
 * from a FakeClock, and write failures from a scoped hook that answers at a chosen write step, so
 * timing and fault cases are repeatable. The lock lasts as long as the open repository, so a
 * second successful open of the same directory needs the first one closed or destroyed.
 * CoreHarness also feeds the repository to a conformance suite shared with the in-memory double.
 */
#include "agent/repository.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/detail.h"
#include "agent/queries.h"
#include "agent/test_support.h"
#include "base/pass.h"
#include "filesecurity/filesecurity.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/repository_conformance.h"
#include "testing/temp_dir.h"

namespace tavmin::agent {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using tavmin::testing::FakeClock;
using tavmin::testing::ReadFileOrDie;
using tavmin::testing::TempDir;

// Refusal returned by a change. The test compares its node and not its text, so an error that was
// wrapped or rebuilt with the same message on its way through Commit would fail.
const base::Error kRefused = base::New("selection changed");

// Gives the names directly inside dir, sorted and without descending into subdirectories.
// Comparing the whole set shows both what was removed and what was left over, whatever order the
// file system lists them in.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Opens dir and records a test failure, with the error text, when that fails. A failed open yields
// null instead of ending the test, which is why callers assert the pointer before using it. The
// repository keeps a reference to clock, so the clock must be declared first and outlive it.
std::unique_ptr<CoreRepository> MustOpen(const std::string& dir, base::Clock& clock) {
  base::Result<std::unique_ptr<CoreRepository>> repo = OpenCore(dir, clock);
  EXPECT_TRUE(repo.ok()) << repo.error().Message();
  return repo.ok() ? std::move(repo).value() : nullptr;
}

// Commits an edit that cannot refuse, under a context without a deadline. Any error that comes
// back is therefore the repository's own, such as a trust violation, the journal limit or a failed
// write.
base::Error Set(CoreRepository& repo, std::function<void(core::Capsule&)> edit) {
  return repo.Commit(base::Context(), [&](core::Capsule& c) {
    edit(c);
    return base::Error();
  });
}

// ---- The interface's behaviour, shared with the in-memory double.

struct CoreHarness {
  // Gives each call its own directory, so several repositories can be open under one harness
  // without meeting each other's lock. The TempDir is parked in temps to outlast this call, and
  // the repository refers to clock, so the harness must outlive what it returns.
  std::unique_ptr<core::Repository> Open(const core::Capsule& initial) {
    temps.push_back(std::make_unique<TempDir>());
    const std::string dir = temps.back()->Join("state");
    base::Error err = InitializeCore(dir, initial);
    EXPECT_FALSE(err) << err.Message();
    return MustOpen(dir, clock);
  }
  // The limit for an ordinary change to a record without a pending envelope. A pending envelope
  // raises it, as JournalLimitFollowsTheEnvelopeOnDisk shows.
  int64_t JournalLimit() const { return kJournalBaseLimit; }
  // Makes the first kWrite step after this call fail with err. The exchange consumes the armed
  // flag, so later writes pass although the hook stays installed. The flag is shared because the
  // hook's function outlives this call. The hook is not bound to the repository argument:
  // whichever store write comes first uses it up.
  bool FailNextWrite(core::Repository&, base::Error err) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    hook.reset();  // one hook at a time: the old one must go before the new one is set
    hook = std::make_unique<store::detail::ScopedFaultHook>(
        [armed, err](store::detail::WriteStep step, int) -> base::Error {
          if (step != store::detail::WriteStep::kWrite || !armed->exchange(false)) return {};
          return err;
        });
    return true;
  }
  FakeClock clock;
  std::vector<std::unique_ptr<TempDir>> temps;
  std::unique_ptr<store::detail::ScopedFaultHook> hook;
};


// ---- Creating a state directory.

TEST(InitializeCore, WritesThePrivateFilesInTheirForms) {
  TempDir temp;
  const std::string dir = temp.Join("state");
  core::Capsule initial = Record();
  // Clearing the identifier makes InitializeCore choose one. The test cannot predict it, so it
  // reads it back below and puts it into initial to build the exact bytes expected on disk.
  initial.store_incarnation.clear();
  ASSERT_FALSE(InitializeCore(dir, initial));

  struct ::stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so this is an exact comparison and not
  // just a test that group and others are shut out.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (std::string_view name : {kCapsuleFile, kIdentityFile, kLockFile}) {
    const std::string path = dir + "/" + std::string(name);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
  // Three entries means the record, the identity and the lock: creation leaves no temporary file
  // behind and makes no "space.reserve", which waits for the first Maintain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 3);

  base::Result<core::Capsule> stored = readCoreCapsule(dir);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  const std::string incarnation = stored->store_incarnation;
  // The text form has 32 hexadecimal digits and 4 hyphens, 36 characters. The version digit opens
  // the third group, so its index is 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(incarnation.size(), 36u);
  EXPECT_EQ(incarnation[14], '7');  // a time-ordered identifier
  initial.store_incarnation = incarnation;
  EXPECT_EQ(ReadFileOrDie(dir + "/capsule.json"), DiskOf(initial));
  EXPECT_EQ(ReadFileOrDie(dir + "/identity.json"), R"({"store_incarnation":")" + incarnation + R"("})");
  EXPECT_EQ(ReadFileOrDie(dir + "/agent.lock"), "{}");
}

// The unencodable case shows that the record is encoded before the directory is made: a failure
// there must not leave an empty directory, since a later attempt would then meet EEXIST. In the
// last case the directory that was already there stays, and no record is put into it.
TEST(InitializeCore, RefusesWithoutCreatingAnything) {
  struct Case {
    const char* name;
    std::function<void(core::Capsule&)> edit;
    // Serves twice: the directory is made beforehand when this is true, and afterwards its
    // existence must still equal this value.
    bool exists;
    std::function<bool(const base::Error&)> want;
  };
  const std::vector<Case> cases = {
      {"plain http", [](core::Capsule& c) { c.origin = "http://controller.example.invalid"; }, false,
       [](const base::Error& e) { return base::Is(e, ErrNotHTTPSOrigin); }},
      {"no origin", [](core::Capsule& c) { c.origin.clear(); }, false,
       [](const base::Error& e) { return e.Message() == "controller must be an HTTPS origin"; }},
      {"unencodable raw member", [](core::Capsule& c) { c.native_evidence.text = "{"; }, false,
       [](const base::Error& e) { return static_cast<bool>(e); }},
      {"directory exists", [](core::Capsule&) {}, true, [](const base::Error& e) { return base::IsErrno(e, EEXIST); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string dir = temp.Join("state");
    if (c.exists) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    core::Capsule record = Record();
    c.edit(record);
    base::Error err = InitializeCore(dir, record);
    EXPECT_TRUE(c.want(err)) << err.Message();
    EXPECT_EQ(std::filesystem::exists(dir + "/capsule.json"), false);
    EXPECT_EQ(std::filesystem::exists(dir), c.exists);
  }
}

// The scheme is matched without regard to case, and a port or a single closing slash is allowed.
// User information, a longer path, a query or a fragment is refused, even a bare "?" with nothing
// after it. Surrounding white space and line ends are refused too, not trimmed.
TEST(OriginRule, AcceptsOnlyABareHTTPSOrigin) {
  struct Case {
    const char* origin;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"https://controller.example", true},
      {"HTTPS://controller.example:8443", true},
      {"https://controller.example/", true},
      {"https://[::1]:443", true},
      {"https://10.0.0.7", true},
      {"http://controller.example", false},
      {"https://", false},
      {"https://:443", false},
      {"https://user@controller.example", false},
      {"https://user:pw@controller.example", false},
      {"https://controller.example/path", false},
      {"https://controller.example//", false},
      {"https://controller.example?x=1", false},
      {"https://controller.example?", false},
      {"https://controller.example#top", false},
      {"https:controller.example", false},
      {"https:/controller.example", false},
      {"https://controller.example:port", false},
      {"https://contr oller.example", false},
      {"https://controller.example\n", false},
      {" https://controller.example", false},
      {"https://[::1", false},
      {"//controller.example", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ValidOrigin(c.origin), c.valid) << c.origin;
}

// ---- Reading a stored record.

// Writes the record files of dir directly, bypassing the repository.
void Store(const StateDir& state, const std::string& capsule, const std::string& identity) {
  WritePrivate(state.File(kCapsuleFile), capsule);
  WritePrivate(state.File(kIdentityFile), identity);
}

// The identity text that matches the record these tests store. A case that pairs it with a damaged
// capsule can fail only because of the capsule, and the identity cases pair an intact capsule with
// a damaged identity for the same reason.
const std::string kIdentity = std::string(R"({"store_incarnation":")") + kIncarnation + R"("})";

TEST(ReadCoreCapsule, UntrustworthyRecordNeedsRecovery) {
  struct Case {
    const char* name;
    std::string capsule;
    std::string identity;
  };
  const core::Capsule record = Record();
  const std::string disk = DiskOf(record);
  // Each row spoils one of the two files. The nested rows have as many closing as opening
  // brackets, so they are not merely cut short; they must end in an error and not exhaust the
  // stack. The nested member is spliced in by dropping the record's last two bytes, its closing
  // brace and newline, and adding them again after the new member.
  const std::vector<Case> cases = {
      {"unknown key", Edited(record, [](auto& v) { Member(v, "surprise") = strictjson::Value::Bool(true); }),
       kIdentity},
      {"unknown key in a strict member",
       Edited(record, [](auto& v) { Member(Member(v, "session"), "surprise") = strictjson::Value::Bool(true); }),
       kIdentity},
      {"wrong type", Edited(record, [](auto& v) { Member(v, "request_sequence") = strictjson::Value::String("1"); }),
       kIdentity},
      {"truncated", disk.substr(0, disk.size() / 2), kIdentity},
      {"second value", disk + "{}", kIdentity},
      {"empty file", "", kIdentity},
      {"not an object", "[]", kIdentity},
      {"deeply nested", std::string(100'000, '[') + std::string(100'000, ']'), kIdentity},
      {"deeply nested member",
       disk.substr(0, disk.size() - 2) + ",\"native_evidence\":" + std::string(50'000, '[') +
           std::string(50'000, ']') + "}\n",
       kIdentity},
      {"identity with an extra key", disk,
       std::string(R"({"store_incarnation":")") + kIncarnation + R"(","x":1})"},
      {"identity empty", disk, R"({"store_incarnation":""})"},
      {"identity null", disk, R"({"store_incarnation":null})"},
      {"identity empty object", disk, "{}"},
      {"identity malformed", disk, R"({"store_incarnation":)"},
      {"identity empty file", disk, ""},
      {"identity of another record", disk, R"({"store_incarnation":"01890a5d-ac96-7010-8000-000000000099"})"},
      {"foreign origin", Edited(record, [](auto& v) { Member(v, "origin") = strictjson::Value::String("http://x"); }),
       kIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so damage from one row cannot explain the result of the next.
    StateDir state;
    Store(state, c.capsule, c.identity);
    base::Result<core::Capsule> read = readCoreCapsule(state.path());
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(base::Is(read.error(), ErrRecovery)) << read.error().Message();
    // The exact text is checked besides the match, because the caller is to get the bare recovery
    // error without detail about the bad record added to it.
    EXPECT_EQ(read.error().Message(), "agent recovery required");
  }
}

// Separates trouble with the files from trouble with their contents. A missing file or a wrong
// mode keeps its own error, so a caller can tell it from a record that was read and found
// unusable. The last expectation of the loop guards that line: none of these may match
// ErrRecovery.
TEST(ReadCoreCapsule, FileProblemsAreReturnedAsTheyAre) {
  struct Case {
    const char* name;
    std::function<void(const StateDir&)> damage;
    std::function<bool(const base::Error&)> want;
  };
  const std::vector<Case> cases = {
      {"identity missing", [](const StateDir& s) { ::unlink(s.File(kIdentityFile).c_str()); },
       [](const base::Error& e) { return base::IsErrno(e, ENOENT); }},
      {"record missing", [](const StateDir& s) { ::unlink(s.File(kCapsuleFile).c_str()); },
       [](const base::Error& e) { return base::IsErrno(e, ENOENT); }},
      {"record readable by group", [](const StateDir& s) { ::chmod(s.File(kCapsuleFile).c_str(), 0640); },
       [](const base::Error& e) { return base::Is(e, filesecurity::ErrNotPrivate); }},
      {"identity readable by others", [](const StateDir& s) { ::chmod(s.File(kIdentityFile).c_str(), 0604); },
       [](const base::Error& e) { return base::Is(e, filesecurity::ErrNotPrivate); }},
      {"directory open to others", [](const StateDir& s) { ::chmod(s.path().c_str(), 0755); },
       [](const base::Error& e) { return base::Is(e, filesecurity::ErrNotPrivate); }},
      {"record is a symbolic link",
       [](const StateDir& s) {
         ::rename(s.File(kCapsuleFile).c_str(), s.File("real.json").c_str());
         // The link's target is the intact private record in the same directory, so reading
         // through it would succeed. What is refused is the link itself.
         ASSERT_EQ(::symlink("real.json", s.File(kCapsuleFile).c_str()), 0);
       },
       [](const base::Error& e) { return base::Is(e, filesecurity::ErrNotPrivate); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir state;
    c.damage(state);
    base::Result<core::Capsule> read = readCoreCapsule(state.path());
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(c.want(read.error())) << read.error().Message();
    EXPECT_FALSE(base::Is(read.error(), ErrRecovery));
  }
}

// Tests both sides of the boundary: 33,554,432 bytes are read and 33,554,433 are recovery. The
// lock-free read and the opening must agree, otherwise a directory could pass one and fail the
// other.
TEST(ReadCoreCapsule, SizeLimitIsExactly32MiB) {
  StateDir state;
  const std::string disk = DiskOf(Record());
  for (int64_t size : {kMaxCapsuleBytes, kMaxCapsuleBytes + 1}) {
    SCOPED_TRACE(size);
    // Trailing white space is part of the file but not of the value.
    std::string padded = disk;
    // The record is far shorter than the target, so this lengthens it with spaces up to exactly
    // size bytes and leaves the JSON value as it was.
    padded.resize(static_cast<size_t>(size), ' ');
    WritePrivate(state.File(kCapsuleFile), padded);
    base::Result<core::Capsule> read = readCoreCapsule(state.path());
    // Declared inside the loop and before the repository that refers to it. Both go at the end of
    // the round, which also releases the lock before the second size is opened.
    FakeClock clock;
    base::Result<std::unique_ptr<CoreRepository>> opened = OpenCore(state.path(), clock);
    if (size == kMaxCapsuleBytes) {
      ASSERT_TRUE(read.ok()) << read.error().Message();
      EXPECT_EQ(BodyOf(*read), BodyOf(Record()));
      EXPECT_TRUE(opened.ok());
    } else {
      EXPECT_TRUE(!read.ok() && base::Is(read.error(), ErrRecovery));
      EXPECT_TRUE(!opened.ok() && base::Is(opened.error(), ErrRecovery));
    }
  }
}

TEST(ReadCoreCapsule, UnusableCachedDataIsDroppedAndTheRestKept) {
  using strictjson::Value;
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    // False means the policy and everything resting on it is gone after the read. It is false for
    // damaged lease results and a damaged plan policy too: losing one of those cached values also
    // drops the main policy, so that it is fetched again.
    bool policy_kept;
    bool lease_results_dropped = false;
    bool native_plan_desired_dropped = false;
  };
  const std::vector<Case> cases = {
      {"usable policy", [](Value&) {}, true},
      {"six daily budgets",
       [](Value& v) { Member(Member(v, "desired_state"), "daily_ms").array().pop_back(); }, false},
      {"eight account budgets",
       [](Value& v) {
         // The case names give the lengths after the edit: six after one removal and eight after
         // one addition, so seven entries are what is kept. A list that is too long is as unusable
         // as one that is too short.
         Member(Member(Member(v, "desired_state"), "account_limits"), "daily_ms").array().push_back(Value::Null());
       },
       false},
      {"no daily budgets", [](Value& v) { Member(Member(v, "desired_state"), "daily_ms") = Value::Null(); }, false},
      {"revision zero", [](Value& v) { Member(Member(v, "desired_state"), "revision") = Value::Number("0"); }, false},
      {"unknown zone",
       [](Value& v) { Member(Member(v, "desired_state"), "timezone") = Value::String("Mars/Olympus_Mons"); }, false},
      {"zone outside the database",
       [](Value& v) { Member(Member(v, "desired_state"), "timezone") = Value::String("../../etc/passwd"); }, false},
      {"policy from a newer release",
       [](Value& v) { Member(Member(v, "desired_state"), "new_rule") = Value::Bool(true); }, false},
      {"policy of the wrong type", [](Value& v) { Member(v, "desired_state") = Value::String("x"); }, false},
      {"lease results of the wrong shape", [](Value& v) { Member(v, "lease_results") = Value::Number("3"); }, false,
       true},
      {"damaged plan policy",
       [](Value& v) { Member(Member(v, "native_plan"), "desired") = Value::MakeArray(); }, false, false, true},
  };
  // One lease result is added so that dropping the list changes the encoded record. With an empty
  // list the drop could pass unnoticed.
  const core::Capsule record = [] {
    core::Capsule c = Record();
    c.lease_results = std::vector<wire::LeaseResult>(1);
    return c;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir state(record);
    WritePrivate(state.File(kCapsuleFile), Edited(record, c.edit));
    base::Result<core::Capsule> read = readCoreCapsule(state.path());
    ASSERT_TRUE(read.ok()) << read.error().Message();

    core::Capsule want = record;
    // These four go together. Without the policy the verified plan and its time have nothing to
    // stand on, and a zero retry_at removes the wait that would otherwise delay the next fetch.
    if (!c.policy_kept) {
      want.desired_state.reset();
      want.retry_at = base::Time();
      want.verified_plan.reset();
      want.native_verified_at = base::Time();
    }
    if (c.lease_results_dropped) want.lease_results.reset();
    if (c.native_plan_desired_dropped) want.native_plan.edit().desired = wire::DesiredState();
    // Comparing whole bodies catches loss of an unrelated member as well as a drop that should
    // have happened and did not.
    EXPECT_EQ(BodyOf(*read), BodyOf(want));
    // The plan in progress keeps its identity whatever happened to its policy.
    ASSERT_TRUE(read->native_plan.has_value());
    EXPECT_EQ(read->native_plan->id, record.native_plan->id);
    EXPECT_EQ(read->native_plan->phase, "applying");
  }
}

// The counterpart of the dropped policy above: here the stored record simply has none. The
// verified plan still cannot stay without a policy, but nothing was lost in decoding, so retry_at
// keeps its stored value.
TEST(ReadCoreCapsule, AbsentPolicyDropsTheVerifiedPlanOnly) {
  core::Capsule record = Record();
  record.desired_state.reset();
  StateDir state(record);
  base::Result<core::Capsule> read = readCoreCapsule(state.path());
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_FALSE(read->verified_plan.has_value());
  EXPECT_TRUE(read->native_verified_at.IsZero());
  EXPECT_EQ(read->retry_at, record.retry_at);  // nothing was dropped: no need to hurry the sync
  EXPECT_TRUE(read->native_plan.has_value());
}

// ---- Opening.

TEST(OpenCore, NormalisesWithoutWriting) {
  core::Capsule record = Record();
  record.session.protection_active_until = base::Time::Unix(1'767'700'000);
  StateDir state(record);
  // Taken before the opening, so the comparison below would show a rewrite even if it produced the
  // same bytes.
  const auto version = Version(state.File(kCapsuleFile));
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  EXPECT_TRUE(repo->Snapshot().session.protection_active_until.IsZero());
  EXPECT_EQ(Version(state.File(kCapsuleFile)), version);
  // The reported size is that of the normalised record in memory, although the file still holds
  // the older form. The journal limit is thus measured against what the next write would produce.
  EXPECT_EQ(repo->JournalBytes(), static_cast<int64_t>(DiskOf(repo->Snapshot()).size()));

  // The normalised record reaches the disk with the first write.
  ASSERT_FALSE(Set(*repo, [](core::Capsule& c) { c.selected_login = "sam"; }));
  base::Result<core::Capsule> read = readCoreCapsule(state.path());
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->session.protection_active_until.IsZero());
  EXPECT_EQ(read->selected_login, "sam");
}

TEST(OpenCore, SecondOpenFailsAtOnceAndLeavesTheHolderAlone) {
  StateDir state;
  FakeClock clock;
  auto holder = MustOpen(state.path(), clock);
  ASSERT_TRUE(holder);

  // In this process (another open file) and from another process.
  base::Result<std::unique_ptr<CoreRepository>> again = OpenCore(state.path(), clock);
  ASSERT_FALSE(again.ok());
  // The error answers to two questions at once: callers of this code can match store::ErrLocked,
  // while the errno shows that the lock was tried without waiting.
  EXPECT_TRUE(base::Is(again.error(), store::ErrLocked)) << again.error().Message();
  EXPECT_TRUE(base::IsErrno(again.error(), EWOULDBLOCK));

  // The child inherits a copy of the holder, so it leaves with _exit and runs no destructors:
  // closing the inherited repository could write the file or give up the parent's lock. Its exit
  // status carries the result, zero when the open failed with ErrLocked and one otherwise.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakeClock child_clock;
    base::Result<std::unique_ptr<CoreRepository>> other = OpenCore(state.path(), child_clock);
    ::_exit(!other.ok() && base::Is(other.error(), store::ErrLocked) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The refused attempts must not have disturbed the lock or the file, so the first repository can
  // still commit, and its write is read back from disk.
  ASSERT_FALSE(Set(*holder, [](core::Capsule& c) { c.selected_login = "still mine"; }));
  EXPECT_EQ(readCoreCapsule(state.path())->selected_login, "still mine");
  holder->Close();
  EXPECT_TRUE(MustOpen(state.path(), clock));
}

TEST(OpenCore, RecoveryKeepsTheDirectoryLocked) {
  StateDir state;
  WritePrivate(state.File(kIdentityFile), R"({"store_incarnation":"other"})");
  ::unlink(state.File(kLockFile).c_str());  // created again by the open
  FakeClock clock;

  OpenResult recovery = OpenCoreForRecovery(state.path(), clock);
  EXPECT_TRUE(base::Is(recovery.error, ErrRecovery)) << recovery.error.Message();
  EXPECT_FALSE(recovery.repository);
  // The lock is handed to the caller although there is no repository. The OpenCore below therefore
  // meets ErrLocked and not ErrRecovery, which also shows that the lock is taken before the record
  // is judged.
  EXPECT_TRUE(recovery.release.held());
  EXPECT_EQ(ReadFileOrDie(state.File(kLockFile)), "{}");

  base::Result<std::unique_ptr<CoreRepository>> opened = OpenCore(state.path(), clock);
  EXPECT_TRUE(!opened.ok() && base::Is(opened.error(), store::ErrLocked));
  recovery.release();
  // OpenCore gives its own lock back when the record needs recovery.
  for (int i = 0; i < 2; ++i) {
    // The second round is the real test: had the first failed open kept its lock, this one would
    // report ErrLocked instead of ErrRecovery.
    opened = OpenCore(state.path(), clock);
    EXPECT_TRUE(!opened.ok() && base::Is(opened.error(), ErrRecovery)) << opened.error().Message();
  }
}

// The peak resident memory of this process so far, in KiB.
long PeakKiB() {
  struct ::rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // This is a high-water mark that does not go down. A difference of two readings therefore shows
  // growth above the earlier peak, and allocations that fit below that peak do not appear in it.
  return usage.ru_maxrss;
}

TEST(ReadCoreCapsule, IdentityFileSizeIsBounded) {
  // Padding is part of the file, not of the value: a padded identity still reads.
  StateDir padded;
  // The spaces fill the file to exactly 4096 bytes, identity text included.
  WritePrivate(padded.File(kIdentityFile), kIdentity + std::string(4096 - kIdentity.size(), ' '));
  EXPECT_TRUE(readCoreCapsule(padded.path()).ok());

  // A sparse gigabyte costs a file system nothing and must cost the reader no more: it is
  // recovery, read without following its size.
  StateDir huge;
  {
    const int fd = ::open(huge.File(kIdentityFile).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file starts with a complete, valid identity, so a reader that looked at the beginning
    // and ignored the rest would wrongly accept it. Extending the file then adds zero bytes up to
    // 1,073,741,824 without allocating blocks for them.
    ASSERT_EQ(::pwrite(fd, kIdentity.data(), kIdentity.size(), 0), static_cast<ssize_t>(kIdentity.size()));
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  const long peak = PeakKiB();
  base::Result<core::Capsule> read = readCoreCapsule(huge.path());
  EXPECT_TRUE(!read.ok() && base::Is(read.error(), ErrRecovery)) << (read.ok() ? "read" : read.error().Message());
  FakeClock clock;
  base::Result<std::unique_ptr<CoreRepository>> opened = OpenCore(huge.path(), clock);
  EXPECT_TRUE(!opened.ok() && base::Is(opened.error(), ErrRecovery));
  EXPECT_TRUE(CoreRecoverySelection(huge.path()).store_incarnation.empty());
  // The allowance is 65,536 KiB, or 64 MiB, over the three reads together. Loading the file whole
  // would take 1,048,576 KiB, so the margin leaves room for ordinary allocations and still catches
  // a reader that follows the size.
  EXPECT_LT(PeakKiB() - peak, 64 * 1024) << "KiB more at the peak";
}

TEST(OpenCore, RemovesLeftoverTemporaryFiles) {
  StateDir state;
  WritePrivate(state.File(".tavmin-123"), "half a record");
  WritePrivate(state.File(".tavmin-4294967295"), "");
  ASSERT_EQ(::mkdir(state.File(".tavmin-dir").c_str(), 0700), 0);  // not a file a write leaves
  WritePrivate(state.File(".tavmin-"), "");                        // no suffix: not one either
  // What must survive a cleanup: the three state files, and two entries that share the prefix but
  // do not have the form of a write's temporary file.
  const std::set<std::string> kept{"agent.lock", "capsule.json", "identity.json", ".tavmin-dir", ".tavmin-"};

  {
    // Another process holds the directory: its writes may be under way, so nothing is touched.
    FakeClock clock;
    auto holder = MustOpen(state.path(), clock);
    ASSERT_TRUE(holder);
    // Made after the holder opened, because that opening would have removed it along with the
    // first two leftovers.
    WritePrivate(state.File(".tavmin-77"), "a write in progress");
    EXPECT_FALSE(OpenCore(state.path(), clock).ok());
    EXPECT_TRUE(std::filesystem::exists(state.File(".tavmin-77")));
    // Five kept names plus ".tavmin-77" make six: the holder's opening removed the earlier
    // leftovers, and the refused opening removed nothing.
    EXPECT_EQ(Names(state.path()).size(), kept.size() + 1);
  }
  WritePrivate(state.File(".tavmin-5"), "killed writer");
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  // The holder's block has ended, so the lock is free and this opening clears both ".tavmin-77"
  // and ".tavmin-5".
  EXPECT_EQ(Names(state.path()), kept);
  repo->Close();

  // Also when the record needs recovery: the leftovers are no part of it.
  WritePrivate(state.File(".tavmin-6"), "");
  WritePrivate(state.File(kIdentityFile), R"({"store_incarnation":"other"})");
  OpenResult recovery = OpenCoreForRecovery(state.path(), clock);
  EXPECT_TRUE(base::Is(recovery.error, ErrRecovery));
  EXPECT_EQ(Names(state.path()), kept);
  recovery.release();
}

// ---- Committing.

TEST(Commit, RefusedChangeLeavesEverythingAndFreesTheGate) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the changes capture nothing. Some of them alter
    // the record and then fail or are refused, which shows that they ran on a copy.
    base::Error (*change)(core::Capsule&);
    std::function<bool(const base::Error&)> want;
  };
  const std::vector<Case> cases = {
      {"change error",
       [](core::Capsule& c) {
         c.selected_login = "changed";
         return kRefused;
       },
       [](const base::Error& e) { return e.node() == kRefused.node(); }},
      {"trust change",
       [](core::Capsule& c) {
         c.client_ca_pem.clear();
         return base::Error();
       },
       [](const base::Error& e) { return base::Is(e, ErrTrustImmutable); }},
      {"incarnation change",
       [](core::Capsule& c) {
         c.store_incarnation = "01890a5d-ac96-7010-8000-000000000011";
         return base::Error();
       },
       [](const base::Error& e) { return e.Message() == "capsule trust is immutable"; }},
      {"unencodable",
       [](core::Capsule& c) {
         // Raw JSON text that breaks off in the middle of an array. The change itself succeeds,
         // and the failure comes when the repository encodes the result.
         c.native_evidence.text = "[1,";
         return base::Error();
       },
       [](const base::Error& e) { return static_cast<bool>(e); }},
      {"beyond the journal limit",
       [](core::Capsule& c) {
         // The string alone takes all 29,356,032 bytes of the limit, so the rest of the record is
         // what puts it over.
         c.sync_rejection.assign(static_cast<size_t>(kJournalBaseLimit), 'x');
         return base::Error();
       },
       [](const base::Error& e) { return base::Is(e, core::ErrJournalFull()); }},
  };
  StateDir state;
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  const std::string body = BodyOf(repo->Snapshot());
  const std::string file = state.Capsule();
  const auto version = Version(state.File(kCapsuleFile));
  const int64_t bytes = repo->JournalBytes();
  // Held across all the refusals. Its address shows that no new record was published, even an
  // equal one, and its contents show that the published one was not edited in place.
  const std::shared_ptr<const core::Capsule> current = repo->Current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same repository and a context without an end, so a refusal that kept the
    // gate would leave the next round waiting forever.
    base::Error err = repo->Commit(base::Context(), c.change);
    EXPECT_TRUE(c.want(err)) << err.Message();
    EXPECT_EQ(BodyOf(repo->Snapshot()), body);
    EXPECT_EQ(repo->Current(), current) << "the very record stays current";
    EXPECT_EQ(BodyOf(*current), body);
    EXPECT_EQ(repo->JournalBytes(), bytes);
    EXPECT_EQ(state.Capsule(), file);
    EXPECT_EQ(Version(state.File(kCapsuleFile)), version);
  }
  // The gate is free: a commit gets through before a short deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  EXPECT_FALSE(repo->Commit(ctx, [](core::Capsule& c) {
    c.selected_login = "after";
    return base::Error();
  }));
  EXPECT_EQ(readCoreCapsule(state.path())->selected_login, "after");
}

// Whether the last step wrote "capsule.json" with the current record.
struct DiskWatch {
  const StateDir& state;
  std::pair<ino_t, int64_t> last;
  explicit DiskWatch(const StateDir& s) : state(s), last(Version(s.File(kCapsuleFile))) {}
  // Compares the file's version with the one seen last and then moves the mark, so each answer
  // covers the time since the previous call. A watch has to be created after any deliberate
  // tampering, or it would count that as a write.
  bool Wrote() {
    auto now = Version(state.File(kCapsuleFile));
    bool wrote = now != last;
    last = now;
    return wrote;
  }
};

// Follows one repository through a single timeline. Progress at 10 and 59 seconds waits until the
// commit at 60 writes it. The progress at 162 is 102 seconds after that write and goes out at
// once, the one at 163 waits, and the change at 164 writes it together with the new login. The
// last progress, at 165, reaches the disk through Close at 166.
TEST(Commit, ClockProgressReachesTheDiskAtMostOnceAMinute) {
  enum class Step { kProgress, kIdentical, kChange, kClose };
  struct Case {
    base::nanoseconds advance;
    Step step;
    bool written;
  };
  // Times are counted from the opening, which counts as the last write.
  const std::vector<Case> steps = {
      {10s, Step::kProgress, false},   // t=10: held back
      {20s, Step::kIdentical, false},  // t=30: still within the minute
      {29s, Step::kProgress, false},   // t=59
      {1s, Step::kIdentical, true},    // t=60: the minute is up, even with nothing new
      {1s, Step::kIdentical, false},   // nothing pending: no time test, nothing to write
      {100s, Step::kIdentical, false},
      {1s, Step::kProgress, true},     // over a minute since the last write: written at once
      {1s, Step::kProgress, false},    // and the next minute starts from there
      {1s, Step::kChange, true},       // anything else is written at once
      {1s, Step::kProgress, false},
      {1s, Step::kClose, true},        // Close writes what was held back
  };
  StateDir state;
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  DiskWatch disk(state);
  int64_t tick = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.Advance(steps[i].advance);
    switch (steps[i].step) {
      case Step::kProgress:
        // The counter makes each policy_time new, so the step is real progress and not an
        // identical commit. No other member changes, and that is what allows the write to wait.
        ASSERT_FALSE(Set(*repo, [&](core::Capsule& c) { c.session.policy_time = base::Time::Unix(1'767'000'000 + ++tick); }));
        break;
      case Step::kIdentical:
        ASSERT_FALSE(Set(*repo, [](core::Capsule&) {}));
        break;
      case Step::kChange:
        ASSERT_FALSE(Set(*repo, [&](core::Capsule& c) { c.selected_login = "step" + std::to_string(i); }));
        break;
      case Step::kClose:
        repo->Close();
        break;
    }
    EXPECT_EQ(disk.Wrote(), steps[i].written);
    if (steps[i].written) {
      // Whichever step caused the write, the file must hold the whole current record, including
      // progress that was held back earlier.
      EXPECT_EQ(state.Capsule(), DiskOf(repo->Snapshot()));
    }
  }
  // A commit after Close writes nothing: the directory may belong to someone else by now.
  EXPECT_TRUE(base::Is(Set(*repo, [](core::Capsule& c) { c.selected_login = "late"; }), ErrStorage));
  EXPECT_FALSE(disk.Wrote());
}

TEST(Commit, HeldBackProgressIsVisibleAndCounted) {
  StateDir state;
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  const std::string file = state.Capsule();
  // The fake clock has not moved since the opening, which counts as the last write, so this change
  // falls within the minute and stays in memory.
  ASSERT_FALSE(Set(*repo, [](core::Capsule& c) { c.session.policy_time = base::Time::Unix(1'767'000'001); }));
  EXPECT_EQ(repo->Snapshot().session.policy_time, base::Time::Unix(1'767'000'001));
  EXPECT_EQ(repo->JournalBytes(), static_cast<int64_t>(DiskOf(repo->Snapshot()).size()));
  EXPECT_EQ(state.Capsule(), file);
}

TEST(Commit, FileChangedBehindTheRepositoryIsRewritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> touch;
  };
  const std::vector<Case> cases = {
      {"new modification time",
       [](const std::string& path) {
         // UTIME_OMIT leaves the access time alone, and the modification time is set to a fixed
         // moment. The bytes and the inode are untouched, so the time stamp by itself has to give
         // the change away.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       }},
      {"replaced by the same bytes",
       [](const std::string& path) {
         std::string bytes = ReadFileOrDie(path);
         // Same bytes and same mode, but written as a new file, so comparing contents would not
         // notice the replacement.
         ASSERT_FALSE(store::WriteFile(path, bytes, 0600));
       }},
      {"mode narrowed", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0400), 0); }},
      {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"older contents", [](const std::string& path) { WritePrivate(path, DiskOf(Record())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir state;
    FakeClock clock;
    auto repo = MustOpen(state.path(), clock);
    ASSERT_TRUE(repo);
    ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.selected_login = "current"; }));
    const std::string path = state.File(kCapsuleFile);
    c.touch(path);
    // Created after the tampering, so the next write it reports is the repository's own.
    DiskWatch disk(state);
    clock.Advance(1s);
    // The commit changes nothing and no progress is waiting. The rewrite can therefore come only
    // from noticing that the file is no longer the one last written.
    ASSERT_FALSE(Set(*repo, [](core::Capsule&) {}));
    EXPECT_TRUE(disk.Wrote());
    EXPECT_EQ(state.Capsule(), DiskOf(repo->Snapshot()));
    struct ::stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The rewrite is the version now trusted.
    ASSERT_FALSE(Set(*repo, [](core::Capsule&) {}));
    EXPECT_FALSE(disk.Wrote());
  }
}

// The written record and the reserve are looked at once a pass (the engine's step with what rides
// it): the pass's later commits take that look, and the next pass sees a change made meanwhile.
TEST(Commit, RecordAndReserveAreLookedAtOnceAPass) {
  // The first commit and Maintain put a trusted record and a reserve in place before any pass
  // begins. Both are then spoiled in the middle of a pass, to show which looks at the disk are
  // reused and when they are taken again.
  StateDir state;
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.selected_login = "current"; }));
  ASSERT_FALSE(repo->Maintain(base::Context()));
  const std::string path = state.File(kCapsuleFile);
  const std::string reserve = state.File(kReserveFile);
  clock.Advance(1s);
  DiskWatch disk(state);
  {
    const base::Pass pass;
    ASSERT_FALSE(repo->Maintain(base::Context()));
    ASSERT_FALSE(Set(*repo, [](core::Capsule&) {}));
    EXPECT_FALSE(disk.Wrote());
    // The pass has already looked at both files, so narrowing the mode and removing the reserve go
    // unnoticed by the commit that follows. That is the price of fewer file checks, and it lasts
    // no longer than the pass.
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    ASSERT_EQ(::unlink(reserve.c_str()), 0);
    ASSERT_FALSE(Set(*repo, [](core::Capsule&) {}));
    EXPECT_FALSE(disk.Wrote()) << "the pass's first look stands";
    EXPECT_FALSE(std::filesystem::exists(reserve));
  }
  {
    // The earlier pass ended with its block. This object begins another, and the looks taken
    // before no longer count.
    const base::Pass next;
    ASSERT_FALSE(repo->Maintain(base::Context()));
    EXPECT_TRUE(std::filesystem::exists(reserve)) << "the next pass makes the reserve again";
    ASSERT_FALSE(Set(*repo, [](core::Capsule&) {}));
    EXPECT_TRUE(disk.Wrote()) << "and rewrites the changed record";
    struct ::stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The rewrite is the version trusted for the rest of the pass and after it.
    ASSERT_FALSE(Set(*repo, [](core::Capsule&) {}));
    EXPECT_FALSE(disk.Wrote());
  }
  ASSERT_FALSE(Set(*repo, [](core::Capsule&) {}));
  EXPECT_FALSE(disk.Wrote());
  ASSERT_EQ(::unlink(reserve.c_str()), 0);
  // No Maintain is called here: once a first Maintain has asked for the reserve, a successful
  // commit restores it as well.
  ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.selected_login = "later"; }));
  EXPECT_TRUE(std::filesystem::exists(reserve)) << "outside a pass every commit looks";
}

TEST(Commit, FailedWriteKeepsTheFileAndTheRecord) {
  using store::detail::WriteStep;
  // A failure that is not the volume's (a refused write) is latched; see the storage-fault tests
  // for a full or failing volume.
  const base::Error disk_full = base::Errno(EACCES, "write", "capsule.json");
  struct Case {
    WriteStep step;
    bool report;
  };
  const std::vector<Case> cases = {
      {WriteStep::kWrite, false}, {WriteStep::kSync, false},  {WriteStep::kRename, false},
      {WriteStep::kWrite, true},  {WriteStep::kRename, true}, {WriteStep::kSyncDir, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step) << " report " << c.report);
    StateDir state;
    FakeClock clock;
    auto repo = MustOpen(state.path(), clock);
    ASSERT_TRUE(repo);
    const std::string body = BodyOf(repo->Snapshot());
    const std::string file = state.Capsule();
    const std::shared_ptr<const core::Capsule> current = repo->Current();
    base::Error err;
    {
      // Disarmed after one failure, so a later write could succeed. An ErrStorage from the next
      // commit must then come from the latch and not from a second fault.
      bool armed = true;
      store::detail::ScopedFaultHook hook([&](WriteStep step, int) -> base::Error {
        if (step != c.step || !armed) return {};
        armed = false;
        return disk_full;
      });
      auto change = [](core::Capsule& r) {
        r.selected_login = "lost";
        return base::Error();
      };
      err = c.report ? repo->CommitReport(base::Context(), change) : repo->Commit(base::Context(), change);
    }
    EXPECT_TRUE(base::IsErrno(err, EACCES)) << err.Message();
    EXPECT_EQ(BodyOf(repo->Snapshot()), body);
    EXPECT_EQ(repo->Current(), current) << "the very record stays current";
    EXPECT_EQ(current->selected_login, "robin");
    // When the directory flush fails, the rename has already put the new record in place, so the
    // file cannot be required to hold the old bytes. The record in memory still stays the old one.
    if (c.step != WriteStep::kSyncDir) {
      EXPECT_EQ(state.Capsule(), file);
    }
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.path()), std::filesystem::directory_iterator()),
              3);

    DiskWatch disk(state);
    // The hook is gone and the change is empty, so this commit shows what the failure left behind:
    // after Commit it is refused, after CommitReport it writes the file again.
    base::Error later = Set(*repo, [](core::Capsule&) {});
    if (c.report) {
      // Not latched, and the file is no longer trusted: even an identical commit writes.
      EXPECT_FALSE(later) << later.Message();
      EXPECT_TRUE(disk.Wrote());
      EXPECT_EQ(state.Capsule(), DiskOf(repo->Snapshot()));
    } else {
      EXPECT_TRUE(base::Is(later, ErrStorage)) << later.Message();
      EXPECT_EQ(later.Message(), "agent storage failed");
      EXPECT_FALSE(disk.Wrote());
    }
  }
}

// ---- A full or failing volume.

TEST(StorageFault, ChangeGoesOnInMemoryWhileTheFileKeepsTheLastRecord) {
  using store::detail::WriteStep;
  struct Case {
    int errnum;
    WriteStep step;
  };
  std::vector<Case> cases;
  // Three error numbers at four write steps give twelve cases. Each of these errors counts as a
  // storage fault wherever in the write it appears.
  for (int errnum : {ENOSPC, EDQUOT, EIO}) {
    for (WriteStep step : {WriteStep::kWrite, WriteStep::kSync, WriteStep::kRename, WriteStep::kSyncDir}) {
      cases.push_back({errnum, step});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "errno " << c.errnum << " step " << static_cast<int>(c.step));
    StateDir state;
    FakeClock clock;
    auto repo = MustOpen(state.path(), clock);
    ASSERT_TRUE(repo);
    ASSERT_FALSE(repo->Maintain(base::Context()));
    const std::string file = state.Capsule();
    std::atomic<bool> failing = true;
    std::atomic<int> faults = 0;
    // Stays installed for the whole round and is switched off through failing. Counting the faults
    // shows that a commit really tried the disk and did not just accept the change in memory.
    store::detail::ScopedFaultHook hook([&](WriteStep step, int) -> base::Error {
      if (step != c.step || !failing) return {};
      ++faults;
      return base::Errno(c.errnum, "write", "capsule.json");
    });

    // Two changes while the volume fails: both are current at once and both succeed.
    const std::shared_ptr<const core::Capsule> before = repo->Current();
    // This succeeds although its write fails, and the second change builds on it. The record held
    // in before keeps its old login and sequence, so publishing an unwritten record does not touch
    // one a reader already has.
    ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.selected_login = "first"; }));
    ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.request_sequence = 99; }));
    EXPECT_EQ(repo->Snapshot().selected_login, "first");
    EXPECT_EQ(repo->Snapshot().request_sequence, 99);
    EXPECT_EQ(repo->Current()->selected_login, "first");
    EXPECT_EQ(repo->Current()->request_sequence, 99);
    EXPECT_EQ(before->selected_login, "robin");
    EXPECT_EQ(before->request_sequence, 12);
    EXPECT_TRUE(base::IsErrno(repo->StorageFailure(), c.errnum)) << repo->StorageFailure().Message();
    if (c.step != WriteStep::kSyncDir) {
      EXPECT_EQ(state.Capsule(), file);
    }
    // Every commit tried the disk again, and an unchanged one does too.
    const int tried = faults.load();
    ASSERT_FALSE(Set(*repo, [](core::Capsule&) {}));
    // Only growth is asked for, because one commit may try more than once: when there is no room,
    // the reserve is given up and the write repeated.
    EXPECT_GT(faults.load(), tried);
    // Still failing: Maintain says so and changes nothing.
    EXPECT_TRUE(base::IsErrno(repo->Maintain(base::Context()), c.errnum));
    for (const std::string& name : Names(state.path())) EXPECT_FALSE(store::IsTempName(name)) << name;

    // Room again: the next step's Maintain writes everything counted meanwhile.
    failing = false;
    EXPECT_FALSE(repo->Maintain(base::Context()));
    EXPECT_FALSE(repo->StorageFailure());
    EXPECT_EQ(state.Capsule(), DiskOf(repo->Snapshot()));
    // Closing frees the lock, and the new repository starts from the file alone, so its values
    // prove that both changes were stored.
    repo->Close();
    auto reopened = MustOpen(state.path(), clock);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->Snapshot().selected_login, "first");
    EXPECT_EQ(reopened->Snapshot().request_sequence, 99);
  }
}

TEST(StorageFault, CloseWritesWhatTheVolumeRefusedBefore) {
  StateDir state;
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  {
    store::detail::ScopedFaultHook hook([](store::detail::WriteStep step, int) -> base::Error {
      if (step != store::detail::WriteStep::kWrite) return {};
      return base::Errno(EIO, "write", "capsule.json");
    });
    ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.selected_login = "kept"; }));
  }
  // The hook's block has ended, so the volume works again. No Maintain and no further commit comes
  // between, which leaves Close as the step that writes the record.
  repo->Close();
  auto reopened = MustOpen(state.path(), clock);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Snapshot().selected_login, "kept");
}

TEST(Reserve, KeptFromTheFirstMaintainAndGivenUpForTheWriteThatFindsNoRoom) {
  // Twice 100 is 200 bytes, below the floor, so the result is 1,048,576. Twice 3 MiB is above it
  // and gives 6 MiB.
  EXPECT_EQ(ReserveSize(100), 1 << 20);
  EXPECT_EQ(ReserveSize(3 << 20), 6 << 20);

  StateDir state;
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  const std::string reserve = state.File(kReserveFile);
  // A repository that is only read keeps none.
  ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.selected_login = "read only"; }));
  EXPECT_FALSE(std::filesystem::exists(reserve));
  EXPECT_FALSE(repo->ReserveKept());

  ASSERT_FALSE(repo->Maintain(base::Context()));
  EXPECT_TRUE(repo->ReserveKept());
  struct ::stat st {};
  ASSERT_EQ(::lstat(reserve.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes actually allocated. The file's length would not do here: a
  // sparse file can have the full length and hold no room at all.
  EXPECT_GE(st.st_blocks * 512, ReserveSize(repo->JournalBytes()));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(CheckPermissions(state.path()));

  // The volume is full for as long as the reserve takes its room.
  std::atomic<int> refused = 0;
  store::detail::ScopedFaultHook hook([&](store::detail::WriteStep step, int) -> base::Error {
    // The fault depends on the reserve being there. The first try is refused, the repository
    // removes the reserve and tries again, and the second try passes, so exactly one refusal is
    // counted for a commit that lands.
    if (step != store::detail::WriteStep::kWrite || !std::filesystem::exists(reserve)) return {};
    ++refused;
    return base::Errno(ENOSPC, "write", "capsule.json");
  });
  ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.selected_login = "landed"; }));
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(repo->StorageFailure());
  EXPECT_EQ(state.Capsule(), DiskOf(repo->Snapshot()));
  EXPECT_NE(state.Capsule().find("landed"), std::string::npos);
}

TEST(Reserve, RealSmallVolume) {
  // A tmpfs of its own, filled to the last block: the commit that finds no room still lands
  // through the reserve, and a fill that outlasts the reserve keeps the change in memory only.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  tavmin::testing::TempDir temp;
  const std::string mount = temp.Join("vol");
  ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
  if (std::system(("mount -t tmpfs -o size=4m,mode=0700 tmpfs " + mount + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "mounting a tmpfs was refused here";
  }
  // Declared after temp and before the repository, so destruction runs in the needed order: the
  // repository first, then the unmount, then the temporary directory. The lazy unmount also
  // detaches a volume that is still in use when an assertion ends the test early.
  struct Unmount {
    std::string path;
    ~Unmount() { (void)std::system(("umount -l " + path).c_str()); }
  } unmount{mount};

  const std::string dir = mount + "/state";
  ASSERT_FALSE(InitializeCore(dir, Record()));
  FakeClock clock;
  auto repo = MustOpen(dir, clock);
  ASSERT_TRUE(repo);
  // Has to come before the filling, or there would be no room left in which to make the reserve.
  ASSERT_FALSE(repo->Maintain(base::Context()));
  ASSERT_TRUE(repo->ReserveKept());

  // Fill the rest of the volume.
  const std::string filler = mount + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    // Writes 64 KiB blocks until one fails. A partly written block still returns a positive count
    // and the loop goes on, so it stops when nothing more fits, and the 512-byte writes that
    // follow use up whatever could remain.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    const std::string small(512, 'x');
    while (::write(fd, small.data(), small.size()) > 0) {
    }
    ::close(fd);
  }

  ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.selected_login = "through the reserve"; }));
  EXPECT_FALSE(repo->StorageFailure()) << repo->StorageFailure().Message();
  EXPECT_NE(ReadFileOrDie(dir + "/capsule.json").find("through the reserve"), std::string::npos);

  // The replaced record gave its room back, so the reserve is whole again while the volume stays
  // full: every later commit lands the same way.
  EXPECT_TRUE(repo->ReserveKept());
  ASSERT_FALSE(Set(*repo, [](core::Capsule& r) { r.selected_login = "again through the reserve"; }));
  EXPECT_FALSE(repo->StorageFailure()) << repo->StorageFailure().Message();
  EXPECT_NE(ReadFileOrDie(dir + "/capsule.json").find("again through the reserve"), std::string::npos);

  // Without a reserve (someone removed it) and its room taken too, nothing lands.
  ASSERT_EQ(::unlink((dir + "/" + std::string(kReserveFile)).c_str()), 0);
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string small(512, 'x');
    // Appending to the filler takes the room that removing the reserve has just set free. Without
    // this the next commit would find space and land.
    while (::write(fd, small.data(), small.size()) > 0) {
    }
    ::close(fd);
  }
  ASSERT_FALSE(Set(*repo, [](core::Capsule& r) {
    r.selected_login = "in memory";
    r.request_sequence = 1234;
  }));
  EXPECT_TRUE(base::IsErrno(repo->StorageFailure(), ENOSPC)) << repo->StorageFailure().Message();
  EXPECT_EQ(repo->Snapshot().selected_login, "in memory");
  // The file still has the last login that was written, complete and readable, while the snapshot
  // is ahead of it.
  EXPECT_NE(ReadFileOrDie(dir + "/capsule.json").find("again through the reserve"), std::string::npos);
  EXPECT_FALSE(repo->ReserveKept());

  // Room returns: the next Maintain writes the record and makes the reserve again.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_FALSE(repo->Maintain(base::Context()));
  EXPECT_FALSE(repo->StorageFailure());
  EXPECT_NE(ReadFileOrDie(dir + "/capsule.json").find("in memory"), std::string::npos);
  EXPECT_TRUE(repo->ReserveKept());
  repo->Close();
}

TEST(Commit, JournalLimitFollowsTheEnvelopeOnDisk) {
  // A pending envelope of n bytes (compact) raises the limit to 29,356,032 + n - 4.
  core::Capsule record = Record();
  record.pending = core::Pending{};
  record.pending.edit().sequence = 12;
  record.pending.edit().body = strictjson::Bytes(3000, 0x41);
  const auto n = static_cast<int64_t>(strictjson::Marshal(record.pending).size());
  // The limit is worked out from the envelope's compact encoding, although the file stores it
  // indented. The record's own size, by contrast, is measured in its disk form.
  const int64_t limit = kJournalBaseLimit + n - 4;

  StateDir state(record);
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  const auto base_size = static_cast<int64_t>(DiskOf(repo->Snapshot()).size());
  // Fills sync_rejection with size - base_size characters, each one byte on disk since x needs no
  // escaping. The key adds key_cost on top, so callers subtract it first. With a base of 1,000 and
  // a key cost of 20, for example, grow_to(1,980) writes 980 characters and the record ends at
  // 2,000 bytes.
  auto grow_to = [&](int64_t size) {
    return Set(*repo, [&](core::Capsule& c) { c.sync_rejection.assign(static_cast<size_t>(size - base_size), 'x'); });
  };
  // sync_rejection is left out when empty; its key costs the difference.
  core::Capsule probe = repo->Snapshot();
  probe.sync_rejection = "x";
  // Growth caused by a single character, less that character: what the member's name, quotes and
  // layout add to the disk form.
  const int64_t key_cost = static_cast<int64_t>(DiskOf(probe).size()) - base_size - 1;

  // One byte too many is refused and leaves the record at base_size, so the next call can use the
  // same arithmetic. It then lands on the limit exactly, which shows that the limit itself is
  // allowed.
  base::Error over = grow_to(limit + 1 - key_cost);
  EXPECT_TRUE(base::Is(over, core::ErrJournalFull())) << over.Message();
  EXPECT_EQ(repo->JournalBytes(), base_size);
  ASSERT_FALSE(grow_to(limit - key_cost));
  EXPECT_EQ(repo->JournalBytes(), limit);
  EXPECT_EQ(static_cast<int64_t>(state.Capsule().size()), limit);
}

TEST(JournalLimit, DependsOnWhatTheChangeTouches) {
  core::Capsule previous = Record();
  const std::string body = BodyOf(previous);
  core::Capsule with_pending = previous;
  with_pending.pending = core::Pending{};
  with_pending.pending.edit().body = strictjson::Bytes(1000, 0x42);
  const std::string pending_body = BodyOf(with_pending);
  const auto n = static_cast<int64_t>(strictjson::Marshal(with_pending.pending).size());

  struct Case {
    const char* name;
    const core::Capsule* previous;
    const std::string* body;
    // Given to JournalLimit as a number and not measured from the body, so a row can stand for a
    // record of 30,000,000 bytes without building one.
    int64_t disk_size;
    std::function<void(core::Capsule&)> change;
    int64_t want;
  };
  // An ordinary change gets 29,356,032. Usage alone gets 2,097,152 more, 31,453,184. A next
  // envelope may add 2,097,152 to the current size: 30,000,000 gives 32,097,152, while 1,000 gives
  // less than the ordinary limit, which then applies, and 32,000,000 would give 34,097,152 and is
  // held to 33,550,336. Setting overflow alone may use the full 33,554,432. A record already at
  // 33,000,000 keeps that as its limit, so a change that does not enlarge it can still be stored.
  const std::vector<Case> cases = {
      {"any change", &previous, &body, 1000, [](core::Capsule& c) { c.sync_rejection = "x"; }, 29'356'032},
      {"any change with an envelope", &with_pending, &pending_body, 1000,
       [](core::Capsule& c) { c.sync_rejection = "x"; }, 29'356'032 + n - 4},
      {"usage only", &previous, &body, 1000, [](core::Capsule& c) { c.usage_batches.edit().emplace_back(); }, 31'453'184},
      {"usage only with an envelope", &with_pending, &pending_body, 1000,
       [](core::Capsule& c) { c.usage_batches.edit().emplace_back(); }, 31'453'184 + n - 4},
      {"usage and more", &previous, &body, 1000,
       [](core::Capsule& c) {
         // The larger allowance is for usage alone. One further changed member brings the whole
         // change back to the ordinary limit.
         c.usage_batches.edit().emplace_back();
         c.sync_rejection = "x";
       },
       29'356'032},
      {"next envelope on a small record", &previous, &body, 1000,
       [](core::Capsule& c) {
         c.pending = core::Pending{};
         c.request_sequence++;
       },
       29'356'032},
      {"next envelope on a large record", &previous, &body, 30'000'000,
       [](core::Capsule& c) {
         c.pending = core::Pending{};
         c.request_sequence++;
       },
       32'097'152},
      {"next envelope near the ceiling", &previous, &body, 32'000'000,
       [](core::Capsule& c) { c.pending = core::Pending{}; }, 33'550'336},
      {"overflow only", &previous, &body, 1000,
       [](core::Capsule& c) { c.overflow = core::Span{base::Time::Unix(1), base::Time::Unix(2)}; }, 33'554'432},
      {"overflow cleared", &previous, &body, 1000,
       [](core::Capsule& c) {
         // Setting overflow earns the highest limit, but resetting it together with another change
         // does not.
         c.overflow.reset();
         c.sync_rejection = "x";
       },
       29'356'032},
      {"already larger", &previous, &body, 33'000'000, [](core::Capsule& c) { c.sync_rejection = "x"; },
       33'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Capsule next = *c.previous;
    c.change(next);
    base::Result<core::CapsuleBody> previous_body = core::CapsuleBody::Encode(*c.previous);
    base::Result<core::CapsuleBody> next_body = core::CapsuleBody::Encode(next);
    ASSERT_TRUE(previous_body.ok() && next_body.ok());
    // Guards the table itself: a row that named the body of one record and the previous of another
    // would otherwise test the wrong pair.
    ASSERT_EQ(previous_body->Text(), *c.body);
    EXPECT_EQ(detail::JournalLimit(next, *previous_body, *next_body, c.disk_size), c.want);
  }
}

// ---- Removing.

TEST(Erase, RemovesEverythingAndKeepsAnswering) {
  StateDir state;
  FakeClock clock;
  auto repo = MustOpen(state.path(), clock);
  ASSERT_TRUE(repo);
  ASSERT_FALSE(Set(*repo, [](core::Capsule& c) { c.selected_login = "last"; }));
  clock.Advance(1s);
  // Less than a minute after the last write, so this progress exists only in memory when Erase
  // runs. It must still be answered afterwards, and must not be written by the later Close.
  ASSERT_FALSE(Set(*repo, [](core::Capsule& c) { c.session.policy_time = base::Time::Unix(1'767'000'001); }));

  // Whatever else lies in the directory goes too, without following links out of it.
  const std::string outside = state.temp().Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  WritePrivate(outside + "/keep", "keep");
  WritePrivate(state.File(".tavmin-123"), "stray");
  WritePrivate(state.File("revoked-accounting-x.json"), "{}");
  ASSERT_EQ(::mkdir(state.File("sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(state.File("sub/deeper").c_str(), 0700), 0);
  WritePrivate(state.File("sub/deeper/file"), "x");
  // One link lies in a subdirectory and the next at the top, so both the descent and the first
  // level are shown to remove the link and leave its target alone.
  ASSERT_EQ(::symlink(outside.c_str(), state.File("sub/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), state.File("link").c_str()), 0);

  ASSERT_FALSE(repo->Erase());
  EXPECT_FALSE(std::filesystem::exists(state.path()));
  EXPECT_EQ(ReadFileOrDie(outside + "/keep"), "keep");

  // The refused edit must not show in the record either: the login stays "last" in the checks that
  // follow.
  EXPECT_TRUE(base::Is(Set(*repo, [](core::Capsule& c) { c.selected_login = "after"; }), ErrStorage));
  EXPECT_EQ(repo->Snapshot().selected_login, "last");
  EXPECT_EQ(repo->Snapshot().session.policy_time, base::Time::Unix(1'767'000'001));
  EXPECT_EQ(repo->Current()->selected_login, "last");
  EXPECT_EQ(repo->Current()->session.policy_time, base::Time::Unix(1'767'000'001));
  repo->Close();  // writes nothing: the held-back progress went with the directory
  EXPECT_FALSE(std::filesystem::exists(state.path()));

  // The lock went with the directory: a new state directory can be made and opened there.
  ASSERT_FALSE(InitializeCore(state.path(), Record()));
  EXPECT_TRUE(MustOpen(state.path(), clock));
}

TEST(CheckPermissions, ChecksTheDirectoryAndItsThreeFiles) {
  struct Case {
    const char* name;
    std::function<void(const StateDir&)> damage;
    std::function<bool(const base::Error&)> want;
  };
  const std::vector<Case> cases = {
      {"private", [](const StateDir&) {}, [](const base::Error& e) { return e.ok(); }},
      {"directory", [](const StateDir& s) { ::chmod(s.path().c_str(), 0750); },
       [](const base::Error& e) { return base::Is(e, filesecurity::ErrNotPrivate); }},
      {"lock", [](const StateDir& s) { ::chmod(s.File(kLockFile).c_str(), 0644); },
       [](const base::Error& e) { return base::Is(e, filesecurity::ErrNotPrivate); }},
      {"record", [](const StateDir& s) { ::chmod(s.File(kCapsuleFile).c_str(), 0660); },
       [](const base::Error& e) { return base::Is(e, filesecurity::ErrNotPrivate); }},
      {"identity gone", [](const StateDir& s) { ::unlink(s.File(kIdentityFile).c_str()); },
       [](const base::Error& e) { return base::IsErrno(e, ENOENT); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir state;
    FakeClock clock;
    // Opened before the damage, because an opening would itself refuse most of these directories.
    // The check then has to look at the disk again and cannot rely on what was found at opening.
    auto repo = MustOpen(state.path(), clock);
    ASSERT_TRUE(repo);
    c.damage(state);
    base::Error err = repo->CheckPermissions();
    EXPECT_TRUE(c.want(err)) << err.Message();
  }
}

}  // namespace
}  // namespace tavmin::agent

namespace tavmin::testing {
// Runs the shared suite with CoreHarness supplying the repository, its limit and the write fault.
// It stands in this namespace because a typed suite is instantiated where it is declared.
INSTANTIATE_TYPED_TEST_SUITE_P(Core, RepositoryConformance, ::testing::Types<agent::CoreHarness>);
}  // namespace tavmin::testing
