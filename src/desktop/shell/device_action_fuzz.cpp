// The route's body is a page's. Whatever the bytes, decoding never crashes, refuses every body
// over the limit, and an action it gives back is the text member of a one-member object.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/shell/device_action.h"
#include "strictjson/reader.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto action = tavmin::desktop::shell::decodeDeviceAction(body);
  if (!action.ok()) return 0;
  Check(size <= tavmin::desktop::shell::kDeviceActionBodyLimit);
  auto value = tavmin::strictjson::Decode(body);
  Check(value.ok() && value->is_object() && value->object().size() == 1);
  const auto* member = value->Find("action");
  Check(member != nullptr && member->is_string() && member->text() == *action);
  return 0;
}
