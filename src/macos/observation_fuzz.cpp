// Observation events: whatever the child writes, an event is accepted only within the stream's
// contract, and a Tracker fed with accepted events never claims a foreground it cannot know.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macos/observer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace macos = tavmin::macos;
  // Events separated by newlines, folded in order.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  macos::Tracker tracker(macos::Tracker::Options{false, true});
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto event = macos::DecodeObservationEvent(text.substr(start, end - start));
    if (event.ok()) {
      if (event->sequence == 0 || event->kind.empty()) __builtin_trap();
      (void)tracker.Apply(*event);
      const auto answer = tracker.Foreground();
      if (answer.foreground && !answer.known) __builtin_trap();
      if (answer.known && !tracker.HasHandshake()) __builtin_trap();
    }
    start = end + 1;
  }
  return 0;
}
