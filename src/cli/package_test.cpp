/*
 * Runs the package commands in the test process, against a real state in a temporary directory and
 * with a fake clock. The hooks log each verification, agent restart and service start, so a test
 * can check which steps ran and in what order. Each test sets the installed path, the errors the
 * hooks return and the stored record, calls Run, then compares the exit status, the JSON output,
 * the event log, the marker file and the record left behind. The two lock tests run the command on
 * a second thread while the test thread moves the clock, which is why the event log has a mutex.
 */
#include "cli/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/repository.h"
#include "agent/test_support.h"
#include "base/context.h"
#include "failure/failure.h"
#include "macagent/host.h"
#include "macos/launchd.h"
#include "macos/trust.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;
namespace ts = agent::testsupport;

// The code comes first here and the message second. Both are pasted in without JSON escaping, so a
// message with a quote or a backslash would not match what a JSON writer prints.
std::string Failure(std::string_view code, std::string_view message) {
  return R"({"schema":"tavmin.cli/1","status":"failed","code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}\n";
}
const std::string kDone = "{\"schema\":\"tavmin.cli/1\",\"status\":\"completed\"}\n";

// `debug package-install` and `debug check-state` in this process, over a temporary state
// directory that stands for the installed one and hooks that record what was asked of them.
class PackageCommand : public ::testing::Test {
 protected:
  // A status of -1 means that the command has not returned yet.
  struct Outcome {
    int status = -1;
    std::string out;
  };

  // The hooks capture this and read the fields when they are called, so a test can change
  // superuser_ or one of the errors between two runs without installing the hooks again.
  void SetUp() override {
    state_ = tmp_.Join("state");
    hooks_.installedState = [this] { return installed_; };
    // The event is logged before the result is returned, so a failed verification shows up in the
    // log as well.
    hooks_.privilegedInstall = [this] {
      Record("verify");
      return install_error_;
    };
    hooks_.superuser = [this] { return superuser_; };
    hooks_.restartPackageSessionAgents = [this](const base::Context&) {
      Record("restart agents");
      return agents_error_;
    };
    // The restart flag becomes part of the event, so "install restart" proves that a restart was
    // asked for and not just an installation.
    hooks_.installService = [this](const base::Context&, bool restart) {
      Record(restart ? "install restart" : "install");
      return std::pair{macos::ServiceReport{}, start_error_};
    };
  }

  // Each call builds a new cli, so only the hooks, the clock and the files carry over between
  // runs. The background context is never cancelled, which leaves the command's own time limit as
  // the only thing that can end a wait early.
  Outcome Run(const Args& args, std::string_view word = "package-install") {
    cli c;
    c.o.json = true;
    auto out = std::make_shared<StringWriter>();
    c.o.out = out;
    c.o.err = std::make_shared<StringWriter>();
    c.hooks = &hooks_;
    c.clock = &clock_;
    c.ctx = base::Context::Background();
    Outcome o;
    o.status = packageCommand(c, word, args);
    o.out = out->text();
    return o;
  }

  // The command on its own thread, for a test that moves the clock while it waits.
  std::jthread Start(Outcome& outcome) {
    // The thread writes to outcome and uses this fixture, so both must outlive it. The destructor
    // of jthread joins, so a test keeps the thread in an inner block and reads outcome after that
    // block.
    return std::jthread([this, &outcome] { outcome = Run({}); });
  }

  // ASSERT_TRUE returns from this helper only. The calling test goes on after a failure, though it
  // is marked as failed.
  void MakeState(const core::Capsule& record) {
    const base::Error err = agent::InitializeCore(state_, record);
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  // A record that cannot be read fails the test but still gives an empty capsule, so the checks
  // that follow can run without using a missing value.
  core::Capsule Stored() {
    base::Result<core::Capsule> record = agent::readCoreCapsule(state_);
    EXPECT_TRUE(record.ok()) << record.error().Message();
    return record.ok() ? *record : core::Capsule();
  }
  // An enrollment whose uninstallation was prepared and then abandoned.
  static core::Capsule Prepared() {
    // The flag and the recovery code are set together because the resume clears both. Tests change
    // one of them to see that the other is treated separately.
    core::Capsule record = ts::Record();
    record.cleanup_prepared = true;
    record.recovery_code = "uninstall_prepared";
    return record;
  }
  std::string Marker() const { return state_ + "/" + std::string(macagent::kPackageRecoveryMarker); }
  bool Marked() const {
    struct ::stat st {};
    return ::lstat(Marker().c_str(), &st) == 0;
  }

  // In the lock tests this runs on the command's thread while the test thread may be taking
  // events.
  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Taking the events also empties the log, so each check sees only what happened since the one
  // before. The tests that loop over cases rely on this.
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  testing::TempDir tmp_;
  testing::FakeClock clock_;
  std::string state_;
  std::string installed_ = "/unset";  // set to state_ by the tests that are the installed program
  CliHooks hooks_;
  base::Error install_error_;
  base::Error agents_error_;
  base::Error start_error_;
  bool superuser_ = true;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The arguments are checked before anything else, so not even the verification hook is called. The
// two options exclude each other, also when one is written with =1, and --state is refused because
// these commands work on the installed state alone.
TEST_F(PackageCommand, UsageFailuresDoNothing) {
  installed_ = state_;
  MakeState(ts::Record());
  for (const Args& args : {Args{"--verify", "--restart-session-agents"}, Args{"--restart-session-agents=1", "--verify"},
                           Args{"--bogus"}, Args{"now"}, Args{"--verify=maybe"}, Args{"--state", state_}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, Failure("invalid_arguments", kUsagePackageInstall)) << ::testing::PrintToString(args);
  }
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_FALSE(Marked());
}

TEST_F(PackageCommand, OnlyTheInstalledProgramInstalls) {
  // An empty installed path says that the running program is not the installed one. The refusal
  // comes before the verification, so the log stays empty.
  installed_.clear();
  for (const Args& args : {Args{}, Args{"--verify"}, Args{"--restart-session-agents"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 4) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, Failure("privileged_install_required", kPackageNotPrivileged)) << ::testing::PrintToString(args);
  }
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

// The prepared record and the failing verification are there to expose extra work: a verification
// would add an event and could leave a marker, and a resume would clear cleanup_prepared.
TEST_F(PackageCommand, RestartingTheSessionAgentsIsAllItDoes) {
  installed_ = state_;
  MakeState(Prepared());
  install_error_ = macos::ErrPrivileged;  // not asked: no marker either way
  // The message is the same for each failure, and the code and status depend on the error. One
  // that wraps ErrPrivileged gives status 4 even though it also carries a bootout failure, and an
  // error without a code becomes service_failed.
  const struct {
    const char* name;
    base::Error err;
    int status;
    std::string out;
  } cases[] = {
      {"restarted", {}, 0, kDone},
      {"the helper is unavailable", failure::Wrap(macos::ErrSessionAgentBootoutFailed, macos::ErrPrivileged), 4,
       Failure("privileged_install_required", kAgentsNotRestarted)},
      {"a launchd step", macos::ErrSessionAgentBootstrapFailed, 1,
       Failure("session_agent_bootstrap_failed", kAgentsNotRestarted)},
      {"no code", base::New("launchctl ended by signal 9"), 1, Failure("service_failed", kAgentsNotRestarted)},
  };
  for (const auto& c : cases) {
    agents_error_ = c.err;
    const Outcome o = Run({"--restart-session-agents"});
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_THAT(TakeEvents(), ElementsAre("restart agents")) << c.name;
  }
  EXPECT_FALSE(Marked());
  EXPECT_TRUE(Stored().cleanup_prepared);
}

// The verification runs in each case, but only root changes the marker: a failure writes it and a
// success removes it. A user who is not root completes with the old marker still in place. In the
// last case root verifies without --verify, so the marker goes and the service start follows.
TEST_F(PackageCommand, TheVerificationIsRecordedByRootOnly) {
  installed_ = state_;
  const struct {
    const char* name;
    bool superuser;
    bool verifies;
    bool verify_only;
    bool marked_before;
    int status;
    std::string out;
    bool marked_after;
    std::vector<std::string> events;
  } cases[] = {
      {"root, not verified", true, false, false, false, 4, Failure("privileged_install_required", kPackageNotPrivileged),
       true, {"verify"}},
      {"root, not verified again", true, false, true, true, 4,
       Failure("privileged_install_required", kPackageNotPrivileged), true, {"verify"}},
      {"not root", false, false, false, false, 4, Failure("privileged_install_required", kPackageNotPrivileged), false,
       {"verify"}},
      {"not root leaves an earlier marker", false, true, true, true, 0, kDone, true, {"verify"}},
      {"root, verified, --verify", true, true, true, true, 0, kDone, false, {"verify"}},
      {"root, verified", true, true, false, true, 0, kDone, false, {"verify", "install restart"}},
  };
  // One state serves all the cases. Each case writes or removes the marker itself, so none depends
  // on what the one before it left.
  MakeState(ts::Record());
  for (const auto& c : cases) {
    superuser_ = c.superuser;
    install_error_ = c.verifies ? base::Error() : base::Error(macos::ErrPrivileged);
    if (c.marked_before) {
      // Here true records a failed verification, which is what creates the marker.
      const base::Error err = macagent::RecordMacPackageVerification(state_, true);
      ASSERT_TRUE(err.ok()) << err.Message();
    } else {
      ::unlink(Marker().c_str());
    }
    const Outcome o = Run(c.verify_only ? Args{"--verify"} : Args{});
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(Marked(), c.marked_after) << c.name;
    // The whole list is compared, so an extra call or a wrong order fails the case as well.
    EXPECT_EQ(TakeEvents(), c.events) << c.name;
  }
}

// A failure to record takes precedence over the verification's own result: an installation that
// does not verify gives status 1 and state_unavailable here, not status 4. One that verifies is
// stopped too, although there is no marker to remove.
TEST_F(PackageCommand, AMarkerThatCannotBeRecordedStopsTheInstallation) {
  installed_ = state_;
  MakeState(Prepared());
  // Another user could change a state directory that is not private: nothing is written into it.
  ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
  for (bool verifies : {false, true}) {
    install_error_ = verifies ? base::Error() : base::Error(macos::ErrPrivileged);
    const Outcome o = Run({});
    EXPECT_EQ(o.status, 1) << verifies;
    EXPECT_EQ(o.out, Failure("state_unavailable", kVerificationNotRecorded)) << verifies;
    EXPECT_THAT(TakeEvents(), ElementsAre("verify")) << verifies;
  }
  EXPECT_FALSE(Marked());
  // The directory is made private again before the record is read. The preparation is still set,
  // so the command stopped before the resume.
  ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  EXPECT_TRUE(Stored().cleanup_prepared);
}

// Each case edits a prepared record and says what should remain of it. The flag and the code are
// cleared separately: with "enrollment_revoked" the flag goes and the code stays. Without the flag
// nothing is cleared, so even "uninstall_prepared" remains. The service is started in all four
// cases.
TEST_F(PackageCommand, AnAbandonedUninstallationIsClearedBeforeTheStart) {
  installed_ = state_;
  const struct {
    const char* name;
    std::function<void(core::Capsule&)> edit;
    bool prepared_after;
    std::string recovery_after;
  } cases[] = {
      {"prepared", [](core::Capsule&) {}, false, ""},
      {"another recovery code stays", [](core::Capsule& c) { c.recovery_code = "enrollment_revoked"; }, false,
       "enrollment_revoked"},
      {"not prepared", [](core::Capsule& c) { c.cleanup_prepared = false; }, false, "uninstall_prepared"},
      // A removal being finished is the daemon's to finish: not reopened.
      {"a removed enrollment", [](core::Capsule& c) { c.enrollment_removed = true; }, true, "uninstall_prepared"},
  };
  for (const auto& c : cases) {
    // The state is created from nothing for each case, so the directory of the previous case has
    // to go first.
    std::filesystem::remove_all(state_);
    core::Capsule record = Prepared();
    c.edit(record);
    MakeState(record);
    const Outcome o = Run({});
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.out, kDone) << c.name;
    EXPECT_THAT(TakeEvents(), ElementsAre("verify", "install restart")) << c.name;
    const core::Capsule after = Stored();
    EXPECT_EQ(after.cleanup_prepared, c.prepared_after) << c.name;
    EXPECT_EQ(after.recovery_code, c.recovery_after) << c.name;
    // Clearing the preparation must leave the enrollment itself as it was.
    EXPECT_EQ(after.enrollment.enrollment_id, record.enrollment.enrollment_id) << c.name;
  }
}

// A missing directory is no error at either step: there is no marker to remove and no enrollment
// to resume, so the command goes straight on to the start.
TEST_F(PackageCommand, NeverSetUpStartsWithoutReopening) {
  installed_ = state_;  // missing
  const Outcome o = Run({});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kDone);
  EXPECT_THAT(TakeEvents(), ElementsAre("verify", "install restart"));
  EXPECT_FALSE(std::filesystem::exists(state_)) << "neither the marker's removal nor a reopen creates the state";
}

TEST_F(PackageCommand, AFailedStartIsReported) {
  installed_ = state_;
  MakeState(Prepared());
  // The error also wraps ErrPrivileged, which gives status 4 when the session agents are
  // restarted. At the start of the service it still gives status 1 and service_failed.
  start_error_ = failure::Wrap(macos::ErrServiceBootstrapFailed, macos::ErrPrivileged);
  const Outcome o = Run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, Failure("service_failed", kServiceNotStarted));
  EXPECT_THAT(TakeEvents(), ElementsAre("verify", "install restart"));
  EXPECT_FALSE(Stored().cleanup_prepared) << "the resume comes first";
}

// The attempts at 0, 100 and 200 ms find the lock held. It is released before the third advance,
// so the attempt at 300 ms succeeds and the service is started.
TEST_F(PackageCommand, TheReopenWaitsOutTheDaemonsLock) {
  installed_ = state_;
  MakeState(Prepared());
  // This open repository plays the daemon: as long as it is open, the command cannot open the same
  // state.
  base::Result<std::unique_ptr<agent::CoreRepository>> daemon = agent::OpenCore(state_);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();

  Outcome o;
  {
    std::jthread command = Start(o);
    // The deadline and one pause are pending while the command waits; each 100 ms of the clock
    // is one more attempt.
    for (int pause = 0; pause < 3; ++pause) {
      // Waiting for both timers makes sure the command has failed an attempt and is pausing. If
      // the clock moved earlier, the pause would begin after the advance and its 100 ms would not
      // have passed.
      clock_.AwaitTimers(2);
      // The verification comes before the first attempt, and the later pauses add no event, so the
      // retries repeat only the opening of the state.
      EXPECT_EQ(TakeEvents(), pause == 0 ? std::vector<std::string>{"verify"} : std::vector<std::string>{});
      if (pause == 2) (*daemon)->Close();
      clock_.Advance(100ms);
    }
  }
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kDone);
  EXPECT_THAT(TakeEvents(), ElementsAre("install restart"));
  EXPECT_FALSE(Stored().cleanup_prepared);
  EXPECT_EQ(Stored().recovery_code, "");
}

// At 14900 ms one more attempt fails and a new pause begins, so two timers are pending again. The
// last 100 ms reach the limit of 15000 ms, and the command fails without calling the start hook.
TEST_F(PackageCommand, ALockHeldForFifteenSecondsFailsWithoutAStart) {
  installed_ = state_;
  MakeState(Prepared());
  base::Result<std::unique_ptr<agent::CoreRepository>> daemon = agent::OpenCore(state_);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();

  Outcome o;
  {
    std::jthread command = Start(o);
    clock_.AwaitTimers(2);
    clock_.Advance(14900ms);
    // Not given up before the time is up.
    clock_.AwaitTimers(2);
    clock_.Advance(100ms);
  }
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, Failure("state_unavailable", kPairingNotResumed));
  EXPECT_THAT(TakeEvents(), ElementsAre("verify"));
  (*daemon)->Close();
  // The record is unchanged after the failure, so a later run can still clear the preparation.
  EXPECT_TRUE(Stored().cleanup_prepared);
}

// A path that does not exist is a computer that was never set up and passes. A directory that
// exists without a record fails. With an empty installed path no state is examined, so that case
// passes too.
TEST_F(PackageCommand, CheckStateAsksAboutTheInstalledStateOnly) {
  const std::string bare = tmp_.Join("bare");
  ASSERT_EQ(::mkdir(bare.c_str(), 0700), 0);
  MakeState(ts::Record());
  const struct {
    const char* name;
    std::string installed;
    Args args;
    int status;
    std::string out;
  } cases[] = {
      {"not the installed program", "", {}, 0, kDone},
      {"never set up", tmp_.Join("missing"), {}, 0, kDone},
      {"set up", state_, {}, 0, kDone},
      {"without its record", bare, {}, 1, Failure("state_unavailable", kStartOverMessage)},
      {"an option of its own", state_, {"--state", bare}, 2, Failure("invalid_arguments", kUsageCheckState)},
      {"a leftover word", state_, {"now"}, 2, Failure("invalid_arguments", kUsageCheckState)},
  };
  for (const auto& c : cases) {
    installed_ = c.installed;
    const Outcome o = Run(c.args, "check-state");
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
  }
  // The command only reads: it neither verifies the installation nor touches the service or the
  // agents.
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

}  // namespace
}  // namespace tavmin::cli
