#pragma once
// The privileged helper's entry: the desktop application's executable doubles as the helper, which
// the daemon starts with one role argument for one job. Run selects the role; every root role first
// proves its caller: it runs as root, its own code is the signed application and its parent is the
// signed daemon of the same team.

#include <sys/types.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sim/codesign.h"

namespace tavmin::macos::helper {

// A failure a role reports to the daemon: its text is the failure code.
class NativeError final : public base::ErrorNode {
 public:
  explicit NativeError(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return code_; }
  bool Matches(const base::ErrorNode& target) const override;
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

base::Error Native(std::string code);
// The code a role reports for err: its NativeError's code, else the role's fallback.
std::string CodeOf(const base::Error& err, std::string_view fallback);

inline const base::Error ErrRootRequired = Native("native_root_required");
inline const base::Error ErrSignatureUntrusted = Native("native_signature_untrusted");

inline constexpr std::string_view kApplicationIdentifier = "com.quorvane.tavmin.macos";
inline constexpr std::string_view kDaemonIdentifier = "com.quorvane.tavmind";
inline constexpr size_t kTeamCapacity = 64;
inline constexpr size_t kRequirementLimit = 256;

inline constexpr std::array<std::string_view, 3> forbidden{
    "com.apple.security.get-task-allow",
    "com.apple.security.cs.disable-library-validation",
    "com.apple.security.cs.allow-dyld-environment-variables",
};

// The line of an argument list that selects no role.
inline constexpr std::string_view kInvalidInvocationLine =
    "{\"code\":\"invalid_invocation\",\"native_version\":\"1.0\",\"status\":\"failed\"}\n";

// The roles that take exactly one argument, which is the role's name.
inline constexpr std::array<std::string_view, 10> kRoleNames{
    "account-access",   "session-observer", "es-probe",       "firefox-preferences", "network-enable",
    "network-filter-status", "network-remove", "network-activate", "network-deactivate", "execution-broker",
};

// Whether the application's entry hands args (without the program name) to Run.
bool IsHelperInvocation(const std::vector<std::string>& args);

// Runs the role args select and answers the process's exit status.
int Run(const std::vector<std::string>& args, const std::function<base::Error()>& authorizeNetworkRemoval);

base::Error requirePrivilegedBroker();

// The team of the code of pid (0: this process) when it meets the requirement for identifier.
std::pair<std::string, bool> checkCode(pid_t pid, std::string_view identifier);
int tavmin_code_check_self(const char* identifier, char* team, size_t capacity);
int tavmin_code_check_pid(pid_t pid, const char* identifier, char* team, size_t capacity);
int validate(const sim::codesign::StaticCode& code, const char* identifier, char* team, size_t capacity);

}  // namespace tavmin::macos::helper
