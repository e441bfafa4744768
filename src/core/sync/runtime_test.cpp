/*
 * Drives one Runtime against a fake platform, a fake clock and an in-memory repository, and checks
 * what a step samples, decides, stores and hands to the platform. Most tests script the platform's
 * callbacks, move the clock with Step, Must or Tick, and then compare call counts, the repository
 * snapshot and the returned decision. They go from single steps through the identity facts and the
 * screen lock to the engine loop, which runs beside the test and has to be joined before its final
 * state is read. Step hands back its error and its decision together, because some failures end a
 * step early and others leave the decision valid.
 */
#include "core/sync/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/detections.h"
#include "core/engine/holds.h"
#include "core/engine/subscriptions.h"
#include "failure/failure.h"
#include "strictjson/record.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/fake_transport.h"
#include "testing/memory_repository.h"
#include "testing/pki/test_pki.h"
#include "testing/runtime_rig.h"
#include "testing/sync_fixtures.h"

namespace tavmin::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::At;

// A background context never ends by itself, so a test that needs cancellation derives its own
// context from this one.
const base::Context kCtx = base::Context::Background();
using testing::AtTheScreen;
using Rig = testing::RuntimeRig;
using Running = testing::Running;

constexpr const char* kLogin = testing::kRigLogin;

IdentityFact Standard() { return testing::StandardIdentity(); }
// The argument is the day's budget in milliseconds, an hour by default. Tests that need a used-up
// day pass 60'000, so that fewer than 300 steps of one second lead to a denial.
Capsule Managed(int64_t daily_ms = 3'600'000) { return testing::ManagedCapsule(daily_ms); }

TEST(Runtime, NewRuntimeWiresItsParts) {
  Rig rig;
  EXPECT_EQ(rig.rt->boot().size(), 36u);
  // In the 36-character text form of a UUID the character at index 14 is the version digit, and 4
  // marks a random one.
  EXPECT_EQ(rig.rt->boot()[14], '4');
  Rig other;
  EXPECT_NE(rig.rt->boot(), other.rt->boot()) << "every runtime has its own run identifier";
  EXPECT_TRUE(rig.rt->started().Equal(rig.clock.Now()));

  // The decision engine wakes the sync loop through Wake; two wakes leave one signal.
  ASSERT_TRUE(rig.rt->Daemon.wake);
  // One wake goes through the Daemon's callback and the other straight to the runtime. A single
  // signal afterwards shows that both feed Hints and that a pending signal absorbs the next.
  rig.rt->Daemon.wake();
  rig.rt->Wake();
  EXPECT_TRUE(rig.rt->Hints.TryReceive());
  EXPECT_FALSE(rig.rt->Hints.TryReceive());

  // A session's request for more time is queued through the lease ledger's queue.
  rig.rt->setConnected(true);
  rig.Must();
  wire::SessionRequestTimeMessage request;
  request.payload.request_id = testing::TestID(40);
  request.payload.requested_ms = 600'000;
  request.payload.reason = "homework";
  base::Error asked = rig.rt->Daemon.RequestTime(kCtx, request);
  ASSERT_TRUE(asked.ok()) << asked.Message();
  const Capsule s = rig.repo.Snapshot();
  ASSERT_TRUE(s.time_requests);
  ASSERT_EQ(s.time_requests->size(), 1u);
  EXPECT_EQ(s.time_requests->front().request_id, request.payload.request_id);
  EXPECT_TRUE(rig.rt->Hints.TryReceive());
}

// Each row edits a sample that otherwise shows someone at the screen, runs one step and compares
// readings that are derived separately. They can disagree: when the platform itself says absent,
// present() turns false while inUse() stays true, because the last input is still recent.
TEST(RuntimeStep, PresenceFrontAndUse) {
  struct Case {
    const char* name;
    std::function<void(Observation&)> edit;  // null: no sample
    Presence presence;
    bool front;
    // True just for the row that clears unlocked. A sleeping computer or a session in the
    // background counts as absent without counting as locked.
    bool locked;
    // Use needs a last input less than 300 s before the sample's end and not after it. 299'999 ms
    // before the end counts; exactly 300 s before, 1 ms after and a zero time do not.
    bool in_use;
  } cases[] = {
      {"no sample", nullptr, Presence::kUnknown, false, false, false},
      {"at the screen", [](Observation&) {}, Presence::kPresent, true, false, true},
      {"last input 299.999 s before the end",
       [](Observation& o) { o.last_input = o.end.Add(-milliseconds(299'999)); }, Presence::kPresent, true, false, true},
      {"last input exactly 300 s before the end", [](Observation& o) { o.last_input = o.end.Add(-seconds(300)); },
       Presence::kPresent, true, false, false},
      {"last input after the end", [](Observation& o) { o.last_input = o.end.Add(milliseconds(1)); },
       Presence::kPresent, true, false, false},
      {"no last input", [](Observation& o) { o.last_input = base::Time(); }, Presence::kPresent, true, false, false},
      {"screen locked", [](Observation& o) { o.unlocked = false; }, Presence::kAbsent, false, true, false},
      {"asleep", [](Observation& o) { o.awake = false; }, Presence::kAbsent, false, false, false},
      {"in the background",
       [](Observation& o) {
         o.session_active = false;
         o.foreground = false;
       },
       Presence::kAbsent, false, false, false},
      {"unknown coverage", [](Observation& o) { o.known = false; }, Presence::kUnknown, true, false, false},
      {"the platform's own verdict",
       [](Observation& o) { o.presence = Presence::kUnknown; }, Presence::kUnknown, false, false, true},
      {"the platform says absent", [](Observation& o) { o.presence = Presence::kAbsent; }, Presence::kAbsent, false,
       false, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    // A null edit makes Sample fail. The step must still leave usable facts: SessionFacts succeeds
    // with unknown presence and a zero presence_at, while observation_at records the time of the
    // attempt.
    rig.platform.OnSample([&](const base::Context&) -> base::Result<Observation> {
      if (!c.edit) return base::New("no sample");
      Observation o = AtTheScreen(rig.clock.Now());
      c.edit(o);
      return o;
    });
    rig.Step();
    base::Result<core::SessionFacts> facts = rig.rt->SessionFacts(kCtx);
    ASSERT_TRUE(facts.ok()) << c.name;
    EXPECT_EQ(facts->presence, c.presence) << c.name;
    EXPECT_EQ(facts->locked, c.locked) << c.name;
    EXPECT_EQ(facts->presence_at.IsZero(), c.edit == nullptr) << c.name;
    EXPECT_EQ(rig.rt->present(), c.front) << c.name;
    EXPECT_EQ(rig.rt->inUse(), c.in_use) << c.name;
    const EvidenceFacts evidence = rig.rt->Evidence();
    EXPECT_TRUE(evidence.observation_at.Equal(rig.clock.Now())) << c.name;
    // A sample that reports known = false still dates the presence, so presence_at is set in that
    // row although the observation does not count as known.
    EXPECT_EQ(evidence.observation_known, c.edit != nullptr && std::string(c.name) != "unknown coverage") << c.name;
  }
}

// Call counters run from the rig's construction, so each block builds a rig of its own and can
// name exact counts. A block changes one condition and checks both what is held back and what has
// to go on regardless.
TEST(RuntimeStep, PhasesRunOnlyWhenTheirFactsAllow) {
  // A quiet, trusted step: one sample, the step's own inspection and those of the facts (step and
  // tick), metering and queueing, the native plan verified once a revision is new.
  {
    Rig rig;
    rig.platform.OfferAll();
    rig.Must();
    EXPECT_EQ(rig.platform.Calls("Sample"), 1);
    EXPECT_EQ(rig.platform.Calls("ReconcileSession"), 1);
    EXPECT_EQ(rig.platform.Calls("ReconcileWebsites"), 1);
    EXPECT_EQ(rig.platform.Calls("ReconcileApplications"), 1);
    EXPECT_EQ(rig.Batches(), 1u) << "the first step queues usage";
    EXPECT_GE(rig.platform.Calls("Verify"), 1) << "the applied plan is verified";
  }
  // Package recovery: no sample, no inspection, no native reconcile; the session is still checked.
  {
    Rig rig;
    rig.platform.OfferAll();
    rig.platform.SetPackageRecovery(true);
    const SessionDecision d = rig.Must();
    EXPECT_TRUE(d.package_recovery);
    EXPECT_EQ(rig.platform.Calls("Sample"), 0);
    EXPECT_EQ(rig.platform.Calls("Inspect"), 0);
    // Counts cannot be negative, so a sum of zero proves that none of the three calls was made.
    EXPECT_EQ(rig.platform.Calls("Apply") + rig.platform.Calls("Verify") + rig.platform.Calls("Settle"), 0);
    EXPECT_EQ(rig.platform.Calls("ReconcileSession"), 1);
    EXPECT_EQ(rig.platform.Calls("ReconcileWebsites"), 0);
  }
  // "agent_state_regression": no metering, no upkeep of leases and usage, no native reconcile and
  // no websites or applications; the session is still checked.
  {
    Capsule s = Managed();
    s.recovery_code = "agent_state_regression";
    Rig rig(s);
    rig.platform.OfferAll();
    rig.Must();
    // The second step shows that the withheld work is not merely put off until the next one: both
    // steps sample and reconcile the session, and still nothing is queued.
    rig.Must();
    EXPECT_EQ(rig.platform.Calls("Sample"), 2);
    EXPECT_EQ(rig.Batches(), 0u);
    EXPECT_FALSE(rig.repo.Snapshot().accounting.days) << "nothing metered";
    EXPECT_EQ(rig.platform.Calls("Apply") + rig.platform.Calls("Verify"), 0);
    EXPECT_EQ(rig.platform.Calls("ReconcileSession"), 2);
    EXPECT_EQ(rig.platform.Calls("ReconcileWebsites") + rig.platform.Calls("ReconcileApplications"), 0);
  }
  // Untrusted facts (no server time yet): metering needs none, but leases and usage wait for it.
  {
    Capsule s = Managed();
    Rig rig(s);
    rig.rt->Clock.Invalidate();
    rig.Must();
    EXPECT_EQ(rig.Batches(), 0u);
    EXPECT_EQ(rig.platform.Calls("ReconcileSession") + rig.platform.Calls("Sample"), 1);
  }
  // An unconfirmed account: no metering and no queueing, the session still decided.
  {
    Rig rig;
    IdentityFact other = Standard();
    // The login name stays kLogin and just the native record differs, so the confirmation has to
    // rest on the native identity. A check by name would let this account pass and meter its use.
    other.native.text = R"({"uid":502})";
    rig.platform.SetIdentity(kLogin, other);
    const SessionDecision d = rig.Must();
    EXPECT_EQ(rig.Batches(), 0u);
    EXPECT_FALSE(rig.repo.Snapshot().accounting.days);
    EXPECT_EQ(d.status.state, "unknown");
  }
}

// The denial and the lock are separate effects of one decision. ReconcileSession fails for kDeny,
// the step stores that failure as an enforcement code, and it still goes on to submit the lock.
// Returning at the first failure would leave the screen open just when the platform cannot deny
// entry.
TEST(RuntimeStep, ALockIsSubmittedEvenWhenTheDenialFails) {
  // The day's minute is used up; the platform cannot install the denial.
  Rig rig(Managed(60'000));
  rig.platform.Offer(testing::FakePlatform::Optional::kSessionEnforcement);
  rig.platform.OnReconcileSession([](const base::Context&, const SessionDecision& d) -> base::Error {
    return d.entry == Entry::kDeny ? base::New("release refused") : base::Error();
  });
  bool asked = false;
  // The limit of 300 steps is far beyond the one-minute budget. If no lock is ever asked for, the
  // test fails at the assertion below instead of looping forever.
  for (int i = 0; i < 300 && !asked; ++i) {
    Runtime::Stepped stepped = rig.Step();
    asked = stepped.decision.lock;
  }
  ASSERT_TRUE(asked);
  const Capsule after = rig.repo.Snapshot();
  ASSERT_TRUE(after.enforcement_code);
  EXPECT_EQ(*after.enforcement_code, "native_denial_unverified") << "the failed denial is still reported";
  EXPECT_EQ(rig.platform.Calls("LockSubmit"), 1) << "the screen is locked all the same";
}

TEST(RuntimeStep, UsageIsQueuedEverySixtySeconds) {
  Rig rig;
  rig.Must();
  ASSERT_EQ(rig.Batches(), 1u);
  // The sample time is compared and not the number of batches, since a refresh need not add a
  // batch.
  const std::string first = rig.LastSampleAt();
  rig.Must(seconds(59));
  EXPECT_EQ(rig.LastSampleAt(), first) << "59 s after the last report nothing is queued";
  rig.Must(seconds(1));
  EXPECT_NE(rig.LastSampleAt(), first) << "exactly 60 s after it the batch is refreshed";
}

TEST(RuntimeStep, AFullJournalStillDecidesTheSession) {
  // The day's hour is used up: the decision denies entry once the grace minute is over.
  Capsule s = Managed(60'000);
  Rig rig(s);
  rig.platform.Offer(testing::FakePlatform::Optional::kSessionEnforcement);
  std::vector<Entry> applied;
  rig.platform.OnReconcileSession([&](const base::Context&, const SessionDecision& d) {
    applied.push_back(d.entry);
    return base::Error();
  });
  SessionDecision d;
  for (int i = 0; i < 300 && d.entry != Entry::kDeny; ++i) d = rig.Must(seconds(1));
  ASSERT_EQ(d.entry, Entry::kDeny);

  // Step on to the next usage report and then to 60 s after it.
  const std::string earlier = rig.LastSampleAt();
  // Lines the test up with the reporting rhythm. At most 61 steps find a report wherever the 60 s
  // period stood, and the 59 steps after it make the following step the sixtieth, so that step has
  // a report to queue when it meets the full journal.
  for (int i = 0; i < 61 && rig.LastSampleAt() == earlier; ++i) rig.Must();
  ASSERT_NE(rig.LastSampleAt(), earlier);
  for (int i = 0; i < 59; ++i) rig.Must();

  // Nothing more fits: metering and queueing meet a full journal, the decision is still made and
  // given effect, and the step reports the full journal.
  rig.usage.full = true;
  applied.clear();
  const std::string report = rig.LastSampleAt();
  Runtime::Stepped stepped = rig.Step();
  // ErrJournalFull comes back together with a complete decision. A caller that treats each failed
  // step as undecided would drop a denial that has already been given effect.
  EXPECT_TRUE(base::Is(stepped.err, ErrJournalFull())) << stepped.err.Message();
  EXPECT_EQ(stepped.decision.entry, Entry::kDeny);
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied.front(), Entry::kDeny);
  EXPECT_EQ(rig.LastSampleAt(), report);

  // Room again: the usage that could not be queued is queued on the next step, not 60 s later.
  rig.usage.full = false;
  rig.Must();
  EXPECT_NE(rig.LastSampleAt(), report);
}

// Each row alters one part of the stored Capsule while a step is running and expects exactly one
// signal afterwards. The quiet step before it is the control: without it, a runtime that hints on
// every step would pass too.
TEST(RuntimeStep, SyncHints) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> change;
  } cases[] = {
      {"enforcement code", [](Capsule& s) { s.enforcement_code = wire::NativeCode("native_helper_failed"); }},
      {"a lease request", [](Capsule& s) { s.lease_requests = std::vector<wire::LeaseRequest>{testing::LeaseRequestOf(testing::TestID(50), "2026-11-20")}; }},
      {"a usage batch",
       [](Capsule& s) {
         // The rig's own steps may have queued a batch by now, so the row adds to a copy of the
         // list and stores it back. Assigning a list of one could leave the number of batches as
         // it was.
         auto batches = s.usage_batches ? *s.usage_batches : std::vector<wire::UsageBatch>{};
         batches.push_back(testing::UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"}));
         s.usage_batches = batches;
       }},
      {"a detection",
       [](Capsule& s) {
         wire::Detection d;
         d.kind = "tamper_detected";
         d.code = "clock_changed";
         d.observed_at = "2026-11-20T09:00:00Z";
         s.detections = std::vector<wire::Detection>{d};
       }},
      {"applied revision", [](Capsule& s) { s.applied_revision = 0; }},
      {"failed revision", [](Capsule& s) { s.failed_revision = 9; }},
      {"protection window", [](Capsule& s) { s.session.protection_active_until = At("2026-11-20T10:00:00Z"); }},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Website enforcement is offered because the change is slipped into the step from the
    // ReconcileWebsites callback below.
    rig.platform.Offer(testing::FakePlatform::Optional::kWebsiteEnforcement);
    rig.Must();
    rig.Must();
    // The first steps store things of their own, such as the first usage batch, and can leave a
    // signal behind. Emptying Hints here makes the next step the only possible source of one.
    while (rig.rt->Hints.TryReceive()) {
    }
    rig.Must();
    EXPECT_FALSE(rig.rt->Hints.TryReceive()) << c.name << ": a quiet step sends no hint";

    // The change lands at the end of the step, after everything the step itself stores.
    bool once = true;
    rig.platform.OnReconcileWebsites([&](const base::Context&, const wire::DesiredState&) {
      if (once) {
        EXPECT_TRUE(rig.Change(c.change).ok());
      }
      // Limits the change to the first call. The row that appends a usage batch would otherwise
      // add another each time the callback runs.
      once = false;
    });
    rig.Step();
    EXPECT_TRUE(rig.rt->Hints.TryReceive()) << c.name;
    EXPECT_FALSE(rig.rt->Hints.TryReceive()) << c.name << ": one signal";
  }
}

TEST(RuntimeStep, AStepEndingBeforeTheDecisionHasNoEndActions) {
  Rig rig;
  rig.Must();
  while (rig.rt->Hints.TryReceive()) {
  }
  const EvidenceFacts before = rig.rt->Evidence();
  // The account is no longer the paired one and the identity commit cannot be stored.
  IdentityFact other = Standard();
  other.native.text = R"({"uid":502})";
  rig.platform.SetIdentity(kLogin, other);
  rig.platform.OnSample([&](const base::Context&) -> base::Result<Observation> {
    // A change of applied_revision is enough for a hint in a step that runs to its end, as the
    // rows of SyncHints show. That no hint follows here is therefore due to the early end and not
    // to a lack of news.
    EXPECT_TRUE(rig.Change([](Capsule& s) { s.applied_revision = 0; }).ok());
    // Armed after the change above, because that change is a write itself and would use up the
    // failure. The next write is then the identity commit, which has a mismatch to store for uid
    // 502.
    rig.repo.FailNextWrite(base::New("disk gone"));
    return AtTheScreen(rig.clock.Now());
  });
  Runtime::Stepped stepped = rig.Step();
  EXPECT_FALSE(stepped.err.ok());
  EXPECT_FALSE(rig.rt->Hints.TryReceive()) << "no hint from a step that ended before the decision";
  EXPECT_TRUE(rig.rt->Evidence().native_diagnosis_at.Equal(before.native_diagnosis_at)) << "diagnosis kept";
}

TEST(RuntimeStep, AFailingNativeReconcileStillRunsTheEndActions) {
  Capsule s = Managed();
  s.applied_revision = 0;  // a revision to apply
  Rig rig(s);
  // Two failures meet here: Apply refuses with a coded error, and the next write to the repository
  // fails as well. The step ends without a decision, yet Evidence() has to carry Apply's code with
  // the current time, so the end actions must also run on this way out.
  rig.platform.OnApply([&](const base::Context&, const NativePlan&) {
    rig.repo.FailNextWrite(base::New("disk gone"));
    return failure::AccessFailed("native_session_unavailable");
  });
  Runtime::Stepped stepped = rig.Step();
  EXPECT_FALSE(stepped.err.ok());
  EXPECT_EQ(stepped.decision.status.state, "") << "the step ended without a decision";
  const EvidenceFacts evidence = rig.rt->Evidence();
  EXPECT_TRUE(evidence.native_diagnosis_at.Equal(rig.clock.Now()));
  EXPECT_EQ(evidence.native_diagnosis, "native_session_unavailable");
}

// ---- Session facts and the identity.

TEST(RuntimeFacts, IdentityCodes) {
  // Each row scripts the answer of Inspect on a new rig, so there is no earlier confirmation to
  // fall back on. SessionFacts itself succeeds in every row; what went wrong shows in
  // unknown_reason and takes trusted away, while clock_trusted stays true because time and
  // identity are judged apart.
  struct Case {
    const char* name;
    std::function<base::Result<IdentityFact>()> inspect;
    bool cancelled;
    std::string code;
    bool is_protected;
    // Not the same as the reported code. A failed lookup, a cancelled check and an unavailable
    // account are reported but not stored, whereas another account and a protected one are both
    // stored as identity_mismatch.
    std::string recovery_code;  // after the facts, starting from an empty code
  } cases[] = {
      {"confirmed", [] { return Standard(); }, false, "", false, ""},
      {"lookup failed without a confirmation", [] { return base::Result<IdentityFact>(base::New("od down")); }, false,
       "identity_lookup_failed", false, ""},
      {"cancelled", [] { return Standard(); }, true, "identity_cancelled", false, ""},
      {"another account",
       [] {
         IdentityFact f = Standard();
         f.native.text = R"({"uid":502})";
         return f;
       },
       false, "identity_mismatch", false, "identity_mismatch"},
      {"turned administrator",
       [] {
         IdentityFact f = Standard();
         f.protection = std::string(kProtectionProtected);
         return f;
       },
       false, "protected_account", true, "identity_mismatch"},
      {"gone",
       [] {
         IdentityFact f = Standard();
         f.available = false;
         return f;
       },
       false, "identity_unavailable", false, ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.platform.OnInspect([&](const base::Context&, std::string_view) { return c.inspect(); });
    base::Context ctx = kCtx;
    base::CancelFunc cancel;
    if (c.cancelled) {
      // The context is cancelled before the call, so the result is identity_cancelled although
      // Inspect would have confirmed the account. A cancelled check says nothing about the
      // account, and recording it would replace a real diagnosis with an empty finding.
      std::tie(ctx, cancel) = base::WithCancel(kCtx);
      cancel();
    }
    base::Result<core::SessionFacts> facts = rig.rt->SessionFacts(ctx);
    ASSERT_TRUE(facts.ok()) << c.name << ": " << facts.error().Message();
    EXPECT_EQ(facts->unknown_reason, c.code) << c.name;
    EXPECT_EQ(facts->identity_invalid, !c.code.empty()) << c.name;
    EXPECT_EQ(facts->trusted, c.code.empty()) << c.name;
    EXPECT_TRUE(facts->clock_trusted) << c.name;
    EXPECT_EQ(facts->identity_protected, c.is_protected) << c.name;
    EXPECT_EQ(rig.repo.Snapshot().recovery_code, c.recovery_code) << c.name;
    const EvidenceFacts evidence = rig.rt->Evidence();
    EXPECT_EQ(evidence.identity_diagnosis_at.IsZero(), c.cancelled) << c.name << ": a cancelled check is not recorded";
    if (!c.cancelled) {
      EXPECT_EQ(evidence.identity_diagnosis, c.code) << c.name;
    }
  }
}

TEST(RuntimeFacts, ALookupFailureKeepsTheConfirmationForFiveSeconds) {
  // The grace includes its last millisecond: a lookup that fails 5000 ms after the confirmation
  // leaves the facts trusted, and one at 5001 ms does not.
  for (const auto& [after, trusted] : {std::pair{milliseconds(5000), true}, std::pair{milliseconds(5001), false}}) {
    Rig rig;
    // This call confirms the account and so starts the grace. Inspect is made to fail only
    // afterwards; failing from the beginning there would be nothing to keep.
    ASSERT_TRUE(rig.rt->SessionFacts(kCtx).ok());
    rig.platform.OnInspect([](const base::Context&, std::string_view) -> base::Result<IdentityFact> {
      return base::New("od down");
    });
    rig.clock.Advance(after);
    base::Result<core::SessionFacts> facts = rig.rt->SessionFacts(kCtx);
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ(facts->trusted, trusted) << after.count();
    EXPECT_EQ(facts->unknown_reason, trusted ? "" : "identity_lookup_failed") << after.count();
  }
  // The grace belongs to the confirmed login: another selection gets none.
  Rig rig;
  ASSERT_TRUE(rig.rt->SessionFacts(kCtx).ok());
  rig.platform.OnInspect([](const base::Context&, std::string_view) -> base::Result<IdentityFact> {
    return base::New("od down");
  });
  // The clock has not moved since the confirmation, so the five seconds cannot have run out. The
  // changed login alone makes the confirmation unusable.
  ASSERT_TRUE(rig.Change([](Capsule& s) { s.selected_login = "sam"; }).ok());
  EXPECT_EQ(rig.rt->SessionFacts(kCtx)->unknown_reason, "identity_lookup_failed");
}

TEST(RuntimeFacts, TheMismatchCodeIsSetOnlyOverNothingAndClearedOnConfirmation) {
  IdentityFact admin = Standard();
  admin.protection = std::string(kProtectionProtected);
  {
    Rig rig;
    rig.platform.SetIdentity(kLogin, admin);
    ASSERT_TRUE(rig.rt->SessionFacts(kCtx).ok());
    EXPECT_EQ(rig.repo.Snapshot().recovery_code, "identity_mismatch");
    rig.platform.SetIdentity(kLogin, Standard());
    ASSERT_TRUE(rig.rt->SessionFacts(kCtx).ok());
    EXPECT_EQ(rig.repo.Snapshot().recovery_code, "") << "confirming the standard account again clears it";
  }
  {
    // identity_mismatch is the one code that these facts write and remove by themselves. A code
    // that is already there survives both the protected account and the later confirmation;
    // otherwise a pending recovery would disappear as soon as the account looked right again.
    Capsule s = Managed();
    s.recovery_code = "controller_recovery_required";
    Rig rig(s);
    rig.platform.SetIdentity(kLogin, admin);
    ASSERT_TRUE(rig.rt->SessionFacts(kCtx).ok());
    EXPECT_EQ(rig.repo.Snapshot().recovery_code, "controller_recovery_required") << "another code is kept";
    rig.platform.SetIdentity(kLogin, Standard());
    ASSERT_TRUE(rig.rt->SessionFacts(kCtx).ok());
    EXPECT_EQ(rig.repo.Snapshot().recovery_code, "controller_recovery_required") << "and not cleared";
  }
  {
    // The selection changes between the facts' snapshot and their commit: the commit leaves it.
    Rig rig;
    // Inspect runs after the facts have taken their snapshot and before they commit, which makes
    // its callback the place to stage this race. The finding was made for kLogin and must not be
    // stored against the newly selected login.
    rig.platform.OnInspect([&](const base::Context&, std::string_view) -> base::Result<IdentityFact> {
      EXPECT_TRUE(rig.Change([](Capsule& s) { s.selected_login = "sam"; }).ok());
      return admin;
    });
    const int writes = rig.repo.Writes();
    ASSERT_TRUE(rig.rt->SessionFacts(kCtx).ok());
    EXPECT_EQ(rig.repo.Snapshot().recovery_code, "");
    EXPECT_EQ(rig.repo.Writes(), writes + 1) << "only the test's own change was stored";
  }
  {
    // A failed identity commit fails the facts.
    Rig rig;
    rig.platform.SetIdentity(kLogin, admin);
    rig.repo.FailNextWrite(base::New("disk gone"));
    // A failed write makes the call itself fail, unlike a failed lookup, which still yields facts
    // with a reason in them.
    EXPECT_FALSE(rig.rt->SessionFacts(kCtx).ok());
  }
}

TEST(RuntimeFacts, WithoutADesiredStateTheStatusIsBlockedButEntryStaysAllowed) {
  Capsule s = Managed();
  s.desired_state = std::nullopt;
  s.applied_revision = 0;
  Rig rig(s);
  rig.platform.Offer(testing::FakePlatform::Optional::kSessionEnforcement);
  SessionDecision d = rig.Must();
  EXPECT_EQ(d.status.state, "blocked");
  EXPECT_NE(d.entry, Entry::kDeny);
  // The step before and these 299 stay just short of the limit. The loop after them may take up to
  // three more, so the test does not depend on which exact step completes the 300 s.
  for (int i = 0; i < 299; ++i) d = rig.Must();
  EXPECT_NE(d.entry, Entry::kDeny) << "299 s of presence deny nothing";
  for (int i = 0; i < 3 && d.entry != Entry::kDeny; ++i) d = rig.Must();
  EXPECT_EQ(d.entry, Entry::kDeny) << "300 s of presence without a policy leave no credit";
  EXPECT_EQ(d.verdict, "no_credit");
  EXPECT_EQ(d.reason, "policy_unavailable");
  EXPECT_EQ(d.status.state, "blocked");
}

// ---- Session reconcile and the screen lock.

TEST(RuntimeReconcile, AnEntryThatChangedBeforeTheReReadIsAppliedAgainWithoutALock) {
  // reconcileSession makes a decision, hands its entry to the platform and reads the decision
  // again before it locks. Here the budget grows in between, so the platform is called twice,
  // first with kDeny and then with the new entry, and no lock follows. Acting on the first reading
  // alone would lock out a user who has just been given time.
  Rig rig(Managed(60'000));
  rig.platform.Offer(testing::FakePlatform::Optional::kSessionEnforcement);
  std::vector<Entry> applied;
  // Stays false during the setup so that the policy changes in the call under test. The callback
  // clears it again, so the second application does not store the change once more.
  bool flip = false;
  rig.platform.OnReconcileSession([&](const base::Context&, const SessionDecision& d) {
    applied.push_back(d.entry);
    if (flip) {
      flip = false;
      // A new policy with a day of time arrives between the tick and the re-read.
      EXPECT_TRUE(rig.Change([](Capsule& s) {
                       // 86'400'000 ms is 24 hours, far more than has been used. The revision and
                       // the applied revision are raised together, so the new policy does not also
                       // look like one that still has to be applied.
                       s.desired_state.edit().daily_ms = wire::DailyBudgets(7, int64_t{86'400'000});
                       s.desired_state.edit().revision = 2;
                       s.applied_revision = 2;
                     }).ok());
    }
    return base::Error();
  });
  SessionDecision d;
  for (int i = 0; i < 300 && !d.lock; ++i) d = rig.Must();
  ASSERT_TRUE(d.lock);
  // The setup's last step already asked for a lock and may have submitted it, so the check below
  // compares with the count reached so far and not with zero.
  const int locks = rig.platform.Calls("LockSubmit");
  applied.clear();
  flip = true;
  rig.clock.Advance(seconds(1));
  Runtime::Reconciled r = rig.rt->reconcileSession(kCtx);
  EXPECT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_TRUE(r.changed);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0], Entry::kDeny);
  EXPECT_EQ(applied[1], r.decision.entry);
  EXPECT_NE(r.decision.entry, Entry::kDeny);
  EXPECT_EQ(rig.platform.Calls("LockSubmit"), locks) << "no lock in that step";
}

TEST(RuntimeReconcile, LockFailuresBackOffTwoFourEightThenTen) {
  // PrepareLock fails before anything is submitted, so LockSubmit stays at zero while each refusal
  // still counts as a failed attempt.
  Rig rig(Managed(60'000));
  rig.platform.SetPrepareLockError(base::New("no console"));
  SessionDecision d;
  for (int i = 0; i < 300 && !d.lock; ++i) d = rig.Must();
  ASSERT_TRUE(d.lock);
  ASSERT_EQ(rig.platform.Calls("LockSubmit"), 0);
  // The step that asked for the lock tried it, failed, and marked the state unverified.
  EXPECT_EQ(rig.repo.Snapshot().enforcement_code, wire::NativeCode("native_denial_unverified"));

  // Each failure waits longer before the next attempt.
  std::vector<int> gaps;
  base::Time last = rig.clock.Now();
  // Between attempts the decision's lock flag is false, so each true flag marks a retry. In steps
  // of one second the retries fall 2, 6, 14, 24 and 34 s after the first failure, which gives the
  // gaps 2, 4, 8, 10 and 10; the limit of 60 steps leaves room for all five.
  for (int i = 0; i < 60 && gaps.size() < 5; ++i) {
    Runtime::Stepped stepped = rig.Step();
    if (stepped.decision.lock) {
      gaps.push_back(static_cast<int>(std::chrono::duration_cast<seconds>(rig.clock.Now().Sub(last)).count()));
      last = rig.clock.Now();
    }
  }
  EXPECT_EQ(gaps, (std::vector<int>{2, 4, 8, 10, 10}));
}

// Steps a used-up day until the decision first asks for a lock, which PrepareLock refuses; the
// retry is due 2 s later.
void StepIntoAFailedLock(Rig& rig) {
  rig.platform.SetPrepareLockError(base::New("no console"));
  SessionDecision d;
  for (int i = 0; i < 300 && !d.lock; ++i) d = rig.Must();
  ASSERT_TRUE(d.lock);
  // The refusal is lifted after the failed attempt and before the extra second. A caller that
  // advances one more second therefore stands exactly at the due retry, with a platform that now
  // accepts the preparation.
  rig.platform.SetPrepareLockError(base::Error());
  rig.Must();  // 1 s after the failure: no retry yet
}

TEST(RuntimeReconcile, ALockNoLongerAskedForAttemptsNothing) {
  Rig rig(Managed(60'000));
  rig.platform.Offer(testing::FakePlatform::Optional::kSessionEnforcement);
  std::vector<Entry> applied;
  rig.platform.OnReconcileSession([&](const base::Context&, const SessionDecision& d) {
    applied.push_back(d.entry);
    return base::Error();
  });
  StepIntoAFailedLock(rig);
  rig.platform.OnLock([](const base::Context&) {
    ADD_FAILURE() << "no lock may be submitted";
    return base::Error();
  });
  // The facts are read by the tick, by the re-read and by the lock; a day of time arrives between
  // the re-read and the lock's own reading.
  int inspections = 0;
  rig.platform.OnInspect([&](const base::Context&, std::string_view) -> base::Result<IdentityFact> {
    // The callback finds the lock's own reading by counting. The count is asserted below because a
    // reading more or less would move the change to another moment, and the test would then no
    // longer cover the gap between the re-read and the lock.
    if (++inspections == 3) {
      EXPECT_TRUE(rig.Change([](Capsule& s) {
                       s.desired_state.edit().daily_ms = wire::DailyBudgets(7, int64_t{86'400'000});
                       s.desired_state.edit().revision = 2;
                       s.applied_revision = 2;
                     }).ok());
    }
    return Standard();
  });
  applied.clear();
  // Reaches the 2 s at which the retry falls due. A second earlier the decision would not ask for
  // a lock, and there would be no lock reading to interrupt.
  rig.clock.Advance(seconds(1));
  const Runtime::Reconciled r = rig.rt->reconcileSession(kCtx);
  EXPECT_EQ(inspections, 3);
  EXPECT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(rig.platform.Calls("LockSubmit"), 0);
  EXPECT_TRUE(r.changed);
  EXPECT_NE(r.decision.entry, Entry::kDeny);
  EXPECT_FALSE(r.decision.lock);
  ASSERT_EQ(applied.size(), 2u) << "the tick's entry, then the re-check's";
  EXPECT_EQ(applied[0], Entry::kDeny);
  EXPECT_EQ(applied[1], r.decision.entry);
}

TEST(RuntimeReconcile, ALockSubmissionIsBoundedToThreeSeconds) {
  Rig rig(Managed(60'000));
  StepIntoAFailedLock(rig);
  // The fake clock jumps three seconds inside the submission, so the bound runs out while the call
  // is under way. Whichever of the two answers the callback gives, the result has to be
  // native_lock_timeout, so that callers see one code for a submission that took too long.
  rig.platform.OnLock([&](const base::Context& ctx) -> base::Error {
    rig.clock.Advance(seconds(3));
    return ctx.Done() ? ctx.Err() : base::New("still waiting");
  });
  rig.clock.Advance(seconds(1));
  Runtime::Locked locked = rig.rt->lock(kCtx);
  EXPECT_TRUE(locked.attempted);
  EXPECT_TRUE(locked.decision.lock);
  EXPECT_TRUE(failure::Is(locked.err, failure::Code("native_lock_timeout"))) << locked.err.Message();
  EXPECT_EQ(rig.platform.Calls("LockSubmit"), 1);

  // Within the bound the submission's own error is kept.
  rig.platform.OnLock([](const base::Context&) { return base::New("refused"); });
  // Another attempt is made only 10 ms after the timeout, so calling lock directly does not wait
  // for the back-off that spaces the retries of whole steps.
  rig.clock.Advance(milliseconds(10));
  locked = rig.rt->lock(kCtx);
  EXPECT_TRUE(locked.attempted);
  EXPECT_EQ(locked.err.Message(), "refused");

  // In a step the failed lock marks native enforcement unverified.
  rig.platform.OnLock([&](const base::Context&) {
    rig.clock.Advance(seconds(3));
    return base::New("still waiting");
  });
  Runtime::Stepped stepped;
  // The longest wait between attempts is 10 s, so 15 steps of one second are enough to meet one.
  for (int i = 0; i < 15 && !stepped.decision.lock; ++i) stepped = rig.Step();
  ASSERT_TRUE(stepped.decision.lock);
  // A failed lock does not fail the step. It shows in the stored enforcement code and in
  // native_verified_at, which is reset to zero so that an earlier verification no longer counts.
  EXPECT_TRUE(stepped.err.ok()) << stepped.err.Message();
  EXPECT_EQ(rig.repo.Snapshot().enforcement_code, wire::NativeCode("native_denial_unverified"));
  EXPECT_TRUE(rig.repo.Snapshot().native_verified_at.IsZero());
}

TEST(RuntimeReconcileDeathTest, ALockSubmissionThatCallsBackFailsLoudly) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a bare fork, which is unreliable once a process has more than one thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lock submission runs inside a change, so a platform must not call back into the runtime
  // from it. True tries a repository commit and false takes the decision lock; each has to end the
  // process with a message that names the path.
  auto reenter = [](bool repository) {
    Rig rig(Managed(60'000));
    rig.platform.OnLock([&](const base::Context&) -> base::Error {
      if (repository) return rig.Change([](Capsule&) {});
      (void)rig.rt->Daemon.Lock();
      return base::Error();
    });
    // The steps use up the minute and go on until the lock is submitted, which is where the
    // callback re-enters. If that never happened the function would return normally and
    // EXPECT_DEATH would fail.
    for (int i = 0; i < 300; ++i) rig.Step();
  };
  EXPECT_DEATH(reenter(true), "re-entered inside a change: a repository commit");
  EXPECT_DEATH(reenter(false), "re-entered inside a change: the decision lock");
}

// ---- Protection deadline for the local status.

TEST(Runtime, ProtectionOffDeadlineInThePolicyZone) {
  auto paused = [](std::string zone) {
    Capsule s = Managed();
    s.desired_state.edit().timezone = zone;
    s.enrollment.timezone = zone;
    s.desired_state.edit().protection_off_until = "2026-11-20T10:00:00Z";
    return s;
  };
  {
    Rig rig(paused("Europe/Berlin"));
    EXPECT_TRUE(rig.rt->ProtectionOffDeadline().IsZero()) << "no pause in force before a decision";
    rig.Must();
    const base::Time deadline = rig.rt->ProtectionOffDeadline();
    EXPECT_TRUE(deadline.Equal(At("2026-11-20T10:00:00Z")));
    // Berlin is one hour ahead of UTC in November, hence 3600 s. The zone changes how the deadline
    // is written and not the instant, which the line above compares.
    EXPECT_EQ(deadline.Offset(), 3600) << "written in the policy's zone";
  }
  {
    // A zone that cannot be loaded falls back to the computer's own.
    Capsule s = paused("Europe/Berlin");
    Rig rig(s);
    rig.Must();
    // The zone is replaced after the decision, so the pause is already in force and just the
    // lookup of its zone fails.
    ASSERT_TRUE(rig.Change([](Capsule& c) { c.desired_state.edit().timezone = "Mars/Olympus"; }).ok());
    const base::Time deadline = rig.rt->ProtectionOffDeadline();
    EXPECT_TRUE(deadline.Equal(At("2026-11-20T10:00:00Z")));
    std::time_t secs = deadline.UnixSeconds();
    // The expected offset is computed from the machine's own zone at the instant of the deadline,
    // so the test holds wherever it runs and whether or not daylight saving applies on that day.
    std::tm tm{};
    ASSERT_NE(::localtime_r(&secs, &tm), nullptr);
    EXPECT_EQ(deadline.Offset(), tm.tm_gmtoff);
  }
}

// ---- The engine loop.

TEST(RuntimeRun, TicksUntilItsContextEndsAndStopsEverything) {
  Rig rig;
  std::atomic<bool> controller_ended = false;
  // Nobody raises the signal, so the task returns only when its context ends. The flag is set
  // after the wait; finding it set once Join has returned shows that the engine both cancelled the
  // task and waited for it.
  rig.rt->Controller = [&](const base::Context& ctx) {
    base::Signal never;
    base::Error err = never.Wait(ctx);
    controller_ended = true;
    return err;
  };
  Running run(rig);
  EXPECT_TRUE(run.Tick());
  EXPECT_TRUE(run.Tick());
  // A full journal keeps the loop ticking.
  rig.usage.full = true;
  // A full minute makes a usage report due, so the next step really meets the full journal.
  rig.clock.Advance(seconds(60));
  EXPECT_TRUE(run.Tick());
  EXPECT_TRUE(run.Tick());
  rig.usage.full = false;
  run.cancel();
  EXPECT_TRUE(base::Is(run.Join(), base::Canceled()));
  EXPECT_TRUE(controller_ended) << "the controller task is cancelled and joined";
  EXPECT_EQ(rig.clock.PendingTimers(), 0u) << "the tick is stopped";
}

TEST(RuntimeRun, AnotherStepFailureEndsIt) {
  Rig rig;
  rig.rt->Controller = [](const base::Context& ctx) {
    base::Signal never;
    return never.Wait(ctx);
  };
  Running run(rig);
  EXPECT_TRUE(run.Tick());
  rig.repo.FailNextWrite(base::New("disk gone"));
  // Makes a usage report due, so that the step has something to write and runs into the armed
  // failure. Unlike a full journal, this error is not tolerated by the loop.
  rig.clock.Advance(seconds(60));
  base::Error err = run.Join();
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(base::Is(err, ErrJournalFull()));
  EXPECT_EQ(rig.clock.PendingTimers(), 0u);
}

// Sums the reported milliseconds over all days. Accounting that has not begun counts as zero, so
// callers can take the difference between two snapshots without a special case.
int64_t Reported(const Capsule& s) {
  int64_t total = 0;
  if (s.accounting.days) {
    for (const auto& [date, day] : *s.accounting.days) total += day.reported_ms;
  }
  return total;
}

// A single failed write ends the engine in the test above, but a lasting storage fault must not.
// Changes are then kept in memory, the file keeps its old content, and each step tries the disk
// again until a write succeeds.
TEST(RuntimeRun, AFullVolumeKeepsTheEngineEnforcingUntilTheRecordLandsAgain) {
  Rig rig;
  rig.rt->Controller = [](const base::Context& ctx) {
    base::Signal never;
    return never.Wait(ctx);
  };
  // The engine logs from its own thread while the test counts the lines, so the handler and the
  // counter take the same lock.
  std::mutex lines_mu;
  std::vector<std::string> lines;
  rig.rt->Daemon.logger.emplace(logfmt::Handler(
                                    [&](std::string_view line) {
                                      std::lock_guard lock(lines_mu);
                                      lines.emplace_back(line);
                                      return base::Error();
                                    },
                                    logfmt::Level::kDebug),
                                rig.clock);
  auto count = [&](std::string_view event) {
    std::lock_guard lock(lines_mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(event) != std::string::npos; });
  };
  int transports = 0;
  // Counts and refuses. A count of zero after SyncOnce shows that the sync gave up because of the
  // storage fault before it set up any connection.
  rig.rt->NewTransport = [&](const Capsule&) -> base::Result<std::shared_ptr<ControllerTransport>> {
    ++transports;
    return base::New("no controller in this test");
  };

  // A tick returns once the step it started has sampled, so every step before it has ended;
  // what the running step does is never read.
  Running run(rig);
  ASSERT_TRUE(run.Tick());
  rig.repo.SetStorageFault(base::Errno(ENOSPC, "write", "/state/.tavmin-1"));
  ASSERT_TRUE(run.Tick());
  const std::string disk = rig.repo.DiskBody();
  const int64_t before = Reported(rig.repo.Snapshot());
  // Every write has a temporary file of its own: the same failure under another name is no news.
  for (int i = 0; i < 3; ++i) {
    rig.repo.SetStorageFault(base::Errno(ENOSPC, "write", "/state/.tavmin-" + std::to_string(10 + i)));
    ASSERT_TRUE(run.Tick());
  }
  // A different error number is news, so this one is logged and brings the total to two. The
  // earlier changes of the file name alone added nothing.
  rig.repo.SetStorageFault(base::Errno(EIO, "sync", "/state/.tavmin-2"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.Tick());
  EXPECT_FALSE(run.done) << run.result.Message();
  // Use went on being counted in memory, every step tried the disk, and the file stayed as it was.
  const int64_t counted = Reported(rig.repo.Snapshot());
  // Six ticks follow the first snapshot, but the step started by the last of them may still be
  // running when the second is taken. Five full seconds are therefore certain, and the sixth is
  // not.
  EXPECT_GE(counted - before, 5000);
  EXPECT_GE(rig.repo.Maintained(), 6);
  EXPECT_EQ(rig.repo.DiskBody(), disk);
  // Logged once per distinct error.
  EXPECT_EQ(count("engine.storage_failed"), 2);
  // Nothing goes to the controller that a restart would not know.
  base::Error synced = rig.rt->SyncOnce(kCtx);
  EXPECT_TRUE(base::IsErrno(synced, EIO)) << synced.Message();
  EXPECT_EQ(transports, 0);

  rig.repo.SetStorageFault(base::Error());
  ASSERT_TRUE(run.Tick());
  // The first tick after the fault is lifted shows only that its step has begun. The second starts
  // once that step is done, so by then the disk has been tried without the fault.
  ASSERT_TRUE(run.Tick());
  run.cancel();
  EXPECT_TRUE(base::Is(run.Join(), base::Canceled()));
  // Everything counted meanwhile is on disk.
  EXPECT_EQ(rig.repo.DiskBody(), rig.repo.Body());
  EXPECT_GE(Reported(rig.repo.Snapshot()), counted + 1000);
  EXPECT_EQ(count("engine.storage_recovered"), 1);
  // The fault is logged under its own events, so it must not appear as a failed step as well.
  EXPECT_EQ(count("engine.step_failed"), 0);
}

TEST(RuntimeRun, AnOrderlyStopCountsTheLastPartOfASecond) {
  Rig rig;
  rig.rt->Controller = [](const base::Context& ctx) {
    base::Signal never;
    return never.Wait(ctx);
  };
  // Samples that continue each other, as the platform's do.
  base::Time last;
  // Each sample starts where the one before it ended, so no time between them is lost or counted
  // twice. Before the first sample last is zero, and that sample keeps its own start.
  rig.platform.OnSample([&](const base::Context&) -> base::Result<Observation> {
    Observation o = AtTheScreen(rig.clock.Now());
    if (!last.IsZero()) o.start = last;
    last = o.end;
    return o;
  });
  Running run(rig);
  ASSERT_TRUE(run.Tick());
  ASSERT_TRUE(run.Tick());
  // Less than a tick, so no further step falls due. The 400 ms can be counted only if the stop
  // itself takes one more sample.
  rig.clock.Advance(milliseconds(400));
  run.cancel();
  EXPECT_TRUE(base::Is(run.Join(), base::Canceled()));
  // Two whole seconds of ticks and the 400 ms up to the stop.
  EXPECT_EQ(Reported(rig.repo.Snapshot()), 2400);
}

// On the machine's clock the loop times its ticks on its own thread: they still keep to whole
// seconds from the start, and a cancel ends the wait at once.
TEST(RuntimeRun, OnTheSystemClockTicksKeepToWholeSecondsFromTheStart) {
  // The parts are put together by hand because the rig brings a fake clock, while this test needs
  // real waiting.
  base::Clock& clock = base::SystemClock();
  testing::MemoryRepository repo(Managed());
  testing::FakePlatform platform;
  platform.SetIdentity(kLogin, Standard());
  std::mutex mu;
  std::vector<nanoseconds> at;
  platform.OnSample([&](const base::Context&) -> base::Result<Observation> {
    std::lock_guard lock(mu);
    at.push_back(clock.Monotonic());
    return AtTheScreen(clock.Now());
  });
  std::unique_ptr<Runtime> rt = std::move(NewRuntime(repo, platform, clock)).value();
  rt->Controller = [](const base::Context& ctx) {
    base::Signal never;
    return never.Wait(ctx);
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const nanoseconds start = clock.Monotonic();
  base::Error result;
  // ctx is a structured binding, and capturing one directly in a lambda is not allowed before
  // C++20. The init-capture gives the thread a plain reference to it instead.
  std::thread run([&, &c = ctx] { result = rt->Run(c); });
  // Allows up to 20 s for samples that need about three, which leaves room for a busy machine. The
  // lock is released before each sleep so that the engine can record its next sample.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (at.size() >= 3) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  const nanoseconds cancelled = clock.Monotonic();
  cancel();
  run.join();
  EXPECT_TRUE(base::Is(result, base::Canceled())) << result.Message();
  EXPECT_LT(clock.Monotonic() - cancelled, seconds(5)) << "the tick's wait ends with the context";
  std::lock_guard lock(mu);
  // Three ticks and the stop's own count of the last part of a second.
  ASSERT_GE(at.size(), 3u);
  // A tick may come late on a loaded machine but not early, so there are only lower bounds: 1, 2
  // and 3 s. They are measured from a moment taken before the thread was created.
  for (size_t k = 0; k < 3; ++k) EXPECT_GE(at[k] - start, seconds(static_cast<int64_t>(k) + 1)) << k;
}

// A session's push that rides the step runs once after each step, on the engine's task; a
// withdrawn or closed subscription's push no more.
TEST(RuntimeRun, SessionPushesRideEachStep) {
  Rig rig;
  rig.rt->Controller = [](const base::Context& ctx) {
    base::Signal never;
    return never.Wait(ctx);
  };
  std::unique_ptr<SessionSubscription> subscription = rig.rt->Daemon.SubscribeSession();
  std::atomic<int> pushes = 0;
  std::atomic<int> sampled_at_push = 0;
  const auto ride = [&] {
    // Stored before the push is counted. Once the test sees the new count, the number of samples
    // beside it belongs to that push.
    sampled_at_push = rig.platform.Calls("Sample");
    ++pushes;
  };
  subscription->Ride(ride);
  Running run(rig);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(run.Tick());
    // Tick returns when the step has sampled, which is before the push that follows the step. The
    // test therefore waits for the push itself, for up to 60 s.
    for (int i = 0; i < 12000 && pushes < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(pushes, n);
    EXPECT_EQ(sampled_at_push, n) << "the push follows its step";
  }
  subscription->Ride(nullptr);
  // A step starts only once the one before it and its pushes are done.
  ASSERT_TRUE(run.Tick());
  ASSERT_TRUE(run.Tick());
  EXPECT_EQ(pushes, 2);
  subscription->Ride(ride);
  subscription->Close();
  ASSERT_TRUE(run.Tick());
  ASSERT_TRUE(run.Tick());
  EXPECT_EQ(pushes, 2);
}

// The push that rides a step judges on the facts the step has just read instead of reading them
// again. Facts half a second old, or none read since the last push, are read anew; and a
// connection's own task reads its own while a ride is under way.
TEST(RuntimeRun, ARidingPushJudgesOnTheStepsFacts) {
  Rig rig;
  std::unique_ptr<SessionSubscription> subscription = rig.rt->Daemon.SubscribeSession();
  std::unique_ptr<SessionSubscription> other = rig.rt->Daemon.SubscribeSession();
  int reads = -1;
  int reads_elsewhere = -1;
  bool elsewhere = false;
  std::string pushed;
  subscription->Ride([&] {
    const int before = rig.platform.Calls("Inspect");
    base::Result<SessionSubscription::Next> next = subscription->Update(kCtx);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    pushed = next->message.payload.state;
    reads = rig.platform.Calls("Inspect") - before;
    if (elsewhere) {
      // Reads for another subscription from a second thread and joins it inside the callback, so
      // the two are sure to overlap. The facts kept for the ride belong to the task that runs it,
      // and this thread must inspect the account for itself.
      std::thread([&] { ASSERT_TRUE(other->Update(kCtx).ok()); }).join();
      reads_elsewhere = rig.platform.Calls("Inspect") - before - reads;
    }
  });
  struct Case {
    const char* name;
    nanoseconds later;
    bool pushed_before;  // a push without a step came between
    int reads;
  };
  // The age limit is exclusive: facts 499 ms old are reused, and at 500 ms one inspection is made.
  // A push also uses the facts up, so the second one after the same step inspects again although
  // no time has passed.
  const Case cases[] = {
      {"right after its step", nanoseconds{0}, false, 0},
      {"just under half a second later", milliseconds(499), false, 0},
      {"half a second later", milliseconds(500), false, 1},
      {"a second push after the same step", nanoseconds{0}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(rig.Step().err);
    rig.clock.Advance(c.later);
    if (c.pushed_before) rig.rt->Daemon.PushSessions(rig.clock.Now());
    // No inspection count can be -1, so a push that never ran its callback cannot pass for one
    // that read nothing.
    reads = -1;
    rig.rt->Daemon.PushSessions(rig.clock.Now());
    EXPECT_EQ(reads, c.reads);
    // Status is asked right after the push. Equal states show that leaving out the inspection did
    // not change what the session was told.
    base::Result<wire::SessionStatus> judged = rig.rt->Daemon.Status(kCtx);
    ASSERT_TRUE(judged.ok());
    EXPECT_EQ(pushed, judged->state);
  }
  elsewhere = true;
  ASSERT_FALSE(rig.Step().err);
  rig.rt->Daemon.PushSessions(rig.clock.Now());
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(reads_elsewhere, 1);
}

// The end of the controller task leads to one of three outcomes: the engine goes on without it,
// starts it again after a pause, or ends with an error. The same 409 can go either way: with
// identity_mismatch stored the engine keeps ticking, and with controller_recovery_required stored
// it stops.
TEST(RuntimeRun, TheControllerTaskResult) {
  struct Case {
    const char* name;
    std::string recovery_code;
    base::Error result;
    bool keeps_ticking;
    bool restarts;     // the controller task starts again while the steps go on
    std::string want;  // Run's error text when it ends
    // Set by the 403 alone. The row whose task returns ErrEnrollmentRemoved ends with the same
    // text but leaves the flag unset, so storing the removal is part of handling the refusal and
    // not of ending the loop.
    bool removed;
  } cases[] = {
      {"409 while the identity is not the paired one", "identity_mismatch",
       NewHTTPFailure(409, "controller_recovery_required", ""), true, false, "", false},
      {"409 with a replacement code stored", "controller_recovery_required",
       NewHTTPFailure(409, "controller_recovery_required", ""), false, false, "agent HTTP request failed", false},
      {"403 revoked", "", NewHTTPFailure(403, "enrollment_revoked", ""), false, false, "agent HTTP request failed",
       false},
      {"403 removed", "identity_mismatch", NewHTTPFailure(403, "enrollment_removed", ""), false, false,
       "enrollment_removed", true},
      {"removed, as the loop reports it", "", ErrEnrollmentRemoved(), false, false, "enrollment_removed", false},
      {"a plain error", "identity_mismatch", base::New("broken"), true, true, "", false},
      {"a refusal with nothing stored", "", NewHTTPFailure(503, "", ""), true, true, "", false},
      {"the task ended without error", "", base::Error(), true, true, "", false},
  };
  for (const Case& c : cases) {
    Capsule s = Managed();
    s.recovery_code = c.recovery_code;
    // Gives the removal something to clear. Without a hold in the starting state, the check for
    // empty holds below would pass whatever the engine did.
    s.holds.push_back(Hold{"enforcement_not_applied", "core.lock", At("2026-11-20T08:00:00Z")});
    Rig rig(s);
    if (c.recovery_code == "identity_mismatch") {
      IdentityFact other = Standard();
      other.native.text = R"({"uid":502})";
      rig.platform.SetIdentity(kLogin, other);  // the code stays while the account is not the paired one
    }
    std::atomic<int> started = 0;
    rig.rt->Controller = [&](const base::Context&) {
      ++started;
      return c.result;
    };
    Running run(rig);
    if (c.keeps_ticking) {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(run.Tick()) << c.name;
      if (c.restarts) {
        // The restart is due within the loops' first back-off (below 1 s) of the moment the
        // engine loop took the result, and the restarted task runs on a thread of its own.
        for (int i = 0; i < 2000 && started < 2 && !run.done; ++i) {
          EXPECT_TRUE(run.Tick()) << c.name;
          std::this_thread::sleep_for(milliseconds(1));
        }
        EXPECT_GE(started, 2) << c.name;
      } else {
        EXPECT_EQ(started, 1) << c.name;
      }
      EXPECT_FALSE(run.done) << c.name << ": " << run.result.Message();
      run.cancel();
      EXPECT_TRUE(base::Is(run.Join(), base::Canceled())) << c.name;
      continue;
    }
    // No tick is requested before this, so the result of the task alone must be enough to end the
    // run.
    base::Error err = run.Join();
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(started, 1) << c.name;
    const Capsule after = rig.repo.Snapshot();
    EXPECT_EQ(after.enrollment_removed, c.removed) << c.name;
    if (c.removed) {
      EXPECT_TRUE(base::Is(err, ErrEnrollmentRemoved())) << c.name;
      EXPECT_EQ(after.recovery_code, "enrollment_removed") << c.name;
      EXPECT_TRUE(after.holds.empty()) << c.name;
    }
  }
}

TEST(RuntimeRun, ARetryAfterDateWithoutTrustedTimeNeitherEndsTheEngineNorTheSyncs) {
  // A retry date decades ahead. Without trusted time there is nothing to measure it against, so
  // neither loop may turn it into a wait.
  static constexpr char kDate[] = "Wed, 21 Oct 2099 07:28:00 GMT";
  static const testing::TestPki pki;
  const base::Time start = At("2026-11-20T09:00:00Z");
  // Valid from a day before the rig's start until 89 days after it, so the certificate is in date
  // on the fake clock throughout the test.
  const testing::TestCredential credential =
      pki.ReadyCredential(start.Add(-std::chrono::hours(24)), start.Add(std::chrono::hours(24 * 89)));
  Capsule s = Managed();
  s.key_pem = credential.key_pem;
  s.certificate_chain_pem = credential.chain_pem;
  Rig rig(s, start);
  rig.rt->Clock.Invalidate();  // as a fresh runtime before its first accepted sync
  // A fixed seed gives the same back-off in each run, so the number of attempts within the ten
  // ticks below does not vary by chance.
  rig.rt->SeedJitter(5);
  rig.platform.SetCapabilities(*testing::RequestSkeleton().capabilities);
  auto transport = std::make_shared<testing::FakeTransport>();
  transport->OnSyncWith([](std::string_view) -> base::Result<std::string> { return NewHTTPFailure(503, "", kDate); });
  rig.rt->NewTransport = [&](const Capsule&) -> base::Result<std::shared_ptr<ControllerTransport>> {
    return std::shared_ptr<ControllerTransport>(transport);
  };
  std::atomic<int> streams = 0;
  rig.rt->OpenEvents = [&](const base::Context&, const Capsule&, std::string_view, const std::function<void()>&,
                           const std::function<void()>&,
                           const std::function<void(const wire::AgentEvent&)>&) -> base::Error {
    ++streams;
    return NewHTTPFailure(503, "", kDate);
  };
  Running run(rig);
  // Ten seconds on the fake clock have to be enough for at least two attempts by each loop. If the
  // date were obeyed, both counts would stay at one.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(run.Tick()) << "second " << i << ": " << run.result.Message();
  EXPECT_FALSE(run.done) << run.result.Message();
  EXPECT_GE(transport->Calls("Sync").size(), 2u) << "the sync loop retries on its own back-off";
  EXPECT_GE(streams, 2) << "and so does the stream";
  base::Result<SessionDecision> decision = rig.rt->Daemon.Decision(base::Context());
  ASSERT_TRUE(decision.ok()) << decision.error().Message();
  EXPECT_FALSE(rig.repo.Snapshot().session.policy_time.IsZero()) << "the session is still decided";
  run.cancel();
  EXPECT_TRUE(base::Is(run.Join(), base::Canceled()));
}

TEST(Runtime, EvidenceWindows) {
  Rig rig;
  rig.Must();
  rig.rt->noteEventActivity();
  LocalEvidence e = rig.rt->LocalEvidence();
  EXPECT_TRUE(e.identity_checked);
  EXPECT_TRUE(e.observer_covered);
  EXPECT_TRUE(e.event_recent);
  EXPECT_FALSE(e.trusted_now.IsZero());
  // Just past five seconds. identity_checked and observer_covered lapse, while event_recent and
  // observer_checked still hold, so the parts of the evidence age separately and one stale part
  // does not make the rest stale.
  rig.clock.Advance(milliseconds(5001));
  e = rig.rt->LocalEvidence();
  EXPECT_FALSE(e.identity_checked);
  EXPECT_FALSE(e.observer_covered);
  EXPECT_TRUE(e.observer_checked);
  EXPECT_TRUE(e.event_recent);
}

}  // namespace
}  // namespace tavmin::core
