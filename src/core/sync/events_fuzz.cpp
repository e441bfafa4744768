// The event stream's body and Content-Type come from the controller. The parser must never fault,
// never hand out a frame beyond its limit, and end every input with an error (the clean end of
// the stream included); the media check must agree with its own reading of the type.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/sync/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte chooses how the body is cut into reads.
  const size_t chunk = size == 0 ? 1 : static_cast<size_t>(data[0] % 64) + 1;
  size_t offset = 0;
  const core::ByteSource source = [&](char* buf, size_t n) -> base::Result<size_t> {
    const size_t take = std::min({n, chunk, in.size() - offset});
    std::memcpy(buf, in.data() + offset, take);
    offset += take;
    return take;
  };
  size_t lines = 0;
  const base::Error err = core::ReadEvents(source, "01890a5d-ac96-7000-8000-000000000004", [&] { ++lines; },
                                           [&](const wire::AgentEvent& e) {
                                             if (e.controller_epoch != "01890a5d-ac96-7000-8000-000000000004") {
                                               std::abort();
                                             }
                                           });
  if (err.ok()) std::abort();
  if (lines > size + 1) std::abort();

  const bool media = core::eventStreamMedia(in);
  const size_t semicolon = in.find(';');
  const std::string_view type = in.substr(0, semicolon);
  if (media && type.find_first_not_of(" \t") == std::string_view::npos) std::abort();
  return 0;
}
