/*
 * Drives the schedule on a fake clock from a second thread and checks when passes run, then checks
 * each condition that makes a selection stale. Fake time moves only through Advance, while real
 * time serves just to let the worker catch up.
 */
#include "macagent/firefox_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/fake_clock.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;

// Polls, because the pass runs on the worker's thread; the real-time limit only bounds a failing
// run.
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FirefoxScheduleTest, EveryThirtySecondsAndOnEveryWake) {
  testing::FakeClock clock;
  base::Chan<std::monostate> wake(1);
  std::atomic<int> passes{0};
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::jthread worker([&, ctx = ctx] {
    runFirefoxSchedule(ctx, clock, kFirefoxPeriod, wake, [&](const base::Context&) { ++passes; });
  });
  // The worker reads its start time itself, so advancing before its deadline is set would shift
  // the whole period.
  clock.AwaitTimers(1);
  clock.Advance(29s);
  // Gives a pass that came too early the time to show itself.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(passes, 0);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return passes == 1; }));

  // A wake runs a pass at once and leaves the period where it was.
  clock.AwaitTimers(1);
  clock.Advance(10s);
  wake.TrySend(std::monostate{});
  ASSERT_TRUE(Eventually([&] { return passes == 2; }));
  clock.AwaitTimers(1);
  // The wake came at 40 s and left the deadline at 60 s, so 20 s more are enough.
  clock.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return passes == 3; })) << "60 s after the start";

  stop();
  worker.join();
  EXPECT_EQ(passes, 3) << "nothing runs once the context ended";
}

TEST(FirefoxSelectionTest, OnlyTheRecordsOwnAvailableIdentity) {
  core::Capsule c;
  c.selected_login = "robin";
  c.selected_identity.text = R"({"generated_uid":"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3","uid":501,"record_name":"robin"})";
  core::IdentityFact fact;
  fact.native = c.selected_identity;
  fact.available = true;
  fact.protection = "standard";
  EXPECT_TRUE(firefoxSelectionCurrent(true, c, &fact));
  EXPECT_FALSE(firefoxSelectionCurrent(false, c, &fact)) << "never selected";
  EXPECT_FALSE(firefoxSelectionCurrent(true, c, nullptr)) << "nothing cached";

  core::IdentityFact other = fact;
  // The same JSON with one more space before the brace: equal in meaning, but not in bytes.
  other.native.text = R"({"generated_uid":"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3","uid":501,"record_name":"robin" })";
  EXPECT_FALSE(firefoxSelectionCurrent(true, c, &other)) << "byte for byte";
  other = fact;
  other.available = false;
  EXPECT_FALSE(firefoxSelectionCurrent(true, c, &other));

  core::Capsule removed = c;
  removed.enrollment_removed = true;
  EXPECT_FALSE(firefoxSelectionCurrent(true, removed, &fact));
  core::Capsule cleanup = c;
  cleanup.cleanup_prepared = true;
  EXPECT_FALSE(firefoxSelectionCurrent(true, cleanup, &fact));
  // Both identity texts are empty and thus equal, so the comparison alone would accept them.
  core::Capsule unpaired;
  core::IdentityFact blank;
  blank.available = true;
  EXPECT_FALSE(firefoxSelectionCurrent(true, unpaired, &blank)) << "no identity is no selection";
}

}  // namespace
}  // namespace tavmin::macagent
