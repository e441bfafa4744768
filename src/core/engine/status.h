#pragma once
// Session status rendering: what the user sees in the menu bar, made from the session input, its
// ledger and the verdict one minute ahead. Pure functions of values; rendering never fails.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "core/engine/verdict.h"
#include "wire/scalars.h"
#include "wire/session.h"

namespace tavmin::core {

// "request unavailable": asking for more time is not allowed by the status.
const base::Error& ErrRequestUnavailable();

// The next end of the session the ledger foresees: a zero instant and empty texts when none.
struct Projection {
  base::Time at;
  std::string reason;
  std::string key;
};
Projection projectVerdict(const SessionInput& input, const Ledger& ledger);

struct RenderedStatus {
  wire::SessionStatus status;
  std::optional<wire::SessionEndingMessage> ending;  // in the grace period only
  // -1 in the grace period; 1, 5 or 10 when the projected end is at most that many minutes away;
  // otherwise 0.
  int threshold = 0;
};
RenderedStatus renderStatus(const SessionInput& input, const Ledger& ledger, const Verdict& soon,
                            const Notice& notice);
// The same, starting from the input's own status instead of a copy of it (a day's hours are in it);
// the input's status is left empty.
RenderedStatus renderStatus(SessionInput&& input, const Ledger& ledger, const Verdict& soon, const Notice& notice);

// The status of an input alone, as for an empty session clock with nothing shown yet.
wire::SessionStatus StatusOf(const SessionInput& input);

// Admits a request for more time against a status: ErrRequestUnavailable when asking is not
// allowed, else the request's contract check.
base::Error CheckRequest(const wire::SessionStatus& status, const wire::SessionRequestTimeMessage& request);

// An instant as wire text: UTC, up to nine fraction digits without trailing zeros, "Z". Any
// monotonic reading is ignored.
wire::Instant instant(const base::Time& t);
// Wire text back to an instant; text that does not parse gives the zero instant.
base::Time parse(std::string_view text);

}  // namespace tavmin::core
