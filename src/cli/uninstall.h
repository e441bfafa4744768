#pragma once
// `tavmin uninstall` and `tavmin uninstall cancel`: the options and modes (uninstallCore), then the
// platform's sequence (uninstallNative): the website filter, the daemon stopped, every owned
// restriction released, the launchd jobs removed, the state kept or erased, the installed files
// and the local control sockets removed. Every failure up to and including the removal of the
// launchd jobs rolls back under a deadline of its own that the caller's cancellation does not
// shorten, so that a failed uninstallation leaves the computer protected and running; later
// failures are reported as they are. A cancel stops the service, verifies that the prepared
// cleanup is complete, clears the preparation and starts the service again.
//
// Every system operation is a function value of UninstallOps, so that each row of the sequence
// runs in process against recording fakes; an empty member is the system's own
// (uninstallDefaults). The network-removal lock is released on every way out.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/repository.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/frame.h"
#include "cli/uninstall_steps.h"
#include "macos/launchd.h"
#include "macos/network_removal.h"

namespace tavmin::cli {

inline constexpr std::string_view kUsageUninstall = "tavmin uninstall [--dry-run] [-y] [--keep-state | --purge-state]";

inline constexpr std::string_view kUninstallPrompt = "Remove Tavmin's restrictions and installation? [y/N] ";
inline constexpr std::string_view kPlanRestrictions = "verify and remove only owned native restrictions";
inline constexpr std::string_view kPlanService = "stop and remove the native service after verified cleanup";

// The sentences of the results, byte for byte.
inline constexpr std::string_view kPurgeNeedsAdministrator =
    "Use the package manager or run tavmin uninstall --purge-state from an administrator shell.";
inline constexpr std::string_view kNotPrivileged = "Run uninstall from the signed root installation.";
inline constexpr std::string_view kUninstallInProgress = "Tavmin is already being uninstalled. Wait for it to finish.";
inline constexpr std::string_view kUninstallUnavailable =
    "Cannot start exclusive Mac removal. Close any other Tavmin uninstall and try again.";
inline constexpr std::string_view kFilterUnverified =
    "Tavmin could not verify removal of the website filter. Open Tavmin and try again.";
inline constexpr std::string_view kStopFailed = "Cannot stop the daemon before cleanup.";
inline constexpr std::string_view kStateNotOpened = "Cannot open the protected state for this operation.";
inline constexpr std::string_view kCancelUnverified = "Verify prepared cleanup before cancelling uninstall.";
inline constexpr std::string_view kCancelNotRestarted = "Uninstall cancelled; start the service to verify protection.";
inline constexpr std::string_view kNativeUnverified = "Native cleanup is unverified. Open Tavmin and try again.";
inline constexpr std::string_view kServiceNotRemoved = "Cannot remove the service.";
inline constexpr std::string_view kStateNotRemoved =
    "Restrictions are removed, but the protected state could not be removed. Run sudo tavmin uninstall "
    "--purge-state again.";
inline constexpr std::string_view kPackageNotRemoved = "Restrictions are removed; package removal failed.";
inline constexpr std::string_view kRestoreFailed =
    "Removal stopped and Tavmin could not verify that all protection was restored. Open Tavmin or contact support.";
inline constexpr std::string_view kDataErased = "Tavmin was uninstalled and its data erased.";
inline constexpr std::string_view kDataKept = "Tavmin was uninstalled. Its data was kept on this computer.";
inline constexpr std::string_view kPromptOpenSuffix =
    " If macOS still asks whether Tavmin can filter network content, click Don't Allow.";
inline constexpr std::string_view kFilterKeptSuffix =
    " Its website filter is still listed but off. To delete it, open System Settings > General > Login Items & "
    "Extensions > Network Extensions.";

// The deadline of a rollback, and of the restart that ends a cancel; neither is shortened by the
// caller's cancellation.
inline constexpr std::chrono::minutes kRollbackLimit{6};
inline constexpr std::chrono::seconds kCancelRestartLimit{15};

struct UninstallOps {
  // The privileged-installation gate: root, running the signed installed executable (the
  // privilegedInstall hook when bound, else RequirePrivilegedInstall).
  std::function<base::Error()> privilegedInstall;
  // The installed state directory under the platform root; the only directory uninstall works on.
  std::string installed;
  // The exclusive network-removal lock (BeginNetworkRemoval): its release, or
  // macos::ErrRemovalInProgress while another removal holds it.
  std::function<base::Result<macos::ReleaseLease>()> beginRemoval;
  // The website filter removed and the network extension deactivated (uninstallMacFilter).
  std::function<base::Result<macFilterOutcome>(const base::Context&, const std::string& directory)> removeFilter;
  // The launchd job of the daemon: its status, stop, start for a state directory and removal.
  std::function<macos::ServiceReport(const base::Context&)> serviceStatus;
  std::function<std::pair<macos::ServiceReport, base::Error>(const base::Context&)> stopService;
  std::function<base::Error(const base::Context&, const std::string& directory)> startService;
  std::function<std::pair<macos::ServiceReport, base::Error>(const base::Context&)> uninstallService;
  // The state, locked, for recovery (OpenCoreForRecovery).
  std::function<agent::OpenResult(const std::string& directory)> openState;
  // The prepared cleanup is complete (VerifyCleanup), and the final cleanup of every account
  // restriction of the enrollment (Cleanup), both over the daemon's fallback platform.
  std::function<base::Error(const base::Context&, core::Repository&, const std::string& directory)> verifyCleanup;
  std::function<base::Error(const base::Context&, core::Repository&, const std::string& directory)> cleanup;
  // Without a repository: the state directory made private, and recovery mode's restrictions
  // released (PrivateDirectory, ReleaseRecovery).
  std::function<base::Error(const std::string& directory)> privateDirectory;
  std::function<base::Error(const base::Context&, const std::string& directory)> releaseRecovery;
  // The Firefox settings after the native release (the finishRecoveryRelease hook, finishMacRelease):
  // (hint, error). Without the hook the native error passes through and there is no hint.
  std::function<base::Result<std::string>(const base::Context&, std::string_view directory, const base::Error& native)>
      finishRelease;
  // The state kept or erased (finishUninstall): whether it was erased.
  std::function<base::Result<bool>(const base::Context&, const std::string& directory, agent::CoreRepository* repo,
                                   const std::function<void()>& unlock, stateRetention retention)>
      finishUninstall;
  // The installed files (RemoveInstallation) and the local control sockets (RemoveEndpoints).
  std::function<std::pair<std::vector<std::string>, base::Error>(const base::Context&)> removeInstallation;
  std::function<base::Error(std::string_view directory)> removeEndpoints;
};

// ops with every empty member bound to the system's own, the hooks of c where they exist.
UninstallOps uninstallDefaults(const cli& c, UninstallOps ops);

// `uninstall` with the words after it; returns the exit status.
int uninstallCore(cli& c, const std::vector<std::string>& args, const UninstallOps& ops = {});

// The sequence after the options; ops must be complete (uninstallDefaults).
int uninstallNative(cli& c, const base::Context& ctx, bool yes, stateRetention retention, bool cancel,
                    const UninstallOps& ops);

}  // namespace tavmin::cli
