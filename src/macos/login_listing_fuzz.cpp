// The directory tool's account listing, one "name uid" per line: whatever the text, reading it
// names only login-account names in the order they appear, blank lines change nothing, and a line
// past the bound refuses the whole listing.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "macos/access.h"
#include "macos/accounts.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace macos = tavmin::macos;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto names = macos::parseLoginListing(in);
  auto padded = macos::parseLoginListing("\n" + std::string(in) + "\n\n");
  Check(names.ok() == padded.ok());
  if (!names.ok()) return 0;
  Check(*names == *padded);
  size_t from = 0;
  for (const std::string& name : *names) {
    Check(macos::AccountName(name) && name.front() != '_');
    const size_t at = in.find(name, from);
    Check(at != std::string_view::npos);
    from = at + name.size();
  }
  return 0;
}
