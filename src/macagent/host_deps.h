#pragma once
// What the enforcement host asks of the system, as one function value each, so that a test hands
// the host fakes and the daemon hands it MakeHostDeps().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "macos/accounts.h"
#include "macos/observer.h"

namespace tavmin::macagent {

struct HostDeps {
  std::function<base::Result<std::string>(std::string_view name)> sysctl;
  // Wall time, and the continuous clock in milliseconds (it runs on through sleep).
  std::function<base::Time()> now;
  std::function<uint64_t()> continuousMS;
  // The target of the time-zone link; empty when it cannot be read.
  std::function<std::string()> zoneLink;
  std::function<base::Result<macos::InputIdle>()> inputState;
  std::function<base::Result<macos::Graphical>(uint32_t uid)> graphical;
  std::function<base::Result<std::unique_ptr<macos::ObserverStream>>(const base::Context&, const macos::Account&)>
      startObserver;
  std::function<base::Result<macos::Inspection>(const base::Context&, std::string_view name)> inspectAccount;
};

// The system's own: the clocks, the time-zone link, the console probes, the observer role and
// the account inspection (in process as root, else through the helper's inspection role).
HostDeps MakeHostDeps();

// The target of the link at path, or empty when it is not a readable symbolic link.
std::string readZoneLink(const std::string& path);

}  // namespace tavmin::macagent
