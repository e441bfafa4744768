#pragma once
// Authorization Services of this build: rights with stored definitions, authorizations named by a
// 32-byte external form, and copying a right into an authorization with or without an
// administrator's interaction. Status values are the platform's (0 success, negative failures).
//
// The rights database is "/private/var/db/sim/auth/rights.json" under the platform root: a JSON
// object of right name → definition (an object). It is root's and only root may write it; anyone
// may read it, as any process may read a right's definition on the platform. A grant is a file in
// "/private/var/db/sim/auth/grants/" (root's, 0700) named by the lower-case hex SHA-256 of an
// external form and holding {"rights":[names]}. Only root writes grants: the security-agent
// stand-in (the stand-in tool "authd") writes one when it answers a prompt with a grant. A grant
// file that is not root's, or that group or others may write, counts as none.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "strictjson/value.h"

namespace tavmin::sim::auth {

inline constexpr int32_t errAuthorizationSuccess = 0;
inline constexpr int32_t errAuthorizationInvalidRef = -60002;
inline constexpr int32_t errAuthorizationDenied = -60005;
inline constexpr int32_t errAuthorizationCanceled = -60006;
inline constexpr int32_t errAuthorizationInternal = -60008;

inline constexpr uint32_t kAuthorizationFlagDefaults = 0;
inline constexpr uint32_t kAuthorizationFlagInteractionAllowed = 1 << 0;
inline constexpr uint32_t kAuthorizationFlagExtendRights = 1 << 1;
inline constexpr uint32_t kAuthorizationFlagDestroyRights = 1 << 3;

inline constexpr size_t kExternalFormSize = 32;
using ExternalForm = std::array<uint8_t, kExternalFormSize>;

inline constexpr std::string_view kRightsPath = "/private/var/db/sim/auth/rights.json";
inline constexpr std::string_view kGrantsPath = "/private/var/db/sim/auth/grants";
inline constexpr std::string_view kAuthdSocket = "/private/var/run/sim-authd.sock";
// A larger rights database or grant file is not one this system wrote.
inline constexpr size_t kRightsLimit = 1 << 20;
inline constexpr size_t kGrantLimit = 64 << 10;

// An authorization: its external form is all that names it.
struct Authorization {
  ExternalForm form{};
};

// A right's stored definition: key → value as the database holds it.
using Definition = std::map<std::string, strictjson::Value, std::less<>>;

// Whether two definition values are the same JSON scalar (type and value); arrays, objects and
// null equal nothing.
bool SameValue(const strictjson::Value& a, const strictjson::Value& b);

// The rights database: right → definition. Anything but an object of objects is an error.
base::Result<std::map<std::string, Definition, std::less<>>> ParseRights(std::string_view bytes);

// A new authorization with no rights and a fresh random external form.
int32_t AuthorizationCreate(uint32_t flags, Authorization& out);
int32_t AuthorizationMakeExternalForm(const Authorization& authorization, ExternalForm& out);
// Any 32-byte form rebuilds the authorization it names; another length is refused.
int32_t AuthorizationCreateFromExternalForm(std::span<const uint8_t> form, Authorization& out);

// Copies one right into the authorization. Without interaction: 0 when the right is already
// granted, errAuthorizationDenied when not. With interaction and extension allowed, the security
// agent asks an administrator, showing prompt, and answers (a cancel is errAuthorizationCanceled).
int32_t AuthorizationCopyRights(const Authorization& authorization, std::string_view right, std::string_view prompt,
                                uint32_t flags);

// Frees the authorization; with kAuthorizationFlagDestroyRights its grant is removed as well, by
// the security agent when this process is not root's.
int32_t AuthorizationFree(const Authorization& authorization, uint32_t flags);

// The stored definition of right: errAuthorizationDenied when the database lacks it,
// errAuthorizationInternal when the database cannot be trusted or read.
int32_t AuthorizationRightGet(std::string_view right, Definition& out);
// Replaces the stored definition of right (root only), keeping every other right as it is.
int32_t AuthorizationRightSet(const Authorization& authorization, std::string_view right,
                              const Definition& definition);

// Records that the authorization of form holds right (root only): what the security agent does
// after an administrator has authenticated.
int32_t WriteGrant(const ExternalForm& form, std::string_view right);

// How often this process has read the rights database or a grant.
uint64_t StoreReads();

}  // namespace tavmin::sim::auth
