/*
 * Empties the observer's queue without waiting, feeds each event to the meter and turns what
 * changed into calls on the hooks. The need to refresh or audit is gathered over the batch and
 * acted on once after it, while filter audits are requested as events call for them. A closed
 * stream ends the drain at once: it is dropped, the meter starts over and an error is returned.
 */
#include "macagent/observing.h"

#include "base/chan.h"
#include "base/context.h"
#include "macos/trust.h"

namespace tavmin::macagent {
namespace {

// A context that has ended already: a receive with it answers at once.
const base::Context& noWait() {
  static const base::Context ended = [] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    return ctx;
  }();
  return ended;
}

}  // namespace

base::Error drainObserver(Observing& o, const DrainHooks& hooks) {
  if (!o.stream) return {};
  Meter& meter = o.meter;
  bool refresh = false, audit = false;
  for (;;) {
    base::Result<macos::ObservationEvent> next = o.stream->Events().Receive(noWait());
    if (!next.ok()) {
      if (!base::Is(next.error(), base::ErrClosed())) break;  // nothing ready
      o.stream->Close();
      o.stream.reset();
      meter.lost();
      o.observerFresh = o.directoryEvents = false;
      hooks.invalidateEvidence();
      hooks.requestFilterAudit();
      return macos::ErrUnavailable.error();
    }
    const macos::ObservationEvent& e = *next;
    const std::string& kind = e.kind;
    if (kind == "wake" || kind == "sleep" || kind == "started" || kind == "loss") hooks.clearLastWall();

    // Taken before the event is applied, because the tests below compare the state on both sides
    // of it.
    const bool wasConsole = meter.tracker.ConsoleSession();
    const bool wasStarted = meter.tracker.HasHandshake();
    const uint64_t previous = meter.heartbeat;
    meter.event(e);
    // A gap is a lost handshake, a clock that went back or a silence over 5 s: from 10000 to 15001
    // is one, to 15000 is not. The first event after a reset has no previous heartbeat to be
    // measured against.
    const bool gap =
        wasStarted && (!meter.tracker.HasHandshake() ||
                       (previous != 0 && (e.continuous_ms < previous || e.continuous_ms - previous > kFreshMS)));
    if (gap) hooks.requestFilterAudit();

    if (kind == "loss" || kind == "wake" || kind == "failed") {
      hooks.requestFilterAudit();
      refresh = true;
    } else if (kind == "login" || kind == "logout" || kind == "sleep" || kind == "started") {
      refresh = true;
    } else if (kind == "console") {
      refresh = true;
      // Called only when the tracker's answer really flipped, and not across a gap, where the
      // states before and after are not adjacent.
      if (hooks.memberConsoleChanged && e.console.has_value() && !gap &&
          meter.tracker.ConsoleSession() != wasConsole) {
        hooks.memberConsoleChanged();
      }
    } else if (kind == "directory_changed") {
      refresh = true;
      audit = true;
    } else if (gap) {
      refresh = true;
    }
    if (e.delayed) refresh = true;
  }

  // Read after the events, so that none of them lies ahead of the reading.
  const bool fresh = meter.tracker.HasHandshake() && meter.fresh(hooks.continuousMS());
  // Acts on the step from fresh to stale, so a lasting silence does not repeat the request at each
  // drain.
  if (o.observerFresh && !fresh) {
    hooks.requestFilterAudit();
    refresh = true;
  }
  o.observerFresh = fresh;
  o.directoryEvents = fresh && meter.tracker.DirectoryEvents();
  if (refresh) hooks.invalidateEvidence();
  if (audit) hooks.requestAudit();
  return {};
}

}  // namespace tavmin::macagent
