#pragma once
// The helper's strict request records and the replies it writes. Every request body passes
// strictObject: a privileged role acts on nothing that an ordinary reader would merely tolerate.
// Every breach is invalid_invocation.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "strictjson/record.h"
#include "strictjson/value.h"

namespace tavmin::macos::helper {

// Bounds of a request record: values in the whole document (the top-level object counted,
// member names not) and levels below the top-level object.
inline constexpr int kMaxRequestValues = 8192;
inline constexpr int kMaxRequestDepth = 16;

struct Account {
  std::string GeneratedUID;  // upper-case canonical UUID
  std::string RecordName;
  uint32_t UID = 0;

  friend bool operator==(const Account&, const Account&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("generated_uid", &Account::GeneratedUID),
                      strictjson::Field("record_name", &Account::RecordName), strictjson::Field("uid", &Account::UID)};
  }
};

// A request body as a strict object: 1 to 262,144 bytes, the strict JSON reading, at most
// kMaxRequestValues values and kMaxRequestDepth levels, an object at the top.
base::Result<strictjson::Value> strictObject(std::string_view bytes);
// Counts v and everything in it into *counter, v standing at level depth; false once a value
// lies deeper than kMaxRequestDepth or the count passes kMaxRequestValues.
bool bounded(const strictjson::Value& v, int depth, int* counter);
// Whether v is an object whose members are named exactly names, in any order (the strict reader
// has refused repeated names).
bool exactMembers(const strictjson::Value& v, std::initializer_list<std::string_view> names);
// A whole number written as a number: decimal integer text, or a floating-point text whose value
// is whole and within the signed 64-bit range (5, 5.0 and 5e0 alike).
std::optional<int64_t> integral(const strictjson::Value& v);
// The upper-case form of a UUID written in either case.
std::optional<std::string> canonicalUUID(std::string_view text);
// 1 to 64 bytes of letters, digits, "_", "." and "-", beginning with a letter or "_".
bool validLocalName(std::string_view text);
// An object of exactly "generated_uid" (already upper case), "uid" and "record_name".
std::optional<Account> decodeAccount(const strictjson::Value& v);

// The account the session-observer role is asked to observe.
base::Result<Account> DecodeObservationRequest(std::string_view bytes);

struct OwnedPolicy {
  std::string ResourceID;  // 32 lower-case hexadecimal digits
  int64_t ReleaseAt = 0;   // Unix seconds

  friend bool operator==(const OwnedPolicy&, const OwnedPolicy&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("resource_id", &OwnedPolicy::ResourceID),
                      strictjson::Field("release_at", &OwnedPolicy::ReleaseAt)};
  }
};

// The account-access reply.
struct AccessResponse {
  bool RecordAbsent = false;
  std::string AccessVersion = "1.0";
  std::string AuthenticationError;
  std::optional<bool> AuthenticationAllowed;
  std::optional<std::string> Code;
  std::optional<bool> ConsoleSession;
  std::optional<bool> Held;
  int64_t ObservedAt = 0;  // Unix seconds when the reply was built
  std::vector<OwnedPolicy> Policies;
  std::optional<bool> SSHDenied;
  std::string Status;  // "completed" or "failed"

  friend bool operator==(const AccessResponse&, const AccessResponse&) = default;
  static constexpr auto JsonFields() {
    using R = AccessResponse;
    namespace sj = strictjson;
    return std::tuple{sj::Field("record_absent", &R::RecordAbsent, sj::kOmitEmpty),
                      sj::Field("access_version", &R::AccessVersion),
                      sj::Field("authentication_error", &R::AuthenticationError, sj::kOmitEmpty),
                      sj::Field("authentication_allowed", &R::AuthenticationAllowed, sj::kOmitEmpty),
                      sj::Field("code", &R::Code, sj::kOmitEmpty),
                      sj::Field("console_session", &R::ConsoleSession, sj::kOmitEmpty),
                      sj::Field("held", &R::Held, sj::kOmitEmpty),
                      sj::Field("observed_at", &R::ObservedAt),
                      sj::Field("policies", &R::Policies),
                      sj::Field("ssh_denied", &R::SSHDenied, sj::kOmitEmpty),
                      sj::Field("status", &R::Status)};
  }
};

// The starting shapes of a reply, which the role fills in.
AccessResponse CompletedResponse();
AccessResponse RecordAbsentResponse();
AccessResponse FailedResponse(std::string code, int64_t observed_at);

struct Identity {
  std::string GeneratedUID;
  bool IsAdministrator = false;
  bool IsSystemAccount = false;
  std::string RecordName;
  uint32_t UID = 0;

  bool Protected() const { return IsAdministrator || IsSystemAccount; }

  friend bool operator==(const Identity&, const Identity&) = default;
  static constexpr auto JsonFields() {
    using I = Identity;
    namespace sj = strictjson;
    return std::tuple{sj::Field("generated_uid", &I::GeneratedUID),
                      sj::Field("is_administrator", &I::IsAdministrator),
                      sj::Field("is_system_account", &I::IsSystemAccount), sj::Field("record_name", &I::RecordName),
                      sj::Field("uid", &I::UID)};
  }
};

// The inspection reply line, also the line of an invalid invocation.
struct InspectResponse {
  std::optional<Identity> Account;
  std::optional<std::string> Code;
  std::string NativeVersion = "1.0";
  std::string Status;  // "unchanged" or "failed"

  friend bool operator==(const InspectResponse&, const InspectResponse&) = default;
  static constexpr auto JsonFields() {
    using I = InspectResponse;
    namespace sj = strictjson;
    return std::tuple{sj::Field("account", &I::Account, sj::kOmitEmpty), sj::Field("code", &I::Code, sj::kOmitEmpty),
                      sj::Field("native_version", &I::NativeVersion), sj::Field("status", &I::Status)};
  }
};

// {"probe_version":"1.0","result":result}.
base::Result<std::string> EncodeProbe(std::string_view result);

}  // namespace tavmin::macos::helper
