#pragma once
// The host's side of the running observer stream: its events drained into the meter without
// waiting, and what they ask of the rest of the host (fresh evidence, a website-filter probe, an
// audit, the filter's console member). The host's mu guards it.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "macagent/meter.h"
#include "macos/observer.h"

namespace tavmin::macagent {

struct Observing {
  std::unique_ptr<macos::ObserverStream> stream;  // none until a sample starts one
  Meter meter;
  bool observerFresh = false;    // the heartbeat was fresh at the last drain
  bool directoryEvents = false;  // fresh, and directory changes arrive as events
};

// What draining asks of the rest of the host; each is set by the host (tests set fakes).
struct DrainHooks {
  std::function<uint64_t()> continuousMS;
  std::function<void()> invalidateEvidence;
  std::function<void()> requestFilterAudit;  // sets the pending probe and wakes the audit
  std::function<void()> requestAudit;        // wakes the audit only
  std::function<void()> clearLastWall;       // no clock judgement across this event
  std::function<void()> memberConsoleChanged;  // empty without a website filter
};

// Consumes every event that is ready. An ended stream is closed and forgotten, the meter starts
// over, and "macos_native_unavailable" is answered; without a stream nothing happens.
base::Error drainObserver(Observing& observing, const DrainHooks& hooks);

}  // namespace tavmin::macagent
