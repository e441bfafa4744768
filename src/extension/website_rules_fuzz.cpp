// The rules' JSON form: any bytes either fail to decode or give rules whose encoding decodes to
// the same rules and encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extension/website_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavmin::extension::WebsiteRules;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = WebsiteRules::decode(text);
  if (!rules.ok()) return 0;
  const std::string once = rules->encode();
  auto back = WebsiteRules::decode(once);
  if (!back.ok() || !(*back == *rules) || back->encode() != once) std::abort();
  return 0;
}
