#pragma once
// What the enforcement host asks of the system, as one function value each, so that a test hands
// the host fakes and the daemon hands it MakeHostDeps().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applications/applications.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "base/clock.h"
#include "logfmt/logfmt.h"
#include "macagent/host_audit.h"
#include "macos/access.h"
#include "macos/access_client.h"
#include "macos/accounts.h"
#include "macos/firefox.h"
#include "macos/network_filter.h"
#include "macos/observer.h"

namespace tavmin::macagent {

// The privileged account-access client as the host uses it (macos::AccessClient in the daemon).
class AccessPort {
 public:
  virtual ~AccessPort() = default;
  virtual base::Result<macos::AccessState> Perform(const base::Context& ctx, std::string_view call_id,
                                                  macos::AccessRequest request) = 0;
  virtual base::Result<bool> Quiescent(const base::Context& ctx) = 0;
  virtual base::Error EnforcePackageRecovery(const base::Context& ctx, const macos::Account& account) = 0;
  virtual base::Error VerifyInstall() const = 0;
};

// The port of a real client.
std::unique_ptr<AccessPort> accessPort(std::unique_ptr<macos::AccessClient> client);

using OpenAccess = std::function<base::Result<std::unique_ptr<AccessPort>>(const std::string& directory)>;

struct HostDeps {
  // Every wait of the host (the bound on late website saves at Close).
  base::Clock* clock = &base::SystemClock();
  // "kern.osproductversion" and "hw.machine" decide whether this system is supported.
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

  // The access clients of the state directory: the privileged one, the installed daemon's own
  // (package recovery), and the website one.
  OpenAccess newAccessClient;
  OpenAccess openServiceAccessClient;
  OpenAccess newWebsiteAccessClient;
  std::function<bool(std::string_view record_name)> sshDenied;
  // The graphical-session identifier of a uid's console session, if it has exactly one.
  std::function<std::optional<std::string>(uint32_t uid)> guiSession;
  std::function<base::Error(const base::Context&, uint32_t uid)> lockScreen;
  std::function<base::Error(const base::Context&, uint32_t uid)> loadSessionAgent;

  // The website filter and its content-filter configuration.
  std::function<bool()> networkFilterAvailable;
  std::function<base::Result<std::shared_ptr<macos::NetworkFilter>>(
      macos::NetworkFilter::Configure, macos::NetworkFilter::Changed, logfmt::Logger)>
      newNetworkFilter;
  std::function<base::Result<bool>(const base::Context&)> extensionActive;
  std::function<base::Error(const base::Context&)> reactivateWebsites;
  std::function<base::Result<bool>(const base::Context&)> filterEnabled;
  std::function<base::Error(const base::Context&)> saveFilter;
  std::function<bool()> removing;
  std::function<bool()> saveRunning;
  std::function<base::Error(const base::Context&)> removeOrphan;
  std::function<macos::FirefoxOutcome(const base::Context&, const std::string& directory,
                                      const std::optional<macos::Account>&, const logfmt::Logger&)>
      firefoxPolicy;

  // ---- Applications and inventory. Empty: the system's own (the managed account's
  // SelectedNative, the notice through osascript, the "/Applications" listing).
  std::function<std::unique_ptr<applications::Provider>(macos::Identity)> appProvider;
  std::function<base::Error(const base::Context&, uint32_t uid, std::string_view name)> appNotice;
  std::function<base::Result<std::vector<wire::InventoryApplication>>(const base::Context&)> installed;

  // ---- Tamper audit. Absent: the audit worker only waits for the host to stop.
  std::optional<AuditSystem> audit;
};

// The system's own: the clocks, the time-zone link, the console probes, the observer role and
// the account inspection (in process as root, else through the helper's inspection role).
HostDeps MakeHostDeps();

// The target of the link at path, or empty when it is not a readable symbolic link.
std::string readZoneLink(const std::string& path);

}  // namespace tavmin::macagent
