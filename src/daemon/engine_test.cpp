/*
 * Runs the whole engine task against a real state directory in a temporary folder, while the
 * channels, the platform, the controller and the clock are doubles. The Engine fixture binds those
 * doubles into the hooks and openers that runCore takes, and each double records its events in one
 * shared Recorder. A test prepares the state and the hooks first, then starts runCore on its own
 * thread, waits until the engine loop runs, and ends it through the context or the scripted
 * controller. It then checks the exit code, the one JSON result, the log lines, the recorded order
 * of events and whether the state lock is free. Smaller tests call sessionUID, serviceFailureClass
 * and finishHandedOffCommit directly.
 */
#include "daemon/engine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "agent/commit_journal.h"
#include "agent/repository.h"
#include "agent/startover.h"
#include "base/chan.h"
#include "base/unique_fd.h"
#include "daemon/channel_doubles.h"
#include "daemon/channels.h"
#include "failure/failure.h"
#include "store/store.h"
#include "strictjson/reader.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace tavmin::daemon {
namespace {

using std::chrono::seconds;
namespace sj = strictjson;

// The uid here is the number the session tests expect to reach the listener, so changing it means
// changing their expected values too.
constexpr char kIdentity[] = R"({"platform":"macos","uid":4501,"record_name":"robin"})";
using doubles::AwaitEnd;
using doubles::FakeServer;
using doubles::FakeSession;
using doubles::kPatience;
using doubles::Recorder;
using doubles::WaitFor;

// Stands in for the self-updater. Run parks until its context ends and then records "ran updater",
// which lets a test compare that moment with the closing of the channels.
class FakeUpdater final : public coreUpdater {
 public:
  explicit FakeUpdater(Recorder& rec) : rec_(rec) {}
  base::Error Run(const base::Context& ctx) override {
    rec_.Add("run updater");
    AwaitEnd(ctx);
    rec_.Add("ran updater");
    return ctx.Err();
  }
  void UpdateRequired() override { rec_.Add("update required"); }
  bool Installing() override { return installing; }
  sj::Value Status() override { return sj::Value::MakeObject({{"state", sj::Value::String("current")}}); }

  // Atomic because the test thread sets it while the engine's threads may read it through the
  // callback given to SetInstalling.
  std::atomic<bool> installing = false;

 private:
  Recorder& rec_;
};

// The state that takes runOnce past the choice of mode: it has an enrollment id and no removal
// mark. Most other states in these tests are made by changing one field of it.
core::Capsule Enrolled() {
  core::Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.origin = "https://controller.test";
  s.selected_login = "robin";
  s.selected_identity.text = kIdentity;
  return s;
}

// Without an enrollment id runOnce does not build an engine. It then looks at removed_at: zero
// means not set up, any other time means a removed device.
core::Capsule Unenrolled() {
  core::Capsule s = Enrolled();
  s.enrollment = core::UnpairedEnrollment();
  s.selected_login.clear();
  s.selected_identity.text.clear();
  return s;
}

// The engine's repository with a failure a test injects into every later commit.
class FailingCommits final : public core::Repository {
 public:
  explicit FailingCommits(core::Repository& inner) : inner_(inner) {}
  base::Error Commit(const base::Context& ctx, const core::Change& change) override {
    {
      // The lock covers only the look at err_ and is released before the inner commit, so a slow
      // write does not hold up the test thread in Fail.
      std::lock_guard lock(mu_);
      if (err_) return err_;
    }
    return inner_.Commit(ctx, change);
  }
  // Reads keep passing through after Fail, so the engine still sees its state and only its writes
  // meet the error.
  core::Capsule Snapshot() const override { return inner_.Snapshot(); }
  // Called from the test thread while the engine commits on its own. The error stays set, so each
  // later commit returns it.
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }

 private:
  core::Repository& inner_;
  mutable std::mutex mu_;
  base::Error err_;
};

// One engine task over a real state directory, with fake channels, the fake platform through the
// platform hook, a scripted controller and a fake clock.
struct Engine {
  // A test that failed half way still ends its engine task before the rest goes.
  ~Engine() { cancel(); }
  Engine() {
    // The engine loop, the finisher and other threads of the run may log at the same time, so the
    // lines are collected under log_mu.
    cli_hooks.unifiedLog = [this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
      return base::Error();
    };
    // runOnce asks for a platform only after it has settled on the engine mode, which is why the
    // state seen here must already carry the enrollment.
    cli_hooks.newCorePlatform = [this](const base::Context&, core::Repository& repo, std::string_view directory)
        -> base::Result<std::pair<std::shared_ptr<core::Platform>, std::function<void()>>> {
      rec.Add("new platform");
      EXPECT_EQ(directory, dir);
      EXPECT_EQ(repo.Snapshot().enrollment.enrollment_id, Enrolled().enrollment.enrollment_id);
      // A failure hands no close function over, so a run that ends here records "new platform"
      // without a "close platform".
      if (platform_error) return platform_error;
      // The second half of the pair is the close function. engineRun empties its copy before
      // calling it, so the event shows up once even when the removal path closes the platform
      // before the destructor does.
      return std::pair<std::shared_ptr<core::Platform>, std::function<void()>>(platform,
                                                                               [this] { rec.Add("close platform"); });
    };
    c.o.json = true;
    c.o.out = out;
    c.o.err = err;
    c.o.clock = &clock;
    c.hooks = &cli_hooks;
    c.state = dir;

    hooks.clock = &clock;
    // Given explicitly so that runCore does not ask cli::installedStateDirectory() and a setup on
    // the test machine stays out of the run. Tests of the installed daemon's steps put dir here.
    hooks.installed = std::string();
    hooks.newRuntime = [this](core::Repository& repo, core::Platform& p, base::Clock& clk)
        -> base::Result<std::unique_ptr<core::Runtime>> {
      rec.Add("new runtime");
      if (runtime_error) return runtime_error;
      core::Repository* engine_repo = &repo;
      // Read when the runtime is built, so a test has to set fail_commits before Start. Setting it
      // later leaves failing null.
      if (fail_commits) {
        failing = std::make_unique<FailingCommits>(repo);
        engine_repo = failing.get();
      }
      auto rt = core::NewRuntime(*engine_repo, p, clk);
      if (rt.ok()) {
        // A borrowed pointer: the engine run owns the runtime and destroys it before runCore
        // returns, so tests use it only while the engine runs.
        runtime = rt->get();
        (*rt)->Controller = [this](const base::Context& ctx) { return Controller(ctx); };
      }
      return rt;
    };

    openers.listenSession = [this](const core::Capsule& state,
                                   macos::SessionServe serve) -> base::Result<std::unique_ptr<macos::Closer>> {
      rec.Add("open session");
      if (session_error) return session_error;
      EXPECT_EQ(state.selected_identity.text, kIdentity);
      auto s = std::make_unique<FakeSession>(rec, std::move(serve));
      // Also borrowed. The run owns the session and destroys it when it closes the channel, so
      // Connect is for a running engine only.
      session = s.get();
      return std::unique_ptr<macos::Closer>(std::move(s));
    };
    openers.listenStatus = [this](std::string_view directory,
                                  localcontrol::Handler handler) -> base::Result<std::unique_ptr<coreStatusServer>> {
      rec.Add("open local");
      EXPECT_EQ(directory, dir);
      if (local_error) return local_error;
      // Kept so that a test can ask the daemon directly, without a socket. The handler works on
      // raw pointers to parts of the run, so it may be called only between AwaitRunning and the
      // end of the run.
      local_handler = std::move(handler);
      return std::unique_ptr<coreStatusServer>(std::make_unique<FakeServer>(rec, "local"));
    };
    openers.listenPublic = [this](std::string_view directory,
                                  localcontrol::Handler handler) -> base::Result<std::unique_ptr<coreStatusServer>> {
      rec.Add("open public");
      EXPECT_EQ(directory, dir);
      if (public_error) return public_error;
      public_handler = std::move(handler);
      return std::unique_ptr<coreStatusServer>(std::make_unique<FakeServer>(rec, "public"));
    };
  }

  // Creates the state directory with its record. The assertion leaves only this function when it
  // fails; the calling test goes on with the failure recorded.
  void Initialize(const core::Capsule& state) {
    base::Error e = agent::InitializeCore(dir, state);
    ASSERT_FALSE(e) << e.Message();
  }

  // The engine loop's controller task: it runs until its context ends or the test ends it.
  base::Error Controller(const base::Context& ctx) {
    // By the time this is recorded the platform, the runtime and all three channels exist, because
    // runOnce starts the loop last.
    rec.Add("controller");
    (void)started.TrySend(1);
    // Receiving fails when the run's context ends first, which is the ordinary stop. A value from
    // the test carries the error the controller ends with, such as ErrEnrollmentRemoved.
    base::Result<End> end = controller_end.Receive(ctx);
    if (!end.ok()) return ctx.Err();
    return end->err;
  }

  // Starts runCore on a task of its own.
  void Start() {
    // Hooks, openers and the state must be ready before this call, since the task reads them from
    // its own thread without a lock.
    std::tie(task_ctx, cancel) = base::WithCancel(base::Context::Background());
    result = std::async(std::launch::async, [this] { return runCore(c, task_ctx, openers, hooks); });
  }
  // Waits until the engine loop runs.
  void AwaitRunning() {
    // The message on started comes after the openers have run, so once it is received the test may
    // read runtime, session, failing and the two handlers that the engine's thread stored.
    auto [waiting, stop] = base::WithTimeout(base::Context::Background(), kPatience);
    ASSERT_TRUE(started.Receive(waiting).ok()) << "the engine loop never started";
    stop();
  }
  int Finish() {
    // A future yields its value once, so a test calls Finish, Stop or Run one time for each Start.
    if (result.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "runCore did not return";
      // Failing the test normally would hang: a future made by std::async waits in its destructor
      // for the task, and this task has just shown that it does not end.
      std::abort();
    }
    return result.get();
  }
  // Ending the task's context is how a daemon is stopped, so an engine that was running is
  // expected to return 0 with a completed result.
  int Stop() {
    cancel();
    return Finish();
  }
  // For runs that end by themselves, such as another mode or a failure to build. With an engine
  // that reaches its loop this would wait out kPatience and abort.
  int Run() {
    Start();
    return Finish();
  }

  // The one result written, as JSON.
  sj::Value Result() const {
    // Output that does not decode fails the test here and gives an empty value, so the lookups
    // that follow have something to work on.
    auto v = sj::Decode(out->text());
    EXPECT_TRUE(v.ok()) << out->text();
    return v.ok() ? *v : sj::Value();
  }
  // A member that is absent and one that is not a string both come back empty. The rows for
  // "unchanged" rely on it: that result has no code, and the expected code is empty.
  std::string Member(std::string_view key) const {
    sj::Value r = Result();
    const sj::Value* m = r.Find(key);
    return m != nullptr && m->is_string() ? m->text() : std::string();
  }
  // Returns a copy, so callers can go through the lines while the engine's threads add more.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu);
    return log;
  }
  // Both texts must be on the same line. They are compared with the raw JSON, so a message with
  // characters that JSON escapes would not be found.
  bool Logged(std::string_view message, std::string_view event) {
    for (const std::string& line : Log()) {
      if (line.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos &&
          line.find("\"event\":\"" + std::string(event) + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Whether the state lock is free again.
  bool Unlocked() {
    // Finds out by taking the lock and giving it straight back. Any error counts as locked, and
    // the check also works from inside a hook, where the engine in this same process holds the
    // lock.
    base::Result<store::Release> lock = agent::LockState(dir);
    if (!lock.ok()) return false;
    (*lock)();
    return true;
  }

  testing::TempDir temp;
  // Must stay below temp, from which it is initialised. The directory itself does not exist until
  // Initialize or a test creates it.
  const std::string dir = temp.Join("state");
  testing::FakeClock clock;
  Recorder rec;
  // Shared with the run, so its call counts can still be read after the engine has let go of it.
  std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
  std::shared_ptr<cli::StringWriter> out = std::make_shared<cli::StringWriter>();
  std::shared_ptr<cli::StringWriter> err = std::make_shared<cli::StringWriter>();
  cli::CliHooks cli_hooks;
  cli::cli c;
  coreHooks hooks;
  coreOpeners openers;

  // Empty errors mean success. A test sets one of them to make the matching hook or opener fail.
  base::Error platform_error, runtime_error, session_error, local_error, public_error;
  base::Chan<int> started{8};
  // Wraps the error so that the scripted end of the controller cannot be confused with a failure
  // of Receive itself.
  struct End {
    base::Error err;
  };
  // Room for one value lets a test send the end without waiting for the controller to be
  // receiving.
  base::Chan<End> controller_end{1};
  // The runtime commits through failing, which a test may make fail.
  bool fail_commits = false;
  // Owned by the fixture rather than the run, because the runtime keeps a reference to it for as
  // long as it lives.
  std::unique_ptr<FailingCommits> failing;
  core::Runtime* runtime = nullptr;
  FakeSession* session = nullptr;
  localcontrol::Handler local_handler, public_handler;

  base::Context task_ctx;
  base::CancelFunc cancel;
  std::future<int> result;

  std::mutex log_mu;
  std::vector<std::string> log;
};

// ---- Choosing the mode.

TEST(RunCore, ChoosesTheModeFromTheState) {
  // An empty status says that the mode hook takes over and writes its own result, so nothing may
  // appear in the output. An empty called says that no hook may run.
  struct Case {
    const char* name;
    std::function<void(Engine&)> prepare;
    bool bound;  // the mode hooks are bound
    int exit;
    std::string status, code, called;
  };
  const auto removed_enrolled = [](Engine& e) {
    core::Capsule s = Enrolled();
    // The enrollment id stays in place, so this row also shows that runOnce looks at
    // enrollment_removed before the id; the other way round it would build an engine.
    s.enrollment_removed = true;
    e.Initialize(s);
  };
  const auto removed_only = [](Engine& e) {
    core::Capsule s = Unenrolled();
    s.removed_at = testing::At("2026-11-01T10:00:00Z");
    e.Initialize(s);
  };
  // A folder that exists without a record is damage and not a fresh machine, so it must lead to
  // recovery, while the missing folder is reported as not set up.
  const auto no_record = [](Engine& e) { ASSERT_EQ(::mkdir(e.dir.c_str(), 0700), 0); };
  // The exits 7, 5 and 6 are simply what the three bound hooks return, each different so that a
  // match proves which hook ran and that runCore passes its code on unchanged. Unbound modes fail
  // with 1, and "not set up" is a success with 0.
  const Case cases[] = {
      {"missing folder", [](Engine&) {}, true, 0, "unchanged", "", ""},
      {"folder without a record", no_record, true, 7, "", "", "recovery"},
      {"folder without a record, no recovery mode", no_record, false, 1, "failed", "unsupported_capability", ""},
      {"removed with its enrollment", removed_enrolled, true, 5, "", "", "finish removal"},
      {"removed, no finishing", removed_enrolled, false, 1, "failed", "unsupported_capability", ""},
      {"removed device", removed_only, true, 6, "", "", "removed status"},
      {"removed device, not served", removed_only, false, 1, "failed", "unsupported_capability", ""},
      {"neither", [](Engine& e) { e.Initialize(Unenrolled()); }, true, 0, "unchanged", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Engine e;
    tc.prepare(e);
    if (tc.bound) {
      e.hooks.serveCapsuleRecovery = [&](cli::cli&, const base::Context&, std::function<void()> unlock,
                                         const coreOpeners&) {
        e.rec.Add("recovery");
        // Even a failed open hands the lock over, and recovery gets the means to release it. The
        // next check confirms that it is still held at this point.
        EXPECT_TRUE(unlock != nullptr) << "the engine task holds the state lock";
        EXPECT_FALSE(e.Unlocked());
        return std::pair<int, bool>(7, false);
      };
      e.hooks.finishRemoval = [&](cli::cli&, const base::Context&, agent::CoreRepository& repo, const StatusOpener&,
                                  const StatusOpener&) {
        e.rec.Add("finish removal");
        EXPECT_TRUE(repo.Snapshot().enrollment_removed);
        return 5;
      };
      e.hooks.serveRemovedStatus = [&](cli::cli&, const base::Context&, const StatusOpener&, const StatusOpener&,
                                       const core::Capsule& state) {
        e.rec.Add("removed status");
        EXPECT_EQ(state.removed_at, testing::At("2026-11-01T10:00:00Z"));
        return 6;
      };
    }
    EXPECT_EQ(e.Run(), tc.exit);
    if (tc.status.empty()) {
      EXPECT_EQ(e.out->text(), "") << "the mode writes its own result";
    } else {
      EXPECT_EQ(e.Member("status"), tc.status);
      EXPECT_EQ(e.Member("code"), tc.code);
    }
    if (tc.status == "unchanged") {
      EXPECT_EQ(e.Member("message"), "Tavmin is not set up. Run tavmin setup to start the service.");
    }
    // Only the mode ran: no platform, no channel.
    const std::vector<std::string> expected = tc.called.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{tc.called};
    EXPECT_EQ(e.rec.Events(), expected);
    struct ::stat st {};
    // Asking about a machine that was never set up must leave no trace, so the folder may not have
    // been created by the attempt to open it.
    if (std::string(tc.name) == "missing folder") EXPECT_NE(::lstat(e.dir.c_str(), &st), 0) << "nothing created";
    else EXPECT_TRUE(e.Unlocked()) << "the state lock is released on return";
  }
}

// Advances the fake clock in 100 ms steps, each once runCore is parked on it, until done says so
// or limit has passed; the time advanced.
base::nanoseconds DriveClock(Engine& e, base::nanoseconds limit, const std::function<bool()>& done) {
  base::nanoseconds advanced{0};
  while (advanced < limit && !done()) {
    // Waits in real time, at most about four seconds for a step, until the engine has set a timer.
    // Advancing earlier would move the clock before the engine began its wait, and the time
    // counted would be wrong.
    for (int i = 0; i < 4000 && e.clock.PendingTimers() == 0 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done()) break;
    // The same length as the engine's poll of the state lock, so each step wakes it for one more
    // try.
    e.clock.Advance(std::chrono::milliseconds(100));
    advanced += std::chrono::milliseconds(100);
  }
  return advanced;
}

// With a poll every 100 ms the ten seconds take 100 steps. The upper bound of 10.2 s leaves two
// steps for the engine to notice the deadline and return.
TEST(RunCore, AStateLockedElsewhereIsUnavailableAfterTenSeconds) {
  Engine e;
  e.Initialize(Enrolled());
  base::Result<store::Release> held = agent::LockState(e.dir);
  ASSERT_TRUE(held.ok());
  // Bound only to prove that it stays unused: a lock held elsewhere does not mean a broken state,
  // so recovery must not start.
  e.hooks.serveCapsuleRecovery = [&](cli::cli&, const base::Context&, std::function<void()>, const coreOpeners&) {
    e.rec.Add("recovery");
    return std::pair<int, bool>(0, false);
  };

  e.Start();
  const base::nanoseconds waited = DriveClock(e, std::chrono::seconds(30), [&] {
    // A wait of zero only asks whether runCore has returned, without holding up the clock.
    return e.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LE(waited, std::chrono::milliseconds(10'200));
  EXPECT_EQ(e.Finish(), 1);
  int waits = 0;
  for (const std::string& line : e.Log()) waits += line.find("service.state_lock_wait") != std::string::npos;
  EXPECT_EQ(waits, 1) << "logged once";
  EXPECT_EQ(e.Member("status"), "failed");
  EXPECT_EQ(e.Member("code"), "state_unavailable");
  EXPECT_EQ(e.Member("message"), "The protected capsule is unavailable. Run tavmin doctor for recovery guidance.");
  EXPECT_EQ(e.rec.Events(), std::vector<std::string>{});
  (*held)();
}

TEST(RunCore, AStateLockReleasedWithinTenSecondsIsTaken) {
  Engine e;
  e.Initialize(Enrolled());
  base::Result<store::Release> held = agent::LockState(e.dir);
  ASSERT_TRUE(held.ok());
  e.Start();
  // Thirty polls that all find the lock taken, well inside the ten seconds, so the engine is still
  // trying when the lock is released.
  DriveClock(e, std::chrono::seconds(3), [] { return false; });
  (*held)();
  std::atomic<bool> running = false;
  // The engine needs the clock to move before it polls again, so this thread waits for the loop
  // while the test thread keeps driving the time.
  std::thread waiter([&] {
    e.AwaitRunning();
    running = true;
  });
  DriveClock(e, std::chrono::seconds(8), [&] { return running.load(); });
  waiter.join();
  ASSERT_TRUE(running);
  EXPECT_TRUE(e.Logged("Waiting for the state lock another process holds", "service.state_lock_wait"));
  EXPECT_EQ(e.Stop(), 0);
}

TEST(RunCore, AnEngineStartingOnAFullVolumeEnforcesFromItsRecord) {
  Engine e;
  // The record is written before the volume becomes full, since creating it needs the same write
  // that the hook makes fail.
  e.Initialize(Enrolled());
  // Every write of the record finds the volume full; reading it needs no room.
  store::detail::ScopedFaultHook full([](store::detail::WriteStep step, int) -> base::Error {
    // Only the write step fails; the other steps of saving the record go on as usual.
    if (step != store::detail::WriteStep::kWrite) return {};
    return base::Errno(ENOSPC, "write", "capsule.json");
  });
  // The platform's start writes, as the enforcement host's does.
  e.cli_hooks.newCorePlatform = [&](const base::Context& ctx, core::Repository& repo, std::string_view)
      -> base::Result<std::pair<std::shared_ptr<core::Platform>, std::function<void()>>> {
    // Returning an error here would end the run as native_unavailable. That the loop is reached
    // shows that the commit was accepted although the file could not be written.
    if (base::Error err = repo.Commit(ctx, [](core::Capsule& c) {
          c.selected_login = "changed at start";
          return base::Error();
        })) {
      return err;
    }
    return std::pair<std::shared_ptr<core::Platform>, std::function<void()>>(e.platform, [] {});
  };
  e.Start();
  e.AwaitRunning();
  ASSERT_TRUE(e.local_handler);
  localcontrol::Request status;
  status.operation = "status";
  const localcontrol::Response answer = e.local_handler(e.task_ctx, localcontrol::Actor{}, status);
  // The answer is complete and still names the trouble: status works from the state in memory, and
  // the code tells the reader that it is not reaching the disk.
  EXPECT_EQ(answer.status, "completed");
  EXPECT_EQ(answer.code, "storage_failed");
  EXPECT_EQ(e.Stop(), 0);
}

TEST(RunCore, RecoveryThatReplacedTheStateOpensItAgain) {
  Engine e;
  ASSERT_EQ(::mkdir(e.dir.c_str(), 0700), 0);
  e.hooks.serveCapsuleRecovery = [&](cli::cli&, const base::Context&, std::function<void()> unlock,
                                     const coreOpeners&) {
    e.rec.Add("recovery");
    // A Start over put a usable state in place; the engine task still holds the old lock.
    unlock();
    // The old folder goes away completely, so the second pass can only find the new state.
    std::filesystem::remove_all(e.dir);
    e.Initialize(Unenrolled());
    // The true makes runOnce return nothing and runCore open the state again, so the 9 is dropped.
    // The second pass finds no enrollment and ends with 0, and recovery is recorded once.
    return std::pair<int, bool>(9, true);
  };

  EXPECT_EQ(e.Run(), 0);
  EXPECT_EQ(e.Member("status"), "unchanged");
  EXPECT_EQ(e.rec.Events(), std::vector<std::string>{"recovery"});
}

// ---- Building the engine: each failure row, and what was built before it closed once.

TEST(RunCore, EachFailureReleasesWhatWasBuiltOnce) {
  struct Case {
    const char* name;
    // A pointer to the fixture's error member, so that one loop can make a different stage fail in
    // each row.
    base::Error Engine::*fails;
    std::string code, message;
    std::vector<std::string> events;
  };
  const base::Error boom = base::New("boom");
  // Each list is the stages reached, then the closing of those that succeeded, in reverse. When
  // the local channel fails, for example, the session closes and then the platform, and there is
  // no "close local" because that server never came to be.
  const Case cases[] = {
      {"platform", &Engine::platform_error, "native_unavailable", "Cannot initialize the installed native adapter.",
       {"new platform"}},
      {"runtime", &Engine::runtime_error, "service_failed", "Cannot initialize the shared agent.",
       {"new platform", "new runtime", "close platform"}},
      {"session channel", &Engine::session_error, "service_failed",
       "Cannot authenticate the selected-user session channel.",
       {"new platform", "new runtime", "open session", "close platform"}},
      {"local status channel", &Engine::local_error, "service_failed", "Cannot authenticate the local status channel.",
       {"new platform", "new runtime", "open session", "open local", "close session", "close platform"}},
      {"public channel", &Engine::public_error, "service_failed", "Cannot open the desktop status channel.",
       {"new platform", "new runtime", "open session", "open local", "open public", "close local", "close session",
        "close platform"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Engine e;
    e.Initialize(Enrolled());
    e.*(tc.fails) = boom;

    EXPECT_EQ(e.Run(), 1);
    EXPECT_EQ(e.Member("status"), "failed");
    EXPECT_EQ(e.Member("code"), tc.code);
    EXPECT_EQ(e.Member("message"), tc.message);
    EXPECT_EQ(e.rec.Events(), tc.events);
    EXPECT_TRUE(e.Unlocked());
  }
}

// ---- The session channel's identity.

TEST(SessionUID, ReadsTheUidOfTheSelectedIdentityLeniently) {
  struct Case {
    const char* identity;
    std::optional<uint32_t> uid;
  };
  // The key is accepted in any case and other members are ignored, but the value must be a whole
  // number that fits 32 bits: 4294967295 is the largest accepted and 4294967296 is refused. Text
  // after the object or a missing brace refuses the whole identity.
  const Case cases[] = {
      {kIdentity, 4501},
      {R"({"UID":4501})", 4501},
      {R"({"Uid":1,"uid":2})", 2},
      {R"({"uid":0})", 0},
      {R"({"uid":4294967295})", 4294967295u},
      {R"({"uid":4501,"uid_extra":{"deep":[1,2]}})", 4501},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"null", std::nullopt},
      {"[4501]", std::nullopt},
      {"{}", std::nullopt},
      {R"({"uid":null})", std::nullopt},
      {R"({"uid":"4501"})", std::nullopt},
      {R"({"uid":-1})", std::nullopt},
      {R"({"uid":4294967296})", std::nullopt},
      {R"({"uid":45.5})", std::nullopt},
      {R"({"uid":4501} x)", std::nullopt},
      {R"({"uid":4501)", std::nullopt},
  };
  for (const Case& tc : cases) {
    base::Result<uint32_t> uid = sessionUID(tc.identity);
    if (tc.uid) {
      ASSERT_TRUE(uid.ok()) << tc.identity << ": " << uid.error().Message();
      EXPECT_EQ(*uid, *tc.uid) << tc.identity;
    } else {
      EXPECT_FALSE(uid.ok()) << tc.identity;
    }
  }
}

TEST(RunCore, TheSessionChannelNeedsTheSelectedUsersUid) {
  for (const char* identity : {"", R"({"record_name":"robin"})", R"({"UID":4501})"}) {
    SCOPED_TRACE(identity);
    Engine e;
    core::Capsule s = Enrolled();
    s.selected_identity.text = identity;
    e.Initialize(s);
    std::vector<uid_t> listened;
    e.openers.listenSession = [&](const core::Capsule& state, macos::SessionServe serve) {
      // Puts the real openCoreSession between the engine and a stub listener, so the uid is read
      // from the state exactly as in the daemon.
      return openCoreSession(state, std::move(serve), [&](uid_t uid, macos::SessionServe) {
        listened.push_back(uid);
        // This session has no serve function and is not stored in the fixture, so the test must
        // not connect to it.
        return base::Result<std::unique_ptr<macos::Closer>>(std::make_unique<FakeSession>(e.rec, nullptr));
      });
    };
    e.Start();
    if (std::string(identity) == R"({"UID":4501})") {
      e.AwaitRunning();
      EXPECT_EQ(e.Stop(), 0);
      EXPECT_EQ(listened, std::vector<uid_t>{4501});
      EXPECT_EQ(e.Member("status"), "completed");
    } else {
      // Without a uid the run ends before the listener is called, so no channel is opened for an
      // unknown user.
      EXPECT_EQ(e.Finish(), 1);
      EXPECT_EQ(listened, std::vector<uid_t>{});
      EXPECT_EQ(e.Member("message"), "Cannot authenticate the selected-user session channel.");
    }
  }
}

// ---- Running and ending.

TEST(RunCore, ACancelledEngineStopsAndReleasesInReverseOrder) {
  Engine e;
  e.Initialize(Enrolled());
  // runOnce uses these interfaces only when the platform offers them; without this loop the
  // binding, the installing question and the agent counts would be skipped.
  for (auto op : {testing::FakePlatform::Optional::kRuntimeBinder, testing::FakePlatform::Optional::kInstallingReceiver,
                  testing::FakePlatform::Optional::kSessionAgentTracker}) {
    e.platform->Offer(op);
  }
  // The test keeps its own share, so it can switch installing while the engine holds the updater
  // too.
  std::shared_ptr<FakeUpdater> updater;
  e.hooks.newUpdater = [&](const cli::cli&, const logfmt::Logger&, std::function<bool()> enrolled) {
    EXPECT_TRUE(enrolled());
    updater = std::make_shared<FakeUpdater>(e.rec);
    return updater;
  };
  e.Start();
  e.AwaitRunning();

  // The host is bound to the runtime, asks the updater whether it installs, and the runtime
  // passes the controller's demand for a newer client on.
  ASSERT_NE(e.runtime, nullptr);
  EXPECT_EQ(e.platform->BoundRuntime(), e.runtime);
  EXPECT_FALSE(e.platform->Installing());
  updater->installing = true;
  EXPECT_TRUE(e.platform->Installing());
  e.runtime->UpdateRequired();
  EXPECT_EQ(e.rec.Count("update required"), 1);

  // Both channels answer through the engine's handler, the updater's status included.
  ASSERT_TRUE(e.local_handler && e.public_handler);
  localcontrol::Request status;
  status.operation = "status";
  const localcontrol::Response answer = e.public_handler(e.task_ctx, localcontrol::Actor{}, status);
  EXPECT_EQ(answer.status, "completed");
  EXPECT_NE(answer.data.text.find(R"("update":{"state":"current"})"), std::string::npos) << answer.data.text;

  // Two agents connect one after the other; each is announced to the host and let go once.
  for (int i = 0; i < 2; ++i) {
    // The descriptor closes at the end of each round, which ends the first agent's connection
    // before the second one connects.
    base::UniqueFd agent = e.session->Connect();
    ASSERT_GE(agent.get(), 0);
    char first = 0;
    ASSERT_EQ(::read(agent.get(), &first, 1), 1) << "the status line comes at once";
    EXPECT_EQ(first, '{');
  }

  EXPECT_EQ(e.Stop(), 0);
  EXPECT_EQ(e.Member("status"), "completed");
  EXPECT_EQ(e.platform->Calls("SessionAgentConnected"), 2);
  EXPECT_EQ(e.platform->Calls("SessionAgentDisconnected"), 2);

  const std::vector<std::string> events = e.rec.Events();
  // An event that is missing gets the position past the end, so a task that never recorded its end
  // fails the comparison below.
  const auto at = [&](std::string_view event) { return std::find(events.begin(), events.end(), event) - events.begin(); };
  for (const char* ran : {"ran local", "ran public", "ran updater"}) {
    EXPECT_LT(at(ran), at("close public")) << ran << " ends before the channels close";
  }
  // Keeps only these names, because the channels and the updater run on threads of their own and
  // their other events have no fixed order.
  EXPECT_EQ(e.rec.Only({"open session", "open local", "open public", "close public", "close local", "close session",
                        "close platform"}),
            (std::vector<std::string>{"open session", "open local", "open public", "close public", "close local",
                                      "close session", "close platform"}));
  EXPECT_TRUE(e.Unlocked());
}

TEST(RunCore, ARemovedEnrollmentClosesTheChannelsBeforeFinishingTheRemoval) {
  Engine e;
  e.Initialize(Enrolled());
  e.hooks.finishRemoval = [&](cli::cli& c, const base::Context& ctx, agent::CoreRepository& repo,
                              const StatusOpener& listen_status, const StatusOpener& listen_public) {
    e.rec.Add("finish removal");
    // The run's own context is already cancelled here. Handing that one over would end the removal
    // before it began.
    EXPECT_FALSE(ctx.Done()) << "the task's context, not the ended run";
    EXPECT_EQ(repo.dir(), e.dir);
    EXPECT_FALSE(e.Unlocked()) << "the repository is still open";
    EXPECT_TRUE(listen_status && listen_public);
    return c.o.emit(cli::resultCompleted());
  };
  e.Start();
  e.AwaitRunning();
  // The controller returns this error, the engine loop ends with it, and runOnce takes the removal
  // path instead of reporting a failure.
  ASSERT_TRUE(e.controller_end.TrySend({core::ErrEnrollmentRemoved()}));

  EXPECT_EQ(e.Finish(), 0);
  // The platform goes first here, unlike in an ordinary stop. Each name appears once although the
  // destructor closes everything again, because every close empties its member.
  EXPECT_EQ(e.rec.Only({"close platform", "close session", "close local", "close public", "finish removal"}),
            (std::vector<std::string>{"close platform", "close session", "close local", "close public",
                                      "finish removal"}));
  EXPECT_TRUE(e.Unlocked());
  e.cancel();
}

TEST(RunCore, AnEngineFailureIsReportedWithItsClass) {
  struct Case {
    base::Error err;
    std::string diagnostic;
  };
  // One error of each kind: a code that is passed on by name, a system error with a path found
  // through its annotation, and an error that matches nothing and falls back to the general class.
  const Case cases[] = {
      {failure::Code("policy_unavailable"), "policy_unavailable"},
      {base::Annotate("sync", base::Errno(EIO, "write", "/state/capsule.json")), "storage_failed"},
      {base::New("anything else"), "runtime_error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.diagnostic);
    Engine e;
    e.Initialize(Enrolled());
    e.fail_commits = true;
    e.Start();
    e.AwaitRunning();
    // The engine's next step meets the failure.
    e.failing->Fail(tc.err);
    // The engine parks on a timer until the failure ends the run; once it ends, no timer is set
    // again, so each wait also ends when the result is in.
    const auto ended = [&] { return e.result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    // Each round moves the engine on by one second and then gives it a little real time to react.
    // Thirty rounds bound the loop, and Finish decides whether the run has really ended.
    for (int i = 0; i < 30 && !ended(); ++i) {
      ASSERT_TRUE(WaitFor([&] { return e.clock.PendingTimers() >= 1 || ended(); }));
      if (ended()) break;
      e.clock.Advance(seconds(1));
      (void)e.result.wait_for(std::chrono::milliseconds(20));
    }

    EXPECT_EQ(e.Finish(), 1);
    EXPECT_EQ(e.Member("status"), "failed");
    EXPECT_EQ(e.Member("code"), "service_failed");
    EXPECT_EQ(e.Member("diagnostic_code"), tc.diagnostic);
    EXPECT_EQ(e.Member("message"), "The shared agent stopped; inspect doctor for safe diagnostic codes.");
    EXPECT_TRUE(e.Logged("The shared agent stopped", "service.failed"));
    bool classed = false;
    for (const std::string& line : e.Log()) {
      // All three parts must be on one line, so an error line without a class and a class on some
      // other line do not add up to a pass.
      classed = classed || (line.find(R"("level":"error")") != std::string::npos &&
                            line.find(R"("service":"tavmind")") != std::string::npos &&
                            line.find("\"error_code\":\"" + tc.diagnostic + "\"") != std::string::npos);
    }
    EXPECT_TRUE(classed);
    EXPECT_EQ(e.rec.Count("close platform"), 1);
    e.cancel();
  }
}

TEST(ServiceFailureClass, FirstMatchingClass) {
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct Case {
    base::Error err;
    const char* cls;
  };
  // The system error without a path is not counted as storage, so the same kind of failure gives
  // "runtime_error" there. A failure code outside the passed list, such as
  // "unsupported_capability", is also reduced to "runtime_error" and its name is not shown.
  const Case cases[] = {
      {base::DeadlineExceeded(), "deadline_exceeded"},
      {cancelled.Err(), "cancelled"},
      {base::Annotate("step", core::ErrJournalFull()), "journal_full"},
      {base::Errno(ENOSPC, "write", "/x/capsule.json"), "storage_failed"},
      {base::Errno(EIO, "read"), "runtime_error"},
      {failure::Wrap(failure::Code("native_operation_pending"), base::New("helper")), "native_operation_pending"},
      {failure::Code("session_authority_unavailable"), "session_authority_unavailable"},
      {failure::Code("unsupported_capability"), "runtime_error"},
      {base::Join({base::New("x"), base::DeadlineExceeded()}), "deadline_exceeded"},
  };
  for (const Case& tc : cases) EXPECT_EQ(serviceFailureClass(tc.err), tc.cls) << tc.err.Message();
}

// ---- The installed daemon's Start-over work and recovery target.

// A Start over whose swap another process is committing: the journal in the recovery directory
// and that process's commit lock.
struct Committing {
  // Must be built before the engine or the finisher starts, since both look at the journal and the
  // lock as soon as they run.
  explicit Committing(const std::string& installed) {
    base::Result<std::string> recovery = agent::startover::EnsureRecoveryDirectory(installed);
    EXPECT_TRUE(recovery.ok());
    const std::string base_name = agent::startover::BaseName(installed);
    testing::WriteFileOrDie(*recovery + "/commit.json",
                            R"({"id":"x","phase":"committing","aside":")" + base_name + R"(.old"})");
    ::chmod((*recovery + "/commit.json").c_str(), 0600);
    // A replacement still staged: finishing cannot go forward.
    EXPECT_FALSE(agent::PrivateDirectory(agent::ReplacementDirectory(installed)));
    // While this is held the commit counts as in progress, so runOnce leaves the Start over alone
    // and the finisher only waits.
    base::Result<store::Release> lock = store::Lock(*recovery + "/commit.lock");
    EXPECT_TRUE(lock.ok());
    if (lock.ok()) held = *lock;
  }
  // A test calls this to play the moment the committing process lets go.
  store::Release held;
};

TEST(RunCore, TheInstalledDaemonRecordsItsTargetAndHandsTheStartOverToTheFinisher) {
  Engine e;
  e.Initialize(Enrolled());
  e.hooks.installed = e.dir + "/";  // the same path once cleaned
  Committing committing(e.dir);
  ASSERT_TRUE(agent::ReplacementInterrupted(e.dir));
  std::vector<std::string> targets;
  // The failure is deliberate: losing the recovery target costs a warning and must not keep the
  // engine from running.
  e.hooks.recordRecoveryTarget = [&](std::string_view directory, const core::Capsule& state) {
    targets.push_back(std::string(directory) + " " + state.selected_login);
    return base::Error(failure::Code("storage_failed"));
  };

  e.Start();
  e.AwaitRunning();
  // The finisher waits for the committing process, a second at a time, beside the engine's tick.
  EXPECT_TRUE(WaitFor([&] { return e.clock.PendingTimers() >= 2; }));
  EXPECT_EQ(e.Stop(), 0);

  // Recorded once, under the invocation's own directory and without the slash that the installed
  // path was given.
  EXPECT_EQ(targets, std::vector<std::string>{e.dir + " robin"});
  EXPECT_TRUE(e.Logged("Could not record the recovery target", "service.recovery_target_unrecorded"));
  // The finisher ended with the run: with the lock free, time passing finishes nothing.
  committing.held();
  e.clock.Advance(seconds(5));
  EXPECT_FALSE(e.Logged("Could not finish a Start over", "service.recovery_resume_failed"));
  EXPECT_TRUE(agent::ReplacementInterrupted(e.dir));
}

TEST(RunCore, AStartOverThatCannotBeResolvedIsLoggedAndTheEngineRuns) {
  Engine e;
  e.Initialize(Enrolled());
  e.hooks.installed = e.dir;
  base::Result<std::string> recovery = agent::startover::EnsureRecoveryDirectory(e.dir);
  ASSERT_TRUE(recovery.ok());
  // Nobody holds the commit lock here, so runOnce tries to resolve the Start over itself, and that
  // attempt fails on this journal.
  testing::WriteFileOrDie(*recovery + "/commit.json", R"({"id":"x","phase":"rolling","aside":"state.old"})");
  ASSERT_EQ(::chmod((*recovery + "/commit.json").c_str(), 0600), 0);

  e.Start();
  e.AwaitRunning();
  EXPECT_EQ(e.Stop(), 0);
  // The finisher logs its failures under the same event, so the message is what proves that the
  // step before opening the state wrote this line.
  EXPECT_TRUE(e.Logged("Could not resolve an interrupted Start over", "service.recovery_resume_failed"));
  EXPECT_EQ(e.rec.Count("open public"), 1);
}

TEST(RunCore, AnotherStateDirectoryIsNotTheInstalledOne) {
  Engine e;
  e.Initialize(Enrolled());
  // A different path makes this a plain daemon's state, for which no recovery target may be
  // recorded.
  e.hooks.installed = e.temp.Join("installed");
  e.hooks.recordRecoveryTarget = [&](std::string_view, const core::Capsule&) {
    e.rec.Add("record target");
    return base::Error();
  };
  e.Start();
  e.AwaitRunning();
  EXPECT_EQ(e.Stop(), 0);
  EXPECT_EQ(e.rec.Count("record target"), 0);
}

TEST(FinishHandedOffCommit, WaitsForTheCommittingProcessThenTriesOnce) {
  testing::TempDir temp;
  const std::string dir = temp.Join("state");
  ASSERT_FALSE(agent::InitializeCore(dir, Enrolled()));
  Committing committing(dir);
  testing::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  logfmt::Logger logger(logfmt::Handler(
                            [&](std::string_view line) {
                              std::lock_guard lock(mu);
                              lines.emplace_back(line);
                              return base::Error();
                            },
                            logfmt::Level::kInfo),
                        clock);

  // The context given here does not end by itself, so the thread comes back only when the attempt
  // to finish is over.
  std::jthread finisher([&] { finishHandedOffCommit(base::Context::Background(), dir, logger, clock); });
  for (int i = 0; i < 3; ++i) {
    // Waits until the finisher is parked again, so that each advance is one full round of finding
    // the lock still taken.
    clock.AwaitTimers(1);
    clock.Advance(seconds(1));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(lines.empty());
  }
  // Parked in its wait, then the committing process lets go.
  clock.AwaitTimers(1);
  committing.held();
  clock.Advance(seconds(1));
  // After the join no other thread writes to lines, so the checks below read it without the lock.
  finisher.join();
  // One line means one attempt: the staged replacement makes finishing fail, and the failure is
  // logged and ends the loop without another try.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("message":"Could not finish a Start over")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("event":"service.recovery_resume_failed")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("level":"warn")"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tavmin::daemon
