#pragma once
// The account-access records as the daemon writes and accepts them: the account reference, the
// inspected identity and its checks, the request the daemon sends to the helper's account-access
// role, the state it accepts from a reply, and the account-inspection record. Everything the
// helper answers is refused unless it has exactly the shape stated here: a broken helper must
// never change what the daemon believes about the account.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "failure/failure.h"
#include "macos/trust.h"
#include "strictjson/record.h"

namespace tavmin::macos {

// Failure codes of the account records.
inline const failure::Code ErrIdentity{"macos_identity_uncertain"};
inline const failure::Code ErrProtected{"macos_account_protected"};
inline const failure::Code ErrChanged{"macos_identity_changed"};
// ErrUnavailable ("macos_native_unavailable") comes with the installation checks.
// A reply the helper should never have written. A plain error, not a code: callers treat it as a
// broken helper.
inline const base::Error ErrAccessProtocol = base::New("macos_access_protocol");

// The latest release time a denial may carry: 2999-12-31T23:59:59Z.
inline constexpr int64_t kMaxReleaseAt = 32503679999;
// The most policies a completed reply may list.
inline constexpr size_t kMaxReplyPolicies = 256;
// Bounds of the reply bodies the daemon reads.
inline constexpr size_t kMaxAccessReply = 65536;
inline constexpr size_t kMaxInspectionReply = 16384;

struct Account {
  std::string generated_uid;  // upper-case canonical UUID
  uint32_t uid = 0;
  std::string record_name;

  friend bool operator==(const Account&, const Account&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("generated_uid", &Account::generated_uid),
                      strictjson::Field("uid", &Account::uid),
                      strictjson::Field("record_name", &Account::record_name)};
  }
};

struct Identity {
  std::string generated_uid;
  uint32_t uid = 0;
  std::string record_name;
  bool is_administrator = false;
  bool is_system_account = false;

  // ErrIdentity unless the name and UUID are well formed, the UUID is not the null UUID, and the
  // system-account flag says what the uid and name say.
  base::Error Validate() const;
  // Both identities valid, neither protected, and the same account: else ErrIdentity,
  // ErrProtected or ErrChanged.
  base::Error ValidateManaged(const Identity& expected) const;
  bool Protected() const { return is_administrator || is_system_account; }

  friend bool operator==(const Identity&, const Identity&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("generated_uid", &Identity::generated_uid),
                      strictjson::Field("uid", &Identity::uid),
                      strictjson::Field("record_name", &Identity::record_name),
                      strictjson::Field("is_administrator", &Identity::is_administrator),
                      strictjson::Field("is_system_account", &Identity::is_system_account)};
  }
};

Account AccountOf(const Identity& identity);

// A time-limited access denial of one resource.
struct AccessPolicy {
  std::string resource_id;  // 32 lower-case hexadecimal digits
  int64_t release_at = 0;   // Unix seconds

  friend bool operator==(const AccessPolicy&, const AccessPolicy&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("resource_id", &AccessPolicy::resource_id),
                      strictjson::Field("release_at", &AccessPolicy::release_at)};
  }
};

struct AccessRequest {
  std::string access_version = "1.0";
  std::string operation;
  Account account;
  std::string resource_id;
  int64_t release_at = 0;
  // Filled only by the fence journal while the request is encoded for a mutating call.
  std::string fence_nonce;

  bool Mutating() const { return operation != "status"; }

  friend bool operator==(const AccessRequest&, const AccessRequest&) = default;
  static constexpr auto JsonFields() {
    using R = AccessRequest;
    return std::tuple{strictjson::Field("access_version", &R::access_version),
                      strictjson::Field("operation", &R::operation), strictjson::Field("account", &R::account),
                      strictjson::Field("resource_id", &R::resource_id, strictjson::kOmitEmpty),
                      strictjson::Field("release_at", &R::release_at, strictjson::kOmitEmpty),
                      strictjson::Field("fence_nonce", &R::fence_nonce, strictjson::kOmitEmpty)};
  }
};

// The daemon's view of a completed reply.
struct AccessState {
  bool record_absent = false;
  std::vector<AccessPolicy> policies;
  std::string authentication_error;
  bool authentication_allowed = false;
  bool console_session = false;
  bool held = false;
  bool ssh_denied = false;
  int64_t observed_at = 0;  // Unix seconds, set by the helper

  friend bool operator==(const AccessState&, const AccessState&) = default;
  static constexpr auto JsonFields() {
    using S = AccessState;
    return std::tuple{strictjson::Field("record_absent", &S::record_absent, strictjson::kOmitEmpty),
                      strictjson::Field("policies", &S::policies),
                      strictjson::Field("authentication_error", &S::authentication_error, strictjson::kOmitEmpty),
                      strictjson::Field("authentication_allowed", &S::authentication_allowed),
                      strictjson::Field("console_session", &S::console_session),
                      strictjson::Field("held", &S::held),
                      strictjson::Field("ssh_denied", &S::ssh_denied),
                      strictjson::Field("observed_at", &S::observed_at)};
  }
};

// The reply of the account-inspection role.
struct Inspection {
  std::string native_version;
  std::string status;
  std::string code;
  std::optional<Identity> account;

  friend bool operator==(const Inspection&, const Inspection&) = default;
  static constexpr auto JsonFields() {
    using I = Inspection;
    return std::tuple{strictjson::Field("native_version", &I::native_version),
                      strictjson::Field("status", &I::status),
                      strictjson::Field("code", &I::code, strictjson::kOmitEmpty),
                      strictjson::Field("account", &I::account, strictjson::kOmitEmpty)};
  }
};

// A request with its arguments checked: ErrIdentity for an account that cannot be managed (looked
// at first), ErrAccessProtocol for an unknown operation or arguments it does not take.
base::Result<AccessRequest> NewAccessRequest(std::string_view operation, const Account& account,
                                             std::string_view resource, int64_t release_at);

// The state of a completed reply; failure::ErrAccessFailed with the helper's code for a failed
// one; ErrAccessProtocol for anything else.
base::Result<AccessState> DecodeAccessResponse(std::string_view body);

// The inspection of requested_name: ErrUnavailable when the helper could not look, ErrIdentity
// for every other refusal.
base::Result<Inspection> decodeInspection(std::string_view body, std::string_view requested_name);

// The whole-text patterns of the records.
bool AccountName(std::string_view s);   // ^[A-Za-z_][A-Za-z0-9_.-]{0,63}$
bool AccountUUID(std::string_view s);   // upper-case canonical UUID
bool ResourceID(std::string_view s);    // ^[0-9a-f]{32}$

}  // namespace tavmin::macos
