#pragma once
// System values of the target platform, kept under the root in "private/var/db/sim/system.json":
// {"os_version":"26.0","os_build":"25A354","arch":"arm64"}. A missing file or value is an error.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tavmin::sim {

inline constexpr std::string_view kSystemFile = "/private/var/db/sim/system.json";
inline const base::Error ErrNoSystemValue = base::New("no such system value");

// "kern.osproductversion", "kern.osversion" or "hw.machine".
base::Result<std::string> Sysctl(std::string_view name);

// The value of name in the bytes of a system file.
base::Result<std::string> SysctlFrom(std::string_view file, std::string_view name);

}  // namespace tavmin::sim
