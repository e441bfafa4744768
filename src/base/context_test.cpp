#include "base/context.h"

#include <poll.h>
#include <sys/resource.h>

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "testing/fake_clock.h"

namespace tavmin::base {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(Context, ParentCancelsChildrenButNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  const Error why = New("operator stop");
  cancel_parent(why);
  EXPECT_TRUE(Is(sibling.Err(), Canceled()));
  EXPECT_TRUE(Is(sibling.Cause(), why));
  // The first end wins: the child keeps its own plain cancellation.
  EXPECT_TRUE(Is(child.Cause(), Canceled()));

  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
}

TEST(Context, DestroyingTheCancelFuncEndsTheContext) {
  Context ctx = Context::Background();
  {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
  }
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, WithoutCancelIgnoresTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(Context, DeadlineFiresWithTheFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, clock);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(ctx.Remaining(), std::optional<nanoseconds>(5s));
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1ms);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Remaining(), std::optional<nanoseconds>(0s));

  // A child deadline never extends the parent's.
  auto [outer, c1] = WithTimeout(Context::Background(), 1s, clock);
  auto [inner, c2] = WithTimeout(outer, 10s, clock);
  EXPECT_EQ(inner.Remaining(), std::optional<nanoseconds>(1s));
}

TEST(Context, DeadlineEndsABlockedReceiveAndSignalWait) {
  FakeClock clock;
  Chan<int> chan(1);
  Signal signal;
  // Named members, not a structured binding: lambdas below capture ctx.
  auto timed = WithTimeout(Context::Background(), 2s, clock);
  const Context& ctx = timed.first;
  Error recv_err, wait_err;
  std::thread receiver([&] { recv_err = chan.Receive(ctx).error(); });
  std::thread waiter([&] { wait_err = signal.Wait(ctx); });
  std::this_thread::sleep_for(20ms);
  clock.Advance(2s);
  receiver.join();
  waiter.join();
  EXPECT_TRUE(Is(recv_err, DeadlineExceeded()));
  EXPECT_TRUE(Is(wait_err, DeadlineExceeded()));
}

TEST(Context, RealDeadlineFiresOnTheSystemClock) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Signal never;
  EXPECT_TRUE(Is(never.Wait(ctx), DeadlineExceeded()));
}

TEST(Context, ASoonerDeadlineIsNotHeldBackByALaterOne) {
  auto [later, cancel_later] = WithTimeout(Context::Background(), 30s);
  const auto start = std::chrono::steady_clock::now();
  auto [sooner, cancel_sooner] = WithTimeout(Context::Background(), 20ms);
  Signal never;
  EXPECT_TRUE(Is(never.Wait(sooner), DeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(later.Done());
}

TEST(Context, WaitFdBecomesReadableOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  pollfd p{ctx.WaitFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  cancel();
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
}

TEST(Clock, SleepEndsAtTheFakeDeadlineOrOnCancel) {
  FakeClock clock;
  Error slept = New("pending");
  std::thread sleeper([&] { slept = clock.Sleep(Context::Background(), 60s); });
  clock.AwaitTimers(1);
  clock.Advance(59s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept.ok());

  auto cancellable = WithCancel(Context::Background());
  const Context& ctx = cancellable.first;
  const CancelFunc& cancel = cancellable.second;
  std::thread cancelled([&] { slept = clock.Sleep(ctx, 1h); });
  clock.AwaitTimers(1);
  cancel();
  cancelled.join();
  EXPECT_TRUE(Is(slept, Canceled()));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}


// The system clock's sleep waits on the sleeper's thread: it lasts at least its span on the
// continuous clock, ends at once on a cancel or a sooner deadline, and never starts when the
// context has already ended.
TEST(Clock, SystemSleepLastsItsSpanAndEndsWithItsContext) {
  Clock& clock = SystemClock();
  const nanoseconds before = clock.Monotonic();
  EXPECT_TRUE(clock.Sleep(Context::Background(), 20ms).ok());
  EXPECT_GE(clock.Monotonic() - before, 20ms);
  EXPECT_TRUE(clock.Sleep(Context::Background(), -1s).ok());

  auto [ctx, cancel] = WithCancel(Context::Background());
  Error slept = New("pending");
  const auto start = std::chrono::steady_clock::now();
  std::thread sleeper([&, &c = ctx] { slept = clock.Sleep(c, 1h); });
  std::this_thread::sleep_for(10ms);
  cancel();
  sleeper.join();
  EXPECT_TRUE(Is(slept, Canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(Is(clock.Sleep(ctx, 1s), Canceled()));

  auto [limited, cancel_limited] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(Is(clock.Sleep(limited, 1h), DeadlineExceeded()));
}

// The system clock's timers run in the order they fall due, a stopped one never runs, one added
// from inside a callback runs too; and the timer thread wakes only for a timer that is due: a
// deadline set and stopped before it falls due, the common fate of a context's deadline, costs
// no thread a wake-up.
TEST(Clock, SystemTimersRunWhenDueAndWakeForNothingElse) {
  Clock& clock = SystemClock();
  std::mutex mu;
  std::vector<char> fired;
  Signal last;
  auto note = [&](char c) {
    std::lock_guard lock(mu);
    fired.push_back(c);
  };
  std::unique_ptr<Timer> nested;
  auto a = clock.AfterFunc(60ms, [&] {
    note('a');
    last.Notify();
  });
  auto b = clock.AfterFunc(10ms, [&] { note('b'); });
  auto c = clock.AfterFunc(20ms, [&] {
    note('c');
    nested = clock.AfterFunc(1ms, [&] { note('d'); });
  });
  EXPECT_TRUE(b->Stop());
  EXPECT_FALSE(b->Stop());
  EXPECT_TRUE(last.Wait(Context::Background()).ok());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::string(fired.begin(), fired.end()), "cda");
  }
  EXPECT_FALSE(a->Stop()) << "a timer that ran cannot be stopped";

  const auto switches = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
  };
  const long before = switches();
  for (int i = 0; i < 200; ++i) {
    // Each is the earliest timer, and each is stopped long before it falls due.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    cancel();
  }
  EXPECT_LT(switches() - before, 20) << "the timer thread woke for deadlines it had nothing to do for";
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(fired.size(), 3u);
}

TEST(FakeClock, WallAndMonotonicMoveApart) {
  FakeClock clock;
  const Time before = clock.Now();
  clock.SetWall(before.Add(-1h));
  clock.Advance(2s);
  const Time after = clock.Now();
  EXPECT_EQ(after.Sub(before), 2s) << "Sub uses the monotonic readings";
  EXPECT_EQ(after.StripMonotonic().Sub(before.StripMonotonic()), -1h + 2s);
}

TEST(TaskGroup, FirstFailureCancelsTheOthers) {
  const Error boom = New("boom");
  TaskGroup group(Context::Background());
  group.Go([](const Context& ctx) {
    Signal never;
    return never.Wait(ctx);
  });
  group.Go([&](const Context&) { return boom; });
  EXPECT_TRUE(Is(group.Wait(), boom));
  EXPECT_TRUE(Is(group.context().Cause(), boom));
}

TEST(TaskGroup, ALongLivedGroupJoinsFinishedTasksAsItGoes) {
  TaskGroup group(Context::Background());
  const auto nothing = [](const Context&) { return Error{}; };
  // Each Go joins the tasks that have finished by then, so however many short tasks a group runs
  // over its life, it soon holds only the newest.
  for (int i = 0; i < 200; ++i) group.Go(nothing);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (group.Held() > 2 && std::chrono::steady_clock::now() < deadline) {
    group.Go(nothing);
    std::this_thread::yield();
  }
  EXPECT_LE(group.Held(), 2u);

  Signal never;
  group.Go([&](const Context& ctx) { return never.Wait(ctx); });
  EXPECT_GE(group.Held(), 1u) << "a running task stays held";
  group.Cancel();
  (void)group.Wait();
  EXPECT_EQ(group.Held(), 0u);
}

}  // namespace
}  // namespace tavmin::base
