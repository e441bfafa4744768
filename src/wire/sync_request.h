/*
 * Models one sync message as nested plain structs, with SyncRequest at the root and the status,
 * inventory, capabilities, usage and request records held inside it. Each struct carries its
 * values and a static JsonFields() that ties JSON keys to members, so strictjson can walk a record
 * without an encoder written for each type. The key order is part of the contract: the shape tests
 * compare it with the schema's property order and fail on a difference. Nested records are held by
 * value, so a type must be defined before the struct that contains it. The identity records are
 * the exception, as InventoryAccount carries one of them as ready JSON text.
 */
#pragma once
// The records that the daemon sends to the controller in every sync, and the records inside them.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "strictjson/record.h"
#include "wire/scalars.h"

namespace tavmin::wire {

// Text, not a number, because the message carries it as a JSON string. It is the default of
// SyncRequest::protocol_version, so changing it changes what every newly built request announces.
inline constexpr std::string_view kProtocolVersion = "1.0";

// One of the five identity records, kept as its JSON text.
using NativeIdentity = strictjson::RawJSON;

// State of the trusted clock: status "trusted" or "uncertain".
struct Clock {
  // Plain text, so the type accepts words other than the two named above. Whoever fills the record
  // has to keep to them.
  std::string status;
  std::string boot_id;
  Counter continuous_ms = 0;
  // The two bounds are separately optional, so the type allows one without the other. A missing
  // bound is written as null under its own key and is not left out.
  std::optional<Instant> trusted_lower_at;
  std::optional<Instant> trusted_upper_at;

  // Pairs each JSON key with a pointer to a member. It is static and constexpr because the table
  // describes the type and needs no object. The compiler does not notice a member that is absent
  // from the tuple: it would simply never reach the JSON. To add a field, declare it, list it here
  // at the contract's position, and extend the schema, or the shape test reports a key mismatch.
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("status", &Clock::status),
                      strictjson::Field("boot_id", &Clock::boot_id),
                      strictjson::Field("continuous_ms", &Clock::continuous_ms),
                      strictjson::Field("trusted_lower_at", &Clock::trusted_lower_at),
                      strictjson::Field("trusted_upper_at", &Clock::trusted_upper_at)};
  }
};

// State of the website filter; the session status carries it too.
struct WebsiteStatus {
  std::string health;
  std::string enforcement;
  // Both optionals lack the omit flag, so a filter with no code and no observation still produces
  // four keys, with code and observed_at as null.
  std::optional<NativeCode> code;
  std::optional<Instant> observed_at;

  // Because two messages share this record, a key added or moved here changes both of them.
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("health", &WebsiteStatus::health),
                      strictjson::Field("enforcement", &WebsiteStatus::enforcement),
                      strictjson::Field("code", &WebsiteStatus::code),
                      strictjson::Field("observed_at", &WebsiteStatus::observed_at)};
  }
};

// A tamper or enforcement detection. erased (written only when true) confirms an erasure after a
// reported uninstallation and goes only with the code "agent_uninstalled".
struct Detection {
  DetectionKind kind;
  DetectionCode code;
  Instant observed_at;
  // The default false means the key is absent: an ordinary detection has three keys, kind, code
  // and observed_at, and a confirmed erasure has a fourth, "erased":true. The type does not tie
  // the flag to the code, so the code that sets it must keep that rule.
  bool erased = false;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("kind", &Detection::kind),
                      strictjson::Field("code", &Detection::code),
                      strictjson::Field("observed_at", &Detection::observed_at),
                      strictjson::Field("erased", &Detection::erased, strictjson::kOmitEmpty)};
  }
};

// An entry of AgentStatus::extra_admins. Its id is an AdminID, not the ID that names accounts in
// the other records, so the two are not interchangeable.
struct AdminAccount {
  AdminID id;
  std::string name;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("id", &AdminAccount::id),
                      strictjson::Field("name", &AdminAccount::name)};
  }
};

// Members of AgentStatus that the contract nests as objects.
struct AgentStatusAccount {
  ID account_id;
  Counter identity_revision = 0;
  // Written even when false, since the field has no omit flag. This differs from
  // Detection::erased, where false makes the key disappear.
  bool in_use = false;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("account_id", &AgentStatusAccount::account_id),
        strictjson::Field("identity_revision", &AgentStatusAccount::identity_revision),
        strictjson::Field("in_use", &AgentStatusAccount::in_use)};
  }
};

// The status word is always present, while verified_at and code are null when they have no value.
// The object itself is a plain member of AgentStatus, so it is written in full in each report.
struct AgentStatusEnforcement {
  std::string status;
  std::optional<Instant> verified_at;
  std::optional<NativeCode> code;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("status", &AgentStatusEnforcement::status),
                      strictjson::Field("verified_at", &AgentStatusEnforcement::verified_at),
                      strictjson::Field("code", &AgentStatusEnforcement::code)};
  }
};

// Has the same four keys in the same order as WebsiteStatus, but stays a type of its own because
// it is nested inside the status definition. A change to one does not carry over to the other.
struct AgentStatusApplications {
  std::string health;
  std::string enforcement;
  std::optional<NativeCode> code;
  std::optional<Instant> observed_at;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("health", &AgentStatusApplications::health),
                      strictjson::Field("enforcement", &AgentStatusApplications::enforcement),
                      strictjson::Field("code", &AgentStatusApplications::code),
                      strictjson::Field("observed_at", &AgentStatusApplications::observed_at)};
  }
};

// The status report. protection_off_until is left out unless a protection pause is active.
struct AgentStatus {
  Instant observed_at;
  std::string health;
  Clock clock;
  // The two revisions are independent counters that both start at 0. The record does not compare
  // them or link failed_revision to failure_code, so the caller must set the three consistently.
  Counter applied_revision = 0;
  Counter failed_revision = 0;
  std::optional<NativeCode> failure_code;
  AgentStatusAccount account;
  AgentStatusEnforcement enforcement;
  AgentStatusApplications applications;
  std::optional<Instant> usage_sample_at;
  Counter journal_bytes = 0;
  std::optional<RecoveryCode> recovery_code;
  WebsiteStatus websites;
  // These three lists have no omit flag, so a report with nothing to list still writes each of
  // them as [].
  std::vector<Detection> detections;
  std::vector<ConditionCode> active_conditions;
  std::vector<AdminAccount> extra_admins;
  // The only member of this record that can be missing from the JSON. The other optionals, such as
  // recovery_code, appear as null. The flag is allowed only while the contract does not require
  // the key: the shape test fails for a field that is both omitted when empty and required.
  std::optional<Instant> protection_off_until;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("observed_at", &AgentStatus::observed_at),
                      strictjson::Field("health", &AgentStatus::health),
                      strictjson::Field("clock", &AgentStatus::clock),
                      strictjson::Field("applied_revision", &AgentStatus::applied_revision),
                      strictjson::Field("failed_revision", &AgentStatus::failed_revision),
                      strictjson::Field("failure_code", &AgentStatus::failure_code),
                      strictjson::Field("account", &AgentStatus::account),
                      strictjson::Field("enforcement", &AgentStatus::enforcement),
                      strictjson::Field("applications", &AgentStatus::applications),
                      strictjson::Field("usage_sample_at", &AgentStatus::usage_sample_at),
                      strictjson::Field("journal_bytes", &AgentStatus::journal_bytes),
                      strictjson::Field("recovery_code", &AgentStatus::recovery_code),
                      strictjson::Field("websites", &AgentStatus::websites),
                      strictjson::Field("detections", &AgentStatus::detections),
                      strictjson::Field("active_conditions", &AgentStatus::active_conditions),
                      strictjson::Field("extra_admins", &AgentStatus::extra_admins),
                      strictjson::Field("protection_off_until", &AgentStatus::protection_off_until,
                                        strictjson::kOmitEmpty)};
  }
};

// native_identity keeps the identity's JSON text: it is one of the five identity records below, and
// only its own platform's code reads it further.
struct InventoryAccount {
  ID account_id;
  // Holds finished text, so an identity struct must be encoded before it is stored here, and later
  // changes to that struct have no effect on this member. The type does not show which of the five
  // shapes is inside; the text's own platform key does that.
  NativeIdentity native_identity;
  // Usage days, lease requests, time requests and session events name an account by account_id
  // together with an identity_revision, the same pair as here. Keep them in step when the identity
  // changes.
  Counter identity_revision = 0;
  std::string protection;
  std::string label;
  std::string status;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("account_id", &InventoryAccount::account_id),
                      strictjson::Field("native_identity", &InventoryAccount::native_identity),
                      strictjson::Field("identity_revision", &InventoryAccount::identity_revision),
                      strictjson::Field("protection", &InventoryAccount::protection),
                      strictjson::Field("label", &InventoryAccount::label),
                      strictjson::Field("status", &InventoryAccount::status)};
  }
};

// bundle_id, path and publisher are written as null when unknown, never left out.
struct InventoryApplication {
  // native_id and name are plain strings, so an unset one is written as "", whereas the optional
  // members below can say null.
  std::string native_id;
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> path;
  std::optional<std::string> publisher;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("native_id", &InventoryApplication::native_id),
                      strictjson::Field("name", &InventoryApplication::name),
                      strictjson::Field("bundle_id", &InventoryApplication::bundle_id),
                      strictjson::Field("path", &InventoryApplication::path),
                      strictjson::Field("publisher", &InventoryApplication::publisher)};
  }
};

// An Inventory with two empty lists is still a statement: it says that there are no accounts and
// no applications. To send no inventory at all, leave SyncRequest::inventory without a value,
// which is written as null.
struct Inventory {
  Counter revision = 0;
  std::vector<InventoryAccount> accounts;
  std::vector<InventoryApplication> applications;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("revision", &Inventory::revision),
                      strictjson::Field("accounts", &Inventory::accounts),
                      strictjson::Field("applications", &Inventory::applications)};
  }
};

// The identity records that NativeIdentity chooses from; each fixes its platform value.
struct MacIdentity {
  // No default is given here or in the other identity records, so the code that builds the record
  // must set the platform that belongs to its shape.
  Platform platform;
  std::string generated_uid;
  // 0 is a real uid, that of root, so the default cannot serve as a sign that the uid is unknown.
  // The generated_uid is a separate identifier and is kept as text.
  Counter uid = 0;
  std::string record_name;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("platform", &MacIdentity::platform),
                      strictjson::Field("generated_uid", &MacIdentity::generated_uid),
                      strictjson::Field("uid", &MacIdentity::uid),
                      strictjson::Field("record_name", &MacIdentity::record_name)};
  }
};

struct LinuxIdentity {
  Platform platform;
  Counter uid = 0;
  std::string user_name;
  std::string home;
  // An inode number is unique only within one file system, so home_inode identifies the directory
  // only together with home_device. Inode numbers can also be reused after a deletion, and the
  // birth time helps to tell a recreated home from the old one.
  Counter home_device = 0;
  Counter home_inode = 0;
  // Not every file system reports a birth time, so this can be empty. It is then written as null
  // and the key stays.
  std::optional<Instant> home_birth_at;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("platform", &LinuxIdentity::platform),
                      strictjson::Field("uid", &LinuxIdentity::uid),
                      strictjson::Field("user_name", &LinuxIdentity::user_name),
                      strictjson::Field("home", &LinuxIdentity::home),
                      strictjson::Field("home_device", &LinuxIdentity::home_device),
                      strictjson::Field("home_inode", &LinuxIdentity::home_inode),
                      strictjson::Field("home_birth_at", &LinuxIdentity::home_birth_at)};
  }
};

// The sid is kept in its text form, so it needs no numeric field beside it as the uid-based
// identities do.
struct WindowsIdentity {
  Platform platform;
  std::string sid;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("platform", &WindowsIdentity::platform),
                      strictjson::Field("sid", &WindowsIdentity::sid)};
  }
};

// Identifies the account by profile_id alone, with no user number or name. The platform value is
// stored in the record, since the struct's name does not say which one it is.
struct ProfileIdentity {
  Platform platform;
  std::string profile_id;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("platform", &ProfileIdentity::platform),
                      strictjson::Field("profile_id", &ProfileIdentity::profile_id)};
  }
};

struct AndroidUserIdentity {
  Platform platform;
  // Android gives its first user the serial number 0, so 0 is a valid value here and not a mark
  // for a missing one.
  Counter user_serial = 0;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("platform", &AndroidUserIdentity::platform),
                      strictjson::Field("user_serial", &AndroidUserIdentity::user_serial)};
  }
};

// Repeats the names measurement and enforcement from Capabilities one level deeper. In the JSON,
// applications.enforcement and the outer enforcement are separate keys, and both have to be
// filled.
struct CapabilitiesApplications {
  std::string measurement;
  std::string enforcement;
  MappingVersion mapping_version;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("measurement", &CapabilitiesApplications::measurement),
        strictjson::Field("enforcement", &CapabilitiesApplications::enforcement),
        strictjson::Field("mapping_version", &CapabilitiesApplications::mapping_version)};
  }
};

// Stays an object although it has a single key, because the contract nests it. Moving enforcement
// up into Capabilities would change the JSON and fail the shape tests.
struct CapabilitiesWebsites {
  std::string enforcement;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("enforcement", &CapabilitiesWebsites::enforcement)};
  }
};

// step_ms holds a cadence only with the measurement "threshold_steps".
struct Capabilities {
  Counter revision = 0;
  Platform platform;
  std::string os_version;
  std::string os_build;
  std::string agent_version;
  std::string measurement;
  // Written as null for other measurements, not left out, so the set of keys is the same for each
  // platform. The type does not check measurement, so both must be set together.
  std::optional<Cadence> step_ms;
  std::string enforcement;
  CapabilitiesApplications applications;
  std::vector<std::string> limitations;
  // Uses the same type as Detection::code, so the signals an agent declares here can be compared
  // directly with the codes it later reports.
  std::vector<DetectionCode> tamper_signals;
  std::optional<Cadence> heartbeat_ms;
  // Comes last, away from applications, because this is its position in the contract. Grouping the
  // two in JsonFields() would break the order comparison in the shape test.
  CapabilitiesWebsites websites;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("revision", &Capabilities::revision),
                      strictjson::Field("platform", &Capabilities::platform),
                      strictjson::Field("os_version", &Capabilities::os_version),
                      strictjson::Field("os_build", &Capabilities::os_build),
                      strictjson::Field("agent_version", &Capabilities::agent_version),
                      strictjson::Field("measurement", &Capabilities::measurement),
                      strictjson::Field("step_ms", &Capabilities::step_ms),
                      strictjson::Field("enforcement", &Capabilities::enforcement),
                      strictjson::Field("applications", &Capabilities::applications),
                      strictjson::Field("limitations", &Capabilities::limitations),
                      strictjson::Field("tamper_signals", &Capabilities::tamper_signals),
                      strictjson::Field("heartbeat_ms", &Capabilities::heartbeat_ms),
                      strictjson::Field("websites", &Capabilities::websites)};
  }
};

// A lease closed since the last usage batch.
struct Settlement {
  ID lease_id;
  Instant closed_at;
  // A plain signed integer, not a Counter, so the type itself does not rule out a negative value.
  // The same holds for Hour::hour_ordinal.
  std::int64_t spent_ms = 0;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("lease_id", &Settlement::lease_id),
                      strictjson::Field("closed_at", &Settlement::closed_at),
                      strictjson::Field("spent_ms", &Settlement::spent_ms)};
  }
};

// uncharged_ms (use while protection was off, included in reported_ms) is left out when zero.
struct Hour {
  std::int64_t hour_ordinal = 0;
  Counter reported_ms = 0;
  Counter covered_ms = 0;
  Counter remote_ms = 0;
  Quality quality;
  // Already part of reported_ms, so subtract it and do not add it: with 3600000 reported and
  // 600000 uncharged, 3000000 ms count as charged use. With 0 the key is absent.
  Counter uncharged_ms = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("hour_ordinal", &Hour::hour_ordinal),
        strictjson::Field("reported_ms", &Hour::reported_ms),
        strictjson::Field("covered_ms", &Hour::covered_ms),
        strictjson::Field("remote_ms", &Hour::remote_ms),
        strictjson::Field("quality", &Hour::quality),
        strictjson::Field("uncharged_ms", &Hour::uncharged_ms, strictjson::kOmitEmpty)};
  }
};

// [start, end) of measured use; uncharged is written only when true.
struct Interval {
  Instant start;
  // The end instant is not part of the interval, so neighbours can share a boundary: 10:00 to
  // 10:05 and 10:05 to 10:10 cover ten minutes with no overlap and no gap.
  Instant end;
  bool uncharged = false;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("start", &Interval::start),
                      strictjson::Field("end", &Interval::end),
                      strictjson::Field("uncharged", &Interval::uncharged, strictjson::kOmitEmpty)};
  }
};

// One account's use on one calendar day. The day totals stand beside the hours and intervals, and
// nothing in the record adds those up, so the code that fills it must keep all three in agreement.
struct UsageDay {
  ID account_id;
  ID member_id;
  ID assignment_id;
  Counter identity_revision = 0;
  // A calendar date, not an Instant, because the day an instant falls on depends on the time zone.
  Date local_date;
  Counter reported_ms = 0;
  Counter covered_ms = 0;
  Counter remote_ms = 0;
  Quality quality;
  std::vector<Hour> hours;
  std::vector<Interval> intervals;
  // Left out when zero, as in Hour. The day and its hours decide this separately, each by its own
  // value.
  Counter uncharged_ms = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("account_id", &UsageDay::account_id),
        strictjson::Field("member_id", &UsageDay::member_id),
        strictjson::Field("assignment_id", &UsageDay::assignment_id),
        strictjson::Field("identity_revision", &UsageDay::identity_revision),
        strictjson::Field("local_date", &UsageDay::local_date),
        strictjson::Field("reported_ms", &UsageDay::reported_ms),
        strictjson::Field("covered_ms", &UsageDay::covered_ms),
        strictjson::Field("remote_ms", &UsageDay::remote_ms),
        strictjson::Field("quality", &UsageDay::quality),
        strictjson::Field("hours", &UsageDay::hours),
        strictjson::Field("intervals", &UsageDay::intervals),
        strictjson::Field("uncharged_ms", &UsageDay::uncharged_ms, strictjson::kOmitEmpty)};
  }
};

// Both lists are always written, so a batch can report closed leases alone, with days as [].
// resolution_ms is null when it has no value.
struct UsageBatch {
  Instant sample_at;
  std::vector<UsageDay> days;
  std::vector<Settlement> settlements;
  std::optional<Cadence> resolution_ms;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("sample_at", &UsageBatch::sample_at),
                      strictjson::Field("days", &UsageBatch::days),
                      strictjson::Field("settlements", &UsageBatch::settlements),
                      strictjson::Field("resolution_ms", &UsageBatch::resolution_ms)};
  }
};

// Names the account, member, assignment and identity revision itself, because the envelope
// identifies only the group, device and enrollment. One sync can therefore carry requests for
// several accounts.
struct LeaseRequest {
  ID request_id;
  ID account_id;
  ID member_id;
  ID assignment_id;
  Counter identity_revision = 0;
  Date local_date;
  // Null when there is no earlier lease to name. The key is still written.
  std::optional<ID> previous_lease_id;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("request_id", &LeaseRequest::request_id),
                      strictjson::Field("account_id", &LeaseRequest::account_id),
                      strictjson::Field("member_id", &LeaseRequest::member_id),
                      strictjson::Field("assignment_id", &LeaseRequest::assignment_id),
                      strictjson::Field("identity_revision", &LeaseRequest::identity_revision),
                      strictjson::Field("local_date", &LeaseRequest::local_date),
                      strictjson::Field("previous_lease_id", &LeaseRequest::previous_lease_id)};
  }
};

struct TimeRequest {
  // Identifies this one request and is separate from SyncRequest::request_id, which belongs to the
  // envelope around it.
  ID request_id;
  ID account_id;
  ID member_id;
  ID assignment_id;
  Counter identity_revision = 0;
  Instant created_at;
  RequestedTime requested_ms = 0;
  // Optional, so a request without a reason writes null. SessionEvent::reason is a plain string
  // and would write "" instead.
  std::optional<std::string> reason;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("request_id", &TimeRequest::request_id),
                      strictjson::Field("account_id", &TimeRequest::account_id),
                      strictjson::Field("member_id", &TimeRequest::member_id),
                      strictjson::Field("assignment_id", &TimeRequest::assignment_id),
                      strictjson::Field("identity_revision", &TimeRequest::identity_revision),
                      strictjson::Field("created_at", &TimeRequest::created_at),
                      strictjson::Field("requested_ms", &TimeRequest::requested_ms),
                      strictjson::Field("reason", &TimeRequest::reason)};
  }
};

// Has no optional members, so an event is always written with all five keys.
struct SessionEvent {
  std::string kind;
  ID account_id;
  Counter identity_revision = 0;
  Instant at;
  std::string reason;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("kind", &SessionEvent::kind),
                      strictjson::Field("account_id", &SessionEvent::account_id),
                      strictjson::Field("identity_revision", &SessionEvent::identity_revision),
                      strictjson::Field("at", &SessionEvent::at),
                      strictjson::Field("reason", &SessionEvent::reason)};
  }
};

// All three parts are plain members, so a token is sent whole or, through the optional in
// SyncRequest, as null.
struct PushToken {
  std::string service;
  PushEnvironment environment;
  std::string token;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("service", &PushToken::service),
                      strictjson::Field("environment", &PushToken::environment),
                      strictjson::Field("token", &PushToken::token)};
  }
};

// The envelope of one sync. Required lists are written as [] when empty; inventory, capabilities,
// assignment_ready and push_token as null when not sent.
struct SyncRequest {
  // Braces are needed because the std::string constructor that takes a string_view is explicit; an
  // initializer with = would not compile.
  std::string protocol_version{kProtocolVersion};
  ID group_id;
  ID device_id;
  ID enrollment_id;
  ID controller_epoch;
  ID request_id;
  Counter request_sequence = 0;
  ID store_incarnation;
  Instant sent_at;
  // Not optional, unlike inventory and capabilities below, so each sync carries a full status
  // report.
  AgentStatus status;
  std::optional<Inventory> inventory;
  std::optional<Capabilities> capabilities;
  std::vector<UsageBatch> usage_batches;
  std::vector<LeaseRequest> lease_requests;
  std::vector<TimeRequest> time_requests;
  std::optional<ID> assignment_ready;
  std::vector<SessionEvent> session_events;
  std::optional<PushToken> push_token;

  // No field here has the omit flag, so all eighteen keys appear in each request, even when there
  // is nothing new to send. Omission happens only deeper down, for example in Detection or Hour.
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("protocol_version", &SyncRequest::protocol_version),
                      strictjson::Field("group_id", &SyncRequest::group_id),
                      strictjson::Field("device_id", &SyncRequest::device_id),
                      strictjson::Field("enrollment_id", &SyncRequest::enrollment_id),
                      strictjson::Field("controller_epoch", &SyncRequest::controller_epoch),
                      strictjson::Field("request_id", &SyncRequest::request_id),
                      strictjson::Field("request_sequence", &SyncRequest::request_sequence),
                      strictjson::Field("store_incarnation", &SyncRequest::store_incarnation),
                      strictjson::Field("sent_at", &SyncRequest::sent_at),
                      strictjson::Field("status", &SyncRequest::status),
                      strictjson::Field("inventory", &SyncRequest::inventory),
                      strictjson::Field("capabilities", &SyncRequest::capabilities),
                      strictjson::Field("usage_batches", &SyncRequest::usage_batches),
                      strictjson::Field("lease_requests", &SyncRequest::lease_requests),
                      strictjson::Field("time_requests", &SyncRequest::time_requests),
                      strictjson::Field("assignment_ready", &SyncRequest::assignment_ready),
                      strictjson::Field("session_events", &SyncRequest::session_events),
                      strictjson::Field("push_token", &SyncRequest::push_token)};
  }
};
}  // namespace tavmin::wire
