/*
 * Carries out a removal, or the cancelling of a prepared one, as an ordered series of calls
 * through a table of replaceable operations. uninstallCore reads the words and settles what needs
 * no privilege, uninstallDefaults fills the empty operations, and uninstallNative asks, checks the
 * gate and starts a removal object. That object gathers what a rollback needs as it advances: the
 * repository, whether the service was loaded, and how to reactivate the filter. The order matters,
 * because each step relies on what the earlier ones stopped, locked or released.
 */
#include "cli/uninstall.h"

#include <cerrno>
#include <utility>

#include "agent/startover.h"
#include "cli/package.h"
#include "localcontrol/endpoint.h"
#include "macagent/host_recovery.h"
#include "macagent/host_release.h"
#include "macos/removal.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "store/store.h"

namespace tavmin::cli {

namespace {

using Args = std::vector<std::string>;

// The fallback platform of the daemon over repo, through the invocation's hook; none without it.
std::shared_ptr<core::Platform> fallbackPlatform(const cli& c, core::Repository& repo) {
  // The callers test for null and answer kNoPlatform, so that a null platform is not passed on to
  // the cleanup code.
  if (c.hooks == nullptr || !c.hooks->corePlatform) return nullptr;
  return c.hooks->corePlatform(repo);
}

// In a removal this reaches finishRelease as the native error; in a cancel it ends the run as
// cleanup_pending.
const base::Error kNoPlatform = base::New("the daemon's fallback platform is not bound");

// One run of the sequence: what it holds, what a rollback undoes, and how it ends. Whatever way the
// run ends, the state lock and the network-removal lock are released when it goes.
class removal {
 public:
  // The invocation, the context and the operations are held by reference and must outlive the run;
  // the directory is the run's own.
  removal(cli& c, const base::Context& ctx, const UninstallOps& ops, bool cancel, std::string directory)
      : c_(c), ctx_(ctx), ops_(ops), cancel_(cancel), directory_(std::move(directory)) {}
  removal(const removal&) = delete;
  removal& operator=(const removal&) = delete;
  ~removal() { letGo(); }

  int run(stateRetention retention);

 private:
  // Releases the state lock; the repository writes what it deferred first. Safe to repeat.
  void unlock() {
    // Closing comes before the release so that the deferred writes still happen under the state
    // lock.
    if (repo_) repo_->Close();
    release_();
  }
  // Both locks released, before the result is written: whoever reads it may start again at once.
  void letGo() {
    unlock();
    // The member is emptied before the call, so a second letGo, such as the destructor's after
    // emit or fail, does not release the lease again.
    if (lease_) std::exchange(lease_, nullptr)();
  }
  int emit(const result& r) {
    letGo();
    return c_.o.emit(r);
  }
  int fail(std::string_view code, std::string_view message) {
    letGo();
    return c_.o.fail(code, message);
  }
  // The failure, after the rollback's restore steps under their own deadline.
  int rollback(std::string_view code, std::string_view message);

  cli& c_;
  const base::Context& ctx_;
  const UninstallOps& ops_;
  const bool cancel_;
  const std::string directory_;

  // Stays empty in cancel mode, which does not take the network-removal lock.
  macos::ReleaseLease lease_;
  // The rollback record.
  std::unique_ptr<agent::CoreRepository> repo_;
  // Kept apart from repo_, because a removal may go on without a repository and still has to
  // release what openState returned.
  store::Release release_;
  // What the status said before the stop. A rollback restarts only a service that was loaded, so a
  // computer without a running daemon is not given one.
  bool loaded_ = false;
  // Set only once the filter's removal has succeeded; while it is empty a rollback has no
  // extension to reactivate.
  macos::RestoreExtension reactivate_;
};

// Undoes in an order the daemon depends on: the preparation is cleared while the state is still
// locked, the lock is then released, and only after that is the service started, since it must
// take the state itself. In cancel mode the record is left alone, so a preparation that could not
// be verified stays in place.
int removal::rollback(std::string_view code, std::string_view message) {
  // 1. Cancellation of the caller (a signal) does not cut the restore short; later signals are
  // ignored by the reader that cancelled ctx (notifyTermination).
  auto [restore, end] = base::WithTimeout(base::WithoutCancel(ctx_), kRollbackLimit, *c_.clock);
  // A failed step is only noted, and the later ones still run, so that as much as possible is
  // restored.
  bool failed = false;
  // 2.
  if (!cancel_ && repo_) {
    // Skipped when the failure came before the state was opened, for instance when the stop
    // failed: repo_ is still null then.
    failed = !repo_->Commit(restore, [](core::Capsule& next) {
                     next.ClearUninstallPreparation();
                     return base::Error();
                   }).ok();
  }
  // 3.
  unlock();
  // 4.
  if (loaded_ && ops_.startService(restore, directory_)) failed = true;
  // 5.
  if (reactivate_ && reactivate_(restore)) failed = true;
  // 6.
  if (failed) return fail("protection_restore_failed", kRestoreFailed);
  // The original failure is reported only when every restore step that ran succeeded; otherwise
  // protection_restore_failed takes its place.
  return fail(code, message);
}

// Both modes share the stop and the opening of the state. Returns the exit status from emit or
// fail, each of which releases the locks before it writes.
int removal::run(stateRetention retention) {
  const base::Context& ctx = ctx_;
  bool prompt_open = false, filter_kept = false;

  // 3. The website filter, in removal mode only.
  if (!cancel_) {
    // Taken before anything is changed, so a second removal is turned away while the first one's
    // daemon and filter are untouched by it.
    base::Result<macos::ReleaseLease> lease = ops_.beginRemoval();
    if (!lease.ok()) {
      if (base::Is(lease.error(), macos::ErrRemovalInProgress)) return fail("uninstall_in_progress", kUninstallInProgress);
      return fail("uninstall_unavailable", kUninstallUnavailable);
    }
    lease_ = std::move(*lease);
    base::Result<macFilterOutcome> filter = ops_.removeFilter(ctx, directory_);
    // Not a rollback: the daemon has not been stopped yet, the state is not open, and there is no
    // reactivate function to call.
    if (!filter.ok()) return fail("cleanup_pending", kFilterUnverified);
    prompt_open = filter->promptOpen;
    filter_kept = filter->kept;
    reactivate_ = std::move(filter->reactivate);
  }

  // 4., 5.
  loaded_ = ops_.serviceStatus(ctx).loaded;
  if (ops_.stopService(ctx).second) return rollback("service_failed", kStopFailed);

  // 6. The state, locked until the end of the run.
  agent::OpenResult opened = ops_.openState(directory_);
  // Stored before the error is looked at, so that every way out, the refusal below included, goes
  // through the release.
  release_ = opened.release;
  repo_ = std::move(opened.repository);
  if (opened.error || repo_ == nullptr) {
    // A removal goes on without a repository when the record needs recovery or there is none.
    const bool without = !cancel_ && (base::Is(opened.error, agent::ErrRecovery) || base::IsErrno(opened.error, ENOENT));
    // A cancel always ends here without a repository, which is why the cancel branch below may
    // dereference repo_ unchecked.
    if (!without) return rollback("state_unavailable", kStateNotOpened);
    repo_.reset();
  }

  // 7. Cancel mode.
  if (cancel_) {
    // The preparation is cleared only after the verification succeeds; either error leads to the
    // same refusal below.
    base::Error err = ops_.verifyCleanup(ctx, *repo_, directory_);
    if (!err) {
      err = repo_->Commit(ctx, [](core::Capsule& next) {
        next.ClearUninstallPreparation();
        return base::Error();
      });
    }
    // The daemon must be able to take the state when it starts.
    unlock();
    // The lock is already gone, and rollback's own unlock merely repeats it. What remains for the
    // rollback is to restart a service that was loaded.
    if (err) return rollback("cleanup_pending", kCancelUnverified);
    auto [limited, end] = base::WithTimeout(base::WithoutCancel(ctx), kCancelRestartLimit, *c_.clock);
    // The cancel is already committed at this point, so a failed start is reported without a
    // rollback. Unlike a rollback, this starts the service even if it was not loaded before.
    if (ops_.startService(limited, directory_)) return fail("service_failed", kCancelNotRestarted);
    return emit(resultUninstallCancelledUnverified());
  }

  // 8. The native release.
  base::Error native;
  if (repo_) {
    // An error is not returned at once: finishRelease receives it and decides the combined
    // outcome.
    native = ops_.cleanup(ctx, *repo_, directory_);
  } else {
    // With no record to work from, the directory is made private first, and the restrictions are
    // released only if that succeeded.
    native = ops_.privateDirectory(directory_);
    if (!native) native = ops_.releaseRecovery(ctx, directory_);
  }
  // 9. Firefox, and the combined outcome.
  base::Result<std::string> released = ops_.finishRelease(ctx, directory_, native);
  if (!released.ok()) return rollback("cleanup_pending", kNativeUnverified);
  const std::string hint = *released;

  // 10. The last step that rolls back.
  if (ops_.uninstallService(ctx).second) return rollback("service_failed", kServiceNotRemoved);

  // 11. to 13. The restrictions are gone: failures from here on are reported as they are.
  base::Result<bool> erased = ops_.finishUninstall(ctx, directory_, repo_.get(), [this] { unlock(); }, retention);
  if (!erased.ok()) return fail("state_removal_failed", kStateNotRemoved);
  // The state comes before the installed files: if it could not be removed, the program is still
  // there to be run again, as the message for that failure asks.
  if (ops_.removeInstallation(ctx).second) return fail("package_removal_failed", kPackageNotRemoved);
  (void)ops_.removeEndpoints(directory_);

  // 14.
  result done{.status = std::string(kCompleted)};
  // The code follows what finishUninstall reports as done, not the retention that was asked for.
  done.code = *erased ? "data_erased" : "data_kept";
  done.message = std::string(*erased ? kDataErased : kDataKept);
  if (prompt_open) {
    done.website_prompt_open = true;
    done.message += kPromptOpenSuffix;
  }
  if (filter_kept) {
    done.website_filter_kept = true;
    done.message += kFilterKeptSuffix;
  }
  if (!hint.empty()) done.hints.push_back(hint);
  // The suffixes add up: with the prompt open and the filter kept, the message is the data
  // sentence followed by both.
  return emit(done);
}

}  // namespace

// Works on its own copy and fills only the empty members, so a test can replace a single operation
// and keep the rest. Several defaults capture c by reference, so the returned table must not
// outlive it.
UninstallOps uninstallDefaults(const cli& c, UninstallOps ops) {
  const CliHooks* hooks = c.hooks;
  if (!ops.privilegedInstall) ops.privilegedInstall = [&c] { return privilegedInstall(c); };
  if (ops.installed.empty()) ops.installed = sim::Path(macos::kInstalledStateDirectory);
  if (!ops.beginRemoval) ops.beginRemoval = [] { return macos::BeginNetworkRemoval(); };
  if (!ops.removeFilter) {
    ops.removeFilter = [](const base::Context& ctx, const std::string& directory) {
      return uninstallMacFilter(ctx, directory);
    };
  }
  if (!ops.serviceStatus) ops.serviceStatus = [](const base::Context& ctx) { return macos::ServiceStatus(ctx); };
  if (!ops.stopService) ops.stopService = [](const base::Context& ctx) { return macos::StopService(ctx); };
  if (!ops.startService) {
    // The hook is looked up at the time of the call; without it the platform's own start is used.
    ops.startService = [hooks](const base::Context& ctx, const std::string& directory) {
      if (hooks != nullptr && hooks->startAgentService) return hooks->startAgentService(ctx, directory);
      return macos::StartAgentService(ctx, directory);
    };
  }
  if (!ops.uninstallService) {
    ops.uninstallService = [](const base::Context& ctx) { return macos::UninstallService(ctx); };
  }
  if (!ops.openState) {
    ops.openState = [clock = c.clock](const std::string& directory) {
      return agent::OpenCoreForRecovery(directory, *clock);
    };
  }
  if (!ops.verifyCleanup) {
    ops.verifyCleanup = [&c](const base::Context& ctx, core::Repository& repo, const std::string& directory) {
      // A new platform is requested for each call, over the repository that this run has locked.
      std::shared_ptr<core::Platform> platform = fallbackPlatform(c, repo);
      if (platform == nullptr) return kNoPlatform;
      return macagent::VerifyCleanup(ctx, repo, std::move(platform), directory);
    };
  }
  if (!ops.cleanup) {
    ops.cleanup = [&c](const base::Context& ctx, core::Repository& repo, const std::string& directory) {
      std::shared_ptr<core::Platform> platform = fallbackPlatform(c, repo);
      if (platform == nullptr) return kNoPlatform;
      return macagent::Cleanup(ctx, repo, std::move(platform), directory);
    };
  }
  if (!ops.privateDirectory) ops.privateDirectory = [](const std::string& directory) { return agent::PrivateDirectory(directory); };
  if (!ops.releaseRecovery) {
    ops.releaseRecovery = [](const base::Context& ctx, const std::string& directory) {
      return macagent::ReleaseRecovery(ctx, directory);
    };
  }
  if (!ops.finishRelease) {
    ops.finishRelease = [hooks](const base::Context& ctx, std::string_view directory,
                                const base::Error& native) -> base::Result<std::string> {
      // The hook is called even when the native release failed, and it receives that error to
      // weigh in its result.
      if (hooks != nullptr && hooks->finishRecoveryRelease) return hooks->finishRecoveryRelease(ctx, directory, native);
      if (native) return native;
      return std::string();
    };
  }
  if (!ops.finishUninstall) {
    ops.finishUninstall = [clock = c.clock](const base::Context& ctx, const std::string& directory,
                                            agent::CoreRepository* repo, const std::function<void()>& unlock,
                                            stateRetention retention) {
      return finishUninstall(ctx, directory, repo, unlock, retention, *clock);
    };
  }
  if (!ops.removeInstallation) {
    ops.removeInstallation = [](const base::Context& ctx) { return macos::RemoveInstallation(ctx); };
  }
  if (!ops.removeEndpoints) {
    ops.removeEndpoints = [](std::string_view directory) { return localcontrol::RemoveEndpoints(directory); };
  }
  return ops;
}

// Checks run from the cheapest refusal to the real work. Usage errors come first, then the
// preview, which needs neither privilege nor confirmation, then the purge rule.
int uninstallCore(cli& c, const Args& args, const UninstallOps& ops) {
  // 1.
  const bool cancel = !args.empty() && args[0] == "cancel";
  // 2.
  bool dry_run = false, yes = false, keep = false, purge = false, package = false;
  auto define = [&](FlagSet& f) {
    f.Bool("dry-run", &dry_run, "preview removal");
    f.Bool("y", &yes, "confirm cleanup");
    f.Bool("keep-state", &keep, "keep protected state");
    f.Bool("purge-state", &purge, "delete protected state after cleanup");
    // Only where a package manager owns the installation; on this platform the option is unknown.
    if (c.hooks != nullptr && c.hooks->removeLinuxPackage) f.Bool("package", &package, "remove the installed Linux package");
  };
  // 3.
  const Args rest = cancel ? Args(args.begin() + 1, args.end()) : args;
  // The parser has to run first in this condition, because it fills in keep and purge for the
  // tests that follow it.
  if (!flags(c, cancel ? "uninstall cancel" : "uninstall", rest, true, define).ok || (keep && purge) ||
      (cancel && purge)) {
    return c.o.usage(kUsageUninstall);
  }
  const stateRetention retention =
      keep ? stateRetention::kKeep : (purge ? stateRetention::kPurge : stateRetention::kDefault);
  // 4.
  if (dry_run) {
    return c.o.emit({.status = std::string(kUnchanged),
                     .plan = {std::string(kPlanRestrictions), std::string(kPlanService)}});
  }
  // 5.
  if (purge && !c.Env("PKEXEC_UID").empty()) return c.o.fail("administrator_required", kPurgeNeedsAdministrator);
  // 6.
  return uninstallNative(c, c.ctx, yes, retention, cancel, uninstallDefaults(c, ops));
}

int uninstallNative(cli& c, const base::Context& ctx, bool yes, stateRetention retention, bool cancel,
                    const UninstallOps& ops) {
  // 1.
  if (!cancel && !yes && !confirm(c, kUninstallPrompt)) return c.o.emit(resultConfirmationRequired());
  // 2.
  if (ops.privilegedInstall() || !agent::SamePath(c.state, ops.installed)) {
    return c.o.fail("privileged_install_required", kNotPrivileged);
  }
  // The run gets the installed directory, which the check above has just matched with the one the
  // invocation names.
  removal run(c, ctx, ops, cancel, ops.installed);
  return run.run(retention);
}

}  // namespace tavmin::cli
