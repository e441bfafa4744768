/*
 * Reads and writes the stored audit record, folds newly inspected accounts into the next one, and
 * compares two records for detections. The functions share no state: foldAccounts fills current
 * from previous, and auditCodes then reads the same pair. What one audit writes is the next one's
 * reference, so a partial audit must not lose what it could not confirm.
 */
#include "macagent/evidence.h"

#include <algorithm>
#include <ctime>

#include "core/engine/admins.h"
#include "macos/trust.h"

namespace tavmin::macagent {
namespace {

bool contains(const std::optional<std::vector<std::string>>& ids, std::string_view id) {
  return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

}  // namespace

base::Result<evidence> decodeEvidence(std::string_view text) {
  evidence e;
  if (text.empty()) return e;
  // The error is true on failure; the parser's own message gives way to one fixed code, and the
  // half-filled record is dropped.
  if (strictjson::UnmarshalRecord(text, e, strictjson::Mode::kLenient)) return macos::ErrUnavailable.error();
  return e;
}

std::string encodeEvidence(const evidence& e) { return strictjson::Marshal(e); }

base::Time inLocalZone(const base::Time& t) {
  const auto secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return t.StripMonotonic().UTC();
  // tm_gmtoff is the offset in seconds east of UTC, daylight saving included: 10800 gives +03:00.
  return t.StripMonotonic().In(static_cast<int32_t>(tm.tm_gmtoff));
}

void foldAccounts(evidence& current, const evidence& previous, const std::vector<macos::Inspection>& accounts) {
  std::vector<std::string> admins;
  bool incomplete = false;
  for (const macos::Inspection& inspection : accounts) {
    if (!inspection.account) {
      incomplete = true;
      continue;
    }
    if (!inspection.account->is_administrator) continue;
    admins.push_back(inspection.account->generated_uid);
    current.admin_names[inspection.account->generated_uid] = inspection.account->record_name;
  }
  current.admin_audit_incomplete = incomplete;
  if (incomplete) {
    // An account that could not be read may be one of the administrators seen before: keeping
    // them keeps a later complete audit from reading their return as new.
    if (previous.administrators) {
      for (const std::string& id : *previous.administrators) {
        if (std::find(admins.begin(), admins.end(), id) != admins.end()) continue;
        admins.push_back(id);
        auto name = previous.admin_names.find(id);
        if (name != previous.admin_names.end()) current.admin_names[id] = name->second;
      }
    }
    current.admin_baseline = previous.admin_baseline;
  } else {
    current.admin_baseline = core::AdminBaseline(previous.admin_baseline, admins);
  }
  // The list is moved out only here, after AdminBaseline has read it.
  if (admins.empty()) {
    current.administrators.reset();
  } else {
    current.administrators = std::move(admins);
  }
}

std::vector<std::string> auditCodes(const evidence& previous, const evidence& current,
                                    const std::optional<wire::DesiredState>& policy) {
  std::vector<std::string> codes;
  // Without a recorded audit there is no reference, and administrators who were there from the
  // start would count as new.
  if (previous.wall.IsZero()) return codes;
  if (!previous.zone.empty() && !current.zone.empty() && previous.zone != current.zone) {
    codes.emplace_back("timezone_changed");
  }
  if (current.administrators) {
    for (const std::string& id : *current.administrators) {
      if (contains(previous.administrators, id) || core::AdminAllowed(policy, id)) continue;
      codes.emplace_back("extra_admin");
      // The code names no account, so one is enough for several new administrators.
      break;
    }
  }
  return codes;
}

}  // namespace tavmin::macagent
