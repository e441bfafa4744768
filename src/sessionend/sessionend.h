#pragma once
// Waiting for a session to end: the session must be reported ended, and still be ended a full
// settle period later with no change notification in between. The helper's session-ending job
// feeds it the console's change notifications under an overall deadline.

#include <functional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tavmin::sessionend {

using base::nanoseconds;

// Answers whether the session is ended, or why that cannot be told.
using EndedCheck = std::function<base::Result<bool>()>;

namespace detail {
// Waits for one change notification until ctx ends. Success: one arrived. ErrClosed: no more will.
using ChangeWait = std::function<base::Error(const base::Context& ctx)>;
base::Error Await(const base::Context& ctx, const ChangeWait& next_change, const EndedCheck& ended,
                  nanoseconds settle, base::Clock& clock);
}  // namespace detail

// Returns success once the session is confirmed ended, the error of ended as soon as it reports
// one, or the context's error. With no settle period (0 or negative) a single ended report is
// enough; the check then runs at once, every second, at each notification and once more when the
// context ends. Only the arrival of an element on changes matters, never its value; a closed
// queue brings no further notifications.
template <class T>
base::Error Await(const base::Context& ctx, base::Chan<T>& changes, const EndedCheck& ended,
                  nanoseconds settle, base::Clock& clock = base::SystemClock()) {
  return detail::Await(
      ctx,
      [&changes](const base::Context& wait) -> base::Error {
        auto got = changes.Receive(wait);
        return got.ok() ? base::Error() : got.error();
      },
      ended, settle, clock);
}

}  // namespace tavmin::sessionend
