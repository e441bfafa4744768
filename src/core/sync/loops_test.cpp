/*
 * Runs the sync loop and the controller task on real threads against a fake clock, an in-memory
 * repository and a scripted transport. A test fills the script, calls Start, waits in real time
 * until the background thread has reached a timer, and then moves the fake clock to make the next
 * round due. What the loop decided is read from the stored retry_at, the count of recorded syncs
 * and the error that ended it. The order matters: a clock step made before the loop has set its
 * timer would not count towards that delay.
 */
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
#include "testing/runtime_rig.h"
#include "testing/sync_fixtures.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::At;

// Wall time at which the fake clocks here start; the credential's validity is laid out around it.
const base::Time kT0 = At("2026-11-20T09:00:00Z");

const testing::TestPki& Pki() {
  static const testing::TestPki pki;
  return pki;
}

// An enrolled record with a credential that is not due for rotation.
Capsule Enrolled() {
  // Valid from 24 h before kT0 to 89 days after it. Tests that move the wall clock rely on the
  // span: 40 days ahead a sync still goes out, 100 days ahead the credential has expired.
  static const testing::TestCredential credential = Pki().ReadyCredential(kT0.Add(-hours(24)), kT0.Add(hours(24 * 89)));
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.origin = "https://127.0.0.1:1";
  s.server_ca_pem = Pki().server_ca_pem();
  s.client_ca_pem = Pki().client_ca_pem();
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
  // Below 2 ns jitter returns before it draws: a ceiling of 0 would give the distribution the
  // range 0 to -1, which it does not allow.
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
  // Of 2000 even draws about 1000 fall in the lower half, with a standard deviation near 22, so
  // both limits lie more than six deviations out. That leaves room for standard libraries that
  // turn the same seed into different draws.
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
    // Each sync takes the front entry of fail; once the script is empty, syncs succeed with a
    // response built from the record as it is stored at that moment. This runs on the loop's
    // thread without a lock, so tests fill fail before Start.
    transport->OnSyncWith([this](std::string_view) -> base::Result<std::string> {
      if (!fail.empty()) {
        base::Error err = fail.front();
        fail.erase(fail.begin());
        return err;
      }
      return testing::Encoded(testing::ResponseTo(repo.Snapshot(), instant(clock.Now())));
    });
  }
  // The thread uses the members below, and destroying a std::thread that is still joinable ends
  // the process, so it is joined first.
  ~Loop() { (void)Stop(); }

  void Start() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context());
    thread = std::thread([this] {
      // Stored before done is set, so whoever sees done can rely on the result being there.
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
    // Gives up after about 20 s of real time, or as soon as the loop has ended.
    for (int i = 0; i < 20000 && Syncs() < n && !done; ++i) std::this_thread::sleep_for(milliseconds(1));
    if (Syncs() < n) return false;
    clock.AwaitTimers(1);
    return true;
  }
  // The time until the loop's next sync, found by stepping the clock (at most limit). After each
  // step the loop is waiting on its timer again, having synced first if the step made it due.
  nanoseconds NextSyncAfter(nanoseconds step, nanoseconds limit) {
    // The answer is rounded up to a whole number of steps: a delay of 50.3 s found in steps of 1 s
    // comes back as 51 s. The bounds in the tests allow for this.
    clock.AwaitTimers(1);
    const size_t before = Syncs();
    nanoseconds passed{0};
    while (passed < limit) {
      clock.Advance(step);
      passed += step;
      clock.AwaitTimers(1);
      if (Syncs() > before) return passed;
    }
    // No sync within the limit. The largest value makes any upper bound a test sets on the result
    // fail.
    return nanoseconds::max();
  }

  testing::FakeClock clock{kT0, seconds(1000)};
  testing::MemoryRepository repo;
  testing::FakePlatform platform;
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  std::vector<base::Error> fail;
  // Works on the clock, repository and platform above, so it is declared after them and destroyed
  // before them.
  std::unique_ptr<Runtime> rt;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  std::atomic<bool> done = false;
  base::Error result;
};

// A success stores no retry_at, so nothing holds the next round once a hint has ended the wait.
// The clock has moved by 1 s, far short of the 48 s cadence, which leaves the hint as the cause of
// the second sync.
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
  // One more than the rounds below, because the last step of the clock sets off a twelfth sync.
  for (int i = 0; i < 12; ++i) loop.fail.push_back(ErrAgentConnectionUnavailable);
  loop.Start();
  // After each failure the loop stores when it will try again, then waits for that.
  std::vector<nanoseconds> waits;
  base::Time stored;
  for (size_t n = 1; n <= 11; ++n) {
    ASSERT_TRUE(loop.AwaitSyncs(n)) << n;
    // A sync is counted before its failure is committed, so the new retry_at may not be there yet.
    for (int i = 0; i < 20000 && loop.repo.Snapshot().retry_at.Equal(stored); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    stored = loop.repo.Snapshot().retry_at;
    const nanoseconds wait = stored.Sub(loop.clock.Now().StripMonotonic());
    waits.push_back(wait);
    loop.clock.AwaitTimers(1);
    // Stepping by exactly the wait is enough: the loop holds while retry_at is after the wall
    // clock, and at equality it goes on.
    loop.clock.Advance(wait);
  }
  EXPECT_LT(waits[0], seconds(1)) << "the first retry within 1 s";
  EXPECT_LT(waits[2], seconds(4)) << "the third below 4 s";
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], nanoseconds(0)) << i + 1;
    // Attempt i + 1 draws below 2^i seconds: 1, 2, 4 and so on. From the eighth attempt, at 128 s,
    // the 72 s limit below is the tighter one.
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
  // Stops at 119 s, one second short of retry_at. The first hint ends the paced wait, but the next
  // round finds retry_at still ahead and sleeps on the clock, where hints do not reach it.
  for (int i = 0; i < 119; ++i) {
    loop.clock.Advance(seconds(1));
    loop.rt->Wake();
    // Real time for the loop's thread to take up the hint before the clock moves again.
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(loop.Syncs(), 1u) << "no sync before retry_at, whatever the hints";
  EXPECT_LT(loop.NextSyncAfter(seconds(1), seconds(10)), seconds(10));
}

TEST(Network, ARetryAfterThatCannotBeJudgedSetsNoFloor) {
  // Without trusted time a date means nothing; neither does text that is no Retry-After.
  for (const char* value : {"Wed, 21 Oct 2099 07:28:00 GMT", "later"}) {
    Loop loop;
    for (int i = 0; i < 3; ++i) loop.fail.push_back(NewHTTPFailure(503, "", value));
    loop.Start();
    ASSERT_TRUE(loop.AwaitSyncs(1)) << value;
    for (int n = 1; n <= 3; ++n) {
      const nanoseconds wait = loop.repo.Snapshot().retry_at.Sub(loop.clock.Now().StripMonotonic());
      // With no floor set, the three delays stay below 1, 2 and 4 s, which is why a limit of 5 s
      // is enough for the next sync.
      EXPECT_LT(wait, seconds(int64_t{1} << (n - 1))) << value << ": the ordinary back-off, attempt " << n;
      EXPECT_LT(loop.NextSyncAfter(milliseconds(100), seconds(5)), seconds(5)) << value << " " << n;
    }
    EXPECT_FALSE(loop.done) << value;
  }
}

TEST(Network, ARestartKeepsTheBackoff) {
  Capsule s = Enrolled();
  s.retry_at = kT0.Add(seconds(30));
  Loop loop(s);
  loop.Start();
  // Once a timer is set the loop is inside its hold, so the count of zero below is not just a
  // thread that has yet to run.
  loop.clock.AwaitTimers(1);
  EXPECT_EQ(loop.Syncs(), 0u);
  const nanoseconds first = loop.NextSyncAfter(seconds(1), seconds(40));
  EXPECT_EQ(first, seconds(30));
}

TEST(Network, ARetryAtStoredWhileTheWallClockWasFarAheadHoldsNothingUp) {
  // 40 days ahead a sync fails with Retry-After 120; the wall clock is set right 60 s later. The
  // wait ends 120 s after the failure by the monotonic clock, not in 40 days.
  Loop loop;
  const base::Time truth = loop.clock.Now().StripMonotonic();
  // Moves the wall clock alone; the monotonic clock stays at 1000 s, so the loop notes its wait as
  // due at 1120 s.
  loop.clock.SetWall(truth.Add(hours(24 * 40)));
  loop.fail.push_back(NewHTTPFailure(503, "", "120"));
  loop.Start();
  ASSERT_TRUE(loop.AwaitSyncs(1));
  EXPECT_TRUE(loop.repo.Snapshot().retry_at.After(truth.Add(hours(24 * 39))));
  loop.clock.Advance(seconds(60));
  loop.clock.SetWall(truth.Add(seconds(60)));
  loop.rt->Wake();  // the loop looks at retry_at again on the right wall clock
  // At 1060 s monotonic, 60 s of the wait remain. The loop therefore replaces the instant 40 days
  // ahead with the corrected wall time plus 60 s, which is truth plus 120 s.
  for (int i = 0; i < 20000 && loop.repo.Snapshot().retry_at.After(truth.Add(hours(1))); ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  const base::Time rewritten = loop.repo.Snapshot().retry_at;
  EXPECT_FALSE(rewritten.After(truth.Add(seconds(121)))) << "the record no longer holds the stepped instant";
  EXPECT_FALSE(rewritten.Before(truth.Add(seconds(119))));
  EXPECT_EQ(loop.Syncs(), 1u) << "the Retry-After still holds";
  const nanoseconds next = loop.NextSyncAfter(seconds(1), seconds(120));
  EXPECT_LE(next, seconds(61));
  EXPECT_GE(next, seconds(59));

  // 100 days ahead the credential looks expired, so every sync fails; once the clock is right
  // the next one follows within its back-off.
  Loop far;
  const base::Time now = far.clock.Now().StripMonotonic();
  far.clock.SetWall(now.Add(hours(24 * 100)));
  far.Start();
  for (int i = 0; i < 20000 && far.repo.Snapshot().retry_at.Before(now.Add(hours(24 * 99))); ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  far.clock.AwaitTimers(1);
  // The attempt failed before it reached the transport, yet it stored a retry_at like any other
  // failure.
  EXPECT_EQ(far.Syncs(), 0u);
  far.clock.SetWall(now);
  EXPECT_LT(far.NextSyncAfter(milliseconds(100), seconds(10)), seconds(10));

  // The same instant found at start, a year and a day ahead: no rule sets that, so it is due.
  Capsule s = Enrolled();
  s.retry_at = kT0.Add(hours(24 * 366));
  Loop restarted(s);
  restarted.Start();
  // The clock is not advanced here, so a sync can come only if the hold was cut to zero.
  EXPECT_TRUE(restarted.AwaitSyncs(1)) << "synced at once";
  EXPECT_TRUE(restarted.repo.Snapshot().retry_at.IsZero()) << "and the instant is rewritten";
}

TEST(Network, ARetryAfterDateIsHeldToAYear) {
  Loop loop;
  const base::Time now = loop.clock.Now();
  // Gives the runtime's clock a server time to go by. Without it the date could not be judged, and
  // the ordinary back-off would apply.
  ASSERT_FALSE(loop.rt->Clock.Observe(testing::ServerText(now), now, now, false));
  loop.fail.push_back(NewHTTPFailure(503, "", "Wed, 21 Oct 2099 07:28:00 GMT"));
  loop.Start();
  ASSERT_TRUE(loop.AwaitSyncs(1));
  const nanoseconds held = loop.repo.Snapshot().retry_at.Sub(now.StripMonotonic());
  // The date lies some 73 years ahead; RetryWait cuts it to the maximum.
  EXPECT_GE(held, seconds(kMaxRetryAfterSeconds) - seconds(1));
  EXPECT_LE(held, seconds(kMaxRetryAfterSeconds));
}

TEST(Network, WhatEndsIt) {
  // Both refusals end the loop, for different reasons: a removal is final, while a revocation not
  // yet in the record is handed back so that runController can store it and run the loop alone.
  struct Case {
    const char* name;
    std::string recovery_code;
    base::Error failure;
    std::string want;
  } cases[] = {
      {"removed", "", NewHTTPFailure(403, "enrollment_removed", ""), "agent HTTP request failed"},
      {"revoked while nothing is stored", "", NewHTTPFailure(403, "enrollment_revoked", ""),
       "agent HTTP request failed"},
  };
  for (const Case& c : cases) {
    Capsule s = Enrolled();
    s.recovery_code = c.recovery_code;
    Loop loop(s);
    loop.fail.push_back(c.failure);
    loop.Start();
    for (int i = 0; i < 20000 && !loop.done; ++i) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(loop.done) << c.name;
    // The message shows that the loop ended on the refusal itself and not on the cancellation in
    // Stop.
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
  // A failed probe takes no back-off but waits the full cadence, below 72 s, so 73 s makes the
  // next one due.
  probing.clock.Advance(seconds(73));
  for (int i = 0; i < 20000 && !probing.done; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(probing.done);
  const HTTPFailure* failure = base::As<HTTPFailure>(probing.Stop());
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->enrollmentRemoved());
  EXPECT_EQ(probing.Syncs(), 0u);
}

// ---- The controller task's arrangements.

// Runs the controller task on its own thread with scripted streams.
struct Controller {
  // Borrows the runtime, clock and repository of Loop but not its thread: loop.Start is not
  // called, since runController starts the sync loop itself.
  explicit Controller(const Capsule& initial = Enrolled()) : loop(initial) {
    loop.rt->OpenEvents = [this](const base::Context& stream_ctx, const Capsule&, std::string_view,
                                 const std::function<void()>& ready, const std::function<void()>&,
                                 const std::function<void(const wire::AgentEvent&)>&) -> base::Error {
      ++opened;
      base::Error answer = stream ? stream() : base::Error();
      // A scripted error comes back without ready having been called, like a stream that never
      // connected.
      if (!answer.ok()) return answer;
      ready();
      // Nothing signals this, so an accepted stream stays open until its context is cancelled.
      base::Signal never;
      (void)never.Wait(stream_ctx);
      return ErrEventReadFailed();
    };
  }
  ~Controller() { (void)Stop(); }
  void Start() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context());
    thread = std::thread([this] {
      result = loop.rt->runController(ctx);
      done = true;
    });
  }
  base::Error Stop() {
    cancel();
    if (thread.joinable()) thread.join();
    return result;
  }
  template <class Pred>
  bool Await(Pred pred) {
    for (int i = 0; i < 20000 && !pred(); ++i) std::this_thread::sleep_for(milliseconds(1));
    return pred();
  }

  Loop loop;
  // Called from the stream's thread, so it is set before Start. Left empty, each stream is
  // accepted.
  std::function<base::Error()> stream;
  std::atomic<int> opened = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  std::atomic<bool> done = false;
  base::Error result;
};

TEST(RunController, ARevokedStreamStoresTheCodeAndTheLoopGoesOnAlone) {
  Controller c;
  c.stream = [] { return NewHTTPFailure(403, "enrollment_revoked", ""); };
  c.Start();
  ASSERT_TRUE(c.Await([&] { return c.loop.repo.Snapshot().recovery_code == "enrollment_revoked"; }));
  ASSERT_TRUE(c.Await([&] { return c.loop.Syncs() >= 1; }));
  wire::SyncRequest sent;
  ASSERT_TRUE(wire::Decode("SyncRequest", c.loop.transport->Calls("Sync").back().body, sent).ok());
  EXPECT_EQ(sent.status.health, "recovery") << "only control syncs";
  const int opened = c.opened;
  // Longer than the cadence of at most 72 s, so the loop has another round in which a stream could
  // wrongly be opened.
  c.loop.clock.Advance(seconds(80));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(c.opened, opened) << "no stream while a replacement pairing is required";
  EXPECT_FALSE(c.done);
  EXPECT_TRUE(base::Is(c.Stop(), base::Canceled()));
}

TEST(RunController, AFailedFirstStreamStillStartsTheLoop) {
  Controller c;
  c.stream = [] { return ErrEventConnectionUnavailable(); };
  c.Start();
  // ready was not called here. Events releases the sync loop itself once the stream has failed;
  // otherwise runControllerWithEvents would go on waiting.
  EXPECT_TRUE(c.Await([&] { return c.loop.Syncs() >= 1; }));
  EXPECT_TRUE(base::Is(c.Stop(), base::Canceled())) << "cancelling joins both tasks";
  EXPECT_TRUE(c.done);
}

TEST(RunController, AConnectedStreamStartsTheLoopAndCancellationJoinsBoth) {
  Controller c;
  c.Start();
  EXPECT_TRUE(c.Await([&] { return c.loop.Syncs() >= 1; }));
  EXPECT_TRUE(c.Await([&] { return c.opened >= 1; }));
  EXPECT_TRUE(base::Is(c.Stop(), base::Canceled()));
}

TEST(RunController, AProbeGoesOnAfterARefusalAndEndsOnRemoval) {
  Capsule s = Enrolled();
  s.recovery_code = "agent_state_regression";
  Controller c(s);
  std::atomic<int> probes = 0;
  // pollRemoval asks the controller through OpenEvents, so the stream script answers for it.
  c.stream = [&]() -> base::Error {
    return ++probes == 1 ? NewHTTPFailure(503, "", "") : NewHTTPFailure(403, "enrollment_removed", "");
  };
  c.Start();
  ASSERT_TRUE(c.Await([&] { return probes >= 1; }));
  c.loop.clock.AwaitTimers(1);
  EXPECT_FALSE(c.done) << "a refused probe goes on";
  c.loop.clock.Advance(seconds(73));
  ASSERT_TRUE(c.Await([&] { return c.done.load(); }));
  const base::Error err = c.Stop();
  EXPECT_EQ(c.loop.Syncs(), 0u);
  // Run stores the removal.
  EXPECT_TRUE(base::Is(c.loop.rt->removal(base::Context(), err), ErrEnrollmentRemoved()));
  EXPECT_TRUE(c.loop.repo.Snapshot().enrollment_removed);
  // A probe the controller accepted is a success.
  Controller accepted(s);
  // With no script the stub calls ready, which sets the flag and cancels the probe's context. The
  // stub then returns ErrEventReadFailed, but pollRemoval reports success because the flag is set.
  EXPECT_TRUE(accepted.loop.rt->pollRemoval(base::Context(), s).ok());
}

TEST(RuntimeEvents, ATransportFailureDropsTheCachedClientARefusalDoesNot) {
  Controller c;
  const Capsule state = c.loop.repo.Snapshot();
  base::Result<HTTP> cached = c.loop.rt->transports().get(state);
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  auto kept = [&] {
    base::Result<HTTP> now = c.loop.rt->transports().get(state);
    // The same client means the cache was left alone; after a close, get has to build another.
    return now.ok() && now->Client == cached->Client;
  };
  // An HTTP failure is an answer from the controller, so the connection worked and Events keeps
  // the transports.
  c.stream = [] { return NewHTTPFailure(503, "", ""); };
  (void)c.loop.rt->Events(base::Context(), state.enrollment.controller_epoch, [](const wire::AgentEvent&) {});
  EXPECT_TRUE(kept());
  c.stream = [] { return ErrEventStreamEnded(); };
  (void)c.loop.rt->Events(base::Context(), state.enrollment.controller_epoch, [](const wire::AgentEvent&) {});
  EXPECT_TRUE(kept()) << "a clean end keeps it";
  // Neither an HTTP answer nor a clean end, and the context is not cancelled, so Events closes the
  // transports.
  c.stream = [] { return ErrEventConnectionUnavailable(); };
  (void)c.loop.rt->Events(base::Context(), state.enrollment.controller_epoch, [](const wire::AgentEvent&) {});
  EXPECT_FALSE(kept());
}

}  // namespace
}  // namespace tavmin::core
