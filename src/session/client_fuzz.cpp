// The daemon's bytes reach the agent from another process. Whatever they are, the client reads them
// in bounded memory, hands its callbacks only messages that pass their contracts, and ends with
// one of the channel's refusals, a strict reader's or a contract's error.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "session/client_detail.h"
#include "wire/codec.h"

namespace {

using namespace tavmin;

template <class Message>
void mustPass(std::string_view kind, const Message& message) {
  if (!wire::Encode(kind, message).ok()) std::abort();
}

bool expected(const base::Error& err) {
  if (err.ok() || base::Is(err, session::ErrInvalidMessage()) || base::Is(err, session::ErrInvalidDirection()) ||
      base::Is(err, session::ErrLineTooLong()) || base::As<wire::ContractError>(err) != nullptr ||
      base::Is(err, wire::ErrInvalidIntegerToken)) {
    return true;
  }
  // The strict reader's own refusals, which it keeps to itself.
  static const std::set<std::string, std::less<>> kReader = {
      "invalid JSON encoding or size", "truncated escape", "truncated Unicode", "invalid Unicode escape",
      "unpaired surrogate", "JSON nesting limit", "invalid JSON key", "duplicate JSON key", "invalid object",
      "invalid array", "unexpected delimiter", "trailing JSON", "trailing JSON data", "unexpected end of JSON input",
      "invalid character looking for beginning of JSON value", "invalid JSON literal", "invalid JSON number",
      "missing colon after JSON object key", "invalid control character in JSON string",
      "unterminated JSON string", "invalid escape in JSON string"};
  return kReader.contains(err.Message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets how the stream is cut into reads, so that lines straddle them.
  const size_t step = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  session::Client client(nullptr);
  int statuses = 0;
  client.Status = [&](const wire::SessionStatusMessage& message) {
    mustPass("SessionStatusMessage", message);
    ++statuses;
  };
  client.Ending = [](const wire::SessionEndingMessage& message) { mustPass("SessionEndingMessage", message); };
  int ups = 0;
  client.Connection = [&](bool up) {
    if (!up) std::abort();
    ++ups;
  };
  int renewals = 0;
  session::detail::DaemonInbound inbound(client, [&] {
    ++renewals;
    return base::Error();
  });
  base::Error err;
  while (!rest.empty() && err.ok()) {
    err = inbound.Feed(rest.substr(0, step));
    rest.remove_prefix(std::min(step, rest.size()));
  }
  if (err.ok()) err = inbound.Finish();
  if (!expected(err)) std::abort();
  if (ups != statuses || renewals != statuses || inbound.Statuses() != statuses) std::abort();
  return 0;
}
