// The subcommands of the stand-in tools. Each tool's subcommands sit together; a subcommand does
// what the platform's tool does to the state that this build simulates, and nothing more.

#include <array>

#include "sim/dirsvc.h"
#include "sim/simtool.h"

namespace tavmin::sim::simtool {
namespace {

// The resolver cache and its service are not simulated: flushing it, or signalling the service so
// that it drops its cache, only leaves the call behind.
int FlushCache(Call&) { return 0; }
int KillService(Call&) { return 0; }

// dscl on the local node: only the listing of user names with their uids, one "name uid" line per
// record in name order, from the same store the directory calls read.
int DirectoryList(Call& call) {
  if (call.args.size() != 4 || call.args[1] != "-list" || call.args[2] != "/Users" || call.args[3] != "UniqueID") {
    call.err = "usage: dscl . -list /Users UniqueID\n";
    return kExitUsage;
  }
  auto users = dirsvc::Query(dirsvc::kLocalNode, "users", "uid", "", SIZE_MAX);
  if (!users.ok()) {
    call.err = "dscl: " + users.error().Message() + "\n";
    return 1;
  }
  for (const dirsvc::Record& user : *users) {
    call.out.append(user.name);
    auto uids = user.attrs.find("uid");
    if (uids != user.attrs.end()) {
      for (const std::string& uid : uids->second) call.out.append(" ").append(uid);
    }
    call.out.push_back('\n');
  }
  return 0;
}

constexpr std::array kSubcommands{
    Subcommand{"dscacheutil", "-flushcache", FlushCache},
    Subcommand{"launchctl", "kill", KillService},
    Subcommand{"dscl", ".", DirectoryList},
    Subcommand{"authd", "serve", ServeAgent},
};

}  // namespace

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace tavmin::sim::simtool
