/*
 * Grades a session's health text by the ages of two instants and keeps the capsule's bounded list
 * of detections. Health is a pure calculation on its arguments. The repository overload of Detect
 * runs the capsule overload inside a commit, so both apply the same checks in the same order:
 * contract, duplicate, capacity, and only then the change.
 */
#include "core/engine/detections.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "wire/codec.h"

namespace tavmin::core {
namespace {

constexpr nanoseconds kEvidenceFresh = std::chrono::seconds(10);
constexpr nanoseconds kContactFresh = std::chrono::seconds(120);

}  // namespace

bool SameDetection(const wire::Detection& a, const wire::Detection& b) {
  return a.kind == b.kind && a.code == b.code && a.observed_at == b.observed_at && a.erased == b.erased;
}

const base::Error& ErrDetectionJournalFull() {
  static const base::Error err = base::New("detection journal full");
  return err;
}

wire::Health Health(const base::Time& now, const base::Time& evidence, const base::Time& contact,
                    std::string_view health) {
  wire::Health record;
  record.health = std::string(health);
  if (evidence.IsZero()) {
    // Without evidence any given text, even "degraded", is replaced, and as_of stays unset because
    // there is no instant to report.
    record.health = "unknown";
    record.stale = true;
    return record;
  }
  // Wall readings throughout: the stored instants carry no monotonic reading to compare with.
  const base::Time at = now.StripMonotonic();
  const base::Time seen = evidence.StripMonotonic();
  const base::Time heard = contact.StripMonotonic();
  record.as_of = seen.UTC().Format();
  // The limits are inclusive: evidence exactly 10 s old is still fresh. An instant after now has a
  // negative age, which no upper limit catches, so it needs the After tests.
  record.stale = heard.IsZero() || at.Sub(seen) > kEvidenceFresh || at.Sub(heard) > kContactFresh ||
                 seen.After(at) || heard.After(at);
  if (record.stale && record.health == "healthy") record.health = "unknown";
  return record;
}

base::Error Detect(Capsule& capsule, const wire::Detection& detection) {
  if (base::Result<std::string> checked = wire::Encode("Detection", detection); !checked.ok()) {
    return checked.error();
  }
  if (capsule.detections) {
    const std::vector<wire::Detection>& journal = *capsule.detections;
    const bool known = std::any_of(journal.begin(), journal.end(),
                                   [&](const wire::Detection& d) { return SameDetection(d, detection); });
    if (known) return {};
    if (journal.size() >= kMaxDetections) return ErrDetectionJournalFull();
  }
  // Created only once every check has passed, so a refused detection leaves an absent list absent.
  if (!capsule.detections) capsule.detections.emplace();
  capsule.detections.edit().push_back(detection);
  return {};
}

base::Error Detect(const base::Context& ctx, Repository& repository, const wire::Detection& detection) {
  return repository.Commit(ctx, [&detection](Capsule& capsule) { return Detect(capsule, detection); });
}

}  // namespace tavmin::core
