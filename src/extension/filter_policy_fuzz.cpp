// The policy reply as the extension reads it: any bytes either fail to decode or give a record
// whose encoding decodes to the same record with the same verdict of validRules; a policy within
// its bounds judges its own member blocks the same through its index as through the linear pass.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extension/filter_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavmin::extension::FilterPolicy;
  using tavmin::extension::WebsiteEngine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = FilterPolicy::decode(text);
  if (!policy.ok()) return 0;
  const bool valid = policy->validRules();
  const std::string once = policy->encode();
  auto back = FilterPolicy::decode(once);
  if (!back.ok() || back->encode() != once || back->validRules() != valid || !(back->account == policy->account)) {
    std::abort();
  }
  if (!valid) return 0;
  if (policy->blocked_index == nullptr) std::abort();
  FilterPolicy linear = *policy;
  linear.blocked_index = nullptr;
  const WebsiteEngine indexed = policy->engine(nullptr), plain = linear.engine(nullptr);
  for (const std::string& domain : policy->domains) {
    for (std::string_view name : {std::string_view(domain), std::string_view(domain).substr(domain.size() / 2)}) {
      if (!(indexed.decide(name) == plain.decide(name))) std::abort();
    }
  }
  return 0;
}
