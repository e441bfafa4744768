#pragma once
// The console screen lock: the login framework's immediate lock, called by a short script that
// runs as the user in that user's login session, since the lock belongs to the session and not to
// root.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavmin::macagent {

// The script: Foundation, the login framework's bundle, its SACLockScreenImmediate bound (no
// arguments, integer result) and called.
extern const char kLockScreenProgram[];

// The arguments of "/bin/launchctl" that run the script as uid in its login session (paths under
// the platform root).
std::vector<std::string> lockScreenArguments(uint32_t uid);

// Locks the console screen of uid's session. The command has no deadline of its own: ctx bounds
// it, and when ctx ends its whole process group is killed. Any failure, a non-zero exit included,
// is native_lock_failed (wrapping the cause).
base::Error lockConsoleScreen(const base::Context& ctx, uint32_t uid);

}  // namespace tavmin::macagent
