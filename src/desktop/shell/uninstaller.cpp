/*
 * Runs the uninstall action as one complete application run. The platform's ready callback starts
 * a single task, which takes the user through the dialogs and then quits the platform, so that Run
 * returns on the calling thread. The task borrows locals of this function by reference and is
 * therefore joined before the function returns.
 */
#include "desktop/shell/uninstaller.h"

#include <memory>
#include <string>
#include <utility>

#include "base/tasks.h"
#include "desktop/firstrun/elevate.h"
#include "desktop/shell/device_action.h"
#include "desktop/shell/native.h"

namespace tavmin::desktop::shell {

namespace dk = sim::deskshell;

base::Error RunUninstaller(dk::Platform& platform, std::string_view version, uninstallerOptions options) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform.SetName(std::string(kUninstallerName));
  platform.SetVersion(std::string(version));
  platform.SetActivationPolicy(dk::ActivationPolicy::kRegular);

  deviceActions actions;
  actions.uninstall = options.uninstall ? std::move(options.uninstall) : [](const base::Context& c, bool erase) {
    return firstrun::ElevateUninstall(c, erase);
  };
  MessageOperation message = [&platform, ctx = ctx](const std::shared_ptr<dk::Window>& parent,
                                                    const MessageOptions& opts) {
    return showNativeMessage(platform, ctx, parent, opts);
  };
  deviceActionUI ui(std::move(actions), std::move(message),
                    options.removed ? std::move(options.removed) : deviceAlreadyRemoved,
                    options.clock ? *options.clock : base::SystemClock());

  base::TaskGroup group(ctx);
  // The dialogs run in a task of their own, so the ready callback does not wait for the user's
  // answers.
  platform.OnReady([&] {
    group.Go([&](const base::Context& task) {
      base::Result<std::string> outcome = ui.run(task, nullptr, kUninstallAction);
      // Once Run has returned and the context is cancelled, no further dialog is opened.
      if (!task.Done()) {
        // The outcome the action could not show, or the failure that kept it from running.
        std::string again = outcome.ok() ? *outcome : std::string("uninstall-failed");
        if (!again.empty()) static_cast<void>(ui.show(nullptr, again));
      }
      platform.Quit();
      // A failing task would end the group, and with it the dialogs still to come.
      return base::Error();
    });
  });
  base::Error err = platform.Run();
  // Cancel before Wait: if Run returned early, the task may still be waiting on a dialog, and Wait
  // would wait with it.
  cancel();
  static_cast<void>(group.Wait());
  return err;
}

}  // namespace tavmin::desktop::shell
