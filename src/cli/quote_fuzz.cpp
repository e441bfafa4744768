// A group name is the controller's free text, and the join's question writes it to a terminal. Its
// quoted form must read back to the very bytes it came from and carry no control character, not
// even a C1 control in UTF-8 form, nor any byte that is not part of valid UTF-8.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "cli/setup.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::optional<uint32_t> Hex(std::string_view s) {
  uint32_t v = 0;
  for (char ch : s) {
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The reading of the quoted form, written independently of the quoting.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    const char ch = q[i];
    if (ch == '"') return std::nullopt;
    if (ch != '\\') {
      out.push_back(ch);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char kind = q[i + 1];
    i += 2;
    size_t digits = 0;
    switch (kind) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (q.size() - i < digits) return std::nullopt;
    const std::optional<uint32_t> v = Hex(q.substr(i, digits));
    if (!v) return std::nullopt;
    i += digits;
    if (kind == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      tavmin::base::AppendUtf8(out, static_cast<char32_t>(*v));
    }
  }
  return out;
}

// Well-formed UTF-8 without C0 or C1 controls or DEL.
bool TerminalSafe(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || s.size() - i < len) return false;
    uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string quoted = tavmin::cli::quoteText(in);
  Check(TerminalSafe(quoted));
  Check(Unquote(quoted) == std::string(in));
  return 0;
}
