#pragma once
// The removal of the installation at the end of a full uninstallation: the command-line link, the
// signed bundles in "/Applications", the installed application and daemon, the installer package
// receipt and the run-time files left in "/var/run". A path is removed only while it is still what
// the installer put there: root's, not a symbolic link, and for a bundle signed by the own team
// with the expected identifier. Anything else stays where it is.
//
// Removal walks by descriptor and never follows a symbolic link: "/Applications" is writable by
// every administrator, so a name checked once could be a link by the time it is removed.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "failure/failure.h"

namespace tavmin::macos {

inline constexpr std::string_view kPackageReceipt = "com.quorvane.tavmin.pkg";
inline constexpr std::string_view kPkgutilPath = "/usr/sbin/pkgutil";
inline constexpr std::string_view kSessionSocketDirectory = "/var/run/com.quorvane.tavmin.session";
inline constexpr std::string_view kUninstallerBundle = "/Applications/Uninstall Tavmin.app";

inline const failure::Code ErrInstallationUntrusted{"installation_untrusted"};
inline const failure::Code ErrInstallationRemovalFailed{"installation_removal_failed"};
inline const failure::Code ErrCLILinkRemovalFailed{"cli_link_removal_failed"};
inline const failure::Code ErrRuntimeUntrusted{"runtime_untrusted"};

// The file type of st is exactly type (S_IFREG, S_IFDIR, S_IFLNK, ...) and its owner is the
// effective uid.
bool ownedBy(const struct ::stat& st, mode_t type);

// Removes path (a real path) with everything below it when it is root's and not a link:
// (false, none) when absent; "installation_untrusted" for a link or another owner;
// "installation_removal_failed" when the removal fails.
std::pair<bool, base::Error> removeRootPath(const std::string& path);

// Removes link (a real path) only when it is a symbolic link to expected; the removed paths.
std::pair<std::vector<std::string>, base::Error> removeCLILink(const std::string& link, const std::string& expected);

// The run-time files; every step runs and their errors are joined. Paths are real paths.
base::Error removeRuntimeFiles(const std::string& session_directory, const std::string& save_lock,
                               const std::string& lease, bool lease_held);
base::Error removeSessionDirectory(const std::string& directory);
base::Error removeSaveLock(const std::string& path);
base::Error removeLease(const std::string& path, bool held);

// What the removal stands on; installedRemoval() is the system's.
struct removalSteps {
  std::function<base::Error()> serviceGate;                                     // RequireServiceInstall
  std::function<base::Error(const std::string&, std::string_view)> appTrusted;  // trustedAppSignature
  std::function<bool()> leaseHeld;                                              // RemovalLeaseHeld
};
removalSteps installedRemoval();

// The removed paths (platform paths) in the order removed, with the error that ended the removal.
std::pair<std::vector<std::string>, base::Error> RemoveInstallation(const base::Context& ctx,
                                                                    const removalSteps& steps = installedRemoval());

}  // namespace tavmin::macos
