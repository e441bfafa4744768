// The test controller's request-head parser on arbitrary bytes: it must refuse or accept without
// fault, and what it accepts must hold no byte a header line may not carry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "testing/controller/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto head = tavmin::testing::ParseRequestHead(in);
  if (!head.ok()) return 0;
  if (head->path.empty() || head->path[0] != '/') std::abort();
  if (head->content_length > tavmin::testing::kMaxRequestBody) std::abort();
  for (const auto& [name, value] : head->headers) {
    if (name.empty() || name.find_first_of(":\r\n ") != std::string_view::npos) std::abort();
    if (value.find_first_of("\r\n") != std::string_view::npos) std::abort();
  }
  return 0;
}
