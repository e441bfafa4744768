#pragma once

#include <benchmark/benchmark.h>

#include <string_view>

#include "extension/website_lists.h"

namespace tavmin::bench {

// The list keys one judgement of a name computes: the name and each parent domain, hashed once.
inline void hashCandidates(std::string_view candidate) {
  for (;;) {
    benchmark::DoNotOptimize(extension::WebsiteLists::key(candidate));
    const size_t dot = candidate.find('.');
    if (dot == std::string_view::npos) return;
    candidate.remove_prefix(dot + 1);
  }
}

}  // namespace tavmin::bench
