// The desktop application asks the daemon for "status" every few seconds. This measures the
// handler's whole answer on the realistic record of bench/realistic_engine.h held by the real
// file-backed repository: the snapshot, the runtime's local evidence, the host's local status, the
// summary and its encoding. The socket exchange around it is measured by bench_localcontrol.
// Beside it, the snapshot alone, the floor of any answer about the record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "agent/repository.h"
#include "bench/realistic_engine.h"
#include "core/sync/runtime.h"
#include "daemon/commit_signal.h"
#include "daemon/handler.h"
#include "strictjson/writer.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using namespace tavmin;
using std::chrono::seconds;

struct StatusRig {
  StatusRig() {
    const core::Capsule enrolled = testing::EnrolledCapsule("Europe/Berlin");
    core::Capsule record = bench::RealisticRecord();
    record.store_incarnation = enrolled.store_incarnation;
    record.enrollment = enrolled.enrollment;
    record.native_verified_at = bench::kStart;
    const std::string dir = temp.path() + "/state";
    if (agent::InitializeCore(dir, record)) std::abort();
    auto opened = agent::OpenCore(dir, clock);
    if (!opened.ok()) std::abort();
    repo = std::move(opened).value();
    signal = std::make_unique<daemon::commitSignal>(*repo);
    platform.Offer(testing::FakePlatform::Optional::kLocalStatus);
    platform.SetLocalStatus(strictjson::Value::MakeObject(
        {{"enforcement", strictjson::Value::String("verified")}, {"website_filter", strictjson::Value::String("verified")}}));
    runtime = std::move(core::NewRuntime(*signal, platform, clock)).value();
    stop = std::make_unique<daemon::serviceStop>(*signal, [] {}, clock);
    daemon::handlerParts parts;
    parts.repository = signal.get();
    parts.platform = &platform;
    parts.stop = stop.get();
    parts.runtime = runtime.get();
    handler = daemon::Handler(std::move(parts));
    request.operation = "status";
  }

  testing::TempDir temp;
  testing::FakeClock clock{bench::kStart, seconds(5000)};
  std::unique_ptr<agent::CoreRepository> repo;
  std::unique_ptr<daemon::commitSignal> signal;
  testing::FakePlatform platform;
  std::unique_ptr<core::Runtime> runtime;
  std::unique_ptr<daemon::serviceStop> stop;
  localcontrol::Handler handler;
  localcontrol::Request request;
};

void BM_Status(benchmark::State& state) {
  StatusRig rig;
  const localcontrol::Actor actor{"uid:501", false};
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    localcontrol::Response r = rig.handler(ctx, actor, rig.request);
    benchmark::DoNotOptimize(r);
  }
  state.counters["record_bytes"] = static_cast<double>(core::JournalBytes(*rig.repo));
}
BENCHMARK(BM_Status);

void BM_SnapshotOnly(benchmark::State& state) {
  StatusRig rig;
  for (auto _ : state) {
    core::Capsule snapshot = rig.repo->Snapshot();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SnapshotOnly);

}  // namespace

BENCHMARK_MAIN();
