#pragma once
// The named scalar types and code sets that every contract record is built from. They are plain
// texts and integers in C++: the contract schema, not the type system, holds their ranges and
// value sets, so a record can carry any value and Encode/Decode are where a wrong one is refused.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavmin::wire {

// Scalars.
using Counter = std::int64_t;        // 0 to 2^53 - 1; as an amount of time, milliseconds
using Instant = std::string;         // RFC 3339 in UTC with the suffix "Z"
using ID = std::string;              // lower-case version-7 UUID text
using Date = std::string;            // year-month-day of a local calendar day
using Timezone = std::string;        // IANA zone name, checked where it is used
using DailyBudget = std::int64_t;    // milliseconds, whole minutes up to one day
using RequestedTime = std::int64_t;  // milliseconds, whole minutes from 1 minute to 4 hours
using Cadence = std::int64_t;        // milliseconds, whole seconds from 1 minute to 1 day
using MappingVersion = std::string;  // always kMappingVersion
using AdminID = std::string;
using AnswerNote = std::string;
using Domain = std::string;
using Locator = std::string;
using PollSecret = std::string;
using Proof = std::string;

// The application-to-category mapping that this release implements.
inline constexpr std::string_view kMappingVersion = "2026.11.1";

// Code sets: closed lists of snake_case values, listed in the contract schema.
using Platform = std::string;
using DeviceForm = std::string;
using Category = std::string;
using Mode = std::string;
using Quality = std::string;
using WebsiteCategory = std::string;
using NativeCode = std::string;
using RecoveryCode = std::string;
using LeaseCode = std::string;
using RequestStatus = std::string;
using RequestCode = std::string;
using DetectionKind = std::string;
using DetectionCode = std::string;
using ConditionCode = std::string;
using PushEnvironment = std::string;
using AgentErrorCode = std::string;

// True for exactly the recovery codes that the controller or a failed release can settle
// ("enrollment_revoked", "agent_state_regression", "controller_recovery_required",
// "native_release_unverified"), as opposed to a damaged local state.
bool RequiresSyncRecovery(std::string_view code);

}  // namespace tavmin::wire
