#pragma once
// The property both codec fuzz targets check: whatever Decode admits into T (a record, or the
// generic value) must Encode again, and that encoding must be a fixed point.

#include <cstdlib>
#include <string_view>

#include "wire/codec.h"

namespace tavmin::wire::fuzz {

template <class T>
void RoundTrip(std::string_view kind, std::string_view body) {
  T record;
  if (Decode(kind, body, record)) return;
  auto bytes = Encode(kind, record);
  if (!bytes.ok()) std::abort();
  T again;
  if (Decode(kind, *bytes, again)) std::abort();
  auto again_bytes = Encode(kind, again);
  if (!again_bytes.ok() || *again_bytes != *bytes) std::abort();
}

}  // namespace tavmin::wire::fuzz
