// Origins from the environment and the build, and the built-in certificate: the validators and
// the certificate rule on arbitrary bytes. Neither may fault, and what they accept must hold
// together.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pairing/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto origin = pairing::ValidateOrigin(in);
  auto base = pairing::ValidateBaseURL(in);
  if (origin.ok()) {
    if (!base.ok() || in.size() > pairing::kMaxOriginBytes || origin->scheme != "https") std::abort();
    // The accepted origin, written out, is accepted again as itself.
    auto again = pairing::ValidateOrigin(origin->String());
    if (!again.ok() || again->String() != origin->String()) std::abort();
  }
  if (base.ok() && base->scheme != "https" && base->scheme != "http") std::abort();
  auto ca = pairing::packageCA(in);
  if (ca.ok() && !ca->empty() && ca->size() > pairing::kMaxPemBytes) std::abort();
  (void)pairing::Pin(in);
  return 0;
}
