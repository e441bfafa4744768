#pragma once
// The lease view: the grant of extra time that the session spends on one local date, as the
// verdict rules, metering and lease upkeep see it. Built from the record alone, so every caller
// that holds the same record sees the same lease.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/time.h"
#include "core/engine/capsule.h"
#include "strictjson/record.h"
#include "wire/scalars.h"

namespace tavmin::core {

struct Lease {
  wire::ID id;
  int64_t granted_ms = 0;
  // Untrusted use in whole milliseconds plus the milliseconds charged from trusted accounting.
  int64_t spent_ms = 0;
  base::Time expires_at;
  // The grant is being renewed: it was settled and may no longer be spent.
  bool closed = false;

  // The lease time still usable at now: nothing once expired, else the smaller of the time to
  // expiry and the unspent grant.
  nanoseconds Available(const base::Time& now) const;
  // Due for renewal: open, unexpired and with less than 300 s available.
  bool Renew(const base::Time& now) const;

  friend bool operator==(const Lease&, const Lease&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("id", &Lease::id), sj::Field("granted_ms", &Lease::granted_ms),
                      sj::Field("spent_ms", &Lease::spent_ms), sj::Field("expires_at", &Lease::expires_at),
                      sj::Field("closed", &Lease::closed)};
  }
};

// The lease of a local date (year-month-day): among the open grants of that date, the one
// expiring last (the greater identifier on equal expiry); failing that, the grant being renewed
// for that date, marked closed. None without a desired state.
std::optional<Lease> activeLease(const Capsule& capsule, std::string_view date);

// What a lease has used so far: untrusted use in whole milliseconds plus its trusted charges.
int64_t leaseSpentMS(const Capsule& capsule, std::string_view id);

}  // namespace tavmin::core
