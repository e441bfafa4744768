#pragma once
// Uninstall reporting: the controller learns of an uninstallation from the computer itself. The
// detection "agent_uninstalled" is recorded when enforcement is released for an uninstallation
// (Capsule::PrepareUninstall) and delivered in a last sync over the enrolled credential
// (SyncUninstall); once the state directory is erased, one more report goes out from an in-memory
// copy of the last record (SyncUninstallErased). Both reports are best effort and bounded to 3 s:
// any failure leaves the record as it was, except the controller's removal of the enrollment,
// which is stored.

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"

namespace tavmin::core {

// The bound of one uninstall report, from the call.
inline constexpr nanoseconds kUninstallReportBound = std::chrono::seconds(3);

// Whether capsule stores the uninstall detection (any kind with the code "agent_uninstalled").
bool uninstallDetected(const Capsule& capsule);

// Sends the stored uninstall detection: first settles an envelope still in flight (or a replay
// still open), then, when the detection is still stored, delivers an envelope that carries it.
// The 3 s bound is a timer of clock; ctx may end it sooner, never later.
void SyncUninstall(const base::Context& ctx, Repository& repo, base::Clock& clock = base::SystemClock());

// After the state directory was erased: reports the erasure once, from state (the record as it
// was before), when its uninstallation was reported and nothing is in flight. state is not
// changed; the answer is not read.
void SyncUninstallErased(const base::Context& ctx, const Capsule& state, base::Clock& clock = base::SystemClock());

// A repository that lives only in memory, for the erased report. One task uses it; no lock.
class erasedCapsule final : public Repository {
 public:
  explicit erasedCapsule(Capsule initial) : state(std::move(initial)) {}

  // The context's error once it has ended; else change runs on a copy, which replaces state only
  // when change succeeds.
  base::Error Commit(const base::Context& ctx, const Change& change) override;
  Capsule Snapshot() const override { return state; }

  Capsule state;
};

}  // namespace tavmin::core
