/*
 * Runs the window's side of a setup: it listens, launches, waits for the daemon to connect,
 * follows its events and sends the user's answers. Start begins a numbered run with a serving
 * task, which gets its connection from accept, publishes it as conn_ and feeds the events to m_.
 * Answer moves m_ on and then writes to that connection or starts an approval. The model and conn_
 * are guarded by mu_, and a task left over from an older run finds its number or connection no
 * longer current and leaves the model alone.
 */
#include "desktop/firstrun/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "desktop/firstrun/elevate.h"
#include "desktop/firstrun/protocol.h"
#include "localcontrol/protocol.h"

namespace tavmin::desktop::firstrun {

// The daemon's connection of one run. Only the serving task reads it; an answer writes to it
// under the session's lock. Dropping it cancels its context and shuts the socket down, which ends
// the serving task's read; the descriptor is closed by whoever lets go of it last.
struct Session::connection {
  base::UniqueFd fd;
  base::Context ctx;
  base::CancelFunc cancel;

  void close() {
    // Shutting the socket down without closing it keeps the descriptor number taken while the
    // serving task may still be reading from it.
    cancel();
    ::shutdown(fd.get(), SHUT_RDWR);
  }
};

// Three failures keep their own code, since the window can tell the user something specific.
// Anything else, such as a failed poll or a cancelled context, becomes the general unavailable
// code.
std::string failureCode(const base::Error& err) {
  for (const failure::Code* code : {&ErrAuthorizationCancelled, &ErrAdministratorRequired, &ErrApprovalExpired}) {
    if (failure::Is(err, *code)) return code->text();
  }
  return ErrSetupUnavailable.text();
}

Session::Session(SessionOptions options) : options_(std::move(options)) {
  // report compares against last_, so a view that still equals the intro state is not announced.
  last_.state = kIntro;
  if (!options_.Listen) options_.Listen = [] { return firstrun::Listen(); };
  if (!options_.Verify) options_.Verify = [](int fd) { return VerifySetup(fd); };
}

Session::~Session() { Close(); }

void Session::Close() {
  {
    guard lock(mu_);
    closed_ = true;
    cancel_run_();
  }
  // Waits without the lock, because the serving and approval tasks take mu_ themselves before they
  // can finish.
  tasks_.AwaitAll();
}

base::Clock& Session::clock() const { return options_.Clock ? *options_.Clock : base::SystemClock(); }

base::Error Session::Start(const base::Context& ctx) {
  guard lock(mu_);
  const firstrun::Snapshot& s = m_.snapshot;
  // An error counts as idle only when the model says it is not connected; other states with a run
  // under way refuse a second Start.
  const bool idle = s.state.empty() || s.state == kIntro || s.state == kActive || (s.state == kError && !s.connected);
  if (closed_ || !idle) return ErrSetupState;
  // Nothing of the earlier run may outlive it (an approval still asking, a connection).
  std::shared_ptr<connection> earlier = conn_;
  // The empty code ends the old connection without marking the model as failed. The separate
  // pointer matters: drop resets conn_ and still needs the connection afterwards.
  drop(lock, earlier, "");
  cancel_run_();
  m_.Begin();
  m_.Origin = options_.Origin;
  // Tasks of the earlier run carry the old number, so a late result from them no longer matches.
  ++run_;
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  ctx_ = run_ctx;
  cancel_run_ = std::move(cancel);
  report(lock);
  tasks_.Start([this, run = run_, run_ctx = std::move(run_ctx)] { serve(run, run_ctx); });
  return {};
}

base::Error Session::Answer(std::string_view kind, std::string_view account) {
  guard lock(mu_);
  // The kind is checked before anything changes. The model then decides whether the answer fits
  // the present state, and a refusal there sends nothing.
  if (kind != "select" && kind != "join" && kind != "decline" && kind != "retry") return ErrSetupState;
  if (!conn_) return ErrSetupState;
  firstrun::Answer line;
  line.answer = kind;
  bool send = true;
  if (kind == "select") {
    if (!m_.Select(account)) return ErrSetupState;
    line.account = account;
  } else if (kind == "join") {
    if (!m_.Join()) return ErrSetupState;
    line.attempt = m_.attempt;
    if (!m_.approval.empty() && options_.Approve) {
      // The administrator approves the offer through its folder; the daemon learns of it there.
      send = false;
      // The folder and group are copied under the lock, since the model may move on to another
      // offer while the approval is still running.
      auto task = [this, run = run_, ctx = ctx_, directory = m_.approval, group = m_.snapshot.group] {
        approve(run, ctx, directory, group);
      };
      if (options_.Go) {
        options_.Go(std::move(task));
      } else {
        tasks_.Start(std::move(task));
      }
    }
  } else if (kind == "decline") {
    if (!m_.Decline()) return ErrSetupState;
    line.attempt = m_.attempt;
  } else {
    if (!m_.Retry()) return ErrSetupState;
  }
  if (send) {
    localcontrol::SocketStream out(conn_->fd.get(), conn_->ctx, clock(), kAnswerWrite);
    if (base::Error err = Write(out, line)) {
      // Holds its own reference, because drop resets conn_ before it closes the connection.
      std::shared_ptr<connection> conn = conn_;
      drop(lock, conn, ErrSetupStopped.text());
      report(lock);
      return err;
    }
  }
  report(lock);
  return {};
}

firstrun::Snapshot Session::Snapshot() const {
  guard lock(mu_);
  return m_.Snapshot();
}

// Carries one run from listening to its end. It holds mu_ only while it handles a result, not
// while it waits, so answers and snapshots can go through in between.
void Session::serve(uint64_t run, base::Context ctx) {
  base::Result<SetupSocket> socket = options_.Listen();
  if (!socket.ok()) {
    fail(run, ErrSetupUnavailable.text());
    return;
  }
  // A launch that is still asking when the wait ends is let finish before the task ends.
  base::TaskRegistry launches;
  struct cleanup {
    SetupSocket& s;
    ~cleanup() {
      s.listener.reset();
      if (s.cleanup) s.cleanup();
    }
  } remove{*socket};

  base::Result<base::UniqueFd> accepted = accept(ctx, socket->listener.get(), socket->endpoint, launches);
  // accept has joined its thread by now, so nothing else uses the listener. Closing it here means
  // the run takes no second connection.
  socket->listener.reset();
  if (!accepted.ok()) {
    fail(run, failureCode(accepted.error()));
    return;
  }

  auto conn = std::make_shared<connection>();
  conn->fd = std::move(*accepted);
  std::tie(conn->ctx, conn->cancel) = base::WithCancel(ctx);
  {
    guard lock(mu_);
    // The run may have been replaced or left the authorizing state during the wait. The connection
    // is then let go without being published.
    if (run != run_ || m_.snapshot.state != kAuthorizing) return;
    m_.Connected();
    conn_ = conn;
    report(lock);
  }

  localcontrol::SocketStream stream(conn->fd.get(), conn->ctx);
  LineReader lines(stream);
  for (;;) {
    firstrun::Event event;
    base::Error err = Read(lines, event);
    guard lock(mu_);
    if (err) {
      // If the read failed because someone else dropped the connection, conn_ no longer matches
      // and drop does nothing, so the earlier outcome stands.
      drop(lock, conn, failure::Is(err, ErrSetupProtocol) ? ErrSetupProtocol.text() : ErrSetupStopped.text());
      report(lock);
      return;
    }
    // An event that was read just before the connection was dropped is discarded.
    if (conn_ != conn) return;
    // An offer that needs an administrator is refused when there is no Approve to carry it out. A
    // true result from m_.Event means the model rejected the event.
    if ((event.event == "matched" && !event.approval.empty() && !options_.Approve) ||
        m_.Event(clock().Now(), event)) {
      drop(lock, conn, ErrSetupProtocol.text());
      report(lock);
      return;
    }
    // Setup is complete, so the connection ends with no failure code; the check after report then
    // leaves the loop.
    if (m_.snapshot.state == kActive) drop(lock, conn, "");
    report(lock);
    if (conn_ != conn) return;
  }
}

// Waits for the first verified connection while a launch runs beside it. A failed launch, a failed
// accept, the connect timer or a cancelled context ends the wait with an error.
base::Result<base::UniqueFd> Session::accept(const base::Context& ctx, int listener, const std::string& endpoint,
                                             base::TaskRegistry& launches) {
  // What ends the wait, each sent at most once: the launch's result, the accepted connection (or
  // the accept failure) and the connect timer.
  enum class source { launch, accepted, timer };
  struct outcome {
    source from;
    base::Error err;
    base::UniqueFd fd;
  };
  // Three slots, one per source, let each TrySend find room even when nobody receives any more.
  // The channel is shared because a launch can outlast this call.
  auto results = std::make_shared<base::Chan<outcome>>(3);

  launches.Start([results, launch = options_.Launch, ctx, endpoint] {
    base::Error err = launch ? launch(ctx, endpoint) : ErrSetupUnavailable.error();
    results->TrySend(outcome{source::launch, std::move(err), base::UniqueFd()});
  });

  auto [listening, stop_listening] = base::WithCancel(ctx);
  std::jthread acceptor([results, listener, verify = options_.Verify, listening = listening] {
    for (;;) {
      if (listening.Done()) return;
      base::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (conn.get() >= 0) {
        // Only the daemon may speak for the setup; anyone else is turned away.
        if (verify(conn.get())) continue;
        results->TrySend(outcome{source::accepted, {}, std::move(conn)});
        return;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        results->TrySend(outcome{source::accepted, base::Errno(errno, "accept"), base::UniqueFd()});
        return;
      }
      // The poll has no timeout, so the context's descriptor is what wakes the thread when the
      // wait is over.
      std::array<pollfd, 2> fds{pollfd{.fd = listener, .events = POLLIN, .revents = 0},
                                pollfd{.fd = listening.WaitFd(), .events = POLLIN, .revents = 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        results->TrySend(outcome{source::accepted, base::Errno(errno, "poll"), base::UniqueFd()});
        return;
      }
    }
  });

  std::unique_ptr<base::Timer> timer;
  base::Result<base::UniqueFd> result = ErrSetupUnavailable.error();
  for (bool waiting = true; waiting;) {
    base::Result<outcome> got = results->Receive(ctx);
    if (!got.ok()) {
      result = ctx.Err() ? ctx.Err() : got.error();
      break;
    }
    switch (got->from) {
      case source::launch:
        if (got->err) {
          result = std::move(got->err);
          waiting = false;
        } else if (!timer) {
          // The connect time starts only after the launch has succeeded, so time spent asking the
          // user does not count against it.
          timer = clock().AfterFunc(options_.Connect, [results] {
            results->TrySend(outcome{source::timer, base::Error(), base::UniqueFd()});
          });
        }
        break;
      case source::accepted:
        if (got->err) {
          result = std::move(got->err);
        } else {
          result = std::move(got->fd);
        }
        waiting = false;
        break;
      case source::timer:
        result = ErrSetupUnavailable.error();
        waiting = false;
        break;
    }
  }
  if (timer) timer->Stop();
  // Must come before the join: with no connection pending, the thread would otherwise stay in
  // poll.
  stop_listening();
  acceptor.join();
  return result;
}

void Session::drop(const guard&, const std::shared_ptr<connection>& conn, std::string_view code) {
  // Only the current connection can be dropped, so a second call for the same one has no effect.
  if (!conn || conn_ != conn) return;
  conn_.reset();
  conn->close();
  if (!code.empty()) m_.Fail(code);
}

void Session::fail(uint64_t run, std::string_view code) {
  guard lock(mu_);
  if (run == run_) m_.Fail(code);
  report(lock);
}

void Session::approve(uint64_t run, base::Context ctx, std::string directory, std::string group) {
  base::Error err = options_.Approve(ctx, directory, group);
  // Success changes nothing here; the model moves on through the daemon's events.
  if (!err) return;
  guard lock(mu_);
  // The daemon may already have moved the state on, in which case a late failure is ignored.
  if (run == run_ && m_.snapshot.state == kApproving) m_.ApprovalFailed(failureCode(err));
  report(lock);
}

void Session::report(const guard&) {
  firstrun::Snapshot view = m_.Snapshot();
  if (!options_.Changed || view == last_) return;
  last_ = view;
  // Changed runs with mu_ held, and Start, Answer and Snapshot take the same lock.
  options_.Changed(last_);
}

}  // namespace tavmin::desktop::firstrun
