#pragma once
// The removal lease of the network extension and what is built on it: a removal in progress, a
// caller authorised for it, saves that are running and the wait for them, the deactivation of the
// extension through the application in "/Applications" in the console user's session, its
// reactivation, the system's extension listing, and the removal of a filter configuration that
// outlived its extension.
//
// The lease is a record (fcntl) write lock over the whole removal lock file, held by keeping the
// descriptor open. Closing any descriptor of that file drops every record lock the process holds
// on it, so the holder never opens the file again: an in-process flag answers for it.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "macos/helper/network.h"

namespace tavmin::macos {

inline constexpr std::string_view kRemovalLockPath = helper::kRemovalLockPath;
inline constexpr std::string_view kSaveLockPath = helper::kSaveLockPath;
inline constexpr std::string_view kListingTool = "/usr/bin/systemextensionsctl";

inline const base::Error ErrRemovalInProgress = base::New("removal_in_progress");

// Extension states from the system's listing.
inline constexpr int kExtensionAbsent = 0;
inline constexpr int kExtensionPresent = 1;
inline constexpr int kExtensionActive = 2;  // "[activated enabled]"

// The state of the network extension in the text of "systemextensionsctl list".
base::Result<int> parseNetworkExtension(std::string_view listing);
base::Result<int> readNetworkExtension(const base::Context& ctx);
base::Result<bool> NetworkExtensionActive(const base::Context& ctx);

// The removal lock file, opened read-write without following a link (created 0600 when asked),
// and trusted only as a regular file of root's with mode 0600 and one link.
base::Result<base::UniqueFd> openNetworkRemovalLock(bool create);
// The lease on an open lock file, without waiting: ErrRemovalInProgress while another holds it.
base::Error AcquireLease(int fd);

// Takes the lease for this process; the release clears the flag and drops the lease. Run it on
// every way out.
using ReleaseLease = std::function<void()>;
base::Result<ReleaseLease> BeginNetworkRemoval();
bool NetworkRemovalInProgress();
// This process holds the lease (the in-process flag alone; the file is never opened for it).
bool RemovalLeaseHeld();

// The decimal uid of the user at the console; none when root owns the console.
base::Result<std::string> consoleUser();
// A removal is in progress and actor ("uid:N") is root or the console user.
bool NetworkRemovalAuthorized(std::string_view actor);

bool NetworkSaveRunning();
// During a removal, until no save holds the save lock.
std::pair<bool, base::Error> WaitForNetworkSaves(const base::Context& ctx);

// Makes sure bundle (a trusted copy that verify accepts) exists, copying installed through a
// staging directory beside it when it is missing. Paths are real paths.
base::Error ensureNetworkRemovalBundle(const base::Context& ctx, const std::string& bundle, const std::string& installed,
                                       const std::function<base::Error(const std::string&)>& verify);
// Starts the "/Applications" application with operation in the session of uid, as that user, and
// waits for it.
base::Error runNetworkRequest(const base::Context& ctx, const std::string& uid, std::string_view operation);

// Puts an extension that was active back after a cancelled removal.
using RestoreExtension = std::function<base::Error(const base::Context&)>;
std::pair<RestoreExtension, base::Error> DeactivateNetworkExtension(const base::Context& ctx);
base::Error ReactivateNetworkExtension(const base::Context& ctx);

// The steps of the orphan removal, replaceable for tests.
struct orphanSteps {
  std::function<base::Result<int>(const base::Context&)> extension;       // extension state
  std::function<base::Result<bool>(const base::Context&)> saved;          // a configuration is saved
  std::function<bool()> saveRunning;
  std::function<base::Error(const base::Context&)> remove;                // runs network-remove
  std::function<base::Error(const base::Context&)> verifyRemoved;
};
base::Error removeOrphanConfiguration(const base::Context& ctx, const orphanSteps& steps);
base::Error RemoveOrphanNetworkConfiguration(const base::Context& ctx);

}  // namespace tavmin::macos
