// Text the controller sends that the transport reads itself: Retry-After values and PEM trust
// roots. Neither reader may fault, and what they accept must hold together.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sync/pem.h"
#include "core/sync/retry_after.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const base::Time now = base::Time::Unix(1767603600);
  auto floor = core::RetryFloor(in, now);
  auto wait = core::retryWait(in, now);
  if (floor.ok() != wait.ok()) std::abort();
  if (floor.ok()) {
    if (floor->Before(now) || wait->count() < 0) std::abort();
    if (floor->Sub(now) != *wait) std::abort();
  }
  core::PemBlocks pem = core::ReadPemBlocks(in);
  for (const auto& block : pem.blocks) {
    if (block.type.empty() || block.bytes.empty() || block.bytes.size() > size) std::abort();
  }
  return 0;
}
