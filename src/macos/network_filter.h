#pragma once
// The daemon's side of the extension policy socket "network.sock": it publishes the website policy
// of the managed account, tells from the extension's acknowledgements whether the filter runs the
// current policy, asks the host to switch the content filter on when needed and flushes the
// system's resolver cache when the policy changes.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/unique_fd.h"
#include "logfmt/logfmt.h"
#include "macos/socket_directory.h"
#include "failure/failure.h"
#include "sim/codesign.h"
#include "sim/subprocess.h"

namespace tavmin::macos {

inline constexpr std::string_view kNetworkSocketName = "network.sock";
inline constexpr std::string_view kNetworkExtensionIdentifier = "com.quorvane.tavmin.macos.dnsproxy";

// The managed account as the extension sees it.
struct NetworkAccount {
  std::string generated_uid;  // upper-case canonical UUID text
  uint32_t uid = 0;
  std::string record_name;
};

struct networkPolicy {
  NetworkAccount account;
  std::vector<std::string> domains;
  std::vector<std::string> categories;
  std::string fingerprint;  // empty: nothing published
};

// The compact record, with the policy's fingerprint as it stands.
base::Result<std::string> encodePolicy(const networkPolicy& policy);
// The SHA-256 (lower-case hex) of the record encoded with an empty fingerprint.
base::Result<std::string> policyFingerprint(const networkPolicy& policy);

// Runs one flush at a time, at most one per second; requests while one waits are absorbed.
class resolverFlush {
 public:
  resolverFlush(base::Clock& clock, std::function<base::Error(const base::Context&)> flush);
  ~resolverFlush();
  void request() { pending_.Notify(); }
  void close();

 private:
  void run();

  base::Clock& clock_;
  std::function<base::Error(const base::Context&)> flush_;
  base::Signal pending_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

// "dscacheutil -flushcache", then "launchctl kill SIGHUP system/com.apple.mDNSResponder", under one
// 3 s deadline; both run and both failures are joined.
base::Error flushResolver(const base::Context& ctx);

// 1 when the socket's peer is the signed code of identifier from our team (as root when root is
// set), else 0.
int tavmin_network_peer(int descriptor, std::string_view identifier, bool root);
int tavmin_network_peer(int descriptor, std::string_view identifier, bool root,
                        const sim::codesign::StaticCode* own_code);

base::Error networkSocketPermissions(const std::string& path, uid_t uid, gid_t gid);

class NetworkFilter : public std::enable_shared_from_this<NetworkFilter> {
 public:
  using Configure = std::function<base::Error(const base::Context&, bool enable)>;
  using Changed = std::function<void()>;

  // What a server is made of; NewNetworkFilter fills it in for the installed daemon.
  struct Options {
    Configure configure;
    Changed changed;
    logfmt::Logger logger;
    base::Clock* clock = nullptr;
    std::function<base::Error(const base::Context&)> flush = flushResolver;
    // The daemon's code, whose team the extension must share; absent: this process's.
    std::optional<sim::codesign::StaticCode> own_code;
    bool listen = true;  // false: no socket, for driving the policy alone
  };

  ~NetworkFilter();

  base::Error Publish(const base::Context& ctx, const NetworkAccount& account, const std::vector<std::string>& domains,
                      const std::vector<std::string>& categories);
  base::Error Verify(bool required);
  void MemberConsoleChanged();
  void Close();

  // Answers one connection of a proven peer: reads the request line and writes the policy.
  void serveRequest(int connection);

 private:
  friend base::Result<std::shared_ptr<NetworkFilter>> openNetworkFilter(Options options);
  struct Handler {
    std::jthread thread;
    base::UniqueFd connection;
    std::atomic<bool> done{false};
  };

  explicit NetworkFilter(Options options);
  void acceptLoop();
  void serve(Handler& handler);
  void notePeer();  // under mu_
  void expirePeer();

  Options opts_;
  base::Clock& clock_;
  std::optional<SocketDirectory> directory_;
  base::UniqueFd listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::counting_semaphore<8> gate_{8};
  std::unique_ptr<resolverFlush> resolver_;
  std::jthread acceptor_;
  std::mutex handlers_mu_;  // guards handlers_
  std::list<Handler> handlers_;
  std::once_flag closed_;

  std::mutex mu_;
  networkPolicy policy_;
  std::string ack_;
  std::optional<base::nanoseconds> verified_;  // monotonic
  base::nanoseconds last_peer_{0};
  bool peer_active_ = false;
  std::unique_ptr<base::Timer> peer_expiry_;
  bool enabled_ = false;
  base::nanoseconds next_enable_{0};
};

// --- The helper roles behind the filter: reading and saving the content-filter configuration.

inline const failure::Code ErrWebsiteSaveUnanswered{"website_save_unanswered"};

// Configuration states read from network-filter-status.
inline constexpr int kNoConfiguration = 0;
inline constexpr int kConfigurationOff = 1;
inline constexpr int kConfigurationEnabled = 2;
inline constexpr int kProxyConfiguration = 3;

// The extension's executable passes trustedHelper.
bool NetworkFilterAvailable();
// The helper with arguments under the fixed environment; when the caller's context ends it is
// sent SIGTERM and waited for, as it bounds itself.
sim::Command saveCommand(const std::string& executable, std::vector<std::string> args);
// Runs network-enable: website_save_unanswered when the save was submitted but not answered (or
// cancelled after submission), macos_native_unavailable for any other failure.
base::Error SaveNetworkFilter(const base::Context& ctx);
base::Result<int> readNetworkConfiguration(const base::Context& ctx);
// The system holds a content-filter configuration, whatever its state.
base::Result<bool> NetworkConfigurationSaved(const base::Context& ctx);
// The configuration is off or gone.
base::Error VerifyNetworkFilterReleased(const base::Context& ctx);
// Nothing is saved.
base::Error VerifyNetworkFilterRemoved(const base::Context& ctx);
base::Result<bool> WebsiteFilterEnabled(const base::Context& ctx);
// The extension runs and the configuration is saved and enabled.
base::Result<bool> WebsiteFilterActive(const base::Context& ctx);

// The server on "network.sock" with the given parts; NewNetworkFilter without the install gate.
base::Result<std::shared_ptr<NetworkFilter>> openNetworkFilter(NetworkFilter::Options options);
base::Result<std::shared_ptr<NetworkFilter>> NewNetworkFilter(NetworkFilter::Configure configure,
                                                              NetworkFilter::Changed changed, logfmt::Logger logger);

}  // namespace tavmin::macos
