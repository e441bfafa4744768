/*
 * Replaces an installed state that is unavailable with a freshly paired one. startOver pairs into
 * a replacement directory, commitStartOver puts it in place of the old state, and only then is the
 * new pairing activated. Before the swap the commit records whom the old setup limits and notes or
 * suspends recovery mode; if the swap fails, it resumes or starts recovery again. Outside effects
 * go through startOverParts, whose gaps startOverDefaults fills, and bindStartOver shares one such
 * set between the two hooks.
 */
#include "daemon/start_over.h"

#include <memory>
#include <optional>
#include <utility>

#include "agent/commit_journal.h"
#include "agent/startover.h"
#include "cli/connection.h"
#include "cli/pair_core.h"
#include "daemon/core_platform.h"
#include "daemon/recovery_target.h"
#include "daemon/unified_log.h"
#include "localcontrol/client.h"
#include "macagent/host_recovery.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "store/store.h"

namespace tavmin::daemon {

namespace {

constexpr std::string_view kStateUnavailable = "state_unavailable";

cli::pairingOutcome Fail(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}

// Without hooks the result is empty, which startOverAllowed takes as a refusal.
std::string InstalledState(const cli::cli& c) {
  return c.hooks != nullptr && c.hooks->installedState ? c.hooks->installedState() : std::string();
}

}  // namespace

// Fills only what the caller left unset. The log and the installed directory come first because
// later defaults copy them.
startOverParts startOverDefaults(startOverParts parts) {
  if (!parts.log) parts.log = unifiedLog;
  if (parts.installed.empty()) parts.installed = sim::Path(macos::kInstalledStateDirectory);
  if (!parts.coreConnection) parts.coreConnection = cli::coreConnection;
  if (!parts.pairCore) parts.pairCore = cli::pairCore;
  if (!parts.activatePairing) parts.activatePairing = cli::activatePairing;
  // These three defaults come from one set of recovery hooks, which is built only if at least one
  // of them is missing.
  if (!parts.recoveryTarget || !parts.recoveryWebsiteFilter || !parts.reconcileCapsuleRecovery) {
    macRecovery mac;
    mac.installed = parts.installed;
    const recoveryHooks recovery = macRecoveryHooks(std::move(mac));
    if (!parts.recoveryTarget) {
      parts.recoveryTarget = [recovery](cli::cli& c, const base::Context& ctx) {
        return recoveryTarget(ctx, c.state, recovery);
      };
    }
    if (!parts.recoveryWebsiteFilter) parts.recoveryWebsiteFilter = recovery.recoveryWebsiteFilter;
    if (!parts.reconcileCapsuleRecovery) parts.reconcileCapsuleRecovery = recovery.reconcileCapsuleRecovery;
  }
  if (!parts.releaseRecoveryNative) {
    // Copies the two values it needs, because parts is local to this call and the closure outlives
    // it.
    parts.releaseRecoveryNative = [log = parts.log, installed = parts.installed](const base::Context& ctx,
                                                                                 std::string_view directory) {
      startOverParts own;
      own.log = log;
      own.installed = installed;
      return releaseRecoveryNative(ctx, directory, own);
    };
  }
  if (!parts.recoveryServing) {
    parts.recoveryServing = [](const base::Context& ctx, std::string_view directory) {
      return recoveryServing(ctx, directory);
    };
  }
  return parts;
}

bool startOverAllowed(const cli::cli& c, const startOverParts& parts) {
  // Start over is offered only for the installed directory and only while its state is
  // unavailable. A state that can be read is never replaced this way.
  const std::string installed = InstalledState(c);
  return !installed.empty() && parts.releaseRecoveryNative && agent::SamePath(c.state, installed) &&
         agent::StateUnavailable(c.state);
}

cli::pairingOutcome startOver(cli::cli& c, const base::Context& ctx, std::string_view user, bool no_start,
                              core::Identity& identity, const cli::setupHooks& hooks, const startOverParts& parts) {
  // A replacement paired for this login already, by a Start over that stopped before its commit,
  // is committed as it is: pairing again would ask the controller for a second enrollment.
  if (!agent::ReplacementStaged(c.state, user)) {
    base::Result<core::Capsule> initial = parts.coreConnection(c.env);
    if (!initial.ok()) return Fail("invalid_config", initial.error().Message());
    if (base::Error err = agent::PrepareReplacement(c.state, *initial)) {
      // A held lock is told apart from other failures, so the user hears that another setup is
      // running.
      if (base::Is(err, store::ErrLocked)) return Fail("setup_running", kStartOverSetupRunning);
      return Fail("start_over_failed", kStartOverFailed);
    }
    // Pairing works on a copy whose state is the replacement directory, so c still names the old
    // state for the commit below.
    cli::cli staged = c;
    staged.state = agent::ReplacementDirectory(c.state);
    cli::setupHooks staging = hooks;
    staging.stage = true;
    cli::pairingOutcome paired = parts.pairCore(staged, ctx, user, no_start, identity, &staging);
    // A failed pairing returns before the commit, so recovery has not been suspended and no swap
    // was tried.
    if (!paired.ok()) return paired;
  }
  // Activation uses the original c and hooks, not the staged copies, and comes only after a
  // successful commit.
  if (cli::pairingOutcome committed = commitStartOver(c, ctx, parts); !committed.ok()) return committed;
  return parts.activatePairing(c, ctx, no_start, &hooks);
}

cli::pairingOutcome commitStartOver(cli::cli& c, const base::Context& ctx, const startOverParts& parts) {
  const std::string directory = c.state;
  (void)agent::ClearForeignReplacement(directory);

  // Whom the old setup limits must be on disk before its state goes: after the swap, a failed
  // release leaves recovery mode nothing else to find that login by.
  base::Result<core::Capsule> target =
      parts.recoveryTarget ? parts.recoveryTarget(c, ctx) : base::Result<core::Capsule>(ErrIdentityUnavailable());
  const bool websites = startOverWebsites(ctx, directory, parts);
  base::Error recorded = target.error();
  // With neither a login nor a website filter there is nothing to record, and the commit goes on.
  // A target that could not be read leaves its error in recorded, which also keeps the failed
  // result from being dereferenced.
  if (!recorded && (!target->selected_login.empty() || websites)) {
    recorded = agent::SaveRecoveryTarget(directory, *target, websites);
  }
  // Recovery has not been touched yet, so this return has nothing to resume.
  if (recorded) return Fail("start_over_failed", kStartOverTargetUnrecorded);
  const core::Capsule selection = std::move(*target);

  // True when recovery was already there before the commit. After a failure it keeps startRecovery
  // from starting it a second time.
  bool served = false;
  if (c.suspend_recovery) {
    c.suspend_recovery();
    served = true;
  } else {
    served = parts.recoveryServing && parts.recoveryServing(ctx, directory);
  }

  std::string hint;
  agent::CommitSteps steps;
  steps.Release = [&](const base::Context& step_ctx) -> base::Error {
    const base::Error native =
        parts.releaseRecoveryNative ? parts.releaseRecoveryNative(step_ctx, directory) : macos::ErrPrivileged.error();
    // The hook is given the native result and has the last word: if it succeeds, a native error no
    // longer counts. Without the hook the native result stands.
    if (c.hooks == nullptr || !c.hooks->finishRecoveryRelease) return native;
    base::Result<std::string> finished = c.hooks->finishRecoveryRelease(step_ctx, directory, native);
    if (!finished.ok()) return finished.error();
    hint = std::move(*finished);
    return {};
  };
  steps.Restore = [&](const base::Context& step_ctx) -> base::Error {
    if (!parts.reconcileCapsuleRecovery) return macos::ErrPrivileged.error();
    // Passes on the target that was read before the swap, since the old state may no longer be
    // there to read it from.
    return parts.reconcileCapsuleRecovery(step_ctx, directory, false, selection);
  };

  const base::Error err = agent::CommitReplacement(ctx, directory, steps, *c.clock);
  if (err) {
    // Resuming comes first. Otherwise the service is started only if recovery was not being served
    // before, and if that fails too, its error replaces that of the commit.
    if (c.resume_recovery) {
      c.resume_recovery();
    } else if (!served && !startRecovery(c, ctx)) {
      return Fail("service_failed", kStartOverServiceFailed);
    }
    if (base::Is(err, agent::ErrReplacementRelease)) {
      return Fail("start_over_release_unverified", kStartOverReleaseUnverified);
    }
    if (base::Is(err, store::ErrLocked)) return Fail("setup_running", kStartOverStateLocked);
    return Fail("start_over_failed", kStartOverFailed);
  }
  // Shown only after a successful commit; on failure the hint is dropped.
  if (!hint.empty()) c.setup_hints.push_back(std::move(hint));
  return {};
}

bool startOverWebsites(const base::Context& ctx, std::string_view directory, const startOverParts& parts) {
  // Either source is enough, and the recorded one is asked only when the live check is absent or
  // says no.
  if (parts.recoveryWebsiteFilter && parts.recoveryWebsiteFilter(ctx, directory)) return true;
  return agent::RecoveryWebsiteFilter(std::string(directory));
}

bool recoveryServing(const base::Context& ctx, std::string_view directory, base::Clock& clock) {
  auto [limited, cancel] = base::WithTimeout(ctx, kRecoveryServingLimit, clock);
  base::Result<localcontrol::Response> response = localcontrol::Call(limited, directory, "status");
  cancel();
  // Only an answer with this code counts as recovery mode. A timeout, a failed call or an ordinary
  // status all give false.
  return response.ok() && response->code == kStateUnavailable;
}

bool startRecovery(cli::cli& c, const base::Context& ctx) {
  if (c.hooks == nullptr || !c.hooks->startAgentService) return false;
  // The old setup must be limited again even when the caller gave up on the Start over.
  auto [limited, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kStartRecoveryLimit, *c.clock);
  // Runs on a context cut off from the caller's cancellation but with its own time limit, so it
  // cannot hang for good either.
  const base::Error err = c.hooks->startAgentService(limited, c.state);
  cancel();
  return !err;
}

base::Error releaseRecoveryNativeWith(
    const base::Context& ctx, std::string_view directory, std::string_view installed,
    const std::function<base::Error(const base::Context&, const std::string&)>& release,
    const std::function<base::Error(const base::Context&, const std::string&)>& websites) {
  // Refuses every directory but the installed one before either step runs, including when no
  // installed directory is known.
  if (installed.empty() || !agent::SamePath(directory, installed)) {
    return macos::ErrPrivileged.error();
  }
  const std::string dir(directory);
  // The website step runs only after the first release has succeeded, and the first error is the
  // one returned.
  if (base::Error err = release(ctx, dir)) return err;
  return websites(ctx, dir);
}

base::Error releaseRecoveryNative(const base::Context& ctx, std::string_view directory, const startOverParts& given) {
  // Completes only the log and the installed directory, the two parts used here. The closure made
  // by startOverDefaults passes just these.
  startOverParts parts = given;
  if (!parts.log) parts.log = unifiedLog;
  if (parts.installed.empty()) parts.installed = sim::Path(macos::kInstalledStateDirectory);
  const logfmt::Logger logger(logfmt::Handler(parts.log, logfmt::Level::kInfo));
  return releaseRecoveryNativeWith(
      ctx, directory, parts.installed,
      [](const base::Context& c, const std::string& dir) { return macagent::ReleaseRecovery(c, dir); },
      [&](const base::Context& c, const std::string& dir) {
        return macagent::ReleaseRecoveryWebsites(c, dir, logger);
      });
}

void bindStartOver(cli::CliHooks& hooks, startOverParts parts) {
  // Both hooks hold the same constant set, which lives as long as either of them.
  auto shared = std::make_shared<const startOverParts>(startOverDefaults(std::move(parts)));
  hooks.startOverAllowed = [shared](const cli::cli& c) { return startOverAllowed(c, *shared); };
  hooks.startOver = [shared](cli::cli& c, const base::Context& ctx, std::string_view user, bool no_start,
                             core::Identity& identity, const cli::setupHooks& setup) {
    return startOver(c, ctx, user, no_start, identity, setup, *shared);
  };
}

}  // namespace tavmin::daemon
