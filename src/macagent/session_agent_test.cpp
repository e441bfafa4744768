#include "macagent/session_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "testing/fake_clock.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;

// The host as the supervision sees it: its mu, a console the test sets, the current graphical
// session, the detections it commits and the reloads it is asked for.
struct FakeHost final : SessionAgentPorts {
  testing::FakeClock clock;
  std::mutex mu;
  SessionAgentSupervision s;
  ConsoleView view{true, true, false};
  std::optional<std::string> gui = "uuid:A";
  std::optional<uint32_t> uid = 501;
  base::Error commitErr;
  std::vector<int64_t> stoppedAt;  // seconds since the start
  int runtimeWakes = 0;
  std::atomic<int> passes{0};
  std::vector<int64_t> loads;  // seconds since the start
  std::mutex loadsMu;
  std::condition_variable loaded;
  const base::Time start = clock.Now();

  std::unique_lock<std::mutex> lock() override { return std::unique_lock<std::mutex>(mu); }
  base::Time now() override { return clock.Now(); }
  SessionAgentSupervision& state() override { return s; }
  ConsoleView console() override { return view; }
  std::optional<std::string> guiSession() override { return gui; }
  base::Error recordStopped(const base::Context&, const base::Time& at) override {
    if (commitErr) return commitErr;
    stoppedAt.push_back(seconds(at));
    return {};
  }
  void wakeRuntime() override { ++runtimeWakes; }
  void observeHelper(const base::Context&) override { ++passes; }
  std::optional<uint32_t> checkAccount(const base::Context&) override { return uid; }

  int64_t seconds(const base::Time& at) const {
    return std::chrono::duration_cast<std::chrono::seconds>(at.Sub(start)).count();
  }
  LoadAgent load() {
    return [this](const base::Context& ctx, uint32_t who) {
      EXPECT_EQ(who, 501u);
      EXPECT_FALSE(ctx.Done());
      std::lock_guard<std::mutex> g(loadsMu);
      loads.push_back(seconds(clock.Now()));
      loaded.notify_all();
      return base::Error();
    };
  }
  std::optional<nanoseconds> pass() { return sessionAgentPass(base::Context::Background(), *this, clock, load()); }
  const GUISessionRead reader() {
    return [this] { return gui; };
  }
  std::function<void()> connect() {
    s.connected(clock.Now(), reader());
    auto once = std::make_shared<std::once_flag>();
    return [this, once] { std::call_once(*once, [this] { s.disconnected(clock.Now(), reader()); }); };
  }
};

TEST(SessionAgentSupervision, NoAgentAtTheConsoleIsReloadedWithBackOffAndTurnsOff) {
  FakeHost h;
  std::vector<int64_t> offAt;
  // The sample wakes the worker every second while the agent is absent; the worker's own timer
  // falls on whole seconds too, so a pass per second is what the worker sees.
  for (int t = 0; t <= 40; ++t) {
    EXPECT_TRUE(h.s.wanted(h.clock.Now(), h.view)) << t;
    const bool wasOff = h.s.off;
    const std::optional<nanoseconds> wait = h.pass();
    ASSERT_TRUE(wait.has_value()) << t;
    if (!h.s.off) {
      EXPECT_LE(*wait, 2s) << "the absence is looked at closely while it is counted";
    }
    if (!wasOff && h.s.off) offAt.push_back(t);
    h.clock.Advance(1s);
  }
  EXPECT_EQ(h.loads, (std::vector<int64_t>{0, 1, 3, 7, 15, 31}));
  EXPECT_EQ(offAt, (std::vector<int64_t>{30}));
  EXPECT_TRUE(h.s.helperOff(h.clock.Now()));

  // An agent that connects clears the off flag only once it has stayed a minute, and the worker
  // then stops looking.
  auto disconnect = h.connect();
  EXPECT_EQ(h.pass(), std::nullopt);
  h.clock.Advance(59s);
  EXPECT_TRUE(h.s.helperOff(h.clock.Now()));
  h.clock.Advance(1s);
  EXPECT_FALSE(h.s.helperOff(h.clock.Now()));

  // A stable minute also resets the back-off: the next loss is reloaded at once.
  disconnect();
  h.view = ConsoleView{};  // away from the console: only the drop makes it missing
  EXPECT_TRUE(h.s.wanted(h.clock.Now(), h.view));
  h.pass();
  EXPECT_EQ(h.loads.back(), h.seconds(h.clock.Now()));
  EXPECT_EQ(h.s.backoff, 2s);
  // Loaded once, and no longer dropped: away from the console nothing more is asked.
  EXPECT_FALSE(h.s.wanted(h.clock.Now(), h.view));
}

TEST(SessionAgentSupervision, ASecondReturnIntoTheSameLoginRecordsAgentStoppedOnce) {
  FakeHost h;
  auto disconnect = h.connect();
  h.clock.Advance(10min);
  disconnect();
  h.clock.Advance(800ms);
  disconnect = h.connect();
  EXPECT_EQ(h.s.unloads, 1);
  h.pass();
  EXPECT_TRUE(h.stoppedAt.empty());
  EXPECT_FALSE(h.s.unstable(h.clock.Now()));

  h.clock.Advance(20s);
  disconnect();
  h.clock.Advance(1s);
  disconnect = h.connect();
  EXPECT_EQ(h.s.unloads, 2);
  // A failed commit is tried again at the next pass, and soon.
  h.commitErr = base::New("disk full");
  EXPECT_EQ(h.pass(), std::optional<nanoseconds>(1s));
  EXPECT_TRUE(h.stoppedAt.empty());
  EXPECT_FALSE(h.s.tampered);
  h.commitErr = {};
  h.pass();
  h.pass();
  EXPECT_EQ(h.stoppedAt.size(), 1u);
  EXPECT_EQ(h.runtimeWakes, 1);
  EXPECT_TRUE(h.s.unstable(h.clock.Now()));
  h.clock.Advance(60s);
  EXPECT_FALSE(h.s.unstable(h.clock.Now()));  // a minute connected

  // That minute forgave: the next drop starts the count over.
  disconnect();
  EXPECT_FALSE(h.s.unstable(h.clock.Now()));
  EXPECT_EQ(h.s.unloads, 0);
  EXPECT_FALSE(h.s.tampered);
  disconnect = h.connect();
  EXPECT_EQ(h.s.unloads, 1);
}

TEST(SessionAgentSupervision, ReturnsAreCountedOnlyIntoTheSameKnownLogin) {
  struct Case {
    const char* name;
    std::optional<std::string> before, after;
    int64_t want;
  } cases[] = {
      {"same login", "uuid:A", "uuid:A", 1},
      {"logout and login", "uuid:A", "uuid:B", 0},
      {"unknown before", std::nullopt, "uuid:A", 0},
      {"unknown after", "uuid:A", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.gui = c.before;
    auto disconnect = h.connect();
    disconnect();
    h.gui = c.after;
    h.connect();
    EXPECT_EQ(h.s.unloads, c.want);
  }

  // A connection whose login was unknown when it began takes the one read as it ends.
  FakeHost h;
  h.gui = std::nullopt;
  auto disconnect = h.connect();
  h.gui = "uuid:A";
  disconnect();
  h.connect();
  EXPECT_EQ(h.s.unloads, 1);
}

TEST(SessionAgentSupervision, OverlappingConnectionsDropOnlyWithTheLast) {
  FakeHost h;
  h.s.unloads = 1;
  auto first = h.connect();
  h.clock.Advance(50s);
  auto second = h.connect();  // a new agent before the old connection ended
  EXPECT_EQ(h.s.peers, 2);
  EXPECT_EQ(h.s.unloads, 1) << "not a return: the agent was never lost";
  h.clock.Advance(10s);
  first();
  first();  // a disconnect function counts once
  EXPECT_EQ(h.s.peers, 1);
  EXPECT_FALSE(h.s.dropped);
  EXPECT_FALSE(h.s.lost);
  EXPECT_EQ(h.s.unloads, 1);
  second();
  EXPECT_EQ(h.s.peers, 0);
  EXPECT_TRUE(h.s.dropped);
  EXPECT_TRUE(h.s.lost);
  // The run began with the first connection a minute ago: earlier trouble is forgiven.
  EXPECT_EQ(h.s.unloads, 0);
}

TEST(SessionAgentSupervision, OnlyUnlockedFreshConsoleTimeCountsAsAbsence) {
  struct Case {
    const char* name;
    ConsoleView view;
    bool absent;  // the sample asks for the worker
  } cases[] = {
      {"locked", {true, true, true}, true},
      {"asleep or off the console", {false, true, false}, false},
      {"stale heartbeat", {true, false, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.view = c.view;
    for (int t = 0; t < 40; ++t) {
      h.pass();
      h.clock.Advance(1s);
    }
    EXPECT_EQ(h.s.absence.Total(), 0s);
    EXPECT_FALSE(h.s.off);
    EXPECT_EQ(h.s.absent(h.view), c.absent);
  }

  // A new login at the console starts the count again; a gap in the observations adds at most 2 s.
  FakeHost h;
  for (int t = 0; t < 20; ++t) {
    h.pass();
    h.clock.Advance(1s);
  }
  h.pass();
  EXPECT_EQ(h.s.absence.Total(), 20s);
  h.clock.Advance(30s);
  h.pass();
  EXPECT_EQ(h.s.absence.Total(), 22s);
  h.gui = "uuid:B";
  h.clock.Advance(1s);
  h.pass();
  EXPECT_EQ(h.s.absence.Total(), 1s);
}

TEST(SessionAgentSupervision, AFailedAccountCheckSkipsTheReloadButAdvancesTheBackOff) {
  FakeHost h;
  h.uid = std::nullopt;
  h.pass();
  EXPECT_TRUE(h.loads.empty());
  EXPECT_EQ(h.s.backoff, 2s);
  EXPECT_EQ(h.s.retryAt, h.clock.Now().Add(1s));
}

TEST(SessionAgentWorker, WakesOnItsSignalAndItsTimerAndEndsWithItsContext) {
  FakeHost h;
  h.view = ConsoleView{};
  {
    std::lock_guard<std::mutex> g(h.mu);
    h.s.dropped = true;
    h.s.retryAt = h.clock.Now().Add(5s);
    h.s.backoff = 8s;
  }
  auto wake = std::make_shared<base::Signal>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const AwaitWake await = [wake](const base::Context& c) { (void)wake->Wait(c); };
  std::jthread worker([&, c = ctx] { superviseSessionAgent(c, h, await, h.clock, h.load()); });

  wake->Notify();
  h.clock.AwaitTimers(1);  // the first pass found the reload not yet due and set its timer
  EXPECT_EQ(h.passes.load(), 1);
  { std::lock_guard<std::mutex> g(h.mu); }  // the pass has ended
  h.clock.Advance(5s);
  {
    std::unique_lock<std::mutex> g(h.loadsMu);
    ASSERT_TRUE(h.loaded.wait_for(g, 60s, [&] { return !h.loads.empty(); }));
    EXPECT_EQ(h.loads, (std::vector<int64_t>{5}));
  }
  cancel();
  worker.join();
  EXPECT_EQ(h.passes.load(), 2);
}

}  // namespace
}  // namespace tavmin::macagent
