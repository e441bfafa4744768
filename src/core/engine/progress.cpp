#include "core/engine/progress.h"

#include <chrono>
#include <utility>

namespace tavmin::core {
namespace {

constexpr nanoseconds kProgressStep = std::chrono::seconds(10);

// Whole steps counted from zero, rounding down so that a negative value never shares step 0.
int64_t stepOf(nanoseconds d) {
  int64_t q = d.count() / kProgressStep.count();
  if (d.count() % kProgressStep.count() < 0) --q;
  return q;
}

// A counter that grew but stayed within one step counts as unchanged.
nanoseconds withinStep(nanoseconds previous, nanoseconds next) {
  if (next >= previous && stepOf(previous) == stepOf(next)) return previous;
  return next;
}

}  // namespace

DayTable coverageFrom(const DayTable& previous, const DayTable& next) {
  if (previous.size() != next.size() || next.empty()) return next;
  DayTable out = next;
  for (auto& [date, day] : out) {
    auto it = previous.find(date);
    if (it == previous.end()) return next;
    const DayTotal& before = it->second;
    size_t buckets = day.hours ? day.hours->size() : 0;
    size_t buckets_before = before.hours ? before.hours->size() : 0;
    if (buckets != buckets_before) return next;
    day.covered_ms = before.covered_ms;
    // Hours still shared are the same hours: nothing to take back, and nothing to copy.
    if (buckets == 0 || day.hours.SharesWith(before.hours)) continue;
    std::vector<HourTotal>& edited = day.hours.edit();
    for (size_t i = 0; i < buckets; ++i) {
      HourTotal& hour = edited[i];
      const HourTotal& hour_before = (*before.hours)[i];
      hour.covered_ms = hour_before.covered_ms;
      hour.covered = hour_before.covered;
      hour.quality = hour_before.quality;
    }
  }
  return out;
}

namespace {

// next with its clock progress taken back to previous's values.
void normalize(const Capsule& previous, Capsule& next) {
  SessionClock& session = next.session;
  session.policy_time = previous.session.policy_time;
  session.no_credit = withinStep(previous.session.no_credit, session.no_credit);
  if (session.notice.key == previous.session.notice.key) {
    session.notice.present = withinStep(previous.session.notice.present, session.notice.present);
  }
  if (!next.native_verified_at.IsZero() && !previous.native_verified_at.IsZero()) {
    next.native_verified_at = previous.native_verified_at;
  }
  if (next.last_event.After(previous.last_event)) next.last_event = previous.last_event;
  // Days still shared are the same days; taking their coverage back would change nothing.
  if (next.accounting.days && previous.accounting.days &&
      !next.accounting.days.SharesWith(previous.accounting.days)) {
    next.accounting.days = coverageFrom(*previous.accounting.days, *next.accounting.days);
  }
}

// Whether the two tables differ in a counter or flag of a day or an hour. These are written as the
// integers and literals they are (a left-out one as 0 or false), so then the tables' encodings
// differ too, and nothing needs to be encoded to tell. False when that is not known this way.
bool countersDiffer(const DayTable& a, const DayTable& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first) return false;
    const DayTotal& p = x->second;
    const DayTotal& q = y->second;
    if (p.accepted != q.accepted || p.synced_uncharged_ms != q.synced_uncharged_ms ||
        p.uncharged_ms != q.uncharged_ms || p.synced_reported_ms != q.synced_reported_ms ||
        p.reported_ms != q.reported_ms || p.covered_ms != q.covered_ms || p.remote_ms != q.remote_ms ||
        p.unbucketed_ms != q.unbucketed_ms) {
      return true;
    }
    if (p.hours.SharesWith(q.hours) || !p.hours || !q.hours || p.hours->size() != q.hours->size()) continue;
    for (size_t i = 0; i < p.hours->size(); ++i) {
      const HourTotal& h = (*p.hours)[i];
      const HourTotal& k = (*q.hours)[i];
      if (h.hour_ordinal != k.hour_ordinal || h.reported_ms != k.reported_ms || h.covered_ms != k.covered_ms ||
          h.remote_ms != k.remote_ms || h.uncharged_ms != k.uncharged_ms) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool ProgressOnly(const Capsule& previous, const Capsule& next) {
  Capsule normalized = next;
  normalize(previous, normalized);
  base::Result<std::string> before = EncodeCapsule(previous);
  base::Result<std::string> after = EncodeCapsule(normalized);
  return before.ok() && after.ok() && *before == *after;
}

bool ProgressOnly(const Capsule& previous, const CapsuleBody& previous_body, const Capsule& next,
                  const CapsuleBody& next_body) {
  // Anything else that changed is significant whatever the clocks did.
  constexpr size_t kClockMembers[] = {
      CapsuleBody::IndexOf<&Capsule::session>(), CapsuleBody::IndexOf<&Capsule::native_verified_at>(),
      CapsuleBody::IndexOf<&Capsule::last_event>(), CapsuleBody::IndexOf<&Capsule::accounting>()};
  static_assert(kClockMembers[0] < CapsuleBody::kMembers && kClockMembers[1] < CapsuleBody::kMembers &&
                kClockMembers[2] < CapsuleBody::kMembers && kClockMembers[3] < CapsuleBody::kMembers);
  if (!next_body.valid() ||
      !next_body.EqualExcept(previous_body, {kClockMembers[0], kClockMembers[1], kClockMembers[2], kClockMembers[3]})) {
    return false;
  }
  Capsule normalized = next;
  normalize(previous, normalized);
  // Use that grew (each second while the user is active) is told apart from coverage without
  // encoding today's day a second time.
  if (normalized.accounting.days && previous.accounting.days &&
      countersDiffer(*previous.accounting.days, *normalized.accounting.days)) {
    return false;
  }
  base::Result<CapsuleBody> body = CapsuleBody::Encode(normalized, &next_body, &next);
  return body.ok() && *body == previous_body;
}

}  // namespace tavmin::core
