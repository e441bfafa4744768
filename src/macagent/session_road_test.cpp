#include "macagent/session_road.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;

constexpr char kOwn[] = "5f0e3a2b9c8d7e6f5a4b3c2d1e0f9a8b";
constexpr char kForeign[] = "0123456789abcdef0123456789abcdef";

base::Time At(std::string_view text) { return *base::Time::Parse(text); }

// A host whose local directory answers like the helper would: the account's owned policies, the
// package-recovery denial, ssh. Every request is logged as "operation resource release".
struct FakeHost final : SessionPorts {
  testing::FakeClock clock{At("2026-03-10T14:37:12Z"), 1000s};
  macos::Account who{"3C9A1F2E-5B7D-4E8A-9C0B-1D2E3F4A5B6C", 501, "kid"};
  std::string own = kOwn;
  std::vector<macos::AccessPolicy> policies;
  bool ssh = false;
  bool sshSticks = true;      // ssh_deny takes effect
  bool installSticks = true;  // install and renew take effect
  bool removeSticks = true;
  bool sshCheck = true;
  std::function<void(macos::AccessState&)> tamper;  // changes every reply
  base::Error selectErr, quiescentErr, accessErr;
  bool recovery = false, events = false;
  int recoveryEnforced = 0;
  std::vector<nanoseconds> selects;
  std::vector<std::string> log;
  base::Time idleAt;
  wire::Counter idleRevision = 0;

  base::Time now() override { return clock.Now(); }
  void drainObserver() override {}
  bool packageRecoveryRequired() override { return recovery; }
  base::Error enforcePackageRecovery(const base::Context&) override {
    ++recoveryEnforced;
    return {};
  }
  base::Error selectAccount(const base::Context&, nanoseconds maxAge) override {
    selects.push_back(maxAge);
    return selectErr;
  }
  bool directoryEvents() override { return events; }
  base::Error quiescent(const base::Context&) override { return quiescentErr; }
  bool hasSSHCheck() override { return sshCheck; }
  bool sshDenied(std::string_view name) override { return name == who.record_name && ssh; }
  const macos::Account& account() override { return who; }
  const std::string& resource() override { return own; }
  base::Time& idleAccessAt() override { return idleAt; }
  wire::Counter& idleAccessRevision() override { return idleRevision; }

  base::Result<macos::AccessState> access(const base::Context&, std::string_view id,
                                          macos::AccessRequest r) override {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(r.account, who);
    log.push_back(r.operation + " " + r.resource_id + " " + std::to_string(r.release_at));
    if (accessErr) return accessErr;
    auto mine = [&](const macos::AccessPolicy& p) { return p.resource_id == r.resource_id; };
    if (r.operation == "ssh_deny" && sshSticks) ssh = true;
    if ((r.operation == "install" || r.operation == "renew") && installSticks) {
      std::erase_if(policies, mine);
      policies.push_back({r.resource_id, r.release_at});
    }
    if (r.operation == "remove" && removeSticks) std::erase_if(policies, mine);
    macos::AccessState s;
    s.policies = policies;
    s.observed_at = clock.Now().UnixSeconds();
    s.authentication_allowed = std::none_of(policies.begin(), policies.end(), [&](const macos::AccessPolicy& p) {
      return p.release_at > s.observed_at;
    });
    s.ssh_denied = ssh;
    if (tamper) tamper(s);
    return s;
  }

  base::Error pass(const core::SessionDecision& d) {
    log.clear();
    return reconcileSessionRoad(base::Context::Background(), *this, d);
  }
  int64_t unix(std::string_view text) const { return At(text).UnixSeconds(); }
};

core::SessionDecision Decision(core::Entry entry, wire::Counter revision = 7) {
  core::SessionDecision d;
  d.entry = entry;
  d.revision = revision;
  d.status.state = entry == core::Entry::kAllow ? "limited" : "blocked";
  return d;
}

std::string Install(int64_t release) { return "install " + std::string(kOwn) + " " + std::to_string(release); }

TEST(DenialRelease, TheHourFloorPlusSixDaysUnlessTheDecisionNamesOne) {
  core::SessionDecision d = Decision(core::Entry::kDeny);
  struct Case {
    const char* now;
    const char* want;
  } cases[] = {
      {"2026-03-10T14:37:12Z", "2026-03-16T14:00:00Z"},
      {"2026-03-10T14:00:00Z", "2026-03-16T14:00:00Z"},
      {"2026-03-10T14:59:59.999Z", "2026-03-16T14:00:00Z"},
      {"2026-12-31T23:30:00Z", "2027-01-06T23:00:00Z"},
      {"1969-12-31T23:30:00Z", "1970-01-06T23:00:00Z"},  // before the epoch the floor still goes down
  };
  for (const Case& c : cases) EXPECT_EQ(denialRelease(d, At(c.now)), At(c.want).UnixSeconds()) << c.now;
  d.denial_until = At("2026-03-11T08:15:30.9Z");
  EXPECT_EQ(denialRelease(d, At("2026-03-10T14:37:12Z")), At("2026-03-11T08:15:30Z").UnixSeconds());
  // A wall clock the helper would refuse that end by: stepped past it, or so far back that it
  // lies beyond the helper's eight days. The denial then stands from the wall clock's hour.
  EXPECT_EQ(denialRelease(d, At("2026-06-19T14:37:12Z")), At("2026-06-25T14:00:00Z").UnixSeconds());
  EXPECT_EQ(denialRelease(d, At("2026-03-11T08:15:30Z")), At("2026-03-17T08:00:00Z").UnixSeconds());
  EXPECT_EQ(denialRelease(d, At("2026-03-01T14:37:12Z")), At("2026-03-07T14:00:00Z").UnixSeconds());
  EXPECT_EQ(denialRelease(d, At("2026-03-03T08:15:30Z")), At("2026-03-11T08:15:30Z").UnixSeconds())
      << "eight days ahead is still taken";
}

TEST(SessionRoad, ADenialStandsFromTheHourAndMovesOnWithIt) {
  FakeHost h;
  const core::SessionDecision deny = Decision(core::Entry::kDeny);
  ASSERT_FALSE(h.pass(deny));
  const int64_t first = h.unix("2026-03-16T14:00:00Z");
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0", "ssh_deny  0", Install(first)}));
  EXPECT_EQ(h.selects, (std::vector<nanoseconds>{0s}));  // a deny always asks the directory afresh

  h.clock.Advance(20min);  // 14:57:12, the same hour
  ASSERT_FALSE(h.pass(deny));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0"}));

  h.clock.Advance(3min);  // 15:00:12
  ASSERT_FALSE(h.pass(deny));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0", Install(first + 3600)}));

  // A release of the decision's own beyond the helper's eight days is not one it would take:
  // the denial from the hour stands.
  core::SessionDecision until = deny;
  until.denial_until = At("2026-03-20T06:00:00Z");
  ASSERT_FALSE(h.pass(until));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0"}));

  // One within them, later than the one standing, replaces it.
  until.denial_until = At("2026-03-17T06:00:00Z");
  ASSERT_FALSE(h.pass(until));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0", Install(h.unix("2026-03-17T06:00:00Z"))}));
  EXPECT_EQ(h.policies.size(), 1u);
}

TEST(SessionRoad, AKeptDenialIsRenewedNearItsEndOnlyWhileAVerdictStands) {
  for (const bool verdict : {true, false}) {
    SCOPED_TRACE(verdict);
    FakeHost h;
    h.ssh = true;
    const int64_t now = h.clock.Now().UnixSeconds();
    h.policies = {{kOwn, now + 40}};
    core::SessionDecision keep = Decision(core::Entry::kKeep);
    if (verdict) keep.verdict = "downtime";
    ASSERT_FALSE(h.pass(keep));
    const std::vector<std::string> renewed{"status  0",
                                           "renew " + std::string(kOwn) + " " +
                                               std::to_string(h.unix("2026-03-16T14:00:00Z"))};
    EXPECT_EQ(h.log, verdict ? renewed : std::vector<std::string>{"status  0"});
  }

  // A denial with more than a minute left is left alone; without one nothing is installed.
  FakeHost h;
  h.ssh = true;
  core::SessionDecision keep = Decision(core::Entry::kKeep);
  keep.verdict = "downtime";
  h.policies = {{kOwn, h.clock.Now().UnixSeconds() + 61}};
  ASSERT_FALSE(h.pass(keep));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0"}));
  h.policies.clear();
  ASSERT_FALSE(h.pass(keep));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0"}));
  EXPECT_TRUE(h.policies.empty());
  // A lapsed one is not revived either.
  h.policies = {{kOwn, h.clock.Now().UnixSeconds()}};
  ASSERT_FALSE(h.pass(keep));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0"}));
}

TEST(SessionRoad, AllowRemovesTheOwnDenialAndThenThePackageRecoveryOne) {
  FakeHost h;
  h.ssh = true;
  h.policies = {{kOwn, h.clock.Now().UnixSeconds() + 3600},
                {std::string(kPackageRecoveryResource), kPackageRecoveryRelease}};
  ASSERT_FALSE(h.pass(Decision(core::Entry::kAllow)));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0", "remove " + std::string(kOwn) + " 0",
                                             "remove " + std::string(kPackageRecoveryResource) + " 0"}));
  EXPECT_TRUE(h.policies.empty());
  // The allowed pass asked the directory through the cache, then afresh before changing anything.
  EXPECT_EQ(h.selects, (std::vector<nanoseconds>{5s, 0s}));

  // A removal that did not take is not a release.
  FakeHost stuck;
  stuck.ssh = true;
  stuck.removeSticks = false;
  stuck.policies = {{kOwn, stuck.clock.Now().UnixSeconds() + 3600}};
  base::Error err = stuck.pass(Decision(core::Entry::kAllow));
  ASSERT_NE(base::As<failure::ErrAccessFailed>(err), nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "native_release_unverified");
}

TEST(SessionRoad, TheIdleFastPathAsksNobodyWithinItsWindow) {
  FakeHost h;
  h.ssh = true;
  const core::SessionDecision allow = Decision(core::Entry::kAllow);
  ASSERT_FALSE(h.pass(allow));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0"}));
  h.clock.Advance(kIdleFastPath - 100ms);
  ASSERT_FALSE(h.pass(allow));
  EXPECT_TRUE(h.log.empty());

  // Its window is counted from the full check, not from the last fast answer.
  h.clock.Advance(100ms);
  ASSERT_FALSE(h.pass(allow));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0"}));

  // Another revision, an ssh configuration that no longer denies, or a failed quiescence check
  // (which also ends the window) each send the request again.
  ASSERT_FALSE(h.pass(Decision(core::Entry::kAllow, 8)));
  EXPECT_EQ(h.log.size(), 1u);
  h.ssh = false;
  h.sshSticks = true;
  ASSERT_FALSE(h.pass(Decision(core::Entry::kAllow, 8)));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0", "ssh_deny  0"}));
  h.quiescentErr = base::New("native_call_unresolved");
  EXPECT_TRUE(h.pass(Decision(core::Entry::kAllow, 8)));
  EXPECT_TRUE(h.idleAt.IsZero());
  h.quiescentErr = {};
  ASSERT_FALSE(h.pass(Decision(core::Entry::kAllow, 8)));
  EXPECT_EQ(h.log.size(), 1u);

  // While directory events flow the window is a minute.
  h.events = true;
  h.clock.Advance(59s);
  ASSERT_FALSE(h.pass(Decision(core::Entry::kAllow, 8)));
  EXPECT_TRUE(h.log.empty());
  h.clock.Advance(1s);
  ASSERT_FALSE(h.pass(Decision(core::Entry::kAllow, 8)));
  EXPECT_EQ(h.log.size(), 1u);

  // Without an ssh check, or with the decision's state unknown, there is no fast path.
  h.sshCheck = false;
  ASSERT_FALSE(h.pass(Decision(core::Entry::kAllow, 8)));
  ASSERT_FALSE(h.pass(Decision(core::Entry::kAllow, 8)));
  EXPECT_EQ(h.log.size(), 1u);
  h.sshCheck = true;
  core::SessionDecision unknown = Decision(core::Entry::kAllow, 8);
  unknown.status.state = "unknown";
  ASSERT_FALSE(h.pass(unknown));
  ASSERT_FALSE(h.pass(unknown));
  EXPECT_EQ(h.log.size(), 1u);
}

TEST(SessionRoad, RepliesThatCannotBeTrusted) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> arrange;
    core::Entry entry;
    std::string want;
    bool access;    // an access failure, which names a native failure
    bool code;      // a failure code
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"foreign policy",
       [](FakeHost& h) { h.policies = {{kForeign, h.clock.Now().UnixSeconds() + 600}}; },
       core::Entry::kAllow, "native_ownership_conflict", true, false, {"status  0"}},
      {"the package id with another release",
       [](FakeHost& h) { h.policies = {{std::string(kPackageRecoveryResource), 4102444800}}; },
       core::Entry::kDeny, "native_ownership_conflict", true, false, {"status  0"}},
      {"record absent", [](FakeHost& h) { h.tamper = [](macos::AccessState& s) { s.record_absent = true; }; },
       core::Entry::kDeny, "macos_identity_changed", false, true, {"status  0"}},
      {"held", [](FakeHost& h) { h.tamper = [](macos::AccessState& s) { s.held = true; }; }, core::Entry::kAllow,
       "macos_identity_changed", false, true, {"status  0"}},
      {"authentication error",
       [](FakeHost& h) {
         h.tamper = [](macos::AccessState& s) { s.authentication_error = "eDSAuthFailed: the node refused"; };
       },
       core::Entry::kDeny, "eDSAuthFailed: the node refused", false, false, {"status  0"}},
      {"ssh still allowed", [](FakeHost& h) { h.sshSticks = false; }, core::Entry::kDeny,
       "native_ssh_denial_unverified", false, false, {"status  0", "ssh_deny  0"}},
      {"denial did not take", [](FakeHost& h) { h.ssh = true, h.installSticks = false; }, core::Entry::kDeny,
       "native_denial_unverified", false, true, {"status  0", Install(1773669600)}},
      {"denial taken but sign-in still allowed",
       [](FakeHost& h) {
         h.ssh = true;
         h.tamper = [](macos::AccessState& s) { s.authentication_allowed = true; };
       },
       core::Entry::kDeny, "native_denial_unverified", false, true, {"status  0", Install(1773669600)}},
      {"helper failed", [](FakeHost& h) { h.accessErr = failure::AccessFailed("native_directory_unavailable"); },
       core::Entry::kDeny, "native_directory_unavailable", true, false, {"status  0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    c.arrange(h);
    const std::vector<macos::AccessPolicy> before = h.policies;
    base::Error err = h.pass(Decision(c.entry));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(base::As<failure::ErrAccessFailed>(err) != nullptr, c.access);
    EXPECT_EQ(failure::Is(err, failure::Code(c.want)), c.code);
    EXPECT_EQ(h.log, c.log);
    if (c.want == "native_ownership_conflict") {
      EXPECT_EQ(h.policies, before);
    }
  }
}

TEST(SessionRoad, AProtectedAccountIsNeitherDeniedNorCountedAsAFailure) {
  FakeHost h;
  h.selectErr = macos::ErrProtected;
  base::Error err = h.pass(Decision(core::Entry::kDeny));
  EXPECT_TRUE(failure::Is(err, macos::ErrProtected));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0"}));
  EXPECT_FALSE(h.ssh);
  EXPECT_TRUE(h.policies.empty());

  // A denial that stands is still kept for it, and the pass then succeeds.
  h.policies = {{kOwn, h.clock.Now().UnixSeconds() + 30}};
  core::SessionDecision deny = Decision(core::Entry::kDeny);
  deny.verdict = "blocked";
  EXPECT_FALSE(h.pass(deny));
  EXPECT_EQ(h.log.size(), 2u);
  EXPECT_EQ(h.log[1].substr(0, 6), "renew ");

  // Any other identity failure ends the pass before the helper is asked.
  h.selectErr = macos::ErrChanged;
  EXPECT_TRUE(failure::Is(h.pass(deny), macos::ErrChanged));
  EXPECT_TRUE(h.log.empty());
}

TEST(SessionRoad, PackageRecovery) {
  FakeHost h;
  h.recovery = true;
  EXPECT_FALSE(h.pass(Decision(core::Entry::kAllow)));
  EXPECT_EQ(h.recoveryEnforced, 1);
  EXPECT_TRUE(h.log.empty());

  h.recovery = false;
  core::SessionDecision asks = Decision(core::Entry::kAllow);
  asks.package_recovery = true;
  EXPECT_TRUE(failure::Is(h.pass(asks), macos::ErrPrivileged));
  EXPECT_TRUE(h.log.empty());

  // Once enforcement works again a deny replaces the package-recovery denial with its own.
  h.ssh = true;
  h.policies = {{std::string(kPackageRecoveryResource), kPackageRecoveryRelease}};
  ASSERT_FALSE(h.pass(Decision(core::Entry::kDeny)));
  const int64_t release = h.unix("2026-03-16T14:00:00Z");
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0", Install(release),
                                             "remove " + std::string(kPackageRecoveryResource) + " 0"}));
  EXPECT_EQ(h.policies, (std::vector<macos::AccessPolicy>{{kOwn, release}}));

  // Keeping never touches it: nothing stands that is ours.
  h.policies = {{std::string(kPackageRecoveryResource), kPackageRecoveryRelease}, {kOwn, release}};
  ASSERT_FALSE(h.pass(Decision(core::Entry::kKeep)));
  EXPECT_EQ(h.log, (std::vector<std::string>{"status  0"}));
}

}  // namespace
}  // namespace tavmin::macagent
