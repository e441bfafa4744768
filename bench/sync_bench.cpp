// The controller sync's work under the repository's commit gate: preparing an envelope (a
// realistic one, and the worst case where the size bound drops every queued item), retention and
// the lease upkeep on every one-second step, and the acceptance of a realistic answer, and the hand-back of freed heap pages after a round. Each
// measures the change function alone, on a fresh copy of the record where the change would alter
// it (the copy is not timed), so that the state does not drift with iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/memory.h"
#include "core/engine/status.h"
#include "core/sync/accept.h"
#include "core/sync/journal.h"
#include "core/sync/lease.h"
#include "core/sync/retention.h"
#include "testing/memory_repository.h"
#include "testing/sync_fixtures.h"
#include "wire/codec.h"

namespace {

using namespace tavmin;
using testing::At;
using testing::TestID;

const base::Time kNow = At("2026-11-20T09:00:00Z");
const std::string kToday = "2026-11-20";

void Must(const base::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
}

// A limited policy of 20 rules (daily budgets, account limits, downtime, a block, extra credits),
// two leases of today, a few results.
core::Capsule Realistic() {
  core::Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  wire::DesiredState& d = s.desired_state.edit();
  d.revision = 42;
  s.applied_revision = 42;
  d.daily_ms = wire::DailyBudgets(7, int64_t{7'200'000});
  d.account_limits.daily_ms = wire::DailyBudgets(7, int64_t{10'800'000});
  for (int day = 0; day < 3; ++day) d.downtime.push_back({day, 1260, 1380});
  d.blocks.push_back({TestID(30), "2026-11-25T08:00:00Z", std::string("2026-11-25T12:00:00Z")});
  for (int i = 0; i < 2; ++i) d.extra.push_back({TestID(40 + i), kToday, 600'000, "2026-11-20T22:00:00Z"});
  s.lease_grants = {wire::Credit{TestID(50), kToday, 900'000, "2026-11-20T09:15:00Z"},
                    wire::Credit{TestID(51), kToday, 600'000, "2026-11-20T08:50:00Z"}};
  s.lease_closed = core::Table<bool>{{TestID(51), true}};
  s.lease_spent = core::Table<int64_t>{{TestID(50), 60'000}, {TestID(51), 600'000}};
  s.usage_summary.local_date = kToday;
  s.usage_summary.as_of = "2026-11-20T08:59:00Z";
  s.detections.emplace();
  for (int i = 0; i < 10; ++i) {
    s.detections.edit().push_back({"tamper_detected", "clock_changed", "2026-11-20T07:00:0" + std::to_string(i) + "Z", false});
  }
  s.usage_batches = {testing::UsageBatchOf("2026-11-20T08:59:00Z", {kToday}, 10, 40)};
  return s;
}

// The worst case of the size bound: every queue full, and a status whose inventory leaves room for
// nothing else.
core::Capsule Crowded() {
  core::Capsule s = Realistic();
  s.usage_batches.emplace();
  s.lease_requests.emplace();
  s.time_requests.emplace();
  for (int i = 0; i < 128; ++i) {
    s.usage_batches.edit().push_back(testing::UsageBatchOf("2026-11-20T08:59:00Z", {kToday}, 7, 16));
    s.lease_requests.edit().push_back(testing::LeaseRequestOf(TestID(1000 + i), kToday));
    s.time_requests.edit().push_back(testing::TimeRequestOf(TestID(2000 + i), "2026-11-20T08:00:00Z"));
    s.time_requests.edit().back().reason = std::string(400, 'r');
  }
  return s;
}

wire::SyncRequest Skeleton(bool crowded) {
  wire::SyncRequest request = testing::RequestSkeleton("2026-11-20T09:00:00Z");
  if (!crowded) return request;
  wire::Inventory& inventory = request.inventory.emplace();
  inventory.revision = 1;
  for (int i = 0; i < 512; ++i) {
    inventory.applications.push_back(wire::InventoryApplication{
        "app-" + std::to_string(1000 + i) + std::string(248, 'i'), std::string(128, 'n'), std::string(256, 'b'),
        std::string(1000, 'p'), std::string(256, 'u')});
  }
  return request;
}

void BM_Prepare(benchmark::State& state) {
  const bool crowded = state.range(0) != 0;
  const core::Capsule record = crowded ? Crowded() : Realistic();
  const wire::SyncRequest skeleton = Skeleton(crowded);
  std::string body;
  for (auto _ : state) {
    state.PauseTiming();
    core::Capsule s = record;
    state.ResumeTiming();
    Must(core::detail::prepareChange(s, skeleton, false, body));
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Prepare)->Arg(0)->Name("BM_Prepare/realistic")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prepare)->Arg(1)->Name("BM_Prepare/every_item_dropped")->Unit(benchmark::kMillisecond);

// 90 accepted days of hourly accounting, 200 leases with their intents, results and spending (a
// renewal chain), and a journalled envelope of about 1 MiB.
core::Capsule Busy() {
  core::Capsule s = Realistic();
  const calendar::Zone zone = calendar::Location("Europe/Berlin").value();
  s.accounting.days.emplace();
  for (int back = 0; back < 90; ++back) {
    const calendar::Date date = calendar::AddDays(calendar::LocalDate(zone, kNow), -back);
    core::DayTotal day;
    day.date = date.String();
    day.accepted = true;
    day.hours = std::vector<core::HourTotal>(back < 8 ? 24 : 0);
    if (back >= 8) day.hours.reset();
    s.accounting.days.edit()[day.date] = day;
  }
  s.lease_history.emplace();
  s.lease_intents.emplace();
  s.lease_results.emplace();
  for (int i = 0; i < 200; ++i) {
    const std::string lease = TestID(5000 + i);
    const std::string request = TestID(7000 + i);
    // Unsettled, so that retention keeps every one of them and the record stays as it is.
    s.lease_history.edit()[lease] = core::LeaseRetention{request, base::Time()};
    s.lease_intents.edit()[request] = testing::LeaseRequestOf(request, kToday, i > 0 ? std::optional(TestID(5000 + i - 1))
                                                                                 : std::nullopt);
    s.lease_spent.edit()[lease] = 60'000;
    s.lease_closed.edit()[lease] = true;
    s.lease_basis[lease] = core::LeaseBasis{42, kToday, 0};
    wire::LeaseResult result;
    result.request_id = request;
    result.outcome = "granted";
    result.lease_id = lease;
    s.lease_results.edit().push_back(result);
  }
  wire::SyncRequest sent = Skeleton(true);
  sent.usage_batches = *s.usage_batches;
  const std::string body = *wire::Encode("SyncRequest", sent);
  core::Pending& pending = s.pending.emplace();
  pending.body.assign(body.begin(), body.end());
  pending.digest = core::digest(body);
  return s;
}

void BM_Retain(benchmark::State& state) {
  core::Capsule s = Busy();
  Must(core::Retain(s, kNow));  // prunes once, so every measured call finds the same record
  for (auto _ : state) {
    Must(core::Retain(s, kNow));
    benchmark::DoNotOptimize(s);
  }
  state.counters["leases"] = static_cast<double>(s.lease_history->size());
}
BENCHMARK(BM_Retain)->Unit(benchmark::kMicrosecond);

// As the engine runs it every second: on a fresh copy of the committed record, which shares its
// tables with it, with nothing due to go.
void BM_RetainOnACommitsCopy(benchmark::State& state) {
  core::Capsule committed = Busy();
  Must(core::Retain(committed, kNow));
  for (auto _ : state) {
    core::Capsule next = committed;
    Must(core::Retain(next, kNow));
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_RetainOnACommitsCopy)->Unit(benchmark::kMicrosecond);

void BM_MaintainLeaseNothingDue(benchmark::State& state) {
  core::Capsule s = Realistic();
  for (auto _ : state) {
    Must(core::maintainLeaseState(s, kNow, true, true));
    benchmark::DoNotOptimize(s);
  }
  if (s.lease_requests && !s.lease_requests->empty()) std::abort();  // something was due after all
}
BENCHMARK(BM_MaintainLeaseNothingDue)->Unit(benchmark::kMicrosecond);

void BM_Accept(benchmark::State& state) {
  core::Capsule record = Realistic();
  std::string body;
  Must(core::detail::prepareChange(record, Skeleton(false), false, body));
  wire::SyncResponse r = testing::ResponseTo(record, "2026-11-20T09:00:00Z");
  r.desired_state->revision = 43;
  r.leases = *record.lease_grants;
  r.usage_summary.member_charged_ms = 3'000'000;
  wire::TimeRequestResult answered;
  answered.request_id = TestID(60);
  answered.status = "declined";
  answered.requested_ms = 900'000;
  answered.answered_at = "2026-11-20T08:30:00Z";
  r.time_request_results = {answered};
  wire::SyncResponse decoded;
  Must(wire::Decode("SyncResponse", testing::Encoded(r), decoded));
  for (auto _ : state) {
    state.PauseTiming();
    core::Capsule s = record;
    core::Accepted result;
    state.ResumeTiming();
    Must(core::detail::acceptChange(s, decoded, true, result));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Accept)->Unit(benchmark::kMicrosecond);

// The sync loop's hand-back of freed heap pages after each round: with the heap as the round left
// it (nothing freed since the last call), and after a burst of 1 MiB in 4 KiB blocks freed, as a
// controller exchange leaves it. The burst's allocation and freeing are outside the timing.
void BM_ReleaseFreeMemory(benchmark::State& state) {
  const bool burst = state.range(0) != 0;
  base::ReleaseFreeMemory();
  for (auto _ : state) {
    if (burst) {
      state.PauseTiming();
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 256; ++i) {
        blocks.emplace_back(new char[4096]);
        blocks.back()[0] = static_cast<char>(i);
      }
      blocks.clear();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(base::ReleaseFreeMemory());
  }
}
BENCHMARK(BM_ReleaseFreeMemory)->Arg(0)->Name("BM_ReleaseFreeMemory/nothing_freed")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReleaseFreeMemory)->Arg(1)->Name("BM_ReleaseFreeMemory/after_1MiB_freed")->Unit(benchmark::kMicrosecond);

}  // namespace
