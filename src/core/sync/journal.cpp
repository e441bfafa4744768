#include "core/sync/journal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "calendar/calendar.h"
#include "core/engine/overflow.h"
#include "core/engine/status.h"
#include "core/sync/newid.h"
#include "strictjson/record.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

std::string_view bodyText(const sj::Bytes& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// The queued batches an envelope may carry: a prefix of the queue, ended by the first batch that
// would pass a limit, so that batches are always answered in queue order.
size_t batchesTaken(const std::vector<wire::UsageBatch>& queue) {
  size_t hours = 0;
  size_t intervals = 0;
  size_t taken = 0;
  for (const wire::UsageBatch& batch : queue) {
    if (taken == kMaxEnvelopeBatches) break;
    size_t batch_hours = 0;
    size_t batch_intervals = 0;
    for (const wire::UsageDay& day : batch.days) {
      batch_hours += day.hours.size();
      batch_intervals += day.intervals.size();
    }
    if (hours + batch_hours > kMaxEnvelopeHours) break;
    if (intervals + batch_intervals > kMaxEnvelopeIntervals) break;
    hours += batch_hours;
    intervals += batch_intervals;
    ++taken;
  }
  return taken;
}

template <class T>
std::vector<T> prefix(const Shared<std::vector<T>>& queue, size_t limit) {
  if (!queue) return {};
  return std::vector<T>(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(std::min(limit, queue->size())));
}

// Drops items from the end of the envelope's lists, usage batches first, then time requests,
// then lease requests, until its encoding fits. The result is that of dropping one item at a
// time and encoding again; because every dropped item shortens the encoding, the count kept of
// each list is found by bisection instead, encoding every candidate in full.
base::Error boundSize(wire::SyncRequest& request) {
  auto fits = [&request]() -> base::Result<bool> {
    base::Result<std::string> bytes = strictjson::MarshalChecked(request);
    if (!bytes.ok()) return bytes.error();
    return bytes->size() <= kMaxEnvelopeBytes;
  };
  base::Result<bool> whole = fits();
  if (!whole.ok()) return whole.error();
  if (*whole) return {};

  // Each list in drop order: the list is cut to the longest prefix that fits, or emptied when
  // even none of it fits (and the next list is tried).
  auto shrink = [&fits](auto& list) -> base::Result<bool> {
    using List = std::remove_reference_t<decltype(list)>;
    List full = std::move(list);
    list.clear();
    base::Result<bool> none = fits();
    if (!none.ok()) return none.error();
    if (!*none) return false;
    // Invariant: a prefix of `low` items fits and one of `high` items does not.
    size_t low = 0;
    size_t high = full.size();
    while (high - low > 1) {
      const size_t mid = low + (high - low) / 2;
      list.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(mid));
      base::Result<bool> ok = fits();
      if (!ok.ok()) return ok.error();
      (*ok ? low : high) = mid;
    }
    full.resize(low);
    list = std::move(full);
    return true;
  };
  for (auto step : {0, 1, 2}) {
    base::Result<bool> done = step == 0   ? shrink(request.usage_batches)
                              : step == 1 ? shrink(request.time_requests)
                                          : shrink(request.lease_requests);
    if (!done.ok()) return done.error();
    if (*done) return {};
  }
  return ErrControlSyncTooLarge();
}

// Whether the envelope's batches report every local date of the overflow gap, so that accepting
// it settles the gap.
bool coversOverflow(const Capsule& capsule, const wire::SyncRequest& request) {
  const std::string& zone_name =
      capsule.desired_state ? capsule.desired_state->timezone : capsule.enrollment.timezone;
  base::Result<calendar::Zone> zone = calendar::Location(zone_name);
  if (!zone.ok()) return false;
  base::Time report;
  for (const wire::UsageBatch& batch : request.usage_batches) {
    const base::Time at = parse(batch.sample_at);
    if (at.After(report)) report = at;
  }
  wire::UsageBatch gap;
  overflowDays(capsule, gap, report, *zone);
  if (gap.days.empty()) return false;
  for (const wire::UsageDay& row : gap.days) {
    bool reported = false;
    for (const wire::UsageBatch& batch : request.usage_batches) {
      for (const wire::UsageDay& day : batch.days) reported = reported || day.local_date == row.local_date;
    }
    if (!reported) return false;
  }
  return true;
}

}  // namespace

const base::Error& ErrAgentRecoveryRequired() {
  static const base::Error err = base::New("agent recovery required");
  return err;
}

const base::Error& ErrJournalDigestMismatch() {
  static const base::Error err = base::New("journal digest mismatch");
  return err;
}

const base::Error& ErrRequestSequenceExhausted() {
  static const base::Error err = base::New("request sequence exhausted");
  return err;
}

const base::Error& ErrControlSyncTooLarge() {
  static const base::Error err = base::New("control sync exceeds body limit");
  return err;
}

std::string digest(std::string_view bytes) { return base::Sha256Hex(bytes); }

bool replacementPairingRequired(const Capsule& capsule) {
  return capsule.recovery_code == "enrollment_revoked" || capsule.recovery_code == "controller_recovery_required";
}

namespace detail {

base::Error prepareChange(Capsule& s, const wire::SyncRequest& skeleton, bool removing, std::string& body) {
  const bool waiting = replacementPairingRequired(s);
  if (!s.recovery_code.empty() && !waiting && !removing) return ErrAgentRecoveryRequired();
  if (s.pending) {
    // The bytes were posted before and may have reached the controller: post them again exactly,
    // whatever has changed since, or not at all.
    const std::string_view kept = bodyText(s.pending->body);
    if (digest(kept) != s.pending->digest) return ErrJournalDigestMismatch();
    body.assign(kept);
    return {};
  }
  if (s.request_sequence >= kMaxRequestSequence) return ErrRequestSequenceExhausted();
  base::Result<std::string> id = NewID();
  if (!id.ok()) return id.error();

  wire::SyncRequest r = skeleton;
  r.protocol_version = std::string(wire::kProtocolVersion);
  r.request_id = std::move(*id);
  r.request_sequence = s.request_sequence + 1;
  r.store_incarnation = s.store_incarnation;
  r.group_id = s.enrollment.group_id;
  r.device_id = s.enrollment.device_id;
  r.enrollment_id = s.enrollment.enrollment_id;
  r.controller_epoch = s.enrollment.controller_epoch;

  const bool control_only = waiting || s.replaying.has_value();
  if (control_only || removing) {
    r.assignment_ready.reset();
    r.usage_batches.clear();
    r.lease_requests.clear();
    r.time_requests.clear();
  } else {
    r.usage_batches = prefix(s.usage_batches, s.usage_batches ? batchesTaken(*s.usage_batches) : 0);
    r.lease_requests = prefix(s.lease_requests, kMaxEnvelopeLeaseRequests);
    r.time_requests = prefix(s.time_requests, kMaxEnvelopeTimeRequests);
  }
  r.session_events.clear();

  r.status.applied_revision = s.applied_revision;
  r.status.failed_revision = s.failed_revision;
  r.status.failure_code = s.failure_code;
  if (!s.desired_state && (s.applied_revision != 0 || !s.last_sync.IsZero())) {
    // The daemon had a policy and lost it: it must not claim one, nor ask for time under it.
    r.status.applied_revision = 0;
    r.lease_requests.clear();
  }
  r.status.detections.clear();
  if (!control_only && s.detections) r.status.detections = *s.detections;

  if (base::Error err = boundSize(r)) return err;
  base::Result<std::string> encoded = wire::Encode("SyncRequest", r);
  if (!encoded.ok()) return encoded.error();

  s.request_sequence = r.request_sequence;
  Pending& journal = s.pending.emplace();
  journal.sequence = r.request_sequence;
  journal.body.assign(encoded->begin(), encoded->end());
  journal.digest = digest(*encoded);
  journal.created_at = parse(r.sent_at);
  journal.control_only = control_only;
  if (s.overflow && !control_only && coversOverflow(s, r)) journal.coverage_gap = s.overflow;
  body = std::move(*encoded);
  return {};
}

}  // namespace detail

base::Result<std::string> prepare(const base::Context& ctx, Repository& repo, const wire::SyncRequest& request,
                                  bool removing) {
  std::string body;
  base::Error err = repo.Commit(ctx, [&](Capsule& capsule) {
    body.clear();
    return detail::prepareChange(capsule, request, removing, body);
  });
  if (err) return err;
  return body;
}

}  // namespace tavmin::core
