#pragma once
// The system tools of the target platform that this build stands in for. One multi-call program,
// tavmin-simtool, is copied to each of these paths under the root and acts as the tool its file is
// named after.

#include <array>
#include <span>
#include <string_view>

namespace tavmin::sim {

struct Tool {
  std::string_view name;  // the file's base name, which selects the behaviour
  std::string_view path;  // where the platform keeps it
};

inline constexpr std::array kTools{
    Tool{"launchctl", "/bin/launchctl"},
    Tool{"kill", "/bin/kill"},
    Tool{"dscl", "/usr/bin/dscl"},
    Tool{"dscacheutil", "/usr/bin/dscacheutil"},
    Tool{"ditto", "/usr/bin/ditto"},
    Tool{"log", "/usr/bin/log"},
    Tool{"open", "/usr/bin/open"},
    Tool{"osascript", "/usr/bin/osascript"},
    Tool{"sudo", "/usr/bin/sudo"},
    Tool{"systemextensionsctl", "/usr/bin/systemextensionsctl"},
    Tool{"xar", "/usr/bin/xar"},
    Tool{"installer", "/usr/sbin/installer"},
    Tool{"pkgutil", "/usr/sbin/pkgutil"},
    Tool{"spctl", "/usr/sbin/spctl"},
    // The security agent of Authorization Services, which prompts an administrator for a right.
    Tool{"authd", "/usr/libexec/authd"},
};
inline constexpr size_t kToolCount = kTools.size();

inline std::span<const Tool> Tools() { return kTools; }

inline const Tool* FindTool(std::string_view name) {
  for (const Tool& t : kTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace tavmin::sim
