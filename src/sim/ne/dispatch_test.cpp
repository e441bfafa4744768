/*
 * Drives timer sources with a fake clock and a real queue thread, and checks the serial and global
 * queues. A firing travels from the clock through the queue to the handler, which counts it in
 * Ticks. The tests therefore wait for a count before they move the clock on, and give the queue
 * one more turn to show that nothing else came.
 */
#include "sim/ne/dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace tavmin::sim::ne {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts handler calls and lets the test wait for a count.
struct Ticks {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void tick() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  // Waits in real time, up to ten seconds, because the handler runs on the queue's own thread even
  // though the clock is fake.
  void await(int want) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return n >= want; })) << "ticks " << n << " of " << want;
  }
  int count() {
    std::lock_guard lock(mu);
    return n;
  }
};

class TimerSourceTest : public ::testing::Test {
 protected:
  // The handler runs on the queue: one more turn of it shows whether a firing was handed over.
  int settled() {
    // The queue runs work in order, so when this empty item is done, any firing handed over before
    // it has run too.
    queue_->sync([] {});
    return ticks_.count();
  }

  testing::FakeClock clock_;
  // Keeps a pointer to clock_, so clock_ is declared first. timer_ comes last and is thus
  // destroyed, and cancelled, before the clock goes.
  Clocks clocks_{clock_};
  std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("test.timer");
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  Ticks ticks_;
  TimerSource timer_{clocks_, queue_};

  void SetUp() override { timer_.setEventHandler(owner_, [this] { ticks_.tick(); }); }
};

TEST_F(TimerSourceTest, FirstTickNowThenEverySecondWithMissedTicksCoalesced) {
  EXPECT_EQ(clocks_.dispatchNow(), clock_.Monotonic().count());
  EXPECT_EQ(clocks_.continuousNow(), clock_.Monotonic());
  timer_.schedule(clocks_.dispatchNow(), seconds(1), base::nanoseconds(0));
  EXPECT_EQ(settled(), 0) << "created suspended";
  timer_.resume();
  ticks_.await(1);
  // The queue's thread arms the next interval, so the test makes sure it is pending before it
  // moves the clock.
  clock_.AwaitTimers(1);
  clock_.Advance(milliseconds(999));
  EXPECT_EQ(settled(), 1);
  clock_.Advance(milliseconds(1));
  ticks_.await(2);
  clock_.AwaitTimers(1);
  // With the start at T, the deadline is T+2s and the clock goes to T+4s. Two more intervals were
  // missed, so the deadline moves by three to T+5s, which the last advance reaches.
  clock_.Advance(seconds(3));  // three intervals gone: one call
  ticks_.await(3);
  clock_.AwaitTimers(1);
  EXPECT_EQ(settled(), 3);
  clock_.Advance(seconds(1));  // the next deadline keeps to the original grid
  ticks_.await(4);
}

TEST_F(TimerSourceTest, AFarFutureScheduleStaysIdleUntilScheduledAgain) {
  timer_.schedule(kDispatchTimeForever, base::nanoseconds(0), base::nanoseconds(0));
  timer_.resume();
  // A deadline of forever returns from arming before any clock timer is made.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(std::chrono::hours(24));
  EXPECT_EQ(settled(), 0);
  timer_.schedule(clocks_.dispatchNow() + seconds(1).count(), base::nanoseconds(0), base::nanoseconds(0));
  clock_.AwaitTimers(1);
  clock_.Advance(seconds(1));
  ticks_.await(1);
  clock_.Advance(seconds(10));
  EXPECT_EQ(settled(), 1) << "no repetition";
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(TimerSourceTest, CancelStops) {
  timer_.schedule(clocks_.dispatchNow(), seconds(1), base::nanoseconds(0));
  timer_.resume();
  ticks_.await(1);
  clock_.AwaitTimers(1);
  timer_.cancel();
  EXPECT_TRUE(timer_.cancelled());
  clock_.Advance(seconds(5));
  EXPECT_EQ(settled(), 1);
  // Arming checks for cancellation first, so neither call starts a wait.
  timer_.resume();
  timer_.schedule(clocks_.dispatchNow(), seconds(1), base::nanoseconds(0));
  EXPECT_EQ(settled(), 1) << "a cancelled timer stays cancelled";
}

TEST_F(TimerSourceTest, NoCallOnceTheOwnerIsGone) {
  timer_.schedule(clocks_.dispatchNow(), seconds(1), base::nanoseconds(0));
  timer_.resume();
  ticks_.await(1);
  clock_.AwaitTimers(1);
  std::weak_ptr<int> weak = owner_;
  owner_.reset();
  clock_.Advance(seconds(2));
  EXPECT_EQ(settled(), 1);
  // A firing holds the owner only while it runs, and settled() above has let the queue finish.
  EXPECT_TRUE(weak.expired()) << "the timer does not keep its owner";
}

TEST_F(TimerSourceTest, ATimerWhoseQueueIsGoneCallsNothing) {
  timer_.schedule(clocks_.dispatchNow() + seconds(1).count(), base::nanoseconds(0), base::nanoseconds(0));
  timer_.resume();
  clock_.AwaitTimers(1);
  queue_.reset();
  clock_.Advance(seconds(1));
  // Reads the count directly, since settled() needs the queue that was just destroyed.
  EXPECT_EQ(ticks_.count(), 0);
}

TEST(SerialQueueTest, RunsInOrderOnOneThreadAndDrainsWhenDestroyed) {
  // No lock is needed: only the queue's thread appends, and the test reads after the destructor
  // has joined it.
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
    SerialQueue queue("test.serial");
    EXPECT_EQ(queue.label(), "test.serial");
    EXPECT_FALSE(queue.current());
    for (int i = 0; i < 200; ++i) {
      queue.async([&, i] {
        EXPECT_TRUE(queue.current());
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
  }  // joins after the work submitted before
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  for (const auto& t : threads) EXPECT_EQ(t, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialQueueTest, GlobalQueuesAreSharedPerQualityOfService) {
  EXPECT_EQ(GlobalQueue(QualityOfService::kUtility), GlobalQueue(QualityOfService::kUtility));
  EXPECT_NE(GlobalQueue(QualityOfService::kUtility), GlobalQueue(QualityOfService::kDefault));
}

}  // namespace
}  // namespace tavmin::sim::ne
