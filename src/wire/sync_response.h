#pragma once
// The controller's answer to a sync: the desired state it carries, answers to the lease and time
// requests of the request, refused entries, the day's usage figures and a pending change of the
// account's assignment. Every reply passes Decode("SyncResponse") before anything of it is used.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "strictjson/record.h"
#include "wire/desired_state.h"
#include "wire/problem.h"
#include "wire/scalars.h"

namespace tavmin::wire {

// An entry of the request that the controller refused, by list and position.
struct Rejection {
  std::string collection;  // "usage_batches", "lease_requests", "time_requests", "session_events"
  std::int64_t index = 0;
  std::string code;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("collection", &Rejection::collection),
        strictjson::Field("index", &Rejection::index),
        strictjson::Field("code", &Rejection::code),
    };
  }
};

// The answer to one lease request. A grant names the lease and its expiry and no code; a denial
// names the code and grants nothing.
struct LeaseResult {
  ID request_id;
  std::string outcome;  // "granted" or "denied"
  std::optional<LeaseCode> code;
  std::optional<ID> lease_id;
  std::int64_t granted_ms = 0;
  std::optional<Instant> expires_at;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("request_id", &LeaseResult::request_id),
        strictjson::Field("outcome", &LeaseResult::outcome),
        strictjson::Field("code", &LeaseResult::code),
        strictjson::Field("lease_id", &LeaseResult::lease_id),
        strictjson::Field("granted_ms", &LeaseResult::granted_ms),
        strictjson::Field("expires_at", &LeaseResult::expires_at),
    };
  }
};

// The state of one request for more time; which members are set depends on status.
struct TimeRequestResult {
  ID request_id;
  RequestStatus status;
  std::optional<RequestCode> code;
  std::optional<RequestedTime> answer_ms;
  std::optional<Instant> answered_at;
  std::optional<Instant> expires_at;
  std::optional<Instant> retry_after;
  std::optional<ID> change_id;
  std::optional<Actor> answered_by;
  std::optional<AnswerNote> answer_note;
  RequestedTime requested_ms = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("request_id", &TimeRequestResult::request_id),
        strictjson::Field("status", &TimeRequestResult::status),
        strictjson::Field("code", &TimeRequestResult::code),
        strictjson::Field("answer_ms", &TimeRequestResult::answer_ms),
        strictjson::Field("answered_at", &TimeRequestResult::answered_at),
        strictjson::Field("expires_at", &TimeRequestResult::expires_at),
        strictjson::Field("retry_after", &TimeRequestResult::retry_after),
        strictjson::Field("change_id", &TimeRequestResult::change_id),
        strictjson::Field("answered_by", &TimeRequestResult::answered_by),
        strictjson::Field("answer_note", &TimeRequestResult::answer_note),
        strictjson::Field("requested_ms", &TimeRequestResult::requested_ms),
    };
  }
};

// Verified use of one day of the current week.
struct BudgetUsageDay {
  Date local_date;
  Counter account_used_ms = 0;
  Counter member_used_ms = 0;

  friend bool operator==(const BudgetUsageDay&, const BudgetUsageDay&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("local_date", &BudgetUsageDay::local_date),
        strictjson::Field("account_used_ms", &BudgetUsageDay::account_used_ms),
        strictjson::Field("member_used_ms", &BudgetUsageDay::member_used_ms),
    };
  }
};

// The controller's usage figures for the local day.
struct UsageSummary {
  Date local_date;
  Counter member_reported_ms = 0;
  Counter member_charged_ms = 0;
  Counter account_extra_remaining_ms = 0;
  Instant as_of;
  std::vector<BudgetUsageDay> budget_days;  // Monday through local_date

  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("local_date", &UsageSummary::local_date),
        strictjson::Field("member_reported_ms", &UsageSummary::member_reported_ms),
        strictjson::Field("member_charged_ms", &UsageSummary::member_charged_ms),
        strictjson::Field("account_extra_remaining_ms", &UsageSummary::account_extra_remaining_ms),
        strictjson::Field("as_of", &UsageSummary::as_of),
        strictjson::Field("budget_days", &UsageSummary::budget_days),
    };
  }
};

// A change of the account's assignment to a member.
struct AssignmentTransition {
  ID id;
  Instant effective_at;
  std::optional<ID> member_id;
  std::optional<ID> assignment_id;
  std::string status;  // "pending", "activated" or "cancelled"

  friend bool operator==(const AssignmentTransition&, const AssignmentTransition&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("id", &AssignmentTransition::id),
        strictjson::Field("effective_at", &AssignmentTransition::effective_at),
        strictjson::Field("member_id", &AssignmentTransition::member_id),
        strictjson::Field("assignment_id", &AssignmentTransition::assignment_id),
        strictjson::Field("status", &AssignmentTransition::status),
    };
  }
};

struct SyncResponse {
  std::string protocol_version{kProtocolVersion};
  ID group_id;
  ID device_id;
  ID enrollment_id;
  ID controller_epoch;
  ID request_id;
  Counter request_sequence = 0;
  Instant server_time;
  std::vector<Rejection> rejections;
  std::optional<DesiredState> desired_state;
  // Every unsettled lease of the current binding from the last 89 days, expired or not.
  std::vector<Credit> leases;
  UsageSummary usage_summary;
  std::vector<LeaseResult> lease_results;
  std::vector<TimeRequestResult> time_request_results;
  Counter next_poll_after_ms = 0;
  std::optional<Instant> previous_certificate_valid_until;
  std::vector<std::string> supported_protocol_versions{"1.0"};
  std::optional<AssignmentTransition> assignment_transition;
  bool account_continued = false;
  bool inventory_required = false;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &SyncResponse::protocol_version),
        strictjson::Field("group_id", &SyncResponse::group_id),
        strictjson::Field("device_id", &SyncResponse::device_id),
        strictjson::Field("enrollment_id", &SyncResponse::enrollment_id),
        strictjson::Field("controller_epoch", &SyncResponse::controller_epoch),
        strictjson::Field("request_id", &SyncResponse::request_id),
        strictjson::Field("request_sequence", &SyncResponse::request_sequence),
        strictjson::Field("server_time", &SyncResponse::server_time),
        strictjson::Field("rejections", &SyncResponse::rejections),
        strictjson::Field("desired_state", &SyncResponse::desired_state),
        strictjson::Field("leases", &SyncResponse::leases),
        strictjson::Field("usage_summary", &SyncResponse::usage_summary),
        strictjson::Field("lease_results", &SyncResponse::lease_results),
        strictjson::Field("time_request_results", &SyncResponse::time_request_results),
        strictjson::Field("next_poll_after_ms", &SyncResponse::next_poll_after_ms),
        strictjson::Field("previous_certificate_valid_until",
                          &SyncResponse::previous_certificate_valid_until),
        strictjson::Field("supported_protocol_versions", &SyncResponse::supported_protocol_versions),
        strictjson::Field("assignment_transition", &SyncResponse::assignment_transition),
        strictjson::Field("account_continued", &SyncResponse::account_continued,
                          strictjson::kOmitEmpty),
        strictjson::Field("inventory_required", &SyncResponse::inventory_required,
                          strictjson::kOmitEmpty),
    };
  }
};

}  // namespace tavmin::wire
