// The console-session registry as the helper and the daemon read it: the registry property through
// its JSON form into SessionPresent, LockSnapshot and GUISessionID. Whatever the registry holds, the
// answers are yes, no or unknown, and a lock state or a graphical-session identifier is only ever
// known for a session that is there.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macos/helper/console.h"
#include "macos/helper/directory.h"
#include "macos/helper/native.h"
#include "sim/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace helper = tavmin::macos::helper;
  auto property = tavmin::sim::console::ConsoleUsersFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!property.ok()) return 0;
  auto sessions = helper::fromJSON(helper::tavmin_cf_json(property->has_value() ? &**property : nullptr));
  if (!sessions.ok()) return 0;
  const std::optional<bool> present = helper::SessionPresent(&*sessions, 501, "alice");
  const std::optional<bool> locked = helper::LockSnapshot(&*sessions, 501);
  if (locked.has_value() && present == std::optional<bool>(false)) __builtin_trap();
  const std::optional<std::string> gui = helper::GUISessionID(&*sessions, 501);
  if (gui && (present == std::optional<bool>(false) ||
              !(gui->starts_with("uuid:") ? gui->size() > 5 : gui->starts_with("audit:") && gui->size() > 6))) {
    __builtin_trap();
  }
  return 0;
}
