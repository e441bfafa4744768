/*
 * Gives each maintenance hook a fixed answer: two fail with ErrUnavailable, the third says no.
 */
#include "windows/windows.h"

namespace tavmin::windows {

base::Error StopSessionApps(const base::Context&) { return ErrUnavailable; }

base::Result<std::string> OpenSetup(const base::Context&) { return base::Error(ErrUnavailable); }

bool IsLocalSystem() { return false; }

}  // namespace tavmin::windows
