// The subcommands of the stand-in tools. Each tool's subcommands sit together; a subcommand does
// what the platform's tool does to the state that this build simulates, and nothing more.

#include <array>

#include "sim/simtool.h"

namespace tavmin::sim::simtool {
namespace {

// The resolver cache and its service are not simulated: flushing it, or signalling the service so
// that it drops its cache, only leaves the call behind.
int FlushCache(Call&) { return 0; }
int KillService(Call&) { return 0; }

constexpr std::array kSubcommands{
    Subcommand{"dscacheutil", "-flushcache", FlushCache},
    Subcommand{"launchctl", "kill", KillService},
};

}  // namespace

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace tavmin::sim::simtool
