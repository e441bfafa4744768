/*
 * Picks the helper role named by the argument list and checks the code signatures that the root
 * roles rely on. Run hands a lone role name to that role's function and returns its exit status.
 * On the signature side, checkCode leads to the check of this process or of another pid; both end
 * in signedTeam, which yields the team identifier. requirePrivilegedBroker joins two such checks,
 * first this process and then its parent, and demands the same team from both.
 */
#include "macos/helper/entry.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "macos/helper/access.h"
#include "macos/helper/broker.h"
#include "macos/helper/firefox.h"
#include "macos/helper/inspect.h"
#include "macos/helper/network.h"
#include "macos/helper/observer.h"
#include "sim/root.h"
#include "strictjson/reader.h"

namespace tavmin::macos::helper {
namespace {

namespace codesign = sim::codesign;

// Continues after partial writes and interrupted calls. On another error or a zero-length write
// the rest is dropped without a report, so a caller cannot learn that its output was cut short.
void WriteOut(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A diagnostic for whoever reads the helper's standard error; the daemon decides by exit status
// and frames alone.
void Diagnose(std::string_view role, std::string_view what) {
  std::string line = "tavmin helper ";
  line.append(role).append(": ").append(what).append("\n");
  WriteOut(2, line);
}

}  // namespace

// Errors are equal by code, not by object, so a freshly built Native error matches the shared
// constant of the same code.
bool NativeError::Matches(const base::ErrorNode& target) const {
  const auto* other = dynamic_cast<const NativeError*>(&target);
  return other != nullptr && other->code_ == code_;
}

base::Error Native(std::string code) { return base::Error(std::make_shared<NativeError>(std::move(code))); }

std::string CodeOf(const base::Error& err, std::string_view fallback) {
  if (const auto* native = base::As<NativeError>(err)) return native->code();
  return std::string(fallback);
}

// Deliberately wider than Run for "inspect": a malformed inspect list is claimed too, and Run then
// answers it with the invalid-invocation line. A role name followed by more arguments is not
// claimed. Keep kRoleNames in step with the branches of Run, since a role missing from it is never
// recognised here.
bool IsHelperInvocation(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "inspect") return true;
  if (args.size() != 1) return false;
  for (std::string_view name : kRoleNames) {
    if (args[0] == name) return true;
  }
  return false;
}

int Run(const std::vector<std::string>& args, const std::function<base::Error()>& authorizeNetworkRemoval) {
  if (args.size() == 1) {
    const std::string& role = args[0];
    if (role == "session-observer") return RunObserver();
    if (role == "execution-broker") return RunBroker();
    if (role == "account-access") return RunAccess();
    if (role == "es-probe") return RunProbe();
    if (role == "network-enable") return saveNetworkFilter();
    if (role == "network-filter-status") return networkFilterStatus();
    if (role == "network-remove") return removeNetworkConfiguration();
    if (role == "firefox-preferences") return runFirefoxPreferences();
    // Both directions share one request and differ only in the flag. Its error is turned into exit
    // status 1 here, with the message going to standard error.
    if (role == "network-activate" || role == "network-deactivate") {
      if (base::Error err = requestNetworkExtension(role == "network-activate", authorizeNetworkRemoval)) {
        Diagnose(role, err.Message());
        return 1;
      }
      return 0;
    }
  }
  if (args.size() == 3 && args[0] == "inspect" && args[1] == "--user") return RunInspect(args[2]);
  WriteOut(1, kInvalidInvocationLine);
  return 1;
}

namespace {

// The fixed text takes 38 characters including both quotes, and the whole must stay below 256, so
// an identifier of up to 217 characters fits.
base::Result<codesign::Requirement> RequirementOf(const char* identifier) {
  std::string text = "anchor apple generic and identifier \"";
  text.append(identifier).push_back('"');
  if (text.size() >= kRequirementLimit) return base::New("requirement too long");
  return codesign::CompileRequirement(text);
}

// The team of code whose signature already holds: present, hardened, no unsafe entitlement.
int signedTeam(const codesign::StaticCode& code, char* team, size_t capacity) {
  auto info = codesign::ReadSigningInfo(code);
  if (!info.ok()) return 1;
  if (!info->team || info->team->empty() || (info->flags & codesign::kFlagRuntime) == 0) return 1;
  // Leaves room for the terminator: a capacity of 64 holds a team of at most 63 characters. A
  // longer one is refused, not cut, because a shortened team could equal another.
  if (info->team->size() + 1 > capacity) return 1;
  // The buffer is filled before the entitlements are examined, so it may hold a team even when the
  // result is 1. Callers must look at the result first, as checkCode does.
  std::memcpy(team, info->team->c_str(), info->team->size() + 1);
  if (info->entitlements) {
    auto value = strictjson::Decode(*info->entitlements);
    if (!value.ok()) return 1;
    if (value->is_object()) {
      for (std::string_view name : forbidden) {
        // A listed entitlement is tolerated only when absent or the boolean false; the text
        // "false" is refused like true.
        const strictjson::Value* v = value->Find(name);
        if (v != nullptr && (!v->is_bool() || v->as_bool())) return 1;
      }
    }
  }
  return 0;
}

// Where code of identifier is installed: the only executables a process may run to be it.
std::vector<std::string> ExecutablesOf(std::string_view identifier) {
  if (identifier == kDaemonIdentifier) return {sim::Path(sim::kInstalledDaemon)};
  // The application may run from either of two places, while the daemon has one. An unknown
  // identifier gets an empty list.
  if (identifier == kApplicationIdentifier) return {sim::Path(sim::kInstalledHelper), sim::Path(sim::kApplicationsExecutable)};
  return {};
}

}  // namespace

int validate(const codesign::StaticCode& code, const char* identifier, char* team, size_t capacity) {
  auto requirement = RequirementOf(identifier);
  if (!requirement.ok()) return 1;
  // Has to come before signedTeam, which reads the signing details without verifying them.
  if (codesign::CheckValidity(code, &*requirement)) return 1;
  return signedTeam(code, team, capacity);
}

int tavmin_code_check_self(const char* identifier, char* team, size_t capacity) {
  auto self = codesign::SelfCode();
  if (!self.ok()) return 1;
  return validate(*self, identifier, team, capacity);
}

int tavmin_code_check_pid(pid_t pid, const char* identifier, char* team, size_t capacity) {
  auto requirement = RequirementOf(identifier);
  if (!requirement.ok()) return 1;
  // A running process is judged by its requirement and by the executable paths allowed for the
  // identifier, which is why this does not go through validate.
  auto code = codesign::CodeOfProcess(pid, *requirement, ExecutablesOf(identifier));
  if (!code.ok()) return 1;
  return signedTeam(*code, team, capacity);
}

std::pair<std::string, bool> checkCode(pid_t pid, std::string_view identifier) {
  std::array<char, kTeamCapacity> team{};
  // A string_view need not end in a terminator, and the check functions take a C string.
  const std::string id(identifier);
  const int rc = pid == 0 ? tavmin_code_check_self(id.c_str(), team.data(), team.size())
                          : tavmin_code_check_pid(pid, id.c_str(), team.data(), team.size());
  if (rc != 0) return {std::string(), false};
  return {std::string(team.data()), true};
}

base::Error requirePrivilegedBroker() {
  // Both ids must be 0: a process with effective uid 0 but real uid 501 is refused.
  if (::getuid() != 0 || ::geteuid() != 0) return ErrRootRequired;
  auto [own_team, own_ok] = checkCode(0, kApplicationIdentifier);
  if (!own_ok) return ErrSignatureUntrusted;
  auto [parent_team, parent_ok] = checkCode(::getppid(), kDaemonIdentifier);
  // A match cannot come from two blank teams, because signedTeam refuses an empty one.
  if (!parent_ok || parent_team != own_team) return ErrSignatureUntrusted;
  return {};
}

}  // namespace tavmin::macos::helper
