#pragma once
// The computer-level actions that pages and windows offer (uninstalling, turning on website
// filtering, opening the network-extension settings): a confirmation dialog, the action under a
// time limit, and an outcome dialog, or the outcome handed back to the page when no dialog could be
// shown. One action runs at a time per holder; its dialogs are serialised with every other dialog
// of the owner.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/shell/native.h"
#include "sim/deskshell/platform.h"

namespace tavmin::desktop::shell {

inline const base::Error& errDeviceActionUnavailable() {
  static const base::Error e = base::New("device action unavailable");
  return e;
}
inline const base::Error& errDeviceActionBusy() {
  static const base::Error e = base::New("another device action is in progress");
  return e;
}
inline const base::Error& errDeviceDialogUnavailable() {
  static const base::Error e = base::New("device action dialog unavailable");
  return e;
}

// Action names used by pages and owners.
inline constexpr std::string_view kUninstallAction = "uninstall";
inline constexpr std::string_view kActivateFilterAction = "activatefilter";
inline constexpr std::string_view kOpenSettingsAction = "opensettings";
inline constexpr std::string_view kSignOutAction = "signout";

inline constexpr std::string_view kNetworkExtensionSettings =
    "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
    "com.apple.system_extension.network_extension.extension-point";

// A hanging action is ended after this long.
inline constexpr base::nanoseconds kDeviceActionLimit = std::chrono::seconds(960);
// The route's body is read through this many bytes.
inline constexpr size_t kDeviceActionBodyLimit = 64;

// The operations of this platform; an empty one is absent.
struct deviceActions {
  std::function<base::Error(const base::Context&, bool erase_data)> uninstall;
  std::function<base::Error(const base::Context&)> activateFilter;
  std::function<base::Error(std::string_view address)> openSettings;
  std::function<base::Error(const base::Context&)> signOut;
};

// Runs the installed application's "network-activate" role and waits for it; only exit 0 is
// success, and the child is killed when ctx ends.
base::Error activateNetworkFilter(const base::Context& ctx);

// uninstall always (ElevateUninstall); activateFilter and openSettings only when the network
// extension's executable is trusted; signOut never.
deviceActions nativeDeviceActions(sim::deskshell::Platform& platform);

// True when the pairing state, asked with a limit of 1 second, carries a removal instant.
bool deviceAlreadyRemoved(const base::Context& ctx);

// The outcome dialog for the uninstall operation's result, checked in the table's order.
std::string uninstallOutcomeKey(const base::Error& result);

// {"detail","heading"} of the dialog named key, and a line end.
std::string deviceOutcomeRecord(std::string_view key);

// The action named by the route's body: an object with exactly the text member "action".
base::Result<std::string> decodeDeviceAction(std::string_view body);

using MessageOperation = std::function<base::Result<nativeAnswer>(
    const std::shared_ptr<sim::deskshell::Window>& parent, const MessageOptions& options)>;

class deviceActionUI {
 public:
  deviceActionUI(deviceActions actions, MessageOperation message, std::function<bool(const base::Context&)> removed,
                 base::Clock& clock = base::SystemClock());

  // Waits for the dialog lock and holds it while the dialog is up.
  base::Result<nativeAnswer> show(const std::shared_ptr<sim::deskshell::Window>& window, std::string_view key);
  // The outcome key when the outcome dialog could not be shown, else empty.
  base::Result<std::string> run(const base::Context& ctx, const std::shared_ptr<sim::deskshell::Window>& window,
                                std::string_view action);
  // Answers a page's request for action, run under the owner's long-lived ctx.
  sim::deskshell::Response reply(const base::Context& ctx, const sim::deskshell::Request& request,
                                 std::string_view action);

  const deviceActions& actions() const { return actions_; }

 private:
  deviceActions actions_;
  MessageOperation message_;
  std::function<bool(const base::Context&)> removed_;
  base::Clock& clock_;
  std::mutex operation_;
  std::mutex dialog_;
};

// The "/api/session/open-device-action" handler over ui, running actions under owner.
sim::deskshell::Handler openDeviceActionRoute(deviceActionUI& ui, base::Context owner);

}  // namespace tavmin::desktop::shell
