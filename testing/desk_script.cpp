/*
 * Runs the platform's loop on the calling thread while a second thread plays the script, and lets
 * that script look up windows and dialogs or poll a condition on the main thread.
 */
#include "testing/desk_script.h"

#include <thread>

namespace tavmin::testing {

base::Error DeskScript::RunWith(sim::deskshell::Platform& platform, const std::function<void(DeskScript&)>& script) {
  DeskScript ds(platform);
  std::jthread runner([&] {
    script(ds);
    // The script's end ends the loop even when a window would refuse a quit's close request.
    platform.Loop().Stop();
  });
  base::Error err = platform.Run();
  runner.join();
  return err;
}

std::shared_ptr<sim::deskshell::Window> DeskScript::WindowFor(std::string_view page) const {
  std::shared_ptr<sim::deskshell::Window> found;
  for (const auto& w : platform_.Windows()) {
    // A later match replaces an earlier one, so of two windows on one page the last listed wins;
    // no match gives null.
    if (w->Options().page == page) found = w;
  }
  return found;
}

std::optional<sim::deskshell::PendingDialog> DeskScript::Dialog() const {
  auto all = platform_.Dialogs();
  if (all.empty()) return std::nullopt;
  return all.front();
}

bool DeskScript::WaitFor(const std::function<bool()>& check, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool held = false;
    // An error from RunOnMain ends the wait at once, without using up limit.
    if (platform_.RunOnMain([&] { held = check(); })) return false;
    if (held) return true;
    // The deadline is tested after check, so a limit of zero still runs it once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tavmin::testing
