#include "core/sync/pem.h"

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace tavmin::core {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }


// Standard Base64 with padding; whitespace between characters is allowed, nothing else.
bool DecodeBase64(std::string_view in, std::string& out) {
  uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  size_t chars = 0;
  for (char c : in) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++pad;
      ++chars;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    int v = base::Base64Sextet(c);
    if (v < 0) return false;
    ++chars;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (chars % 4 != 0 || pad > 2) return false;
  // Leftover bits must be zero, as an encoder writes them.
  return (acc & ((1u << bits) - 1)) == 0;
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.front() == ' ' || label.back() == ' ') return false;
  for (char c : label) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Reads one block at the start of text; the rest after its END line, or false.
bool ReadBlock(std::string_view& text, PemBlock& block) {
  if (!text.starts_with(kBegin)) return false;
  std::string_view rest = text.substr(kBegin.size());
  size_t label_end = rest.find(kDashes);
  if (label_end == std::string_view::npos) return false;
  std::string_view label = rest.substr(0, label_end);
  if (!ValidLabel(label)) return false;
  rest.remove_prefix(label_end + kDashes.size());
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("\n")) {
    rest.remove_prefix(1);
  } else {
    return false;
  }
  const std::string end_line = std::string("-----END ") + std::string(label) + "-----";
  size_t end = rest.find(end_line);
  if (end == std::string_view::npos) return false;
  std::string_view body = rest.substr(0, end);
  if (!body.empty() && body.back() != '\n') return false;  // END starts its own line
  PemBlock out;
  out.type = std::string(label);
  // Header lines hold a colon, which no Base64 line does; the first line without one starts the
  // contents (a blank separator line is white space to the decoder).
  for (;;) {
    const size_t eol = body.find('\n');
    const std::string_view line = body.substr(0, eol);
    if (eol == std::string_view::npos || line.find(':') == std::string_view::npos) break;
    out.headers = true;
    body.remove_prefix(eol + 1);
  }
  if (!DecodeBase64(body, out.bytes) || out.bytes.empty()) return false;
  block = std::move(out);
  text = rest.substr(end + end_line.size());
  return true;
}

// The offset of the next BEGIN line (at the start of the text or of a line) at or after at.
size_t NextBegin(std::string_view text, size_t at) {
  for (;;) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos || at == 0 || text[at - 1] == '\n') return at;
    ++at;
  }
}

}  // namespace

PemBlocks ReadPemBlocks(std::string_view text, bool keep_headers) {
  PemBlocks out;
  size_t at = NextBegin(text, 0);
  if (at == std::string_view::npos) return out;
  text.remove_prefix(at);
  for (;;) {
    PemBlock block;
    if (!ReadBlock(text, block) || (block.headers && !keep_headers)) {
      out.residue = true;
      return out;
    }
    out.blocks.push_back(std::move(block));
    // Bundles carry a comment before each certificate; such text is skipped, and reported.
    at = NextBegin(text, 0);
    const std::string_view between = text.substr(0, at);
    for (char c : between) {
      if (!IsSpace(c)) {
        out.residue = true;
        break;
      }
    }
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at);
  }
}

}  // namespace tavmin::core
