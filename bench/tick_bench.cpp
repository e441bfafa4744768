// The decision tick runs once a second for the life of the daemon. This measures one tick on a
// realistic record (seven daily budgets, a weekly budget, account limits, downtime rules, blocks,
// 20 extra credits, four days of hourly accounting, leases and a time request result) with a
// present user and a connected session agent. "bare" commits by copying the record and applying
// the change; "encoding" uses the test repository, which encodes and decodes the record on every
// commit as the disk repository does (without the disk write itself).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/engine/accounting.h"
#include "core/engine/daemon.h"
#include "core/engine/subscriptions.h"
#include "testing/memory_repository.h"

namespace {

using namespace tavmin;

const base::Time kStart = base::Time::Parse("2026-11-19T15:42:17.25Z").value();  // a Thursday

std::string Id(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "01890a5d-ac96-7010-8000-%012d", n);
  return text;
}

wire::DesiredState RealisticPolicy() {
  wire::DesiredState policy;
  policy.state_id = Id(1);
  policy.revision = 42;
  policy.timezone = "Europe/Berlin";
  policy.account.member_id = Id(2);
  for (int d = 0; d < 7; ++d) policy.daily_ms[d] = (d < 5 ? 120 : 240) * 60'000;
  policy.weekly_ms = 16 * 3'600'000;
  for (int d = 0; d < 7; ++d) policy.account_limits.daily_ms[d] = 300 * 60'000;
  for (int d = 0; d < 7; ++d) policy.downtime.push_back({d, d < 4 || d == 6 ? 1260 : 1380, 420});
  policy.downtime.push_back({2, 720, 780});
  policy.blocks.push_back({Id(3), "2026-11-25T08:00:00Z", "2026-11-25T12:00:00Z"});
  for (int i = 0; i < 20; ++i) {
    policy.extra.push_back({Id(100 + i), i % 2 ? "2026-11-19" : "2026-11-18", 600'000,
                            i % 3 ? "2026-11-19T22:00:00Z" : "2026-11-19T12:00:00Z"});
  }
  policy.website_blocks = {"example.com", "*.example.org"};
  return policy;
}

core::Capsule RealisticRecord() {
  core::Capsule capsule;
  capsule.selected_login = "robin";
  capsule.desired_state = RealisticPolicy();
  capsule.applied_revision = 42;
  capsule.last_sync = kStart.Add(-std::chrono::seconds(20));
  const calendar::Zone zone = calendar::Location("Europe/Berlin").value();
  capsule.accounting.days.emplace();
  for (int d = 16; d <= 19; ++d) {
    core::DayTotal day;
    day.date = "2026-11-" + std::to_string(d);
    day.reported_ms = 3'600'000 + d * 1000;
    day.synced_reported_ms = 3'000'000;
    day.hours = core::Hours(base::Time::Parse(day.date + "T12:00:00Z").value(), zone);
    (*capsule.accounting.days)[day.date] = day;
  }
  capsule.lease_grants = std::vector<wire::Credit>{{Id(200), "2026-11-19", 900'000, "2026-11-19T16:30:00Z"},
                                                   {Id(201), "2026-11-19", 600'000, "2026-11-19T16:00:00Z"}};
  capsule.lease_spent = core::Table<int64_t>{{Id(200), 120'000}};
  wire::TimeRequestResult result;
  result.request_id = Id(300);
  result.status = "declined";
  result.requested_ms = 900'000;
  result.retry_after = "2026-11-19T15:50:00Z";
  capsule.time_request_results = std::vector<wire::TimeRequestResult>{result};
  return capsule;
}

// Commits by applying the change to a copy, without any encoding.
class BareRepository final : public core::Repository {
 public:
  explicit BareRepository(core::Capsule initial) : state_(std::move(initial)) {}
  base::Error Commit(const base::Context&, const core::Change& change) override {
    core::Capsule next = state_;
    if (base::Error err = change(next)) return err;
    state_ = std::move(next);
    return {};
  }
  core::Capsule Snapshot() const override { return state_; }

 private:
  core::Capsule state_;
};

// A present user at an unlocked screen, one second further on every call.
class SteppingFacts final : public core::FactSource {
 public:
  base::Result<core::SessionFacts> SessionFacts(const base::Context&) override {
    ++ticks_;
    const base::Time now = kStart.Add(std::chrono::seconds(ticks_));
    core::SessionFacts facts;
    facts.now = now;
    facts.local_now = now.WithMonotonic(ticks_ * int64_t{1'000'000'000});
    facts.presence = core::Presence::kPresent;
    facts.presence_at = facts.local_now;
    facts.clock_trusted = facts.trusted = facts.connected = true;
    facts.local_evidence = now;
    facts.native_health = "healthy";
    facts.websites = {"healthy", "active", std::nullopt, std::nullopt};
    return facts;
  }

 private:
  int64_t ticks_ = 0;
};

template <class Repo>
void BM_Tick(benchmark::State& state) {
  Repo repository(RealisticRecord());
  SteppingFacts facts;
  core::Daemon daemon(repository, facts);
  std::unique_ptr<core::SessionSubscription> agent = daemon.SubscribeSession();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    core::DecisionLock held = daemon.Lock();
    core::Daemon::Decided decided = daemon.tick(held, ctx);
    if (decided.err) std::abort();
    benchmark::DoNotOptimize(decided);
  }
}
BENCHMARK(BM_Tick<BareRepository>)->Name("BM_Tick/bare");
BENCHMARK(BM_Tick<testing::MemoryRepository>)->Name("BM_Tick/encoding");

}  // namespace
