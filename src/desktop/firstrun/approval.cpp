/*
 * Lets a process wait on a Unix socket in a private folder until a peer running as root has
 * exchanged two fixed lines with it. NewApproval makes the folder and listener, Wait serves
 * connections until one passes, and Close wakes Wait and removes the folder. Approve is the other
 * side: it checks the folder, dials, and goes through the same exchange. The mutex guards closed_
 * and waiting_, which together keep the listener open while Wait polls it. dialWindow is separate
 * and connects to an endpoint whose folder, peer and given actor must all be the same user.
 */
#include "desktop/firstrun/approval.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "localcontrol/endpoint.h"
#include "localcontrol/protocol.h"
#include "sim/root.h"

namespace tavmin::desktop::firstrun {

using base::Error;
using base::UniqueFd;

namespace {

// Wait on an approval that was closed, or a listener closed underneath it.
const Error ErrApprovalClosed = base::New("approval closed");

// Accepts only an absolute path that absolutePath returns unchanged, so the text checks made on it
// are not misled by another spelling of the same path.
bool Clean(std::string_view path) {
  auto abs = localcontrol::absolutePath(path);
  return !path.empty() && path.front() == '/' && abs.ok() && *abs == path;
}

// Both cut at the last slash and rely on Clean for there being one. The parent of "/x" comes out
// as "", not "/".
std::string Parent(std::string_view path) { return std::string(path.substr(0, path.rfind('/'))); }
std::string_view Base(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Exactly n bytes, or fewer when the stream ends or fails first.
std::string ReadExactly(localcontrol::Reader& in, size_t n) {
  // A stream may deliver a line in pieces, so reads are added up. A short result needs no error of
  // its own: it fails the caller's comparison with the expected line.
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = in.Read(std::span<char>(buf.data() + got, n - got));
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  buf.resize(got);
  return buf;
}

}  // namespace

Approval::Approval(std::string dir, UniqueFd listener, PeerUIDFunc peer_uid, base::Clock& clock)
    : dir_(std::move(dir)), listener_(std::move(listener)), peer_uid_(std::move(peer_uid)), clock_(clock) {}

Approval::~Approval() { Close(); }

base::Result<std::unique_ptr<Approval>> listenApproval(const std::string& dir, PeerUIDFunc peer_uid,
                                                       base::Clock& clock) {
  const std::string path = dir + "/" + std::string(kApprovalSocket);
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The ">=" leaves room for the terminating NUL, which the zeroed addr supplies. With the 108
  // bytes Linux has here, 107 is the longest path.
  if (path.size() >= sizeof addr.sun_path) return base::Errno(ENAMETOOLONG, "bind", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, because a client can vanish between poll and accept; a blocking accept would
  // then hang and ignore cancellation.
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return base::Errno(errno, "socket", path);
  if (::bind(sock.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Errno(errno, "bind", path);
  }
  if (::listen(sock.get(), SOMAXCONN) != 0) return base::Errno(errno, "listen", path);
  return std::unique_ptr<Approval>(new Approval(dir, std::move(sock), std::move(peer_uid), clock));
}

base::Result<std::unique_ptr<Approval>> NewApproval(base::Clock& clock) {
  // mkdtemp makes the folder 0700 with a new random name.
  std::string dir = sim::Path(kApprovalParent) + "/" + std::string(kApprovalPrefix) + "XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so dir holds the real path from here on.
  if (::mkdtemp(dir.data()) == nullptr) return base::Errno(errno, "mkdtemp", dir);
  auto approval = listenApproval(dir, localcontrol::PeerUID, clock);
  // No Approval exists to remove the folder in its destructor, so it is removed here.
  if (!approval.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return approval;
}

Error Approval::Wait(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Only one Wait may run at a time; a second gets the same error as one on a closed Approval.
    if (closed_ || waiting_) return ErrApprovalClosed;
    waiting_ = true;
  }
  Error err;
  for (;;) {
    // No timeout is needed, since cancellation arrives through the context's own descriptor.
    struct ::pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      err = base::Errno(errno, "poll");
      break;
    }
    // Checked before accept, so a cancelled context wins over a connection that is already queued.
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) {
      // Close shuts the listener down: it polls as hung up while accept finds nothing.
      if ((fds[0].revents & POLLHUP) != 0) {
        err = ErrApprovalClosed;
        break;
      }
      // The connection is gone or was not there yet, so go back to polling.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      err = base::Errno(errno, "accept", dir_);
      break;
    }
    // A refused peer does not end the wait; the next one gets its turn. On success err is still
    // empty.
    if (accept(ctx, std::move(conn))) break;
  }
  {
    std::lock_guard lock(mu_);
    waiting_ = false;
  }
  idle_.notify_all();
  return err;
}

// True only once the reply was written. Connections are served one by one, so the timeout limits
// how long a silent root peer can hold up the others. Peers with another uid are dropped before
// anything is read.
bool Approval::accept(const base::Context& ctx, UniqueFd conn) {
  auto uid = peer_uid_(conn.get());
  if (!uid.ok() || *uid != 0) return false;
  auto [deadline, cancel] = base::WithTimeout(ctx, kApprovalTimeout, clock_);
  localcontrol::SocketStream stream(conn.get(), deadline);
  if (ReadExactly(stream, kApproveLine.size()) != kApproveLine) return false;
  // The last byte is left off because writeFrame supplies the end of the frame; approve reads the
  // full length of the line.
  return localcontrol::writeFrame(stream, kApprovedLine.substr(0, kApprovedLine.size() - 1)).ok();
}

void Approval::Close() {
  std::unique_lock lock(mu_);
  // Makes a repeated Close harmless, which the destructor relies on after an explicit one.
  if (closed_) return;
  closed_ = true;
  if (waiting_) {
    // A Wait polls the listener: shut down to wake it, closed only once it has let go.
    ::shutdown(listener_.get(), SHUT_RDWR);
    idle_.wait(lock, [this] { return !waiting_; });
  }
  // closed_ is set and no Wait is running, so nothing else will use the listener from here on.
  lock.unlock();
  listener_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Error validApproval(std::string_view dir) {
  // Checks the text alone: the folder must sit directly in the approval parent and carry the
  // expected prefix.
  if (!Clean(dir) || Parent(dir) != sim::Path(kApprovalParent) || !Base(dir).starts_with(kApprovalPrefix)) {
    return errInvalidApproval;
  }
  const std::string path(dir);
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Errno(errno, "lstat", path);
  // lstat does not follow a link, so a link to a fitting folder fails S_ISDIR. The mask 07777 also
  // refuses a setgid or sticky folder, such as 02700.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700) return errInvalidApproval;
  return {};
}

Error Approve(const base::Context& ctx, std::string_view dir, base::Clock& clock) {
  return approve(ctx, dir, localcontrol::PeerUID, clock);
}

Error approve(const base::Context& ctx, std::string_view dir, const PeerUIDFunc& peer_uid, base::Clock& clock) {
  if (Error err = validApproval(dir)) return err;
  // One deadline covers the dial and both halves of the exchange.
  auto [limited, cancel] = base::WithTimeout(ctx, kApprovalTimeout, clock);
  auto conn = localcontrol::dialPath(limited, std::string(dir) + "/" + std::string(kApprovalSocket));
  if (!conn.ok()) return conn.error();
  auto uid = peer_uid(conn->get());
  // Checked before the line is sent, so a listener that is not root learns nothing from this side.
  if (!uid.ok() || *uid != 0) return errInvalidApproval;
  localcontrol::SocketStream stream(conn->get(), limited);
  if (Error err = localcontrol::writeFrame(stream, kApproveLine.substr(0, kApproveLine.size() - 1))) return err;
  if (ReadExactly(stream, kApprovedLine.size()) != kApprovedLine) return errInvalidApproval;
  return {};
}

base::Result<UniqueFd> dialWindow(const base::Context& ctx, std::string_view endpoint, std::string_view actor_id) {
  if (endpoint.size() > kWindowEndpointLimit || !Clean(endpoint) || Base(endpoint) != kApprovalSocket) {
    return ErrInvalidSetupEndpoint.error();
  }
  const std::string folder = Parent(endpoint);
  struct ::stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return base::Errno(errno, "lstat", folder);
  // Same form as the actor ids it is compared with, for example "uid:501" for owner 501.
  const std::string owner = "uid:" + std::to_string(st.st_uid);
  // Any group or other bit is refused: 0700 passes, 0750 does not. The caller must name the
  // folder's owner exactly.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || actor_id.empty() || actor_id != owner) {
    return localcontrol::ErrUnauthorized.error();
  }
  auto conn = localcontrol::dialPath(ctx, std::string(endpoint));
  if (!conn.ok()) return conn.error();
  auto peer = localcontrol::PeerActor(conn->get());
  // The folder's owner says who may create the socket; this confirms who actually answered on it.
  // The open connection is then handed to the caller with nothing sent.
  if (!peer.ok() || peer->id != owner) return localcontrol::ErrUnauthorized.error();
  return conn;
}

}  // namespace tavmin::desktop::firstrun
