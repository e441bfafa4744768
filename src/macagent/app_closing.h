#pragma once
// Closing blocked applications: one pass per engine tick over the application in front of the
// managed user and the closes already pending. A blocked application is told about in a notice,
// sent the terminate signal at the first pass at least 10 s later and the kill signal at the first
// pass at least 2 s after that; an application is never closed without a delivered notice. The
// intervals are judged on the clock's monotonic reading, so a wall clock set back never holds a
// close up. Pending closes live with the host and are never stored.
//
// The whole pass runs under the host's mu (the caller holds it), the notice and the signal
// commands included.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "applications/applications.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "failure/failure.h"
#include "wire/desired_state.h"

namespace tavmin::macagent {

// The host has no notice function, or the notice could not be shown.
inline const failure::Code ErrNoticeUnavailable{"application_notice_unavailable"};

inline constexpr size_t kMaxClosing = 128;

struct appLaunch {
  int64_t PID = 0;
  std::string Token;
  friend auto operator<=>(const appLaunch&, const appLaunch&) = default;
};

struct appDeadline {
  applications::App app;
  base::Time closeAt;
  base::Time quitAt;  // zero until the terminate signal was delivered
};

using appClosing = std::map<appLaunch, appDeadline>;

// What one pass reads of the host.
struct appPass {
  applications::Provider* apps = nullptr;  // none: application enforcement is off
  std::function<base::Error(const base::Context&, std::string_view name)> notice;  // empty: none
  std::function<base::Time()> now;
  // The managed session is in front of the user: the tracker has started, the machine is awake and
  // the managed login is known to be on the console and known to be unlocked.
  std::function<bool()> foreground;
  // The selected account checked with a fresh inspection.
  std::function<base::Error(const base::Context&)> selected;
};

// One pass under policy (null: no effective policy). Sets evidence to the pass time when the
// frontmost application was read. Returns the last error met, or none.
base::Error reconcileApps(const base::Context& ctx, const wire::DesiredState* policy, const appPass& pass,
                          appClosing& closing, base::Time& evidence);

// The notice's command: the notification through the user's session, the name passed only as the
// script's argument after "--", never spliced into the script.
struct noticeCommand {
  std::string path;
  std::vector<std::string> args;
};
noticeCommand applicationNoticeCommand(uint32_t uid, std::string_view name);

// Runs the notice command for uid: exactly "PATH=/usr/bin:/bin:/usr/sbin:/sbin" and "LANG=C", 3 s
// and a 1 s grace. A command that cannot run, runs out of time or fails gives ErrNoticeUnavailable.
base::Error runApplicationNotice(const base::Context& ctx, uint32_t uid, std::string_view name);

}  // namespace tavmin::macagent
