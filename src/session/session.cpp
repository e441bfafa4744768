#include "session/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/status.h"
#include "session/detail.h"
#include "strictjson/reader.h"
#include "strictjson/record.h"
#include "wire/codec.h"

namespace tavmin::session {

const base::Error& ErrTooFrequent() {
  static const base::Error err = base::New("session messages too frequent");
  return err;
}

const base::Error& ErrInvalidMessage() {
  static const base::Error err = base::New("invalid session message");
  return err;
}

const base::Error& ErrInvalidDirection() {
  static const base::Error err = base::New("invalid session direction");
  return err;
}

const base::Error& ErrLineTooLong() {
  static const base::Error err = base::New("session line too long");
  return err;
}

const base::Error& ErrWriteTimeout() {
  static const base::Error err = base::New("session write timed out");
  return err;
}

bool messageLimit::allow(nanoseconds now) {
  constexpr nanoseconds kSecond = std::chrono::seconds(1);
  const int64_t n = (now - at_) / kSecond;
  if (n > 0) {
    tokens_ = n >= kBurst ? kBurst : std::min(tokens_ + static_cast<int>(n), kBurst);
    // Only whole seconds move the refill instant, so a fraction of a second is never lost.
    at_ += n * kSecond;
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

namespace detail {

void LineBuffer::Append(std::string_view bytes) {
  if (begin_ == buf_.size()) {
    buf_.clear();
    begin_ = 0;
  } else if (begin_ > 0) {
    buf_.erase(0, begin_);
    begin_ = 0;
  }
  buf_.append(bytes);
}

base::Result<std::optional<std::string_view>> LineBuffer::Next() {
  const size_t from = begin_ + scanned_;
  const void* lf = std::memchr(buf_.data() + from, '\n', buf_.size() - from);
  if (lf == nullptr) {
    scanned_ = buf_.size() - begin_;
    if (scanned_ > kMaxLine) return ErrLineTooLong();
    return std::optional<std::string_view>();
  }
  const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data());
  std::string_view line(buf_.data() + begin_, end - begin_);
  if (line.size() > kMaxLine) return ErrLineTooLong();
  begin_ = end + 1;
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::optional<std::string_view>(line);
}

std::optional<std::string_view> LineBuffer::Last() {
  if (begin_ == buf_.size()) return std::nullopt;
  std::string_view line(buf_.data() + begin_, buf_.size() - begin_);
  begin_ = buf_.size();
  scanned_ = 0;
  if (line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Error Dispatch(const base::Context& ctx, std::string_view line, Authority& authority) {
  // Only the type is read here; the contract decides everything else about the message.
  base::Result<strictjson::Value> envelope = strictjson::Decode(line);
  if (!envelope.ok() || !envelope->is_object()) return ErrInvalidMessage();
  const strictjson::Value* type = envelope->Find("type");
  if (type == nullptr) return ErrInvalidDirection();
  if (!type->is_string()) return ErrInvalidMessage();
  const std::string& kind = type->text();

  if (kind == "logout_ready") {
    wire::SessionLogoutReadyMessage message;
    if (base::Error err = wire::Decode("SessionLogoutReadyMessage", line, message)) return err;
    return authority.LogoutReady(ctx);
  }
  if (kind == "request_time") {
    wire::SessionRequestTimeMessage message;
    if (base::Error err = wire::Decode("SessionRequestTimeMessage", line, message)) return err;
    base::Result<wire::SessionStatus> status = authority.Status(ctx);
    if (!status.ok()) return status.error();
    if (!status->ask.allowed) return core::ErrRequestUnavailable();
    return authority.RequestTime(ctx, message);
  }
  if (kind == "warning_shown") {
    wire::SessionWarningShownMessage message;
    if (base::Error err = wire::Decode("SessionWarningShownMessage", line, message)) return err;
    if (auto* counter = dynamic_cast<WarningCounter*>(&authority)) return counter->WarningShown(ctx, message);
    return {};
  }
  return ErrInvalidDirection();
}

base::Error Inbound::handle(const base::Context& ctx, std::string_view line) {
  // The bucket comes before parsing, so that a flood of junk costs no more than a flood of messages.
  if (!limit_.allow(clock_.Monotonic())) return ErrTooFrequent();
  return Dispatch(ctx, line, authority_);
}

base::Error Inbound::Feed(const base::Context& ctx, std::string_view bytes) {
  lines_.Append(bytes);
  for (;;) {
    base::Result<std::optional<std::string_view>> line = lines_.Next();
    if (!line.ok()) return line.error();
    if (!*line) return {};
    if (base::Error err = handle(ctx, **line)) return err;
  }
}

base::Error Inbound::Finish(const base::Context& ctx) {
  std::optional<std::string_view> last = lines_.Last();
  return last ? handle(ctx, *last) : base::Error();
}

base::Error Read(const base::Context& ctx, int conn, Authority& authority, base::Clock& clock, nanoseconds start) {
  constexpr size_t kChunk = 64 * 1024;
  Inbound inbound(authority, clock, start);
  std::vector<char> chunk(kChunk);
  const int woken = ctx.WaitFd();
  for (;;) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {woken, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno, "poll session connection");
    if (ctx.Done()) return ctx.Err();
    const ssize_t n = ::recv(conn, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Errno(errno, "read session message");
    }
    if (n == 0) return inbound.Finish(ctx);
    if (base::Error err = inbound.Feed(ctx, std::string_view(chunk.data(), static_cast<size_t>(n)))) return err;
  }
}

namespace {

// Writes lines before a deadline on the clock's monotonic reading. The deadline's timer is set
// only once a write has to wait, so a push to an agent that keeps up costs no timer. A writer that
// may not wait stops with ErrWouldWait instead.
class lineWriter {
 public:
  lineWriter(const base::Context& serving, int conn, base::Clock& clock, nanoseconds deadline, bool wait)
      : serving_(serving), conn_(conn), clock_(clock), deadline_(deadline), wait_(wait) {}

  // Writes bytes from sent on, advancing sent.
  base::Error Write(std::string_view bytes, size_t& sent) {
    while (sent < bytes.size()) {
      if (serving_.Done()) return serving_.Err();
      if (clock_.Monotonic() >= deadline_) return ErrWriteTimeout();
      const ssize_t n = ::send(conn_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errno(errno, "write session message");
      if (!wait_) return ErrWouldWait();
      if (!waiting_) waiting_ = base::WithDeadline(serving_, clock_, deadline_);
      pollfd fds[2] = {{conn_, POLLOUT, 0}, {waiting_->first.WaitFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno, "poll session connection");
    }
    return {};
  }

 private:
  const base::Context& serving_;
  int conn_;
  base::Clock& clock_;
  nanoseconds deadline_;
  bool wait_;
  std::optional<std::pair<base::Context, base::CancelFunc>> waiting_;
};

// The status and ending records are built here from typed fields, so the contract check of the
// bytes just written can only catch a record type that drifted from the contract. Tests and the
// sanitizer build keep making it on every push; the optimised build would pay a parse and a schema
// walk each second for a fault that cannot arise at run time.
template <class T>
base::Result<std::string> EncodeOwn(std::string_view kind, const T& record) {
#if TAVMIN_RECHECK_OWN_ENCODING
  return wire::Encode(kind, record);
#else
  (void)kind;
  return strictjson::MarshalChecked(record);
#endif
}

}  // namespace

const base::Error& ErrWouldWait() {
  static const base::Error err = base::New("session write would wait");
  return err;
}

base::Result<Outgoing> Prepare(const base::Context& serving, const StatusSource& update, base::Clock& clock) {
  base::Result<Next> next = update(serving);
  if (!next.ok()) return next.error();
  base::Result<std::string> status = EncodeOwn("SessionStatusMessage", next->message);
  if (!status.ok()) return status.error();
  Outgoing out;
  out.status = std::move(status).value();
  out.status.push_back('\n');
  out.delivered = std::move(next->delivered);
  out.ending = std::move(next->ending);
  out.deadline = clock.Monotonic() + kWriteDeadline;
  return out;
}

base::Error Send(const base::Context& given, const base::Context& serving, int conn, base::Clock& clock, Outgoing& out,
                 bool wait) {
  lineWriter writer(serving, conn, clock, out.deadline, wait);
  if (!out.status_done) {
    if (base::Error err = writer.Write(out.status, out.sent)) return err;
    out.status_done = true;
    out.sent = 0;
    if (core::DeliveredFunc delivered = std::exchange(out.delivered, nullptr)) {
      if (base::Error err = delivered(given)) {
        out.ending.reset();
        return err;
      }
    }
  }
  if (!out.ending) return {};
  if (out.ending_line.empty()) {
    base::Result<std::string> ending = EncodeOwn("SessionEndingMessage", *out.ending);
    if (!ending.ok()) {
      out.ending.reset();
      return ending.error();
    }
    out.ending_line = std::move(ending).value();
    out.ending_line.push_back('\n');
  }
  if (base::Error err = writer.Write(out.ending_line, out.sent)) return err;
  out.ending.reset();
  return {};
}

base::Error Push(const base::Context& given, const base::Context& serving, int conn, const StatusSource& update,
                 base::Clock& clock) {
  base::Result<Outgoing> out = Prepare(serving, update, clock);
  if (!out.ok()) return out.error();
  return Send(given, serving, conn, clock, *out, true);
}

}  // namespace detail

namespace {

// The pushes of a connection that rides a pacer. push_mu is held across each push, whichever task
// makes it, so two never write at once (the pacer's task only tries it, and leaves the moment to a
// push already under way); mu guards the flags and is never held across a write, so the lateness
// timer's callback never waits for one.
struct riding {
  std::mutex push_mu;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;  // Serve is returning: nothing is written any more
  bool own = false;    // the pacer is late: the connection's task pushes
  std::optional<detail::Outgoing> rest;  // what a push of the pacer's left for the connection's task
  base::Error failed;                    // the push failure that ends the connection
  std::unique_ptr<base::Timer> late;     // sets own when nobody pushed in time; guarded by push_mu
};

}  // namespace

base::Error Serve(const base::Context& ctx, int conn, Authority& authority, const StatusSource& update,
                  base::Clock& clock, const Pacer* pacer) {
  const nanoseconds start = clock.Monotonic();
  std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(ctx);
  const base::Context& serving = scope.first;
  const base::CancelFunc& cancel = scope.second;
  // The agent learns of the end at once; the descriptor itself stays the caller's to close.
  struct ShutDown {
    int fd;
    ~ShutDown() { ::shutdown(fd, SHUT_RDWR); }
  } shut{conn};

  if (base::Error err = detail::Push(ctx, serving, conn, update, clock)) return err;

  base::Error read_result;
  std::jthread reader([&] {
    read_result = detail::Read(serving, conn, authority, clock, start);
    cancel();
  });
  const auto stop = [&] {
    cancel();
    ::shutdown(conn, SHUT_RDWR);
    reader.join();
  };

  if (pacer != nullptr) {
    auto ride = std::make_shared<riding>();
    // Under push_mu: the connection's task pushes unless someone pushes within span.
    const auto arm = [&clock, weak = std::weak_ptr<riding>(ride)](riding& r, nanoseconds span) {
      if (r.late) r.late->Stop();
      r.late = clock.AfterFunc(span, [weak] {
        if (auto late = weak.lock()) {
          {
            std::lock_guard lock(late->mu);
            late->own = true;
          }
          late->cv.notify_all();
        }
      });
    };
    // Under push_mu: one push. The next is due from the pacer within kPacerLate, or, after one of
    // the connection's own, from the connection again a second later. A failure ends serving.
    const auto push = [&](riding& r, bool own) {
      arm(r, own ? kPushPeriod : kPacerLate);
      base::Result<detail::Outgoing> out = detail::Prepare(serving, update, clock);
      base::Error err = out.ok() ? detail::Send(ctx, serving, conn, clock, *out, own) : out.error();
      if (!err) return;
      std::lock_guard lock(r.mu);
      if (base::Is(err, detail::ErrWouldWait())) {
        r.rest = std::move(out).value();
      } else if (!serving.Done()) {
        // A push cut short because the reader or ctx had already ended serving reports that end.
        r.failed = err;
        cancel();
      }
      r.cv.notify_all();
    };
    {
      std::lock_guard lock(ride->push_mu);
      arm(*ride, kPacerLate);
    }
    pacer->attach([ride, &push] {
      std::unique_lock pushing(ride->push_mu, std::try_to_lock);
      if (!pushing.owns_lock()) return;
      {
        std::lock_guard lock(ride->mu);
        if (ride->ended || ride->rest || ride->failed) return;
        ride->own = false;
      }
      push(*ride, false);
    });
    for (;;) {
      std::optional<detail::Outgoing> rest;
      {
        std::unique_lock lock(ride->mu);
        ride->cv.wait(lock, serving.StopToken(), [&] { return ride->own || ride->rest || ride->failed; });
        if (ride->failed || serving.Done()) break;
        rest = std::exchange(ride->rest, std::nullopt);
        ride->own = false;
      }
      std::lock_guard pushing(ride->push_mu);
      if (!rest) {
        push(*ride, true);
        continue;
      }
      if (base::Error err = detail::Send(ctx, serving, conn, clock, *rest, true)) {
        std::lock_guard lock(ride->mu);
        if (!serving.Done()) ride->failed = err;
        break;
      }
      arm(*ride, kPacerLate);
    }
    {
      std::scoped_lock lock(ride->push_mu, ride->mu);
      ride->ended = true;
      if (ride->late) ride->late->Stop();
    }
    pacer->detach();
    base::Error failed;
    {
      std::lock_guard lock(ride->mu);
      failed = ride->failed;
    }
    stop();
    return failed ? failed : read_result;
  }

  // Pushes keep to whole seconds from the start. However many of them passed while the loop was
  // busy or late, one push makes up for them all, and a second that passes during a push is made
  // up for at once afterwards.
  nanoseconds next = start + kPushPeriod;
  for (;;) {
    if (clock.Sleep(serving, next - clock.Monotonic())) {
      stop();
      return read_result;
    }
    next = start + ((clock.Monotonic() - start) / kPushPeriod + 1) * kPushPeriod;
    if (base::Error err = detail::Push(ctx, serving, conn, update, clock)) {
      // A push cut short because the reader or ctx had already ended serving reports that end.
      const bool ended_first = serving.Done();
      stop();
      return ended_first ? read_result : err;
    }
  }
}

}  // namespace tavmin::session
