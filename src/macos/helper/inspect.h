#pragma once
// Two one-shot roles that answer a question and exit. es-probe tells the daemon's doctor whether
// this installation may create an endpoint-security client at all; inspect resolves one local
// account for a daemon that does not run as root and so cannot resolve it itself.

#include <string>

namespace tavmin::macos::helper {

// Creates an endpoint-security client with a handler that does nothing, deletes it at once and
// names the creation's result.
std::string tavmin_es_probe();
std::string esProbe();

// es-probe: the probe record as one frame; 0 once it is written, whatever the result. A failed
// trust or pipe check: 1 without a frame.
int RunProbe();

// inspect --user NAME: one reply line on standard output, the identity ("unchanged", 0) or the
// resolution's failure ("failed", 1). No trust check: it reads only what its user may read.
int RunInspect(const std::string& name);

}  // namespace tavmin::macos::helper
