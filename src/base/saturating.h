#pragma once
// Saturating integer arithmetic for amounts that come from outside (controller-sized milliseconds,
// durations read back from disk): a sum that does not fit stops at the nearest end of the range
// instead of wrapping around.

#include <chrono>
#include <cstdint>
#include <limits>

namespace tavmin::base {

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

inline int64_t SatSub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

inline int64_t SatMul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

inline std::chrono::nanoseconds SatSub(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  return std::chrono::nanoseconds(SatSub(a.count(), b.count()));
}

}  // namespace tavmin::base
