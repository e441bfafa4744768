// The es-probe role's reply frame: a reply is accepted only as one of the eight results, and an
// accepted reply is exactly the record the role writes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "macos/doctor.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto result = tavmin::macos::DecodeProbe(in);
  if (!result.ok()) {
    Check(result.error().Message() == "macos_observation_protocol");
    return 0;
  }
  Check(!result->empty() && result->size() <= 19);
  Check(in.size() <= tavmin::macos::kProbeReplyLimit);
  auto again = tavmin::macos::DecodeProbe(R"({"probe_version":"1.0","result":")" + *result + "\"}");
  Check(again.ok() && *again == *result);
  return 0;
}
