// The embedded provisioning profile is a file of the bundle: whatever its bytes, decoding them
// answers facts without failing, and a profile that did not decode carries no facts of its content.

#include <array>
#include <cstdint>
#include <cstdlib>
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
  std::array<uint8_t, 32> hash{};
  const tavmin::macos::ProfileFacts p = tavmin::macos::DecodeProfile(in, hash, size % 2 == 0);
  Check(p.Present == !in.empty());
  if (!p.Decoded) {
    Check(p.TeamID.empty() && p.ApplicationID.empty() && !p.EndpointSecurity && !p.SignerCertListed &&
          p.DeviceCount == 0 && p.ExpiresAt.IsZero());
  }
  Check(p.TeamID.size() <= 31 && p.ApplicationID.size() <= 255 && p.DeviceCount >= 0);
  return 0;
}
