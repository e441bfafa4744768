#pragma once
// `debug certify-access`: the privileged account-access path exercised one step at a time on a
// disposable standard test account. It reads the account's access state, installs a denial that
// releases itself, removes it, or ends the account's session, and shows the access state the
// privileged helper reports. It changes accounts only on a computer where Tavmin was never set
// up ("remove" excepted, so a test denial can always be taken back) and never touches a system
// account.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/result.h"
#include "macos/access.h"

namespace tavmin::cli {

// The resource id of the denial that certification installs and removes.
inline constexpr std::string_view kCertificationResource = "00000000000000000000000000ce47f1";
inline constexpr int64_t kCertificationDefaultSeconds = 120;
inline constexpr int64_t kCertificationMinSeconds = 30;
inline constexpr int64_t kCertificationMaxSeconds = 3600;

inline constexpr std::string_view kCertificationUsage =
    "Use tavmin debug certify-access --user NAME --step status|install|remove|end-session "
    "[--release-seconds 30..3600].";

// One call of an opened access client.
using accessPerform = std::function<base::Result<macos::AccessState>(
    const base::Context&, std::string_view call_id, macos::AccessRequest)>;

// What certification reaches the system through.
struct certificationNative {
  std::function<base::Error()> requirePrivilegedInstall;
  std::function<base::Result<macos::Inspection>(const base::Context&, std::string_view name)> inspectPrivileged;
  // Opens the access client of a state directory.
  std::function<base::Result<accessPerform>(const std::string& directory)> newAccessClient;
  // The installed state directory: its "capsule.json" marks a computer in use, and its native-call
  // lock serialises certification with the daemon.
  std::string installed_state;
  base::Clock* clock = &base::SystemClock();
};

// The platform's own: the installation check, the in-process inspection, the installed state's
// access client and the system clock.
certificationNative macCertificationNative();

// "status" and "remove" for any valid identity that is not a system account; "install" and
// "end_session" only for one that is no administrator either (macos_account_protected);
// macos_access_protocol for any other step.
base::Error certificationStepAllowed(std::string_view step, const macos::Identity& identity);

// Refused, with the result to show, when step would change an account on a computer whose
// state directory holds "capsule.json"; "status" and "remove" are never refused.
std::pair<bool, result> certificationRefusal(std::string_view step, const std::string& state_directory);

// "certify_" and the nanoseconds of now since 1970-01-01 UTC, in decimal.
std::string certificationCallID(const base::Time& now);

// The account certification may work on for step (the access protocol's name of it), or the
// failure to show.
std::variant<macos::Account, result> macCertificationAccount(const base::Context& ctx, std::string_view name,
                                                             std::string_view step,
                                                             const certificationNative& native);

// One request of the access protocol through the installed state's access client.
result macCertifyStep(const base::Context& ctx, std::string_view step, const macos::Account& account,
                      std::string_view resource, int64_t release_at, const certificationNative& native);

// The checks in order, then the step: the command's result.
result certifyNativeAccess(const base::Context& ctx, std::string_view name, std::string_view step,
                           int64_t seconds, const certificationNative& native);

result certifyAccess(const base::Context& ctx, std::string_view name, std::string_view step, int64_t seconds,
                     const certificationNative& native = macCertificationNative());

}  // namespace tavmin::cli
