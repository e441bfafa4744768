#pragma once
// The self-updater as the engine task sees it, and the newUpdater hook that makes it for the
// installed daemon only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "cli/frame.h"
#include "daemon/engine.h"
#include "logfmt/logfmt.h"
#include "update/platform.h"

namespace tavmin::daemon {

// What newUpdater reads of the build and the machine, apart from the invocation.
struct updaterFacts {
  std::string_view version;        // the build's release version text
  std::string installed;           // the installed state directory
  std::string_view unsigned_beta;  // the build switch: "true" for an unsigned beta build
  // Awaits the detached installers; the daemon owns it for its whole life, past engine restarts.
  std::shared_ptr<update::Waiters> waiters;
  base::Clock* clock = nullptr;    // the system clock when null
};

// The updater of the invocation c, or none: only a build whose version is a release version,
// running as the signed root installation on the installed state directory, and not an unsigned
// beta, has one; its directory "update" inside the state directory is made private first (a
// failure is logged and means none).
std::shared_ptr<coreUpdater> newUpdater(const cli::cli& c, const logfmt::Logger& logger, std::function<bool()> enrolled,
                                        const updaterFacts& facts);

// The engine's newUpdater hook over this build's facts and the daemon's waiters.
std::function<std::shared_ptr<coreUpdater>(const cli::cli&, const logfmt::Logger&, std::function<bool()>)>
updaterHook(std::shared_ptr<update::Waiters> waiters);

}  // namespace tavmin::daemon
