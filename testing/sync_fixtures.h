#pragma once
// Test support for the controller sync: an enrolled state record, a request skeleton as the sync
// cycle builds it, and the small records that fill the queues. Everything built here passes the
// contract codec, so a test changes only the one thing it is about.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/engine/capsule.h"
#include "wire/sync_request.h"
#include "wire/sync_response.h"

namespace tavmin::testing {

// A contract identifier, distinct for every n (version 7 form).
std::string TestID(uint64_t n);

// An instant from RFC 3339 text; aborts on a broken fixture.
base::Time At(std::string_view rfc3339);

// The identifiers of the enrolled fixture.
inline constexpr uint64_t kGroup = 1, kDevice = 2, kEnrollment = 3, kEpoch = 4, kAccount = 5, kMember = 6,
                          kAssignment = 7, kIncarnation = 8, kStateID = 9;

// A paired record of the fixture's enrollment in zone, holding a desired state (revision 1,
// applied) of that zone and a first sync, with empty queues.
core::Capsule EnrolledCapsule(std::string_view zone = "Europe/Berlin");

// The caller's part of a sync request: status, capabilities, inventory and no queued items.
wire::SyncRequest RequestSkeleton(std::string_view sent_at = "2026-11-20T08:15:30Z");

// A usage batch of one account sampled at sample_at, with one day per date; each day has hours
// hour entries and intervals interval entries.
wire::UsageBatch UsageBatchOf(std::string_view sample_at, std::initializer_list<std::string_view> dates,
                              int hours = 1, int intervals = 0);

wire::LeaseRequest LeaseRequestOf(const std::string& request_id, std::string_view date,
                                  std::optional<std::string> previous_lease_id = std::nullopt);

wire::TimeRequest TimeRequestOf(const std::string& request_id, std::string_view created_at,
                                int64_t requested_ms = 900'000);

// The controller's answer to the record's journalled envelope at server_time: its identity, the
// record's own desired state, an empty usage summary of the server's UTC date, and nothing rejected
// or answered. Aborts without a decodable journalled envelope.
wire::SyncResponse ResponseTo(const core::Capsule& capsule, std::string_view server_time = "2026-11-20T09:00:00Z");

// The response's encoding; aborts when it fails its contract (a broken test fixture).
std::string Encoded(const wire::SyncResponse& response);

}  // namespace tavmin::testing
