#pragma once
// The session channel: the daemon's side of one admitted connection of the session agent, the
// desktop application's process in the managed user's login. Every second the daemon pushes the
// session status (followed by an ending notice while the engine wants the session to end), and it
// reads the agent's messages (a request for more time, a warning on screen, readiness to log out)
// under a rate limit, handing them to an Authority. Every message is one JSON object on one line,
// schema "tavmin.session/1", and passes the contract codec both ways.
//
// Each connection has two tasks: the pushing loop, which alone writes, and a reader, which alone
// reads and calls the authority. Either stops the other by ending the serving context; nothing of
// a connection outlives Serve.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/engine/subscriptions.h"
#include "wire/session.h"

namespace tavmin::session {

using base::nanoseconds;

// "session messages too frequent": the agent sent more than the bucket allows.
const base::Error& ErrTooFrequent();
// "invalid session message": a line that is not a JSON object with a text "type".
const base::Error& ErrInvalidMessage();
// "invalid session direction": a missing "type", or one the agent may not send.
const base::Error& ErrInvalidDirection();
// "session line too long": more than kMaxLine bytes before a newline.
const base::Error& ErrLineTooLong();
// "session write timed out": a line was not taken within kWriteDeadline.
const base::Error& ErrWriteTimeout();

inline constexpr size_t kMaxLine = 1'048'576;
inline constexpr nanoseconds kPushPeriod = std::chrono::seconds(1);
inline constexpr nanoseconds kWriteDeadline = std::chrono::seconds(2);
inline constexpr int kBurst = 5;

// What the channel calls for the agent's messages. Every call receives the serving context, which
// ends with the connection.
class Authority {
 public:
  virtual ~Authority() = default;
  virtual base::Error LogoutReady(const base::Context& ctx) = 0;
  virtual base::Error RequestTime(const base::Context& ctx, const wire::SessionRequestTimeMessage& message) = 0;
  virtual base::Result<wire::SessionStatus> Status(const base::Context& ctx) = 0;
};

// The optional part of an authority: one that also derives from WarningCounter is told of
// warnings put on screen; any other accepts the confirmation without effect.
class WarningCounter {
 public:
  virtual ~WarningCounter() = default;
  virtual base::Error WarningShown(const base::Context& ctx, const wire::SessionWarningShownMessage& message) = 0;
};

// One push: the status message, the ending message when the session is to end, and the operation
// to run once the status line has been written (empty when none).
using Next = core::SessionSubscription::Next;
// The status source, asked once when a connection is served and then every second.
using StatusSource = std::function<base::Result<Next>(const base::Context& ctx)>;

// The inbound rate: a bucket of kBurst tokens that gains one per whole second since the last
// refill, on the monotonic reading.
class messageLimit {
 public:
  explicit messageLimit(nanoseconds start) : at_(start) {}
  // Takes a token when one is left.
  bool allow(nanoseconds now);

 private:
  int tokens_ = kBurst;
  nanoseconds at_;
};

// Another task's once-a-second work (the engine's step) that the pushes after the first can ride,
// so that one wake-up a second serves both. Serve attaches its push function and detaches it
// before it returns; the pacer calls the function on its own task once a period. The function
// never waits for the agent: what the socket does not take at once the connection's own task
// writes, under the same deadline.
struct Pacer {
  std::function<void(std::function<void()> push)> attach;
  std::function<void()> detach;
};

// While a pacer has not pushed for this long since the last push (its task is late), the
// connection's own task pushes, once a second, until the pacer pushes again.
inline constexpr nanoseconds kPacerLate = std::chrono::milliseconds(1500);

// Serves the connected stream socket conn until it ends and returns why: nothing when the agent
// closed it cleanly, the context's error when ctx ended, else the first failure of a push or of
// the agent's messages. The descriptor is borrowed: Serve shuts the connection down before it
// returns, and the caller closes it afterwards. A shutdown of conn from outside (a replacing
// connection) ends the serving. The delivered operation of a push runs with ctx itself, so that a
// connection ending mid-way does not cut short what it records. Without a pacer the pushes keep
// to whole seconds from the start on the connection's own task.
base::Error Serve(const base::Context& ctx, int conn, Authority& authority, const StatusSource& update,
                  base::Clock& clock = base::SystemClock(), const Pacer* pacer = nullptr);

}  // namespace tavmin::session
