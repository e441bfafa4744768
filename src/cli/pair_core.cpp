/*
 * Pairs a standard login of this Mac with the Tavmin service and then starts the local service.
 * pairCore creates or opens the protected state, stops the installed service if that holds the
 * lock, runs the pairing client until the request is approved or fails, and hands over to
 * activatePairing. A pairingRun keeps the open repository and notes what the run changed, and its
 * finish method undoes this on the way out. Once the run has created a state or stopped the
 * service, returns must go through finish. The remaining functions turn errors into messages,
 * discard an unfinished first setup and report whether a login is enrolled.
 */
#include "cli/pair_core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "agent/queries.h"
#include "agent/repository.h"
#include "agent/version.h"
#include "cli/connection.h"
#include "cli/display_name.h"
#include "cli/service.h"
#include "core/sync/pairing.h"
#include "core/sync/sync.h"
#include "core/sync/transport.h"
#include "failure/failure.h"
#include "macos/launchd.h"
#include "pairing/pairing.h"
#include "store/store.h"

namespace tavmin::cli {

using namespace std::chrono_literals;

const base::Error errPairingCancelled = base::New("pairing cancelled");
// Returned from PrepareReplacement when the release hook is absent or fails. Classify turns it
// into native_release_unverified.
const base::Error errReplacementRelease = base::New("replacement native release unverified");

namespace {

// The pause between two attempts to redeem, both while the approval is pending and while the
// network is down.
constexpr auto kRedeemPause = 5s;
constexpr auto kRestoreLimit = 15s;

constexpr std::string_view kProtectedScope = "Choose an available standard login.";
constexpr std::string_view kNewStateRequired =
    "Use a new protected state directory; old capsules require deliberate replacement pairing.";
constexpr std::string_view kReplacementRequired =
    "An enrolled login cannot be changed by setup. Reconcile native ownership and explicitly re-pair.";
constexpr std::string_view kHeldByAnotherProcess =
    "Another process holds the protected state. Finish or close it, then try again.";
constexpr std::string_view kCapsuleInUse =
    "This capsule is in use. Automatic service stop requires the installed machine state.";
constexpr std::string_view kStopFailed =
    "Tavmin\u2019s service could not be stopped for pairing, so nothing changed. Retry setup.";
// Used when the state is still locked after the installed service was stopped, so the holder must
// be some other process.
constexpr std::string_view kSetupRunning =
    "Another Tavmin setup is running on this computer. Finish or close it, then try again.";
constexpr std::string_view kStillUnavailable =
    "The protected capsule is still unavailable after stopping the service; retry setup.";
constexpr std::string_view kReplacementNeedsInstalled = "Replacement pairing requires the installed machine state.";
constexpr std::string_view kTrustConfig = "Check the persisted HTTPS origin and trust.";
constexpr std::string_view kDeclined = "The request was declined in the Tavmin app. Run setup again for a new code.";
constexpr std::string_view kReview =
    "The approval no longer matched what was reviewed, so nothing was added. Run setup again and approve the new "
    "code.";
constexpr std::string_view kExpired = "The approval expired. Run setup again and approve the new code.";
constexpr std::string_view kUnreachable =
    "Tavmin could not be reached. Check the internet connection and retry setup.";
constexpr std::string_view kReleaseUnverified =
    "Tavmin couldn\u2019t verify release of the previous pairing\u2019s restrictions. Retry setup within 15 minutes; "
    "after that, set it up again with a new code.";
constexpr std::string_view kPairingFailed = "Pairing could not complete; no native protection is claimed.";
constexpr std::string_view kRestoreFailed =
    "The pairing was not replaced, and Tavmin\u2019s service did not restart. Run tavmin service start as an "
    "administrator to restore recovery status.";

pairingOutcome Fail(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}

// Works on the text alone and does not resolve links. "/a/b/../c/" becomes "/a/c/" and then
// "/a/c", while "/" keeps its slash because of the size check.
std::string CleanPath(std::string_view path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Empty when there is no hook to ask, and sameStateDirectory never matches an empty path.
std::string InstalledState(const cli& c) {
  return c.hooks != nullptr && c.hooks->installedState ? c.hooks->installedState() : std::string();
}

// Only ENOENT means missing. A path that cannot be examined for another reason, such as a denied
// permission, counts as present, so no first setup is begun there. A dangling link counts as
// present too.
bool Missing(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The computer's name as the controller lists it; empty when it cannot be read.
std::string HostName() {
  // The array starts zeroed and its last byte is never offered to gethostname, so the text ends
  // within the array even if a long name is cut without a terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name, ::strnlen(name, sizeof name));
}

// A failure to connect, resolve or transfer: the transport's one error for all of them.
bool NetworkError(const base::Error& err) { return base::Is(err, core::ErrAgentConnectionUnavailable); }

// The order decides which answer wins. Cancellation comes first, because a cancelled run can also
// end with a network or other error, and it carries no message. Errors that match nothing become
// pairing_failed, without their own text.
pairingOutcome Classify(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done() || base::Is(err, errPairingCancelled)) return {"cancelled", ""};
  if (base::Is(err, core::ErrPairingDeclined)) return Fail("pairing_declined", kDeclined);
  if (base::Is(err, core::ErrPairingReview)) return Fail("pairing_review_required", kReview);
  if (base::Is(err, core::ErrPairingExpired)) return Fail("pairing_expired", kExpired);
  // Only this one code from the server has its own answer. Other HTTP failures fall through to the
  // checks below.
  if (const auto* refused = base::As<core::HTTPFailure>(err);
      refused != nullptr && refused->Code == "client_update_required") {
    return Fail("client_update_required", "Update Tavmin to continue. Install the latest version from " +
                                              std::string(pairing::DefaultURL) + "/install, then run setup again.");
  }
  if (NetworkError(err)) return Fail("server_unreachable", kUnreachable);
  if (base::Is(err, errReplacementRelease)) return Fail("native_release_unverified", kReleaseUnverified);
  return Fail("pairing_failed", kPairingFailed);
}

// One pairing run's state and its way out.
class pairingRun {
 public:
  // Both arguments are kept as references and used again in finish, so they must outlive the run.
  pairingRun(cli& c, const base::Context& ctx) : c_(c), ctx_(ctx) {}

  // Releases the lock and the file; the service start that may follow needs both free.
  void closeRepository() {
    // A second call does nothing, which lets step 13 close the repository early and finish call
    // this again. References to the repository are invalid after the first call.
    if (!repository) return;
    repository->Close();
    repository.reset();
  }

  // Every way out passes here, in this order: the state released, the service restored when a
  // replacement did not happen, a failed first setup discarded.
  pairingOutcome finish(pairingOutcome outcome) {
    closeRepository();
    if (restore) {
      // The restart must happen even when the run was cancelled, within its own limit.
      auto [restart_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), kRestoreLimit, *c_.clock);
      const CliHooks& h = *c_.hooks;
      // The hook returns an error, so the negation means success. A missing hook counts as a
      // failed restart.
      const bool restarted = h.startAgentService && !h.startAgentService(restart_ctx, c_.state);
      // This replaces the earlier outcome, because a service left stopped is what the user has to
      // act on first.
      if (!restarted) outcome = Fail("service_failed", kRestoreFailed);
    }
    // A pairing that was saved but whose service did not start also arrives here as a failure.
    // discardFirstSetup looks at the record itself and keeps a state that is enrolled.
    if (created && !outcome.ok()) discardFirstSetup(c_.state);
    return outcome;
  }

  // Holds the state's lock while set. It is empty before step 3 and again after closeRepository.
  std::unique_ptr<agent::CoreRepository> repository;
  bool created = false;  // this run made the state directory
  bool restore = false;  // the service stopped for this run is started again on the way out

 private:
  cli& c_;
  const base::Context& ctx_;
};

}  // namespace

// An empty installed path matches nothing, not even an empty state path. The comparison is between
// cleaned texts, so two paths that meet through a link count as different.
bool sameStateDirectory(std::string_view state, std::string_view installed) {
  return !installed.empty() && CleanPath(state) == CleanPath(installed);
}

// The caller must have set c.hooks and c.clock. Without setup hooks the code is printed for a
// person at the terminal; with them the caller shows the code and the offline state. A caller that
// sets stage gets a saved pairing without a service start.
pairingOutcome pairCore(cli& c, const base::Context& ctx, std::string_view user, bool no_start,
                        core::Identity& identity, const setupHooks* hooks) {
  const CliHooks& h = *c.hooks;
  const std::string login(user);

  // 1. Only a standard login can be managed.
  auto fact = identity.Inspect(ctx, login);
  // A login that cannot be inspected gets the same answer as one that is not standard. Nothing has
  // been changed yet, so there is nothing to undo.
  if (!fact.ok() || fact->protection != core::kProtectionStandard) return Fail("protected_scope", kProtectedScope);

  pairingRun run(c, ctx);

  // 2. A first setup creates its state from the connection settings.
  if (Missing(c.state)) {
    // The settings are checked before the directory is made, so a wrong setting leaves nothing
    // behind.
    auto initial = coreConnection(c.env);
    if (!initial.ok()) return Fail("invalid_config", initial.error().Message());
    if (agent::InitializeCore(c.state, *initial)) return Fail("state_unavailable", kNewStateRequired);
    // Set only after the state was created, so finish never discards a directory this run did not
    // make.
    run.created = true;
  }

  // 3. The state under its lock; a lock held by the installed service is freed by stopping it.
  auto opened = agent::OpenCore(c.state, *c.clock);
  bool stopped = false;
  if (!opened.ok()) {
    // This answers even though the state could not be opened, so an enrolled login is refused
    // before its service is stopped. If this fails too, the state is unusable and only starting
    // over is left.
    auto allowed = agent::CoreSetupAllowed(c.state);
    if (!allowed.ok()) {
      // Starting over is offered only to a caller with setup hooks that is not staging, and only
      // if both hooks exist and the check agrees.
      if (hooks != nullptr && !hooks->stage && h.startOverAllowed && h.startOver && h.startOverAllowed(c)) {
        return run.finish(h.startOver(c, ctx, login, no_start, identity, *hooks));
      }
      return run.finish(Fail("state_unavailable", kStartOverMessage));
    }
    if (!*allowed) return run.finish(Fail("replacement_pairing_required", kReplacementRequired));
    // A caller that manages the service itself gets the refusal, since stopping it here would
    // interfere with that.
    if (hooks != nullptr && hooks->serviceManaged) return run.finish(Fail("setup_running", kHeldByAnotherProcess));
    // The installed service holds only the installed state, so stopping it could not free the lock
    // of any other directory.
    if (!sameStateDirectory(c.state, InstalledState(c))) return run.finish(Fail("state_unavailable", kCapsuleInUse));
    if (!h.stopService || h.stopService(ctx).second) return run.finish(Fail("service_stop_failed", kStopFailed));
    stopped = true;
    opened = agent::OpenCore(c.state, *c.clock);
    if (!opened.ok()) {
      // A lock that is still held gets its own answer, because the user can finish or close the
      // other setup. Other failures to open ask for a retry.
      if (base::Is(opened.error(), store::ErrLocked)) return run.finish(Fail("setup_running", kSetupRunning));
      return run.finish(Fail("state_unavailable", kStillUnavailable));
    }
  }
  // From here on the run owns the repository, so every later return through finish releases the
  // lock.
  run.repository = std::move(*opened);
  agent::CoreRepository& repository = *run.repository;

  // 4. A service stopped for a replacement that does not happen goes back to its recovery work.
  core::Capsule record = repository.Snapshot();
  // Set before the checks below, so that their refusals restart the service as well. A service
  // stopped for a record marked as removed, for example, is started again if the request is
  // declined. With neither a replacement code nor a removal, the flag stays false.
  run.restore = stopped && (core::RequiresReplacementPairing(record.recovery_code) || !record.removed_at.IsZero());

  // 5-7. (The repository is closed in step 13 or on the way out.)
  if (!record.PairingAllowed()) return run.finish(Fail("replacement_pairing_required", kReplacementRequired));
  if (core::RequiresReplacementPairing(record.recovery_code) && !sameStateDirectory(c.state, InstalledState(c))) {
    return run.finish(Fail("state_unavailable", kReplacementNeedsInstalled));
  }

  // 8. The pairing client, on a transport without a client certificate.
  auto transport = core::NewHTTP(record, false);
  if (!transport.ok()) return run.finish(Fail("invalid_config", kTrustConfig));
  // The pairer holds plain pointers to the repository, the identity and the transport, so it must
  // not be used after step 13 has closed them.
  core::Pairer pairer;
  pairer.repository = &repository;
  pairer.identity = &identity;
  pairer.transport = &*transport;
  pairer.clock = c.clock;
  pairer.Confirm = hooks != nullptr ? hooks->confirm : c.confirm_pairing;
  pairer.DisplayName = loginDisplayName;
  // The usage record of the old enrollment is preserved before its restrictions are released, and
  // an error from either step is returned to the pairer. A release without a hook counts as
  // unverified. A hint from the hook is kept for the caller to show.
  pairer.PrepareReplacement = [&](const base::Context& pctx, const core::Capsule& old) -> base::Error {
    if (base::Error err = repository.PreserveRevokedAccounting(pctx, old)) return err;
    if (!h.releaseRemovedCore) return errReplacementRelease;
    base::Result<std::string> hint = h.releaseRemovedCore(pctx, repository, c.state);
    if (!hint.ok()) return errReplacementRelease;
    if (!hint->empty()) c.setup_hints.push_back(std::move(*hint));
    return {};
  };

  // 9. A new attempt unless the stored one is this login's and still open.
  base::Error err;
  // The tests run from left to right, so the stored pairing is read only when there is one.
  if (!record.pairing || record.pairing->selection != login || core::Expired(*record.pairing, c.clock->Now())) {
    err = pairer.Select(ctx, login, HostName(), "macos", "darwin", agent::Version);
  }

  // 10. The stored response is shown again, so a repeated run shows the same code.
  std::optional<wire::PairingResponse> response;
  // If Select failed, this step and the redeem loop are both skipped. The error is kept and
  // reaches step 14 after the transport and the repository have been closed.
  if (!err) {
    auto started = pairer.Start(ctx);
    if (started.ok()) {
      response = std::move(*started);
    } else {
      err = started.error();
    }
  }

  if (response) {
    // 11.
    if (hooks != nullptr) {
      // With setup hooks the code goes to the hook alone, and nothing is printed even if the hook
      // is not set.
      if (hooks->code) hooks->code(*response);
    } else if (c.o.err) {
      (void)c.o.err->Write("The code is " + response->locator + ". Enter it in the Tavmin app on your iPhone.\n");
    }
    // 12. Until approved and stored; the approval's expiry and the caller's context end it.
    for (;;) {
      err = pairer.Redeem(ctx, c.clock->Now());
      if (!err) break;
      const bool offline = NetworkError(err);
      // Called after every failed attempt, with true or false, so a caller can take its offline
      // notice away once the server answers again. A successful attempt does not call it.
      if (hooks != nullptr && hooks->offline) hooks->offline(offline);
      // Only a missing approval and a network failure are worth another attempt. Any other error
      // ends the loop and is kept for Classify.
      if (!offline && !base::Is(err, core::ErrPairingNotApproved)) break;
      // The pause fails when the context ends. Classify then finds the context done and reports a
      // cancellation instead of the last redeem error.
      if (base::Error waited = c.clock->Sleep(ctx, kRedeemPause)) {
        err = waited;
        break;
      }
    }
  }

  // 13.
  transport->Close();
  // The lock has to be free before the service starts, because the daemon opens the same state.
  // The later call in finish finds nothing left to close.
  run.closeRepository();

  // 14.
  if (err) return run.finish(Classify(ctx, err));

  // 15.
  run.restore = false;
  if (hooks != nullptr && hooks->stage) return run.finish({});
  return run.finish(activatePairing(c, ctx, no_start, hooks));
}

// A failed start does not undo the pairing: the outcome is a failure, but its message says that
// the pairing was saved. The advice follows the cause, so service_not_installed names the install
// command and anything else names start.
pairingOutcome activatePairing(cli& c, const base::Context& ctx, bool no_start, const setupHooks* hooks) {
  if (hooks != nullptr && hooks->activating) hooks->activating();
  base::Error err = activateService(c, ctx, no_start);
  if (!err) return {};
  const std::string cause = serviceStartCause(err);
  const std::string_view command = cause == "service_not_installed" ? "install" : "start";
  return {"service_failed", "Pairing was saved. Starting the installed service failed (" + cause +
                                "). Run sudo tavmin service " + std::string(command) + "."};
}

base::Error activateService(cli& c, const base::Context& ctx, bool no_start) {
  // Counts as a success, so the caller reports a finished pairing although the service was not
  // touched.
  if (no_start) return {};
  const CliHooks& h = *c.hooks;
  // Without the hook this platform cannot start the service, which is reported as an error and not
  // passed over.
  if (!h.startAgentService) return failure::Code("unsupported_capability");
  if (base::Error err = h.startAgentService(ctx, c.state)) return err;
  // The daemon reports its engine's state itself; its answer changes nothing here.
  if (h.activateInstalledRuntime) h.activateInstalledRuntime(ctx, c.state);
  return {};
}

std::string serviceStartCause(const base::Error& err) {
  std::string cause = serviceErrorCode(err);
  // A timeout is tested first, so it wins over an exit status in the same error. For a code X and
  // an exit status of 5 the result is "X, launchctl exit status 5".
  if (base::Is(err, base::DeadlineExceeded())) {
    cause += ", launchctl timed out";
  } else if (const auto* exit = base::As<macos::LaunchctlExit>(err)) {
    cause += ", launchctl exit status " + std::to_string(exit->status());
  }
  return cause;
}

// Opens the state again, because the run has already closed it. A state that cannot be opened is
// left as it is.
void discardFirstSetup(const std::string& directory) {
  auto opened = agent::OpenCore(directory);
  if (!opened.ok()) return;
  const core::Capsule record = (*opened)->Snapshot();
  // Erased only when there is no enrollment and no redeem has been stored. Either one means the
  // pairing got further than a first request, so the state is kept for a later run.
  if (record.enrollment.enrollment_id.empty() && (!record.pairing || !record.pairing->redeem)) {
    (void)(*opened)->Erase();
    return;
  }
  (*opened)->Close();
}

// Gives the selected login, and whether an enrollment exists that does not allow a new pairing.
std::pair<std::string, bool> enrolledLogin(const cli& c) {
  if (auto opened = agent::OpenCore(c.state); opened.ok()) {
    const core::Capsule record = (*opened)->Snapshot();
    (*opened)->Close();
    return {record.selected_login, !record.enrollment.enrollment_id.empty() && !record.PairingAllowed()};
  }
  // Reached when the state cannot be opened, for example while the daemon holds its lock. The
  // login is then unknown and stays empty, but the enrollment can still be reported. If this check
  // fails as well, the answer is false.
  auto allowed = agent::CoreSetupAllowed(c.state);
  return {std::string(), allowed.ok() && !*allowed};
}

}  // namespace tavmin::cli
