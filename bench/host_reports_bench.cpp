// The enforcement host's reports for a sync request on a realistic record: ActiveConditions (the
// evidence of an audit with six administrators, two of them extra, three holds), and UpdateStatus
// (the package-recovery marker looked for, the verification age, applications and websites).
// Beside them, their floors: the snapshot of the record, and decoding the evidence alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/realistic_engine.h"
#include "macagent/evidence.h"
#include "macagent/host.h"
#include "macagent/quiet_host_test.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/temp_dir.h"

namespace {

namespace base = tavmin::base;
namespace core = tavmin::core;
namespace macos = tavmin::macos;
namespace macagent = tavmin::macagent;
namespace wire = tavmin::wire;
using namespace std::chrono_literals;

// The identity goes into the record as JSON text. Its generated_uid shares no prefix with the
// identifiers admin() makes, so robin is not one of the six administrators.
constexpr std::string_view kRobin =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B","uid":501,"record_name":"robin"})";

// The number is zero-padded to twelve digits, so admin(4) ends in 000000000004. The fixed prefix
// has 24 characters, which makes 36 with the digits and leaves room in the buffer for the
// terminator.
std::string admin(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "5A7B1C2D-3E4F-4A5B-8C9D-%012d", n);
  return text;
}

// The two extra administrators come from three sets that must stay in step: 0 to 5 are present, 0
// to 2 are the baseline and 4 is allowed by policy, which leaves 3 and 5. BM_ActiveConditions
// checks for that count, so a change to any of the sets has to be carried there.
core::Capsule record() {
  core::Capsule c = tavmin::bench::RealisticRecord();
  c.enrollment.enrollment_id = "enr-7";
  c.selected_identity.text = std::string(kRobin);
  // The policy is copied, changed and assigned back whole. The dereference needs RealisticRecord
  // to have set a desired state.
  wire::DesiredState policy = *c.desired_state;
  policy.allowed_admins = {admin(4)};
  c.desired_state = policy;
  macagent::evidence e;
  // The list is optional and has to be engaged before the loop appends through it.
  e.administrators.emplace();
  for (int i = 0; i < 6; ++i) {
    e.administrators->push_back(admin(i));
    e.admin_names[admin(i)] = "Administrator " + std::to_string(i);
  }
  e.admin_baseline = std::vector<std::string>{admin(0), admin(1), admin(2)};
  e.boot = "8C1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";
  e.wall = tavmin::bench::kStart.In(3600);
  // The same path is what the host's zoneLink returns below, so the recorded zone and the current
  // one agree.
  e.zone = "/var/db/timezone/zoneinfo/Europe/Berlin";
  e.website_filter_seen = true;
  e.website_filter_status = "active";
  c.native_evidence.text = macagent::encodeEvidence(e);
  const base::Time since = tavmin::bench::kStart.Add(-1h);
  // These three holds are the three conditions BM_ActiveConditions expects in its report.
  c.holds = {core::Hold{"enforcement_not_applied", "core.presence", since},
             core::Hold{"desktop_helper_off", "macos.desktop_helper", since},
             core::Hold{"protected_bypass", "macos.account", since}};
  return c;
}

// A host on fake system calls with the realistic record; its audit worker does not run, so the
// record stays as built.
struct bench {
  // Members are destroyed in reverse order, so host goes first, while the clock, repository and
  // directory it was given still exist. Keep it declared last.
  tavmin::testing::TempDir dir;
  tavmin::testing::FakeClock clock{tavmin::bench::kStart, std::chrono::seconds(1000)};
  tavmin::testing::MemoryRepository repo{record()};
  std::shared_ptr<tavmin::testing::FakePlatform> fallback = std::make_shared<tavmin::testing::FakePlatform>();
  std::unique_ptr<macagent::Host> host;

  bench() {
    macagent::HostDeps d;
    d.clock = &clock;
    // Any name other than hw.machine gets "26.1".
    d.sysctl = [](std::string_view name) -> base::Result<std::string> {
      return std::string(name == "hw.machine" ? "arm64" : "26.1");
    };
    // This captures the fixture's address, so the fixture must stay where it was built for as long
    // as the host lives.
    d.now = [this] { return clock.Now(); };
    d.continuousMS = [] { return uint64_t{5'000'000}; };
    d.zoneLink = [] { return std::string("/var/db/timezone/zoneinfo/Europe/Berlin"); };
    d.inputState = [] { return macos::InputIdle{}; };
    d.graphical = [](uint32_t) { return macos::Graphical{.OnConsole = true}; };
    d.startObserver = [](const base::Context&, const macos::Account&)
        -> base::Result<std::unique_ptr<macos::ObserverStream>> { return base::New("no observer"); };
    d.newAccessClient = [](const std::string&) -> base::Result<std::unique_ptr<macagent::AccessPort>> {
      return std::unique_ptr<macagent::AccessPort>(std::make_unique<macagent::QuietAccess>());
    };
    d.networkFilterAvailable = [] { return false; };
    auto h = macagent::Host::New(base::Context::Background(), repo, fallback, dir.path(),
                                 tavmin::logfmt::Logger(tavmin::logfmt::Handler(
                                     [](std::string_view) { return base::Error(); }, tavmin::logfmt::Level::kInfo)),
                                 std::move(d));
    // On failure host stays null, and each benchmark tests for that before using it.
    if (h.ok()) host = std::move(*h);
  }
  ~bench() {
    if (host) host->Close();
  }
};

void BM_ActiveConditions(benchmark::State& state) {
  bench b;
  if (!b.host) {
    state.SkipWithError("no host");
    return;
  }
  const base::Context ctx;
  // Counted after the host is built, so writes made during construction do not count as drift.
  const int writes = b.repo.Writes();
  for (auto _ : state) {
    core::ActiveConditionReport report = b.host->ActiveConditions(ctx);
    benchmark::DoNotOptimize(report);
  }
  // One more report after the timed loop shows whether the repeated calls left the answer and the
  // write count unchanged.
  const core::ActiveConditionReport report = b.host->ActiveConditions(ctx);
  if (report.extra_admins.size() != 2 || report.conditions.size() != 3 || b.repo.Writes() != writes) {
    state.SkipWithError("the state drifted");
  }
}
BENCHMARK(BM_ActiveConditions);

void BM_UpdateStatus(benchmark::State& state) {
  bench b;
  if (!b.host) {
    state.SkipWithError("no host");
    return;
  }
  wire::AgentStatus status;
  status.observed_at = tavmin::bench::kStart.Format();
  for (auto _ : state) {
    // These fields are set again on every pass because the call receives the status by reference
    // and may change it.
    status.health = "healthy";
    status.enforcement.status = "verified";
    status.enforcement.verified_at = status.observed_at;
    b.host->UpdateStatus(status);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_UpdateStatus);

// Floors: the snapshot that ActiveConditions starts from, and the evidence decoded alone.
void BM_SnapshotFloor(benchmark::State& state) {
  tavmin::testing::MemoryRepository repo{record()};
  for (auto _ : state) {
    core::Capsule c = repo.Snapshot();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SnapshotFloor);

void BM_DecodeEvidenceFloor(benchmark::State& state) {
  // The text is built once outside the loop, so encoding the evidence is not timed.
  const std::string text = record().native_evidence.text;
  for (auto _ : state) {
    auto e = macagent::decodeEvidence(text);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeEvidenceFloor);

}  // namespace
