// Fuzz target for the contract codec. The first byte picks a contract, the rest is the body.
// Whatever Decode admits must Encode again, and the encoding must be a fixed point: decoding and
// encoding it once more gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/codec.h"
#include "wire/problem.h"
#include "wire/sync_request.h"

namespace {

using namespace tavmin;

template <class T>
void RoundTrip(std::string_view kind, std::string_view body) {
  T record;
  if (wire::Decode(kind, body, record)) return;
  auto bytes = wire::Encode(kind, record);
  if (!bytes.ok()) std::abort();
  T again;
  if (wire::Decode(kind, *bytes, again)) std::abort();
  auto again_bytes = wire::Encode(kind, again);
  if (!again_bytes.ok() || *again_bytes != *bytes) std::abort();
}

void Generic(std::string_view kind, std::string_view body) {
  strictjson::Value v;
  if (wire::Decode(kind, body, v)) return;
  auto bytes = wire::Encode(kind, v);
  if (!bytes.ok()) std::abort();
  strictjson::Value again;
  if (wire::Decode(kind, *bytes, again)) std::abort();
  auto again_bytes = wire::Encode(kind, again);
  if (!again_bytes.ok() || *again_bytes != *bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: RoundTrip<wire::SyncRequest>("SyncRequest", body); break;
    case 1: RoundTrip<wire::AgentProblem>("AgentProblem", body); break;
    case 2: RoundTrip<wire::Capabilities>("Capabilities", body); break;
    case 3: RoundTrip<wire::UsageBatch>("UsageBatch", body); break;
    case 4: RoundTrip<wire::Detection>("Detection", body); break;
    case 5: RoundTrip<wire::PushToken>("PushToken", body); break;
    case 6: RoundTrip<wire::Inventory>("Inventory", body); break;
    case 7: Generic("NativeIdentity", body); break;
    case 8: Generic("Domain", body); break;
    case 9: Generic("Instant", body); break;
    case 10: Generic("SyncRequest", body); break;
    default: Generic(std::string_view(body.data(), body.size() < 16 ? body.size() : 16), body); break;
  }
  return 0;
}
