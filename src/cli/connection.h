#pragma once
// The connection a first setup stores and the trust the doctor checks: the built-in origin and
// package issuer certificate, or what the development settings TAVMIN_CONTROLLER_URL,
// TAVMIN_CLIENT_CA_FILE and TAVMIN_SERVER_CA_FILE name instead. They act only on a state
// directory that does not exist yet; afterwards the stored record is the truth.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/frame.h"
#include "cli/result.h"
#include "core/engine/capsule.h"

namespace tavmin::cli {

// A PEM file's text, or the failed step (code "invalid_config" alone).
struct pemFile {
  std::string text{};
  std::optional<SetupStep> failed{};
};

// The whole file, unchanged, when it is at most 65,536 bytes, holds no "PRIVATE KEY" anywhere and
// holds a header-less "CERTIFICATE" block that parses.
pemFile readPEM(const std::string& path);
// readPEM's rule for text already read.
pemFile checkPEM(std::string text);

// The initial connection record: origin (as given), client issuer trust and server trust; every
// other field empty. The error's text is the message setup shows.
base::Result<core::Capsule> coreConnection(const EnvLookup& env);

struct issuerPins {
  std::vector<std::string> pins{};
  std::optional<SetupStep> failed{};
};

// The pins of the certificates of TAVMIN_CLIENT_CA_FILE in order, else the built-in pins; none
// at all is the step "authorize" "blocked" "trust_unavailable".
issuerPins pairingPins(const EnvLookup& env);

struct trustOverrides {
  std::string controller{};  // TAVMIN_CONTROLLER_URL as given; empty: the built-in origin
  std::string server_ca{};   // the text of TAVMIN_SERVER_CA_FILE; empty: none
  std::optional<SetupStep> failed{};
};

trustOverrides pairingOverrides(const EnvLookup& env);

}  // namespace tavmin::cli
