// The signature check reads a system tool's output about a downloaded file: any text must be
// judged without a crash, and accepted only when it names the publisher's installer certificate.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin::update;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  if (!checkMacSignature(output, kPublisherTeam) &&
      (output.find("(" + std::string(kPublisherTeam) + ")") == std::string_view::npos ||
       output.find("Developer ID Installer: ") == std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
