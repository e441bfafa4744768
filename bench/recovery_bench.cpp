// A round of recovery mode's enforcement with nothing to change, as the daemon's recovery loop runs
// it every second: the privileged access client opened afresh, its quiescence, and one in-process
// "status" that finds the target's denial and ssh denial in place. Beside it, the client's opening
// and the "status" read alone, and the daemon's whole round around the enforcement with its parts.
//
// It runs from its installed copy in a fake root (bench/installed_run.h). Needs root. The denial is
// installed once, untimed, through the helper's account-access role of the built application.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "agent/commit_journal.h"
#include "agent/startover.h"
#include "bench/installed_run.h"
#include "daemon/core_platform.h"
#include "daemon/recovery.h"
#include "logfmt/logfmt.h"
#include "macagent/host.h"
#include "macagent/host_recovery.h"
#include "macos/access_client.h"
#include "macos/helper/ssh.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace {

namespace core = tavmin::core;
namespace macos = tavmin::macos;
namespace macagent = tavmin::macagent;
namespace sim = tavmin::sim;
namespace base = tavmin::base;

constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";

std::string StateDir() { return sim::Path(macos::kInstalledStateDirectory); }

core::Capsule Target() {
  core::Capsule c;
  c.enrollment.enrollment_id = "enr-bench";
  c.store_incarnation = "inc-bench";
  c.selected_login = "alice";
  return c;
}

const macos::Account kAccount{kAlice, 501, "alice"};

void BM_RecoveryRoundUnchanged(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  const core::Capsule target = Target();
  // The first round installs the denial; every later one finds it in place.
  if (base::Error err = macagent::ReconcileRecovery(ctx, StateDir(), kAccount, target, false)) {
    return state.SkipWithError(("no denial: " + err.Message()).c_str());
  }
  for (auto _ : state) {
    base::Error err = macagent::ReconcileRecovery(ctx, StateDir(), kAccount, target, false);
    if (err) return state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_RecoveryRoundUnchanged)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One round of the daemon's recovery loop with a target and nothing to change, as it runs every
// second: the clock readings and the Start-over check, the countdown, the target's identity
// inspected in process, ReconcileRecovery, and the saved target's website flag read; the state
// lock is already held from the first round.
void BM_RecoveryModeRound(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  tavmin::daemon::coreIdentity identity;
  auto fact = identity.Inspect(ctx, "alice");
  if (!fact.ok()) return state.SkipWithError(("no identity: " + fact.error().Message()).c_str());
  core::Capsule target = Target();
  target.selected_identity = fact->native;
  if (base::Error err = tavmin::agent::SaveRecoveryTarget(StateDir(), target, false)) {
    return state.SkipWithError(err.Message().c_str());
  }
  const tavmin::daemon::recoveryHooks hooks = tavmin::daemon::macRecoveryHooks();
  tavmin::daemon::recoveryClock countdown(true);
  const tavmin::logfmt::Logger logger(
      tavmin::logfmt::Handler([](std::string_view) { return base::Error(); }, tavmin::logfmt::Level::kInfo));
  int unverified = 0;
  tavmin::daemon::recoveryHooks counted = hooks;
  counted.reconcileCapsuleRecovery = [&](const base::Context& c, std::string_view dir, bool lock,
                                         const core::Capsule& selection) {
    base::Error err = hooks.reconcileCapsuleRecovery(c, dir, lock, selection);
    if (err) ++unverified;
    return err;
  };
  tavmin::daemon::recoveryLoop loop(StateDir(), target, counted, countdown, base::SystemClock(), logger, nullptr);
  // The first round takes the state lock and installs the denial.
  (void)loop.round(ctx);
  if (unverified != 0) return state.SkipWithError("the first round did not verify");
  for (auto _ : state) benchmark::DoNotOptimize(loop.round(ctx));
  if (unverified != 0) state.SkipWithError("a round did not verify");
}
BENCHMARK(BM_RecoveryModeRound)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The part of that round that asks whether the target is still the same standard account.
void BM_RecoveryTargetInspected(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  tavmin::daemon::coreIdentity identity;
  for (auto _ : state) {
    auto fact = identity.Inspect(ctx, "alice");
    if (!fact.ok()) return state.SkipWithError(fact.error().Message().c_str());
    benchmark::DoNotOptimize(fact);
  }
}
BENCHMARK(BM_RecoveryTargetInspected)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Two more parts of that round: the look for a Start over being committed, and the saved
// target's website flag; each finds the recovery directory among the state's siblings first.
void BM_StartOverLookedFor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavmin::agent::ReplacementCommit(StateDir()));
}
BENCHMARK(BM_StartOverLookedFor)->Unit(benchmark::kMicrosecond);

void BM_SavedWebsiteFlag(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavmin::agent::RecoveryWebsiteFilter(StateDir()));
}
BENCHMARK(BM_SavedWebsiteFlag)->Unit(benchmark::kMicrosecond);

void BM_AccessClientOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto client = macos::NewAccessClient(StateDir());
    if (!client.ok()) return state.SkipWithError(client.error().Message().c_str());
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_AccessClientOpen)->Unit(benchmark::kMicrosecond);

void BM_StatusReadAlone(benchmark::State& state) {
  auto client = macos::NewAccessClient(StateDir());
  if (!client.ok()) return state.SkipWithError(client.error().Message().c_str());
  auto request = macos::NewAccessRequest("status", kAccount, "", 0);
  for (auto _ : state) {
    auto status = (*client)->Perform({}, "status", *request);
    if (!status.ok()) return state.SkipWithError(status.error().Message().c_str());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_StatusReadAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!macos::runningInstalledCore()) {
    return tavmin::bench::RunInstalled(argc, argv, "bench_recovery", TAVMIN_APP, "alice", "501", kAlice,
                                       [](tavmin::testing::FakeRoot& root) { tavmin::bench::DenySsh(root, "alice"); });
  }
  return tavmin::bench::RunBenchmarks(argc, argv);
}
