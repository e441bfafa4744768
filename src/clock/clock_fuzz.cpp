// The server time of a sync answer reaches the clock as text. Any text must either be accepted in
// the one fixed form or refused as uncertain, and never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clock/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  clock::Clock c;
  const base::Time sent = base::Time::Unix(1767603600).WithMonotonic(1'000'000'000'000);
  const base::Time received = sent.Add(std::chrono::milliseconds(150));
  base::Error err = c.Observe(text, sent, received, false);
  if (err.ok()) {
    if (text.size() != 24 || text.back() != 'Z' || !c.Bounds(received).ok()) std::abort();
  } else if (!base::Is(err, clock::ErrUncertain())) {
    std::abort();
  }
  return 0;
}
