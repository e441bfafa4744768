// The host's dependencies for tests that run it on a fake clock with nothing of the machine behind
// it: a fixed system, an idle console, no observer, and access clients that change nothing.
#pragma once

#include <memory>
#include <string>

#include "macagent/host.h"
#include "testing/fake_clock.h"

namespace tavmin::macagent {

class QuietAccess final : public AccessPort {
 public:
  base::Result<macos::AccessState> Perform(const base::Context&, std::string_view, macos::AccessRequest) override {
    return macos::AccessState{};
  }
  base::Result<bool> Quiescent(const base::Context&) override { return true; }
  base::Error EnforcePackageRecovery(const base::Context&, const macos::Account&) override { return {}; }
  base::Error VerifyInstall() const override { return {}; }
};

// Callers set what their test is about (website filter, audit, Firefox) on the result.
inline HostDeps QuietHostDeps(testing::FakeClock& clock) {
  HostDeps d;
  d.clock = &clock;
  d.sysctl = [](std::string_view name) -> base::Result<std::string> {
    return std::string(name == "kern.osproductversion" ? "26.1" : "arm64");
  };
  d.now = [&clock] { return clock.Now(); };
  d.continuousMS = [&clock] { return static_cast<uint64_t>(clock.Monotonic().count() / 1'000'000); };
  d.zoneLink = [] { return std::string("/usr/share/zoneinfo/UTC"); };
  d.inputState = [] { return macos::InputIdle{}; };
  d.graphical = [](uint32_t) -> base::Result<macos::Graphical> { return macos::Graphical{}; };
  d.startObserver = [](const base::Context&, const macos::Account&)
      -> base::Result<std::unique_ptr<macos::ObserverStream>> { return base::New("no observer"); };
  auto quiet = [](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
    return std::unique_ptr<AccessPort>(std::make_unique<QuietAccess>());
  };
  d.newAccessClient = quiet;
  d.openServiceAccessClient = quiet;
  d.newWebsiteAccessClient = quiet;
  return d;
}

}  // namespace tavmin::macagent
