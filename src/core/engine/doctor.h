#pragma once
// The doctor's checks and the local evidence they and the local status read.
//
// LocalEvidence is what the running engine has seen recently. It is computed from a plain copy of
// the runtime's facts, taken by the runtime under its own locks, so evidence never holds a lock
// and can be worked out for any moment. Evidence older than its window reads as not checked, empty
// or not covered, never as a failure by itself; evidence recorded after now (a wall clock set
// back) is not counted either.
//
// Doctor turns a table of probes into the fixed, ordered list of sixteen checks. It never fails:
// a missing probe, or a probe answer the contract refuses, gives a bare "unknown".

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "core/engine/interfaces.h"
#include "strictjson/record.h"
#include "wire/events.h"

namespace tavmin::core {

struct LocalEvidence {
  base::Time trusted_now;         // the trusted clock's latest bound; zero when not trusted
  bool identity_checked = false;  // the managed identity was checked within the last 5 s
  std::string identity_code;      // that check's code; empty when confirmed or not checked recently
  std::string native_code;        // the last step's native failure code, if it ended within 5 s
  bool observer_checked = false;  // a usage sample has ever been taken or found missing
  bool observer_covered = false;  // the last sample was known and taken within the last 5 s
  bool event_seen = false;        // the event stream has ever shown activity
  bool event_recent = false;      // it showed activity within the last 45 s
  bool clock_refused = false;     // the trusted clock refuses the controller's time
  bool storage_failed = false;    // the record in memory could not be written (a full or failing volume)
  bool reserve_missing = false;   // the state folder's space reserve is not in place
};

// The runtime's facts that evidence is made of, copied out of the runtime at one moment. A zero
// instant means "never".
struct EvidenceFacts {
  base::Time now;                    // the wall clock when the copy was taken
  base::Time trusted_latest;         // the trusted clock's latest bound for now; zero when refused
  base::Time identity_diagnosis_at;  // when the identity was last checked
  std::string identity_diagnosis;    // that check's identity code
  base::Time native_diagnosis_at;    // when the last step ended
  std::string native_diagnosis;      // the native failure code of that step
  base::Time observation_at;         // when the last usage sample was taken or found missing
  bool observation_known = false;    // that sample was a known observation
  base::Time event_activity_at;      // the event stream's last activity
  bool clock_refused = false;        // the controller's latest time sample was refused
};

// The evidence that facts show at facts.now.
LocalEvidence EvidenceOf(const EvidenceFacts& facts);

// The check identifiers in their fixed order.
inline constexpr std::array<std::string_view, 16> DoctorIDs = {
    "package_signature", "package_layout", "service_privilege",  "capsule_permissions",
    "key_access",        "identity",       "account_protection", "native_ownership",
    "native_settlement", "observer_coverage", "clock",           "certificate_validity",
    "sync_age",          "sse_age",        "journal_pressure",   "enforcement_verified",
};

// The probes of one doctor run by check id; an id without a probe is reported "unknown".
using DoctorProbes = std::map<std::string, DoctorProbe, std::less<>>;

struct DoctorResult {
  std::vector<wire::DoctorCheck> checks;

  static constexpr auto JsonFields() { return std::tuple{strictjson::Field("checks", &DoctorResult::checks)}; }
};

// One check per id of DoctorIDs, in that order. Each probe runs on the caller's task, one after
// another; its answer takes the id it was registered under, a "pass" loses its code and recovery
// command, and an answer that breaks the "DoctorCheck" contract becomes a bare "unknown".
std::vector<wire::DoctorCheck> Doctor(const base::Context& ctx, const DoctorProbes& probes);

}  // namespace tavmin::core
