// The request-for-time body is a page's. Whatever the bytes, the route answers 400 or, for a body
// within the limit that passes the contract, 409 (the fuzzing shell has no connection to send on).

#include <cstdint>

#include "desktop/shell/routes.h"
#include "desktop/shell/session_routes_fuzz.h"
#include "wire/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace shell = tavmin::desktop::shell;
  using shell::fuzzing::check;
  const tavmin::sim::deskshell::Request request = shell::fuzzing::jsonPost(shell::kRequestTimePath, data, size);
  const tavmin::sim::deskshell::Response response = shell::fuzzing::fuzzShell().requestTime(request);

  tavmin::wire::SessionRequestTimeMessage message;
  const bool valid = size <= shell::kRequestTimeLimit &&
                     tavmin::wire::Decode("SessionRequestTimeMessage", request.body, message).ok();
  if (valid) {
    check(response.status == 409 && response.body == "Request not confirmed\n");
  } else {
    check(response.status == 400 && response.body == "Invalid request\n");
  }
  return 0;
}
