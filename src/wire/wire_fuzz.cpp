// Fuzz target for the contract codec. The first byte picks a contract, the rest is the body.
// Whatever Decode admits must Encode again, and the encoding must be a fixed point: decoding and
// encoding it once more gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/codec.h"
#include "wire/fuzz_round_trip.h"
#include "wire/problem.h"
#include "wire/sync_request.h"

using namespace tavmin;
using wire::fuzz::RoundTrip;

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
    case 7: RoundTrip<strictjson::Value>("NativeIdentity", body); break;
    case 8: RoundTrip<strictjson::Value>("Domain", body); break;
    case 9: RoundTrip<strictjson::Value>("Instant", body); break;
    case 10: RoundTrip<strictjson::Value>("SyncRequest", body); break;
    default: RoundTrip<strictjson::Value>(std::string_view(body.data(), body.size() < 16 ? body.size() : 16), body); break;
  }
  return 0;
}
