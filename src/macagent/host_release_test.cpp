/*
 * Runs the release, verification and website-removal code against an in-memory directory, login
 * listing and website filter, and checks both the results and the exact requests sent. Each test
 * builds a rig whose record, identity platform and login listing agree on one account, disturbs a
 * part of that state, then calls cleanup, VerifyCleanup or VerifyWebsiteRemoval. The dependencies
 * handed to those calls point back into the rig, so state changed between calls is what the next
 * call sees. Reading the request log empties it, so each check covers just the requests since the
 * previous read. The uninstall test also pairs the record with a served controller, to show that
 * the report arrives before the denial is removed.
 */
#include "macagent/host_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/detections.h"
#include "core/sync/uninstall.h"
#include "macagent/host.h"
#include "macagent/host_release_fakes.h"
#include "macagent/session_road.h"
#include "testing/controller/served.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;
using testrig::Op;

// Must stay equal to what testrig::IdentityOf("kid", 1) yields, uid 500 + 1 = 501 and a UUID
// ending in 1, because the record stores this text while the login listing is built from that
// function.
constexpr std::string_view kKid =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-000000000001","uid":501,"record_name":"kid"})";
// Same record name as kKid but another UUID and uid, which models a login name that now belongs to
// a different account. A check by name alone would accept it.
constexpr std::string_view kOtherKid =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-000000000009","uid":509,"record_name":"kid"})";

// The context is a function-local static, so the returned reference stays valid for the whole run,
// including inside the asynchronous call below.
const base::Context& Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The defaults give the fact that matches the enrolled record. Tests pass another native text or
// protection to break one property at a time.
core::IdentityFact Fact(std::string_view native = kKid, std::string_view protection = core::kProtectionStandard) {
  core::IdentityFact f;
  f.native.text = std::string(native);
  f.protection = std::string(protection);
  f.available = true;
  return f;
}

// A record with a restriction in force: the plan and the non-zero verification time are set so
// that a test can see a successful release clear both.
core::Capsule Enrolled() {
  core::Capsule c;
  c.enrollment.enrollment_id = "enr-9";
  c.selected_login = "kid";
  c.selected_identity.text = std::string(kKid);
  c.native_plan = core::NativePlan{};
  c.native_verified_at = base::Time::UnixMilli(1'700'000'000'000);
  return c;
}

// The resource id derived from the enrollment id in Enrolled(). A policy under this id counts as
// ours; one under an unrelated id is an ownership conflict.
std::string Own() { return resourceID("enr-9"); }
// The second denial a removal has to take out. It has a fixed resource id, independent of the
// enrollment, so it must be matched separately from Own().
const macos::AccessPolicy kPackageDenial{std::string(kPackageRecoveryResource), kPackageRecoveryRelease};

// The detection list is optional in the record, and a missing list counts as zero.
int Count(const core::Capsule& c, std::string_view code) {
  int n = 0;
  if (c.detections) {
    for (const wire::Detection& d : *c.detections) n += d.code == code ? 1 : 0;
  }
  return n;
}

// A plain error carries its code as text but matches no failure code.
void ExpectPlain(const base::Error& err, std::string_view code) {
  // The text must match while the failure code built from that same text must not, so both lines
  // are needed to tell a plain error from a coded one.
  EXPECT_EQ(err.Message(), code);
  EXPECT_FALSE(failure::Is(err, failure::Code(std::string(code)))) << code << " must stay a plain error";
}

// One complete environment for a release. The logger and the dependencies keep pointers into this
// object, so it must outlive every call made with them.
struct Rig {
  testing::TempDir tmp;
  testrig::System sys;
  testing::MemoryRepository repo{Enrolled()};
  std::shared_ptr<testing::FakePlatform> identity = std::make_shared<testing::FakePlatform>();
  std::vector<std::string> logged;

  // The account is registered twice on purpose: the identity platform answers who the login is,
  // and the login listing supplies the account that website removal acts for.
  Rig() {
    identity->SetIdentity("kid", Fact());
    sys.List("kid", 1);
  }
  explicit Rig(const core::Capsule& c) : repo(c) {
    identity->SetIdentity("kid", Fact());
    sys.List("kid", 1);
  }
  // Collects the formatted lines in logged, so tests can search them for a message and event. The
  // debug threshold keeps lower levels from being filtered out.
  logfmt::Logger Logger() {
    return logfmt::Logger(logfmt::Handler(
        [this](std::string_view line) {
          logged.emplace_back(line);
          return base::Error();
        },
        logfmt::Level::kDebug));
  }
  // Dependencies are built afresh on each call, but the state behind them lives in sys, so a
  // second Cleanup starts from what the first one left. A test that replaces a dependency has to
  // call cleanup directly.
  base::Error Cleanup(cleanupAction action) {
    return cleanup(Background(), repo, identity, tmp.path(), action, Logger(), sys.Deps());
  }
  base::Error Verify() { return VerifyCleanup(Background(), repo, identity, tmp.path(), sys.Deps()); }
  // Creates the entry on first use, as a present account that is not held and has no policies. It
  // takes no lock, so use it while no request is running.
  testrig::Entry& Kid() { return sys.dir.accounts["kid"]; }
};

// An empty record has no login to release. The filter is marked available so that a zero count of
// website clients cannot be put down to an unavailable extension.
TEST(Release, NothingToCleanUpOpensNoClient) {
  Rig rig{core::Capsule{}};
  rig.sys.trusted = true;
  EXPECT_FALSE(rig.Cleanup(cleanupAction::kRemoval));
  EXPECT_FALSE(rig.Cleanup(cleanupAction::kUninstall));
  EXPECT_FALSE(rig.Verify());
  EXPECT_EQ(rig.sys.dir.Opened(), 0);
  EXPECT_EQ(rig.sys.webOpened, 0);
  EXPECT_FALSE(rig.repo.Snapshot().cleanup_prepared);
}

// All three restrictions are in place at the start: our denial, the package-recovery denial and
// the system-wide ssh denial. The comparison covers order and arguments, so an extra, missing or
// reordered request fails it.
TEST(Release, RemovalTakesOutEveryRestrictionInOrderAndClearsThePlan) {
  Rig rig;
  rig.Kid().policies = {{Own(), 4'000'000'000}, kPackageDenial};
  rig.sys.dir.ssh = true;
  ASSERT_FALSE(rig.Cleanup(cleanupAction::kRemoval));
  EXPECT_EQ(rig.sys.dir.Ops(), (std::vector<Op>{{"status", "kid"},
                                                {"remove", "kid", Own()},
                                                {"remove", "kid", std::string(kPackageRecoveryResource)},
                                                {"ssh_allow", "kid"}}));
  core::Capsule after = rig.repo.Snapshot();
  EXPECT_FALSE(after.native_plan);
  EXPECT_TRUE(after.native_verified_at.IsZero());
  EXPECT_FALSE(after.cleanup_prepared) << "a removal prepares no uninstallation";
  EXPECT_EQ(Count(after, "agent_uninstalled"), 0);

  // A second run finds nothing left to do.
  ASSERT_FALSE(rig.Cleanup(cleanupAction::kRemoval));
  // The first read emptied the log, so this holds the second run alone: one status read, and no
  // change because nothing is left to lift.
  EXPECT_EQ(rig.sys.dir.Ops(), (std::vector<Op>{{"status", "kid"}}));
}

// Every case starts with our denial and the ssh denial in place, so a run that wrongly went ahead
// would have something to remove. An empty asked list means the stop came before the helper was
// contacted, a lone status means it came from the state read, and longer lists mean the requests
// went out but the resulting state did not match.
TEST(Release, WhatStopsItBeforeAnythingIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string code;
    bool plain;                     // a plain error rather than a code
    std::vector<std::string> asked;  // operations sent
  } cases[] = {
      {"the login is now another account", [](Rig& r) { r.identity->SetIdentity("kid", Fact(kOtherKid)); },
       "macos_identity_changed", false, {}},
      {"the login cannot be inspected",
       [](Rig& r) { r.identity->OnInspect([](const base::Context&, std::string_view) -> base::Result<core::IdentityFact> {
                      // The inspection error does not surface as its own code; a login that cannot
                      // be inspected is reported like one that changed.
                      return macos::ErrUnavailable.error();
                    }); },
       "macos_identity_changed", false, {}},
      {"an unavailable fact",
       [](Rig& r) {
         // The native identity still matches here; the cleared availability flag alone must be
         // enough to stop the release.
         core::IdentityFact f = Fact();
         f.available = false;
         r.identity->SetIdentity("kid", f);
       },
       "macos_identity_changed", false, {}},
      {"a protection that is neither standard nor protected",
       [](Rig& r) { r.identity->SetIdentity("kid", Fact(kKid, "unknown")); }, "macos_identity_uncertain", false, {}},
      {"an earlier call unresolved", [](Rig& r) { r.sys.dir.quiet = false; }, "native_call_unresolved", false, {}},
      {"a policy of another owner",
       [](Rig& r) { r.Kid().policies = {{Own(), 4'000'000'000}, {std::string(32, 'e'), 4'000'000'000}}; },
       "native_ownership_conflict", false, {"status"}},
      {"a held record", [](Rig& r) { r.Kid().held = true; }, "macos_identity_changed", false, {"status"}},
      {"a missing record", [](Rig& r) { r.Kid().absent = true; }, "macos_identity_changed", false, {"status"}},
      {"a removal the directory does not take",
       [](Rig& r) {
         // The fake logs an ignored operation, skips its effect and still answers with the current
         // state. The failure therefore comes from checking the returned state, not from an error
         // of the request.
         r.Kid().policies = {{Own(), 4'000'000'000}};
         r.sys.dir.ignored = {"remove"};
       },
       "native_release_unverified", true, {"status", "remove", "ssh_allow"}},
      {"ssh that stays denied",
       [](Rig& r) {
         // Here the policy removal does take effect, so the remaining ssh denial alone keeps the
         // release unverified.
         r.sys.dir.ssh = true;
         r.sys.dir.ignored = {"ssh_allow"};
       },
       "native_release_unverified", true, {"status", "remove", "ssh_allow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Kid().policies = {{Own(), 4'000'000'000}};
    rig.sys.dir.ssh = true;
    // Arranging comes after the default restrictions so that a case can overwrite them, and before
    // the copy below so that the copy holds the case's own policies.
    c.arrange(rig);
    const std::vector<macos::AccessPolicy> before = rig.Kid().policies;
    base::Error err = rig.Cleanup(cleanupAction::kRemoval);
    ASSERT_TRUE(err);
    if (c.plain) {
      ExpectPlain(err, c.code);
    } else {
      EXPECT_EQ(testrig::CodeOf(err), c.code) << err.Message();
    }
    std::vector<std::string> asked;
    for (const Op& op : rig.sys.dir.Ops()) asked.push_back(op.operation);
    EXPECT_EQ(asked, c.asked);
    // At most one operation means nothing beyond the status read was sent. In the ownership case
    // this shows that our own denial stays too, not just the foreign one.
    if (c.asked.size() <= 1) {
      EXPECT_EQ(rig.Kid().policies, before) << "nothing removed";
    }
    EXPECT_TRUE(rig.repo.Snapshot().native_plan) << "the plan stays until the release is verified";
  }
}

// The protected level is accepted for a release, unlike the unknown one in the cases above, so a
// login that became an administrator is not left locked out.
TEST(Release, AnAdministratorStillCarryingOurDenialIsReleased) {
  Rig rig;
  rig.identity->SetIdentity("kid", Fact(kKid, core::kProtectionProtected));
  rig.Kid().policies = {{Own(), 4'000'000'000}};
  ASSERT_FALSE(rig.Cleanup(cleanupAction::kRemoval));
  EXPECT_TRUE(rig.Kid().policies.empty());
}

// An enrolled record paired with a served controller.
struct Reported {
  // The credential is valid from one hour before the system time to 89 days after it, so the
  // present lies well inside the window. The login and identity are set before pairing so that the
  // record names the same account as the rig.
  Reported() {
    const base::Time now = base::SystemClock().Now();
    credential = served.pki.ReadyCredential(now.Add(-std::chrono::hours(1)), now.Add(std::chrono::hours(24 * 89)));
    record = testing::EnrolledCapsule("Europe/Berlin");
    record.selected_login = "kid";
    record.selected_identity.text = std::string(kKid);
    served.Pair(record, credential);
  }
  // Counts detections across all sync requests received, not requests, so a report sent twice
  // gives 2 and a sync without it adds nothing.
  size_t Reports() const {
    size_t n = 0;
    for (const wire::SyncRequest& r : served.model.SyncRequests()) {
      for (const wire::Detection& d : r.status.detections) n += d.code == "agent_uninstalled" ? 1 : 0;
    }
    return n;
  }
  // Declared first because the constructor body issues the credential from its key infrastructure
  // and pairs the record with it.
  testing::ServedController served;
  testing::TestCredential credential;
  core::Capsule record;
};

// Checks the order by sampling both sides at the moment the removal request arrives, since the
// final state alone could not show which came first.
TEST(Release, UninstallationIsRecordedAndReportedBeforeTheDenialGoes) {
  Reported ctl;
  ASSERT_FALSE(ctl.served.started) << ctl.served.started.Message();
  Rig rig{ctl.record};
  const std::string own = resourceID(ctl.record.enrollment.enrollment_id);
  rig.Kid().policies = {{own, 4'000'000'000}};
  ReleaseDeps deps = rig.sys.Deps();
  // The rig's own dependencies leave this hook unset, so it is supplied here and runs the real
  // uninstall sync on the rig's clock.
  deps.syncUninstall = [&](const base::Context& ctx, core::Repository& repo) {
    core::SyncUninstall(ctx, repo, rig.sys.clock);
  };
  // What the controller had heard, and what the record said, when the denial went.
  size_t heard = 0;
  // Stays at -1 if no removal request arrives, which then fails the check for at least 1 instead
  // of passing unnoticed.
  int recorded = -1;
  // The directory runs this hook before it applies the request and without holding its lock, so
  // the denial is still in force while these values are read.
  rig.sys.dir.onRequest = [&](const Op& op) {
    if (op.operation != "remove") return;
    heard = ctl.Reports();
    // Either form counts as recorded: the detection still waiting in the record, or the flag that
    // says it was already reported.
    recorded = Count(rig.repo.Snapshot(), "agent_uninstalled") + (rig.repo.Snapshot().uninstall_reported ? 1 : 0);
  };

  ASSERT_FALSE(cleanup(Background(), rig.repo, rig.identity, rig.tmp.path(), cleanupAction::kUninstall, std::nullopt,
                       deps));
  EXPECT_EQ(heard, 1u) << "the controller hears of the uninstallation while the denial stands";
  EXPECT_GE(recorded, 1);
  EXPECT_TRUE(rig.Kid().policies.empty());
  const core::Capsule after = rig.repo.Snapshot();
  EXPECT_TRUE(after.cleanup_prepared);
  EXPECT_TRUE(after.uninstall_reported);
  EXPECT_EQ(after.recovery_code, "uninstall_prepared");
  EXPECT_FALSE(after.native_plan);
  EXPECT_EQ(rig.sys.webOpened, 0) << "the filter is left to the extension's removal";

  // A second uninstall release records and reports nothing more.
  ASSERT_FALSE(cleanup(Background(), rig.repo, rig.identity, rig.tmp.path(), cleanupAction::kUninstall, std::nullopt,
                       deps));
  // The count covers both runs, so 1 shows that the second run sent no further report.
  EXPECT_EQ(ctl.Reports(), 1u);
  EXPECT_EQ(Count(rig.repo.Snapshot(), "agent_uninstalled"), 0);
}

// The filter value is 0 for none, 1 for off and 2 for enabled. When "network_off" leaves it at 2,
// the release falls back to "network_disable", which brings it to 0 and logs one warning. If that
// fails as well, its error is returned and no warning is logged.
TEST(Release, TheWebsiteFilterIsSwitchedOffOnRemoval) {
  struct Case {
    const char* name;
    int filter;
    bool offSticks, disableFails;
    std::vector<std::string> sent;  // website requests
    std::string code;               // empty: success
    bool warned;
  } cases[] = {
      {"already off", 1, false, false, {}, "", false},
      {"gone", 0, false, false, {}, "", false},
      {"switched off", 2, false, false, {"network_off"}, "", false},
      {"only removal works", 2, true, false, {"network_off", "network_disable"}, "", true},
      {"nothing works", 2, true, true, {"network_off", "network_disable"}, "macos_native_unavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sys.trusted = true;
    rig.sys.dir.filter = c.filter;
    rig.sys.dir.offSticks = c.offSticks;
    rig.sys.dir.disableFails = c.disableFails;
    base::Error err = rig.Cleanup(cleanupAction::kRemoval);
    EXPECT_EQ(testrig::CodeOf(err), c.code) << err.Message();
    std::vector<std::string> sent;
    // Both clients write to one shared log, but this account has no denial and ssh is allowed, so
    // the changes seen here are the website requests alone.
    for (const Op& op : rig.sys.dir.Changes()) sent.push_back(op.operation);
    EXPECT_EQ(sent, c.sent);
    int warnings = 0;
    for (const std::string& line : rig.logged) {
      if (line.find(R"("message":"Could not turn the website filter off, so it was removed; the next pairing asks )"
                    R"(for Allow again")") != std::string::npos &&
          line.find(R"("event":"macos.website_filter_removed")") != std::string::npos) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warned ? 1 : 0);
  }

  // Website calls whose outcome is unknown stop it before the filter is touched.
  Rig rig;
  rig.sys.trusted = true;
  rig.sys.dir.filter = 2;
  // Only the website client's answer is changed; the directory's own stays quiet, so the stop
  // comes from the website step and not from the account release.
  rig.sys.webQuiet = false;
  EXPECT_TRUE(base::Is(rig.Cleanup(cleanupAction::kRemoval), macos::ErrUnresolved));
  EXPECT_EQ(rig.sys.dir.filter, 2);
}

// Starts from a record prepared for uninstallation with nothing left in the directory, then puts
// back one leftover per case. Verification must report it and leave it in place.
TEST(Release, VerifyCleanupChecksWhatAPreparedCleanupLeft) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string code;  // empty: verified
    bool plain;
  } cases[] = {
      {"clean", [](Rig&) {}, "", false},
      {"no cleanup prepared", [](Rig& r) { ASSERT_FALSE(r.repo.Commit(Background(), [](core::Capsule& c) {
                                             // Undoes the preparation committed just before the
                                             // case is arranged, leaving a clean directory but no
                                             // prepared cleanup.
                                             c.cleanup_prepared = false;
                                             return base::Error();
                                           })); },
       "cleanup_pending", true},
      {"a denial left", [](Rig& r) { r.Kid().policies = {{Own(), 4'000'000'000}}; }, "native_release_unverified", true},
      {"the package-recovery denial left", [](Rig& r) { r.Kid().policies = {kPackageDenial}; },
       "native_release_unverified", true},
      {"ssh still denied", [](Rig& r) { r.sys.dir.ssh = true; }, "native_release_unverified", true},
      {"the login is now another account", [](Rig& r) { r.identity->SetIdentity("kid", Fact(kOtherKid)); },
       "macos_identity_changed", false},
      {"an earlier call unresolved", [](Rig& r) { r.sys.dir.quiet = false; }, "native_call_unresolved", false},
      {"a filter configuration left",
       [](Rig& r) {
         // A filter that is off is enough for a removal, but verification after an uninstall asks
         // for no configuration at all, so 1 fails here and 0 passes.
         r.sys.trusted = true;
         r.sys.dir.filter = 1;
       },
       "macos_native_unavailable", false},
      {"the filter gone", [](Rig& r) { r.sys.trusted = true; }, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_FALSE(rig.repo.Commit(Background(), [](core::Capsule& s) { return s.PrepareUninstall(base::Time(), false); }));
    c.arrange(rig);
    base::Error err = rig.Verify();
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.plain) {
      ExpectPlain(err, c.code);
    } else {
      EXPECT_EQ(testrig::CodeOf(err), c.code) << err.Message();
    }
    EXPECT_TRUE(rig.sys.dir.Changes().empty()) << "a check changes nothing";
  }
}

// The deadline runs on the fake clock, so the call goes to another thread while this one moves the
// time. A save that outlasts the wait is reported as pending, and the removal still goes ahead.
TEST(Release, WebsiteRemovalWaitsAtMostFortyFiveSecondsForASave) {
  Rig rig;
  rig.sys.trusted = true;
  rig.sys.dir.filter = 1;
  ReleaseDeps deps = rig.sys.Deps();
  // A save that holds the save lock until the wait gives up.
  deps.waitForSaves = [](const base::Context& ctx) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a stop request on the context is what ends this wait.
    // It then returns that context's error together with the pending flag.
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    return std::pair<bool, base::Error>{true, ctx.Err()};
  };
  auto done = std::async(std::launch::async, [&] { return VerifyWebsiteRemoval(Background(), rig.tmp.path(), deps); });
  // Waits until the deadline timer is registered. Advancing earlier would start the 45 seconds
  // from a later time, and the call would not finish at the last step.
  rig.sys.clock.AwaitTimers(1);
  rig.sys.clock.Advance(44s);
  // A zero wait just polls: after 44 seconds the call must still be running, and one more second
  // reaches the limit.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  rig.sys.clock.Advance(1s);
  websiteRemoval r = done.get();
  EXPECT_TRUE(r.savePending);
  // Running out of time is not an error in itself; it shows up in savePending alone.
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(rig.sys.dir.Changes(), (std::vector<Op>{{"network_disable", "kid"}})) << "the configuration check ran";
  EXPECT_EQ(rig.sys.dir.filter, 0);
}

// The filter starts out as configured but off, so a final value of 1 means it was left alone and 0
// means it was removed.
TEST(Release, WebsiteRemovalCases) {
  struct Case {
    const char* name;
    std::function<void(Rig&, ReleaseDeps&)> arrange;
    std::string code;  // empty: success
    bool pending;
    int filterAfter;
  } cases[] = {
      {"an untrusted extension: nothing to do",
       [](Rig& r, ReleaseDeps&) { r.sys.trusted = false; }, "", false, 1},
      {"already gone", [](Rig& r, ReleaseDeps&) { r.sys.dir.filter = 0; }, "", false, 0},
      {"removed for the first login", [](Rig&, ReleaseDeps&) {}, "", false, 0},
      {"a save that ended in time",
       [](Rig&, ReleaseDeps& d) { d.waitForSaves = [](const base::Context&) { return std::pair<bool, base::Error>{true, {}}; }; },
       "", true, 0},
      {"website calls unresolved",
       [](Rig& r, ReleaseDeps&) {
         // Quiescence is asked only when this directory exists, so the case has to create it; the
         // case after it leaves it out and succeeds despite a non-quiet answer.
         ASSERT_EQ(::mkdir((r.tmp.path() + "/websites").c_str(), 0700), 0);
         // An error, not a plain false: the result must carry the unresolved-call code and keep
         // this text as its cause.
         r.sys.webQuiet = base::New("fence unreadable");
       },
       "native_call_unresolved", false, 1},
      {"no website directory: quiescence is not asked",
       [](Rig& r, ReleaseDeps&) { r.sys.webQuiet = false; }, "", false, 0},
      {"the first login has no record",
       [](Rig& r, ReleaseDeps&) {
         // The rig already listed the login, so the list is rebuilt with the uninspectable account
         // first. The removal fails on that first entry instead of moving on to the usable one.
         r.sys.listed.clear();
         r.sys.ListUninspectable();
         r.sys.List("kid", 1);
       },
       "macos_native_unavailable", false, 1},
      {"the wait fails", [](Rig&, ReleaseDeps& d) {
         d.waitForSaves = [](const base::Context&) { return std::pair<bool, base::Error>{false, macos::ErrPrivileged.error()}; };
       },
       "macos_privileged_helper_unavailable", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sys.trusted = true;
    rig.sys.dir.filter = 1;
    ReleaseDeps deps = rig.sys.Deps();
    // Changes to the rig made here still count although the dependencies already exist, because
    // their callbacks read its state when they are called.
    c.arrange(rig, deps);
    deps.networkFilterAvailable = [&rig] { return rig.sys.trusted; };
    websiteRemoval r = VerifyWebsiteRemoval(Background(), rig.tmp.path(), deps);
    EXPECT_EQ(testrig::CodeOf(r.err), c.code) << r.err.Message();
    if (c.code == "native_call_unresolved") {
      EXPECT_NE(r.err.Message().find("fence unreadable"), std::string::npos);
    }
    EXPECT_EQ(r.savePending, c.pending);
    EXPECT_EQ(rig.sys.dir.filter, c.filterAfter);
  }
}

// The counterpart of the timeout test: here the caller's own context ends during the wait, so the
// error is returned and the filter stays, whereas an expired wait lets the removal continue.
TEST(Release, AnEndedCallerStopsTheWebsiteRemovalWait) {
  Rig rig;
  rig.sys.trusted = true;
  rig.sys.dir.filter = 1;
  ReleaseDeps deps = rig.sys.Deps();
  auto [ctx, cancel] = base::WithCancel(Background());
  deps.waitForSaves = [&cancel](const base::Context& c) {
    // Cancelling from inside the wait makes the order certain: the caller has already ended by the
    // time the wait returns.
    cancel();
    return std::pair<bool, base::Error>{true, c.Err()};
  };
  websiteRemoval r = VerifyWebsiteRemoval(ctx, rig.tmp.path(), deps);
  EXPECT_TRUE(base::Is(r.err, base::Canceled())) << r.err.Message();
  EXPECT_TRUE(r.savePending);
  EXPECT_EQ(rig.sys.dir.filter, 1) << "nothing removed after the caller gave up";
}

}  // namespace
}  // namespace tavmin::macagent
