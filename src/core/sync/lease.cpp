/*
 * Decides when the record gives up a lease and asks for another, takes over the leases and answers
 * of a sync response, and queues a user's requests for more time. A request is stored twice: in
 * the queue that envelopes are filled from, and as an intent under its identifier, against which
 * later results are matched. Granted answers clear the waiting state, and other outcomes lengthen
 * a back-off that holds the next lease request. The state functions change the capsule they are
 * given, so they belong inside a repository commit, as MaintainLease and EnqueueTime do it.
 */
#include "core/sync/lease.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calendar/calendar.h"
#include "core/engine/metering.h"
#include "core/engine/policy.h"
#include "core/engine/protection.h"
#include "core/engine/status.h"
#include "core/engine/verdict.h"
#include "core/sync/journal.h"
#include "core/sync/newid.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr nanoseconds kLongestGrant = minutes(20);
// Being without credit for this long on the current date justifies a lease request even when no
// session is present.
constexpr nanoseconds kStranded = seconds(300);
// The wait doubles from this value up to the longest one: 2, 4, 8, 16, 32, then 60 seconds.
constexpr nanoseconds kFirstBackoff = seconds(2);
constexpr nanoseconds kLongestBackoff = seconds(60);
constexpr nanoseconds kRetryAtSlack = seconds(30);  // the longest round trip of a trusted sample
// A drop of at least this much in the member's charged usage counts as credit that has become free
// since the lease was granted.
constexpr int64_t kFreedUsageMS = 60'000;

// An unset table, a missing identifier and an entry of false all mean that the lease is not
// closed.
bool marked(const Shared<Table<bool>>& closed, const std::string& id) {
  if (!closed) return false;
  auto it = closed->find(id);
  return it != closed->end() && it->second;
}

bool listed(const Capsule& s, const std::string& id) {
  if (!s.lease_grants) return false;
  return std::any_of(s.lease_grants->begin(), s.lease_grants->end(),
                     [&id](const wire::Credit& grant) { return grant.id == id; });
}

// Returns null when the record holds no such request. The pointer leads into the record's own
// table, so it must not be used after that table has changed.
const wire::LeaseRequest* intentOf(const Capsule& s, const std::string& request_id) {
  if (!s.lease_intents) return nullptr;
  auto it = s.lease_intents->find(request_id);
  return it == s.lease_intents->end() ? nullptr : &it->second;
}

// The session input of the verdict rules for the record alone: a connected daemon on a trusted
// clock, with nothing else known.
base::Result<SessionInput> inputAt(const Capsule& s, const base::Time& now, bool connected) {
  SessionFacts facts;
  facts.now = now;
  facts.connected = connected;
  facts.clock_trusted = true;
  return sessionInput(s, facts);
}

// The latest expiry a grant answering at server time may carry for a lease of date in zone:
// 20 minutes on, and never past the end of that local day.
base::Time expiryLimit(const calendar::Zone& zone, const base::Time& server, const calendar::Date& date) {
  // Taken from the calendar and not as 24 hours on, because a day on which the clocks change is
  // shorter or longer.
  const base::Time day_end = calendar::Midnight(zone, calendar::AddDays(date, 1));
  const base::Time soon = server.Add(kLongestGrant);
  // At 23:50 local time the limit is midnight, not 00:10. For a date already past it is that day's
  // end, which lies before the server time.
  return day_end.Before(soon) ? day_end : soon;
}

// Callers have already matched the identifier, so the amount and the reason decide whether this is
// a repeat or a conflict.
bool sameIntent(const wire::TimeRequest& intent, int64_t ms, const std::optional<std::string>& reason) {
  return intent.requested_ms == ms && intent.reason == reason;
}

}  // namespace

const base::Error& ErrInvalidLeaseGrant() {
  static const base::Error err = base::New("invalid lease grant");
  return err;
}

const base::Error& ErrInvalidLeaseExpiry() {
  static const base::Error err = base::New("invalid lease expiry");
  return err;
}

const base::Error& ErrIntentConflict() {
  static const base::Error err = base::New("intent conflict");
  return err;
}

const base::Error& ErrRequestPending() {
  static const base::Error err = base::New("request pending");
  return err;
}

// One commit covers the whole pass, so closing a lease and queueing the request that names it as
// predecessor are stored together.
base::Error MaintainLease(const base::Context& ctx, Repository& repo, const base::Time& now, bool connected,
                          bool session_present) {
  return repo.Commit(ctx, [&](Capsule& s) { return maintainLeaseState(s, now, connected, session_present); });
}

// One pass first closes leases that are unlisted, expired or of another day, then decides whether
// the active lease can stay, and at the end queues at most one request. Being offline stops the
// request but not the closing, so spent leases are settled without a connection.
base::Error maintainLeaseState(Capsule& s, const base::Time& now, bool connected, bool session_present) {
  // Nothing may be asked of a controller that cannot answer this record now.
  if (!s.recovery_code.empty() || s.replaying) connected = false;
  if (!s.desired_state || s.assignment_quiesced) return {};
  // lease_retry_at is a server time plus at most the longest back-off; one further ahead of
  // trusted now came from a clock that was wrong, and must not hold lease requests back.
  if (s.lease_retry_at.Sub(now) > kLongestBackoff + kRetryAtSlack) s.lease_retry_at = base::Time();
  if (base::Error err = closeUnlistedLeaseSpending(s, now)) return err;
  base::Result<calendar::Zone> zone = calendar::Location(s.desired_state->timezone);
  if (!zone.ok()) return zone.error();
  const std::string date = calendar::LocalDate(*zone, now).String();

  // The remembered grant of a lease under renewal is of no use once its day or its expiry has
  // passed. A lease counts as expired at the very instant of expires_at.
  if (s.renewing && (s.renewing->local_date != date || !now.Before(parse(s.renewing->expires_at)))) {
    s.renewing.reset();
  }
  if (s.lease_grants) {
    // Closing queues a batch and marks the lease; the grant list itself does not change. The
    // handle keeps the list being read alive whatever closing does to the record.
    const Shared<std::vector<wire::Credit>> grants = s.lease_grants;
    for (const wire::Credit& grant : *grants) {
      if (marked(s.lease_closed, grant.id)) continue;
      // Still usable today. Whatever reaches the next line is from another date or has expired.
      if (grant.local_date == date && now.Before(parse(grant.expires_at))) continue;
      if (base::Error err = closeLeaseState(s, grant.id, grant.local_date, now)) return err;
    }
  }
  // A pause is not the time to spend or ask for allowance.
  if (protectionOffAt(s, now)) return {};

  const std::optional<Lease> lease = activeLease(s, date);
  // Without an active lease nothing is available, so the early return below is not taken and the
  // pass goes on to look for a new one.
  const nanoseconds available = lease ? lease->Available(now) : nanoseconds(0);
  bool renewal = false;
  // An early renewal needs someone to use it: a lease that is merely running low is left alone
  // without a session or a connection.
  if (connected && session_present && lease && lease->Renew(now)) {
    base::Result<SessionInput> input = inputAt(s, now, connected);
    if (!input.ok()) return input.error();
    const int64_t available_ms = std::chrono::duration_cast<std::chrono::milliseconds>(available).count();
    // Renewing gains nothing if the lease already covers all remaining credit, say 300,000 ms of
    // credit against 400,000 ms available, or if the allowance resets no later than the lease
    // expires.
    const bool covered = (input->credit_ms && *input->credit_ms <= available_ms) ||
                         (input->reset_at && !input->reset_at->After(lease->expires_at));
    renewal = !covered && !leaseHoldsAllCredit(s, *lease, now);
  }
  const bool no_requests = !s.lease_requests || s.lease_requests->empty();
  // Lets a closed lease that still shows time available get past the return below; without it no
  // replacement would be asked for while that time remained.
  const bool retry = lease && lease->closed && no_requests && !now.Before(s.lease_retry_at);
  if (available > nanoseconds(0) && !renewal && !retry) return {};

  std::optional<std::string> previous;
  if (lease) {
    previous = lease->id;
    if (renewal && available > nanoseconds(0) && s.lease_grants) {
      for (const wire::Credit& grant : *s.lease_grants) {
        // Keeps a copy of the grant that is replaced while it still has time left. A granted
        // answer or its expiry clears it again.
        if (grant.id == lease->id) s.renewing = grant;
      }
    }
    // Closes before the checks further down, so a pass that ends at one of them still commits the
    // closing.
    if (base::Error err = closeLeaseState(s, lease->id, date, now)) return err;
  } else if (s.lease_grants) {
    for (const wire::Credit& grant : *s.lease_grants) {
      if (grant.local_date != date || !marked(s.lease_closed, grant.id)) continue;
      // With no active lease the predecessor is the greatest identifier, compared as text, among
      // the closed leases of this date.
      if (!previous || *previous < grant.id) previous = grant.id;
    }
  }
  if (s.lease_history) {
    for (const auto& [id, entry] : *s.lease_history) {
      if (!marked(s.lease_closed, id)) continue;
      const wire::LeaseRequest* intent = intentOf(s, entry.request_id);
      // The history also holds leases that are no longer listed as grants. They count as
      // predecessor only if they were asked for on this date by the current account and
      // assignment.
      if (intent == nullptr || intent->local_date != date || intent->account_id != s.enrollment.account_id ||
          intent->assignment_id != s.enrollment.assignment_id) {
        continue;
      }
      if (!previous || *previous < id) previous = id;
    }
  }

  // Lets a request go out without a session: either credit has been missing for 300 seconds on
  // this date, or an answer said that this date's allowance was used up.
  const bool stranded = (s.session.no_credit >= kStranded && s.session.no_credit_date == date) ||
                        s.session.exhausted == date;
  if (!connected) return {};
  if (!session_present && !stranded) return {};
  base::Result<bool> needed = needsLease(s, now);
  if (!needed.ok()) return needed.error();
  if (!*needed) return {};
  // One lease request may be queued at a time, and none before the back-off has run out.
  if (!no_requests || now.Before(s.lease_retry_at)) return {};

  base::Result<std::string> id = NewID();
  if (!id.ok()) return id.error();
  wire::LeaseRequest request;
  request.request_id = std::move(*id);
  request.account_id = s.enrollment.account_id;
  request.member_id = s.enrollment.member_id;
  request.assignment_id = s.enrollment.assignment_id;
  request.identity_revision = s.enrollment.identity_revision;
  request.local_date = date;
  request.previous_lease_id = std::move(previous);
  // The encoded bytes are dropped. This is a check made before anything is stored, so that a
  // request the codec refuses does not enter the queue.
  if (base::Result<std::string> bytes = wire::Encode("LeaseRequest", request); !bytes.ok()) return bytes.error();
  if (!s.lease_intents) s.lease_intents.emplace();
  // Copied before the move below, which empties request. The intent is what results are later
  // looked up by.
  s.lease_intents.edit()[request.request_id] = request;
  if (!s.lease_requests) s.lease_requests.emplace();
  s.lease_requests.edit().push_back(std::move(request));
  return {};
}

// The record is judged as if connected. Only the limited state needs a lease, and then only when
// there is none, it is closed, or nothing is left in it.
base::Result<bool> needsLease(const Capsule& s, const base::Time& now) {
  if (!s.desired_state || s.assignment_quiesced || !s.recovery_code.empty() || s.replaying) return false;
  base::Result<SessionInput> input = inputAt(s, now, true);
  if (!input.ok()) return input.error();
  if (input->state != "limited") return false;
  return !input->lease || input->lease->closed || input->lease->Available(now) <= nanoseconds(0);
}

base::Error closeUnlistedLeaseSpending(Capsule& s, const base::Time& now) {
  // Only a lease of the history can qualify (its request names the intent), and closing one marks
  // only that lease, so the leases to close are chosen first, in the history's order, without a
  // copy of every identifier on each tick.
  if (!s.lease_history) return {};
  std::vector<std::pair<std::string, std::string>> due;  // lease and local date
  for (const auto& [id, entry] : *s.lease_history) {
    // Settled, closed and still granted leases need no closing; the last kind is handled by the
    // expiry check in maintainLeaseState.
    if (!entry.settled_at.IsZero() || marked(s.lease_closed, id) || listed(s, id)) continue;
    const wire::LeaseRequest* intent = intentOf(s, entry.request_id);
    if (intent == nullptr || intent->account_id != s.enrollment.account_id ||
        intent->assignment_id != s.enrollment.assignment_id) {
      continue;
    }
    due.emplace_back(id, intent->local_date);
  }
  for (const auto& [id, date] : due) {
    if (base::Error err = closeLeaseState(s, id, date, now)) return err;
  }
  return {};
}

// Tells whether a renewal would bring nothing because the lease already got all there was when it
// was granted. Each early return of false is a reason why more may be available now, including
// having no basis to compare with.
bool leaseHoldsAllCredit(const Capsule& s, const Lease& lease, const base::Time& now) {
  auto basis = s.lease_basis.find(lease.id);
  if (basis == s.lease_basis.end()) return false;
  if (!s.desired_state || s.desired_state->revision != basis->second.revision) return false;
  // For the same date, a member total that was 3,600,000 ms at the grant and is 3,540,000 ms now
  // has fallen by 60,000 ms, which is enough to count as freed.
  const bool freed = basis->second.local_date == s.usage_summary.local_date &&
                     basis->second.member_charged_ms - s.usage_summary.member_charged_ms >= kFreedUsageMS;
  if (freed) return false;
  // A grant at the maximum may have been cut to it, so it does not show that the credit was used
  // up.
  if (lease.granted_ms >= kMaxLeaseGrantMS) return false;
  const nanoseconds unspent = base::SaturatingMillis(std::max<int64_t>(lease.granted_ms - lease.spent_ms, 0));
  // Holding the credit is not enough if it cannot be spent in time: with 10 minutes unspent and 8
  // minutes until expiry a renewal is still worth asking for. An overspent lease counts as 0
  // unspent.
  return lease.expires_at.Sub(now) >= unspent;
}

// Checks without changing the record. Results for requests the record does not know, and outcomes
// other than granted, are passed over.
base::Error validateLeaseResults(const Capsule& s, const wire::SyncResponse& r) {
  const base::Time server = parse(r.server_time);
  for (const wire::LeaseResult& result : r.lease_results) {
    if (intentOf(s, result.request_id) == nullptr || result.outcome != "granted") continue;
    if (!result.lease_id || !result.expires_at || result.granted_ms > kMaxLeaseGrantMS) return ErrInvalidLeaseGrant();
    base::Result<calendar::Zone> zone = calendar::Location(s.enrollment.timezone);
    if (!zone.ok()) return zone.error();
    const base::Time limit = expiryLimit(*zone, server, calendar::LocalDate(*zone, server));
    if (parse(*result.expires_at).After(limit)) return ErrInvalidLeaseExpiry();
  }
  return {};
}

// Replaces the grants by those of the response. The checks come first and the record is assigned
// at the end, so a refused response leaves its leases as they were.
base::Error acceptLeaseGrants(Capsule& s, const wire::SyncResponse& r) {
  if (s.enrollment_removed) {
    s.lease_grants.reset();
    s.lease_basis.clear();
    return {};
  }
  std::set<std::string> ids;
  for (const wire::Credit& grant : r.leases) {
    // Basis and closed marks are kept by identifier, so two grants sharing one could not be told
    // apart.
    if (!ids.insert(grant.id).second) return ErrDuplicateCreditIdentity();
  }
  // Grants are judged in the zone as it is now, not as a cache last saw it.
  const std::string& zone_name = s.desired_state ? s.desired_state->timezone : s.enrollment.timezone;
  if (!calendar::ValidZoneName(zone_name)) return calendar::ErrTimezone();
  base::Result<calendar::Zone> zone = calendar::LoadSystemZone(zone_name);
  if (!zone.ok()) return zone.error();
  const base::Time server = parse(r.server_time);
  const std::string today = calendar::LocalDate(*zone, server).String();
  for (const wire::Credit& grant : r.leases) {
    base::Result<calendar::Date> date = calendar::ParseDate(grant.local_date);
    // Dates are written year first with fixed width, so comparing them as text orders them;
    // ParseDate has accepted the text before that comparison counts. An earlier date is allowed, a
    // later one is not.
    if (!date.ok() || grant.local_date > today || grant.granted_ms > kMaxLeaseGrantMS) return ErrInvalidLeaseGrant();
    if (parse(grant.expires_at).After(expiryLimit(*zone, server, *date))) return ErrInvalidLeaseExpiry();
  }

  std::vector<wire::Credit> grants = r.leases;
  if (s.lease_grants) {
    for (const wire::Credit& old : *s.lease_grants) {
      // Open leases missing from the response are kept, so that they can still be closed properly.
      // With A closed, B and C held, a response of C and D gives C, D and B.
      if (!marked(s.lease_closed, old.id) && !ids.contains(old.id)) grants.push_back(old);
    }
  }
  Table<LeaseBasis> basis;
  for (const wire::Credit& grant : grants) {
    auto kept = s.lease_basis.find(grant.id);
    // A known lease keeps its first basis, because leaseHoldsAllCredit measures what has changed
    // since the grant; taking new figures at each sync would hide a slow fall. Leases that dropped
    // out of the list lose their basis here.
    basis[grant.id] = kept != s.lease_basis.end()
                          ? kept->second
                          : LeaseBasis{s.desired_state ? s.desired_state->revision : 0, r.usage_summary.local_date,
                                       r.usage_summary.member_charged_ms};
  }
  s.lease_grants = std::move(grants);
  s.lease_basis = std::move(basis);
  return {};
}

void acceptLeaseAnswers(Capsule& s, const wire::SyncRequest& sent, const wire::SyncResponse& r) {
  const base::Time server = parse(r.server_time);
  for (const wire::LeaseResult& result : r.lease_results) {
    const wire::LeaseRequest* intent = intentOf(s, result.request_id);
    if (intent == nullptr) continue;
    // A result counts only if the answered envelope carried its request, so a stray one cannot
    // reset or lengthen the back-off.
    const bool carried = std::any_of(sent.lease_requests.begin(), sent.lease_requests.end(),
                                     [&](const wire::LeaseRequest& req) { return req.request_id == result.request_id; });
    if (!carried) continue;
    if (result.outcome == "granted") {
      s.session.no_credit = nanoseconds(0);
      s.lease_retry_at = base::Time();
      s.lease_backoff = nanoseconds(0);
      s.session.exhausted.clear();
      s.renewing.reset();
      continue;
    }
    // Starts from 0 as 2 seconds, because twice 0 is raised to the first step; after 32 seconds,
    // 64 is cut to 60.
    s.lease_backoff = std::min(std::max(2 * s.lease_backoff, kFirstBackoff), kLongestBackoff);
    s.lease_retry_at = server.Add(s.lease_backoff);
    if (result.code == "allowance_exhausted") {
      const std::string date = intent->local_date;
      const std::optional<Lease> lease = activeLease(s, date);
      // The day is marked exhausted only when no active lease has time left at the server's time.
      // Otherwise the remaining time can still be used.
      if (!lease || lease->Available(server) <= nanoseconds(0)) {
        s.session.exhausted = date;
        s.session.no_credit = nanoseconds(0);
      }
    }
  }
}

// The acknowledgement counts if the answered envelope named this transition, or if an earlier
// envelope whose answer was lost did.
bool assignmentActivationAcknowledged(const Capsule& s, const wire::SyncRequest& sent,
                                      const std::optional<wire::AssignmentTransition>& t) {
  if (!t || t->status != "activated" || !s.assignment_quiesced) return false;
  if (sent.assignment_ready == t->id) return true;
  if (s.desired_state || !s.replaying) return false;
  const std::string_view body(reinterpret_cast<const char*>(s.replaying->body.data()), s.replaying->body.size());
  // The kept bytes are checked against their digest before they are believed. Altered or
  // undecodable bytes count as no acknowledgement.
  if (digest(body) != s.replaying->digest) return false;
  wire::SyncRequest lost;
  if (wire::Decode("SyncRequest", body, lost)) return false;
  return lost.assignment_ready == t->id;
}

// Returns 0 both when nothing is left and when no credit figure can be worked out, so callers
// cannot tell the two apart.
int64_t localCredit(const Capsule& s, const base::Time& now) {
  base::Result<SessionInput> input = inputAt(s, now, true);
  if (!input.ok() || !input->credit_ms) return 0;
  return *input->credit_ms;
}

base::Error EnqueueTime(const base::Context& ctx, Repository& repo, const wire::SessionStatus& status,
                        const wire::SessionRequestTimeMessage& message, const base::Time& now) {
  // Encoded just to check the message against the contract, before a commit is started.
  if (base::Result<std::string> bytes = wire::Encode("SessionRequestTimeMessage", message); !bytes.ok()) {
    return bytes.error();
  }
  const std::string& id = message.payload.request_id;
  const int64_t ms = message.payload.requested_ms;
  const std::optional<std::string>& reason = message.payload.reason;
  return repo.Commit(ctx, [&](Capsule& s) -> base::Error {
    // Asking again for the same thing is not a new request: the agent may resend after a lost reply.
    if (s.time_intents) {
      auto known = s.time_intents->find(id);
      // Looked up before CheckRequest, so a repeat of a known request succeeds even if the present
      // status would refuse a new one.
      if (known != s.time_intents->end()) return sameIntent(known->second, ms, reason) ? base::Error() : ErrIntentConflict();
    }
    if (base::Error err = CheckRequest(status, message)) return err;
    if (s.time_requests) {
      for (const wire::TimeRequest& queued : *s.time_requests) {
        if (queued.request_id == id) return sameIntent(queued, ms, reason) ? base::Error() : ErrIntentConflict();
      }
      // Another request is still waiting to be answered; one time request may be queued at a time.
      if (!s.time_requests->empty()) return ErrRequestPending();
    }
    wire::TimeRequest request;
    request.request_id = id;
    request.account_id = s.enrollment.account_id;
    request.member_id = s.enrollment.member_id;
    request.assignment_id = s.enrollment.assignment_id;
    request.identity_revision = s.enrollment.identity_revision;
    request.created_at = instant(now);
    request.requested_ms = ms;
    request.reason = reason;
    if (!s.time_intents) s.time_intents.emplace();
    s.time_intents.edit()[id] = request;
    if (!s.request_amounts) s.request_amounts.emplace();
    s.request_amounts.edit()[id] = ms;
    if (!s.time_requests) s.time_requests.emplace();
    s.time_requests.edit().push_back(std::move(request));
    // Measured after all changes, so the size includes the new request. Returning an error makes
    // the commit fail, and the additions above are not kept.
    base::Result<std::string> record = EncodeCapsule(s);
    if (!record.ok()) return record.error();
    if (static_cast<int64_t>(record->size()) > kMaxQueuedRecordBytes) return ErrJournalFull();
    return {};
  });
}

EnqueueTimeFunc TimeQueue(Repository& repo) {
  // Holds the repository by reference, so the repository must outlive the returned function.
  // Message and status come in the opposite order to EnqueueTime's.
  return [&repo](const base::Context& ctx, const wire::SessionRequestTimeMessage& message,
                 const wire::SessionStatus& status, const base::Time& now) {
    return EnqueueTime(ctx, repo, status, message, now);
  };
}

}  // namespace tavmin::core
