#include "daemon/engine.h"

#include <array>
#include <chrono>
#include <thread>

#include "agent/commit_journal.h"
#include "agent/startover.h"
#include "core/sync/transport.h"
#include "daemon/commit_signal.h"
#include "daemon/core_platform.h"
#include "macos/accounts.h"
#include "macos/trust.h"
#include "session/session.h"
#include "session/subscription.h"
#include "store/store.h"

namespace tavmin::daemon {

namespace {

constexpr std::string_view kNotSetUp = "Tavmin is not set up. Run tavmin setup to start the service.";

// How long a starting engine waits for a state lock held elsewhere, and how often it tries it.
constexpr base::nanoseconds kStateLockWait = std::chrono::seconds(10);
constexpr base::nanoseconds kStateLockPoll = std::chrono::milliseconds(100);

int notSetUp(cli::cli& c) {
  return c.o.emit({.status = std::string(cli::kUnchanged), .message = std::string(kNotSetUp)});
}

// A mode whose part of the daemon this build does not have.
int unsupported(cli::cli& c, std::string_view mode) {
  return c.o.fail("unsupported_capability", std::string(mode) + " is not available in this build.");
}

// Everything one engine run holds, released in the reverse order of creation: the public
// channel, the local status channel, the session channel, the run context (and the Start-over
// finisher on it), the platform, then what depended on the platform and the repository, and last
// the repository with its lock. Every close happens once, whether the run ends early, takes the
// removal path or stops.
struct engineRun {
  std::unique_ptr<agent::CoreRepository> repository;
  store::Release release;

  coreIdentity identity;
  std::shared_ptr<core::Platform> platform;
  std::function<void()> close_platform;
  std::unique_ptr<commitSignal> signal;
  std::unique_ptr<core::Runtime> runtime;
  std::shared_ptr<coreUpdater> updater;

  base::Context run_ctx;
  base::CancelFunc cancel_run;
  std::jthread finisher;

  std::unique_ptr<macos::Closer> session;
  std::unique_ptr<serviceStop> stop;
  std::unique_ptr<coreStatusServer> local;
  std::unique_ptr<coreStatusServer> public_channel;

  engineRun() = default;
  engineRun(const engineRun&) = delete;
  engineRun& operator=(const engineRun&) = delete;

  void closePlatform() {
    if (auto close = std::exchange(close_platform, nullptr)) close();
  }
  void closeSession() {
    if (auto closer = std::move(session)) (void)closer->Close();
  }
  void closeLocal() {
    if (auto server = std::move(local)) server->Close();
  }
  void closePublic() {
    if (auto server = std::move(public_channel)) server->Close();
  }

  ~engineRun() {
    closePublic();
    closeLocal();
    closeSession();
    cancel_run();
    if (finisher.joinable()) finisher.join();
    closePlatform();
    // Nothing calls into these any more: the channels and the platform are closed.
    stop.reset();
    updater.reset();
    runtime.reset();
    signal.reset();
    platform.reset();
    if (repository) repository->Close();
    repository.reset();
    release();
  }
};

// The session channel's handler of one admitted connection: the host hears of the agent, the
// connection gets the engine's session status until it ends, and the host hears it went.
void serveAgent(engineRun& run, base::Clock& clock, int connection) {
  std::function<void()> disconnect;
  if (core::SessionAgentTracker* tracker = run.platform->AsSessionAgentTracker()) {
    disconnect = tracker->SessionAgentConnected();
  }
  std::unique_ptr<core::SessionSubscription> subscription = run.runtime->Daemon.SubscribeSession();
  session::SubscriptionAuthority authority(*subscription);
  // The pushes ride the engine's step.
  const session::Pacer pacer{
      .attach = [s = subscription.get()](std::function<void()> push) { s->Ride(std::move(push)); },
      .detach = [s = subscription.get()] { s->Ride(nullptr); },
  };
  (void)session::Serve(run.run_ctx, connection, authority, authority.Source(), clock, &pacer);
  subscription->Close();
  if (disconnect) disconnect();
}

// One engine run for the invocation's directory; nothing when recovery mode replaced the state,
// so that the caller opens it again.
std::optional<int> runOnce(cli::cli& c, const base::Context& ctx, const coreOpeners& openers, const coreHooks& hooks,
                           base::Clock& clock, const logfmt::Logger& logger, const std::string& installed_dir) {
  const std::string& dir = c.state;
  const bool installed = !installed_dir.empty() && agent::SamePath(installed_dir, dir);

  // 1. A Start over that a crash left half done is settled before the state is read.
  if (installed && agent::ReplacementCommit(dir) != agent::CommitState::kInProgress) {
    if (base::Error err = agent::ResumeReplacement(dir)) {
      logger.Warn("Could not resolve an interrupted Start over", "service.recovery_resume_failed",
                  {{"error_code", serviceFailureClass(err)}});
    }
  }

  engineRun run;

  // 2. The state. A lock held elsewhere is mostly a moment's business (a status read, the daemon
  // before this one still ending): giving up at once would cost launchd's restart throttle with
  // nothing enforced.
  agent::OpenResult opened = agent::OpenCoreForRecovery(dir, clock);
  if (base::Is(opened.error, store::ErrLocked) && !agent::ReplacementInterrupted(dir)) {
    logger.Info("Waiting for the state lock another process holds", "service.state_lock_wait");
    const base::nanoseconds until = clock.Monotonic() + kStateLockWait;
    while (base::Is(opened.error, store::ErrLocked) && clock.Monotonic() < until) {
      if (clock.Sleep(ctx, kStateLockPoll)) break;
      opened = agent::OpenCoreForRecovery(dir, clock);
    }
  }
  run.release = opened.release;
  if (opened.error) {
    if (cli::neverSetUp(dir)) return notSetUp(c);
    if (!base::Is(opened.error, store::ErrLocked) || agent::ReplacementInterrupted(dir)) {
      if (!hooks.serveCapsuleRecovery) return unsupported(c, "Recovery mode");
      store::Release release = run.release;
      std::function<void()> unlock;
      if (release.held()) unlock = [release] { release(); };
      const auto [code, replaced] = hooks.serveCapsuleRecovery(c, ctx, unlock, openers);
      if (!replaced) return code;
      run.release();
      return std::nullopt;
    }
    return c.o.fail("state_unavailable",
                    "The protected capsule is unavailable. Run tavmin doctor for recovery guidance.");
  }
  run.repository = std::move(opened.repository);
  agent::CoreRepository& repository = *run.repository;

  // 3. Recovery mode must still know whom this setup limits if the record breaks later.
  if (installed && hooks.recordRecoveryTarget) {
    if (base::Error err = hooks.recordRecoveryTarget(dir, repository.Snapshot())) {
      logger.Warn("Could not record the recovery target", "service.recovery_target_unrecorded",
                  {{"error_code", serviceFailureClass(err)}});
    }
  }

  // 4. The mode.
  const core::Capsule snapshot = repository.Snapshot();
  if (snapshot.enrollment_removed) {
    if (!hooks.finishRemoval) return unsupported(c, "Finishing the removal of this computer");
    return hooks.finishRemoval(c, ctx, repository, openers.listenStatus, openers.listenPublic);
  }
  if (snapshot.enrollment.enrollment_id.empty()) {
    if (snapshot.removed_at.IsZero()) return notSetUp(c);
    if (!hooks.serveRemovedStatus) return unsupported(c, "The removed computer's status");
    return hooks.serveRemovedStatus(c, ctx, openers.listenStatus, openers.listenPublic, snapshot);
  }

  // 5. The platform.
  if (c.hooks != nullptr && c.hooks->newCorePlatform) {
    auto built = c.hooks->newCorePlatform(ctx, repository, dir);
    if (!built.ok() || built->first == nullptr) {
      return c.o.fail("native_unavailable", "Cannot initialize the installed native adapter.");
    }
    run.platform = std::move(built->first);
    run.close_platform = std::move(built->second);
  } else {
    run.platform = std::make_shared<corePlatform>(repository, run.identity);
  }
  core::Platform& platform = *run.platform;

  // 6. The runtime, over the broadcast of every commit.
  run.signal = std::make_unique<commitSignal>(repository);
  base::Result<std::unique_ptr<core::Runtime>> runtime =
      hooks.newRuntime ? hooks.newRuntime(*run.signal, platform, clock) : core::NewRuntime(*run.signal, platform, clock);
  if (!runtime.ok() || *runtime == nullptr) {
    return c.o.fail("service_failed", "Cannot initialize the shared agent.");
  }
  run.runtime = std::move(*runtime);
  core::Runtime& rt = *run.runtime;

  // 7.
  rt.Daemon.logger = logger;
  if (core::RuntimeBinder* binder = platform.AsRuntimeBinder()) binder->Bind(rt);

  // 8. The updater; the host and the runtime hold it by shared ownership, so it outlives them.
  if (hooks.newUpdater) {
    commitSignal* signal = run.signal.get();
    run.updater = hooks.newUpdater(c, logger, [signal] {
      const core::Capsule state = signal->Snapshot();
      return !state.enrollment_removed && !state.enrollment.enrollment_id.empty();
    });
  }
  if (const std::shared_ptr<coreUpdater> updater = run.updater) {
    rt.UpdateRequired = [updater] { updater->UpdateRequired(); };
    if (core::InstallingReceiver* receiver = platform.AsInstallingReceiver()) {
      receiver->SetInstalling([updater] { return updater->Installing(); });
    }
  }

  // 9.
  std::tie(run.run_ctx, run.cancel_run) = base::WithCancel(ctx);
  if (installed && agent::ReplacementInterrupted(dir)) {
    run.finisher = std::jthread([run_ctx = run.run_ctx, dir, &logger, &clock] {
      finishHandedOffCommit(run_ctx, dir, logger, clock);
    });
  }

  // 10. The session channel.
  {
    engineRun* r = &run;
    base::Clock* session_clock = &clock;
    auto session = openers.listenSession(snapshot, [r, session_clock](int connection) {
      serveAgent(*r, *session_clock, connection);
    });
    if (!session.ok() || *session == nullptr) {
      return c.o.fail("service_failed", "Cannot authenticate the selected-user session channel.");
    }
    run.session = std::move(*session);
  }

  // 11, 12. The operator stop and the answers of the local channels.
  run.stop = std::make_unique<serviceStop>(*run.signal, [&rt] { rt.Wake(); }, clock);
  handlerParts parts;
  parts.repository = run.signal.get();
  parts.platform = &platform;
  parts.stop = run.stop.get();
  parts.runtime = &rt;
  parts.state_directory = dir;
  parts.installed_directory = installed_dir;
  if (const std::shared_ptr<coreUpdater> updater = run.updater) {
    parts.update_status = [updater] { return updater->Status(); };
  }
  parts.doctor = hooks.doctor;
  const localcontrol::Handler handler = Handler(std::move(parts));

  // 13, 14. The local status channel, then the public one.
  {
    auto local = openers.listenStatus(dir, handler);
    if (!local.ok() || *local == nullptr) {
      return c.o.fail("service_failed", "Cannot authenticate the local status channel.");
    }
    run.local = std::move(*local);
  }
  {
    auto public_channel = openers.listenPublic(dir, handler);
    if (!public_channel.ok() || *public_channel == nullptr) {
      return c.o.fail("service_failed", "Cannot open the desktop status channel.");
    }
    run.public_channel = std::move(*public_channel);
  }

  // 15 to 17. The channels and the updater serve beside the engine loop and end with it.
  base::Error engine_err;
  {
    std::jthread public_task([&run] { (void)run.public_channel->Run(run.run_ctx); });
    std::jthread local_task([&run] { (void)run.local->Run(run.run_ctx); });
    std::jthread updater_task;
    if (run.updater) updater_task = std::jthread([&run] { (void)run.updater->Run(run.run_ctx); });

    engine_err = rt.Run(run.run_ctx);

    run.cancel_run();
    local_task.join();
    if (updater_task.joinable()) updater_task.join();
    public_task.join();
  }

  // 18. The controller removed this computer: the channels go before finishRemoval opens its own
  // on the same paths, and the removal runs on the task's context, not the ended run.
  if (base::Is(engine_err, core::ErrEnrollmentRemoved())) {
    run.closePlatform();
    run.closeSession();
    run.closeLocal();
    run.closePublic();
    if (!hooks.finishRemoval) return unsupported(c, "Finishing the removal of this computer");
    return hooks.finishRemoval(c, ctx, repository, openers.listenStatus, openers.listenPublic);
  }
  // 19, 20.
  if (engine_err && !base::Is(engine_err, base::Canceled())) return serviceFailed(c, engine_err, logger);
  return stopped(c);
}

}  // namespace

logfmt::Logger unifiedLogger(const cli::cli& c, base::Clock& clock) {
  logfmt::LineWriter writer;
  if (c.hooks != nullptr) writer = c.hooks->unifiedLog;
  if (!writer) writer = [](std::string_view) { return base::Error(); };
  return logfmt::Logger(logfmt::Handler(std::move(writer), logfmt::Level::kInfo), clock);
}

int runCore(cli::cli& c, const base::Context& ctx, const coreOpeners& openers, const coreHooks& hooks) {
  base::Clock& clock = hooks.clock != nullptr ? *hooks.clock : base::SystemClock();
  const logfmt::Logger logger = unifiedLogger(c, clock);
  const std::string installed_dir = hooks.installed ? *hooks.installed : cli::installedStateDirectory();
  for (;;) {
    if (std::optional<int> code = runOnce(c, ctx, openers, hooks, clock, logger, installed_dir)) return *code;
  }
}

void finishHandedOffCommit(const base::Context& ctx, const std::string& directory, const logfmt::Logger& logger,
                           base::Clock& clock) {
  while (!ctx.Done() && agent::ReplacementInterrupted(directory)) {
    if (agent::ReplacementCommit(directory) != agent::CommitState::kInProgress) {
      if (base::Error err = agent::FinishReplacement(directory)) {
        logger.Warn("Could not finish a Start over", "service.recovery_resume_failed",
                    {{"error_code", serviceFailureClass(err)}});
        return;
      }
    }
    if (clock.Sleep(ctx, std::chrono::seconds(1))) return;
  }
}

std::string serviceFailureClass(const base::Error& err) {
  if (base::Is(err, base::DeadlineExceeded())) return "deadline_exceeded";
  if (base::Is(err, base::Canceled())) return "cancelled";
  if (base::Is(err, core::ErrJournalFull())) return "journal_full";
  if (const base::SystemError* system = base::As<base::SystemError>(err); system != nullptr && !system->path().empty()) {
    return "storage_failed";
  }
  if (base::As<core::HTTPFailure>(err) != nullptr) return "http_failure";
  static constexpr std::array<std::string_view, 6> kPassed = {
      "invalid_observation_interval", "observation_outside_retention", "policy_unavailable",
      "native_operation_pending",     "native_denial_unverified",      "session_authority_unavailable"};
  for (std::string_view code : kPassed) {
    if (failure::Is(err, failure::Code{std::string(code)})) return std::string(code);
  }
  return "runtime_error";
}

int serviceFailed(cli::cli& c, const base::Error& err, const logfmt::Logger& log) {
  const std::string diagnostic = serviceFailureClass(err);
  log.Error("The shared agent stopped", "service.failed", {{"service", "tavmind"}, {"error_code", diagnostic}});
  return c.o.emit({.status = std::string(cli::kFailed),
                   .diagnostic_code = diagnostic,
                   .code = "service_failed",
                   .message = "The shared agent stopped; inspect doctor for safe diagnostic codes."});
}

int stopped(cli::cli& c) { return c.o.emit(cli::resultCompleted()); }

base::Result<std::vector<macos::Inspection>> coreAccountList(const base::Context& ctx) {
  return macos::LoginAccounts(ctx, macos::RequirePrivilegedInstall().ok());
}

base::Result<std::vector<std::string>> coreStandardAccounts(const base::Context& ctx) {
  return macos::StandardAccounts(ctx, macos::RequirePrivilegedInstall().ok());
}

}  // namespace tavmin::daemon
