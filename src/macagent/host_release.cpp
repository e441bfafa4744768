// Releasing enforcement: the release host, the release of the selected account, the checks that
// nothing is left, the removal of the website-filter configuration, and the two helpers that
// every release and recovery path uses (the direct request and switching the filter off).

#include "macagent/host_release.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/sync/newid.h"
#include "core/sync/uninstall.h"
#include "macagent/host.h"
#include "macos/access_client.h"
#include "macos/accounts.h"
#include "macos/fence.h"
#include "macos/network_filter.h"
#include "macos/network_removal.h"
#include "strictjson/record.h"

namespace tavmin::macagent {

using base::Error;
using namespace std::chrono_literals;

namespace {

// No earlier mutating call of client can still be in flight; an answer it cannot give is passed on.
Error quiet(const base::Context& ctx, AccessPort& client) {
  // Three outcomes: the client's own error goes out unchanged, false becomes ErrUnresolved, true
  // becomes success. quietOrUnresolved differs only in the first case, where it joins
  // ErrUnresolved to the client's error.
  base::Result<bool> q = client.Quiescent(ctx);
  if (!q.ok()) return q.error();
  return *q ? Error() : macos::ErrUnresolved;
}

// Nothing of this system stays on the account: no owned denial, no package-recovery denial, no
// hold, sign-in allowed and ssh allowed.
bool releasedState(const SelectedAccessState& s) {
  return s.state.policies.empty() && !s.packageDenied && !s.state.held && s.state.authentication_allowed &&
         !s.state.ssh_denied;
}

// Stands in when no logger is given, since the Host constructor takes one by value. Its sink drops
// each line and reports success.
logfmt::Logger silent() {
  return logfmt::Logger(logfmt::Handler([](std::string_view) { return Error(); }, logfmt::Level::kError));
}

}  // namespace

// What the release code may use of a Host.
class releaseHost {
 public:
  static std::unique_ptr<Host> make(core::Repository& repo, std::shared_ptr<core::Platform> identity,
                                    std::unique_ptr<AccessPort> access, base::Clock& clock,
                                    const std::optional<logfmt::Logger>& logger) {
    return std::unique_ptr<Host>(new Host(Host::releaseTag{}, repo, std::move(identity), std::move(access), clock,
                                          logger ? *logger : silent()));
  }
  static Error release(Host& h, const base::Context& ctx, cleanupAction action, const ReleaseDeps& deps) {
    return h.release(ctx, action, deps.syncUninstall);
  }
  static Error verify(Host& h, const base::Context& ctx) { return h.VerifyCleanup(ctx); }
  // Returns a copy taken under the host's lock. releaseAccount fills account_, so the value means
  // something only after a release or verification has got past that step.
  static macos::Account account(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.account_;
  }
};

// Only a pointer to clock is kept, here and in now_, so the clock must outlive the host. resource_
// is computed once from the enrollment in the repository at construction. inspected_ is built from
// now_, so now_ must stay declared before it in Host.
Host::Host(releaseTag, core::Repository& repo, std::shared_ptr<core::Platform> identity,
           std::unique_ptr<AccessPort> access, base::Clock& clock, logfmt::Logger logger)
    : fallback_(std::move(identity)),
      logger_(std::move(logger)),
      repo_(repo),
      clock_(&clock),
      access_(std::move(access)),
      now_([c = &clock] { return c->Now(); }),
      inspected_(now_),
      resource_(resourceID(repo.Snapshot().enrollment.enrollment_id)) {}

// Binds the host to the account recorded in snapshot, after checking that the selected login still
// has exactly the recorded identity text. A failed inspection, an unavailable login and a
// different identity all end in ErrChanged. Both callers hold mu_ while this writes account_ and
// accountText_.
Error Host::releaseAccount(const base::Context& ctx, const core::Capsule& snapshot, bool standardOrProtected) {
  base::Result<core::IdentityFact> fact = inspect(ctx, snapshot.selected_login, nanoseconds{0});
  if (!fact.ok() || !fact->available || fact->native.text != snapshot.selected_identity.text) {
    return macos::ErrChanged.error();
  }
  macos::Account decoded;
  // Decoding goes into a local first, so a record that does not parse leaves account_ as it was.
  if (Error err = strictjson::UnmarshalRecord(snapshot.selected_identity.text, decoded, strictjson::Mode::kLenient)) {
    return err;
  }
  account_ = std::move(decoded);
  accountText_ = snapshot.selected_identity.text;
  // An account that became an administrator still carries our denial and is released all the same.
  if (standardOrProtected && fact->protection != core::kProtectionStandard &&
      fact->protection != core::kProtectionProtected) {
    // Reached only from release, which passes true; VerifyCleanup passes false and reads the state
    // whatever the protection is. account_ and accountText_ are already set at this point.
    return macos::ErrIdentity.error();
  }
  return {};
}

// Every native step is chosen from a fresh status, so a release that failed halfway can be run
// again. If "remove" succeeded and the package step failed, the next run finds no policies, skips
// "remove" and starts with the package denial.
Error Host::release(const base::Context& ctx, cleanupAction action,
                    const std::function<void(const base::Context&, core::Repository&)>& report) {
  guard held(mu_);
  if (Error err = releaseAccount(ctx, repo_.Snapshot(), true)) return err;

  const bool uninstall = action == cleanupAction::kUninstall;
  // The intent is stored before any native change, and a failed commit ends the release with the
  // restrictions untouched. A removal instead resets native_verified_at to the zero time, so an
  // earlier verification no longer counts while restrictions are being taken away.
  if (Error err = repo_.Commit(ctx, [&](core::Capsule& c) {
        if (uninstall) return c.PrepareUninstall(now_(), false);
        c.native_verified_at = base::Time();
        return Error();
      })) {
    return err;
  }
  // An earlier call that took effect after the status below would make that reading stale, and the
  // steps chosen from it wrong.
  if (Error err = quiescent(ctx)) return err;

  Performed r = perform(ctx, "status", 0);
  if (r.err) return r.err;

  if (uninstall) {
    // The controller hears of the uninstallation while the denial still stands.
    if (Error err = repo_.Commit(ctx, [&](core::Capsule& c) { return c.PrepareUninstall(now_(), true); })) {
      return err;
    }
    // The report returns nothing, so a controller that cannot be reached does not hold up the
    // release.
    if (report) report(ctx, repo_);
  }

  // Each step replaces r with its own reply, so the conditions that follow, and the final check,
  // read the newest state and not the first status.
  if (!r.selected.state.policies.empty()) {
    r = perform(ctx, "remove", 0);
    if (r.err) return r.err;
  }
  if (r.selected.packageDenied) {
    r = perform(ctx, kRemovePackageDenial, 0);
    if (r.err) return r.err;
  }
  if (r.selected.state.ssh_denied) {
    r = perform(ctx, "ssh_allow", 0);
    if (r.err) return r.err;
  }
  // A hold and blocked sign-in have no step of their own here. If either remains after the steps
  // above, the release ends with this error and native_plan stays recorded.
  if (!releasedState(r.selected)) return ErrReleaseUnverified;

  // The plan is dropped only once the state is confirmed released; dropping it earlier would lose
  // the record while restrictions might still stand.
  return repo_.Commit(ctx, [](core::Capsule& c) {
    c.native_plan = std::nullopt;
    return Error();
  });
}

// Changes nothing: the only request is "status". The cleanup_prepared test comes first, so an
// unprepared record is refused before the account is inspected or the client asked.
Error Host::VerifyCleanup(const base::Context& ctx) {
  guard held(mu_);
  const core::Capsule snapshot = repo_.Snapshot();
  if (!snapshot.cleanup_prepared) return ErrCleanupPending;
  if (Error err = releaseAccount(ctx, snapshot, false)) return err;
  if (Error err = quiescent(ctx)) return err;
  Performed r = perform(ctx, "status", 0);
  if (r.err) return r.err;
  return releasedState(r.selected) ? Error() : ErrReleaseUnverified;
}

// ---- The system's own.

ReleaseDeps MakeReleaseDeps() {
  // The clock and lock keep the defaults of ReleaseDeps. Both client openers come from
  // MakeHostDeps, so a release opens its clients the same way as a host.
  ReleaseDeps d;
  const HostDeps host = MakeHostDeps();
  d.newAccessClient = host.newAccessClient;
  d.newWebsiteAccessClient = host.newWebsiteAccessClient;
  d.networkFilterAvailable = [] { return macos::NetworkFilterAvailable(); };
  d.filterReleased = [](const base::Context& ctx) { return macos::VerifyNetworkFilterReleased(ctx); };
  d.filterRemoved = [](const base::Context& ctx) { return macos::VerifyNetworkFilterRemoved(ctx); };
  d.filterEnabled = [](const base::Context& ctx) { return macos::WebsiteFilterEnabled(ctx); };
  d.waitForSaves = [](const base::Context& ctx) { return macos::WaitForNetworkSaves(ctx); };
  d.loginAccounts = [](const base::Context& ctx) { return macos::LoginAccounts(ctx, true); };
  d.syncUninstall = [](const base::Context& ctx, core::Repository& repo) { core::SyncUninstall(ctx, repo); };
  return d;
}

// ---- Release.

Error cleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
              const std::string& directory, cleanupAction action, std::optional<logfmt::Logger> logger) {
  return cleanup(ctx, repo, std::move(identity), directory, action, std::move(logger), MakeReleaseDeps());
}

// Account restrictions go first, then the website filter, and an error in the first part leaves
// the filter alone. An empty networkFilterAvailable counts as no filter.
Error cleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
              const std::string& directory, cleanupAction action, std::optional<logfmt::Logger> logger,
              const ReleaseDeps& deps) {
  if (!repo.Snapshot().NativeCleanupRequired()) return {};
  base::Result<std::unique_ptr<AccessPort>> access = deps.newAccessClient(directory);
  if (!access.ok()) return access.error();
  std::unique_ptr<Host> h = releaseHost::make(repo, std::move(identity), std::move(*access), *deps.clock, logger);
  if (Error err = releaseHost::release(*h, ctx, action, deps)) return err;

  if (action != cleanupAction::kRemoval || !deps.networkFilterAvailable || !deps.networkFilterAvailable()) return {};
  base::Result<std::unique_ptr<AccessPort>> web = deps.newWebsiteAccessClient(directory);
  if (!web.ok()) return web.error();
  // The website client is separate from the one the host used, so it has to be asked about its own
  // calls.
  if (Error err = quiet(ctx, **web)) return err;
  return releaseWebsites(ctx, **web, releaseHost::account(*h), logger, deps);
}

Error Cleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
              const std::string& directory) {
  return cleanup(ctx, repo, std::move(identity), directory, cleanupAction::kUninstall, std::nullopt);
}

Error VerifyCleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
                    const std::string& directory) {
  return VerifyCleanup(ctx, repo, std::move(identity), directory, MakeReleaseDeps());
}

Error VerifyCleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
                    const std::string& directory, const ReleaseDeps& deps) {
  if (!repo.Snapshot().NativeCleanupRequired()) return {};
  base::Result<std::unique_ptr<AccessPort>> access = deps.newAccessClient(directory);
  if (!access.ok()) return access.error();
  std::unique_ptr<Host> h =
      releaseHost::make(repo, std::move(identity), std::move(*access), *deps.clock, std::nullopt);
  if (Error err = releaseHost::verify(*h, ctx)) return err;

  if (!deps.networkFilterAvailable || !deps.networkFilterAvailable()) return {};
  base::Result<std::unique_ptr<AccessPort>> web = deps.newWebsiteAccessClient(directory);
  if (!web.ok()) return web.error();
  if (Error err = quiet(ctx, **web)) return err;
  // Stricter than the check in releaseWebsites: a configuration that is merely switched off passes
  // filterReleased but not this one.
  return deps.filterRemoved(ctx);
}

// ---- The website filter.

websiteRemoval VerifyWebsiteRemoval(const base::Context& ctx, const std::string& directory) {
  return VerifyWebsiteRemoval(ctx, directory, MakeReleaseDeps());
}

websiteRemoval VerifyWebsiteRemoval(const base::Context& ctx, const std::string& directory, const ReleaseDeps& deps) {
  if (!deps.networkFilterAvailable || !deps.networkFilterAvailable()) return {};

  // Website calls can only be in flight when their directory exists; opening the client would
  // create it.
  std::unique_ptr<AccessPort> web;
  const std::string websites = directory + "/" + std::string(macos::kWebsitesDirectory);
  struct ::stat st {};
  // lstat does not follow a symbolic link, so even a dangling link counts as present. Only ENOENT
  // means that there is nothing to ask; another failure, such as a denied search permission, is
  // returned.
  if (::lstat(websites.c_str(), &st) == 0) {
    base::Result<std::unique_ptr<AccessPort>> opened = deps.newWebsiteAccessClient(directory);
    if (!opened.ok()) return {false, opened.error()};
    web = std::move(*opened);
    if (Error err = quietOrUnresolved(ctx, *web)) return {false, err};
  } else if (errno != ENOENT) {
    return {false, base::Errno(errno, "lstat", websites)};
  }

  removalSteps steps;
  steps.drain = deps.waitForSaves;
  // Captures web and directory by reference, which holds because the steps run and finish inside
  // the call at the end of this function.
  steps.remove = [&](const base::Context& c) -> Error {
    // An empty Error means that the configuration is gone, so this returns without opening a
    // client or sending a request.
    if (!deps.filterRemoved(c)) return {};
    if (!web) {
      base::Result<std::unique_ptr<AccessPort>> opened = deps.newWebsiteAccessClient(directory);
      if (!opened.ok()) return opened.error();
      web = std::move(*opened);
    }
    base::Result<std::vector<macos::Inspection>> accounts = deps.loginAccounts(c);
    if (!accounts.ok()) return accounts.error();
    // The request needs some account, and the first one listed is used. If that entry carries
    // none, the removal fails even when later entries have one.
    if (accounts->empty() || !accounts->front().account) return macos::ErrUnavailable.error();
    base::Result<macos::AccessState> disabled =
        recoveryCall(c, *web, macos::AccountOf(*accounts->front().account), "network_disable", "", 0);
    if (!disabled.ok()) return disabled.error();
    // Success is decided by reading the configuration again, not by the reply to the request.
    return deps.filterRemoved(c);
  };
  return removeWebsiteConfigurations(ctx, steps, *deps.clock);
}

websiteRemoval removeWebsiteConfigurations(const base::Context& ctx, const removalSteps& steps, base::Clock& clock) {
  bool pending = false;
  {
    auto [bounded, cancel] = base::WithTimeout(ctx, kSaveDrainLimit, clock);
    auto [waited, err] = steps.drain(bounded);
    pending = waited;
    // A save still running after 45 s does not stop the removal: the caller hears that it was
    // pending (a system prompt may still be open).
    const bool outwaited = bounded.Done() && !ctx.Done();
    // A drain error at 10 s ends the removal, while one found once the 45 s are over is ignored.
    // If ctx itself has ended, outwaited is false and the error is returned.
    if (err && !outwaited) return {pending, err};
  }
  // Uses ctx and not bounded, which may have run out already and would then cut the removal short.
  return {pending, steps.remove(ctx)};
}

Error quietOrUnresolved(const base::Context& ctx, AccessPort& client) {
  base::Result<bool> q = client.Quiescent(ctx);
  if (!q.ok()) return base::Join({macos::ErrUnresolved, q.error()});
  return *q ? Error() : macos::ErrUnresolved;
}

base::Result<macos::AccessState> recoveryCall(const base::Context& ctx, AccessPort& client,
                                              const macos::Account& account, std::string_view operation,
                                              std::string_view resource, int64_t release) {
  base::Result<macos::AccessRequest> request = macos::NewAccessRequest(operation, account, resource, release);
  if (!request.ok()) return request.error();
  base::Result<std::string> id = core::NewID();
  if (!id.ok()) return id.error();
  // The call id is sent without hyphens: "ab-cd" would become "abcd". Each call draws a new id, so
  // repeating an operation never reuses one.
  std::erase(*id, '-');
  return client.Perform(ctx, *id, std::move(*request));
}

Error releaseWebsiteFilter(const base::Context& ctx, AccessPort& client, const macos::Account& account,
                           const std::function<Error(const base::Context&)>& released,
                           const std::function<void()>& fellBack) {
  if (!released(ctx)) return {};
  // Turning it off keeps the configuration, so the next pairing needs no new approval.
  (void)recoveryCall(ctx, client, account, "network_off", "", 0);
  // The answer to "network_off" is ignored because this reading decides. A call that failed after
  // taking effect ends here, and one that claimed success without effect goes on to the fallback.
  if (!released(ctx)) return {};
  // An ended context can make both the call and the reading fail. Without this stop, that alone
  // would lead to removing the configuration and cost the user a new approval.
  if (ctx.Done()) return ctx.Err();
  base::Result<macos::AccessState> disabled = recoveryCall(ctx, client, account, "network_disable", "", 0);
  if (!disabled.ok()) return disabled.error();
  // fellBack runs only after the removal is confirmed, so the warning is not logged for a fallback
  // that failed.
  if (Error err = released(ctx)) return err;
  if (fellBack) fellBack();
  return {};
}

Error releaseWebsites(const base::Context& ctx, AccessPort& client, const macos::Account& account,
                      const std::optional<logfmt::Logger>& logger, const ReleaseDeps& deps) {
  return releaseWebsiteFilter(ctx, client, account, deps.filterReleased, [&logger] {
    if (logger) logger->Warn(kFilterRemovedWarning, kFilterRemovedEvent);
  });
}

}  // namespace tavmin::macagent
