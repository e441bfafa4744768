/*
 * Runs each service word through its hook in c.hooks and ends in a single emitted result, whose
 * exit code it returns. A missing hook is noticed before anything is announced or changed. The
 * words other than status meet again at the end, where the error of the outcome picks between a
 * failed result and the prepared one; the report goes out either way. The announcement of a stop
 * and the check before an uninstall must stay ahead of their hook calls.
 */
#include "cli/service.h"

#include <functional>
#include <utility>

#include "failure/failure.h"
#include "localcontrol/client.h"
#include "macos/launchd.h"
#include "macos/trust.h"

namespace tavmin::cli {

namespace {

// Names logs and run too, though serviceOperation has no branch for them.
constexpr std::string_view kUsageService = "tavmin service install|start|stop|restart|status|logs [-f]|uninstall|run";

using Outcome = std::pair<macos::ServiceReport, base::Error>;

int unsupported(cli& c, std::string_view word) {
  return c.o.fail("unsupported_capability", "tavmin service " + std::string(word) + " is not available in this build.");
}

}  // namespace

std::string serviceErrorCode(const base::Error& err) {
  // Searched through the whole chain before the first code is taken: a bootout error that wraps
  // ErrPrivileged must tell the user about rights, not about the bootout.
  if (failure::Is(err, macos::ErrPrivileged)) return "privileged_install_required";
  const failure::Code code = failure::Of(err);
  return code.empty() ? "service_failed" : code.text();
}

bool operatorStopRecorded(const base::Error& err, const localcontrol::Response& response) {
  // Nobody listening means nothing runs that could fall silent.
  if (err) return failure::Is(err, localcontrol::ErrUnavailable);
  return response.status == localcontrol::kCompleted || response.code == localcontrol::kUnsupportedCapability;
}

bool announceOperatorStop(const base::Context& ctx, std::string_view directory) {
  if (directory.empty()) return true;
  const base::Result<localcontrol::Response> response = localcontrol::Call(ctx, directory, localcontrol::kOperatorStop);
  if (!response.ok()) return operatorStopRecorded(response.error(), {});
  return operatorStopRecorded({}, *response);
}

bool cleanupVerified(cli& c, const base::Context& ctx) {
  c.state = c.Env("TAVMIN_STATE_DIR");
  if (c.state.empty()) c.state = installedStateDirectory();
  // Without a hook nothing can be verified, which counts as not released, so the uninstall is
  // refused.
  if (c.state.empty() || !c.hooks->coreNativeCleanupVerified) return false;
  return c.hooks->coreNativeCleanupVerified(ctx, c.state);
}

int serviceOperation(cli& c, std::string_view word) {
  const CliHooks& h = *c.hooks;
  const base::Context& ctx = c.ctx;

  if (word == "status") {
    if (h.statusAllowed && !h.statusAllowed()) return c.o.fail("administrator_required", kStatusNeedsAdministrator);
    if (!h.serviceStatus) return unsupported(c, word);
    return c.o.emit({.status = std::string(kUnchanged), .service = h.serviceStatus(ctx)});
  }

  // What a success reports beside the report: "stop" may carry the unrecorded stop.
  result done{.status = std::string(kCompleted)};
  Outcome outcome;
  if (word == "stop") {
    if (!h.stopService) return unsupported(c, word);
    // Announced whatever the caller's rights: a stop refused for lack of them leaves no trace of it.
    const std::string directory = h.operatorStopDirectory ? h.operatorStopDirectory() : std::string();
    if (!announceOperatorStop(ctx, directory)) {
      done.code = "stop_not_recorded";
      done.message = std::string(kStopNotRecorded);
    }
    outcome = h.stopService(ctx);
  } else if (word == "start") {
    if (!h.startService) return unsupported(c, word);
    outcome = h.startService(ctx);
    // The daemon reports its runtime's state itself; whether it started is not this command's result.
    if (!outcome.second && h.activateInstalledRuntime) h.activateInstalledRuntime(ctx, installedStateDirectory());
  } else if (word == "install" || word == "restart") {
    if (!h.installService) return unsupported(c, word);
    const bool restart = word == "restart";
    outcome = h.installService(ctx, restart);
    // Only a plain install can be unchanged; a restart is completed even when it rewrote no
    // definition.
    if (!restart && outcome.first.rewritten.empty()) done.status = std::string(kUnchanged);
  } else if (word == "uninstall") {
    if (!h.uninstallService) return unsupported(c, word);
    // Comes after the hook check, so a build without the operation says so instead of asking for a
    // cleanup.
    if (!cleanupVerified(c, ctx)) return c.o.fail("cleanup_pending", kCleanupPending);
    outcome = h.uninstallService(ctx);
  } else {
    return c.o.usage(kUsageService);
  }

  auto& [report, err] = outcome;
  // A failure builds its own result and drops done, and with it a "stop_not_recorded" set earlier:
  // that note describes a stop that did take place.
  if (err) {
    return c.o.emit({.status = std::string(kFailed),
                     .code = serviceErrorCode(err),
                     .message = "Run as root from the signed installation (sudo tavmin service " + std::string(word) + ").",
                     .service = std::move(report)});
  }
  done.service = std::move(report);
  return c.o.emit(done);
}

}  // namespace tavmin::cli
