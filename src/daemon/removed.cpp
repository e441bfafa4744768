/*
 * Takes a removed enrollment through release, reset and serving, each stage starting only after
 * the one before it succeeded. The snapshot taken after the reset is encoded into two fixed
 * strings, and a single handler that answers from them is given to both channels. The channels
 * share one cancellable context, so the end of either Run also ends the other, and both servers
 * are closed before the exit code is returned.
 */
#include "daemon/removed.h"

#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "agent/startover.h"
#include "core/engine/doctor.h"
#include "core/engine/native_plan.h"
#include "core/sync/pairing.h"
#include "daemon/core_platform.h"
#include "strictjson/record.h"

namespace tavmin::daemon {

int finishRemoval(cli::cli& c, const base::Context& ctx, agent::CoreRepository& repository,
                  const StatusOpener& listenStatus, const StatusOpener& listenPublic, base::Clock& clock) {
  // The error is set in advance, so a missing hooks object or an unbound hook fails in the same
  // way as a failed release; only a successful hook result clears it.
  base::Error released = base::New("the release of a removed device is not available");
  if (c.hooks != nullptr && c.hooks->releaseRemovedCore) {
    base::Result<std::string> hint = c.hooks->releaseRemovedCore(ctx, repository, c.state);
    released = hint.ok() ? base::Error() : hint.error();
  }
  if (released) return c.o.fail("native_release_unverified", kReleaseUnverified);
  // The reset comes after the release because a failed release must leave the record marked as
  // removed for the next start.
  if (core::Unenroll(ctx, repository, clock.Now())) return c.o.fail("state_unavailable", kResetFailed);
  // A target left behind only makes a later recovery limit a login that is no longer managed.
  (void)agent::ClearRecoveryTarget(c.state);
  return serveRemovedStatus(c, ctx, listenStatus, listenPublic, repository.Snapshot());
}

localcontrol::Handler removedHandler(const core::Capsule& state) {
  localcontrol::PairingState pairing;
  pairing.removed_at = state.removed_at;
  const std::string pairing_data = strictjson::Marshal(pairing);
  // Both answers are encoded once and captured by value, so the handler does not depend on the
  // lifetime of state.
  const std::string summary =
      EncodeSummary(coreSummary(state, core::LocalEnforcementCode(state, core::LocalEvidence{})));
  return [pairing_data, summary](const base::Context&, const localcontrol::Actor&,
                                 const localcontrol::Request& request) {
    if (request.operation != localcontrol::kStatus && request.operation != localcontrol::kPairingStatus) {
      return localcontrol::Failed("unsupported_capability");
    }
    localcontrol::Response r;
    r.status = localcontrol::kCompleted;
    r.data.text = request.operation == localcontrol::kStatus ? summary : pairing_data;
    return r;
  };
}

int serveRemovedStatus(cli::cli& c, const base::Context& ctx, const StatusOpener& listenStatus,
                       const StatusOpener& listenPublic, const core::Capsule& state) {
  const localcontrol::Handler handler = removedHandler(state);
  auto local = listenStatus(c.state, handler);
  if (!local.ok() || *local == nullptr) return c.o.fail("service_failed", kRemovedLocalUnavailable);
  std::unique_ptr<coreStatusServer> local_channel = std::move(*local);
  auto opened = listenPublic(c.state, handler);
  if (!opened.ok() || *opened == nullptr) {
    local_channel->Close();
    return c.o.fail("service_failed", kRemovedPublicUnavailable);
  }
  std::unique_ptr<coreStatusServer> public_channel = std::move(*opened);

  {
    base::Context serving;
    base::CancelFunc cancel;
    std::tie(serving, cancel) = base::WithCancel(ctx);
    // The task uses the channel, the context and the cancel function by reference, so it has to be
    // joined before this block ends.
    std::jthread public_task([&public_channel, &serving, &cancel] {
      (void)public_channel->Run(serving);
      cancel();
    });
    (void)local_channel->Run(serving);
    // When the local Run ended by itself, this cancel is what makes the public Run return; without
    // it the join could block.
    cancel();
    public_task.join();
  }

  // This tests ctx and not serving, which is cancelled on both paths; only ctx tells a requested
  // stop from a channel that ended early.
  const int code = ctx.Done() ? c.o.emit(cli::resultCompleted()) : c.o.fail("service_failed", kRemovedLocalClosed);
  public_channel->Close();
  local_channel->Close();
  return code;
}

void bindRemovedDevice(coreHooks& hooks) {
  // The clock is chosen at binding time, so a later change of hooks.clock has no effect on the
  // bound hook.
  base::Clock* clock = hooks.clock != nullptr ? hooks.clock : &base::SystemClock();
  hooks.finishRemoval = [clock](cli::cli& c, const base::Context& ctx, agent::CoreRepository& repository,
                                const StatusOpener& listenStatus, const StatusOpener& listenPublic) {
    return finishRemoval(c, ctx, repository, listenStatus, listenPublic, *clock);
  };
  hooks.serveRemovedStatus = serveRemovedStatus;
}

}  // namespace tavmin::daemon
