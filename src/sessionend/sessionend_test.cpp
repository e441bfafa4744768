#include "sessionend/sessionend.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "testing/fake_clock.h"

namespace tavmin::sessionend {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;

// Forwards to a fake clock and counts the timers started, so a test knows the waiting side has
// armed its next timer (and stopped the one before) before it moves time on.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(FakeClock& fake) : fake_(fake) {}
  base::Time Now() const override { return fake_.Now(); }
  nanoseconds Monotonic() const override { return fake_.Monotonic(); }
  std::unique_ptr<base::Timer> AfterFunc(nanoseconds d, std::function<void()> fn) override {
    auto t = fake_.AfterFunc(d, std::move(fn));
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    cv_.notify_all();
    return t;
  }
  void AwaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }

 private:
  FakeClock& fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
};

// The ended check: answers from a script and records the fake time of every call.
class Probe {
 public:
  Probe(FakeClock& fake, std::function<base::Result<bool>(int call)> answer)
      : fake_(fake), answer_(std::move(answer)) {}
  EndedCheck check() {
    return [this] {
      std::lock_guard lock(mu_);
      times_.push_back(fake_.Monotonic() - start_);
      return answer_(static_cast<int>(times_.size()));
    };
  }
  // Seconds since the start at which each check ran.
  std::vector<double> times() {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (auto t : times_) out.push_back(std::chrono::duration<double>(t).count());
    return out;
  }

 private:
  FakeClock& fake_;
  const nanoseconds start_ = fake_.Monotonic();
  std::function<base::Result<bool>(int)> answer_;
  std::mutex mu_;
  std::vector<nanoseconds> times_;
};

struct Rig {
  FakeClock fake;
  CountingClock clock{fake};
  base::Chan<int> changes{4};
};

TEST(SessionEndAwait, SettlesBeforeConfirming) {
  struct Case {
    const char* name;
    nanoseconds settle;
    std::function<base::Result<bool>(int)> answer;
    // Test steps, in order: a positive number n waits for the n-th timer and then moves time by
    // that step's duration; a change is sent where duration is zero.
    std::vector<std::pair<int, nanoseconds>> steps;
    std::vector<double> check_times;
  };
  const auto always = [](int) { return base::Result<bool>(true); };
  const Case cases[] = {
      {"ended from the start: confirmed one settle period later", seconds(2), always,
       {{1, seconds(2)}}, {0, 2}},
      {"a change restarts the settle period", seconds(2), always,
       {{1, seconds(1)}, {1, nanoseconds(0)}, {2, seconds(1)}, {2, seconds(1)}}, {0, 1, 3}},
      {"not ended at first: settle starts at the first positive check", seconds(2),
       [](int call) { return base::Result<bool>(call >= 2); },
       {{1, seconds(2)}, {2, seconds(2)}}, {0, 2, 4}},
      {"no settle: checked every second and at each change", nanoseconds(0),
       [](int call) { return base::Result<bool>(call >= 4); },
       {{1, seconds(1)}, {2, nanoseconds(0)}, {3, seconds(1)}}, {0, 1, 1, 2}},
      {"negative settle counts as none", -seconds(5), [](int call) { return base::Result<bool>(call >= 2); },
       {{1, seconds(1)}}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Probe probe(rig.fake, c.answer);
    auto done = std::async(std::launch::async, [&] {
      return Await(base::Context::Background(), rig.changes, probe.check(), c.settle, rig.clock);
    });
    for (const auto& [timer, d] : c.steps) {
      rig.clock.AwaitStarted(timer);
      if (d.count() == 0) {
        ASSERT_TRUE(rig.changes.TrySend(1));
      } else {
        rig.fake.Advance(d);
      }
    }
    base::Error err = done.get();
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(probe.times(), c.check_times);
    EXPECT_EQ(rig.fake.PendingTimers(), 0u);
  }
}

TEST(SessionEndAwait, ContextEnd) {
  struct Case {
    const char* name;
    nanoseconds settle;
    bool ended_at_deadline;
    bool ok;
  };
  const Case cases[] = {
      {"no settle, ended just as the deadline passes", nanoseconds(0), true, true},
      {"no settle, still present at the deadline", nanoseconds(0), false, false},
      {"settling when the deadline passes", seconds(2), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::atomic<bool> now_ended{false};
    Probe probe(rig.fake, [&](int call) { return base::Result<bool>(call > 1 && now_ended.load()); });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(500), rig.fake);
    auto done = std::async(std::launch::async, [&, ctx = ctx] {
      return Await(ctx, rig.changes, probe.check(), c.settle, rig.clock);
    });
    rig.clock.AwaitStarted(1);
    now_ended = c.ended_at_deadline;
    rig.fake.Advance(milliseconds(500));
    base::Error err = done.get();
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, base::DeadlineExceeded())) << err.Message();
    }
  }
}

TEST(SessionEndAwait, CheckErrorsEndTheWaitAtOnce) {
  const base::Error broken = base::New("console unreadable");
  struct Case {
    const char* name;
    int failing_call;
    bool change_first;  // a change (rather than the timer) leads to the failing check
  };
  const Case cases[] = {
      {"first check", 1, false},
      {"while settling, after a change", 2, true},
      {"at the confirming check", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Probe probe(rig.fake, [&](int call) -> base::Result<bool> {
      if (call == c.failing_call) return broken;
      return true;
    });
    auto done = std::async(std::launch::async, [&] {
      return Await(base::Context::Background(), rig.changes, probe.check(), seconds(2), rig.clock);
    });
    if (c.failing_call > 1) {
      rig.clock.AwaitStarted(1);
      if (c.change_first) {
        ASSERT_TRUE(rig.changes.TrySend(7));
      } else {
        rig.fake.Advance(seconds(2));
      }
    }
    base::Error err = done.get();
    EXPECT_TRUE(base::Is(err, broken)) << err.Message();
    EXPECT_EQ(probe.times().size(), static_cast<size_t>(c.failing_call));
  }
}

TEST(SessionEndAwait, ClosedQueueBringsNoFurtherChanges) {
  // A closed queue must not read as an endless stream of changes, which would never let the
  // settle period pass.
  Rig rig;
  rig.changes.Close();
  Probe probe(rig.fake, [](int) { return base::Result<bool>(true); });
  auto done = std::async(std::launch::async, [&] {
    return Await(base::Context::Background(), rig.changes, probe.check(), seconds(2), rig.clock);
  });
  rig.clock.AwaitStarted(1);
  rig.fake.Advance(seconds(2));
  base::Error err = done.get();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(probe.times(), (std::vector<double>{0, 2}));
}

TEST(SessionEndAwait, WorksOnTheSystemClock) {
  // The same wait on real time with a short settle period, to show the timers are real ones.
  base::Chan<std::string> changes(1);
  int calls = 0;
  base::Error err = Await(
      base::Context::Background(), changes,
      [&] {
        ++calls;
        return base::Result<bool>(true);
      },
      milliseconds(20));
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tavmin::sessionend
