// The subcommands of the stand-in tools. Each tool's subcommands sit together; a subcommand does
// what the platform's tool does to the state that this build simulates, and nothing more.

#include <array>

#include "sim/simtool.h"

namespace tavmin::sim::simtool {
namespace {

// The resolver cache is not simulated: flushing it only leaves the call behind.
int FlushCache(Call&) { return 0; }

constexpr std::array kSubcommands{
    Subcommand{"dscacheutil", "-flushcache", FlushCache},
};

}  // namespace

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace tavmin::sim::simtool
