// Downtime and the windows of a policy.
//
// The windows are defined by a search in whole-minute steps from now (truncated to the minute),
// up to 8 days either way, for the first step at which the downtime result changes. That search
// runs every second, so it is done here without visiting every minute: whether a rule holds
// depends only on the local minute of the week, which can change only at the minutes where some
// rule starts or ends (its boundaries), or where the zone's offset changes. From one step the
// search jumps to the first step at or after the next boundary, detecting an offset change on the
// way and then finding the first step under the new offset by bisection. It evaluates the
// downtime rules only at the steps it lands on, so it finds exactly the step the minute-by-minute
// search finds. It relies on a zone changing its offset at most once within one day, which the
// jumps never exceed.

#include <algorithm>
#include <limits>

#include "core/engine/status.h"
#include "core/engine/verdict.h"

namespace tavmin::core {
namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kDaySeconds = 86'400;
constexpr int64_t kDayMinutes = 1440;
constexpr int64_t kWeekMinutes = 7 * kDayMinutes;
// 1970-01-01, the first Unix day, was a Thursday: weekday index 3 with Monday = 0.
constexpr int64_t kEpochWeekday = 3;
constexpr int64_t kHorizonSeconds = 8 * kDaySeconds;

int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

int32_t offsetAt(const calendar::Zone& zone, int64_t unix_seconds) {
  return calendar::InZone(zone, base::Time::Unix(unix_seconds)).Offset();
}

// The weekday after d, as the rules count it; d itself is not checked, so a weekday out of range
// simply never matches (and one at the very end of the integer range cannot overflow).
int64_t nextDay(int64_t d) { return d == std::numeric_limits<int64_t>::max() ? -1 : (d + 1) % 7; }

// Whether any rule holds at local (seconds of the local wall clock since the Unix epoch).
bool holdsAtLocal(const std::vector<wire::Downtime>& rules, int64_t local) {
  const int64_t w = floorMod(floorDiv(local, kDaySeconds) + kEpochWeekday, 7);
  const int64_t m = floorMod(local, kDaySeconds) / kMinute;
  for (const wire::Downtime& rule : rules) {
    const int64_t d = rule.weekday;
    const int64_t s = rule.start_minute;
    const int64_t e = rule.end_minute;
    if (e < s) {
      if ((w == d && m >= s) || (w == nextDay(d) && m < e)) return true;
    } else if (w == d && s <= m && m < e) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<int64_t> downtimeBoundaries(const std::vector<wire::Downtime>& rules) {
  // Per rule, the days it can hold on are its own and the next; on each, its result can change
  // only at the start or end minute (clamped into the day) or at the day's edges. That covers
  // rules of any values; for ordinary rules most of these minutes coincide.
  std::vector<int64_t> boundaries;
  for (const wire::Downtime& rule : rules) {
    if (rule.start_minute == rule.end_minute) continue;
    for (const int64_t day : {rule.weekday, nextDay(rule.weekday)}) {
      if (day < 0 || day > 6) continue;
      const int64_t first = day * kDayMinutes;
      for (const int64_t minute : {int64_t{0}, std::clamp<int64_t>(rule.start_minute, 0, kDayMinutes),
                                   std::clamp<int64_t>(rule.end_minute, 0, kDayMinutes), kDayMinutes}) {
        boundaries.push_back((first + minute) % kWeekMinutes);
      }
    }
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  return boundaries;
}

namespace {

// The minute-step search over the downtime rules of one policy around one now. boundaries is
// downtimeBoundaries(rules).
class Search {
 public:
  Search(const std::vector<wire::Downtime>& rules, const std::vector<int64_t>& boundaries,
         const calendar::Zone& zone, const base::Time& now)
      : rules_(rules),
        zone_(zone),
        now_seconds_(now.UnixSeconds()),
        now_nanos_(now.Nanosecond()),
        boundaries_(boundaries) {}

  // From step from (whole seconds on the minute grid), stepping a minute forward: the first step
  // whose result differs from state, or none once a step lies 8 days or more from now.
  std::optional<int64_t> forward(int64_t from, bool state) const {
    for (int64_t at = from;;) {
      if (beyondHorizon(at)) return std::nullopt;
      const int32_t offset = offsetAt(zone_, at);
      if (holdsAtLocal(rules_, at + offset) != state) return at;
      if (boundaries_.empty()) return std::nullopt;
      const int64_t minute = floorDiv(at + offset, kMinute);
      const int64_t boundary = minute + minutesToNext(minute);
      const int64_t crossing = boundary * kMinute - offset;  // > at
      int64_t next = std::min(-floorDiv(-crossing, kMinute) * kMinute, at + kDaySeconds);
      if (offsetAt(zone_, next) != offset) {
        // The first step under the new offset.
        int64_t same = at;
        while (next - same > kMinute) {
          const int64_t mid = same + floorDiv(next - same, 2 * kMinute) * kMinute;
          (offsetAt(zone_, mid) == offset ? same : next) = mid;
        }
      }
      at = next;
    }
  }

  // The same stepping a minute back.
  std::optional<int64_t> backward(int64_t from, bool state) const {
    for (int64_t at = from;;) {
      if (beyondHorizon(at)) return std::nullopt;
      const int32_t offset = offsetAt(zone_, at);
      if (holdsAtLocal(rules_, at + offset) != state) return at;
      if (boundaries_.empty()) return std::nullopt;
      const int64_t minute = floorDiv(at + offset, kMinute);
      const int64_t boundary = minute - minutesSincePrevious(minute);
      const int64_t crossing = boundary * kMinute - offset;  // <= at
      int64_t next = std::max(floorDiv(crossing - 1, kMinute) * kMinute, at - kDaySeconds);
      if (offsetAt(zone_, next) != offset) {
        // The last step, going back, under the other offset.
        int64_t same = at;
        while (same - next > kMinute) {
          const int64_t mid = same - floorDiv(same - next, 2 * kMinute) * kMinute;
          (offsetAt(zone_, mid) == offset ? same : next) = mid;
        }
      }
      at = next;
    }
  }

 private:
  int64_t weekMinute(int64_t local_minute) const {
    return floorMod(local_minute + kEpochWeekday * kDayMinutes, kWeekMinutes);
  }

  // Minutes from local_minute to the next boundary strictly after it.
  int64_t minutesToNext(int64_t local_minute) const {
    const int64_t w = weekMinute(local_minute);
    auto it = std::upper_bound(boundaries_.begin(), boundaries_.end(), w);
    return it != boundaries_.end() ? *it - w : boundaries_.front() + kWeekMinutes - w;
  }

  // Minutes from the last boundary at or before local_minute to it.
  int64_t minutesSincePrevious(int64_t local_minute) const {
    const int64_t w = weekMinute(local_minute);
    auto it = std::upper_bound(boundaries_.begin(), boundaries_.end(), w);
    return it != boundaries_.begin() ? w - *std::prev(it) : w + kWeekMinutes - boundaries_.back();
  }

  // At least 8 days from now, either way (now may carry a fraction of a second; steps do not).
  bool beyondHorizon(int64_t at) const {
    if (at >= now_seconds_) {
      const int64_t ahead = at - now_seconds_;
      return ahead > kHorizonSeconds || (ahead == kHorizonSeconds && now_nanos_ == 0);
    }
    return now_seconds_ - at >= kHorizonSeconds;
  }

  const std::vector<wire::Downtime>& rules_;
  const calendar::Zone& zone_;
  const int64_t now_seconds_;
  const int32_t now_nanos_;
  const std::vector<int64_t>& boundaries_;  // minutes of the week, Monday 00:00 = 0, sorted
};

base::Time stepTime(int64_t seconds) { return base::Time::Unix(seconds); }

Window downtimeWindow(std::string instance, int64_t start, const std::optional<int64_t>& end) {
  return Window{"downtime", std::move(instance), stepTime(start),
                end ? std::optional<base::Time>(stepTime(*end)) : std::nullopt};
}

}  // namespace

bool downtime(const std::vector<wire::Downtime>& rules, const base::Time& at, const calendar::Zone& zone) {
  if (rules.empty()) return false;
  return holdsAtLocal(rules, at.UnixSeconds() + calendar::InZone(zone, at).Offset());
}

std::vector<Window> policyWindows(const wire::DesiredState& policy, const base::Time& now, const calendar::Zone& zone,
                                  const PolicyInstants* instants) {
  std::vector<Window> windows;
  for (size_t i = 0; i < policy.blocks.size(); ++i) {
    const wire::Block& block = policy.blocks[i];
    std::optional<base::Time> end;
    if (block.ends_at) {
      end = instants != nullptr ? *instants->block_ends[i] : parse(*block.ends_at);
      if (!end->After(now)) continue;
    }
    windows.push_back(Window{"block", block.id, instants != nullptr ? instants->block_starts[i] : parse(block.starts_at), end});
  }
  if (policy.downtime.empty()) return windows;

  std::vector<int64_t> own;
  if (instants == nullptr) own = downtimeBoundaries(policy.downtime);
  const Search search(policy.downtime, instants != nullptr ? instants->downtime_boundaries : own, zone, now);
  const int64_t t0 = floorDiv(now.UnixSeconds(), kMinute) * kMinute;
  int64_t from = t0;
  if (downtime(policy.downtime, now, zone)) {
    const std::optional<int64_t> before = search.backward(t0 - kMinute, true);
    const int64_t start = before ? *before + kMinute : t0;
    const std::optional<int64_t> end = search.forward(t0 + kMinute, true);
    windows.push_back(downtimeWindow(before ? instant(stepTime(start)) : "open", start, end));
    if (!end) return windows;
    from = *end;
  }
  if (const std::optional<int64_t> next = search.forward(from, false)) {
    windows.push_back(downtimeWindow(instant(stepTime(*next)), *next, search.forward(*next, true)));
  }
  return windows;
}

}  // namespace tavmin::core
