/*
 * Turns a session status and the setup flags into the words of the menu bar: a short title, a
 * one-line summary and the rows of the menu. Durations and clock times are formatted at the
 * bottom, the rules that look at the status alone build on them, and the functions taking the
 * flags put setup and a required update ahead of those rules. Where a value is absent or does not
 * parse, the text gets shorter or falls back to a dash or "Unknown" instead of failing.
 */
#include "desktop/shell/session_texts.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tavmin::desktop::shell {
namespace {

constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kUpdateRequired = "Update Tavmin to continue";

sessionMenuItem separator() { return {}; }
sessionMenuItem disabledRow(std::string label) { return {std::move(label), "", true}; }
sessionMenuItem row(std::string_view label, std::string_view action) {
  return {std::string(label), std::string(action), false};
}

// The text behind the ask row for a refusal, or none for a code outside the table.
std::optional<std::string_view> reasonText(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  if (*code == "offline") return "Asking needs a connection";
  if (*code == "pending") return "Waiting for approval in the Tavmin app";
  if (*code == "throttled") return "You can ask again later";
  if (*code == "unknown") return "Time is not known yet";
  return std::nullopt;
}

// A C++ remainder takes the sign of the dividend, so -3600 % 86400 is -3600; adding b makes it
// 82800, the second of the day one hour before midnight. b must be positive.
int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

// The offset is looked up for the instant t itself, so daylight saving follows the date being
// written and not today's.
base::Time clockZone::at(const base::Time& t) const {
  if (zone_) return calendar::InZone(*zone_, t);
  const std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  // An instant the C library cannot break down is still written, in UTC.
  if (::localtime_r(&secs, &tm) == nullptr) return t.UTC();
  return t.In(static_cast<int32_t>(tm.tm_gmtoff));
}

clockZone statusZone(const wire::SessionStatus& status) {
  if (!status.timezone || status.timezone->empty()) return clockZone();
  base::Result<calendar::Zone> zone = calendar::Location(*status.timezone);
  if (!zone.ok()) return clockZone();
  return clockZone(std::move(*zone));
}

std::optional<std::string> clockTime(std::string_view instant, const clockZone& zone) {
  base::Result<base::Time> parsed = base::Time::Parse(instant);
  if (!parsed.ok()) return std::nullopt;
  const base::Time t = zone.at(*parsed);
  // The instant is shifted by the zone's offset and cut to the local day. 20:04 UTC is second
  // 72240; at an offset of -18000 that is 54240, so hour 15 and minute 4, written "3:04 PM".
  // Seconds are dropped, not rounded.
  const int64_t secondOfDay = floorMod(t.UnixSeconds() + t.Offset(), 86400);
  const int64_t hour = secondOfDay / 3600;
  const int64_t minute = secondOfDay / 60 % 60;
  // Hours 0 and 12 both read as 12: midnight is 12:00 AM and noon 12:00 PM.
  const int64_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", static_cast<int>(hour12), static_cast<int>(minute),
                hour < 12 ? "AM" : "PM");
  return std::string(buf);
}

std::string sessionDuration(int64_t ms) {
  // The sum cannot overflow for any count the wire admits (at most 2^53 - 1); beyond that the
  // minutes are capped instead of wrapping.
  int64_t minutes = ms > INT64_MAX - 59999 ? INT64_MAX / 60000 : (ms + 59999) / 60000;
  if (minutes <= 0) minutes = 0;
  if (minutes < 60) return std::to_string(minutes) + " min";
  const int64_t hours = minutes / 60;
  const int64_t rest = minutes % 60;
  if (rest == 0) return std::to_string(hours) + " hr";
  return std::to_string(hours) + " hr " + std::to_string(rest) + " min";
}

std::string sessionPanelTitle(const wire::SessionStatus& status) {
  // Tested first because a status with protection off can still carry a state and a remaining
  // time.
  if (status.protection_off_until) return "Protection off";
  if (status.state == "no_limit") return "No limit";
  if (status.remaining_ms) return sessionDuration(*status.remaining_ms);
  return std::string(kEmDash);
}

std::string sessionSummary(const wire::SessionStatus& status) {
  if (status.protection_off_until) {
    std::optional<std::string> until = clockTime(*status.protection_off_until, statusZone(status));
    return until ? "Protection off until " + *until : "Protection off";
  }
  const std::string& state = status.state;
  if (state == "limited") {
    if (!status.remaining_ms) return "Unknown";
    std::string text = sessionDuration(*status.remaining_ms) + " left";
    // Only a sign-out deadline is named. Another kind, or an instant that does not parse, leaves
    // the text at "25 min left".
    if (status.deadline && status.deadline->kind == "sign_out") {
      if (std::optional<std::string> at = clockTime(status.deadline->at, statusZone(status))) {
        text += " \u00b7 until " + *at;
      }
    }
    return text;
  }
  if (state == "offline") {
    if (!status.remaining_ms) return "Offline";
    return "Offline \u00b7 " + sessionDuration(*status.remaining_ms) + " left";
  }
  if (state == "blocked" || state == "downtime") {
    std::string text = state == "blocked" ? "Blocked" : "Downtime";
    if (status.state_ends_at) {
      if (std::optional<std::string> until = clockTime(*status.state_ends_at, statusZone(status))) {
        text += " until " + *until;
      }
    }
    return text;
  }
  if (state == "no_limit") return "No limit";
  // A state not handled above reads "Unknown" even with a remaining time, while sessionPanelTitle
  // still shows that time.
  return "Unknown";
}

std::string panelTitle(const wire::SessionStatus& status, const menuFlags& flags) {
  if (flags.startOver) return "Set up";
  if (status.update_required) return std::string(kUpdateRequired);
  return sessionPanelTitle(status);
}

std::string summary(const wire::SessionStatus& status, const menuFlags& flags) {
  if (flags.startOver) return "Needs to be set up again";
  if (status.update_required) return std::string(kUpdateRequired);
  return sessionSummary(status);
}

sessionMenuDisplay menuDisplay(const wire::SessionStatus& status, const menuFlags& flags) {
  sessionMenuDisplay d;
  d.panelTitle = panelTitle(status, flags);
  std::vector<sessionMenuItem>& items = d.items;
  if (status.update_required) {
    items.push_back(disabledRow(std::string(kUpdateRequired)));
    items.push_back(row("Download Tavmin\u2026", kDownloadMenuAction));
    items.push_back(separator());
  }
  // Pending setup hides the sign-out rows, since signing out only finishes a setup that has been
  // done.
  if (!flags.setup && flags.signOut) {
    items.push_back(disabledRow("Sign out and back in to finish setting up Tavmin"));
    items.push_back(row("Sign out\u2026", kSignOutMenuAction));
    items.push_back(separator());
  }
  // Tested before setup because both flags can be set together; either way the row leads to the
  // same action.
  if (flags.startOver) {
    items.push_back(disabledRow("Tavmin needs to be set up again"));
    items.push_back(row("Start over\u2026", kSetupMenuAction));
  } else if (flags.setup) {
    items.push_back(row("Set up Tavmin\u2026", kSetupMenuAction));
  } else {
    // Uses sessionSummary and not summary: with an update required, this row still tells the time
    // left below the update rows.
    items.push_back(disabledRow(sessionSummary(status)));
  }
  // An absent reason code differs from "no_limit", so the ask row stays in that case.
  if (!status.protection_off_until && status.ask.reason_code != "no_limit") {
    if (flags.setup) items.push_back(separator());
    std::string label = "Ask for +15 min";
    // A refusal disables the row even when its code is unlisted or absent; then no reason is
    // added.
    if (!status.ask.allowed) {
      if (std::optional<std::string_view> reason = reasonText(status.ask.reason_code)) {
        label += " \u00b7 ";
        label += *reason;
      }
    }
    items.push_back({std::move(label), std::string(kAskMenuAction), !status.ask.allowed});
  }
  items.push_back(separator());
  items.push_back(row("Open Tavmin\u2026", kDetailsMenuAction));
  return d;
}

}  // namespace tavmin::desktop::shell
