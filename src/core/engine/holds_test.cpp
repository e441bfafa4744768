/*
 * Drives the hold functions, Condition and FailureEpisode against in-memory repositories and
 * checks both what they return and what ends up in the record. FlakyRepository stands between them
 * and the real in-memory store to count commits and make chosen ones fail, which shows that
 * nothing is committed without need and that failures are retried. Race runs the same call on
 * several threads to check that one change is stored. Times are seconds after kT0 passed in by
 * hand, so windows of 30 s and 300 s are tested without waiting.
 */
#include "core/engine/holds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/detections.h"
#include "testing/memory_repository.h"

namespace tavmin::core {
namespace {

using std::chrono::seconds;

const base::Time kT0 = base::Time::Unix(1767603600);  // 2026-01-05T09:00:00Z

// Negative seconds give instants before kT0, used for holds stored before a restart.
base::Time At(int64_t second) { return kT0.Add(seconds(second)); }

// One shared error object, so tests can recognise it with base::Is after it has passed through the
// code under test.
const base::Error& ErrOffline() {
  static const base::Error err = base::New("storage offline");
  return err;
}

// A repository whose next commits fail without running their change, and which counts the
// commits that reached it.
class FlakyRepository final : public Repository {
 public:
  base::Error Commit(const base::Context& ctx, const Change& change) override {
    // Counted before the failure is decided, so failed attempts are included. A count that does
    // not move means the caller never reached Commit.
    ++commits;
    if (failing > 0) {
      --failing;
      return ErrOffline();
    }
    return inner.Commit(ctx, change);
  }
  Capsule Snapshot() const override { return inner.Snapshot(); }

  // Open to the tests so that a record can be prepared directly, without adding to commits or
  // using up a planned failure.
  testing::MemoryRepository inner;
  std::atomic<int> failing{0};
  std::atomic<int> commits{0};
};

// A record without a detection list counts as having none.
size_t Detections(const Capsule& c) { return c.detections ? c.detections->size() : 0; }

// Runs fn on n threads released together.
void Race(int n, const std::function<void()>& fn) {
  std::atomic<bool> go{false};
  // Declared after go, so it is destroyed first. Destroying a std::jthread joins it, so Race
  // returns only when every call of fn has ended, and go and fn outlive the threads that use them.
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      fn();
    });
  }
  // Set after the last thread exists; until then the early ones spin, which makes their calls
  // overlap more often.
  go = true;
}

TEST(Holds, OpenTwiceIsOneHoldAndReleaseOnce) {
  FlakyRepository repo;
  const base::Context ctx;
  // The instant carries a monotonic reading and a one-hour offset, to show that neither is kept in
  // the stored since.
  ASSERT_TRUE(OpenHold(ctx, repo, "enforcement_not_applied", "core.lock", At(0).WithMonotonic(7).In(3600)).ok());
  ASSERT_TRUE(OpenHold(ctx, repo, "enforcement_not_applied", "core.lock", At(5)).ok());
  ASSERT_TRUE(OpenHold(ctx, repo, "enforcement_not_applied", "core.notice", At(6)).ok());
  // Three openings but two commits. The third call has another source, so it is a different hold
  // and needs its own commit.
  EXPECT_EQ(repo.commits, 2);  // the second opening saw the hold in its snapshot

  Capsule stored = repo.Snapshot();
  ASSERT_EQ(stored.holds.size(), 2u);
  EXPECT_EQ(stored.holds[0].source, "core.lock");  // opening order
  EXPECT_TRUE(stored.holds[0].since == At(0));     // the first since, in UTC, no monotonic reading
  EXPECT_EQ(HoldSince(stored, "enforcement_not_applied", "core.lock"), At(0));
  EXPECT_FALSE(HoldSince(stored, "enforcement_not_applied", "core.presence"));
  EXPECT_FALSE(HoldSince(stored, "desktop_helper_off", "core.lock"));  // both halves of the pair count

  ASSERT_TRUE(ReleaseHold(ctx, repo, "enforcement_not_applied", "core.lock").ok());
  ASSERT_TRUE(ReleaseHold(ctx, repo, "enforcement_not_applied", "core.lock").ok());
  // Two commits from opening plus one from the first release.
  EXPECT_EQ(repo.commits, 3);  // releasing what is not there commits nothing
  stored = repo.Snapshot();
  ASSERT_EQ(stored.holds.size(), 1u);
  EXPECT_EQ(stored.holds[0].source, "core.notice");

  ASSERT_TRUE(SetHold(ctx, repo, "website_approval_needed", "macos.website_approval", true, At(9)).ok());
  EXPECT_TRUE(HoldSince(repo.Snapshot(), "website_approval_needed", "macos.website_approval"));
  ASSERT_TRUE(SetHold(ctx, repo, "website_approval_needed", "macos.website_approval", false, At(10)).ok());
  EXPECT_FALSE(HoldSince(repo.Snapshot(), "website_approval_needed", "macos.website_approval"));
}

TEST(Holds, OpeningWithADetection) {
  const base::Context ctx;
  const wire::Detection tamper{.kind = "tamper_detected", .code = "protected_bypass",
                               .observed_at = "2026-01-05T09:00:00Z", .erased = false};

  // A full journal does not stop the hold.
  Capsule full;
  // 128 detections, one second apart, fill the journal, so the next one is refused as not fitting.
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(Detect(full, {.kind = "tamper_detected", .code = "clock_changed",
                              .observed_at = At(i).Format(), .erased = false}).ok());
  }
  testing::MemoryRepository full_repo(full);
  ASSERT_TRUE(OpenHold(ctx, full_repo, "protected_bypass", "macos.account", At(0), tamper).ok());
  EXPECT_TRUE(HoldSince(full_repo.Snapshot(), "protected_bypass", "macos.account"));
  // Still 128: the new detection was dropped and no older one was pushed out to make room for it.
  EXPECT_EQ(Detections(full_repo.Snapshot()), 128u);

  // A detection the contract refuses stores neither it nor the hold.
  testing::MemoryRepository repo;
  wire::Detection bad = tamper;
  // The kind is accepted elsewhere together with "enforcement_not_applied"; it is the pairing with
  // "protected_bypass" that is refused here.
  bad.kind = "enforcement_failed";
  EXPECT_TRUE(OpenHold(ctx, repo, "protected_bypass", "macos.account", At(0), bad));
  EXPECT_TRUE(repo.Snapshot().holds.empty());
  // An error returned from inside the change abandons the whole commit, so the store sees no
  // write.
  EXPECT_EQ(repo.Writes(), 0);

  // An existing hold records no detection.
  ASSERT_TRUE(OpenHold(ctx, repo, "protected_bypass", "macos.account", At(0)).ok());
  // The detection belongs to the opening, so passing one for a hold that is already there succeeds
  // and adds nothing.
  ASSERT_TRUE(OpenHold(ctx, repo, "protected_bypass", "macos.account", At(1), tamper).ok());
  EXPECT_EQ(Detections(repo.Snapshot()), 0u);
}

// Two tasks opening (then releasing) the same hold at once: the check inside the commit keeps
// one hold and one detection, and the release stores once.
TEST(Holds, RacingTasksNeitherDoubleNorLose) {
  const base::Context ctx;
  const wire::Detection tamper{.kind = "tamper_detected", .code = "desktop_helper_off",
                               .observed_at = "2026-01-05T09:00:00Z", .erased = false};
  // Thread timing differs from run to run, so the race is repeated with a fresh repository for
  // each round.
  for (int round = 0; round < 20; ++round) {
    testing::MemoryRepository repo;
    Race(4, [&] { EXPECT_TRUE(OpenHold(ctx, repo, "desktop_helper_off", "macos.desktop_helper", At(0), tamper).ok()); });
    Capsule stored = repo.Snapshot();
    ASSERT_EQ(stored.holds.size(), 1u);
    EXPECT_EQ(Detections(stored), 1u);
    // A task that loses the race may still enter Commit, but its change leaves the record as it
    // was, and that must not count as a write.
    EXPECT_EQ(repo.Writes(), 1);

    Race(4, [&] { EXPECT_TRUE(ReleaseHold(ctx, repo, "desktop_helper_off", "macos.desktop_helper").ok()); });
    EXPECT_TRUE(repo.Snapshot().holds.empty());
    EXPECT_EQ(repo.Writes(), 2);
  }
}

TEST(Condition, KeepsTheHoldInStepWithTheFact) {
  FlakyRepository repo;
  const base::Context ctx;
  Condition helper("desktop_helper_off", "macos.desktop_helper", "tamper_detected");
  EXPECT_FALSE(helper.Listed());

  // Given at an offset of minus five hours. The stored since must be the same instant, and the
  // detection text below must be in UTC.
  ASSERT_TRUE(helper.Observe(ctx, repo, true, At(3).In(-18000)).ok());
  // Stopped by the condition's own memory that the hold is open, so the since of the first call
  // stays and the commit count remains 1.
  ASSERT_TRUE(helper.Observe(ctx, repo, true, At(4)).ok());
  Capsule stored = repo.Snapshot();
  ASSERT_EQ(stored.holds.size(), 1u);
  EXPECT_TRUE(stored.holds[0].since == At(3));
  ASSERT_EQ(Detections(stored), 1u);
  EXPECT_EQ((*stored.detections)[0].kind, "tamper_detected");
  EXPECT_EQ((*stored.detections)[0].code, "desktop_helper_off");
  EXPECT_EQ((*stored.detections)[0].observed_at, "2026-01-05T09:00:03Z");
  EXPECT_EQ(repo.commits, 1);
  EXPECT_TRUE(helper.Listed());

  // A failed release leaves the condition listed; Sync repeats it.
  repo.failing = 1;
  EXPECT_TRUE(base::Is(helper.Observe(ctx, repo, false, At(5)), ErrOffline()));
  // The fact is already false, but the hold could not be removed, so it must go on being reported.
  EXPECT_TRUE(helper.Listed());
  EXPECT_EQ(repo.Snapshot().holds.size(), 1u);
  ASSERT_TRUE(helper.Sync(ctx, repo, At(6)).ok());
  EXPECT_FALSE(helper.Listed());
  EXPECT_TRUE(repo.Snapshot().holds.empty());
  EXPECT_EQ(Detections(repo.Snapshot()), 1u);  // releasing records nothing

  // A failed opening stays unheld but listed (observed); Sync opens it later.
  Condition filter("enforcement_not_applied", "macos.filter", "enforcement_failed");
  repo.failing = 1;
  EXPECT_TRUE(filter.Observe(ctx, repo, true, At(7)));
  EXPECT_TRUE(filter.Listed());
  EXPECT_TRUE(HoldSince(repo.Snapshot(), "enforcement_not_applied", "macos.filter") == std::nullopt);
  ASSERT_TRUE(filter.Sync(ctx, repo, At(8)).ok());
  // The since is the instant of the retry that succeeded, At(8), not At(7) when the fact was first
  // seen.
  EXPECT_EQ(HoldSince(repo.Snapshot(), "enforcement_not_applied", "macos.filter"), At(8));
  EXPECT_EQ(repo.Snapshot().detections->back().kind, "enforcement_failed");

  // Without a kind, no detection.
  Condition quiet("sign_out_needed", "test.quiet");
  ASSERT_TRUE(quiet.Observe(ctx, repo, true, At(9)).ok());
  // One from helper and one from filter; quiet opened its hold without adding a third.
  EXPECT_EQ(Detections(repo.Snapshot()), 2u);
}

TEST(Condition, SeededFromTheStoredHold) {
  const base::Context ctx;
  Capsule initial;
  initial.holds.push_back({.code = "protected_bypass", .source = "macos.account", .since = At(-100)});
  FlakyRepository repo;
  // Written through inner, so repo.commits is still 0 when the seeded condition is tested.
  ASSERT_TRUE(repo.inner.Commit(ctx, [&](Capsule& c) { c.holds = initial.holds; return base::Error(); }).ok());

  Condition account("protected_bypass", "macos.account", "tamper_detected");
  // Without this step the condition would start as not held, and a false fact at At(1) would leave
  // the stored hold behind.
  EXPECT_EQ(account.Seed(repo.Snapshot()), At(-100));
  EXPECT_TRUE(account.Listed());
  ASSERT_TRUE(account.Observe(ctx, repo, true, At(0)).ok());
  EXPECT_EQ(repo.commits, 0);  // already held: no new hold, no detection
  ASSERT_TRUE(account.Observe(ctx, repo, false, At(1)).ok());
  EXPECT_TRUE(repo.Snapshot().holds.empty());

  Condition other("protected_bypass", "macos.other");
  // The code matches the stored hold but the source does not, so there is nothing to start from.
  EXPECT_FALSE(other.Seed(initial));
  EXPECT_FALSE(other.Listed());
}

TEST(Condition, RacingObserversOpenOnce) {
  const base::Context ctx;
  for (int round = 0; round < 20; ++round) {
    testing::MemoryRepository repo;
    Condition helper("desktop_helper_off", "macos.desktop_helper", "tamper_detected");
    // Condition keeps its lock across the commit, so the later threads wait and then find the hold
    // already open.
    Race(4, [&] { EXPECT_TRUE(helper.Observe(ctx, repo, true, At(round)).ok()); });
    EXPECT_EQ(repo.Snapshot().holds.size(), 1u);
    EXPECT_EQ(Detections(repo.Snapshot()), 1u);
    EXPECT_EQ(repo.Writes(), 1);
  }
}

TEST(FailureEpisode, DebouncesFailingChecks) {
  enum Op { kFail, kSucceed };
  struct Step {
    Op op;
    int64_t at;
  };
  struct Probe {
    int64_t at;
    bool held;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Probe> probes;  // checked after the steps, in order
  };
  // The rows sit on the edges of both rules. With starts at 0 s and 120 s the check is held up to
  // 299 s; at 300 s the older start drops out and one is left. Starts exactly 300 s apart are
  // already too far apart to count as flapping. The first row shows that 29 s of failure followed
  // by a success leaves a single start, which never holds by itself.
  const Case cases[] = {
      {"failing 29 s then succeeding", {{kFail, 0}, {kFail, 29}, {kSucceed, 29}}, {{29, false}, {200, false}}},
      {"failing 30 s", {{kFail, 0}, {kFail, 10}}, {{29, false}, {30, true}}},
      {"a single short failure", {{kFail, 0}, {kSucceed, 1}}, {{1, false}, {31, false}}},
      {"two failures of 1 s within five minutes",
       {{kFail, 0}, {kSucceed, 1}, {kFail, 120}, {kSucceed, 121}},
       {{121, true}, {299, true}, {300, false}}},
      {"two failures more than five minutes apart",
       {{kFail, 0}, {kSucceed, 1}, {kFail, 300}, {kSucceed, 301}},
       {{301, false}}},
      {"repeated failures are one run", {{kFail, 0}, {kFail, 5}, {kFail, 6}, {kSucceed, 7}}, {{7, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureEpisode episode;
    EXPECT_FALSE(episode.Held(At(0)));
    for (const Step& s : c.steps) {
      if (s.op == kFail) {
        episode.Fail(At(s.at));
      } else {
        episode.Succeed(At(s.at));
      }
    }
    // Held drops old starts for good, so the probes of a row must be listed in rising time order;
    // asking about an earlier moment afterwards could give a different answer.
    for (const Probe& p : c.probes) EXPECT_EQ(episode.Held(At(p.at)), p.held) << "at " << p.at;
  }
}

TEST(FailureEpisode, SeededEpisodes) {
  // Opened a day ago: held until the first success, quiet right after it.
  FailureEpisode old;
  // The seeded starts are far older than 300 s and are dropped at once, so just the running
  // failure holds the episode and one success ends it.
  old.Seed(At(-86400));
  EXPECT_TRUE(old.Held(At(0)));
  old.Succeed(At(1));
  EXPECT_FALSE(old.Held(At(1)));

  // Opened 100 s ago: still held for 200 s after a success.
  FailureEpisode recent;
  recent.Seed(At(-100));
  EXPECT_TRUE(recent.Held(At(0)));
  recent.Succeed(At(0));
  // After the success the two starts at -100 s still hold it. At 199 s they are 299 s old, at 200
  // s they are 300 s old and dropped.
  EXPECT_TRUE(recent.Held(At(199)));
  EXPECT_FALSE(recent.Held(At(200)));
}

TEST(FailureEpisode, PersistFollowsHeldAndRetries) {
  const base::Context ctx;
  FlakyRepository repo;
  const char* code = "enforcement_not_applied";
  const char* source = "macos.audit";
  FailureEpisode episode;

  episode.Fail(At(0));
  FailureEpisode::PersistResult r = episode.Persist(ctx, repo, code, source, At(10));
  EXPECT_FALSE(r.held);
  EXPECT_TRUE(r.err.ok());
  // Ten seconds of failure is not held and nothing is stored, so the two agree and no commit is
  // tried.
  EXPECT_EQ(repo.commits, 0);

  // Held, but the commit fails: reported held, and the next call tries again.
  repo.failing = 1;
  r = episode.Persist(ctx, repo, code, source, At(30));
  EXPECT_TRUE(r.held);
  EXPECT_TRUE(base::Is(r.err, ErrOffline()));
  EXPECT_FALSE(HoldSince(repo.Snapshot(), code, source));
  r = episode.Persist(ctx, repo, code, source, At(31));
  EXPECT_TRUE(r.held);
  EXPECT_TRUE(r.err.ok());
  // The failed attempt at 30 s left no trace; the hold dates from the commit that went through.
  EXPECT_EQ(HoldSince(repo.Snapshot(), code, source), At(31));
  const int commits = repo.commits;
  EXPECT_TRUE(episode.Persist(ctx, repo, code, source, At(32)).held);
  EXPECT_EQ(repo.commits, commits);  // in step: nothing to commit

  // Recovered, but the release fails: still reported held because the hold is stored.
  episode.Succeed(At(40));
  repo.failing = 1;
  r = episode.Persist(ctx, repo, code, source, At(40));
  EXPECT_TRUE(r.held);
  EXPECT_TRUE(r.err);
  // The failed release left the episode believing the hold is stored, which is why this call tries
  // again.
  r = episode.Persist(ctx, repo, code, source, At(41));
  EXPECT_FALSE(r.held);
  EXPECT_TRUE(r.err.ok());
  EXPECT_FALSE(HoldSince(repo.Snapshot(), code, source));
}

TEST(FailureEpisode, ConcurrentOwnersPersistOnce) {
  const base::Context ctx;
  for (int round = 0; round < 20; ++round) {
    testing::MemoryRepository repo;
    FailureEpisode episode;
    episode.Fail(At(0));
    Race(4, [&] {
      // The run began at 0 s, so this failure adds no start. The episode is held because it has
      // been failing for exactly 30 s.
      episode.Fail(At(30));
      EXPECT_TRUE(episode.Persist(ctx, repo, "enforcement_not_applied", "macos.session", At(30)).held);
    });
    EXPECT_EQ(repo.Snapshot().holds.size(), 1u);
    // Persist lets one caller through at a time; the first stores the hold and the other three
    // find it in step.
    EXPECT_EQ(repo.Writes(), 1);
    episode.Succeed(At(31));
    Race(4, [&] {
      EXPECT_FALSE(episode.Persist(ctx, repo, "enforcement_not_applied", "macos.session", At(31)).held);
    });
    EXPECT_TRUE(repo.Snapshot().holds.empty());
    // One write to open and one to release, although four threads asked for each.
    EXPECT_EQ(repo.Writes(), 2);
  }
}

}  // namespace
}  // namespace tavmin::core
