/*
 * Takes the website filter and the network extension away during an uninstallation, then decides
 * whether the protected state goes too. uninstallMacFilter feeds its removal checks and
 * deactivateMacNetworkExtension into removeMacFilter, which stops between the two on an error or
 * an ended context. finishUninstall then works on the state directory and its repository, while
 * coreNativeCleanupVerified is a separate yes-or-no check that bindMacRemoval hangs on the command
 * hooks. System calls go through a MacRemovalOps, completed with the system's own operations
 * before use.
 */
#include "cli/uninstall_steps.h"

#include <thread>

#include "agent/commit_journal.h"
#include "agent/startover.h"
#include "core/sync/pairing.h"
#include "core/sync/uninstall.h"
#include "macos/network_filter.h"
#include "macos/trust.h"
#include "sim/root.h"

namespace tavmin::cli {

// Fills only what is empty, so applying it twice changes nothing: uninstallMacFilter hands its
// completed set to deactivateMacNetworkExtension, which completes it again.
MacRemovalOps macRemovalDefaults(MacRemovalOps ops) {
  if (!ops.extensionState) ops.extensionState = macos::readNetworkExtension;
  if (!ops.configurationSaved) ops.configurationSaved = macos::NetworkConfigurationSaved;
  if (!ops.verifyWebsiteRemoval) {
    ops.verifyWebsiteRemoval = [](const base::Context& ctx, const std::string& directory) {
      return macagent::VerifyWebsiteRemoval(ctx, directory);
    };
  }
  if (!ops.statusServer) {
    ops.statusServer = [](std::string_view directory, localcontrol::Handler handler) {
      return localcontrol::NewStatusServer(directory, std::move(handler));
    };
  }
  if (!ops.deactivateExtension) ops.deactivateExtension = macos::DeactivateNetworkExtension;
  if (!ops.removalAuthorized) ops.removalAuthorized = macos::NetworkRemovalAuthorized;
  if (!ops.privilegedInstall) ops.privilegedInstall = macos::RequirePrivilegedInstall;
  if (ops.installed.empty()) ops.installed = sim::Path(macos::kInstalledStateDirectory);
  if (!ops.verifyCleanup) {
    ops.verifyCleanup = [](const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> platform,
                           const std::string& directory) {
      return macagent::VerifyCleanup(ctx, repo, std::move(platform), directory);
    };
  }
  return ops;
}

base::Result<bool> removeMacFilter(const base::Context& ctx,
                                   const std::function<base::Error(const base::Context&)>& remove,
                                   const std::function<base::Error(const base::Context&)>& deactivate) {
  if (base::Error err = remove(ctx)) return err;
  // The remove step can succeed although the caller gave up meanwhile. Without this test the
  // extension would still be deactivated for a cancelled uninstallation.
  if (ctx.Done()) return ctx.Err();
  // A set error converts to true, so the result reads "still there"; the error's message is
  // dropped here.
  return static_cast<bool>(deactivate(ctx));
}

base::Result<macFilterOutcome> uninstallMacFilter(const base::Context& ctx, const std::string& directory,
                                                  const MacRemovalOps& given) {
  const MacRemovalOps ops = macRemovalDefaults(given);
  macFilterOutcome outcome;
  const base::Result<bool> kept = removeMacFilter(
      ctx,
      [&](const base::Context& step_ctx) {
        // Only the remove step runs against this deadline; the deactivation below gets the
        // caller's context unshortened.
        auto [bounded, cancel] = base::WithTimeout(step_ctx, kFilterRemovalLimit);
        const base::Result<int> extension = ops.extensionState(bounded);
        // The system may still be asking whether the filter may run: a save was still pending,
        // what the system holds could not be read, or the extension runs without a saved
        // configuration.
        bool asking = !extension.ok();
        // An absent or merely present extension leaves asking false without a look at the
        // configuration. An active one with *saved == false makes it true, and so does a failed
        // read.
        if (extension.ok() && *extension == macos::kExtensionActive) {
          const base::Result<bool> saved = ops.configurationSaved(bounded);
          asking = !saved.ok() || !*saved;
        }
        // Runs whatever the reads above returned: an unreadable state only raises promptOpen, and
        // this removal alone decides whether the step fails.
        const macagent::websiteRemoval removal = ops.verifyWebsiteRemoval(bounded, directory);
        outcome.promptOpen = removal.savePending || asking;
        return removal.err;
      },
      [&](const base::Context& step_ctx) {
        auto [reactivate, err] = deactivateMacNetworkExtension(step_ctx, directory, ops);
        // Kept even when the request failed: the extension may have gone all the same.
        outcome.reactivate = std::move(reactivate);
        return err;
      });
  if (!kept.ok()) return kept.error();
  outcome.kept = *kept;
  return outcome;
}

std::pair<macos::RestoreExtension, base::Error> deactivateMacNetworkExtension(const base::Context& ctx,
                                                                              const std::string& directory,
                                                                              const MacRemovalOps& given) {
  // The server's handler keeps a reference to this set. Declared before the server, it is
  // destroyed after it.
  const MacRemovalOps ops = macRemovalDefaults(given);
  // The desktop application that carries out the request asks first whether a removal is really
  // under way. While the daemon is stopped nobody else answers on the status socket.
  base::Result<std::unique_ptr<localcontrol::Server>> server = ops.statusServer(
      directory, [&ops](const base::Context&, const localcontrol::Actor& actor, const localcontrol::Request& request) {
        if (request.operation == localcontrol::kNetworkDeactivationStatus) {
          return macNetworkRemovalStatus(actor.id, ops);
        }
        return localcontrol::Failed(localcontrol::kUnsupportedCapability);
      });
  if (!server.ok()) return ops.deactivateExtension(ctx);

  auto [serve_ctx, stop] = base::WithCancel(ctx);
  // The task borrows the server that this function owns, and runs beside the deactivation because
  // that call occupies the current thread.
  std::jthread task([&s = **server, serve = serve_ctx] { (void)s.Run(serve); });
  std::pair<macos::RestoreExtension, base::Error> result = ops.deactivateExtension(ctx);
  // The order matters: stopping ends Run, joining waits until the task no longer touches the
  // server, and then it can be closed. Joining first would wait until the caller's own context
  // ended.
  stop();
  task.join();
  (*server)->Close();
  return result;
}

localcontrol::Response macNetworkRemovalStatus(std::string_view actor, const MacRemovalOps& ops) {
  const bool authorized =
      ops.removalAuthorized ? ops.removalAuthorized(actor) : macos::NetworkRemovalAuthorized(actor);
  if (!authorized) return localcontrol::Failed("uninstall_required");
  localcontrol::Response completed;
  completed.status = localcontrol::kCompleted;
  return completed;
}

base::Result<bool> finishUninstall(const base::Context& ctx, const std::string& directory,
                                   agent::CoreRepository* repo, const std::function<void()>& unlock,
                                   stateRetention retention, base::Clock& clock) {
  // Comes before the retention test, so even kKeep drops a staged replacement. A failure returns
  // with the state not yet touched and the lock still held.
  if (base::Error err = agent::DiscardReplacement(directory)) return err;
  if (retention == stateRetention::kKeep) return false;
  const bool purge = retention == stateRetention::kPurge;

  // Without a repository there is no record to consult, so kDefault leaves the directory alone and
  // only a purge of unavailable state goes on.
  if (repo == nullptr) {
    if (!purge || !agent::StateUnavailable(directory)) return false;
    if (unlock) unlock();
    if (base::Error err = agent::EraseState(directory, directory)) return err;
    (void)agent::ClearForeignEntries(directory);
    return true;
  }

  core::Capsule record = repo->Snapshot();
  // The removed enrollment is reset first. record is a copy, so it has to be read again for the
  // test below to see the removed_at that Unenroll set.
  if (record.enrollment_removed) {
    if (base::Error err = core::Unenroll(ctx, *repo, clock.Now())) return err;
    record = repo->Snapshot();
  }
  // Without removed_at the controller may still count on this computer's record: only purge
  // erases it, and only once the controller has heard of the uninstallation (or never knew the
  // computer).
  const bool erase = !record.removed_at.IsZero() ||
                     (purge && (record.enrollment.enrollment_id.empty() || record.uninstall_reported));
  if (!erase) return false;
  if (base::Error err = repo->Erase()) return err;
  // Works from the copy taken before Erase, since the stored record is gone by now.
  core::SyncUninstallErased(ctx, record, clock);
  (void)agent::ClearForeignEntries(directory);
  return true;
}

bool coreNativeCleanupVerified(const base::Context& ctx, std::string_view directory, const MacRemovalOps& given) {
  const MacRemovalOps ops = macRemovalDefaults(given);
  // privilegedInstall returns an error, so a true value means refusal. Refusing here, before the
  // state is opened, avoids taking its lock for nothing.
  if (!ops.corePlatform || ops.privilegedInstall()) return false;
  if (!agent::SamePath(directory, ops.installed)) return false;
  base::Result<std::unique_ptr<agent::CoreRepository>> repo = agent::OpenCore(ops.installed);
  if (!repo.ok()) return false;
  bool verified = false;
  // The platform refers to the repository: it goes first.
  if (std::shared_ptr<core::Platform> platform = ops.corePlatform(**repo)) {
    verified = !ops.verifyCleanup(ctx, **repo, std::move(platform), ops.installed);
  }
  (*repo)->Close();
  return verified;
}

void bindMacRemoval(CliHooks& hooks, MacRemovalOps ops) {
  // The hooks are consulted before the defaults, which would otherwise fill privilegedInstall
  // first and hide the invocation's own gate.
  if (!ops.corePlatform) ops.corePlatform = hooks.corePlatform;
  if (!ops.privilegedInstall) ops.privilegedInstall = hooks.privilegedInstall;
  // The members are copied at binding time: a hook replaced later takes effect only after another
  // bind.
  auto shared = std::make_shared<const MacRemovalOps>(macRemovalDefaults(std::move(ops)));
  hooks.coreNativeCleanupVerified = [shared](const base::Context& ctx, std::string_view directory) {
    return coreNativeCleanupVerified(ctx, directory, *shared);
  };
}

}  // namespace tavmin::cli
