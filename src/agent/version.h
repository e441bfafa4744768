#pragma once
// The release version of this build: reported by `tavmin version`, sent as the agent version when
// a pairing attempt is selected, and shown by the desktop application.

#include <string_view>

namespace tavmin::agent {

inline constexpr std::string_view Version = "2026.12.1-beta.2";

}  // namespace tavmin::agent
