/*
 * Answers an identity lookup from one remembered fact while that is young enough, and otherwise
 * asks the caller's fallback and replaces the entry.
 */
#include "macagent/identity_cache.h"

namespace tavmin::macagent {

nanoseconds directoryAge(nanoseconds base, bool directoryEvents) {
  return directoryEvents ? nanoseconds(std::chrono::seconds(60)) : base;
}

base::Result<core::IdentityFact> IdentityCache::inspect(const base::Context& ctx, std::string_view name,
                                                        nanoseconds maxAge, core::Identity& fallback) {
  if (ctx.Done()) return ctx.Err();
  if (!inspectedLogin_.empty() && name == inspectedLogin_ && !stampedAt_.IsZero()) {
    const nanoseconds age = now_().Sub(stampedAt_);
    // With maxAge 5 s an age of 4.9 s is served and 5 s is not; a negative age, from a clock gone
    // backwards, counts as stale.
    if (age >= nanoseconds{0} && age < maxAge) return inspected_;
  }
  base::Result<core::IdentityFact> answer = fallback.Inspect(ctx, name);
  if (ctx.Done()) return ctx.Err();
  // Cleared before the answer is judged, so a failed, unavailable or non-standard answer cannot
  // leave the older fact behind.
  forget();
  if (!answer.ok() || !answer->available || answer->protection != core::kProtectionStandard) return answer;
  stampedAt_ = now_();
  answer->observed_at = stampedAt_.StripMonotonic();
  inspectedLogin_ = std::string(name);
  inspected_ = *answer;
  return answer;
}

void IdentityCache::forget() {
  inspectedLogin_.clear();
  inspected_ = core::IdentityFact{};
  stampedAt_ = base::Time();
}

}  // namespace tavmin::macagent
