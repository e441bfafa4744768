/*
 * Answers who is logged in on the console, whether a screen is locked and which graphical session
 * a uid has. SessionPresent, LockSnapshot and GUISessionID read a decoded session list handed in
 * by pointer, where null stands for a list that could not be read. SessionActive, GUISession and
 * GUISessionPresent fetch the live list through consoleUsers and pass it on, so one call judges
 * one snapshot. The readers share registryNumber for ids but differ in how much bad data they
 * tolerate before giving up.
 */
#include "macos/helper/console.h"

#include <array>
#include <charconv>
#include <cmath>

#include "macos/helper/directory.h"
#include "macos/helper/native.h"

namespace tavmin::macos::helper {

std::optional<strictjson::Value> consoleUsers() {
  auto v = fromJSON(tavmin_console_users());
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

std::optional<int64_t> registryNumber(const strictjson::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string& t = value.text();
  const char* end = t.data() + t.size();
  int64_t i = 0;
  // The integer parse must use up the whole text. "501.0" stops at the dot and goes on to the
  // floating-point parse, while large integers keep their exact value here.
  if (auto [p, ec] = std::from_chars(t.data(), end, i); ec == std::errc() && p == end) return i;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), end, d);
  if (ec != std::errc() || p != end) return std::nullopt;
  // Truncation comes before the range test: -1.9 becomes -1. 9223372036854775808 overflows the
  // integer parse, reads as the double 2^63 and is refused by the strict upper bound, which keeps
  // the cast defined.
  d = std::trunc(d);
  // [-2^63, 2^63): both bounds are exact doubles.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<bool> SessionPresent(const strictjson::Value* sessions, uint32_t uid, std::string_view name) {
  if (sessions == nullptr || !sessions->is_array()) return std::nullopt;
  for (const strictjson::Value& entry : sessions->array()) {
    if (!entry.is_object()) return std::nullopt;
    const strictjson::Value* id = entry.Find("kCGSSessionUserIDKey");
    const strictjson::Value* user = entry.Find("kCGSSessionUserNameKey");
    // An entry with neither key could belong to the account, so a firm "no" is ruled out.
    if (id == nullptr && user == nullptr) return std::nullopt;
    std::optional<int64_t> number;
    if (id != nullptr && !(number = registryNumber(*id))) return std::nullopt;
    if (user != nullptr && !user->is_string()) return std::nullopt;
    // Either key is enough, and a match returns before later entries are looked at. The uid is
    // widened to 64 bits so that a negative registry number cannot equal a large uid.
    if ((number && *number == static_cast<int64_t>(uid)) || (user != nullptr && user->text() == name)) return true;
  }
  return false;
}

std::optional<bool> LockSnapshot(const strictjson::Value* sessions, uint32_t uid) {
  if (sessions == nullptr || !sessions->is_array()) return std::nullopt;
  int matches = 0;
  std::optional<bool> locked;
  for (const strictjson::Value& entry : sessions->array()) {
    if (!entry.is_object()) return std::nullopt;
    const strictjson::Value* id = entry.Find("kCGSSessionUserIDKey");
    if (id == nullptr) continue;
    std::optional<int64_t> number = registryNumber(*id);
    // An id that is not a number is passed over here, whereas SessionPresent gives up on it.
    if (!number || *number != static_cast<int64_t>(uid)) continue;
    const strictjson::Value* on_console = entry.Find("kCGSSessionOnConsoleKey");
    if (on_console == nullptr || !on_console->is_bool()) return std::nullopt;
    if (!on_console->as_bool()) continue;
    ++matches;
    const strictjson::Value* flag = entry.Find("CGSSessionScreenIsLocked");
    if (flag == nullptr) {
      locked = false;
    } else if (flag->is_bool()) {
      locked = flag->as_bool();
    } else {
      // A flag of another type, such as the number 1, clears the answer, so a single match still
      // yields unknown.
      locked.reset();
    }
  }
  return matches == 1 ? locked : std::nullopt;
}

bool SessionActive(uint32_t uid, std::string_view name) {
  std::optional<strictjson::Value> sessions = consoleUsers();
  std::optional<bool> present = SessionPresent(sessions ? &*sessions : nullptr, uid, name);
  // Only a firm "no" from the list leads on to the process table.
  if (!present || *present) return true;
  return tavmin_uid_terminal_processes(uid) != 0;
}

std::optional<std::string> GUISessionID(const strictjson::Value* sessions, uint32_t uid) {
  if (sessions == nullptr || !sessions->is_array()) return std::nullopt;
  // This pass runs first so that a malformed entry after the match also voids the answer.
  for (const strictjson::Value& entry : sessions->array()) {
    if (!entry.is_object()) return std::nullopt;
  }
  std::optional<std::string> found;
  for (const strictjson::Value& entry : sessions->array()) {
    const strictjson::Value* id = entry.Find("kCGSSessionUserIDKey");
    std::optional<int64_t> number = id != nullptr ? registryNumber(*id) : std::nullopt;
    if (!number || *number != static_cast<int64_t>(uid)) continue;
    if (found) return std::nullopt;  // two sessions of one uid: neither is the one
    const strictjson::Value* uuid = entry.Find("CGSSessionUniqueSessionUUID");
    const strictjson::Value* audit = entry.Find("kCGSSessionAuditIDKey");
    std::optional<int64_t> audit_id = audit != nullptr ? registryNumber(*audit) : std::nullopt;
    // An empty or non-text UUID falls back to the audit id. The prefixes keep the two kinds of
    // identifier from comparing equal.
    if (uuid != nullptr && uuid->is_string() && !uuid->text().empty()) {
      found = "uuid:" + uuid->text();
    } else if (audit_id) {
      found = "audit:" + std::to_string(*audit_id);
    } else {
      return std::nullopt;
    }
  }
  return found;
}

std::optional<std::string> GUISession(uint32_t uid) {
  std::optional<strictjson::Value> sessions = consoleUsers();
  return GUISessionID(sessions ? &*sessions : nullptr, uid);
}

std::optional<bool> GUISessionPresent(uint32_t uid, std::string_view record_name) {
  std::optional<strictjson::Value> sessions = consoleUsers();
  return SessionPresent(sessions ? &*sessions : nullptr, uid, record_name);
}

ConsoleUserFact consoleUser() {
  std::array<char, 256> buffer{};
  ConsoleUserFact fact;
  fact.state = tavmin_console_user(buffer.data(), buffer.size(), &fact.uid);
  if (fact.state == 1) {
    fact.name = buffer.data();
  } else {
    // The native call was given fact.uid to write to, so it is reset when there is no user to go
    // with it.
    fact.uid = 0;
  }
  return fact;
}

uint64_t machDelayMS(uint64_t mach_time) { return tavmin_mach_to_continuous_delay_ms(mach_time); }

}  // namespace tavmin::macos::helper
