/*
 * Turns a usage sample into accounting and lease charges, and the accounting into queued batches
 * and settlements. meterObservation cuts a sample at the protection windows and at the start of
 * trust, then passes each piece to Observe or spendUntrustedLease, which write through repository
 * commits. The commit callbacks decide on the record they are handed, since the step's snapshot
 * may be out of date by then. QueueUsage and closeLeaseState both build rows with usageRow and
 * share the usage_batches queue, where a batch with settlements is not refreshed.
 * markProtectionUse keeps the windows that later samples are cut by, in time order.
 */
#include "core/engine/metering.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "calendar/calendar.h"
#include "core/engine/accounting.h"
#include "core/engine/active_lease.h"
#include "core/engine/overflow.h"
#include "core/engine/protection.h"
#include "core/engine/status.h"
#include "core/engine/verdict.h"
#include "wire/codec.h"

namespace tavmin::core {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The comparison with this is strict, so a sample of exactly one hour still passes.
constexpr nanoseconds kMaxSample = hours(1);
// Offsets of consecutive samples closer than this are jitter of the trusted clock's bound, not a
// clock change; keeping the smaller one stops a sample from overlapping the previous one.
constexpr nanoseconds kOffsetJitter = seconds(1);
// A sample of at most kMaxSample ending now reaches back no further than this, so a window that
// ended earlier cannot overlap it.
constexpr nanoseconds kWindowRetention = hours(1);
constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr size_t kMaxBatchDays = 8;
// Limits new entries; the last interval can still be extended when the list is full.
constexpr size_t kMaxIntervals = 256;
constexpr int kQueueCutoffDays = 7;

// Returns a reference to one of its arguments, so callers copy the result before a temporary
// argument dies.
const base::Time& earlier(const base::Time& a, const base::Time& b) { return a.Before(b) ? a : b; }
const base::Time& later(const base::Time& a, const base::Time& b) { return a.After(b) ? a : b; }

// Reads desired_state without a test: the caller must have checked that it is set.
base::Result<calendar::Zone> policyZone(const Capsule& capsule) {
  return calendar::Location(capsule.desired_state->timezone);
}

// An entry stored as false counts as open, like a missing one.
bool leaseClosed(const Capsule& capsule, const std::string& id) {
  if (!capsule.lease_closed) return false;
  auto it = capsule.lease_closed->find(id);
  return it != capsule.lease_closed->end() && it->second;
}

// Starts round up and ends round down (floorMilli), so a reported interval never reaches outside
// the measured one. 1 ns past a millisecond moves forward by 999,999 ns.
base::Time ceilMilli(const base::Time& t) {
  const int64_t rest = t.Nanosecond() % kNanosPerMilli;
  return rest == 0 ? t : t.Add(nanoseconds(kNanosPerMilli - rest));
}

base::Time floorMilli(const base::Time& t) { return t.Add(nanoseconds(-(t.Nanosecond() % kNanosPerMilli))); }

// Appends to a vector owned by the caller, which must outlive the writer. Spans must arrive in
// time order, because a new span is compared with the last interval alone.
class IntervalWriter {
 public:
  explicit IntervalWriter(std::vector<wire::Interval>& out) : out_(out) {}

  void emit(const base::Time& s, const base::Time& e, bool uncharged) {
    const base::Time start = ceilMilli(s);
    const base::Time end = floorMilli(e);
    // Drops what rounding leaves empty. usageIntervals also relies on this for the empty stretch
    // before an uncharged span that begins where the used span does.
    if (!start.Before(end)) return;
    const std::string start_text = instant(start);
    // Touching is tested on the formatted text; both sides come from instant() on whole
    // milliseconds, so equal instants give equal text.
    if (!out_.empty() && out_.back().uncharged == uncharged && out_.back().end == start_text) {
      out_.back().end = instant(end);
      return;
    }
    // Tested after the merge above, so that a full list can still grow at its end.
    if (out_.size() >= kMaxIntervals) return;
    out_.push_back(wire::Interval{start_text, instant(end), uncharged});
  }

 private:
  std::vector<wire::Interval>& out_;
};

}  // namespace

const base::Error& ErrUnknownLease() {
  static const base::Error err = base::New("unknown lease");
  return err;
}

const base::Error& ErrOverflowDurability() {
  static const base::Error err = base::New("overflow coverage durability failed");
  return err;
}

// Walks the sample once, in time order, handing each stretch between and inside protection windows
// to the piece lambda. The sample, windows and cursor are on local wall time; a piece is shifted
// to trusted time just before it is recorded.
base::Error Meter::meterObservation(const base::Context& ctx, Repository& repository, const Capsule& snapshot,
                                    const Observation& observation, const clock::Bounds& bounds, bool trusted,
                                    const base::Time& local, bool in_use) {
  Observation sample = observation;
  sample.start = observation.start.StripMonotonic();
  sample.end = observation.end.StripMonotonic();
  sample.last_input = observation.last_input.StripMonotonic();
  const base::Time since = bounds.TrustedSince.StripMonotonic();
  const bool long_sample = sample.end.Sub(sample.start) > kMaxSample;
  // Returns before a member changes, so the remembered end survives a refused sample. A long
  // sample that began before trust passes, because its early part only spends the lease.
  if (trusted && long_sample && !sample.start.Before(since)) return ErrInvalidObservationInterval();

  // Only a trusted reading gives an offset; untrusted pieces never use it.
  nanoseconds offset{0};
  if (trusted) {
    // With local 10:05:00 and Latest 10:05:30 the offset is 30 s, and pieces are recorded 30 s
    // later than the wall clock says.
    offset = bounds.Latest.StripMonotonic().Sub(local.StripMonotonic());
    if (!sample_end_.IsZero() && sample.start.Equal(sample_end_)) {
      const nanoseconds diff = base::SaturatingAdd(offset, -sample_offset_);
      // After an offset of 10 s, 10.4 s keeps 10 s and 9.6 s is taken; a change of exactly 1 s
      // counts as a clock change and is taken as it is.
      if (diff < kOffsetJitter && diff > -kOffsetJitter) offset = std::min(offset, sample_offset_);
    }
  }
  // Cleared until every piece has succeeded. After a failure or an untrusted sample the next one
  // therefore uses its own offset.
  sample_end_ = base::Time();

  auto piece = [&](base::Time start, const base::Time& end, const protectionUseWindow* window) -> base::Error {
    if (!start.Before(end)) return {};
    nanoseconds shift = offset;
    // On a trusted clock a piece may still begin before trust did; that part is treated as
    // untrusted.
    const bool untrusted = !trusted || start.Before(since);
    if (untrusted && window != nullptr) {
      if (long_sample) return {};
      // The offset stored when the window opened places the piece on trusted time even while the
      // clock gives no bounds.
      shift = window->offset;
    } else if (untrusted) {
      // Untrusted time cannot be placed on the accounting's time line; it only spends the lease.
      const base::Time cut = trusted && end.After(since) ? since : end;
      if (in_use) {
        // Idle time spends nothing, but the trusted rest after the cut is still recorded below.
        if (auto err = spendUntrustedLease(ctx, repository, snapshot, start, cut)) return err;
      }
      if (!cut.Before(end)) return {};
      start = cut;
    }
    Observation moved = sample;
    moved.start = start.Add(shift);
    moved.end = end.Add(shift);
    // A missing input stays missing: moved, it would read as an input in year one.
    if (!sample.last_input.IsZero()) moved.last_input = sample.last_input.Add(shift);
    // Use inside a protection window is recorded but marked as not charged.
    moved.uncharged = window != nullptr;
    base::Error err = Observe(ctx, repository, moved);
    if (!base::Is(err, ErrJournalFull())) return err;
    // The span is kept on trusted time, already shifted. Even when that works the caller gets
    // ErrJournalFull, which ends the sample here.
    if (auto overflow_err = RecordOverflow(ctx, repository, moved.start, moved.end)) {
      return base::Wrap(ErrOverflowDurability(), overflow_err);
    }
    return err;
  };

  // A sample 10:00 to 10:10 with windows 10:02 to 10:04 and 10:06 to 10:07 becomes five pieces,
  // the second and fourth uncharged.
  base::Time cursor = sample.start;
  for (const protectionUseWindow& window : snapshot.session.protection_usage) {
    const base::Time c = later(cursor, window.start);
    const base::Time e = earlier(sample.end, window.end);
    // A window outside the sample leaves the cursor alone, so the gap before the next window stays
    // one piece.
    if (!c.Before(e)) continue;
    if (auto err = piece(cursor, c, nullptr)) return err;
    if (auto err = piece(c, e, &window)) return err;
    cursor = e;
  }
  if (auto err = piece(cursor, sample.end, nullptr)) return err;

  if (trusted) {
    // Kept on local time, because the next sample's start is compared with it before shifting.
    sample_end_ = sample.end;
    sample_offset_ = offset;
  }
  return {};
}

base::Error Observe(const base::Context& ctx, Repository& repository, const Observation& piece) {
  return repository.Commit(ctx, [&](Capsule& capsule) -> base::Error {
    if (!capsule.desired_state) return ErrPolicyUnavailable();
    Observation observation = piece;
    if (capsule.assignment_transition && capsule.assignment_transition->status == "pending") {
      // What lies from the transfer on belongs to the next assignment, which is not known yet.
      auto effective = base::Time::Parse(capsule.assignment_transition->effective_at);
      if (effective.ok()) {
        // The effective instant belongs to the next assignment: with a transfer at 10:05, a piece
        // 10:03 to 10:08 keeps two minutes and one starting at 10:05 is dropped.
        if (!observation.start.Before(*effective)) return {};
        if (observation.end.After(*effective)) observation.end = *effective;
      }
    }
    auto zone = policyZone(capsule);
    if (!zone.ok()) return zone.error();

    // The lease is charged by the growth of the total, so time recorded twice is charged once.
    const int64_t before = chargedTotal(capsule.accounting);
    if (auto err = Observe(capsule.accounting, &*zone, observation)) return err;
    const int64_t growth = chargedTotal(capsule.accounting) - before;
    if (growth <= 0) return {};

    // The whole growth goes to the lease of the date on which the piece starts.
    const std::string date = calendar::LocalDate(*zone, observation.start).String();
    const std::optional<Lease> lease = activeLease(capsule, date);
    // A closed lease was settled already: nothing more is charged to it.
    if (!lease || lease->closed || observation.end.After(lease->expires_at)) return {};
    // spent_ms also holds untrusted spending. With 900,000 granted and 500,000 spent, a growth of
    // 600,000 charges 400,000.
    const int64_t charge = std::min(growth, std::max<int64_t>(lease->granted_ms - lease->spent_ms, 0));
    if (charge <= 0) return {};
    if (!capsule.lease_spent) capsule.lease_spent.emplace();
    capsule.lease_spent.edit()[lease->id] += charge;
    return {};
  });
}

base::Error spendUntrustedLease(const base::Context& ctx, Repository& repository, const Capsule& snapshot,
                                const base::Time& start, const base::Time& end) {
  if (!snapshot.desired_state) return {};
  auto zone = policyZone(snapshot);
  if (!zone.ok()) return zone.error();
  // Untrusted time is dated no earlier than the last decision, so a clock set back cannot reach
  // into an earlier day.
  const base::Time policy_time = untrustedPolicyTime(snapshot.session, start);
  const std::string date = calendar::LocalDate(*zone, policy_time).String();
  const std::optional<Lease> lease = activeLease(snapshot, date);
  // Leaves without a commit when the snapshot has no open lease; the same test is repeated on the
  // record inside the commit.
  if (!lease || lease->closed) return {};

  return repository.Commit(ctx, [&](Capsule& capsule) -> base::Error {
    const std::optional<Lease> current = activeLease(capsule, date);
    if (!current || current->id != lease->id || current->closed || capsule.assignment_quiesced) return {};
    // Measured from the policy time: one minute dated 11:59:30 on a lease expiring at 12:00 gives
    // 30 s.
    const nanoseconds spendable = std::min(end.Sub(start), current->expires_at.Sub(policy_time));
    if (spendable <= nanoseconds(0)) return {};

    int64_t charged = 0;
    if (capsule.lease_spent) {
      if (auto it = capsule.lease_spent->find(current->id); it != capsule.lease_spent->end()) charged = it->second;
    }
    // Uses lease_spent rather than current->spent_ms, which already includes the untrusted use
    // that prior counts. 600,000 granted less 200,000 charged allows 400,000.
    const nanoseconds allowance = base::SaturatingMillis(current->granted_ms - charged);
    auto use = capsule.untrusted_lease_use.find(current->id);
    const nanoseconds prior = use == capsule.untrusted_lease_use.end() ? nanoseconds(0) : use->second;
    if (prior >= allowance) return {};
    const nanoseconds next = std::min(base::SaturatingAdd(prior, spendable), allowance);
    // Kept in nanoseconds, so parts of a millisecond add up over several calls.
    capsule.untrusted_lease_use[current->id] = next;

    // Difference of the two whole-millisecond counts: 500,000 ns after 500,000 ns crosses one,
    // although neither step alone would.
    const int64_t crossed = next.count() / kNanosPerMilli - prior.count() / kNanosPerMilli;
    if (crossed <= 0) return {};
    if (!capsule.accounting.days) capsule.accounting.days.emplace();
    auto [it, created] = capsule.accounting.days.edit().try_emplace(date);
    DayTotal& day = it->second;
    if (created) {
      day.date = date;
      day.hours = Hours(policy_time, *zone);
    }
    day.unbucketed_ms += crossed;
    day.reported_ms += crossed;
    day.covered_ms += crossed;
    // A changed day has to be reported again, however old it is.
    day.accepted = false;
    return {};
  });
}

base::Error QueueUsage(const base::Context& ctx, Repository& repository, const base::Time& now) {
  return repository.Commit(ctx, [&](Capsule& capsule) -> base::Error {
    if (!capsule.desired_state) return ErrPolicyUnavailable();
    auto zone = policyZone(capsule);
    if (!zone.ok()) return zone.error();

    wire::UsageBatch batch;
    batch.sample_at = instant(reportSample(capsule, now));
    if (capsule.accounting.days) {
      // For a now on 2026-03-10 the cutoff is 2026-03-03, and that day itself is still sent.
      const std::string cutoff = calendar::AddDays(calendar::LocalDate(*zone, now), -kQueueCutoffDays).String();
      size_t taken = 0;
      // The table is ordered by date text, which for year-month-day is the calendar order.
      for (const auto& [date, day] : *capsule.accounting.days) {
        if (taken == kMaxBatchDays) break;
        if (day.accepted && date < cutoff) continue;
        // Counted before the hours test, so a day without hours takes one of the eight places but
        // gives no row.
        ++taken;
        if (day.hours && !day.hours->empty()) batch.days.push_back(usageRow(capsule, date, now));
      }
    }
    overflowDays(capsule, batch, now, *zone);
    // Encoded for its contract check alone; the bytes are dropped. Failing here leaves the record
    // as it was.
    if (auto bytes = wire::Encode("UsageBatch", batch); !bytes.ok()) return bytes.error();

    // The pending request carries the first batches of the queue, and those must stay as they were
    // sent.
    size_t in_flight = 0;
    if (capsule.pending) {
      wire::SyncRequest request;
      const std::string body(capsule.pending->body.begin(), capsule.pending->body.end());
      if (auto err = wire::Decode("SyncRequest", body, request)) return err;
      in_flight = request.usage_batches.size();
    }

    if (!capsule.usage_batches) capsule.usage_batches.emplace();
    std::vector<wire::UsageBatch>& queued = capsule.usage_batches.edit();
    // An empty queue meets the first test, so back() is not reached without an entry.
    if (queued.size() <= in_flight || !queued.back().settlements.empty()) {
      queued.push_back(std::move(batch));
      return {};
    }
    std::vector<wire::UsageDay> merged = mergeUsageDays(queued.back().days, batch.days);
    // A merge over the day limit would not fit one batch, so the old batch stays and the new one
    // follows it.
    if (merged.size() > kMaxBatchDays) {
      queued.push_back(std::move(batch));
      return {};
    }
    batch.days = std::move(merged);
    queued.back() = std::move(batch);
    return {};
  });
}

base::Error CloseLease(const base::Context& ctx, Repository& repository, std::string_view lease_id,
                       const base::Time& now) {
  return repository.Commit(ctx, [&](Capsule& capsule) -> base::Error {
    const std::string id(lease_id);
    // Comes before the lookup, so closing twice succeeds even when the grant is no longer listed.
    if (leaseClosed(capsule, id)) return {};
    const wire::Credit* listed = nullptr;
    if (capsule.desired_state && capsule.lease_grants) {
      for (const wire::Credit& grant : *capsule.lease_grants) {
        if (grant.id == id) listed = &grant;
      }
    }
    if (listed == nullptr) return ErrUnknownLease();
    // Copied out, because listed points into the record that closeLeaseState changes.
    const std::string date = listed->local_date;
    return closeLeaseState(capsule, id, date, now);
  });
}

base::Error closeLeaseState(Capsule& capsule, std::string_view lease_id, std::string_view date,
                            const base::Time& now) {
  const std::string id(lease_id);
  if (leaseClosed(capsule, id)) return {};

  // An entry in one of these three tables means the use is known, even if it is zero: a lease with
  // history alone settles at 0.
  const bool in_history = capsule.lease_history && capsule.lease_history->contains(id);
  const bool in_spent = capsule.lease_spent && capsule.lease_spent->contains(id);
  const bool in_untrusted = capsule.untrusted_lease_use.contains(id);
  int64_t spent = 0;
  if (!in_history && !in_spent && !in_untrusted) {
    // Nothing says how much of it was used: settle the whole grant rather than give time back.
    if (capsule.lease_grants) {
      for (const wire::Credit& grant : *capsule.lease_grants) {
        if (grant.id == id) spent = grant.granted_ms;
      }
    }
  } else {
    spent = leaseSpentMS(capsule, id);
  }

  wire::UsageBatch batch;
  batch.sample_at = instant(reportSample(capsule, now));
  batch.days.push_back(usageRow(capsule, date, now));
  batch.settlements.push_back(wire::Settlement{id, instant(now), spent});
  // Checked before the lease is marked, so a refused batch leaves it open and unqueued.
  if (auto bytes = wire::Encode("UsageBatch", batch); !bytes.ok()) return bytes.error();

  if (!capsule.lease_closed) capsule.lease_closed.emplace();
  capsule.lease_closed.edit()[id] = true;
  if (!capsule.usage_batches) capsule.usage_batches.emplace();
  capsule.usage_batches.edit().push_back(std::move(batch));
  return {};
}

wire::UsageDay usageRow(const Capsule& capsule, std::string_view date, const base::Time& now) {
  wire::UsageDay row;
  const std::string key(date);
  row.account_id = capsule.enrollment.account_id;
  row.member_id = capsule.enrollment.member_id;
  row.assignment_id = capsule.enrollment.assignment_id;
  row.identity_revision = capsule.enrollment.identity_revision;
  // The identities stored for a date win over the current enrollment.
  if (capsule.accounting_attribution) {
    if (auto it = capsule.accounting_attribution->find(key); it != capsule.accounting_attribution->end()) {
      row.account_id = it->second.account_id;
      row.member_id = it->second.member_id;
      row.assignment_id = it->second.assignment_id;
      row.identity_revision = it->second.identity_revision;
    }
  }
  row.local_date = key;

  // A date without a day reads as all zeros, which also makes its quality "unknown".
  static const DayTotal kEmpty;
  const DayTotal* day = &kEmpty;
  if (capsule.accounting.days) {
    if (auto it = capsule.accounting.days->find(key); it != capsule.accounting.days->end()) day = &it->second;
  }
  row.reported_ms = day->reported_ms;
  row.uncharged_ms = day->uncharged_ms;
  row.covered_ms = day->covered_ms;
  row.remote_ms = day->remote_ms;
  // A day row never claims "complete": the hours say which parts were seen.
  row.quality = day->covered_ms == day->unbucketed_ms ? "unknown" : "partial";
  if (day->hours) {
    for (const HourTotal& bucket : *day->hours) {
      const bool seen = (bucket.covered && !bucket.covered->empty()) || (bucket.used && !bucket.used->empty()) ||
                        bucket.covered_ms > 0 || bucket.reported_ms > 0;
      // At 12:30 hours 0 to 12 have begun; hour 13 is listed only if it already holds time.
      if (!bucket.starts_at.Before(now) && !seen) continue;
      row.hours.push_back(wire::Hour{bucket.hour_ordinal, bucket.reported_ms, bucket.covered_ms,
                                     bucket.remote_ms, bucket.quality, bucket.uncharged_ms});
    }
  }
  row.intervals = usageIntervals(*day);
  return row;
}

std::vector<wire::Interval> usageIntervals(const DayTotal& day) {
  std::vector<wire::Interval> intervals;
  if (!day.hours) return intervals;
  // One writer serves the whole day, so spans meeting at an hour boundary join.
  IntervalWriter writer(intervals);
  for (const HourTotal& bucket : *day.hours) {
    if (!bucket.used) continue;
    static const std::vector<Span> kNone;
    const std::vector<Span>& uncharged = bucket.uncharged ? *bucket.uncharged : kNone;
    size_t next = 0;
    for (const Span& used : *bucket.used) {
      base::Time start = used.start;
      // Expects uncharged spans in time order and inside used ones, which lets next run forward
      // once per hour. Used 0 to 10 ms with uncharged 3 to 4 ms gives three intervals.
      while (next < uncharged.size() && uncharged[next].start.Before(used.end)) {
        writer.emit(start, uncharged[next].start, false);
        writer.emit(uncharged[next].start, uncharged[next].end, true);
        start = uncharged[next].end;
        ++next;
      }
      writer.emit(start, used.end, false);
    }
  }
  return intervals;
}

base::Time reportSample(const Capsule& capsule, const base::Time& now) {
  base::Time sample = now.StripMonotonic();
  if (!capsule.accounting.days) return sample;
  for (const auto& [date, day] : *capsule.accounting.days) {
    if (!day.hours) continue;
    for (const HourTotal& bucket : *day.hours) {
      // The spans are in time order, so the last one ends latest. Trusted time can run ahead of
      // now, hence the comparison.
      if (bucket.covered && !bucket.covered->empty() && bucket.covered->back().end.After(sample)) {
        sample = bucket.covered->back().end;
      }
    }
  }
  return sample;
}

void markProtectionUse(SessionClock& clock, const base::Time& local_now, const base::Time& trusted_now,
                       const std::optional<base::Time>& protection_off_end) {
  const base::Time local = local_now.StripMonotonic();
  const base::Time trusted = trusted_now.StripMonotonic();
  std::vector<protectionUseWindow>& windows = clock.protection_usage;
  const base::Time horizon = local.Add(-kWindowRetention);
  // Removes a leading run, which relies on windows ordered by end; one that ended exactly an hour
  // ago stays.
  auto keep = std::find_if(windows.begin(), windows.end(),
                           [&](const protectionUseWindow& w) { return !w.end.Before(horizon); });
  windows.erase(windows.begin(), keep);

  // Without a pause or trusted time the end is local itself, which closes an open window below and
  // opens none.
  base::Time window_end = local;
  if (protection_off_end && !trusted.IsZero()) {
    window_end = localProtectionDeadline(*protection_off_end, local, trusted);
  }
  if (!windows.empty() && !windows.back().end.Before(local)) {
    windows.back().end = window_end;
  } else if (window_end.After(local)) {
    // The offset is fixed here; extending the window later does not change it.
    windows.push_back(protectionUseWindow{local, window_end, trusted.Sub(local)});
  }
}

}  // namespace tavmin::core
