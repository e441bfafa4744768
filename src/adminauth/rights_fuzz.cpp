// The rights database is a file another program could have written, and the rule matcher judges
// whatever it holds: every input parses or is refused, and a definition that matches the rule holds
// the rule's eight entries and bookkeeping keys only.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adminauth/rights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace auth = tavmin::sim::auth;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rights = auth::ParseRights(text);
  if (!rights.ok()) return 0;
  const auth::Definition rule = tavmin::adminauth::tavmin_rule();
  for (const auto& [name, definition] : *rights) {
    if (!tavmin::adminauth::ruleMatches(definition, rule)) continue;
    size_t others = 0;
    for (const auto& [key, value] : definition) {
      if (rule.contains(key)) {
        if (!auth::SameValue(value, rule.at(key))) std::abort();
      } else {
        ++others;
        bool bookkeeping = false;
        for (std::string_view k : tavmin::adminauth::kBookkeepingKeys) bookkeeping = bookkeeping || k == key;
        if (!bookkeeping) std::abort();
      }
    }
    if (definition.size() != rule.size() + others) std::abort();
  }
  return 0;
}
