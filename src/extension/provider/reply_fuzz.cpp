// The policy poll's reply path: the bytes a daemon sends, through the line check, the decode and
// validRules, then the held state as the poll would store it. The account check is faked: it asks
// the user database, which a fuzzer must not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extension/provider/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin::extension;
  if (size > kReplyLimit) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto policy = acceptReply(reply);
  if (!policy) return 0;
  FilterState state;
  const bool valid = (policy->account.uid & 1) == 0;
  state.receive(policy, valid, tavmin::base::nanoseconds(1));
  const auto held = state.selected(policy->account.uid, tavmin::base::nanoseconds(2));
  if (valid && held != policy) __builtin_trap();
  if (held) (void)held->engine(nullptr);
  return 0;
}
