/*
 * Runs Start over against real state directories under a fake root, so staging, locks and the
 * journalled swap are the agent's own, while pairing, release, restore and the daemon checks are
 * doubles. Those doubles append a word to a shared event list, and the tests compare that list
 * with the expected one, which pins the order of steps as well as their number. The outcome, the
 * installed record and the recovery target are then read back from disk. The suites after that
 * take the two-step native release, the start of the recovery job and the control socket probe on
 * their own. The fixtures that need root-owned folders skip when not run as root.
 */
#include "daemon/start_over.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/commit_journal.h"
#include "agent/repository.h"
#include "agent/startover.h"
#include "cli/pair_core.h"
#include "cli/writer.h"
#include "daemon/recovery_target.h"
#include "failure/failure.h"
#include "localcontrol/server.h"
#include "macos/trust.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/sync_fixtures.h"

namespace tavmin::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The uids differ (4501 old, 4502 new), so a record or a saved target shows which setup it came
// from.
constexpr char kOldIdentity[] = R"({"platform":"macos","uid":4501,"record_name":"robin"})";
constexpr char kNewIdentity[] = R"({"platform":"macos","uid":4502,"record_name":"kim"})";
constexpr char kHint[] = "Tavmin couldn’t restore all Firefox settings.";

// Starts from the shared enrolled fixture and replaces origin, login and identity. The origin is
// the one the connection double and Stage use, so the staged and the paired records name the same
// controller.
core::Capsule Enrolled(const std::string& login, const char* identity) {
  core::Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.origin = "https://controller.test";
  s.selected_login = login;
  s.selected_identity.text = identity;
  return s;
}

// The recovery selection of the old setup, as recoveryTarget gives it.
core::Capsule OldSelection() {
  // Fills just the fields that select the old setup. The incarnation and enrollment id come from
  // the fixture Enrolled starts from, so this selection belongs to the record that SetUp installs.
  core::Capsule s;
  s.store_incarnation = testing::EnrolledCapsule("Europe/Berlin").store_incarnation;
  s.selected_login = "robin";
  s.selected_identity.text = kOldIdentity;
  s.enrollment.enrollment_id = testing::EnrolledCapsule("Europe/Berlin").enrollment.enrollment_id;
  return s;
}

// Uses lstat, so a dangling symbolic link still counts as present. A failure of any kind, not just
// a missing file, reads as absent.
bool Exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The login of the record in dir; "" when it cannot be read.
std::string LoginOf(const std::string& dir) {
  base::Result<core::Capsule> record = agent::readCoreCapsule(dir);
  return record.ok() ? record->selected_login : std::string();
}

// Reports the new setup's identity with standard protection for whatever login it is asked about,
// so the login argument of Run has no influence on it.
class StandardIdentity final : public core::Identity {
 public:
  base::Result<core::IdentityFact> Inspect(const base::Context&, std::string_view) override {
    core::IdentityFact fact;
    fact.native.text = kNewIdentity;
    fact.protection = std::string(core::kProtectionStandard);
    fact.available = true;
    return fact;
  }
};

// Reports a protected account for whatever login it is asked about. The real recoveryTarget must
// not accept such a login as the one the old setup limits.
class AdministratorIdentity final : public core::Identity {
 public:
  base::Result<core::IdentityFact> Inspect(const base::Context&, std::string_view) override {
    core::IdentityFact fact;
    fact.native.text = R"({"platform":"macos","uid":501,"record_name":"admin"})";
    fact.protection = std::string(core::kProtectionProtected);
    fact.available = true;
    return fact;
  }
};

// An installed state directory under a fake root whose record was damaged, with every step that
// Start over calls outside itself recorded in order. The pairing double stores an enrolled record
// for the login into the directory it was given, as a pairing that the controller approved.
class StartOver : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests can rely on the damaged
  // installed state being there.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the state directory's trusted parents are root's";
    installed = root.Path(macos::kInstalledStateDirectory);
    fs::create_directories(fs::path(installed).parent_path());
    // An empty error converts to false, so ASSERT_FALSE around an agent call means that the call
    // succeeded.
    ASSERT_FALSE(agent::InitializeCore(installed, Enrolled("robin", kOldIdentity)));
    // Damaged after a full initialization: the rest of the directory stays as the agent made it
    // and the record alone is cut-off JSON. The next line proves that this is enough to make the
    // state unusable, which Start over requires.
    ASSERT_FALSE(agent::writePrivateFile(installed + "/capsule.json", "{\"damaged"));
    ASSERT_TRUE(agent::StateUnavailable(installed));

    hooks.installedState = [this] { return installed; };
    // Notes whether the context had already ended, because the recovery job has to be started with
    // a live one. An expected "start" entry without the suffix checks that too.
    hooks.startAgentService = [this](const base::Context& ctx, std::string_view directory) {
      Add("start " + std::string(directory) + (ctx.Done() ? " (ended)" : ""));
      return start_error;
    };
    c.o.out = std::make_shared<cli::DiscardWriter>();
    c.o.err = std::make_shared<cli::DiscardWriter>();
    c.hooks = &hooks;
    c.state = installed;
    // Waits on the invocation's clock do not pass by themselves here; a test that makes the commit
    // wait has to advance this clock.
    c.clock = &clock;

    parts.installed = installed;
    parts.log = [](std::string_view) { return base::Error(); };
    parts.coreConnection = [](const cli::EnvLookup&) -> base::Result<core::Capsule> {
      core::Capsule initial;
      initial.origin = "https://controller.test";
      return initial;
    };
    // Records what it was given before it looks at pair_result, so a refused pairing is still seen
    // in the events. A refusal returns before the enrolled record is stored.
    parts.pairCore = [this](cli::cli& staged, const base::Context&, std::string_view user, bool, core::Identity&,
                            const cli::setupHooks* h) -> cli::pairingOutcome {
      Add("pair " + std::string(user));
      paired_state = staged.state;
      paired_staging = h != nullptr && h->stage;
      paired_managed = h != nullptr && h->serviceManaged;
      if (!pair_result.ok()) return pair_result;
      // Staging has already put an unenrolled record into this directory, so it is erased before
      // the enrolled one is initialized.
      EXPECT_FALSE(agent::EraseState(staged.state, staged.state));
      EXPECT_FALSE(agent::InitializeCore(staged.state, Enrolled(std::string(user), kNewIdentity)));
      return {};
    };
    // Activation comes after the swap, so it must be given the installed path and not the staged
    // one the pairing worked in.
    parts.activatePairing = [this](cli::cli& given, const base::Context&, bool no_start,
                                   const cli::setupHooks*) -> cli::pairingOutcome {
      Add(std::string("activate") + (no_start ? " no-start" : ""));
      EXPECT_EQ(given.state, installed);
      return {};
    };
    parts.recoveryTarget = [this](cli::cli& given, const base::Context&) -> base::Result<core::Capsule> {
      Add("target");
      EXPECT_EQ(given.state, installed);
      return target;
    };
    parts.recoveryWebsiteFilter = [this](const base::Context&, std::string_view) {
      Add("websites");
      return filter_on;
    };
    // The plain entry "restore robin" checks three things at once: the old selection is restored,
    // the console lock is not requested and the context is still live. Either suffix would make
    // the comparison fail.
    parts.reconcileCapsuleRecovery = [this](const base::Context& ctx, std::string_view directory, bool lock,
                                            const core::Capsule& selection) {
      Add("restore " + selection.selected_login + (lock ? " locking" : "") + (ctx.Done() ? " (ended)" : ""));
      EXPECT_EQ(directory, installed);
      return base::Error();
    };
    parts.releaseRecoveryNative = [this](const base::Context&, std::string_view directory) {
      Add("release");
      EXPECT_EQ(directory, installed);
      return release_error;
    };
    // Passes the native error through, so a failed release stays failed after this step. On
    // success it returns the hint, and an empty one stands for nothing to tell the user.
    hooks.finishRecoveryRelease = [this](const base::Context&, std::string_view,
                                         const base::Error& native) -> base::Result<std::string> {
      Add("finish");
      if (native) return native;
      return release_hint;
    };
    parts.recoveryServing = [this](const base::Context&, std::string_view directory) {
      Add("serving?");
      EXPECT_EQ(directory, installed);
      return serving;
    };
  }

  // Locked because Start over may run on another thread than the test body, as it does when the
  // installed state is locked.
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  // Sets serviceManaged so that a test can see the caller's hooks reach the pairing. It leaves
  // stage unset, so a true paired_staging must come from Start over itself.
  cli::pairingOutcome Run(std::string_view user = "kim") {
    cli::setupHooks setup;
    setup.serviceManaged = true;
    return startOver(c, base::Context::Background(), user, false, identity, setup, parts);
  }

  // A replacement staged beside the installed state: paired for login, or fresh when login is empty.
  void Stage(const std::string& login) {
    // Prepares the replacement as Start over would, then for a named login overwrites it as the
    // pairing double does. A failed ASSERT leaves this helper but not the calling test.
    core::Capsule initial;
    initial.origin = "https://controller.test";
    ASSERT_FALSE(agent::PrepareReplacement(installed, initial));
    if (login.empty()) return;
    const std::string staged = agent::ReplacementDirectory(installed);
    ASSERT_FALSE(agent::EraseState(staged, staged));
    ASSERT_FALSE(agent::InitializeCore(staged, Enrolled(login, kNewIdentity)));
  }

  // The old setup is still in place and the new one still staged.
  void ExpectNothingSwapped(const std::string& login = "kim") {
    // Three conditions together: the installed record is still the damaged one, the replacement is
    // still paired for login, and the journal shows no commit under way. The last one rules out a
    // swap that stopped halfway.
    EXPECT_TRUE(agent::StateUnavailable(installed));
    EXPECT_TRUE(agent::ReplacementStaged(installed, login));
    EXPECT_EQ(agent::ReplacementCommit(installed), agent::CommitState::kNone);
  }

  testing::FakeRoot root;
  testing::FakeClock clock;
  std::string installed;
  cli::CliHooks hooks;
  cli::cli c;
  startOverParts parts;
  StandardIdentity identity;

  std::mutex mu;
  std::vector<std::string> events;
  std::string paired_state;
  bool paired_staging = false;
  bool paired_managed = false;
  cli::pairingOutcome pair_result;
  // The defaults describe the command line's plain success: an old login is known, no website
  // filter is seen, the release works and a daemon already serves recovery mode. Tests change just
  // what they are about.
  core::Capsule target = OldSelection();
  bool filter_on = false;
  base::Error release_error;
  std::string release_hint;
  bool serving = true;
  base::Error start_error;
};

// Starts from an accepted invocation and breaks one condition at a time, putting it back before
// the next, so each refusal has a single cause.
TEST_F(StartOver, OfferedOnlyForTheUnusableInstalledStateWithTheReleaseBound) {
  EXPECT_TRUE(startOverAllowed(c, parts));
  // Paths are compared in cleaned form; a trailing "/./" must not hide the offer.
  c.state = installed + "/./";
  EXPECT_TRUE(startOverAllowed(c, parts)) << "the same path, uncleaned";

  // Another folder, unusable as well.
  c.state = root.Path("/Library/Application Support/Quorvane/Other");
  // This folder is made just as unusable as the installed one, so the refusal can come from its
  // path alone.
  ASSERT_FALSE(agent::InitializeCore(c.state, Enrolled("robin", kOldIdentity)));
  ASSERT_FALSE(agent::writePrivateFile(c.state + "/capsule.json", "{"));
  ASSERT_TRUE(agent::StateUnavailable(c.state));
  EXPECT_FALSE(startOverAllowed(c, parts));
  c.state = installed;

  startOverParts unbound = parts;
  unbound.releaseRecoveryNative = nullptr;
  EXPECT_FALSE(startOverAllowed(c, unbound));

  cli::CliHooks no_installed = hooks;
  no_installed.installedState = nullptr;
  c.hooks = &no_installed;
  EXPECT_FALSE(startOverAllowed(c, parts));
  c.hooks = &hooks;

  // A usable state needs no Start over.
  ASSERT_FALSE(agent::EraseState(installed, installed));
  ASSERT_FALSE(agent::InitializeCore(installed, Enrolled("robin", kOldIdentity)));
  EXPECT_FALSE(startOverAllowed(c, parts));
}

TEST_F(StartOver, PairsIntoTheReplacementRecordsTheTargetAndSwaps) {
  filter_on = true;
  release_hint = kHint;
  // An earlier hint is present to show that the release's hint is appended and does not replace
  // the list.
  c.setup_hints = {"earlier"};
  const std::string staged = agent::ReplacementDirectory(installed);

  EXPECT_EQ(Run(), cli::pairingOutcome{});
  EXPECT_EQ(paired_state, staged);
  EXPECT_TRUE(paired_staging) << "the pairing stops once the enrollment is stored";
  EXPECT_TRUE(paired_managed) << "the caller's hooks are passed on";
  // The target and the website filter are settled before the daemon is asked about and before
  // anything is released, since an unrecorded target has to stop Start over while nothing has
  // changed. Activation comes last, on the swapped state.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"pair kim", "target", "websites", "serving?", "release", "finish", "activate"}));
  EXPECT_EQ(LoginOf(installed), "kim");
  EXPECT_FALSE(Exists(staged));
  EXPECT_EQ(agent::ReplacementCommit(installed), agent::CommitState::kNone);
  // The old setup's target stays recorded, with its website filter.
  EXPECT_EQ(agent::RecoveryTarget(installed).selected_login, "robin");
  EXPECT_EQ(agent::RecoveryTarget(installed).selected_identity.text, kOldIdentity);
  EXPECT_TRUE(agent::RecoveryWebsiteFilter(installed));
  EXPECT_EQ(c.setup_hints, (std::vector<std::string>{"earlier", kHint}));
}

// With the suspend hook bound, "suspend" takes the place of "serving?" in the sequence. No
// "resume" is expected, because recovery mode has nothing left to serve once the swap has
// succeeded.
TEST_F(StartOver, TheDesktopSetupPausesItsOwnRecoveryInsteadOfAsking) {
  c.suspend_recovery = [this] { Add("suspend"); };
  c.resume_recovery = [this] { Add("resume"); };
  EXPECT_EQ(Run(), cli::pairingOutcome{});
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"pair kim", "target", "websites", "suspend", "release", "finish", "activate"}));
  EXPECT_TRUE(c.setup_hints.empty());
}

TEST_F(StartOver, AnUnrecordedTargetChangesNothingAndASecondStartOverSkipsThePairing) {
  // Neither the damaged record nor a saved target names the login; the one the local directory
  // shows limited is an administrator's.
  recoveryHooks recovery;
  recovery.recoveryTargetLogin = [this](const base::Context&, std::string_view directory) {
    Add("target");
    EXPECT_EQ(directory, installed);
    return std::pair<std::string, base::Error>("admin", {});
  };
  recovery.identity = std::make_shared<AdministratorIdentity>();
  // Keeps the fixture's double for the second run; the first one goes through the real
  // recoveryTarget with the hooks above.
  const auto faked = parts.recoveryTarget;
  parts.recoveryTarget = [&recovery](cli::cli& given, const base::Context& ctx) {
    return recoveryTarget(ctx, given.state, recovery);
  };
  // The sequence ends before "serving?", so the failure is reported before the daemon question and
  // the release. The pairing is kept, which is what the second run relies on.
  EXPECT_EQ(Run(), (cli::pairingOutcome{"start_over_failed", std::string(kStartOverTargetUnrecorded)}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"pair kim", "target", "websites"}));
  ExpectNothingSwapped();
  EXPECT_FALSE(Exists(agent::startover::RecoveryDirectory(installed) + "/target.json"));

  // Paired already, not committed: the same login goes straight to the commit.
  events.clear();
  parts.recoveryTarget = faked;
  EXPECT_EQ(Run(), cli::pairingOutcome{});
  EXPECT_EQ(Events(), (std::vector<std::string>{"target", "websites", "serving?", "release", "finish", "activate"}));
  EXPECT_EQ(LoginOf(installed), "kim");
}

// Checks the functions startOverDefaults fills in, not the doubles. The saved target is what the
// selection is read from, as the installed record is damaged.
TEST_F(StartOver, TheBoundRecoveryTargetIsTheSavedOneAndTheRestoreActsOnlyOnTheInstalledState) {
  ASSERT_FALSE(agent::SaveRecoveryTarget(installed, OldSelection(), false));
  startOverParts bound;
  bound.installed = installed;
  bound = startOverDefaults(bound);
  base::Result<core::Capsule> got = bound.recoveryTarget(c, base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->selected_login, "robin");
  EXPECT_EQ(got->selected_identity.text, kOldIdentity);
  EXPECT_EQ(got->enrollment.enrollment_id, OldSelection().enrollment.enrollment_id);
  // The path differs from the installed one just by "-old", and the restore must refuse it with
  // the code the release gives for a foreign directory.
  EXPECT_EQ(bound.reconcileCapsuleRecovery(base::Context::Background(), installed + "-old", false, *got).Message(),
            "macos_privileged_helper_unavailable");
}

// A replacement paired for another login does not count as paired: lee's is staged, kim is asked
// for, so the pairing runs again and kim's record ends up installed.
TEST_F(StartOver, ANewLoginPairsAgainOverAStagedReplacement) {
  Stage("lee");
  EXPECT_EQ(Run(), cli::pairingOutcome{});
  EXPECT_EQ(Events().front(), "pair kim");
  EXPECT_EQ(LoginOf(installed), "kim");
}

// An empty selection is a success, unlike the unrecorded target above, which is an error. With no
// login and no filter there is nothing to save, and the swap goes ahead without a target file.
TEST_F(StartOver, NoTargetAndNoWebsiteFilterSaveNothingAndCommit) {
  target = core::Capsule{};
  EXPECT_EQ(Run(), cli::pairingOutcome{});
  EXPECT_FALSE(Exists(agent::startover::RecoveryDirectory(installed) + "/target.json"));
  EXPECT_EQ(LoginOf(installed), "kim");
}

// The filter flag is worth saving even when no login is known. The second half shows why:
// startOverWebsites accepts either source, so the saved flag answers true after the host stops
// reporting the filter, and false once the target is cleared.
TEST_F(StartOver, TheWebsiteFilterAloneIsRecordedAndASavedFlagCounts) {
  target = core::Capsule{};
  filter_on = true;
  ASSERT_EQ(Run(), cli::pairingOutcome{});
  EXPECT_TRUE(agent::RecoveryWebsiteFilter(installed));
  EXPECT_TRUE(agent::RecoveryTarget(installed).selected_login.empty());

  // The host no longer sees the filter; the saved target remembers it.
  filter_on = false;
  EXPECT_TRUE(startOverWebsites(base::Context::Background(), installed, parts));
  ASSERT_FALSE(agent::ClearRecoveryTarget(installed));
  EXPECT_FALSE(startOverWebsites(base::Context::Background(), installed, parts));
}

// Runs the same failed release in four situations and checks how recovery mode gets going again
// after the restore. With no daemon and a good start, the tail is "release", "finish", "restore
// robin", "start" and the installed path.
TEST_F(StartOver, AnUnverifiedReleaseRestoresAndRunsRecoveryAgain) {
  struct Case {
    const char* name;
    bool desktop;  // the daemon's own setup, with suspend and resume
    bool serving;
    base::Error start_error;
    cli::pairingOutcome want;
    std::vector<std::string> after_restore;
  };
  const cli::pairingOutcome unverified{"start_over_release_unverified", std::string(kStartOverReleaseUnverified)};
  const std::vector<Case> cases = {
      {"resumed by the desktop setup", true, false, {}, unverified, {"resume"}},
      {"a daemon still serves", false, true, {}, unverified, {}},
      {"no daemon served: its job started", false, false, {}, unverified, {"start " + installed}},
      {"the job does not start",
       false,
       false,
       failure::Code("service_start_failed"),
       {"service_failed", std::string(kStartOverServiceFailed)},
       {"start " + installed}},
  };
  // The finish hook is still called with this error and hands it back, so "finish" appears in the
  // list even though the release failed.
  release_error = failure::Code("native_release_unverified");
  bool first = true;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    events.clear();
    serving = tc.serving;
    start_error = tc.start_error;
    // Null hooks select the command line's way, where Start over asks whether a daemon serves
    // instead of pausing its own.
    c.suspend_recovery = tc.desktop ? std::function<void()>([this] { Add("suspend"); }) : nullptr;
    c.resume_recovery = tc.desktop ? std::function<void()>([this] { Add("resume"); }) : nullptr;
    EXPECT_EQ(Run(), tc.want);
    std::vector<std::string> want = {"target",  "websites", tc.desktop ? "suspend" : "serving?",
                                     "release", "finish",   "restore robin"};
    // Once paired, the replacement stays staged for the next Start over.
    if (first) want.insert(want.begin(), "pair kim");
    first = false;
    want.insert(want.end(), tc.after_restore.begin(), tc.after_restore.end());
    EXPECT_EQ(Events(), want);
    ExpectNothingSwapped();
  }
}

// The lock on the replacement is taken before any pairing, so a second setup is turned away with
// an empty event list.
TEST_F(StartOver, ALockedStagedReplacementIsAnotherSetup) {
  Stage("");
  base::Result<store::Release> held = agent::LockState(agent::ReplacementDirectory(installed));
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_EQ(Run(), (cli::pairingOutcome{"setup_running", std::string(kStartOverSetupRunning)}));
  EXPECT_TRUE(Events().empty());
  (*held)();
}

TEST_F(StartOver, ALockedStateIsAnotherProcess) {
  base::Result<store::Release> held = agent::LockState(installed);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  // No daemon serves, so the recovery job has to be started after the failure and shows up as the
  // last event.
  serving = false;
  auto result = std::async(std::launch::async, [this] { return Run(); });
  // The commit waits for the state's lock on the invocation's clock.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (result.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    clock.Advance(1s);
  }
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), (cli::pairingOutcome{"setup_running", std::string(kStartOverStateLocked)}));
  // Nothing was released, so nothing is restored; the recovery job runs again.
  EXPECT_EQ(Events(), (std::vector<std::string>{"pair kim", "target", "websites", "serving?", "start " + installed}));
  (*held)();
  ExpectNothingSwapped();
}

// A bad connection and a refused pairing both end Start over early. The connection error's text
// becomes the message under "invalid_config"; the pairing's outcome is handed back unchanged, and
// the target is not even looked up.
TEST_F(StartOver, ResultsOfTheStagingAndThePairingComeBackAsTheyAre) {
  const auto connection = parts.coreConnection;
  parts.coreConnection = [](const cli::EnvLookup&) -> base::Result<core::Capsule> {
    return base::New("TAVMIN_CONTROLLER_URL must be an HTTPS origin");
  };
  EXPECT_EQ(Run(), (cli::pairingOutcome{"invalid_config", "TAVMIN_CONTROLLER_URL must be an HTTPS origin"}));
  EXPECT_TRUE(Events().empty());
  parts.coreConnection = connection;
  pair_result = {"pairing_declined", "declined"};
  EXPECT_EQ(Run(), pair_result);
  EXPECT_EQ(Events(), std::vector<std::string>{"pair kim"});
}

// Enters through the command line's own pairCore, which has to find Start over through the bound
// hooks alone. The true argument is no_start, and it must survive the whole way to the activation.
TEST_F(StartOver, PairingReachesItThroughTheBoundHooks) {
  bindStartOver(hooks, parts);
  cli::setupHooks setup;
  EXPECT_EQ(cli::pairCore(c, base::Context::Background(), "kim", true, identity, &setup), cli::pairingOutcome{});
  EXPECT_EQ(Events().back(), "activate no-start");
  EXPECT_EQ(LoginOf(installed), "kim");

  // Staging itself never starts over.
  events.clear();
  // The first half has just installed a usable record, so it is damaged again.
  ASSERT_FALSE(agent::writePrivateFile(installed + "/capsule.json", "{"));
  // Start over pairs with stage set. If pairCore offered Start over for such a call as well, the
  // two could call each other without end, so it must report the unusable state instead.
  setup.stage = true;
  EXPECT_EQ(cli::pairCore(c, base::Context::Background(), "kim", true, identity, &setup).code, "state_unavailable");
  EXPECT_TRUE(Events().empty());
}

TEST(ReleaseRecoveryNative, OnlyTheInstalledStateAndTheWebsitesAfterTheDenials) {
  const std::string installed = "/r/Library/Application Support/Quorvane/Tavmin";
  const base::Error denials = failure::Code("native_release_unverified");
  const base::Error filter = failure::Code("macos_network_filter_unavailable");
  struct Case {
    const char* name;
    std::string directory;
    base::Error release, websites;
    std::vector<std::string> calls;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"released", installed + "/", {}, {}, {"release", "websites"}, {}},
      {"the denials stay", installed, denials, {}, {"release"}, denials},
      {"the filter stays", installed, {}, filter, {"release", "websites"}, filter},
      {"another directory",
       installed + "-replacement",
       {},
       {},
       {},
       failure::Code("macos_privileged_helper_unavailable")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> calls;
    const base::Error got = releaseRecoveryNativeWith(
        base::Context::Background(), tc.directory, installed,
        [&](const base::Context&, const std::string& dir) {
          calls.push_back("release");
          EXPECT_EQ(dir, tc.directory);
          return tc.release;
        },
        [&](const base::Context&, const std::string&) {
          calls.push_back("websites");
          return tc.websites;
        });
    EXPECT_EQ(calls, tc.calls);
    EXPECT_EQ(got.Message(), tc.want.Message());
  }
  // The host-bound form is given a directory that is not the installed one, so it is refused with
  // the same code.
  EXPECT_EQ(failure::Of(releaseRecoveryNative(base::Context::Background(), "/elsewhere")).text(),
            "macos_privileged_helper_unavailable");
}

TEST(StartRecovery, StartsTheJobWithinItsOwnLimitEvenAfterTheCallerGaveUp) {
  testing::FakeClock clock;
  cli::CliHooks hooks;
  cli::cli c;
  c.state = "/state";
  c.clock = &clock;
  c.hooks = &hooks;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the first call, as when the user has given up; recovery mode still has to
  // come back.
  cancel();
  EXPECT_FALSE(startRecovery(c, ctx)) << "without the hook";

  base::Error err;
  std::vector<std::string> seen;
  // "live" shows that the job is started under a context that does not inherit the caller's
  // cancellation. The deadline check shows that it is still bounded, without pinning the length.
  hooks.startAgentService = [&](const base::Context& given, std::string_view directory) {
    seen.push_back(std::string(directory) + (given.Done() ? " ended" : " live"));
    const auto deadline = given.Deadline();
    EXPECT_TRUE(deadline.has_value());
    return err;
  };
  EXPECT_TRUE(startRecovery(c, ctx));
  // err is captured by reference, so setting it here makes the next start fail. The false result
  // and the second entry in seen show that the hook was called and its error was not swallowed.
  err = failure::Code("service_start_failed");
  EXPECT_FALSE(startRecovery(c, ctx));
  EXPECT_EQ(seen, (std::vector<std::string>{"/state live", "/state live"}));
}

// Puts a real control server on the state directory and fixes its answer, so recoveryServing is
// tested over the socket itself.
class RecoveryServing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the socket folders are root's";
    state = root.Path(macos::kInstalledStateDirectory);
    fs::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
  }
  void Serve(std::string status, std::string code) {
    // The handler gets its own copies of status and code, because it runs on the server's thread
    // after Serve has returned.
    auto s = localcontrol::NewServer(
        state, [status, code](const base::Context&, const localcontrol::Actor&, const localcontrol::Request&) {
          localcontrol::Response r;
          r.status = status;
          r.code = code;
          return r;
        });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
    // The context has to be set before the thread starts, because the thread reads the member ctx.
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    runner = std::jthread([this] { (void)server->Run(ctx); });
  }
  void TearDown() override {
    cancel();
    // Joined before the server is closed, since the thread uses it until Run returns. The joinable
    // and null checks cover a test that never called Serve.
    if (runner.joinable()) runner.join();
    if (server) server->Close();
  }

  testing::FakeRoot root;
  std::string state;
  std::unique_ptr<localcontrol::Server> server;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread runner;
};

// With no socket to answer, the probe is false rather than an error. The status is "completed" in
// both this test and the next, so the code alone makes the difference.
TEST_F(RecoveryServing, OnlyARecoveryAnswerCounts) {
  EXPECT_FALSE(recoveryServing(base::Context::Background(), state)) << "no daemon";
  Serve("completed", "state_unavailable");
  EXPECT_TRUE(recoveryServing(base::Context::Background(), state));
}

TEST_F(RecoveryServing, ARunningEngineIsNoRecovery) {
  // An empty code is what a daemon with usable state is taken to answer here; that it replies at
  // all must not count as recovery mode.
  Serve("completed", "");
  EXPECT_FALSE(recoveryServing(base::Context::Background(), state));
}

}  // namespace
}  // namespace tavmin::daemon
