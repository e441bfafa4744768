// The enforcement host's once-a-second sample with a running observer stream and nothing queued,
// and a cached Inspect; beside each, its floor: the meter's own sample and the identity cache's
// hit without the host around them; and the resource name the host derives from the enrollment.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "macagent/host.h"
#include "macagent/quiet_host_test.h"
#include "macos/frame.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/temp_dir.h"

namespace {

namespace base = tavmin::base;
namespace core = tavmin::core;
namespace macos = tavmin::macos;
namespace macagent = tavmin::macagent;
using namespace std::chrono_literals;

constexpr std::string_view kAlice =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B","uid":501,"record_name":"alice"})";
constexpr uint64_t kContinuous = 5'000'000;

core::IdentityFact standard() {
  core::IdentityFact f;
  f.native.text = std::string(kAlice);
  f.protection = std::string(core::kProtectionStandard);
  f.available = true;
  return f;
}

core::Capsule enrolled() {
  core::Capsule c;
  c.enrollment.enrollment_id = "enr-7";
  c.selected_login = "alice";
  c.selected_identity.text = std::string(kAlice);
  return c;
}

// A host on fake system calls whose clocks stand still, so that every sample finds the same
// state: a fresh stream, the identity cached, no clock or zone change.
struct bench {
  tavmin::testing::TempDir dir;
  tavmin::testing::FakeClock clock;
  tavmin::testing::MemoryRepository repo{enrolled()};
  std::shared_ptr<tavmin::testing::FakePlatform> fallback = std::make_shared<tavmin::testing::FakePlatform>();
  int in[2]{-1, -1}, out[2]{-1, -1};
  std::unique_ptr<macagent::Host> host;

  bench() {
    fallback->SetIdentity("alice", standard());
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    macagent::HostDeps d;
    d.clock = &clock;
    d.sysctl = [](std::string_view name) -> base::Result<std::string> {
      return std::string(name == "hw.machine" ? "arm64" : "26.1");
    };
    d.now = [this] { return clock.Now(); };
    d.continuousMS = [] { return kContinuous; };
    d.zoneLink = [] { return std::string("/usr/share/zoneinfo/Europe/Berlin"); };
    d.inputState = [] { return macos::InputIdle{.idle = 2s}; };
    d.graphical = [](uint32_t) { return macos::Graphical{.OnConsole = true}; };
    d.startObserver = [this](const base::Context&, const macos::Account&)
        -> base::Result<std::unique_ptr<macos::ObserverStream>> {
      return macos::ObserverStream::Over(base::Context::Background(), base::UniqueFd(in[1]), base::UniqueFd(out[0]),
                                         std::nullopt, macos::ObserverTiming{.silence = 1h, .request = 5s});
    };
    d.newAccessClient = [](const std::string&) -> base::Result<std::unique_ptr<macagent::AccessPort>> {
      return std::unique_ptr<macagent::AccessPort>(std::make_unique<macagent::QuietAccess>());
    };
    d.networkFilterAvailable = [] { return false; };
    auto h = macagent::Host::New(base::Context::Background(), repo, fallback, dir.path(),
                                 tavmin::logfmt::Logger(tavmin::logfmt::Handler(
                                     [](std::string_view) { return base::Error(); }, tavmin::logfmt::Level::kInfo)),
                                 std::move(d));
    if (!h.ok()) return;
    host = std::move(*h);
  }
  ~bench() {
    if (host) host->Close();
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
  }

  // Starts the stream, feeds it its first event and samples until the session counts.
  bool running() {
    if (!host || !host->Sample(base::Context()).ok()) return false;
    struct fdWriter : macos::FrameWriter {
      int fd = -1;
      base::Result<size_t> Write(std::span<const char> b) override {
        const ssize_t n = ::write(fd, b.data(), b.size());
        if (n < 0) return base::Errno(errno, "write");
        return static_cast<size_t>(n);
      }
    } w;
    w.fd = out[1];
    if (macos::writeNativeFrame(w, R"({"console":true,"locked":false,"continuous_ms":)" +
                                       std::to_string(kContinuous) +
                                       R"(,"kind":"started","observe_version":"1.2","sequence":1,)"
                                       R"("source":"endpoint_security"})")) {
      return false;
    }
    for (int i = 0; i < 30000; ++i) {
      auto o = host->Sample(base::Context());
      if (!o.ok()) return false;
      if (o->known && o->session_active) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

void BM_HostSample(benchmark::State& state) {
  bench b;
  if (!b.running()) {
    state.SkipWithError("the host did not reach a running stream");
    return;
  }
  const base::Context ctx;
  for (auto _ : state) {
    auto o = b.host->Sample(ctx);
    benchmark::DoNotOptimize(o);
  }
  auto o = b.host->Sample(ctx);
  if (!o.ok() || !o->known) state.SkipWithError("the state drifted");
}
BENCHMARK(BM_HostSample);

// The floor under it: the meter's own sample on a started tracker.
void BM_MeterSampleFloor(benchmark::State& state) {
  tavmin::testing::FakeClock clock;
  macagent::Meter meter;
  macos::ObservationEvent started;
  started.kind = "started";
  started.sequence = 1;
  started.continuous_ms = kContinuous;
  started.console = true;
  started.locked = false;
  meter.event(started);
  for (auto _ : state) {
    auto o = meter.sample(clock.Now(), kContinuous, 2s, false);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_MeterSampleFloor);

void BM_HostInspectCached(benchmark::State& state) {
  bench b;
  if (!b.host || !b.host->Inspect(base::Context(), "alice").ok()) {
    state.SkipWithError("no host");
    return;
  }
  const base::Context ctx;
  for (auto _ : state) {
    auto f = b.host->Inspect(ctx, "alice");
    benchmark::DoNotOptimize(f);
  }
  if (b.fallback->Calls("Inspect") != 1) state.SkipWithError("the cache was missed");
}
BENCHMARK(BM_HostInspectCached);

// The floor under it: the identity cache's hit alone.
void BM_IdentityCacheHitFloor(benchmark::State& state) {
  tavmin::testing::FakeClock clock;
  tavmin::testing::FakePlatform fallback;
  fallback.SetIdentity("alice", standard());
  macagent::IdentityCache cache([&] { return clock.Now(); });
  const base::Context ctx;
  (void)cache.inspect(ctx, "alice", 5s, fallback);
  for (auto _ : state) {
    auto f = cache.inspect(ctx, "alice", 5s, fallback);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_IdentityCacheHitFloor);

// The enforcement's resource name of an enrollment: one SHA-256 of a short text, as the session
// road and the recovery name it.
void BM_ResourceID(benchmark::State& state) {
  const std::string enrollment = "enr-4f9c2d1e-8a7b-4c3d-9e2f-1a0b9c8d7e6f";
  for (auto _ : state) {
    std::string id = macagent::resourceID(enrollment);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_ResourceID);

}  // namespace
