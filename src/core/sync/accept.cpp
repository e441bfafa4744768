/*
 * Decodes the controller's answer and applies it to the capsule as the change of one repository
 * commit. The posted request is decoded again from the pending body and serves as the reference
 * for identity, for the positions of rejected items and for what was settled or reported. The
 * capsule is edited in place while checks are still running, so an error returned midway relies on
 * the commit to discard those edits. Order matters: a continued account is taken over before the
 * desired state is checked against it, and rejections are marked before accounting and trimming
 * use the marks. Lease upkeep comes last and works on a copy, so its failure is reported without
 * undoing the acceptance.
 */
#include "core/sync/accept.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/saturating.h"
#include "calendar/calendar.h"
#include "core/engine/accounting.h"
#include "core/engine/detections.h"
#include "core/engine/policy.h"
#include "core/engine/status.h"
#include "core/sync/lease.h"
#include "core/sync/retention.h"
#include "strictjson/record.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

// Measured from the response's server time, not the local clock. A deadline exactly 24 hours ahead
// still passes, because the check uses After.
constexpr nanoseconds kLongestPause = std::chrono::hours(24);

// The view borrows the bytes, so it may be used only while body is alive and unchanged.
std::string_view bodyText(const sj::Bytes& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// A lease is closed only when the map holds an explicit true for its id. A missing map or a
// missing id counts as open, so a grant with no entry blocks an assignment transfer.
bool leaseOpen(const Capsule& s, const std::string& id) {
  if (!s.lease_closed) return true;
  auto it = s.lease_closed->find(id);
  return it == s.lease_closed->end() || !it->second;
}

// The entries of a queue that stay: those queued after the envelope was built, and those the
// controller rejected (to be sent again).
template <class T>
void trim(Shared<std::vector<T>>& queue, const std::vector<bool>& rejected) {
  if (!queue) return;
  std::vector<T> kept;
  kept.reserve(queue->size());
  for (size_t i = 0; i < queue->size(); ++i) {
    // Positions in the queue and in the envelope are taken to be the same. With five entries
    // queued and marks {false, true, false}, entry 1 stays as rejected, entries 3 and 4 stay as
    // queued later, and their order is kept.
    if (i >= rejected.size() || rejected[i]) kept.push_back((*queue)[i]);
  }
  queue = std::move(kept);
}

// Moves the account to the member and assignment of d: allowed only for a transfer the controller
// announced and the daemon acknowledged, in the same zone, at a newer revision, on a date without
// use and with every lease settled. Earlier dates keep the binding they were used under.
base::Error transferAssignment(Capsule& s, const wire::DesiredState& d,
                               const std::optional<wire::AssignmentTransition>& t, bool activated,
                               const base::Time& server) {
  // A transition without a member id announces the end of an assignment, not a transfer, so it
  // fails here. Both ids must equal those the desired state names.
  if (!activated || !t || !t->member_id || *t->member_id != d.account.member_id || !t->assignment_id ||
      *t->assignment_id != d.account.assignment_id) {
    return ErrAssignmentTransferNotAcknowledged();
  }
  const std::string& previous_zone = s.desired_state ? s.desired_state->timezone : s.enrollment.timezone;
  // Before any desired state is stored, the newest known revision is the larger of the applied and
  // the failed one. With applied 4 and failed 6, revision 6 is refused and 7 passes.
  const wire::Counter previous_revision =
      s.desired_state ? s.desired_state->revision : std::max(s.applied_revision, s.failed_revision);
  if (d.timezone != previous_zone || d.revision <= previous_revision) return ErrUnsafeAssignmentTransfer();
  base::Result<calendar::Zone> zone = calendar::Location(d.timezone);
  if (!zone.ok()) return zone.error();
  const std::string date = calendar::LocalDate(*zone, server).String();
  // Days are keyed by local date, so the same-zone check above keeps this date comparable with the
  // stored keys. A day entry whose reported and covered times are both zero does not block the
  // transfer.
  if (s.accounting.days) {
    auto day = s.accounting.days->find(date);
    if (day != s.accounting.days->end() && (day->second.reported_ms != 0 || day->second.covered_ms != 0)) {
      return ErrAssignmentDateObserved();
    }
  }
  if (s.lease_grants) {
    for (const wire::Credit& grant : *s.lease_grants) {
      if (leaseOpen(s, grant.id)) return ErrAssignmentLeaseNotClosed();
    }
  }
  if (!s.accounting_attribution) s.accounting_attribution.emplace();
  if (s.accounting.days) {
    // This must run before the enrollment is overwritten below, because it records the old
    // binding. try_emplace leaves dates that already have an attribution alone, so after two
    // transfers the earliest dates still name the first member.
    for (const auto& [day, total] : *s.accounting.days) {
      s.accounting_attribution.edit().try_emplace(day, accountingAttribution{s.enrollment.account_id, s.enrollment.member_id,
                                                                       s.enrollment.assignment_id,
                                                                       s.enrollment.identity_revision});
    }
  }
  s.enrollment.member_id = d.account.member_id;
  s.enrollment.assignment_id = d.account.assignment_id;
  return {};
}

}  // namespace

// Each sentinel is a function-local static, built on the first call, so its use does not depend on
// the initialization order of other translation units.
#define TAVMIN_SENTINEL(name, text)             \
  const base::Error& name() {                   \
    static const base::Error err = base::New(text); \
    return err;                                 \
  }
TAVMIN_SENTINEL(ErrNoPendingSync, "no pending sync")
TAVMIN_SENTINEL(ErrSyncResponseIdentityMismatch, "sync response identity mismatch")
TAVMIN_SENTINEL(ErrInvalidAccountContinuation, "invalid account continuation")
TAVMIN_SENTINEL(ErrAssignmentEndNotAcknowledged, "assignment end not acknowledged")
TAVMIN_SENTINEL(ErrProtectionDeadlineTooLate, "protection deadline exceeds 24 hours")
TAVMIN_SENTINEL(ErrDesiredIdentityMismatch, "desired identity mismatch")
TAVMIN_SENTINEL(ErrAssignmentTransferNotAcknowledged, "assignment transfer not acknowledged")
TAVMIN_SENTINEL(ErrUnsafeAssignmentTransfer, "unsafe assignment transfer")
TAVMIN_SENTINEL(ErrAssignmentDateObserved, "assignment date already observed")
TAVMIN_SENTINEL(ErrAssignmentLeaseNotClosed, "assignment lease not closed")
TAVMIN_SENTINEL(ErrPolicyRevisionRegression, "policy revision regression")
TAVMIN_SENTINEL(ErrPolicyRevisionConflict, "policy revision conflict")
TAVMIN_SENTINEL(ErrInvalidRejectionIndex, "invalid rejection index")
#undef TAVMIN_SENTINEL

base::Result<Accepted> Accept(const base::Context& ctx, Repository& repo, std::string_view body,
                              bool session_present) {
  // Decoding comes before the commit, so a malformed body never starts one.
  wire::SyncResponse r;
  if (base::Error err = wire::Decode("SyncResponse", body, r)) return err;
  Accepted result;
  base::Error err = repo.Commit(ctx, [&](Capsule& s) {
    result = Accepted{};
    return detail::acceptChange(s, r, session_present, result);
  });
  // A failed lease upkeep does not show up here: the change then returns success and the error
  // travels in result.LeaseErr.
  if (err) return err;
  return result;
}

namespace detail {

bool queuesHoldEnvelope(const Capsule& s, const wire::SyncRequest& sent) {
  auto holds = [](const auto& queue, const auto& items, auto same) {
    // An envelope without items of this kind matches even when the queue is absent.
    if (items.empty()) return true;
    if (!queue || queue->size() < items.size()) return false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!same((*queue)[i], items[i])) return false;
    }
    return true;
  };
  return holds(s.usage_batches, sent.usage_batches,
               [](const wire::UsageBatch& a, const wire::UsageBatch& b) {
                 // Comparing whole encodings also catches a batch that was altered in the queue
                 // after it was sent.
                 return strictjson::Marshal(a) == strictjson::Marshal(b);
               }) &&
         holds(s.lease_requests, sent.lease_requests,
               [](const wire::LeaseRequest& a, const wire::LeaseRequest& b) { return a.request_id == b.request_id; }) &&
         holds(s.time_requests, sent.time_requests,
               [](const wire::TimeRequest& a, const wire::TimeRequest& b) { return a.request_id == b.request_id; });
}

base::Error acceptChange(Capsule& s, const wire::SyncResponse& r, bool session_present, Accepted& result) {
  // Preliminaries.
  result = Accepted{};
  const base::Time server = parse(r.server_time);
  // Taken before anything changes and compared at the end for the same server time, so a
  // difference comes from the edits to the record and not from time passing.
  const int64_t credit_before = localCredit(s, server);
  if (!s.pending) return ErrNoPendingSync();
  wire::SyncRequest sent;
  if (base::Error err = wire::Decode("SyncRequest", bodyText(s.pending->body), sent)) return err;

  // Identity: the answer must be to the bytes that were posted.
  if (r.request_id != sent.request_id || r.request_sequence != sent.request_sequence || r.group_id != sent.group_id ||
      r.device_id != sent.device_id || r.enrollment_id != sent.enrollment_id) {
    return ErrSyncResponseIdentityMismatch();
  }
  // This returns success on purpose: the commit then stores the recovery code, while the pending
  // envelope and the queues stay as they are. An error would lose the code.
  if (r.controller_epoch != sent.controller_epoch) {
    s.recovery_code = "controller_recovery_required";
    return {};
  }

  // Account continuation: a first sync may move the enrollment to the account the controller
  // continues.
  if (r.account_continued) {
    if (s.desired_state || !s.last_sync.IsZero() || s.applied_revision != 0 || s.failed_revision != 0 ||
        !r.desired_state || r.desired_state->account.account_id == s.enrollment.account_id ||
        (r.assignment_transition && r.assignment_transition->status == "activated")) {
      return ErrInvalidAccountContinuation();
    }
    // With the enrollment rewritten here, the account, member and assignment comparisons further
    // down find equal values. Without it the new account id would end in
    // ErrDesiredIdentityMismatch.
    s.enrollment.account_id = r.desired_state->account.account_id;
    s.enrollment.member_id = r.desired_state->account.member_id;
    s.enrollment.assignment_id = r.desired_state->account.assignment_id;
    s.enrollment.identity_revision = r.desired_state->account.identity_revision;
    s.enrollment.timezone = r.desired_state->timezone;
  }

  // Lease results and assignment transition.
  if (base::Error err = validateLeaseResults(s, r)) return err;
  // Evaluated while the capsule still holds the stored transition, which the branches below
  // replace or reset.
  const bool activated = assignmentActivationAcknowledged(s, sent, r.assignment_transition);
  if (!r.assignment_transition) {
    s.assignment_transition.reset();
    s.assignment_quiesced = false;
  } else {
    const wire::AssignmentTransition& t = *r.assignment_transition;
    // The quiesced flag belongs to one transition id. Hearing of the same transition again keeps
    // it; a different id starts over.
    if (!s.assignment_transition || s.assignment_transition->id != t.id) s.assignment_quiesced = false;
    s.assignment_transition = t;
    if (t.status == "cancelled") {
      s.assignment_transition.reset();
      s.assignment_quiesced = false;
    } else if (t.status == "activated") {
      s.assignment_quiesced = false;
      // Activation without a member ends the enrollment. Setting enrollment_removed also makes the
      // code below ignore any desired state in this same response.
      if (!t.member_id) {
        if (!activated) return ErrAssignmentEndNotAcknowledged();
        s.recovery_code = "enrollment_removed";
        s.enrollment_removed = true;
        s.desired_state.reset();
        s.holds.clear();
      }
    }
  }

  // Desired state.
  const bool installed = r.desired_state && !s.enrollment_removed &&
                         (!s.desired_state || s.desired_state->revision != r.desired_state->revision);
  if (r.desired_state && !s.enrollment_removed) {
    const wire::DesiredState& d = *r.desired_state;
    if (base::Error err = ValidatePolicy(d)) return err;
    if (d.protection_off_until && parse(*d.protection_off_until).After(server.Add(kLongestPause))) {
      return ErrProtectionDeadlineTooLate();
    }
    if (d.account.account_id != s.enrollment.account_id ||
        d.account.identity_revision != s.enrollment.identity_revision) {
      return ErrDesiredIdentityMismatch();
    }
    if (d.account.member_id != s.enrollment.member_id || d.account.assignment_id != s.enrollment.assignment_id) {
      if (base::Error err = transferAssignment(s, d, r.assignment_transition, activated, server)) return err;
    }
    if (d.revision < s.applied_revision) return ErrPolicyRevisionRegression();
    // With revision 7 stored, 6 is a regression, 7 with any different content is a conflict, 7
    // with the same encoding passes, and 8 is installed.
    if (s.desired_state) {
      if (d.revision < s.desired_state->revision) return ErrPolicyRevisionRegression();
      if (d.revision == s.desired_state->revision &&
          strictjson::Marshal(d) != strictjson::Marshal(*s.desired_state)) {
        return ErrPolicyRevisionConflict();
      }
    }
    // This overwrites the revision that installed was compared with, so installed has to be worked
    // out before this point.
    s.desired_state = d;
    if (!d.protection_off_until) {
      s.session.protection_resumed_until = base::Time();
      s.session.protection_active_until = base::Time();
      s.session.protection_anchor.reset();
    }
  }

  // Lease grants and rejections.
  if (base::Error err = acceptLeaseGrants(s, r)) return err;
  std::vector<bool> rejected_batches(sent.usage_batches.size());
  std::vector<bool> rejected_leases(sent.lease_requests.size());
  std::vector<bool> rejected_times(sent.time_requests.size());
  for (const wire::Rejection& rejection : r.rejections) {
    std::vector<bool>* marks = rejection.collection == "usage_batches"    ? &rejected_batches
                               : rejection.collection == "lease_requests" ? &rejected_leases
                               : rejection.collection == "time_requests"  ? &rejected_times
                                                                          : nullptr;
    // An unknown collection gets a count of 0, so every index in it is refused with the same
    // error. For three sent batches, indexes 0 to 2 pass while -1 and 3 fail the whole acceptance.
    const int64_t count = marks == nullptr ? 0 : static_cast<int64_t>(marks->size());
    if (rejection.index < 0 || rejection.index >= count) return ErrInvalidRejectionIndex();
    (*marks)[static_cast<size_t>(rejection.index)] = true;
  }
  const bool batch_rejected = std::find(rejected_batches.begin(), rejected_batches.end(), true) != rejected_batches.end();
  if (s.pending->control_only && s.replaying) {
    // The lost envelope's answers arrived with this one: what they answer is no longer queued.
    s.replaying.reset();
    if (s.time_requests) {
      // Matched by request id, since positions in sent say nothing about what the lost envelope
      // carried.
      std::erase_if(s.time_requests.edit(), [&r](const wire::TimeRequest& request) {
        return std::any_of(r.time_request_results.begin(), r.time_request_results.end(),
                           [&request](const wire::TimeRequestResult& answer) {
                             return answer.request_id == request.request_id;
                           });
      });
    }
  }

  // Usage accounting.
  if (s.usage_summary.budget_days.empty() && !s.usage_summary.as_of.empty() && s.accounting.days) {
    // Reached only while the stored summary has a date but no budget days, so it must run before
    // the new summary replaces the stored one below. The earlier of the two dates is used.
    const base::Time stored = parse(s.usage_summary.as_of);
    const base::Time answered = parse(r.usage_summary.as_of);
    const base::Time as_of = answered.Before(stored) ? answered : stored;
    for (const wire::BudgetUsageDay& budget : r.usage_summary.budget_days) {
      auto it = s.accounting.days.edit().find(budget.local_date);
      if (it == s.accounting.days.edit().end()) continue;
      DayTotal& day = it->second;
      // The account's figure is capped by what this record had charged by as_of. With 50000 used
      // by the account, 40000 charged here and 5000 synced uncharged, carried is 45000; a synced
      // value of 42000 rises to that, and a higher one stays.
      const int64_t carried = base::SatAdd(std::min(budget.account_used_ms, chargedAt(day, as_of)),
                                           day.synced_uncharged_ms);
      day.synced_reported_ms = std::max(day.synced_reported_ms, carried);
    }
  }
  if (s.accounting.days) {
    for (size_t i = 0; i < sent.usage_batches.size(); ++i) {
      if (rejected_batches[i]) continue;
      for (const wire::UsageDay& reported : sent.usage_batches[i].days) {
        auto it = s.accounting.days.edit().find(reported.local_date);
        if (it == s.accounting.days.edit().end()) continue;
        DayTotal& day = it->second;
        // Taking the maximum keeps an older or smaller batch from lowering what is already known
        // to be synced.
        day.synced_reported_ms = std::max(day.synced_reported_ms, reported.reported_ms);
        day.synced_uncharged_ms = std::max(day.synced_uncharged_ms, reported.uncharged_ms);
        // The day counts as accepted only if the batch carried its current totals. If the batch
        // reported 60000 and the day has since grown to 61000, the synced value reaches 60000 but
        // accepted is not set here.
        if (reported.reported_ms == day.reported_ms && reported.covered_ms == day.covered_ms) day.accepted = true;
      }
    }
  }

  // Lease history.
  if (!s.lease_history) s.lease_history.emplace();
  for (const wire::LeaseResult& answer : r.lease_results) {
    if (answer.outcome == "granted" && answer.lease_id) s.lease_history.edit()[*answer.lease_id].request_id = answer.request_id;
  }
  for (size_t i = 0; i < sent.usage_batches.size(); ++i) {
    if (rejected_batches[i]) continue;
    for (const wire::Settlement& settlement : sent.usage_batches[i].settlements) {
      s.lease_history.edit()[settlement.lease_id].settled_at = server;
      // The renewing lease may still be spent while its successor is on the way.
      if (!s.renewing || s.renewing->id != settlement.lease_id) s.untrusted_lease_use.erase(settlement.lease_id);
    }
  }

  // Queues: the envelope's items lead each queue (preparation never removes any).
  assert(queuesHoldEnvelope(s, sent));
  trim(s.usage_batches, rejected_batches);
  trim(s.lease_requests, rejected_leases);
  trim(s.time_requests, rejected_times);

  // Results.
  s.usage_summary = r.usage_summary;
  s.time_request_results = r.time_request_results;
  for (const wire::TimeRequestResult& answer : r.time_request_results) {
    // An answer without a positive amount leaves an amount remembered earlier for that request in
    // place. The results themselves are replaced by each accepted response.
    if (answer.requested_ms <= 0) continue;
    if (!s.request_amounts) s.request_amounts.emplace();
    s.request_amounts.edit()[answer.request_id] = answer.requested_ms;
  }
  s.lease_results = r.lease_results;
  acceptLeaseAnswers(s, sent, r);

  // Sync markers, credential and detections.
  s.last_sync = server;
  s.sync_rejection.clear();
  // The first accepted response ends the wait, even if it brings no validity date; the previous
  // credential then keeps the one it has.
  if (s.awaiting_credential_confirmation) {
    s.awaiting_credential_confirmation = false;
    if (s.previous_credential && r.previous_certificate_valid_until) {
      s.previous_credential->valid_until = parse(*r.previous_certificate_valid_until);
    }
  }
  if (s.detections) {
    // Only detections the envelope's status reported are dropped. One recorded after the envelope
    // was built matches nothing there and waits for the next.
    std::erase_if(s.detections.edit(), [&sent](const wire::Detection& kept) {
      return std::any_of(sent.status.detections.begin(), sent.status.detections.end(),
                         [&kept](const wire::Detection& reported) { return SameDetection(kept, reported); });
    });
  }
  if (s.cleanup_prepared) {
    // Once reported, this stays true over later syncs for as long as the cleanup is prepared, even
    // though the detection itself has just been dropped from the record.
    s.uninstall_reported = s.uninstall_reported ||
                           std::any_of(sent.status.detections.begin(), sent.status.detections.end(),
                                       [](const wire::Detection& d) { return d.code == "agent_uninstalled"; });
  } else {
    s.uninstall_reported = false;
  }

  // Overflow and the end of the envelope.
  if (!batch_rejected && s.pending->coverage_gap && s.overflow && !s.overflow->end.After(s.pending->coverage_gap->end)) {
    // The overflow goes only when the accepted gap reaches its end. If the gap sent ended at 12:00
    // and the overflow has since grown to 12:05, it stays; equal ends clear it.
    s.overflow.reset();
  }
  // The overflow check above still reads the pending envelope, so this cannot move up. A failure
  // in Retain below fails the whole acceptance, unlike a failure of the lease upkeep.
  s.pending.reset();
  if (base::Error err = Retain(s, server)) return err;

  // Lease upkeep, when the credit may have changed.
  if (!installed && localCredit(s, server) <= credit_before) return {};
  // An earlier backoff should not hold back this attempt. Both resets precede the copy, so they
  // are kept even when the upkeep fails.
  s.lease_retry_at = base::Time();
  s.lease_backoff = nanoseconds(0);
  // The upkeep is all or nothing here too: a failure keeps the acceptance without any of it.
  Capsule upkept = s;
  if (base::Error err = maintainLeaseState(upkept, server, true, session_present)) {
    result.LeaseErr = err;
    return {};
  }
  // Read before the move below, while s still has the queue as it was before the upkeep. Growth
  // from 2 to 3 requests sets LeaseQueued.
  const size_t queued_before = s.lease_requests ? s.lease_requests->size() : 0;
  result.LeaseQueued = (upkept.lease_requests ? upkept.lease_requests->size() : 0) > queued_before;
  s = std::move(upkept);
  return {};
}

}  // namespace detail

}  // namespace tavmin::core
