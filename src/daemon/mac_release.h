#pragma once
// The last steps of releasing this computer's restrictions on macOS, shared by the removal of a
// device and by a replacement pairing: the release itself (the host's cleanup, website filter
// included), then the Firefox settings that enforcement changed. A Firefox restore that fails on
// its own never fails the release: it becomes a hint for the administrator and a warning in the
// system log.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/frame.h"
#include "core/engine/interfaces.h"
#include "logfmt/logfmt.h"
#include "macos/firefox.h"

namespace tavmin::daemon {

inline constexpr std::string_view kFirefoxRestoreHint =
    "Tavmin couldn’t restore all Firefox settings. Firefox may still have Encrypted Client Hello turned off for this "
    "account.";
inline constexpr std::string_view kFirefoxRestoreEvent = "macos.firefox_restore_incomplete";

// The core of finishMacRelease: restore runs first and, when it fails, warn. A native error wins
// (joined with the restore's, no hint); a restore that failed alone gives the hint and no error.
// The value is the hint, empty for none.
base::Result<std::string> finishMacReleaseWith(const base::Error& native, const std::function<base::Error()>& restore,
                                               const std::function<void()>& warn);

// What the release steps call outside themselves; every member left empty is the system's own.
struct macRelease {
  // The unified log (unifiedLog).
  logfmt::LineWriter log;
  base::Clock* clock = nullptr;
  // The installed state directory (under the platform root).
  std::string installed;
  // The Firefox pass without a managed account (ReconcileFirefoxPolicy with none).
  std::function<macos::FirefoxOutcome(const base::Context&, const std::string& directory, const logfmt::Logger&)>
      firefox;
  // The host's cleanup on removal over the fallback platform of repo.
  std::function<base::Error(const base::Context&, core::Repository& repo, const std::string& directory,
                            const logfmt::Logger&)>
      cleanup;
};
macRelease macReleaseDefaults(macRelease parts);

// Restores the Firefox settings of the installed state directory after a release that ended with
// native; any other directory is passed through untouched. (hint, error) as finishMacReleaseWith.
base::Result<std::string> finishMacRelease(const base::Context& ctx, std::string_view directory,
                                           const base::Error& native, const macRelease& parts = {});

// Releases an old enrollment's restrictions, website filter included, then finishMacRelease.
base::Result<std::string> releaseRemovedCore(const base::Context& ctx, core::Repository& repo,
                                             std::string_view directory, const macRelease& parts = {});

// Binds releaseRemovedCore and finishRecoveryRelease over parts into the invocation hooks.
void bindMacRelease(cli::CliHooks& hooks, macRelease parts = {});

}  // namespace tavmin::daemon
