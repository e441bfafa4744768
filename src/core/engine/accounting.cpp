/*
 * Turns activity samples into charged time. Observe cuts a sample along local days and their hour
 * buckets, recordPiece merges each part into the bucket's span lists, and recomputeDay rebuilds
 * the day's counters from its buckets. The lists stay sorted and disjoint because additions go
 * through unionSpan, and the early exits elsewhere depend on that order. chargedAt and
 * chargedTotal read the results; QuiesceAssignment runs the closing steps of an assignment
 * transfer through the repository.
 */
#include "core/engine/accounting.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "core/engine/metering.h"
#include "failure/failure.h"

namespace tavmin::core {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr nanoseconds kMaxObservation = hours(1);
// Use counts until five minutes after the last input.
constexpr nanoseconds kInputGrace = seconds(300);
constexpr int64_t kNanosPerMilli = 1'000'000;

// Both helpers return a reference to one of their arguments, so a result made from a temporary
// must be used or copied within the same expression.
const base::Time& earlier(const base::Time& a, const base::Time& b) { return a.Before(b) ? a : b; }
const base::Time& later(const base::Time& a, const base::Time& b) { return a.After(b) ? a : b; }

// Adds up raw nanoseconds so that callers divide once, at the end. Overlapping spans would count
// twice, so the list must be disjoint.
int64_t nanosOf(const std::vector<Span>& spans) {
  int64_t total = 0;
  for (const Span& s : spans) total += s.end.Sub(s.start).count();
  return total;
}

// Nanoseconds of spans that lie before instant.
int64_t nanosBefore(const std::vector<Span>& spans, const base::Time& instant) {
  int64_t total = 0;
  for (const Span& s : spans) {
    // The list is sorted, so no later span can start before instant either.
    if (!s.start.Before(instant)) break;
    total += earlier(s.end, instant).Sub(s.start).count();
  }
  return total;
}

// The part of used that was not already used before: the uncharged share of a piece that ran with
// protection off. Time that was used outside a pause stays charged.
void addUncharged(std::vector<Span>& uncharged, const std::vector<Span>& used, Span rest) {
  // With used [2, 4) and rest [0, 10), in minutes, [0, 2) is added, rest moves on to [4, 10), and
  // that is added after the loop: eight minutes. If use reaches the end of rest, rest ends up
  // empty or inverted and unionSpan ignores it.
  for (const Span& existing : used) {
    if (!existing.start.Before(rest.end)) break;
    if (existing.end.After(rest.start)) {
      if (rest.start.Before(existing.start)) unionSpan(uncharged, Span{rest.start, existing.start});
      rest.start = existing.end;
    }
  }
  unionSpan(uncharged, rest);
}

void recordPiece(HourTotal& bucket, const Span& piece, const base::Time& active_end, const Observation& obs) {
  if (!bucket.covered) bucket.covered.emplace();
  if (!bucket.used) bucket.used.emplace();
  bucket.covered_ms = unionSpan(*bucket.covered, piece);
  // Without active use, or when active_end lies before this piece, the span is empty or inverted;
  // unionSpan drops it and only coverage grows.
  const Span used{piece.start, earlier(piece.end, active_end)};

  if (obs.uncharged && used.start.Before(used.end)) {
    std::vector<Span> uncharged = bucket.uncharged.value_or(std::vector<Span>{});
    // Must run before used takes in this piece; afterwards the whole piece would look already used
    // and nothing would be uncharged.
    addUncharged(uncharged, *bucket.used, used);
    if (!uncharged.empty()) {
      bucket.uncharged_ms = duration(uncharged);
      bucket.uncharged = std::move(uncharged);
    }
  }

  bucket.reported_ms = unionSpan(*bucket.used, used);
  const bool has_uncharged = bucket.uncharged && !bucket.uncharged->empty();
  if (has_uncharged) {
    // The charged and uncharged shares are truncated separately, so reported minus uncharged is
    // exactly the whole charged milliseconds. With 0.6 ms of each, both give 0, though the union
    // lasts 1.2 ms.
    bucket.reported_ms = (nanosOf(*bucket.used) - nanosOf(*bucket.uncharged)) / kNanosPerMilli + bucket.uncharged_ms;
  }

  if (obs.remote && used.start.Before(used.end)) {
    if (!bucket.remote) bucket.remote.emplace();
    bucket.remote_ms = unionSpan(*bucket.remote, used);
    // remote_ms is truncated once over its union, so it could exceed the sum above: 1 against 0 in
    // that example.
    if (has_uncharged) bucket.remote_ms = std::min(bucket.remote_ms, bucket.reported_ms);
  }

  const int64_t length_ms = bucket.ends_at.Sub(bucket.starts_at).count() / kNanosPerMilli;
  bucket.quality = bucket.covered_ms == length_ms ? "complete" : "partial";
}

// Rebuilds the totals instead of adding to them, because a repeated sample may leave a bucket's
// counters unchanged. Needs day.hours to be set. The accepted mark is dropped even when the sums
// come out the same.
void recomputeDay(DayTotal& day) {
  day.reported_ms = day.unbucketed_ms;
  day.covered_ms = day.unbucketed_ms;
  day.remote_ms = 0;
  day.uncharged_ms = 0;
  for (const HourTotal& bucket : *day.hours) {
    day.reported_ms += bucket.reported_ms;
    day.covered_ms += bucket.covered_ms;
    day.remote_ms += bucket.remote_ms;
    day.uncharged_ms += bucket.uncharged_ms;
  }
  day.accepted = false;
}

}  // namespace

base::Error ErrInvalidObservationInterval() { return failure::Code("invalid_observation_interval"); }
base::Error ErrObservationOutsideRetention() { return failure::Code("observation_outside_retention"); }
base::Error ErrPolicyUnavailable() { return failure::Code("policy_unavailable"); }

std::vector<HourTotal> Hours(const base::Time& t, const calendar::Zone& zone) {
  const calendar::Date date = calendar::LocalDate(zone, t);
  const base::Time start = calendar::Midnight(zone, date);
  const base::Time stop = calendar::Midnight(zone, calendar::AddDays(date, 1));
  std::vector<HourTotal> buckets;
  buckets.reserve(25);
  // n counts elapsed hours from midnight, so a clock change alters the number of steps and not
  // their length; only the last bucket can be cut short, by stop.
  for (int64_t n = 0;; ++n) {
    const base::Time from = start.Add(hours(n));
    if (!from.Before(stop)) break;
    HourTotal bucket;
    bucket.hour_ordinal = n;
    bucket.starts_at = calendar::InZone(zone, from);
    bucket.ends_at = calendar::InZone(zone, earlier(from.Add(hours(1)), stop));
    bucket.quality = "unknown";
    bucket.used.emplace();
    bucket.covered.emplace();
    buckets.push_back(std::move(bucket));
  }
  return buckets;
}

int64_t unionSpan(std::vector<Span>& spans, const Span& span) {
  if (span.start.Before(span.end)) {
    // The first span that ends at or after the new start is the first one it can touch.
    auto first = std::lower_bound(spans.begin(), spans.end(), span.start,
                                  [](const Span& s, const base::Time& t) { return s.end.Before(t); });
    if (first == spans.end() || span.end.Before(first->start)) {
      spans.insert(first, span);
    } else {
      // For [0, 10), [20, 30), [40, 50) plus [5, 45), first is [0, 10); end grows from 45 to 50 as
      // the other two are absorbed, and they are then erased.
      first->start = earlier(first->start, span.start);
      base::Time end = later(first->end, span.end);
      auto last = first + 1;
      while (last != spans.end() && !end.Before(last->start)) {
        end = later(end, last->end);
        ++last;
      }
      first->end = end;
      spans.erase(first + 1, last);
    }
  }
  return duration(spans);
}

int64_t duration(const std::vector<Span>& spans) { return nanosOf(spans) / kNanosPerMilli; }

base::Error Observe(Accountant& accountant, const calendar::Zone* zone, const Observation& observation) {
  const base::Time start = observation.start.StripMonotonic();
  const base::Time end = observation.end.StripMonotonic();
  if (zone == nullptr || start.IsZero() || !end.After(start) || end.Sub(start) > kMaxObservation) {
    return ErrInvalidObservationInterval();
  }
  // Done before the known check, so an unknown sample still leaves an empty table instead of an
  // unset one.
  if (!accountant.days) accountant.days.emplace();
  if (!observation.known) return {};

  // Use is empty unless every condition below holds. Input at +2 min in a ten-minute sample ends
  // use at +7 min; input near the end is capped at the sample's end.
  base::Time active_end = start;
  if (observation.selected && observation.foreground && observation.unlocked && observation.awake &&
      !observation.last_input.IsZero()) {
    active_end = earlier(end, observation.last_input.StripMonotonic().Add(kInputGrace));
  }

  DayTable& days = accountant.days.edit();
  base::Time cursor = start;
  while (cursor.Before(end)) {
    const calendar::Date date = calendar::LocalDate(*zone, cursor);
    std::string key = date.String();
    auto it = days.find(key);
    if (it == days.end()) {
      DayTotal day;
      day.date = key;
      day.hours = Hours(cursor, *zone);
      it = days.emplace(std::move(key), std::move(day)).first;
    } else if (!it->second.hours || it->second.hours->empty()) {
      return ErrObservationOutsideRetention();
    }
    DayTotal& day = it->second;

    // Stops at this day's last bucket; the next pass looks up the date of what remains.
    const base::Time stretch_end = earlier(end, day.hours->back().ends_at);
    if (!stretch_end.After(cursor)) {
      // The day was built under another policy zone and its buckets end before the cursor: that
      // stretch belongs to none of them. Go on at the next local date, which always lies ahead.
      const base::Time next = calendar::Midnight(*zone, calendar::AddDays(date, 1));
      cursor = next.After(cursor) ? earlier(end, next) : end;
      continue;
    }

    // Only this day's hours are made writable (copied while another record shares them).
    for (HourTotal& bucket : day.hours.edit()) {
      const Span piece{later(cursor, bucket.starts_at), earlier(stretch_end, bucket.ends_at)};
      if (!piece.start.Before(piece.end)) continue;
      recordPiece(bucket, piece, active_end, observation);
    }
    recomputeDay(day);
    cursor = stretch_end;
  }
  return {};
}

int64_t chargedAt(const DayTotal& day, const base::Time& instant) {
  int64_t charged = 0;
  if (!day.hours) return charged;
  static const std::vector<Span> kNone;
  for (const HourTotal& bucket : *day.hours) {
    if (!bucket.starts_at.Before(instant)) break;
    if (!bucket.ends_at.After(instant)) {
      charged += bucket.reported_ms - bucket.uncharged_ms;
      continue;
    }
    // Nanoseconds are subtracted before the division, as recordPiece does for the charged share,
    // so the value agrees with the whole-bucket branch once instant reaches the bucket's end.
    charged += (nanosBefore(bucket.used.value_or(kNone), instant) -
                nanosBefore(bucket.uncharged ? *bucket.uncharged : kNone, instant)) /
               kNanosPerMilli;
    break;
  }
  return charged;
}

// Unlike chargedAt, this includes unbucketed lease time, which recomputeDay adds to reported_ms,
// and days without hours, whose stored counters are enough here.
int64_t chargedTotal(const Accountant& accountant) {
  int64_t total = 0;
  if (!accountant.days) return total;
  for (const auto& [date, day] : *accountant.days) total += day.reported_ms - day.uncharged_ms;
  return total;
}

const base::Error& ErrQuiesceWithoutLeaseClose() {
  static const base::Error err = base::New("quiescing needs the unlisted-lease close");
  return err;
}

base::Error QuiesceAssignment(const base::Context& ctx, Repository& repository, const base::Time& now,
                              const CloseUnlistedLeaseSpending& close_unlisted) {
  // Refused before anything is queued or settled: a quiesced mark set without the close would
  // leave unlisted leases open for good.
  if (!close_unlisted) return ErrQuiesceWithoutLeaseClose();
  const std::shared_ptr<const Capsule> current = repository.Current();
  const Capsule& snapshot = *current;
  if (!snapshot.assignment_transition || snapshot.assignment_transition->status != "pending") return {};
  auto effective = base::Time::Parse(snapshot.assignment_transition->effective_at);
  if (!effective.ok() || now.Before(*effective)) return {};

  // The mark is set only by the last commit, so usage is queued again on each retry until that
  // commit succeeds.
  if (!snapshot.assignment_quiesced) {
    if (auto err = QueueUsage(ctx, repository, now)) return err;
  }
  if (snapshot.desired_state && snapshot.lease_grants) {
    for (const wire::Credit& grant : *snapshot.lease_grants) {
      if (snapshot.lease_closed) {
        auto closed = snapshot.lease_closed->find(grant.id);
        if (closed != snapshot.lease_closed->end() && closed->second) continue;
      }
      if (auto err = CloseLease(ctx, repository, grant.id, now)) return err;
    }
  }
  const wire::ID transition = snapshot.assignment_transition->id;
  return repository.Commit(ctx, [&](Capsule& capsule) -> base::Error {
    // A transition replaced or removed since the snapshot was read ends the commit without the
    // mark and without an error.
    if (!capsule.assignment_transition || capsule.assignment_transition->id != transition) return {};
    if (capsule.desired_state) {
      if (auto err = close_unlisted(capsule, now)) return err;
    }
    capsule.assignment_quiesced = true;
    return {};
  });
}

}  // namespace tavmin::core
