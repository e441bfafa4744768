#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/holds.h"
#include "macagent/host.h"
#include "macagent/quiet_host_test.h"
#include "macagent/session_road.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {

// The host's session internals, for these tests.
struct SessionProbe {
  static void bind(Host& h, std::function<base::Result<core::SessionDecision>(const base::Context&)> decide) {
    std::lock_guard lock(h.mu_);
    h.decision_ = std::move(decide);
  }
  static base::Time verifiedAt(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.verifiedAt_;
  }
  static SessionAgentSupervision agent(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.sessionAgent_;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

constexpr std::string_view kKid =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B","uid":501,"record_name":"kid"})";

// The helper's directory for one account: "install" denies, "remove" allows, ssh sticks; a set
// error fails every request.
class Directory final : public AccessPort {
 public:
  explicit Directory(FakeClock& clock) : clock_(clock) {}
  base::Result<macos::AccessState> Perform(const base::Context&, std::string_view,
                                          macos::AccessRequest r) override {
    std::lock_guard lock(mu);
    ops.push_back(r.operation);
    if (fail) return fail;
    if (r.operation == "install") policies = {{r.resource_id, r.release_at}};
    if (r.operation == "remove") policies.clear();
    if (r.operation == "ssh_deny") ssh = true;
    macos::AccessState s;
    s.policies = policies;
    s.observed_at = clock_.Now().UnixSeconds();
    s.authentication_allowed = policies.empty();
    s.ssh_denied = ssh;
    return s;
  }
  base::Result<bool> Quiescent(const base::Context&) override { return true; }
  base::Error EnforcePackageRecovery(const base::Context&, const macos::Account&) override { return {}; }
  base::Error VerifyInstall() const override { return {}; }

  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<macos::AccessPolicy> policies;
  bool ssh = true;
  base::Error fail;

 private:
  FakeClock& clock_;
};

core::IdentityFact Fact(std::string_view protection = core::kProtectionStandard) {
  core::IdentityFact f;
  f.native.text = std::string(kKid);
  f.protection = std::string(protection);
  f.available = true;
  return f;
}

core::Capsule Enrolled() {
  core::Capsule c;
  c.enrollment.enrollment_id = "enr-9";
  c.selected_login = "kid";
  c.selected_identity.text = std::string(kKid);
  return c;
}

core::SessionDecision Decision(core::Entry entry, wire::Counter revision = 3) {
  core::SessionDecision d;
  d.entry = entry;
  d.revision = revision;
  d.status.state = entry == core::Entry::kAllow ? "limited" : "blocked";
  return d;
}

core::NativePlan Plan(wire::Counter revision) {
  core::NativePlan p;
  p.desired.revision = revision;
  return p;
}

struct Rig {
  testing::TempDir dir;
  FakeClock clock;
  testing::MemoryRepository repo{Enrolled()};
  std::shared_ptr<testing::FakePlatform> fallback = std::make_shared<testing::FakePlatform>();
  Directory* directory = nullptr;
  base::Result<macos::Graphical> graphical = macos::Graphical{.OnConsole = true};
  std::vector<uint32_t> locked;
  base::Error lockErr;
  bool lockable = true;
  std::optional<std::string> gui = "uuid:1";
  std::atomic<int> loads{0};

  Rig() { fallback->SetIdentity("kid", Fact()); }

  HostDeps Deps() {
    HostDeps d = QuietHostDeps(clock);
    d.graphical = [this](uint32_t) { return graphical; };
    d.newAccessClient = [this](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
      auto port = std::make_unique<Directory>(clock);
      directory = port.get();
      return std::unique_ptr<AccessPort>(std::move(port));
    };
    d.sshDenied = [this](std::string_view) {
      std::lock_guard lock(directory->mu);
      return directory->ssh;
    };
    d.guiSession = [this](uint32_t) { return gui; };
    if (lockable) {
      d.lockScreen = [this](const base::Context&, uint32_t uid) {
        locked.push_back(uid);
        return lockErr;
      };
    }
    d.loadSessionAgent = [this](const base::Context&, uint32_t) {
      ++loads;
      return base::Error();
    };
    d.networkFilterAvailable = [] { return false; };
    return d;
  }

  std::unique_ptr<Host> New() {
    logfmt::Logger logger(logfmt::Handler([](std::string_view) { return base::Error(); }, logfmt::Level::kDebug));
    auto h = Host::New(base::Context::Background(), repo, fallback, dir.path(), logger, Deps());
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? std::move(*h) : nullptr;
  }
  std::vector<std::string> Ops() {
    std::lock_guard lock(directory->mu);
    std::vector<std::string> out;
    out.swap(directory->ops);
    return out;
  }
  bool SessionHold() const {
    return core::HoldSince(repo.Snapshot(), "enforcement_not_applied", kSessionSource).has_value();
  }
  int Detections(std::string_view code) const {
    const core::Capsule snapshot = repo.Snapshot();
    int n = 0;
    if (!snapshot.detections) return n;
    for (const wire::Detection& d : *snapshot.detections) n += d.code == code ? 1 : 0;
    return n;
  }
};

const base::Context& Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

TEST(HostSession, ADenyIsAppliedAndItsFailuresHoldAfterThirtySeconds) {
  Rig rig;
  auto h = rig.New();
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->ReconcileSession(Background(), Decision(core::Entry::kDeny)));
  EXPECT_EQ(rig.Ops(), (std::vector<std::string>{"status", "install"}));

  // A helper that keeps failing opens the session hold once the failure has lasted 30 s.
  rig.directory->fail = failure::AccessFailed("native_directory_unavailable");
  for (int t = 0; t < 30; ++t) {
    EXPECT_TRUE(h->ReconcileSession(Background(), Decision(core::Entry::kDeny)));
    EXPECT_FALSE(rig.SessionHold()) << t;
    rig.clock.Advance(1s);
  }
  EXPECT_TRUE(h->ReconcileSession(Background(), Decision(core::Entry::kDeny)));
  EXPECT_TRUE(rig.SessionHold());

  // Success ends the episode; a second failing start within 300 s holds again at once.
  rig.directory->fail = {};
  ASSERT_FALSE(h->ReconcileSession(Background(), Decision(core::Entry::kDeny)));
  EXPECT_FALSE(rig.SessionHold());
  rig.directory->fail = failure::AccessFailed("native_directory_unavailable");
  rig.clock.Advance(10s);
  EXPECT_TRUE(h->ReconcileSession(Background(), Decision(core::Entry::kDeny)));
  EXPECT_TRUE(rig.SessionHold());
}

// The account and the resource name are kept from pass to pass; a record that changes the
// enrollment names the new resource at once, and another identity under the login is a change.
TEST(HostSession, TheRecordsEnrollmentAndIdentityAreTakenUpWhenTheyChange) {
  Rig rig;
  auto h = rig.New();
  ASSERT_TRUE(h);
  auto installed = [&] {
    std::lock_guard lock(rig.directory->mu);
    return rig.directory->policies.empty() ? std::string() : rig.directory->policies.front().resource_id;
  };
  ASSERT_FALSE(h->ReconcileSession(Background(), Decision(core::Entry::kDeny)));
  EXPECT_EQ(installed(), resourceID("enr-9"));
  rig.clock.Advance(1s);
  ASSERT_FALSE(h->ReconcileSession(Background(), Decision(core::Entry::kDeny)));
  EXPECT_EQ(installed(), resourceID("enr-9"));
  ASSERT_FALSE(h->ReconcileSession(Background(), Decision(core::Entry::kAllow)));
  EXPECT_EQ(installed(), "");

  ASSERT_FALSE(rig.repo.Commit(Background(), [](core::Capsule& c) -> base::Error {
    c.enrollment.enrollment_id = "enr-10";
    return {};
  }));
  ASSERT_FALSE(h->ReconcileSession(Background(), Decision(core::Entry::kDeny)));
  EXPECT_EQ(installed(), resourceID("enr-10"));

  // The same login now carries another account, and the directory agrees with the record.
  constexpr std::string_view kOther =
      R"({"generated_uid":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","uid":502,"record_name":"kid"})";
  core::IdentityFact other = Fact();
  other.native.text = std::string(kOther);
  rig.fallback->SetIdentity("kid", other);
  ASSERT_FALSE(rig.repo.Commit(Background(), [&](core::Capsule& c) -> base::Error {
    c.selected_identity.text = std::string(kOther);
    return {};
  }));
  rig.clock.Advance(10s);
  EXPECT_TRUE(failure::Is(h->ReconcileSession(Background(), Decision(core::Entry::kDeny)), macos::ErrChanged));
}

TEST(HostSession, AProtectedAccountIsNoFailure) {
  Rig rig;
  rig.fallback->SetIdentity("kid", Fact(core::kProtectionProtected));
  auto h = rig.New();
  ASSERT_TRUE(h);
  for (int t = 0; t < 40; ++t) {
    base::Error err = h->ReconcileSession(Background(), Decision(core::Entry::kDeny));
    EXPECT_TRUE(failure::Is(err, macos::ErrProtected)) << err.Message();
    rig.clock.Advance(1s);
  }
  EXPECT_FALSE(rig.SessionHold());
  EXPECT_EQ(rig.Ops(), std::vector<std::string>(40, "status"));
}

TEST(HostSession, VerifyNeedsTheEngineAndRecordsOneDetectionPerStreak) {
  Rig rig;
  auto h = rig.New();
  ASSERT_TRUE(h);
  EXPECT_TRUE(failure::Is(h->Verify(Background(), Plan(4)), ErrSessionAuthority));

  core::SessionDecision decision = Decision(core::Entry::kAllow);
  SessionProbe::bind(*h, [&](const base::Context&) { return base::Result<core::SessionDecision>(decision); });
  ASSERT_FALSE(h->Verify(Background(), Plan(4)));
  EXPECT_EQ(SessionProbe::verifiedAt(*h), rig.clock.Now());

  decision.status.state = "unknown";
  base::Error unknown = h->Verify(Background(), Plan(4));
  EXPECT_EQ(unknown.Message(), "session_decision_unknown");
  EXPECT_TRUE(failure::Of(unknown).empty()) << "a plain error, never a code";
  EXPECT_TRUE(SessionProbe::verifiedAt(*h).IsZero());

  decision = Decision(core::Entry::kDeny);
  rig.directory->fail = failure::AccessFailed("native_directory_unavailable");
  EXPECT_TRUE(h->Verify(Background(), Plan(0)));
  EXPECT_EQ(rig.Detections("policy_not_taken"), 0) << "nothing to take before a desired state";
  EXPECT_TRUE(h->Verify(Background(), Plan(4)));
  EXPECT_TRUE(h->Verify(Background(), Plan(4)));
  EXPECT_EQ(rig.Detections("policy_not_taken"), 1);
  rig.directory->fail = {};
  rig.clock.Advance(1s);
  ASSERT_FALSE(h->Verify(Background(), Plan(4)));
  rig.clock.Advance(1s);
  rig.directory->fail = failure::AccessFailed("native_directory_unavailable");
  EXPECT_TRUE(h->Verify(Background(), Plan(4)));
  EXPECT_EQ(rig.Detections("policy_not_taken"), 2) << "a new streak";
}

TEST(HostSession, AFastPathVerificationOutlivesALatePass) {
  Rig rig;
  auto h = rig.New();
  ASSERT_TRUE(h);
  SessionProbe::bind(*h, [](const base::Context&) {
    return base::Result<core::SessionDecision>(Decision(core::Entry::kAllow));
  });
  auto enforcement = [&] {
    wire::AgentStatus s;
    s.enforcement.status = "verified";
    h->UpdateStatus(s);
    return s.enforcement.status;
  };

  // A full check, then the fast path's last answer, which vouches from that check.
  const base::Time checked = rig.clock.Now();
  ASSERT_FALSE(h->Verify(Background(), Plan(3)));
  EXPECT_EQ(rig.Ops(), (std::vector<std::string>{"status"}));
  rig.clock.Advance(kIdleFastPath - 1ms);
  ASSERT_FALSE(h->Verify(Background(), Plan(3)));
  EXPECT_TRUE(rig.Ops().empty());
  EXPECT_EQ(SessionProbe::verifiedAt(*h), checked);

  // The next pass is due a second later; on a busy machine it comes 3 s after that. Until it
  // runs, enforcement still counts as verified; it then checks afresh.
  rig.clock.Advance(1s + 3s);
  EXPECT_EQ(enforcement(), "verified");
  ASSERT_FALSE(h->Verify(Background(), Plan(3)));
  EXPECT_EQ(rig.Ops(), (std::vector<std::string>{"status"}));
  EXPECT_EQ(SessionProbe::verifiedAt(*h), rig.clock.Now());
  EXPECT_EQ(enforcement(), "verified");
}

TEST(HostSession, TheLockNeedsTheConsole) {
  Rig rig;
  auto h = rig.New();
  ASSERT_TRUE(h);
  auto submit = h->PrepareLock(Background());
  ASSERT_TRUE(submit.ok()) << submit.error().Message();
  ASSERT_FALSE((*submit)(Background()));
  EXPECT_EQ(rig.locked, (std::vector<uint32_t>{501}));

  rig.graphical = macos::Graphical{.OffConsole = true, .ScreenSharing = true};
  submit = h->PrepareLock(Background());
  ASSERT_TRUE(submit.ok());
  EXPECT_TRUE(failure::Is((*submit)(Background()), ErrSessionUnavailable));
  rig.graphical = base::New("registry unreadable");
  EXPECT_TRUE(failure::Is((*h->PrepareLock(Background()))(Background()), ErrSessionUnavailable));
  EXPECT_EQ(rig.locked.size(), 1u);

  Rig without;
  without.lockable = false;
  auto bare = without.New();
  ASSERT_TRUE(bare);
  auto none = bare->PrepareLock(Background());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), core::ErrUnsupportedNative()));
}

TEST(HostSession, ASecondReturnOfTheAgentIsRecordedByTheWorker) {
  Rig rig;
  auto h = rig.New();
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->ReconcileSession(Background(), Decision(core::Entry::kAllow)));  // selects the account

  auto disconnect = h->SessionAgentConnected();
  rig.clock.Advance(10min);
  disconnect();
  disconnect = h->SessionAgentConnected();
  rig.clock.Advance(20s);
  disconnect();
  disconnect = h->SessionAgentConnected();
  EXPECT_EQ(SessionProbe::agent(*h).unloads, 2);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rig.Detections("agent_stopped") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(rig.Detections("agent_stopped"), 1);

  // A disconnect function that outlives the host changes nothing.
  h->Close();
  disconnect();
  h.reset();
  disconnect();
}

}  // namespace
}  // namespace tavmin::macagent
