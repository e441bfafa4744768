/*
 * Runs the start-over commit and its recovery on real directories in a temporary parent. The login
 * in each record marks which setup ended up where: "kim" is installed and "robin" is staged.
 * Installed builds that layout, Calls records the host steps in order, and Interrupt stops a
 * commit at a chosen step through the global hook. Most checks compare the exact set of names left
 * in the parent, so a forgotten sibling fails the test.
 */
#include "agent/commit_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/startover.h"
#include "agent/test_support.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::agent {
namespace {

using testsupport::Record;
using tavmin::testing::TempDir;

bool Exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A directory that cannot be listed gives an empty set, which then fails the comparison with the
// expected names.
std::set<std::string> Names(const std::string& dir) {
  base::Result<std::vector<std::string>> names = startover::Entries(dir);
  return names.ok() ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

// Records differ only in the login, so reading it back is enough to identify a directory after the
// renames.
core::Capsule RecordFor(const std::string& login) {
  core::Capsule c = Record();
  c.selected_login = login;
  return c;
}

// The login of the record stored in dir, or "" when it cannot be read.
std::string LoginOf(const std::string& dir) {
  base::Result<core::Capsule> record = readCoreCapsule(dir);
  return record.ok() ? record->selected_login : std::string();
}

// An installed setup for "kim" with a paired replacement for "robin" staged beside it.
struct Installed {
  TempDir temp;
  // Must be declared after temp, since its initializer calls temp.Join and members are initialized
  // in declaration order.
  std::string installed = temp.Join("B");
  explicit Installed(bool with_installed = true) {
    if (with_installed) {
      EXPECT_FALSE(InitializeCore(installed, RecordFor("kim")));
    }
    EXPECT_FALSE(InitializeCore(temp.Join("B.replacement"), RecordFor("robin")));
  }
  std::string Journal() const { return temp.Join("B.recovery/commit.json"); }
};

// The step functions capture this, so the object must outlive the commit that uses them.
struct Calls {
  std::vector<std::string> seen;
  CommitSteps Steps(base::Error release_err = {}, base::Error rearm_err = {}) {
    CommitSteps steps;
    steps.Rearm = [this, rearm_err](const base::Context&) { seen.push_back("rearm"); return rearm_err; };
    steps.Release = [this, release_err](const base::Context&) { seen.push_back("release"); return release_err; };
    steps.Restore = [this](const base::Context& ctx) {
      // Tells a live context from a cancelled one, because restoreOn promises Restore a context
      // without the caller's cancellation.
      seen.push_back(ctx.Done() ? "restore-cancelled" : "restore");
      return base::Error();
    };
    return steps;
  }
};

// The hook is global, so the destructor clears it; a resume or commit after the scope then runs
// without stops. Two of these must not overlap, as the inner one would clear the outer one's hook.
class Interrupt {
 public:
  explicit Interrupt(int step) {
    startover::commitInterruptAfter = [step](int at) { return at == step; };
  }
  ~Interrupt() { startover::commitInterruptAfter = nullptr; }
};

TEST(CommitJournal, CommitSwapsAndErasesTheOldSetup) {
  Installed s;
  Calls calls;
  ASSERT_FALSE(CommitReplacement(base::Context::Background(), s.installed, calls.Steps()));
  EXPECT_EQ(LoginOf(s.installed), "robin");
  EXPECT_EQ(Names(s.temp.path()), (std::set<std::string>{"B", "B.recovery"}));
  // Only the lock file outlives a commit; the journal is gone, which is why the state below reads
  // as kNone.
  EXPECT_EQ(Names(s.temp.Join("B.recovery")), std::set<std::string>{"commit.lock"});
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"rearm", "release"}));
  EXPECT_EQ(ReplacementCommit(s.installed), CommitState::kNone);
  EXPECT_FALSE(ReplacementInterrupted(s.installed));

  // Nothing staged any more, then a staged directory that was never paired.
  EXPECT_TRUE(CommitReplacement(base::Context::Background(), s.installed, calls.Steps()));
  EXPECT_EQ(LoginOf(s.installed), "robin");
  core::Capsule unpaired;
  unpaired.origin = "https://controller.example.invalid";
  ASSERT_FALSE(PrepareReplacement(s.installed, unpaired));
  base::Error again = CommitReplacement(base::Context::Background(), s.installed, calls.Steps());
  EXPECT_TRUE(base::Is(again, ErrReplacementNotStaged)) << again.Message();
  EXPECT_EQ(LoginOf(s.installed), "robin");
  // Both refused commits fail before Rearm, so the list still holds just the first commit's two
  // entries.
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"rearm", "release"}));
}

TEST(CommitJournal, CommitWithoutInstalledDirectoryRenamesIntoPlace) {
  Installed s(/*with_installed=*/false);
  Calls calls;
  // With nothing installed the commit skips the wait for the directory lock and the first rename.
  ASSERT_FALSE(CommitReplacement(base::Context::Background(), s.installed, calls.Steps()));
  EXPECT_EQ(LoginOf(s.installed), "robin");
  EXPECT_EQ(Names(s.temp.path()), (std::set<std::string>{"B", "B.recovery"}));
}

// Every crash point, then the resume at the next start: exactly one usable installed directory,
// and the other setup is either still staged (rolled back) or erased (rolled forward).
TEST(CommitJournal, EveryCrashPointResumesToOneUsableSetup) {
  // The range covers the step numbers passed to interrupted() in CommitReplacement; a step added
  // there must be added here too.
  for (int step = 2; step <= 16; ++step) {
    SCOPED_TRACE("interrupted after step " + std::to_string(step));
    Installed s;
    Calls calls;
    {
      Interrupt crash(step);
      EXPECT_TRUE(CommitReplacement(base::Context::Background(), s.installed, calls.Steps()));
    }
    // The second rename lies between steps 13 and 14. A crash at 13 therefore still ends with
    // "kim", since the resume renames "B.old" back, while one at 14 ends with "robin".
    const bool swapped = step >= 14;
    if (step == 13) {
      // Between the renames: no installed directory; a running daemon must not act.
      EXPECT_FALSE(Exists(s.installed));
      EXPECT_TRUE(ReplacementInterrupted(s.installed));
      // Success here means that nothing was done: FinishReplacement returns early when the
      // installed directory is missing.
      EXPECT_FALSE(FinishReplacement(s.installed));
      EXPECT_FALSE(Exists(s.installed));
    }
    if (step == 14) {
      // The journal still says "committing" at this point, but no replacement is staged any more,
      // so FinishReplacement may erase the aside.
      EXPECT_TRUE(ReplacementSwapped(s.installed));
      // The new daemon may finish it itself; the resume then has nothing left to do.
      EXPECT_FALSE(FinishReplacement(s.installed));
    }
    ASSERT_FALSE(ResumeReplacement(s.installed));
    EXPECT_EQ(LoginOf(s.installed), swapped ? "robin" : "kim");
    EXPECT_FALSE(Exists(s.Journal()));
    EXPECT_FALSE(ReplacementInterrupted(s.installed));
    std::set<std::string> want = {"B"};
    if (!swapped) want.insert("B.replacement");
    // Either outcome is accepted for the recovery directory; what matters is that no old or erase
    // sibling remains.
    if (Exists(s.temp.Join("B.recovery"))) want.insert("B.recovery");
    EXPECT_EQ(Names(s.temp.path()), want);
    if (!swapped) {
      // Nothing lost: the staged pairing is intact and a later commit completes.
      EXPECT_EQ(LoginOf(s.temp.Join("B.replacement")), "robin");
      ASSERT_FALSE(CommitReplacement(base::Context::Background(), s.installed, calls.Steps()));
      EXPECT_EQ(LoginOf(s.installed), "robin");
      EXPECT_EQ(Names(s.temp.path()), (std::set<std::string>{"B", "B.recovery"}));
    }
  }
}

TEST(CommitJournal, FailedStepsLeaveTheOldSetupInPlace) {
  const base::Error cause = base::New("native enforcement busy");
  struct Case {
    const char* name;
    base::Error release_err;
    base::Error rearm_err;
    base::Error want;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"rearm", {}, cause, ErrReplacementRearm, {"rearm"}},
      {"release", cause, {}, ErrReplacementRelease, {"rearm", "release", "restore"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed s;
    Calls calls;
    base::Error err = CommitReplacement(base::Context::Background(), s.installed, calls.Steps(c.release_err, c.rearm_err));
    EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
    // The error must match both the sentinel of the failed step and the cause that the host step
    // returned.
    EXPECT_TRUE(base::Is(err, cause)) << err.Message();
    // A failed Rearm is not followed by Restore, whereas a failed Release is, because part of it
    // may already have taken effect.
    EXPECT_EQ(calls.seen, c.calls);
    EXPECT_EQ(LoginOf(s.installed), "kim");
    EXPECT_EQ(LoginOf(s.temp.Join("B.replacement")), "robin");
    EXPECT_FALSE(Exists(s.Journal()));
  }

  // The installed directory stays held by its repository and the caller gives up: the journal
  // goes, the old setup stays.
  Installed s;
  Calls calls;
  base::Result<store::Release> daemon = LockState(s.installed);
  ASSERT_TRUE(daemon.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the commit starts: the first try finds the lock held and the sleep after it
  // returns the cancellation, so the test does not wait out the 20 s.
  cancel();
  base::Error err = CommitReplacement(ctx, s.installed, calls.Steps());
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Message();
  EXPECT_EQ(LoginOf(s.installed), "kim");
  EXPECT_FALSE(Exists(s.Journal()));

  // A second commit while the commit lock is held changes nothing.
  {
    // Made for its destructor, which clears the hook; the step hook it installs is replaced on the
    // next line.
    Interrupt crash(2);
    // Step 2 comes right after the outer commit takes the commit lock. The inner commit fails in
    // lockCommit, before its own first step, so the hook does not call itself again.
    startover::commitInterruptAfter = [&](int at) {
      if (at != 2) return false;
      Calls inner;
      base::Error second = CommitReplacement(base::Context::Background(), s.installed, inner.Steps());
      EXPECT_TRUE(base::Is(second, store::ErrLocked)) << second.Message();
      // The outer commit holds the lock but has not written a journal yet, and without a journal
      // the state is kNone.
      EXPECT_EQ(ReplacementCommit(s.installed), CommitState::kNone);
      return true;
    };
    EXPECT_TRUE(CommitReplacement(base::Context::Background(), s.installed, calls.Steps()));
  }
  EXPECT_EQ(LoginOf(s.installed), "kim");
}

// The running daemon holds the installed directory; the commit waits for it up to 20 s of the
// clock and takes it over once the daemon lets go.
TEST(CommitJournal, CommitWaitsForTheInstalledDirectoryLock) {
  for (const bool daemon_stops : {false, true}) {
    SCOPED_TRACE(daemon_stops ? "daemon stops after 5 s" : "daemon keeps running");
    Installed s;
    Calls calls;
    tavmin::testing::FakeClock clock;
    base::Result<store::Release> daemon = LockState(s.installed);
    ASSERT_TRUE(daemon.ok());
    const base::nanoseconds start = clock.Monotonic();
    std::atomic<bool> done{false};
    // The fake clock moves only when this thread advances it, so the 20 s wait passes without real
    // waiting. The thread must run beside the commit, which blocks in the clock's sleep.
    std::thread ticker([&] {
      while (!done.load()) {
        clock.Advance(std::chrono::milliseconds(100));
        // From 5 s on the release is called again on each turn, which relies on a repeated release
        // doing no harm.
        if (daemon_stops && clock.Monotonic() - start >= std::chrono::seconds(5)) (*daemon)();
        std::this_thread::yield();
      }
    });
    base::Error err = CommitReplacement(base::Context::Background(), s.installed, calls.Steps(), clock);
    done = true;
    ticker.join();
    EXPECT_FALSE(Exists(s.Journal()));
    if (daemon_stops) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(LoginOf(s.installed), "robin");
    } else {
      EXPECT_TRUE(base::Is(err, store::ErrLocked)) << err.Message();
      // The wait gives up only when more than 20 s have passed, hence a strict comparison here as
      // well.
      EXPECT_GT(clock.Monotonic() - start, std::chrono::seconds(20));
      EXPECT_EQ(LoginOf(s.installed), "kim");
      // The lock was never gained, so Release did not run and there was nothing to restore.
      EXPECT_EQ(calls.seen, std::vector<std::string>{"rearm"});
    }
  }
}

TEST(CommitJournal, AnAsideThatCannotBeErasedIsKeptForTheNextStart) {
  Installed s;
  Calls calls;
  {
    // Set up only so that the hook is cleared at the end of the scope; the function below takes
    // its place.
    Interrupt none(0);
    // Something appears in the moved-aside tree that the erase refuses to touch.
    startover::commitInterruptAfter = [&](int at) {
      // At step 14 the old directory has passed CheckErasable and been moved aside, so the pipe is
      // met only by the erase itself. Returning false lets the commit run on to that point.
      if (at == 14) {
        EXPECT_EQ(::mkfifo(s.temp.Join("B.old/pipe").c_str(), 0600), 0);
      }
      return false;
    };
    // The swap is done, so the failed erase does not turn the commit into a failure.
    ASSERT_FALSE(CommitReplacement(base::Context::Background(), s.installed, calls.Steps()));
  }
  EXPECT_EQ(LoginOf(s.installed), "robin");
  // The aside moved from "B.old" to "B.erase", which lets the journal go while the leftover stays
  // marked for erasing.
  EXPECT_EQ(Names(s.temp.path()), (std::set<std::string>{"B", "B.erase", "B.recovery"}));
  EXPECT_FALSE(Exists(s.Journal()));

  ASSERT_EQ(::unlink(s.temp.Join("B.erase/pipe").c_str()), 0);
  // With the pipe gone, the resume finds "B.erase" by its name alone, as there is no journal to
  // lead it there.
  ASSERT_FALSE(ResumeReplacement(s.installed));
  EXPECT_EQ(Names(s.temp.path()), (std::set<std::string>{"B", "B.recovery"}));
  EXPECT_EQ(LoginOf(s.installed), "robin");
}

TEST(CommitJournal, BadJournalsAreNotResumed) {
  struct Case {
    const char* journal;
    const char* error;
    const base::Error* sentinel;  // null: a damaged file, whose text names the path
  };
  // One case for the phase, three for the aside (a path upwards, a path below, an index with a
  // leading zero) and one for an extra field, which strict reading refuses.
  const Case cases[] = {
      {R"({"id":"x","phase":"swapping","aside":"B.old"})", "unknown commit phase", &ErrUnknownCommitPhase},
      {R"({"id":"x","phase":"erase","aside":"../B.old"})", "invalid commit aside", &ErrInvalidCommitAside},
      {R"({"id":"x","phase":"erase","aside":"B.old/x"})", "invalid commit aside", &ErrInvalidCommitAside},
      {R"({"id":"x","phase":"erase","aside":"B.old-01"})", "invalid commit aside", &ErrInvalidCommitAside},
      {R"({"id":"x","phase":"erase","aside":"B.old","more":1})", "more", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    Installed s;
    ASSERT_EQ(::mkdir(s.temp.Join("B.recovery").c_str(), 0700), 0);
    testsupport::WritePrivate(s.Journal(), c.journal);
    // The journal cannot be decoded, and "B" is in place with no "B.old" beside it, so neither
    // sign of an interruption holds.
    EXPECT_FALSE(ReplacementInterrupted(s.installed));
    base::Error err = ResumeReplacement(s.installed);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    if (c.sentinel != nullptr) {
      // The journal texts exactly, matchable by callers; the path travels beside them.
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_TRUE(base::Is(err, *c.sentinel));
      ASSERT_NE(base::As<base::PathNote>(err), nullptr);
      EXPECT_EQ(base::As<base::PathNote>(err)->path(), s.Journal());
      EXPECT_EQ(FinishReplacement(s.installed).Message(), c.error);
    } else {
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // text begins with the path.
      EXPECT_EQ(err.Message().rfind(s.Journal() + ": ", 0), 0u) << err.Message();
    }
    // ReplacementCommit looks at the file's presence and not its content, so a journal that no
    // resume accepts is still reported as resumable.
    EXPECT_EQ(ReplacementCommit(s.installed), CommitState::kResumable);
    EXPECT_EQ(LoginOf(s.installed), "kim");
  }
}

TEST(CommitJournal, AsideStagedAndInstalledAllPresentKeepsEveryDirectory) {
  Installed s;
  ASSERT_FALSE(InitializeCore(s.temp.Join("B.old"), RecordFor("old")));
  ASSERT_EQ(::mkdir(s.temp.Join("B.recovery").c_str(), 0700), 0);
  testsupport::WritePrivate(s.Journal(), R"({"id":"x","phase":"committing","aside":"B.old"})");
  // "B" is moved to the next free staged name, "B.replacement-1" because "B.replacement" is taken,
  // and then "B.old" is renamed to "B". No directory is erased.
  ASSERT_FALSE(ResumeReplacement(s.installed));
  EXPECT_EQ(LoginOf(s.installed), "old");
  EXPECT_EQ(LoginOf(s.temp.Join("B.replacement")), "robin");
  EXPECT_EQ(LoginOf(s.temp.Join("B.replacement-1")), "kim");
  EXPECT_FALSE(Exists(s.Journal()));
}

TEST(CommitJournal, StaleAsidesWithoutJournal) {
  {
    SCOPED_TRACE("installed present");
    Installed s;
    ASSERT_FALSE(InitializeCore(s.temp.Join("B.old"), RecordFor("old")));
    // An erase sibling is removed on its name alone, with no journal and whatever its index.
    ASSERT_FALSE(InitializeCore(s.temp.Join("B.erase-2"), RecordFor("older")));
    ASSERT_FALSE(ResumeReplacement(s.installed));
    EXPECT_EQ(LoginOf(s.installed), "kim");
    EXPECT_EQ(Names(s.temp.path()), (std::set<std::string>{"B", "B.replacement", "B.recovery"}));
  }
  {
    SCOPED_TRACE("installed missing");
    Installed s(/*with_installed=*/false);
    // Created in reverse order, so the test shows that the listing order decides: "B.old-1"
    // becomes "B", and "B.old-3" is erased because "B" exists by then.
    ASSERT_FALSE(InitializeCore(s.temp.Join("B.old-3"), RecordFor("later")));
    ASSERT_FALSE(InitializeCore(s.temp.Join("B.old-1"), RecordFor("first")));
    EXPECT_TRUE(ReplacementInterrupted(s.installed));
    ASSERT_FALSE(ResumeReplacement(s.installed));
    EXPECT_EQ(LoginOf(s.installed), "first");
    EXPECT_EQ(Names(s.temp.path()), (std::set<std::string>{"B", "B.replacement", "B.recovery"}));
  }
}

TEST(CommitJournal, FinishLeavesAnUnfinishedSwapForStartup) {
  Installed s;
  ASSERT_EQ(::mkdir(s.temp.Join("B.recovery").c_str(), 0700), 0);
  testsupport::WritePrivate(s.Journal(), R"({"id":"x","phase":"committing","aside":"B.old"})");
  // "B.replacement" is still staged under a "committing" journal, so the swap cannot be assumed
  // done; the journal must stay for the resume at startup.
  EXPECT_TRUE(base::Is(FinishReplacement(s.installed), errReplacementUnresolved));
  EXPECT_TRUE(ReplacementInterrupted(s.installed));
}

TEST(CommitJournal, DiscardRemovesStagingAndRecovery) {
  Installed s;
  ASSERT_FALSE(SaveRecoveryTarget(s.installed, Record(), false));
  ASSERT_FALSE(InitializeCore(s.temp.Join("B.replacement-1"), RecordFor("robin")));
  {
    base::Result<store::Release> held = LockState(s.temp.Join("B.replacement"));
    ASSERT_TRUE(held.ok());
    // A staged directory held by someone else stops the discard before anything is erased.
    EXPECT_TRUE(base::Is(DiscardReplacement(s.installed), store::ErrLocked));
    EXPECT_TRUE(Exists(s.temp.Join("B.replacement")));
  }
  ASSERT_FALSE(DiscardReplacement(s.installed));
  // Once the lock is free, both staged directories go, and the recovery directory with its lock
  // file goes after them.
  EXPECT_EQ(Names(s.temp.path()), std::set<std::string>{"B"});
  EXPECT_EQ(LoginOf(s.installed), "kim");
}

}  // namespace
}  // namespace tavmin::agent
