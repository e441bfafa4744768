#pragma once
// The tamper audit's evidence: what the last audit saw, kept as raw JSON in the state record's
// "native_evidence" (only the host reads and writes it), and the pure steps that build one audit's
// evidence from the previous one and compare the two. The record is read leniently (unknown keys
// are ignored) so that an older or newer daemon's evidence still reads; it is not a wire contract.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "macos/access.h"
#include "strictjson/record.h"
#include "wire/desired_state.h"

namespace tavmin::macagent {

struct evidence {
  // Generated UIDs of the administrators among the login accounts, in listing order; none when
  // there are none.
  std::optional<std::vector<std::string>> administrators;
  // The administrators known when protection began: none until the first complete audit, then
  // a list that only ever loses members.
  std::optional<std::vector<std::string>> admin_baseline;
  std::map<std::string, std::string> admin_names;  // record name by generated UID
  std::string boot;                                // boot session of the audit
  base::Time wall;                                 // zero: no audit has been recorded yet
  std::string zone;                                // the time-zone link at the audit
  bool website_filter_seen = false;                // seen active at least once
  bool website_filter_missing = false;             // seen before and not active now
  bool application_missing = false;                // the user-visible application is absent or untrusted
  std::string website_filter_status;               // last probe: "active", "inactive", "unknown" or empty
  bool admin_audit_incomplete = false;             // an account could not be inspected

  friend bool operator==(const evidence&, const evidence&) = default;
  static constexpr auto JsonFields() {
    namespace sj = strictjson;
    using E = evidence;
    return std::tuple{sj::Field("administrators", &E::administrators),
                      sj::Field("admin_baseline", &E::admin_baseline),
                      sj::Field("admin_names", &E::admin_names),
                      sj::Field("boot", &E::boot),
                      sj::Field("wall", &E::wall),
                      sj::Field("zone", &E::zone),
                      sj::Field("website_filter_seen", &E::website_filter_seen, sj::kOmitEmpty),
                      sj::Field("website_filter_missing", &E::website_filter_missing, sj::kOmitEmpty),
                      sj::Field("application_missing", &E::application_missing, sj::kOmitEmpty),
                      sj::Field("website_filter_status", &E::website_filter_status, sj::kOmitEmpty),
                      sj::Field("admin_audit_incomplete", &E::admin_audit_incomplete, sj::kOmitEmpty)};
  }
};

// The stored text's evidence: an empty text is an empty record; a text that does not read as one
// is "macos_native_unavailable".
base::Result<evidence> decodeEvidence(std::string_view text);
std::string encodeEvidence(const evidence& e);

// t written with the computer's own UTC offset at that instant (UTC when it cannot be had).
base::Time inLocalZone(const base::Time& t);

// The evidence of an audit that read accounts, built on current (which starts as a copy of
// previous with its administrators and names cleared): the administrators in listing order, with
// their names; an inspection without an account makes the audit incomplete, which carries the
// previous administrators not seen now and leaves the baseline alone; a complete audit fixes or
// narrows the baseline.
void foldAccounts(evidence& current, const evidence& previous, const std::vector<macos::Inspection>& accounts);

// The detections that current shows against previous, in order: none after no audit (a zero wall);
// "timezone_changed" when both zones are known and differ; one "extra_admin" when an administrator
// appeared that the policy does not allow (every one without a policy).
std::vector<std::string> auditCodes(const evidence& previous, const evidence& current,
                                    const std::optional<wire::DesiredState>& policy);

}  // namespace tavmin::macagent
