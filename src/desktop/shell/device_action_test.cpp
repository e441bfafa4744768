/*
 * Drives the device actions through the HTTP handler with requests from post(), and directly
 * through deviceActionUI::run where no page is involved. Dialogs stands in for the native dialogs:
 * it records each key and answers from a script, so Shown() proves which dialogs appeared and in
 * what order. Tests that need an installed executable put a small shell script under a FakeRoot.
 * The handler refers to the UI and the callbacks refer to locals, so these must live until an
 * action started on another thread has ended.
 */
#include "desktop/shell/device_action.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/firstrun/elevate.h"
#include "desktop/firstrun/window.h"
#include "desktop/shell/message_key_test.h"
#include "desktop/shell/routes.h"
#include "failure/failure.h"
#include "sim/root.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "strictjson/writer.h"

namespace tavmin::desktop::shell {
namespace {

namespace dk = sim::deskshell;

// Scripted dialogs: each shown dialog's key is recorded and answered by answer(key).
struct Dialogs {
  // Guards shown, which is written on the thread that runs the action. answer isn't guarded, so
  // set it before starting the first action.
  std::mutex mu;
  std::vector<std::string> shown;
  // The default answer counts as confirming, so a test that scripts nothing runs through to the
  // outcome dialog.
  std::function<base::Result<nativeAnswer>(const std::string&)> answer = [](const std::string&) {
    return base::Result<nativeAnswer>(nativeAnswer{});
  };

  MessageOperation operation() {
    return [this](const std::shared_ptr<dk::Window>&, const MessageOptions& options) {
      // The UI passes only resolved texts, so the key is found back from them.
      std::string key = keyOf(options);
      {
        // Released before answer is called, so an answer that blocks doesn't hold up Shown() or
        // the recording of another dialog.
        std::lock_guard lock(mu);
        shown.push_back(key);
      }
      return answer(key);
    };
  }
  std::vector<std::string> Shown() {
    std::lock_guard lock(mu);
    return shown;
  }
};

dk::Request post(std::string body, std::string type = "application/json") {
  dk::Request request;
  request.method = "POST";
  request.path = std::string(kOpenDeviceActionPath);
  // An empty type leaves the header out altogether, which gives the case of a missing
  // Content-Type.
  if (!type.empty()) request.headers.emplace_back("Content-Type", std::move(type));
  // Must be read before the next line moves the body away.
  request.content_length = body.size();
  request.body = std::move(body);
  return request;
}

// signOut stays empty, as in nativeDeviceActions, so a request to sign out ends in 501.
deviceActions allActions() {
  deviceActions actions;
  actions.uninstall = [](const base::Context&, bool) { return base::Error(); };
  actions.activateFilter = [](const base::Context&) { return base::Error(); };
  actions.openSettings = [](std::string_view) { return base::Error(); };
  return actions;
}

TEST(DeviceActionRoute, RefusesWhatIsNotOneTextAction) {
  Dialogs dialogs;
  deviceActionUI ui(allActions(), dialogs.operation(), nullptr);
  dk::Handler route = openDeviceActionRoute(ui, base::Context::Background());
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string text;
  };
  // The text up to the closing quote has 26 characters and the brace makes 27, so 38 spaces bring
  // it to 65. It is valid JSON with a valid action, one byte over the limit, so only the size test
  // can refuse it.
  const std::string padded = "{\"action\":\"activatefilter\"" + std::string(65 - 27, ' ') + "}";
  ASSERT_EQ(padded.size(), 65u);
  // The 400 rows fail on size, shape or trailing text, the 415 rows on a type that isn't exactly
  // "application/json". The 501 rows decode well: "uninstall" is refused here even though
  // allActions() provides it, and an unknown name gets the same answer as a missing action.
  const std::vector<Case> cases = {
      {padded, "application/json", 400, "Invalid action\n"},
      {R"({"action":"activatefilter","x":1})", "application/json", 400, "Invalid action\n"},
      {R"({"action":7})", "application/json", 400, "Invalid action\n"},
      {R"({"Action":"signout"})", "application/json", 400, "Invalid action\n"},
      {R"(["activatefilter"])", "application/json", 400, "Invalid action\n"},
      {R"({"action":"signout"} )"
       "x",
       "application/json", 400, "Invalid action\n"},
      {"", "application/json", 400, "Invalid action\n"},
      {R"({"action":"signout"})", "application/json; charset=utf-8", 415, "Send JSON\n"},
      {R"({"action":"signout"})", "text/plain", 415, "Send JSON\n"},
      {R"({"action":"signout"})", "", 415, "Send JSON\n"},
      {R"({"action":"uninstall"})", "application/json", 501, "Action unavailable on this computer\n"},
      {R"({"action":"signout"})", "application/json", 501, "Action unavailable on this computer\n"},
      {R"({"action":"reboot"})", "application/json", 501, "Action unavailable on this computer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.type);
    dk::Response response = route(post(c.body, c.type));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.text);
  }
  // A refusal at any stage comes before the confirmation, so no row may have opened a dialog.
  EXPECT_TRUE(dialogs.Shown().empty());
}

TEST(DeviceActionRoute, DecodesExactlyOneTextMember) {
  EXPECT_EQ(decodeDeviceAction(R"({"action":"opensettings"})").value(), "opensettings");
  // White space around the tokens is accepted, and the name itself isn't checked against the known
  // actions at this stage.
  EXPECT_EQ(decodeDeviceAction(R"( {"action" : "x"} )").value(), "x");
  // A repeated member is refused even though both copies have the right name and type.
  EXPECT_FALSE(decodeDeviceAction(R"({"action":"a","action":"b"})").ok());
  EXPECT_FALSE(decodeDeviceAction(R"({"action":null})").ok());
  EXPECT_FALSE(decodeDeviceAction(R"({})").ok());
  // The byte 0xff can't occur in UTF-8, so the text isn't valid JSON.
  EXPECT_FALSE(decodeDeviceAction("{\"action\":\"\xff\"}").ok());
}

TEST(DeviceActionRoute, OpensTheNetworkExtensionSettingsWithoutADialog) {
  Dialogs dialogs;
  std::vector<std::string> opened;
  // Captured by reference below, so setting it later makes the same route fail without building a
  // new UI.
  base::Error fail;
  deviceActions actions = allActions();
  actions.openSettings = [&](std::string_view address) {
    opened.emplace_back(address);
    return fail;
  };
  deviceActionUI ui(actions, dialogs.operation(), nullptr);
  dk::Handler route = openDeviceActionRoute(ui, base::Context::Background());

  EXPECT_EQ(route(post(R"({"action":"opensettings"})")).status, 204);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0],
            "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
            "com.apple.system_extension.network_extension.extension-point");

  fail = base::New("refused");
  dk::Response refused = route(post(R"({"action":"opensettings"})"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "System Settings unavailable\n");

  deviceActions without = allActions();
  // An absent operation gives 501 where a failing one gave 503, so a page can tell the two apart.
  without.openSettings = nullptr;
  deviceActionUI bare(without, dialogs.operation(), nullptr);
  dk::Response absent = openDeviceActionRoute(bare, base::Context::Background())(post(R"({"action":"opensettings"})"));
  EXPECT_EQ(absent.status, 501);
  EXPECT_EQ(absent.body, "Action unavailable on this computer\n");
  EXPECT_TRUE(dialogs.Shown().empty());
}

TEST(DeviceActionRoute, AnUntrustedExtensionOffersNeitherFilterAction) {
  testing::FakeRoot root;
  std::string extension = root.Path(sim::kNetworkExtensionExecutable);
  std::filesystem::create_directories(std::filesystem::path(extension).parent_path());
  dk::Platform platform;
  EXPECT_FALSE(nativeDeviceActions(platform).activateFilter) << "no extension";

  std::ofstream(extension) << "#!/bin/sh\nexit 0\n";
  // Writable by its group: anyone in it could replace what the filter runs.
  ASSERT_EQ(::chmod(extension.c_str(), 0775), 0);
  // Built while the group may still write to the file. The uninstall action doesn't depend on the
  // extension, so it is there all the same.
  deviceActions actions = nativeDeviceActions(platform);
  EXPECT_TRUE(actions.uninstall);
  EXPECT_FALSE(actions.activateFilter);
  EXPECT_FALSE(actions.openSettings);
  EXPECT_FALSE(actions.signOut);

  Dialogs dialogs;
  deviceActionUI ui(actions, dialogs.operation(), nullptr);
  dk::Handler route = openDeviceActionRoute(ui, base::Context::Background());
  for (std::string action : {"activatefilter", "opensettings"}) {
    dk::Response response = route(post(R"({"action":")" + action + R"("})"));
    EXPECT_EQ(response.status, 501) << action;
  }
  // The 501 for "opensettings" must come without the platform having been asked to open anything.
  EXPECT_TRUE(platform.OpenedExternal().empty());
  EXPECT_TRUE(dialogs.Shown().empty());

  // Taking the group's write permission away is the only change, so the two actions that appear
  // now depend on the file's mode. The actions have to be built again, since the earlier set
  // doesn't change.
  ASSERT_EQ(::chmod(extension.c_str(), 0755), 0);
  deviceActions trusted = nativeDeviceActions(platform);
  EXPECT_TRUE(trusted.activateFilter);
  ASSERT_TRUE(trusted.openSettings);
  EXPECT_FALSE(trusted.signOut);
  // An Error is true when it holds a failure, so EXPECT_FALSE means that the address was opened.
  EXPECT_FALSE(trusted.openSettings(kNetworkExtensionSettings));
  EXPECT_EQ(platform.OpenedExternal(), std::vector<std::string>{std::string(kNetworkExtensionSettings)});
}

TEST(DeviceActionRun, ASecondActionIsRefusedAtOnceWhileTheFirstAsks) {
  Dialogs dialogs;
  std::promise<void> asked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> confirmations{0};
  dialogs.answer = [&](const std::string& key) {
    // Only the first confirmation blocks. Were a second one let through by mistake, it would
    // return at once and be caught by the count below instead of hanging the test.
    if (key == "enable-filter" && confirmations++ == 0) {
      asked.set_value();
      released.wait();
    }
    return base::Result<nativeAnswer>(nativeAnswer{1, false});  // Cancel
  };
  deviceActionUI ui(allActions(), dialogs.operation(), nullptr);
  dk::Handler route = openDeviceActionRoute(ui, base::Context::Background());

  auto first = std::async(std::launch::async, [&] { return route(post(R"({"action":"activatefilter"})")); });
  // Once the dialog asks, the first action holds the operation lock, so the next request is sure
  // to meet a running action.
  asked.get_future().wait();
  // Called on the test's own thread: if it waited for the lock, release would never be set and the
  // test would hang.
  dk::Response second = route(post(R"({"action":"activatefilter"})"));
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "Another action is in progress\n");
  release.set_value();
  dk::Response cancelled = first.get();
  EXPECT_EQ(cancelled.status, 204);
  EXPECT_TRUE(cancelled.body.empty());
  // One key only: the refused request opened no dialog, and cancelling shows no outcome.
  EXPECT_EQ(dialogs.Shown(), std::vector<std::string>{"enable-filter"});
  EXPECT_EQ(confirmations.load(), 1);
}

TEST(DeviceActionRun, ARemovedComputerNeverErases) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed);
    Dialogs dialogs;
    // The checkbox is ticked in both rounds, so a difference in erase can come only from the
    // removed state.
    dialogs.answer = [](const std::string&) { return base::Result<nativeAnswer>(nativeAnswer{0, true}); };
    std::vector<bool> erased;
    deviceActions actions = allActions();
    actions.uninstall = [&](const base::Context&, bool erase) {
      erased.push_back(erase);
      return base::Error();
    };
    deviceActionUI ui(actions, dialogs.operation(), [removed](const base::Context&) { return removed; });
    base::Result<std::string> outcome = ui.run(base::Context::Background(), nullptr, "uninstall");
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, "");
    // Not removed gives {true} because the tick counts; removed gives {false} despite the tick.
    EXPECT_EQ(erased, std::vector<bool>{!removed});
    EXPECT_EQ(dialogs.Shown(),
              (std::vector<std::string>{removed ? "uninstall-removed" : "uninstall", "uninstall-completed"}));
  }
}

TEST(DeviceActionRun, AnOutcomeThatCannotBeShownGoesToThePage) {
  Dialogs dialogs;
  dialogs.answer = [](const std::string& key) {
    // Only the outcome dialog fails. The confirmation succeeds, so the action runs and its result
    // has to reach the page in the response.
    if (key == "filter-completed") return base::Result<nativeAnswer>(base::New("dialog gone"));
    return base::Result<nativeAnswer>(nativeAnswer{});
  };
  deviceActionUI ui(allActions(), dialogs.operation(), nullptr);
  dk::Handler route = openDeviceActionRoute(ui, base::Context::Background());
  dk::Response response = route(post(R"({"action":"activatefilter"})"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
  MessageOptions options = messageOptionsForOS("filter-completed");
  // Keeps the comparison below from passing on an empty heading. The expected body takes its texts
  // from the same source as the code, so the test fixes the layout and not the wording.
  ASSERT_FALSE(options.message.empty());
  std::string expected = "{\"detail\":";
  strictjson::AppendString(expected, options.detail);
  expected += ",\"heading\":";
  strictjson::AppendString(expected, options.message);
  expected += "}\n";
  EXPECT_EQ(response.body, expected);
}

TEST(DeviceActionRun, AConfirmationThatCannotBeShownIs503) {
  Dialogs dialogs;
  // The failure hits the confirmation, so the action isn't run and the page gets 503 rather than
  // an outcome.
  dialogs.answer = [](const std::string&) { return base::Result<nativeAnswer>(base::New("dialog gone")); };
  deviceActionUI ui(allActions(), dialogs.operation(), nullptr);
  dk::Handler route = openDeviceActionRoute(ui, base::Context::Background());
  dk::Response response = route(post(R"({"action":"activatefilter"})"));
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "Action dialog unavailable\n");

  // Without any dialog operation the UI reports its own error. run is called directly because the
  // response would be the same 503 as above.
  deviceActionUI mute(allActions(), nullptr, nullptr);
  EXPECT_TRUE(base::Is(mute.run(base::Context::Background(), nullptr, "activatefilter").error(),
                       errDeviceDialogUnavailable()));
}

TEST(DeviceActionRun, UninstallResultsChooseTheirOutcomeInTableOrder) {
  struct Case {
    base::Error result;
    std::string key;
  };
  // The last rows cover the ends of the lookup: three different failures without a table row share
  // "uninstall-failed", and a result without error gives "uninstall-completed".
  const std::vector<Case> cases = {
      {firstrun::ErrUninstallFilterKeptPromptOpen, "uninstall-filter-kept-prompt-open"},
      {firstrun::ErrUninstallPromptOpen, "uninstall-change-pending"},
      {firstrun::ErrApprovalExpired, "uninstall-approval-expired"},
      {firstrun::ErrAdministratorRequired, "uninstall-not-administrator"},
      {firstrun::ErrUninstallFilterKept, "uninstall-filter-kept"},
      {firstrun::ErrUninstallDataKept, "uninstall-data-kept"},
      {firstrun::ErrAuthorizationCancelled, "uninstall-cancelled"},
      {firstrun::ErrUninstallFailed, "uninstall-failed"},
      {base::New("daemon unreachable"), "uninstall-failed"},
      {base::DeadlineExceeded(), "uninstall-failed"},
      {base::Error(), "uninstall-completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Dialogs dialogs;
    deviceActions actions = allActions();
    actions.uninstall = [&](const base::Context&, bool) { return c.result; };
    deviceActionUI ui(actions, dialogs.operation(), nullptr);
    // run succeeds even when the uninstaller fails, because the failure is told in the second
    // dialog and not returned as an error.
    ASSERT_TRUE(ui.run(base::Context::Background(), nullptr, "uninstall").ok());
    EXPECT_EQ(dialogs.Shown(), (std::vector<std::string>{"uninstall", c.key}));
  }
}

TEST(DeviceActionRun, TheTimeLimitKillsAHangingActivation) {
  testing::FakeRoot root;
  // Given to the UI as its clock, so the 960 seconds pass without real waiting.
  testing::FakeClock clock;
  std::string pidfile = root.Path("/tmp/activate.pid");
  std::filesystem::create_directories(std::filesystem::path(pidfile).parent_path());
  std::string app = root.Path(sim::kApplicationsExecutable);
  std::filesystem::create_directories(std::filesystem::path(app).parent_path());
  // The script refuses other arguments with status 3 and renames the pid file once it is complete,
  // so the test can't read a partial number. exec keeps the pid for sleep, so the recorded pid is
  // that of the hanging process.
  std::ofstream(app) << "#!/bin/sh\n[ \"$1\" = network-activate ] || exit 3\necho $$ > " << pidfile
                     << ".tmp\nmv " << pidfile << ".tmp " << pidfile << "\nexec sleep 1000\n";
  ::chmod(app.c_str(), 0755);

  Dialogs dialogs;
  deviceActions actions;
  actions.activateFilter = activateNetworkFilter;
  deviceActionUI ui(actions, dialogs.operation(), nullptr, clock);
  auto running =
      std::async(std::launch::async, [&] { return ui.run(base::Context::Background(), nullptr, "activatefilter"); });

  pid_t pid = 0;
  // Waits in real time for up to about 10 seconds, since starting the script doesn't depend on the
  // fake clock.
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(pid, 0);
  // The time limit must be registered with the clock before time moves, or the advance could miss
  // it.
  clock.AwaitTimers(1);
  // Stops at 959 seconds, where the action must still be running; the single second added below
  // reaches the limit exactly.
  clock.Advance(kDeviceActionLimit - std::chrono::seconds(1));
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  base::Result<std::string> outcome = running.get();
  ASSERT_TRUE(outcome.ok());
  // The limit ends only the action's own context, so the outcome dialog still appears.
  EXPECT_EQ(dialogs.Shown(), (std::vector<std::string>{"enable-filter", "filter-failed"}));
  // Signal 0 only asks whether the process exists. A killed child that nobody had waited for would
  // still be found, so this shows it was both ended and collected.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(DeviceActionRun, OnlyExitZeroActivates) {
  testing::FakeRoot root;
  std::string app = root.Path(sim::kApplicationsExecutable);
  std::filesystem::create_directories(std::filesystem::path(app).parent_path());
  for (const auto& [status, key] : {std::pair{0, "filter-completed"}, std::pair{1, "filter-failed"}}) {
    // The script also demands exactly one argument and otherwise exits with 3, so the round with
    // status 0 fails if the command line changes. The file is rewritten each round, because the
    // script carries the status it exits with.
    std::ofstream(app) << "#!/bin/sh\n[ \"$1\" = network-activate ] && [ $# = 1 ] || exit 3\nexit " << status
                       << "\n";
    ::chmod(app.c_str(), 0755);
    Dialogs dialogs;
    deviceActions actions;
    actions.activateFilter = activateNetworkFilter;
    deviceActionUI ui(actions, dialogs.operation(), nullptr);
    ASSERT_TRUE(ui.run(base::Context::Background(), nullptr, "activatefilter").ok());
    EXPECT_EQ(dialogs.Shown(), (std::vector<std::string>{"enable-filter", key}));
  }
}

}  // namespace
}  // namespace tavmin::desktop::shell
