#include "session/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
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

// Writes the lines of one push before a deadline on the clock's monotonic reading. The deadline's
// timer is set only once a write has to wait, so a push to an agent that keeps up costs no timer.
class lineWriter {
 public:
  lineWriter(const base::Context& serving, int conn, base::Clock& clock)
      : serving_(serving), conn_(conn), clock_(clock), deadline_(clock.Monotonic() + kWriteDeadline) {}

  base::Error Write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (serving_.Done()) return serving_.Err();
      if (clock_.Monotonic() >= deadline_) return ErrWriteTimeout();
      const ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errno(errno, "write session message");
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

base::Error Push(const base::Context& given, const base::Context& serving, int conn, const StatusSource& update,
                 base::Clock& clock) {
  base::Result<Next> next = update(serving);
  if (!next.ok()) return next.error();
  base::Result<std::string> status = EncodeOwn("SessionStatusMessage", next->message);
  if (!status.ok()) return status.error();
  status->push_back('\n');

  lineWriter writer(serving, conn, clock);
  if (base::Error err = writer.Write(*status)) return err;
  if (next->delivered) {
    if (base::Error err = next->delivered(given)) return err;
  }
  if (!next->ending) return {};
  base::Result<std::string> ending = EncodeOwn("SessionEndingMessage", *next->ending);
  if (!ending.ok()) return ending.error();
  ending->push_back('\n');
  return writer.Write(*ending);
}

}  // namespace detail

base::Error Serve(const base::Context& ctx, int conn, Authority& authority, const StatusSource& update,
                  base::Clock& clock) {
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
