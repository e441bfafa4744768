// Policy entries of an account's record, which other software may have written: an owned policy is
// only ever accepted in exactly the form this system writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/helper/policies.h"
#include "strictjson/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace helper = tavmin::macos::helper;
  using tavmin::strictjson::Value;
  // The identifier and the content, split at the first newline.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const Value identifier = Value::String(std::string(text.substr(0, nl)));
  const Value content = Value::String(nl == std::string_view::npos ? std::string() : std::string(text.substr(nl + 1)));
  auto owned = helper::ParsePolicy(&identifier, &content);
  if (!owned.ok() || !owned->has_value()) return 0;
  auto written = helper::PolicyContent((*owned)->ReleaseAt);
  if (!written.ok() || *written != content.text() ||
      std::string(helper::kAccessPolicyPrefix) + (*owned)->ResourceID != identifier.text()) {
    __builtin_trap();
  }
  return 0;
}
