#pragma once
// The session shell's unknown status: what the shell shows before its first connection to the
// daemon and after every loss of it. The policy engine renders it from an input that is "unknown"
// and holds nothing else, exactly as the daemon's recovery mode does, so a page cannot tell the
// two apart.

#include "wire/session.h"

namespace tavmin::desktop::shell {

// State "unknown", phase "normal", not connected, asking not allowed for "unknown", no remaining
// time and no deadline.
wire::SessionStatus unknownStatus();

}  // namespace tavmin::desktop::shell
