/*
 * Checks the launcher both as a child process and by direct calls. Two tests install the launcher
 * binary in a fake root, run it with a chosen environment and judge it by its exit status, its
 * stderr and the record file that the stub application leaves beside itself. One of them also
 * calls Launch in this process with a counting alert. The last test shows the alert on a simulated
 * desktop, with a second thread acting as the user.
 */
#include "uninstaller/launcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/desk_script.h"
#include "testing/fake_root.h"

namespace tavmin::uninstaller {
namespace {

namespace dk = sim::deskshell;

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Only descriptor 2 is set up as a pipe, so outcome.err holds what the launcher wrote there. A run
// that fails marks the test as failed and hands back an empty Outcome.
sim::Outcome runLauncher(const testing::FakeRoot& root, const std::vector<std::string>& env) {
  sim::Command command;
  command.path = root.Path(sim::kUninstallerExecutable);
  command.env = env;
  command.fds[2] = sim::Descriptor::Pipe();
  base::Result<sim::Outcome> outcome = sim::Run(base::Context::Background(), command);
  EXPECT_TRUE(outcome.ok()) << outcome.error().Message();
  return outcome.ok() ? *outcome : sim::Outcome{};
}

TEST(Launcher, BecomesTheInstalledApplicationInItsUninstallMode) {
  testing::FakeRoot root;
  root.Install(TAVMIN_UNINSTALLER, sim::kUninstallerExecutable, 0755);
  root.Install(TAVMIN_UNINSTALLER_STUB, sim::kInstalledHelper, 0755);
  const std::vector<std::string> env = {"HOME=/Users/tvmtest1", "LANG=de_CH.UTF-8", "TAVMIN_PROBE=a b=c", "EMPTY="};
  sim::Outcome outcome = runLauncher(root, env);
  EXPECT_TRUE(outcome.status.Success());
  EXPECT_EQ(outcome.err, "");

  const std::string app = root.Path(sim::kInstalledHelper);
  // The empty string is the blank line the stub writes between arguments and environment.
  // Comparing the whole file also catches a variable that was added, dropped or moved.
  std::vector<std::string> expected = {app, "uninstall", ""};
  expected.insert(expected.end(), env.begin(), env.end());
  EXPECT_EQ(lines(app + ".record"), expected);
}

TEST(Launcher, WithoutTheApplicationItSaysSoAndEndsWithOne) {
  testing::FakeRoot root;
  root.Install(TAVMIN_UNINSTALLER, sim::kUninstallerExecutable, 0755);
  sim::Outcome outcome = runLauncher(root, {"HOME=/Users/tvmtest1"});
  EXPECT_EQ(outcome.status, (sim::ExitStatus{false, 1}));
  EXPECT_EQ(outcome.err,
            "Tavmin couldn’t open its uninstaller\nIf Tavmin is still installed, reinstall it and try again.\n");

  // Not executable counts as missing.
  root.Install(TAVMIN_UNINSTALLER_STUB, sim::kInstalledHelper, 0644);
  EXPECT_EQ(runLauncher(root, {}).status, (sim::ExitStatus{false, 1}));
  EXPECT_FALSE(std::ifstream(root.Path(sim::kInstalledHelper) + ".record").good());

  int alerts = 0;
  // This runs in the test process, which a successful exec would have replaced, so getting a value
  // back shows that the exec failed.
  EXPECT_EQ(Launch([&] { ++alerts; }), 1);
  EXPECT_EQ(alerts, 1);
}

TEST(Launcher, TheAlertComesToTheFrontAndEndsWhenClosed) {
  dk::Platform platform;
  std::optional<dk::PendingDialog> shown;
  // showLaunchFailed holds the calling thread until the alert is closed, so the user needs a
  // thread of its own; shown is read here only after the join.
  std::thread user([&] {
    testing::DeskScript ds(platform);
    ASSERT_TRUE(ds.WaitFor([&] {
      shown = ds.Dialog();
      return shown.has_value();
    }));
    ASSERT_FALSE(ds.PressReturn(shown->id));
  });
  EXPECT_FALSE(showLaunchFailed(platform));
  user.join();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(platform.Policy(), dk::ActivationPolicy::kRegular);
  EXPECT_EQ(shown->parent, 0u);
  EXPECT_EQ(shown->options.kind, "warning");
  EXPECT_EQ(shown->options.message, "Tavmin couldn’t open its uninstaller");
  EXPECT_EQ(shown->options.detail, "If Tavmin is still installed, reinstall it and try again.");
  EXPECT_TRUE(shown->options.buttons.empty());
}

}  // namespace
}  // namespace tavmin::uninstaller
