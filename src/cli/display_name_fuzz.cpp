// Full names come from the user database, which any administrator can fill with any bytes. The
// answer is none or a name that is valid UTF-8, trimmed, at most 100 characters, without hidden
// characters.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/display_name.h"
#include "cli/unicode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The login is the text before the first NUL, the name what follows.
  const size_t cut = in.find('\0');
  const std::string_view login = cut == std::string_view::npos ? std::string_view() : in.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? in : in.substr(cut + 1);
  const std::optional<std::string> got = tavmin::cli::displayName(name, login);
  if (!got) return 0;
  Check(!got->empty() && got->size() <= name.size());
  Check(tavmin::cli::DecodeUtf8(*got).has_value());
  Check(tavmin::cli::TrimWhiteSpace(std::string_view(*got)) == *got);
  Check(!tavmin::cli::displayName(*got, *got).has_value());
  Check(tavmin::cli::displayName(*got, "") == got);
  return 0;
}
