// The administrator actions of the desktop windows, once authorised: approving a join during a
// desktop setup, the desktop setup itself on a task of the service, and the uninstall command that
// writes its result straight into the window's socket.

#include <fcntl.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "agent/queries.h"
#include "base/error.h"
#include "cli/writer.h"
#include "daemon/service.h"
#include "sim/root.h"

namespace tavmin::daemon {

namespace {

void awaitContextEnd(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx.StopToken(), [] { return false; });
}

localcontrol::Response completed() {
  localcontrol::Response r;
  r.status = localcontrol::kCompleted;
  return r;
}

}  // namespace

bool setupPausesEngine(const std::string& directory) {
  base::Result<bool> allowed = agent::CoreSetupAllowed(directory);
  if (allowed.ok()) return *allowed;
  if (base::IsErrno(allowed.error(), ENOENT)) return cli::neverSetUp(directory);
  // A record that cannot be read is not one a setup may replace while the engine holds it.
  return false;
}

sim::Command uninstallCommand(bool eraseData) {
  sim::Command c;
  c.path = sim::Path(sim::kInstalledDaemon);
  c.args = {"uninstall", "-y", "--json"};
  if (eraseData) c.args.emplace_back("--purge-state");
  c.env = {std::string(kUninstallEnvironment)};
  // The command stops this daemon as one of its steps: it must run on when the daemon ends.
  c.on_deadline = sim::DeadlineAction::kNever;
  return c;
}

localcontrol::Response macActionService::perform(const base::Context& ctx, const localcontrol::Actor& actor,
                                                 const localcontrol::Request& request) {
  std::unique_lock lock(mu);
  if (ctx.Done() || ctx_.Done()) return localcontrol::Failed("authorization_action_failed");

  const std::string_view op = request.operation;
  if (op == localcontrol::kMacApproveSetup) {
    if (setup_actor_.empty() || actor.id != setup_actor_ || !parts_.approve ||
        parts_.approve(ctx, request.endpoint)) {
      return localcontrol::Failed("invalid_approval");
    }
    return completed();
  }

  if (!setup_actor_.empty() || uninstalling_) return localcontrol::Failed("operation_in_progress");
  if (op == localcontrol::kMacSetup && !parts_.runSetupApp) {
    return localcontrol::Failed(localcontrol::kUnsupportedCapability);
  }

  if (actor.id.empty() || !parts_.dialWindow) return localcontrol::Failed("window_unavailable");
  base::Result<base::UniqueFd> connection = parts_.dialWindow(ctx, request.endpoint, actor.id);
  if (!connection.ok()) return localcontrol::Failed("window_unavailable");

  if (op == localcontrol::kMacSetup) {
    setup_actor_ = actor.id;
    auto [done, set_done] = base::WithCancel(base::Context::Background());
    setup_done_ = done;
    // The previous setup has cleared setupActor, its last use of mu.
    if (setup_.joinable()) setup_.join();
    setup_ = std::jthread([this, conn = std::move(*connection), stop = stop_runtime_, runtime = runtime_done_,
                           set_done = std::move(set_done)]() mutable {
      runSetup(std::move(conn), std::move(stop), std::move(runtime), std::move(set_done));
    });
    return completed();
  }

  if (startUninstall(lock, std::move(*connection), request.erase_data)) {
    return localcontrol::Failed("uninstall_unavailable");
  }
  return completed();
}

void macActionService::runSetup(base::UniqueFd connection, std::shared_ptr<base::CancelFunc> stop,
                                base::Context runtime, base::CancelFunc done) {
  auto [limited, end] = base::WithTimeout(ctx_, kDesktopSetupLimit, *parts_.clock);

  bool paused = false;
  const auto pause = [&] {
    if (stop) (*stop)();
    awaitContextEnd(runtime);
    paused = true;
  };
  if (parts_.setupPausesEngine && parts_.setupPausesEngine(cli_.state)) pause();

  cli::cli fresh;
  fresh.o.out = std::make_shared<cli::DiscardWriter>();
  fresh.o.err = std::make_shared<cli::DiscardWriter>();
  fresh.o.clock = cli_.o.clock;
  fresh.in = cli_.in;
  fresh.hooks = cli_.hooks;
  fresh.ctx = limited;
  fresh.clock = cli_.clock;
  fresh.packagedOnly();
  // The start-over of an unusable state replaces the state directory: the engine must let go of
  // it first, and run again when the replacement fails.
  fresh.suspend_recovery = [&] {
    if (!paused) pause();
  };
  fresh.resume_recovery = [&] {
    std::unique_lock lock(mu);
    if (!paused || ctx_.Done()) return;
    startRuntime(lock);
    stop = stop_runtime_;
    runtime = runtime_done_;
    paused = false;
  };

  const int code = parts_.runSetupApp(fresh, limited, std::move(connection), true);

  {
    std::unique_lock lock(mu);
    if (paused && !ctx_.Done()) {
      if (code == 0 && parts_.installCLILink) parts_.installCLILink();
      startRuntime(lock);
    }
    setup_actor_.clear();
  }
  end();
  done();
}

base::Error macActionService::startUninstall(const std::unique_lock<std::mutex>&, base::UniqueFd connection,
                                             bool eraseData) {
  // The connection was dialled non-blocking; as a command's standard output it must block, or a
  // write that finds the socket full fails instead of waiting for the window to read.
  const int flags = ::fcntl(connection.get(), F_GETFL);
  if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Errno(errno, "fcntl");
  }
  sim::Command command = uninstallCommand(eraseData);
  // The child gets its own copy of the connection as descriptor 1; the daemon's copy is closed
  // when this returns, so the window sees the end of the stream when the command ends.
  command.fds = {sim::Descriptor::Null(), sim::Descriptor::Parent(connection.get()), sim::Descriptor::Null(),
                 sim::Descriptor::Closed(), sim::Descriptor::Closed()};
  base::Result<sim::Subprocess> child = sim::Subprocess::Start(command);
  if (!child.ok()) return child.error();
  uninstalling_ = true;
  // The last waiter has cleared uninstalling, its last use of mu.
  if (uninstall_waiter_.joinable()) uninstall_waiter_.join();
  uninstall_waiter_ = std::jthread([this, child = std::move(*child)]() mutable { awaitUninstall(std::move(child)); });
  return {};
}

void macActionService::awaitUninstall(sim::Subprocess child) {
  std::array<pollfd, 2> fds{pollfd{.fd = child.pidfd(), .events = POLLIN, .revents = 0},
                            pollfd{.fd = ctx_.WaitFd(), .events = POLLIN, .revents = 0}};
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n > 0 || (n < 0 && errno != EINTR)) break;
  }
  if ((fds[0].revents & POLLIN) == 0 && ctx_.Done()) {
    // The daemon is stopping: the command runs on in its own session and is not waited for.
    child.Release();
    return;
  }
  (void)child.Wait(base::Context::Background());
  std::lock_guard lock(mu);
  uninstalling_ = false;
}

}  // namespace tavmin::daemon
