// Request heads come from any local process and from any web page the user has open.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/deskshell/http_head.h"

namespace {
// Aborts by itself rather than through assert, so the checks still stop the fuzzer in builds that
// define NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto head = tavmin::sim::deskshell::ParseRequestHead(in);
  if (!head.ok()) return 0;
  Check(in.size() <= tavmin::sim::deskshell::kMaxHead);
  Check(!head->method.empty() && !head->target_path.empty() && head->target_path[0] == '/');
  // A body has one framing at most: the parser refuses a head that carries both.
  Check(!(head->chunked && head->content_length));
  for (const auto& [k, v] : head->headers) {
    Check(!k.empty() && k.find_first_of("\r\n:") == std::string::npos && v.find_first_of("\r\n") == std::string::npos);
  }
  auto path = tavmin::sim::deskshell::DecodePath(head->target_path);
  // An escape turns three bytes into one and other bytes are copied, so decoding cannot lengthen
  // the path.
  if (path.ok()) Check(path->find('\0') == std::string::npos && path->size() <= head->target_path.size());
  return 0;
}
