/*
 * Exercises the uninstall command's core in this process and compares its exit status, its output
 * and the order of its steps. A test sets switches, injected errors or replacement steps on the
 * fixture, calls Run, then drains the recorded step names and reads the capsule back from disk.
 * Besides a full removal, the tests cover the rollback after a failing step, and cancel, which
 * takes back a prepared uninstall. The fixture's switches and errors carry over from one Run to
 * the next within a test, so loops clear the errors and rebuild the state between cases.
 */
#include "cli/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/repository.h"
#include "agent/startover.h"
#include "agent/test_support.h"
#include "base/context.h"
#include "cli/writer.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;
using Events = std::vector<std::string>;
namespace ts = agent::testsupport;

// The message goes in as it is, without JSON escaping, so a text with characters the writer
// escapes must be passed already escaped. The result is the whole standard output, closing newline
// included, because callers compare it for equality.
std::string Failure(std::string_view code, std::string_view message) {
  return R"({"schema":"tavmin.cli/1","status":"failed","code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}\n";
}

// The command in this process over a temporary state directory that stands for the installed one.
// Every platform step is a fake that records its name and fails when the test says so; the state
// itself is a real repository, so that what the sequence commits can be read back.
class Uninstall : public ::testing::Test {
 protected:
  struct Outcome {
    int status = -1;
    std::string out, err;
  };

  // The fakes capture the fixture and read its fields when they are called, not here. A test can
  // therefore change loaded_ or kept_ after SetUp, or replace a single entry of ops_, and the next
  // Run sees it.
  void SetUp() override {
    state_ = tmp_.Join("state");
    ops_.privilegedInstall = [this] { return privileged_; };
    ops_.installed = state_;
    // The lease's callback records "unlock", so the place of that event shows when the run let the
    // lease go. An injected failure returns before a lease exists, which is why a failing "lock"
    // leaves the single event "lock" and no "unlock".
    ops_.beginRemoval = [this]() -> base::Result<macos::ReleaseLease> {
      Record("lock");
      if (Injected("lock")) return *Injected("lock");
      return macos::ReleaseLease([this] { Record("unlock"); });
    };
    ops_.removeFilter = [this](const base::Context& ctx, const std::string& directory) -> base::Result<macFilterOutcome> {
      EXPECT_EQ(directory, state_);
      Record("filter");
      if (on_filter_) on_filter_(ctx);
      if (Injected("filter")) return *Injected("filter");
      macFilterOutcome outcome;
      outcome.promptOpen = prompt_open_;
      outcome.kept = kept_;
      // With active_ false, reactivate stays an empty function: the command must take that as
      // nothing to restore, and not call it.
      if (active_) {
        outcome.reactivate = [this](const base::Context& restore) {
          Record("reactivate");
          Observe(restore);
          return Injected("reactivate") ? *Injected("reactivate") : base::Error();
        };
      }
      return outcome;
    };
    ops_.serviceStatus = [this](const base::Context&) {
      Record("status");
      return macos::ServiceReport{.loaded = loaded_};
    };
    ops_.stopService = [this](const base::Context& ctx) {
      Record("stop");
      if (on_stop_) on_stop_(ctx);
      return std::pair{macos::ServiceReport{}, Injected("stop") ? *Injected("stop") : base::Error()};
    };
    ops_.startService = [this](const base::Context& ctx, const std::string& directory) {
      EXPECT_EQ(directory, state_);
      Record("start");
      Observe(ctx);
      // The daemon can take the state: the run let go of its lock first.
      base::Result<std::unique_ptr<agent::CoreRepository>> daemon = agent::OpenCore(state_, clock_);
      // Closed at once so that this probe does not keep the state locked. Only a lock error counts
      // as a failure here, because some tests reach this step with a state directory that is
      // missing or a record that is damaged.
      if (daemon.ok()) {
        (*daemon)->Close();
      } else if (base::Is(daemon.error(), store::ErrLocked)) {
        ADD_FAILURE() << "the state is still locked at the start";
      }
      return Injected("start") ? *Injected("start") : base::Error();
    };
    ops_.uninstallService = [this](const base::Context&) {
      Record("uninstall service");
      return std::pair{macos::ServiceReport{}, Injected("uninstall service") ? *Injected("uninstall service") : base::Error()};
    };
    ops_.openState = [this](const std::string& directory) {
      Record("open");
      if (open_) return open_(directory);
      // The writer looks at writes_fail_ on each write, not when the state is opened. A test can
      // thus let the preparation be stored and make only the later commit that clears it fail.
      return agent::OpenCoreForRecovery(directory, clock_, [this](const std::string& path, std::string_view data) {
        if (writes_fail_) return base::New("disk full");
        return agent::writePrivateFile(path, data);
      });
    };
    ops_.verifyCleanup = [this](const base::Context& ctx, core::Repository&, const std::string&) {
      Record("verify");
      if (on_verify_) on_verify_(ctx);
      return Injected("verify") ? *Injected("verify") : base::Error();
    };
    // The commit comes before the injected result, so a failing cleanup still leaves a marked
    // record behind, and the rollback has something to clear. An Error tests true when it holds a
    // failure, hence EXPECT_FALSE for a commit that must succeed.
    ops_.cleanup = [this](const base::Context& ctx, core::Repository& repo, const std::string&) {
      Record("cleanup");
      // As the release host does: the record is marked before anything is released.
      EXPECT_FALSE(repo.Commit(ctx, [this](core::Capsule& c) { return c.PrepareUninstall(clock_.Now(), true); }));
      return Injected("cleanup") ? *Injected("cleanup") : base::Error();
    };
    ops_.privateDirectory = [this](const std::string& directory) {
      Record("private");
      return agent::PrivateDirectory(directory);
    };
    ops_.releaseRecovery = [this](const base::Context&, const std::string&) {
      Record("release recovery");
      return Injected("release recovery") ? *Injected("release recovery") : base::Error();
    };
    // Gets the native step's error and hands it back unchanged. The command calls this even when
    // the release of the restrictions failed, so "firefox" appears in the events after a failing
    // "cleanup" too.
    ops_.finishRelease = [this](const base::Context&, std::string_view, const base::Error& native)
        -> base::Result<std::string> {
      Record("firefox");
      native_ = native;
      if (native) return native;
      return firefox_hint_;
    };
    // Only notes what it was given: it neither calls unlock nor deletes anything, whatever the
    // retention. The state directory is therefore still there after a successful run, and the
    // returned flag alone decides between the kept and the erased message.
    ops_.finishUninstall = [this](const base::Context&, const std::string& directory, agent::CoreRepository* repo,
                                  const std::function<void()>& unlock, stateRetention retention) -> base::Result<bool> {
      EXPECT_EQ(directory, state_);
      Record("finish");
      retention_ = retention;
      with_repository_ = repo != nullptr;
      with_unlock_ = static_cast<bool>(unlock);
      if (Injected("finish")) return *Injected("finish");
      return erased_;
    };
    ops_.removeInstallation = [this](const base::Context&) {
      Record("remove files");
      return std::pair{std::vector<std::string>{}, Injected("remove files") ? *Injected("remove files") : base::Error()};
    };
    ops_.removeEndpoints = [this](std::string_view) {
      Record("remove sockets");
      return Injected("remove sockets") ? *Injected("remove sockets") : base::Error();
    };
  }

  // The command with args after "uninstall", JSON unless asked otherwise; answer is standard input.
  Outcome Run(const Args& args, std::optional<std::string> answer = std::nullopt, bool json = true,
              std::map<std::string, std::string> env = {}) {
    // The command object and its writers are new for each run, while the hooks, clock, context and
    // fakes belong to the fixture and are shared by successive runs.
    cli c;
    c.o.json = json;
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    c.o.out = out;
    c.o.err = err;
    // The default is filled in only when the test did not name the variable. A test that passes it
    // as empty keeps it empty, which the lookup below reports just like a variable that is not
    // set.
    if (!env.count("TAVMIN_STATE_DIR")) env["TAVMIN_STATE_DIR"] = state_;
    c.env = [env](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    c.hooks = &hooks_;
    c.clock = &clock_;
    c.ctx = ctx_;
    // The whole answer is written and the write end closed before the command starts, so it reads
    // the answer and then end of file. This works without a second thread because the answers are
    // short enough for the pipe's buffer; a longer one would block here. An empty answer is an
    // immediate end of file.
    int fds[2] = {-1, -1};
    if (answer) {
      EXPECT_EQ(::pipe(fds), 0);
      EXPECT_EQ(::write(fds[1], answer->data(), answer->size()), static_cast<ssize_t>(answer->size()));
      ::close(fds[1]);
      c.in = fds[0];
    } else {
      // Without an answer the command reads end of file at once, so a question asked by mistake
      // cannot hang the test or take the runner's own input.
      c.in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    Outcome o;
    o.status = uninstallCore(c, args, ops_);
    ::close(c.in);
    o.out = out->text();
    o.err = err->text();
    return o;
  }

  // The assertion ends only this helper when it fails; the calling test goes on and will fail
  // further down as well.
  void MakeState(const core::Capsule& record = ts::Record()) {
    const base::Error err = agent::InitializeCore(state_, record);
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  // Builds the record that cancel starts from: marked for uninstall and carrying an enforcement
  // code. Both must be gone after a successful cancel.
  void MakePrepared() {
    core::Capsule record = ts::Record();
    ASSERT_FALSE(record.PrepareUninstall(clock_.Now(), true));
    record.enforcement_code = wire::NativeCode("native_denial_unverified");
    MakeState(record);
  }
  // Reads the record from disk, so it shows what was committed and not what a repository held in
  // memory. An unreadable record is reported as a failure and replaced by a default capsule, which
  // lets the caller's other checks run.
  core::Capsule Stored() {
    base::Result<core::Capsule> record = agent::readCoreCapsule(state_);
    EXPECT_TRUE(record.ok()) << record.error().Message();
    return record.ok() ? *record : core::Capsule();
  }

  // The step is the same name the fake records, for example "uninstall service". The error stays
  // in force for later runs until errors_ is cleared. The "status", "open" and "private" fakes do
  // not look here, so naming one of them has no effect.
  void Fail(const std::string& step, base::Error err = base::New("injected")) { errors_[step] = std::move(err); }
  // An empty result means that the step should succeed. The error is copied, not consumed, so a
  // step called twice fails twice.
  std::optional<base::Error> Injected(const std::string& step) const {
    auto it = errors_.find(step);
    if (it == errors_.end()) return std::nullopt;
    return it->second;
  }
  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Empties the list while returning it. A test with several runs has to call this between them,
  // or the next comparison also sees the earlier run's steps.
  Events TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // A restore step's context: running although the caller may have been cancelled.
  void Observe(const base::Context& ctx) {
    // The values are taken at the moment of the call, since the context may end once the step has
    // returned. Only "start" and "reactivate" report here.
    restore_done_.push_back(ctx.Done());
    restore_deadline_.push_back(ctx.Deadline());
  }

  testing::TempDir tmp_;
  testing::FakeClock clock_;
  std::string state_;
  CliHooks hooks_;
  UninstallOps ops_;
  // Replaced by a cancellable context in the tests that interrupt a run.
  base::Context ctx_ = base::Context::Background();

  // Guards events_ alone; the other fields are used without it.
  std::mutex mu_;
  Events events_;
  std::map<std::string, base::Error> errors_;
  // What the installation check returns. The default holds no error, so the run counts as the
  // privileged installation.
  base::Error privileged_;
  // These two describe what was running before the removal. The rollback must start the service
  // only if loaded_ was true and reactivate the filter only if active_ was.
  bool loaded_ = true;
  bool active_ = true;
  // These two pass through the filter step's outcome and surface as extra sentences and extra JSON
  // fields in the final result.
  bool prompt_open_ = false;
  bool kept_ = false;
  bool erased_ = false;
  bool writes_fail_ = false;
  std::string firefox_hint_;
  std::function<agent::OpenResult(const std::string&)> open_;
  // Called inside the step, after its name is recorded and before its result is chosen, so a test
  // can cancel the caller in the middle of a step.
  std::function<void(const base::Context&)> on_filter_, on_stop_, on_verify_;

  // What the fakes saw.
  base::Error native_;
  // Empty until the "finish" step has run, then the value of the latest run.
  std::optional<stateRetention> retention_;
  bool with_repository_ = false;
  bool with_unlock_ = false;
  std::vector<bool> restore_done_;
  std::vector<std::optional<base::nanoseconds>> restore_deadline_;
};

// Written out in full instead of being built from kDataKept, so a change of that wording fails the
// tests that compare with this line.
const std::string kKept =
    R"({"schema":"tavmin.cli/1","status":"completed","code":"data_kept","message":"Tavmin was uninstalled. Its data was kept on this computer."})"
    "\n";

// ---- Options and modes.

TEST_F(Uninstall, UsageFailures) {
  const std::string usage = Failure("invalid_arguments", kUsageUninstall);
  // Contradictory, unknown and malformed options give the same usage answer. Order matters too:
  // "cancel" after "-y" is refused, while other tests pass options after "cancel". An empty
  // --state value is an error and does not fall back to the directory in the environment.
  for (const Args& args : {Args{"--keep-state", "--purge-state"}, Args{"cancel", "--purge-state"},
                           Args{"--package"}, Args{"extra"}, Args{"cancel", "extra"}, Args{"-y", "cancel"},
                           Args{"--bogus"}, Args{"--dry-run=maybe"}, Args{"--state", ""}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, usage) << ::testing::PrintToString(args);
  }
  // No state directory at all: neither the option, the setting nor the installed program.
  const Outcome o = Run({"-y"}, std::nullopt, true, {{"TAVMIN_STATE_DIR", ""}});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, usage);
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

TEST_F(Uninstall, DryRunPlansInEitherModeAndChangesNothing) {
  // Each condition that would refuse a real run is present here: no privilege, a policy agent's
  // elevation together with --purge-state, and a foreign directory. The plan must still be printed
  // with status 0, so the dry run has to be answered before those checks and before the question.
  privileged_ = base::New("not root");
  const std::string plan =
      R"({"schema":"tavmin.cli/1","status":"unchanged","plan":["verify and remove only owned native restrictions","stop and remove the native service after verified cleanup"]})"
      "\n";
  for (const Args& args : {Args{"--dry-run"}, Args{"cancel", "--dry-run"}, Args{"--dry-run", "--purge-state"},
                           Args{"--dry-run", "--state", "/elsewhere"}}) {
    const Outcome o = Run(args, std::nullopt, true, {{"PKEXEC_UID", "501"}});
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, plan);
  }
  const Outcome text = Run({"--dry-run"}, std::nullopt, false);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out,
            "Would verify and remove only owned native restrictions\n"
            "Would stop and remove the native service after verified cleanup\n");
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

TEST_F(Uninstall, PurgeUnderAPolicyAgentElevationNeedsAnAdministratorShell) {
  // pkexec sets PKEXEC_UID to the id of the user who called it, and its presence is what marks
  // this kind of elevation. The purge is refused before the first step runs, even though -y has
  // already confirmed it.
  const Outcome o = Run({"-y", "--purge-state"}, std::nullopt, true, {{"PKEXEC_UID", "501"}});
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.out, Failure("administrator_required", kPurgeNeedsAdministrator));
  EXPECT_THAT(TakeEvents(), IsEmpty());

  // Without --purge-state the same elevation may uninstall.
  MakeState();
  EXPECT_EQ(Run({"-y", "--keep-state"}, std::nullopt, true, {{"PKEXEC_UID", "501"}}).status, 0);
  EXPECT_EQ(retention_, stateRetention::kKeep);
}

TEST_F(Uninstall, TheRetentionComesFromTheOptions) {
  // The last case shows that the values count and not the mere presence of the options:
  // --purge-state=true with --keep-state=false is a plain purge, whereas both options without
  // values are a usage error.
  const struct {
    Args args;
    stateRetention retention;
  } cases[] = {{{"-y"}, stateRetention::kDefault},
               {{"-y", "--keep-state"}, stateRetention::kKeep},
               {{"-y", "--purge-state"}, stateRetention::kPurge},
               {{"-y", "--purge-state=true", "--keep-state=false"}, stateRetention::kPurge}};
  for (const auto& c : cases) {
    // The fake "finish" erases nothing, so each case removes the directory itself and starts from
    // an unprepared record.
    MakeState();
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(retention_, c.retention);
    std::filesystem::remove_all(state_);
  }
}

TEST_F(Uninstall, TheQuestionMustBeAnsweredYes) {
  MakeState();
  // Only y or yes is consent, in either case and with blanks around it: " YES " passes further
  // down, "yess" does not. The empty answer is end of file and counts as no. The prompt goes to
  // standard error even in JSON mode, which leaves a single JSON object on standard output.
  for (const char* answer : {"n\n", "", "no\n", "yess\n", "maybe\n"}) {
    const Outcome o = Run({}, std::string(answer));
    EXPECT_EQ(o.status, 3) << answer;
    EXPECT_EQ(o.out, R"({"schema":"tavmin.cli/1","status":"cancelled","code":"confirmation_required"})"
                     "\n");
    EXPECT_EQ(o.err, kUninstallPrompt);
    EXPECT_THAT(TakeEvents(), IsEmpty());
  }
  const Outcome text = Run({}, std::string("N\n"), false);
  EXPECT_EQ(text.status, 3);
  EXPECT_EQ(text.err, std::string(kUninstallPrompt) + "Cancelled.\n");

  // The second answer runs on the state the first one left, whose record is already marked. A
  // removal must therefore also work on a record prepared earlier.
  for (const char* answer : {"y\n", " YES \n"}) {
    const Outcome o = Run({"--keep-state"}, std::string(answer));
    EXPECT_EQ(o.status, 0) << answer << o.out;
    EXPECT_EQ(o.err, kUninstallPrompt);
    TakeEvents();
  }
  // Neither -y nor cancel asks.
  EXPECT_EQ(Run({"-y", "--keep-state"}, std::string("n\n")).err, "");
  std::filesystem::remove_all(state_);
  MakePrepared();
  EXPECT_EQ(Run({"cancel"}, std::string("n\n")).err, "");
}

TEST_F(Uninstall, OnlyTheSignedInstallationsOwnStateMayBeRemoved) {
  MakeState();
  const std::string refused = Failure("privileged_install_required", kNotPrivileged);
  // Asked first, refused after.
  privileged_ = base::New("not the signed installation");
  Outcome o = Run({}, std::string("y\n"));
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.err, kUninstallPrompt);
  EXPECT_EQ(o.out, refused);
  EXPECT_EQ(Run({"cancel"}).out, refused);

  // With the privilege granted, the directory alone must be enough to refuse the run.
  privileged_ = base::Error();
  o = Run({"-y", "--state", tmp_.Join("other")});
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.out, refused);
  // The same directory spelled otherwise is the installed one.
  o = Run({"-y", "--state", state_ + "/./"});
  EXPECT_EQ(o.status, 0) << o.out;
  // Paths are normalised before they are compared: state_ followed by "/./" is still state_. The
  // fakes check the directory they receive against state_, so the normalised path and not the
  // typed one must reach them.
  TakeEvents();
  // A relative path is refused although its last part matches the installed directory's name.
  EXPECT_EQ(Run({"-y", "--state", "state"}).status, 4);
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

// ---- The removal.

TEST_F(Uninstall, TheRemovalRunsEveryStepInOrder) {
  // The order carries the guarantees. The lease spans the whole run, the service stops before the
  // state is opened, and the restrictions are released before the service is uninstalled, so that
  // until then a failure can still be rolled back.
  MakeState();
  const Outcome o = Run({"-y"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, kKept);
  EXPECT_THAT(TakeEvents(), ElementsAre("lock", "filter", "status", "stop", "open", "cleanup", "firefox",
                                        "uninstall service", "finish", "remove files", "remove sockets", "unlock"));
  EXPECT_TRUE(native_.ok());
  EXPECT_TRUE(with_repository_);
  EXPECT_TRUE(with_unlock_);
  // The state was left locked by nobody.
  {
    // Opening succeeds only if the run released the state's lock, and the scope ends before the
    // next run needs it. The mark is still set because a completed removal has no reason to clear
    // it.
    base::Result<std::unique_ptr<agent::CoreRepository>> after = agent::OpenCore(state_, clock_);
    ASSERT_TRUE(after.ok()) << after.error().Message();
    EXPECT_TRUE((*after)->Snapshot().cleanup_prepared);
  }

  erased_ = true;
  const Outcome text = Run({"-y"}, std::nullopt, false);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Tavmin was uninstalled and its data erased.\n");
}

// Each failing step: its code, the rollback's steps, the exit status.
TEST_F(Uninstall, EachFailingStepRollsBackUpToTheRemovalOfTheService) {
  const Events before_open = {"lock", "filter", "status", "stop"};
  // A failing step is itself in the events, since the fakes record before they fail. The rollback
  // follows as "start", then "reactivate", then "unlock". With "filter" failing, the service was
  // not yet stopped and no outcome came back, so only the lease is released.
  const struct Case {
    std::string step;
    base::Error err;
    std::string code;
    std::string_view message;
    Events events;
    bool cleared;  // the preparation was undone in the record
  } cases[] = {
      {"lock", macos::ErrRemovalInProgress, "uninstall_in_progress", kUninstallInProgress, {"lock"}, false},
      {"lock", base::New("no lock file"), "uninstall_unavailable", kUninstallUnavailable, {"lock"}, false},
      {"filter", base::New("unverified"), "cleanup_pending", kFilterUnverified, {"lock", "filter", "unlock"}, false},
      {"stop",
       base::New("launchctl"),
       "service_failed",
       kStopFailed,
       {"lock", "filter", "status", "stop", "start", "reactivate", "unlock"},
       false},
      {"cleanup",
       base::New("helper"),
       "cleanup_pending",
       kNativeUnverified,
       {"lock", "filter", "status", "stop", "open", "cleanup", "firefox", "start", "reactivate", "unlock"},
       true},
      {"uninstall service",
       base::New("launchctl"),
       "service_failed",
       kServiceNotRemoved,
       {"lock", "filter", "status", "stop", "open", "cleanup", "firefox", "uninstall service", "start", "reactivate",
        "unlock"},
       true},
      // From here on the restrictions are gone: nothing is rolled back.
      {"finish",
       base::New("erase"),
       "state_removal_failed",
       kStateNotRemoved,
       {"lock", "filter", "status", "stop", "open", "cleanup", "firefox", "uninstall service", "finish", "unlock"},
       false},
      {"remove files",
       base::New("untrusted"),
       "package_removal_failed",
       kPackageNotRemoved,
       {"lock", "filter", "status", "stop", "open", "cleanup", "firefox", "uninstall service", "finish",
        "remove files", "unlock"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + ": " + c.err.Message());
    MakeState();
    errors_.clear();
    Fail(c.step, c.err);
    const Outcome o = Run({"-y"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, Failure(c.code, c.message));
    EXPECT_THAT(TakeEvents(), ElementsAreArray(c.events));
    const core::Capsule stored = Stored();
    // Clearing the preparation also resets the recovery code and the time of the last native
    // verification, so the restored protection does not count as verified.
    if (c.cleared) {
      EXPECT_FALSE(stored.cleanup_prepared);
      EXPECT_EQ(stored.recovery_code, "");
      EXPECT_TRUE(stored.native_verified_at.IsZero());
    } else if (c.step != "finish" && c.step != "remove files") {
      EXPECT_FALSE(stored.cleanup_prepared) << "never prepared";
    } else {
      EXPECT_TRUE(stored.cleanup_prepared) << "no rollback after the service was removed";
    }
    std::filesystem::remove_all(state_);
  }

  // A state that cannot be opened for any other reason.
  MakeState();
  errors_.clear();
  // The mode makes the open itself fail. That is different from a damaged or absent record, with
  // which the removal goes on: here the command rolls back without trying "private" or "release
  // recovery".
  ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
  Outcome o = Run({"-y"});
  EXPECT_EQ(o.out, Failure("state_unavailable", kStateNotOpened));
  EXPECT_THAT(TakeEvents(), ElementsAre("lock", "filter", "status", "stop", "open", "start", "reactivate", "unlock"));

  // The state locked by someone else.
  ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  {
    base::Result<std::unique_ptr<agent::CoreRepository>> held = agent::OpenCore(state_, clock_);
    ASSERT_TRUE(held.ok());
    // The test itself holds the lock during this run, so the usual fake would report the state as
    // still locked at the start. This replacement only records the step.
    ops_.startService = [this](const base::Context&, const std::string&) {
      Record("start");
      return base::Error();
    };
    o = Run({"-y"});
    EXPECT_EQ(o.out, Failure("state_unavailable", kStateNotOpened));
    EXPECT_THAT(TakeEvents(), ElementsAre("lock", "filter", "status", "stop", "open", "start", "reactivate", "unlock"));
  }
}

TEST_F(Uninstall, TheRollbackRestartsOnlyWhatWasRunning) {
  // The job was not loaded and the extension was not active: nothing to start or reactivate.
  MakeState();
  // The stop is requested even for a job that was not loaded. The mark in the record is cleared
  // all the same, because that part of the rollback does not depend on what was running.
  loaded_ = false;
  active_ = false;
  Fail("uninstall service");
  const Outcome o = Run({"-y"});
  EXPECT_EQ(o.out, Failure("service_failed", kServiceNotRemoved));
  EXPECT_THAT(TakeEvents(), ElementsAre("lock", "filter", "status", "stop", "open", "cleanup", "firefox",
                                        "uninstall service", "unlock"));
  EXPECT_FALSE(Stored().cleanup_prepared);
}

TEST_F(Uninstall, AFailingRestoreStepIsProtectionRestoreFailed) {
  const std::string restore_failed = Failure("protection_restore_failed", kRestoreFailed);
  // A failure during the rollback replaces the code of the step that caused it: "uninstall
  // service" alone gives service_failed, but with any of these on top the answer is
  // protection_restore_failed. "commit" is not a recorded step; it stands for the write that
  // clears the preparation.
  for (const char* step : {"start", "reactivate", "commit"}) {
    SCOPED_TRACE(step);
    MakeState();
    errors_.clear();
    Fail("uninstall service");
    // This case has to stay last in the list: the replaced cleanup remains in ops_ and would
    // switch the writes off again in a later case. It flips the switch only after its own commit,
    // so that the mark is on disk.
    if (std::string(step) == "commit") {
      // The record was written by the release; the clearing commit cannot be.
      ops_.cleanup = [this](const base::Context& ctx, core::Repository& repo, const std::string&) {
        Record("cleanup");
        EXPECT_FALSE(repo.Commit(ctx, [this](core::Capsule& c) { return c.PrepareUninstall(clock_.Now(), true); }));
        writes_fail_ = true;
        return base::Error();
      };
    } else {
      Fail(step);
    }
    const Outcome o = Run({"-y"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, restore_failed);
    // Every restore step ran all the same.
    EXPECT_THAT(TakeEvents(), ElementsAre("lock", "filter", "status", "stop", "open", "cleanup", "firefox",
                                          "uninstall service", "start", "reactivate", "unlock"));
    writes_fail_ = false;
    std::filesystem::remove_all(state_);
  }
}

TEST_F(Uninstall, TheRollbackOutlivesTheCallersCancellation) {
  MakeState();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  // The signal arrives while the daemon is being stopped, which fails because of it.
  on_stop_ = [&cancel](const base::Context&) { cancel(); };
  // The caller's context is cancelled by the time the rollback begins. Had the restore steps
  // inherited it, they would have seen Done() as true.
  Fail("stop", base::Canceled());
  const Outcome o = Run({"-y"});
  EXPECT_EQ(o.out, Failure("service_failed", kStopFailed));
  EXPECT_THAT(TakeEvents(), ElementsAre("lock", "filter", "status", "stop", "start", "reactivate", "unlock"));
  ASSERT_THAT(restore_done_, ElementsAre(false, false));
  // Both restore steps ran under the rollback's own six minutes.
  ASSERT_EQ(restore_deadline_.size(), 2u);
  for (const auto& deadline : restore_deadline_) {
    ASSERT_TRUE(deadline.has_value());
    // Exact equality holds because the fake clock reads the same here as when the rollback set its
    // deadline.
    EXPECT_EQ(*deadline, clock_.Monotonic() + kRollbackLimit);
  }
}

TEST_F(Uninstall, ARecordThatNeedsRecoveryOrNoneGoesOnWithoutARepository) {
  // A record that cannot be trusted: the lock is kept through the removal.
  MakeState();
  // Three bytes are too few for a record, so the open reports that recovery is needed instead of
  // returning a repository. The run then takes "private" and "release recovery" in place of
  // "cleanup".
  ASSERT_EQ(::truncate((state_ + "/capsule.json").c_str(), 3), 0);
  bool locked_at_finish = false;
  ops_.finishUninstall = [&](const base::Context&, const std::string&, agent::CoreRepository* repo,
                             const std::function<void()>& unlock, stateRetention) -> base::Result<bool> {
    Record("finish");
    EXPECT_EQ(repo, nullptr);
    // Tries to open the state from inside the step: the lock error proves that the run still holds
    // it, although it has no repository to pass on. Only then is unlock called.
    locked_at_finish = base::Is(agent::OpenCore(state_, clock_).error(), store::ErrLocked);
    unlock();
    return false;
  };
  Outcome o = Run({"-y"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, kKept);
  EXPECT_THAT(TakeEvents(), ElementsAre("lock", "filter", "status", "stop", "open", "private", "release recovery",
                                        "firefox", "uninstall service", "finish", "remove files", "remove sockets",
                                        "unlock"));
  EXPECT_TRUE(locked_at_finish);

  // No state directory at all: an empty private one takes its place, and is kept.
  std::filesystem::remove_all(state_);
  ops_.finishUninstall = [this](const base::Context&, const std::string&, agent::CoreRepository* repo,
                                const std::function<void()>&, stateRetention) -> base::Result<bool> {
    Record("finish");
    EXPECT_EQ(repo, nullptr);
    return false;
  };
  o = Run({"-y"});
  EXPECT_EQ(o.out, kKept);
  EXPECT_THAT(TakeEvents(), ElementsAre("lock", "filter", "status", "stop", "open", "private", "release recovery",
                                        "firefox", "uninstall service", "finish", "remove files", "remove sockets",
                                        "unlock"));
  // lstat does not follow a symbolic link, so a link in place of the directory would show its own
  // mode. The mask keeps the permission and special bits, which must be exactly 0700.
  struct ::stat st {};
  ASSERT_EQ(::lstat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Recovery mode's restrictions that cannot be released roll back like any native failure.
  Fail("release recovery");
  o = Run({"-y"});
  EXPECT_EQ(o.out, Failure("cleanup_pending", kNativeUnverified));
  EXPECT_FALSE(native_.ok());
  EXPECT_THAT(TakeEvents(), ElementsAre("lock", "filter", "status", "stop", "open", "private", "release recovery",
                                        "firefox", "start", "reactivate", "unlock"));
}

TEST_F(Uninstall, TheResultCarriesTheFilterAndFirefoxOutcomes) {
  const std::string prompt = std::string(kPromptOpenSuffix);
  // The JSON writer escapes ">" and "&" as \u003e and \u0026.
  const std::string listed =
      " Its website filter is still listed but off. To delete it, open System Settings \\u003e General \\u003e "
      "Login Items \\u0026 Extensions \\u003e Network Extensions.";
  // The sentences are appended in a fixed order, the open prompt before the listed filter, whether
  // the data was kept or erased. The Firefox hint does not join the message; it goes into a
  // separate array.
  const struct {
    bool prompt_open, kept, erased;
    std::string hint;
    std::string message;
  } cases[] = {
      {false, false, false, "", std::string(kDataKept)},
      {true, false, false, "", std::string(kDataKept) + prompt},
      {false, true, false, "", std::string(kDataKept) + listed},
      {true, true, true, "", std::string(kDataErased) + prompt + listed},
      {true, true, false, "Firefox hint", std::string(kDataKept) + prompt + listed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    MakeState();
    prompt_open_ = c.prompt_open;
    kept_ = c.kept;
    erased_ = c.erased;
    firefox_hint_ = c.hint;
    const Outcome o = Run({"-y"});
    EXPECT_EQ(o.status, 0);
    std::string expected = R"({"schema":"tavmin.cli/1","status":"completed","code":")" +
                           std::string(c.erased ? "data_erased" : "data_kept") + R"(","message":")" + c.message + "\"";
    // The line is compared as a whole, so the order of the fields matters: the kept filter comes
    // before the open prompt, the reverse of their sentences. A false flag or an empty hint must
    // leave its field out altogether.
    if (c.kept) expected += R"(,"website_filter_kept":true)";
    if (c.prompt_open) expected += R"(,"website_prompt_open":true)";
    if (!c.hint.empty()) expected += R"(,"hints":[")" + c.hint + "\"]";
    EXPECT_EQ(o.out, expected + "}\n");
    TakeEvents();
    std::filesystem::remove_all(state_);
  }

  // In text, the hint follows on its own line.
  MakeState();
  prompt_open_ = false;
  kept_ = true;
  erased_ = false;
  firefox_hint_ = "Tavmin couldn’t restore all Firefox settings.";
  // In text mode the hint line is printed ahead of the result, and the suffix appears without the
  // JSON escapes.
  const Outcome text = Run({"-y"}, std::nullopt, false);
  EXPECT_EQ(text.out, "Hint: Tavmin couldn’t restore all Firefox settings.\n" + std::string(kDataKept) +
                          std::string(kFilterKeptSuffix) + "\n");
}

TEST_F(Uninstall, ARemovedSocketThatFailsIsIgnored) {
  MakeState();
  // By this step the service and the files are already removed. The failure must change neither
  // the status nor the message, and it adds no hint.
  Fail("remove sockets");
  const Outcome o = Run({"-y"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kKept);
}

// ---- Cancel.

TEST_F(Uninstall, CancelVerifiesClearsThePreparationAndStartsTheService) {
  MakePrepared();
  // Must have no effect: cancel does not run the filter step, so the result carries no
  // website_filter_kept field.
  kept_ = true;
  const Outcome o = Run({"cancel", "--keep-state"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out,
            R"({"schema":"tavmin.cli/1","status":"completed","message":"Uninstall cancelled. Native protection requires fresh verification."})"
            "\n");
  // No filter, no removal lock; the restart comes after the state was let go.
  EXPECT_THAT(TakeEvents(), ElementsAre("status", "stop", "open", "verify", "start"));
  // The verification result is dropped along with the mark, in line with the message's demand for
  // a fresh one. The enforcement code that MakePrepared stored must be gone as well.
  const core::Capsule stored = Stored();
  EXPECT_FALSE(stored.cleanup_prepared);
  EXPECT_EQ(stored.recovery_code, "");
  EXPECT_TRUE(stored.native_verified_at.IsZero());
  EXPECT_FALSE(stored.enforcement_code.has_value());
  // A single entry: the restart is the only restore step, and it runs under cancel's own limit,
  // not the rollback's.
  ASSERT_THAT(restore_deadline_, ElementsAre(std::optional<base::nanoseconds>(clock_.Monotonic() + kCancelRestartLimit)));
}

TEST_F(Uninstall, CancelFailures) {
  const struct {
    std::string step;
    std::string code;
    std::string_view message;
    Events events;
    bool prepared;  // the preparation is still in the record
  } cases[] = {
      {"verify", "cleanup_pending", kCancelUnverified, {"status", "stop", "open", "verify", "start"}, true},
      {"start", "service_failed", kCancelNotRestarted, {"status", "stop", "open", "verify", "start"}, false},
      {"stop", "service_failed", kStopFailed, {"status", "stop", "start"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    MakePrepared();
    errors_.clear();
    Fail(c.step);
    const Outcome o = Run({"cancel"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, Failure(c.code, c.message));
    EXPECT_THAT(TakeEvents(), ElementsAreArray(c.events));
    EXPECT_EQ(Stored().cleanup_prepared, c.prepared);
    std::filesystem::remove_all(state_);
  }

  // A record that needs recovery, or none: cancel has nothing to verify.
  errors_.clear();
  // Where the removal goes on without a repository, cancel stops: there is no "verify", but the
  // service it stopped is started again.
  for (bool missing : {false, true}) {
    MakePrepared();
    if (missing) {
      std::filesystem::remove_all(state_);
    } else {
      ASSERT_EQ(::truncate((state_ + "/capsule.json").c_str(), 3), 0);
    }
    const Outcome o = Run({"cancel"});
    EXPECT_EQ(o.out, Failure("state_unavailable", kStateNotOpened));
    EXPECT_THAT(TakeEvents(), ElementsAre("status", "stop", "open", "start"));
    std::filesystem::remove_all(state_);
  }

  // The restart after a failed verification that fails itself.
  MakePrepared();
  // Two errors at once: the first triggers the rollback and the second breaks it, and the
  // rollback's code is the one reported. The same failing start on cancel's regular path gives
  // service_failed instead.
  Fail("verify");
  Fail("start");
  EXPECT_EQ(Run({"cancel"}).out, Failure("protection_restore_failed", kRestoreFailed));
  // Not loaded before: the rollback has nothing to start.
  loaded_ = false;
  // The injected "start" error is still set but is not reached, so the original failure is
  // reported. The record is still marked from the run before, as the failed verification committed
  // nothing.
  EXPECT_EQ(Run({"cancel"}).out, Failure("cleanup_pending", kCancelUnverified));
  TakeEvents();
}

TEST_F(Uninstall, TheCancelsRestartRunsAfterTheCallerWasCancelled) {
  MakePrepared();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  // The fake verification cancels the caller and still returns success, so the first thing to
  // notice the cancellation is the commit that follows. The mark therefore stays in the record,
  // while the restart runs under a context that is not cancelled.
  on_verify_ = [&cancel](const base::Context&) { cancel(); };
  const Outcome o = Run({"cancel"});
  // The verification finished before the signal counted; the commit did not, so the rollback runs
  // and still starts the service.
  EXPECT_EQ(o.out, Failure("cleanup_pending", kCancelUnverified));
  EXPECT_THAT(TakeEvents(), ElementsAre("status", "stop", "open", "verify", "start"));
  ASSERT_THAT(restore_done_, ElementsAre(false));
  EXPECT_TRUE(Stored().cleanup_prepared);
}

}  // namespace
}  // namespace tavmin::cli
