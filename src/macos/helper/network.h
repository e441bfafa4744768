#pragma once
// The helper's content-filter roles and system-extension requests: saving, reading and removing
// the content-filter configuration, the save lock and the removal-lease probe that keep a save
// from racing an uninstallation, the watchdog that bounds a save, and the activation and
// deactivation of the network extension from the application in "/Applications".
//
// The native steps wait on the platform's completions for at most their deadline, all on the
// monotonic clock; a deadline is computed once per operation and shared by its steps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "macos/helper/fence.h"
#include "sim/netext.h"

namespace tavmin::macos::helper {

inline constexpr std::string_view kSaveLockPath = "/private/var/run/com.quorvane.tavmin.network-save.lock";
inline constexpr std::string_view kRemovalLockPath = "/private/var/run/com.quorvane.tavmin.network-uninstall.lock";
inline constexpr std::string_view kNetworkExtensionIdentifier = "com.quorvane.tavmin.macos.dnsproxy";
inline constexpr std::string_view kFilterDescription = "Tavmin website blocks";
inline constexpr std::string_view kRequestingBundle = "/Applications/Tavmin.app";

// Exit statuses of the configuration roles and results of the native configuration.
inline constexpr int kNetworkDone = 0;
inline constexpr int kNetworkFailed = 1;
inline constexpr int kNetworkUnavailable = 2;
inline constexpr int kNetworkUnanswered = 3;

// Process-wide state of network-enable.
extern std::atomic<bool> saveCancelled;
extern std::atomic<bool> saveSubmitted;
// The commit guard: asked just before a configuration is handed to the system; none outside
// network-enable.
void setCommitGuard(std::function<bool()> guard);
extern "C" int tavminNetworkMayCommit();
extern "C" int tavminNetworkCancelled();

// Native steps. Times are nanoseconds of the system's monotonic clock.
int64_t tavmin_now();
int64_t tavmin_after(double seconds);
// Whether the completion came before the deadline; a termination request leaves 30 s more at most.
bool tavmin_wait(const sim::netext::Pending& completion, int64_t deadline);

// A manager of the system's network-extension preferences, as loaded.
struct NetworkManager {
  enum class Kind { kFilter, kProxy };
  Kind kind = Kind::kFilter;
  sim::netext::FilterConfiguration filter;
  std::string proxy_bundle;
};
bool tavmin_load(NetworkManager& manager, int64_t deadline);
// 0 done, 1 refused, 3 timed out.
int tavmin_store(const NetworkManager& manager, bool remove, int64_t deadline);

// mode 1 save, 0 remove, -1 status (the status role's exit table).
int tavmin_configure_network(int mode, double timeout_seconds);
int tavmin_turn_off_network(double timeout_seconds);
// 0 when the system accepted the request, else 1.
int tavmin_request_network(bool activate);

// The delegate of one system-extension request.
struct TavminNetworkRequest {
  bool finished = false;
  bool succeeded = false;
  bool deactivation = false;
  void finishedWith(sim::netext::RequestResult result);
};

// Whether another process holds a record lock that conflicts with a write lock over all of fd's
// file; false when the question itself fails.
bool LeaseHeldByOther(int fd);
bool removalLeaseHeld(const std::string& path);

// The save lock, opened (created 0600) without following a link; -1 and errno on failure.
int openSaveLock(const std::string& path);
// Whether a save holds the save lock; false on any failure.
bool SaveLockHeld(const std::string& path);
// Until no save holds the save lock: (whether it waited, the error that ended the wait). Any lock
// error ends it with that error, never with success.
std::pair<bool, base::Error> WaitForNetworkSaves(const base::Context& ctx, const std::string& path);

// Holds the save lock shared around save, which runs only while no removal holds the lease and
// the role was not told to stop; a non-zero native result is native_access_unavailable.
base::Error guardedSave(const std::string& lease, const std::string& saves,
                        const std::function<int(int (*may_commit)())>& save);

// A one-way gate that any number of waiters see closed.
class Latch {
 public:
  void Close();
  bool Closed();
  // Waits until closed or until the monotonic deadline; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Runs exit when deadline passes, or settle after cancelled closes (whichever comes first), unless
// stopped before. The returned stop may be called more than once.
std::function<void()> saveWatchdog(Latch& cancelled, std::chrono::nanoseconds settle, std::chrono::nanoseconds deadline,
                                   std::function<void()> exit);

// The roles; each answers its exit status.
int saveNetworkFilter();
int networkFilterStatus();
int removeNetworkConfiguration();
// network-activate (activate) and network-deactivate, which needs the daemon's consent first.
base::Error requestNetworkExtension(bool activate, const std::function<base::Error()>& authorizeRemoval);

// The account-access role's configuration operations.
base::Error ManageNetworkFilter(bool enabled, MutationLedger& ledger);
base::Error TurnOffNetworkFilter(MutationLedger& ledger);

}  // namespace tavmin::macos::helper
