#pragma once
// The platform half of the doctor: the facts of this computer and of an installation layout (the
// live system or a staging folder of built files), and one line per check of them, which the
// command-line tool prints beside its own checks. Collecting and judging never fail: every problem
// is a fact and then a check.
//
// The signature and profile facts come through two native routines with fixed-size records, as
// the platform's code-signing and CMS facilities answer them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "macos/launchd.h"
#include "strictjson/record.h"
#include "strictjson/value.h"

namespace tavmin::macos {

struct Check {
  std::string id{};
  std::string status{};  // "pass", "warn", "fail" or "skip"
  std::string code{};
  std::string action{};  // what the administrator can do about a check that did not pass

  friend bool operator==(const Check&, const Check&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("id", &Check::id), strictjson::Field("status", &Check::status),
                      strictjson::Field("code", &Check::code, strictjson::kOmitEmpty),
                      strictjson::Field("action", &Check::action, strictjson::kOmitEmpty)};
  }
};

// Signature facts of one bundle or executable.
struct CodeFacts {
  bool Present = false;        // a code object could be made from the path
  bool Signed = false;         // the signature is valid
  bool AppleAnchored = false;  // valid against the anchor and the expected identifier
  std::string Identifier{};
  std::string TeamID{};
  bool HardenedRuntime = false;
  bool EndpointSecurity = false;   // the endpoint-security client entitlement is true
  bool UnsafeEntitlement = false;  // one of the unsafe entitlements is true
  std::string LeafSHA256{};        // lower-case hex of the signing certificate's SHA-256; empty when unknown

  friend bool operator==(const CodeFacts&, const CodeFacts&) = default;
};

// The signing certificate's SHA-256, kept for the profile's certificate list.
struct leafHash {
  std::array<uint8_t, 32> bytes{};
  bool known = false;
};

struct ProfileFacts {
  bool Present = false;  // a profile file was read and is not empty
  bool Decoded = false;
  bool SignerValid = false;
  base::Time ExpiresAt{};  // the zero time when the profile names none
  std::string TeamID{};
  std::string ApplicationID{};
  bool EndpointSecurity = false;
  bool SignerCertListed = false;
  bool ProvisionsAllDevice = false;
  int64_t DeviceCount = 0;

  friend bool operator==(const ProfileFacts&, const ProfileFacts&) = default;
};

struct DoctorFacts {
  base::Time Now{};
  std::string OSVersion{};  // empty when it cannot be read
  bool Root = false;
  bool InstalledLayout = false;  // the layout root is "/"
  bool LayoutTrusted = false;    // collected for the installed layout only
  CodeFacts Core{};
  CodeFacts Helper{};
  ProfileFacts Profile{};
  bool ProbeRan = false;
  std::string ProbeResult{};
  std::string Architecture{};
  macos::CLILink CLILink{};  // collected for the installed layout only
};

inline constexpr std::string_view kEndpointSecurityEntitlement = "com.apple.developer.endpoint-security.client";
inline constexpr std::string_view kProfilePath = "Contents/embedded.provisionprofile";
// A larger profile is present but not decoded.
inline constexpr size_t kProfileLimit = 1 << 20;
inline constexpr size_t kProbeReplyLimit = 1024;

// The native result records, filled by the native routines; texts are NUL-terminated UTF-8.
struct tavmin_code_facts {
  int present;
  int signed_ok;
  int anchored;
  int hardened;
  int es;
  int unsafe;
  char identifier[256];
  char team[32];
  unsigned char leaf[32];
  int has_leaf;
};

struct tavmin_profile_facts {
  int decoded;
  int signer_valid;
  int es;
  int all_devices;
  int devices;
  int signer_listed;
  double expires;  // seconds since 1970; 0 = none
  char team[32];
  char application[256];
};

// Copies text into a buffer of cap bytes, cut to cap - 1 bytes and always NUL-terminated.
void tavmin_copy_string(char* buffer, size_t cap, std::string_view text);
// The object's entry key is the boolean true.
bool tavmin_true(const strictjson::Value& object, std::string_view key);
void tavmin_code(const char* path, const char* identifier, tavmin_code_facts* out);
void tavmin_profile(const unsigned char* bytes, size_t length, const unsigned char* signer_hash, int hash_known,
                    tavmin_profile_facts* out);

std::pair<CodeFacts, leafHash> codeFacts(const std::string& path, std::string_view identifier);
ProfileFacts DecodeProfile(std::string_view bytes, const std::array<uint8_t, 32>& signer_hash, bool hash_known);

// The es-probe role's result, or the failure of running it ("internal", "helper_unavailable",
// "helper_refused", "protocol").
std::string probeEndpointSecurity(const base::Context& ctx);
// The result text of a probe reply; "macos_observation_protocol" for anything else.
base::Result<std::string> DecodeProbe(std::string_view reply);

// The facts for a layout root (a real path; "/" is the live system). Never fails.
DoctorFacts CollectDoctorFacts(const base::Context& ctx, const std::string& root);
// The checks in their fixed order. Never fails.
std::vector<Check> Evaluate(const DoctorFacts& facts);

}  // namespace tavmin::macos
