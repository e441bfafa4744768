#pragma once
// The strict JSON gate. Every JSON text from another process or from disk passes Decode first: it
// refuses what an ordinary reader would quietly accept in a weakened form (oversized input, bad
// UTF-8, a byte-order mark, broken escapes, duplicate keys, deep nesting, trailing data) and returns
// a generic value whose numbers are still their decimal text.
//
// Error texts of Decode (plain texts, not codes; callers that speak codes map them):
//   "invalid JSON encoding or size", "truncated escape", "truncated Unicode",
//   "invalid Unicode escape", "unpaired surrogate", "JSON nesting limit", "invalid JSON key",
//   "duplicate JSON key", "invalid object", "invalid array", "unexpected delimiter",
//   "trailing JSON", and the reader's own syntax errors.

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "strictjson/reader.h"
#include "strictjson/record.h"
#include "strictjson/value.h"

namespace tavmin::strictjson {

// Decode, then bind the value into target refusing unknown keys. Returns the generic value. target
// is changed only on success.
template <class T>
base::Result<Value> Unmarshal(std::string_view bytes, T& target) {
  base::Result<Value> v = Decode(bytes);
  if (!v.ok()) return v;
  if (base::Error err = Bind(*v, target, Mode::kStrict)) return err;
  return v;
}

// The stored-file rule as one step, through the generic value: the first value bound into target
// (unknown keys per mode), then "trailing JSON data" when anything but white space follows. target
// is changed only on success.
template <class T>
base::Error DecodeStoredGeneric(std::string_view bytes, T& target, Mode mode = Mode::kStrict) {
  std::string_view rest;
  base::Result<Value> v = DecodeFirst(bytes, &rest);
  if (!v.ok()) return v.error();
  T tmp = target;
  if (base::Error err = Codec<T>::Read(*v, tmp, mode)) return err;
  if (base::Error err = CheckTrailingData(rest)) return err;
  target = std::move(tmp);
  return {};
}

// DecodeStoredGeneric's answer, bound while reading, so that a large file is never held as a
// generic value as well; text the binder refuses (an error, a repeated key) is read again by
// DecodeStoredGeneric.
template <class T>
base::Error DecodeStored(std::string_view bytes, T& target, Mode mode = Mode::kStrict) {
  {
    T tmp = target;
    Stream s(bytes);
    if (StreamCodec<T>::Read(s, tmp, mode) && !CheckTrailingData(s.Rest())) {
      target = std::move(tmp);
      return {};
    }
  }
  return DecodeStoredGeneric(bytes, target, mode);
}

}  // namespace tavmin::strictjson
