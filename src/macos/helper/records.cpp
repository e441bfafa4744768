/*
 * Checks the helper's JSON requests and builds its replies. A request body passes strictObject for
 * size, syntax, value count and depth; DecodeObservationRequest then checks the member names and
 * version and hands the account to decodeAccount, which judges its fields with canonicalUUID,
 * validLocalName and integral. The small checks answer false or nullopt, and the request-level
 * functions turn that into ErrInvalidInvocation.
 */
#include "macos/helper/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "macos/helper/frame.h"
#include "strictjson/strictjson.h"

namespace tavmin::macos::helper {

namespace {

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct probeRecord {
  std::string probe_version = "1.0";
  std::string result;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("probe_version", &probeRecord::probe_version),
                      strictjson::Field("result", &probeRecord::result)};
  }
};

}  // namespace

bool exactMembers(const strictjson::Value& v, std::initializer_list<std::string_view> names) {
  // With equal counts, finding every name leaves no room for an extra member. This needs distinct
  // names: {"a", "a"} would accept an object with members a and b.
  if (!v.is_object() || v.object().size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return v.Find(n) != nullptr; });
}

bool bounded(const strictjson::Value& v, int depth, int* counter) {
  // v is counted before its children, and the walk stops at the first breach, so after false the
  // counter is not the full total.
  ++*counter;
  if (depth > kMaxRequestDepth || *counter > kMaxRequestValues) return false;
  if (v.is_array()) {
    for (const strictjson::Value& item : v.array()) {
      if (!bounded(item, depth + 1, counter)) return false;
    }
  } else if (v.is_object()) {
    for (const auto& [name, member] : v.object()) {
      if (!bounded(member, depth + 1, counter)) return false;
    }
  }
  return true;
}

base::Result<strictjson::Value> strictObject(std::string_view bytes) {
  // The size is checked before decoding, so an oversized body is never parsed.
  if (bytes.empty() || bytes.size() > kMaxFrameBody) return ErrInvalidInvocation;
  base::Result<strictjson::Value> v = strictjson::Decode(bytes);
  if (!v.ok()) return ErrInvalidInvocation;
  int counter = 0;
  if (!v->is_object() || !bounded(*v, 0, &counter)) return ErrInvalidInvocation;
  return v;
}

std::optional<int64_t> integral(const strictjson::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const std::string& text = v.text();
  const char* end = text.data() + text.size();
  int64_t i = 0;
  // Integer text is read as an integer first because a double cannot hold every 64-bit value:
  // 9223372036854775807 would round up to 2^63 and be refused. "5.0" stops at the dot, so p is not
  // end and the text goes on to the double reading.
  if (auto [p, ec] = std::from_chars(text.data(), end, i); ec == std::errc() && p == end) return i;
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), end, d);
  if (ec != std::errc() || p != end || d != std::nearbyint(d)) return std::nullopt;
  // [-2^63, 2^63): both bounds are exact doubles.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<std::string> canonicalUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Positions 8, 13, 18 and 23 must hold a dash and all others a hexadecimal digit, so a dash in
    // the wrong place fails too.
    if (dash ? out[i] != '-' : !Hex(out[i])) return std::nullopt;
    if (out[i] >= 'a' && out[i] <= 'f') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

bool validLocalName(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(text[0]) && text[0] != '_') return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

std::optional<Account> decodeAccount(const strictjson::Value& v) {
  // Must come first: it guarantees that each Find below returns a member to dereference.
  if (!exactMembers(v, {"generated_uid", "uid", "record_name"})) return std::nullopt;
  const strictjson::Value& guid = *v.Find("generated_uid");
  const strictjson::Value& name = *v.Find("record_name");
  if (!guid.is_string() || !name.is_string()) return std::nullopt;
  std::optional<std::string> canonical = canonicalUUID(guid.text());
  // A lower-case UUID is valid but differs from its canonical form, and is refused.
  if (!canonical || *canonical != guid.text()) return std::nullopt;
  if (!validLocalName(name.text())) return std::nullopt;
  std::optional<int64_t> uid = integral(*v.Find("uid"));
  // The upper limit is the largest uint32_t, so the cast below keeps the value.
  if (!uid || *uid < 0 || *uid > 4294967295) return std::nullopt;
  return Account{guid.text(), name.text(), static_cast<uint32_t>(*uid)};
}

base::Result<Account> DecodeObservationRequest(std::string_view bytes) {
  base::Result<strictjson::Value> v = strictObject(bytes);
  if (!v.ok()) return v.error();
  if (!exactMembers(*v, {"observe_version", "account"})) return ErrInvalidInvocation;
  const strictjson::Value& version = *v->Find("observe_version");
  // The version is text; the number 1.2 is refused.
  if (!version.is_string() || version.text() != "1.2") return ErrInvalidInvocation;
  std::optional<Account> account = decodeAccount(*v->Find("account"));
  if (!account) return ErrInvalidInvocation;
  return *account;
}

// ObservedAt stays 0 until the caller sets it.
AccessResponse CompletedResponse() {
  AccessResponse r;
  r.Status = "completed";
  return r;
}

AccessResponse RecordAbsentResponse() {
  AccessResponse r = CompletedResponse();
  r.RecordAbsent = true;
  return r;
}

AccessResponse FailedResponse(std::string code, int64_t observed_at) {
  AccessResponse r;
  r.Status = "failed";
  r.Code = std::move(code);
  r.ObservedAt = observed_at;
  return r;
}

base::Result<std::string> EncodeProbe(std::string_view result) {
  probeRecord p;
  p.result = std::string(result);
  return strictjson::MarshalChecked(p);
}

}  // namespace tavmin::macos::helper
