/*
 * Reduces raw diagnosis facts to flags and codes that hold only while they are recent, and runs
 * the doctor probes into a list of checks. EvidenceOf and Doctor do not call each other and keep
 * no state between calls. Doctor returns one check for each entry of DoctorIDs, in that order,
 * whatever the probes deliver.
 */
#include "core/engine/doctor.h"

#include <chrono>
#include <optional>
#include <utility>

#include "wire/codec.h"

namespace tavmin::core {
namespace {

constexpr std::string_view kStatusPass = "pass";
constexpr std::string_view kStatusUnknown = "unknown";

// Whether the instant lies within window before now; never set, or after now, is not.
bool within(const base::Time& now, const base::Time& at, nanoseconds window) {
  if (at.IsZero()) return false;
  const nanoseconds age = now.Sub(at);
  // A negative age means the instant lies after now. The window itself is included, so with 5 s an
  // age of exactly 5 s still counts.
  return age >= nanoseconds(0) && age <= window;
}

wire::DoctorCheck unknown(std::string_view id) {
  return wire::DoctorCheck{.id = std::string(id), .status = std::string(kStatusUnknown), .code = {},
                           .recovery_command = {}};
}

}  // namespace

LocalEvidence EvidenceOf(const EvidenceFacts& facts) {
  constexpr nanoseconds kRecent = std::chrono::seconds(5);
  constexpr nanoseconds kEventRecent = std::chrono::seconds(45);
  LocalEvidence evidence;
  evidence.trusted_now = facts.trusted_latest;
  evidence.identity_checked = within(facts.now, facts.identity_diagnosis_at, kRecent);
  // Copied only while recent; otherwise the code keeps its default and an old diagnosis is not
  // passed on.
  if (evidence.identity_checked) evidence.identity_code = facts.identity_diagnosis;
  if (within(facts.now, facts.native_diagnosis_at, kRecent)) evidence.native_code = facts.native_diagnosis;
  // Checked asks whether there was ever an observation, covered whether a known one is recent: at
  // an age of 6 s the first is true and the second false. The event flags below split the same way
  // at 45 s.
  evidence.observer_checked = !facts.observation_at.IsZero();
  evidence.observer_covered = facts.observation_known && within(facts.now, facts.observation_at, kRecent);
  evidence.event_seen = !facts.event_activity_at.IsZero();
  evidence.event_recent = within(facts.now, facts.event_activity_at, kEventRecent);
  evidence.clock_refused = facts.clock_refused;
  return evidence;
}

std::vector<wire::DoctorCheck> Doctor(const base::Context& ctx, const DoctorProbes& probes) {
  std::vector<wire::DoctorCheck> checks;
  checks.reserve(DoctorIDs.size());
  for (std::string_view id : DoctorIDs) {
    wire::DoctorCheck check = unknown(id);
    // An id without a probe, or with an empty one, keeps the "unknown" check.
    if (auto probe = probes.find(id); probe != probes.end() && probe->second) {
      check = probe->second(ctx);
      // Set after the probe returns, so a probe cannot answer under another id.
      check.id = std::string(id);
    }
    // Clearing comes before the contract check, so details left on a pass are dropped before the
    // check is judged.
    if (check.status == kStatusPass) {
      check.code.reset();
      check.recovery_command.reset();
    }
    // A result that breaks the contract costs only its own entry; the loop goes on with the next
    // id.
    if (!wire::Encode("DoctorCheck", check).ok()) check = unknown(id);
    checks.push_back(std::move(check));
  }
  return checks;
}

}  // namespace tavmin::core
