// Reading a state directory: the strict reading of the record, the identity and origin checks, the
// lenient reading of the cached controller data, the journal limit, and the tolerant reading that
// recovery mode uses to find whom it must protect.

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>

#include "agent/detail.h"
#include "agent/queries.h"
#include "agent/repository.h"
#include "base/bytes.h"
#include "calendar/calendar.h"
#include "filesecurity/filesecurity.h"
#include "store/store.h"
#include "strictjson/strictjson.h"
#include "strictjson/writer.h"
#include "wire/codec.h"

namespace tavmin::agent {
namespace {

namespace sj = strictjson;

// The only member of "identity.json".
struct IdentityFile {
  std::string store_incarnation;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("store_incarnation", &IdentityFile::store_incarnation)};
  }
};

// The one member of a stored enrollment that recovery needs; the rest may be damaged.
struct EnrollmentID {
  std::string enrollment_id;
  static constexpr auto JsonFields() { return std::tuple{sj::Field("enrollment_id", &EnrollmentID::enrollment_id)}; }
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool validHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool validIPv6(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!isHex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The usable-policy test of a stored desired state beyond its shape.
bool usableDesiredState(const wire::DesiredState& desired) {
  return desired.revision != 0 && desired.daily_ms.size() == 7 && desired.account_limits.daily_ms.size() == 7 &&
         calendar::Location(desired.timezone).ok();
}

// Object keys in ascending byte order at every level, as a map-based re-encoding writes them.
void sortKeys(sj::Value& v) {
  if (v.is_array()) {
    for (sj::Value& item : v.array()) sortKeys(item);
  } else if (v.is_object()) {
    auto& members = v.object();
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& member : members) sortKeys(member.second);
  }
}

// The record's first reading step: everything strictly but the cached sections.
base::Result<core::StoredCapsule> decodeRecord(std::string_view bytes) {
  base::Result<core::StoredCapsule> stored = core::DecodeStoredCapsule(bytes);
  if (!stored.ok()) return ErrRecovery;
  return stored;
}

// The steps after the identity file was read.
base::Result<core::Capsule> finishRecord(core::StoredCapsule stored, std::string_view identity_bytes) {
  base::Result<std::string> incarnation = detail::DecodeIdentity(identity_bytes);
  if (!incarnation.ok()) return incarnation.error();
  core::Capsule& record = stored.record;
  if (*incarnation != record.store_incarnation) return ErrRecovery;
  if (!detail::ValidOrigin(record.origin)) return ErrRecovery;

  bool dropped = core::DecodeCachedSections(stored.cached, record);
  if (record.desired_state && !usableDesiredState(*record.desired_state)) dropped = true;
  if (dropped) {
    // Fetch the policy again at once rather than wait for a backoff.
    record.desired_state.reset();
    record.retry_at = base::Time();
  }
  if (!record.desired_state) {
    // A verified plan is only meaningful beside the policy it was verified against.
    record.verified_plan.reset();
    record.native_verified_at = base::Time();
  }
  return std::move(record);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// "identity.json" holds one identifier; a file far beyond that is damage, never worth reading.
constexpr size_t kMaxIdentityBytes = 4096;

}  // namespace

namespace detail {

bool ValidOrigin(std::string_view origin) {
  for (char c : origin) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  size_t colon = origin.find(':');
  if (colon == std::string_view::npos || !equalFold(origin.substr(0, colon), "https")) return false;
  std::string_view rest = origin.substr(colon + 1);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  // Without "//" there is no host: an opaque URL or a bare path.
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && path != "/") return false;
  if (authority.find('@') != std::string_view::npos) return false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || !validIPv6(authority.substr(1, close - 1))) return false;
    std::string_view after = authority.substr(close + 1);
    return after.empty() || (after.front() == ':' && allDigits(after.substr(1)));
  }
  size_t port = authority.find(':');
  if (port != std::string_view::npos && !allDigits(authority.substr(port + 1))) return false;
  return validHostName(authority.substr(0, port));
}

std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text) {
  if (text.size() == 45) {
    if (!equalFold(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
    text.remove_prefix(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    if (!isHex(hex[2 * i]) || !isHex(hex[2 * i + 1])) return std::nullopt;
    out[i] = static_cast<uint8_t>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
  }
  return out;
}

std::string FormatUUID(const std::array<uint8_t, 16>& uuid) { return base::FormatUUID(uuid); }

base::Result<std::string> DecodeIdentity(std::string_view identity_bytes) {
  IdentityFile identity;
  if (store::Decode(identity_bytes, identity) || identity.store_incarnation.empty()) return ErrRecovery;
  return std::move(identity.store_incarnation);
}

base::Result<core::Capsule> DecodeCoreState(std::string_view capsule_bytes, std::string_view identity_bytes) {
  base::Result<core::StoredCapsule> stored = decodeRecord(capsule_bytes);
  if (!stored.ok()) return stored.error();
  return finishRecord(std::move(stored).value(), identity_bytes);
}

core::Capsule RecoverySelectionOf(std::string_view capsule_bytes, std::string_view identity_bytes) {
  // Member by member, so that damage inside any member but the few read here does not matter.
  std::map<std::string, sj::RawJSON> members;
  if (store::Decode(capsule_bytes, members)) return {};
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = members.find(std::string(key));
    if (it == members.end() || it->second.text.empty()) return std::nullopt;
    std::string out;
    if (sj::DecodeStored(it->second.text, out)) return std::nullopt;
    return out;
  };

  std::optional<std::string> incarnation = text("store_incarnation");
  if (!incarnation) return {};
  std::optional<std::string> login = text("selected_login");
  if (!login || login->empty()) return {};
  auto identity_member = members.find("selected_identity");
  if (identity_member == members.end()) return {};
  sj::Value identity;
  if (wire::Decode("NativeIdentity", identity_member->second.text, identity)) return {};
  base::Result<std::string> stored_incarnation = DecodeIdentity(identity_bytes);
  if (!stored_incarnation.ok() || *stored_incarnation != *incarnation) return {};

  core::Capsule selection;
  selection.store_incarnation = std::move(*incarnation);
  selection.selected_login = std::move(*login);
  sortKeys(identity);
  selection.selected_identity.text = sj::WriteValue(identity);
  auto enrollment = members.find("enrollment");
  EnrollmentID id;
  if (enrollment != members.end() && !enrollment->second.text.empty() &&
      !sj::DecodeStored(enrollment->second.text, id, sj::Mode::kLenient)) {
    std::optional<std::array<uint8_t, 16>> uuid = ParseUUID(id.enrollment_id);
    if (uuid && FormatUUID(*uuid) == id.enrollment_id) selection.enrollment.enrollment_id = id.enrollment_id;
  }
  return selection;
}

int64_t JournalLimit(const core::Capsule& next, const core::CapsuleBody& previous_body,
                     const core::CapsuleBody& next_body, int64_t disk_size) {
  using Body = core::CapsuleBody;
  constexpr size_t kPending = Body::IndexOf<&core::Capsule::pending>();
  constexpr size_t kSequence = Body::IndexOf<&core::Capsule::request_sequence>();
  constexpr size_t kUsage = Body::IndexOf<&core::Capsule::usage_batches>();
  constexpr size_t kOverflow = Body::IndexOf<&core::Capsule::overflow>();
  static_assert(kPending < Body::kMembers && kSequence < Body::kMembers && kUsage < Body::kMembers &&
                kOverflow < Body::kMembers);

  // An envelope already journalled is allowed for on top of the base limit, so that a record
  // carrying one can still take the change that answers it. The member is never left out, so its
  // piece is the key and the envelope's compact encoding.
  constexpr std::string_view kPendingKey = "\"pending\":";
  const auto envelope = static_cast<int64_t>(previous_body.CompactSize(kPending) - kPendingKey.size());
  const int64_t allowance = std::max<int64_t>(envelope - 4, 0);
  int64_t limit = allowance + kJournalBaseLimit;

  // Usage must keep being recorded longer than anything else.
  if (next_body.EqualExcept(previous_body, {kUsage})) limit = allowance + 31'453'184;

  // Preparing the next envelope may take up to 2 MiB more, short of the hard ceiling.
  if (next_body.EqualExcept(previous_body, {kPending, kSequence})) {
    limit = std::max(limit, std::min<int64_t>(disk_size + 2'097'152, 33'550'336));
  }

  // Recording an overflow is what tells the controller that usage was lost: never refused.
  if (next.overflow && next_body.EqualExcept(previous_body, {kOverflow})) limit = kMaxCapsuleBytes;
  return std::max(limit, disk_size);
}

}  // namespace detail

base::Error writePrivateFile(const std::string& path, std::string_view data) {
  return store::writePrivateFile(path, data);
}

base::Result<core::Capsule> readCoreCapsule(const std::string& dir) { return detail::ReadCoreCapsule(dir, nullptr); }

namespace detail {

base::Result<core::Capsule> ReadCoreCapsule(const std::string& dir, std::array<size_t, core::CapsuleBody::kMembers>* sizes) {
  if (base::Error err = filesecurity::CheckPrivate(dir, true)) return err;
  const std::string capsule_path = joinPath(dir, kCapsuleFile);
  if (base::Error err = filesecurity::CheckPrivate(capsule_path, false)) return err;
  // The read itself enforces the size limit, so a file that grows after a status call cannot slip
  // past it.
  base::Result<core::StoredCapsule> stored = [&]() -> base::Result<core::StoredCapsule> {
    base::Result<std::string> bytes = store::ReadFile(capsule_path, static_cast<size_t>(kMaxCapsuleBytes));
    if (!bytes.ok()) return base::Is(bytes.error(), store::ErrTooLarge) ? ErrRecovery : bytes.error();
    return decodeRecord(*bytes);
  }();
  if (!stored.ok()) return stored.error();
  if (sizes != nullptr) *sizes = stored->sizes;

  const std::string identity_path = joinPath(dir, kIdentityFile);
  if (base::Error err = filesecurity::CheckPrivate(identity_path, false)) return err;
  base::Result<std::string> identity = store::ReadFile(identity_path, kMaxIdentityBytes);
  if (!identity.ok()) return base::Is(identity.error(), store::ErrTooLarge) ? ErrRecovery : identity.error();
  return finishRecord(std::move(stored).value(), *identity);
}

}  // namespace detail

core::Capsule CoreRecoverySelection(const std::string& dir) {
  if (filesecurity::CheckPrivate(dir, true)) return {};
  const std::string capsule_path = joinPath(dir, kCapsuleFile);
  if (filesecurity::CheckPrivate(capsule_path, false)) return {};
  base::Result<std::string> bytes = store::ReadFile(capsule_path, static_cast<size_t>(kMaxCapsuleBytes));
  if (!bytes.ok()) return {};
  const std::string identity_path = joinPath(dir, kIdentityFile);
  if (filesecurity::CheckPrivate(identity_path, false)) return {};
  base::Result<std::string> identity = store::ReadFile(identity_path, kMaxIdentityBytes);
  if (!identity.ok()) return {};
  return detail::RecoverySelectionOf(*bytes, *identity);
}

}  // namespace tavmin::agent
