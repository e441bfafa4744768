#pragma once
// What a computer pairs with: the controller origin, the service's web origin and the package
// issuer certificate built into this program, the rules an origin must meet, and the pin form of
// a certificate. Each deployment sets the built-in values when it configures its build
// (TAVMIN_CONTROLLER_ORIGIN, TAVMIN_WEB_ORIGIN, TAVMIN_PACKAGE_CA_FILE); none of them is secret.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/sync/origin.h"
#include "failure/failure.h"

namespace tavmin::pairing {

// The controller origin: where the daemon pairs, syncs and receives events.
extern const std::string_view ControllerURL;
// The service's web origin: the base of a pairing code's scan link, the default pairing origin,
// and the site the product is installed from.
extern const std::string_view DefaultURL;
// Standard Base64 of a PEM text holding the package issuer certificate; empty without one.
extern const std::string_view ServerCABase64;

inline const failure::Code ErrUntrusted{"untrusted_issuer"};

inline constexpr size_t kMaxOriginBytes = core::kMaxOriginBytes;
inline constexpr size_t kMaxPemBytes = 65536;

// An origin as the validators accept it: a lower-case scheme, a host and an optional port, no
// path (the transport's reader, so that pairing and sync agree on what an origin is).
using URL = core::Origin;

// An "https" origin, else "must be an https origin without credentials, path, query or fragment".
base::Result<URL> ValidateOrigin(std::string_view raw);
// An "https" origin, or an "http" one on the loopback ("localhost", 127.0.0.0/8, ::1).
base::Result<URL> ValidateBaseURL(std::string_view raw);

// The package issuer certificate as PEM: empty text without one, ErrUntrusted when the built-in
// value is not exactly one certificate authority.
base::Result<std::string> PackageCA();
// The same rule for any Base64 text.
base::Result<std::string> packageCA(std::string_view base64);

// The pin of the package issuer certificate, or nothing.
std::vector<std::string> ProductionPins();

// der is exactly one X.509 certificate.
bool IsCertificate(std::string_view der);

// "sha256/" and the standard Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo, for
// a DER certificate; nothing when der is not exactly one certificate.
std::optional<std::string> Pin(std::string_view der);

}  // namespace tavmin::pairing
