#pragma once
// The hooks of this platform. What the daemon host supplies is bound by the daemon's own binder;
// operations of other platforms stay empty.

#include "cli/frame.h"

namespace tavmin::cli {

CliHooks macHooks();

}  // namespace tavmin::cli
