// The session road through the host, as the installed daemon runs it every second: the idle fast
// path (the account from the identity cache, the remembered ssh denial, the package-recovery
// marker looked for), a full allowed pass with its one in-process "status" read through the real
// access client, and that read alone for comparison.
//
// The access client trusts only the signed installation, so this program installs itself as the
// daemon of a fake root (as bench_access does) and runs from that copy. Needs root. The account's
// identity comes from an in-memory fallback platform: in the daemon the identity cache answers it
// on both paths measured here, within its 5 s.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/pass.h"
#include "macagent/host.h"
#include "macagent/session_road.h"
#include "macos/access_client.h"
#include "macos/accounts.h"
#include "macos/helper/ssh.h"
#include "bench/installed_run.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_platform.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/memory_repository.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace {

namespace core = tavmin::core;
namespace macos = tavmin::macos;
namespace macagent = tavmin::macagent;
namespace sim = tavmin::sim;
namespace base = tavmin::base;

constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";
const std::string kIdentity = std::string(R"({"generated_uid":")") + kAlice + R"(","uid":501,"record_name":"alice"})";

std::string StateDir() { return sim::Path(macos::kInstalledStateDirectory); }

core::SessionDecision Allow(int64_t revision) {
  core::SessionDecision d;
  d.entry = core::Entry::kAllow;
  d.revision = revision;
  d.status.state = "limited";
  return d;
}

// The installed daemon's host over an in-memory record, with the real access client and ssh check.
struct Rig {
  core::Capsule initial = [] {
    core::Capsule c;
    c.enrollment.enrollment_id = "enr-bench";
    c.selected_login = "alice";
    c.selected_identity.text = kIdentity;
    return c;
  }();
  tavmin::testing::MemoryRepository repo{initial};
  std::shared_ptr<tavmin::testing::FakePlatform> fallback = std::make_shared<tavmin::testing::FakePlatform>();
  std::unique_ptr<macagent::Host> host;
  std::string error;

  Rig() {
    core::IdentityFact fact;
    fact.native.text = kIdentity;
    fact.protection = std::string(core::kProtectionStandard);
    fact.available = true;
    fallback->SetIdentity("alice", fact);
    macagent::HostDeps deps = macagent::MakeHostDeps();
    deps.startObserver = [](const base::Context&, const macos::Account&)
        -> base::Result<std::unique_ptr<macos::ObserverStream>> { return base::New("no observer in the benchmark"); };
    deps.networkFilterAvailable = [] { return false; };
    tavmin::logfmt::Logger quiet(
        tavmin::logfmt::Handler([](std::string_view) { return base::Error(); }, tavmin::logfmt::Level::kError));
    auto made = macagent::Host::New(base::Context::Background(), repo, fallback, StateDir(), quiet, deps);
    if (!made.ok()) {
      error = "no host: " + made.error().Message();
      return;
    }
    host = std::move(*made);
  }
};

void BM_ReconcileSessionIdle(benchmark::State& state) {
  Rig rig;
  if (!rig.host) return state.SkipWithError(rig.error.c_str());
  const base::Context ctx = base::Context::Background();
  const core::SessionDecision allow = Allow(1);
  if (base::Error err = rig.host->ReconcileSession(ctx, allow)) return state.SkipWithError(err.Message().c_str());
  int64_t n = 0;
  for (auto _ : state) {
    // The fast path lasts kIdleFastPath (6 s) from the last full pass; a full pass, untimed, keeps
    // it open.
    if ((++n & 0xffff) == 0) {
      state.PauseTiming();
      (void)rig.host->ReconcileSession(ctx, Allow(2 + n));
      (void)rig.host->ReconcileSession(ctx, allow);
      state.ResumeTiming();
    }
    base::Error err = rig.host->ReconcileSession(ctx, allow);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ReconcileSessionIdle)->Unit(benchmark::kMicrosecond);

// The status reads of one engine step on the idle fast path, as the daemon makes them: the
// package-recovery marker asked by the step's sample, its facts, the road and the verification, the
// road run for the reconcile and again for the verification, and the status push. Outside a pass
// (pass:0) each reader looks; in one pass (pass:1, base/pass.h) the first look answers the rest.
void BM_IdleStepReaders(benchmark::State& state) {
  Rig rig;
  if (!rig.host) return state.SkipWithError(rig.error.c_str());
  const bool in_pass = state.range(0) != 0;
  const base::Context ctx = base::Context::Background();
  const core::SessionDecision allow = Allow(1);
  if (base::Error err = rig.host->ReconcileSession(ctx, allow)) return state.SkipWithError(err.Message().c_str());
  int64_t n = 0;
  for (auto _ : state) {
    if ((++n & 0xffff) == 0) {  // keeps the fast path open, untimed, as in BM_ReconcileSessionIdle
      state.PauseTiming();
      (void)rig.host->ReconcileSession(ctx, Allow(2 + n));
      (void)rig.host->ReconcileSession(ctx, allow);
      state.ResumeTiming();
    }
    std::optional<base::Pass> pass;
    if (in_pass) pass.emplace();
    bool recovery = false;
    for (int i = 0; i < 3; ++i) recovery |= rig.host->PackageRecoveryRequired();
    base::Error err = rig.host->ReconcileSession(ctx, allow);
    if (!err) err = rig.host->ReconcileSession(ctx, allow);
    tavmin::wire::AgentStatus status;
    rig.host->UpdateStatus(status);
    if (err || recovery) return state.SkipWithError("left the idle path");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_IdleStepReaders)->Arg(0)->Arg(1)->ArgName("pass")->Unit(benchmark::kMicrosecond);

// A new desired-state revision each time: the fast path never applies, so every pass reads the
// account's state in this process and verifies the allowed state in full.
void BM_ReconcileSessionFullAllowed(benchmark::State& state) {
  Rig rig;
  if (!rig.host) return state.SkipWithError(rig.error.c_str());
  const base::Context ctx = base::Context::Background();
  int64_t revision = 0;
  for (auto _ : state) {
    base::Error err = rig.host->ReconcileSession(ctx, Allow(++revision));
    if (err) return state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ReconcileSessionFullAllowed)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The "status" read alone, as the access client makes it.
void BM_StatusReadAlone(benchmark::State& state) {
  auto client = macos::NewAccessClient(StateDir());
  if (!client.ok()) return state.SkipWithError(client.error().Message().c_str());
  auto request = macos::NewAccessRequest("status", macos::Account{kAlice, 501, "alice"}, "", 0);
  for (auto _ : state) {
    auto status = (*client)->Perform({}, "status", *request);
    if (!status.ok()) return state.SkipWithError(status.error().Message().c_str());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_StatusReadAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The road's own share of the fast path: the same pass over ports that answer from memory.
struct MemoryPorts final : macagent::SessionPorts {
  base::Time at = base::Time::Unix(1'800'000'000);
  macos::Account who{kAlice, 501, "alice"};
  std::string own = "5f0e3a2b9c8d7e6f5a4b3c2d1e0f9a8b";
  base::Time idle = at;
  tavmin::wire::Counter revision = 1;
  base::Time now() override { return at; }
  void drainObserver() override {}
  bool packageRecoveryRequired() override { return false; }
  base::Error enforcePackageRecovery(const base::Context&) override { return {}; }
  base::Error selectAccount(const base::Context&, base::nanoseconds) override { return {}; }
  bool directoryEvents() override { return false; }
  base::Error quiescent(const base::Context&) override { return {}; }
  bool hasSSHCheck() override { return true; }
  bool sshDenied(std::string_view) override { return true; }
  base::Result<macos::AccessState> access(const base::Context&, std::string_view, macos::AccessRequest) override {
    return base::New("not on the fast path");
  }
  const macos::Account& account() override { return who; }
  const std::string& resource() override { return own; }
  base::Time& idleAccessAt() override { return idle; }
  tavmin::wire::Counter& idleAccessRevision() override { return revision; }
};

void BM_RoadFastPathAlone(benchmark::State& state) {
  MemoryPorts ports;
  const base::Context ctx = base::Context::Background();
  const core::SessionDecision allow = Allow(1);
  for (auto _ : state) {
    base::Error err = macagent::reconcileSessionRoad(ctx, ports, allow);
    benchmark::DoNotOptimize(err);
  }
  if (!ports.idle.Equal(ports.at)) state.SkipWithError("left the fast path");
}
BENCHMARK(BM_RoadFastPathAlone);

// The system calls the fast path stands on, each alone: the package-recovery marker looked for,
// the access client's quiet verdict, the remembered ssh denial.
void BM_PackageMarkerAbsent(benchmark::State& state) {
  const std::string dir = StateDir();
  for (auto _ : state) benchmark::DoNotOptimize(macagent::MacPackageRecoveryRequired(dir));
}
BENCHMARK(BM_PackageMarkerAbsent)->Unit(benchmark::kMicrosecond);

void BM_QuiescentQuiet(benchmark::State& state) {
  auto client = macos::NewAccessClient(StateDir());
  if (!client.ok()) return state.SkipWithError(client.error().Message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize((*client)->Quiescent({}));
}
BENCHMARK(BM_QuiescentQuiet)->Unit(benchmark::kMicrosecond);

void BM_SSHDeniedRemembered(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(macos::SSHDenied("alice"));
}
BENCHMARK(BM_SSHDeniedRemembered)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!macos::runningInstalledCore()) {
    return tavmin::bench::RunInstalled(argc, argv, "bench_session_enforcement", TAVMIN_APP, "alice", "501",
                                       kAlice,
                                       [](tavmin::testing::FakeRoot& root) { tavmin::bench::DenySsh(root, "alice"); });
  }
  return tavmin::bench::RunBenchmarks(argc, argv);
}
