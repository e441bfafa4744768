// Messages, attribute values and keys come from every component of the desktop application,
// parts of them from the daemon, the controller and the user. The input is split at the first NUL:
// a key for sensitive, then a text for scrub.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/applog/redact.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Strict UTF-8: shortest forms, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view key = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? input : input.substr(cut + 1);

  (void)tavmin::desktop::applog::sensitive(key);
  const std::string out = tavmin::desktop::applog::scrub(text);
  if (ValidUTF8(text)) Check(ValidUTF8(out));
  // A text without what each rule needs ("b" of the schemes, "#", ":" or "=") comes back as it was.
  if (text.find_first_of(":=#") == std::string_view::npos && text.find_first_of("bB") == std::string_view::npos) {
    Check(out == text);
  }
  return 0;
}
