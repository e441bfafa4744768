// The decision tick builds the session input and judges it every second. This measures that on a
// realistic record: seven daily budgets, a weekly budget, account limits, several downtime rules,
// blocks, 20 extra credits, a full day of hourly accounting, a week of usage, leases and a request.
// The downtime windows are measured on their own, beside the minute-by-minute search that defines
// them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/accounting.h"
#include "core/engine/status.h"
#include "core/engine/verdict.h"
#include "core/engine/verdict_scan.h"

namespace {

using namespace tavmin;
using std::chrono::hours;
using std::chrono::minutes;

const base::Time kNow = base::Time::Parse("2026-11-19T15:42:17.25Z").value();  // a Thursday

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
  for (int d = 0; d < 7; ++d) policy.downtime.push_back({d, d < 4 || d == 6 ? 1260 : 1380, 420});  // nights
  policy.downtime.push_back({2, 720, 780});  // a lunch break
  policy.downtime.push_back({5, 600, 660});
  policy.blocks.push_back({Id(3), "2026-11-25T08:00:00Z", "2026-11-25T12:00:00Z"});
  policy.blocks.push_back({Id(4), "2026-11-01T08:00:00Z", "2026-11-02T12:00:00Z"});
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
  capsule.last_sync = kNow.Add(-std::chrono::seconds(20));
  const calendar::Zone zone = calendar::Location("Europe/Berlin").value();
  capsule.accounting.days.emplace();
  for (int d = 16; d <= 19; ++d) {
    core::DayTotal day;
    day.date = "2026-11-" + std::to_string(d);
    day.reported_ms = 3'600'000 + d * 1000;
    day.synced_reported_ms = 3'000'000;
    day.hours = core::Hours(base::Time::Parse(day.date + "T12:00:00Z").value(), zone);
    capsule.accounting.days.edit()[day.date] = day;
  }
  capsule.usage_summary = {"2026-11-19", 3'000'000, 2'900'000, 1'000'000, "2026-11-19T15:41:00Z",
                           {{"2026-11-16", 3'500'000, 3'400'000}, {"2026-11-17", 3'500'000, 3'400'000}}};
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

core::SessionFacts Facts() {
  core::SessionFacts facts;
  facts.now = kNow;
  facts.local_now = kNow;
  facts.clock_trusted = facts.trusted = facts.connected = true;
  facts.local_evidence = kNow.Add(-std::chrono::seconds(2));
  facts.native_health = "healthy";
  facts.websites = {"healthy", "active", std::nullopt, std::nullopt};
  return facts;
}

void BM_SessionInputAndJudge(benchmark::State& state) {
  const core::Capsule capsule = RealisticRecord();
  const core::SessionFacts facts = Facts();
  for (auto _ : state) {
    base::Result<core::SessionInput> input = core::sessionInput(capsule, facts);
    if (!input.ok()) std::abort();
    const core::Ledger ledger = input->ledger(capsule.session, false);
    benchmark::DoNotOptimize(core::Judge(ledger));
    benchmark::DoNotOptimize(core::Soon(ledger));
  }
}
BENCHMARK(BM_SessionInputAndJudge);

// Every list of the policy at the contract's maximum: 128 downtime rules (spread over the week),
// 128 blocks (past, future and one in force, half of them open-ended), 128 extra credits (half of
// them for today) and 128 website blocks. The decision is judged on the record's own installed
// state, as the tick does.
core::Capsule FullListsRecord() {
  core::Capsule capsule = RealisticRecord();
  wire::DesiredState policy = *capsule.desired_state;
  policy.downtime.clear();
  for (int i = 0; i < 128; ++i) policy.downtime.push_back({i % 7, 60 + (i / 7) * 60, 90 + (i / 7) * 60});
  policy.blocks.clear();
  for (int i = 0; i < 128; ++i) {
    char starts[32], ends[32];
    std::snprintf(starts, sizeof starts, "2026-%02d-%02dT08:00:00Z", 1 + i % 12, 1 + i % 28);
    std::snprintf(ends, sizeof ends, "2026-%02d-%02dT12:00:00Z", 1 + i % 12, 1 + i % 28);
    if (i % 2) {
      policy.blocks.push_back({Id(1000 + i), starts, std::string(ends)});
    } else {
      policy.blocks.push_back({Id(1000 + i), i < 64 ? "2027-01-01T00:00:00Z" : starts, std::nullopt});
    }
  }
  policy.blocks.back() = {Id(999), "2026-11-19T15:00:00Z", std::string("2026-11-19T15:30:00Z")};
  policy.extra.clear();
  for (int i = 0; i < 128; ++i) {
    policy.extra.push_back({Id(2000 + i), i % 2 ? "2026-11-19" : "2026-11-18", 60'000, "2026-11-19T22:00:00Z"});
  }
  policy.website_blocks.clear();
  for (int i = 0; i < 128; ++i) policy.website_blocks.push_back("site" + std::to_string(i) + ".example.com");
  capsule.desired_state = std::move(policy);
  return capsule;
}

void BM_SessionInputAndJudgeFullLists(benchmark::State& state) {
  const core::Capsule capsule = FullListsRecord();
  const core::SessionFacts facts = Facts();
  for (auto _ : state) {
    base::Result<core::SessionInput> input = core::sessionInput(capsule, facts);
    if (!input.ok() || input->state != "blocked") std::abort();
    const core::Ledger ledger = input->ledger(capsule.session, false);
    benchmark::DoNotOptimize(core::Judge(ledger));
    benchmark::DoNotOptimize(core::Soon(ledger));
  }
}
BENCHMARK(BM_SessionInputAndJudgeFullLists);

void BM_SessionInputJudgeAndRender(benchmark::State& state) {
  const core::Capsule capsule = RealisticRecord();
  const core::SessionFacts facts = Facts();
  for (auto _ : state) {
    base::Result<core::SessionInput> input = core::sessionInput(capsule, facts);
    if (!input.ok()) std::abort();
    const core::Ledger ledger = input->ledger(capsule.session, false);
    const core::Verdict soon = core::Soon(ledger);
    benchmark::DoNotOptimize(core::renderStatus(*input, ledger, soon, capsule.session.notice));
  }
}
BENCHMARK(BM_SessionInputJudgeAndRender);

// kWeekly: a single Sunday-night rule seen on a Monday afternoon, so the next window lies six days
// ahead (the far end of what a search ever covers); otherwise the realistic policy in the
// lunch-break downtime of a Wednesday (a search back, one forward and the next window).
template <bool kReference, bool kWeekly>
void BM_PolicyWindows(benchmark::State& state) {
  wire::DesiredState policy = RealisticPolicy();
  if (kWeekly) policy.downtime = {{6, 1320, 420}};
  const calendar::Zone zone = calendar::Location("Europe/Berlin").value();
  const base::Time now = base::Time::Parse(kWeekly ? "2026-11-16T14:00:30Z" : "2026-11-18T11:30:30Z").value();
  for (auto _ : state) {
    if constexpr (kReference) {
      benchmark::DoNotOptimize(core::reference::policyWindows(policy, now, zone));
    } else {
      benchmark::DoNotOptimize(core::policyWindows(policy, now, zone));
    }
  }
}
BENCHMARK(BM_PolicyWindows<false, false>)->Name("BM_PolicyWindows/realistic/fast");
BENCHMARK(BM_PolicyWindows<true, false>)->Name("BM_PolicyWindows/realistic/minute_scan");
BENCHMARK(BM_PolicyWindows<false, true>)->Name("BM_PolicyWindows/weekly/fast");
BENCHMARK(BM_PolicyWindows<true, true>)->Name("BM_PolicyWindows/weekly/minute_scan");

}  // namespace
