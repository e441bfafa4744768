#pragma once
// Console and session facts from the registry's console-session list, the configuration store and
// the process table, and the clocks the helper protocols use. Unknown stays unknown: an entry that
// cannot be read never turns into a "no".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strictjson/value.h"

namespace tavmin::macos::helper {

// The decoded "IOConsoleUsers" property, or nothing when it cannot be read.
std::optional<strictjson::Value> consoleUsers();

// A registry number: its decimal signed 64-bit value, else a floating-point value truncated toward
// zero (when that fits).
std::optional<int64_t> registryNumber(const strictjson::Value& value);

// Whether a console session belongs to uid or name; nullopt when the list cannot say.
std::optional<bool> SessionPresent(const strictjson::Value* sessions, uint32_t uid, std::string_view name);
// Whether the one on-console session of uid has its screen locked; nullopt when that is not
// exactly one session or its flags cannot be read.
std::optional<bool> LockSnapshot(const strictjson::Value* sessions, uint32_t uid);
// Whether the account may have a session: a console session or, failing that, a process of the
// uid with a controlling terminal. Whatever cannot be decided counts as active.
bool SessionActive(uint32_t uid, std::string_view name);

// The graphical-session identifier of uid's one console session: "uuid:" and the session's UUID,
// or else "audit:" and its audit session id. Nothing when the list is unreadable, the uid has no
// session or two, or its session names neither.
std::optional<std::string> GUISessionID(const strictjson::Value* sessions, uint32_t uid);
// The same of the registry's current list.
std::optional<std::string> GUISession(uint32_t uid);
// SessionPresent of the registry's current list.
std::optional<bool> GUISessionPresent(uint32_t uid, std::string_view record_name);

struct ConsoleUserFact {
  std::string name;
  uint32_t uid = 0;
  int state = -1;  // 1 someone, 0 nobody, -1 cannot say
};
ConsoleUserFact consoleUser();

// Milliseconds between an absolute-clock stamp and now; 0 when the stamp is not in the past.
uint64_t machDelayMS(uint64_t mach_time);

}  // namespace tavmin::macos::helper
