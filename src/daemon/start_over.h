#pragma once
// Start over: when the installed state cannot be used, an administrator's setup pairs a new setup
// into a staged replacement beside the installed state directory and commits it in one journalled
// swap (agent's CommitReplacement), which releases the old setup's native restrictions on the way
// and puts the recovery restrictions back when that release fails. Around the swap the daemon that
// serves recovery mode is paused (the desktop setup's own engine) or found serving, and after a
// failed swap it runs again: resumed, still serving, or its job started.
//
// Everything runs on the caller's task: the command line's, or the desktop setup's task in the
// daemon. It meets recovery mode only through the state directory's locks and journal, the
// private control socket and, in the daemon, the invocation's suspend_recovery/resume_recovery.
//
// The command line reaches this only through CliHooks::startOverAllowed and CliHooks::startOver,
// which bindStartOver fills in main; the pairing engine it drives is the command line's, reached
// through function values here so that tests can stand in for it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/frame.h"
#include "cli/setup_hooks.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "logfmt/logfmt.h"

namespace tavmin::daemon {

// The results of a Start over, byte for byte.
inline constexpr std::string_view kStartOverSetupRunning =
    "Another Tavmin setup is running on this computer. Finish or close it, then try again.";
inline constexpr std::string_view kStartOverFailed =
    "Starting over didn’t finish. The old setup still limits this computer. Choose Start over again.";
inline constexpr std::string_view kStartOverTargetUnrecorded =
    "Tavmin couldn’t record which login the old setup limits, so nothing changed. Choose Start over again.";
inline constexpr std::string_view kStartOverServiceFailed =
    "Starting over didn’t finish, and Tavmin’s service did not start. Open Tavmin and choose Start over again.";
inline constexpr std::string_view kStartOverReleaseUnverified =
    "Tavmin couldn’t confirm that the old setup’s restrictions were removed. The old setup still limits this "
    "computer. Choose Start over again.";
inline constexpr std::string_view kStartOverStateLocked =
    "Another Tavmin process holds the saved state. Finish or close it, then choose Start over again.";

// How long recoveryServing waits for the daemon's answer, and startRecovery for the job's start.
inline constexpr std::chrono::seconds kRecoveryServingLimit{2};
inline constexpr std::chrono::seconds kStartRecoveryLimit{15};

// What Start over calls outside itself. startOverDefaults fills every member left empty with the
// system's own: the command line's pairing engine, the macOS recovery hooks (macRecoveryHooks) over
// the installed state directory below and the host's release. Start over itself is offered only
// for the invocation's installedState.
struct startOverParts {
  // The command line's pairing engine (cli::coreConnection, cli::pairCore, cli::activatePairing).
  std::function<base::Result<core::Capsule>(const cli::EnvLookup&)> coreConnection;
  std::function<cli::pairingOutcome(cli::cli&, const base::Context&, std::string_view user, bool no_start,
                                    core::Identity&, const cli::setupHooks*)>
      pairCore;
  std::function<cli::pairingOutcome(cli::cli&, const base::Context&, bool no_start, const cli::setupHooks*)>
      activatePairing;

  // The recovery selection of the invocation's state directory (recoveryTarget).
  std::function<base::Result<core::Capsule>(cli::cli&, const base::Context&)> recoveryTarget;
  // The host's view of the website filter while the state is unusable (recoveryWebsiteFilter).
  std::function<bool(const base::Context&, std::string_view directory)> recoveryWebsiteFilter;
  // Recovery-mode enforcement for a selection, without the console lock: the commit's Restore.
  std::function<base::Error(const base::Context&, std::string_view directory, bool lock,
                            const core::Capsule& selection)>
      reconcileCapsuleRecovery;

  // The commit's Release: the old setup's native restrictions; the Firefox settings follow through
  // the invocation's finishRecoveryRelease hook (bindMacRelease).
  std::function<base::Error(const base::Context&, std::string_view directory)> releaseRecoveryNative;

  // Whether a daemon serves recovery mode for the directory (recoveryServing).
  std::function<bool(const base::Context&, std::string_view directory)> recoveryServing;

  // The installed state directory the release acts on (under the platform root).
  std::string installed;
  // The unified log of the release's logger.
  logfmt::LineWriter log;
};
startOverParts startOverDefaults(startOverParts parts);

// Start over is offered: the installed state directory is known, the release hook is bound, the
// invocation's state directory is that directory, and its state is unusable.
bool startOverAllowed(const cli::cli& c, const startOverParts& parts);

// Stages, pairs and commits a new setup for user over the unusable installed state, then
// activates it unless no_start; an empty code is success. A replacement already paired for user
// is committed without pairing again.
cli::pairingOutcome startOver(cli::cli& c, const base::Context& ctx, std::string_view user, bool no_start,
                              core::Identity& identity, const cli::setupHooks& hooks, const startOverParts& parts);

// The swap of the staged replacement into c.state, with the recovery target recorded first and
// recovery mode paused around it and running again after a failure; an empty code is success, and
// a hint of the release is appended to c.setup_hints.
cli::pairingOutcome commitStartOver(cli::cli& c, const base::Context& ctx, const startOverParts& parts);

// The old setup filtered websites: the host says so now, or the saved recovery target did.
bool startOverWebsites(const base::Context& ctx, std::string_view directory, const startOverParts& parts);

// A daemon serves recovery mode for directory: "status" on its control socket answers
// "state_unavailable" within kRecoveryServingLimit.
bool recoveryServing(const base::Context& ctx, std::string_view directory, base::Clock& clock = base::SystemClock());

// Starts the installed daemon job for c.state through the startAgentService hook, within
// kStartRecoveryLimit even when ctx has ended; whether it started.
bool startRecovery(cli::cli& c, const base::Context& ctx);

// releaseRecoveryNative over its two steps: installed only (else
// "macos_privileged_helper_unavailable"), the denials first, the website filter only after they
// were released; the first error.
base::Error releaseRecoveryNativeWith(
    const base::Context& ctx, std::string_view directory, std::string_view installed,
    const std::function<base::Error(const base::Context&, const std::string&)>& release,
    const std::function<base::Error(const base::Context&, const std::string&)>& websites);
// The same over the host's ReleaseRecovery and ReleaseRecoveryWebsites, with a unified-log logger.
base::Error releaseRecoveryNative(const base::Context& ctx, std::string_view directory,
                                  const startOverParts& parts = {});

// Binds startOverAllowed and startOver over parts into the invocation hooks.
void bindStartOver(cli::CliHooks& hooks, startOverParts parts = {});

}  // namespace tavmin::daemon
