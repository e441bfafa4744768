/*
 * Notices, terminates and then kills applications that the policy blocks, at most one signal per
 * entry and pass. reconcileApps first looks at the frontmost application and, once its notice went
 * through, files it in closing under PID and token; then it walks the entries and signals those
 * that are due. What has to last between passes lives in closing, which the caller keeps. The
 * other two functions build and run the notification command.
 */
#include "macagent/app_closing.h"

#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

#include "core/engine/policy.h"
#include "sim/root.h"
#include "sim/subprocess.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kNoticeLead = 10s;
constexpr std::chrono::seconds kKillAfter = 2s;
constexpr std::string_view kPlatform = "macos";

bool blocked(const wire::DesiredState& policy, const std::string& id) {
  if (id.empty()) return false;
  return core::AppBlocked(policy, kPlatform, id, applications::Category(kPlatform, id));
}

// A signal attempt's failure; false when the entry is to be dropped.
bool keepAfter(const base::Error& err) { return !failure::Is(err, applications::ErrProtected); }

}  // namespace

base::Error reconcileApps(const base::Context& ctx, const wire::DesiredState* policy, const appPass& pass,
                          appClosing& closing, base::Time& evidence) {
  if (pass.apps == nullptr || policy == nullptr) return {};
  // Pending entries stay while the session is away and their deadlines keep running, so one that
  // fell due meanwhile is signalled at the first pass back in front.
  if (!pass.foreground()) return {};
  const base::Time at = pass.now();
  base::Error result;

  auto app = pass.apps->Foreground(ctx);
  if (!app.ok()) {
    result = app.error();
  } else {
    evidence = at;
    if (blocked(*policy, app->ID)) {
      if (!app->Safe) {
        result = applications::ErrUnavailable;
      } else {
        // The same PID with another token is a new launch. Its predecessor's entry goes first, so
        // the old deadline doesn't linger and its slot is free for the size test below.
        std::erase_if(closing, [&](const auto& entry) {
          return entry.first.PID == app->PID && entry.first.Token != app->Token;
        });
        const appLaunch launch{app->PID, app->Token};
        if (closing.contains(launch) || closing.size() >= kMaxClosing) {
          // Already noticed, or no slot until a pending close ends.
        } else if (!pass.notice) {
          result = ErrNoticeUnavailable;
        } else if (base::Error err = pass.notice(ctx, app->Name)) {
          result = err;
        } else {
          // The clock is read again because the notice may take seconds; counting from at, taken
          // before it, would shorten the user's ten seconds.
          closing.emplace(launch, appDeadline{*app, pass.now().Add(kNoticeLead), base::Time()});
        }
      }
    }
  }

  for (auto it = closing.begin(); it != closing.end();) {
    appDeadline& d = it->second;
    if (!blocked(*policy, d.app.ID)) {
      it = closing.erase(it);
      continue;
    }
    if (at.Sub(d.closeAt) < 0ns) {
      ++it;
      continue;
    }
    // Checked anew before each signal attempt. A failure ends the pass at once and leaves this
    // entry and those after it for the next one.
    if (base::Error err = pass.selected(ctx)) return err;
    if (d.quitAt.IsZero()) {
      if (base::Error err = pass.apps->Quit(ctx, d.app, false)) {
        result = err;
        it = keepAfter(err) ? std::next(it) : closing.erase(it);
        continue;
      }
      // Set after a successful signal, so a failed terminate is tried again and the kill counts
      // from the one that worked: sent at 12 s, the kill is due at 14 s.
      d.quitAt = at;
      ++it;
    } else if (at.Sub(d.quitAt) >= kKillAfter) {
      base::Error err = pass.apps->Quit(ctx, d.app, true);
      if (err) result = err;
      it = !err || !keepAfter(err) ? closing.erase(it) : std::next(it);
    } else {
      ++it;
    }
  }
  return result;
}

noticeCommand applicationNoticeCommand(uint32_t uid, std::string_view name) {
  static constexpr std::string_view kScript =
      "on run argv\n"
      "display notification ((item 1 of argv) & \" is blocked. Closing in 10 seconds. Save your work.\") "
      "with title \"Tavmin\"\n"
      "end run";
  // sudo reads "#501" as a numeric user ID, so no account name is needed here, and -n makes it
  // fail instead of asking for a password.
  const std::string user = std::to_string(uid);
  return noticeCommand{sim::Path("/bin/launchctl"),
                       {"asuser", user, sim::Path("/usr/bin/sudo"), "-n", "-u", "#" + user, "--",
                        sim::Path("/usr/bin/osascript"), "-e", std::string(kScript), "--", std::string(name)}};
}

base::Error runApplicationNotice(const base::Context& ctx, uint32_t uid, std::string_view name) {
  noticeCommand command = applicationNoticeCommand(uid, name);
  sim::Command c;
  c.path = std::move(command.path);
  c.args = std::move(command.args);
  c.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
  c.fds[1] = sim::Descriptor::Null();
  c.pipe_grace = 1s;
  auto [deadline, cancel] = base::WithTimeout(ctx, 3s);
  auto outcome = sim::Run(deadline, c);
  cancel();
  if (!outcome.ok()) return failure::Wrap(ErrNoticeUnavailable, outcome.error());
  if (!outcome->status.Success()) return ErrNoticeUnavailable;
  return {};
}

}  // namespace tavmin::macagent
