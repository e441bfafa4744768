/*
 * Validates local control requests, picks their time limit, and moves newline-ended frames over a
 * Reader or Writer. frame and writeFrame repeat partial reads and writes until a whole line has
 * passed or a call fails, so callers see a full line or an error. SocketStream fits both to a
 * non-blocking socket: it tries the system call first and enters Await only when that would block.
 * The deadline is fixed at construction, so all waits of one stream share it.
 */
#include "localcontrol/protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tavmin::localcontrol {

namespace {

constexpr std::array<std::string_view, 7> kPlainOperations{
    kStatus, kDoctor, kPairingStatus, kPlannedStop, kOperatorStop, kMacActivateRuntime, kNetworkDeactivationStatus,
};

// True for an empty string as well, so Valid checks the length first.
bool Hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

bool AdministratorAction(std::string_view operation) {
  return operation == kMacSetup || operation == kMacApproveSetup || operation == kMacUninstall;
}

bool Request::Valid() const {
  if (version != kVersion || request_id.size() != 32 || !Hex(request_id)) return false;
  if (AdministratorAction(operation)) {
    // The endpoint must have 1 to 128 bytes, while authorization may be empty;
    // prepare_authorization is left free for all three actions.
    return !endpoint.empty() && endpoint.size() <= 128 && authorization.size() <= 64 &&
           (!erase_data || operation == kMacUninstall);
  }
  // A plain operation carries no extra field: even a known one is refused if any of these is set.
  if (!endpoint.empty() || !authorization.empty() || prepare_authorization || erase_data) return false;
  return std::find(kPlainOperations.begin(), kPlainOperations.end(), operation) != kPlainOperations.end();
}

Response Failed(std::string_view code) {
  Response r;
  r.status = kFailed;
  r.code = code;
  return r;
}

std::pair<base::Context, base::CancelFunc> requestContext(const base::Context& ctx, std::string_view operation,
                                                          base::Clock& clock) {
  const base::nanoseconds limit = AdministratorAction(operation) ? base::nanoseconds(administratorTimeout)
                                                                 : base::nanoseconds(requestTimeout);
  return base::WithTimeout(ctx, limit, clock);
}

base::Result<std::string> frame(Reader& reader, size_t limit) {
  // Never more than limit + 1 bytes are taken: enough to tell a line of limit bytes (its newline
  // included) from a longer one.
  std::string buf(std::min<size_t>(limit + 1, 4096), '\0');
  size_t have = 0;
  for (;;) {
    if (have == buf.size()) {
      // Full at limit + 1 bytes with no newline, so the line cannot fit.
      if (buf.size() > limit) return ErrInvalidFrame.error();
      // For a limit of 262144 the size doubles from 4096 to 262144, then takes its last step to
      // 262145.
      buf.resize(std::min(buf.size() * 2, limit + 1));
    }
    auto n = reader.Read(std::span<char>(buf.data() + have, buf.size() - have));
    if (!n.ok() || *n == 0) return ErrInvalidFrame.error();
    // Only the new bytes are searched, since earlier reads held no newline.
    const char* newline = static_cast<const char*>(std::memchr(buf.data() + have, '\n', *n));
    have += *n;
    if (newline != nullptr) {
      const size_t length = static_cast<size_t>(newline - buf.data());
      if (length + 1 > limit) return ErrInvalidFrame.error();
      // Drops the newline and whatever followed it in the same read.
      buf.resize(length);
      return buf;
    }
  }
}

base::Error writeFrame(Writer& writer, std::string_view data) {
  std::string line;
  line.reserve(data.size() + 1);
  line.append(data);
  line.push_back('\n');
  size_t sent = 0;
  while (sent < line.size()) {
    auto n = writer.Write(std::span<const char>(line.data() + sent, line.size() - sent));
    if (!n.ok()) return n.error();
    // Without this check a writer that takes nothing would keep the loop running forever.
    if (*n == 0) return ErrShortWrite;
    sent += *n;
  }
  return {};
}

base::Error SocketStream::Await(short events) {
  if (clock_ != nullptr && !limited_) {
    if (clock_->Monotonic() >= deadline_) return base::DeadlineExceeded();
    // Made at the first wait and kept, so later waits run against the same timer.
    limited_ = base::WithDeadline(ctx_, *clock_, deadline_);
  }
  const base::Context& ctx = limited_ ? limited_->first : ctx_;
  for (;;) {
    struct ::pollfd fds[2] = {{fd_, events, 0}, {ctx.WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno, "poll");
    }
    // Checked before the socket, so an ended context wins when both are ready.
    if (ctx.Done()) return ctx.Err();
    // Hang-up and error events count too: the caller's next recv or send then reports what
    // happened.
    if (fds[0].revents != 0) return {};
  }
}

base::Result<size_t> SocketStream::Read(std::span<char> buf) {
  for (;;) {
    if (ctx_.Done()) return ctx_.Err();
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errno(errno, "read");
    if (base::Error err = Await(POLLIN)) return err;
  }
}

base::Result<size_t> SocketStream::Write(std::span<const char> buf) {
  for (;;) {
    if (ctx_.Done()) return ctx_.Err();
    // With MSG_NOSIGNAL a vanished peer gives an EPIPE error instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errno(errno, "write");
    if (base::Error err = Await(POLLOUT)) return err;
  }
}

}  // namespace tavmin::localcontrol
