#include "macagent/host_deps.h"

#include <limits.h>
#include <unistd.h>

#include "base/clock.h"
#include "sim/root.h"
#include "sim/sysctl.h"

namespace tavmin::macagent {

std::string readZoneLink(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // A full buffer may be a cut target; a cut name would read as a zone change.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

HostDeps MakeHostDeps() {
  HostDeps d;
  d.sysctl = [](std::string_view name) { return sim::Sysctl(name); };
  d.now = [] { return base::SystemClock().Now(); };
  d.continuousMS = [] { return static_cast<uint64_t>(macos::ContinuousMS()); };
  d.zoneLink = [] { return readZoneLink(sim::Path("/etc/localtime")); };
  d.inputState = [] { return macos::InputState(); };
  d.graphical = [](uint32_t uid) { return macos::GraphicalSessions(uid); };
  d.startObserver = [](const base::Context& ctx, const macos::Account& account) {
    return macos::StartObserver(ctx, account);
  };
  d.inspectAccount = [](const base::Context& ctx, std::string_view name) {
    return ::geteuid() == 0 ? macos::InspectAccountPrivileged(ctx, name) : macos::InspectAccount(ctx, name);
  };
  return d;
}

}  // namespace tavmin::macagent
