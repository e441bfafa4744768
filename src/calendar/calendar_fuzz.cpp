// Zone names come from the controller. Whatever the text, the loader is only ever reached with a
// name that stays inside the zone database, and the cache answers a zone or ErrTimezone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "calendar/calendar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a name could leave the database or name this computer's own zone: judged by whole path
// elements, so "localtimer" is an ordinary name while "Etc/LocalTime" is not.
bool Escapes(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "Local") return true;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return true;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view element = name.substr(start, end - start);
    if (element.empty() || element == "." || element == ".." || EqualFold(element, "localtime")) return true;
    if (end == name.size()) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavmin::calendar::Zone;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  // A cache per input, so that the stand-in loader's successes do not pile up across the run.
  size_t loads = 0;
  tavmin::calendar::ZoneCache cache(tavmin::base::SystemClock(), [&](const std::string& n) {
    if (Escapes(n)) std::abort();
    ++loads;
    return tavmin::base::Result<Zone>(Zone());
  });
  for (int call = 0; call < 2; ++call) {
    auto z = cache.Location(name);
    if (!z.ok() && !tavmin::base::Is(z.error(), tavmin::calendar::ErrTimezone())) std::abort();
  }
  // A second call within the hour is answered from the cache.
  if (loads > 1) std::abort();
  return 0;
}
