/*
 * Turns time whose use could not be stored into usage rows marked "unknown". RecordOverflow keeps
 * one span on the capsule and widens it through a repository commit; overflowDays later reads that
 * span and adds rows to a batch for the local dates it touches. Nothing here clears the span.
 * mergeUsageDays works without the capsule and joins two row lists, the new rows winning.
 */
#include "core/engine/overflow.h"

#include <string>

#include "core/engine/accounting.h"

namespace tavmin::core {

namespace {

// Rows are never reported for more days than one batch carries.
constexpr size_t kMaxBatchDays = 8;
// Furthest look-back in days; the loop counts down to 0 as well, so 7 gives eight dates, today
// included.
constexpr int kOverflowDays = 7;

wire::UsageDay overflowRow(const Capsule& capsule, const std::string& date, const std::vector<HourTotal>& buckets) {
  wire::UsageDay row;
  row.account_id = capsule.enrollment.account_id;
  row.member_id = capsule.enrollment.member_id;
  row.assignment_id = capsule.enrollment.assignment_id;
  row.identity_revision = capsule.enrollment.identity_revision;
  row.local_date = date;
  row.quality = "unknown";
  row.hours.reserve(buckets.size());
  for (const HourTotal& bucket : buckets) {
    wire::Hour hour;
    hour.hour_ordinal = bucket.hour_ordinal;
    hour.quality = "unknown";
    row.hours.push_back(std::move(hour));
  }
  return row;
}

}  // namespace

base::Error RecordOverflow(const base::Context& ctx, Repository& repository, const base::Time& start,
                           const base::Time& end) {
  return repository.Commit(ctx, [&](Capsule& capsule) -> base::Error {
    if (!capsule.overflow) {
      capsule.overflow = Span{start, end};
      return {};
    }
    // One span is kept, so a gap between two stretches is covered too: 10:00-10:05 and then
    // 14:00-14:10 become 10:00-14:10.
    if (start.Before(capsule.overflow->start)) capsule.overflow->start = start;
    if (end.After(capsule.overflow->end)) capsule.overflow->end = end;
    return {};
  });
}

void overflowDays(const Capsule& capsule, wire::UsageBatch& batch, const base::Time& now,
                  const calendar::Zone& zone) {
  if (!capsule.overflow) return;
  const calendar::Date today = calendar::LocalDate(zone, now);
  for (int back = kOverflowDays; back >= 0 && batch.days.size() < kMaxBatchDays; --back) {
    const calendar::Date date = calendar::AddDays(today, -back);
    const std::vector<HourTotal> buckets = Hours(calendar::Midnight(zone, date), zone);
    // front() and back() below are undefined on an empty vector.
    if (buckets.empty()) continue;
    // Both comparisons are strict, so a span that ends exactly at midnight leaves the following
    // date untouched.
    const bool touched = capsule.overflow->start.Before(buckets.back().ends_at) &&
                         capsule.overflow->end.After(buckets.front().starts_at);
    if (!touched) continue;
    const std::string text = date.String();
    bool carried = false;
    // The date alone decides here, whichever account or assignment the row belongs to.
    for (const wire::UsageDay& day : batch.days) carried = carried || day.local_date == text;
    if (!carried) batch.days.push_back(overflowRow(capsule, text, buckets));
  }
}

std::vector<wire::UsageDay> mergeUsageDays(const std::vector<wire::UsageDay>& previous,
                                           const std::vector<wire::UsageDay>& next) {
  std::vector<wire::UsageDay> merged = next;
  for (const wire::UsageDay& old : previous) {
    bool replaced = false;
    // Compared with next rather than merged, so previous rows that share a key with one another
    // are kept.
    for (const wire::UsageDay& row : next) {
      replaced = replaced || (row.local_date == old.local_date && row.account_id == old.account_id &&
                              row.assignment_id == old.assignment_id);
    }
    if (!replaced) merged.push_back(old);
  }
  return merged;
}

}  // namespace tavmin::core
