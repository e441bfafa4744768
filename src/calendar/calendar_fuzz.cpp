// Zone names come from the controller. Whatever the text, the loader is only ever reached with a
// name that stays inside the zone database, and the cache answers a zone or ErrTimezone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "calendar/calendar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavmin::calendar::Zone;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  static tavmin::calendar::ZoneCache cache(tavmin::base::SystemClock(), [](const std::string& n) {
    const bool escapes = n.empty() || n.front() == '/' || n.back() == '/' || n == "Local" ||
                         n.find("..") != std::string::npos || n.find("//") != std::string::npos ||
                         n.find('\0') != std::string::npos || n.find('\\') != std::string::npos ||
                         n.find("localtime") != std::string::npos || n.size() > 128;
    if (escapes) std::abort();
    return tavmin::base::Result<Zone>(Zone());
  });
  auto z = cache.Location(name);
  if (!z.ok() && !tavmin::base::Is(z.error(), tavmin::calendar::ErrTimezone())) std::abort();
  return 0;
}
