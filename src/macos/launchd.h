#pragma once
// The service report that every launchd job operation returns, filled as far as the operation got.
// The command-line tool prints it under "service"; scripts read its JSON form.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "strictjson/record.h"

namespace tavmin::macos {

// The state of the command-line link "/usr/local/bin/tavmin".
struct CLILink {
  std::string status{};  // "done" (created by this call), "already" or "skipped"
  std::string code{};    // "cli_link_requires_root", "cli_link_skipped" or "cli_link_foreign"
  std::string action{};  // a sentence for the administrator

  friend bool operator==(const CLILink&, const CLILink&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("status", &CLILink::status),
                      strictjson::Field("code", &CLILink::code, strictjson::kOmitEmpty),
                      strictjson::Field("action", &CLILink::action, strictjson::kOmitEmpty)};
  }
};

struct ServiceReport {
  std::string label{};
  bool loaded = false;              // the daemon job is loaded in launchd
  bool definition_current = false;  // the installed daemon definition equals the built-in bytes
  std::vector<std::string> rewritten{};  // definitions written by this operation, daemon first
  std::vector<std::string> removed{};    // definitions removed by this operation, session agent first
  int64_t session_agents_restarted = 0;
  CLILink cli_link{};

  friend bool operator==(const ServiceReport&, const ServiceReport&) = default;
  static constexpr auto JsonFields() {
    using S = ServiceReport;
    return std::tuple{strictjson::Field("label", &S::label),
                      strictjson::Field("loaded", &S::loaded),
                      strictjson::Field("definition_current", &S::definition_current),
                      strictjson::Field("rewritten", &S::rewritten, strictjson::kOmitEmpty),
                      strictjson::Field("removed", &S::removed, strictjson::kOmitEmpty),
                      strictjson::Field("session_agents_restarted", &S::session_agents_restarted,
                                        strictjson::kOmitEmpty),
                      strictjson::Field("cli_link", &S::cli_link)};
  }
};

}  // namespace tavmin::macos
