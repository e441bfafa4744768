// Chunked bodies come from any local process and from any web page the user has open. The first
// byte picks the body limit and the size of the pieces fed; however the input is cut, the reader
// must come to the same end with the same body.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/deskshell/http_head.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavmin::sim::deskshell::ChunkedReader;
  if (size < 1) return 0;
  const size_t limit = (data[0] & 0x80) ? tavmin::sim::deskshell::kMaxBody : (data[0] & 0x7f);
  const size_t step = (data[0] & 0x0f) + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  ChunkedReader whole(limit);
  size_t used_whole = 0;
  auto end_whole = whole.Feed(in, used_whole);
  Check(used_whole <= in.size() && whole.Body().size() <= limit);
  if (end_whole == ChunkedReader::State::kDone) Check(used_whole <= in.size());

  ChunkedReader pieces(limit);
  size_t at = 0;
  auto end = ChunkedReader::State::kMore;
  while (at < in.size() && end == ChunkedReader::State::kMore) {
    size_t used = 0;
    end = pieces.Feed(in.substr(at, step), used);
    Check(used <= step);
    at += used;
    if (end == ChunkedReader::State::kMore) Check(used == std::min(step, in.size() - (at - used)));
  }
  Check(end == end_whole);
  if (end == ChunkedReader::State::kDone) {
    Check(at == used_whole && pieces.Body() == whole.Body());
  }
  return 0;
}
