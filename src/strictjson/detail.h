#pragma once
// Internals shared by the reader and the writer. Not for other modules.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/result.h"
#include "strictjson/value.h"

namespace tavmin::strictjson::detail {

// Length of the valid UTF-8 sequence starting at p (1 to 4), or 0 when p does not start one.
// Surrogates, overlong forms and code points past U+10FFFF are invalid.
inline size_t Utf8Len(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Bit i set when byte p[i] of the 16 bytes at p is a quote or a backslash.
inline uint32_t QuoteOrBackslash16(const char* p) {
#if defined(__SSE2__)
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
  uint32_t m = 0;
  for (int i = 0; i < 16; ++i) m |= static_cast<uint32_t>(p[i] == '"' || p[i] == '\\') << i;
  return m;
#endif
}

// Bit i set when byte p[i] of the 16 bytes at p ends a plain run inside a string: a quote, a
// backslash or a control byte.
inline uint32_t StringSpecial16(const char* p) {
#if defined(__SSE2__)
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(b, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i hit = _mm_or_si128(
      ctl, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))));
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
  uint32_t m = 0;
  for (int i = 0; i < 16; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    m |= static_cast<uint32_t>(c == '"' || c == '\\' || c < 0x20) << i;
  }
  return m;
#endif
}

// Whether the 16 bytes at p are all ASCII.
inline bool Ascii16(const char* p) {
#if defined(__SSE2__)
  return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0;
#else
  return ((Load8(p) | Load8(p + 8)) & kHighs) == 0;
#endif
}

struct LenientOptions {
  int max_depth;
  // A repeated key replaces the earlier member (stored files) or is kept as written (raw members).
  bool keep_duplicates;
};

// The ordinary reader: the first value of bytes; *rest receives what follows it.
base::Result<Value> ParseLenient(std::string_view bytes, const LenientOptions& opts, std::string_view* rest);

}  // namespace tavmin::strictjson::detail
