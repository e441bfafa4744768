// Fuzz target for the records that reach this system from its peers: the controller's sync reply
// and the policy in it, pairing and rotation replies, event-stream frames, and both directions of
// the session channel. The first byte picks a contract, the rest is the body. Whatever Decode
// admits into a record must Encode again (nothing the record drops or rewrites may break a rule
// between members), and that encoding must be a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/codec.h"
#include "wire/fuzz_round_trip.h"
#include "wire/desired_state.h"
#include "wire/events.h"
#include "wire/pairing.h"
#include "wire/session.h"
#include "wire/sync_response.h"

using namespace tavmin;
using wire::fuzz::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 14) {
    case 0: RoundTrip<wire::SyncResponse>("SyncResponse", body); break;
    case 1: RoundTrip<wire::DesiredState>("DesiredState", body); break;
    case 2: RoundTrip<wire::AgentEvent>("AgentEvent", body); break;
    case 3: RoundTrip<wire::PollResponse>("PollResponse", body); break;
    case 4: RoundTrip<wire::PairingResponse>("PairingResponse", body); break;
    case 5: RoundTrip<wire::RedeemResponse>("RedeemResponse", body); break;
    case 6: RoundTrip<wire::RotateResponse>("RotateResponse", body); break;
    case 7: RoundTrip<wire::SessionStatusMessage>("SessionStatusMessage", body); break;
    case 8: RoundTrip<wire::SessionEndingMessage>("SessionEndingMessage", body); break;
    case 9: RoundTrip<wire::SessionRequestTimeMessage>("SessionRequestTimeMessage", body); break;
    case 10: RoundTrip<wire::SessionLogoutReadyMessage>("SessionLogoutReadyMessage", body); break;
    case 11: RoundTrip<wire::SessionWarningShownMessage>("SessionWarningShownMessage", body); break;
    case 12: RoundTrip<wire::DoctorCheck>("DoctorCheck", body); break;
    default: RoundTrip<wire::PairingRequest>("PairingRequest", body); break;
  }
  return 0;
}
