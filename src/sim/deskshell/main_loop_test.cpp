#include "sim/deskshell/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace tavmin::sim::deskshell {
namespace {

using namespace std::chrono_literals;

// Waits until the loop holds n queued items: the callers are parked, not merely started.
void awaitPending(const MainLoop& loop, size_t n) {
  while (loop.Pending() < n) std::this_thread::sleep_for(1ms);
}

TEST(MainLoop, RunOnMainOnTheMainThreadRunsInline) {
  MainLoop loop;  // the test's thread is the main thread; the loop is not even running
  std::thread::id ran_on;
  ASSERT_FALSE(loop.RunOnMain([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(loop.Pending(), 0u);
}

TEST(MainLoop, OtherThreadsWaitUntilTheMainThreadHasRunTheirWork) {
  MainLoop loop;
  std::atomic<bool> ran{false};
  base::Error result = base::New("not returned");
  std::jthread caller([&] {
    result = loop.RunOnMain([&] {
      EXPECT_TRUE(loop.OnMain());
      std::this_thread::sleep_for(20ms);  // a slow step: the caller must still wait for it
      ran = true;
    });
    EXPECT_TRUE(ran.load());
    loop.Stop();
  });
  loop.Run();
  caller.join();
  EXPECT_TRUE(result.ok()) << result.Message();
  EXPECT_TRUE(ran.load());
}

TEST(MainLoop, PostsRunInOrder) {
  MainLoop loop;
  std::vector<int> seen;
  std::jthread poster([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(loop.Post([&seen, i] { seen.push_back(i); }));
    ASSERT_FALSE(loop.RunOnMain([] {}));  // the posts before it have run
    loop.Stop();
  });
  loop.Run();
  poster.join();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST(MainLoop, CloseReleasesEveryQueuedWaiterWithoutRunningTheirWork) {
  MainLoop loop;
  constexpr int kWaiters = 8;
  std::atomic<int> ran{0};
  std::vector<base::Error> results(kWaiters);
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] { results[i] = loop.RunOnMain([&] { ++ran; }); });
    }
    awaitPending(loop, kWaiters);
    loop.Close();
  }  // every waiter returned, or the joins here would hang
  EXPECT_EQ(ran.load(), 0);
  for (const auto& r : results) EXPECT_TRUE(base::Is(r, ErrLoopClosed())) << r.Message();
}

TEST(MainLoop, WorkAfterCloseIsDroppedAtOnce) {
  MainLoop loop;
  loop.Close();
  bool ran = false;
  EXPECT_FALSE(loop.Post([&] { ran = true; }));
  EXPECT_TRUE(base::Is(loop.RunOnMain([&] { ran = true; }), ErrLoopClosed()));  // on main
  base::Error off_main;
  std::jthread([&] { off_main = loop.RunOnMain([&] { ran = true; }); }).join();
  EXPECT_TRUE(base::Is(off_main, ErrLoopClosed()));
  EXPECT_FALSE(ran);
  loop.Run();  // returns at once: the loop is closed
}

TEST(MainLoop, StopDropsTheRestOfTheQueueAndReleasesItsWaiters) {
  MainLoop loop;
  std::latch release(1);
  std::atomic<int> later_ran{0};
  base::Error waiter_result;
  ASSERT_TRUE(loop.Post([&] { release.wait(); }));
  ASSERT_TRUE(loop.Post([&] { loop.Stop(); }));
  ASSERT_TRUE(loop.Post([&] { ++later_ran; }));
  std::jthread waiter([&] { waiter_result = loop.RunOnMain([&] { ++later_ran; }); });
  awaitPending(loop, 4);
  release.count_down();
  loop.Run();
  waiter.join();
  EXPECT_EQ(later_ran.load(), 0);
  EXPECT_TRUE(base::Is(waiter_result, ErrLoopClosed()));
  EXPECT_TRUE(loop.Closed());
}

// Many tasks hand the main thread work while it quits in the middle: every call returns, and a
// call reports success exactly when its work ran.
TEST(MainLoop, ConcurrentCallersAcrossTheCloseNeverHangOrLie) {
  MainLoop loop;
  constexpr int kThreads = 6;
  constexpr int kCalls = 400;
  std::atomic<int> ran{0};
  std::atomic<int> confirmed{0};
  std::atomic<int> posted_ran{0};
  std::atomic<int> accepted_posts{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          if (i % 3 == 0) {
            if (loop.Post([&] { ++posted_ran; })) ++accepted_posts;
          } else if (!loop.RunOnMain([&] { ++ran; })) {
            ++confirmed;
          }
          if (t == 0 && i == kCalls / 2) loop.Stop();
        }
      });
    }
    loop.Run();
  }
  EXPECT_EQ(ran.load(), confirmed.load());
  EXPECT_LE(posted_ran.load(), accepted_posts.load());
  EXPECT_TRUE(loop.Closed());
}

}  // namespace
}  // namespace tavmin::sim::deskshell
