#include "cli/status.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>

#include "agent/commit_journal.h"
#include "agent/queries.h"
#include "agent/repository.h"
#include "agent/startover.h"
#include "base/time.h"
#include "core/engine/doctor.h"
#include "core/engine/native_plan.h"
#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "store/store.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::cli {

namespace {

namespace sj = strictjson;

constexpr std::string_view kAdministratorRequired =
    "Status without sudo is available to administrators of this computer. Sign in as an administrator, or ask one "
    "to run tavmin status.";
constexpr std::string_view kNotSetUp =
    "Tavmin is not set up on this computer. On macOS, sign in as an administrator and open Tavmin, or run sudo "
    "tavmin setup over ssh -t. On Linux, run sudo tavmin setup. On Windows, run tavmin setup from an elevated "
    "terminal.";
constexpr std::string_view kStatusUnreadable =
    "Tavmin\u2019s service did not answer, and this account cannot read Tavmin\u2019s state. Run sudo tavmin "
    "status.";
constexpr std::string_view kCapsuleUnavailable = "The 1.0 service or protected capsule is unavailable.";
constexpr std::string_view kStatusRequired = "A 1.0 status response is required.";
constexpr std::string_view kStorageFailed = "storage_failed";
constexpr std::string_view kStorageFailedMessage =
    "Tavmin cannot save its state because the disk is full or failing; limits are still enforced. Free some disk "
    "space.";

// Scripts compare summaries as bytes, so every object is written with its keys in byte order,
// nested ones included.
void SortKeys(sj::Value& v) {
  if (v.is_array()) {
    for (sj::Value& item : v.array()) SortKeys(item);
  } else if (v.is_object()) {
    sj::Value::Object& members = v.object();
    for (auto& member : members) SortKeys(member.second);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

int failStartOver(const cli& c) { return c.o.fail("state_unavailable", kStartOverMessage); }

// How long a reader waits while the lock is held and no daemon answers yet: a daemon that is
// starting holds the lock a moment before its sockets are up.
constexpr base::nanoseconds kStartingWait = std::chrono::seconds(2);
constexpr base::nanoseconds kStartingPoll = std::chrono::milliseconds(50);

// The running daemon's answer, when one gives its status.
std::optional<result> daemonAnswer(const cli& c, const base::Context& ctx) {
  base::Result<localcontrol::Response> answer = localcontrol::Call(ctx, c.state, localcontrol::kStatus);
  if (!answer.ok()) answer = localcontrol::CallStatus(ctx, c.state);
  // A daemon that cannot tell its status is treated as absent; its status socket is not asked.
  if (answer.ok() && answer->code != "status_unavailable") return statusAnswer(*answer);
  return std::nullopt;
}

// No daemon answered: the state record is read under the state directory's lock, which a running
// daemon would hold. The lock is held for the read alone, so that a daemon starting meanwhile
// never finds it taken for long.
int directRead(cli& c, const base::Context& ctx) {
  const base::nanoseconds until = c.clock->Monotonic() + kStartingWait;
  base::Result<std::unique_ptr<agent::CoreRepository>> opened = agent::OpenCore(c.state);
  while (!opened.ok() && base::Is(opened.error(), store::ErrLocked) && c.clock->Monotonic() < until) {
    if (c.clock->Sleep(ctx, kStartingPoll)) break;
    if (std::optional<result> answered = daemonAnswer(c, ctx)) return c.o.emit(*answered);
    opened = agent::OpenCore(c.state);
  }
  if (!opened.ok()) {
    if (agent::StateUnavailable(c.state)) return failStartOver(c);
    if (::geteuid() != 0) return c.o.fail("status_unavailable", kStatusUnreadable);
    return c.o.fail("state_unavailable", kCapsuleUnavailable);
  }
  const core::Capsule snapshot = (*opened)->Snapshot();
  (*opened)->Close();
  if (!c.hooks->coreSummary) return c.o.fail("unsupported_capability", "tavmin status is not available in this build.");
  const std::string code = core::LocalEnforcementCode(snapshot, core::LocalEvidence{});
  return c.o.emit(result{.value = c.hooks->coreSummary(code, snapshot), .status = std::string(kCompleted)});
}

}  // namespace

std::string protectionOffMessage(sj::Value& summary) {
  if (!summary.is_object()) return {};
  for (auto& [key, value] : summary.object()) {
    if (key != "protection_off_until") continue;
    if (!value.is_string()) return {};
    base::Result<base::Time> until = base::Time::Parse(value.text());
    if (!until.ok()) return {};
    value = sj::Value::String(until->UTC().Format());
    // The clock time where it was written: the daemon writes the policy's own offset.
    constexpr int64_t kDay = 86400;
    const int64_t local = until->UnixSeconds() + until->Offset();
    const int64_t of_day = ((local % kDay) + kDay) % kDay;
    const int64_t hour = of_day / 3600, minute = of_day / 60 % 60;
    const int64_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
    std::string message = "Protection is off until " + std::to_string(hour12) + ":";
    if (minute < 10) message += '0';
    message += std::to_string(minute);
    message += hour < 12 ? " AM." : " PM.";
    return message;
  }
  return {};
}

result statusAnswer(const localcontrol::Response& response) {
  base::Result<sj::Value> summary = sj::Decode(response.data.text);
  const sj::Value* version = summary.ok() ? summary->Find("protocol_version") : nullptr;
  if (!summary.ok() || !summary->is_object() || version == nullptr || !version->is_string() ||
      version->text() != "1.0") {
    return result{.status = std::string(kFailed),
                  .code = "invalid_local_response",
                  .message = std::string(kStatusRequired)};
  }
  std::string message = protectionOffMessage(*summary);
  // The daemon in recovery mode answers "completed" with this code: the status is shown, and so is
  // what the administrator has to do.
  if (response.code == "state_unavailable") message = kStartOverMessage;
  // A daemon whose volume refuses its record enforces from memory; the administrator must make room.
  std::string diagnostic;
  if (response.code == kStorageFailed) {
    message = kStorageFailedMessage;
    diagnostic = response.code;
  }
  SortKeys(*summary);
  return result{.value = sj::WriteValue(*summary),
                .status = response.status,
                .diagnostic_code = std::move(diagnostic),
                .code = response.code,
                .message = std::move(message)};
}

int statusCore(cli& c, const base::Context& ctx, const std::vector<std::string>& args) {
  if (!flags(c, "status", args, true).ok) return c.o.usage(kUsageState);
  if (!localcontrol::CurrentAdministrator()) return c.o.fail("administrator_required", kAdministratorRequired);

  if (std::optional<result> answered = daemonAnswer(c, ctx)) return c.o.emit(*answered);

  if (neverSetUp(c.state)) return c.o.fail("not_set_up", kNotSetUp);
  if (c.hooks->askPairingStatus) {
    const localcontrol::PairingState pairing = c.hooks->askPairingStatus(ctx, c.state);
    if (pairing.answered && pairing.recovery == "state_unavailable") return failStartOver(c);
    if (pairing.answered && pairing.needs_setup && pairing.recovery.empty()) {
      return c.o.fail("not_set_up", kNotSetUp);
    }
  }
  const base::Result<agent::ServiceWork> work = agent::CoreServiceWork(c.state);
  if (!work.ok() || *work != agent::ServiceWork::kNone || agent::ReplacementInterrupted(c.state)) {
    return directRead(c, ctx);
  }
  return c.o.fail("not_set_up", kNotSetUp);
}

int accountCore(cli& c, const base::Context& ctx, const std::vector<std::string>& args) {
  const std::string_view word = args.empty() ? std::string_view() : std::string_view(args[0]);
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (word == "show") return statusCore(c, ctx, rest);
  if (word == "select") return setupCommand(c, rest);
  return c.o.usage(kUsageAccount);
}

}  // namespace tavmin::cli
