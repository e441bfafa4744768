/*
 * Connects the host to the real system by filling HostDeps with small functions that forward to
 * the operating system and the macos library. Building the set opens no access client and inspects
 * no account; that happens when the host calls the member concerned. The three ways to open an
 * access client share one adapter, which wraps the client in the AccessPort the host works with.
 */
#include "macagent/host_deps.h"

#include <limits.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/pass.h"
#include "macagent/screen_lock.h"
#include "macos/helper/console.h"
#include "macos/launchd.h"
#include "macos/network_removal.h"
#include "sim/root.h"
#include "sim/sysctl.h"

namespace tavmin::macagent {

// Returns the link's target as stored, without resolving it. A missing path, a path that is not a
// link and a target too long all give an empty string, so callers cannot tell these apart.
std::string readZoneLink(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // A full buffer may be a cut target; a cut name would read as a zone change.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

namespace {

// Owns the client and passes each call on unchanged. The client must not be null, since no method
// checks it.
class clientPort final : public AccessPort {
 public:
  explicit clientPort(std::unique_ptr<macos::AccessClient> client) : client_(std::move(client)) {}
  base::Result<macos::AccessState> Perform(const base::Context& ctx, std::string_view call_id,
                                          macos::AccessRequest request) override {
    return client_->Perform(ctx, call_id, std::move(request));
  }
  base::Result<bool> Quiescent(const base::Context& ctx) override { return client_->Quiescent(ctx); }
  base::Error EnforcePackageRecovery(const base::Context& ctx, const macos::Account& account) override {
    return client_->EnforcePackageRecovery(ctx, account);
  }
  base::Error VerifyInstall() const override { return client_->VerifyInstall(); }

 private:
  std::unique_ptr<macos::AccessClient> client_;
};

OpenAccess opener(base::Result<std::unique_ptr<macos::AccessClient>> (*open)(const std::string&,
                                                                             const macos::AccessTiming&)) {
  return [open](const std::string& directory) -> base::Result<std::unique_ptr<AccessPort>> {
    // Each call opens a new client with default timing. If that fails, the error is passed on and
    // no port is made, so a port that exists always has a client behind it.
    auto client = open(directory, macos::AccessTiming{});
    if (!client.ok()) return client.error();
    return accessPort(std::move(*client));
  };
}

}  // namespace

std::unique_ptr<AccessPort> accessPort(std::unique_ptr<macos::AccessClient> client) {
  return std::make_unique<clientPort>(std::move(client));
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
    // Chosen at each call by the effective user: uid 0 takes the privileged inspection, any other
    // user the ordinary one.
    return base::EffectiveUid() == 0 ? macos::InspectAccountPrivileged(ctx, name) : macos::InspectAccount(ctx, name);
  };
  d.newAccessClient = opener(&macos::NewAccessClient);
  d.openServiceAccessClient = opener(&macos::OpenServiceAccessClient);
  d.newWebsiteAccessClient = opener(&macos::NewWebsiteAccessClient);
  d.sshDenied = [](std::string_view name) { return macos::SSHDenied(name); };
  d.guiSession = [](uint32_t uid) { return macos::helper::GUISession(uid); };
  d.loadSessionAgent = [](const base::Context& ctx, uint32_t uid) {
    return macos::LoadSessionAgent(ctx, static_cast<uid_t>(uid));
  };
  d.networkFilterAvailable = [] { return macos::NetworkFilterAvailable(); };
  d.newNetworkFilter = [](macos::NetworkFilter::Configure configure, macos::NetworkFilter::Changed changed,
                          logfmt::Logger logger) {
    return macos::NewNetworkFilter(std::move(configure), std::move(changed), std::move(logger));
  };
  d.extensionActive = [](const base::Context& ctx) { return macos::NetworkExtensionActive(ctx); };
  d.reactivateWebsites = [](const base::Context& ctx) { return macos::ReactivateNetworkExtension(ctx); };
  d.filterEnabled = [](const base::Context& ctx) { return macos::WebsiteFilterEnabled(ctx); };
  d.saveFilter = [](const base::Context& ctx) { return macos::SaveNetworkFilter(ctx); };
  d.removing = [] { return macos::NetworkRemovalInProgress(); };
  d.saveRunning = [] { return macos::NetworkSaveRunning(); };
  d.removeOrphan = [](const base::Context& ctx) { return macos::RemoveOrphanNetworkConfiguration(ctx); };
  d.firefoxPolicy = [](const base::Context& ctx, const std::string& directory,
                       const std::optional<macos::Account>& account, const logfmt::Logger& logger) {
    return macos::ReconcileFirefoxPolicy(ctx, directory, account, logger);
  };
  d.lockScreen = [](const base::Context& ctx, uint32_t uid) { return lockConsoleScreen(ctx, uid); };
  // Unlike the lambdas above, this is called at once, while the set is being built.
  d.audit = MakeAuditSystem();
  return d;
}

}  // namespace tavmin::macagent
