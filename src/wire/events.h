#pragma once
// The hint frames of the controller's event stream, and the record of one doctor check.

#include <optional>
#include <string>
#include <tuple>

#include "strictjson/record.h"
#include "wire/scalars.h"
#include "wire/sync_request.h"

namespace tavmin::wire {

// A hint that something changed on the controller; the sync that follows fetches what it was.
struct AgentEvent {
  std::string protocol_version{kProtocolVersion};
  ID controller_epoch;
  std::string kind;  // "state", "time_request", "credential" or "enrollment"
  Counter state_revision = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &AgentEvent::protocol_version),
        strictjson::Field("controller_epoch", &AgentEvent::controller_epoch),
        strictjson::Field("kind", &AgentEvent::kind),
        strictjson::Field("state_revision", &AgentEvent::state_revision),
    };
  }
};

// The result of one local check; a passed check carries no finding.
struct DoctorCheck {
  std::string id;
  std::string status;  // "pass", "warn", "fail" or "unknown"
  std::optional<std::string> code;
  std::optional<std::string> recovery_command;  // e.g. "tavmin doctor"

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("id", &DoctorCheck::id),
        strictjson::Field("status", &DoctorCheck::status),
        strictjson::Field("code", &DoctorCheck::code),
        strictjson::Field("recovery_command", &DoctorCheck::recovery_command),
    };
  }
};

}  // namespace tavmin::wire
