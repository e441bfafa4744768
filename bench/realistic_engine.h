#pragma once
// A realistic engine record for the benchmarks: seven daily budgets, a weekly budget, account
// limits, downtime rules, blocks, 20 extra credits, four days of hourly accounting, leases and a
// time request result, and a repository that commits by copying it. "denied" adds a block in force
// at kStart; "large" adds 36,000 retained lease grants (cold data, about 5.6 MB on disk).

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/accounting.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"

namespace tavmin::bench {

inline const base::Time kStart = base::Time::Parse("2026-11-19T15:42:17.25Z").value();  // a Thursday

inline std::string Id(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "01890a5d-ac96-7010-8000-%012d", n);
  return text;
}

inline wire::DesiredState RealisticPolicy(bool denied = false) {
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
  if (denied) policy.blocks.push_back({Id(4), "2026-11-19T15:00:00Z", "2026-11-19T17:00:00Z"});
  return policy;
}

inline core::Capsule RealisticRecord(bool denied = false, bool large = false) {
  core::Capsule capsule;
  capsule.origin = "https://controller.example.invalid";
  capsule.store_incarnation = Id(9);
  capsule.selected_login = "robin";
  capsule.desired_state = RealisticPolicy(denied);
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
    capsule.accounting.days.edit()[day.date] = day;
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
  if (large) {
    auto& history = capsule.lease_history.emplace();
    for (int i = 0; i < 36'000; ++i) {
      history[Id(10'000 + i)] = core::LeaseRetention{Id(50'000 + i), base::Time::Unix(1'767'000'000 + i)};
    }
  }
  return capsule;
}

// Commits by applying the change to a copy, without any encoding. The record is held shared, as
// the state repository holds it, so that Current does not copy.
class BareRepository final : public core::Repository {
 public:
  explicit BareRepository(core::Capsule initial)
      : state_(std::make_shared<const core::Capsule>(std::move(initial))) {}
  base::Error Commit(const base::Context&, const core::Change& change) override {
    auto next = std::make_shared<core::Capsule>(*state_);
    if (base::Error err = change(*next)) return err;
    state_ = std::move(next);
    return {};
  }
  core::Capsule Snapshot() const override { return *state_; }
  std::shared_ptr<const core::Capsule> Current() const override { return state_; }

 private:
  std::shared_ptr<const core::Capsule> state_;
};

}  // namespace tavmin::bench
