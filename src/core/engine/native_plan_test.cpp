/*
 * Checks one reconcile step, and the rules it records by, against an in-memory repository and a
 * scripted platform. A test fills a Capsule, runs a step through Reconcile and compares the
 * result, the Summary line, the number of Apply calls and the reported failures. Racing places a
 * foreign commit ahead of a chosen commit of the step and so plays the controller task. The later
 * tests call the record functions directly on a Capsule, with table rows on either side of the
 * limits.
 */
#include "core/engine/native_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "failure/failure.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"

namespace tavmin::core {
namespace {

using std::chrono::seconds;
using testing::FakePlatform;
using testing::MemoryRepository;

const base::Time kNow = base::Time::Unix(1767603600);
// Marks a plan that a test put into the record, to tell it from one whose id came from NewID.
const std::string kPlanID = "01890a5d-ac96-7fff-8000-0000000000ff";

// The daily budget lists keep their defaults. The verified case of LocalEnforcementCode expects a
// state built here to pass HasUsablePolicy, so it relies on seven entries in both.
wire::DesiredState Desired(wire::Counter revision) {
  const std::string id = "01890a5d-ac96-7001-8000-000000000001";
  wire::DesiredState d;
  d.state_id = id;
  d.revision = revision;
  d.account = {id, id, id, 1};
  d.timezone = "UTC";
  return d;
}

NativePlan Plan(wire::Counter revision) {
  NativePlan plan{.id = kPlanID, .desired = Desired(revision), .phase = "applying"};
  if (revision == 0) plan.desired = wire::DesiredState{};  // as read back when unreadable
  return plan;
}

// The record's plan-related state in one line, so that a table can say what a step left behind.
std::string Summary(const Capsule& c) {
  auto rev = [](const Shared<NativePlan>& p) { return p ? std::to_string(p->desired.revision) : "-"; };
  // "other" is a stamp that this step neither cleared nor set, such as the one a second before
  // kNow in the verified cases.
  std::string at = c.native_verified_at.IsZero() ? "zero" : c.native_verified_at.Equal(kNow) ? "now" : "other";
  return "plan=" + rev(c.native_plan) + " verified=" + rev(c.verified_plan) + " at=" + at +
         " code=" + c.enforcement_code.value_or("-") + " applied=" + std::to_string(c.applied_revision) +
         " failed=" + std::to_string(c.failed_revision) + "/" + c.failure_code.value_or("-");
}

struct Step {
  base::Error result;
  std::vector<std::string> reported;  // localNativeFailureCode of each reported failure ("" for none)
};

// Runs one tick. The same fake serves as enforcement and, through a lambda, as verifier, so one
// script controls Settle, Apply and Verify.
Step Reconcile(Repository& repo, FakePlatform& platform, const base::Context& ctx = base::Context(),
               const base::Time& now = kNow) {
  Step step;
  PlanVerifier verify = [&](const base::Context& c, const NativePlan& plan) { return platform.Verify(c, plan); };
  FailureReporter report = [&](const base::Error& err) {
    // An empty error gives "none", while a failure without a mapped code gives "error:" with
    // nothing after it; otherwise the two would look alike.
    step.reported.push_back(err ? "error:" + localNativeFailureCode(err) : "none");
  };
  step.result = reconcileAt(ctx, repo, platform, now, verify, report);
  return step;
}

TEST(ReconcileAt, PlanPhasesAndFailures) {
  // start edits a default Capsule and script changes the fake before the step. An empty result
  // means success, since the message of an empty error is compared.
  struct Case {
    const char* name;
    std::function<void(Capsule&)> start;
    std::function<void(FakePlatform&)> script;
    const char* result;
    const char* after;
    int applies;
    std::vector<std::string> reported;
  };
  const auto desired = [](wire::Counter r) { return [r](Capsule& c) { c.desired_state = Desired(r); }; };
  const auto stored = [](wire::Counter plan, std::optional<wire::Counter> want) {
    // Two revisions make a plan current, as with 3 and 3, or outdated, as with 2 and 3; plan 0
    // gives an unreadable one.
    return [=](Capsule& c) {
      c.native_plan = Plan(plan);
      if (want) c.desired_state = Desired(*want);
    };
  };
  const auto verified = [](wire::Counter r) {
    return [r](Capsule& c) {
      c.desired_state = Desired(r);
      c.verified_plan = Plan(r);
      // Without this the step would not take the verified plan as applied and would make a new
      // one, so the rows that expect no Apply would fail.
      c.applied_revision = r;
      // One second old, so a step that leaves the stamp alone shows as "other" and a new
      // verification as "now".
      c.native_verified_at = kNow.Add(-seconds(1));
    };
  };
  const auto fine = [](FakePlatform&) {};
  const base::Error identity_changed = failure::AccessFailed("identity_changed");
  const Case cases[] = {
      {"nothing desired", [](Capsule&) {}, fine, "", "plan=- verified=- at=zero code=- applied=0 failed=0/-", 0, {}},
      {"new plan applied and verified", desired(3), fine, "",
       "plan=- verified=3 at=now code=- applied=3 failed=0/-", 1, {}},
      {"apply fails and names its cause", desired(3),
       [&](FakePlatform& p) { p.OnApply([&](auto&, auto&) { return identity_changed; }); },
       "native_operation_pending",
       "plan=3 verified=- at=zero code=native_operation_pending applied=0 failed=3/native_operation_pending", 1,
       {"error:identity_mismatch"}},
      {"apply unsupported", desired(3), [](FakePlatform& p) { p.SetNativeError(ErrUnsupportedNative()); }, "",
       "plan=- verified=- at=zero code=unsupported_capability applied=0 failed=3/unsupported_capability", 1,
       {"error:"}},
      {"verify of a new plan fails", desired(3),
       [](FakePlatform& p) { p.OnVerify([](auto&, auto&) { return failure::AccessFailed("native_reentry_not_denied"); }); },
       "native_denial_unverified",
       "plan=3 verified=- at=zero code=native_denial_unverified applied=0 failed=3/native_denial_unverified", 1, {}},
      {"verify of a new plan unsupported", desired(3),
       [](FakePlatform& p) { p.OnVerify([](auto&, auto&) { return ErrUnsupportedNative(); }); }, "",
       "plan=- verified=- at=zero code=unsupported_capability applied=0 failed=3/unsupported_capability", 1, {}},
      {"stored plan not yet settled", stored(3, 3),
       [](FakePlatform& p) { p.OnSettle([](auto&, auto&) -> base::Result<bool> { return false; }); },
       "native_operation_pending",
       "plan=3 verified=- at=zero code=native_operation_pending applied=0 failed=3/native_operation_pending", 0,
       {"none"}},
      {"settle fails and names its cause", stored(3, 3),
       [](FakePlatform& p) {
         p.OnSettle([](auto&, auto&) -> base::Result<bool> {
           // The code sits below an outer error, so the row also checks that the cause is found
           // through the chain.
           return base::Wrap(base::New("settle"), failure::AccessFailed("native_hold_other_account"));
         });
       },
       "native_operation_pending",
       "plan=3 verified=- at=zero code=native_operation_pending applied=0 failed=3/native_operation_pending", 0,
       {"error:native_ownership_conflict"}},
      {"stored plan settled and verified, never applied again", stored(3, 3), fine, "",
       "plan=- verified=3 at=now code=- applied=3 failed=0/-", 0, {}},
      {"stored plan settled but not verified", stored(3, 3),
       [](FakePlatform& p) { p.OnVerify([](auto&, auto&) { return base::New("still allowed"); }); },
       "native_denial_unverified",
       "plan=3 verified=- at=zero code=native_denial_unverified applied=0 failed=3/native_denial_unverified", 0, {}},
      {"older plan settled: cleared, then the current revision in the same step", stored(2, 3), fine, "",
       "plan=- verified=3 at=now code=- applied=3 failed=0/-", 1, {}},
      {"older plan unsettled: the waiting revision is out of date",
       [](Capsule& c) {
         // The three revisions differ. The commit for 7 makes it the failed revision; the report
         // for 5 is then newer than applied 4 but older than failed 7, so just the enforcement
         // code changes.
         c.native_plan = Plan(5);
         c.desired_state = Desired(7);
         c.applied_revision = 4;
       },
       [](FakePlatform& p) { p.OnSettle([](auto&, auto&) -> base::Result<bool> { return false; }); },
       "native_operation_pending",
       "plan=5 verified=- at=zero code=native_operation_pending applied=4 failed=7/rules_out_of_date", 0, {"none"}},
      {"unreadable plan without desired state: cleared with the verified plan",
       [](Capsule& c) {
         // With no desired state to take over, the revision stays 0 and the step ends in the
         // commit that clears both plans and the stamp; nothing is verified.
         c.native_plan = Plan(0);
         c.verified_plan = Plan(2);
         c.native_verified_at = kNow;
       },
       fine, "", "plan=- verified=- at=zero code=- applied=0 failed=0/-", 0, {}},
      {"unreadable plan stands for the desired state", stored(0, 3), fine, "",
       "plan=- verified=3 at=now code=- applied=3 failed=0/-", 0, {}},
      {"verified plan re-verified", verified(3), fine, "", "plan=- verified=3 at=now code=- applied=3 failed=0/-", 0,
       {}},
      {"verified plan no longer holds", verified(3),
       [](FakePlatform& p) { p.OnVerify([](auto&, auto&) { return ErrUnsupportedNative(); }); }, "",
       "plan=- verified=3 at=zero code=native_denial_unverified applied=3 failed=0/-", 0, {}},
      {"verified plan of an older revision: a new plan",
       [](Capsule& c) {
         // Applied 3 is below desired 4, so the older verified plan is not checked again and one
         // Apply follows.
         c.desired_state = Desired(4);
         c.verified_plan = Plan(3);
         c.applied_revision = 3;
       },
       fine, "", "plan=- verified=4 at=now code=- applied=4 failed=0/-", 1, {}},
      {"a later success clears an earlier failure",
       [](Capsule& c) {
         c.desired_state = Desired(3);
         // After the success the failed revision still reads 3 but without a code, because
         // RecordOutcome resets just the code. The enforcement code goes with the new
         // verification.
         c.failed_revision = 3;
         c.failure_code = "native_operation_pending";
         c.enforcement_code = "native_operation_pending";
       },
       fine, "", "plan=- verified=3 at=now code=- applied=3 failed=3/-", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule start;
    c.start(start);
    MemoryRepository repo(start);
    FakePlatform platform;
    c.script(platform);
    const Step step = Reconcile(repo, platform);
    EXPECT_EQ(step.result.Message(), c.result);
    EXPECT_EQ(Summary(repo.Snapshot()), c.after);
    EXPECT_EQ(platform.Calls("Apply"), c.applies);
    EXPECT_EQ(step.reported, c.reported);
  }
}

TEST(ReconcileAt, ResultsAreMatchableCodes) {
  MemoryRepository repo([] {
    Capsule c;
    c.desired_state = Desired(3);
    return c;
  }());
  FakePlatform platform;
  // Neither the unsupported error nor a stop, so this takes the path that keeps the plan and
  // answers with the pending code.
  platform.OnApply([](auto&, auto&) { return base::New("helper died"); });
  const Step step = Reconcile(repo, platform);
  EXPECT_TRUE(failure::Is(step.result, failure::Code("native_operation_pending")));
  EXPECT_EQ(step.reported, (std::vector<std::string>{"error:"}));  // a plain error names no cause
}

TEST(ReconcileAt, ApplyFailingWhileStoppingRecordsNothing) {
  Capsule start;
  start.desired_state = Desired(3);
  MemoryRepository repo(start);
  FakePlatform platform;
  auto cancelable = base::WithCancel(base::Context());
  const base::CancelFunc& cancel = cancelable.second;
  // Cancelling inside Apply places the stop after the plan's commit and before an outcome is
  // recorded, the gap this test is about.
  platform.OnApply([&cancel](const base::Context& c, auto&) {
    cancel();
    return c.Err();
  });
  const Step step = Reconcile(repo, platform, cancelable.first);
  EXPECT_TRUE(base::Is(step.result, base::Canceled()));
  // The plan was committed before Apply and stays for the next start to settle.
  EXPECT_EQ(Summary(repo.Snapshot()), "plan=3 verified=- at=zero code=- applied=0 failed=0/-");
}

TEST(ReconcileAt, UntrustedClockStoresZeroInstant) {
  Capsule start;
  start.desired_state = Desired(3);
  MemoryRepository repo(start);
  FakePlatform platform;
  // Enforcement does not depend on the clock: the plan is applied and counted as applied, and what
  // is missing is the stamp.
  ASSERT_TRUE(Reconcile(repo, platform, base::Context(), base::Time()).result.ok());
  const Capsule after = repo.Snapshot();
  EXPECT_EQ(Summary(after), "plan=- verified=3 at=zero code=- applied=3 failed=0/-");
  // A trusted instant later does not help, as a zero stamp counts as stale; with no plan stored
  // the code is the unverified one.
  EXPECT_EQ(NativeVerificationCode(after, kNow), "native_denial_unverified");
  EXPECT_EQ(NativeVerificationCode(after, base::Time()), "clock_uncertain");
}

TEST(ReconcileAt, UnsupportedPlatformIsRetriedEveryTick) {
  Capsule start;
  start.desired_state = Desired(3);
  MemoryRepository repo(start);
  FakePlatform platform;
  platform.SetNativeError(ErrUnsupportedNative());
  // The record is carried from tick to tick. Each time the plan is cleared and the applied
  // revision stays 0, so the next tick stores a new plan.
  for (int tick = 1; tick <= 3; ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_TRUE(Reconcile(repo, platform).result.ok());
    EXPECT_EQ(platform.Calls("Apply"), tick);
    // The repeated failure is of the failed revision itself, which RecordOutcome accepts, so the
    // line does not change from tick to tick.
    EXPECT_EQ(Summary(repo.Snapshot()),
              "plan=- verified=- at=zero code=unsupported_capability applied=0 failed=3/unsupported_capability");
  }
}

// A repository that lets another task commit just before one of this step's commits.
class Racing final : public Repository {
 public:
  explicit Racing(MemoryRepository& inner) : inner_(inner) {}
  // change is committed, as another task would, right before the commit numbered n (from 1).
  void Before(int n, Change change) {
    at_ = n;
    race_ = std::move(change);
  }
  base::Error Commit(const base::Context& ctx, const Change& change) override {
    // Counted before the comparison, so the first commit is number 1 and the initial at_ of 0
    // matches none.
    if (++commits_ == at_) {
      // Goes straight to the inner repository and so is not counted. It has to succeed, or the
      // test would run without its race.
      EXPECT_TRUE(inner_.Commit(ctx, race_).ok());
    }
    // After a race the step's change meets a record that already holds the foreign change, while
    // the step's snapshot is older.
    return inner_.Commit(ctx, change);
  }
  Capsule Snapshot() const override { return inner_.Snapshot(); }

 private:
  MemoryRepository& inner_;
  int commits_ = 0;
  int at_ = 0;
  Change race_;
};

Change Accept(wire::Counter revision) {
  return [revision](Capsule& c) {
    c.desired_state = Desired(revision);
    return base::Error();
  };
}

TEST(ReconcileAt, NewDesiredStateMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> start;
    int before_commit;  // the new desired state lands before this commit of the step
    const char* result;
    const char* after;
    int applies;
  };
  const Case cases[] = {
      // The plan was made from revision 3; revision 4 is stored before the plan is, so the plan
      // for 3 is applied and verified, but its verification records nothing.
      {"between plan and commit", [](Capsule& c) { c.desired_state = Desired(3); }, 1, "",
       "plan=- verified=- at=zero code=- applied=0 failed=0/-", 1},
      // Revision 4 lands while the new plan for 3 is applied and verified.
      {"between the plan's commit and its verification", [](Capsule& c) { c.desired_state = Desired(3); }, 2, "",
       "plan=- verified=- at=zero code=- applied=0 failed=0/-", 1},
      {"while a stored plan is verified",
       [](Capsule& c) {
         // Plan and desired state agree in the snapshot, so the step's first commit is the one
         // that records the verification.
         c.desired_state = Desired(3);
         c.native_plan = Plan(3);
       },
       1, "", "plan=- verified=- at=zero code=- applied=0 failed=0/-", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule start;
    c.start(start);
    MemoryRepository inner(start);
    Racing repo(inner);
    // In the three rows revision 4 is in place when the verification of 3 is recorded, so the plan
    // is cleared and applied stays 0.
    repo.Before(c.before_commit, Accept(4));
    FakePlatform platform;
    const Step step = Reconcile(repo, platform);
    EXPECT_EQ(step.result.Message(), c.result);
    EXPECT_EQ(Summary(inner.Snapshot()), c.after);
    // Checked before the second tick, which uses the same fake and adds an Apply of its own.
    EXPECT_EQ(platform.Calls("Apply"), c.applies);

    // The next tick enforces the new revision.
    ASSERT_TRUE(Reconcile(inner, platform).result.ok());
    // This tick ran on the inner repository, free of the race, and found no plan left in its way.
    EXPECT_EQ(Summary(inner.Snapshot()), "plan=- verified=4 at=now code=- applied=4 failed=0/-");
    ASSERT_TRUE(platform.LastApplied());
    EXPECT_EQ(platform.LastApplied()->desired.revision, 4);
  }
}

TEST(ReconcileAt, PlanStoredMeanwhileIsNotReplaced) {
  Capsule start;
  start.desired_state = Desired(3);
  MemoryRepository inner(start);
  Racing repo(inner);
  // The snapshot showed no plan, so the step is already set on making one when this lands just
  // before its first commit.
  repo.Before(1, [](Capsule& c) {
    c.native_plan = Plan(3);
    return base::Error();
  });
  FakePlatform platform;
  const Step step = Reconcile(repo, platform);
  EXPECT_TRUE(base::Is(step.result, ErrNativeOperationPending()));
  EXPECT_EQ(platform.Calls("Apply"), 0);
  ASSERT_TRUE(inner.Snapshot().native_plan);
  // Both plans are for revision 3, so the id is what tells the kept one from a replacement.
  EXPECT_EQ(inner.Snapshot().native_plan->id, kPlanID);
}

TEST(ReconcileAt, CommitFailureIsReturned) {
  Capsule start;
  start.desired_state = Desired(3);
  MemoryRepository repo(start);
  const base::Error disk_full = base::New("disk full");
  // The first write is the commit that stores the plan. Apply must not follow its failure, as a
  // restart would then find no trace of what was applied.
  repo.FailNextWrite(disk_full);
  FakePlatform platform;
  const Step step = Reconcile(repo, platform);
  EXPECT_TRUE(base::Is(step.result, disk_full));
  EXPECT_EQ(platform.Calls("Apply"), 0);
}

TEST(RecordOutcome, RevisionRules) {
  struct Case {
    const char* name;
    // These two and code are the record before the call, revision and outcome are the arguments,
    // and an outcome without a value means success.
    wire::Counter applied, failed;
    std::optional<std::string> code;
    wire::Counter revision;
    std::optional<std::string> outcome;
    wire::Counter want_applied, want_failed;
    std::optional<std::string> want_code;
  };
  const Case cases[] = {
      {"success advances", 2, 0, std::nullopt, 3, std::nullopt, 3, 0, std::nullopt},
      {"success never goes back", 5, 0, std::nullopt, 3, std::nullopt, 5, 0, std::nullopt},
      {"success at the failed revision forgets the failure", 2, 3, "native_operation_pending", 3, std::nullopt, 3, 3,
       std::nullopt},
      {"success below a newer failure keeps it", 2, 4, "rules_out_of_date", 3, std::nullopt, 3, 4, "rules_out_of_date"},
      {"failure of a newer revision", 2, 0, std::nullopt, 3, "native_operation_pending", 2, 3,
       "native_operation_pending"},
      {"failure of the same failed revision replaces the code", 2, 3, "native_operation_pending", 3,
       "native_denial_unverified", 2, 3, "native_denial_unverified"},
      {"failure of an applied revision is ignored", 3, 0, std::nullopt, 3, "native_denial_unverified", 3, 0,
       std::nullopt},
      {"failure older than the failed revision is ignored", 4, 7, "rules_out_of_date", 5, "native_operation_pending", 4,
       7, "rules_out_of_date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule capsule;
    capsule.applied_revision = c.applied;
    capsule.failed_revision = c.failed;
    capsule.failure_code = c.code;
    RecordOutcome(capsule, c.revision, c.outcome);
    EXPECT_EQ(capsule.applied_revision, c.want_applied);
    EXPECT_EQ(capsule.failed_revision, c.want_failed);
    EXPECT_EQ(capsule.failure_code, c.want_code);
  }
}

TEST(NativeVerificationCode, OrderAndFreshness) {
  // The smallest step past a limit: an age of 10 s passes and 10 s plus this fails, and a stamp
  // this far ahead of kNow fails as well.
  const nanoseconds ns(1);
  struct Case {
    const char* name;
    std::function<void(Capsule&)> edit;
    base::Time at;
    std::optional<std::string> want;
  };
  const auto verifiedAt = [](base::Time t) { return [t](Capsule& c) { c.native_verified_at = t; }; };
  const Case cases[] = {
      {"fresh", verifiedAt(kNow.Add(-seconds(3))), kNow, std::nullopt},
      {"exactly 10 s old", verifiedAt(kNow.Add(-seconds(10))), kNow, std::nullopt},
      {"10 s and 1 ns old", verifiedAt(kNow.Add(-seconds(10) - ns)), kNow, "native_denial_unverified"},
      {"in the future", verifiedAt(kNow.Add(ns)), kNow, "native_denial_unverified"},
      {"never verified", [](Capsule&) {}, kNow, "native_denial_unverified"},
      {"never verified with a plan stored", [](Capsule& c) { c.native_plan = Plan(3); }, kNow,
       "native_operation_pending"},
      {"stale with a plan stored",
       [](Capsule& c) {
         // Past the limit by a second. The same age without a plan would give
         // native_denial_unverified, so the row shows that the stored plan picks the code.
         c.native_verified_at = kNow.Add(-seconds(11));
         c.native_plan = Plan(3);
       },
       kNow, "native_operation_pending"},
      {"untrusted clock", verifiedAt(kNow), base::Time(), "clock_uncertain"},
      {"enforcement code first, even untrusted",
       [](Capsule& c) {
         // The zero instant by itself would give clock_uncertain, so the row proves that the
         // recorded code is looked at first.
         c.native_verified_at = kNow;
         c.enforcement_code = "unsupported_capability";
       },
       base::Time(), "unsupported_capability"},
      {"a recovery the controller settles does not unverify",
       [](Capsule& c) {
         // Differs from the identity_mismatch row below in the recovery code alone, so the pair
         // shows that RequiresSyncRecovery decides whether a fresh stamp counts.
         c.native_verified_at = kNow;
         c.recovery_code = "controller_recovery_required";
       },
       kNow, std::nullopt},
      {"a local recovery unverifies",
       [](Capsule& c) {
         c.native_verified_at = kNow;
         c.recovery_code = "identity_mismatch";
       },
       kNow, "native_denial_unverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule capsule;
    c.edit(capsule);
    EXPECT_EQ(NativeVerificationCode(capsule, c.at), c.want);
  }
}

// The default codes are empty and mean no finding. A default LocalEvidence, as in the last row of
// the table below, has an untrusted instant as well.
LocalEvidence Evidence(base::Time trusted_now, std::string identity_code = "", std::string native_code = "") {
  LocalEvidence evidence;
  evidence.trusted_now = trusted_now;
  evidence.identity_code = std::move(identity_code);
  evidence.native_code = std::move(native_code);
  return evidence;
}

TEST(LocalEnforcementCode, FirstThatApplies) {
  // Gives an empty code with trusted evidence, so a row that starts from it and adds a reason
  // shows the effect of that reason.
  const auto enrolled = [](Capsule& c) {
    c.enrollment.enrollment_id = "01890a5d-ac96-7001-8000-0000000000e1";
    c.desired_state = Desired(3);
    c.native_verified_at = kNow;
  };
  struct Case {
    const char* name;
    std::function<void(Capsule&)> edit;
    LocalEvidence evidence;
    const char* want;
  };
  const LocalEvidence trusted = Evidence(kNow);
  const Case cases[] = {
      {"verified", enrolled, trusted, ""},
      {"recovery first",
       [&](Capsule& c) {
         enrolled(c);
         // This code also makes HasUsablePolicy false. Checking recovery first keeps the specific
         // reason from showing as policy_unavailable, and the identity and native codes in the
         // evidence lose to it as well.
         c.recovery_code = "agent_state_regression";
       },
       Evidence(kNow, "identity_lookup_failed", "permission_required"),
       "agent_state_regression"},
      {"a protected account explains an identity mismatch",
       [&](Capsule& c) {
         enrolled(c);
         c.recovery_code = "identity_mismatch";
       },
       Evidence(kNow, "protected_account"), "protected_account"},
      {"identity mismatch otherwise stands",
       [&](Capsule& c) {
         enrolled(c);
         c.recovery_code = "identity_mismatch";
       },
       Evidence(kNow, "identity_lookup_failed"), "identity_mismatch"},
      {"identity before policy",
       [](Capsule& c) { c.enrollment.enrollment_id = "01890a5d-ac96-7001-8000-0000000000e1"; },
       Evidence(kNow, "identity_unavailable"), "identity_unavailable"},
      {"enrolled without a desired state",
       [](Capsule& c) { c.enrollment.enrollment_id = "01890a5d-ac96-7001-8000-0000000000e1"; },
       Evidence(kNow, "", "permission_required"), "policy_unavailable"},
      {"enrolled with a short budget list",
       [&](Capsule& c) {
         enrolled(c);
         // One list with 6 entries is enough to fail, though the other is still complete.
         c.desired_state.edit().account_limits.daily_ms.resize(6);
       },
       trusted, "policy_unavailable"},
      {"not enrolled needs no policy", [](Capsule& c) { c.native_verified_at = kNow; }, trusted, ""},
      {"native code before verification",
       [&](Capsule& c) {
         enrolled(c);
         // Two reasons at once: the evidence's native code is returned before the recorded
         // enforcement code is reached.
         c.enforcement_code = "native_denial_unverified";
       },
       Evidence(kNow, "", "native_session_still_present"),
       "native_session_still_present"},
      {"verification last", enrolled, LocalEvidence{}, "clock_uncertain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule capsule;
    c.edit(capsule);
    EXPECT_EQ(LocalEnforcementCode(capsule, c.evidence), c.want);
  }
}

TEST(LocalNativeFailureCode, Mapping) {
  struct Case {
    base::Error err;
    const char* want;
  };
  // The last two rows put the native code behind an outer error or second in a joined list, and it
  // is expected to be found in both.
  const Case cases[] = {
      {base::Error(), ""},
      {base::New("identity_changed"), ""},  // a plain error carries no native code
      {failure::AccessFailed("identity_changed"), "identity_mismatch"},
      {failure::AccessFailed("logon_hours_conflict"), "native_ownership_conflict"},
      {failure::AccessFailed("ledger_account_mismatch"), "native_ownership_conflict"},
      {failure::AccessFailed("native_hold_other_account"), "native_ownership_conflict"},
      {failure::AccessFailed("native_root_required"), "permission_required"},
      {failure::AccessFailed("protected_account"), "protected_account"},
      {failure::AccessFailed("native_session_processes_unended"), "native_session_processes_unended"},
      {failure::AccessFailed("native_release_unverified"), "native_release_unverified"},
      {failure::AccessFailed("helper_exploded"), ""},
      {base::Wrap(failure::Code("native_operation_pending"), failure::AccessFailed("native_root_required")),
       "permission_required"},
      {base::Join({base::New("first"), failure::AccessFailed("logon_hours_write_failed")}),
       "logon_hours_write_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(localNativeFailureCode(c.err), c.want);
  }
}

}  // namespace
}  // namespace tavmin::core
