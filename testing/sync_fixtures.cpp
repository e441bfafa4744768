/*
 * Builds the linked records that sync tests start from, tied together by small numbers that TestID
 * turns into identifiers. A test takes an enrolled capsule or a request skeleton and adds usage,
 * lease or time records naming the same account, member and assignment. Once the capsule holds a
 * pending request, ResponseTo decodes it and shapes a matching answer, which Encoded turns into
 * the response body. Times are passed in or fixed here and no clock is read, so equal arguments
 * give equal records. Text that fails to parse, decode or encode aborts the process.
 */
#include "testing/sync_fixtures.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "wire/codec.h"

namespace tavmin::testing {

// The last group carries the low 48 bits of n, so it alone tells apart all values below 2^48; the
// two groups before it repeat bits 12 to 23 and 24 to 35 behind the fixed digits 7 and 8. For n =
// 0x1234 the result is 01890a5d-ac96-7001-8000-000000001234.
std::string TestID(uint64_t n) {
  // The text is 36 characters plus the terminating NUL, whatever n is, because each part is masked
  // to its printed width.
  char text[40];
  std::snprintf(text, sizeof text, "01890a5d-ac96-7%03" PRIx64 "-8%03" PRIx64 "-%012" PRIx64, (n >> 12) & 0xFFF,
                (n >> 24) & 0xFFF, n & 0xFFFFFFFFFFFF);
  return text;
}

base::Time At(std::string_view rfc3339) {
  base::Result<base::Time> t = base::Time::Parse(rfc3339);
  if (!t.ok()) std::abort();
  return *t;
}

core::Capsule EnrolledCapsule(std::string_view zone) {
  core::Capsule c;
  c.store_incarnation = TestID(kIncarnation);
  c.enrollment.protocol_version = "1.0";
  c.enrollment.group_id = TestID(kGroup);
  c.enrollment.device_id = TestID(kDevice);
  c.enrollment.enrollment_id = TestID(kEnrollment);
  c.enrollment.controller_epoch = TestID(kEpoch);
  c.enrollment.account_id = TestID(kAccount);
  c.enrollment.member_id = TestID(kMember);
  c.enrollment.assignment_id = TestID(kAssignment);
  c.enrollment.identity_revision = 1;
  c.enrollment.timezone = std::string(zone);
  // Kept equal to the current group, so the record shows no change of group.
  c.last_group_id = c.enrollment.group_id;
  wire::DesiredState& d = c.desired_state.emplace();
  d.state_id = TestID(kStateID);
  d.revision = 1;
  // Copies the ids out of the enrollment, which must therefore be filled first; the final 1 has to
  // agree with identity_revision above.
  d.account = {c.enrollment.account_id, c.enrollment.member_id, c.enrollment.assignment_id, 1};
  d.timezone = std::string(zone);
  // Matches d.revision, which makes the desired state count as already applied. A test that raises
  // one of the two creates a state still to be applied.
  c.applied_revision = 1;
  c.last_sync = At("2026-11-20T08:00:00Z");
  return c;
}

wire::SyncRequest RequestSkeleton(std::string_view sent_at) {
  // The ids are written out by hand and must stay equal to TestID of the header's constants: the
  // group ends in 1 as kGroup does, the store incarnation in 8 as kIncarnation does. Changing a
  // constant or the TestID format means changing this text too.
  static constexpr std::string_view kSkeleton = R"({
    "protocol_version": "1.0",
    "group_id": "01890a5d-ac96-7000-8000-000000000001",
    "device_id": "01890a5d-ac96-7000-8000-000000000002",
    "enrollment_id": "01890a5d-ac96-7000-8000-000000000003",
    "controller_epoch": "01890a5d-ac96-7000-8000-000000000004",
    "request_id": "01890a5d-ac96-7000-8000-0000000000ff",
    "request_sequence": 1,
    "store_incarnation": "01890a5d-ac96-7000-8000-000000000008",
    "sent_at": "2026-11-20T08:15:30Z",
    "status": {
      "observed_at": "2026-11-20T08:15:30Z",
      "health": "degraded",
      "clock": {"status": "trusted", "boot_id": "5b1e2a9c-3d4f-4a6b-8c7d-9e0f1a2b3c4d", "continuous_ms": 1000,
                "trusted_lower_at": "2026-11-20T08:15:29.5Z", "trusted_upper_at": "2026-11-20T08:15:31.5Z"},
      "applied_revision": 0, "failed_revision": 0, "failure_code": null,
      "account": {"account_id": "01890a5d-ac96-7000-8000-000000000005", "identity_revision": 1, "in_use": true},
      "enforcement": {"status": "verified", "verified_at": "2026-11-20T08:15:00Z", "code": null},
      "applications": {"health": "healthy", "enforcement": "active", "code": null, "observed_at": null},
      "usage_sample_at": "2026-11-20T08:15:30Z",
      "journal_bytes": 20480,
      "recovery_code": null,
      "websites": {"health": "degraded", "enforcement": "unavailable", "code": "system_approval_required",
                   "observed_at": null},
      "detections": [], "active_conditions": [], "extra_admins": []
    },
    "inventory": null,
    "capabilities": {"revision": 2, "platform": "macos", "os_version": "26.1", "os_build": "25B78",
      "agent_version": "1.4.0", "measurement": "foreground_unlocked", "step_ms": null, "enforcement": "sign_out",
      "applications": {"measurement": "foreground_unlocked", "enforcement": "quit_best_effort",
                       "mapping_version": "2026.11.1"},
      "limitations": [], "tamper_signals": ["clock_changed"], "heartbeat_ms": 300000,
      "websites": {"enforcement": "system_filter"}},
    "usage_batches": [], "lease_requests": [], "time_requests": [],
    "assignment_ready": null, "session_events": [], "push_token": null
  })";
  wire::SyncRequest request;
  // Decode yields something that tests true on failure, so a skeleton that no longer fits the
  // contract stops here.
  if (wire::Decode("SyncRequest", kSkeleton, request)) std::abort();
  // Only these two times follow the argument. The clock bounds, the usage sample time and the
  // enforcement time keep the values from the text, so a test that moves sent_at far must set them
  // itself.
  request.sent_at = std::string(sent_at);
  request.status.observed_at = std::string(sent_at);
  return request;
}

wire::UsageBatch UsageBatchOf(std::string_view sample_at, std::initializer_list<std::string_view> dates, int hours,
                              int intervals) {
  wire::UsageBatch batch;
  batch.sample_at = std::string(sample_at);
  for (std::string_view date : dates) {
    wire::UsageDay day;
    day.account_id = TestID(kAccount);
    day.member_id = TestID(kMember);
    day.assignment_id = TestID(kAssignment);
    day.identity_revision = 1;
    day.local_date = std::string(date);
    day.quality = "partial";
    for (int h = 0; h < hours; ++h) {
      wire::Hour hour;
      // Ordinals run from 0 to 24 and then start over: 25 hours give each ordinal once, and a 26th
      // entry has ordinal 0 again.
      hour.hour_ordinal = h % 25;
      hour.quality = "complete";
      day.hours.push_back(hour);
    }
    // An owned copy, because the %s below needs a terminating NUL, which a string_view does not
    // promise.
    const std::string base(date);
    for (int i = 0; i < intervals; ++i) {
      // One millisecond of use each, from 10:00 on.
      auto at = [&base](int ms) {
        char text[64];
        // Splits the offset into minutes, seconds and milliseconds: 61001 gives T10:01:01.001Z.
        // The hour is fixed, so offsets must stay below 3'600'000 to remain valid times.
        std::snprintf(text, sizeof text, "%sT10:%02d:%02d.%03dZ", base.c_str(), ms / 60'000, ms / 1000 % 60, ms % 1000);
        return std::string(text);
      };
      // Each interval ends where the next one starts, so they touch without overlapping.
      day.intervals.push_back(wire::Interval{at(i), at(i + 1), false});
    }
    batch.days.push_back(std::move(day));
  }
  return batch;
}

wire::LeaseRequest LeaseRequestOf(const std::string& request_id, std::string_view date,
                                  std::optional<std::string> previous_lease_id) {
  wire::LeaseRequest request;
  request.request_id = request_id;
  request.account_id = TestID(kAccount);
  request.member_id = TestID(kMember);
  request.assignment_id = TestID(kAssignment);
  request.identity_revision = 1;
  request.local_date = std::string(date);
  request.previous_lease_id = std::move(previous_lease_id);
  return request;
}

wire::TimeRequest TimeRequestOf(const std::string& request_id, std::string_view created_at, int64_t requested_ms) {
  wire::TimeRequest request;
  request.request_id = request_id;
  request.account_id = TestID(kAccount);
  request.member_id = TestID(kMember);
  request.assignment_id = TestID(kAssignment);
  request.identity_revision = 1;
  request.created_at = std::string(created_at);
  request.requested_ms = requested_ms;
  return request;
}

wire::SyncResponse ResponseTo(const core::Capsule& capsule, std::string_view server_time) {
  // The answer is built from a request already journalled in the capsule, so a test must have
  // produced one first.
  if (!capsule.pending) std::abort();
  const core::Pending& pending = *capsule.pending;
  wire::SyncRequest sent;
  if (wire::Decode("SyncRequest", std::string_view(reinterpret_cast<const char*>(pending.body.data()), pending.body.size()),
                   sent)) {
    std::abort();
  }
  wire::SyncResponse r;
  // The identity and sequence are echoed from the decoded request and not from the capsule's
  // enrollment, so the answer matches what was really sent.
  r.group_id = sent.group_id;
  r.device_id = sent.device_id;
  r.enrollment_id = sent.enrollment_id;
  r.controller_epoch = sent.controller_epoch;
  r.request_id = sent.request_id;
  r.request_sequence = sent.request_sequence;
  r.server_time = std::string(server_time);
  r.desired_state = capsule.desired_state.Optional();
  // Takes the first ten characters, so 2026-11-20T09:00:00Z gives 2026-11-20. This is the UTC date
  // only when server_time is written with Z.
  r.usage_summary.local_date = std::string(server_time.substr(0, 10));
  r.usage_summary.as_of = std::string(server_time);
  r.next_poll_after_ms = 60'000;
  return r;
}

std::string Encoded(const wire::SyncResponse& response) {
  // Encoding checks the response too, so a test that wants an invalid body has to alter the
  // returned text.
  base::Result<std::string> body = wire::Encode("SyncResponse", response);
  if (!body.ok()) {
    std::fprintf(stderr, "fixture response: %s\n", body.error().Message().c_str());
    std::abort();
  }
  return *body;
}

}  // namespace tavmin::testing
