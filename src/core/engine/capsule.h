#pragma once
// Capsule: the daemon's one durable state record, stored as "capsule.json" by the state
// repository. Every member is listed once, in file order, in its JsonFields(); the repository
// compares encodings byte for byte, so member order, the null/[]/left-out distinctions and the
// key names (some declared snake_case, some the field's own UpperCamel name) are file format and
// must not change.
//
// Value forms: base::Time members are written as RFC 3339 with their own offset;
// std::chrono::nanoseconds as integer nanoseconds; int64_t "ms" members as integer milliseconds;
// strictjson::RawJSON members keep the compact text they were given.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/shared.h"
#include "base/time.h"
#include "strictjson/record.h"
#include "wire/desired_state.h"
#include "wire/pairing.h"
#include "wire/scalars.h"
#include "wire/sync_request.h"
#include "wire/sync_response.h"

namespace tavmin::core {

using base::nanoseconds;
using base::Shared;
namespace sj = strictjson;

// A stretch of time [start, end).
struct Span {
  base::Time start;
  base::Time end;

  friend bool operator==(const Span&, const Span&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("Start", &Span::start), sj::Field("End", &Span::end)};
  }
};

// A window of use during a protection pause.
struct protectionUseWindow {
  base::Time start;        // local
  base::Time end;          // the local protection deadline as projected when opened or extended
  nanoseconds offset{0};   // trusted server time minus local time when the window was opened

  friend bool operator==(const protectionUseWindow&, const protectionUseWindow&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("Start", &protectionUseWindow::start),
                      sj::Field("End", &protectionUseWindow::end),
                      sj::Field("offset", &protectionUseWindow::offset)};
  }
};

// Where a protection pause in force was tied to the trusted and the monotonic clock.
struct protectionAnchor {
  base::Time until;     // the protection_off_until being anchored
  base::Time at;        // trusted protection time at anchoring
  base::Time wall;      // local wall-clock time at anchoring, without a monotonic reading
  nanoseconds age{0};   // monotonic time since boot at anchoring
  std::string boot;     // boot session identifier at anchoring

  friend bool operator==(const protectionAnchor&, const protectionAnchor&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("until", &protectionAnchor::until), sj::Field("at", &protectionAnchor::at),
                      sj::Field("wall", &protectionAnchor::wall), sj::Field("age", &protectionAnchor::age),
                      sj::Field("boot", &protectionAnchor::boot)};
  }
};

// The notice currently shown to the user.
struct Notice {
  std::string key;
  nanoseconds present{0};  // how long the user has been present while it was shown
  // Live only within the process: a commit stores the decoding of the written bytes, so these
  // start over after every commit and every restart.
  nanoseconds since_gap{0};
  bool shown = false;

  friend bool operator==(const Notice&, const Notice&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("key", &Notice::key, sj::kOmitEmpty),
                      sj::Field("present", &Notice::present, sj::kOmitEmpty)};
  }
};

// Persisted session timing.
struct SessionClock {
  std::vector<protectionUseWindow> protection_usage;
  base::Time protection_resumed_until;
  base::Time protection_active_until;
  std::optional<protectionAnchor> protection_anchor;
  base::Time policy_time;
  bool untrusted_decision = false;
  Notice notice;
  nanoseconds no_credit{0};
  std::string no_credit_date;
  std::string exhausted;
  int64_t warning = 0;
  std::string warning_period;
  std::string warning_report;

  friend bool operator==(const SessionClock&, const SessionClock&) = default;
  static constexpr auto JsonFields() {
    using S = SessionClock;
    return std::tuple{sj::Field("protection_usage", &S::protection_usage, sj::kOmitEmpty),
                      sj::Field("protection_resumed_until", &S::protection_resumed_until, sj::kOmitEmpty),
                      sj::Field("protection_active_until", &S::protection_active_until, sj::kOmitEmpty),
                      sj::Field("protection_anchor", &S::protection_anchor, sj::kOmitEmpty),
                      sj::Field("policy_time", &S::policy_time),
                      sj::Field("untrusted_decision", &S::untrusted_decision, sj::kOmitEmpty),
                      sj::Field("notice", &S::notice),
                      sj::Field("no_credit", &S::no_credit),
                      sj::Field("no_credit_date", &S::no_credit_date, sj::kOmitEmpty),
                      sj::Field("exhausted", &S::exhausted, sj::kOmitEmpty),
                      sj::Field("warning", &S::warning),
                      sj::Field("warning_period", &S::warning_period, sj::kOmitEmpty),
                      sj::Field("warning_report", &S::warning_report, sj::kOmitEmpty)};
  }
};

// One local hour of accounting.
struct HourTotal {
  int64_t hour_ordinal = 0;  // position in the local day, from 0
  base::Time starts_at;
  base::Time ends_at;
  int64_t reported_ms = 0;
  int64_t covered_ms = 0;
  int64_t remote_ms = 0;
  std::string quality;  // "unknown" until observed, then "partial" or "complete"
  std::optional<std::vector<Span>> used;
  std::optional<std::vector<Span>> covered;
  std::optional<std::vector<Span>> remote;
  std::optional<std::vector<Span>> uncharged;
  int64_t uncharged_ms = 0;

  friend bool operator==(const HourTotal&, const HourTotal&) = default;
  static constexpr auto JsonFields() {
    using H = HourTotal;
    return std::tuple{sj::Field("hour_ordinal", &H::hour_ordinal), sj::Field("StartsAt", &H::starts_at),
                      sj::Field("EndsAt", &H::ends_at),           sj::Field("ReportedMS", &H::reported_ms),
                      sj::Field("CoveredMS", &H::covered_ms),     sj::Field("RemoteMS", &H::remote_ms),
                      sj::Field("Quality", &H::quality),          sj::Field("Used", &H::used),
                      sj::Field("Covered", &H::covered),          sj::Field("Remote", &H::remote),
                      sj::Field("Uncharged", &H::uncharged),      sj::Field("UnchargedMS", &H::uncharged_ms)};
  }
};

// One local day of accounting.
struct DayTotal {
  bool accepted = false;
  int64_t synced_uncharged_ms = 0;
  int64_t uncharged_ms = 0;
  int64_t synced_reported_ms = 0;
  std::string date;  // the local date, as in the table key
  int64_t reported_ms = 0;
  int64_t covered_ms = 0;
  int64_t remote_ms = 0;
  int64_t unbucketed_ms = 0;
  // Null once retention cleared it. Shared so that a change to one day (each second's metering
  // edits today's hours alone) copies only that day's hours, and the other days stay recognisably
  // the ones encoded before.
  Shared<std::vector<HourTotal>> hours;

  friend bool operator==(const DayTotal&, const DayTotal&) = default;
  static constexpr auto JsonFields() {
    using D = DayTotal;
    return std::tuple{sj::Field("accepted", &D::accepted),
                      sj::Field("synced_uncharged_ms", &D::synced_uncharged_ms, sj::kOmitEmpty),
                      sj::Field("UnchargedMS", &D::uncharged_ms),
                      sj::Field("synced_reported_ms", &D::synced_reported_ms, sj::kOmitEmpty),
                      sj::Field("Date", &D::date),
                      sj::Field("ReportedMS", &D::reported_ms),
                      sj::Field("CoveredMS", &D::covered_ms),
                      sj::Field("RemoteMS", &D::remote_ms),
                      sj::Field("unbucketed_ms", &D::unbucketed_ms, sj::kOmitEmpty),
                      sj::Field("Hours", &D::hours)};
  }
};

using DayTable = std::map<std::string, DayTotal>;

// Local usage accounting by local day and hour.
struct Accountant {
  Shared<DayTable> days;  // null before the first usage

  friend bool operator==(const Accountant&, const Accountant&) = default;
  static constexpr auto JsonFields() { return std::tuple{sj::Field("days", &Accountant::days)}; }
};

// A condition that currently holds enforcement.
struct Hold {
  std::string code;    // a ConditionCode
  std::string source;  // the component that opened it, such as "core.notice"
  base::Time since;

  friend bool operator==(const Hold&, const Hold&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("code", &Hold::code), sj::Field("source", &Hold::source),
                      sj::Field("since", &Hold::since)};
  }
};

// A journalled sync envelope: sent again byte for byte until it is answered.
struct Pending {
  std::optional<Span> coverage_gap;
  base::Time created_at;
  bool control_only = false;
  wire::Counter sequence = 0;
  sj::Bytes body;
  std::string digest;  // SHA-256 of body, lower-case hexadecimal

  friend bool operator==(const Pending&, const Pending&) = default;
  static constexpr auto JsonFields() {
    using P = Pending;
    return std::tuple{sj::Field("coverage_gap", &P::coverage_gap, sj::kOmitEmpty),
                      sj::Field("created_at", &P::created_at), sj::Field("control_only", &P::control_only),
                      sj::Field("sequence", &P::sequence),     sj::Field("body", &P::body),
                      sj::Field("digest", &P::digest)};
  }
};

// The native enforcement plan being applied, or the last one verified.
struct NativePlan {
  wire::ID id;
  wire::DesiredState desired;
  std::string phase;  // "applying"

  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("id", &NativePlan::id), sj::Field("desired", &NativePlan::desired),
                      sj::Field("phase", &NativePlan::phase)};
  }
};

// The pairing attempt in progress.
struct PairingAttempt {
  std::string selection;
  wire::PairingRequest request;
  std::optional<wire::PairingResponse> response;
  std::optional<wire::RedeemRequest> redeem;
  std::string key_pem;
  wire::Instant approval_expires_at;

  static constexpr auto JsonFields() {
    using A = PairingAttempt;
    return std::tuple{sj::Field("selection", &A::selection), sj::Field("request", &A::request),
                      sj::Field("response", &A::response),   sj::Field("redeem", &A::redeem),
                      sj::Field("key_pem", &A::key_pem),
                      sj::Field("approval_expires_at", &A::approval_expires_at, sj::kOmitEmpty)};
  }
};

// The client-credential rotation in progress.
struct Rotation {
  std::string key_pem;
  wire::RotateRequest request;

  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("key_pem", &Rotation::key_pem), sj::Field("request", &Rotation::request)};
  }
};

// A credential replaced by rotation, and until when the controller still accepts it.
struct Credential {
  std::string key_pem;
  std::string certificate_chain_pem;
  base::Time valid_until;

  friend bool operator==(const Credential&, const Credential&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("key_pem", &Credential::key_pem),
                      sj::Field("certificate_chain_pem", &Credential::certificate_chain_pem),
                      sj::Field("valid_until", &Credential::valid_until)};
  }
};

// What a lease in force was granted against.
struct LeaseBasis {
  wire::Counter revision = 0;
  wire::Date local_date;
  wire::Counter member_charged_ms = 0;

  friend bool operator==(const LeaseBasis&, const LeaseBasis&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("revision", &LeaseBasis::revision),
                      sj::Field("local_date", &LeaseBasis::local_date),
                      sj::Field("member_charged_ms", &LeaseBasis::member_charged_ms)};
  }
};

// A granted lease: the request that produced it and when its settlement was accepted.
struct LeaseRetention {
  wire::ID request_id;    // empty until a "granted" lease result names it
  base::Time settled_at;  // zero while unsettled

  friend bool operator==(const LeaseRetention&, const LeaseRetention&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("request_id", &LeaseRetention::request_id),
                      sj::Field("settled_at", &LeaseRetention::settled_at)};
  }
};

// Whom a local date's usage belongs to.
struct accountingAttribution {
  wire::ID account_id;
  wire::ID member_id;
  wire::ID assignment_id;
  wire::Counter identity_revision = 0;

  friend bool operator==(const accountingAttribution&, const accountingAttribution&) = default;
  static constexpr auto JsonFields() {
    using A = accountingAttribution;
    return std::tuple{sj::Field("account_id", &A::account_id), sj::Field("member_id", &A::member_id),
                      sj::Field("assignment_id", &A::assignment_id),
                      sj::Field("identity_revision", &A::identity_revision)};
  }
};

template <class V>
using Table = std::map<std::string, V>;

// The enrollment of an unpaired record: every text empty (the protocol version too) and every
// number 0.
wire::RedeemResponse UnpairedEnrollment();

struct Capsule {
  sj::RawJSON native_evidence;
  std::optional<wire::AssignmentTransition> assignment_transition;
  bool assignment_quiesced = false;
  Shared<Table<accountingAttribution>> accounting_attribution;
  Shared<Table<LeaseRetention>> lease_history;
  std::optional<Span> overflow;
  base::Time native_verified_at;
  Shared<NativePlan> verified_plan;
  std::optional<wire::NativeCode> enforcement_code;
  std::optional<wire::Credit> renewing;
  base::Time lease_retry_at;
  nanoseconds lease_backoff{0};
  Shared<Table<wire::LeaseRequest>> lease_intents;
  std::optional<Rotation> rotation;
  std::optional<Credential> previous_credential;
  bool awaiting_credential_confirmation = false;
  Shared<Pending> replaying;
  base::Time last_event;
  std::string selected_login;
  sj::RawJSON selected_identity;  // the NativeIdentity inspected at pairing; null when unpaired
  Shared<Table<wire::TimeRequest>> time_intents;
  Shared<Table<wire::RequestedTime>> request_amounts;
  Shared<Table<int64_t>> lease_spent;  // milliseconds
  Table<nanoseconds> untrusted_lease_use;
  Shared<Table<bool>> lease_closed;
  Shared<NativePlan> native_plan;
  std::optional<PairingAttempt> pairing;
  std::string origin;
  std::string server_ca_pem;
  std::string client_ca_pem;
  std::string key_pem;
  std::string certificate_chain_pem;
  wire::ID store_incarnation;
  wire::ID last_group_id;
  wire::Counter request_sequence = 0;
  wire::RedeemResponse enrollment = UnpairedEnrollment();
  base::Time paired_at;
  std::string paired_boot_id;
  Shared<Pending> pending;
  Shared<std::vector<wire::UsageBatch>> usage_batches;
  Shared<std::vector<wire::LeaseRequest>> lease_requests;
  Shared<std::vector<wire::TimeRequest>> time_requests;
  Shared<wire::DesiredState> desired_state;
  Shared<std::vector<wire::Credit>> lease_grants;
  Table<LeaseBasis> lease_basis;
  wire::UsageSummary usage_summary;
  Shared<std::vector<wire::TimeRequestResult>> time_request_results;
  Shared<std::vector<wire::LeaseResult>> lease_results;
  base::Time last_sync;
  wire::Counter applied_revision = 0;
  wire::Counter failed_revision = 0;
  std::optional<wire::NativeCode> failure_code;
  base::Time retry_at;
  std::string recovery_code;
  std::string sync_rejection;
  bool cleanup_prepared = false;
  bool uninstall_reported = false;
  bool enrollment_removed = false;
  base::Time removed_at;
  SessionClock session;
  Accountant accounting;
  Shared<std::vector<wire::Detection>> detections;
  std::vector<Hold> holds;

  // Whether the computer may still carry native enforcement of an enrollment: an enrollment id,
  // a selected login, a selected identity other than blank or null, or a native plan.
  bool NativeCleanupRequired() const;

  // Whether a (replacement) pairing may start. A fresh record may always pair; an enrolled one
  // only when the controller or a failed release demanded a replacement, and never once cleanup
  // for uninstallation or removal has begun.
  bool PairingAllowed() const;

  // Marks the record as being cleaned up, inside a commit (core/sync/uninstall.cpp). Only when
  // native cleanup is required; with removing, an enrolled record that has not reported its
  // uninstallation also records the detection "agent_uninstalled" observed at at, dropping the
  // oldest detections to make room. The only error is that detection's contract check.
  base::Error PrepareUninstall(const base::Time& at, bool removing);
  // Undoes a preparation when an uninstallation is cancelled or rolled back: cleanup_prepared
  // false, the recovery code "uninstall_prepared" cleared (any other code stays),
  // native_verified_at zeroed and enforcement_code cleared, so that protection is verified afresh.
  void ClearUninstallPreparation();


  static constexpr auto JsonFields() {
    using C = Capsule;
    return std::tuple{
        sj::Field("native_evidence", &C::native_evidence, sj::kOmitEmpty),
        sj::Field("assignment_transition", &C::assignment_transition),
        sj::Field("assignment_quiesced", &C::assignment_quiesced),
        sj::Field("accounting_attribution", &C::accounting_attribution),
        sj::Field("lease_history", &C::lease_history),
        sj::Field("overflow", &C::overflow, sj::kOmitEmpty),
        sj::Field("native_verified_at", &C::native_verified_at),
        sj::Field("verified_plan", &C::verified_plan),
        sj::Field("enforcement_code", &C::enforcement_code),
        sj::Field("renewing", &C::renewing, sj::kOmitEmpty),
        sj::Field("lease_retry_at", &C::lease_retry_at),
        sj::Field("lease_backoff", &C::lease_backoff),
        sj::Field("lease_intents", &C::lease_intents),
        sj::Field("rotation", &C::rotation),
        sj::Field("previous_credential", &C::previous_credential),
        sj::Field("awaiting_credential_confirmation", &C::awaiting_credential_confirmation),
        sj::Field("replaying", &C::replaying),
        sj::Field("last_event", &C::last_event),
        sj::Field("selected_login", &C::selected_login),
        sj::Field("selected_identity", &C::selected_identity),
        sj::Field("time_intents", &C::time_intents),
        sj::Field("request_amounts", &C::request_amounts),
        sj::Field("lease_spent", &C::lease_spent),
        sj::Field("untrusted_lease_use", &C::untrusted_lease_use, sj::kOmitEmpty),
        sj::Field("lease_closed", &C::lease_closed),
        sj::Field("native_plan", &C::native_plan),
        sj::Field("pairing", &C::pairing),
        sj::Field("origin", &C::origin),
        sj::Field("server_ca_pem", &C::server_ca_pem),
        sj::Field("client_ca_pem", &C::client_ca_pem),
        sj::Field("key_pem", &C::key_pem),
        sj::Field("certificate_chain_pem", &C::certificate_chain_pem),
        sj::Field("store_incarnation", &C::store_incarnation),
        sj::Field("last_group_id", &C::last_group_id, sj::kOmitEmpty),
        sj::Field("request_sequence", &C::request_sequence),
        sj::Field("enrollment", &C::enrollment),
        sj::Field("paired_at", &C::paired_at, sj::kOmitEmpty),
        sj::Field("paired_boot_id", &C::paired_boot_id, sj::kOmitEmpty),
        sj::Field("pending", &C::pending),
        sj::Field("usage_batches", &C::usage_batches),
        sj::Field("lease_requests", &C::lease_requests),
        sj::Field("time_requests", &C::time_requests),
        sj::Field("desired_state", &C::desired_state),
        sj::Field("lease_grants", &C::lease_grants),
        sj::Field("lease_basis", &C::lease_basis, sj::kOmitEmpty),
        sj::Field("usage_summary", &C::usage_summary),
        sj::Field("time_request_results", &C::time_request_results),
        sj::Field("lease_results", &C::lease_results),
        sj::Field("last_sync", &C::last_sync),
        sj::Field("applied_revision", &C::applied_revision),
        sj::Field("failed_revision", &C::failed_revision),
        sj::Field("failure_code", &C::failure_code),
        sj::Field("retry_at", &C::retry_at),
        sj::Field("recovery_code", &C::recovery_code),
        sj::Field("sync_rejection", &C::sync_rejection, sj::kOmitEmpty),
        sj::Field("cleanup_prepared", &C::cleanup_prepared, sj::kOmitEmpty),
        sj::Field("uninstall_reported", &C::uninstall_reported, sj::kOmitEmpty),
        sj::Field("enrollment_removed", &C::enrollment_removed),
        sj::Field("removed_at", &C::removed_at, sj::kOmitEmpty),
        sj::Field("session", &C::session),
        sj::Field("accounting", &C::accounting),
        sj::Field("detections", &C::detections),
        sj::Field("holds", &C::holds, sj::kOmitEmpty)};
  }
};

// The body: the compact canonical encoding the repository compares byte for byte. Fails when a
// raw member does not hold one JSON value, rather than storing something else in its place.
base::Result<std::string> EncodeCapsule(const Capsule& capsule);
// The disk form: the body indented by two spaces, plus one final newline.
std::string IndentCapsule(std::string_view body);
// A record's body kept as one piece per member: the member's "key": value in the indented form it
// has in the file (one level deep), or nothing for a member left out. The body is the pieces, each
// made compact, joined by commas inside braces; the disk form is the pieces as they are between the
// object's lines, so a write copies them and indents nothing. The indented form of the writer's
// output is a one-to-one image of it (the compact form has no white space outside strings), so
// pieces compare as their compact forms would. A commit encodes again only the members its
// change replaced (the others keep their pieces, shared with the previous body) and compares
// bodies member by member.
class CapsuleBody {
 public:
  static constexpr size_t kMembers = std::tuple_size_v<decltype(Capsule::JsonFields())>;

  // The index of a member in file order, for the members named by pointer.
  template <auto Member>
  static constexpr size_t IndexOf();

  // Encodes record. Given the body of an earlier record, a member of record that is still that
  // record's value keeps its piece without being encoded: a Shared member holding the very same
  // value, or a member that compares equal (equal values encode equally). Fails when a raw member
  // does not hold one JSON value, as EncodeCapsule does.
  // sizes, when given, is about how long each member's text is (as read from a file): room for
  // it is made at once rather than by growing, which would leave a large member's encoding as
  // much memory again in freed buffers.
  static base::Result<CapsuleBody> Encode(const Capsule& record, const CapsuleBody* earlier = nullptr,
                                          const Capsule* earlier_record = nullptr,
                                          const std::array<size_t, kMembers>* sizes = nullptr);

  // EncodeCapsule's bytes.
  std::string Text() const;
  // IndentCapsule of Text() (the bytes of the file), and its length without making it.
  std::string Disk() const;
  int64_t DiskSize() const;
  // Disk() handed to sink a chunk of about chunk bytes at a time, never made whole; the first
  // error of sink ends it and is returned.
  static constexpr size_t kDiskChunk = 128 * 1024;
  base::Error WriteDisk(const std::function<base::Error(std::string_view)>& sink, size_t chunk = kDiskChunk) const;

  // The length of a member's piece in Text() (0 for a member left out).
  size_t CompactSize(size_t member) const;
  bool SameMember(const CapsuleBody& other, size_t member) const;
  // Equal bodies, and equal bodies once the listed members are put back as other's.
  bool operator==(const CapsuleBody& other) const;
  bool EqualExcept(const CapsuleBody& other, std::initializer_list<size_t> members) const;

  // The record's members whose pieces differ from earlier's, read from this body into target
  // exactly as a reading of the whole body would give them; target's other members are left as
  // they are. With target the reading of earlier, target becomes the reading of this body.
  // On failure target is left as it was.
  base::Error DecodeChanged(const CapsuleBody& earlier, Capsule& target) const;

  // Turns record, the record this body was encoded from, into the reading of this body, member by
  // member: each member's old value is let go before its reading is made, so the two are never
  // both held in full. On failure record is left partly read.
  base::Error ReadBack(Capsule& record) const;

  // Whether this is a body at all (a default-made one is not).
  bool valid() const { return valid_; }

 private:
  // One day of the accounting table within the member's text: "date": {...} from begin to end
  // (indented as it stands, three levels deep), its value from value on.
  struct Day {
    size_t begin = 0;
    size_t value = 0;
    size_t end = 0;
  };
  struct Part {
    std::shared_ptr<const std::string> text;  // null: left out
    // The accounting member's days in table order, so that a commit that moves today's counters
    // copies the other days' bytes instead of encoding them; null for the other members.
    std::shared_ptr<const std::vector<Day>> days;
  };
  static base::Error encodeAccounting(std::string_view key, const Accountant& accounting, const Part* earlier,
                                      const Accountant* earlier_accounting, size_t room, Part& out);
  // The days of this body's accounting member read as the reading of the whole member gives them:
  // a day whose bytes are those of the same day in earlier is copied from earlier_days (earlier's
  // reading), only the others are read. False when that cannot be told apart from the reading of
  // the whole member (not a table this writer made, or a day that does not read back).
  bool readAccountingDays(const CapsuleBody& earlier, const Shared<DayTable>& earlier_days, Accountant& out) const;

  std::array<Part, kMembers> parts_;
  bool valid_ = false;
};

template <auto Member>
constexpr size_t CapsuleBody::IndexOf() {
  constexpr auto fields = Capsule::JsonFields();
  size_t index = kMembers;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (std::is_same_v<decltype(f.member), decltype(Member)>) {
                if (f.member == Member) index = i;
              }
              ++i;
            }(),
            ...);
      },
      fields);
  return index;
}

// The parts of a stored record that hold cached copies of controller data, each kept as its
// compact text. They are read apart from the rest so that a copy which no longer decodes (one
// written by another release, say) can be dropped and fetched again instead of making the whole
// record unreadable. Empty text: the key was absent or null.
struct CachedSections {
  sj::RawJSON assignment_transition;
  sj::RawJSON desired_state;
  sj::RawJSON usage_summary;
  sj::RawJSON time_request_results;
  sj::RawJSON lease_results;
  sj::RawJSON native_plan_desired;    // the member "desired" of "native_plan"
  sj::RawJSON verified_plan_desired;  // the member "desired" of "verified_plan"
};

struct StoredCapsule {
  Capsule record;  // everything else, read strictly; the sections' members are left empty
  CachedSections cached;
  std::array<size_t, CapsuleBody::kMembers> sizes{};  // each member's length in the file
};

// Reads a stored record with the stored-file rules, strictly except for the cached sections,
// which are set aside as text.
// The record is bound while it is read; the file is never held as a generic value as well.
base::Result<StoredCapsule> DecodeStoredCapsule(std::string_view bytes);

namespace reference {
// The same reading through the generic value of the whole file; it also gives the errors.
base::Result<StoredCapsule> DecodeStoredCapsule(std::string_view bytes);
}  // namespace reference

// Decodes each cached section into its member of record, strictly and on its own. A section
// that fails is left empty (a plan keeps its id and phase with an empty desired state). True
// when any section was dropped.
bool DecodeCachedSections(const CachedSections& cached, Capsule& record);

// Strict reading of a body or disk form (the stored-file rules: no size bound here, unknown keys
// and trailing data refused).
base::Result<Capsule> DecodeCapsule(std::string_view bytes);

}  // namespace tavmin::core
