#pragma once
// The reader's entry points without the record binding; strictjson.h is the header callers use.

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "strictjson/value.h"

namespace tavmin::strictjson {

inline constexpr size_t kMaxBytes = 1'048'576;
inline constexpr int kMaxDepth = 64;
// Nesting bound of the lenient reader of stored files. Those files bound nothing themselves, but a
// recursive reader must not run out of stack on a damaged one.
inline constexpr int kMaxStoredDepth = 512;

// All checks, in order: size and encoding, the escape scan, the structural walk, trailing data.
base::Result<Value> Decode(std::string_view bytes);

// The reading rule of stored files: the first JSON value of bytes, read with the ordinary rules
// (no size bound, a repeated key replaces the earlier one, invalid UTF-8 in string values kept as
// it is, a lone surrogate escape read as U+FFFD); nesting is bounded by kMaxStoredDepth. In keys,
// each byte that is not part of valid UTF-8 is read as U+FFFD, as the writer would write it, so
// keys that would be written alike are one key and a table is ordered by the keys it writes.
// *rest receives the bytes after the value.
base::Result<Value> DecodeFirst(std::string_view bytes, std::string_view* rest);

// "trailing JSON data" unless rest is only white space.
base::Error CheckTrailingData(std::string_view rest);

}  // namespace tavmin::strictjson
