/*
 * Carries out the commands that installation packages run: checking the installed state,
 * completing a macOS installation, and the MSI steps. packageCommand sends a word to its handler,
 * which parses its flags first and reports through c.o. The longest path is packageInstall: it
 * verifies the installation, records the outcome, and passes to startPackageService, which takes
 * back a prepared removal through resumePreparedEnrollment before it starts the service. Hooks
 * stand in for platform calls where they are set.
 */
#include "cli/package.h"

#include <unistd.h>

#include <array>

#include "agent/repository.h"
#include "agent/startover.h"
#include "cli/service.h"
#include "macagent/host.h"
#include "macos/launchd.h"
#include "macos/trust.h"
#include "store/store.h"
#include "windows/windows.h"

namespace tavmin::cli {

namespace {

using Args = std::vector<std::string>;

// A word added here also needs a branch in packageCommand, where a word that matches no comparison
// runs msiOpenSetup.
constexpr std::array<std::string_view, 5> kPackageWords = {"check-state", "package-install", "msi-service",
                                                          "msi-stop-session-apps", "msi-open-setup"};

constexpr std::string_view kUninstallPrepared = "uninstall_prepared";

// Empty when there is no hook or no installed directory; packageInstall refuses to go on with
// that.
std::string InstalledState(const cli& c) {
  return c.hooks != nullptr && c.hooks->installedState ? c.hooks->installedState() : std::string();
}

// Both the real and the effective user are root: only then may the marker be written, so that a
// user who merely runs the installed program cannot plant or clear it.
bool Superuser(const cli& c) {
  if (c.hooks != nullptr && c.hooks->superuser) return c.hooks->superuser();
  return ::getuid() == 0 && ::geteuid() == 0;
}

base::Error RestartSessionAgents(const cli& c, const base::Context& ctx) {
  if (c.hooks != nullptr && c.hooks->restartPackageSessionAgents) return c.hooks->restartPackageSessionAgents(ctx);
  return macos::RestartPackageSessionAgents(ctx);
}

// The order decides. A removed enrollment still has its removal to finish even if its id remains,
// and removed_at counts only once the id is empty: a record with both an id and a removal time
// gives kRun.
agent::ServiceWork WorkOf(const core::Capsule& record) {
  if (record.enrollment_removed) return agent::ServiceWork::kFinishRemoval;
  if (!record.enrollment.enrollment_id.empty()) return agent::ServiceWork::kRun;
  if (!record.removed_at.IsZero()) return agent::ServiceWork::kRemoved;
  return agent::ServiceWork::kNone;
}

}  // namespace

bool packageWord(std::string_view word) {
  for (std::string_view w : kPackageWords) {
    if (w == word) return true;
  }
  return false;
}

int packageCommand(cli& c, std::string_view word, const Args& args) {
  if (word == "check-state") return checkState(c, args);
  if (word == "package-install") return packageInstall(c, c.ctx, args);
  if (word == "msi-service") return msiService(c, c.ctx, args);
  if (word == "msi-stop-session-apps") return msiStopSessionApps(c, c.ctx, args);
  return msiOpenSetup(c, c.ctx, args);
}

base::Error privilegedInstall(const cli& c) {
  if (c.hooks != nullptr && c.hooks->privilegedInstall) return c.hooks->privilegedInstall();
  return macos::RequirePrivilegedInstall();
}

int packageInstall(cli& c, const base::Context& ctx, const Args& args) {
  bool verify = false, restart_agents = false;
  auto define = [&](FlagSet& f) {
    f.Bool("verify", &verify, "verify the installed macOS package without restarting the service");
    f.Bool("restart-session-agents", &restart_agents,
           "restart the macOS menu bar agents after package verification fails");
  };
  if (!flags(c, "debug package-install", args, false, define).ok || (verify && restart_agents)) {
    return c.o.usage(kUsagePackageInstall);
  }

  const std::string directory = InstalledState(c);
  if (directory.empty()) return c.o.fail("privileged_install_required", kPackageNotPrivileged);

  // Branches off before privilegedInstall, because the agents are restarted after a failed
  // verification and must not depend on a passing one.
  if (restart_agents) {
    if (base::Error err = RestartSessionAgents(c, ctx)) return c.o.fail(serviceErrorCode(err), kAgentsNotRestarted);
    return c.o.emit(resultCompleted());
  }

  const base::Error install_error = privilegedInstall(c);
  // Recorded before the failure is reported: the doctor shows an unverified installation until a
  // later installation verifies.
  if (Superuser(c)) {
    // The flag is true for a failed verification. If it cannot be recorded, state_unavailable is
    // reported, even when the verification failed as well.
    if (macagent::RecordMacPackageVerification(directory, !install_error.ok())) {
      return c.o.fail("state_unavailable", kVerificationNotRecorded);
    }
  }
  if (install_error) return c.o.fail("privileged_install_required", kPackageNotPrivileged);
  // Verification alone ends here, with its outcome recorded but the service left as it was.
  if (verify) return c.o.emit(resultCompleted());

  return startPackageService(c, ctx, directory, [&c, &ctx]() -> base::Error {
    if (c.hooks == nullptr || !c.hooks->installService) return base::New("service installation is unavailable");
    return c.hooks->installService(ctx, true).second;
  });
}

int startPackageService(cli& c, const base::Context& ctx, const std::string& directory,
                        const std::function<base::Error()>& start) {
  // If the work cannot be read, or is anything but kRun, there is no enrollment to resume and the
  // service is started directly.
  if (base::Result<agent::ServiceWork> work = agent::CoreServiceWork(directory);
      work.ok() && *work == agent::ServiceWork::kRun) {
    // The daemon of the installation being replaced may still hold the state; it lets go once
    // the installer has stopped it.
    auto [limited, cancel] = base::WithTimeout(ctx, kResumeLimit, *c.clock);
    base::Error err;
    for (;;) {
      err = resumePreparedEnrollment(limited, directory, *c.clock).second;
      // Only a held lock is worth another attempt; success or a different error leaves at once.
      // When the limit passes with the lock still held, err keeps ErrLocked and the service is not
      // started.
      if (!base::Is(err, store::ErrLocked) || limited.Done()) break;
      // Its end is the deadline's; one more attempt follows either way.
      (void)c.clock->Sleep(limited, kResumeRetry);
    }
    if (err) return c.o.fail("state_unavailable", kPairingNotResumed);
  }
  if (start()) return c.o.fail("service_failed", kServiceNotStarted);
  return c.o.emit(resultCompleted());
}

// Opens the state, takes back a prepared cleanup if the enrollment is still in use, and returns
// the work found. A failed open gives kNone with the error, so callers must look at the error
// before the work.
std::pair<agent::ServiceWork, base::Error> resumePreparedEnrollment(const base::Context& ctx,
                                                                    const std::string& directory,
                                                                    base::Clock& clock) {
  base::Result<std::unique_ptr<agent::CoreRepository>> opened = agent::OpenCore(directory, clock);
  if (!opened.ok()) return {agent::ServiceWork::kNone, opened.error()};
  agent::CoreRepository& repo = **opened;
  const core::Capsule record = repo.Snapshot();
  const agent::ServiceWork work = WorkOf(record);
  base::Error err;
  // Commits only when there is something to undo, so a repeated installation finds the flag
  // cleared and writes nothing.
  if (work == agent::ServiceWork::kRun && record.cleanup_prepared) {
    err = repo.Commit(ctx, [](core::Capsule& next) {
      next.cleanup_prepared = false;
      // Clears only the code that belongs to the prepared uninstall; a different recovery code
      // stays.
      if (next.recovery_code == kUninstallPrepared) next.recovery_code.clear();
      return base::Error();
    });
  }
  // Closed after a failed commit too, and before the caller starts the service, so that this
  // process no longer holds the state by then.
  repo.Close();
  return {work, err};
}

int checkState(cli& c, const Args& args) {
  if (!flags(c, "debug check-state", args, false).ok) return c.o.usage(kUsageCheckState);
  // The installed state only: a script asks about the installation, never about TAVMIN_STATE_DIR.
  if (agent::StateUnavailable(InstalledState(c))) return c.o.fail("state_unavailable", kStartOverMessage);
  return c.o.emit(resultCompleted());
}

int msiService(cli& c, const base::Context&, const Args& args) {
  bool rollback = false, fresh_install = false;
  auto define = [&](FlagSet& f) {
    f.Bool("rollback", &rollback, "stop the service during MSI rollback");
    f.Bool("fresh-install", &fresh_install, "resume a retained enrollment after MSI removal");
  };
  (void)flags(c, "debug msi-service", args, false, define);
  return c.o.usage(kUsageMsiService);
}

int msiStopSessionApps(cli& c, const base::Context& ctx, const Args& args) {
  if (!flags(c, "debug msi-stop-session-apps", args, false).ok) return c.o.usage(kUsageMsiStopSessionApps);
  if (windows::StopSessionApps(ctx)) {
    return c.o.fail("session_app_stop_failed",
                    "Cannot access the installed Windows layout to stop Tavmin's session apps.");
  }
  return c.o.emit(resultCompleted());
}

int msiOpenSetup(cli& c, const base::Context&, const Args& args) {
  bool setup_needed = false;
  auto define = [&](FlagSet& f) {
    f.Bool("setup-needed", &setup_needed, "open only when this computer is not set up or its state is unreadable");
  };
  if (!flags(c, "debug msi-open-setup", args, false, define).ok) return c.o.usage(kUsageMsiOpenSetup);
  // Checked after the flags, so wrong arguments give the usage error under any account.
  if (!windows::IsLocalSystem()) {
    return c.o.fail("local_system_required", "Opening Set up Tavmin for the console user requires LocalSystem.");
  }
  return c.o.fail("unsupported_capability", "tavmin debug msi-open-setup is not available in this build.");
}

}  // namespace tavmin::cli
