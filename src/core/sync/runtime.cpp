/*
 * Runs the agent's engine: a loop woken once a second samples use, gathers the session's facts,
 * decides the session and puts the decision into effect, while a second thread works with the
 * controller. Run owns the loop and that thread, and Step is one pass whose state travels to
 * endOfStep in a StepState. Observed facts are shared under mu_, the last confirmed identity is
 * kept under identity_mu_, and the stored record changes through Repository.Commit. Most
 * controller failures restart that thread after a delay, whereas a failed step, apart from a full
 * journal, ends Run.
 */
#include "core/sync/runtime.h"

#include <condition_variable>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include "base/pass.h"
#include "calendar/calendar.h"
#include "core/engine/accounting.h"
#include "core/engine/native_plan.h"
#include "core/engine/status.h"
#include "core/sync/lease.h"
#include "core/sync/newid.h"
#include "core/sync/retention.h"
#include "core/sync/sync.h"
#include "failure/failure.h"

namespace tavmin::core {

namespace {

using std::chrono::seconds;

constexpr std::string_view kIdentityMismatch = "identity_mismatch";
constexpr std::string_view kAgentStateRegression = "agent_state_regression";
constexpr nanoseconds kUsageReportEvery = seconds(60);
// From this much time without credit the lease back-off is kept even while the user is away; see
// the commit in Step.
constexpr nanoseconds kStrandedAfter = seconds(300);
constexpr nanoseconds kTickEvery = seconds(1);
constexpr nanoseconds kStopMetering = seconds(2);

// Joined to the cause when a session effect or a lock fails. Step looks for it with base::Is to
// tell an effect that did not take hold from other errors.
const base::Error& errSessionEffectUnverified() {
  static const base::Error err = base::New("session effect unverified");
  return err;
}

// Ends lock's commit with an error on purpose, so lock can tell that judging and submitting were
// reached from a commit that failed.
const base::Error& errLockSubmitted() {
  static const base::Error err = base::New("lock submitted");
  return err;
}

// Compares the raw JSON text, so the same identity written differently counts as another one.
bool sameIdentity(const strictjson::RawJSON& a, const std::string& b) { return a.text == b; }

// The session of the sample is the one on the console: active, or the selected login's session in
// front of the user.
bool onConsole(const Observation& sample) { return sample.session_active || (sample.selected && sample.foreground); }

// A presence stated by the sample wins over one worked out here. When it must be derived, a
// console session that is awake but locked gives kAbsent, and a sample not marked known gives
// kUnknown.
Presence derivePresence(const std::optional<Observation>& sample) {
  if (!sample) return Presence::kUnknown;
  if (sample->presence != Presence::kDerive) return sample->presence;
  if (!sample->known) return Presence::kUnknown;
  return onConsole(*sample) && sample->unlocked && sample->awake ? Presence::kPresent : Presence::kAbsent;
}

// Follows the presence when that is settled. It differs for an unknown presence: a sample that
// left it to be derived still counts as in front when its session is on the console.
bool deriveFront(const std::optional<Observation>& sample, Presence presence) {
  if (!sample) return false;
  if (presence == Presence::kPresent) return true;
  if (presence == Presence::kAbsent) return false;
  if (sample->presence != Presence::kDerive) return false;
  return onConsole(*sample);
}

bool inUseOf(const Observation& sample) {
  if (!sample.known || !sample.selected || !sample.foreground || !sample.unlocked || !sample.awake) return false;
  // Input dated after the sample's end would give a negative idle time, which would pass the
  // window test below, so it is refused first.
  if (sample.last_input.IsZero() || sample.last_input.After(sample.end)) return false;
  return sample.end.Sub(sample.last_input) < kInUseWindow;
}

// These two codes let Step go on to the session check after a failed native reconcile; other
// errors end the step.
bool nativeTolerated(const base::Error& err) {
  return failure::Is(err, failure::Code("native_operation_pending")) ||
         failure::Is(err, failure::Code("native_denial_unverified"));
}

// A decision re-read after its native effect is the same when nothing that effect depends on moved.
bool sameEffect(const SessionDecision& a, const SessionDecision& b) {
  // The status is compared just for being unknown or not, so a move between two known states does
  // not count as a new effect.
  return a.revision == b.revision && a.entry == b.entry && a.lock == b.lock &&
         a.package_recovery == b.package_recovery && (a.status.state == "unknown") == (b.status.state == "unknown");
}

// A null pointer counts as an empty list, so the first entry of a list shows up as growth.
size_t sizeOf(const auto& shared) { return shared ? shared->size() : 0; }

// Whether the controller must hear of what changed between two snapshots.
bool hintDue(const Capsule& before, const Capsule& after) {
  // The three queues count when they grow, not when they shrink, so removing delivered entries
  // causes no wake-up. native_verified_at counts when it becomes set or unset, not when it is
  // refreshed.
  return before.enforcement_code != after.enforcement_code ||
         sizeOf(after.lease_requests) > sizeOf(before.lease_requests) ||
         sizeOf(after.usage_batches) > sizeOf(before.usage_batches) ||
         sizeOf(after.detections) > sizeOf(before.detections) || before.applied_revision != after.applied_revision ||
         before.failed_revision != after.failed_revision ||
         !before.session.protection_active_until.Equal(after.session.protection_active_until) ||
         before.native_verified_at.IsZero() != after.native_verified_at.IsZero();
}

// t in the computer's own zone.
base::Time inLocalZone(const base::Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  // If the system cannot convert the time, the same instant is returned in UTC.
  if (::localtime_r(&secs, &tm) == nullptr) return t.UTC();
  return t.In(static_cast<int32_t>(tm.tm_gmtoff));
}

// The one-second tick of Run on the runtime's clock. Ticks that fall due while one is still
// waiting to be taken are dropped, and the schedule keeps to whole seconds from its start, so a
// slow step does not shift every later tick.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // Must be held by a shared_ptr before Start, because armLocked takes a weak pointer to itself.
  Ticker(base::Clock& clock, std::function<void()> on_tick) : clock_(clock), on_tick_(std::move(on_tick)) {}

  void Start() {
    std::lock_guard lock(mu_);
    start_ = clock_.Monotonic();
    armLocked(start_ + kTickEvery);
  }

  void Stop() {
    std::lock_guard lock(mu_);
    // The flag is needed as well as stopping the timer: a fire already running would otherwise arm
    // the next one.
    stopped_ = true;
    if (timer_) timer_->Stop();
  }

 private:
  // The caller holds mu_, which guards stopped_ and timer_.
  void armLocked(nanoseconds due) {
    if (stopped_) return;
    // The ticker owns the timer, so a strong pointer in the callback would keep both alive. With a
    // weak one a late callback finds nothing and returns.
    std::weak_ptr<Ticker> self = weak_from_this();
    timer_ = clock_.AfterFunc(due - clock_.Monotonic(), [self] {
      if (auto ticker = self.lock()) ticker->fire();
    });
  }

  void fire() {
    // Called before mu_ is taken, so the callback can lock its own mutex without nesting it inside
    // this one.
    on_tick_();
    std::lock_guard lock(mu_);
    const nanoseconds now = clock_.Monotonic();
    // Whole ticks since the start, rounded down. Firing at 3.4 seconds gives 3, so the next is due
    // at 4 seconds and not at 4.4.
    const int64_t passed = (now - start_) / kTickEvery;
    armLocked(start_ + kTickEvery * (passed + 1));
  }

  base::Clock& clock_;
  const std::function<void()> on_tick_;
  std::mutex mu_;
  bool stopped_ = false;
  nanoseconds start_{0};
  std::unique_ptr<base::Timer> timer_;
};

}  // namespace

// Built on first use, so other static objects may ask for it whatever the order of initialisation.
const base::Error& ErrEnrollmentRemoved() {
  static const base::Error err = base::New("enrollment_removed");
  return err;
}

clock::Config RuntimeClockConfig() {
  clock::Config config;
  config.MaxRTT = seconds(30);
  config.MaxAge = std::chrono::hours(1);
  // Parts per million: over the one hour of MaxAge, 100 comes to 0.36 seconds.
  config.DriftPPM = 100;
  config.WallDiscontinuity = seconds(2);
  config.Elapsed = [](const base::Time& later, const base::Time& earlier) { return later.Sub(earlier); };
  return config;
}

// The callbacks set below capture this and the clock by reference, so the Runtime must stay at its
// address and the clock must outlive it.
Runtime::Runtime(core::Repository& repository, core::Platform& platform, base::Clock& clock, std::string boot)
    : Repository(repository),
      Platform(platform),
      Clock(RuntimeClockConfig()),
      Daemon(repository, *this),
      clock_(clock),
      random_(std::random_device{}()),
      started_(clock.Now()),
      boot_(std::move(boot)) {
  Now = [&clock] { return clock.Now(); };
  BootClock = [&clock] { return clock::BootTime(clock); };
  // Gets its client through transports_, the same store OpenEvents uses and Run closes on its way
  // out.
  NewTransport = [this](const Capsule& capsule) -> base::Result<std::shared_ptr<ControllerTransport>> {
    base::Result<HTTP> client = transports_.get(capsule);
    if (!client.ok()) return client.error();
    return std::shared_ptr<ControllerTransport>(std::make_shared<HTTP>(std::move(client).value()));
  };
  Daemon.wake = [this] { Wake(); };
  Probe = [this](const base::Context& ctx, const Capsule& state) { return pollRemoval(ctx, state); };
  Controller = [this](const base::Context& ctx) { return runController(ctx); };
  OpenEvents = [this](const base::Context& ctx, const Capsule& state, std::string_view epoch,
                      const std::function<void()>& ready, const std::function<void()>& activity,
                      const std::function<void(const wire::AgentEvent&)>& hint) -> base::Error {
    base::Result<HTTP> cached = transports_.get(state);
    if (!cached.ok()) return cached.error();
    // The event stream gets a client of its own, closed after Events returns whether or not it
    // failed.
    HTTP stream = cached->dedicated();
    stream.EventsReady = ready;
    // Set just when the caller wants to hear of activity, since calling an empty std::function
    // would throw.
    if (activity) stream.eventsActivity = [activity](std::string_view) { activity(); };
    base::Error err = stream.Events(ctx, epoch, hint);
    stream.Close();
    return err;
  };
  Daemon.enqueue_time = TimeQueue(repository);
}

Runtime::~Runtime() = default;

// Creates the random id before the Runtime, so a failure to get one is returned as an error; the
// constructor has no way to report it.
base::Result<std::unique_ptr<Runtime>> NewRuntime(core::Repository& repository, core::Platform& platform,
                                                  base::Clock& clock) {
  base::Result<std::string> boot = NewRandomUUID();
  if (!boot.ok()) return boot.error();
  return std::make_unique<Runtime>(repository, platform, clock, std::move(boot).value());
}

// ---- Facts shared with the sync cycle and the doctor.

bool Runtime::present() {
  std::lock_guard lock(mu_);
  return front_;
}

bool Runtime::inUse() {
  std::lock_guard lock(mu_);
  return in_use_;
}

void Runtime::disconnect() {
  std::lock_guard lock(mu_);
  connected_ = false;
}

void Runtime::setConnected(bool connected) {
  std::lock_guard lock(mu_);
  connected_ = connected;
}

base::Time Runtime::unavailableSince() {
  std::lock_guard lock(mu_);
  return unavailable_since_;
}

void Runtime::setUnavailableSince(const base::Time& at) {
  std::lock_guard lock(mu_);
  unavailable_since_ = at;
}

void Runtime::noteEventActivity() {
  const base::Time now = Now();
  std::lock_guard lock(mu_);
  event_activity_at_ = now;
}

EvidenceFacts Runtime::Evidence() {
  EvidenceFacts facts;
  facts.now = Now();
  // Without bounds trusted_latest keeps its default. The clock is asked before mu_ is taken.
  if (base::Result<clock::Bounds> bounds = Clock.Bounds(facts.now); bounds.ok()) facts.trusted_latest = bounds->Latest;
  // Held for the whole copy, so a diagnosis and its time belong together.
  std::lock_guard lock(mu_);
  facts.identity_diagnosis_at = identity_diagnosis_at_;
  facts.identity_diagnosis = identity_diagnosis_;
  facts.native_diagnosis_at = native_diagnosis_at_;
  facts.native_diagnosis = native_diagnosis_;
  facts.observation_at = observation_at_;
  facts.observation_known = observation_known_;
  facts.event_activity_at = event_activity_at_;
  facts.clock_refused = clock_refused_;
  return facts;
}

// A default time means that no deadline is reported. Otherwise the instant is shown in the zone of
// the desired state, or in the computer's own when there is no desired state or its zone is not
// found.
base::Time Runtime::ProtectionOffDeadline() {
  const DecisionLock held = Daemon.Lock();
  const std::shared_ptr<const Capsule> current = Repository.Current();
  const Capsule& snapshot = *current;
  const std::optional<wire::Instant> deadline = reportedProtectionDeadline(
      snapshot, Now(), PackageRecoveryRequired(Platform), BootClock, Clock);
  if (!deadline) return {};
  const base::Time at = parse(*deadline);
  if (snapshot.desired_state) {
    if (base::Result<calendar::Zone> zone = calendar::Location(snapshot.desired_state->timezone); zone.ok()) {
      return calendar::InZone(*zone, at);
    }
  }
  return inLocalZone(at);
}

// ---- Session facts.

base::Result<core::SessionFacts> Runtime::SessionFacts(const base::Context& ctx) {
  // Asks the platform who the selected login is, keeps the stored identity code in step with the
  // answer, and then adds time and protection. A bad identity does not fail the call: it comes
  // back as facts marked invalid with a reason. Errors are left for a commit that fails.
  const bool recovery = PackageRecoveryRequired(Platform);
  // Held across the lookup and the commit, so two callers cannot mix their answers in the
  // remembered identity.
  std::unique_lock identity(identity_mu_);
  const std::shared_ptr<const Capsule> current = Repository.Current();
  const Capsule& state = *current;
  base::Result<IdentityFact> inspected = recovery ? base::Result<IdentityFact>(IdentityFact{})
                                                  : Platform.Inspect(ctx, state.selected_login);
  const base::Time checked_at = Now();
  // Read after the lookup, so one cut short by cancellation is not mistaken for an account that
  // could not be looked up.
  const bool ended = ctx.Done();
  const bool looked_up = inspected.ok();
  const bool observed = !ended && looked_up && inspected->available;
  const bool matches = observed && sameIdentity(inspected->native, state.selected_identity.text);
  const bool is_protected = matches && inspected->protection == kProtectionProtected;
  const bool confirmed = matches && inspected->protection == kProtectionStandard;

  // An account seen but not confirmed as the paired standard account stops the controller from
  // trusting this computer's reports until it is confirmed again. A code already standing needs no
  // commit: the change would keep it.
  if ((observed && !confirmed && state.recovery_code.empty()) ||
      (confirmed && state.recovery_code == kIdentityMismatch)) {
    base::Error err = Repository.Commit(ctx, [&](Capsule& s) -> base::Error {
      // The lookup ran on an earlier snapshot. If the enrolment or the selected account has
      // changed since, the answer concerns someone else and must not be stored.
      if (s.enrollment_removed || s.enrollment.enrollment_id != state.enrollment.enrollment_id ||
          s.selected_login != state.selected_login || s.selected_identity != state.selected_identity) {
        return {};
      }
      // Fills an empty code and, on the next line, clears its own code alone, so a recovery code
      // set for another reason survives both cases.
      if (!confirmed && s.recovery_code.empty()) s.recovery_code = kIdentityMismatch;
      if (confirmed && s.recovery_code == kIdentityMismatch) s.recovery_code.clear();
      return {};
    });
    if (err) return err;
  }

  // Three outcomes: a confirmed account is valid and remembered, a failed lookup may lean on the
  // last confirmation, and the rest is invalid and forgets it.
  bool valid = false;
  if (confirmed) {
    identity_verified_at_ = inspected->observed_at.IsZero() ? checked_at : inspected->observed_at;
    identity_login_ = state.selected_login;
    identity_native_ = state.selected_identity.text;
    valid = true;
  } else if (!looked_up && !ended) {
    if (!identity_verified_at_.IsZero()) {
      // A recent confirmation of the same login and identity bridges a failed lookup up to and
      // including kIdentityGrace. The lower limit refuses a confirmation that seems to lie in the
      // future after the clock moved back.
      const nanoseconds since = checked_at.Sub(identity_verified_at_);
      valid = since >= nanoseconds{0} && since <= kIdentityGrace && identity_login_ == state.selected_login &&
              identity_native_ == state.selected_identity.text;
    }
  } else {
    // Also reached when the context ended, so after a cancelled lookup a new confirmation is
    // needed before the grace can apply again.
    identity_verified_at_ = base::Time();
  }

  std::string code;
  if (!valid) {
    if (ended) {
      code = "identity_cancelled";
    } else if (!looked_up) {
      code = "identity_lookup_failed";
    } else if (inspected->available) {
      code = is_protected ? "protected_account" : std::string(kIdentityMismatch);
    } else {
      code = "identity_unavailable";
    }
  }

  core::SessionFacts facts;
  // The pessimistic start. It is replaced further down when the identity is valid, a native check
  // is on record, no enforcement code stands and a revision has been applied.
  facts.native_health = "degraded";
  {
    std::lock_guard lock(mu_);
    // A cancelled lookup says nothing about the account, so the previous diagnosis and its time
    // are kept.
    if (!ended) {
      identity_diagnosis_at_ = checked_at;
      identity_diagnosis_ = code;
    }
    facts.connected = connected_;
    facts.presence = presence_;
    facts.presence_at = presence_at_;
    facts.locked = locked_;
  }
  // The remembered identity is not used past this point, so another caller may proceed while the
  // clock and the protection facts are read.
  identity.unlock();

  facts.identity_protected = is_protected;
  facts.local_evidence = state.native_verified_at;
  facts.package_recovery = recovery;
  if (Platform.AsWebsiteStatusReporter() != nullptr) facts.websites = PlatformWebsiteStatus(Platform);

  const base::Time now = Now();
  facts.local_now = now;
  // The fallback without trusted bounds is the local wall time. With bounds the latest possible
  // instant replaces it.
  facts.now = now.StripMonotonic();
  if (base::Result<clock::Bounds> bounds = Clock.Bounds(now); bounds.ok()) {
    facts.now = bounds->Latest;
    facts.trusted = true;
    facts.clock_trusted = true;
  }
  protectionFacts(state, facts, BootClock, Clock);
  if (!valid) {
    facts.identity_invalid = true;
    // clock_trusted is left alone: a doubtful account stops the work that needs trusted facts, but
    // the time may still be used for native enforcement.
    facts.trusted = false;
    facts.unknown_reason = code;
  } else if (!state.native_verified_at.IsZero() && !state.enforcement_code && state.applied_revision > 0) {
    facts.native_health = PlatformNativeHealth(Platform);
  }
  return facts;
}

// ---- Session reconcile and screen lock.

Runtime::Reconciled Runtime::reconcileSession(const base::Context& ctx) {
  // Decides under the Daemon's lock, acts on the platform without it, then reads the decision
  // again to see whether it moved meanwhile. The changed flag tells Step that the returned
  // decision was not confirmed by such a second look.
  SessionDecision decision;
  {
    const DecisionLock held = Daemon.Lock();
    core::Daemon::Decided ticked = Daemon.tick(held, ctx);
    if (ticked.err) return {std::move(ticked.decision), false, ticked.err};
    // The lock ends with this block, so a slow native call does not hold up other users of the
    // Daemon.
    decision = std::move(ticked.decision);
  }

  SessionEnforcement* enforcement = Platform.AsSessionEnforcement();
  auto apply = [&](const SessionDecision& d) -> base::Error {
    base::Error err = enforcement->ReconcileSession(ctx, d);
    return err ? base::Join({err, errSessionEffectUnverified()}) : base::Error();
  };
  if (enforcement != nullptr) {
    if (base::Error err = apply(decision)) {
      // A denial the platform could not put in place (a helper judging its release on a wall
      // clock that is wrong, say) must not also keep the screen unlocked.
      if (decision.lock) {
        Locked locked = lock(ctx);
        if (locked.err) {
          const DecisionLock held = Daemon.Lock();
          // Tells the Daemon when the lock failed; the failure is also joined to the first error
          // so that both causes reach the caller.
          Daemon.lockFailedAt(held, Now());
          err = base::Join({err, locked.err});
        }
      }
      return {std::move(decision), false, err};
    }
    base::Result<SessionDecision> fresh = Daemon.Decision(ctx);
    if (!fresh.ok()) return {std::move(decision), false, fresh.error()};
    if (!sameEffect(*fresh, decision)) {
      base::Error err;
      // Applied again when the entry differs. Other differences are reported through the changed
      // flag without a second native call.
      if (fresh->entry != decision.entry) err = apply(*fresh);
      return {std::move(fresh).value(), true, err};
    }
    decision = std::move(fresh).value();
  }

  if (decision.lock) {
    Locked locked = lock(ctx);
    if (locked.err) {
      const DecisionLock held = Daemon.Lock();
      Daemon.lockFailedAt(held, Now());
      return {std::move(decision), false, base::Join({locked.err, errSessionEffectUnverified()})};
    }
    // The final judgement inside lock found nothing to lock and came to another entry, so the
    // effect applied earlier is out of date and the new one replaces it.
    if (!locked.attempted && locked.decision.entry != decision.entry && enforcement != nullptr) {
      base::Error err = apply(locked.decision);
      return {std::move(locked.decision), true, err};
    }
  }
  return {std::move(decision), false, {}};
}

Runtime::Locked Runtime::lock(const base::Context& ctx) {
  // The slow parts, facts and preparation, come before the Daemon's lock is taken. The last
  // judgement and the submission then happen together inside one commit, so the record cannot move
  // between them.
  base::Result<core::SessionFacts> gathered = SessionFacts(ctx);
  if (!gathered.ok()) return {false, {}, gathered.error()};
  base::Result<LockSubmit> submit = Platform.PrepareLock(ctx);
  if (!submit.ok()) return {false, {}, submit.error()};

  const DecisionLock held = Daemon.Lock();
  bool attempted = false;
  SessionDecision final_decision;
  base::Error submitted;
  base::Error err = Repository.Commit(ctx, [&](Capsule& state) -> base::Error {
    // A fresh copy with time, presence and connection read again, since the user may have come or
    // gone while the lock was being prepared.
    core::SessionFacts facts = *gathered;
    if (facts.clock_trusted) {
      base::Result<clock::Bounds> bounds = Clock.Bounds(Now());
      if (!bounds.ok()) return errLockSubmitted();
      facts.now = bounds->Latest;
    } else {
      facts.now = Now().StripMonotonic();
    }
    facts.local_now = Now();
    {
      std::lock_guard lock(mu_);
      facts.presence = presence_;
      facts.presence_at = presence_at_;
      facts.connected = connected_;
    }
    // Judging works on a copy, so the record keeps its state; the decision and the submission are
    // what this commit is for.
    Capsule copy = state;
    base::Result<SessionDecision> judged = Daemon.judgeState(held, copy, facts, Tick{}, false);
    if (!judged.ok()) return judged.error();
    final_decision = std::move(judged).value();
    Daemon.lockOverride(held, final_decision, facts, facts.local_now);
    if (final_decision.lock) {
      attempted = true;
      // Bounds the native call, which runs while the Daemon's lock and the commit are held.
      auto [bounded, cancel] = base::WithTimeout(ctx, lockBound, clock_);
      submitted = (*submit)(bounded);
      if (submitted && base::Is(bounded.Err(), base::DeadlineExceeded())) {
        // Replaces the platform's own error with a fixed code when the bound had run out, so a
        // timeout can be recognised later.
        submitted = failure::Code("native_lock_timeout").error();
      }
    }
    return errLockSubmitted();
  });
  if (base::Is(err, errLockSubmitted())) {
    // A submission is noted under the decision's key when it was made and did not fail. A failed
    // one is left to the caller, which records it through lockFailedAt.
    if (attempted && !submitted) Daemon.lockSubmitted(held, final_decision.key);
    return {attempted, std::move(final_decision), submitted};
  }
  return {false, std::move(final_decision), err};
}

// ---- The step.

struct Runtime::StepState {
  // Kept to the end of the step, where it is compared with the record of that moment to see
  // whether the controller must be woken.
  std::shared_ptr<const Capsule> opening;  // the record as the step began
  core::SessionFacts facts;
  bool checked = false;
  bool changed = false;
  SessionDecision decision;
  base::Error session_err;
  std::string native_code;
  // Set by a step that ended with the desired revision applied and no enforcement code.
  // protection_snapshot is set with it and is read when this has a value.
  std::optional<wire::Instant> protection_off;
  std::shared_ptr<const Capsule> protection_snapshot;

  void reportNative(const base::Error& err) {
    // The first failure of a step is kept, as later ones may just follow from it.
    if (native_code.empty()) native_code = localNativeFailureCode(err);
  }
};

// May run inside the native reconcile or after it. The checked flag keeps Step from doing it
// twice.
void Runtime::sessionCheck(const base::Context& ctx, StepState& step) {
  Reconciled r = reconcileSession(ctx);
  step.decision = std::move(r.decision);
  step.changed = r.changed;
  step.session_err = std::move(r.err);
  if (base::Is(step.session_err, errSessionEffectUnverified())) step.reportNative(step.session_err);
  step.checked = true;
}

// Takes one observation, publishes what the other threads read, and meters the interval when the
// account is confirmed. A missing sample is no error: it makes presence unknown and use false.
Runtime::Sampled Runtime::sample(const base::Context& ctx) {
  Sampled out;
  std::optional<Observation> sample;
  if (!PackageRecoveryRequired(Platform)) {
    if (base::Result<Observation> taken = Platform.Sample(ctx); taken.ok()) sample = std::move(taken).value();
  }
  const Presence presence = derivePresence(sample);
  const bool front = deriveFront(sample, presence);
  const base::Time now = Now();
  out.presence = presence;
  out.front = front;
  out.now = now;
  if (!sample) {
    std::lock_guard lock(mu_);
    front_ = front;
    in_use_ = false;
    presence_ = Presence::kUnknown;
    // The time is reset with the presence, so an old reading cannot pass for a current one.
    presence_at_ = base::Time();
    locked_ = false;
    observation_at_ = now;
    observation_known_ = false;
    return out;
  }
  const bool in_use = inUseOf(*sample);
  {
    std::lock_guard lock(mu_);
    front_ = front;
    presence_ = presence;
    // Prefers the moment the platform took its reading and uses the current time when none was
    // given.
    presence_at_ = sample->read_at.IsZero() ? now : sample->read_at;
    locked_ = onConsole(*sample) && !sample->unlocked;
    in_use_ = in_use;
    observation_at_ = now;
    observation_known_ = sample->known;
  }
  const std::shared_ptr<const Capsule> current = Repository.Current();
  const Capsule& snapshot = *current;
  base::Result<IdentityFact> fact = Platform.Inspect(ctx, snapshot.selected_login);
  // Stricter than SessionFacts: no grace applies here, so time is counted when this very lookup
  // confirms the paired standard account.
  const bool verified = fact.ok() && fact->available && fact->protection == kProtectionStandard &&
                        sameIdentity(fact->native, snapshot.selected_identity.text);
  base::Result<clock::Bounds> bounds = Clock.Bounds(now);
  // An interval needs a start and an end after it. In the regression state nothing is metered.
  if (verified && snapshot.desired_state && snapshot.recovery_code != kAgentStateRegression &&
      !sample->start.IsZero() && sample->end.After(sample->start) && sample->known) {
    // Empty bounds go along with a false flag, so the interval is still handed over when the clock
    // has no trusted time.
    const clock::Bounds read = bounds.ok() ? *bounds : clock::Bounds{};
    // A sample once taken is not taken again: a stop arriving now must not lose its interval.
    out.err = meter_.meterObservation(base::WithoutCancel(ctx), Repository, snapshot, *sample, read, bounds.ok(), now,
                                      in_use);
  }
  return out;
}

// One pass of the engine, in numbered phases. Early errors return without a decision; from phase 7
// on endOfStep runs whatever the outcome and may add its own error.
Runtime::Stepped Runtime::Step(const base::Context& ctx) {
  StepState step;
  step.opening = Repository.Current();

  // A full journal must not keep the session from being decided: the four queue-keeping phases
  // note it and the step goes on, returning it at the end.
  base::Error tolerated;
  base::Error queue_tolerated;  // of the lease and usage phases alone
  // Returns an empty error for a full journal, after noting it, and passes other errors through
  // for the caller to return.
  auto tolerate = [&](base::Error err, bool queue_phase) -> base::Error {
    if (!err) return {};
    if (!base::Is(err, ErrJournalFull())) return err;
    tolerated = err;
    if (queue_phase) queue_tolerated = err;
    return {};
  };

  // 1-4: the usage sample, presence and metering.
  const Sampled sampled = sample(ctx);
  if (base::Error err = tolerate(sampled.err, false)) return {{}, err};
  const Presence presence = sampled.presence;
  const bool front = sampled.front;
  const base::Time now = sampled.now;

  // 5: the facts of this moment.
  base::Result<core::SessionFacts> gathered = SessionFacts(ctx);
  if (!gathered.ok()) return {{}, gathered.error()};
  step.facts = std::move(gathered).value();
  const core::SessionFacts& facts = step.facts;

  // 6: queues, presence and leases on trusted time.
  if (facts.trusted && Repository.Current()->recovery_code != kAgentStateRegression) {
    const base::Time& instant = facts.now;
    if (base::Error err =
            tolerate(QuiesceAssignment(ctx, Repository, instant, closeUnlistedLeaseSpending), false)) {
      return {{}, err};
    }
    if (base::Error err = Repository.Commit(ctx, [&](Capsule& s) -> base::Error {
          // Someone who ran out of credit may be away because of it, so in that case the back-off
          // stays. Otherwise absence clears it, and the next request need not wait.
          const bool stranded = s.session.no_credit >= kStrandedAfter || !s.session.exhausted.empty();
          if (presence == Presence::kAbsent && !stranded) {
            s.lease_retry_at = base::Time();
            s.lease_backoff = nanoseconds{0};
          }
          // Shares the commit with the back-off change, so both are stored or neither is.
          return Retain(s, instant);
        })) {
      return {{}, err};
    }
    if (base::Error err = tolerate(MaintainLease(ctx, Repository, instant, facts.connected, front), true)) {
      return {{}, err};
    }
    // Due on the first pass and then at most once a minute, unless the assignment has been
    // quiesced.
    if (Repository.Current()->desired_state && (last_report_.IsZero() || now.Sub(last_report_) >= kUsageReportEvery) &&
        !Repository.Current()->assignment_quiesced) {
      base::Error err = QueueUsage(ctx, Repository, instant);
      // Moves on success alone, so a report refused by a full journal is tried again on the next
      // step and not a minute later.
      if (!err) last_report_ = now;
      if (base::Error fatal = tolerate(err, true)) return {{}, fatal};
    }
  }

  // 7-10: the session decision and native enforcement, with the end-of-step actions on every way out.
  struct EndOfStep {
    Runtime* runtime;
    const base::Context& ctx;
    StepState& step;
    ~EndOfStep() { runtime->endOfStep(ctx, step); }
  };
  base::Error end_err;
  SessionDecision result;
  {
    // Declared first in the block, so its destructor runs last, after session_err is set and
    // before the return statement below reads it.
    const EndOfStep end{this, ctx, step};
    const std::shared_ptr<const Capsule> current = Repository.Current();
    const Capsule& snapshot = *current;
    if (!facts.package_recovery && snapshot.desired_state && snapshot.recovery_code != kAgentStateRegression) {
      // Called back during the native reconcile. The session is decided first, and the plan is
      // verified with the platform when the decision is steady, known and of the plan's own
      // revision.
      const PlanVerifier verify = [&](const base::Context& c, const NativePlan& plan) -> base::Error {
        sessionCheck(c, step);
        if (step.session_err) return step.session_err;
        if (step.changed || step.decision.revision != plan.desired.revision || step.decision.status.state == "unknown") {
          return failure::Code("session_decision_unverified").error();
        }
        base::Error verified = Platform.Verify(c, plan);
        step.reportNative(verified);
        return verified;
      };
      // Without a trusted clock the zero time is passed in place of an unproven one.
      base::Error err = reconcileAt(ctx, Repository, Platform, facts.clock_trusted ? facts.now : base::Time(), verify,
                                    [&](const base::Error& e) { step.reportNative(e); });
      if (err && !nativeTolerated(err)) {
        step.protection_off.reset();
        end_err = err;
      }
    }
    if (!end_err) {
      // The reconcile may have been skipped or may have ended before its verify callback, and the
      // session must be decided in those cases too.
      if (!step.checked) sessionCheck(ctx, step);
      if (base::Is(step.session_err, errSessionEffectUnverified())) {
        // Withdraws the earlier verification and stores the code. end_err is then the commit's
        // result, so an effect that did not take hold is recorded and does not by itself end the
        // engine.
        end_err = Repository.Commit(ctx, [](Capsule& s) {
          s.native_verified_at = base::Time();
          s.enforcement_code = wire::NativeCode("native_denial_unverified");
          return base::Error();
        });
        // The unconfirmed decision is still returned to the caller.
        result = step.decision;
      } else if (step.session_err || step.changed || step.decision.package_recovery) {
        end_err = step.session_err;
        result = step.decision;
      } else {
        // Read again because the phases above may have committed. The shared pointer keeps this
        // version alive for endOfStep.
        const std::shared_ptr<const Capsule> held_last = Repository.Current();
        const Capsule& last = *held_last;
        if (last.recovery_code == kAgentStateRegression) {
          // In the regression state a full journal met while sampling is left out; one from the
          // lease and usage phases is returned.
          end_err = queue_tolerated;
        } else {
          const base::Time wall = Now();
          if (Platform.AsWebsiteEnforcement() != nullptr) {
            // Websites follow the policy in effect at this moment, and without one they are left
            // alone.
            if (Shared<wire::DesiredState> policy = EffectivePolicy(last, wall)) ReconcileWebsites(Platform, ctx, *policy);
          }
          if (Platform.AsApplicationEnforcement() != nullptr) ReconcileApplications(Platform, ctx);
          // An end of protection counts when the desired revision is the one applied and no
          // enforcement code stands against it.
          if (last.desired_state && last.applied_revision == last.desired_state->revision && !last.enforcement_code &&
              step.decision.status.protection_off_until) {
            step.protection_off = step.decision.status.protection_off_until;
            step.protection_snapshot = held_last;
          }
          end_err = tolerated;
        }
        result = step.decision;
      }
    }
    step.session_err = end_err;  // the end-of-step actions join their own failures to it
  }
  // A failed native reconcile ends the step without a decision.
  return {std::move(result), step.session_err};
}

void Runtime::endOfStep(const base::Context& ctx, StepState& step) {
  // A step cut short proves nothing about the platform, so the last diagnosis stays. A completed
  // one replaces it, and an empty code clears it.
  if (!ctx.Done()) {
    const base::Time now = Now();
    std::lock_guard lock(mu_);
    native_diagnosis_at_ = now;
    native_diagnosis_ = step.native_code;
  }

  // Also entered when the step began with usage on record but found no end of protection; the
  // record is then updated with an empty until.
  if (step.checked && (step.protection_off || !step.opening->session.protection_usage.empty())) {
    const base::Time now = Now();
    base::Time trusted;
    std::optional<base::Time> until;
    if (step.protection_off) {
      until = parse(*step.protection_off);
      core::SessionFacts facts;
      facts.local_now = now;
      protectionFacts(*step.protection_snapshot, facts, BootClock, Clock);
      trusted = facts.protection_time;
      // Without a trusted protection time, one is estimated from the stored anchor.
      if (trusted.IsZero()) trusted = estimate(step.protection_snapshot->session.protection_anchor, *until, facts);
    }
    base::Error err = Repository.Commit(ctx, [&](Capsule& s) {
      markProtectionUse(s.session, now.StripMonotonic(), trusted, until);
      return base::Error();
    });
    // Joined and not replaced, so the step's own error can still be found in the result.
    if (err) step.session_err = step.session_err ? base::Join({step.session_err, err}) : err;
  }

  // Compares the whole step, so changes from several phases lead to one wake-up here.
  if (hintDue(*step.opening, *Repository.Current())) Wake();
}

// ---- The engine loop.

base::Error Runtime::removal(const base::Context& ctx, const base::Error& err) {
  // Passes other errors back unchanged. When the controller reports the enrolment as removed, that
  // is stored before the matching error is returned.
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  if (failure == nullptr || !failure->enrollmentRemoved()) return err;
  // Runs even when the context is already cancelled, so a stop at this moment does not lose the
  // removal.
  base::Error stored = Repository.Commit(base::WithoutCancel(ctx), [](Capsule& s) {
    s.recovery_code = "enrollment_removed";
    s.enrollment_removed = true;
    s.holds.clear();
    return base::Error();
  });
  // A removal that could not be stored is reported as the storage error.
  return stored ? stored : ErrEnrollmentRemoved();
}

// Two outcomes cannot be cured by trying again: the enrolment is gone, or the computer must be
// paired anew.
bool Runtime::endsEngine(const base::Error& err) {
  if (base::Is(err, ErrEnrollmentRemoved())) return true;
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  return failure != nullptr && (failure->enrollmentRemoved() || failure->requiresReplacementPairing());
}

base::Error Runtime::Run(const base::Context& ctx) {
  // Shared through a pointer, as the controller thread and the timer callbacks hold it too; a
  // callback that comes late then still finds a live mutex.
  struct Wakes {
    std::mutex mu;
    std::condition_variable_any cv;
    bool tick = false;
    bool restart = false;
    // An empty optional means that the task is still running. A value holding an empty error means
    // that it ended without one.
    std::optional<base::Error> controller;
  };
  auto wakes = std::make_shared<Wakes>();
  auto [controller_ctx, cancel_controller] = base::WithCancel(ctx);
  std::jthread controller;
  nanoseconds controller_started{0};
  auto start_controller = [&, c = controller_ctx] {
    // Kept to measure how long this attempt lasts, which decides whether the back-off starts over.
    controller_started = clock_.Monotonic();
    controller = std::jthread([this, wakes, c] {
      base::Error err = Controller ? Controller(c) : base::Error();
      {
        std::lock_guard lock(wakes->mu);
        wakes->controller = std::move(err);
      }
      wakes->cv.notify_all();
    });
  };
  start_controller();
  // On the machine's clock this thread times its own ticks with the wait below, so nothing else
  // wakes for them; any other clock drives them through its timers.
  const bool own_ticks = clock_.WaitsOnOwnThread();
  const nanoseconds tick_start = clock_.Monotonic();
  nanoseconds next_tick = tick_start + kTickEvery;
  auto ticker = std::make_shared<Ticker>(clock_, [wakes] {
    {
      std::lock_guard lock(wakes->mu);
      wakes->tick = true;
    }
    wakes->cv.notify_all();
  });
  if (!own_ticks) ticker->Start();
  std::unique_ptr<base::Timer> restart_timer;

  struct Exit {
    Runtime* runtime;
    Ticker& ticker;
    std::unique_ptr<base::Timer>& restart_timer;
    base::CancelFunc& cancel;
    std::jthread& controller;
    // Order matters: the timers stop, then cancel lets the controller task finish, then it is
    // joined, and the transports it uses are closed last. Joining before cancelling could wait for
    // ever.
    ~Exit() {
      ticker.Stop();
      if (restart_timer) restart_timer->Stop();
      cancel();
      if (controller.joinable()) controller.join();
      runtime->transports_.close();
    }
  } exit{this, *ticker, restart_timer, cancel_controller, controller};

  bool controller_running = true;
  int restarts = 0;
  for (;;) {
    std::unique_lock lock(wakes->mu);
    // A finished controller counts while controller_running is set, so one result is handled once.
    const auto woken = [&] { return wakes->tick || wakes->restart || (controller_running && wakes->controller); };
    if (own_ticks) {
      // The same schedule as the Ticker's: whole seconds from the start, and the seconds that
      // passed while a step ran make one tick.
      while (!woken() && !ctx.StopToken().stop_requested()) {
        const nanoseconds now = clock_.Monotonic();
        if (now >= next_tick) {
          // Several missed seconds set one flag, so a long step is followed by a single tick and
          // not by a burst.
          wakes->tick = true;
          next_tick = tick_start + kTickEvery * ((now - tick_start) / kTickEvery + 1);
          break;
        }
        // Returns at the next tick, on a wake-up or when a stop is requested, whichever comes
        // first; the loop then looks again at which it was.
        wakes->cv.wait_for(lock, ctx.StopToken(), next_tick - now, woken);
      }
    } else {
      wakes->cv.wait(lock, ctx.StopToken(), woken);
    }
    // Tested before the other reasons for waking, so a stop is not delayed by a restart or another
    // step.
    if (ctx.Done()) {
      // Released first, because metering may take up to two seconds and the callbacks need this
      // mutex.
      lock.unlock();
      meterStop(ctx);
      return ctx.Err();
    }
    if (wakes->restart) {
      wakes->restart = false;
      lock.unlock();
      // Started without the mutex held; the new thread takes it when it has a result.
      start_controller();
      controller_running = true;
      continue;
    }
    if (controller_running && wakes->controller) {
      controller_running = false;
      const base::Error err = *wakes->controller;
      // Cleared so that a restarted task can report its own result.
      wakes->controller.reset();
      lock.unlock();
      const std::shared_ptr<const Capsule> current = Repository.Current();
      const Capsule& snapshot = *current;
      const HTTPFailure* failure = base::As<HTTPFailure>(err);
      if (failure != nullptr && !failure->enrollmentRemoved() && !snapshot.enrollment_removed &&
          !snapshot.recovery_code.empty() && !RequiresReplacementPairing(snapshot.recovery_code)) {
        continue;  // the engine keeps deciding without a controller until the local code is settled
      }
      if (snapshot.enrollment_removed || endsEngine(err)) return removal(ctx, err);
      // Nothing else the controller side meets may stop enforcement: the steps go on and the
      // controller task starts again after the loops' back-off.
      if (controller.joinable()) controller.join();
      // A task that ran long enough counts as healthy, so its end is treated as a first failure.
      if (clock_.Monotonic() - controller_started >= kControllerSteady) restarts = 0;
      // Passes the count before raising it, so the first restart uses 0.
      const nanoseconds delay = controllerBackoff(restarts++);
      if (Daemon.logger) {
        Daemon.logger->Warn("Controller task ended; restarting it", "agent.controller_restart",
                            {logfmt::Err(err), {"delay", delay}});
      }
      // A timer and not a sleep, so the steps go on each second during the delay. The callback
      // sets a flag, and the loop does the restart.
      restart_timer = clock_.AfterFunc(delay, [wakes] {
        {
          std::lock_guard relock(wakes->mu);
          wakes->restart = true;
        }
        wakes->cv.notify_all();
      });
      continue;
    }
    // Cleared before the step, so a tick that falls due during it is kept for the next round.
    wakes->tick = false;
    lock.unlock();
    // One pass for the storage upkeep, the step and the push: what they ask only to learn whether
    // a file changed is looked at once a second and the answer shared (base/pass.h).
    std::optional<base::Pass> pass(std::in_place);
    StorageKeeper* keeper = Repository.AsStorageKeeper();
    // The result is dropped here, since the failure is read through StorageFailure after the step
    // and logged there.
    if (keeper != nullptr) (void)keeper->Maintain(ctx);
    const Stepped stepped = Step(ctx);
    if (ctx.Done()) {
      meterStop(ctx);
      return ctx.Err();
    }
    // The connected agents' status rides the step: one wake-up a second for both.
    Daemon.PushSessions(Now());
    // Ends the sharing before the loop waits again, so the next round looks at the files afresh.
    pass.reset();
    if (keeper != nullptr) storageNotice(keeper->StorageFailure());
    // A full journal is expected to pass and the loop goes on. Other errors are logged and end the
    // engine.
    if (stepped.err && !base::Is(stepped.err, ErrJournalFull())) {
      if (Daemon.logger) Daemon.logger->Error("Engine step failed", "engine.step_failed", {logfmt::Err(stepped.err)});
      return stepped.err;
    }
  }
}

void Runtime::storageNotice(const base::Error& err) {
  // Each write goes to a temporary file of a new name, so a failure is told by its call and its
  // errno, not by its text.
  std::string text;
  // A failed call named "rename" with errno 28 becomes "rename 28". Other errors use their
  // message, and success leaves the text empty.
  if (const base::SystemError* system = base::As<base::SystemError>(err)) {
    text = system->op() + " " + std::to_string(system->errnum());
  } else if (err) {
    text = err.Message();
  }
  // Called after each step, so an unchanged condition must stay quiet: a lasting failure is logged
  // once, and so is the recovery.
  if (text == storage_logged_) return;
  if (Daemon.logger) {
    if (err) {
      Daemon.logger->Error("Could not store the state; enforcement goes on from memory", "engine.storage_failed",
                           {logfmt::Err(err)});
    } else {
      Daemon.logger->Info("Stored the state again", "engine.storage_recovered");
    }
  }
  storage_logged_ = text;
}

void Runtime::meterStop(const base::Context& ctx) {
  // What was used since the last tick is counted up to the stop; a shutdown has its own limit,
  // so this one is short.
  auto [stop_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kStopMetering, clock_);
  const Sampled sampled = sample(stop_ctx);
  // A failure is logged and not returned, so Run still ends with the reason for the stop.
  if (sampled.err && Daemon.logger) {
    Daemon.logger->Warn("Could not count the last use before stopping", "engine.stop_metering_failed",
                        {logfmt::Err(sampled.err)});
  }
  cancel();
}

}  // namespace tavmin::core
