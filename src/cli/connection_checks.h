#pragma once
// The doctor's connection and update checks: the pairing web origin, the controller origin and
// the trust that a setup would use, one TLS handshake with the controller, and the daemon's
// self-update state. Every problem becomes a check; nothing here fails the command.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/frame.h"
#include "localcontrol/protocol.h"
#include "macos/doctor.h"

struct x509_store_st;

namespace tavmin::cli {

// The probe's own limit; the command's context (SIGINT, SIGTERM) may end it sooner.
inline constexpr auto kProbeLimit = std::chrono::seconds(8);

// Trust roots for the probe.
class TrustPool {
 public:
  // The "CERTIFICATE" blocks of pem without headers that parse; none when not one could be added.
  static std::optional<TrustPool> FromPEM(std::string_view pem);
  x509_store_st* store() const { return store_.get(); }

 private:
  std::shared_ptr<x509_store_st> store_;
};

// One TCP connection and TLS handshake (TLS 1.2 or later) with the origin's host at its port
// (443 when none), verified against roots (the system's when null) for the host name or IP
// address; nothing is sent after the handshake. Ends after kProbeLimit on clock or with ctx.
base::Error probeDeviceTLS(const base::Context& ctx, std::string_view origin, const TrustPool* roots,
                           base::Clock& clock = base::SystemClock());

// The checks in order, up to the first failure: pairing_origin, device_origin (or device_tls
// "skip"), package_trust, device_tls.
std::vector<macos::Check> connectionChecks(const base::Context& ctx, const EnvLookup& env,
                                           base::Clock& clock = base::SystemClock());

// How the update check reaches the daemon.
struct updateCalls {
  // "status" on the control socket of a state directory.
  std::function<base::Result<localcontrol::Response>(const base::Context&, std::string_view)> call;
  // "status" on its status socket.
  std::function<base::Result<localcontrol::Response>(const base::Context&, std::string_view)> callStatus;
  std::function<bool()> administrator;
};
updateCalls localUpdateCalls();

// The check "software_update" from the daemon's updater status, or none when the daemon does not
// answer or reports no update status.
std::optional<macos::Check> updateCheck(const cli& c, const base::Context& ctx,
                                        const updateCalls& calls = localUpdateCalls());

}  // namespace tavmin::cli
