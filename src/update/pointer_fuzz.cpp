// Release pointers come from the network: decoding must never crash, and a pointer that passes
// names only files whose URLs sit under the origin and whose names are package names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin::update;
  constexpr std::string_view kOrigin = "https://updates.example/desktop/";
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view channel : {"stable", "beta"}) {
    auto pointer = decodePointer(body, kOrigin, channel);
    if (!pointer.ok()) continue;
    if (pointer->parsed.String() != pointer->version || pointer->parsed.beta() != (channel == "beta")) std::abort();
    for (const FileRecord& f : pointer->files) {
      const std::string name = BaseName(f.url);
      if (!validFileName(name) || f.url != std::string(kOrigin) + pointer->version + "/" + name) std::abort();
      if (f.size < 1 || f.size > kPackageLimit || !pointer->File(name)) std::abort();
    }
  }
  return 0;
}
