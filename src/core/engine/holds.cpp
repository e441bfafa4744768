/*
 * Opens and releases holds in the stored record, and decides when an observed fact or a failing
 * check should have one. The free functions look at a snapshot first and commit only when
 * something seems to need changing, then look again inside the commit. Condition and
 * FailureEpisode each remember whether the record has their hold, compare that with what they
 * want, and call the free functions on a difference. That memory changes only after a commit has
 * succeeded, so a failure leaves the difference in place for the next call to retry.
 */
#include "core/engine/holds.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/engine/detections.h"

namespace tavmin::core {
namespace {

constexpr nanoseconds kFailingHeld = std::chrono::seconds(30);
constexpr nanoseconds kFlapWindow = std::chrono::seconds(300);

bool samePair(const Hold& hold, std::string_view code, std::string_view source) {
  return hold.code == code && hold.source == source;
}

// Used both on the snapshot and inside the commit, so the two looks apply the same test for a
// pair.
bool holds(const Capsule& capsule, std::string_view code, std::string_view source) {
  return std::any_of(capsule.holds.begin(), capsule.holds.end(),
                     [&](const Hold& h) { return samePair(h, code, source); });
}

}  // namespace

std::optional<base::Time> HoldSince(const Capsule& capsule, std::string_view code, std::string_view source) {
  for (const Hold& hold : capsule.holds) {
    if (samePair(hold, code, source)) return hold.since;
  }
  return std::nullopt;
}

base::Error OpenHold(const base::Context& ctx, Repository& repository, std::string_view code,
                     std::string_view source, const base::Time& now,
                     const std::optional<wire::Detection>& detection) {
  // Saves a commit in the usual case. It cannot replace the check inside the commit, since the
  // record may change between the two.
  if (holds(*repository.Current(), code, source)) return {};
  return repository.Commit(ctx, [&](Capsule& capsule) -> base::Error {
    // Another task may have opened it since the snapshot.
    if (holds(capsule, code, source)) return {};
    if (detection) {
      base::Error err = Detect(capsule, *detection);
      // A full journal loses the detection but not the hold. Any other error leaves before the
      // hold is added, so neither is stored.
      if (err && !base::Is(err, ErrDetectionJournalFull())) return err;
    }
    // The instant is stored in UTC and without its monotonic reading, which would mean nothing
    // after a restart.
    capsule.holds.push_back(Hold{.code = std::string(code), .source = std::string(source),
                                 .since = now.UTC().StripMonotonic()});
    return {};
  });
}

base::Error ReleaseHold(const base::Context& ctx, Repository& repository, std::string_view code,
                        std::string_view source) {
  if (!holds(*repository.Current(), code, source)) return {};
  return repository.Commit(ctx, [&](Capsule& capsule) -> base::Error {
    // Removes nothing when another task released the hold after the snapshot was read; that is
    // still a success.
    std::erase_if(capsule.holds, [&](const Hold& h) { return samePair(h, code, source); });
    return {};
  });
}

base::Error SetHold(const base::Context& ctx, Repository& repository, std::string_view code,
                    std::string_view source, bool held, const base::Time& now) {
  return held ? OpenHold(ctx, repository, code, source, now) : ReleaseHold(ctx, repository, code, source);
}

// ---- Condition

Condition::Condition(wire::ConditionCode code, std::string source, wire::DetectionKind kind)
    : code_(std::move(code)), source_(std::move(source)), kind_(std::move(kind)) {}

std::optional<base::Time> Condition::Seed(const Capsule& capsule) {
  std::lock_guard lock(mu_);
  std::optional<base::Time> since = HoldSince(capsule, code_, source_);
  observed_ = since.has_value();
  held_ = since.has_value();
  return since;
}

base::Error Condition::Observe(const base::Context& ctx, Repository& repository, bool observed,
                               const base::Time& now) {
  std::lock_guard lock(mu_);
  // Set before the commit is tried, so after a failure Sync still knows which state to reach.
  observed_ = observed;
  return step(lock, ctx, repository, now);
}

base::Error Condition::Sync(const base::Context& ctx, Repository& repository, const base::Time& now) {
  std::lock_guard lock(mu_);
  return step(lock, ctx, repository, now);
}

bool Condition::Listed() const {
  std::lock_guard lock(mu_);
  return observed_ || held_;
}

// Asking for the lock as a parameter makes callers hold mu_. When observed_ and held_ agree
// nothing is done, so repeating the same fact costs no commit and records no second detection.
base::Error Condition::step(const std::lock_guard<std::mutex>&, const base::Context& ctx,
                            Repository& repository, const base::Time& now) {
  if (observed_ && !held_) {
    std::optional<wire::Detection> detection;
    if (!kind_.empty()) {
      detection = wire::Detection{.kind = kind_, .code = code_, .observed_at = now.UTC().StripMonotonic().Format()};
    }
    // Returning here leaves held_ false, so the next step tries to open again, with that call's
    // now as the opening instant.
    if (base::Error err = OpenHold(ctx, repository, code_, source_, now, detection)) return err;
    held_ = true;
  } else if (!observed_ && held_) {
    if (base::Error err = ReleaseHold(ctx, repository, code_, source_)) return err;
    held_ = false;
  }
  return {};
}

// ---- FailureEpisode

void FailureEpisode::prune(const std::lock_guard<std::mutex>&, const base::Time& now) {
  // A start exactly 300 s old is already dropped.
  std::erase_if(starts_, [&](const base::Time& start) { return now.Sub(start) >= kFlapWindow; });
}

bool FailureEpisode::held(const std::lock_guard<std::mutex>& lock, const base::Time& now) {
  prune(lock, now);
  // Counts from the first failure of the current run: failing since 0 s is not held at 29 s and is
  // held at 30 s, even if no further failure was reported.
  const bool failing_long = !failing_since_.IsZero() && now.Sub(failing_since_) >= kFailingHeld;
  return failing_long || starts_.size() > 1;
}

void FailureEpisode::Seed(const base::Time& since) {
  std::lock_guard lock(mu_);
  // Moved back 30 s so that the long-failure rule is met at since itself. The two equal starts
  // below meet the flapping rule as well, which keeps the hold after a success until since is 300
  // s old.
  failing_since_ = since.Add(-kFailingHeld);
  starts_ = {since, since};
  persisted_ = true;
}

void FailureEpisode::Fail(const base::Time& now) {
  std::lock_guard lock(mu_);
  // Later failures of the same run add no start; otherwise two failures in a row would count as
  // flapping.
  if (failing_since_.IsZero()) {
    failing_since_ = now;
    starts_.push_back(now);
  }
  prune(lock, now);
}

void FailureEpisode::Succeed(const base::Time& now) {
  std::lock_guard lock(mu_);
  // Ends the run but keeps its start, so that a new failure soon after can be seen as flapping.
  failing_since_ = base::Time();
  prune(lock, now);
}

bool FailureEpisode::Held(const base::Time& now) {
  std::lock_guard lock(mu_);
  return held(lock, now);
}

FailureEpisode::PersistResult FailureEpisode::Persist(const base::Context& ctx, Repository& repository,
                                                      std::string_view code, std::string_view source,
                                                      const base::Time& now) {
  // Held to the end, so a second caller waits and then finds persisted_ up to date instead of
  // committing the same change.
  std::lock_guard commit(commit_);
  bool is_held = false;
  bool persisted = false;
  {
    // The state is copied out and mu_ let go, so Fail, Succeed and Held do not wait for storage
    // during the commit.
    std::lock_guard lock(mu_);
    is_held = held(lock, now);
    persisted = persisted_;
  }
  if (is_held == persisted) return {.held = is_held, .err = {}};
  if (base::Error err = SetHold(ctx, repository, code, source, is_held, now)) {
    // The two values differ here, so this gives true both ways: a failed opening is still due, and
    // a failed release leaves the hold stored.
    return {.held = is_held || persisted, .err = std::move(err)};
  }
  std::lock_guard lock(mu_);
  // Records what was committed, even if Fail or Succeed has changed the episode meanwhile. The
  // next call sees that difference and commits again.
  persisted_ = is_held;
  return {.held = is_held, .err = {}};
}

}  // namespace tavmin::core
