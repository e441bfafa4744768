/*
 * Builds UUID text from random bytes and, for version 7, the system clock. NewID and NewRandomUUID
 * gather the inputs and return early if the random source fails; the detail functions depend on
 * their arguments alone, so the same input gives the same text.
 */
#include "core/sync/newid.h"

#include <chrono>

#include "base/bytes.h"

namespace tavmin::core {

namespace detail {

std::string FormatID(int64_t unix_ms, const std::array<uint8_t, 10>& random) {
  constexpr int64_t kMaxMillis = (int64_t{1} << 48) - 1;
  const uint64_t ms = static_cast<uint64_t>(unix_ms < 0 ? 0 : (unix_ms > kMaxMillis ? kMaxMillis : unix_ms));
  std::array<uint8_t, 16> b{};
  // Most significant byte first, so that text order follows time order: for 0x017F22E279B0, i = 0
  // shifts by 40 and stores 0x01, i = 5 shifts by 0 and stores 0xB0.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  for (int i = 0; i < 10; ++i) b[6 + i] = random[i];
  b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0F));  // version 7
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));  // variant 10
  return base::FormatUUID(b);
}

std::string FormatRandomUUID(const std::array<uint8_t, 16>& random) {
  std::array<uint8_t, 16> b = random;
  b[6] = static_cast<uint8_t>(0x40 | (b[6] & 0x0F));  // version 4
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));  // variant 10
  return base::FormatUUID(b);
}

}  // namespace detail

base::Result<std::string> NewID() {
  std::array<uint8_t, 10> random{};
  if (base::Error err = base::RandomBytes(random.data(), random.size())) return err;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return detail::FormatID(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), random);
}

base::Result<std::string> NewRandomUUID() {
  std::array<uint8_t, 16> random{};
  if (base::Error err = base::RandomBytes(random.data(), random.size())) return err;
  return detail::FormatRandomUUID(random);
}

}  // namespace tavmin::core
