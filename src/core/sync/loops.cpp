#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/memory.h"
#include "core/sync/events.h"
#include "core/sync/retry_after.h"
#include "core/sync/runtime.h"
#include "core/sync/sync.h"

namespace tavmin::core {

namespace {

using std::chrono::seconds;

constexpr nanoseconds kCadence = seconds(48);
constexpr nanoseconds kCadenceJitter = seconds(24);
constexpr nanoseconds kBackoffCap = seconds(300);

bool probeCode(std::string_view code) {
  return code == "agent_state_regression" || code == "native_release_unverified";
}

nanoseconds backoffCeiling(int attempt) {
  return std::min<nanoseconds>(seconds(int64_t{1} << std::min(attempt, 9)), kBackoffCap);
}

}  // namespace

nanoseconds Runtime::jitter(nanoseconds ceiling) {
  if (ceiling < nanoseconds(2)) return nanoseconds(0);
  std::uniform_int_distribution<int64_t> uniform(0, ceiling.count() - 1);
  std::lock_guard lock(random_mu_);
  return nanoseconds(uniform(random_));
}

void Runtime::SeedJitter(uint64_t seed) {
  std::lock_guard lock(random_mu_);
  random_.seed(seed);
}

nanoseconds Runtime::controllerBackoff(int failures) { return jitter(backoffCeiling(failures)); }

base::Error Runtime::wait(const base::Context& ctx, nanoseconds d) { return clock_.Sleep(ctx, d); }

base::Result<nanoseconds> Runtime::RetryWait(std::string_view value) {
  const base::Time now = Now();
  base::Result<clock::Bounds> bounds = Clock.Bounds(now);
  base::Result<nanoseconds> asked = retryWait(value, bounds.ok() ? bounds->Earliest : base::Time());
  // A date is held to the longest wait a number may ask for, so that every stored retry_at
  // stays within what the loops can tell from a wall clock that was wrong when it was stored.
  if (asked.ok()) return std::min<nanoseconds>(*asked, seconds(kMaxRetryAfterSeconds));
  if (Daemon.logger) {
    // A date cannot be judged without trusted time; the caller's own back-off applies instead.
    Daemon.logger->Warn("Controller's Retry-After not honoured; ordinary back-off applies", "agent.retry_after_unjudged",
                        {{"retry_after", std::string(value)}, {"trusted_time", bounds.ok()}, logfmt::Err(asked.error())});
  }
  return asked;
}

base::Error Runtime::network(const base::Context& ctx) {
  int attempt = 0;
  // The retry_at this loop stored last and when it falls due on the monotonic clock.
  base::Time stored_retry_at;
  nanoseconds stored_due{0};
  for (;;) {
    const std::shared_ptr<const Capsule> current = Repository.Current();
    const Capsule& state = *current;
    // retry_at is stored, so it is wall time; a restart keeps the backoff it records.
    const base::Time wall = Now().StripMonotonic();
    if (state.retry_at.After(wall)) {
      nanoseconds hold = state.retry_at.Sub(wall);
      if (!stored_retry_at.IsZero() && state.retry_at.Equal(stored_retry_at)) {
        // Set by this loop: its wait is judged on the monotonic clock, so a wall clock stepped
        // ahead while it was stored and back since holds nothing up.
        hold = std::clamp(stored_due - clock_.Monotonic(), nanoseconds(0), hold);
      } else if (hold > kLongestRetryHold) {
        // No rule sets an instant this far ahead: it was stored while the wall clock was wrong.
        hold = nanoseconds(0);
      }
      if (state.retry_at.Sub(wall) - hold > seconds(1)) {
        const base::Time kept = state.retry_at;
        const base::Time rewritten = hold > nanoseconds(0) ? wall.Add(hold) : base::Time();
        if (base::Error stored = Repository.Commit(ctx, [&](Capsule& s) {
              if (s.retry_at.Equal(kept)) s.retry_at = rewritten;
              return base::Error();
            })) {
          return stored;
        }
        stored_retry_at = rewritten;
        if (Daemon.logger) {
          Daemon.logger->Warn("Stored retry time lay beyond what the wall clock allows; rewritten", "agent.retry_at_rewritten",
                              {{"retry_at", kept}, {"now", wall}, {"rewritten", rewritten}});
        }
      }
      if (hold > nanoseconds(0)) {
        if (base::Error err = wait(ctx, hold)) return err;
      }
    }
    const bool probe = probeCode(state.recovery_code);
    base::Error err;
    if (probe) {
      err = Probe ? Probe(ctx, state) : ErrEventConnectionUnavailable();
    } else {
      err = SyncOnce(ctx);
    }
    // The exchange's buffers and TLS session are freed by now; their pages go back, so that a
    // round's peak does not stay resident until the next.
    base::ReleaseFreeMemory();
    if (base::Is(err, ErrEnrollmentRemoved())) return err;
    nanoseconds delay = kCadence + jitter(kCadenceJitter);
    if (ctx.Done()) return ctx.Err();
    if (!err && !probe) {
      attempt = 0;
    } else {
      if (err && !probe) {
        const nanoseconds backoff = jitter(backoffCeiling(attempt));
        ++attempt;
        delay = std::min(delay, backoff);
      }
      if (const HTTPFailure* failure = base::As<HTTPFailure>(err)) {
        if (failure->enrollmentRemoved()) return err;
        if (!RequiresReplacementPairing(state.recovery_code) && !failure->Transient() &&
            RequiresReplacementPairing(failure->Code)) {
          return err;  // the controller task changes its arrangement
        }
        // A Retry-After that cannot be judged sets no floor: the back-off above stands.
        if (base::Result<nanoseconds> asked = RetryWait(failure->RetryAfter); asked.ok()) {
          delay = std::max(delay, *asked);
        }
      }
      const base::Time retry_at = Now().StripMonotonic().Add(delay);
      if (base::Error stored = Repository.Commit(ctx, [&](Capsule& s) {
            s.retry_at = retry_at;
            return base::Error();
          })) {
        return stored;
      }
      stored_retry_at = retry_at;
      stored_due = clock_.Monotonic() + delay;
    }
    // The delay, or a hint, whichever comes first.
    auto [paced, cancel] = base::WithTimeout(ctx, delay, clock_);
    (void)Hints.Wait(paced);
    if (ctx.Done()) return ctx.Err();
  }
}

void Runtime::closeEventsReady() {
  {
    std::lock_guard lock(events_mu_);
    events_ready_ = true;
  }
  events_cv_.notify_all();
}

base::Error Runtime::waitEventsReady(const base::Context& ctx) {
  std::unique_lock lock(events_mu_);
  if (!events_cv_.wait(lock, ctx.StopToken(), [this] { return events_ready_; })) return ctx.Err();
  return {};
}

base::Error Runtime::Events(const base::Context& ctx, std::string_view epoch,
                            const std::function<void(const wire::AgentEvent&)>& hint) {
  const Capsule state = Repository.Snapshot();
  base::Error err = OpenEvents ? OpenEvents(ctx, state, epoch, [this] { closeEventsReady(); },
                                            [this] { noteEventActivity(); }, hint)
                               : ErrEventConnectionUnavailable();
  if (!ctx.Done() && !base::Is(err, ErrEventStreamEnded()) && base::As<HTTPFailure>(err) == nullptr) {
    transports_.close();
  }
  closeEventsReady();  // the sync loop starts even when the stream never connected
  return err;
}

base::Error Runtime::pollRemoval(const base::Context& ctx, const Capsule& state) {
  // Named members, not a structured binding, as the callback below captures cancel.
  auto probing = base::WithCancel(ctx);
  const base::Context& probe = probing.first;
  const base::CancelFunc& cancel = probing.second;
  std::atomic<bool> ready = false;
  base::Error err = OpenEvents ? OpenEvents(probe, state, state.enrollment.controller_epoch,
                                            [&ready, &cancel] {
                                              ready = true;
                                              cancel();
                                            },
                                            {}, [](const wire::AgentEvent&) {})
                               : ErrEventConnectionUnavailable();
  cancel();
  return ready ? base::Error() : err;
}

base::Error Runtime::runControllerWithEvents(const base::Context& ctx) {
  auto [c, cancel] = base::WithCancel(ctx);
  struct Results {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<base::Error> stream;
    std::optional<base::Error> loop;
  };
  auto results = std::make_shared<Results>();
  const EventPacing pacing{[this] { return Now(); }, [this](nanoseconds ceiling) { return jitter(ceiling); },
                           [this](const base::Context& w, nanoseconds d) { return wait(w, d); }};
  std::jthread stream([this, c = c, results, pacing] {
    base::Error err = RunEvents(c, Repository, *this, Hints, pacing);
    {
      std::lock_guard lock(results->mu);
      results->stream = std::move(err);
    }
    results->cv.notify_all();
  });
  auto join = [&](std::optional<base::Error> Results::*slot) {
    std::unique_lock lock(results->mu);
    results->cv.wait(lock, [&] { return ((*results).*slot).has_value(); });
    return *((*results).*slot);
  };
  if (base::Error err = waitEventsReady(c)) {
    cancel();
    (void)join(&Results::stream);
    return c.Err();
  }
  std::jthread loop([this, c = c, results] {
    base::Error err = network(c);
    {
      std::lock_guard lock(results->mu);
      results->loop = std::move(err);
    }
    results->cv.notify_all();
  });
  bool stream_first = false;
  {
    std::unique_lock lock(results->mu);
    results->cv.wait(lock, [&] { return results->stream.has_value() || results->loop.has_value(); });
    stream_first = results->stream.has_value();
  }
  cancel();
  if (stream_first) {
    (void)join(&Results::loop);
    return *results->stream;
  }
  (void)join(&Results::stream);
  return *results->loop;
}

base::Error Runtime::runController(const base::Context& ctx) {
  Capsule state = Repository.Snapshot();
  if (state.enrollment_removed) return ErrEnrollmentRemoved();
  if (RequiresReplacementPairing(state.recovery_code)) return network(ctx);
  const base::Error err = runControllerWithEvents(ctx);
  state = Repository.Snapshot();
  if (state.enrollment_removed) return ErrEnrollmentRemoved();
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  if (failure != nullptr && failure->enrollmentRemoved()) return err;
  if (failure != nullptr && failure->requiresReplacementPairing()) {
    disconnect();
    const std::string code = failure->Code;
    // Learned while stopping or not, a revocation is stored.
    if (base::Error stored = Repository.Commit(base::WithoutCancel(ctx), [&](Capsule& s) {
          if (s.recovery_code != "agent_state_regression") s.recovery_code = code;
          return base::Error();
        })) {
      return stored;
    }
    return network(ctx);
  }
  if (RequiresReplacementPairing(state.recovery_code)) return network(ctx);
  return err;
}

}  // namespace tavmin::core
