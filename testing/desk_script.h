#pragma once
// DeskScript: a test's hand on the headless desktop shell. It plays what the user and the system
// do (the Driver's calls) and finds the records a test looks at; RunWith runs the application loop
// on the calling thread, as main does, while the script runs on a thread of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "sim/deskshell/driver.h"
#include "sim/deskshell/platform.h"

namespace tavmin::testing {

class DeskScript : public sim::deskshell::Driver {
 public:
  explicit DeskScript(sim::deskshell::Platform& platform) : Driver(platform), platform_(platform) {}

  // Runs platform's loop on this thread (the main thread) and script beside it; the loop stops
  // when the script returns (no before-quit: a test of quitting calls Quit itself). Returns the
  // loop's result.
  static base::Error RunWith(sim::deskshell::Platform& platform, const std::function<void(DeskScript&)>& script);

  sim::deskshell::Platform& platform() { return platform_; }

  // The newest live window showing page (its path and query as the options name them).
  std::shared_ptr<sim::deskshell::Window> WindowFor(std::string_view page) const;
  // The oldest dialog waiting for its answer.
  std::optional<sim::deskshell::PendingDialog> Dialog() const;
  // Runs check on the main thread until it holds; false when limit passes first.
  bool WaitFor(const std::function<bool()>& check,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  sim::deskshell::Platform& platform_;
};

}  // namespace tavmin::testing
