#pragma once
// The windows of a policy by their definition: a search that visits every minute, up to 8 days
// either way of now. Far too slow for the once-a-second decision; kept as the reference the fast
// search is checked and measured against (tests and benchmarks only).

#include <chrono>
#include <optional>
#include <vector>

#include "core/engine/status.h"
#include "core/engine/verdict.h"

namespace tavmin::core::reference {

// The first instant from `from`, in steps of step, whose downtime result differs from state; none
// once an instant lies 8 days or more from now.
inline std::optional<base::Time> scanDowntime(const std::vector<wire::Downtime>& rules, const calendar::Zone& zone,
                                              const base::Time& now, const base::Time& from,
                                              std::chrono::minutes step, bool state) {
  constexpr nanoseconds kHorizon = std::chrono::hours(8 * 24);
  for (base::Time t = from;; t = t.Add(step)) {
    const nanoseconds distance = t.Sub(now);
    if (distance >= kHorizon || distance <= -kHorizon) return std::nullopt;
    if (downtime(rules, t, zone) != state) return t;
  }
}

inline std::vector<Window> policyWindows(const wire::DesiredState& policy, const base::Time& now,
                                         const calendar::Zone& zone) {
  using std::chrono::minutes;
  std::vector<Window> windows;
  for (const wire::Block& block : policy.blocks) {
    std::optional<base::Time> end;
    if (block.ends_at) end = parse(*block.ends_at);
    if (end && !end->After(now)) continue;
    windows.push_back(Window{"block", block.id, parse(block.starts_at), end});
  }
  if (policy.downtime.empty()) return windows;
  const std::vector<wire::Downtime>& rules = policy.downtime;
  const int64_t seconds = now.UnixSeconds();
  const base::Time t0 = base::Time::Unix(seconds - ((seconds % 60) + 60) % 60);
  base::Time from = t0;
  if (downtime(rules, now, zone)) {
    const std::optional<base::Time> before = scanDowntime(rules, zone, now, t0.Add(-minutes(1)), -minutes(1), true);
    const base::Time start = before ? before->Add(minutes(1)) : t0;
    const std::optional<base::Time> end = scanDowntime(rules, zone, now, t0.Add(minutes(1)), minutes(1), true);
    windows.push_back(Window{"downtime", before ? instant(start) : "open", start, end});
    if (!end) return windows;
    from = *end;
  }
  if (const std::optional<base::Time> next = scanDowntime(rules, zone, now, from, minutes(1), false)) {
    windows.push_back(
        Window{"downtime", instant(*next), *next, scanDowntime(rules, zone, now, *next, minutes(1), true)});
  }
  return windows;
}

}  // namespace tavmin::core::reference
