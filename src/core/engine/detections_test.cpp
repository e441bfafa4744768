/*
 * Pins the edges of Health and Detect: ages exactly at a limit and one nanosecond past it,
 * duplicates, refused input and a full journal. The Health tests measure everything from one fixed
 * instant, so no result depends on the real clock. The Detect tests build entries mostly through
 * Tamper and then look at the capsule itself, because a refusal must leave it unchanged as well as
 * return an error. The last test repeats this through a repository and counts its writes.
 */
#include "core/engine/detections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/memory_repository.h"

namespace tavmin::core {
namespace {

using std::chrono::seconds;

// The quarter second is there so that formatted instants carry a fraction, which the as_of test
// below expects as ".25".
const base::Time kNow = base::Time::Unix(1767603600, 250'000'000);  // 2026-01-05T09:00:00.25Z

TEST(Health, StaleEvidenceIsNeverHealthy) {
  const nanoseconds ns(1);
  struct Case {
    const char* name;
    base::Time evidence;
    base::Time contact;
    const char* given;
    const char* health;
    bool stale;
  };
  // Each limit has a pair of rows, one exactly on it and one a nanosecond beyond. The contact rows
  // keep the evidence at kNow, so only the contact can make them stale. The "degraded" row is
  // stale too but keeps its text, since only "healthy" is downgraded.
  const Case cases[] = {
      {"fresh", kNow.Add(-seconds(3)), kNow.Add(-seconds(30)), "healthy", "healthy", false},
      {"evidence 10 s old", kNow.Add(-seconds(10)), kNow, "healthy", "healthy", false},
      {"evidence 10 s and 1 ns old", kNow.Add(-seconds(10) - ns), kNow, "healthy", "unknown", true},
      {"contact 120 s old", kNow, kNow.Add(-seconds(120)), "healthy", "healthy", false},
      {"contact 120 s and 1 ns old", kNow, kNow.Add(-seconds(120) - ns), "healthy", "unknown", true},
      {"evidence in the future", kNow.Add(ns), kNow, "healthy", "unknown", true},
      {"contact in the future", kNow, kNow.Add(seconds(1)), "healthy", "unknown", true},
      {"no controller contact yet", kNow, base::Time(), "healthy", "unknown", true},
      {"degraded passes through stale", kNow, base::Time(), "degraded", "degraded", true},
      {"protection pause passes through", kNow, kNow, "protection_paused", "protection_paused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wire::Health h = Health(kNow, c.evidence, c.contact, c.given);
    EXPECT_EQ(h.health, c.health);
    EXPECT_EQ(h.stale, c.stale);
    // Every row has evidence, so as_of is expected in stale records as well.
    EXPECT_EQ(h.as_of, c.evidence.UTC().Format());
    EXPECT_FALSE(h.reason_code);
    EXPECT_FALSE(h.until);
  }
}

// The contact is current here, so the missing evidence alone forces the result.
TEST(Health, NoEvidenceIsUnknown) {
  const wire::Health h = Health(kNow, base::Time(), kNow, "healthy");
  EXPECT_EQ(h.health, "unknown");
  EXPECT_TRUE(h.stale);
  EXPECT_FALSE(h.as_of);
}

TEST(Health, AsOfIsUtcWithTrimmedFraction) {
  // Evidence read with a monotonic reading and a local offset still reports the instant in UTC,
  // and the monotonic reading does not decide freshness.
  const base::Time evidence = kNow.Add(-seconds(2)).In(3600).WithMonotonic(1);
  // The monotonic readings 1 and 2^50 lie far apart while the wall instants differ by 2 s. Health
  // strips both before subtracting, so the age is 2 s and the record stays fresh. The offset of
  // 3600 does not move the instant: 09:00:00.25 less 2 s is 08:59:58.25 in UTC.
  const wire::Health h = Health(kNow.WithMonotonic(int64_t{1} << 50), evidence, kNow, "healthy");
  EXPECT_EQ(h.as_of, "2026-01-05T08:59:58.25Z");
  EXPECT_FALSE(h.stale);
}

// The argument counts seconds from 09:00:00Z, so Tamper(1) is observed at "2026-01-05T09:00:01Z".
// Different arguments therefore give distinct entries, and equal ones with the same code give
// duplicates.
wire::Detection Tamper(int second, std::string code = "clock_changed") {
  return wire::Detection{.kind = "tamper_detected", .code = std::move(code),
                         .observed_at = base::Time::Unix(1767603600 + second).Format(), .erased = false};
}

// Five successful calls leave four entries, in the order of arrival: only the second Tamper(0)
// matches an earlier one in all four members.
TEST(Detect, KeepsOneEntryPerObservation) {
  Capsule capsule;
  ASSERT_TRUE(Detect(capsule, Tamper(0)).ok());
  ASSERT_TRUE(Detect(capsule, Tamper(0)).ok());
  ASSERT_TRUE(Detect(capsule, Tamper(1)).ok());  // the same code at another instant is new
  wire::Detection uninstalled{.kind = "tamper_detected", .code = "agent_uninstalled",
                              .observed_at = "2026-01-05T09:00:00Z", .erased = false};
  ASSERT_TRUE(Detect(capsule, uninstalled).ok());
  uninstalled.erased = true;  // differs only in the erased flag
  ASSERT_TRUE(Detect(capsule, uninstalled).ok());
  ASSERT_TRUE(capsule.detections);
  ASSERT_EQ(capsule.detections->size(), 4u);
  EXPECT_EQ((*capsule.detections)[0].observed_at, "2026-01-05T09:00:00Z");
  EXPECT_EQ((*capsule.detections)[1].observed_at, "2026-01-05T09:00:01Z");
  EXPECT_TRUE((*capsule.detections)[3].erased);
}

TEST(Detect, RefusesWhatTheContractRefuses) {
  const struct {
    const char* name;
    wire::Detection detection;
  } cases[] = {
      {"kind and code do not belong together",
       {.kind = "enforcement_failed", .code = "clock_changed", .observed_at = "2026-01-05T09:00:00Z", .erased = false}},
      {"erased with another code",
       {.kind = "tamper_detected", .code = "clock_changed", .observed_at = "2026-01-05T09:00:00Z", .erased = true}},
      {"unknown code", {.kind = "tamper_detected", .code = "x", .observed_at = "2026-01-05T09:00:00Z", .erased = false}},
      {"instant not in UTC",
       {.kind = "tamper_detected", .code = "clock_changed", .observed_at = "2026-01-05T10:00:00+01:00", .erased = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule capsule;
    base::Error err = Detect(capsule, c.detection);
    EXPECT_TRUE(err);
    // Shows that the refusal comes from the contract check, which runs before the capacity is
    // looked at.
    EXPECT_FALSE(base::Is(err, ErrDetectionJournalFull()));
    EXPECT_FALSE(capsule.detections);  // not even an empty list appears
  }
}

TEST(Detect, RefusesThe129thDistinctDetection) {
  Capsule capsule;
  // Seconds 0 to 127 fill the journal to exactly kMaxDetections, so the next new instant, 128, is
  // the first to be refused.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(Detect(capsule, Tamper(i)).ok()) << i;
  EXPECT_TRUE(base::Is(Detect(capsule, Tamper(128)), ErrDetectionJournalFull()));
  // The second attempt must fail as well: had the first one stored the entry, this call would find
  // a duplicate and succeed.
  EXPECT_EQ(Detect(capsule, Tamper(128)).Message(), "detection journal full");
  ASSERT_EQ(capsule.detections->size(), kMaxDetections);
  // The first and last entries are still those of seconds 0 and 127, so a full journal neither
  // evicts the oldest nor overwrites the newest.
  EXPECT_EQ(capsule.detections->front().observed_at, Tamper(0).observed_at);
  EXPECT_EQ(capsule.detections->back().observed_at, Tamper(127).observed_at);
  // A duplicate of a stored entry is still success when the journal is full.
  EXPECT_TRUE(Detect(capsule, Tamper(5)).ok());
}

TEST(Detect, CommitsThroughTheRepository) {
  testing::MemoryRepository repository;
  const base::Context ctx;
  ASSERT_TRUE(Detect(ctx, repository, Tamper(0, "timezone_changed")).ok());
  ASSERT_TRUE(Detect(ctx, repository, Tamper(0, "timezone_changed")).ok());
  EXPECT_EQ(repository.Writes(), 1);  // the duplicate stored nothing
  const Capsule stored = repository.Snapshot();
  ASSERT_TRUE(stored.detections);
  EXPECT_EQ(stored.detections->size(), 1u);

  wire::Detection bad = Tamper(1);
  // The changed kind no longer fits the code "clock_changed", so the contract refuses the entry.
  // The error has to come back out through Commit, and the write count has to stay at 1.
  bad.kind = "enforcement_failed";
  EXPECT_TRUE(Detect(ctx, repository, bad));
  EXPECT_EQ(repository.Writes(), 1);
}

}  // namespace
}  // namespace tavmin::core
