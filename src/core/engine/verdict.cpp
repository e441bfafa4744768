/*
 * Decides whether a session may go on. sessionInput picks the effective policy and gathers state,
 * credit, closing windows and lease from the state record; SessionInput::ledger reduces that to a
 * Ledger, Judge turns a Ledger into a Verdict, and Soon asks the same question a minute ahead. Act
 * weighs both verdicts against the user's presence and measures in a Notice how long a warning has
 * been up. Accrue advances the stored no-credit clock that later ledgers read. Parsed instants and
 * hour texts are kept between calls, behind mutexes of their own.
 */
#include "core/engine/verdict.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/saturating.h"
#include "core/engine/detections.h"
#include "core/engine/native_plan.h"
#include "core/engine/protection.h"
#include "core/engine/status.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Presence without lease time that Judge tolerates before it answers "no_credit".
constexpr nanoseconds kNoCreditGrace = seconds(300);
// Bound on the stored no-credit time; it lies far above the grace, so capping cannot change a
// verdict.
constexpr nanoseconds kNoCreditCap = hours(24);
constexpr nanoseconds kSoonAhead = seconds(60);
// A present user is denied after a notice has been up for 60 seconds in total and for 10 seconds
// since the last interruption; Act checks both.
constexpr nanoseconds kNoticeFirst = seconds(60);
constexpr nanoseconds kAfterGapFirst = seconds(10);
constexpr int64_t kNanosPerMilli = 1'000'000;

// Remainder in the range 0 to b - 1 for a positive b, also for instants before 1970: -1 modulo
// 86,400 gives 86,399, where the plain operator gives -1.
int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// The budget of weekday in a seven-entry list; the policy's lists were checked to have seven
// entries, but a resume-rules list is guarded all the same.
std::optional<int64_t> budgetOf(const wire::DailyBudgets& list, int weekday) {
  if (weekday < 0 || static_cast<size_t>(weekday) >= list.size()) return std::nullopt;
  return list[static_cast<size_t>(weekday)];
}

std::string hourLabel(const calendar::Zone& zone, const base::Time& start) {
  const base::Time local = calendar::InZone(zone, start);
  // The zone's offset is added first, so the remainder is the local second of the day. At 13:00
  // local it is 46,800, which gives hour 13 and the label "1 PM" plus the abbreviation; hour 0
  // becomes "12 AM".
  const int64_t hour = floorMod(local.UnixSeconds() + local.Offset(), 86'400) / 3600;
  const int64_t twelve = hour % 12 == 0 ? 12 : hour % 12;
  std::string label = std::to_string(twelve);
  label += hour < 12 ? " AM " : " PM ";
  label += calendar::Abbreviation(zone, start);
  return label;
}

// The texts of a day's hour frames for the status: each hour's bounds as instants and its label.
// They depend on the bounds and the zone alone and stay the same all day, while every decision
// and every status asks for them.
struct HourTexts {
  base::Time starts, ends;
  std::string starts_text, ends_text, label;
};
struct DayFrames {
  calendar::Zone zone;
  std::vector<HourTexts> hours;
};

// Returns the kept frames when zone and bounds match, else builds and keeps new ones. The caller's
// shared pointer stays valid after another call replaces the kept set.
std::shared_ptr<const DayFrames> framesOf(const calendar::Zone& zone, const std::vector<HourTotal>& buckets) {
  auto matches = [&](const DayFrames& frames) {
    // Zones are compared by the address of their rules, which is cheap but means an equal zone
    // loaded elsewhere counts as different and leads to a rebuild.
    if (&frames.zone.data() != &zone.data() || frames.hours.size() != buckets.size()) return false;
    for (size_t i = 0; i < buckets.size(); ++i) {
      if (!frames.hours[i].starts.Equal(buckets[i].starts_at) || !frames.hours[i].ends.Equal(buckets[i].ends_at)) {
        return false;
      }
    }
    return true;
  };
  // One day at a time: today's. The zone kept here holds its rules, so no other zone can take
  // their place in memory and be mistaken for them.
  static std::mutex mu;
  static std::shared_ptr<const DayFrames> kept;
  {
    std::lock_guard lock(mu);
    if (kept && matches(*kept)) return kept;
  }
  // Built outside the lock so that formatting does not hold up other callers. Two threads may
  // build the same day at once; the later one is kept, and both results are complete.
  auto made = std::make_shared<DayFrames>();
  made->zone = zone;
  made->hours.reserve(buckets.size());
  for (const HourTotal& hour : buckets) {
    made->hours.push_back(HourTexts{hour.starts_at, hour.ends_at, instant(hour.starts_at), instant(hour.ends_at),
                                    hourLabel(zone, hour.starts_at)});
  }
  std::lock_guard lock(mu);
  kept = made;
  return made;
}

// Replaces the whole health rather than amending it, so nothing from the evidence-based one
// survives. It is dated now and therefore not stale.
wire::Health unavailableHealth(std::string health, const base::Time& now) {
  wire::Health out;
  out.reason_code = "policy_unavailable";
  out.health = std::move(health);
  out.as_of = instant(now);
  out.stale = false;
  return out;
}

// The start belongs to the block and the end does not; a block without an end stays in force once
// started.
bool blockInForce(const base::Time& starts, const std::optional<base::Time>& ends, const base::Time& now) {
  if (starts.After(now)) return false;
  return !ends || now.Before(*ends);
}

// Steps 8 to 19 of the input, for a usable policy that is in force.
void usageForStatus(const Capsule& capsule, const wire::DesiredState& policy, const calendar::Zone& zone,
                    int weekday, SessionInput& input) {
  // While protection is off, the budgets looked at are those of the resume rules, when the policy
  // has them.
  const bool resumed = policy.protection_off_until && policy.protection_resume_rules;
  const wire::DailyBudgets& member = resumed ? policy.protection_resume_rules->daily_ms : policy.daily_ms;
  const wire::DailyBudgets& account =
      resumed ? policy.protection_resume_rules->account_limits.daily_ms : policy.account_limits.daily_ms;
  // With neither a member nor an account budget for this weekday, the status carries no usage; one
  // of the two is enough to report it.
  if (!budgetOf(member, weekday) && !budgetOf(account, weekday)) return;
  if (!capsule.accounting.days) return;
  auto day = capsule.accounting.days->find(input.date);
  if (day == capsule.accounting.days->end()) return;
  input.status.usage.reported_ms = day->second.reported_ms;
  if (!day->second.hours) return;
  const std::vector<HourTotal>& buckets = *day->second.hours;
  const std::shared_ptr<const DayFrames> frames = framesOf(zone, buckets);
  input.status.usage.hours.reserve(buckets.size());
  for (size_t i = 0; i < buckets.size(); ++i) {
    const HourTotal& hour = buckets[i];
    // Safe to index alike: framesOf returns as many entries as there are buckets, in the same
    // order.
    const HourTexts& texts = frames->hours[i];
    input.status.usage.hours.push_back(wire::StatusHour{
        .hour_ordinal = hour.hour_ordinal,
        .starts_at = texts.starts_text,
        .ends_at = texts.ends_text,
        .label = texts.label,
        .reported_ms = hour.reported_ms,
        .covered_ms = hour.covered_ms,
        .quality = hour.quality,
    });
  }
}

void requestForStatus(const Capsule& capsule, SessionInput& input) {
  if (!capsule.time_request_results || capsule.time_request_results->empty()) return;
  const wire::TimeRequestResult& result = capsule.time_request_results->front();
  wire::RequestedTime amount = result.requested_ms;
  // A result without an amount borrows the one remembered under its request id. If that is missing
  // or zero as well, the status leaves the request out.
  if (amount == 0 && capsule.request_amounts) {
    if (auto it = capsule.request_amounts->find(result.request_id); it != capsule.request_amounts->end()) {
      amount = it->second;
    }
  }
  if (amount == 0) return;
  input.status.request = wire::StatusRequest{
      .request_id = result.request_id,
      .status = result.status,
      .requested_ms = amount,
      .answer_ms = result.answer_ms,
      .answered_at = result.answered_at,
      .expires_at = result.expires_at,
      .retry_after = result.retry_after,
      .answered_by = result.answered_by,
      .answer_note = result.answer_note,
  };
}

}  // namespace

// Half-open like blockInForce: a window from 21:00 to 22:00 holds at 21:00 and no longer at 22:00,
// so adjoining windows do not overlap.
bool Window::holds(const base::Time& at) const {
  return !start.After(at) && (!end || at.Before(*end));
}

// Projects the ledger as if the whole of d were spent in use: 45,000 ms of credit looked at 60
// seconds ahead becomes -15,000, which Judge reads as exhausted. An absent credit stays absent.
// Date, windows and the exhausted mark are carried over unchanged.
Ledger Ledger::Ahead(nanoseconds d) const {
  Ledger out = *this;
  const int64_t ms = d.count() / kNanosPerMilli;
  out.now = now.Add(d);
  if (out.credit_ms) out.credit_ms = base::SatSub(*out.credit_ms, ms);
  out.held_ms = base::SatSub(held_ms, ms);
  out.no_credit = base::SaturatingAdd(no_credit, d);
  return out;
}

Ledger SessionInput::ledger(const SessionClock& clock, bool regression) const {
  Ledger out;
  out.now = now;
  out.date = date;
  out.windows = windows;
  out.credit_ms = credit_ms;
  out.unavailable = unavailable;
  out.reset_at = reset_at;
  // Decides whether Judge looks at credit and lease at all; with this false, only a window can
  // close the session.
  out.limited = credit_ms.has_value() || !unavailable.empty() || state == "limited" || state == "offline";
  // The mark counts for the day it was set on. The emptiness check matters because an empty date
  // would equal a clock that has no mark.
  out.exhausted = !date.empty() && clock.exhausted == date;
  if (lease && !lease->closed) out.held_ms = lease->Available(now).count() / kNanosPerMilli;
  // No-credit time recorded for another day is left out, so the grace starts afresh with the date.
  if (clock.no_credit_date == date) out.no_credit = clock.no_credit;
  // A record restored from an older copy may have forgotten time already used; the grace for
  // presence without lease time is then treated as used up.
  if (regression) out.no_credit = std::max(out.no_credit, kNoCreditGrace);
  return out;
}

// Combines the server's figures for a day with local time they do not cover yet. With shown set,
// the member figure is the reported time when the summary is for this date; otherwise charged time
// is used.
DayUsage dayUsage(const Capsule& capsule, std::string_view date, bool shown) {
  int64_t local = 0;
  int64_t synced = 0;
  if (capsule.accounting.days) {
    if (auto it = capsule.accounting.days->find(std::string(date)); it != capsule.accounting.days->end()) {
      local = base::SatSub(it->second.reported_ms, it->second.uncharged_ms);
      synced = base::SatSub(it->second.synced_reported_ms, it->second.synced_uncharged_ms);
    }
  }
  int64_t member = 0;
  int64_t account = 0;
  if (!capsule.last_sync.IsZero()) {
    const wire::UsageSummary& summary = capsule.usage_summary;
    bool matched = false;
    for (const wire::BudgetUsageDay& day : summary.budget_days) {
      if (day.local_date != date) continue;
      account = day.account_used_ms;
      member = day.member_used_ms;
      // Takes off what the server already counts, at most the synced part. With 50 minutes local,
      // 40 synced and 30 in the account figure, 20 remain and the account total is 50; with 60 in
      // the account figure, 10 remain and the total is 70.
      local = std::max<int64_t>(base::SatSub(local, std::min(day.account_used_ms, synced)), 0);
      matched = true;
      break;
    }
    if (summary.local_date == date) {
      if (shown) {
        member = summary.member_reported_ms;
        // A matching budget day has already reduced local; subtracting again would lose time.
        if (!matched) local = std::max<int64_t>(base::SatSub(local, synced), 0);
      } else if (!matched) {
        member = summary.member_charged_ms;
      }
    }
  }
  // Local time on a day attributed to another member still counts against the account but not
  // against the current member. A day without an attribution is taken as the current member's.
  bool belongs = true;
  if (capsule.accounting_attribution) {
    if (auto it = capsule.accounting_attribution->find(std::string(date));
        it != capsule.accounting_attribution->end()) {
      const std::string current = capsule.desired_state ? capsule.desired_state->account.member_id : std::string();
      belongs = it->second.member_id == current;
    }
  }
  DayUsage out;
  out.member_ms = belongs ? base::SatAdd(member, local) : member;
  out.added_ms = belongs ? local : 0;
  out.account_ms = base::SatAdd(account, local);
  return out;
}

// The lists run parallel to the policy's blocks and extra credits and are read by the same index,
// so an entry may not be skipped, even for a block without an end.
PolicyInstants readInstants(const wire::DesiredState& policy) {
  PolicyInstants out;
  out.block_starts.reserve(policy.blocks.size());
  out.block_ends.reserve(policy.blocks.size());
  for (const wire::Block& block : policy.blocks) {
    out.block_starts.push_back(parse(block.starts_at));
    out.block_ends.push_back(block.ends_at ? std::optional<base::Time>(parse(*block.ends_at)) : std::nullopt);
  }
  out.extra_expiry.reserve(policy.extra.size());
  for (const wire::Credit& credit : policy.extra) out.extra_expiry.push_back(parse(credit.expires_at));
  out.downtime_boundaries = downtimeBoundaries(policy.downtime);
  return out;
}

std::shared_ptr<const PolicyInstants> instantsOf(const Shared<wire::DesiredState>& policy) {
  if (!policy) return std::make_shared<const PolicyInstants>();
  // One state at a time: the installed one. The copy kept here holds its value, so no other state
  // can take its place in memory and be mistaken for it.
  static std::mutex mu;
  static Shared<wire::DesiredState> kept;
  static std::shared_ptr<const PolicyInstants> read;
  {
    std::lock_guard lock(mu);
    if (read && kept.SharesWith(policy)) return read;
  }
  auto made = std::make_shared<const PolicyInstants>(readInstants(*policy));
  std::lock_guard lock(mu);
  // Policy and instants change together under the lock, so a reader cannot pair one policy with
  // another's instants. The parsing before it runs unlocked, as in framesOf.
  kept = policy;
  read = made;
  return made;
}

// Finds the tightest of up to four budgets, member and account by day and by week. left_ms stays
// empty when none is set, which means no limit rather than no time left.
Allowance sessionAllowance(const Capsule& capsule, const wire::DesiredState& policy, const calendar::Zone& zone,
                           const base::Time& now, const base::Time& credit_at, int weekday,
                           const PolicyInstants* instants) {
  const calendar::Date today = calendar::LocalDate(zone, now);
  const std::string today_text = today.String();

  int64_t member_week = 0;
  int64_t account_week = 0;
  DayUsage day;
  // Sums the week from weekday 0 up to today: weekday 3 visits 3, 2, 1 and 0 days back. A negative
  // weekday looks at today alone.
  for (int back = std::max(weekday, 0); back >= 0; --back) {
    const DayUsage used = back == 0 ? dayUsage(capsule, today_text, false)
                                    : dayUsage(capsule, calendar::AddDays(today, -back).String(), false);
    member_week = base::SatAdd(member_week, used.member_ms);
    account_week = base::SatAdd(account_week, used.account_ms);
    if (back == 0) day = used;
  }

  // Extra time counts only when the instant it is judged at lies on today, so an untrusted clock
  // with no sync today earns none.
  int64_t extra = 0;
  if (!credit_at.IsZero() && calendar::LocalDate(zone, credit_at) == today) {
    for (size_t i = 0; i < policy.extra.size(); ++i) {
      const wire::Credit& credit = policy.extra[i];
      if (credit.local_date != today_text) continue;
      const base::Time expires = instants != nullptr ? instants->extra_expiry[i] : parse(credit.expires_at);
      // The credit must be unexpired at both instants; with an untrusted clock credit_at is the
      // last sync, which may lie well before now.
      if (credit_at.Before(expires) && now.Before(expires)) extra = base::SatAdd(extra, credit.granted_ms);
    }
  }
  int64_t account_extra = 0;
  if (!capsule.last_sync.IsZero() && capsule.usage_summary.local_date == today_text) {
    // The account's bonus is bounded by the server's remaining amount and by the extra time found
    // valid above, so expired extra cannot raise the account limit.
    account_extra = std::min(capsule.usage_summary.account_extra_remaining_ms, extra);
  }

  Allowance out;
  int64_t winner_limit = 0;
  const char* winner_scope = nullptr;
  auto consider = [&](const char* scope, std::optional<int64_t> budget, int64_t bonus, int64_t used) {
    if (!budget) return;
    const int64_t limit = base::SatAdd(*budget, bonus);
    // With a budget of 3,600,000 ms, 900,000 extra and 4,000,000 used, the limit is 4,500,000 and
    // 500,000 is left. Overuse gives 0, not a negative amount.
    const int64_t left = std::max<int64_t>(base::SatSub(limit, used), 0);
    // On a tie the budget considered first wins, which keeps the basis stable while two budgets
    // stand equal.
    if (out.left_ms && left >= *out.left_ms) return;
    out.left_ms = left;
    winner_limit = limit;
    winner_scope = scope;
  };
  consider("member/daily", budgetOf(policy.daily_ms, weekday), extra, day.member_ms);
  consider("member/weekly", policy.weekly_ms, extra, member_week);
  consider("account/daily", budgetOf(policy.account_limits.daily_ms, weekday), account_extra, day.account_ms);
  consider("account/weekly", policy.account_limits.weekly_ms, account_extra, account_week);
  // The basis holds the date, the scope and the limit, as in "/member/daily/4500000" after today's
  // date. It changes when another budget wins or the limit moves, not as time is used.
  if (winner_scope != nullptr) out.basis = today_text + "/" + winner_scope + "/" + std::to_string(winner_limit);
  return out;
}

// Steps run from the most general obstacle to the finest detail, and an early return leaves the
// later fields at their initial values. The order matters because later steps override state:
// budget first, then downtime or block, then offline, then a pending assignment.
base::Result<SessionInput> sessionInput(const Capsule& capsule, const SessionFacts& facts) {
  SessionInput input;
  const base::Time now = facts.now.StripMonotonic();
  input.now = now;
  input.trusted = facts.clock_trusted;
  // A record in recovery or replay counts as disconnected even with a live connection, which below
  // turns "limited" into "offline".
  input.connected = facts.connected && capsule.recovery_code.empty() && !capsule.replaying;
  input.pending = capsule.time_requests && !capsule.time_requests->empty();

  input.status.websites = facts.websites;

  wire::Health& health = input.status.health;
  health = Health(now, facts.local_evidence, capsule.last_sync, facts.native_health);
  if (!capsule.recovery_code.empty()) {
    health.health = "recovery";
    // A health without evidence may only read "unknown"; a recovery must still reach the user, so
    // it is dated now and stays marked stale.
    if (!health.as_of) {
      health.as_of = instant(now);
      health.stale = true;
    }
  } else if (!capsule.sync_rejection.empty() && health.health != "unknown") {
    health.health = "degraded";
  }
  input.status.update_required = capsule.recovery_code.empty() && capsule.sync_rejection == "client_update_required";

  if (facts.package_recovery && !capsule.selected_login.empty()) {
    // Setting unavailable as well as the state makes the ledger limited, so a session without a
    // policy runs on the no-credit grace instead of without limit.
    input.state = input.unavailable = "policy_unavailable";
    health = unavailableHealth("recovery", now);
    return input;
  }
  // Without a policy and a selected login there is nothing to enforce, so this is not reported as
  // an unavailable policy.
  if (!capsule.desired_state && capsule.selected_login.empty()) return input;
  if (!HasUsablePolicy(capsule)) {
    input.state = input.unavailable = "policy_unavailable";
    health = unavailableHealth("degraded", now);
    return input;
  }

  const Shared<wire::DesiredState> effective =
      EffectivePolicy(capsule, facts.local_now.IsZero() ? now : facts.local_now.StripMonotonic());
  const wire::DesiredState& policy = *effective;
  const std::shared_ptr<const PolicyInstants> instants = instantsOf(effective);
  base::Result<calendar::Zone> zone = calendar::Location(policy.timezone);
  if (!zone.ok()) return ErrInvalidPolicyTimezone();
  const calendar::Date today = calendar::LocalDate(*zone, now);
  const int weekday = calendar::Weekday(today);
  // Midnight is looked up for tomorrow's date instead of adding 24 hours, since a local day can be
  // 23 or 25 hours long when the clocks change.
  const base::Time reset_at = calendar::Midnight(*zone, calendar::AddDays(today, 1));
  input.date = today.String();
  input.revision = policy.revision;
  input.status.timezone = policy.timezone;

  // Runs before the pause check so that the status still shows the day's hours while protection is
  // off.
  usageForStatus(capsule, policy, *zone, weekday, input);

  // Returns before credit, windows and lease are filled in. The ledger is then unlimited and has
  // no windows, so Judge allows the session.
  if (policy.protection_off_until) {
    input.state = "no_limit";
    input.status.protection_off_until = policy.protection_off_until;
    health.health = "protection_paused";
    health.until = policy.protection_off_until;
    health.reason_code.reset();
    return input;
  }

  input.reset_at = reset_at;
  input.state = "no_limit";
  // An untrusted clock cannot vouch for extra time, so credits are judged at the last sync; with
  // no sync yet the time is zero and no extra counts.
  const base::Time credit_at = facts.clock_trusted ? now : capsule.last_sync;
  Allowance allowance = sessionAllowance(capsule, policy, *zone, now, credit_at, weekday, instants.get());
  if (allowance.left_ms) {
    input.state = "limited";
    input.credit_ms = allowance.left_ms;
    input.allowance_basis = std::move(allowance.basis);
  }

  input.windows = policyWindows(policy, now, *zone, instants.get());

  bool blocked = false;
  bool open_block = false;
  base::Time block_end;
  for (size_t i = 0; i < policy.blocks.size(); ++i) {
    const std::optional<base::Time>& ends = instants->block_ends[i];
    if (!blockInForce(instants->block_starts[i], ends, now)) continue;
    blocked = true;
    // One block without an end leaves the end open, whatever the others say. Otherwise the latest
    // end wins: blocks until 18:00 and 19:00 give 19:00.
    if (!ends) {
      open_block = true;
    } else if (ends->After(block_end)) {
      block_end = *ends;
    }
  }
  if (blocked) {
    input.state = "blocked";
    input.effective = true;
    input.state_end = open_block ? std::nullopt : std::optional<base::Time>(block_end);
  } else {
    // Downtime sets the state when no block is in force. The window list still holds both kinds,
    // and Judge works from that list, not from this state.
    for (const Window& window : input.windows) {
      if (window.reason != "downtime" || !window.holds(now)) continue;
      input.state = "downtime";
      input.effective = true;
      input.state_end = window.end;
    }
  }

  input.status.website_blocks = policy.website_blocks;
  input.website_categories = !policy.website_categories.empty();

  if (!capsule.last_sync.IsZero() && capsule.usage_summary.local_date == input.date) {
    // Asks for the shown figures, so the summary carries reported time here while the allowance
    // above was worked out from charged time.
    const DayUsage used = dayUsage(capsule, input.date, true);
    wire::StatusUsageSummary& summary = input.status.usage_summary;
    summary.local_date = capsule.usage_summary.local_date;
    summary.member_reported_ms = used.member_ms;
    summary.member_charged_ms = base::SatAdd(used.added_ms, capsule.usage_summary.member_charged_ms);
    if (!capsule.usage_summary.as_of.empty()) summary.as_of = capsule.usage_summary.as_of;
  }

  requestForStatus(capsule, input);

  // Placed after blocks and downtime so that these keep their state when the connection is lost.
  if (!input.connected && input.state == "limited") input.state = "offline";

  if (capsule.assignment_transition && capsule.assignment_transition->status == "pending") {
    const base::Time effective_at = parse(capsule.assignment_transition->effective_at);
    // Added even before it takes effect, so that Soon can see the change coming. It has no end,
    // and from effective_at on the session counts as blocked until the transition is no longer
    // pending.
    input.windows.push_back(Window{"block", "assignment/" + capsule.assignment_transition->id, effective_at, {}});
    if (!now.Before(effective_at)) {
      input.state = "blocked";
      input.effective = true;
      input.state_end.reset();
    }
  }

  input.lease = activeLease(capsule, input.date);
  return input;
}

// Checks closing windows first, then spent credit, then a missing lease; an empty Verdict means
// the session may go on. The key names the cause, and Act uses it to tell one notice from the
// next.
Verdict Judge(const Ledger& ledger) {
  const Window* active = nullptr;
  for (const Window& window : ledger.windows) {
    if (!window.holds(ledger.now)) continue;
    // The window that started first gives reason and key, so a second one opening later does not
    // restart the notice. With equal starts the earlier entry in the list wins.
    if (active == nullptr || window.start.Before(active->start)) active = &window;
  }
  if (active != nullptr) {
    // The session stays closed until every window holding now has ended.
    std::optional<base::Time> until = active->end;
    // At 20:45, a block from 20:00 to 21:00 and downtime from 20:30 to 07:00 give the block as
    // reason and 07:00 as the end. A holding window without an end leaves the end open.
    for (const Window& window : ledger.windows) {
      if (!until) break;
      if (!window.holds(ledger.now)) continue;
      if (!window.end) {
        until.reset();
      } else if (window.end->After(*until)) {
        until = window.end;
      }
    }
    return Verdict{"window", active->reason, active->reason + "/" + active->instance, until};
  }
  if (ledger.limited) {
    // The day's exhausted mark closes the session even when credit is above zero.
    if (ledger.exhausted || (ledger.credit_ms && *ledger.credit_ms <= 0)) {
      return Verdict{"exhausted", "allowance", "exhausted/" + ledger.date, ledger.reset_at};
    }
    // Both conditions are needed: a lease with time left keeps the session open however much
    // no-credit time has built up.
    if (ledger.held_ms <= 0 && ledger.no_credit >= kNoCreditGrace) {
      return Verdict{"no_credit", ledger.unavailable.empty() ? "lease" : ledger.unavailable,
                     "no_credit/" + ledger.date, ledger.reset_at};
    }
  }
  return Verdict{};
}

// A verdict that holds now takes precedence over one a minute away, so the key follows the cause
// in force and not the next one.
Verdict Soon(const Ledger& ledger) {
  Verdict now = Judge(ledger);
  if (!now.kind.empty()) return now;
  return Judge(ledger.Ahead(kSoonAhead));
}

Action Act(Notice& notice, const Verdict& now, const Verdict& soon, Presence presence, bool fresh,
           const Tick& tick) {
  // A different cause starts a new notice with no time counted; time spent under the old one does
  // not carry over.
  if (soon.key != notice.key) notice = Notice{.key = soon.key};
  if (tick.gap || presence != Presence::kPresent || !fresh) {
    // An interruption restarts the 10-second count but keeps the total in present, so a returning
    // user does not get the full minute again.
    notice.since_gap = nanoseconds(0);
    notice.shown = false;
  }
  const bool verdict_now = !now.kind.empty();
  // With nobody there to warn, a verdict denies at once, without the notice times.
  if (fresh && presence == Presence::kAbsent) {
    return Action{verdict_now ? Entry::kDeny : Entry::kAllow, false, false};
  }
  if (fresh && presence == Presence::kPresent) {
    if (soon.key.empty()) return Action{Entry::kAllow, false, false};
    // The first present tick of a notice only shows it; time counts from the next one.
    if (notice.shown) {
      notice.present = base::SaturatingAdd(notice.present, tick.dt);
      notice.since_gap = base::SaturatingAdd(notice.since_gap, tick.dt);
    }
    // A tick with a gap does not count as showing the notice. With 5-second ticks and the first
    // minute already served, a gap is followed by one tick that shows it and two that count before
    // the denial.
    if (!tick.gap) notice.shown = true;
    if (!verdict_now) return Action{Entry::kAllow, false, true};
    if (notice.present < kNoticeFirst || notice.since_gap < kAfterGapFirst) return Action{Entry::kKeep, false, true};
    return Action{Entry::kDeny, true, true};
  }
  // Presence is unknown or the facts are not fresh: a verdict leaves things as they are, since
  // denying might cut off a user who was not warned.
  return Action{verdict_now ? Entry::kKeep : Entry::kAllow, false, false};
}

void Accrue(Capsule& capsule, const SessionInput& input, Presence presence, const Tick& tick,
            const base::Time& protection_off_end, const base::Time& local_now) {
  SessionClock& clock = capsule.session;
  // The date is rolled over before the early returns, so yesterday's total is dropped even on a
  // tick that adds nothing.
  if (clock.no_credit_date != input.date) {
    clock.no_credit = nanoseconds(0);
    clock.no_credit_date = input.date;
  }
  const bool held = input.lease && !input.lease->closed && input.lease->Available(input.now) > nanoseconds(0);
  nanoseconds counted = tick.dt;
  if (!protection_off_end.IsZero()) {
    // Time while protection was off is not counted: a 30-second tick with protection ending 12
    // seconds ago adds 12. An end still ahead gives a negative span, which becomes 0.
    const nanoseconds since_end =
        std::max(local_now.StripMonotonic().Sub(protection_off_end.StripMonotonic()), nanoseconds(0));
    counted = std::min(counted, since_end);
  }
  if (tick.gap || held || presence != Presence::kPresent) return;
  // Without a budget and with nothing unavailable there is no limit to enforce, so missing lease
  // time costs nothing.
  if (!input.credit_ms && input.unavailable.empty()) return;
  clock.no_credit = std::min(base::SaturatingAdd(clock.no_credit, counted), kNoCreditCap);
}

// The recorded policy time stands in for a wall clock that is not trusted; the wall clock is used
// when none is recorded yet.
base::Time untrustedPolicyTime(const SessionClock& clock, const base::Time& wall) {
  return clock.policy_time.IsZero() ? wall.StripMonotonic() : clock.policy_time;
}

// Moves the recorded policy time on by the elapsed time, but not past the end of its local day, so
// an untrusted clock cannot open the next day's budget. From 23:50, 20 minutes lead to the last
// nanosecond before midnight. Without a zone there is no such bound, and a negative elapsed time
// counts as zero.
base::Time untrustedDecisionTime(const SessionClock& clock, const base::Time& wall, nanoseconds elapsed,
                                 const calendar::Zone* zone) {
  if (clock.policy_time.IsZero()) return wall.StripMonotonic();
  const base::Time at = clock.policy_time.Add(std::max(elapsed, nanoseconds{0}));
  if (zone == nullptr) return at;
  const base::Time next_day =
      calendar::Midnight(*zone, calendar::AddDays(calendar::LocalDate(*zone, clock.policy_time), 1));
  const base::Time day_end = next_day.Add(-nanoseconds{1});
  // If the policy time itself lies beyond the computed day end, it is returned as is, so the
  // result does not fall behind the recorded time.
  return at.After(day_end) ? (clock.policy_time.After(day_end) ? clock.policy_time : day_end) : at;
}

}  // namespace tavmin::core
