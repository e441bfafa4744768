#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/engine/status.h"
#include "core/sync/events.h"
#include "core/sync/runtime.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/fake_transport.h"
#include "testing/memory_repository.h"
#include "testing/pki/test_pki.h"
#include "testing/sync_fixtures.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::At;

const base::Time kT0 = At("2026-11-20T09:00:00Z");

// An enrolled record with a credential that is not due for rotation.
Capsule Enrolled() {
  static const testing::TestPki pki;
  static const testing::TestCredential credential = pki.ReadyCredential(kT0.Add(-hours(24)), kT0.Add(hours(24 * 89)));
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.key_pem = credential.key_pem;
  s.certificate_chain_pem = credential.chain_pem;
  s.enrollment.credential_expires_at = credential.not_after.UTC().Format();
  return s;
}

TEST(Jitter, UniformBelowTheCeiling) {
  testing::MemoryRepository repo;
  testing::FakePlatform platform;
  testing::FakeClock clock{kT0, seconds(1000)};
  auto rt = std::move(NewRuntime(repo, platform, clock)).value();
  EXPECT_EQ(rt->jitter(nanoseconds(1)), nanoseconds(0));
  EXPECT_EQ(rt->jitter(nanoseconds(0)), nanoseconds(0));
  rt->SeedJitter(7);
  nanoseconds low = seconds(10), high{0};
  int below_half = 0;
  for (int i = 0; i < 2000; ++i) {
    const nanoseconds j = rt->jitter(seconds(10));
    ASSERT_GE(j, nanoseconds(0));
    ASSERT_LT(j, seconds(10));
    low = std::min(low, j);
    high = std::max(high, j);
    below_half += j < seconds(5);
  }
  EXPECT_LT(low, seconds(1));
  EXPECT_GT(high, seconds(9));
  EXPECT_GT(below_half, 850);
  EXPECT_LT(below_half, 1150);
  rt->SeedJitter(7);
  const nanoseconds first = rt->jitter(seconds(10));
  rt->SeedJitter(7);
  EXPECT_EQ(rt->jitter(seconds(10)), first) << "a seed repeats the draws";
}

// The sync loop on a runtime whose syncs answer from a script.
struct Loop {
  explicit Loop(const Capsule& initial = Enrolled()) : repo(initial) {
    rt = std::move(NewRuntime(repo, platform, clock)).value();
    rt->SeedJitter(1);
    rt->BootClock = [this] { return clock::BootReading{"boot-1", clock.Monotonic()}; };
    rt->NewTransport = [this](const Capsule&) -> base::Result<std::shared_ptr<ControllerTransport>> {
      return std::shared_ptr<ControllerTransport>(transport);
    };
    platform.SetCapabilities(*testing::RequestSkeleton().capabilities);
    transport->OnSyncWith([this](std::string_view) -> base::Result<std::string> {
      if (!fail.empty()) {
        base::Error err = fail.front();
        fail.erase(fail.begin());
        return err;
      }
      return testing::Encoded(testing::ResponseTo(repo.Snapshot(), instant(clock.Now())));
    });
  }
  ~Loop() { (void)Stop(); }

  void Start() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context());
    thread = std::thread([this] {
      result = rt->network(ctx);
      done = true;
    });
  }
  base::Error Stop() {
    cancel();
    if (thread.joinable()) thread.join();
    return result;
  }
  size_t Syncs() const { return transport->Calls("Sync").size(); }
  // Waits until the loop made n syncs (or ended), then until it waits on a timer again.
  bool AwaitSyncs(size_t n) {
    for (int i = 0; i < 20000 && Syncs() < n && !done; ++i) std::this_thread::sleep_for(milliseconds(1));
    if (Syncs() < n) return false;
    clock.AwaitTimers(1);
    return true;
  }
  // The time until the loop's next sync, found by stepping the clock (at most limit). After each
  // step the loop is waiting on its timer again, having synced first if the step made it due.
  nanoseconds NextSyncAfter(nanoseconds step, nanoseconds limit) {
    clock.AwaitTimers(1);
    const size_t before = Syncs();
    nanoseconds passed{0};
    while (passed < limit) {
      clock.Advance(step);
      passed += step;
      clock.AwaitTimers(1);
      if (Syncs() > before) return passed;
    }
    return nanoseconds::max();
  }

  testing::FakeClock clock{kT0, seconds(1000)};
  testing::MemoryRepository repo;
  testing::FakePlatform platform;
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  std::vector<base::Error> fail;
  std::unique_ptr<Runtime> rt;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  std::atomic<bool> done = false;
  base::Error result;
};

TEST(Network, AHintAfterASuccessSyncsAtOnce) {
  Loop loop;
  loop.Start();
  ASSERT_TRUE(loop.AwaitSyncs(1));
  loop.clock.Advance(seconds(1));
  loop.rt->Wake();
  EXPECT_TRUE(loop.AwaitSyncs(2));
  EXPECT_TRUE(loop.repo.Snapshot().retry_at.IsZero()) << "an accepted sync leaves retry_at alone";
  // Without a hint the cadence is 48 to 72 s.
  const nanoseconds next = loop.NextSyncAfter(seconds(1), seconds(80));
  EXPECT_GE(next, seconds(48));
  EXPECT_LE(next, seconds(72));
}

TEST(Network, FailuresBackOffWithinTheCadence) {
  Loop loop;
  for (int i = 0; i < 12; ++i) loop.fail.push_back(ErrAgentConnectionUnavailable);
  loop.Start();
  // After each failure the loop stores when it will try again, then waits for that.
  std::vector<nanoseconds> waits;
  base::Time stored;
  for (size_t n = 1; n <= 11; ++n) {
    ASSERT_TRUE(loop.AwaitSyncs(n)) << n;
    for (int i = 0; i < 20000 && loop.repo.Snapshot().retry_at.Equal(stored); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    stored = loop.repo.Snapshot().retry_at;
    const nanoseconds wait = stored.Sub(loop.clock.Now().StripMonotonic());
    waits.push_back(wait);
    loop.clock.AwaitTimers(1);
    loop.clock.Advance(wait);
  }
  EXPECT_LT(waits[0], seconds(1)) << "the first retry within 1 s";
  EXPECT_LT(waits[2], seconds(4)) << "the third below 4 s";
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], nanoseconds(0)) << i + 1;
    EXPECT_LT(waits[i], seconds(int64_t{1} << std::min<size_t>(i, 9))) << "below the ceiling, attempt " << i + 1;
    EXPECT_LE(waits[i], seconds(72)) << "never beyond the cadence, attempt " << i + 1;
  }
}

TEST(Network, RetryAfterHoldsOffHints) {
  Loop loop;
  loop.fail.push_back(NewHTTPFailure(503, "", "120"));
  loop.Start();
  ASSERT_TRUE(loop.AwaitSyncs(1));
  const base::Time retry_at = loop.repo.Snapshot().retry_at;
  EXPECT_GE(retry_at.Sub(kT0), seconds(120));
  for (int i = 0; i < 119; ++i) {
    loop.clock.Advance(seconds(1));
    loop.rt->Wake();
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(loop.Syncs(), 1u) << "no sync before retry_at, whatever the hints";
  EXPECT_LT(loop.NextSyncAfter(seconds(1), seconds(10)), seconds(10));
}

TEST(Network, ARestartKeepsTheBackoff) {
  Capsule s = Enrolled();
  s.retry_at = kT0.Add(seconds(30));
  Loop loop(s);
  loop.Start();
  loop.clock.AwaitTimers(1);
  EXPECT_EQ(loop.Syncs(), 0u);
  const nanoseconds first = loop.NextSyncAfter(seconds(1), seconds(40));
  EXPECT_EQ(first, seconds(30));
}

TEST(Network, WhatEndsIt) {
  struct Case {
    const char* name;
    std::string recovery_code;
    base::Error failure;
    std::string want;
  } cases[] = {
      {"removed", "", NewHTTPFailure(403, "enrollment_removed", ""), "agent HTTP request failed"},
      {"revoked while nothing is stored", "", NewHTTPFailure(403, "enrollment_revoked", ""),
       "agent HTTP request failed"},
      {"an HTTP date without trusted time", "", NewHTTPFailure(503, "", "Wed, 21 Oct 2026 07:28:00 GMT"),
       "retry floor unknown"},
  };
  for (const Case& c : cases) {
    Capsule s = Enrolled();
    s.recovery_code = c.recovery_code;
    Loop loop(s);
    loop.fail.push_back(c.failure);
    loop.Start();
    for (int i = 0; i < 20000 && !loop.done; ++i) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(loop.done) << c.name;
    EXPECT_EQ(loop.Stop().Message(), c.want) << c.name;
  }
  // In a probe state the probe runs instead of syncs: a refusal goes on, a removal ends it.
  Capsule s = Enrolled();
  s.recovery_code = "agent_state_regression";
  Loop probing(s);
  std::atomic<int> probes = 0;
  probing.rt->Probe = [&](const base::Context&, const Capsule&) -> base::Error {
    return ++probes == 1 ? NewHTTPFailure(503, "", "") : NewHTTPFailure(403, "enrollment_removed", "");
  };
  probing.Start();
  for (int i = 0; i < 20000 && probes < 1; ++i) std::this_thread::sleep_for(milliseconds(1));
  probing.clock.AwaitTimers(1);
  EXPECT_FALSE(probing.done) << "a 503 from the probe goes on";
  probing.clock.Advance(seconds(73));
  for (int i = 0; i < 20000 && !probing.done; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(probing.done);
  const HTTPFailure* failure = base::As<HTTPFailure>(probing.Stop());
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->enrollmentRemoved());
  EXPECT_EQ(probing.Syncs(), 0u);
}

}  // namespace
}  // namespace tavmin::core
