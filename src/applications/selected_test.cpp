/*
 * Exercises SelectedNative from reading the frontmost application to closing it. Most tests follow
 * one path: build a bundle under the fake root, start a sleeper from its executable, write the
 * window list so that its pid is in front, call Foreground, then hand the resulting App to Quit.
 * selectedHooks() is state shared by the whole process, so the fixture saves it and puts it back
 * around each test. Refusals are told apart by message: application_process_protected or
 * application_observation_unavailable.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "applications/applications.h"
#include "testing/app_bundles.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::applications {
namespace {

using testing::FakeRoot;

constexpr const char* kGUID = "2E9C1E6B-6C3A-4C1D-9D3E-1A2B3C4D5E6F";

// An ordinary account with no privilege flag set. Tests that need an administrator or a system
// account take this value and change one field.
macos::Identity Managed(uint32_t uid) { return macos::Identity{kGUID, uid, "tvmtest1", false, false}; }

// The list opens with pid 1 at layer 25, so a reader that simply took the first entry would pick
// the wrong process. With the default layer the given pid is the only entry at layer 0; any other
// value leaves none there.
void Front(const FakeRoot& root, pid_t pid, int layer = 0) {
  testing::WriteFileOrDie(root.Path("/private/var/db/sim/windows.json"),
                          R"([{"pid":1,"layer":25},{"pid":)" + std::to_string(pid) + R"(,"layer":)" +
                              std::to_string(layer) + "}]");
}

// Root, the test account 4501 and a fake root with the stand-in kill; the account's inspection
// answers the bound identity unless a test says otherwise.
class Selected : public ::testing::Test {
 protected:
  // The skips come before root_ is filled and the hooks are saved, which is the state TearDown has
  // to recognise.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    uid_ = testing::TestAccount("tvmtest1");
    other_ = testing::TestAccount("tvmtest2");
    if (!uid_ || !other_) GTEST_SKIP() << "needs the test accounts";
    root_.emplace();
    root_->InstallTool("kill");
    root_->ShareToolTrace("kill", *uid_);
    saved_ = selectedHooks();
    inspected_ = Managed(*uid_);
    // The lambda reads inspected_ when it is called, not when it is installed, so a test can
    // change the account after SelectedNative has been built.
    selectedHooks().inspect = [this](const base::Context&, std::string_view) -> base::Result<macos::Inspection> {
      macos::Inspection i;
      i.status = "ok";
      i.account = inspected_;
      return i;
    };
  }
  void TearDown() override {
    // TearDown runs even after a skip in SetUp. An empty root_ then means saved_ was never filled,
    // and restoring it would overwrite the real hooks. After a full SetUp the restore also drops
    // the lambda that points at this fixture.
    if (root_) selectedHooks() = saved_;
  }

  std::optional<uid_t> uid_, other_;
  std::optional<FakeRoot> root_;
  SelectedHooks saved_;
  macos::Identity inspected_;
};

// Covers the whole path with one live process: read it, refuse two altered records, close it, then
// refuse the same record once the process has gone.
TEST_F(Selected, ReadsTheSafeFrontmostApplicationAndClosesItAsTheUser) {
  const std::string exe = testing::MakeBundle(*root_, "/Applications/Foo.app", "com.example.foo", "Foo");
  sim::Subprocess child = testing::StartSleeper(exe, *uid_);
  Front(*root_, child.pid());
  SelectedNative native(Managed(*uid_));
  auto app = native.Foreground(base::Context::Background());
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ(app->Platform, "macos");
  EXPECT_EQ(app->ID, "com.example.foo");
  EXPECT_EQ(app->Name, "Foo");
  EXPECT_EQ(app->PID, child.pid());
  EXPECT_TRUE(app->Safe);
  EXPECT_FALSE(app->Eligible);
  // Only the shape of the token is checked, as its value differs from launch to launch.
  ASSERT_NE(app->Token.find(':'), std::string::npos);

  // Another launch token, or another identifier, is not the application that was seen.
  App stale = *app;
  // Has the same shape as a real token, so the refusal rests on the value and not on a parsing
  // failure.
  stale.Token = "1:2";
  EXPECT_EQ(native.Quit(base::Context::Background(), stale, false).Message(), "application_process_protected");
  App renamed = *app;
  renamed.ID = "com.example.bar";
  EXPECT_EQ(native.Quit(base::Context::Background(), renamed, false).Message(), "application_process_protected");
  // An empty trace shows that both refusals came before the kill tool was started.
  EXPECT_EQ(root_->ToolCalls("kill"), "");

  // A returned Error tests true when it holds a failure, so ASSERT_FALSE here means the close
  // succeeded.
  ASSERT_FALSE(native.Quit(base::Context::Background(), *app, false));
  // Waiting also reaps the child, so the later Quit cannot find its pid as a leftover process.
  auto ended = child.Wait(base::Context::Background());
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->status, (sim::ExitStatus{true, SIGTERM}));
  const std::string calls = root_->ToolCalls("kill");
  // The trace must show the signal option, the child's own pid and the account's uid, which proves
  // the tool did not run as root although the test does.
  EXPECT_NE(calls.find(R"("argv":["-TERM",")" + std::to_string(child.pid()) + R"("],"uid":4501)"), std::string::npos)
      << calls;
  // Gone: the kill finds no matching process and sends nothing.
  EXPECT_EQ(native.Quit(base::Context::Background(), *app, true).Message(), "application_process_protected");
  // The trace equals the earlier copy, so not even a failed second run was added.
  EXPECT_EQ(root_->ToolCalls("kill"), calls);
}

// The last argument of Quit picks the signal: true sends KILL, where the previous test passed
// false and saw SIGTERM.
TEST_F(Selected, TheKillSignal) {
  const std::string exe = testing::MakeBundle(*root_, "/Applications/Foo.app", "com.example.foo", "Foo");
  sim::Subprocess child = testing::StartSleeper(exe, *uid_);
  Front(*root_, child.pid());
  SelectedNative native(Managed(*uid_));
  auto app = native.Foreground(base::Context::Background());
  ASSERT_TRUE(app.ok());
  ASSERT_FALSE(native.Quit(base::Context::Background(), *app, true));
  auto ended = child.Wait(base::Context::Background());
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->status, (sim::ExitStatus{true, SIGKILL}));
}

// Each row breaks one condition for a readable application, and both Foreground and Quit must
// refuse it.
TEST_F(Selected, NeverReadsAnUnsafeApplication) {
  testing::MakeBundle(*root_, "/Applications/Own.app", "com.quorvane.tavmin.app", "Own");
  testing::MakeBundle(*root_, "/Applications/Agent.app", "com.example.agent", "Agent",
                      "<key>LSUIElement</key><true/>");
  testing::MakeBundle(*root_, "/Users/Shared/Outside.app", "com.example.outside", "Outside");
  testing::MakeBundle(*root_, "/Users/Shared/Linked.app", "com.example.linked", "Linked");
  // The path lies under /Applications but the bundle itself is in /Users/Shared, so a check on the
  // path's prefix alone would accept it.
  std::filesystem::create_directory_symlink(root_->Path("/Users/Shared/Linked.app"),
                                            root_->Path("/Applications/Linked.app"));
  testing::MakeBundle(*root_, "/Applications/Foo.app", "com.example.foo", "Foo");
  // Every executable is named Foo, whatever the bundle's display name. The last row uses the
  // bundle that other tests read successfully, so only the process owner differs.
  const struct {
    const char* name;
    std::string exe;
    uid_t uid;
  } cases[] = {
      {"own application", root_->Path("/Applications/Own.app/Contents/MacOS/Foo"), *uid_},
      {"not a regular application", root_->Path("/Applications/Agent.app/Contents/MacOS/Foo"), *uid_},
      {"outside /Applications", root_->Path("/Users/Shared/Outside.app/Contents/MacOS/Foo"), *uid_},
      {"reached through a link", root_->Path("/Applications/Linked.app/Contents/MacOS/Foo"), *uid_},
      {"another user's process", root_->Path("/Applications/Foo.app/Contents/MacOS/Foo"), *other_},
  };
  SelectedNative native(Managed(*uid_));
  for (const auto& c : cases) {
    sim::Subprocess child = testing::StartSleeper(c.exe, c.uid);
    Front(*root_, child.pid());
    EXPECT_EQ(native.Foreground(base::Context::Background()).error().Message(), "application_observation_unavailable")
        << c.name;
    // A record built by hand around the child's real pid. Quit has to refuse it although
    // Foreground never returned it.
    App forged{"macos", "com.example.foo", "Foo", child.pid(), "1:1", true, false};
    EXPECT_EQ(native.Quit(base::Context::Background(), forged, true).Message(), "application_process_protected")
        << c.name;
  }
  EXPECT_EQ(root_->ToolCalls("kill"), "");

  // Nothing at layer 0, or no window at all.
  sim::Subprocess foo = testing::StartSleeper(root_->Path("/Applications/Foo.app/Contents/MacOS/Foo"), *uid_);
  // Foo.app is acceptable at layer 0, so the layer alone causes this refusal.
  Front(*root_, foo.pid(), 3);
  EXPECT_EQ(native.Foreground(base::Context::Background()).error().Message(), "application_observation_unavailable");
  testing::WriteFileOrDie(root_->Path("/private/var/db/sim/windows.json"), "[]");
  EXPECT_EQ(native.Foreground(base::Context::Background()).error().Message(), "application_observation_unavailable");
}

// Checks the identity at each stage: when reading, when closing an application that was read
// earlier, and when the process itself is not root.
TEST_F(Selected, APrivilegedOrSystemIdentityIsNeverRead) {
  const std::string exe = testing::MakeBundle(*root_, "/Applications/Foo.app", "com.example.foo", "Foo");
  sim::Subprocess child = testing::StartSleeper(exe, *uid_);
  Front(*root_, child.pid());
  macos::Identity admin = Managed(*uid_);
  admin.is_administrator = true;
  macos::Identity system = Managed(499);
  system.is_system_account = true;
  // No flag is set here, so this case is refused for its uid alone, while the system case above
  // has both the flag and the low uid.
  macos::Identity low = Managed(499);
  for (const macos::Identity& id : {admin, system, low}) {
    SelectedNative native(id);
    EXPECT_EQ(native.Foreground(base::Context::Background()).error().Message(), "application_process_protected")
        << id.uid;
  }
  // The native read itself refuses a uid below 500.
  tavmin_foreground_record record{};
  EXPECT_EQ(tavmin_selected_foreground(499, &record), 0);

  // An inspection that finds an administrator now, or nobody, stops the close.
  SelectedNative native(Managed(*uid_));
  // Read while the account is still ordinary, so the refusals below can only come from the
  // inspection made during Quit.
  auto app = native.Foreground(base::Context::Background());
  ASSERT_TRUE(app.ok());
  inspected_.is_administrator = true;
  EXPECT_EQ(native.Quit(base::Context::Background(), *app, false).Message(), "application_process_protected");
  // A default Inspection carries neither the "ok" status nor the account that the fixture's hook
  // supplies.
  selectedHooks().inspect = [](const base::Context&, std::string_view) -> base::Result<macos::Inspection> {
    return macos::Inspection{};
  };
  EXPECT_EQ(native.Quit(base::Context::Background(), *app, false).Message(), "application_process_protected");
  EXPECT_EQ(root_->ToolCalls("kill"), "");
  // Comes last because the replaced hook stays in force until TearDown. The identity is the
  // ordinary one, so only the root check can refuse.
  selectedHooks().root = [] { return false; };
  EXPECT_EQ(native.Foreground(base::Context::Background()).error().Message(), "application_process_protected");
}

// Every check on the process passes and only the tool fails, so the message is the unavailable one
// and not the protected one.
TEST_F(Selected, AFailedSignalCommandIsUnavailable) {
  const std::string exe = testing::MakeBundle(*root_, "/Applications/Foo.app", "com.example.foo", "Foo");
  sim::Subprocess child = testing::StartSleeper(exe, *uid_);
  Front(*root_, child.pid());
  SelectedNative native(Managed(*uid_));
  auto app = native.Foreground(base::Context::Background());
  ASSERT_TRUE(app.ok());
  // The fault is keyed by the signal option, so it applies to the -TERM that Quit sends when its
  // last argument is false.
  root_->SetToolFaults("kill", R"({"-TERM":{"exit":1}})");
  EXPECT_EQ(native.Quit(base::Context::Background(), *app, false).Message(), "application_observation_unavailable");
}

// Only builds the command and runs nothing, so it needs neither root nor the fixture.
TEST(KillCommand, RunsAsTheUserWithAFixedEnvironment) {
  const sim::Command c = killCommand(4501, 20, 1234, false);
  EXPECT_EQ(c.args, (std::vector<std::string>{"-TERM", "1234"}));
  EXPECT_EQ(killCommand(4501, 20, 1234, true).args.front(), "-KILL");
  EXPECT_EQ(c.env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"}));
  EXPECT_EQ(c.uid, 4501u);
  EXPECT_EQ(c.gid, 20u);
  EXPECT_EQ(c.pipe_grace, std::chrono::milliseconds(1000));
  // Only the end of the path is compared, which leaves room for a root prefix in front of it.
  EXPECT_TRUE(c.path.ends_with("/bin/kill"));
}

}  // namespace
}  // namespace tavmin::applications
