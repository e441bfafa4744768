/*
 * Keeps a client connected to a daemon over a Unix socket, exchanging newline-terminated JSON
 * messages. Run loops over dialling, serving and pausing; serve publishes the connection in conn_,
 * and read feeds received bytes through DaemonInbound to the client's callbacks. RequestTime and
 * WarningShown send through write, which uses the connection serve has published. The mutex mu_
 * guards conn_ and is held for a whole write, so lines do not interleave and the descriptor stays
 * open meanwhile.
 */
#include "session/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "macos/session_channel.h"
#include "session/client_detail.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "wire/codec.h"

namespace tavmin::session {

const base::Error& ErrDisconnected() {
  static const base::Error err = base::New("session disconnected");
  return err;
}

// The path is built on the first call and kept, so whatever sim::Path answers then holds for the
// rest of the process.
const std::string& SocketPath() {
  static const std::string path =
      sim::Path(macos::kSessionDirectory) + "/" + std::string(macos::kSessionSocketName);
  return path;
}

// The closure owns its copy of the path and opens a new socket on each call, so one dialer serves
// repeated reconnects.
Dialer UnixDialer(std::string path) {
  return [path = std::move(path)](const base::Context& ctx) -> base::Result<base::UniqueFd> {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, which leaves room for the terminating
    // zero that the zeroed struct provides.
    if (path.size() >= sizeof addr.sun_path) return base::Errno(ENAMETOOLONG, "connect", path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (ctx.Done()) return ctx.Err();
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return base::Errno(errno, "socket", path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // A full backlog (EAGAIN) is a failed dial like any other: the next one comes after the pause.
    if (errno != EINPROGRESS && errno != EINTR) return base::Errno(errno, "connect", path);
    for (;;) {
      // The context's descriptor is polled as well, so that a cancel wakes a pending connect.
      // After an interrupted poll revents is still 0 and the loop waits again.
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {ctx.WaitFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno, "poll", path);
      if (ctx.Done()) return ctx.Err();
      if (fds[0].revents != 0) break;
    }
    int failure = 0;
    socklen_t len = sizeof failure;
    // Being writable does not mean connected: a failed connect also wakes the poll, and its
    // outcome is read from SO_ERROR.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &len) != 0) failure = errno;
    if (failure != 0) return base::Errno(failure, "connect", path);
    return fd;
  };
}

namespace detail {

// Returns true for a status, false for an ending, and an error for anything else. Callbacks run
// only after the whole message has decoded, and Connection(true) is repeated with each status, so
// its handler must tolerate that.
base::Result<bool> DispatchDaemon(std::string_view line, const Client& client) {
  base::Result<strictjson::Value> envelope = strictjson::Decode(line);
  if (!envelope.ok()) return envelope.error();
  if (!envelope->is_object()) return ErrInvalidMessage();
  const strictjson::Value* type = envelope->Find("type");
  if (type == nullptr || !type->is_string()) return ErrInvalidDirection();

  if (type->text() == "status") {
    wire::SessionStatusMessage message;
    if (base::Error err = wire::Decode("SessionStatusMessage", line, message)) return err;
    if (client.Connection) client.Connection(true);
    if (client.Status) client.Status(message);
    return true;
  }
  if (type->text() == "ending") {
    wire::SessionEndingMessage message;
    if (base::Error err = wire::Decode("SessionEndingMessage", line, message)) return err;
    if (client.Ending) client.Ending(message);
    return false;
  }
  return ErrInvalidDirection();
}

base::Error DaemonInbound::handle(std::string_view line) {
  base::Result<bool> status = DispatchDaemon(line, client_);
  if (!status.ok()) return status.error();
  // An ending is neither counted nor does it renew the read deadline.
  if (!*status) return {};
  ++statuses_;
  return renew_ ? renew_() : base::Error();
}

// Handles each complete line the buffer yields and keeps a partial one for the next call. The
// first error stops it, leaving later lines unhandled.
base::Error DaemonInbound::Feed(std::string_view bytes) {
  lines_.Append(bytes);
  for (;;) {
    base::Result<std::optional<std::string_view>> line = lines_.Next();
    if (!line.ok()) return line.error();
    if (!*line) return {};
    if (base::Error err = handle(**line)) return err;
  }
}

base::Error DaemonInbound::Finish() {
  std::optional<std::string_view> last = lines_.Last();
  return last ? handle(*last) : base::Error();
}

}  // namespace detail

Client::Client(Dialer dial, base::Clock& clock) : Dial(std::move(dial)), clock_(clock) {}

// Returns only when ctx is done or the sleep fails; how a connection ended does not matter, and
// the pause follows failed dials as well.
base::Error Client::Run(const base::Context& ctx) {
  for (;;) {
    (void)serve(ctx);
    if (ctx.Done()) return ctx.Err();
    if (base::Error err = clock_.Sleep(ctx, kReconnectPause)) return err;
  }
}

base::Error Client::serve(const base::Context& ctx) {
  // A client made without a dialler never connects, as if the daemon were away.
  if (!Dial) return ErrDisconnected();
  base::Result<base::UniqueFd> dialed = Dial(ctx);
  if (!dialed.ok()) return dialed.error();
  base::UniqueFd fd = std::move(*dialed);

  auto [serving, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // Only the descriptor's number is shared; fd here keeps ownership.
    conn_ = connection{fd.get(), serving};
  }
  int statuses = 0;
  const base::Error err = read(serving, fd.get(), statuses);
  // A write waiting on this connection gives up at the cancel, so mu_ comes free at once; the
  // descriptor is closed only once no writer can still hold its number.
  cancel();
  {
    std::lock_guard lock(mu_);
    conn_.reset();
  }
  fd.reset();
  // Reported only if a status arrived on this connection, so it pairs with an earlier
  // Connection(true). It runs after mu_ is released, so a handler that tries to send gets
  // ErrDisconnected instead of blocking on the lock.
  if (statuses > 0 && Connection) Connection(false);
  return err;
}

base::Error Client::read(const base::Context& serving, int fd, int& statuses) {
  std::pair<base::Context, base::CancelFunc> deadline = base::WithTimeout(serving, kReadDeadline, clock_);
  // Only a status starts a new deadline. A peer that keeps sending other bytes, or part of a line,
  // still runs into the old one.
  detail::DaemonInbound inbound(*this, [&]() -> base::Error {
    deadline.second();
    deadline = base::WithTimeout(serving, kReadDeadline, clock_);
    return {};
  });
  char chunk[kInitialReadBuffer];
  for (;;) {
    // Rebuilt on each pass because a renewal replaces the deadline and with it the descriptor to
    // wait on.
    pollfd fds[2] = {{fd, POLLIN, 0}, {deadline.first.WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno, "poll session connection");
    if (deadline.first.Done()) return deadline.first.Err();
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Errno(errno, "read session message");
    }
    const base::Error err =
        n == 0 ? inbound.Finish() : inbound.Feed(std::string_view(chunk, static_cast<size_t>(n)));
    // Copied out before the return: if a chunk holds a status and then a bad line, serve must
    // still see a count of 1 to report the disconnect.
    statuses = inbound.Statuses();
    if (n == 0 || err) return err;
  }
}

base::Error Client::RequestTime(const base::Context& ctx, const wire::SessionRequestTimeMessage& message) {
  base::Result<std::string> line = wire::Encode("SessionRequestTimeMessage", message);
  if (!line.ok()) return line.error();
  return write(ctx, std::move(*line));
}

base::Error Client::WarningShown(const base::Context& ctx, std::string_view period) {
  wire::SessionWarningShownMessage message;
  message.payload.warning_period = std::string(period);
  base::Result<std::string> line = wire::Encode("SessionWarningShownMessage", message);
  if (!line.ok()) return line.error();
  return write(ctx, std::move(*line));
}

base::Error Client::write(const base::Context& ctx, std::string line) {
  line.push_back('\n');
  std::lock_guard lock(mu_);
  // Nothing is queued for a later connection; the caller has to send again.
  if (!conn_) return ErrDisconnected();
  if (ctx.Done()) return ctx.Err();
  // The caller's own deadline stays in force when it is the earlier one.
  auto [limit, cancel] = base::WithTimeout(ctx, kWriteDeadline, clock_);
  std::string_view rest = line;
  // A line that is sent in part and no further leaves the daemon a broken line: the connection is
  // shut down, so that the reader ends it and the next connection starts clean.
  const auto fail = [&](base::Error err) {
    // If 40 of 100 bytes went out, rest holds 60 and the connection is shut down. If none did, it
    // stays usable for the next write.
    if (rest.size() < line.size()) ::shutdown(conn_->fd, SHUT_RDWR);
    return err;
  };
  while (!rest.empty()) {
    pollfd fds[3] = {
        {conn_->fd, POLLOUT, 0}, {limit.WaitFd(), POLLIN, 0}, {conn_->serving.WaitFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return fail(base::Errno(errno, "poll session connection"));
    // Tested before the limit, so a lost connection is reported as such even when the time has run
    // out too.
    if (conn_->serving.Done()) return fail(ErrDisconnected());
    if (limit.Done()) return fail(limit.Err());
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(conn_->fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(base::Errno(errno, "write session message"));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tavmin::session
