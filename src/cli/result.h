#pragma once
// The one outcome record of every command and the only way a command ends: `emit` writes it once,
// as one JSON object of schema "tavmin.cli/1" or as a few lines of text, and returns the exit
// status of the process (0 done or nothing to do, 1 failed, 2 usage, 3 cancelled, 4 authorization
// required). Scripts read the JSON form and the exit status, people read the text.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "cli/writer.h"
#include "core/engine/doctor.h"
#include "logfmt/logfmt.h"
#include "macos/access.h"
#include "macos/doctor.h"
#include "macos/launchd.h"
#include "strictjson/record.h"

namespace tavmin::cli {

inline constexpr std::string_view kSchema = "tavmin.cli/1";

inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kUnchanged = "unchanged";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kFailed = "failed";

// Codes that exit 2 and 4 whatever the status that carries them is, unless it is a success or a
// cancellation.
inline constexpr std::array<std::string_view, 4> usageCodes = {"invalid_command", "invalid_arguments",
                                                               "invalid_config", "unsupported_output"};
inline constexpr std::array<std::string_view, 4> authorizationCodes = {
    "administrator_required", "local_system_required", "privileged_install_required", "root_required"};

// The message of every result that means "start over".
inline constexpr std::string_view kStartOverMessage =
    "Tavmin cannot use its saved state. Sign in to an administrator account on this computer, open Tavmin "
    "and choose Start over.";

struct SetupStep {
  std::string step{};
  std::string result{};
  std::string code{};
  std::string action{};
  std::string command{};

  friend bool operator==(const SetupStep&, const SetupStep&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("step", &SetupStep::step), strictjson::Field("result", &SetupStep::result),
                      strictjson::Field("code", &SetupStep::code, strictjson::kOmitEmpty),
                      strictjson::Field("action", &SetupStep::action, strictjson::kOmitEmpty),
                      strictjson::Field("command", &SetupStep::command, strictjson::kOmitEmpty)};
  }
};

struct result {
  // Raw JSON text; when set, the JSON form is the envelope {"code", "message", "result", "schema",
  // "status"} with this value under "result", and the text form prints it alone.
  std::string value{};
  std::string status_version{};
  std::string schema{};
  std::optional<core::DoctorResult> doctor{};
  std::string status{};
  std::string diagnostic_code{};
  std::string code{};
  std::string message{};
  std::string version{};
  std::optional<macos::ServiceReport> service{};
  std::optional<bool> cleanup_complete{};
  bool website_filter_kept = false;
  bool website_prompt_open = false;
  std::optional<bool> recovery_latched{};
  std::optional<macos::Inspection> inspection{};
  std::optional<macos::AccessState> access{};
  std::vector<macos::Check> checks{};
  std::vector<SetupStep> steps{};
  std::vector<std::string> plan{};
  std::vector<std::string> removed{};
  std::vector<std::string> hints{};

  static constexpr auto JsonFields() {
    using R = result;
    using strictjson::Field;
    using strictjson::kOmitEmpty;
    return std::tuple{Field("status_version", &R::status_version, kOmitEmpty),
                      Field("schema", &R::schema),
                      Field("result", &R::doctor, kOmitEmpty),
                      Field("status", &R::status),
                      Field("diagnostic_code", &R::diagnostic_code, kOmitEmpty),
                      Field("code", &R::code, kOmitEmpty),
                      Field("message", &R::message, kOmitEmpty),
                      Field("version", &R::version, kOmitEmpty),
                      Field("service", &R::service, kOmitEmpty),
                      Field("cleanup_complete", &R::cleanup_complete, kOmitEmpty),
                      Field("website_filter_kept", &R::website_filter_kept, kOmitEmpty),
                      Field("website_prompt_open", &R::website_prompt_open, kOmitEmpty),
                      Field("recovery_latched", &R::recovery_latched, kOmitEmpty),
                      Field("inspection", &R::inspection, kOmitEmpty),
                      Field("access", &R::access, kOmitEmpty),
                      Field("checks", &R::checks, kOmitEmpty),
                      Field("steps", &R::steps, kOmitEmpty),
                      Field("plan", &R::plan, kOmitEmpty),
                      Field("removed", &R::removed, kOmitEmpty),
                      Field("hints", &R::hints, kOmitEmpty)};
  }
};

// The fixed results; every field not set is empty.
inline result resultCancelled() { return {.status = "cancelled", .code = "cancelled"}; }
inline result resultCompleted() { return {.status = "completed"}; }
inline result resultConfirmationRequired() { return {.status = "cancelled", .code = "confirmation_required"}; }
inline result resultCancelledQuietly() { return {.status = "cancelled"}; }
inline result resultUninstallCancelledUnverified() {
  return {.status = "completed", .message = "Uninstall cancelled. Native protection requires fresh verification."};
}
inline result resultHelp(std::string_view usage) { return {.status = "unchanged", .message = std::string(usage)}; }
inline result resultRestartRequested() {
  return {.status = "completed",
          .code = "restart_requested",
          .message = "Stopped by a signal without a stop request; the service manager starts the service again."};
}
inline result resultStateUnavailable() {
  return {.status = "completed", .code = "state_unavailable", .message = std::string(kStartOverMessage)};
}
inline result resultUnchanged() { return {.status = "unchanged"}; }
inline result resultSetUp() { return {.status = "unchanged", .code = "set_up"}; }
inline result resultAlreadySetUp() { return {.status = "unchanged", .message = "This computer is already set up."}; }

// 0 for "completed" and "unchanged", 3 for "cancelled"; otherwise 2 for a usage code, 4 for an
// authorization code, else 1.
int exitCode(const result& r);

// The text form: one line feed after every line.
std::string render(const result& r);

// The lines of a service report inside render.
void renderService(std::string& out, const macos::ServiceReport& report);

// How one invocation writes its result.
struct output {
  bool json = false;
  std::shared_ptr<Writer> out{};  // standard output
  std::shared_ptr<Writer> err{};  // standard error
  // A log line for every failed result with a code; set only while the command runs as the
  // daemon, empty otherwise.
  logfmt::LineWriter exits{};
  base::Clock* clock = &base::SystemClock();  // the time of the exits line

  // Writes r once and returns the exit status; a failed write, or a value the JSON writer refuses,
  // gives 1 with nothing else attempted.
  int emit(const result& r) const;
  // Emits {"failed", code, message}; every usage failure comes through here with
  // "invalid_arguments".
  int fail(std::string_view code, std::string_view message) const;
  int usage(std::string_view message) const { return fail("invalid_arguments", message); }
};

// The exits line: {"time","level":"ERROR","msg":"The service exited","service":"tavmind",
// "event":"service.exited","error_code"} and a line feed, the time in UTC with milliseconds.
std::string exitLine(base::Time now, std::string_view code);

}  // namespace tavmin::cli
