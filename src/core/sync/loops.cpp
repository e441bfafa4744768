#include <algorithm>
#include <chrono>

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

base::Error Runtime::wait(const base::Context& ctx, nanoseconds d) { return clock_.Sleep(ctx, d); }

base::Result<nanoseconds> Runtime::RetryWait(std::string_view value) {
  const base::Time now = Now();
  base::Result<clock::Bounds> bounds = Clock.Bounds(now);
  return retryWait(value, bounds.ok() ? bounds->Earliest : base::Time());
}

base::Error Runtime::network(const base::Context& ctx) {
  int attempt = 0;
  for (;;) {
    const Capsule state = Repository.Snapshot();
    // retry_at is stored, so it is wall time; a restart keeps the backoff it records.
    const base::Time wall = Now().StripMonotonic();
    if (state.retry_at.After(wall)) {
      if (base::Error err = wait(ctx, state.retry_at.Sub(wall))) return err;
    }
    const bool probe = probeCode(state.recovery_code);
    base::Error err;
    if (probe) {
      err = Probe ? Probe(ctx, state) : ErrEventConnectionUnavailable();
    } else {
      err = SyncOnce(ctx);
    }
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
        base::Result<nanoseconds> asked = RetryWait(failure->RetryAfter);
        if (!asked.ok()) return asked.error();
        delay = std::max(delay, *asked);
      }
      const base::Time retry_at = Now().StripMonotonic().Add(delay);
      if (base::Error stored = Repository.Commit(ctx, [&](Capsule& s) {
            s.retry_at = retry_at;
            return base::Error();
          })) {
        return stored;
      }
    }
    // The delay, or a hint, whichever comes first.
    auto [paced, cancel] = base::WithTimeout(ctx, delay, clock_);
    (void)Hints.Wait(paced);
    if (ctx.Done()) return ctx.Err();
  }
}

}  // namespace tavmin::core
