/*
 * Follows a server's event stream and turns its events into wake-ups on a base::Signal. RunEvents
 * loops: it reads the epoch from the repository, signals, lets the transport run one stream, and
 * waits before the next attempt. ReadEvents parses one stream, pulling bytes through LineReader
 * and passing decoded events to a callback; it has no success result, so even an orderly end comes
 * back as an error. The loop ends when the context is done, a wait fails, or the failure says the
 * enrollment is removed or needs a new pairing.
 */
#include "core/sync/events.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "core/sync/retry_after.h"
#include "core/sync/transport.h"
#include "wire/codec.h"

namespace tavmin::core {

namespace {

// The line reader: one buffer of kEventLineReader bytes refilled from the source. A line is
// handed out when its line end lies within the buffer; a buffer full without a line end fails.
class LineReader {
 public:
  explicit LineReader(const ByteSource& source) : source_(source) {}

  // The next line without its line end (and without a carriage return before it), valid until
  // the next call. ErrEventStreamEnded at a clean end of input.
  base::Result<std::string_view> Next() {
    // The order matters: buffered lines go out first, then the end of input is handled, so the
    // source isn't read again after it reports zero bytes, and only then is the buffer compacted
    // and refilled. Given "a\r\nb", the calls return "a", then "b", then ErrEventStreamEnded.
    for (;;) {
      if (const char* lf = static_cast<const char*>(std::memchr(buf_ + start_, '\n', end_ - start_))) {
        std::string_view line(buf_ + start_, static_cast<size_t>(lf - (buf_ + start_)));
        start_ = static_cast<size_t>(lf - buf_) + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      if (eof_) {
        if (start_ == end_) return ErrEventStreamEnded();
        // The last line of the input has no line end.
        std::string_view line(buf_ + start_, end_ - start_);
        start_ = end_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      if (start_ > 0) {
        // Moves the unread bytes to the front so that one line may use the whole buffer. This is
        // what invalidates the line returned before.
        std::memmove(buf_, buf_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == sizeof buf_) return ErrEventReadFailed();
      base::Result<size_t> n = source_(buf_ + end_, sizeof buf_ - end_);
      if (!n.ok()) return ErrEventReadFailed();
      if (*n == 0) {
        eof_ = true;
      } else {
        end_ += *n;
      }
    }
  }

 private:
  const ByteSource& source_;
  char buf_[kEventLineReader];
  // The unread bytes run from start_ up to but not including end_.
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const base::Error& ErrEventStreamEnded() {
  static const base::Error err = base::New("event stream ended");
  return err;
}
const base::Error& ErrEventConnectionUnavailable() {
  static const base::Error err = base::New("event connection unavailable");
  return err;
}
const base::Error& ErrInvalidEventTransport() {
  static const base::Error err = base::New("invalid event transport");
  return err;
}
const base::Error& ErrEventReadFailed() {
  static const base::Error err = base::New("event read failed");
  return err;
}
const base::Error& ErrEventFrameTooLarge() {
  static const base::Error err = base::New("event frame too large");
  return err;
}
const base::Error& ErrDuplicateEventName() {
  static const base::Error err = base::New("duplicate event name");
  return err;
}
const base::Error& ErrUnsupportedEventField() {
  static const base::Error err = base::New("unsupported event field");
  return err;
}
const base::Error& ErrInvalidEventName() {
  static const base::Error err = base::New("invalid event name");
  return err;
}
const base::Error& ErrEmptyEvent() {
  static const base::Error err = base::New("empty event");
  return err;
}

base::Error ReadEvents(const ByteSource& body, std::string_view epoch, const std::function<void()>& activity,
                       const std::function<void(const wire::AgentEvent&)>& hint) {
  LineReader lines(body);
  // Size of the current frame, counting one for each line end. Comment lines count too, and only a
  // blank line resets it, so a long run of comments without one can exceed kMaxEventFrame.
  size_t size = 0;
  std::string data;
  std::string event;
  for (;;) {
    base::Result<std::string_view> next = lines.Next();
    if (!next.ok()) return next.error();
    const std::string_view line = *next;
    size += line.size() + 1;
    if (size > kMaxEventFrame) return ErrEventFrameTooLarge();
    // Called for comments and blank lines too, so a stream that carries no events still shows
    // life.
    if (activity) activity();
    if (!line.empty()) {
      if (line.front() == ':') continue;
      const size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "data") {
        if (!data.empty()) data += '\n';
        data.append(value);
      } else if (name == "event") {
        if (!event.empty()) return ErrDuplicateEventName();
        event.assign(value);
      } else {
        return ErrUnsupportedEventField();
      }
      continue;
    }
    // A blank line closes the frame. Input that ends without one returns at the Next call above,
    // so a half-received event is not delivered. Blank lines with nothing gathered, as after a
    // comment, are ignored.
    if (!data.empty()) {
      if (event != "ready" && event != "changed") return ErrInvalidEventName();
      wire::AgentEvent decoded;
      if (base::Error err = wire::Decode("AgentEvent", data, decoded)) return err;
      // Checked ahead of hint, so an event from another epoch is not passed on.
      if (decoded.controller_epoch != epoch) return NewHTTPFailure(409, "controller_recovery_required", "");
      if (hint) hint(decoded);
    } else if (!event.empty()) {
      return ErrEmptyEvent();
    }
    size = 0;
    data.clear();
    event.clear();
  }
}

base::Result<nanoseconds> EventTransport::RetryWait(std::string_view value) { return retryWait(value, base::Time()); }

base::Error RunEvents(const base::Context& ctx, Repository& repo, EventTransport& transport, base::Signal& hints,
                      const EventPacing& pacing) {
  using std::chrono::seconds;
  int attempt = 0;
  for (;;) {
    const base::Time started = pacing.now();
    const std::string epoch = repo.Snapshot().enrollment.controller_epoch;
    // Signals before connecting, so a change that fell between two streams needn't wait for an
    // event.
    hints.Notify();
    const base::Error err = transport.Events(ctx, epoch, [&](const wire::AgentEvent&) {
      hints.Notify();
      // The record of the last event is a report: a failed commit changes nothing here.
      (void)repo.Commit(ctx, [&](Capsule& s) {
        s.last_event = pacing.now().StripMonotonic();
        return base::Error();
      });
    });
    // Tested first: a finished context ends the loop with its own error, whatever the stream
    // returned.
    if (ctx.Done()) return ctx.Err();
    const HTTPFailure* failure = base::As<HTTPFailure>(err);
    if (failure != nullptr && (failure->enrollmentRemoved() || failure->requiresReplacementPairing())) return err;
    // A stream that lasted a minute starts the back-off over; shorter ones keep lengthening it.
    if (pacing.now().Sub(started) >= seconds(60)) attempt = 0;
    // Doubles from one second: attempts 0 to 8 give 1 to 256 seconds, and from 9 on 512 is cut to
    // 300. The limit of 9 also keeps the shift within range. Jitter is applied after the cap.
    nanoseconds delay = pacing.jitter(std::min<nanoseconds>(seconds(int64_t{1} << std::min(attempt, 9)), seconds(300)));
    if (failure != nullptr) {
      // A Retry-After that cannot be judged sets no floor: the back-off above stands.
      if (base::Result<nanoseconds> asked = transport.RetryWait(failure->RetryAfter); asked.ok()) {
        // The larger wins, so a server can ask for more than the 300-second cap but can't shorten
        // the back-off.
        delay = std::max(delay, *asked);
      }
    }
    if (base::Error waited = pacing.wait(ctx, delay)) return waited;
    ++attempt;
  }
}

bool eventStreamMedia(std::string_view content_type) {
  const size_t semicolon = content_type.find(';');
  // Parameters are ignored: "Text/Event-Stream ; charset=utf-8" matches. With no semicolon, substr
  // takes the whole value.
  return equalFold(trim(content_type.substr(0, semicolon)), "text/event-stream");
}

}  // namespace tavmin::core
