/*
 * Checks how the release steps combine their outcomes, from the bare decision up to the bound
 * hooks. The first test drives finishMacReleaseWith with plain lambdas; the others use a Rig whose
 * parts record their calls instead of touching the host, then compare the recorded directories,
 * the log lines and the returned hint or error. Distinct errors stand for the native release and
 * the two halves of the Firefox pass, so that base::Is can tell which of them survived a join.
 */
#include "daemon/mac_release.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/memory_repository.h"

namespace tavmin::daemon {
namespace {

const base::Error kNative = base::New("native_release_unverified");
const base::Error kRestore = base::New("firefox_restore_failed");
const base::Error kReconcile = base::New("firefox_reconcile_failed");

// The four rows are every combination of the two outcomes. An empty errors list means that success
// is expected with hint as its value; otherwise hint is not looked at.
TEST(FinishMacReleaseWith, TheNativeErrorWinsAndARestoreFailureAloneIsAHint) {
  struct Case {
    const char* name;
    base::Error native;
    base::Error restore;
    std::string hint;
    std::vector<base::Error> errors;  // each must be inside the returned error
    int warnings;
  };
  const std::vector<Case> cases = {
      {"both failed", kNative, kRestore, "", {kNative, kRestore}, 1},
      {"only the native release failed", kNative, {}, "", {kNative}, 0},
      {"only the restore failed", {}, kRestore, std::string(kFirefoxRestoreHint), {}, 1},
      {"neither failed", {}, {}, "", {}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int restores = 0;
    int warnings = 0;
    const base::Result<std::string> got = finishMacReleaseWith(
        tc.native,
        [&] {
          ++restores;
          return tc.restore;
        },
        [&] { ++warnings; });
    // Firefox is restored even when the account could not be released.
    EXPECT_EQ(restores, 1);
    // A failed restore warns once whether or not the native release failed too; a successful one
    // gives no warning.
    EXPECT_EQ(warnings, tc.warnings);
    if (tc.errors.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, tc.hint);
      continue;
    }
    ASSERT_FALSE(got.ok());
    for (const base::Error& want : tc.errors) EXPECT_TRUE(base::Is(got.error(), want)) << got.error().Message();
    // An error that did not happen must not turn up in the join either.
    if (!tc.restore) {
      EXPECT_FALSE(base::Is(got.error(), kRestore));
    }
  }
}

// finishMacRelease and releaseRemovedCore over recorded steps: the unified log's lines, the
// Firefox passes and the cleanups.
struct Rig {
  testing::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::string> firefox;  // the directories passed
  std::vector<std::string> cleanups;
  // Read when the Firefox step runs, not when parts() is called, so a test may change it after
  // binding; cleanup_error works the same way.
  macos::FirefoxOutcome outcome;
  base::Error cleanup_error;
  const std::string installed = "/fake/Library/Application Support/Quorvane/Tavmin";

  // The steps capture this Rig, so it must outlive everything built from the returned parts.
  macRelease parts() {
    macRelease p;
    p.clock = &clock;
    p.installed = installed;
    p.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
      return base::Error();
    };
    p.firefox = [this](const base::Context&, const std::string& directory, const logfmt::Logger&) {
      firefox.push_back(directory);
      return outcome;
    };
    p.cleanup = [this](const base::Context&, core::Repository&, const std::string& directory, const logfmt::Logger&) {
      cleanups.push_back(directory);
      return cleanup_error;
    };
    return p;
  }
};

TEST(FinishMacRelease, OnlyTheInstalledStateDirectoryRestoresFirefox) {
  struct Case {
    const char* name;
    std::string directory;
    bool installed;
  };
  Rig r;
  // The second and third rows spell the installed directory differently, and the "-old" sibling
  // has its whole text as a prefix, so neither plain text equality nor a prefix match would pass.
  const std::vector<Case> cases = {
      {"installed", r.installed, true},
      {"installed, uncleaned", r.installed + "//./", true},
      {"installed, through its parent", r.installed + "/../Tavmin", true},
      {"a sibling", r.installed + "-old", false},
      {"another directory", "/private/var/db/elsewhere", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One Rig serves all rows, so the records of the row before are dropped first.
    r.firefox.clear();
    r.log.clear();
    r.outcome = {kRestore, kReconcile};
    const base::Result<std::string> got = finishMacRelease(base::Context::Background(), tc.directory, kNative, r.parts());
    ASSERT_FALSE(got.ok());
    if (!tc.installed) {
      // The native error is passed on as it was, and nothing is restored or logged.
      EXPECT_EQ(got.error().Message(), kNative.Message());
      EXPECT_TRUE(r.firefox.empty());
      EXPECT_TRUE(r.log.empty());
      continue;
    }
    ASSERT_EQ(r.firefox.size(), 1u);
    // The directory reaches the Firefox step as the caller spelled it, not in a cleaned form.
    EXPECT_EQ(r.firefox[0], tc.directory);
    // Both errors of the pass are kept beside the native one.
    for (const base::Error& want : {kNative, kRestore, kReconcile}) {
      EXPECT_TRUE(base::Is(got.error(), want)) << got.error().Message();
    }
    // Two failures in one pass still give a single warning.
    EXPECT_EQ(r.log.size(), 1u);
  }
}

// Either half of the Firefox outcome is enough for the hint, so each one is failed alone.
TEST(FinishMacRelease, AFailedRestoreAfterACleanReleaseIsOneWarningAndTheHint) {
  for (const macos::FirefoxOutcome& outcome :
       {macos::FirefoxOutcome{kRestore, {}}, macos::FirefoxOutcome{{}, kReconcile}}) {
    Rig r;
    r.outcome = outcome;
    const base::Result<std::string> got = finishMacRelease(base::Context::Background(), r.installed, {}, r.parts());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, kFirefoxRestoreHint);
    ASSERT_EQ(r.log.size(), 1u);
    const std::string& line = r.log[0];
    EXPECT_NE(line.find(R"("level":"warn")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("message":"Tavmin couldn’t restore all Firefox settings.)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("event":"macos.firefox_restore_incomplete")"), std::string::npos) << line;
  }
  // With nothing failed there is neither a hint nor a log line.
  Rig clean;
  const base::Result<std::string> got = finishMacRelease(base::Context::Background(), clean.installed, {}, clean.parts());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(clean.log.empty());
}

TEST(ReleaseRemovedCore, CleansUpThenRestoresFirefoxThroughTheBoundHook) {
  Rig r;
  r.cleanup_error = kNative;
  cli::CliHooks hooks;
  bindMacRelease(hooks, r.parts());
  ASSERT_TRUE(hooks.releaseRemovedCore);
  testing::MemoryRepository repo;
  base::Result<std::string> got = hooks.releaseRemovedCore(base::Context::Background(), repo, r.installed);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), kNative));
  EXPECT_EQ(r.cleanups, std::vector<std::string>{r.installed});
  // Firefox is put back even though the account's release failed.
  EXPECT_EQ(r.firefox, std::vector<std::string>{r.installed});

  // Another state directory: its cleanup's outcome alone.
  r.cleanup_error = {};
  // This failure must go unseen: the directory is not the installed one, so the Firefox step does
  // not run.
  r.outcome = {kRestore, {}};
  got = hooks.releaseRemovedCore(base::Context::Background(), repo, "/private/var/db/elsewhere");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
  EXPECT_EQ(r.firefox.size(), 1u);
}

TEST(FinishRecoveryRelease, TheBoundHookRestoresFirefoxOnTheInstalledStateOnly) {
  Rig r;
  cli::CliHooks hooks;
  bindMacRelease(hooks, r.parts());
  ASSERT_TRUE(hooks.finishRecoveryRelease);
  r.outcome = {kRestore, {}};
  base::Result<std::string> got = hooks.finishRecoveryRelease(base::Context::Background(), r.installed, {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, kFirefoxRestoreHint);
  got = hooks.finishRecoveryRelease(base::Context::Background(), "/private/var/db/elsewhere", kNative);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), kNative.Message());
  // Two calls but one pass: only the installed directory reached the Firefox step.
  EXPECT_EQ(r.firefox, std::vector<std::string>{r.installed});
  // This hook takes the release's outcome as an argument, so it must not run a cleanup of its own.
  EXPECT_TRUE(r.cleanups.empty());
}

}  // namespace
}  // namespace tavmin::daemon
