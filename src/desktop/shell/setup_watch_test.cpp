#include "desktop/shell/setup_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::desktop::shell {
namespace {

using namespace std::chrono_literals;

// A fake clock that also keeps the length of every wait it was asked for.
class WaitClock final : public base::Clock {
 public:
  base::Time Now() const override { return fake.Now(); }
  base::nanoseconds Monotonic() const override { return fake.Monotonic(); }
  std::unique_ptr<base::Timer> AfterFunc(base::nanoseconds d, std::function<void()> fn) override {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    return fake.AfterFunc(d, std::move(fn));
  }
  base::nanoseconds last() {
    std::lock_guard lock(mu);
    return waits.empty() ? base::nanoseconds(0) : waits.back();
  }

  testing::FakeClock fake;
  std::mutex mu;
  std::vector<base::nanoseconds> waits;
};

PairingState answered(std::string recovery = {}) {
  PairingState s;
  s.answered = true;
  s.recovery = std::move(recovery);
  return s;
}

// A watcher task over scripted daemon answers, with every effect counted.
class Watcher {
 public:
  ~Watcher() { stop(); }

  void start(bool windowOnly) {
    setupWatchPorts ports;
    ports.ask = [this](const base::Context&) {
      std::lock_guard lock(mu_);
      ++asks;
      if (answers_.empty()) return standing_;
      PairingState s = answers_.front();
      answers_.pop_front();
      return s;
    };
    ports.clock = &clock;
    ports.runOnMain = [this](std::function<void()> fn) {
      fn();
      std::lock_guard lock(mu_);
      ++passes;
      cv_.notify_all();
    };
    ports.flags.emplace(setupFlags{flags.setup, flags.startOver, flags.signOut, flags.signOutPages, flags.startOverPages});
    ports.startOverChanged = [this] { count(changed); };
    ports.prepareFlyout = [this] { count(prepared); };
    ports.openFirstRun = [this] {
      std::lock_guard lock(mu_);
      ++opens;
      return open_result;
    };
    ports.firstRunOpen = [this] {
      std::lock_guard lock(mu_);
      return window_open;
    };
    ports.removalPending = [this](const base::Time&) {
      std::lock_guard lock(mu_);
      return removal_pending;
    };
    ports.withdrawStartOver = [this] { count(withdraws); };
    ports.remindStartOver = [this](const base::Context&) { count(reminds); };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    thread_ = std::jthread([ctx, ports, windowOnly] {
      windowOnly ? watchSignOut(ctx, ports) : watchSetup(ctx, ports);
    });
  }
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // The answer of every later query, and of the query queue once it is used up.
  void answer(PairingState s) {
    std::lock_guard lock(mu_);
    answers_.clear();
    standing_ = std::move(s);
  }
  void set(bool& field, bool value) {
    std::lock_guard lock(mu_);
    field = value;
  }
  // Waits until pass n has applied its flags and the watcher waits again; that wait's length.
  base::nanoseconds awaitPass(int n) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return passes >= n; });
    }
    clock.fake.AwaitTimers(1);
    return clock.last();
  }
  // Ends the current wait: the next pass begins.
  void next() { clock.fake.Advance(clock.last()); }
  // Ends the current wait and waits out pass n, as next() then awaitPass(n).
  base::nanoseconds nextPass(int n) {
    next();
    return awaitPass(n);
  }
  int get(const int& field) {
    std::lock_guard lock(mu_);
    return field;
  }

  WaitClock clock;
  struct {
    std::atomic<bool> setup{false}, startOver{false}, signOut{false};
    snapshotFeed<bool> signOutPages, startOverPages;
  } flags;
  int asks = 0, passes = 0, opens = 0, withdraws = 0, reminds = 0, changed = 0, prepared = 0;
  bool window_open = false, open_result = true, removal_pending = true;

 private:
  void count(int& field) {
    std::lock_guard lock(mu_);
    ++field;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PairingState> answers_;
  PairingState standing_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

TEST(SetupWatchTest, ASilentDaemonMeansSetupAndLeavesTheStartOverNoticeAlone) {
  Watcher w;
  w.start(false);
  // The confirmed query: a second attempt 3 s after the unanswered first.
  w.clock.fake.AwaitTimers(1);
  EXPECT_EQ(w.clock.last(), 3s);
  EXPECT_EQ(w.get(w.asks), 1);
  EXPECT_EQ(w.nextPass(1), 60s);
  EXPECT_EQ(w.get(w.asks), 2);
  EXPECT_TRUE(w.flags.setup.load());  // the menu offers "Set up Tavmin…"
  EXPECT_FALSE(w.flags.startOver.load());
  EXPECT_FALSE(w.flags.signOut.load());
  EXPECT_EQ(w.get(w.withdraws), 0);
  EXPECT_EQ(w.get(w.reminds), 0);
  EXPECT_EQ(w.get(w.opens), 0);
  EXPECT_EQ(w.get(w.prepared), 0);
}

TEST(SetupWatchTest, TheFirstAnsweredStateOutsideAnEpisodeWithdrawsTheNoticeOnce) {
  Watcher w;
  PairingState s = answered();
  s.sign_out_to_finish = true;
  w.answer(s);
  w.start(false);
  EXPECT_EQ(w.awaitPass(1), 60s);
  EXPECT_EQ(w.get(w.withdraws), 1);  // a notice left from an earlier run goes
  EXPECT_FALSE(w.flags.setup.load());
  EXPECT_EQ(w.get(w.prepared), 1);
  EXPECT_TRUE(w.flags.signOut.load());
  EXPECT_TRUE(w.flags.signOutPages.get());
  EXPECT_EQ(w.nextPass(2), 60s);
  EXPECT_EQ(w.get(w.withdraws), 1);
  EXPECT_EQ(w.get(w.asks), 2);
}

TEST(SetupWatchTest, ARemovalOpensTheFirstRunWindowOncePerInstant) {
  Watcher w;
  PairingState removed = answered();
  ASSERT_TRUE(base::Time::Parse("2026-12-01T10:00:00.5Z").ok());
  removed.removed_at = *base::Time::Parse("2026-12-01T10:00:00.5Z");
  w.answer(removed);
  w.set(w.open_result, false);
  w.start(false);
  // The window could not be started: the next pass tries again.
  w.awaitPass(1);
  EXPECT_EQ(w.get(w.opens), 1);
  EXPECT_TRUE(w.flags.setup.load());
  w.set(w.open_result, true);
  w.nextPass(2);
  EXPECT_EQ(w.get(w.opens), 2);
  // Handled: later passes leave it alone although its notice stays pending.
  for (int pass = 3; pass <= 4; ++pass) {
    EXPECT_EQ(w.nextPass(pass), 60s);
  }
  EXPECT_EQ(w.get(w.opens), 2);

  // A notice that is no longer pending (another window claimed it) starts nothing.
  PairingState later = removed;
  later.removed_at = *base::Time::Parse("2026-12-02T10:00:00Z");
  w.answer(later);
  w.set(w.removal_pending, false);
  w.nextPass(5);
  EXPECT_EQ(w.get(w.opens), 2);
  w.set(w.removal_pending, true);
  w.nextPass(6);
  EXPECT_EQ(w.get(w.opens), 3);
}

TEST(SetupWatchTest, AStartOverEpisodeHasOneNoticeAndOneWindow) {
  Watcher w;
  w.answer(answered(std::string(kStateUnavailable)));
  w.set(w.window_open, true);
  w.start(false);
  // Another first-run window holds the lock: 2 s polls, none started.
  EXPECT_EQ(w.awaitPass(1), 2s);
  EXPECT_EQ(w.get(w.reminds), 1);
  EXPECT_TRUE(w.flags.startOver.load());
  EXPECT_TRUE(w.flags.startOverPages.get());
  EXPECT_TRUE(w.flags.setup.load());
  EXPECT_EQ(w.get(w.changed), 1);
  EXPECT_EQ(w.nextPass(2), 2s);
  EXPECT_EQ(w.get(w.opens), 0);
  // The other window went: this episode's window starts, once.
  w.set(w.window_open, false);
  EXPECT_EQ(w.nextPass(3), 10s);
  EXPECT_EQ(w.get(w.opens), 1);
  EXPECT_EQ(w.nextPass(4), 10s);
  EXPECT_EQ(w.get(w.opens), 1);
  EXPECT_EQ(w.get(w.reminds), 1);
  EXPECT_EQ(w.get(w.withdraws), 0);
  EXPECT_EQ(w.get(w.changed), 1);

  // An unanswered pass leaves the episode as it is: no withdrawal, no second notice.
  w.answer(PairingState{});
  w.next();
  w.clock.fake.AwaitTimers(1);
  w.next();  // the confirmation's 3 s
  w.awaitPass(5);
  EXPECT_EQ(w.get(w.withdraws), 0);
  w.answer(answered(std::string(kStateUnavailable)));
  EXPECT_EQ(w.nextPass(6), 10s);
  EXPECT_EQ(w.get(w.reminds), 1);
  EXPECT_EQ(w.get(w.opens), 1);

  // The episode ends with the next answered state without the code: withdrawn once.
  w.answer(answered("enrollment_revoked"));
  EXPECT_EQ(w.nextPass(7), 60s);
  EXPECT_EQ(w.get(w.withdraws), 1);
  EXPECT_FALSE(w.flags.startOver.load());
  EXPECT_FALSE(w.flags.startOverPages.get());
  EXPECT_TRUE(w.flags.setup.load());
  w.nextPass(8);
  EXPECT_EQ(w.get(w.withdraws), 1);

  // A new episode: a new notice and a new window.
  w.answer(answered(std::string(kStateUnavailable)));
  EXPECT_EQ(w.nextPass(9), 10s);
  EXPECT_EQ(w.get(w.reminds), 2);
  EXPECT_EQ(w.get(w.opens), 2);
}

TEST(SetupWatchTest, TheWindowOnlyModeFollowsTheSignOutFlagOnceAMinute) {
  Watcher w;
  PairingState s = answered(std::string(kStateUnavailable));
  s.sign_out_to_finish = true;
  s.needs_setup = true;
  w.answer(s);
  w.start(true);
  EXPECT_EQ(w.awaitPass(1), 60s);
  EXPECT_TRUE(w.flags.signOut.load());
  EXPECT_TRUE(w.flags.signOutPages.get());
  w.answer(PairingState{});
  w.next();
  // One query per pass, no second attempt.
  EXPECT_EQ(w.awaitPass(2), 60s);
  EXPECT_EQ(w.get(w.asks), 2);
  EXPECT_FALSE(w.flags.signOut.load());
  EXPECT_FALSE(w.flags.setup.load());
  EXPECT_FALSE(w.flags.startOver.load());
  EXPECT_FALSE(w.flags.startOverPages.get());
  EXPECT_EQ(w.get(w.reminds) + w.get(w.withdraws) + w.get(w.opens) + w.get(w.changed), 0);
}

TEST(SetupWatchTest, TheFirstRunWindowIsReapedOrLetGo) {
  testing::TempDir dir;
  const std::string gate = dir.Join("gate");
  const std::string out = dir.Join("out");
  const std::string script = dir.Join("Tavmin");
  testing::WriteFileOrDie(script, "#!/bin/sh\n"
                                  "while [ ! -e '" + gate + "' ]; do sleep 0.01; done\n"
                                  "echo \"$*\" > '" + out + ".tmp'\n"
                                  "mv '" + out + ".tmp' '" + out + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  EXPECT_FALSE(openFirstRun(*std::make_unique<base::TaskGroup>(base::Context::Background()), "", {}));
  {
    base::TaskGroup group(base::Context::Background());
    EXPECT_FALSE(openFirstRun(group, dir.Join("missing"), {}));
  }

  // The shell ends before the window: its reaper lets the window go and returns at once.
  {
    base::TaskGroup group(base::Context::Background());
    ASSERT_TRUE(openFirstRun(group, script, {"PATH=/usr/bin:/bin"}));
    group.Cancel();
    EXPECT_FALSE(group.Wait());
  }
  testing::WriteFileOrDie(gate, "");
  struct ::stat st {};
  for (int i = 0; i < 1000 && ::stat(out.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::ReadFileOrDie(out), "first-run\n");

  // A window that ends while the shell runs is reaped by its reaper, which then returns.
  ::unlink(out.c_str());
  base::TaskGroup group(base::Context::Background());
  ASSERT_TRUE(openFirstRun(group, script, {"PATH=/usr/bin:/bin"}));
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(testing::ReadFileOrDie(out), "first-run\n");
}

}  // namespace
}  // namespace tavmin::desktop::shell
