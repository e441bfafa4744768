// A package's information file comes from a downloaded archive: any bytes must be read without a
// crash or unbounded expansion, and only a well-formed document naming this product is accepted.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin::update;
  static const tavmin::release::Version target = *tavmin::release::Parse("2026.12.3");
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  if (!checkMacPackageInfo(xml, target) &&
      (xml.find("pkg-info") == std::string_view::npos || xml.find(kPackageIdentifier) == std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
