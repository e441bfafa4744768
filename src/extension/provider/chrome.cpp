// The browser check of a flow's audit token, in the platform's terms: the guest code of the process
// the token names, judged against the browser's code requirement.
#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

#include "extension/provider/provider.h"
#include "sim/codesign.h"
#include "sim/process.h"
#include "sim/root.h"

namespace {

constexpr std::string_view kChromeRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"EQHXZ8M8AV\" and (identifier \"com.google.Chrome\" or "
    "identifier \"com.google.Chrome.helper\")";

// Where the browser's code runs from: the application and the helper that makes its network
// requests, inside the application's bundle.
constexpr std::string_view kChromeExecutables[] = {
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Framework.framework/Helpers/"
    "Google Chrome Helper.app/Contents/MacOS/Google Chrome Helper",
};

}  // namespace

extern "C" int tavmin_network_chrome(const uint8_t* bytes, size_t count) {
  namespace sim = tavmin::sim;
  namespace codesign = tavmin::sim::codesign;
  if (bytes == nullptr || count != sim::AuditToken::kSize) return 0;
  sim::AuditToken token;
  std::memcpy(token.val.data(), bytes, sim::AuditToken::kSize);
  const auto pid = static_cast<pid_t>(token.val[5]);
  const uint32_t pidversion = token.val[7];
  if (pid <= 0) return 0;
  // The token names one process, not a pid: its start time must match before the code is read
  // and still match once it has been judged, or a process that took the pid meanwhile was judged.
  const auto before = sim::ReadStat(pid);
  if (!before.ok() || static_cast<uint32_t>(before->starttime) != pidversion) return 0;
  const auto requirement = codesign::CompileRequirement(kChromeRequirement);
  if (!requirement.ok()) return 0;
  std::vector<std::string> executables;
  for (std::string_view path : kChromeExecutables) executables.push_back(sim::Path(path));
  const auto code = codesign::CodeOfProcess(pid, *requirement, executables);
  if (!code.ok() || codesign::CheckValidity(*code, &*requirement)) return 0;
  const auto after = sim::ReadStat(pid);
  if (!after.ok() || after->starttime != before->starttime) return 0;
  return 1;
}
