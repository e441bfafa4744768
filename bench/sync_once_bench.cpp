// One SyncOnce as the sync loop runs it every minute: a realistic record (bench/realistic_engine.h,
// enrolled with a credential that is not due for rotation), the request produced, journalled,
// posted to an in-process transport and its answer accepted under the decision lock, then the
// server time offered to the trusted clock. The repository commits by copying the record (no
// encoding, no disk), so the figure is the cycle's own work beside repository writes. The
// controller's side (decoding the posted envelope and encoding its answer) runs with the timing
// paused. lock_held_us is the wall time from the answer's return to SyncOnce's return, which is
// when the cycle holds the decision lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/realistic_engine.h"
#include "core/engine/status.h"
#include "core/sync/runtime.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/fake_transport.h"
#include "testing/pki/test_pki.h"
#include "testing/sync_fixtures.h"
#include "wire/codec.h"

namespace {

using namespace tavmin;
using std::chrono::hours;
using std::chrono::seconds;

const testing::TestPki& Pki() {
  static const testing::TestPki pki;
  return pki;
}

core::Capsule Enrolled() {
  static const testing::TestCredential credential =
      Pki().ReadyCredential(bench::kStart.Add(-hours(24)), bench::kStart.Add(hours(24 * 89)));
  const core::Capsule enrolled = testing::EnrolledCapsule("Europe/Berlin");
  core::Capsule c = bench::RealisticRecord();
  c.store_incarnation = enrolled.store_incarnation;
  c.enrollment = enrolled.enrollment;
  c.last_group_id = enrolled.last_group_id;
  wire::DesiredState& d = c.desired_state.edit();
  d.account = {c.enrollment.account_id, c.enrollment.member_id, c.enrollment.assignment_id, 1};
  c.origin = "https://127.0.0.1:1";
  c.server_ca_pem = Pki().server_ca_pem();
  c.client_ca_pem = Pki().client_ca_pem();
  c.key_pem = credential.key_pem;
  c.certificate_chain_pem = credential.chain_pem;
  c.enrollment.credential_expires_at = credential.not_after.UTC().Format();
  c.selected_identity.text = R"({"uid":501})";
  return c;
}

void BM_SyncOnce(benchmark::State& state) {
  testing::FakeClock clock{bench::kStart, seconds(5000)};
  bench::BareRepository repository(Enrolled());
  testing::FakePlatform platform;
  platform.SetCapabilities(*testing::RequestSkeleton().capabilities);
  auto transport = std::make_shared<testing::FakeTransport>();
  std::unique_ptr<core::Runtime> runtime = std::move(core::NewRuntime(repository, platform, clock)).value();
  runtime->NewTransport = [&](const core::Capsule&) -> base::Result<std::shared_ptr<core::ControllerTransport>> {
    return std::shared_ptr<core::ControllerTransport>(transport);
  };
  std::chrono::steady_clock::time_point answered;
  transport->OnSyncWith([&](std::string_view) -> base::Result<std::string> {
    state.PauseTiming();
    wire::SyncResponse answer = testing::ResponseTo(repository.Snapshot(), core::instant(clock.Now()));
    std::string body = testing::Encoded(answer);
    state.ResumeTiming();
    answered = std::chrono::steady_clock::now();
    return body;
  });
  const base::Context ctx;
  double held_us = 0;
  int64_t cycles = 0;
  for (auto _ : state) {
    clock.Advance(seconds(60));
    base::Error err = runtime->SyncOnce(ctx);
    const auto done = std::chrono::steady_clock::now();
    if (err) {
      std::fprintf(stderr, "sync: %s\n", err.Message().c_str());
      std::abort();
    }
    held_us += std::chrono::duration<double, std::micro>(done - answered).count();
    ++cycles;
    // Keep the record from growing with detections or queues between cycles.
    if (repository.Snapshot().pending) std::abort();
  }
  state.counters["lock_held_us"] = held_us / static_cast<double>(cycles);
}
BENCHMARK(BM_SyncOnce)->Unit(benchmark::kMicrosecond);

}  // namespace
