/*
 * Drives the host's audit with accounts, an application, a website filter, a time zone and a clock
 * that the tests control, and checks what it leaves behind. A Rig holds these fakes and must
 * outlive the host its New builds, because the host's callbacks point into it. A test makes audit
 * sources from the rig's system once, then changes a fake, advances the clock and audits again
 * with the same sources. Results are read from the repository as evidence, detections and holds,
 * or from the host as standing conditions. The loop, wait and worker tests exercise the schedule
 * instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/holds.h"
#include "macagent/evidence.h"
#include "macagent/host.h"
#include "macagent/quiet_host_test.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {

// The audit's internals, for these tests.
struct AuditProbe {
  static auditSources sources(Host& h, const AuditSystem& system) { return h.auditSourcesOf(system); }
  static base::Error once(Host& h, auditSources& s) { return h.auditOnce(base::Context::Background(), s); }
  // Both the attempt and the wait are passed in, so a test can run the whole schedule on its own
  // thread in no real time. The loop goes on until wait returns false.
  static void loop(Host& h, const base::Context& ctx, const std::function<base::Error(const base::Context&)>& attempt,
                   const std::function<bool(const base::Context&, nanoseconds)>& wait) {
    h.auditLoop(ctx, attempt, wait);
  }
  // True means the next audit is due, by delay or by wake-up; false means the context ended and no
  // audit should follow.
  static bool wait(Host& h, const base::Context& ctx, nanoseconds delay) { return h.waitAudit(ctx, delay); }
  static void requestAudit(Host& h) { h.requestAudit(); }
  static void requestFilterAudit(Host& h) { h.requestFilterAudit(); }
  // The flag is read under mu_ because the worker test polls it while the host's own thread is
  // auditing.
  static bool failed(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.auditFailed_;
  }
  static bool incomplete(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.auditIncomplete_;
  }
  static bool probeFailed(Host& h) { return h.websiteProbeFailed_.load(); }
  static bool filterUnverified(Host& h) { return h.holds_.filter.Listed(); }
  static void setWake(Host& h, std::function<void()> wake) {
    std::lock_guard lock(h.mu_);
    h.wake_ = std::move(wake);
  }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

constexpr std::string_view kAlice =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B","uid":501,"record_name":"alice"})";
// This must stay the generated_uid inside kAlice, so that the account the audit lists and the
// selected identity are the same person.
constexpr const char* kAliceID = "6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char* kBob = "5A7B1C2D-3E4F-4A5B-8C9D-0E1F2A3B4C5D";
constexpr const char* kCarol = "6B8C2D3E-4F5A-4B6C-9D0E-1F2A3B4C5D6E";
constexpr const char* kDave = "7C9D3E4F-5A6B-4C7D-8E1F-2A3B4C5D6E7F";

// The memory repository, whose next commits can be refused without latching it.
class FlakyRepo final : public core::Repository {
 public:
  explicit FlakyRepo(const core::Capsule& initial) : inner(initial) {}
  base::Error Commit(const base::Context& ctx, const core::Change& change) override {
    // A refused commit uses up one count and returns before change runs, so inner keeps exactly
    // the state it had. With refuse at 1 the next commit fails and the one after it goes through.
    if (refuse.load() > 0) {
      --refuse;
      return base::New("disk full");
    }
    return inner.Commit(ctx, change);
  }
  core::Capsule Snapshot() const override { return inner.Snapshot(); }

  testing::MemoryRepository inner;
  std::atomic<int> refuse{0};
};

// Every account gets uid 501, so the tests tell accounts apart by id and name, never by uid.
macos::Inspection Account(const char* id, const char* name, bool admin) {
  macos::Inspection i;
  i.native_version = "1";
  i.status = "ok";
  i.account = macos::Identity{id, 501, name, admin, false};
  return i;
}

// The account field is left unset: an inspection that failed does not say whose account it was, so
// the audit cannot match it to an administrator it knew before.
macos::Inspection Unreadable() {
  macos::Inspection i;
  i.native_version = "1";
  i.status = "unavailable";
  return i;
}

// What the audit reads, answered from memory; set before the host exists when its worker runs.
struct FakeSystem {
  std::vector<macos::Inspection> accounts{Account(kAliceID, "alice", false), Account(kBob, "bob", true)};
  base::Error accountsError;
  bool filterAvailable = false;
  bool removing = false;
  std::deque<base::Result<bool>> probes;  // answered in turn, then probe
  base::Result<bool> probe = true;
  // Counts the calls to probe, failed ones included, which lets a test see whether an audit probed
  // at all.
  int probed = 0;
  bool exists = true;
  base::Error unreadable;
  bool trusted = true;
  bool adhoc = false;

  AuditSystem System() {
    // The callbacks hold a pointer to this FakeSystem and read its fields at each call, so a test
    // changes a field and the next audit sees it, without new sources.
    return AuditSystem{
        .accounts = [this](const base::Context&) -> base::Result<std::vector<macos::Inspection>> {
          if (accountsError) return accountsError;
          return accounts;
        },
        .boot = [] { return base::Result<std::string>(std::string("boot-1")); },
        .filterAvailable = [this] { return filterAvailable; },
        .removing = [this] { return removing; },
        .probe = [this](const base::Context&) -> base::Result<bool> {
          ++probed;
          if (probes.empty()) return probe;
          base::Result<bool> next = probes.front();
          probes.pop_front();
          return next;
        },
        .applicationExists = [this] { return std::pair<bool, base::Error>(exists, unreadable); },
        .applicationTrusted = [this] { return trusted; },
        .adhocSigned = [this] { return adhoc; },
    };
  }
};

// The login and the stored identity both name alice, in line with the identity that Rig gives its
// fake platform.
core::Capsule Enrolled() {
  core::Capsule c;
  c.enrollment.enrollment_id = "enr-7";
  c.selected_login = "alice";
  c.selected_identity.text = std::string(kAlice);
  return c;
}

struct Rig {
  testing::TempDir dir;
  FakeClock clock;
  FlakyRepo repo;
  std::shared_ptr<testing::FakePlatform> fallback = std::make_shared<testing::FakePlatform>();
  // Read through a callback at each audit, so assigning another path here is how a test changes
  // the time zone.
  std::string zone = "/var/db/timezone/zoneinfo/Europe/Berlin";
  FakeSystem system;
  // Must be set before New, which looks at it once. When it is false the tests call the audit
  // themselves, with sources made from the same system.
  bool runWorker = false;  // the host's own worker audits with system
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  // Guards lines, since the host's worker can log while the test thread is counting.
  std::mutex linesMu;

  explicit Rig(core::Capsule initial = Enrolled()) : repo(initial) {
    core::IdentityFact f;
    f.native.text = std::string(kAlice);
    f.protection = std::string(core::kProtectionStandard);
    f.available = true;
    fallback->SetIdentity("alice", f);
  }

  std::unique_ptr<Host> New() {
    HostDeps d = QuietHostDeps(clock);
    d.zoneLink = [this] { return zone; };
    d.networkFilterAvailable = [] { return false; };
    d.firefoxPolicy = [](const base::Context&, const std::string&, const std::optional<macos::Account>&,
                         const logfmt::Logger&) { return macos::FirefoxOutcome{}; };
    if (runWorker) d.audit = system.System();
    logfmt::Logger logger(logfmt::Handler(
        [this](std::string_view line) {
          std::lock_guard lock(linesMu);
          lines->emplace_back(line);
          return base::Error();
        },
        logfmt::Level::kDebug));
    auto h = Host::New(base::Context::Background(), repo, fallback, dir.path(), logger, std::move(d));
    // A host that could not be built is reported as a failure here and comes back as null.
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  evidence Stored() const {
    // Decodes what the repository holds now rather than asking the host, so this proves what was
    // committed. Text that does not decode fails the test and yields empty evidence.
    base::Result<evidence> e = decodeEvidence(repo.Snapshot().native_evidence.text);
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : evidence{};
  }
  int Detections(std::string_view code) const {
    int n = 0;
    // Snapshot returns a temporary, so the detections are copied out first; looping over them
    // directly would read from a capsule that is already destroyed.
    const auto detections = repo.Snapshot().detections;
    if (!detections) return 0;
    for (const wire::Detection& d : *detections) n += d.code == code ? 1 : 0;
    return n;
  }
  int AllDetections() const {
    const auto detections = repo.Snapshot().detections;
    return detections ? static_cast<int>(detections->size()) : 0;
  }
  bool Held(std::string_view code, std::string_view source) const {
    return core::HoldSince(repo.Snapshot(), code, source).has_value();
  }
  void Allow(std::vector<std::string> admins) {
    // ASSERT_FALSE leaves only this function when it fails, not the test that called it, and it
    // needs a void return type to compile.
    ASSERT_FALSE(repo.Commit(base::Context::Background(), [&](core::Capsule& c) {
      wire::DesiredState d;
      d.state_id = "0190a000-0000-7000-8000-000000000001";
      d.allowed_admins = admins;
      c.desired_state = d;
      return base::Error();
    }));
  }
  int Logged(std::string_view event) {
    std::lock_guard lock(linesMu);
    int n = 0;
    // The quotes around the event keep a longer event name from matching. Each matching line adds
    // one, however often the event occurs in it.
    for (const std::string& line : *lines) n += line.find("\"" + std::string(event) + "\"") != std::string::npos;
    return n;
  }
};

std::vector<std::string> Conditions(Host& h) {
  return h.ActiveConditions(base::Context::Background()).conditions;
}

bool Has(const std::vector<std::string>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// ---- Administrators and the time zone.

TEST(Audit, TheFirstAuditOnlyRecords) {
  // With nothing stored before, there is no earlier state to differ from: bob, an administrator
  // already, becomes the baseline instead of a detection, and Berlin is stored as the zone to
  // compare with next time.
  Rig rig;
  auto h = rig.New();
  auditSources s = AuditProbe::sources(*h, rig.system.System());
  ASSERT_FALSE(AuditProbe::once(*h, s));

  const evidence e = rig.Stored();
  EXPECT_EQ(e.administrators, std::vector<std::string>{kBob});
  EXPECT_EQ(e.admin_baseline, std::vector<std::string>{kBob});
  EXPECT_EQ(e.admin_names, (std::map<std::string, std::string>{{kBob, "bob"}}));
  EXPECT_EQ(e.boot, "boot-1");
  EXPECT_EQ(e.zone, rig.zone);
  EXPECT_TRUE(e.wall.Equal(rig.clock.Now()));
  EXPECT_FALSE(e.application_missing);
  EXPECT_EQ(rig.AllDetections(), 0);
  EXPECT_FALSE(AuditProbe::incomplete(*h));
  EXPECT_TRUE(Conditions(*h).empty());

  // Every change of zone between audits is recorded, not only the first.
  rig.clock.Advance(60s);
  rig.zone = "/var/db/timezone/zoneinfo/America/New_York";
  ASSERT_FALSE(AuditProbe::once(*h, s));
  // An audit that finds the same zone again adds nothing, so the count is still 1 after the second
  // of these two audits.
  rig.clock.Advance(60s);
  ASSERT_FALSE(AuditProbe::once(*h, s));
  EXPECT_EQ(rig.Detections("timezone_changed"), 1);
  rig.clock.Advance(60s);
  rig.zone = "/var/db/timezone/zoneinfo/Europe/Berlin";
  ASSERT_FALSE(AuditProbe::once(*h, s));
  EXPECT_EQ(rig.Detections("timezone_changed"), 2);
}

TEST(Audit, NewAdministrators) {
  struct Case {
    const char* name;
    std::vector<std::string> allowed;  // empty: no desired state
    std::vector<macos::Inspection> later;
    int detections;
    std::vector<std::string> extra;  // names
  } cases[] = {
      {"allowed by the policy", {kCarol}, {Account(kBob, "bob", true), Account(kCarol, "carol", true)}, 0, {}},
      {"without a policy", {}, {Account(kBob, "bob", true), Account(kCarol, "carol", true)}, 1, {"carol"}},
      {"two at once", {}, {Account(kDave, "dave", true), Account(kBob, "bob", true), Account(kCarol, "carol", true)},
       1, {"dave", "carol"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (!c.allowed.empty()) rig.Allow(c.allowed);
    auto h = rig.New();
    auditSources s = AuditProbe::sources(*h, rig.system.System());
    ASSERT_FALSE(AuditProbe::once(*h, s));
    // The first audit has set the baseline to bob alone, so whoever else is an administrator in
    // this list is new.
    rig.system.accounts = c.later;
    rig.clock.Advance(60s);
    ASSERT_FALSE(AuditProbe::once(*h, s));
    // The second audit over the same accounts shows that a newcomer already detected is not
    // detected again, though the condition still stands.
    rig.clock.Advance(60s);
    ASSERT_FALSE(AuditProbe::once(*h, s));
    EXPECT_EQ(rig.Detections("extra_admin"), c.detections);

    core::ActiveConditionReport report = h->ActiveConditions(base::Context::Background());
    std::vector<std::string> names;
    for (const wire::AdminAccount& a : report.extra_admins) names.push_back(a.name);
    EXPECT_EQ(names, c.extra);
    EXPECT_EQ(Has(report.conditions, "extra_admin"), !c.extra.empty());

    // Once they lose the role, nothing is left standing.
    rig.system.accounts = {Account(kBob, "bob", true), Account(kCarol, "carol", false), Account(kDave, "dave", false)};
    rig.clock.Advance(60s);
    ASSERT_FALSE(AuditProbe::once(*h, s));
    EXPECT_FALSE(Has(Conditions(*h), "extra_admin"));
  }
}

TEST(Audit, AnAccountThatCannotBeInspectedMakesTheAuditIncomplete) {
  Rig rig;
  auto h = rig.New();
  auditSources s = AuditProbe::sources(*h, rig.system.System());
  rig.system.accounts = {Account(kBob, "bob", true), Account(kCarol, "carol", true)};
  ASSERT_FALSE(AuditProbe::once(*h, s));

  // Bob's and Carol's accounts cannot be read this time.
  rig.system.accounts = {Unreadable(), Account(kDave, "dave", true), Unreadable()};
  // Only dave can be read, so he is listed first, and bob and carol are carried over with their
  // names from the audit before. Dropping them would treat a failed read as a lost role. The
  // baseline stays bob and carol: dave does not enter it, and nobody leaves it while the audit is
  // incomplete.
  rig.clock.Advance(60s);
  ASSERT_FALSE(AuditProbe::once(*h, s));
  evidence e = rig.Stored();
  EXPECT_TRUE(e.admin_audit_incomplete);
  EXPECT_EQ(e.administrators, (std::vector<std::string>{kDave, kBob, kCarol}));
  EXPECT_EQ(e.admin_names.at(kBob), "bob");
  EXPECT_EQ(e.admin_names.at(kCarol), "carol");
  EXPECT_EQ(e.admin_baseline, (std::vector<std::string>{kBob, kCarol}));
  EXPECT_TRUE(AuditProbe::incomplete(*h));
  EXPECT_EQ(h->NativeHealth(), "degraded");

  // The next complete audit narrows the baseline and ends the incompleteness.
  rig.system.accounts = {Account(kBob, "bob", true), Account(kCarol, "carol", false), Account(kDave, "dave", true)};
  // Every account is readable again, so carol's lost role counts and she leaves the baseline. Dave
  // is an administrator in this audit too but is not added, because the baseline only shrinks
  // after the first audit here.
  rig.clock.Advance(60s);
  ASSERT_FALSE(AuditProbe::once(*h, s));
  e = rig.Stored();
  EXPECT_FALSE(e.admin_audit_incomplete);
  EXPECT_EQ(e.admin_baseline, std::vector<std::string>{kBob});
  EXPECT_FALSE(AuditProbe::incomplete(*h));
}

// ---- The application.

TEST(Audit, ARemovedApplicationIsDetectedOnceAndStandsUntilItIsBackAndTrusted) {
  Rig rig;
  auto h = rig.New();
  auditSources s = AuditProbe::sources(*h, rig.system.System());
  ASSERT_FALSE(AuditProbe::once(*h, s));

  // The detection belongs to the change from present to missing, so three steps in a row with the
  // condition standing add just one. A copy that exists but is not trusted does not end the
  // condition; only the last step does.
  struct Step {
    const char* name;
    bool exists, trusted;
    bool condition;
  } steps[] = {
      {"deleted", false, true, true},
      {"still deleted", false, true, true},
      {"back, but not ours", true, false, true},
      {"back and trusted", true, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    rig.system.exists = step.exists;
    rig.system.trusted = step.trusted;
    rig.clock.Advance(60s);
    ASSERT_FALSE(AuditProbe::once(*h, s));
    EXPECT_EQ(rig.Stored().application_missing, step.condition);
    EXPECT_EQ(Has(Conditions(*h), "application_removed"), step.condition);
  }
  EXPECT_EQ(rig.Detections("application_removed"), 1);

  // A second removal is a second detection.
  rig.system.exists = false;
  rig.clock.Advance(60s);
  ASSERT_FALSE(AuditProbe::once(*h, s));
  EXPECT_EQ(rig.Detections("application_removed"), 2);
}

TEST(Audit, TheApplicationOnTheFirstAuditAndUnderAnAdhocDaemon) {
  // The empty record counts the application as present, so its absence is detected at once.
  Rig missing;
  missing.system.exists = false;
  auto h = missing.New();
  auditSources s = AuditProbe::sources(*h, missing.system.System());
  ASSERT_FALSE(AuditProbe::once(*h, s));
  EXPECT_EQ(missing.Detections("application_removed"), 1);
  EXPECT_TRUE(missing.Stored().application_missing);

  // A development build has no signature to hold the copy to.
  Rig adhoc;
  // The application still exists here and only the trust check would fail, so this covers the
  // signature and not an absence.
  adhoc.system.adhoc = true;
  adhoc.system.trusted = false;
  auto a = adhoc.New();
  auditSources as = AuditProbe::sources(*a, adhoc.system.System());
  ASSERT_FALSE(AuditProbe::once(*a, as));
  EXPECT_EQ(adhoc.AllDetections(), 0);
  EXPECT_FALSE(adhoc.Stored().application_missing);
}

TEST(Audit, AnUnreadableApplicationsFolderKeepsWhatWasKnown) {
  Rig rig;
  rig.system.exists = false;
  auto h = rig.New();
  auditSources s = AuditProbe::sources(*h, rig.system.System());
  ASSERT_FALSE(AuditProbe::once(*h, s));

  // The callback now returns true for exists together with an error. The error has to win: taking
  // the true at its word would clear application_missing although the folder was never read.
  rig.system.exists = true;
  rig.system.unreadable = base::New("permission denied");
  rig.clock.Advance(60s);
  ASSERT_FALSE(AuditProbe::once(*h, s));
  EXPECT_TRUE(rig.Stored().application_missing);
  EXPECT_EQ(rig.Logged("macos.application_probe_failed"), 1);
  EXPECT_EQ(rig.Detections("application_removed"), 1);
}

// ---- The website filter.

TEST(Audit, AFilterSeenActiveAndThenNotIsProtectionOff) {
  Rig rig;
  rig.system.filterAvailable = true;
  auto h = rig.New();
  auditSources s = AuditProbe::sources(*h, rig.system.System());

  // Going from active to off is recorded once, and the step where it is still off adds no second
  // detection. The condition follows the latest probe and ends as soon as one finds the filter
  // active.
  struct Step {
    const char* name;
    bool available, active;
    bool missing;
    std::string status;
  } steps[] = {
      {"active", true, true, false, "active"},
      {"switched off", true, false, true, "inactive"},
      // Seen once, it is probed even when the extension is no longer trusted.
      {"still off, extension untrusted", false, false, true, "inactive"},
      {"on again", true, true, false, "active"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    rig.system.filterAvailable = step.available;
    rig.system.probe = step.active;
    // Only 60 s pass between the steps, which is too soon for a scheduled probe, so each step asks
    // for one. That gives the four probes counted at the end.
    AuditProbe::requestFilterAudit(*h);
    rig.clock.Advance(60s);
    ASSERT_FALSE(AuditProbe::once(*h, s));
    const evidence e = rig.Stored();
    EXPECT_TRUE(e.website_filter_seen);
    EXPECT_EQ(e.website_filter_missing, step.missing);
    EXPECT_EQ(e.website_filter_status, step.status);
    EXPECT_EQ(Has(Conditions(*h), "protection_off"), step.missing);
  }
  EXPECT_EQ(rig.Detections("protection_off"), 1);
  EXPECT_EQ(rig.system.probed, 4);
}

TEST(Audit, AFilterNeverSeenAndNotAvailableIsNeverProbed) {
  Rig rig;
  auto h = rig.New();
  auditSources s = AuditProbe::sources(*h, rig.system.System());
  // Neither an explicit request nor two hours between audits, longer than the usual hour between
  // probes, leads to a probe while the filter is unavailable and was never seen.
  for (int i = 0; i < 3; ++i) {
    AuditProbe::requestFilterAudit(*h);
    ASSERT_FALSE(AuditProbe::once(*h, s));
    rig.clock.Advance(2h);
  }
  EXPECT_EQ(rig.system.probed, 0);
  const evidence e = rig.Stored();
  EXPECT_FALSE(e.website_filter_seen);
  EXPECT_EQ(e.website_filter_status, "");
  EXPECT_FALSE(AuditProbe::probeFailed(*h));
}

TEST(Audit, AFilterThatCannotBeProbedIsRetriedAndReportedAfterFifteenMinutes) {
  Rig rig;
  rig.system.filterAvailable = true;
  rig.system.probe = base::New("no answer");
  auto wakes = std::make_shared<std::atomic<int>>(0);
  auto h = rig.New();
  AuditProbe::setWake(*h, [wakes] { ++*wakes; });
  auditSources s = AuditProbe::sources(*h, rig.system.System());

  // Audits every 5 s for 20 minutes: the probe runs only when its retry is due.
  std::vector<int> probedAt;
  // Failed probes are retried after 10, 30, 60, 300 and 300 s, which gives 0, 10, 40, 100, 400 and
  // 700. Another 300 s would lead to 1000, past the fifteen minutes, so the last retry comes at
  // 900 and the hold is placed there. The audits themselves succeed throughout: a probe without an
  // answer is not an audit failure.
  for (int t = 0; t <= 1200; t += 5) {
    const int before = rig.system.probed;
    ASSERT_FALSE(AuditProbe::once(*h, s)) << t;
    if (rig.system.probed != before) probedAt.push_back(t);
    if (t < 900) {
      EXPECT_FALSE(rig.Held("enforcement_not_applied", "macos.filter")) << t;
    }
    rig.clock.Advance(5s);
  }
  EXPECT_EQ(probedAt, (std::vector<int>{0, 10, 40, 100, 400, 700, 900}));
  EXPECT_TRUE(rig.Held("enforcement_not_applied", "macos.filter"));
  EXPECT_TRUE(AuditProbe::filterUnverified(*h));
  EXPECT_TRUE(AuditProbe::probeFailed(*h));
  // The host is woken once, over all the failed probes; the success further down does not wake it
  // again.
  EXPECT_EQ(wakes->load(), 1);
  EXPECT_EQ(rig.Stored().website_filter_status, "unknown");
  EXPECT_TRUE(Has(Conditions(*h), "enforcement_not_applied"));

  // An hour after the report, unless one is asked for sooner; one success clears it all.
  rig.clock.Advance(900s + 3600s - 1205s - 1s);
  ASSERT_FALSE(AuditProbe::once(*h, s));
  EXPECT_EQ(rig.system.probed, 7);
  rig.system.probe = true;
  AuditProbe::requestFilterAudit(*h);
  ASSERT_FALSE(AuditProbe::once(*h, s));
  EXPECT_EQ(rig.system.probed, 8);
  EXPECT_FALSE(rig.Held("enforcement_not_applied", "macos.filter"));
  EXPECT_FALSE(AuditProbe::filterUnverified(*h));
  EXPECT_FALSE(AuditProbe::probeFailed(*h));
  EXPECT_FALSE(Has(Conditions(*h), "enforcement_not_applied"));
  EXPECT_EQ(wakes->load(), 1);
}

TEST(Audit, WhileTheExtensionIsRemovedOrAPackageInstalledNothingIsChecked) {
  for (const bool installing : {false, true}) {
    SCOPED_TRACE(installing ? "installing" : "removing");
    Rig rig;
    // Everything is set up to be found wrong, with the filter off and the application gone, so an
    // audit that looked at either would leave a trace.
    rig.system.filterAvailable = true;
    rig.system.probe = false;
    rig.system.exists = false;
    auto h = rig.New();
    if (installing) {
      h->SetInstalling([] { return true; });
    } else {
      rig.system.removing = true;
    }
    auditSources s = AuditProbe::sources(*h, rig.system.System());
    ASSERT_FALSE(AuditProbe::once(*h, s));
    EXPECT_EQ(rig.system.probed, 0);
    EXPECT_EQ(rig.AllDetections(), 0);
    const evidence e = rig.Stored();
    EXPECT_EQ(e.website_filter_status, "unknown");
    EXPECT_FALSE(e.application_missing);

    // Busy or not, the next probe waits an hour.
    h->SetInstalling(nullptr);
    rig.system.removing = false;
    // The application has no such delay: the first audit after the removal or installation finds
    // it missing. The filter is still unprobed at 3599 s and is probed at 3600 s.
    rig.clock.Advance(3599s);
    ASSERT_FALSE(AuditProbe::once(*h, s));
    EXPECT_EQ(rig.system.probed, 0);
    EXPECT_EQ(rig.Detections("application_removed"), 1);
    rig.clock.Advance(1s);
    ASSERT_FALSE(AuditProbe::once(*h, s));
    EXPECT_EQ(rig.system.probed, 1);
  }
}

// ---- Failures.

TEST(Audit, AFailedDetectionCommitFailsTheAuditAndIsRecordedByTheNext) {
  Rig rig;
  auto h = rig.New();
  auditSources s = AuditProbe::sources(*h, rig.system.System());
  ASSERT_FALSE(AuditProbe::once(*h, s));
  const evidence first = rig.Stored();

  rig.zone = "/var/db/timezone/zoneinfo/Asia/Tokyo";
  rig.clock.Advance(60s);
  // One refusal is enough to fail this audit, and it is used up by then, so the next audit commits
  // normally.
  rig.repo.refuse = 1;
  base::Error err = AuditProbe::once(*h, s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(rig.Detections("timezone_changed"), 0);
  EXPECT_EQ(rig.Stored(), first) << "nothing of the failed audit is stored";

  // The stored zone is still Berlin because the failed audit kept nothing. The next audit
  // therefore compares Tokyo with Berlin again and records the change that was lost.
  rig.clock.Advance(1s);
  ASSERT_FALSE(AuditProbe::once(*h, s));
  EXPECT_EQ(rig.Detections("timezone_changed"), 1);
  EXPECT_EQ(rig.Stored().zone, rig.zone);

  // The same for the application's detection, which is committed with its evidence.
  rig.system.exists = false;
  rig.repo.refuse = 1;
  ASSERT_TRUE(AuditProbe::once(*h, s));
  EXPECT_EQ(rig.Detections("application_removed"), 0);
  ASSERT_FALSE(AuditProbe::once(*h, s));
  EXPECT_EQ(rig.Detections("application_removed"), 1);
}

TEST(Audit, ReadFailuresFailTheAudit) {
  Rig rig;
  rig.system.accountsError = base::New("macos_native_unavailable");
  auto h = rig.New();
  auditSources s = AuditProbe::sources(*h, rig.system.System());
  // The error from the account listing comes back unchanged, and no evidence is written, so a
  // failed read never becomes a baseline.
  EXPECT_EQ(AuditProbe::once(*h, s).Message(), "macos_native_unavailable");
  EXPECT_TRUE(rig.repo.Snapshot().native_evidence.text.empty());
}

// The schedule over failing and succeeding attempts: the delays it waits, and the audit hold.
TEST(AuditLoop, BacksOffWhileFailingAndHoldsAfterThirtySeconds) {
  core::Capsule broken = Enrolled();
  // A string where a list belongs makes the evidence undecodable, and each audit then fails until
  // the text is replaced.
  broken.native_evidence.text = R"({"administrators":"bob"})";
  Rig rig(broken);
  auto h = rig.New();
  auditSources s = AuditProbe::sources(*h, rig.system.System());

  auto store = [&](std::string text) {
    EXPECT_FALSE(rig.repo.Commit(base::Context::Background(), [&](core::Capsule& c) {
      c.native_evidence.text = text;
      return base::Error();
    }));
  };
  std::vector<int> delays;
  std::vector<std::string> errors;
  // Each flag starts at the value that fails the test, so a case in the switch that is never
  // reached cannot pass unnoticed.
  bool heldAt31 = false, heldBefore = true, releasedBySuccess = false;
  auto attempt = [&](const base::Context&) {
    base::Error err = AuditProbe::once(*h, s);
    errors.push_back(err ? err.Message() : "");
    return err;
  };
  auto wait = [&](const base::Context&, nanoseconds delay) {
    delays.push_back(static_cast<int>(delay / 1s));
    // The number of delays so far is the number of attempts made. The attempts fall at 0, 1, 3, 7,
    // 15 and 31 s, so the fifth wait is seen after 15 s of failing and the sixth after 31 s. The
    // clock moves only after the switch, so the checks see the time of the attempt.
    switch (delays.size()) {
      case 5:  // 15 s of failing
        heldBefore = rig.Held("enforcement_not_applied", "macos.audit");
        break;
      case 6:  // 31 s
        heldAt31 = rig.Held("enforcement_not_applied", "macos.audit") && AuditProbe::failed(*h);
        break;
      case 9:  // repaired: the next attempt succeeds
        store("");
        break;
      case 10:
        releasedBySuccess = !rig.Held("enforcement_not_applied", "macos.audit") && !AuditProbe::failed(*h);
        store(R"({"wall":1})");  // broken again: the back-off starts over
        break;
      default:
        break;
    }
    rig.clock.Advance(delay);
    return delays.size() < 11;
  };
  AuditProbe::loop(*h, base::Context::Background(), attempt, wait);

  // The ninth delay is the back-off at its limit of 60 s. The tenth is also 60 s but is the
  // ordinary interval after a success, and the failure after it starts again at 1 s rather than
  // going on at 60.
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 1}));
  ASSERT_EQ(errors.size(), 11u);
  for (size_t i : {0u, 8u, 10u}) EXPECT_EQ(errors[i], "macos_native_unavailable") << i;
  EXPECT_EQ(errors[9], "");
  EXPECT_FALSE(heldBefore) << "15 s of failing are not held yet";
  EXPECT_TRUE(heldAt31) << "failing for 31 s holds";
  EXPECT_TRUE(releasedBySuccess);
}

TEST(AuditLoop, ASuccessReleasesTheHoldAndWaitsAMinute) {
  core::Capsule held = Enrolled();
  // The hold is in the repository before the host exists, as it would be after a restart, so the
  // loop has to release a hold it did not place itself.
  held.holds.push_back(core::Hold{"enforcement_not_applied", "macos.audit", base::Time::Unix(1'767'000'000)});
  Rig rig(held);
  auto h = rig.New();
  EXPECT_TRUE(AuditProbe::failed(*h)) << "an audit has yet to succeed";
  EXPECT_TRUE(Has(Conditions(*h), "enforcement_not_applied"));
  auditSources s = AuditProbe::sources(*h, rig.system.System());
  std::vector<nanoseconds> delays;
  AuditProbe::loop(
      *h, base::Context::Background(), [&](const base::Context&) { return AuditProbe::once(*h, s); },
      [&](const base::Context&, nanoseconds delay) {
        delays.push_back(delay);
        // Returning false at the first wait ends the loop after a single attempt.
        return false;
      });
  EXPECT_EQ(delays, std::vector<nanoseconds>{60s});
  EXPECT_FALSE(AuditProbe::failed(*h));
  EXPECT_FALSE(rig.Held("enforcement_not_applied", "macos.audit"));
  EXPECT_FALSE(Has(Conditions(*h), "enforcement_not_applied"));
}

// ---- The wait between audits.

TEST(AuditWait, AWakeUpNeverCutsTheFirstSecondButEndsTheRest) {
  Rig rig;
  auto h = rig.New();
  const nanoseconds start = rig.clock.Monotonic();
  // The host may have timers of its own, so the wait's timer is recognised as one more than this
  // count.
  const size_t timers = rig.clock.PendingTimers();

  // The request comes before the wait begins and is remembered until then. It cannot end the wait
  // in the first second, but ends it at 1 s with 59 s still to go.
  AuditProbe::requestAudit(*h);
  auto woken = std::async(std::launch::async, [&] { return AuditProbe::wait(*h, base::Context::Background(), 60s); });
  rig.clock.AwaitTimers(timers + 1);
  EXPECT_EQ(woken.wait_for(0s), std::future_status::timeout);
  rig.clock.Advance(1s);
  EXPECT_TRUE(woken.get());
  EXPECT_EQ(rig.clock.Monotonic() - start, 1s);

  // Without a wake-up the whole delay passes.
  auto whole = std::async(std::launch::async, [&] { return AuditProbe::wait(*h, base::Context::Background(), 60s); });
  rig.clock.AwaitTimers(timers + 1);
  rig.clock.Advance(1s);
  // The wait sets a second timer for the remaining 59 s once the first second is over. Advancing
  // the clock before that timer exists would make it start late. The 60 s are then 1 + 58 + 1,
  // with the wait still pending at 59 s. It also shows that the earlier request was used up.
  rig.clock.AwaitTimers(timers + 1);
  rig.clock.Advance(58s);
  EXPECT_EQ(whole.wait_for(0s), std::future_status::timeout);
  rig.clock.Advance(1s);
  EXPECT_TRUE(whole.get());

  // The end of the host's context ends it at once, whenever it comes.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ended = std::async(std::launch::async, [&, c = ctx] { return AuditProbe::wait(*h, c, 60s); });
  rig.clock.AwaitTimers(timers + 1);
  // Cancelling during the first second ends the wait without moving the clock: that second holds
  // back wake-ups, not the end of the context.
  cancel();
  EXPECT_FALSE(ended.get());
}

TEST(AuditWorker, AuditsAtStartAndWhenWoken) {
  Rig rig;
  rig.runWorker = true;
  auto h = rig.New();
  auto eventually = [](const std::function<bool()>& done) {
    // The worker runs on a real thread, so its progress is polled in real time; the fake clock
    // would not move by itself. The minute is only a limit for a run that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  // The audit's success is recorded after its evidence.
  ASSERT_TRUE(eventually([&] { return !AuditProbe::failed(*h); })) << "no audit at start";
  EXPECT_EQ(rig.Stored().administrators, std::vector<std::string>{kBob});

  // A directory change wakes it as soon as a second has passed, not a minute later. Its only
  // timer is then the wait's first second.
  rig.clock.AwaitTimers(1);
  rig.system.accounts.push_back(Account(kCarol, "carol", true));
  AuditProbe::requestAudit(*h);
  rig.clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return rig.Detections("extra_admin") == 1; })) << "no audit when woken";
  h->Close();
}

// ---- Standing conditions.

TEST(ActiveConditions, InTheirOrder) {
  core::Capsule c = Enrolled();
  evidence e;
  e.wall = base::Time::Unix(1'767'600'000);
  e.administrators = std::vector<std::string>{kBob, kCarol};
  e.admin_baseline = std::vector<std::string>{kBob};
  // The name is stored with spaces and a control character around it, and the report is expected
  // to show it as plain "carol".
  e.admin_names = {{kBob, "bob"}, {kCarol, " carol\x01 "}};
  e.application_missing = true;
  e.website_filter_missing = true;
  e.website_filter_seen = true;
  c.native_evidence.text = encodeEvidence(e);
  const base::Time since = base::Time::Unix(1'767'000'000);
  // The holds are stored in another order than the one expected, which shows that the report has a
  // fixed order of its own. The first three conditions come from the evidence, the other four from
  // these holds.
  c.holds = {core::Hold{"website_approval_needed", "macos.website_approval", since},
             core::Hold{"enforcement_not_applied", "macos.session", since},
             core::Hold{"desktop_helper_off", "macos.desktop_helper", since},
             core::Hold{"protected_bypass", "macos.account", since}};
  Rig rig(c);
  auto h = rig.New();
  core::ActiveConditionReport report = h->ActiveConditions(base::Context::Background());
  EXPECT_EQ(report.conditions,
            (std::vector<std::string>{"application_removed", "protection_off", "extra_admin", "protected_bypass",
                                      "desktop_helper_off", "enforcement_not_applied", "website_approval_needed"}));
  ASSERT_EQ(report.extra_admins.size(), 1u);
  EXPECT_EQ(report.extra_admins[0].id, kCarol);
  EXPECT_EQ(report.extra_admins[0].name, "carol");

  // Nothing stored, nothing held.
  Rig quiet;
  auto q = quiet.New();
  report = q->ActiveConditions(base::Context::Background());
  EXPECT_TRUE(report.conditions.empty());
  EXPECT_TRUE(report.extra_admins.empty());
}

TEST(ActiveConditions, AtMostEightExtraAdministratorsAndNoneFromUndecodableEvidence) {
  core::Capsule c = Enrolled();
  evidence e;
  e.wall = base::Time::Unix(1'767'600'000);
  // The baseline is set but empty, so all ten administrators count as extra and the report has to
  // cut them down to eight.
  e.admin_baseline = std::vector<std::string>{};
  e.administrators = std::vector<std::string>{};
  for (int i = 0; i < 10; ++i) {
    const std::string id = "ADMIN-" + std::to_string(i);
    e.administrators->push_back(id);
    e.admin_names[id] = "admin " + std::to_string(i);
  }
  c.native_evidence.text = encodeEvidence(e);
  Rig rig(c);
  auto h = rig.New();
  EXPECT_EQ(h->ActiveConditions(base::Context::Background()).extra_admins.size(), 8u);

  core::Capsule broken = Enrolled();
  // The text does not decode because the value is a string. The host then reports no condition at
  // all instead of guessing one from the readable part.
  broken.native_evidence.text = R"({"application_missing":"yes"})";
  Rig bad(broken);
  auto b = bad.New();
  EXPECT_TRUE(b->ActiveConditions(base::Context::Background()).conditions.empty());
}

}  // namespace
}  // namespace tavmin::macagent
