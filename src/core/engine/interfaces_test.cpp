/*
 * Checks the engine's optional-operation helpers in both states, offered and not offered, along
 * with error matching, presence freshness and the scripted fakes that stand in for a platform. The
 * platform tests script answers on the fake, call through the free functions, then compare results
 * and the fake's call counts. A small wrapper repository hides the optional operations of the
 * memory repository it holds, which forces the repository helpers onto their fallbacks.
 */
#include "core/engine/interfaces.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "failure/failure.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"

namespace tavmin::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakePlatform;

TEST(EngineErrorsTest, TextsAndMatchingThroughWrappers) {
  struct Case {
    const base::Error& err;
    const char* text;
  };
  for (const Case& tc : {Case{ErrUnsupportedNative(), "unsupported_capability"},
                         Case{ErrInventoryUnchanged(), "inventory unchanged"},
                         Case{ErrJournalFull(), "journal full"}}) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(tc.err.Message(), tc.text);
    // The sentinel is wrapped with another error and then annotated, so a match has to search the
    // chain instead of comparing only the outermost error.
    base::Error wrapped = base::Annotate("metering", base::Wrap(base::New("overflow"), tc.err));
    EXPECT_TRUE(base::Is(wrapped, tc.err));
    // Matched by identity, never by text.
    EXPECT_FALSE(base::Is(base::New(tc.text), tc.err));
  }
}

TEST(SessionFactsTest, FreshOnlyWithinFiveSecondsAfterThePresenceReading) {
  const base::Time at = base::Time::Unix(1'763'625'600);
  struct Case {
    const char* name;
    base::Time presence_at;
    base::Time local_now;
    bool fresh;
  };
  // The cases sit on the edges of the window: ages of 0 and exactly 5 s pass, while 5 s plus 1 ns
  // and minus 1 ms fail. A zero presence_at fails before any age is computed.
  const std::vector<Case> cases = {
      {"never observed", base::Time(), at, false},
      {"same instant", at, at, true},
      {"five seconds later", at, at.Add(seconds(5)), true},
      {"just over five seconds", at, at.Add(seconds(5) + std::chrono::nanoseconds(1)), false},
      {"reading from the future", at, at.Add(-milliseconds(1)), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SessionFacts facts;
    facts.presence_at = tc.presence_at;
    facts.local_now = tc.local_now;
    EXPECT_EQ(facts.Fresh(), tc.fresh);
  }
}

TEST(PresenceTest, Texts) {
  EXPECT_EQ(PresenceText(Presence::kDerive), "");
  EXPECT_EQ(PresenceText(Presence::kPresent), "present");
  EXPECT_EQ(PresenceText(Presence::kAbsent), "absent");
  EXPECT_EQ(PresenceText(Presence::kUnknown), "unknown");
}

TEST(OptionalPlatformOperationsTest, FallbacksWhenNotOfferedAndAnswersWhenOffered) {
  FakePlatform platform;
  // Every scripted answer differs from its fallback (true against false, "degraded" against
  // "healthy"), so the first block below would show it if a helper consulted the platform before
  // an offer.
  platform.SetPackageRecovery(true);
  wire::WebsiteStatus websites;
  websites.health = "degraded";
  websites.enforcement = "unverified";
  platform.SetWebsiteStatus(websites);
  platform.SetNativeHealth("degraded");
  platform.OnUpdateStatus([](wire::AgentStatus& status) { status.health = "recovery"; });
  platform.SetConditions({{"extra_admin"}, {wire::AdminAccount{"uid-1", "Admin"}}});
  int websites_reconciled = 0;
  platform.OnReconcileWebsites([&](const base::Context&, const wire::DesiredState&) { ++websites_reconciled; });
  const base::Context ctx;

  // Nothing offered: the engine's fallbacks, and the platform is never asked.
  {
    wire::AgentStatus status;
    // Starts from a known value because the scripted callback would turn it into "recovery";
    // finding "healthy" afterwards shows that the status was left alone.
    status.health = "healthy";
    EXPECT_FALSE(PackageRecoveryRequired(platform));
    EXPECT_EQ(PlatformWebsiteStatus(platform).health, "");
    EXPECT_EQ(PlatformNativeHealth(platform), "healthy");
    UpdateStatus(platform, status);
    EXPECT_EQ(status.health, "healthy");
    ActiveConditionReport report = ActiveConditions(platform, ctx);
    EXPECT_TRUE(report.conditions.empty());
    EXPECT_TRUE(report.extra_admins.empty());
    InventoryRequired(platform);
    ReconcileApplications(platform, ctx);
    ReconcileWebsites(platform, ctx, wire::DesiredState{});
    EXPECT_EQ(websites_reconciled, 0);
    for (const char* op : {"PackageRecoveryRequired", "WebsiteStatus", "NativeHealth", "UpdateStatus",
                           "ActiveConditions", "InventoryRequired", "ReconcileApplications", "ReconcileWebsites"}) {
      // The counts matter most for operations that return nothing, such as InventoryRequired,
      // where a wrong call would otherwise leave no trace in this test.
      EXPECT_EQ(platform.Calls(op), 0) << op;
    }
  }

  // Offered: asked at the moment of use, so an offer made later takes effect at once.
  platform.OfferAll();
  {
    wire::AgentStatus status;
    EXPECT_TRUE(PackageRecoveryRequired(platform));
    EXPECT_EQ(PlatformWebsiteStatus(platform).enforcement, "unverified");
    EXPECT_EQ(PlatformNativeHealth(platform), "degraded");
    UpdateStatus(platform, status);
    EXPECT_EQ(status.health, "recovery");
    ActiveConditionReport report = ActiveConditions(platform, ctx);
    EXPECT_EQ(report.conditions, std::vector<wire::ConditionCode>{"extra_admin"});
    ASSERT_EQ(report.extra_admins.size(), 1u);
    EXPECT_EQ(report.extra_admins[0].name, "Admin");
    ReconcileApplications(platform, ctx);
    ReconcileWebsites(platform, ctx, wire::DesiredState{});
    EXPECT_EQ(websites_reconciled, 1);
    EXPECT_EQ(platform.Calls("ReconcileApplications"), 1);
  }

  // Withdrawing a single offer brings back the fallback false although the scripted answer is
  // still true, which would fail if a helper kept the pointer from an earlier call.
  platform.Offer(FakePlatform::Optional::kPackageRecovery, false);
  EXPECT_FALSE(PackageRecoveryRequired(platform));
}

TEST(OptionalPlatformOperationsTest, InventoryIsSentOnlyAfterItWasRequired) {
  FakePlatform platform;
  platform.Offer(FakePlatform::Optional::kInventory);
  wire::Inventory full;
  full.accounts.emplace_back();
  platform.SetInventory(full);
  const base::Context ctx;
  const Capsule snapshot;

  // Setting an inventory on the fake does not count as requiring one, so the first request still
  // answers unchanged.
  EXPECT_TRUE(base::Is(platform.Inventory(ctx, snapshot).error(), ErrInventoryUnchanged()));
  InventoryRequired(platform);
  base::Result<wire::Inventory> sent = platform.Inventory(ctx, snapshot);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->accounts.size(), 1u);
  // One requirement pays for one full inventory: the successful call above used it up, and the
  // next request is unchanged again.
  EXPECT_TRUE(base::Is(platform.Inventory(ctx, snapshot).error(), ErrInventoryUnchanged()));
}

TEST(FakePlatformTest, NativeErrorsAndLocksAreScriptable) {
  FakePlatform platform;
  const base::Context ctx;
  NativePlan plan;
  plan.id = "01890a5d-ac96-7030-8000-000000000030";

  // An Error converts to true when it holds an error, so EXPECT_FALSE here means that Apply
  // succeeded.
  EXPECT_FALSE(platform.Apply(ctx, plan));
  EXPECT_EQ(platform.LastApplied()->id, plan.id);
  platform.SetNativeError(ErrUnsupportedNative());
  EXPECT_TRUE(base::Is(platform.Apply(ctx, plan), ErrUnsupportedNative()));
  EXPECT_TRUE(base::Is(platform.Settle(ctx, plan).error(), ErrUnsupportedNative()));
  EXPECT_TRUE(base::Is(platform.Verify(ctx, plan), ErrUnsupportedNative()));
  // An empty error clears the script, so the operations that just failed succeed again.
  platform.SetNativeError({});
  EXPECT_TRUE(*platform.Settle(ctx, plan));

  // Static storage lets the lambda below name the error without capturing it.
  static const base::Error denied = failure::AccessFailed("native_session_lock_failed");
  platform.OnLock([](const base::Context&) { return denied; });
  base::Result<LockSubmit> submit = platform.PrepareLock(ctx);
  // Preparing succeeds even though the lock is scripted to fail; the error appears only when the
  // returned submission is run.
  ASSERT_TRUE(submit.ok());
  EXPECT_EQ(failure::NativeFailureCode((*submit)(ctx)), "native_session_lock_failed");
  EXPECT_EQ(platform.Calls("LockSubmit"), 1);

  IdentityFact robin;
  robin.available = true;
  robin.protection = std::string(kProtectionStandard);
  robin.native.text = R"({"platform":"macos","uid":501})";
  platform.SetIdentity("robin", robin);
  EXPECT_EQ(platform.Inspect(ctx, "robin")->native.text, robin.native.text);
  // A login with no scripted identity gives an error, not a fact with available set to false.
  EXPECT_FALSE(platform.Inspect(ctx, "other").ok());
  EXPECT_FALSE(platform.Sample(ctx).ok());
  // The failed lookup counts as well: one call for "robin" and one for "other".
  EXPECT_EQ(platform.Calls("Inspect"), 2);
}

// A repository that offers only the two required operations.
class PlainRepository final : public Repository {
 public:
  // Counts before forwarding, so an attempt is recorded even when the inner commit fails.
  base::Error Commit(const base::Context& ctx, const Change& change) override {
    ++commits;
    return inner.Commit(ctx, change);
  }
  Capsule Snapshot() const override { return inner.Snapshot(); }
  // Can measure its own size, but the wrapper inherits the null accessors of Repository, so the
  // helpers cannot reach that measurement through it.
  testing::MemoryRepository inner;
  int commits = 0;
};

TEST(OptionalRepositoryOperationsTest, FallBackToCommitAndToTheEncodedSize) {
  PlainRepository plain;
  ASSERT_FALSE(CommitReport(plain, base::Context(), [](Capsule& c) {
    c.session.warning_report = "p";
    return base::Error();
  }));
  // Exactly one commit shows that the report went through the ordinary Commit and was not
  // submitted twice.
  EXPECT_EQ(plain.commits, 1);
  EXPECT_EQ(plain.Snapshot().session.warning_report, "p");
  // The fallback size is the stored form: two-space indentation plus one final newline.
  EXPECT_EQ(JournalBytes(plain), plain.inner.JournalBytes());
  // The same size worked out by hand from the inner body, so the check does not rest on the inner
  // repository's own meter alone.
  EXPECT_EQ(JournalBytes(plain), static_cast<int64_t>(IndentCapsule(plain.inner.Body()).size()));
  EXPECT_EQ(IndentCapsule(plain.inner.Body()).back(), '\n');
}

}  // namespace
}  // namespace tavmin::core
