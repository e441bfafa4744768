#pragma once
// The verdict rules: what the managed session may do at one instant. From a copy of the state
// record and the session facts they build the session input (the policy as it applies now), reduce
// it to a ledger, judge the ledger now and one minute ahead, and turn the two verdicts, the user's
// presence and the tick into an action.
//
// Everything here is a pure function of its arguments: no input or output, no lock, no clock. The
// decision tick calls these inside its commit; the lease ledger, metering and the status rendering
// call them on copies. Local days are those of the policy's time zone (23, 24 or 25 hours long);
// earlier dates are reached by stepping the calendar date, never by subtracting 24 hours.
//
// Amounts from the controller reach 2^53 - 1 ms; every sum, difference and conversion of them
// saturates instead of overflowing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "calendar/calendar.h"
#include "core/engine/active_lease.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "core/engine/policy.h"
#include "wire/desired_state.h"
#include "wire/session.h"

namespace tavmin::core {

// The time since the previous decision tick. A gap (the previous tick too far away, or the wall
// and monotonic clocks disagreeing) counts no time at all.
struct Tick {
  nanoseconds dt{0};  // 0 to 5 s
  bool gap = false;
};

// One span in which the session is closed.
struct Window {
  std::string reason;    // "block" or "downtime"
  std::string instance;  // names this occurrence: a block id, "assignment/<id>", or the start
  base::Time start;
  std::optional<base::Time> end;  // none: no end

  bool holds(const base::Time& at) const;
  friend bool operator==(const Window&, const Window&) = default;
};

// What a verdict is judged on.
struct Ledger {
  base::Time now;
  std::string date;
  std::vector<Window> windows;
  bool limited = false;
  std::optional<int64_t> credit_ms;
  int64_t held_ms = 0;  // lease time in hand
  bool exhausted = false;
  nanoseconds no_credit{0};  // presence without lease time on this date
  std::string unavailable;
  std::optional<base::Time> reset_at;

  // The ledger d later: the clock moved on, the credit and the lease time in hand spent by d, and
  // the no-credit clock grown by d.
  Ledger Ahead(nanoseconds d) const;
};

// The judgement of a ledger. An empty kind is no verdict.
struct Verdict {
  std::string kind;    // "", "window", "exhausted" or "no_credit"
  std::string reason;  // "block", "downtime", "allowance", "lease", "policy_unavailable"
  std::string key;     // names this occurrence of the verdict
  std::optional<base::Time> until;  // none: open or unknown

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The entry decision for the managed login.
enum class Entry : uint8_t {
  kKeep = 0,   // leave the current native entry state as it is
  kAllow = 1,  // no denial of sign-in may stand
  kDeny = 2,   // a denial of sign-in must stand
};

struct Action {
  Entry entry = Entry::kKeep;
  bool lock = false;    // lock the screen now
  bool notice = false;  // a notice of the coming or current verdict is due

  friend bool operator==(const Action&, const Action&) = default;
};

// The policy as it applies at one instant.
struct SessionInput {
  bool pending = false;    // a request for time waits to be sent
  base::Time now;          // the instant judged
  bool trusted = false;    // the clock is trusted
  bool connected = false;  // false while a recovery code or a replaying envelope stands
  bool effective = false;  // a block or downtime is in force at now
  // "unknown", "policy_unavailable", "no_limit", "limited", "offline", "blocked", "downtime".
  std::string state = "unknown";
  std::optional<int64_t> credit_ms;  // allowance left on the local date; none without a limit
  std::optional<Lease> lease;        // the active lease of the local date
  std::string date;                  // the local date; empty without a usable policy
  wire::Counter revision = 0;
  std::string allowance_basis;       // "<date>/<scope>/<limit ms>" of the limit behind credit_ms
  bool website_categories = false;
  std::vector<Window> windows;
  std::string unavailable;           // "policy_unavailable" or empty
  std::optional<base::Time> state_end;
  std::optional<base::Time> reset_at;  // start of the next local day
  // Filled with websites, health, update_required, timezone, usage, protection_off_until,
  // website_blocks, usage_summary and request; the status rendering fills the rest.
  wire::SessionStatus status;

  // The ledger for the session clock; regression (the record's recovery code is
  // "agent_state_regression") counts the no-credit grace as spent.
  Ledger ledger(const SessionClock& clock, bool regression) const;
};

// The session input for the record and the facts at facts.now. Fails only with
// ErrInvalidPolicyTimezone, when the effective policy's zone cannot be loaded; no decision is then
// made.
base::Result<SessionInput> sessionInput(const Capsule& capsule, const SessionFacts& facts);

// One local date's use: the member's and the account's figures and the part of the member figure
// that was added locally on top of the controller's.
struct DayUsage {
  int64_t member_ms = 0;
  int64_t account_ms = 0;
  int64_t added_ms = 0;
  friend bool operator==(const DayUsage&, const DayUsage&) = default;
};
DayUsage dayUsage(const Capsule& capsule, std::string_view date, bool shown);

struct Allowance {
  std::optional<int64_t> left_ms;  // none: no limit applies
  std::string basis;
  friend bool operator==(const Allowance&, const Allowance&) = default;
};
// The allowance left at now (a local day of zone with the given weekday index) under the tightest
// of the member and account budgets, with the extra time valid at credit_at (zero: none counts).
// The instants of a policy's blocks and extra credits, read from their text once per installed
// state rather than on every decision.
struct PolicyInstants {
  std::vector<base::Time> block_starts;
  std::vector<std::optional<base::Time>> block_ends;
  std::vector<base::Time> extra_expiry;
  std::vector<int64_t> downtime_boundaries;  // downtimeBoundaries(downtime)
};
// The minutes of the week (Monday 00:00 = 0), ascending, at which the result of the downtime
// rules can change.
std::vector<int64_t> downtimeBoundaries(const std::vector<wire::Downtime>& rules);
PolicyInstants readInstants(const wire::DesiredState& policy);
// The instants of the state policy holds, read once and kept while the same state comes back (the
// record's installed state is shared by every copy of the record until a new one is installed).
std::shared_ptr<const PolicyInstants> instantsOf(const Shared<wire::DesiredState>& policy);

// instants, when given, are readInstants(policy).
Allowance sessionAllowance(const Capsule& capsule, const wire::DesiredState& policy, const calendar::Zone& zone,
                           const base::Time& now, const base::Time& credit_at, int weekday,
                           const PolicyInstants* instants = nullptr);

// Whether any downtime rule holds at the local wall-clock minute of at in zone.
bool downtime(const std::vector<wire::Downtime>& rules, const base::Time& at, const calendar::Zone& zone);

// The open blocks of the policy, the downtime window in force (if any) and the next downtime
// window, each as found by stepping whole minutes from now truncated to the minute and looking no
// further than 8 days either way. Boundaries are found directly from the rules, so the cost does
// not grow with the distance searched.
std::vector<Window> policyWindows(const wire::DesiredState& policy, const base::Time& now, const calendar::Zone& zone,
                                  const PolicyInstants* instants = nullptr);

Verdict Judge(const Ledger& ledger);
// The verdict now, or failing that the one a minute ahead.
Verdict Soon(const Ledger& ledger);

// The action for this tick. notice is the stored notice with its in-process counters, updated in
// place; fresh tells whether the presence reading is recent enough to act on.
Action Act(Notice& notice, const Verdict& now, const Verdict& soon, Presence presence, bool fresh,
           const Tick& tick);

// Runs the no-credit clock for one committed tick: present time without lease time while a limit
// stands counts, up to 24 hours per local date. protection_off_end is the local end of the last
// protection pause the status showed (zero when none); no time before it counts.
void Accrue(Capsule& capsule, const SessionInput& input, Presence presence, const Tick& tick,
            const base::Time& protection_off_end, const base::Time& local_now);

// The instant untrusted use is dated at: the last judged instant; the wall clock only before any
// decision. A wall clock stepped far ahead and back must neither move use onto another day nor
// freeze it on a day that has not begun.
base::Time untrustedPolicyTime(const SessionClock& clock, const base::Time& wall);

// The instant judged while the clock is untrusted: the last judged instant carried forward by
// elapsed (monotonic time since that decision, zero when not known), but never past the end of
// that instant's local day in zone (none: no end), so an untrusted decision never starts a new
// day and a wall clock moved either way neither gives time back nor pauses the count. The wall
// clock only before any decision.
base::Time untrustedDecisionTime(const SessionClock& clock, const base::Time& wall, nanoseconds elapsed,
                                 const calendar::Zone* zone);

}  // namespace tavmin::core
