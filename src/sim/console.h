#pragma once
// The console of this build: the registry's console-session list, the user at the console and the
// input idle time. It stands for the platform's I/O registry and configuration store. Tests keep
// the facts in "private/var/db/sim/console/" under the root:
// - "IOConsoleUsers.json": the registry property (a JSON array of session dictionaries; see
//   sim/plist.h for the types JSON lacks). Absent: the property is absent. {"fault":"no_root"}: the
//   registry has no root entry.
// - "ConsoleUser.json": {"name":..,"uid":..} the user at the console; {} nobody (the login window);
//   absent: the store cannot say.
// - "HIDIdleTime": nanoseconds since the last input event, in decimal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "sim/plist.h"

namespace tavmin::sim::console {

inline constexpr std::string_view kConsoleDir = "/private/var/db/sim/console";
inline constexpr size_t kConsoleFileLimit = 1 << 20;

inline const base::Error ErrNoRegistryRoot = base::New("no registry root entry");
inline const base::Error ErrUnreadable = base::New("console fact unreadable");

// The "IOConsoleUsers" property of the registry's root entry: nullopt when the property is absent.
// The file is decoded again only when its version changed (sim/files.h, VersionCache); an
// unchanged one costs a status call. Safe to call from any thread.
base::Result<std::optional<Plist>> ConsoleUsersProperty();
// The same answer, shared rather than copied, for callers that only read it.
std::shared_ptr<const base::Result<std::optional<Plist>>> ConsoleUsersShared();
// The same from the bytes of "IOConsoleUsers.json".
base::Result<std::optional<Plist>> ConsoleUsersFrom(std::string_view bytes);

struct ConsoleUser {
  std::string name;
  uint32_t uid = 0;
};
// The user at the console: nullopt when nobody is; ErrUnreadable when the store cannot say. Kept
// by the file's version as ConsoleUsersProperty is.
base::Result<std::optional<ConsoleUser>> CurrentConsoleUser();

// Nanoseconds since the last input event.
base::Result<uint64_t> HIDIdleTime();

namespace detail {
// How many times a console file was read and decoded (not answered from its unchanged version) in
// this process.
uint64_t ConsoleDecodes();
}  // namespace detail

}  // namespace tavmin::sim::console
