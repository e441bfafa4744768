/*
 * Builds the displayed status from a session input, its ledger and the verdict ahead. Both
 * renderStatus overloads end in render, which maps the state, has askFor decide whether more time
 * may be requested, and then takes the session's end either from the verdict and its notice or
 * from projectVerdict. Deadline, phase, threshold and warning period all follow from that one end.
 * The only state kept between calls is the last key in periodOf, held under a mutex.
 */
#include "core/engine/status.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>

#include "base/saturating.h"
#include "core/sync/journal.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Taken off a projected end before remaining time is shown, so an end 12 minutes away shows as
// 660,000 ms.
constexpr nanoseconds kGrace = seconds(60);
// Compared after kGrace is taken off, so the warning phase starts 11 minutes before the end.
constexpr nanoseconds kWarningFrom = minutes(10);
constexpr nanoseconds kNoCreditGrace = seconds(300);
constexpr int64_t kNanosPerMilli = 1'000'000;

std::string shownState(std::string_view state) {
  if (state == "limited" || state == "blocked" || state == "offline" || state == "unknown" ||
      state == "downtime" || state == "no_limit") {
    return std::string(state);
  }
  if (state == "policy_unavailable") return "blocked";
  return "unknown";
}

// The first match wins: a disconnected session with a pending request answers "offline". It reads
// s.state, so render must set that first; policy_unavailable is taken from the input because the
// shown state already says "blocked".
wire::StatusAsk askFor(const SessionInput& input, const wire::SessionStatus& s) {
  const std::string ask_state = input.state == "policy_unavailable" ? input.state : s.state;
  const bool pending = input.pending || (s.request && s.request->status == "pending");
  // Text that does not parse becomes the zero instant, which now is not before, so it throttles
  // nothing. A retry_after equal to now is over as well.
  const bool throttled = s.request && s.request->retry_after && input.now.Before(parse(*s.request->retry_after));
  if (ask_state == "unknown" || ask_state == "policy_unavailable") return {false, "unknown"};
  if (ask_state == "no_limit") return {false, "no_limit"};
  if (!input.connected || ask_state == "offline") return {false, "offline"};
  if (pending) return {false, "pending"};
  if (throttled) return {false, "throttled"};
  return {true, std::nullopt};
}

// The warning period's identifier of a verdict key. The key stays the same from one decision to
// the next for as long as the same verdict lies ahead, so the last one is kept.
std::string periodOf(const std::string& key) {
  static std::mutex mu;
  static std::string kept_key;
  static std::string kept_period;
  {
    std::lock_guard lock(mu);
    // An empty period means nothing is kept yet; without that test an empty key would match on the
    // first call.
    if (!kept_period.empty() && kept_key == key) return kept_period;
  }
  // Computed outside the lock, so two threads may both do it; key and period are then stored
  // together and stay a pair.
  std::string period = digest(key);
  std::lock_guard lock(mu);
  kept_key = key;
  kept_period = period;
  return period;
}

}  // namespace

const base::Error& ErrRequestUnavailable() {
  static const base::Error err = base::New("request unavailable");
  return err;
}

wire::Instant instant(const base::Time& t) { return t.StripMonotonic().UTC().Format(); }

base::Time parse(std::string_view text) {
  base::Result<base::Time> parsed = base::Time::Parse(text);
  return parsed.ok() ? *parsed : base::Time();
}

Projection projectVerdict(const SessionInput& input, const Ledger& ledger) {
  Projection best;
  bool found = false;
  auto offer = [&](const base::Time& at, std::string reason, std::string key) {
    // Strictly earlier wins, so on a tie the first offer stays: windows, then allowance, then
    // lease.
    if (found && !at.Before(best.at)) return;
    best = Projection{at, std::move(reason), std::move(key)};
    found = true;
  };
  for (const Window& window : ledger.windows) {
    if (window.start.After(ledger.now)) offer(window.start, window.reason, window.reason + "/" + window.instance);
  }
  if (ledger.limited) {
    if (ledger.credit_ms) {
      offer(ledger.now.AddMillis(*ledger.credit_ms), "allowance", "allowance/" + input.allowance_basis);
    }
    if (!input.connected) {
      // Offline, the session lasts as long as the lease time in hand plus what is left of the
      // grace for presence without lease time; a lease being renewed gives only the longer one.
      const nanoseconds held = base::SaturatingMillis(std::max<int64_t>(ledger.held_ms, 0));
      // Goes negative once more than 300 s are used, hence the check below: with 400 s used,
      // adding -100 s would shorten the lease time held.
      const nanoseconds grace = base::SatSub(kNoCreditGrace, ledger.no_credit);
      nanoseconds left;
      if (input.lease && input.lease->closed) {
        left = std::max(held, grace);
      } else {
        left = grace > nanoseconds(0) ? base::SaturatingAdd(held, grace) : held;
      }
      // The reason may change to the ledger's unavailable text while the key stays tied to the
      // lease, or to the date without one.
      offer(ledger.now.Add(left), ledger.unavailable.empty() ? "lease" : ledger.unavailable,
            "lease/" + (input.lease ? input.lease->id : ledger.date));
    }
  }
  return found ? best : Projection{};
}

namespace {

// The status of input, begun from base (the input's status or a copy of it).
RenderedStatus render(const SessionInput& input, wire::SessionStatus&& base, const Ledger& ledger,
                      const Verdict& soon, const Notice& notice) {
  RenderedStatus out;
  wire::SessionStatus& s = out.status;
  s = std::move(base);
  if (s.websites.health.empty()) {
    s.websites.health = "unknown";
    s.websites.enforcement = "unavailable";
  }
  if (s.health.health.empty()) {
    s.health.health = "unknown";
    s.health.stale = true;
  }
  s.state = shownState(input.state);
  s.connected = input.connected;
  s.phase = "normal";
  // The base may carry values from an earlier rendering; clearing them keeps stale ones out on the
  // paths that set none.
  s.warning_period.reset();
  s.remaining_ms.reset();
  s.deadline.reset();
  s.state_ends_at.reset();
  s.lease.reset();
  s.lower_bound = true;

  const bool websites_required = !s.website_blocks.empty() || input.website_categories;
  if (!websites_required || (s.websites.enforcement == "active" && !s.websites.code)) {
    s.websites.health = "healthy";
  } else if (s.websites.health == "healthy") {
    // A reported "healthy" is lowered when rules are required but not cleanly active; other
    // values, such as "unknown", stay.
    s.websites.health = "degraded";
  }

  if ((s.state == "blocked" || s.state == "downtime") && input.state_end) s.state_ends_at = instant(*input.state_end);
  s.ask = askFor(input, s);
  if (input.lease) {
    s.lease = wire::StatusLease{input.lease->granted_ms, input.lease->spent_ms, instant(input.lease->expires_at)};
  }
  // An unknown state gets no deadline or warning, but ask and lease are already filled in.
  if (s.state == "unknown") return out;

  base::Time at;
  std::string reason;
  std::string key;
  const bool grace = !soon.kind.empty();
  if (!grace) {
    Projection projection = projectVerdict(input, ledger);
    at = projection.at;
    reason = std::move(projection.reason);
    key = std::move(projection.key);
  } else {
    // Only a notice for this same key uses up the minute: 45 s shown leaves 15 s, and 75 s leaves
    // 0 instead of an end in the past.
    const nanoseconds shown = notice.key == soon.key ? notice.present : nanoseconds(0);
    at = input.now.Add(std::max(kGrace - std::min(shown, kGrace), nanoseconds(0)));
    reason = soon.reason;
    key = soon.key;
  }

  if (!at.IsZero()) {
    const nanoseconds remaining =
        grace ? nanoseconds(0) : std::max(base::SatSub(at.Sub(input.now), kGrace), nanoseconds(0));
    s.remaining_ms = remaining.count() / kNanosPerMilli;
    const bool lease_expiry = !input.connected && remaining > kWarningFrom && reason == "lease";
    s.deadline = wire::StatusDeadline{lease_expiry ? "lease_expiry" : "sign_out", instant(at)};
    s.warning_period = periodOf(key);
    if (grace) {
      s.phase = "grace";
      wire::SessionEndingMessage ending;
      ending.payload = wire::SessionEndingPayload{reason, instant(at), "lock"};
      out.ending = std::move(ending);
      out.threshold = -1;
    } else {
      if (remaining <= kWarningFrom) s.phase = "warning";
      // Ascending, so the smallest fit wins: 300 s remaining gives 5, not 10.
      for (int threshold : {1, 5, 10}) {
        if (remaining <= minutes(threshold)) {
          out.threshold = threshold;
          break;
        }
      }
    }
    return out;
  }

  // Without a foreseen end the deadline only tells when the state or the day changes; remaining_ms
  // stays empty.
  if (input.state_end) {
    s.deadline = wire::StatusDeadline{s.state == "downtime" ? "downtime_end" : "block_end", instant(*input.state_end)};
  } else if (input.reset_at) {
    s.deadline = wire::StatusDeadline{"resets", instant(*input.reset_at)};
  }
  return out;
}

}  // namespace

RenderedStatus renderStatus(const SessionInput& input, const Ledger& ledger, const Verdict& soon,
                            const Notice& notice) {
  return render(input, wire::SessionStatus(input.status), ledger, soon, notice);
}

RenderedStatus renderStatus(SessionInput&& input, const Ledger& ledger, const Verdict& soon, const Notice& notice) {
  wire::SessionStatus base = std::move(input.status);
  // Gives the moved-from status a definite empty value; render still reads the other input fields.
  input.status = wire::SessionStatus();
  return render(input, std::move(base), ledger, soon, notice);
}

wire::SessionStatus StatusOf(const SessionInput& input) {
  const Ledger ledger = input.ledger(SessionClock{}, false);
  return renderStatus(input, ledger, Soon(ledger), Notice{}).status;
}

base::Error CheckRequest(const wire::SessionStatus& status, const wire::SessionRequestTimeMessage& request) {
  if (!status.ask.allowed) return ErrRequestUnavailable();
  base::Result<std::string> encoded = wire::Encode("SessionRequestTimeMessage", request);
  return encoded.ok() ? base::Error() : encoded.error();
}

}  // namespace tavmin::core
