// The firefox-preferences role takes its request from whoever started it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macos/helper/firefox.h"
#include "strictjson/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace helper = tavmin::macos::helper;
  auto request = helper::DecodeFirefoxRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request.ok()) return 0;
  if ((request->Key != 0 && request->Key != 1) || request->Account.UID < 500) __builtin_trap();
  // What the daemon would write for it is taken back as the same request.
  auto again = helper::DecodeFirefoxRequest(tavmin::strictjson::Marshal(*request));
  if (!again.ok() || !(*again == *request)) __builtin_trap();
  return 0;
}
