#pragma once
// The managed session's status as the user sees it, and the five messages of the session channel
// between the daemon and the desktop application's session agent (schema "tavmin.session/1", one
// JSON object per line). Both programs link these records and the same contract schema, so a
// message one side encodes is always one the other side decodes.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "strictjson/record.h"
#include "wire/problem.h"
#include "wire/scalars.h"
#include "wire/sync_request.h"

namespace tavmin::wire {

inline constexpr std::string_view kSessionSchema = "tavmin.session/1";

// The next thing that happens to the session, and when.
struct StatusDeadline {
  std::string kind;  // "sign_out", "lease_expiry", "downtime_end", "block_end", "resets"
  Instant at;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("kind", &StatusDeadline::kind),
        strictjson::Field("at", &StatusDeadline::at),
    };
  }
};

// The running lease of extra time.
struct StatusLease {
  std::int64_t granted_ms = 0;
  std::int64_t spent_ms = 0;
  Instant expires_at;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("granted_ms", &StatusLease::granted_ms),
        strictjson::Field("spent_ms", &StatusLease::spent_ms),
        strictjson::Field("expires_at", &StatusLease::expires_at),
    };
  }
};

// Whether the user may ask for more time now, and why not.
struct StatusAsk {
  bool allowed = false;
  std::optional<std::string> reason_code;  // "no_limit", "offline", "pending", "throttled", "unknown"

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("allowed", &StatusAsk::allowed),
        strictjson::Field("reason_code", &StatusAsk::reason_code),
    };
  }
};

// The latest request for more time.
struct StatusRequest {
  ID request_id;
  RequestStatus status;
  RequestedTime requested_ms = 0;
  std::optional<RequestedTime> answer_ms;
  std::optional<Instant> answered_at;
  std::optional<Instant> expires_at;
  std::optional<Instant> retry_after;
  std::optional<Actor> answered_by;
  std::optional<AnswerNote> answer_note;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("request_id", &StatusRequest::request_id),
        strictjson::Field("status", &StatusRequest::status),
        strictjson::Field("requested_ms", &StatusRequest::requested_ms),
        strictjson::Field("answer_ms", &StatusRequest::answer_ms),
        strictjson::Field("answered_at", &StatusRequest::answered_at),
        strictjson::Field("expires_at", &StatusRequest::expires_at),
        strictjson::Field("retry_after", &StatusRequest::retry_after),
        strictjson::Field("answered_by", &StatusRequest::answered_by),
        strictjson::Field("answer_note", &StatusRequest::answer_note),
    };
  }
};

// One hour of the local day; a day has 23 to 25 of them.
struct StatusHour {
  std::int64_t hour_ordinal = 0;
  Instant starts_at;
  Instant ends_at;
  std::string label;
  Counter reported_ms = 0;
  Counter covered_ms = 0;
  Quality quality;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("hour_ordinal", &StatusHour::hour_ordinal),
        strictjson::Field("starts_at", &StatusHour::starts_at),
        strictjson::Field("ends_at", &StatusHour::ends_at),
        strictjson::Field("label", &StatusHour::label),
        strictjson::Field("reported_ms", &StatusHour::reported_ms),
        strictjson::Field("covered_ms", &StatusHour::covered_ms),
        strictjson::Field("quality", &StatusHour::quality),
    };
  }
};

// Today's measured use.
struct StatusUsage {
  Counter reported_ms = 0;
  std::vector<StatusHour> hours;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("reported_ms", &StatusUsage::reported_ms),
        strictjson::Field("hours", &StatusUsage::hours),
    };
  }
};

// The controller's figures for the day, each empty while unknown.
struct StatusUsageSummary {
  std::optional<Date> local_date;
  std::optional<Counter> member_reported_ms;
  std::optional<Counter> member_charged_ms;
  std::optional<Instant> as_of;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("local_date", &StatusUsageSummary::local_date),
        strictjson::Field("member_reported_ms", &StatusUsageSummary::member_reported_ms),
        strictjson::Field("member_charged_ms", &StatusUsageSummary::member_charged_ms),
        strictjson::Field("as_of", &StatusUsageSummary::as_of),
    };
  }
};

// The health shown to the user. Stale evidence is never "healthy"; without any evidence the
// health is "unknown" (or the pause); a pause always says until when.
struct Health {
  std::optional<std::string> reason_code;  // "policy_unavailable"
  std::string health;  // "healthy", "degraded", "recovery", "unknown", "protection_paused"
  std::optional<Instant> as_of;
  bool stale = false;
  std::optional<Instant> until;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("reason_code", &Health::reason_code),
        strictjson::Field("health", &Health::health),
        strictjson::Field("as_of", &Health::as_of),
        strictjson::Field("stale", &Health::stale),
        strictjson::Field("until", &Health::until, strictjson::kOmitEmpty),
    };
  }
};

struct SessionStatus {
  std::string state;  // "limited", "downtime", "blocked", "no_limit", "offline", "unknown"
  std::string phase;  // "normal", "warning", "grace"; in "grace" remaining_ms is 0
  // Names the announced sign-out boundary (64 lower-case hex digits) so the agent can tell a new
  // countdown from the one it already warned about.
  std::optional<std::string> warning_period;
  std::optional<Counter> remaining_ms;
  bool lower_bound = false;
  std::optional<StatusDeadline> deadline;
  std::optional<Instant> state_ends_at;
  std::optional<Timezone> timezone;
  std::optional<StatusLease> lease;
  bool connected = false;
  StatusAsk ask;
  std::optional<StatusRequest> request;
  StatusUsage usage;
  StatusUsageSummary usage_summary;
  std::vector<Domain> website_blocks;
  WebsiteStatus websites;
  Health health;
  bool update_required = false;
  std::optional<Instant> protection_off_until;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("state", &SessionStatus::state),
        strictjson::Field("phase", &SessionStatus::phase),
        strictjson::Field("warning_period", &SessionStatus::warning_period),
        strictjson::Field("remaining_ms", &SessionStatus::remaining_ms),
        strictjson::Field("lower_bound", &SessionStatus::lower_bound),
        strictjson::Field("deadline", &SessionStatus::deadline),
        strictjson::Field("state_ends_at", &SessionStatus::state_ends_at),
        strictjson::Field("timezone", &SessionStatus::timezone),
        strictjson::Field("lease", &SessionStatus::lease),
        strictjson::Field("connected", &SessionStatus::connected),
        strictjson::Field("ask", &SessionStatus::ask),
        strictjson::Field("request", &SessionStatus::request),
        strictjson::Field("usage", &SessionStatus::usage),
        strictjson::Field("usage_summary", &SessionStatus::usage_summary),
        strictjson::Field("website_blocks", &SessionStatus::website_blocks),
        strictjson::Field("websites", &SessionStatus::websites),
        strictjson::Field("health", &SessionStatus::health),
        strictjson::Field("update_required", &SessionStatus::update_required),
        strictjson::Field("protection_off_until", &SessionStatus::protection_off_until,
                          strictjson::kOmitEmpty),
    };
  }
};

// Daemon to agent: the current status, with a one-time reminder of 10, 5 or 1 minutes before the
// grace period, or 0 as it begins.
struct SessionStatusMessage {
  std::string schema{kSessionSchema};
  std::string type = "status";
  std::optional<std::int64_t> warning_minutes;
  SessionStatus payload;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("schema", &SessionStatusMessage::schema),
        strictjson::Field("type", &SessionStatusMessage::type),
        strictjson::Field("warning_minutes", &SessionStatusMessage::warning_minutes),
        strictjson::Field("payload", &SessionStatusMessage::payload),
    };
  }
};

struct SessionEndingPayload {
  std::string reason;  // "allowance", "lease", "downtime", "block", "policy_unavailable", "revoked"
  Instant sign_out_at;
  std::string action;  // "sign_out", "shield" or "lock"

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("reason", &SessionEndingPayload::reason),
        strictjson::Field("sign_out_at", &SessionEndingPayload::sign_out_at),
        strictjson::Field("action", &SessionEndingPayload::action),
    };
  }
};

// Daemon to agent: the session is about to end.
struct SessionEndingMessage {
  std::string schema{kSessionSchema};
  std::string type = "ending";
  SessionEndingPayload payload;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("schema", &SessionEndingMessage::schema),
        strictjson::Field("type", &SessionEndingMessage::type),
        strictjson::Field("payload", &SessionEndingMessage::payload),
    };
  }
};

struct SessionRequestTimePayload {
  ID request_id;  // chosen by the agent
  RequestedTime requested_ms = 0;
  std::optional<std::string> reason;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("request_id", &SessionRequestTimePayload::request_id),
        strictjson::Field("requested_ms", &SessionRequestTimePayload::requested_ms),
        strictjson::Field("reason", &SessionRequestTimePayload::reason),
    };
  }
};

// Agent to daemon: the user asks for more time.
struct SessionRequestTimeMessage {
  std::string schema{kSessionSchema};
  std::string type = "request_time";
  SessionRequestTimePayload payload;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("schema", &SessionRequestTimeMessage::schema),
        strictjson::Field("type", &SessionRequestTimeMessage::type),
        strictjson::Field("payload", &SessionRequestTimeMessage::payload),
    };
  }
};

// Always the empty object.
struct SessionLogoutReadyPayload {
  static constexpr auto JsonFields() { return std::tuple{}; }
};

// Agent to daemon: the user's session is ready to be signed out.
struct SessionLogoutReadyMessage {
  std::string schema{kSessionSchema};
  std::string type = "logout_ready";
  SessionLogoutReadyPayload payload;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("schema", &SessionLogoutReadyMessage::schema),
        strictjson::Field("type", &SessionLogoutReadyMessage::type),
        strictjson::Field("payload", &SessionLogoutReadyMessage::payload),
    };
  }
};

struct SessionWarningShownPayload {
  std::string warning_period;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("warning_period", &SessionWarningShownPayload::warning_period),
    };
  }
};

// Agent to daemon: the warning of this warning_period is on screen now.
struct SessionWarningShownMessage {
  std::string schema{kSessionSchema};
  std::string type = "warning_shown";
  SessionWarningShownPayload payload;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("schema", &SessionWarningShownMessage::schema),
        strictjson::Field("type", &SessionWarningShownMessage::type),
        strictjson::Field("payload", &SessionWarningShownMessage::payload),
    };
  }
};

}  // namespace tavmin::wire
