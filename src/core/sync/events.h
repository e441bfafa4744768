#pragma once
// The controller's event stream: server-sent events that carry no data to apply, only that the
// controller's state for this enrollment is "ready" or has "changed" (the daemon then syncs), and
// early word of another controller epoch. ReadEvents parses the response body frame by frame
// under the stream's limits: a line must fit the 4,097-byte line reader with its line end, a frame
// may hold 4,096 bytes (each line counted without its line end, plus one).

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "core/engine/interfaces.h"
#include "wire/events.h"

namespace tavmin::core {

// The result of a stream that ended cleanly: distinct from every failure, never success.
const base::Error& ErrEventStreamEnded();          // "event stream ended"
const base::Error& ErrEventConnectionUnavailable();  // "event connection unavailable"
const base::Error& ErrInvalidEventTransport();     // "invalid event transport"
const base::Error& ErrEventReadFailed();           // "event read failed"
const base::Error& ErrEventFrameTooLarge();        // "event frame too large"
const base::Error& ErrDuplicateEventName();        // "duplicate event name"
const base::Error& ErrUnsupportedEventField();     // "unsupported event field"
const base::Error& ErrInvalidEventName();          // "invalid event name"
const base::Error& ErrEmptyEvent();                // "empty event"

inline constexpr size_t kEventLineReader = 4097;
inline constexpr size_t kMaxEventFrame = 4096;

// The body of the stream: fills up to n bytes of buf and returns how many; 0 at a clean end of
// input; an error when the body cannot be read (the idle limit or a cancellation closed it).
using ByteSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Parses events from body until it ends or fails: activity (may be empty) is called for every line,
// hint for every valid event of controller epoch epoch. Returns ErrEventStreamEnded at a clean end,
// an HTTPFailure 409 "controller_recovery_required" for an event of another epoch, the contract
// error of an undecodable event, or one of the errors above.
base::Error ReadEvents(const ByteSource& body, std::string_view epoch, const std::function<void()>& activity,
                       const std::function<void(const wire::AgentEvent&)>& hint);

// Where the stream comes from.
class EventTransport {
 public:
  virtual ~EventTransport() = default;
  // Opens the stream of controller epoch epoch and calls hint for every event until the stream
  // ends; never success (a clean end is ErrEventStreamEnded).
  virtual base::Error Events(const base::Context& ctx, std::string_view epoch,
                             const std::function<void(const wire::AgentEvent&)>& hint) = 0;
  // The wait a Retry-After value asks for; by default read without a trusted time, so only a
  // number of seconds is understood.
  virtual base::Result<nanoseconds> RetryWait(std::string_view value);
};

// The clock and chance of the reconnect loop.
struct EventPacing {
  std::function<base::Time()> now;                                  // wall time with its monotonic reading
  std::function<nanoseconds(nanoseconds)> jitter;                   // uniform in [0, ceiling)
  std::function<base::Error(const base::Context&, nanoseconds)> wait;  // the context's error when it ends first
};

// The reconnect loop: each attempt wakes the sync loop once, every event wakes it and records
// last_event; a stream that ends is opened again after jitter(min(2^min(n, 9) s, 300 s)), n reset
// after a connection of 60 s or more, and never before a Retry-After (one that cannot be judged
// sets no floor). Ends on the context's end, on 403 "enrollment_removed" or "enrollment_revoked"
// and on 409 "controller_recovery_required".
base::Error RunEvents(const base::Context& ctx, Repository& repo, EventTransport& transport, base::Signal& hints,
                      const EventPacing& pacing);

// Whether a Content-Type names the event stream: "text/event-stream" without its parameters,
// compared case-insensitively.
bool eventStreamMedia(std::string_view content_type);

}  // namespace tavmin::core
