#pragma once
// The wire-contract schema document, embedded at build time from contracts/contracts.schema.json.

#include <string_view>

namespace tavmin::wire {

// The schema bytes exactly as the file holds them.
std::string_view ContractsSchema();

}  // namespace tavmin::wire
