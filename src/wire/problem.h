#pragma once
// The controller's problem record (the body of every error reply) and the actor record.

#include <tuple>
#include <vector>

#include "strictjson/record.h"
#include "wire/scalars.h"

namespace tavmin::wire {

struct AgentProblemError {
  std::string field;
  std::string code;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("field", &AgentProblemError::field),
                      strictjson::Field("code", &AgentProblemError::code)};
  }
};

struct AgentProblem {
  std::string type;
  std::string title;
  std::int64_t status = 0;
  AgentErrorCode code;
  ID request_id;
  std::string detail;
  std::vector<AgentProblemError> errors;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("type", &AgentProblem::type),
                      strictjson::Field("title", &AgentProblem::title),
                      strictjson::Field("status", &AgentProblem::status),
                      strictjson::Field("code", &AgentProblem::code),
                      strictjson::Field("request_id", &AgentProblem::request_id),
                      strictjson::Field("detail", &AgentProblem::detail),
                      strictjson::Field("errors", &AgentProblem::errors)};
  }
};

// Who answered a request; the name is for display only and never decides anything.
struct Actor {
  ID id;
  std::string name;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("id", &Actor::id), strictjson::Field("name", &Actor::name)};
  }
};

}  // namespace tavmin::wire
