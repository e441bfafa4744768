// What a signature, a requirement text and the system values file can hold: every input parses or
// is refused, and a footer that parses always fits the file it came from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/codesign.h"
#include "sim/sysctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace codesign = tavmin::sim::codesign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size >= codesign::kFooterSize) {
    auto footer = codesign::ParseFooter(text.substr(size - codesign::kFooterSize), size);
    if (footer.ok()) {
      if (footer->exec_size + footer->manifest_size + footer->cms_size + codesign::kFooterSize != size) __builtin_trap();
      (void)codesign::ParseManifest(text.substr(footer->exec_size, footer->manifest_size));
    }
  }
  auto manifest = codesign::ParseManifest(text);
  if (manifest.ok() && (manifest->identifier.empty() || manifest->exec_sha256.size() != 64)) __builtin_trap();
  auto requirement = codesign::CompileRequirement(text);
  if (requirement.ok() && requirement->identifiers.empty()) __builtin_trap();
  for (std::string_view name : {"kern.osproductversion", "kern.osversion", "hw.machine"}) {
    (void)tavmin::sim::SysctlFrom(text, name);
  }
  return 0;
}
