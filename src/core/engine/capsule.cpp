#include "core/engine/capsule.h"

#include <string>

#include "strictjson/strictjson.h"
#include "strictjson/writer.h"
#include "wire/scalars.h"

namespace tavmin::core {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A raw member that holds a value other than JSON null, ignoring surrounding white space.
bool holdsValue(std::string_view raw) {
  while (!raw.empty() && isJsonSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isJsonSpace(raw.back())) raw.remove_suffix(1);
  return !raw.empty() && raw != "null";
}

// Moves the member named key of object out as compact text, leaving null in its place.
void setAside(strictjson::Value& object, std::string_view key, strictjson::RawJSON& out) {
  if (!object.is_object()) return;
  for (auto& [name, member] : object.object()) {
    if (name != key) continue;
    if (!member.is_null()) out.text = strictjson::WriteValue(member);
    member = strictjson::Value::Null();
    return;
  }
}

// Decodes one section into target; on failure target is reset to empty. True when it failed.
template <class T>
bool decodeSection(const strictjson::RawJSON& raw, T& target) {
  if (raw.text.empty()) return false;
  if (!strictjson::DecodeStored(raw.text, target, strictjson::Mode::kStrict)) return false;
  target = T{};
  return true;
}

}  // namespace

wire::RedeemResponse UnpairedEnrollment() {
  wire::RedeemResponse enrollment;
  enrollment.protocol_version.clear();
  return enrollment;
}

bool Capsule::NativeCleanupRequired() const {
  return !enrollment.enrollment_id.empty() || !selected_login.empty() ||
         holdsValue(selected_identity.text) || native_plan.has_value();
}

bool Capsule::PairingAllowed() const {
  if (!NativeCleanupRequired()) return true;
  return !cleanup_prepared && wire::RequiresSyncRecovery(recovery_code) && !enrollment_removed &&
         !enrollment.enrollment_id.empty();
}

base::Result<std::string> EncodeCapsule(const Capsule& capsule) { return strictjson::MarshalChecked(capsule); }

std::string IndentCapsule(std::string_view body) {
  std::string out = strictjson::Indent(body);
  out.push_back('\n');
  return out;
}

base::Result<StoredCapsule> DecodeStoredCapsule(std::string_view bytes) {
  std::string_view rest;
  base::Result<strictjson::Value> read = strictjson::DecodeFirst(bytes, &rest);
  if (!read.ok()) return read.error();
  if (base::Error err = strictjson::CheckTrailingData(rest)) return err;
  strictjson::Value value = std::move(read).value();
  StoredCapsule stored;
  CachedSections& cached = stored.cached;
  setAside(value, "assignment_transition", cached.assignment_transition);
  setAside(value, "desired_state", cached.desired_state);
  setAside(value, "usage_summary", cached.usage_summary);
  setAside(value, "time_request_results", cached.time_request_results);
  setAside(value, "lease_results", cached.lease_results);
  if (value.is_object()) {
    for (auto& [name, member] : value.object()) {
      if (name == "native_plan") setAside(member, "desired", cached.native_plan_desired);
      if (name == "verified_plan") setAside(member, "desired", cached.verified_plan_desired);
    }
  }
  if (base::Error err = strictjson::Bind(value, stored.record, strictjson::Mode::kStrict)) return err;
  return stored;
}

bool DecodeCachedSections(const CachedSections& cached, Capsule& record) {
  bool dropped = false;
  dropped |= decodeSection(cached.assignment_transition, record.assignment_transition);
  dropped |= decodeSection(cached.desired_state, record.desired_state);
  dropped |= decodeSection(cached.usage_summary, record.usage_summary);
  dropped |= decodeSection(cached.time_request_results, record.time_request_results);
  dropped |= decodeSection(cached.lease_results, record.lease_results);
  if (record.native_plan) dropped |= decodeSection(cached.native_plan_desired, record.native_plan->desired);
  if (record.verified_plan) dropped |= decodeSection(cached.verified_plan_desired, record.verified_plan->desired);
  return dropped;
}

base::Result<Capsule> DecodeCapsule(std::string_view bytes) {
  Capsule capsule;
  if (base::Error err = strictjson::DecodeStored(bytes, capsule, strictjson::Mode::kStrict)) return err;
  return capsule;
}

}  // namespace tavmin::core
