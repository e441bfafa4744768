#pragma once
// The engine's answers on the local control sockets, and the recording of an operator stop.
//
// The handler runs on the servers' connection tasks beside the engine loop: it reads snapshots and
// the runtime's and host's own locked state, and starts nothing. Which peer may ask what has been
// decided by the server before the handler is called.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "core/engine/doctor.h"
#include "core/sync/runtime.h"
#include "daemon/commit_signal.h"
#include "localcontrol/protocol.h"
#include "strictjson/value.h"
#include "wire/sync_request.h"

namespace tavmin::daemon {

// Records an operator stop as a tamper detection and gives the sync loop a few seconds to report
// it before the service manager stops the daemon. A signal by itself records nothing.
class serviceStop {
 public:
  // wake asks the sync loop to run soon; clock times the wait for delivery.
  serviceStop(commitSignal& repository, std::function<void()> wake, base::Clock& clock)
      : repository_(repository), wake_(std::move(wake)), clock_(clock) {}

  // Records the stop and waits for its delivery: "completed" whether or not it was delivered in
  // time, failed "state_unavailable" when it could not be recorded.
  localcontrol::Response Operator(const base::Context& ctx, const base::Time& now);
  // Commits the stop detection observed at now. Every stop at another instant is a new one.
  base::Result<wire::Detection> record(const base::Context& ctx, const base::Time& now);
  // Wakes the sync loop and returns once the detection has left the record's queue, or after 3 s.
  void deliver(const base::Context& ctx, const wire::Detection& detection);

  static constexpr base::nanoseconds kDeliveryWait = std::chrono::seconds(3);

 private:
  commitSignal& repository_;
  std::function<void()> wake_;
  base::Clock& clock_;
  std::mutex mu_;  // one recording at a time; the wait for delivery is outside it
};

// What the control handler closes over.
struct handlerParts {
  commitSignal* repository = nullptr;
  core::Platform* platform = nullptr;
  serviceStop* stop = nullptr;
  core::Runtime* runtime = nullptr;
  std::string state_directory;      // the invocation's
  std::string installed_directory;  // the installed daemon's
  // The updater's status record; empty when there is no updater.
  std::function<strictjson::Value()> update_status;
  // The command line's daemon-side doctor, given the state directory (whose permissions it checks);
  // while unbound "doctor" is unsupported.
  std::function<localcontrol::Response(const base::Context&, std::string_view directory, std::string_view native_code,
                                       bool installed, const core::Capsule&, const core::LocalEvidence&)>
      doctor;
};

// The local enforcement code of snapshot for evidence, made "native_denial_unverified" when it is
// empty but the host's local status (null when the platform has none) does not say its
// enforcement is verified.
std::string NativeCode(const core::Capsule& snapshot, const core::LocalEvidence& evidence,
                       const strictjson::Value* local_status);

// The handler of the daemon's own operations: "status", "pairing_status", "doctor" and
// "operator_stop"; anything else fails "unsupported_capability".
localcontrol::Handler Handler(handlerParts parts);

}  // namespace tavmin::daemon
