#pragma once
// The schedule of the host's Firefox worker and the test whether the account it would configure is
// still the one selected. Firefox can hide the server names of its connections from the website
// filter, so while websites are filtered the worker keeps two of the managed account's Firefox
// preferences forced (macos/firefox.h does the work).

#include <chrono>
#include <functional>
#include <variant>

#include "base/clock.h"
#include "base/context.h"
#include "base/chan.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"

namespace tavmin::macagent {

inline constexpr std::chrono::seconds kFirefoxPeriod{30};

// Calls pass every period of the clock's monotonic time, and at once whenever wake is signalled,
// until ctx ends. A pass that overruns a period does not make the next one come sooner.
void runFirefoxSchedule(const base::Context& ctx, base::Clock& clock, base::nanoseconds period,
                        base::Chan<std::monostate>& wake, const std::function<void(const base::Context&)>& pass);

// The account selected for Firefox is still the record's: an account was selected, the cached
// identity fact (cached, the fact kept for the record's selected login, if any) is available and
// carries the selected identity byte for byte, and the record is neither removed nor prepared for
// cleanup.
bool firefoxSelectionCurrent(bool selected, const core::Capsule& capsule, const core::IdentityFact* cached);

}  // namespace tavmin::macagent
