/*
 * Runs a pass on a fixed period or on a wake, and decides from the record whether the selected
 * account still holds.
 */
#include "macagent/firefox_worker.h"

namespace tavmin::macagent {

void runFirefoxSchedule(const base::Context& ctx, base::Clock& clock, base::nanoseconds period,
                        base::Chan<std::monostate>& wake, const std::function<void(const base::Context&)>& pass) {
  base::nanoseconds next = clock.Monotonic() + period;
  for (;;) {
    bool ticked = false;
    {
      const auto [tick, cancel] = base::WithDeadline(ctx, clock, next);
      ticked = !wake.Receive(tick).ok();
    }
    // An ended ctx also fails the receive, so it must be caught before pass.
    if (ctx.Done()) return;
    if (ticked) {
      const base::nanoseconds now = clock.Monotonic();
      next += period;
      // After a pass from 30 s to 95 s, the 60 s tick fires late, 90 is past, and next becomes
      // 125.
      if (next <= now) next = now + period;
    }
    pass(ctx);
  }
}

bool firefoxSelectionCurrent(bool selected, const core::Capsule& capsule, const core::IdentityFact* cached) {
  return selected && cached != nullptr && cached->available && !capsule.selected_identity.text.empty() &&
         cached->native.text == capsule.selected_identity.text && !capsule.enrollment_removed &&
         !capsule.cleanup_prepared;
}

}  // namespace tavmin::macagent
