// The runtime's Step runs once a second for the life of the daemon. This measures one quiet step
// (the managed user at the unlocked screen, nothing new from the controller, the native plan
// verified) on the realistic record of bench/realistic_engine.h: the sample and its metering, the
// session facts with the identity check, retention, the lease upkeep, the usage report once a
// minute, the native verification, the decision tick and its session effect. The repository
// commits by copying the record (no encoding, no disk), so the figure is the runtime's own work;
// the repository's cost per commit is measured by bench_repository. Beside it, the decision tick
// alone on the same record, and the status push that rides the step. Every 600 steps the state is set back outside the timing, so the trusted
// clock stays within its hour and a figure does not depend on the iteration count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/realistic_engine.h"
#include "core/engine/subscriptions.h"
#include "core/sync/runtime.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/sync_fixtures.h"

namespace {

using namespace tavmin;
using std::chrono::seconds;

constexpr char kNative[] = R"({"uid":501})";
constexpr int64_t kStepsPerRun = 600;

std::string ServerText(const base::Time& t) {
  std::string text = base::Time::Unix(t.UnixSeconds()).UTC().Format();
  text.pop_back();
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", t.Nanosecond() / 1'000'000);
  return text + frac;
}

struct StepRig {
  StepRig() : repository([] {
                const core::Capsule enrolled = testing::EnrolledCapsule("Europe/Berlin");
                core::Capsule capsule = bench::RealisticRecord();
                capsule.store_incarnation = enrolled.store_incarnation;
                capsule.enrollment = enrolled.enrollment;
                capsule.last_group_id = enrolled.last_group_id;
                capsule.desired_state.edit().account = {capsule.enrollment.account_id, capsule.enrollment.member_id,
                                                        capsule.enrollment.assignment_id, 1};
                capsule.selected_identity.text = kNative;
                return capsule;
              }()) {
    core::IdentityFact fact;
    fact.native.text = kNative;
    fact.protection = "standard";
    fact.available = true;
    platform.SetIdentity("robin", fact);
    platform.Offer(testing::FakePlatform::Optional::kSessionEnforcement);
    platform.OnSample([this](const base::Context&) -> base::Result<core::Observation> {
      core::Observation o;
      o.session_active = o.selected = o.foreground = o.unlocked = o.awake = o.known = true;
      o.end = clock.Now().StripMonotonic();
      o.start = o.end.Add(-seconds(1));
      o.last_input = o.end.Add(-seconds(3));
      return o;
    });
    runtime = std::move(core::NewRuntime(repository, platform, clock)).value();
    runtime->BootClock = [this] { return clock::BootReading{"boot-1", clock.Monotonic()}; };
    runtime->setConnected(true);  // as after an accepted sync
    const base::Time now = clock.Now();
    if (runtime->Clock.Observe(ServerText(now), now, now, false)) std::abort();
    // The first steps apply and verify the plan and queue the first report; measure what follows.
    for (int i = 0; i < 3; ++i) Step();
  }

  core::Runtime::Stepped Step() {
    clock.Advance(seconds(1));
    return runtime->Step(base::Context::Background());
  }

  testing::FakeClock clock{bench::kStart, seconds(5000)};
  bench::BareRepository repository;
  testing::FakePlatform platform;
  std::unique_ptr<core::Runtime> runtime;
};

void BM_QuietStep(benchmark::State& state) {
  auto rig = std::make_unique<StepRig>();
  int64_t steps = 0;
  std::string verdict = "unset";
  for (auto _ : state) {
    if (++steps % kStepsPerRun == 0) {
      state.PauseTiming();
      rig = std::make_unique<StepRig>();
      state.ResumeTiming();
    }
    core::Runtime::Stepped stepped = rig->Step();
    if (stepped.err || stepped.decision.status.state != "limited") {
      std::fprintf(stderr, "step: %s, state %s\n", stepped.err.Message().c_str(), stepped.decision.status.state.c_str());
      std::abort();  // the state drifted
    }
    benchmark::DoNotOptimize(stepped);
  }
}
BENCHMARK(BM_QuietStep)->Unit(benchmark::kMicrosecond);

// The decision tick alone, with the runtime's own facts, on the same rig.
void BM_TickWithRuntimeFacts(benchmark::State& state) {
  auto rig = std::make_unique<StepRig>();
  int64_t ticks = 0;
  for (auto _ : state) {
    if (++ticks % kStepsPerRun == 0) {
      state.PauseTiming();
      rig = std::make_unique<StepRig>();
      state.ResumeTiming();
    }
    rig->clock.Advance(seconds(1));
    core::DecisionLock held = rig->runtime->Daemon.Lock();
    core::Daemon::Decided decided = rig->runtime->Daemon.tick(held, base::Context::Background());
    if (decided.err) std::abort();
    benchmark::DoNotOptimize(decided);
  }
}
BENCHMARK(BM_TickWithRuntimeFacts)->Unit(benchmark::kMicrosecond);

// The status push that rides the step, for one connected agent: the engine's status for it after
// a quiet step, as the runtime runs it once a second (the line's encoding and write are
// bench_session's BM_Push). The step itself is outside the timing.
void BM_RidingPush(benchmark::State& state) {
  auto rig = std::make_unique<StepRig>();
  std::unique_ptr<core::SessionSubscription> subscription;
  std::string pushed;
  auto subscribe = [&] {
    subscription = rig->runtime->Daemon.SubscribeSession();
    subscription->Ride([&] {
      base::Result<core::SessionSubscription::Next> next = subscription->Update(base::Context::Background());
      if (!next.ok()) std::abort();
      pushed = next->message.payload.state;
    });
  };
  subscribe();
  int64_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (++steps % kStepsPerRun == 0) {
      subscription.reset();
      rig = std::make_unique<StepRig>();
      subscribe();
    }
    if (rig->Step().err) std::abort();
    state.ResumeTiming();
    rig->runtime->Daemon.PushSessions(rig->clock.Now());
    if (pushed != "limited") std::abort();  // the state drifted
  }
}
BENCHMARK(BM_RidingPush)->Unit(benchmark::kMicrosecond);

}  // namespace
