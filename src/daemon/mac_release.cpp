/*
 * Ends an enrollment on this Mac by running the host cleanup, then the Firefox pass, and folding
 * both outcomes into one hint or error. releaseRemovedCore does both steps, while finishMacRelease
 * starts from a release outcome its caller already has. Empty members of macRelease are filled in
 * at each entry, so single steps can be replaced and the bound hooks share one filled copy.
 */
#include "daemon/mac_release.h"

#include <memory>
#include <optional>
#include <utility>

#include "agent/startover.h"
#include "daemon/core_platform.h"
#include "daemon/unified_log.h"
#include "macagent/host_release.h"
#include "macos/trust.h"
#include "sim/root.h"

namespace tavmin::daemon {

base::Result<std::string> finishMacReleaseWith(const base::Error& native, const std::function<base::Error()>& restore,
                                               const std::function<void()>& warn) {
  const base::Error restored = restore();
  if (restored) warn();
  // restored may be empty here, so a lone native failure carries no restore error. The hint is
  // dropped, because an error result has no room for it.
  if (native) return base::Join({native, restored});
  if (restored) return std::string(kFirefoxRestoreHint);
  return std::string();
}

// Members already set are kept, so parts may pass through here again on the way from a bound hook
// to finishMacRelease.
macRelease macReleaseDefaults(macRelease parts) {
  if (!parts.log) parts.log = unifiedLog;
  if (parts.clock == nullptr) parts.clock = &base::SystemClock();
  if (parts.installed.empty()) parts.installed = sim::Path(macos::kInstalledStateDirectory);
  if (!parts.firefox) {
    parts.firefox = [](const base::Context& ctx, const std::string& directory, const logfmt::Logger& logger) {
      return macos::ReconcileFirefoxPolicy(ctx, directory, std::nullopt, logger);
    };
  }
  if (!parts.cleanup) {
    parts.cleanup = [](const base::Context& ctx, core::Repository& repo, const std::string& directory,
                       const logfmt::Logger& logger) {
      // The release asks the fallback platform who the selected login is; it lives for this call.
      return macagent::cleanup(ctx, repo, sharedCorePlatform(repo), directory, macagent::cleanupAction::kRemoval,
                               logger);
    };
  }
  return parts;
}

base::Result<std::string> finishMacRelease(const base::Context& ctx, std::string_view directory,
                                           const base::Error& native, const macRelease& given) {
  const macRelease parts = macReleaseDefaults(given);
  // The paths are compared as locations, not as text, so the installed path with "//./" appended
  // still matches.
  if (!agent::SamePath(directory, parts.installed)) {
    if (native) return native;
    return std::string();
  }
  const logfmt::Logger logger(logfmt::Handler(parts.log, logfmt::Level::kInfo), *parts.clock);
  const std::string dir(directory);
  return finishMacReleaseWith(
      native,
      [&] {
        const macos::FirefoxOutcome outcome = parts.firefox(ctx, dir, logger);
        // Either error of the pass counts as a failed restore, so both are joined before the
        // decision.
        return base::Join({outcome.restore, outcome.apply});
      },
      [&] { logger.Warn(kFirefoxRestoreHint, kFirefoxRestoreEvent); });
}

base::Result<std::string> releaseRemovedCore(const base::Context& ctx, core::Repository& repo,
                                             std::string_view directory, const macRelease& given) {
  const macRelease parts = macReleaseDefaults(given);
  const logfmt::Logger logger(logfmt::Handler(parts.log, logfmt::Level::kInfo), *parts.clock);
  // A failed cleanup does not return early; its error travels on as native so that Firefox is
  // still restored.
  const base::Error released = parts.cleanup(ctx, repo, std::string(directory), logger);
  return finishMacRelease(ctx, directory, released, parts);
}

void bindMacRelease(cli::CliHooks& hooks, macRelease parts) {
  // Both closures own this copy, so it outlives the call that bound them.
  auto shared = std::make_shared<const macRelease>(macReleaseDefaults(std::move(parts)));
  hooks.releaseRemovedCore = [shared](const base::Context& ctx, core::Repository& repo, std::string_view directory) {
    return releaseRemovedCore(ctx, repo, directory, *shared);
  };
  hooks.finishRecoveryRelease = [shared](const base::Context& ctx, std::string_view directory,
                                         const base::Error& native) {
    return finishMacRelease(ctx, directory, native, *shared);
  };
}

}  // namespace tavmin::daemon
