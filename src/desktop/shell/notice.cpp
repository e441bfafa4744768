/*
 * Builds the ending and start-over notices, compares notices by their texts and actions, and turns
 * a notice into JSON for a banner page. An ending notice carries its deadline only as formatted
 * text, so comparing two of them compares the minute shown and not the exact instant. No state is
 * kept between calls.
 */
#include "desktop/shell/notice.h"

#include <cstdio>

#include "strictjson/writer.h"

namespace tavmin::desktop::shell {

std::string noticeClockTime(const base::Time& deadline) {
  // Seconds since the epoch in the offset's own reckoning; floor division keeps instants before
  // 1970 on the right day.
  int64_t local = deadline.UnixSeconds() + deadline.Offset();
  int64_t of_day = local % 86400;
  // C++ division truncates toward zero, so a negative local leaves a negative remainder: -3600
  // becomes 82800, which is 11:00 PM of the day before.
  if (of_day < 0) of_day += 86400;
  int hour = static_cast<int>(of_day / 3600);
  int minute = static_cast<int>(of_day % 3600 / 60);
  // Hours 0 and 12 both show as 12, and the hour before this step picks AM or PM.
  int twelve = hour % 12 == 0 ? 12 : hour % 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", twelve, minute, hour < 12 ? "AM" : "PM");
  return buf;
}

Notice endingNotice(const base::Time& deadline, bool canAsk) {
  Notice n;
  n.id = std::string(kEndingNoticeID);
  n.title = "Your screen will lock";
  n.body = "Locking at " + noticeClockTime(deadline);
  if (canAsk) n.actions.push_back({"ask", "Ask for +15 min"});
  n.actions.push_back({"details", "Open Tavmin"});
  return n;
}

Notice startOverNotice() {
  Notice n;
  n.id = std::string(kStartOverNoticeID);
  n.title = "Tavmin needs to be set up again";
  n.body =
      "Someone needs to sign in to an administrator account on this computer, open Tavmin there and choose Start "
      "over.";
  return n;
}

bool sameNotice(const Notice& a, const Notice& b) {
  // Equal sizes must be settled first, because the loop indexes b.actions by a's count.
  if (a.id != b.id || a.title != b.title || a.body != b.body || a.actions.size() != b.actions.size()) return false;
  for (size_t i = 0; i < a.actions.size(); ++i) {
    if (a.actions[i].id != b.actions[i].id || a.actions[i].label != b.actions[i].label) return false;
  }
  return true;
}

bool inBanner(std::string_view phase, bool startOver, const Notice& notice) {
  if (phase != "grace") return false;
  return notice.id == kEndingNoticeID || (notice.id == kStartOverNoticeID && startOver);
}

base::Result<std::string> noticeJSON(const Notice& notice) {
  strictjson::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(notice.id);
  w.Key("title");
  w.String(notice.title);
  w.Key("body");
  w.String(notice.body);
  w.Key("actions");
  w.BeginArray();
  for (const Action& a : notice.actions) {
    w.BeginObject();
    w.Key("id");
    w.String(a.id);
    w.Key("label");
    w.String(a.label);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The error is read before the text is moved out, so a failed write gives the error and no
  // partial JSON.
  if (w.error()) return w.error();
  return std::move(w.out());
}

}  // namespace tavmin::desktop::shell
