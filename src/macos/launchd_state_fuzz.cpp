// launchctl's print text: whatever it holds, the job state read from it is a line's remainder
// without surrounding white space or a line break, and text added after it never changes it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "macos/launchd.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string state = tavmin::macos::launchdJobState(in);
  Check(state.find('\n') == std::string::npos);
  Check(state.empty() || (state.front() != ' ' && state.back() != ' ' && state.front() != '\t'));
  Check(state.empty() || in.find(state) != std::string_view::npos);
  const std::string longer = tavmin::macos::launchdJobState(std::string(in) + "\n\tstate = later\n");
  Check(state.empty() ? longer == "later" || in.find("\tstate = ") != std::string_view::npos : longer == state);
  return 0;
}
