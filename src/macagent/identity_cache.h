#pragma once
// The host's cache of the managed login's identity fact: the account check before every enforcing
// operation reads it, so the directory is asked at most once per few seconds. Only a standard,
// available account is kept; anything else is asked again at once. The host's mu guards it.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "core/engine/interfaces.h"

namespace tavmin::macagent {

using base::nanoseconds;

// How long a fact is kept: 60 s while the observer delivers directory-change events (a change
// would arrive as one), base otherwise.
nanoseconds directoryAge(nanoseconds base, bool directoryEvents);

class IdentityCache {
 public:
  explicit IdentityCache(std::function<base::Time()> now) : now_(std::move(now)) {}

  // The cached fact for name when it is younger than maxAge (0: never), else fallback's answer,
  // stamped with the time it was received and kept when it is standard and available.
  base::Result<core::IdentityFact> inspect(const base::Context& ctx, std::string_view name, nanoseconds maxAge,
                                           core::Identity& fallback);
  void forget();
  // The fact kept for name, whatever its age; none when nothing is kept for it.
  const core::IdentityFact* cached(std::string_view name) const {
    return !inspectedLogin_.empty() && name == inspectedLogin_ ? &inspected_ : nullptr;
  }

 private:
  std::function<base::Time()> now_;
  std::string inspectedLogin_;
  core::IdentityFact inspected_;
  // When inspected_ was received; judged with its monotonic reading where the clock gives one.
  base::Time stampedAt_;
};

}  // namespace tavmin::macagent
