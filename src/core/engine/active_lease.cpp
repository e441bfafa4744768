/*
 * Picks the lease that one local date spends from a record and works out how much of it is left.
 * activeLease selects a grant, view turns it into a Lease with its use summed by leaseSpentMS, and
 * Available and Renew then judge that snapshot against the time they are given. The record is only
 * read, so a Lease must be built again after the record changes.
 */
#include "core/engine/active_lease.h"

#include <algorithm>
#include <string>

namespace tavmin::core {

namespace {

constexpr nanoseconds kRenewBelow = std::chrono::seconds(300);

// Grants passed the contract check when they were accepted; one that still does not read is
// treated as already expired, so it can never be spent.
base::Time expiry(const wire::Credit& grant) { return base::Time::Parse(grant.expires_at).value_or(base::Time()); }

Lease view(const Capsule& capsule, const wire::Credit& grant, bool closed) {
  return Lease{grant.id, grant.granted_ms, leaseSpentMS(capsule, grant.id), expiry(grant), closed};
}

}  // namespace

nanoseconds Lease::Available(const base::Time& now) const {
  // An instant equal to expires_at already counts as expired, so the subtraction below is
  // positive.
  if (!now.Before(expires_at)) return nanoseconds(0);
  // Use can exceed the grant, hence the floor at zero. With 600000 ms granted and 450000 ms spent,
  // 150 s are left; if expiry is 100 s away, the answer is 100 s.
  const nanoseconds left = base::SaturatingMillis(std::max<int64_t>(granted_ms - spent_ms, 0));
  return std::min(expires_at.Sub(now), left);
}

bool Lease::Renew(const base::Time& now) const {
  return !closed && now.Before(expires_at) && Available(now) < kRenewBelow;
}

int64_t leaseSpentMS(const Capsule& capsule, std::string_view id) {
  int64_t spent = 0;
  if (auto it = capsule.untrusted_lease_use.find(std::string(id)); it != capsule.untrusted_lease_use.end()) {
    // The division drops a started millisecond: a count of 1999999 adds 1.
    spent += it->second.count() / 1'000'000;
  }
  if (capsule.lease_spent) {
    if (auto it = capsule.lease_spent->find(std::string(id)); it != capsule.lease_spent->end()) spent += it->second;
  }
  return spent;
}

std::optional<Lease> activeLease(const Capsule& capsule, std::string_view date) {
  if (!capsule.desired_state) return std::nullopt;
  const wire::Credit* best = nullptr;
  base::Time best_expiry;
  if (capsule.lease_grants) {
    for (const wire::Credit& grant : *capsule.lease_grants) {
      if (grant.local_date != date) continue;
      if (capsule.lease_closed) {
        auto closed = capsule.lease_closed->find(grant.id);
        // An entry that holds false leaves the grant open.
        if (closed != capsule.lease_closed->end() && closed->second) continue;
      }
      const base::Time at = expiry(grant);
      const int order = best == nullptr ? 1 : at.Compare(best_expiry);
      // The identifier breaks ties so that the order of the grants in the list doesn't decide. The
      // first candidate gets order 1, so best is not read while it is null.
      if (order > 0 || (order == 0 && grant.id > best->id)) {
        best = &grant;
        best_expiry = at;
      }
    }
  }
  if (best != nullptr) return view(capsule, *best, false);
  if (capsule.renewing && capsule.renewing->local_date == date) return view(capsule, *capsule.renewing, true);
  return std::nullopt;
}

}  // namespace tavmin::core
