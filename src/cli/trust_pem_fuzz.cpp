// Trust files named by the development settings: the PEM rule and the pins on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/connection.h"
#include "cli/connection_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  const std::string in(reinterpret_cast<const char*>(data), size);
  cli::pemFile got = cli::checkPEM(in);
  if (got.failed) {
    if (got.failed->code != "invalid_config" || !got.text.empty()) std::abort();
  } else {
    // An accepted file is kept byte for byte and always yields a trust pool.
    if (got.text != in || in.find("PRIVATE KEY") != std::string::npos) std::abort();
    if (!cli::TrustPool::FromPEM(in)) std::abort();
  }
  return 0;
}
