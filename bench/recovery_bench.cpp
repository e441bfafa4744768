// A round of recovery mode's enforcement with nothing to change, as the daemon's recovery loop runs
// it every second: the privileged access client opened afresh, its quiescence, and one in-process
// "status" that finds the target's denial and ssh denial in place. Beside it, the client's opening
// and the "status" read alone.
//
// It runs from its installed copy in a fake root (bench/installed_run.h). Needs root. The denial is
// installed once, untimed, through the helper's account-access role of the built application.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench/installed_run.h"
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
