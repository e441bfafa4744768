#pragma once
// The daemon of a computer that the controller removed. finishRemoval releases what this system
// still holds on the managed account and resets the state record to its removed form;
// serveRemovedStatus then answers "status" and "pairing_status" about the removed device until the
// daemon stops. Both run on the engine task, with its context, and open the same two local
// channels through the engine's openers. Every failure ends the task with exit code 1, so that the
// service manager starts the daemon again and the removal is retried.

#include <string_view>

#include "agent/repository.h"
#include "base/clock.h"
#include "base/context.h"
#include "cli/frame.h"
#include "core/engine/capsule.h"
#include "daemon/channels.h"
#include "daemon/engine.h"
#include "localcontrol/protocol.h"

namespace tavmin::daemon {

inline constexpr std::string_view kReleaseUnverified =
    "This computer was removed, but Tavmin could not verify that its restrictions are released; the service "
    "retries. If the managed account changed, an administrator runs sudo tavmin uninstall.";
inline constexpr std::string_view kResetFailed =
    "This computer was removed, but its state could not be reset; the service retries.";
inline constexpr std::string_view kRemovedLocalUnavailable = "Cannot open local status for the removed device.";
inline constexpr std::string_view kRemovedPublicUnavailable = "Cannot open desktop status for the removed device.";
inline constexpr std::string_view kRemovedLocalClosed = "Local status for the removed device closed unexpectedly.";

// Releases the removed enrollment through the invocation's releaseRemovedCore hook (unbound, the
// release cannot be verified), commits the unenroll change at the clock's wall time, forgets the
// recovery target and serves the removed device from a fresh snapshot; its exit code.
int finishRemoval(cli::cli& c, const base::Context& ctx, agent::CoreRepository& repository,
                  const StatusOpener& listenStatus, const StatusOpener& listenPublic, base::Clock& clock);

// The answers of a removed device: its status summary for "status", only "removed_at" for
// "pairing_status", unsupported_capability for anything else.
localcontrol::Handler removedHandler(const core::Capsule& state);

// Serves removedHandler on the local status channel (on this task) and the public channel (on a
// task of its own) until either ends; completed when ctx ended, else failed.
int serveRemovedStatus(cli::cli& c, const base::Context& ctx, const StatusOpener& listenStatus,
                       const StatusOpener& listenPublic, const core::Capsule& state);

// Binds both modes into the engine hooks, finishRemoval reading the wall time from hooks.clock (the
// system clock when null).
void bindRemovedDevice(coreHooks& hooks);

}  // namespace tavmin::daemon
