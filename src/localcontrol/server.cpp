#include "localcontrol/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace tavmin::localcontrol {

using base::Error;

namespace {

// Run on a server that was closed or has run before, or a listener closed while Run accepts.
const Error ErrServerClosed = base::New("local control server closed");

}  // namespace

Server::Server(Listener listener, Handler handler, bool status, Options options)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      status_(status),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()) {}

Server::~Server() { Close(); }

base::Result<std::unique_ptr<Server>> NewServer(std::string_view directory, Handler handler, Server::Options options) {
  if (!handler) return ErrInvalidHandler.error();
  auto l = listen(directory);
  if (!l.ok()) return l.error();
  return std::unique_ptr<Server>(new Server(std::move(*l), std::move(handler), false, options));
}

base::Result<std::unique_ptr<Server>> NewStatusServer(std::string_view directory, Handler handler,
                                                      Server::Options options) {
  if (!handler) return ErrInvalidHandler.error();
  auto l = listenStatus(directory);
  if (!l.ok()) return l.error();
  return std::unique_ptr<Server>(new Server(std::move(*l), std::move(handler), true, options));
}

void Server::shutdownOpen() {
  // Shut down, never closed here: each connection's own task closes its descriptor under mu_, so
  // no shutdown can reach a number the system has handed out again.
  std::lock_guard lock(mu_);
  for (Worker& w : workers_) {
    if (w.connection >= 0) ::shutdown(w.connection, SHUT_RDWR);
  }
}

Error Server::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (ran_ || closed_) return ErrServerClosed;
    ran_ = true;
    accepting_ = true;
  }
  const int listener = listener_.fd();

  // The monitor ends the open connections as soon as ctx ends, whatever their handlers wait for.
  auto [loop_ctx, loop_done] = base::WithCancel(base::Context::Background());
  std::jthread monitor([this, &ctx, &finished = loop_ctx] {
    struct ::pollfd fds[2] = {{ctx.WaitFd(), POLLIN, 0}, {finished.WaitFd(), POLLIN, 0}};
    while (!ctx.Done() && !finished.Done()) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    }
    if (ctx.Done()) shutdownOpen();
  });

  Error accept_error;
  for (;;) {
    struct ::pollfd fds[2] = {{listener, POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      accept_error = base::Errno(errno, "poll");
      break;
    }
    if (ctx.Done()) break;
    base::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) {
      // A listener shut down by Close polls as hung up while accept only finds nothing to take.
      if ((fds[0].revents & POLLHUP) != 0) {
        accept_error = ErrServerClosed;
        break;
      }
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      accept_error = base::Errno(errno, "accept", listener_.path());
      break;
    }
    std::lock_guard lock(mu_);
    if (ctx.Done() || closed_ || open_ >= kMaxConnections) continue;  // closed at once, no reply
    ++open_;
    queue_.push_back(std::move(conn));
    if (queue_.size() > idle_) {
      Worker& w = workers_.emplace_back();
      w.thread = std::jthread([this, &w, &ctx] { work(w, ctx); });
    } else {
      queued_.notify_one();
    }
  }

  {
    std::lock_guard lock(mu_);
    // Stops accepting: a client now finds the socket refusing. Close releases the descriptor.
    ::shutdown(listener, SHUT_RDWR);
    accepting_ = false;
    stopping_ = true;
  }
  accept_idle_.notify_all();
  queued_.notify_all();
  shutdownOpen();
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    finished.splice(finished.end(), workers_);
  }
  finished.clear();  // joins every connection task
  {
    std::lock_guard lock(mu_);
    queue_.clear();  // connections no task took up: closed without a reply
    open_ = 0;
  }
  loop_done();
  monitor.join();
  return ctx.Done() ? ctx.Err() : accept_error;
}

void Server::work(Worker& worker, const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    base::UniqueFd conn = std::move(queue_.front());
    queue_.pop_front();
    worker.connection = conn.get();
    lock.unlock();
    std::string reply = ctx.Done() ? std::string() : respond(conn.get(), ctx);
    lock.lock();
    // Once Run's context ends, an open connection ends without a reply whether or not the monitor
    // has shut it down yet: a handler that returns because of the stop answers nobody.
    if (ctx.Done()) reply.clear();
    // The reply goes out under mu_ when the socket takes it whole, and the slot is given back
    // before mu_ is: a client that asks again the moment it has its answer, while this task has
    // not run on yet, would otherwise find every slot taken and be closed.
    size_t sent = 0;
    if (!reply.empty()) {
      const ssize_t n = ::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (sent < reply.size()) {
      lock.unlock();
      SocketStream out(conn.get(), ctx, clock_, requestTimeout);
      // The client may have gone; nothing to do then.
      static_cast<void>(writeFrame(out, std::string_view(reply).substr(sent, reply.size() - sent - 1)));
      lock.lock();
    }
    worker.connection = -1;
    conn.reset();
    --open_;
  }
}

std::string Server::respond(int fd, const base::Context& ctx) {
  std::optional<Response> reply = answer(fd, ctx);
  if (!reply) return {};
  auto encoded = strictjson::MarshalChecked(*reply);
  if (!encoded.ok() || encoded->size() > kResponseLimit) return {};
  encoded->push_back('\n');
  return std::move(*encoded);
}

std::optional<Response> Server::answer(int fd, const base::Context& ctx) {
  Actor actor;
  bool admitted = true;
  if (status_) {
    auto p = statusPeer(fd);
    if (!p.ok()) return std::nullopt;
    actor = std::move(p->actor);
    admitted = p->admitted;
  } else {
    auto a = peer(fd);
    if (!a.ok()) return std::nullopt;
    actor = std::move(*a);
  }

  // The peer's code is judged before its request is read: what it says comes only after it was
  // proven, as on every other socket of the daemon.
  const bool signed_peer = mac_action_peer_ != nullptr && mac_action_peer_(fd);

  Request request;
  SocketStream in(fd, ctx, clock_, requestTimeout);
  auto line = frame(in, kRequestLimit);
  if (!line.ok() || decode(*line, request) || !request.Valid()) return std::nullopt;

  const std::string_view op = request.operation;
  const bool action = AdministratorAction(op);
  const bool public_op = action || op == kPairingStatus || op == kNetworkDeactivationStatus;
  const bool root_activation = op == kMacActivateRuntime && mac_action_peer_ != nullptr;
  Response response;
  if (action && !mac_action_peer_) {
    response = Failed(kUnsupportedCapability);
  } else if (action && !signed_peer) {
    response = Failed(kAdministratorRequired);
  } else if (root_activation && actor.id != "uid:0") {
    response = Failed(kAdministratorRequired);
  } else if ((op == kOperatorStop || op == kPlannedStop) && !actor.administrator) {
    response = Failed(kAdministratorRequired);
  } else if (status_ && !public_op && !root_activation && op != kStatus) {
    response = Failed(kStatusOnly);
  } else if (admitted || public_op) {
    auto [op_ctx, cancel] = requestContext(ctx, op, clock_);
    response = handler_(op_ctx, actor, request);
  } else {
    response = Failed(kAdministratorRequired);
  }
  response.version = kVersion;
  response.request_id = request.request_id;
  return response;
}

void Server::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (accepting_) {
    // The accept loop polls the listener: it is shut down to wake the loop, and released only
    // after the loop has let go of it.
    ::shutdown(listener_.fd(), SHUT_RDWR);
    accept_idle_.wait(lock, [this] { return !accepting_; });
  }
  lock.unlock();
  listener_.Release();
}

}  // namespace tavmin::localcontrol
