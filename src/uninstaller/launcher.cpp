/*
 * Replaces this process with the installed helper in uninstall mode and alerts the user when that
 * fails. A successful execve does not return, so in Launch the alert and the exit code 1 are
 * reached only on failure. showLaunchFailed runs the shell's main loop for a single warning and
 * ends it once the wait for the answer is over.
 */
#include "uninstaller/launcher.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "sim/root.h"

extern char** environ;

namespace tavmin::uninstaller {

namespace dk = sim::deskshell;

base::Error execUninstallMode() {
  const std::string path = sim::Path(sim::kInstalledHelper);
  std::string mode = "uninstall";
  std::string self = path;
  char* argv[] = {self.data(), mode.data(), nullptr};
  ::execve(path.c_str(), argv, environ);
  return base::New("cannot start " + path + ": " + std::to_string(errno));
}

dk::MessageOptions launchFailedAlert() {
  dk::MessageOptions options;
  options.kind = "warning";
  options.message = std::string(kLaunchFailedMessage);
  options.detail = std::string(kLaunchFailedDetail);
  return options;
}

base::Error showLaunchFailed(dk::Platform& platform) {
  platform.SetActivationPolicy(dk::ActivationPolicy::kRegular);
  // The shell's dialogs answer on the main loop, so the wait for this one stands beside it.
  std::jthread closer;
  platform.OnReady([&platform, &closer] {
    dk::DialogFuture answer = platform.ShowMessage(nullptr, launchFailedAlert());
    closer = std::jthread([&platform, answer] {
      static_cast<void>(answer.Wait(base::Context::Background()));
      platform.Quit();
    });
  });
  base::Error err = platform.Run();
  // The thread is not joinable if Run returned before the callback started it; otherwise it must
  // finish with platform before the caller goes on.
  if (closer.joinable()) closer.join();
  return err;
}

int Launch(const std::function<void()>& alert) {
  static_cast<void>(execUninstallMode());
  alert();
  return 1;
}

}  // namespace tavmin::uninstaller
