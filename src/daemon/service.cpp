/*
 * Runs the daemon process either as the installed service, where the desktop status socket
 * outlives the engine, or as a plain engine run with its own socket. bindService fills in the
 * defaults and hangs both entry points on the invocation hooks; serviceCore tries the installed
 * form first and falls back to the plain one. In the installed form, requests pass through
 * macActionService::handle, which answers them itself or forwards them through the status slot to
 * the engine's registered handler. The engine, serving and first tasks meet through mu, the
 * failure and closed flags, and runtime_done_. Shutdown depends on its order: cancel the context,
 * wait for the socket, wait for the setup, then wait for the engine.
 */
#include "daemon/service.h"

#include "adminauth/rights.h"
#include "base/pass.h"
#include "cli/uninstall_steps.h"
#include "desktop/firstrun/approval.h"
#include "localcontrol/endpoint.h"
#include "macos/launchd.h"
#include "macos/trust.h"

namespace tavmin::daemon {

namespace {

// Blocks until ctx ends.
void awaitContext(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so a spurious wakeup goes back to sleep and only the
  // context's stop token ends the wait. A context that has already ended returns at once. The _any
  // variant is needed because a plain condition_variable has no wait that takes a stop token.
  cv.wait(lock, ctx.StopToken(), [] { return false; });
}

// The engine task and the first task both write results: one writer at a time, so that two
// results never interleave on the standard streams.
class lockedWriter final : public cli::Writer {
 public:
  lockedWriter(std::shared_ptr<cli::Writer> inner, std::shared_ptr<std::mutex> mu)
      : inner_(std::move(inner)), mu_(std::move(mu)) {}
  // Without an inner writer the bytes are dropped and success is reported, so wrapping an unset
  // stream is harmless to callers.
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lock(*mu_);
    return inner_ ? inner_->Write(bytes) : base::Error();
  }
  int Fd() const override { return inner_ ? inner_->Fd() : -1; }

 private:
  std::shared_ptr<cli::Writer> inner_;
  std::shared_ptr<std::mutex> mu_;
};

void serialiseOutput(cli::output& o) {
  // Both wrappers share this one mutex, so a write to o.err also waits for a write to o.out; one
  // mutex per stream would still let the two interleave.
  auto mu = std::make_shared<std::mutex>();
  o.out = std::make_shared<lockedWriter>(o.out, mu);
  o.err = std::make_shared<lockedWriter>(o.err, mu);
}

// The slot as the engine's public channel: the engine owns and closes this, the slot outlives it.
class slotChannel final : public coreStatusServer {
 public:
  explicit slotChannel(macRuntimeStatus& slot) : slot_(slot) {}
  base::Error Run(const base::Context& ctx) override { return slot_.Run(ctx); }
  void Close() override { slot_.Close(); }

 private:
  macRuntimeStatus& slot_;
};

localcontrol::Response completed(std::string_view data = {}) {
  localcontrol::Response r;
  r.status = localcontrol::kCompleted;
  r.data.text = std::string(data);
  return r;
}

localcontrol::Response unchanged() {
  localcontrol::Response r;
  r.status = localcontrol::kUnchanged;
  return r;
}

}  // namespace

// Replaces only what is empty, so a caller can override single parts. privilegedInstall, installed
// and runSetupApp stay as given: the first two are resolved in installedCoreService, where an
// unset value has a meaning of its own.
serviceParts withDefaults(serviceParts parts) {
  if (!parts.engine) {
    // Captures a copy of the hooks, because parts is a local that is moved out to the caller and a
    // reference to it would dangle.
    parts.engine = [hooks = parts.hooks](cli::cli& c, const base::Context& ctx, const coreOpeners& openers) {
      return runCore(c, ctx, openers, hooks);
    };
  }
  if (!parts.listenSession) {
    parts.listenSession = [](const core::Capsule& state, macos::SessionServe serve) {
      return openCoreSession(state, std::move(serve));
    };
  }
  if (!parts.listenControl) parts.listenControl = ListenControl;
  if (!parts.listenDesktop) {
    parts.listenDesktop = [](std::string_view directory, localcontrol::Handler handler,
                             localcontrol::Server::PeerCheck peer) -> base::Result<std::unique_ptr<coreStatusServer>> {
      auto server = localcontrol::NewStatusServer(directory, std::move(handler));
      if (!server.ok()) return server.error();
      // An empty check leaves the server without a peer setting; the plain daemon takes this path
      // by passing nullptr.
      if (peer) (*server)->SetMacActionPeer(std::move(peer));
      return LocalServer(std::move(*server));
    };
  }
  if (!parts.macActionPeer) parts.macActionPeer = localcontrol::signedTavminPeer;
  if (!parts.installRights) parts.installRights = [] { return adminauth::tavmin_install_rights() == 0; };
  if (!parts.networkRemovalStatus) {
    parts.networkRemovalStatus = [](const localcontrol::Actor& actor) { return cli::macNetworkRemovalStatus(actor.id); };
  }
  if (parts.clock == nullptr) parts.clock = &base::SystemClock();
  if (!parts.ungranted) parts.ungranted = adminauth::Ungranted;
  if (!parts.verifyAuthorization) parts.verifyAuthorization = adminauth::VerifyAuthorization;
  if (!parts.approve) {
    parts.approve = [](const base::Context& ctx, std::string_view directory) {
      return desktop::firstrun::Approve(ctx, directory);
    };
  }
  if (!parts.dialWindow) parts.dialWindow = desktop::firstrun::dialWindow;
  if (!parts.setupPausesEngine) parts.setupPausesEngine = setupPausesEngine;
  if (!parts.installCLILink) parts.installCLILink = [] { (void)macos::InstallCLILink(); };
  return parts;
}

// ---- The status slot.

base::Error macRuntimeStatus::Run(const base::Context& ctx) {
  awaitContext(ctx);
  return ctx.Err();
}

void macRuntimeStatus::Close() {
  std::unique_lock lock(mu_);
  handler_ = nullptr;
}

void macRuntimeStatus::Register(localcontrol::Handler handler) {
  std::unique_lock lock(mu_);
  handler_ = std::move(handler);
}

localcontrol::Response macRuntimeStatus::Forward(const base::Context& ctx, const localcontrol::Actor& actor,
                                                 const localcontrol::Request& request,
                                                 const std::function<localcontrol::Response()>& idle) {
  // A shared lock lets several requests run in the engine's handler at once, while Register and
  // Close, which take it exclusively, wait for them. The handler must therefore not call either of
  // those on its own thread.
  std::shared_lock lock(mu_);
  if (handler_) return handler_(ctx, actor, request);
  return idle();
}

// ---- The service.

macActionService::macActionService(cli::cli& c, base::Context ctx, const serviceParts& parts)
    : cli_(c),
      ctx_(std::move(ctx)),
      parts_(parts),
      auth_(parts.clock != nullptr ? *parts.clock : base::SystemClock(), parts.ungranted, parts.verifyAuthorization) {
  // No engine task has run yet: as far as the handler can tell, the last one has ended.
  auto [done, close] = base::WithCancel(base::Context::Background());
  close();
  runtime_done_ = done;
}

macActionService::~macActionService() {
  if (setup_.joinable()) setup_.join();
  if (uninstall_waiter_.joinable()) uninstall_waiter_.join();
  if (engine_.joinable()) engine_.join();
}

void macActionService::startRuntime(const std::unique_lock<std::mutex>&) {
  auto [engine_ctx, cancel] = base::WithCancel(ctx_);
  auto stop = std::make_shared<base::CancelFunc>(std::move(cancel));
  // Derived from Background, not from ctx_: a child of ctx_ would end the moment the daemon stops,
  // and awaitTasks would take an engine still winding down for one that has finished.
  auto [done, close_done] = base::WithCancel(base::Context::Background());
  stop_runtime_ = stop;
  runtime_done_ = done;
  // The previous task has closed its runtimeDone and touches nothing after that.
  if (engine_.joinable()) engine_.join();
  engine_ = std::jthread([this, engine_ctx, stop, close_done = std::move(close_done)] {
    coreOpeners openers;
    openers.listenSession = parts_.listenSession;
    openers.listenStatus = parts_.listenControl;
    openers.listenPublic = [this](std::string_view, localcontrol::Handler handler)
        -> base::Result<std::unique_ptr<coreStatusServer>> {
      // The engine's directory argument is ignored, since the socket is already open; a restarted
      // engine simply puts its new handler into the same slot.
      status_.Register(std::move(handler));
      return std::unique_ptr<coreStatusServer>(std::make_unique<slotChannel>(status_));
    };
    const int code = parts_.engine(cli_, engine_ctx, openers);
    // An engine stopped on purpose (the daemon stopping, a desktop setup) never ends the daemon.
    if (!engine_ctx.Done() && code != 0) reportFailure(code);
    (*stop)();
    // Must stay the last step. Once runtime_done_ has ended, startRuntime may join this thread
    // while holding mu, so anything after this that needed mu would deadlock.
    close_done();
  });
}

void macActionService::reportFailure(int code) {
  {
    std::lock_guard lock(events_mu_);
    // The first failure wins: if one engine reports 3 and a later one 5, the process still exits
    // with 3.
    if (!failure_) failure_ = code;
  }
  events_.notify_all();
}

void macActionService::statusClosed() {
  {
    std::lock_guard lock(events_mu_);
    closed_ = true;
  }
  events_.notify_all();
}

macActionService::waitResult macActionService::awaitEnd() {
  std::unique_lock lock(events_mu_);
  // When the context's stop ends the wait, both results can be unset; serveMacActions then exits
  // with 0.
  events_.wait(lock, ctx_.StopToken(), [this] { return failure_.has_value() || closed_; });
  return {failure_, closed_};
}

void macActionService::awaitTasks() {
  {
    std::unique_lock lock(events_mu_);
    // Takes no stop token on purpose: the context has already ended here, so a wait tied to it
    // would return before the socket's Run has.
    events_.wait(lock, [this] { return closed_; });
  }
  std::optional<base::Context> setup;
  {
    std::lock_guard lock(mu);
    setup = setup_done_;
  }
  // Waited for without mu, because a setup needs mu to start the engine again.
  if (setup) awaitContext(*setup);
  // A setup that ended before the stop may have started the engine again: read its handles only now.
  base::Context runtime;
  std::jthread setup_task, waiter;
  {
    std::lock_guard lock(mu);
    runtime = runtime_done_;
    setup_task = std::move(setup_);
    waiter = std::move(uninstall_waiter_);
  }
  // Both are done with mu or, for the waiter, let go of the command at the stop; joined outside mu
  // all the same, since a command that exits now sends the waiter to mu.
  if (setup_task.joinable()) setup_task.join();
  if (waiter.joinable()) waiter.join();
  awaitContext(runtime);
  std::lock_guard lock(mu);
  if (engine_.joinable()) engine_.join();
}

localcontrol::Response macActionService::handle(const base::Context& ctx, const localcontrol::Actor& actor,
                                                const localcontrol::Request& request) {
  const std::string_view op = request.operation;
  // Tested first, so an administrator action never reaches the engine's handler; perform runs only
  // if the authorization calls back.
  if (localcontrol::AdministratorAction(op)) {
    return auth_.handle(actor, request, [&] { return perform(ctx, actor, request); });
  }
  if (op == localcontrol::kNetworkDeactivationStatus) return parts_.networkRemovalStatus(actor);
  if (op == localcontrol::kMacActivateRuntime) {
    if (actor.id != "uid:0") return localcontrol::Failed(localcontrol::kAdministratorRequired);
    std::unique_lock lock(mu);
    // Anything but a fully ended engine, no setup, no uninstall and a live daemon leaves things as
    // they are, which also meets startRuntime's precondition.
    if (!runtime_done_.Done() || !setup_actor_.empty() || uninstalling_ || ctx_.Done()) return unchanged();
    startRuntime(lock);
    return completed();
  }
  return status_.Forward(ctx, actor, request, [&] {
    if (op != localcontrol::kPairingStatus) return localcontrol::Failed("status_unavailable");
    std::lock_guard lock(mu);
    // With no handler in the slot the engine has either ended, which reports the setup state, or
    // is still starting or closing, which gives an empty completed answer.
    return runtime_done_.Done() ? completed(idleMacPairingState) : completed();
  });
}

// ---- The two shapes.

int serveMacActions(cli::cli& c, const base::Context& root, const serviceParts& parts) {
  // The service never changes its effective user (its helper roles run as programs of their own):
  // the private-file checks and root tests of every step take it from memory.
  base::FixEffectiveUid();
  auto [ctx, cancel] = base::WithCancel(root);
  serialiseOutput(c.o);
  // Declared before the server and the serving thread, both of which refer to it, so that it is
  // destroyed after them.
  macActionService service(c, ctx, parts);

  auto opened = parts.listenDesktop(
      c.state,
      [&service](const base::Context& request_ctx, const localcontrol::Actor& actor,
                 const localcontrol::Request& request) { return service.handle(request_ctx, actor, request); },
      parts.macActionPeer);
  if (!opened.ok() || *opened == nullptr) return c.o.fail("service_failed", kStatusOpenFailed);
  std::unique_ptr<coreStatusServer> server = std::move(*opened);

  if (!parts.installRights || !parts.installRights()) {
    // Missing rights are only reported; the daemon carries on and still starts the engine.
    if (c.o.err) (void)c.o.err->Write(kRightsUnavailable);
  }

  {
    std::unique_lock lock(service.mu);
    service.startRuntime(lock);
  }
  std::jthread serving([&server, &service, ctx] {
    (void)server->Run(ctx);
    service.statusClosed();
  });

  int code = 0;
  const macActionService::waitResult first = service.awaitEnd();
  if (first.failure) {
    code = *first.failure;
  } else if (first.closed && !ctx.Done()) {
    // A closed socket counts as a failure only while the context is live; after a requested stop
    // it is the expected end.
    code = c.o.fail("service_failed", kStatusClosed);
  }
  // Has to precede awaitTasks, which waits for the socket's Run to return and for the engine to
  // end; after an engine failure nothing else would have asked the server to stop.
  cancel();
  service.awaitTasks();
  serving.join();
  server->Close();
  return code;
}

std::pair<int, bool> installedCoreService(const base::Context& ctx, cli::cli& c, const serviceParts& parts) {
  const std::optional<std::string>& known = parts.installed ? parts.installed : parts.hooks.installed;
  const std::string installed = known ? *known : cli::installedStateDirectory();
  // Compares plain text without normalising: "/a/state" and "/a/state/" differ and give the plain
  // daemon. The empty checks keep two unset directories from matching.
  if (c.state.empty() || installed.empty() || c.state != installed) return {0, false};
  base::Error unprivileged;
  if (parts.privilegedInstall) {
    unprivileged = parts.privilegedInstall();
  } else if (c.hooks != nullptr && c.hooks->privilegedInstall) {
    unprivileged = c.hooks->privilegedInstall();
  } else {
    unprivileged = macos::RequirePrivilegedInstall();
  }
  // Reported as handled, so serviceCore returns this code instead of falling back to the plain
  // daemon on the installed state.
  if (unprivileged) return {c.o.fail("service_unprivileged", kUnprivilegedMessage), true};
  return {serveMacActions(c, ctx, parts), true};
}

int serviceCore(cli::cli& c, const base::Context& ctx, const serviceParts& parts) {
  base::FixEffectiveUid();  // as in serveMacActions
  if (c.hooks != nullptr && c.hooks->installedCoreService) {
    const auto [code, handled] = c.hooks->installedCoreService(ctx, c);
    if (handled) return code;
  }
  coreOpeners openers;
  openers.listenSession = parts.listenSession;
  openers.listenStatus = parts.listenControl;
  // Captures parts by reference, so parts must outlive the engine run and the server built here.
  openers.listenPublic = [&parts](std::string_view directory, localcontrol::Handler engine) {
    // This daemon's own status socket answers the network role itself and hands the engine the rest.
    return parts.listenDesktop(
        directory,
        [&parts, engine = std::move(engine)](const base::Context& request_ctx, const localcontrol::Actor& actor,
                                             const localcontrol::Request& request) {
          if (request.operation == localcontrol::kNetworkDeactivationStatus) {
            return parts.networkRemovalStatus(actor);
          }
          return engine(request_ctx, actor, request);
        },
        nullptr);
  };
  return parts.engine(c, ctx, openers);
}

void bindService(cli::CliHooks& hooks, serviceParts parts) {
  // Both hooks share this one object, which keeps it alive for the references that
  // macActionService and the handlers hold.
  auto shared = std::make_shared<const serviceParts>(withDefaults(std::move(parts)));
  hooks.serviceCore = [shared](cli::cli& c, const base::Context& ctx) { return serviceCore(c, ctx, *shared); };
  hooks.installedCoreService = [shared](const base::Context& ctx, cli::cli& c) {
    return installedCoreService(ctx, c, *shared);
  };
}

}  // namespace tavmin::daemon
