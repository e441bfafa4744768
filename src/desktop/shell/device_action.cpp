/*
 * Carries a request for a computer-level action from a page's body to an outcome. The route
 * decodes the body, opens the settings itself and hands filter activation and sign-out to reply,
 * which turns the result of run into an HTTP status. run refuses a second action at once, asks for
 * confirmation, performs the action under a time limit and shows the outcome through show. Dialogs
 * are named by keys that messageOptionsForOS turns into text. Where both locks are held,
 * operation_ is taken before dialog_.
 */
#include "desktop/shell/device_action.h"

#include <utility>

#include "desktop/firstrun/elevate.h"
#include "desktop/firstrun/window.h"
#include "desktop/shell/pairing_state.h"
#include "failure/failure.h"
#include "macos/network_filter.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::desktop::shell {

namespace dk = sim::deskshell;

base::Error activateNetworkFilter(const base::Context& ctx) {
  sim::Command command;
  command.path = sim::Path(sim::kApplicationsExecutable);
  command.args = {"network-activate"};
  command.on_deadline = sim::DeadlineAction::kKill;
  base::Result<sim::Outcome> outcome = sim::Run(ctx, command);
  // An error from Run is passed on, and a child that ended without success gets its own text. run
  // looks only at ok(), so both become "filter-failed".
  if (!outcome.ok()) return outcome.error();
  if (!outcome->status.Success()) return base::New("network-activate did not succeed");
  return {};
}

// platform is captured by reference and must outlive the returned actions. An empty function is
// how an action is withheld: run and the route test for it before calling.
deviceActions nativeDeviceActions(dk::Platform& platform) {
  deviceActions actions;
  actions.uninstall = [](const base::Context& ctx, bool erase) { return firstrun::ElevateUninstall(ctx, erase); };
  // Checked once, when the actions are built; a later change to the extension shows only after
  // building them again.
  if (macos::NetworkFilterAvailable()) {
    actions.activateFilter = activateNetworkFilter;
    actions.openSettings = [&platform](std::string_view address) { return platform.OpenExternal(address); };
  }
  return actions;
}

bool deviceAlreadyRemoved(const base::Context& ctx) {
  return !pairingStateWithin(ctx, std::chrono::seconds(1)).removed_at.IsZero();
}

std::string uninstallOutcomeKey(const base::Error& result) {
  if (result.ok()) return "uninstall-completed";
  // The first matching row wins, so the order decides for a result that matches several codes.
  static const std::pair<const failure::Code*, std::string_view> table[] = {
      {&firstrun::ErrUninstallFilterKeptPromptOpen, "uninstall-filter-kept-prompt-open"},
      {&firstrun::ErrUninstallPromptOpen, "uninstall-change-pending"},
      {&firstrun::ErrApprovalExpired, "uninstall-approval-expired"},
      {&firstrun::ErrAdministratorRequired, "uninstall-not-administrator"},
      {&firstrun::ErrUninstallFilterKept, "uninstall-filter-kept"},
      {&firstrun::ErrUninstallDataKept, "uninstall-data-kept"},
      {&firstrun::ErrAuthorizationCancelled, "uninstall-cancelled"},
  };
  for (const auto& [code, key] : table) {
    if (failure::Is(result, *code)) return std::string(key);
  }
  return "uninstall-failed";
}

std::string deviceOutcomeRecord(std::string_view key) {
  MessageOptions options = messageOptionsForOS(key);
  std::string out = "{\"detail\":";
  strictjson::AppendString(out, options.detail);
  out += ",\"heading\":";
  strictjson::AppendString(out, options.message);
  out += "}\n";
  return out;
}

base::Result<std::string> decodeDeviceAction(std::string_view body) {
  static const base::Error invalid = base::New("Invalid action");
  // Tested before parsing, so an oversized body never reaches the decoder: 64 bytes pass, 65 are
  // refused.
  if (body.size() > kDeviceActionBodyLimit) return invalid;
  base::Result<strictjson::Value> value = strictjson::Decode(body);
  // The size test must come before front(), which needs at least one member.
  if (!value.ok() || !value->is_object() || value->object().size() != 1) return invalid;
  const auto& [name, action] = value->object().front();
  if (name != "action" || !action.is_string()) return invalid;
  // An unknown name is no error here; the route answers it with 501.
  return action.text();
}

// message and removed may be empty: without message each dialog fails as unavailable, and without
// removed the computer counts as not removed.
deviceActionUI::deviceActionUI(deviceActions actions, MessageOperation message,
                               std::function<bool(const base::Context&)> removed, base::Clock& clock)
    : actions_(std::move(actions)), message_(std::move(message)), removed_(std::move(removed)), clock_(clock) {}

base::Result<nativeAnswer> deviceActionUI::show(const std::shared_ptr<dk::Window>& window, std::string_view key) {
  if (!message_) return errDeviceDialogUnavailable();
  std::lock_guard lock(dialog_);
  std::shared_ptr<dk::Window> parent = window;
  // Tested after the lock is taken, because the window may be destroyed while another dialog is
  // up. message_ runs with the lock held, so it must not call show on this object.
  if (parent && parent->IsDestroyed()) parent.reset();
  return message_(parent, messageOptionsForOS(key));
}

base::Result<std::string> deviceActionUI::run(const base::Context& ctx, const std::shared_ptr<dk::Window>& window,
                                              std::string_view action) {
  bool available = (action == kUninstallAction && actions_.uninstall) ||
                   (action == kActivateFilterAction && actions_.activateFilter) ||
                   (action == kSignOutAction && actions_.signOut);
  if (!available) return errDeviceActionUnavailable();
  // Held until run returns, so the outcome dialog also keeps a second action out.
  std::unique_lock lock(operation_, std::try_to_lock);
  if (!lock.owns_lock()) return errDeviceActionBusy();

  bool removed = false;
  std::string confirmation;
  if (action == kUninstallAction) {
    removed = removed_ && removed_(ctx);
    confirmation = removed ? "uninstall-removed" : "uninstall";
  } else if (action == kActivateFilterAction) {
    confirmation = "enable-filter";
  } else {
    // No confirmation of this platform's is defined for signing out, and the action is never offered.
    return errDeviceActionUnavailable();
  }
  base::Result<nativeAnswer> answer = show(window, confirmation);
  if (!answer.ok()) return answer.error();
  // Button 0 confirms. Any other answer ends here with an empty key, which reply turns into 204.
  if (answer->button != 0) return std::string();
  // The dialog can stay up for long, so an owner that ended meanwhile stops the action before it
  // starts.
  if (base::Error err = ctx.Err(); !err.ok()) return err;

  // The limit starts after the confirmation, so the time spent answering doesn't count.
  auto [action_ctx, cancel] = base::WithTimeout(ctx, kDeviceActionLimit, clock_);
  std::string outcome;
  if (action == kUninstallAction) {
    // The checkbox counts only while the computer isn't removed yet; afterwards erase is false
    // whatever was ticked.
    outcome = uninstallOutcomeKey(actions_.uninstall(action_ctx, removed ? false : answer->checked));
  } else {
    outcome = actions_.activateFilter(action_ctx).ok() ? "filter-completed" : "filter-failed";
  }
  cancel();
  // This is the owner's ctx and not action_ctx, so an action stopped by its time limit still gets
  // its outcome dialog.
  if (!ctx.Err().ok()) return outcome;
  if (!show(window, outcome).ok()) return outcome;
  return std::string();
}

dk::Response deviceActionUI::reply(const base::Context& ctx, const dk::Request& request, std::string_view action) {
  base::Result<std::string> outcome = run(ctx, request.window, action);
  if (!outcome.ok()) {
    if (base::Is(outcome.error(), errDeviceActionUnavailable()))
      return dk::TextError(501, "Action unavailable on this computer");
    if (base::Is(outcome.error(), errDeviceActionBusy())) return dk::TextError(429, "Another action is in progress");
    return dk::TextError(503, "Action dialog unavailable");
  }
  dk::Response response;
  if (outcome->empty()) {
    response.status = 204;
    return response;
  }
  response.status = 200;
  response.SetHeader("Content-Type", "application/json");
  response.body = deviceOutcomeRecord(*outcome);
  return response;
}

// ui is captured by reference and must outlive the handler.
dk::Handler openDeviceActionRoute(deviceActionUI& ui, base::Context owner) {
  return [&ui, owner = std::move(owner)](const dk::Request& request) {
    std::optional<std::string> type = request.Header("Content-Type");
    // Compared whole, so "application/json; charset=utf-8" is refused too.
    if (!type || *type != "application/json") return dk::TextError(415, "Send JSON");
    base::Result<std::string> action = decodeDeviceAction(request.body);
    if (!action.ok()) return dk::TextError(400, "Invalid action");
    // Opening the settings takes neither lock, so it works while another action is running.
    if (*action == kOpenSettingsAction) {
      if (!ui.actions().openSettings) return dk::TextError(501, "Action unavailable on this computer");
      if (!ui.actions().openSettings(kNetworkExtensionSettings).ok())
        return dk::TextError(503, "System Settings unavailable");
      dk::Response response;
      response.status = 204;
      return response;
    }
    // Uninstalling isn't offered to pages: it falls through to 501 even when actions_.uninstall is
    // set, and is reached by calling run or reply directly.
    if (*action == kActivateFilterAction || *action == kSignOutAction) return ui.reply(owner, request, *action);
    return dk::TextError(501, "Action unavailable on this computer");
  };
}

}  // namespace tavmin::desktop::shell
