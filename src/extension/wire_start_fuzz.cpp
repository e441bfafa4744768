// A flow's first bytes, as any program may send them: the parse never crashes, and it keeps the
// promises the content filter builds on while it holds a flow for more bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "extension/names.h"
#include "extension/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using tavmin::extension::Wire;
using Kind = Wire::Start::Kind;

Wire::Start prefix(std::span<const uint8_t> flow, size_t n) { return Wire::start(flow.first(std::min(n, flow.size()))); }

void check(bool ok) {
  if (!ok) std::abort();
}

// A name answered is canonical, and only for the protocol the first byte selects.
void checkAnswer(std::span<const uint8_t> bytes, const Wire::Start& s) {
  if (s.kind == Kind::tls || s.kind == Kind::http) {
    check(!bytes.empty() && (bytes[0] == 22) == (s.kind == Kind::tls));
    const auto again = tavmin::extension::normalizeWebsiteName(s.name);
    check(again && *again == s.name);
  }
  if (s.kind == Kind::more) check(s.count > std::min(bytes.size(), Wire::limit) && s.count <= Wire::limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> flow(data, size);
  const Wire::Start full = Wire::start(flow);
  checkAnswer(flow, full);
  // Bytes past the limit are never looked at.
  if (size > Wire::limit) check(prefix(flow, Wire::limit) == full);

  // The flow delivered as the parse asks for it: each answer asks for more than it was given.
  size_t have = 0;
  for (;;) {
    const Wire::Start s = prefix(flow, have);
    checkAnswer(flow.first(std::min(have, size)), s);
    if (s.kind != Kind::more || s.count > size) break;
    have = s.count;
  }

  // No cut of a flow that names a site names another one (every cut of a small flow, a spread of
  // cuts of a large one).
  if (full.kind == Kind::tls || full.kind == Kind::http) {
    const size_t step = size <= 2048 ? 1 : size / 512;
    for (size_t k = 0; k < size; k += step) {
      const Wire::Start s = prefix(flow, k);
      if (s.kind == Kind::tls || s.kind == Kind::http) check(s == full);
    }
  }
  return 0;
}
