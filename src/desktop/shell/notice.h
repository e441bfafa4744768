#pragma once
// The notices of the session shell: the lock-time notice that reminders show, the start-over
// notice, how two notices compare, which of them the grace banner stands for, and the page data a
// notice banner is built with. A shown notice is held as a shared_ptr: the banner window remembers
// the object it was built for, so a notice replaced by an equal copy is not rebuilt by accident.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/notify/notify.h"

namespace tavmin::desktop::shell {

using Notice = notify::Notice;
using Action = notify::NoticeAction;

inline constexpr std::string_view kEndingNoticeID = "tavmin.session.ending";
inline constexpr std::string_view kStartOverNoticeID = "tavmin.start_over";

// The lock time as the status zone's clock shows it, e.g. "3:04 PM": deadline carries the zone's
// offset already.
std::string noticeClockTime(const base::Time& deadline);

// "Your screen will lock" at deadline; the ask action only when asking is allowed.
Notice endingNotice(const base::Time& deadline, bool canAsk);
Notice startOverNotice();

// Equal ids, titles, bodies and actions in the same order.
bool sameNotice(const Notice& a, const Notice& b);

// The grace banner stands for the ending notice in the grace phase, and for the start-over notice
// while start-over is pending: such a notice never gets a banner of its own.
bool inBanner(std::string_view phase, bool startOver, const Notice& notice);

// {"id","title","body","actions":[{"id","label"}]}, with the characters that could end a script
// element or a line of script escaped.
base::Result<std::string> noticeJSON(const Notice& notice);

// The pending lock: the warning period it belongs to, the lock instant in the status zone, whether
// asking was allowed, and the context its reminders run under.
struct sessionEnding {
  std::string period;
  base::Time deadline;
  bool canAsk = false;
  base::Context ctx;
  base::CancelFunc cancel;
};

}  // namespace tavmin::desktop::shell
