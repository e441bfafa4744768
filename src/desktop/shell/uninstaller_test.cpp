/*
 * Drives the whole uninstall mode against a simulated desktop. A second thread plays the user and
 * works through a scripted list of steps while RunUninstaller holds the test's own thread. Each
 * test replaces the uninstallation and the removed check with lambdas, then compares the keys of
 * the dialogs that came up, in order, with the expected ones. The recorded calls show whether the
 * uninstallation ran and with which erase flag.
 */
#include "desktop/shell/uninstaller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/firstrun/elevate.h"
#include "desktop/firstrun/window.h"
#include "desktop/shell/message_key_test.h"
#include "desktop/shell/native.h"
#include "testing/desk_script.h"

namespace tavmin::desktop::shell {
namespace {

namespace dk = sim::deskshell;

// One step of the user's: the dialog expected next and what is done with it.
struct Step {
  std::string key;
  // The button's index, counted from 0, then a flag that the plain confirmation passes on as
  // erase: {0, true} confirms with erasing, {1, true} cancels.
  dk::MessageAnswer answer;
  base::Error fail;  // when set, the dialog fails instead of being answered
};

struct Ran {
  base::Error err;
  std::vector<std::string> shown;
  std::string policy_name;
};

// Runs the uninstall mode on this thread (the main thread) while the user takes steps; every
// dialog that comes is recorded, those beyond the steps are dismissed with the second button.
Ran runUninstaller(uninstallerOptions options, const std::vector<Step>& steps) {
  dk::Platform platform;
  Ran run;
  // Has to be a separate thread, because RunUninstaller below does not return until the dialogs
  // have been dealt with. It writes only run.shown, while this thread writes only run.err.
  std::thread user([&] {
    testing::DeskScript ds(platform);
    size_t at = 0;
    for (;;) {
      std::optional<dk::PendingDialog> dialog;
      // An expected dialog gets 10 s to appear. Once the steps are used up, 300 ms is allowed for
      // a surplus one: with a single step, the second pass already uses the short wait.
      bool came = ds.WaitFor(
          [&] {
            dialog = ds.Dialog();
            return dialog.has_value();
          },
          at < steps.size() ? std::chrono::seconds(10) : std::chrono::milliseconds(300));
      // No failure is raised here for a dialog that did not come; run.shown is then shorter than
      // the caller expects.
      if (!came) return;
      run.shown.push_back(keyOf(dialog->options));
      // A step with an error set ignores its answer.
      if (at < steps.size() && !steps[at].fail.ok()) {
        static_cast<void>(ds.FailDialog(dialog->id, steps[at].fail));
      } else {
        static_cast<void>(ds.AnswerDialog(dialog->id, at < steps.size() ? steps[at].answer : dk::MessageAnswer{1}));
      }
      ++at;
    }
  });
  run.err = RunUninstaller(platform, "1.2.3", std::move(options));
  // run.shown may be read only after the join, and the thread also uses platform, which is local
  // to this function.
  user.join();
  EXPECT_EQ(platform.Name(), "Uninstall Tavmin");
  EXPECT_EQ(platform.Version(), "1.2.3");
  EXPECT_EQ(platform.Policy(), dk::ActivationPolicy::kRegular);
  return run;
}

// The answer carries the erase flag as well, to show that the second button alone decides: nothing
// is uninstalled, and the empty outcome brings up no dialog.
TEST(Uninstaller, CancelQuitsWithoutAnotherDialog) {
  std::atomic<int> calls{0};
  uninstallerOptions options;
  options.uninstall = [&](const base::Context&, bool) {
    ++calls;
    return base::Error();
  };
  options.removed = [](const base::Context&) { return false; };
  Ran run = runUninstaller(std::move(options), {{"uninstall", {1, true}, {}}});
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.shown, std::vector<std::string>{"uninstall"});
  EXPECT_EQ(calls.load(), 0);
}

// Maps each result of the uninstallation to the key of its dialog. The last case is an error
// without a key of its own, which ends in the general failure.
TEST(Uninstaller, EachResultShowsItsDialog) {
  struct Case {
    base::Error result;
    std::string key;
  };
  const std::vector<Case> cases = {
      {base::Error(), "uninstall-completed"},
      {firstrun::ErrUninstallDataKept, "uninstall-data-kept"},
      {firstrun::ErrUninstallFilterKept, "uninstall-filter-kept"},
      {firstrun::ErrUninstallFilterKeptPromptOpen, "uninstall-filter-kept-prompt-open"},
      {firstrun::ErrUninstallPromptOpen, "uninstall-change-pending"},
      {firstrun::ErrApprovalExpired, "uninstall-approval-expired"},
      {firstrun::ErrAdministratorRequired, "uninstall-not-administrator"},
      {firstrun::ErrAuthorizationCancelled, "uninstall-cancelled"},
      {base::New("daemon unreachable"), "uninstall-failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<bool> erased;
    uninstallerOptions options;
    options.uninstall = [&](const base::Context&, bool erase) {
      erased.push_back(erase);
      return c.result;
    };
    options.removed = [](const base::Context&) { return false; };
    Ran run = runUninstaller(std::move(options), {{"uninstall", {0, true}, {}}, {c.key, {0, false}, {}}});
    EXPECT_FALSE(run.err);
    EXPECT_EQ(run.shown, (std::vector<std::string>{"uninstall", c.key}));
    // One element means one call, and its value is the flag given with the confirmation.
    EXPECT_EQ(erased, std::vector<bool>{true});
  }
}

// The answer sets the flag here too, yet the uninstallation receives false: for a removed computer
// the flag does not reach erase.
TEST(Uninstaller, ARemovedComputerIsAskedDifferentlyAndNeverErases) {
  std::vector<bool> erased;
  uninstallerOptions options;
  options.uninstall = [&](const base::Context&, bool erase) {
    erased.push_back(erase);
    return base::Error();
  };
  options.removed = [](const base::Context&) { return true; };
  Ran run = runUninstaller(std::move(options), {{"uninstall-removed", {0, true}, {}}, {"uninstall-completed", {}, {}}});
  EXPECT_EQ(run.shown, (std::vector<std::string>{"uninstall-removed", "uninstall-completed"}));
  EXPECT_EQ(erased, std::vector<bool>{false});
}

// The outcome's dialog fails the first time, so the action returns the key instead of an empty
// string and RunUninstaller shows it once more. The same key therefore appears twice.
TEST(Uninstaller, AnOutcomeNotShownIsShownAgain) {
  uninstallerOptions options;
  options.uninstall = [](const base::Context&, bool) { return base::Error(firstrun::ErrUninstallPromptOpen); };
  options.removed = [](const base::Context&) { return false; };
  Ran run = runUninstaller(std::move(options), {{"uninstall", {0, false}, {}},
                                                {"uninstall-change-pending", {}, base::New("dialog failed")},
                                                {"uninstall-change-pending", {0, false}, {}}});
  EXPECT_EQ(run.shown,
            (std::vector<std::string>{"uninstall", "uninstall-change-pending", "uninstall-change-pending"}));
}

// Without a confirmation the uninstallation must not start, so calls stays 0. The user still
// learns of the failure through the key RunUninstaller falls back to.
TEST(Uninstaller, AConfirmationThatCannotBeShownEndsInFailed) {
  std::atomic<int> calls{0};
  uninstallerOptions options;
  options.uninstall = [&](const base::Context&, bool) {
    ++calls;
    return base::Error();
  };
  options.removed = [](const base::Context&) { return false; };
  Ran run = runUninstaller(std::move(options), {{"uninstall", {}, base::New("dialog failed")},
                                                {"uninstall-failed", {0, false}, {}}});
  EXPECT_EQ(run.shown, (std::vector<std::string>{"uninstall", "uninstall-failed"}));
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tavmin::desktop::shell
