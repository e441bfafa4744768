#pragma once
// Releasing enforcement when the Mac leaves the system: the controller removed the device, or an
// administrator uninstalls. A short-lived release host (a Host without workers, dropped after use)
// takes the restrictions out of the local directory and records that it did; the checks afterwards
// make sure that nothing is left. Recovery mode (host_recovery.h) uses the direct request and the
// website-filter release of this file too.
//
// Every call opens its own access clients: a release may run beside a live host in another
// process, and the clients' lock files and fence journals order the two.
//
// Where several independent native steps may each fail, all run and their errors are joined; the
// join still matches every code inside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/engine/interfaces.h"
#include "logfmt/logfmt.h"
#include "macagent/host_deps.h"
#include "macos/access.h"
#include "macos/observer.h"

namespace tavmin::macagent {

// Plain errors: their texts are the codes, but they match no failure code, so that a caller that
// reads codes does not take them for the helper's own failures.
inline const base::Error ErrReleaseUnverified = base::New("native_release_unverified");
inline const base::Error ErrCleanupPending = base::New("cleanup_pending");
inline const base::Error ErrOwnershipConflict = base::New("native_ownership_conflict");

inline constexpr std::string_view kFilterRemovedWarning =
    "Could not turn the website filter off, so it was removed; the next pairing asks for Allow again";
inline constexpr std::string_view kFilterRemovedEvent = "macos.website_filter_removed";

// How long a release waits for a running website-filter save before it goes on without it.
inline constexpr std::chrono::seconds kSaveDrainLimit{45};

enum class cleanupAction : uint8_t {
  // The enrollment is gone: the website filter is switched off as well.
  kRemoval = 0,
  // Uninstallation: recorded and reported first; the filter is left to the extension's removal.
  kUninstall = 1,
};

// The console lock of recovery mode: (context, uid) → error.
using RecoveryLock = std::function<base::Error(const base::Context&, uint32_t uid)>;

// What a release and recovery ask of the system, one function value each, so that a test hands
// fakes and the callers MakeReleaseDeps().
struct ReleaseDeps {
  // Wall time for what is stored, and every bound of these calls (45 s, 3 s, the uninstall report).
  base::Clock* clock = &base::SystemClock();
  // The access clients of a state directory: the privileged one and the website one.
  OpenAccess newAccessClient;
  OpenAccess newWebsiteAccessClient;
  // The network extension's executable is trusted.
  std::function<bool()> networkFilterAvailable;
  // The content-filter configuration is off or gone; is gone; reads as enabled.
  std::function<base::Error(const base::Context&)> filterReleased;
  std::function<base::Error(const base::Context&)> filterRemoved;
  std::function<base::Result<bool>(const base::Context&)> filterEnabled;
  // Waits, during a removal, until no filter save runs: (whether one ran, error).
  std::function<std::pair<bool, base::Error>(const base::Context&)> waitForSaves;
  // The login accounts of the local directory, inspected with privilege, in listing order.
  std::function<base::Result<std::vector<macos::Inspection>>(const base::Context&)> loginAccounts;
  // The last report of an uninstallation to the controller (best effort, bounded).
  std::function<void(const base::Context&, core::Repository&)> syncUninstall;
  // Recovery's console lock; empty: the one bound for the process (recoveryLock).
  RecoveryLock lock;
};

// The system's own.
ReleaseDeps MakeReleaseDeps();

// ---- Release.

// The release of a state directory. identity is the fallback platform over the same repository
// (its Inspect answers who the selected login is); logger may be none. A state that needs no
// native cleanup succeeds without opening a client.
base::Error cleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
                    const std::string& directory, cleanupAction action, std::optional<logfmt::Logger> logger);
base::Error cleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
                    const std::string& directory, cleanupAction action, std::optional<logfmt::Logger> logger,
                    const ReleaseDeps& deps);

// The final release for uninstallation: every account restriction of the record's enrollment;
// the website filter is not touched.
base::Error Cleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
                    const std::string& directory);

// That a prepared cleanup left nothing behind: no owned restriction, no website filter.
// cleanup_pending when no cleanup was prepared.
base::Error VerifyCleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
                          const std::string& directory);
base::Error VerifyCleanup(const base::Context& ctx, core::Repository& repo, std::shared_ptr<core::Platform> identity,
                          const std::string& directory, const ReleaseDeps& deps);

// After the network extension was removed: waits up to 45 s for a running filter save, then
// removes the website-filter configuration and checks that it is gone. savePending: a save was
// still running (a system approval prompt may still be open).
struct websiteRemoval {
  bool savePending = false;
  base::Error err;
};
websiteRemoval VerifyWebsiteRemoval(const base::Context& ctx, const std::string& directory);
websiteRemoval VerifyWebsiteRemoval(const base::Context& ctx, const std::string& directory, const ReleaseDeps& deps);

// The two steps of removing the website-filter configuration.
struct removalSteps {
  std::function<std::pair<bool, base::Error>(const base::Context&)> drain;  // (savePending, error)
  std::function<base::Error(const base::Context&)> remove;
};
// drain under 45 s of clock (running out while ctx lives counts as drained), then remove under ctx.
websiteRemoval removeWebsiteConfigurations(const base::Context& ctx, const removalSteps& steps, base::Clock& clock);

// No earlier call of client can still be in flight: native_call_unresolved otherwise, joined with
// the client's own error when it cannot tell.
base::Error quietOrUnresolved(const base::Context& ctx, AccessPort& client);

// One account-access request without the host's reply checks: every caller checks the state.
base::Result<macos::AccessState> recoveryCall(const base::Context& ctx, AccessPort& client,
                                              const macos::Account& account, std::string_view operation,
                                              std::string_view resource, int64_t release);

// Switches the website filter off for account: released answers whether it is; fellBack runs when
// only "network_disable" (which removes the configuration) could do it.
base::Error releaseWebsiteFilter(const base::Context& ctx, AccessPort& client, const macos::Account& account,
                                 const std::function<base::Error(const base::Context&)>& released,
                                 const std::function<void()>& fellBack);
// The same with released = deps.filterReleased, and a warning through logger (when given) on the
// fallback.
base::Error releaseWebsites(const base::Context& ctx, AccessPort& client, const macos::Account& account,
                            const std::optional<logfmt::Logger>& logger, const ReleaseDeps& deps);

}  // namespace tavmin::macagent
