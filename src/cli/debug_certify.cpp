#include "cli/debug_certify.h"

#include <sys/stat.h>

#include <cerrno>

#include "failure/failure.h"
#include "macos/access_client.h"
#include "macos/accounts.h"
#include "macos/trust.h"
#include "sim/root.h"

namespace tavmin::cli {

namespace {

constexpr std::string_view kInstalledState = "/Library/Application Support/Quorvane/Tavmin";

constexpr std::string_view kSetUpDevice =
    "Certification changes accounts only on a test computer where Tavmin was never set up; run tavmin uninstall "
    "first.";
constexpr std::string_view kUnsignedRun = "Run from the signed root installation.";
constexpr std::string_view kProtectedAccount =
    "install and end-session need an existing standard test account; status and remove also accept an "
    "exact-identity administrator after promotion.";
constexpr std::string_view kNoCallLock = "Cannot open the native call lock.";
constexpr std::string_view kInvalidStep = "Invalid certification step.";

result failed(std::string_view code, std::string_view message = {}) {
  return result{.status = std::string(kFailed), .code = std::string(code), .message = std::string(message)};
}

// Whether the directory may hold a state record. Only a record known to be absent lets
// certification change an account: a directory that cannot be examined counts as set up.
bool mayBeSetUp(const std::string& directory) {
  struct stat st {};
  if (::lstat((directory + "/capsule.json").c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

certificationNative macCertificationNative() {
  certificationNative n;
  n.requirePrivilegedInstall = [] { return macos::RequirePrivilegedInstall(); };
  n.inspectPrivileged = [](const base::Context& ctx, std::string_view name) {
    return macos::InspectAccountPrivileged(ctx, name);
  };
  n.newAccessClient = [](const std::string& directory) -> base::Result<accessPerform> {
    base::Result<std::unique_ptr<macos::AccessClient>> opened = macos::NewAccessClient(directory);
    if (!opened.ok()) return opened.error();
    std::shared_ptr<macos::AccessClient> client = std::move(*opened);
    return accessPerform([client](const base::Context& ctx, std::string_view call_id, macos::AccessRequest request) {
      return client->Perform(ctx, call_id, std::move(request));
    });
  };
  n.installed_state = sim::Path(kInstalledState);
  return n;
}

base::Error certificationStepAllowed(std::string_view step, const macos::Identity& identity) {
  if (identity.is_system_account || identity.Validate()) return macos::ErrProtected;
  if (step == "status" || step == "remove") return {};
  if (step == "install" || step == "end_session") {
    if (identity.is_administrator) return macos::ErrProtected;
    return {};
  }
  return macos::ErrAccessProtocol;
}

std::pair<bool, result> certificationRefusal(std::string_view step, const std::string& state_directory) {
  if (step == "status" || step == "remove") return {false, result{}};
  if (!mayBeSetUp(state_directory)) return {false, result{}};
  return {true, failed("set_up_device", kSetUpDevice)};
}

std::string certificationCallID(const base::Time& now) { return "certify_" + std::to_string(now.UnixNanos()); }

std::variant<macos::Account, result> macCertificationAccount(const base::Context& ctx, std::string_view name,
                                                             std::string_view step,
                                                             const certificationNative& native) {
  if (native.requirePrivilegedInstall()) return failed(macos::ErrPrivileged.text(), kUnsignedRun);
  base::Result<macos::Inspection> inspection = native.inspectPrivileged(ctx, name);
  if (!inspection.ok() || !inspection->account || certificationStepAllowed(step, *inspection->account)) {
    return failed("protected_or_unavailable_account", kProtectedAccount);
  }
  return macos::AccountOf(*inspection->account);
}

result macCertifyStep(const base::Context& ctx, std::string_view step, const macos::Account& account,
                      std::string_view resource, int64_t release_at, const certificationNative& native) {
  base::Result<accessPerform> client = native.newAccessClient(native.installed_state);
  if (!client.ok()) return failed(macos::ErrUnavailable.text(), kNoCallLock);
  base::Result<macos::AccessRequest> request = macos::NewAccessRequest(step, account, resource, release_at);
  if (!request.ok()) return failed("invalid_arguments", kInvalidStep);
  base::Result<macos::AccessState> state =
      (*client)(ctx, certificationCallID(native.clock->Now()), std::move(*request));
  if (state.ok()) return result{.status = std::string(kCompleted), .access = std::move(*state)};
  if (const auto* refused = base::As<failure::ErrAccessFailed>(state.error())) return failed(refused->code());
  return failed(macos::ErrUnavailable.text());
}

result certifyNativeAccess(const base::Context& ctx, std::string_view name, std::string_view step,
                           int64_t seconds, const certificationNative& native) {
  if (name.empty() || seconds < kCertificationMinSeconds || seconds > kCertificationMaxSeconds) {
    return failed("invalid_arguments", kCertificationUsage);
  }
  if (auto [refused, answer] = certificationRefusal(step, native.installed_state); refused) return answer;
  const std::string_view operation = step == "end-session" ? std::string_view("end_session") : step;

  std::variant<macos::Account, result> account = macCertificationAccount(ctx, name, operation, native);
  if (result* refusal = std::get_if<result>(&account)) return std::move(*refusal);

  std::string_view resource;
  int64_t release_at = 0;
  if (operation == "remove") resource = kCertificationResource;
  if (operation == "install") {
    resource = kCertificationResource;
    release_at = native.clock->Now().UnixSeconds() + seconds;
  }
  return macCertifyStep(ctx, operation, std::get<macos::Account>(account), resource, release_at, native);
}

result certifyAccess(const base::Context& ctx, std::string_view name, std::string_view step, int64_t seconds,
                     const certificationNative& native) {
  return certifyNativeAccess(ctx, name, step, seconds, native);
}

}  // namespace tavmin::cli
