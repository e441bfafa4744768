/*
 * Runs the recovery calls against a fake system and a fake clock, and checks which operations they
 * send, in what order, and which errors come back. Where a system is needed, a test builds a Rig,
 * arranges logins, policies and faults in it, calls through Rig::Deps() and compares the recorded
 * operations. Reading the record empties it, so a later comparison covers just the calls made
 * since. The binding of the recovery lock is shared by the whole process, and the test that
 * changes it puts the default back.
 */
#include "macagent/host_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "macagent/host.h"
#include "macagent/host_release_fakes.h"
#include "macagent/session_road.h"
#include "testing/sync_fixtures.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;
using testrig::Op;

const base::Context& Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

constexpr const char* kDir = "/state";
// Has the form of a resource id, 32 hex digits, but differs from the id of enrollment enr-9, so it
// stands for a denial of another owner.
const std::string kForeign(32, 'e');

// Both checks are needed: the text alone would not tell a plain error from a coded failure with
// the same message. Such errors are recognised with base::Is against their own value.
void ExpectPlain(const base::Error& err, std::string_view code) {
  EXPECT_EQ(err.Message(), code);
  EXPECT_FALSE(failure::Is(err, failure::Code(std::string(code)))) << code << " must stay a plain error";
}

// The recovery target of an enrolled setup, and of one whose enrollment was never recorded.
core::Capsule Target(std::string enrollment = "enr-9") {
  // An empty enrollment makes recoveryResource fall back to the incarnation inc-3 and lets
  // ReconcileRecovery adopt a single standing denial.
  core::Capsule c;
  c.enrollment.enrollment_id = std::move(enrollment);
  c.store_incarnation = "inc-3";
  c.selected_login = "kid";
  return c;
}

// Built directly and not listed in the fake system: with a target account ReconcileRecovery does
// not go through the login listing. Its uid is 501, which the lock test expects.
macos::Account Kid() { return macos::AccountOf(testrig::IdentityOf("kid", 1)); }

// A fake system together with a lock that records the uids it is asked for and answers lockErr.
// The lock in Deps() captures this, so the deps must not outlive the Rig.
struct Rig {
  testrig::System sys;
  std::vector<uint32_t> locked;
  base::Error lockErr;

  Rig() {
    // 2026-01-05T09:30:00Z: the release time is 09:00 plus 144 hours.
    sys.clock.Advance(30min);
  }
  // Uses the code's own function, so the tests built on it check that the right time is sent; the
  // values themselves are checked in TheReleaseTimeFollowsTheHour.
  int64_t Release() const { return recoveryRelease(sys.clock.Now()); }
  ReleaseDeps Deps() {
    ReleaseDeps d = sys.Deps();
    d.lock = [this](const base::Context& ctx, uint32_t uid) {
      EXPECT_TRUE(ctx.Deadline().has_value()) << "the lock runs under its 3 s bound";
      locked.push_back(uid);
      return lockErr;
    };
    return d;
  }
  // Builds new deps for each round over the same sys, so the denials, ssh state and clock carry
  // over from one round to the next.
  base::Error Reconcile(const std::optional<macos::Account>& account, const core::Capsule& target, bool lock = false) {
    return ReconcileRecovery(Background(), kDir, account, target, lock, Deps());
  }
  testrig::Entry& Account(const std::string& name) { return sys.dir.accounts[name]; }
};

// The end stays put through the hour, up to 09:59:59.999, and moves by one hour at 10:00. The last
// case lies before 1970, at -1800 s, where plain truncation would give hour 0 and an end one hour
// too late.
TEST(Recovery, TheReleaseTimeFollowsTheHour) {
  struct Case {
    const char* now;
    const char* release;
  } cases[] = {
      {"2026-01-05T09:00:00Z", "2026-01-11T09:00:00Z"},
      {"2026-01-05T09:59:59.999Z", "2026-01-11T09:00:00Z"},
      {"2026-01-05T10:00:00Z", "2026-01-11T10:00:00Z"},
      {"1969-12-31T23:30:00Z", "1970-01-06T23:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(recoveryRelease(testing::At(c.now)), testing::At(c.release).UnixSeconds());
  }
}

// The prefix and the length are written out again here, so that a change of either in
// recoveryResource is noticed. An enrolled target must give the same id as resourceID, or recovery
// would take the working host's denial for another owner's.
TEST(Recovery, TheOwnerIsTheEnrollmentWhenKnown) {
  EXPECT_EQ(recoveryResource(Target("enr-9")), resourceID("enr-9")) << "the working host finds its own denial";
  const std::string recovery = recoveryResource(Target(""));
  EXPECT_EQ(recovery, base::Sha256Hex("tavmin.macos/recovery/1/inc-3").substr(0, 32));
  EXPECT_TRUE(macos::ResourceID(recovery));
}

// Three rounds on one rig, starting with no denial. The first sends status, install and ssh_deny
// in that order, and the later rounds build on what it left behind.
TEST(Recovery, TheTargetIsDeniedUnderTheEnrollmentsResource) {
  Rig rig;
  const std::string own = resourceID("enr-9");
  ASSERT_FALSE(rig.Reconcile(Kid(), Target()));
  EXPECT_EQ(rig.sys.dir.Ops(), (std::vector<Op>{{"status", "kid"},
                                                {"install", "kid", own, rig.Release()},
                                                {"ssh_deny", "kid"}}));
  EXPECT_TRUE(rig.locked.empty());

  // A round with nothing to change asks once.
  ASSERT_FALSE(rig.Reconcile(Kid(), Target()));
  EXPECT_EQ(rig.sys.dir.Ops(), (std::vector<Op>{{"status", "kid"}}));

  // Once the hour turns, the denial is installed again an hour later.
  rig.sys.clock.Advance(30min);
  ASSERT_FALSE(rig.Reconcile(Kid(), Target()));
  // The clock went from 09:30 to 10:00, so the end moved by an hour. The install is the one
  // change, since the ssh denial of the first round still stands.
  EXPECT_EQ(rig.sys.dir.Changes(), (std::vector<Op>{{"install", "kid", own, rig.Release()}}));
  EXPECT_EQ(rig.Account("kid").policies, (std::vector<macos::AccessPolicy>{{own, rig.Release()}}));
  EXPECT_EQ(rig.sys.dir.Opened(), 3) << "every round opens its own client";
}

// The standing denial ends 600 s before the release time, so it has to be extended. ssh is already
// denied, which leaves the install as the one change, and it must go out under the id found on the
// account rather than the one derived from inc-3.
TEST(Recovery, WithoutEnrollmentASingleEarlierDenialIsAdoptedAndExtended) {
  Rig rig;
  rig.Account("kid").policies = {{kForeign, rig.Release() - 600}};
  rig.sys.dir.ssh = true;
  ASSERT_FALSE(rig.Reconcile(Kid(), Target("")));
  EXPECT_EQ(rig.sys.dir.Changes(), (std::vector<Op>{{"install", "kid", kForeign, rig.Release()}}));
}

// Each case has to end at the ownership check. The lock is asked for, yet no uid is recorded,
// which shows that a conflict returns before the console is reached. The third case's end of
// 4'000'000'000 lies far past the release time, so the refusal comes from the owner and not from a
// denial that is too short.
TEST(Recovery, ADenialOfAnotherOwnerIsNeverReplaced) {
  struct Case {
    const char* name;
    std::string enrollment;
    testrig::Entry entry;
  } cases[] = {
      {"two policies", "enr-9", {.absent = false, .held = false, .policies = {{resourceID("enr-9"), 1}, {kForeign, 1}}}},
      {"two policies without enrollment", "", {.absent = false, .held = false, .policies = {{kForeign, 1}, {std::string(32, 'f'), 1}}}},
      {"one policy of another owner", "enr-9", {.absent = false, .held = false, .policies = {{kForeign, 4'000'000'000}}}},
      {"a missing record", "enr-9", {.absent = true, .held = false, .policies = {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Account("kid") = c.entry;
    ExpectPlain(rig.Reconcile(Kid(), Target(c.enrollment), true), "native_ownership_conflict");
    EXPECT_EQ(rig.sys.dir.Ops(), (std::vector<Op>{{"status", "kid"}})) << "no change";
    EXPECT_TRUE(rig.locked.empty());
  }
}

// An operation in ignored returns without error but changes nothing, while one in fail returns the
// given error. The first kind must be caught by looking at the reply and give an unverified error;
// the second must come through with its own code.
TEST(Recovery, DenialAndSSHMustBeConfirmed) {
  struct Case {
    const char* name;
    std::vector<std::string> ignored;
    std::map<std::string, base::Error> fail;
    std::string code;
    bool plain;
  } cases[] = {
      {"an install that does not take", {"install"}, {}, "native_denial_unverified", false},
      {"an ssh denial that does not take", {"ssh_deny"}, {}, "native_ssh_denial_unverified", true},
      {"a failed ssh denial", {}, {{"ssh_deny", failure::AccessFailed("native_ssh_failed")}}, "native_ssh_failed",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sys.dir.ignored = c.ignored;
    rig.sys.dir.fail = c.fail;
    base::Error err = rig.Reconcile(Kid(), Target());
    if (c.plain) {
      ExpectPlain(err, c.code);
    } else {
      EXPECT_EQ(testrig::CodeOf(err), c.code) << err.Message();
    }
  }
}

// Both halves go wrong at once: ssh_deny has no effect and the lock fails. Each error must be
// found in the join, so neither hides the other, and the lock must have run although ssh was not
// denied.
TEST(Recovery, TheLockIsAskedAsTheUserAndJoinedWithTheSSHResult) {
  Rig rig;
  rig.sys.dir.ignored = {"ssh_deny"};
  rig.lockErr = ErrLockFailed.error();
  base::Error err = rig.Reconcile(Kid(), Target(), true);
  EXPECT_TRUE(base::Is(err, ErrSSHDenialUnverified)) << err.Message();
  EXPECT_TRUE(failure::Is(err, ErrLockFailed)) << err.Message();
  EXPECT_EQ(rig.locked, std::vector<uint32_t>{501});
  EXPECT_EQ(rig.Account("kid").policies.size(), 1u) << "the denial stays in place";
}

// The sessions are asked for uid 501 in every case, but the screen lock runs just for a user on
// the console, and its error is passed on. Unreadable sessions count like an absent user: no lock,
// and success.
TEST(Recovery, TheConsoleLock) {
  struct Case {
    const char* name;
    base::Result<macos::Graphical> sessions;
    base::Error lockErr;
    std::vector<uint32_t> locked;
    std::string code;
  } cases[] = {
      {"not at the console", macos::Graphical{.OffConsole = true}, {}, {}, ""},
      {"sessions unreadable", macos::ErrUnavailable.error(), {}, {}, ""},
      {"at the console", macos::Graphical{.OnConsole = true}, {}, {501}, ""},
      {"a lock that fails", macos::Graphical{.OnConsole = true}, ErrLockFailed.error(), {501}, "native_lock_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> asked, locked;
    RecoveryLock lock = consoleRecoveryLock(
        [&](uint32_t uid) {
          asked.push_back(uid);
          return c.sessions;
        },
        [&](const base::Context&, uint32_t uid) {
          locked.push_back(uid);
          return c.lockErr;
        });
    base::Error err = lock(Background(), 501);
    EXPECT_EQ(testrig::CodeOf(err), c.code);
    EXPECT_EQ(asked, std::vector<uint32_t>{501});
    EXPECT_EQ(locked, c.locked);
  }

  // Until the daemon binds the console lock, recovery cannot lock.
  bindRecoveryLock({});
  EXPECT_TRUE(failure::Is(recoveryLock()(Background(), 501), macos::ErrPrivileged));
  bindRecoveryLock([](const base::Context&, uint32_t) { return base::Error(); });
  EXPECT_FALSE(recoveryLock()(Background(), 501));
  // The binding outlives this test, so the default is put back for whatever runs next in the
  // process.
  bindRecoveryLock({});
}

// One login for each way through renewRecoveryDenial. "renewed" has 60 s left and is extended,
// "lapsed" ends exactly now and so already counts as over, "long" already reaches the release
// time, "free" has nothing to extend, "held" is left alone and "twice" is a conflict. The conflict
// is listed after the login that cannot be inspected, so finding both errors shows that the visit
// went on.
TEST(Recovery, WithoutATargetDenialsAreOnlyExtended) {
  Rig rig;
  const int64_t release = rig.Release();
  const int64_t now = rig.sys.clock.Now().UnixSeconds();
  rig.sys.List("renewed", 1);
  rig.sys.List("free", 2);
  rig.sys.List("lapsed", 3);
  rig.sys.ListUninspectable();
  rig.sys.List("twice", 4);
  rig.sys.List("long", 5);
  rig.sys.List("held", 6);
  rig.Account("renewed").policies = {{kForeign, now + 60}};
  rig.Account("lapsed").policies = {{kForeign, now}};
  rig.Account("twice").policies = {{kForeign, now + 60}, {std::string(32, 'f'), now + 60}};
  rig.Account("long").policies = {{kForeign, release}};
  rig.Account("held").held = true;

  base::Error err = rig.Reconcile(std::nullopt, core::Capsule{});
  EXPECT_TRUE(failure::Is(err, macos::ErrIdentity)) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrOwnershipConflict)) << err.Message();
  EXPECT_EQ(rig.sys.dir.Changes(), (std::vector<Op>{{"renew", "renewed", kForeign, release}}))
      << "an account without denial and a lapsed denial stay unrestricted";
  EXPECT_TRUE(rig.Account("free").policies.empty());
  EXPECT_EQ(rig.Account("lapsed").policies[0].release_at, now);

  // A renewal the reply does not confirm.
  Rig unconfirmed;
  unconfirmed.sys.List("renewed", 1);
  unconfirmed.Account("renewed").policies = {{kForeign, now + 60}};
  // The reply keeps the old end, now + 60, which the comparison with the requested time rejects.
  // now comes from the first rig and fits here because both clocks start alike and are advanced by
  // the same 30 minutes.
  unconfirmed.sys.dir.ignored = {"renew"};
  EXPECT_TRUE(failure::Is(unconfirmed.Reconcile(std::nullopt, core::Capsule{}), ErrDenialUnverified));
}

// The fake answers that an earlier call is still open. All three entry points must stop there, and
// the empty record at the end shows that not even a status went out. The denial on kid gives the
// release and the search something they would otherwise act on.
TEST(Recovery, AnUnresolvedCallStopsEverythingBeforeAChange) {
  Rig rig;
  rig.sys.List("kid", 1);
  rig.Account("kid").policies = {{kForeign, 1}};
  rig.sys.dir.quiet = false;
  EXPECT_TRUE(base::Is(rig.Reconcile(Kid(), Target()), macos::ErrUnresolved));
  EXPECT_TRUE(base::Is(ReleaseRecovery(Background(), kDir, rig.Deps()), macos::ErrUnresolved));
  auto [name, err] = RecoveryAccount(Background(), kDir, rig.Deps());
  EXPECT_TRUE(base::Is(err, macos::ErrUnresolved));
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(rig.sys.dir.Ops().empty());
}

// kid has two denials and a hold, which takes three releases, the last without a resource id. sib
// has a hold alone and takes one, and none takes no change. The login between kid and sib that
// cannot be inspected adds its error without ending the visit. ssh is allowed once, through kid as
// the first inspected account.
TEST(Recovery, ReleaseLiftsEveryAccountDespiteOneUninspectable) {
  Rig rig;
  rig.sys.List("kid", 1);
  rig.sys.ListUninspectable();
  rig.sys.List("sib", 2);
  rig.sys.List("none", 3);
  rig.Account("kid").policies = {{resourceID("enr-9"), 1}, {kForeign, 1}};
  rig.Account("kid").held = true;
  rig.Account("sib").held = true;
  rig.sys.dir.ssh = true;

  base::Error err = ReleaseRecovery(Background(), kDir, rig.Deps());
  EXPECT_TRUE(failure::Is(err, macos::ErrIdentity)) << err.Message();
  EXPECT_EQ(rig.sys.dir.Changes(), (std::vector<Op>{{"release", "kid", resourceID("enr-9")},
                                                    {"release", "kid", kForeign},
                                                    {"release", "kid"},
                                                    {"release", "sib"},
                                                    {"ssh_allow", "kid"}}));
  for (const char* name : {"kid", "sib", "none"}) {
    EXPECT_TRUE(rig.Account(name).policies.empty()) << name;
    EXPECT_FALSE(rig.Account(name).held) << name;
  }
  EXPECT_FALSE(rig.sys.dir.ssh);

  // What the replies do not confirm.
  Rig stuck;
  stuck.sys.List("kid", 1);
  stuck.Account("kid").policies = {{kForeign, 1}};
  stuck.sys.dir.ssh = true;
  stuck.sys.dir.ignored = {"release", "ssh_allow"};
  err = ReleaseRecovery(Background(), kDir, stuck.Deps());
  // The check of the account and the check of ssh fail with the same error, so the joined text
  // holds the code twice, one to a line.
  ExpectPlain(err, std::string(kReleaseUnverified) + "\n" + std::string(kReleaseUnverified));
  EXPECT_TRUE(base::Is(err, ErrReleaseUnverified));
}

// Listing order decides, not the kind of restriction: the hold on second wins over the denial on
// third, and third is not asked for its status.
TEST(Recovery, TheRestrictedLoginIsTheFirstFound) {
  Rig rig;
  rig.sys.List("first", 1);
  rig.sys.List("second", 2);
  rig.sys.List("third", 3);
  rig.Account("second").held = true;
  rig.Account("third").policies = {{kForeign, 1}};
  auto [name, err] = RecoveryAccount(Background(), kDir, rig.Deps());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(name, "second");
  EXPECT_EQ(rig.sys.dir.Ops(), (std::vector<Op>{{"status", "first"}, {"status", "second"}}));

  // A name and an error may come together.
  Rig partly;
  // Listed ahead of kid, so the search has to go past the error to find the name.
  partly.sys.ListUninspectable();
  partly.sys.List("kid", 1);
  partly.Account("kid").policies = {{kForeign, 1}};
  std::tie(name, err) = RecoveryAccount(Background(), kDir, partly.Deps());
  EXPECT_EQ(name, "kid");
  EXPECT_TRUE(failure::Is(err, macos::ErrIdentity));

  Rig nobody;
  nobody.sys.List("kid", 1);
  std::tie(name, err) = RecoveryAccount(Background(), kDir, nobody.Deps());
  EXPECT_EQ(name, "");
  EXPECT_FALSE(err);
}

// By the case names, filter 2 is enabled, 1 is off and 0 is gone. The unreadable case is set to 1
// and still counts as on, because the read error decides, and so no enable is sent. Without trust
// both calls stop before the configuration matters.
TEST(Recovery, TheWebsiteFilter) {
  struct Case {
    const char* name;
    bool trusted;
    int filter;
    bool unreadable;
    bool on;                         // RecoveryWebsiteFilterOn
    std::vector<std::string> ensure;  // what EnsureRecoveryWebsites sends
  } cases[] = {
      {"untrusted", false, 1, false, false, {}},
      {"enabled", true, 2, false, true, {}},
      {"unreadable", true, 1, true, true, {}},
      {"off", true, 1, false, false, {"network_enable"}},
      {"gone", true, 0, false, false, {"network_enable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sys.trusted = c.trusted;
    rig.sys.dir.filter = c.filter;
    if (c.unreadable) rig.sys.readError = macos::ErrUnavailable.error();
    EXPECT_EQ(RecoveryWebsiteFilterOn(Background(), rig.Deps()), c.on);
    EXPECT_FALSE(EnsureRecoveryWebsites(Background(), kDir, std::nullopt, rig.Deps()));
    EXPECT_TRUE(rig.sys.dir.Ops().empty()) << "nothing without a target";
    EXPECT_FALSE(EnsureRecoveryWebsites(Background(), kDir, Kid(), rig.Deps()));
    std::vector<std::string> sent;
    for (const Op& op : rig.sys.dir.Ops()) sent.push_back(op.operation);
    EXPECT_EQ(sent, c.ensure);
  }

  Rig busy;
  busy.sys.trusted = true;
  busy.sys.dir.filter = 1;
  // Here the quiet check itself fails, whereas the release test below has it answer false. Both
  // must end as an unresolved call, and here the cause has to stay readable in the message.
  busy.sys.webQuiet = base::New("fence unreadable");
  base::Error err = EnsureRecoveryWebsites(Background(), kDir, Kid(), busy.Deps());
  EXPECT_TRUE(base::Is(err, macos::ErrUnresolved));
  EXPECT_NE(err.Message().find("fence unreadable"), std::string::npos);
  EXPECT_TRUE(busy.sys.dir.Ops().empty());
}

// Every case starts from a trusted extension, filter 2 and the login kid, and arrange then changes
// what the case is about. A failed listing, an empty one and a first login that cannot be
// inspected share one code, and none of them may send a call.
TEST(Recovery, ReleasingTheWebsiteFilter) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::vector<std::string> sent;
    std::string code;
  } cases[] = {
      {"already off", [](Rig& r) { r.sys.dir.filter = 1; }, {}, ""},
      {"untrusted", [](Rig& r) { r.sys.trusted = false; }, {}, ""},
      {"switched off for the first login", [](Rig&) {}, {"network_off"}, ""},
      {"the first login has no record",
       [](Rig& r) {
         // Listed anew so that the login that cannot be inspected comes first. kid follows and
         // could be used, but the call must fail rather than fall back to it.
         r.sys.listed.clear();
         r.sys.ListUninspectable();
         r.sys.List("kid", 1);
       },
       {}, "macos_native_unavailable"},
      {"no login", [](Rig& r) { r.sys.listed.clear(); }, {}, "macos_native_unavailable"},
      {"no listing", [](Rig& r) { r.sys.listError = base::New("dscl failed"); }, {}, "macos_native_unavailable"},
      {"unresolved website calls", [](Rig& r) { r.sys.webQuiet = false; }, {}, "native_call_unresolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sys.trusted = true;
    rig.sys.dir.filter = 2;
    rig.sys.List("kid", 1);
    c.arrange(rig);
    base::Error err = ReleaseRecoveryWebsites(Background(), kDir, std::nullopt, rig.Deps());
    EXPECT_EQ(testrig::CodeOf(err), c.code) << err.Message();
    std::vector<std::string> sent;
    for (const Op& op : rig.sys.dir.Ops()) sent.push_back(op.operation);
    EXPECT_EQ(sent, c.sent);
  }
}

}  // namespace
}  // namespace tavmin::macagent
