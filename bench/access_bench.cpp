// The access client's hot answers and one mutating call, as the installed daemon makes them: the
// remembered ssh denial next to the three status calls it stands on, Quiescent from the quiet
// verdict, the in-process "status" read, and a "hold" through the real account-access child.
//
// The helper trusts only a signed daemon as its parent, so this program installs itself as the
// daemon of a fake root, with the application as the helper beside it, and runs the benchmarks
// from that copy (which finds its root from its own path). Needs root.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "macos/access_client.h"
#include "macos/accounts.h"
#include "macos/fence.h"
#include "macos/helper/ssh.h"
#include "bench/installed_run.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace {

namespace macos = tavmin::macos;
namespace helper = tavmin::macos::helper;
namespace sim = tavmin::sim;

constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";

std::string StateDir() { return sim::Path(macos::kInstalledStateDirectory); }

macos::AccessRequest Request(const std::string& op) {
  macos::AccessRequest r;
  r.operation = op;
  r.account = macos::Account{kAlice, 501, "alice"};
  return r;
}

std::unique_ptr<macos::AccessClient> Client(benchmark::State& state) {
  auto client = macos::NewAccessClient(StateDir());
  if (!client.ok()) {
    state.SkipWithError(("no access client: " + client.error().Message()).c_str());
    return nullptr;
  }
  return std::move(*client);
}

// A configuration that denies alice, read once and then answered from memory.
void BM_SSHDeniedCached(benchmark::State& state) {
  tavmin::testing::TempDir dir;
  helper::sshConfig config{dir.Join("sshd_config"), dir.Join("sshd_config.d")};
  ::mkdir(config.dir.c_str(), 0755);
  ::chmod(config.dir.c_str(), 0755);
  tavmin::testing::WriteFileOrDie(config.main, "Include /etc/ssh/sshd_config.d/*\n");
  tavmin::testing::WriteFileOrDie(config.denyPath(), helper::sshDenyContent("alice"));
  macos::sshDenial denial(config);
  for (auto _ : state) {
    bool denied = denial.Denied("alice");
    benchmark::DoNotOptimize(denied);
  }
}
BENCHMARK(BM_SSHDeniedCached);

// What the remembered answer costs at least: the status of the three files.
void BM_SSHThreeStats(benchmark::State& state) {
  tavmin::testing::TempDir dir;
  const std::string main = dir.Join("sshd_config"), drop = dir.Join("sshd_config.d");
  ::mkdir(drop.c_str(), 0755);
  tavmin::testing::WriteFileOrDie(main, "Include /etc/ssh/sshd_config.d/*\n");
  tavmin::testing::WriteFileOrDie(drop + "/000-tavmin.conf", helper::sshDenyContent("alice"));
  for (auto _ : state) {
    struct ::stat a, b, c;
    benchmark::DoNotOptimize(::stat(main.c_str(), &a) + ::lstat(drop.c_str(), &b) +
                             ::stat((drop + "/000-tavmin.conf").c_str(), &c));
  }
}
BENCHMARK(BM_SSHThreeStats);

// Quiescent of a journal that was quiet and has not changed since: no lock, no record read.
void BM_QuiescentUnchanged(benchmark::State& state) {
  auto client = Client(state);
  if (!client) return;
  auto first = client->Quiescent({});
  if (!first.ok() || !*first) return state.SkipWithError("the journal is not quiet");
  for (auto _ : state) {
    auto quiet = client->Quiescent({});
    benchmark::DoNotOptimize(quiet);
  }
}
BENCHMARK(BM_QuiescentUnchanged);

// "status" read in this process: the gate, the file lock, the helper's reading of the account and
// the daemon's acceptance of the reply.
void BM_StatusInProcess(benchmark::State& state) {
  auto client = Client(state);
  if (!client) return;
  for (auto _ : state) {
    auto status = client->Perform({}, "status", Request("status"));
    if (!status.ok()) return state.SkipWithError(status.error().Message().c_str());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_StatusInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One "hold" through the account-access child: journal record, child start, frames, the child's
// trust checks and records, and its exit. The hold stays, so every call after the first changes
// nothing and proves so.
void BM_PerformHoldWithChild(benchmark::State& state) {
  auto client = Client(state);
  if (!client) return;
  int n = 0;
  for (auto _ : state) {
    auto held = client->Perform({}, "bench_" + std::to_string(++n), Request("hold"));
    if (!held.ok()) return state.SkipWithError(held.error().Message().c_str());
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_PerformHoldWithChild)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of starting the helper executable at all, for comparison: its run with no role.
void BM_HelperStartOnly(benchmark::State& state) {
  sim::Command c;
  c.path = sim::Path(macos::kInstalledHelper);
  c.args = {"no-such-role"};
  for (auto _ : state) {
    auto out = sim::Run({}, c);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HelperStartOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A process start of the smallest program there is, for comparison.
void BM_TrueStart(benchmark::State& state) {
  sim::Command c;
  c.path = "/bin/true";
  for (auto _ : state) {
    auto out = sim::Run({}, c);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TrueStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// One durable write of a small record (written, flushed, renamed, directory flushed), as the
// journal makes before each call and the child after it.
void BM_DurableRecord(benchmark::State& state) {
  const std::string dir = StateDir() + "/native-fence";
  for (auto _ : state) {
    auto err = macos::writeDurable(dir, "bench.json", "{}");
    benchmark::DoNotOptimize(err);
  }
  ::unlink((dir + "/bench.json").c_str());
}
BENCHMARK(BM_DurableRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!macos::runningInstalledCore()) {
    return tavmin::bench::RunInstalled(argc, argv, "bench_access", TAVMIN_APP, "alice", "501", kAlice);
  }
  return tavmin::bench::RunBenchmarks(argc, argv);
}
