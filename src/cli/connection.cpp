/*
 * Works out which controller to talk to and which certificates to trust, from environment
 * variables with packaged values behind them. Every trust file passes through readPEM and
 * checkPEM, which report one uniform failure. coreConnection turns failures into errors with a
 * fixed message, while pairingPins and pairingOverrides hand them back in the failed field, which
 * callers must look at before the other fields.
 */
#include "cli/connection.h"

#include "core/sync/pem.h"
#include "pairing/pairing.h"
#include "store/store.h"

namespace tavmin::cli {

namespace {

const base::Error ErrNoOrigin = base::New("Install a package with a device endpoint or set TAVMIN_CONTROLLER_URL.");
const base::Error ErrNoClientTrust = base::New("Client issuer trust is unavailable.");
const base::Error ErrNoPackageIssuer =
    base::New("Install the package issuer certificate or set TAVMIN_CLIENT_CA_FILE.");
const base::Error ErrNoServerTrust = base::New("Server trust is unavailable.");

// An empty lookup function reads as if no variable were set; callers treat an empty value the same
// as an unset one.
std::string Get(const EnvLookup& env, std::string_view name) { return env ? env(name) : std::string(); }

SetupStep InvalidConfig() { return SetupStep{.code = "invalid_config"}; }

}  // namespace

pemFile readPEM(const std::string& path) {
  base::Result<std::string> text = store::ReadFile(path, pairing::kMaxPemBytes);
  if (!text.ok()) return {.failed = InvalidConfig()};
  return checkPEM(std::move(*text));
}

// Repeats the size limit because text can arrive here without going through readPEM.
pemFile checkPEM(std::string text) {
  if (text.size() > pairing::kMaxPemBytes) return {.failed = InvalidConfig()};
  // A trust file is public; a key in it means the wrong file was named, and it must go no further.
  if (text.find("PRIVATE KEY") != std::string::npos) return {.failed = InvalidConfig()};
  // One acceptable certificate is enough, and the whole text is then returned, other blocks
  // included. A certificate block that carries PEM headers does not count.
  for (const auto& block : core::ReadPemBlocks(text, true).blocks) {
    if (block.type == "CERTIFICATE" && !block.headers && pairing::IsCertificate(block.bytes)) {
      return {.text = std::move(text)};
    }
  }
  return {.failed = InvalidConfig()};
}

base::Result<core::Capsule> coreConnection(const EnvLookup& env) {
  core::Capsule record;
  record.origin = Get(env, "TAVMIN_CONTROLLER_URL");
  if (record.origin.empty()) record.origin = std::string(pairing::ControllerURL);
  if (!pairing::ValidateOrigin(record.origin).ok()) return ErrNoOrigin;

  // A named file that fails ends the call instead of falling back to the package issuer, so a
  // mistyped path cannot silently change who is trusted.
  if (const std::string file = Get(env, "TAVMIN_CLIENT_CA_FILE"); !file.empty()) {
    pemFile pem = readPEM(file);
    if (pem.failed) return ErrNoClientTrust;
    record.client_ca_pem = std::move(pem.text);
  } else {
    base::Result<std::string> package = pairing::PackageCA();
    if (!package.ok() || package->empty()) return ErrNoPackageIssuer;
    record.client_ca_pem = std::move(*package);
  }

  if (const std::string file = Get(env, "TAVMIN_SERVER_CA_FILE"); !file.empty()) {
    pemFile pem = readPEM(file);
    if (pem.failed) return ErrNoServerTrust;
    record.server_ca_pem = std::move(pem.text);
  } else {
    // Without a separate server file, one issuer vouches for both sides; this is a copy because
    // the record keeps both fields.
    record.server_ca_pem = record.client_ca_pem;
  }
  return record;
}

issuerPins pairingPins(const EnvLookup& env) {
  const std::string file = Get(env, "TAVMIN_CLIENT_CA_FILE");
  if (file.empty()) {
    issuerPins out{.pins = pairing::ProductionPins()};
    // No file was named here, so missing pins are reported as unavailable trust, not as
    // invalid_config.
    if (out.pins.empty()) out.failed = SetupStep{.step = "authorize", .result = "blocked", .code = "trust_unavailable"};
    return out;
  }
  pemFile pem = readPEM(file);
  if (pem.failed) return {.failed = pem.failed};
  issuerPins out;
  // Each certificate in a bundle can add a pin, so a file of three yields up to three; blocks for
  // which Pin gives no value are skipped.
  for (const auto& block : core::ReadPemBlocks(pem.text, true).blocks) {
    if (block.type != "CERTIFICATE") continue;
    if (std::optional<std::string> pin = pairing::Pin(block.bytes)) out.pins.push_back(std::move(*pin));
  }
  return out;
}

// An empty field means no override. The origin is checked before the file is read, so when both
// are bad only the origin is reported, and controller still holds the refused text.
trustOverrides pairingOverrides(const EnvLookup& env) {
  trustOverrides out{.controller = Get(env, "TAVMIN_CONTROLLER_URL")};
  if (!out.controller.empty()) {
    if (auto origin = pairing::ValidateOrigin(out.controller); !origin.ok()) {
      out.failed = SetupStep{.step = "init",
                             .result = "blocked",
                             .code = "invalid_config",
                             .action = "TAVMIN_CONTROLLER_URL " + origin.error().Message() + "."};
      return out;
    }
  }
  const std::string file = Get(env, "TAVMIN_SERVER_CA_FILE");
  if (file.empty()) return out;
  pemFile pem = readPEM(file);
  if (pem.failed) {
    out.failed = pem.failed;
    return out;
  }
  out.server_ca = std::move(pem.text);
  return out;
}

}  // namespace tavmin::cli
