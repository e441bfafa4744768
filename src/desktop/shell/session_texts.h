#pragma once
// The session shell's texts: the menu-bar item's title, the summary behind its tooltip and the
// rows of its menu, chosen from the session status and the shell's setup flags. Every text is
// English and fixed; clock times are on a 12-hour clock in the status's time zone. Pure functions
// of their arguments, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "calendar/calendar.h"
#include "strictjson/record.h"
#include "wire/session.h"

namespace tavmin::desktop::shell {

// Menu actions.
inline constexpr std::string_view kAskMenuAction = "ask";
inline constexpr std::string_view kSetupMenuAction = "setup";
inline constexpr std::string_view kDetailsMenuAction = "details";
inline constexpr std::string_view kSignOutMenuAction = "signout";
inline constexpr std::string_view kDownloadMenuAction = "download";

inline constexpr std::string_view kTooltipPrefix = "Tavmin · ";
// The ask row asks for this much more time.
inline constexpr int64_t kQuickAskMs = 900000;

// One row of the session menu; an empty label is a separator.
struct sessionMenuItem {
  std::string label;
  std::string action;  // empty: the row does nothing
  bool disabled = false;

  friend bool operator==(const sessionMenuItem&, const sessionMenuItem&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("label", &sessionMenuItem::label),
        strictjson::Field("action", &sessionMenuItem::action, strictjson::kOmitEmpty),
        strictjson::Field("disabled", &sessionMenuItem::disabled, strictjson::kOmitEmpty),
    };
  }
};

struct sessionMenuDisplay {
  std::string panelTitle;
  std::vector<sessionMenuItem> items;
};

// The shell's setup flags, as read at one moment.
struct menuFlags {
  bool setup = false;      // the computer is not set up yet
  bool startOver = false;  // it needs to be set up again
  bool signOut = false;    // setup finishes after signing out and back in
};

// The zone for every clock time of a status: the named zone, or this computer's own zone when the
// status names none or one that cannot be loaded.
class clockZone {
 public:
  // The computer's own zone.
  clockZone() = default;
  explicit clockZone(calendar::Zone zone) : zone_(std::move(zone)) {}

  bool local() const { return !zone_.has_value(); }
  // t written with the zone's offset at t.
  base::Time at(const base::Time& t) const;

 private:
  std::optional<calendar::Zone> zone_;
};

clockZone statusZone(const wire::SessionStatus& status);

// "3:04 PM": the instant text (RFC 3339, optional fraction) in zone; none when it does not parse.
std::optional<std::string> clockTime(std::string_view instant, const clockZone& zone);

// "25 min", "2 hr", "1 hr 5 min"; a started minute counts whole, nothing left is "0 min".
std::string sessionDuration(int64_t ms);

// The rules without the setup flags.
std::string sessionPanelTitle(const wire::SessionStatus& status);
std::string sessionSummary(const wire::SessionStatus& status);

// The rules with them.
std::string panelTitle(const wire::SessionStatus& status, const menuFlags& flags);
std::string summary(const wire::SessionStatus& status, const menuFlags& flags);
sessionMenuDisplay menuDisplay(const wire::SessionStatus& status, const menuFlags& flags);

}  // namespace tavmin::desktop::shell
