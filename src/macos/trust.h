#pragma once
// Installation trust and code-signature checks. Every privileged step first proves that it runs as
// the installed root daemon and that the application it is about to start as the privileged
// helper is the signed application of the same team. Every fixed path here is a platform path and
// is read under the platform root (sim::Path).

#include <sys/stat.h>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "failure/failure.h"
#include "sim/codesign.h"
#include "sim/root.h"

namespace tavmin::macos {

inline constexpr std::string_view kInstalledDaemon = sim::kInstalledDaemon;
inline constexpr std::string_view kInstalledBundle = sim::kInstalledBundle;
inline constexpr std::string_view kInstalledHelper = sim::kInstalledHelper;
inline constexpr std::string_view kApplicationsBundle = sim::kApplicationsBundle;
inline constexpr std::string_view kApplicationsExecutable = sim::kApplicationsExecutable;
inline constexpr std::string_view kInstalledStateDirectory = "/Library/Application Support/Quorvane/Tavmin";
inline constexpr std::string_view kSiblingHelper = "tavmin-app";

inline constexpr std::string_view kTeamIdentifier = "QJ4RT7WK2M";
inline constexpr std::string_view kDaemonIdentifier = "com.quorvane.tavmind";
inline constexpr std::string_view kApplicationIdentifier = "com.quorvane.tavmin.macos";
inline constexpr std::string_view kUninstallerIdentifier = "com.quorvane.tavmin.uninstaller";
inline constexpr std::string_view kDaemonRequirement = "anchor apple generic and identifier \"com.quorvane.tavmind\"";

inline constexpr std::array<std::string_view, 3> kUnsafeEntitlements{
    "com.apple.security.get-task-allow",
    "com.apple.security.cs.disable-library-validation",
    "com.apple.security.cs.allow-dyld-environment-variables",
};

// The build setting that relaxes RequireServiceInstall when it is exactly "true".
std::string_view UnsignedBeta();

inline const failure::Code ErrPrivileged{"macos_privileged_helper_unavailable"};
inline const failure::Code ErrUnavailable{"macos_native_unavailable"};

// "anchor apple generic and identifier \"<identifier>\"".
std::string RequirementFor(std::string_view identifier);

base::Error RequirePrivilegedInstall();
base::Error RequireServiceInstall();
base::Result<std::string> ReadTrustedRootFile(const std::string& path, size_t limit);

bool installedRootCore();
bool runningInstalledCore();
base::Error trustedHelper(const std::string& path);
base::Result<std::string> helperPath();
std::string helperForExecutable(const std::string& executable);

base::Error trustedAppSignature(const std::string& path, std::string_view identifier);
base::Error trustedBrokerSignature(const std::string& path);

bool TrustedApplicationsBundle();
// (false, no error) when the copy is absent; (false, the error) when it cannot be examined.
std::pair<bool, base::Error> ApplicationsBundleExists();

bool SupportedPlatform(std::string_view version, std::string_view architecture);
base::Result<std::string> OSVersion();
base::Result<std::string> OSBuild();
bool AdhocSigned();

// Native operations, as the code-signature service answers them.
int tavmin_trusted_app_signature(const char* path, const char* team, const char* requirement);
std::optional<std::string> tavmin_signing_team(const sim::codesign::StaticCode& code);
std::optional<std::string> team(const sim::codesign::StaticCode& code);
std::optional<std::string> tavmin_session_team(const sim::codesign::StaticCode& code);
int tavmin_adhoc_self();

// Whether signing information carries the hardened runtime and no unsafe entitlement with a value
// other than false; entitlements that are not an object count as unsafe only when strict.
bool hardenedSignature(const sim::codesign::SigningInfo& info, bool entitlements_must_be_object);

// A kernel watch over a signed core executable, the ancestors of it and of a bundle, and every
// entry of the bundle, so that a cached verdict is dropped after any change under them.
class signatureWatch {
 public:
  static constexpr int kMaxFiles = 256;

  static base::Result<signatureWatch> watchSignature(const std::string& core, const std::string& bundle);
  // Same core and bundle (device and inode, links not followed) and no event since the watch was
  // built; pending events are consumed. An ancestor's event about one of its other entries is no
  // change: the entry on the path has its own watch.
  bool unchanged(const std::string& core, const std::string& bundle);
  int files() const { return files_; }

 private:
  base::UniqueFd queue_;
  int files_ = 0;
  std::vector<int> ancestors_;  // watches that are only an ancestor's
  struct ::stat core_ {};
  struct ::stat bundle_ {};
};

// A process-wide positive verdict of a verification, kept while its watch reports no change.
class signatureCache {
 public:
  base::Error check(const std::string& core, const std::string& bundle, const std::function<base::Error()>& verify);

 private:
  std::mutex mu_;
  std::optional<signatureWatch> watch_;
};

signatureCache& installedSignature();
signatureCache& applicationsSignature();

}  // namespace tavmin::macos
