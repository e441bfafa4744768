/*
 * Exercises the uninstall steps in process, replacing system operations with fakes and keeping
 * real state directories, sockets and locks where those are the point. The filter tests record the
 * order of calls and compare it with the expected one. The temporary-server tests ask their
 * questions from inside the faked deactivation, the only time that server exists, and need root.
 * The retention tests run finishUninstall over prepared records against a served test controller,
 * and the last test switches captured errors between calls to walk through each refusal.
 */
#include "cli/uninstall_steps.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/commit_journal.h"
#include "agent/startover.h"
#include "base/context.h"
#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "sim/subprocess.h"
#include "strictjson/record.h"
#include "testing/controller/served.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/fake_root.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Context kCtx = base::Context::Background();

// The enrolled fixture with the controller origin a stored record needs.
core::Capsule Stored() {
  core::Capsule record = testing::EnrolledCapsule();
  record.origin = "https://controller.test";
  return record;
}

// ---- The website filter.

TEST(RemoveMacFilter, OnlyTheRemoveStepFails) {
  const base::Error removeFailed = base::New("website filter still saved");
  const struct {
    const char* name;
    base::Error remove, deactivate;
    bool cancelled;  // the caller's context ends during the remove step
    bool deactivated;
    // Expected message of the Result's error, empty on success; kept is compared only when there
    // is no error.
    std::string err;
    bool kept;
  } cases[] = {
      {"both steps", {}, {}, false, true, "", false},
      {"the remove step fails", removeFailed, {}, false, false, "website filter still saved", false},
      {"the caller stops", {}, {}, true, false, "context canceled", false},
      {"the deactivation fails", {}, base::New("network-deactivate exited with status 1"), false, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(kCtx);
    bool deactivated = false;
    const base::Result<bool> kept = removeMacFilter(
        ctx,
        [&](const base::Context&) {
          // Cancels while still returning success, so the third row can fail only through the
          // context test between the two steps, which yields "context canceled".
          if (c.cancelled) cancel();
          return c.remove;
        },
        [&](const base::Context&) {
          deactivated = true;
          return c.deactivate;
        });
    EXPECT_EQ(deactivated, c.deactivated);
    EXPECT_EQ(kept.ok() ? "" : kept.error().Message(), c.err);
    if (kept.ok()) {
      EXPECT_EQ(*kept, c.kept);
    }
  }
}

// The uninstall command's two steps over recorded system operations; the status socket is taken,
// so no temporary server runs.
struct Filter {
  // The defaults describe an undisturbed run: nothing active, no save pending, no error. Each test
  // changes only the fields it is about.
  base::Result<int> extension = macos::kExtensionAbsent;
  base::Result<bool> saved = true;
  macagent::websiteRemoval removal;
  base::Error deactivation;
  bool reactivatable = false;
  // Names of the operations in the order they were called; verifyWebsiteRemoval also notes its
  // directory, as in "verify /s".
  std::vector<std::string> calls;
  // Time left on the remove step's context, taken when the extension's state is read.
  std::optional<base::nanoseconds> removeRemaining;

  // The functions point back at this object and read its fields when called. The object must
  // therefore outlive the returned set, and a field changed between two runs takes effect in the
  // next one.
  MacRemovalOps ops() {
    MacRemovalOps o;
    o.extensionState = [this](const base::Context& ctx) {
      calls.emplace_back("extension");
      removeRemaining = ctx.Remaining();
      return extension;
    };
    o.configurationSaved = [this](const base::Context&) {
      calls.emplace_back("saved");
      return saved;
    };
    o.verifyWebsiteRemoval = [this](const base::Context&, const std::string& directory) {
      calls.push_back("verify " + directory);
      return removal;
    };
    o.statusServer = [this](std::string_view, localcontrol::Handler)
        -> base::Result<std::unique_ptr<localcontrol::Server>> {
      calls.emplace_back("serve");
      // Any error here sends deactivateMacNetworkExtension down its path without a server, so
      // "deactivate" must still follow "serve" in calls.
      return base::New("the daemon serves it");
    };
    o.deactivateExtension = [this](const base::Context&) -> std::pair<macos::RestoreExtension, base::Error> {
      calls.emplace_back("deactivate");
      macos::RestoreExtension restore;
      // An empty restore stands for a run that found nothing active to put back.
      if (reactivatable) restore = [](const base::Context&) { return base::Error(); };
      return {restore, deactivation};
    };
    return o;
  }
};

TEST(UninstallMacFilter, WhenThePermissionPromptMayStillBeOpen) {
  const base::Error unreadable = base::New("macos_native_unavailable");
  const struct {
    const char* name;
    base::Result<int> extension;
    base::Result<bool> saved;
    bool savePending;
    bool promptOpen;
    bool savedRead;
  } cases[] = {
      {"never activated", macos::kExtensionAbsent, true, false, false, false},
      {"never activated, a save pending", macos::kExtensionAbsent, true, true, true, false},
      {"present, not active", macos::kExtensionPresent, false, false, false, false},
      {"active and saved", macos::kExtensionActive, true, false, false, true},
      {"active and saved, a save pending", macos::kExtensionActive, true, true, true, true},
      {"active, nothing saved", macos::kExtensionActive, false, false, true, true},
      {"active, the configuration unreadable", macos::kExtensionActive, unreadable, false, true, true},
      {"the extension unreadable", unreadable, true, false, true, false},
  };
  // In "active, nothing saved" the read succeeds with false, so asking becomes true and the prompt
  // counts as open. In "present, not active" saved is false as well, but it is never read and the
  // prompt counts as closed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Filter f;
    f.extension = c.extension;
    f.saved = c.saved;
    f.removal.savePending = c.savePending;
    const base::Result<macFilterOutcome> got = uninstallMacFilter(kCtx, "/s", f.ops());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->promptOpen, c.promptOpen);
    EXPECT_FALSE(got->kept);
    // The configuration read is the only optional call. For "active and saved" the list becomes
    // extension, saved, verify /s, serve, deactivate; for the absent rows "saved" drops out.
    std::vector<std::string> want = {"extension"};
    if (c.savedRead) want.emplace_back("saved");
    want.insert(want.end(), {"verify /s", "serve", "deactivate"});
    EXPECT_EQ(f.calls, want);
  }
}

TEST(UninstallMacFilter, TheRemoveStepHasThreeMinutes) {
  Filter f;
  ASSERT_TRUE(uninstallMacFilter(kCtx, "/s", f.ops()).ok());
  ASSERT_TRUE(f.removeRemaining);
  // kCtx is a background context, so the deadline seen here comes from kFilterRemovalLimit. Some
  // time has passed before it is read, hence at most three minutes rather than exactly three; the
  // lower bound catches a limit that was made shorter.
  EXPECT_LE(*f.removeRemaining, std::chrono::minutes(3));
  EXPECT_GT(*f.removeRemaining, std::chrono::minutes(2));
}

TEST(UninstallMacFilter, AFailedRemovalStopsBeforeTheDeactivation) {
  Filter f;
  f.extension = macos::kExtensionActive;
  // The error comes from the last call of the remove step, so all its reads are expected in calls,
  // but neither "serve" nor "deactivate".
  f.removal.err = base::New("cleanup_pending");
  const base::Result<macFilterOutcome> got = uninstallMacFilter(kCtx, "/s", f.ops());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "cleanup_pending");
  EXPECT_THAT(f.calls, ElementsAre("extension", "saved", "verify /s"));

  auto [ctx, cancel] = base::WithCancel(kCtx);
  // Cancelled before the run starts. The fakes ignore their context, so the remove step still
  // makes its three calls and succeeds; the run then fails on the context alone.
  cancel();
  f.calls.clear();
  f.removal.err = {};
  EXPECT_FALSE(uninstallMacFilter(ctx, "/s", f.ops()).ok());
  EXPECT_THAT(f.calls, ElementsAre("extension", "saved", "verify /s")) << "no deactivation after the caller stopped";
}

TEST(UninstallMacFilter, AFailedDeactivationKeepsTheFilterAndItsReactivation) {
  Filter f;
  f.extension = macos::kExtensionActive;
  f.reactivatable = true;
  f.deactivation = base::New("network-deactivate exited with status 1");
  // A failed request is no failure of the whole run: the Result is ok, kept tells of the failure,
  // and the restore function survives beside it.
  base::Result<macFilterOutcome> got = uninstallMacFilter(kCtx, "/s", f.ops());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->kept);
  EXPECT_TRUE(got->reactivate) << "the rollback may still need it";

  f.deactivation = {};
  got = uninstallMacFilter(kCtx, "/s", f.ops());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->kept);
  EXPECT_TRUE(got->reactivate);

  f.reactivatable = false;
  got = uninstallMacFilter(kCtx, "/s", f.ops());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->reactivate) << "nothing was active";
}

TEST(MacNetworkRemovalStatus, CompletedOnlyForAnAuthorisedActor) {
  std::vector<std::string> asked;
  MacRemovalOps ops;
  // Grants root alone and notes who was asked, so the test also shows that the actor string
  // arrives unchanged.
  ops.removalAuthorized = [&](std::string_view actor) {
    asked.emplace_back(actor);
    return actor == "uid:0";
  };
  const localcontrol::Response yes = macNetworkRemovalStatus("uid:0", ops);
  EXPECT_EQ(yes.status, "completed");
  EXPECT_EQ(yes.code, "");
  EXPECT_TRUE(yes.data.text.empty());
  const localcontrol::Response no = macNetworkRemovalStatus("uid:501", ops);
  EXPECT_EQ(no.status, "failed");
  EXPECT_EQ(no.code, "uninstall_required");
  EXPECT_TRUE(no.data.text.empty());
  EXPECT_THAT(asked, ElementsAre("uid:0", "uid:501"));
}

// ---- The temporary status server.

// The network-removal lease held by another process, as an uninstallation in progress holds it. A
// forked child takes it and waits; only async-signal-safe calls run in the child.
class LeaseHolder {
 public:
  // Each early return leaves held_ false, which the test using this class reports as "no lease"
  // instead of asking its questions.
  LeaseHolder() {
    // The descriptor is opened before the fork and inherited, but the child must do the locking.
    // Record locks belong to a process and never conflict with that same process, so a lease taken
    // by the parent would not look like somebody else's to a check made there.
    auto fd = macos::openNetworkRemovalLock(true);
    if (!fd.ok()) return;
    int ready[2], hold[2];
    // Close-on-exec keeps the pipe ends out of programs started while the lease is held. A stray
    // copy of the write end of hold would keep the child waiting after the destructor closed its
    // own.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The child first closes its copy of the write end of hold; otherwise its read below would
    // never see the end of the pipe and it would never exit.
    if (pid_ == 0) {
      ::close(hold[1]);
      // Zero start and length, counted from SEEK_SET, make the lease cover the whole file.
      struct ::flock lease {};
      lease.l_type = F_WRLCK;
      lease.l_whence = SEEK_SET;
      // F_SETLK does not wait: if another process has the lease, the child reports '0' at once and
      // held_ stays false.
      char c = ::fcntl(fd->get(), F_SETLK, &lease) == 0 ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    // Nothing is ever written to this end. Closing it is the signal that lets the child's read
    // return.
    release_ = hold[1];
    char c = 0;
    // Waits for the child's verdict, so the lease is in place, or known to be refused, before the
    // constructor returns. Should the child die first, the read returns 0 rather than hanging,
    // because the parent has already closed its own write end.
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~LeaseHolder() {
    // Has to come before the wait: the child exits only once this end is closed, so the reverse
    // order would block forever. The lease ends with the child.
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// Fixture whose faked deactivation calls during_, which each test sets to the questions it wants
// asked at that moment. The answers are kept in answers_ for comparison after the call has
// returned.
class TemporaryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so without root or the two accounts
    // these tests are reported as skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "the removal lease and other uids need root";
    for (const char* name : {"tvmtest1", "tvmtest2"}) {
      if (!testing::TestAccount(name)) GTEST_SKIP() << name << " is missing";
    }
    fs::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    fs::create_directories(root_.Path("/private/var/run"));
    ops_.deactivateExtension = [this](const base::Context&) -> std::pair<macos::RestoreExtension, base::Error> {
      // Runs on the thread that called deactivateMacNetworkExtension, while the temporary server
      // answers on its own task. If both shared one thread, the questions would wait for an answer
      // that could not come.
      answers_ = during_();
      // A recognisable error, so that the test can tell the request's own outcome from one made up
      // by the server's start or stop.
      return {nullptr, base::New("deactivation requested")};
    };
  }

  // The line of one request for operation.
  static std::string Line(std::string_view operation) {
    auto request = localcontrol::newRequest(operation);
    return request.ok() ? strictjson::Marshal(*request) : std::string();
  }

  // "status code" of operation asked on the status socket: in process as root, else by the test
  // peer as uid.
  std::string Ask(std::string_view operation, uid_t uid = 0) {
    if (uid == 0) {
      auto request = localcontrol::newRequest(operation);
      if (!request.ok()) return request.error().Message();
      auto r = localcontrol::exchange(kCtx, *request, [this](const base::Context& ctx) {
        return localcontrol::dialStatus(ctx, state_);
      });
      // A completed answer has an empty code and so reads "completed " with a trailing space,
      // which the expectations spell out. A transport error appears as its bare message.
      return r.ok() ? r->status + " " + r->code : r.error().Message();
    }
    sim::Command c;
    c.path = TAVMIN_TESTPEER;
    c.args = {"ask", *localcontrol::statusEndpoint(state_), Line(operation)};
    // The peer runs as a separate process under this uid because the server judges the actor
    // behind the connection; asking in process would make each question come from root.
    c.uid = uid;
    c.gid = uid;
    auto out = sim::Run(kCtx, c);
    if (!out.ok()) return out.error().Message();
    localcontrol::Response r;
    std::string line = out->out;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // UnmarshalRecord returns an error, so true means the line was not a valid response; the raw
    // output is then returned to show up in the failed expectation.
    if (strictjson::UnmarshalRecord(line, r)) return "unreadable: " + out->out;
    return r.status + " " + r.code;
  }

  testing::FakeRoot root_;
  testing::TempDir dir_;
  // Initialised from dir_, which must therefore stay declared above it.
  std::string state_ = dir_.Join("s");
  MacRemovalOps ops_;
  std::function<std::vector<std::string>()> during_;
  std::vector<std::string> answers_;
};

TEST_F(TemporaryServer, AnswersTheRemovalQuestionWhileTheDeactivationRuns) {
  // removalAuthorized stays unset in ops_, so the system's own rule decides. With 4501 owning the
  // console, root and 4501 get "completed ", while 4502 is refused.
  root_.SetConsoleOwner(4501);
  during_ = [this] {
    // Held only for this callback: the answers are collected before the destructor lets the lease
    // go. The second deactivation below therefore runs without one.
    LeaseHolder lease;
    if (!lease.held()) return std::vector<std::string>{"no lease"};
    return std::vector<std::string>{Ask("network_deactivation_status"), Ask("network_deactivation_status", 4501),
                                    Ask("network_deactivation_status", 4502), Ask("status")};
  };
  auto [restore, err] = deactivateMacNetworkExtension(kCtx, state_, ops_);
  EXPECT_EQ(err.Message(), "deactivation requested") << "the request's own outcome";
  EXPECT_THAT(answers_, ElementsAre("completed ", "completed ", "failed uninstall_required",
                                    "failed unsupported_capability"));
  // Gone once the call returned: its task has ended and the socket is released.
  EXPECT_FALSE(localcontrol::dialStatus(kCtx, state_).ok());
  // A second server on the same directory can start only if the first has really given up the
  // socket, which a failed dial alone would not prove.
  auto again = localcontrol::NewStatusServer(state_, [](const base::Context&, const localcontrol::Actor&,
                                                        const localcontrol::Request&) { return localcontrol::Failed("x"); });
  EXPECT_TRUE(again.ok()) << again.error().Message();

  // Without a removal under way nobody may confirm.
  (*again)->Close();
  // The same root question as before, now without a lease: being root is not enough when no
  // removal is under way.
  during_ = [this] { return std::vector<std::string>{Ask("network_deactivation_status")}; };
  (void)deactivateMacNetworkExtension(kCtx, state_, ops_);
  EXPECT_THAT(answers_, ElementsAre("failed uninstall_required"));
}

TEST_F(TemporaryServer, ATakenSocketIsLeftToItsServer) {
  // The daemon still serves the status socket and answers the question itself.
  auto daemon = localcontrol::NewStatusServer(
      state_, [](const base::Context&, const localcontrol::Actor&, const localcontrol::Request&) {
        // A code that macNetworkRemovalStatus never returns, so "failed daemon" proves which
        // server gave the answer.
        return localcontrol::Failed("daemon");
      });
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::jthread serving([&] { (void)(*daemon)->Run(ctx); });
  during_ = [this] { return std::vector<std::string>{Ask("network_deactivation_status")}; };
  (void)deactivateMacNetworkExtension(kCtx, state_, ops_);
  EXPECT_THAT(answers_, ElementsAre("failed daemon"));
  // Run returns when its context ends, so the cancellation has to precede the join.
  cancel();
  serving.join();
  (*daemon)->Close();
}

// ---- The state after an uninstallation.

enum class Shape { kRemoved, kRemovedAt, kUnreported, kReported, kNoEnrollment, kUnavailable, kMissing };

// One state directory with its own controller and clock. An erasure consumes the directory and
// reports add up at the controller, so the table builds a new one for each combination.
struct Retained {
  Retained() {
    // The credential is dated by the real clock, from an hour ago to 89 days ahead, independently
    // of the fixed time that the fake clock gives finishUninstall.
    const base::Time now = base::SystemClock().Now();
    credential = served.pki.ReadyCredential(now.Add(-std::chrono::hours(1)), now.Add(std::chrono::hours(24 * 89)));
  }

  // A state directory of shape; its repository when the shape has one.
  std::unique_ptr<agent::CoreRepository> Make(Shape shape) {
    // All shapes start as the same enrolled and paired record, and at most one condition is
    // changed, so a differing result can be traced to it. kUnreported is that record unchanged.
    core::Capsule record = testing::EnrolledCapsule();
    served.Pair(record, credential);
    switch (shape) {
      case Shape::kRemoved:
        record.enrollment_removed = true;
        record.recovery_code = "enrollment_removed";
        break;
      case Shape::kRemovedAt:
        record.removed_at = testing::At("2026-11-20T09:00:00Z");
        break;
      case Shape::kUnreported:
        break;
      case Shape::kReported:
        record.uninstall_reported = true;
        break;
      case Shape::kNoEnrollment:
        record.enrollment.enrollment_id.clear();
        break;
      case Shape::kUnavailable:
      case Shape::kMissing:
        break;
    }
    // Returns before anything is written, so the directory does not exist at all, unlike the
    // unavailable shape below.
    if (shape == Shape::kMissing) return nullptr;
    base::Error err = agent::InitializeCore(state, record);
    EXPECT_FALSE(err) << err.Message();
    // A complete state is created first and then loses its record, leaving a directory that exists
    // but cannot be opened as a repository.
    if (shape == Shape::kUnavailable) {
      fs::remove(state + "/capsule.json");
      return nullptr;
    }
    auto repo = agent::OpenCore(state);
    EXPECT_TRUE(repo.ok()) << repo.error().Message();
    return repo.ok() ? std::move(*repo) : nullptr;
  }

  // Counts the sync requests received by the test controller, which is how a report of the erasure
  // becomes visible.
  size_t Reports() const { return served.controller.RequestsTo("/agent/sync").size(); }

  testing::ServedController served;
  testing::TestCredential credential;
  testing::TempDir dir;
  std::string state = dir.Join("s");
  testing::FakeClock clock{testing::At("2026-11-20T09:31:00Z"), std::chrono::seconds(1000)};
};

TEST(FinishUninstall, RetentionTable) {
  const struct {
    const char* name;
    Shape shape;
    bool keep, byDefault, purge;  // erased under each retention
  } cases[] = {
      {"the controller removed the enrollment", Shape::kRemoved, false, true, true},
      {"removed_at", Shape::kRemovedAt, false, true, true},
      {"enrolled, not reported", Shape::kUnreported, false, false, false},
      {"reported", Shape::kReported, false, false, true},
      {"no enrollment id", Shape::kNoEnrollment, false, false, true},
      {"no repository, unavailable", Shape::kUnavailable, false, false, true},
      {"no repository, missing", Shape::kMissing, false, false, false},
  };
  // Seven shapes under three retentions make 21 runs. kReported, for example, survives kKeep and
  // kDefault and is erased by kPurge, the one combination that also sends a report.
  for (const auto& c : cases) {
    for (const auto& [retention, want] : {std::pair{stateRetention::kKeep, c.keep},
                                          std::pair{stateRetention::kDefault, c.byDefault},
                                          std::pair{stateRetention::kPurge, c.purge}}) {
      SCOPED_TRACE(std::string(c.name) + " / retention " + std::to_string(static_cast<int>(retention)));
      Retained r;
      ASSERT_FALSE(r.served.started) << r.served.started.Message();
      std::unique_ptr<agent::CoreRepository> repo = r.Make(c.shape);
      int unlocked = 0;
      const base::Result<bool> erased =
          finishUninstall(kCtx, r.state, repo.get(), [&] { ++unlocked; }, retention, r.clock);
      ASSERT_TRUE(erased.ok()) << erased.error().Message();
      EXPECT_EQ(*erased, want);
      // The directory should remain exactly when it was there to begin with and no erasure was
      // expected; the missing shape has none in any case.
      EXPECT_EQ(fs::exists(r.state), c.shape != Shape::kMissing && !want);
      // The callback belongs to the path without a repository. With an open one it must not be
      // called, even when the state is erased.
      EXPECT_EQ(unlocked, repo == nullptr && want ? 1 : 0) << "the lock goes before a directory without a record";
      if (c.shape == Shape::kRemoved && retention != stateRetention::kKeep) {
        // The repository still answers with its last record after the erasure, which makes the
        // preceding reset observable: removed_at carries the clock's time and the enrollment id is
        // gone.
        const core::Capsule last = repo->Snapshot();
        EXPECT_TRUE(last.removed_at.Equal(r.clock.Now())) << "the enrollment was reset before the erasure";
        EXPECT_TRUE(last.enrollment.enrollment_id.empty());
      }
      // The controller hears of the erasure only when it happened and it knew of the uninstallation.
      EXPECT_EQ(r.Reports(), c.shape == Shape::kReported && want ? 1u : 0u);
    }
  }
}

TEST(FinishUninstall, AFailedDiscardComesFirst) {
  Retained r;
  ASSERT_FALSE(r.served.started) << r.served.started.Message();
  std::unique_ptr<agent::CoreRepository> repo = r.Make(Shape::kReported);
  ASSERT_TRUE(repo);
  // A staged replacement that another run still holds cannot be discarded.
  ASSERT_FALSE(agent::PrepareReplacement(r.state, Stored()));
  // Opening the staged state takes its lock, so the discard inside finishUninstall fails with
  // ErrLocked before anything else happens.
  auto staged = agent::OpenCore(agent::ReplacementDirectory(r.state));
  ASSERT_TRUE(staged.ok()) << staged.error().Message();

  int unlocked = 0;
  const base::Result<bool> erased =
      finishUninstall(kCtx, r.state, repo.get(), [&] { ++unlocked; }, stateRetention::kPurge, r.clock);
  ASSERT_FALSE(erased.ok());
  EXPECT_TRUE(base::Is(erased.error(), store::ErrLocked)) << erased.error().Message();
  // kReported with kPurge would normally erase everything. That the record, the lock and the
  // report count are untouched shows that the discard runs ahead of them all.
  EXPECT_TRUE(fs::exists(r.state + "/capsule.json"));
  EXPECT_EQ(unlocked, 0);
  EXPECT_EQ(r.Reports(), 0u);
  EXPECT_FALSE(repo->Commit(kCtx, [](core::Capsule&) { return base::Error(); })) << "still open and usable";

  (*staged)->Close();
  // The same call succeeds once the staged state is closed, so a failed discard leaves nothing
  // behind that prevents another attempt.
  const base::Result<bool> again =
      finishUninstall(kCtx, r.state, repo.get(), [&] { ++unlocked; }, stateRetention::kPurge, r.clock);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(*again);
  EXPECT_FALSE(fs::exists(agent::ReplacementDirectory(r.state)));
}

// ---- Verified cleanup.

TEST(CoreNativeCleanupVerified, OnlyTheInstalledStateWithAVerifiedCleanup) {
  testing::TempDir dir;
  const std::string installed = dir.Join("s");
  ASSERT_FALSE(agent::InitializeCore(installed, Stored()));
  // Captured by reference and changed between calls to steer the fakes; an empty error means
  // success.
  base::Error privileged, verify;
  std::vector<std::string> verified;
  MacRemovalOps ops;
  ops.installed = installed;
  ops.privilegedInstall = [&] { return privileged; };
  ops.corePlatform = [](core::Repository&) { return std::make_shared<testing::FakePlatform>(); };
  ops.verifyCleanup = [&](const base::Context&, core::Repository& repo, std::shared_ptr<core::Platform> platform,
                          const std::string& directory) {
    // The suffix would make the comparison fail if the check were ever called without a platform.
    verified.push_back(directory + (platform ? "" : " without a platform"));
    // The fixture's enrollment id shows that the repository passed in is the opened installed
    // state and not an empty one.
    EXPECT_FALSE(repo.Snapshot().enrollment.enrollment_id.empty());
    return verify;
  };
  // Closed after every call: the state can be locked again.
  const auto unlocked = [&] {
    // Opening fails while somebody holds the state's lock, so success here means the function
    // under test closed its repository.
    auto again = agent::OpenCore(installed);
    if (!again.ok()) return false;
    (*again)->Close();
    return true;
  };

  EXPECT_TRUE(coreNativeCleanupVerified(kCtx, installed, ops));
  EXPECT_TRUE(unlocked());
  // "/./" names the same directory, so the check passes. The recorded path is still the plain one,
  // because the function opens and verifies ops.installed rather than its argument.
  EXPECT_TRUE(coreNativeCleanupVerified(kCtx, installed + "/./", ops)) << "compared after cleaning";
  EXPECT_THAT(verified, ElementsAre(installed, installed));
  verified.clear();

  EXPECT_FALSE(coreNativeCleanupVerified(kCtx, dir.Join("other"), ops));
  privileged = base::New("privileged_install_required");
  EXPECT_FALSE(coreNativeCleanupVerified(kCtx, installed, ops));
  privileged = {};
  {
    // Holds the state's lock for this block only; leaving it releases the repository, so the later
    // calls can open the state again.
    auto held = agent::OpenCore(installed);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(coreNativeCleanupVerified(kCtx, installed, ops)) << "the state is locked elsewhere";
  }
  // None of the three refusals, for the wrong directory, the gate or the lock, got as far as the
  // cleanup check.
  EXPECT_THAT(verified, IsEmpty());

  verify = base::New("cleanup_pending");
  // Here the check itself runs and reports an error. The result is false, yet the state must be
  // closed just as after a success.
  EXPECT_FALSE(coreNativeCleanupVerified(kCtx, installed, ops));
  EXPECT_TRUE(unlocked());
  EXPECT_THAT(verified, ElementsAre(installed));

  verify = {};
  MacRemovalOps unbound = ops;
  // macRemovalDefaults does not fill this member, so the function refuses before it opens the
  // state.
  unbound.corePlatform = nullptr;
  EXPECT_FALSE(coreNativeCleanupVerified(kCtx, installed, unbound)) << "no platform bound";

  // Bound into the hooks over the invocation's platform and gate.
  CliHooks hooks;
  hooks.corePlatform = ops.corePlatform;
  hooks.privilegedInstall = [] { return base::New("privileged_install_required"); };
  // With these two members cleared, binding must take both from the hooks; the directory and the
  // faked cleanup check stay as they were.
  MacRemovalOps bound = ops;
  bound.corePlatform = nullptr;
  bound.privilegedInstall = nullptr;
  bindMacRemoval(hooks, bound);
  EXPECT_FALSE(hooks.coreNativeCleanupVerified(kCtx, installed));
  hooks.privilegedInstall = [] { return base::Error(); };
  // Replacing the hook alone would change nothing, since the first binding holds its own copy of
  // the refusing gate; it takes a second bind to pick up the new one.
  bindMacRemoval(hooks, bound);
  EXPECT_TRUE(hooks.coreNativeCleanupVerified(kCtx, installed));
  EXPECT_TRUE(unlocked());
}

}  // namespace
}  // namespace tavmin::cli
