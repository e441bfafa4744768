#pragma once
// The runtime: the daemon's engine object. It owns the links to the repository and the platform,
// the trusted clock, the decision engine, the cached controller transport and the one-slot wake of
// the sync loop, and the short-lived facts the engine learns every second (presence, screen lock,
// connection, identity and native diagnosis). Run ticks Step once a second beside the controller
// task; Step samples and meters usage, keeps the lease and usage queues moving, drives the native
// plan and the session decision, then websites and applications.
//
// Locks, outermost first: the decision engine's lock, then identityMu_ (the identity part of
// SessionFacts), then the repository's. mu_ guards the facts below it and is a leaf: nothing is
// called while it is held.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "clock/clock.h"
#include "core/engine/daemon.h"
#include "core/engine/doctor.h"
#include "core/engine/interfaces.h"
#include "core/engine/metering.h"
#include "core/engine/protection.h"
#include "core/sync/events.h"
#include "core/sync/retry_after.h"
#include "core/sync/transport.h"
#include "wire/sync_request.h"

namespace tavmin::core {

// "enrollment_removed": the controller removed this enrollment; the engine stops for good.
const base::Error& ErrEnrollmentRemoved();

// The trusted clock's settings of the runtime.
clock::Config RuntimeClockConfig();

class Runtime final : public FactSource, public EventTransport {
 public:
  // The controller task: runs until its context ends or the controller ends the engine.
  using ControllerTask = std::function<base::Error(const base::Context&)>;

  // clock is the runtime's time source for every reading, wait and timer; it must outlive the
  // runtime, as must repository and platform. boot is the run identifier (NewRuntime makes one).
  Runtime(core::Repository& repository, core::Platform& platform, base::Clock& clock, std::string boot);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- Set by the constructor; the host may replace them before Run.
  core::Repository& Repository;
  core::Platform& Platform;
  std::function<base::Time()> Now;                // the wall clock with its monotonic reading
  core::BootClock BootClock;                      // boot identifier and continuous time since boot
  // The controller transport for a record: the transport cache's client of its credential.
  std::function<base::Result<std::shared_ptr<ControllerTransport>>(const Capsule&)> NewTransport;
  clock::Clock Clock;                             // the trusted clock
  core::Daemon Daemon;                            // the session decision engine
  base::Signal Hints;                             // wakes the sync loop; never blocks
  std::function<void()> UpdateRequired;           // called when the controller demands a newer client
  // The controller task Run starts beside the tick; by default one that waits for its context.
  ControllerTask Controller;

  // Wakes the sync loop; a second wake while one is queued is dropped.
  void Wake() { Hints.Notify(); }

  // The engine loop: a one-second tick of Step beside the controller task, until ctx ends, a step
  // fails with an error other than "journal full", or the controller task ends the engine (the
  // enrollment's removal or revocation). Any other end of the controller task is logged and the
  // task starts again after the loops' back-off.
  base::Error Run(const base::Context& ctx);

  struct Stepped {
    SessionDecision decision;  // the decision made in this step; zero when the step ended before it
    base::Error err;
  };
  // One local step.
  Stepped Step(const base::Context& ctx);

  // FactSource: the facts of this moment. Fails only when the identity commit fails.
  base::Result<core::SessionFacts> SessionFacts(const base::Context& ctx) override;

  // The end of the protection pause in force, in the policy's zone (the computer's own when that
  // zone cannot be loaded); zero when none.
  base::Time ProtectionOffDeadline();

  // A copy of the facts the doctor's evidence is made of, taken now.
  EvidenceFacts Evidence();
  core::LocalEvidence LocalEvidence() { return EvidenceOf(Evidence()); }

  // When the runtime was built and its run identifier (a version 4 UUID).
  const base::Time& started() const { return started_; }
  const std::string& boot() const { return boot_; }

  // ---- The sync cycle (sync.cpp).

  // One exchange with the controller; success when it accepted the request under the enrolled
  // epoch. Every failing exit marks the runtime disconnected and, unless the controller refused
  // with an HTTPFailure, drops the cached client so the next attempt starts on fresh connections.
  base::Error SyncOnce(const base::Context& ctx);
  // What the controller should learn now, before journalling.
  base::Result<wire::SyncRequest> Produce(const base::Context& ctx);
  // Stores what a controller refusal means (the sync rejection, a terminal recovery code, or
  // nothing while transient refusals are tolerated); only a commit error is returned.
  base::Error recordRejection(const base::Context& ctx, const base::Error& err);
  // disconnect, then recordRejection; err itself unless the commit failed.
  base::Error recordSyncRejection(const base::Context& ctx, const base::Error& err);
  // Feeds the trusted clock with the server time of an accepted answer and checks the clock after
  // an untrusted decision.
  base::Error observeSyncClock(const base::Context& ctx, std::string_view server_time, const base::Time& sent,
                               const base::Time& received, const std::string& boot, nanoseconds age);

  // ---- Pacing of the controller loops (loops.cpp).

  // Uniform in [0, ceiling); 0 below 2 ns.
  nanoseconds jitter(nanoseconds ceiling);
  // Makes the jitter source repeatable (tests and benchmarks).
  void SeedJitter(uint64_t seed);
  // The randomised exponential back-off of the loops after the given number of consecutive
  // failures: uniform below 2^min(failures, 9) s, at most 300 s.
  nanoseconds controllerBackoff(int failures);
  // Waits d on the runtime's clock; the context's error when it ends first.
  base::Error wait(const base::Context& ctx, nanoseconds d);
  // The wait a Retry-After value asks for, from the trusted clock's earliest bound when it has one
  // (without one only a number of seconds is understood), a date held to one year. A value that
  // cannot be judged is logged and its error returned; the loops then keep their own back-off.
  base::Result<nanoseconds> RetryWait(std::string_view value) override;
  // The sync loop: SyncOnce at a steady cadence of 48 to 72 s, at once on a hint, after a failure
  // a randomised exponential retry never later than the cadence unless Retry-After asks for more,
  // and the earliest next attempt persisted as retry_at, which no hint shortens. In the probe
  // states ("agent_state_regression", "native_release_unverified") it runs Probe instead.
  base::Error network(const base::Context& ctx);
  // The removal probe of the local recovery states: success when the controller still accepts
  // the stream request of this enrollment. pollRemoval by default.
  std::function<base::Error(const base::Context&, const Capsule&)> Probe;
  base::Error pollRemoval(const base::Context& ctx, const Capsule& state);

  // Opens one event stream for the record on a dedicated connection: ready once the controller
  // accepted it, activity for every line, hint for every event. By default the transport cache's
  // client of the record's credential.
  using EventOpener = std::function<base::Error(const base::Context&, const Capsule&, std::string_view epoch,
                                                const std::function<void()>& ready,
                                                const std::function<void()>& activity,
                                                const std::function<void(const wire::AgentEvent&)>& hint)>;
  EventOpener OpenEvents;
  // EventTransport: the runtime's stream for RunEvents. It closes eventsReady once its first
  // attempt connected or ended, and drops the cached client after a transport failure.
  base::Error Events(const base::Context& ctx, std::string_view epoch,
                     const std::function<void(const wire::AgentEvent&)>& hint) override;

  // The controller task: the event stream and the sync loop side by side, or the sync loop alone
  // while a replacement-pairing code is stored; a revocation met on the way is stored and the loop
  // goes on alone.
  base::Error runController(const base::Context& ctx);
  base::Error runControllerWithEvents(const base::Context& ctx);

  // Whether an end of the controller task ends the engine: the enrollment's removal or revocation.
  static bool endsEngine(const base::Error& err);
  // Stores the controller's removal of this enrollment when err holds a 403 "enrollment_removed"
  // and returns ErrEnrollmentRemoved (or the commit's error); any other err is returned unchanged.
  base::Error removal(const base::Context& ctx, const base::Error& err);

  // The sync cycle's reads and writes of the connection facts.
  bool present();
  // The managed user was at the computer with input in the last 300 s at the last sample.
  bool inUse();
  void disconnect();
  void setConnected(bool connected);
  base::Time unavailableSince();
  void setUnavailableSince(const base::Time& at);
  void noteEventActivity();
  // The transport cache of this runtime.
  transportCache& transports() { return transports_; }

  // ---- Steps of the engine, reachable for tests.

  struct Reconciled {
    SessionDecision decision;
    bool changed = false;
    base::Error err;
  };
  // One decision tick with its native effect, and the screen lock it asks for.
  Reconciled reconcileSession(const base::Context& ctx);

  struct Locked {
    bool attempted = false;
    SessionDecision decision;
    base::Error err;
  };
  // The screen lock, re-checked inside a commit under the decision lock.
  Locked lock(const base::Context& ctx);

 private:
  struct StepState;
  struct Sampled {
    Presence presence = Presence::kUnknown;
    bool front = false;
    base::Time now;
    base::Error err;  // metering's
  };
  // Steps 1-4: the usage sample, presence and metering.
  Sampled sample(const base::Context& ctx);
  // The last part of a second before an orderly stop, sampled and metered.
  void meterStop(const base::Context& ctx);
  // Logs the repository's storage failure once per distinct error, and its end once.
  void storageNotice(const base::Error& err);
  void sessionCheck(const base::Context& ctx, StepState& step);
  void endOfStep(const base::Context& ctx, StepState& step);
  base::Error syncOnce(const base::Context& ctx);
  // Logs a failed cycle the first time its text is met since the last successful one.
  void noteSyncOutcome(const base::Context& ctx, const base::Error& err);
  // Logs the first refused clock sample of an episode and the episode's end.
  void noteClockSample(std::string_view server_time, const base::Result<clock::Bounds>& before,
                       const base::Error& refused);
  void closeEventsReady();
  base::Error waitEventsReady(const base::Context& ctx);

  base::Clock& clock_;
  transportCache transports_;
  Meter meter_;
  std::mutex events_mu_;  // a leaf
  std::condition_variable_any events_cv_;
  bool events_ready_ = false;  // closed once, never reopened
  std::mutex random_mu_;  // a leaf
  std::mt19937_64 random_;
  const base::Time started_;
  const std::string boot_;
  base::Time last_report_;  // engine task only
  std::string storage_logged_;  // engine task only: the storage failure last logged

  std::mutex identity_mu_;  // before mu_
  base::Time identity_verified_at_;
  std::string identity_login_;
  std::string identity_native_;

  std::mutex mu_;  // a leaf
  bool connected_ = false;
  base::Time unavailable_since_;
  base::Time observation_at_;
  bool observation_known_ = false;
  base::Time event_activity_at_;
  base::Time native_diagnosis_at_;
  std::string native_diagnosis_;
  bool in_use_ = false;
  Presence presence_ = Presence::kUnknown;
  base::Time presence_at_;
  bool locked_ = false;
  bool front_ = false;
  base::Time identity_diagnosis_at_;
  std::string identity_diagnosis_;
  std::set<std::string, std::less<>> sync_failures_;  // texts logged since the last successful cycle
  bool clock_refused_ = false;  // the controller's latest time sample was refused
};

// The runtime with the real parts wired: the trusted clock with the runtime's settings, the boot
// clock, the transport cache and the decision engine with Wake as its wake hook and the time
// request queue. The error is always none.
base::Result<std::unique_ptr<Runtime>> NewRuntime(core::Repository& repository, core::Platform& platform,
                                                  base::Clock& clock = base::SystemClock());

// The time of one step's last input that still counts as use.
inline constexpr nanoseconds kInUseWindow = std::chrono::seconds(300);
// How long a lookup failure keeps the last confirmed identity valid.
inline constexpr nanoseconds kIdentityGrace = std::chrono::seconds(5);
// The furthest ahead of now any rule stores retry_at: the longest Retry-After the loops honour
// (one year) beyond the longest back-off and its jitter. An instant further ahead was stored
// while the wall clock was wrong; it is due at once.
inline constexpr nanoseconds kLongestRetryHold = std::chrono::seconds(kMaxRetryAfterSeconds + 300 + 24);
// How long a controller task must have run for its next restart to start the back-off afresh.
inline constexpr nanoseconds kControllerSteady = std::chrono::seconds(60);
// The bound of one screen-lock submission.
inline constexpr nanoseconds lockBound = std::chrono::seconds(3);

}  // namespace tavmin::core
