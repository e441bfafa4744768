/*
 * Keeps the limited login limited while the state record cannot be opened, and leaves once that
 * state has been replaced. serveCapsuleRecovery finds the target, opens the local and session
 * channels, then calls recoveryLoop::round until it reports a replacement or the context ends. A
 * round measures the time since the last one, looks for a Start over and, when enforcement is due,
 * feeds recoveryClock and passes its lock decision to the enforcement hook. Agent connections
 * share that clock: they confirm the warning through it and show its countdown.
 */
#include "daemon/recovery.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/commit_journal.h"
#include "agent/startover.h"
#include "base/bytes.h"
#include "core/engine/status.h"
#include "macos/trust.h"
#include "store/store.h"

namespace tavmin::daemon {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kRecoveryStatusData =
    R"({"protocol_version":"1.0","recovery_code":"state_unavailable","native_enforcement":"unavailable"})";
constexpr std::string_view kRecoveryPairingData = R"({"recovery_locks":true})";

// A step between two readings longer than this, or wall and monotonic time apart by more than
// kClockSkew, is a clock gap rather than time the user was at the computer.
constexpr nanoseconds kClockJump = seconds(30);
constexpr nanoseconds kClockSkew = seconds(2);
// At most this much counts for one round, however long the round took.
constexpr nanoseconds kMostCounted = seconds(5);
// Rounds between enforcements without a target: only denials already standing are kept.
constexpr int64_t kUntargetedPeriod = 60;
// Rounds between attempts to open a session channel that failed to open.
constexpr int64_t kSessionRetry = 5;
constexpr nanoseconds kRound = seconds(1);
constexpr nanoseconds kCommitPoll = milliseconds(100);

localcontrol::Response completedUnavailable(std::string_view data) {
  localcontrol::Response r;
  r.status = localcontrol::kCompleted;
  r.code = "state_unavailable";
  r.data.text = data;
  return r;
}

// The channels of one recovery-mode run, released in this order however it ends (the state lock
// goes before, with the loop): the session channel, the recovery context (cancelled), then the
// local channels' tasks (joined, each closing its channel).
struct recoveryRun {
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<macos::Closer> session;
  std::vector<std::jthread> channels;

  recoveryRun() = default;
  recoveryRun(const recoveryRun&) = delete;
  recoveryRun& operator=(const recoveryRun&) = delete;

  // Left to the members' own destructors, the tasks would be joined first, before their context
  // was cancelled, and the join could wait for ever.
  ~recoveryRun() {
    if (auto closer = std::move(session)) (void)closer->Close();
    cancel();
    for (std::jthread& task : channels) task.join();
  }
};

// The countdown's time for one round: the smaller of the wall and the monotonic step, capped; none
// when either clock jumped or they disagree.
std::optional<nanoseconds> countedStep(nanoseconds wall, nanoseconds mono) {
  if (wall < nanoseconds{0} || mono < nanoseconds{0} || wall > kClockJump || mono > kClockJump) return std::nullopt;
  if (wall - mono > kClockSkew || mono - wall > kClockSkew) return std::nullopt;
  // Wall 8 s and monotonic 9 s are 1 s apart, within the skew, and count as 5 s; 1.2 s and 1 s
  // count as 1 s. A pair of 1 s and 4 s does not get here, being 3 s apart.
  return std::min({wall, mono, kMostCounted});
}

}  // namespace

const std::string& recoveryWarningPeriod() {
  static const std::string period = base::Sha256Hex("tavmin.recovery.lock");
  return period;
}

wire::SessionStatusMessage recoverySessionStatus(const base::Time& now, nanoseconds awake, bool locks) {
  wire::SessionStatusMessage message;
  message.payload = core::StatusOf(core::SessionInput{});
  if (locks) {
    wire::SessionStatus& p = message.payload;
    p.state = "blocked";
    p.phase = "grace";
    p.remaining_ms = 0;
    // With 45 s awake the deadline lies 15 s ahead. awake can pass the minute while a gap settles,
    // so what is left stops at zero and the deadline at now.
    const nanoseconds left = std::max(kRecoveryLockAfter - awake, nanoseconds{0});
    p.deadline = wire::StatusDeadline{"sign_out", core::instant(now.Add(left))};
    p.warning_period = recoveryWarningPeriod();
  }
  return message;
}

recoveryClock::added recoveryClock::add(nanoseconds dt) {
  std::lock_guard lock(mu_);
  added out;
  if (!locks_) return out;
  awake_ += dt;
  after_gap_ += dt;
  // One confirmed connection is enough for all, and with no agent connected there is nobody to
  // wait for. Both cases clear reported_, so a later unconfirmed stretch of 15 s is reported
  // again.
  if (connected_ == 0 || confirmed_ > 0) {
    waiting_ = nanoseconds{0};
    reported_ = false;
  } else {
    waiting_ += dt;
    if (waiting_ >= kRecoveryUnconfirmedAfter && !reported_) {
      reported_ = true;
      out.unconfirmed = true;
    }
  }
  // Both conditions must hold: a gap at 58 s awake puts the lock off until 10 s more have been
  // counted, at 68 s. Only awake_ starts again, so the next lock needs a further minute.
  if (awake_ >= kRecoveryLockAfter && after_gap_ >= kRecoveryGapSettle) {
    out.lock = true;
    awake_ = nanoseconds{0};
  }
  return out;
}

// awake_ is kept: a jump puts the lock off but does not buy a new minute.
void recoveryClock::gap() {
  std::lock_guard lock(mu_);
  after_gap_ = nanoseconds{0};
}

void recoveryClock::reset() {
  std::lock_guard lock(mu_);
  awake_ = nanoseconds{0};
}

// Counts the agent as connected at once and returns two closures over one shared state, which
// lives as long as either of them. They also hold a pointer to this clock, so the clock must
// outlive them.
recoveryClock::connection recoveryClock::session() {
  {
    std::lock_guard lock(mu_);
    ++connected_;
  }
  struct state {
    std::mutex mu;  // before the clock's mu_
    bool confirmed = false;
    bool ended = false;
  };
  auto s = std::make_shared<state>();
  connection c;
  c.confirm = [this, s](std::string_view period) {
    std::lock_guard own(s->mu);
    if (s->ended || s->confirmed || period != recoveryWarningPeriod()) return;
    s->confirmed = true;
    std::lock_guard lock(mu_);
    ++confirmed_;
  };
  c.disconnect = [this, s] {
    std::lock_guard own(s->mu);
    if (s->ended) return;
    s->ended = true;
    std::lock_guard lock(mu_);
    --connected_;
    // Takes back only what this connection added, so confirmed_ never exceeds connected_.
    if (s->confirmed) --confirmed_;
  };
  return c;
}

wire::SessionStatusMessage recoveryClock::status(const base::Time& now) {
  nanoseconds awake;
  {
    std::lock_guard lock(mu_);
    awake = awake_;
  }
  return recoverySessionStatus(now, awake, locks_);
}

base::Error recoveryAuthority::WarningShown(const base::Context&, const wire::SessionWarningShownMessage& message) {
  if (confirm_) confirm_(message.payload.warning_period);
  return {};
}

// The countdown is not given here; it reaches the agent through the status callback handed to
// session::Serve.
base::Result<wire::SessionStatus> recoveryAuthority::Status(const base::Context&) {
  return recoverySessionStatus(clock_.Now(), nanoseconds{0}, false).payload;
}

base::Error recoveryAuthority::RequestTime(const base::Context&, const wire::SessionRequestTimeMessage&) {
  return core::ErrRequestUnavailable();
}

base::Error recoveryAuthority::LogoutReady(const base::Context&) { return {}; }

localcontrol::Handler recoveryHandler(bool target) {
  return [target](const base::Context&, const localcontrol::Actor&, const localcontrol::Request& request) {
    if (request.operation == localcontrol::kStatus) return completedUnavailable(kRecoveryStatusData);
    if (request.operation == localcontrol::kPairingStatus) {
      return completedUnavailable(target ? kRecoveryPairingData : std::string_view());
    }
    if (request.operation == localcontrol::kDoctor) return localcontrol::Failed("state_unavailable");
    return localcontrol::Failed("unsupported_capability");
  };
}

std::pair<int, bool> serveCapsuleRecovery(cli::cli& c, const base::Context& ctx, std::function<void()> unlock,
                                          const coreOpeners& openers, const recoveryHooks& hooks, base::Clock& clock) {
  const logfmt::Logger logger = unifiedLogger(c, clock);
  const std::string& dir = c.state;
  logger.Warn("Tavmin is waiting for local repair", "service.recovery", {{"error_code", "state_unavailable"}});

  // A failed lookup and one that names no login both lead to a run without a target; only the
  // logged "unverified" tells them apart.
  const base::Result<core::Capsule> target = recoveryTarget(ctx, dir, hooks);
  const core::Capsule selection = target.ok() ? *target : core::Capsule();
  const bool named = !selection.selected_login.empty();
  if (!named) {
    logger.Warn("Recovery cannot identify the limited account", "service.recovery_target_unknown",
                {{"error_code", "enforcement_not_applied"}, {"unverified", !target.ok()}});
  }
  recoveryClock countdown(named);
  const localcontrol::Handler handler = recoveryHandler(named);

  recoveryRun run;
  std::tie(run.ctx, run.cancel) = base::WithCancel(ctx);

  // The local channels. Recovery goes on without one that fails: the denial does not need them.
  struct channel {
    const StatusOpener& open;
    std::string_view name;
    std::string_view event;
  };
  for (const channel& ch : {channel{openers.listenStatus, "status channel", "service.recovery_status_unavailable"},
                            channel{openers.listenPublic, "desktop status channel",
                                    "service.pairing_status_unavailable"}}) {
    base::Result<std::unique_ptr<coreStatusServer>> opened =
        ch.open ? ch.open(dir, handler) : base::Result<std::unique_ptr<coreStatusServer>>(base::New("no opener"));
    if (!opened.ok() || *opened == nullptr) {
      logger.Warn("Recovery cannot open the " + std::string(ch.name), ch.event);
      continue;
    }
    // The task borrows run and logger. Both outlast it, because run's destructor joins it and
    // logger is declared before run.
    run.channels.emplace_back([server = std::shared_ptr<coreStatusServer>(std::move(*opened)), &run, &logger,
                               name = std::string(ch.name), event = std::string(ch.event)] {
      const base::Error err = server->Run(run.ctx);
      if (!run.ctx.Done()) logger.Warn("The recovery " + name + " closed", event, {{"error", static_cast<bool>(err)}});
      server->Close();
    });
  }

  // The session channel: the limited user's agent shows the countdown.
  bool session_logged = false;
  // Each connection gets its own confirm and disconnect, while the callback reads the shared
  // countdown afresh whenever a status is asked for.
  const macos::SessionServe serve = [&countdown, &clock, session_ctx = run.ctx](int connection) {
    recoveryClock::connection agent = countdown.session();
    recoveryAuthority authority(agent.confirm, clock);
    (void)session::Serve(
        session_ctx, connection, authority,
        [&countdown, &clock](const base::Context&) -> base::Result<session::Next> {
          return session::Next{countdown.status(clock.Now()), std::nullopt, {}};
        },
        clock);
    // Without this the clock would go on waiting for an agent that has left, or go on counting its
    // confirmation.
    agent.disconnect();
  };
  // Also used for the retries, so only the first failure is logged; session_logged stays set for
  // the rest of the run.
  auto openSession = [&] {
    base::Result<std::unique_ptr<macos::Closer>> opened = openers.listenSession(selection, serve);
    if (opened.ok() && *opened != nullptr) {
      run.session = std::move(*opened);
    } else if (!std::exchange(session_logged, true)) {
      logger.Warn("Recovery cannot open the session channel", "service.recovery_session_unavailable");
    }
  };
  const bool wants_session = named && static_cast<bool>(openers.listenSession);
  if (wants_session) openSession();

  recoveryLoop loop(dir, selection, hooks, countdown, clock, logger, std::move(unlock));
  for (;;) {
    if (run.ctx.Done()) return {c.o.emit(cli::resultCompleted()), false};
    const recoveryLoop::next next = loop.round(run.ctx);
    if (next.replaced) return {0, true};
    if (next.retry_session && run.session == nullptr && wants_session) openSession();
    (void)clock.Sleep(run.ctx, next.wait);
  }
}

// period_ reads selection_, which is declared earlier in the class and so already set, and not the
// parameter, which has been moved from. The clock readings make the first round count from
// construction.
recoveryLoop::recoveryLoop(std::string directory, core::Capsule selection, const recoveryHooks& hooks,
                           recoveryClock& countdown, base::Clock& clock, const logfmt::Logger& logger,
                           std::function<void()> release)
    : dir_(std::move(directory)),
      selection_(std::move(selection)),
      hooks_(hooks),
      countdown_(countdown),
      clock_(clock),
      logger_(logger),
      release_(std::move(release)),
      period_(selection_.selected_login.empty() ? kUntargetedPeriod : 1),
      previous_(clock.Now().StripMonotonic()),
      previous_mono_(clock.Monotonic()) {}

// The closure is taken out before it is called, so it runs once; an empty release_ makes a later
// round take the lock again.
void recoveryLoop::releaseLock() {
  if (auto r = std::exchange(release_, nullptr)) r();
}

recoveryLoop::next recoveryLoop::round(const base::Context& ctx) {
  const base::Time now = clock_.Now().StripMonotonic();
  const nanoseconds mono = clock_.Monotonic();
  // The wall time has its monotonic part stripped, so the two steps are measured separately and
  // can be checked against each other.
  const std::optional<nanoseconds> step = countedStep(now.Sub(previous_), mono - previous_mono_);
  previous_ = now;
  previous_mono_ = mono;
  if (!step) countdown_.gap();
  const nanoseconds counted = step.value_or(nanoseconds{0});

  // A Start over replaces the state under its own commit lock; this process steps aside for it.
  next out;
  out.wait = kRound;
  switch (agent::ReplacementCommit(dir_)) {
    case agent::CommitState::kInProgress:
      releaseLock();
      countdown_.reset();
      if (agent::ReplacementSwapped(dir_)) {
        out.replaced = true;
        return out;
      }
      // Until the swap is seen, -1 skips the enforcement below, and the increment at the end turns
      // it into 0, so the next round without a commit in progress finds enforcement due at once.
      tick_ = -1;
      out.wait = kCommitPoll;
      saw_start_over_ = true;
      break;
    case agent::CommitState::kResumable:
      if (base::Error err = agent::ResumeReplacement(dir_)) {
        logger_.Warn("Could not resolve an interrupted Start over", "service.recovery_resume_failed",
                     {{"error_code", serviceFailureClass(err)}});
      }
      // Zero makes enforcement due in this same round if the state is still not usable.
      tick_ = 0;
      saw_start_over_ = true;
      break;
    case agent::CommitState::kNone:
      break;
  }

  // A repair after a Start over left a usable state.
  if (tick_ >= 0 && saw_start_over_ && !agent::ReplacementInterrupted(dir_) && !agent::StateUnavailable(dir_) &&
      !cli::neverSetUp(dir_)) {
    out.replaced = true;
    return out;
  }
  out.retry_session = tick_ > 0 && tick_ % kSessionRetry == 0;

  // With a target the period is 1 and every tick from 0 on enforces; without one it is 60, so
  // ticks 0, 60 and 120 do.
  if (tick_ >= 0 && tick_ % period_ == 0) {
    bool enforce = true;
    // release_ is empty when no lock was handed over or a Start over made the loop drop it. A
    // failure other than ErrLocked still enforces, without the lock, and the next due round tries
    // to take it again.
    if (!release_) {
      base::Result<store::Release> lock = agent::LockState(dir_);
      if (lock.ok()) {
        release_ = [held = *lock] { held(); };
      } else if (base::Is(lock.error(), store::ErrLocked)) {
        enforce = false;  // another process holds the state and answers for it
      }
    }
    if (enforce) {
      // With a target period_ is 1, so this is the round's own step; without one the countdown
      // ignores what it is given. The time of rounds that skip this block is not made up later,
      // because previous_ has already moved on.
      const recoveryClock::added added = countdown_.add(period_ * counted);
      if (added.unconfirmed) {
        logger_.Warn("The session app did not confirm recovery's lock warning", "service.recovery_warning_unconfirmed",
                     {{"error_code", "enforcement_not_applied"}});
      }
      // An unbound hook counts as a failed enforcement. added.lock is true for a single call each
      // time the countdown completes.
      const base::Error err = hooks_.reconcileCapsuleRecovery
                                  ? hooks_.reconcileCapsuleRecovery(ctx, dir_, added.lock, selection_)
                                  : macos::ErrPrivileged.error();
      // Logged when a run of failures begins; a success arms it again. An error that comes with
      // the cancel is not reported.
      if (err && !failed_ && !ctx.Done()) {
        logger_.Warn("Could not verify recovery restrictions", "service.recovery_enforcement_unverified");
      }
      failed_ = static_cast<bool>(err);
    }
  }
  ++tick_;
  return out;
}

// The clock is chosen at binding, so a later change of hooks.clock has no effect here. The
// recovery hooks sit behind a shared pointer because the loop keeps only a reference to them.
void bindRecovery(coreHooks& hooks, recoveryHooks recovery) {
  base::Clock* clock = hooks.clock != nullptr ? hooks.clock : &base::SystemClock();
  auto shared = std::make_shared<const recoveryHooks>(std::move(recovery));
  hooks.serveCapsuleRecovery = [shared, clock](cli::cli& c, const base::Context& ctx, std::function<void()> unlock,
                                               const coreOpeners& openers) {
    return serveCapsuleRecovery(c, ctx, std::move(unlock), openers, *shared, *clock);
  };
  hooks.recordRecoveryTarget = recordRecoveryTarget;
}

}  // namespace tavmin::daemon
