#pragma once
// Holds: durable notes in the record that some part of enforcement is not in effect (presence
// unconfirmed, a screen lock that did not take, an unacknowledged warning, a native check that
// keeps failing, the desktop helper off, the website filter waiting for approval). A hold is
// identified by its (code, source) pair; the record keeps at most one entry per pair, in opening
// order, and they survive restarts. The sync reports them to the controller as active conditions.
//
// Condition keeps one hold in step with a fact its owner observes and can record a detection when
// the hold opens. FailureEpisode debounces a failing check before its hold opens. Both live in
// memory with their owner, which seeds them from the stored holds after a restart so that an open
// hold is neither lost nor dropped at once.
//
// Lock order of the engine (outermost first); no lock is ever taken against it:
//   1. the decision engine's decision lock;
//   2. the runtime's identity lock;
//   3. a Condition's lock, or a FailureEpisode's commit lock;
//   4. the repository's commit gate;
//   5. the repository's read/write lock.
// A FailureEpisode's field lock is taken under its commit lock but never across a commit. The
// decision engine's warning lock comes after the decision lock when the tick takes it and is taken
// alone by a warning acknowledgement. The runtime's fact lock is a leaf: nothing is called under
// it. The trusted clock's lock, the time-zone cache and the transport cache's lock are taken alone.
// Hold operations commit through the repository and take no lock of their own.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "wire/scalars.h"
#include "wire/sync_request.h"

namespace tavmin::core {

// When the hold with this pair was opened, if the record holds it.
std::optional<base::Time> HoldSince(const Capsule& capsule, std::string_view code, std::string_view source);

// Opens the hold (code, source) as of now, recording detection first when one is given. Nothing is
// committed when a snapshot already shows the hold (the detection is then not recorded either); the
// commit checks again, so two racing openings leave one hold and one detection. A full detection
// journal does not stop the hold; any other detection failure stores nothing and is returned.
base::Error OpenHold(const base::Context& ctx, Repository& repository, std::string_view code,
                     std::string_view source, const base::Time& now,
                     const std::optional<wire::Detection>& detection = std::nullopt);

// Removes the hold (code, source); nothing is committed when a snapshot shows none.
base::Error ReleaseHold(const base::Context& ctx, Repository& repository, std::string_view code,
                        std::string_view source);

// OpenHold without a detection when held, else ReleaseHold.
base::Error SetHold(const base::Context& ctx, Repository& repository, std::string_view code,
                    std::string_view source, bool held, const base::Time& now);

// One hold kept in step with an observed fact. Safe for concurrent use; its lock is held across
// the hold's commit, so the hold changes of one condition never interleave.
class Condition {
 public:
  // kind, when not empty, is the detection kind recorded (with code as its code) when the hold
  // opens.
  Condition(wire::ConditionCode code, std::string source, wire::DetectionKind kind = {});
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  const wire::ConditionCode& Code() const { return code_; }
  const std::string& Source() const { return source_; }
  const wire::DetectionKind& Kind() const { return kind_; }

  // Starts from the stored hold: observed and held both become whether it is there. Returns its
  // opening instant when it is.
  std::optional<base::Time> Seed(const Capsule& capsule);
  // Records the fact and brings the hold in step with it.
  base::Error Observe(const base::Context& ctx, Repository& repository, bool observed, const base::Time& now);
  // Brings the hold in step with the last fact: the retry after a failed commit.
  base::Error Sync(const base::Context& ctx, Repository& repository, const base::Time& now);
  // Whether the condition counts as active: observed, or held because its release has not
  // succeeded yet.
  bool Listed() const;

 private:
  base::Error step(const std::lock_guard<std::mutex>& held_lock, const base::Context& ctx,
                   Repository& repository, const base::Time& now);

  const wire::ConditionCode code_;
  const std::string source_;
  const wire::DetectionKind kind_;
  mutable std::mutex mu_;
  bool observed_ = false;  // guarded by mu_
  bool held_ = false;      // guarded by mu_: the record is known to hold the hold
};

// A failing check, debounced: held once it has failed for 30 s without a success, or when two
// failing runs began within 300 s (a flapping check), until the older start is 300 s old. Safe for
// concurrent use.
class FailureEpisode {
 public:
  FailureEpisode() = default;
  FailureEpisode(const FailureEpisode&) = delete;
  FailureEpisode& operator=(const FailureEpisode&) = delete;

  // Restores an episode whose hold was stored at since: held at once, until a success and, when
  // since lies less than 300 s back, until 300 s after it.
  void Seed(const base::Time& since);
  // One failed check.
  void Fail(const base::Time& now);
  // One successful check.
  void Succeed(const base::Time& now);
  bool Held(const base::Time& now);

  struct PersistResult {
    bool held = false;  // on failure: held, or the hold is still stored
    base::Error err;
  };
  // Brings the stored hold (code, source) in step with Held(now). A failed commit leaves the
  // episode's view of the record unchanged, so the next call tries again.
  PersistResult Persist(const base::Context& ctx, Repository& repository, std::string_view code,
                        std::string_view source, const base::Time& now);

 private:
  void prune(const std::lock_guard<std::mutex>& held_lock, const base::Time& now);
  bool held(const std::lock_guard<std::mutex>& held_lock, const base::Time& now);

  std::mutex commit_;  // serialises Persist; taken before mu_
  std::mutex mu_;      // guards the fields below; never held across a commit
  base::Time failing_since_;        // zero while not failing
  std::vector<base::Time> starts_;  // starts of failing runs within the last 300 s
  bool persisted_ = false;          // the record is known to hold the hold
};

}  // namespace tavmin::core
