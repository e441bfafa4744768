/*
 * Checks what is exchanged with the access helper, in both directions, and turns any deviation
 * into an error instead of a partly filled result. Outgoing requests are held against a table of
 * operations and their arguments. Incoming replies are parsed as strict JSON, then checked for
 * which members may appear together, and only then copied into the state that callers see.
 * Identities from an inspection pass through the same name and UUID checks as the accounts in
 * requests.
 */
#include "macos/access.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "strictjson/strictjson.h"

namespace tavmin::macos {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and a byte outside ASCII is
// refused.
bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
// The two hex forms are kept apart because account UUIDs are accepted in upper case and resource
// ids in lower case; neither accepts the other.
bool UpperHex(char c) { return Digit(c) || (c >= 'A' && c <= 'F'); }
bool LowerHex(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }

// The lowest uid of an account that may be managed; below it lie the system's accounts.
constexpr uint32_t kFirstUserUID = 500;

// The codes a failed access reply may carry.
constexpr std::array<std::string_view, 16> kReplyCodes = {
    "identity_changed",           "protected_account",          "identity_uncertain",
    "invalid_invocation",         "account_unavailable",        "invalid_account_name",
    "membership_uncertain",       "native_root_required",       "native_access_unavailable",
    "native_ownership_conflict",  "native_reentry_not_denied",  "native_session_unavailable",
    "native_signature_untrusted", "native_session_still_present", "native_session_bootout_timeout",
    "native_session_processes_unended"};

// The codes of a failed inspection that mean the helper could not look, not that the account is
// doubtful.
constexpr std::array<std::string_view, 7> kInspectionUnavailableCodes = {
    "identity_changed",    "protected_account",    "identity_uncertain", "invalid_invocation",
    "account_unavailable", "invalid_account_name", "membership_uncertain"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// How each operation takes its arguments.
enum class Resource { kEmpty, kRequired, kOptional };
// kRange means 1 to kMaxReleaseAt, so a missing time, given as zero, is refused where a release
// time is needed.
enum class Release { kZero, kRange };
struct OperationRule {
  std::string_view name;
  Resource resource;
  Release release;
};
// An operation without a row here cannot be requested. The array size must equal the number of
// rows: one row too few would leave an entry with an empty name, which an empty operation would
// match.
constexpr std::array<OperationRule, 12> kOperations = {{
    {"status", Resource::kEmpty, Release::kZero},
    {"install", Resource::kRequired, Release::kRange},
    {"renew", Resource::kRequired, Release::kRange},
    {"remove", Resource::kRequired, Release::kZero},
    {"hold", Resource::kOptional, Release::kZero},
    {"release", Resource::kOptional, Release::kZero},
    {"ssh_deny", Resource::kEmpty, Release::kZero},
    {"ssh_allow", Resource::kEmpty, Release::kZero},
    {"end_session", Resource::kEmpty, Release::kZero},
    {"network_off", Resource::kEmpty, Release::kZero},
    {"network_enable", Resource::kEmpty, Release::kZero},
    {"network_disable", Resource::kEmpty, Release::kZero},
}};

// A reply as the helper writes it. Optional members distinguish a missing (or null) key from a
// present one, which the rules below depend on.
struct accessReply {
  // Members that are not optional cannot tell a missing key from its default. Where that matters
  // the default itself is refused, as with an observed_at of 0 or an empty status.
  bool record_absent = false;
  std::string access_version;
  std::string status;
  std::optional<std::string> code;
  std::optional<std::vector<AccessPolicy>> policies;
  std::string authentication_error;
  std::optional<bool> authentication_allowed;
  std::optional<bool> console_session;
  std::optional<bool> held;
  std::optional<bool> ssh_denied;
  int64_t observed_at = 0;

  static constexpr auto JsonFields() {
    using R = accessReply;
    return std::tuple{strictjson::Field("record_absent", &R::record_absent),
                      strictjson::Field("access_version", &R::access_version),
                      strictjson::Field("status", &R::status),
                      strictjson::Field("code", &R::code),
                      strictjson::Field("policies", &R::policies),
                      strictjson::Field("authentication_error", &R::authentication_error),
                      strictjson::Field("authentication_allowed", &R::authentication_allowed),
                      strictjson::Field("console_session", &R::console_session),
                      strictjson::Field("held", &R::held),
                      strictjson::Field("ssh_denied", &R::ssh_denied),
                      strictjson::Field("observed_at", &R::observed_at)};
  }
};

// The reply's failure, or nothing when it is an acceptable completed reply.
base::Error checkReply(const accessReply& r) {
  // These demands hold for both outcomes, so even a failed reply must carry a policies list, which
  // then has to be empty.
  if (r.access_version != "1.0" || !r.policies || r.observed_at <= 0) return ErrAccessProtocol;
  if (r.status == "failed") {
    // A failure may bring its code and no findings. The optional flags are tested for presence,
    // not value, so even "held": false is refused here.
    if (!r.authentication_error.empty() || r.record_absent || !r.code || !r.policies->empty() ||
        r.authentication_allowed || r.console_session || r.held || r.ssh_denied) {
      return ErrAccessProtocol;
    }
    // An unlisted code is treated as a broken protocol and is not passed on to the caller.
    if (!OneOf(kReplyCodes, *r.code)) return ErrAccessProtocol;
    return failure::AccessFailed(*r.code);
  }
  if (r.status != "completed") return ErrAccessProtocol;
  // Beyond refusing incomplete replies, this lets DecodeAccessResponse read the three flags
  // without testing them again.
  if (r.code || !r.console_session || !r.held || !r.ssh_denied || r.policies->size() > kMaxReplyPolicies) {
    return ErrAccessProtocol;
  }
  // Exactly one of two things must be given: an answer on authentication, or one of two errors
  // that explain why there is none. An absent record cannot go with such an error.
  if (r.authentication_error.empty()) {
    if (!r.authentication_allowed) return ErrAccessProtocol;
  } else if (r.authentication_error == "native_access_unavailable" || r.authentication_error == "account_unavailable") {
    if (r.authentication_allowed || r.record_absent) return ErrAccessProtocol;
  } else {
    return ErrAccessProtocol;
  }
  // A record that does not exist can have no policies, permitted authentication, console session
  // or hold. ssh_denied is left out of the rule and may be either value.
  if (r.record_absent && (!r.policies->empty() || r.authentication_allowed.value_or(false) || *r.console_session ||
                          *r.held)) {
    return ErrAccessProtocol;
  }
  std::unordered_set<std::string_view> seen;
  for (const AccessPolicy& p : *r.policies) {
    // insert reports false for an id seen before, so a reply that names a resource twice is
    // refused as a whole.
    if (!ResourceID(p.resource_id) || p.release_at <= 0 || !seen.insert(p.resource_id).second) {
      return ErrAccessProtocol;
    }
  }
  return {};
}

}  // namespace

// One to 64 characters, starting with a letter or underscore: "robin" and "_www" pass, while
// "9lives" and ".robin" do not. The empty check must come first, since the first character is read
// next.
bool AccountName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  if (!Letter(s[0]) && s[0] != '_') return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return Letter(c) || Digit(c) || c == '_' || c == '.' || c == '-'; });
}

// Groups of 8, 4, 4, 4 and 12 upper-case hex digits, with dashes at the indexes 8, 13, 18 and 23.
bool AccountUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !UpperHex(s[i])) return false;
  }
  return true;
}

bool ResourceID(std::string_view s) { return s.size() == 32 && std::all_of(s.begin(), s.end(), LowerHex); }

// Copies the three fields that identify an account and checks nothing; validation is a separate
// step.
Account AccountOf(const Identity& identity) {
  return Account{identity.generated_uid, identity.uid, identity.record_name};
}

base::Error Identity::Validate() const {
  if (!AccountName(record_name) || !AccountUUID(generated_uid) ||
      generated_uid == "00000000-0000-0000-0000-000000000000") {
    return ErrIdentity;
  }
  // The flag must agree with what uid and name imply. Uid 501 with the name "robin" is an ordinary
  // account, while uid 499 or a leading underscore makes a system account; a contradiction is an
  // identity error.
  const bool system = uid < kFirstUserUID || record_name[0] == '_';
  if (is_system_account != system) return ErrIdentity;
  return {};
}

base::Error Identity::ValidateManaged(const Identity& expected) const {
  // The order decides which error is reported: malformed identities first, then protected
  // accounts, and a difference last. A record still named "robin" whose uid went from 501 to 502
  // is valid by itself but gives ErrChanged.
  if (base::Error err = Validate()) return err;
  if (base::Error err = expected.Validate()) return err;
  if (Protected() || expected.Protected()) return ErrProtected;
  if (generated_uid == expected.generated_uid && uid == expected.uid && record_name == expected.record_name) {
    return {};
  }
  return ErrChanged;
}

base::Result<AccessRequest> NewAccessRequest(std::string_view operation, const Account& account,
                                             std::string_view resource, int64_t release_at) {
  AccessRequest request;
  request.operation = std::string(operation);
  request.account = account;
  request.resource_id = std::string(resource);
  request.release_at = release_at;
  // A bad account is reported as an identity error, apart from the protocol errors for a wrong
  // operation or argument below.
  if (!AccountName(account.record_name) || !AccountUUID(account.generated_uid) || account.uid < kFirstUserUID) {
    return ErrIdentity.error();
  }
  const auto rule = std::find_if(kOperations.begin(), kOperations.end(),
                                 [&](const OperationRule& r) { return r.name == operation; });
  if (rule == kOperations.end()) return ErrAccessProtocol;
  switch (rule->resource) {
    case Resource::kEmpty:
      if (!resource.empty()) return ErrAccessProtocol;
      break;
    case Resource::kRequired:
      if (!ResourceID(resource)) return ErrAccessProtocol;
      break;
    case Resource::kOptional:
      // An optional resource may be left empty, but one that is given must be well formed.
      if (!resource.empty() && !ResourceID(resource)) return ErrAccessProtocol;
      break;
  }
  // For example, "renew" with a release time of 0 fails the range, and "status" with a time of 5
  // fails because it takes none.
  const bool release_ok =
      rule->release == Release::kZero ? release_at == 0 : release_at >= 1 && release_at <= kMaxReleaseAt;
  if (!release_ok) return ErrAccessProtocol;
  return request;
}

base::Result<AccessState> DecodeAccessResponse(std::string_view body) {
  // The size is limited before parsing, so an oversized reply costs no decoding work.
  if (body.empty() || body.size() > kMaxAccessReply) return ErrAccessProtocol;
  accessReply reply;
  if (!strictjson::Unmarshal(body, reply).ok()) return ErrAccessProtocol;
  if (base::Error err = checkReply(reply)) return err;
  AccessState state;
  state.record_absent = reply.record_absent;
  // The dereferences here rely on checkReply having refused a completed reply that lacks any of
  // these members.
  state.policies = std::move(*reply.policies);
  state.authentication_error = std::move(reply.authentication_error);
  // The value is missing when an authentication error was reported; it then reads as not allowed,
  // and authentication_error tells the two cases apart.
  state.authentication_allowed = reply.authentication_allowed.value_or(false);
  state.console_session = *reply.console_session;
  state.held = *reply.held;
  state.ssh_denied = *reply.ssh_denied;
  state.observed_at = reply.observed_at;
  return state;
}

base::Result<Inspection> decodeInspection(std::string_view body, std::string_view requested_name) {
  if (body.size() > kMaxInspectionReply || !AccountName(requested_name)) return ErrIdentity.error();
  Inspection inspection;
  // The parsed document is kept beside the decoded struct because the struct cannot show which
  // flags were really named; the check at the end needs that.
  base::Result<strictjson::Value> doc = strictjson::Unmarshal(body, inspection);
  if (!doc.ok() || !doc->is_object() || inspection.native_version != "1.0") return ErrIdentity.error();
  if (inspection.status == "failed") {
    // This separates a helper that could not look from an account in doubt. Only a listed code
    // without an account counts as unavailable; any other failure is an identity error.
    if (!inspection.account && OneOf(kInspectionUnavailableCodes, inspection.code)) return ErrUnavailable.error();
    return ErrIdentity.error();
  }
  if (inspection.status != "unchanged" || !inspection.code.empty() || !inspection.account) return ErrIdentity.error();
  // A valid identity is not enough: it must also be the account that was asked for.
  if (inspection.account->Validate() || inspection.account->record_name != requested_name) {
    return ErrIdentity.error();
  }
  // Every member named, none null: a reply that leaves a flag out must not read as "not an
  // administrator".
  const strictjson::Value* account = doc->Find("account");
  // The lookup relies on inspection.account having been decoded from this same document, so the
  // account member exists by now.
  for (std::string_view key : {"generated_uid", "uid", "record_name", "is_administrator", "is_system_account"}) {
    const strictjson::Value* v = account->Find(key);
    if (v == nullptr || v->is_null()) return ErrIdentity.error();
  }
  return inspection;
}

}  // namespace tavmin::macos
