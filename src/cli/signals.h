#pragma once
// SIGINT and SIGTERM as the cancellation of a context. The signals must be blocked in every thread
// before this is called (main blocks them before it starts any thread), so that they wait in the
// kernel for the one thread that reads them.

#include <functional>
#include <utility>

#include "base/context.h"

namespace tavmin::cli {

// Blocks SIGINT and SIGTERM in the calling thread, which the threads it starts inherit; and makes
// SIGPIPE harmless, so that a write to a closed reader fails with EPIPE. Children still get the
// default handling of all three: exec resets the caught signal and the child runner clears the mask.
void PrepareSignals();

// A child of ctx that is cancelled by the first SIGINT or SIGTERM. Later signals are read and
// ignored until stop is called, so that a rollback which must finish is not cut short. stop ends
// the reading thread and joins it; it is safe to call more than once.
std::pair<base::Context, std::function<void()>> notifyTermination(const base::Context& ctx);

}  // namespace tavmin::cli
