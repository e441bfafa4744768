#pragma once
// The platform half of the doctor: one line per check of this computer and installation, which
// the command-line tool prints beside its own checks.

#include <string>
#include <tuple>

#include "strictjson/record.h"

namespace tavmin::macos {

struct Check {
  std::string id{};
  std::string status{};  // "pass", "warn", "fail" or "skip"
  std::string code{};
  std::string action{};  // what the administrator can do about a check that did not pass

  friend bool operator==(const Check&, const Check&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("id", &Check::id), strictjson::Field("status", &Check::status),
                      strictjson::Field("code", &Check::code, strictjson::kOmitEmpty),
                      strictjson::Field("action", &Check::action, strictjson::kOmitEmpty)};
  }
};

}  // namespace tavmin::macos
