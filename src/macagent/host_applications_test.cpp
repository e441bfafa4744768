/*
 * Runs a real Host over fakes and checks three of its roads: closing a blocked application, the
 * capabilities report and the inventory report. Rig owns the fakes and gives the host callbacks
 * that point back into it, so a test steers the host by changing a Rig field between calls, and
 * the Rig has to outlive the host. AppsProbe reads the host's state under mu_, since an
 * application pass keeps its outcome in fields and does not return it. The fake clock turns the
 * waits between notice, polite quit and forced quit into exact steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/interfaces.h"
#include "macagent/host.h"
#include "macagent/quiet_host_test.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {

// The host's application state, for these tests.
struct AppsProbe {
  // The console session of the managed login, unlocked and awake, as the observer reports it.
  static void foreground(Host& h) {
    std::lock_guard lock(h.mu_);
    macos::ObservationEvent started;
    started.sequence = 1;
    started.kind = "started";
    started.console = true;
    started.locked = false;
    started.source = "endpoint_security";
    h.observing_.meter.tracker.Apply(started);
  }
  static base::Error select(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.selected(base::Context::Background());
  }
  static bool failed(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.appFailed_;
  }
  static base::Time evidence(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.appEvidence_;
  }
  static size_t closing(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.closing_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using applications::App;

// The same text is the selected identity in the capsule and the native identity the fallback
// reports. Its uid and name come back in the notice and in the provider's identity.
constexpr std::string_view kAlice =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B","uid":501,"record_name":"alice"})";

class NoAccess final : public AccessPort {
 public:
  base::Result<macos::AccessState> Perform(const base::Context&, std::string_view, macos::AccessRequest) override {
    return macos::AccessState{};
  }
  base::Result<bool> Quiescent(const base::Context&) override { return true; }
  base::Error EnforcePackageRecovery(const base::Context&, const macos::Account&) override { return {}; }
  base::Error VerifyInstall() const override { return {}; }
};

// What the host's provider is asked, for whichever account the host hands it.
struct Seen {
  std::vector<macos::Identity> identities;
  std::vector<bool> signals;  // force flags
  // The id and platform match the rule that Block writes, and the name Foo is what the notice must
  // show. Storing an error here makes the front application unreadable.
  base::Result<App> front = App{"macos", "com.example.foo", "Foo", 4242, "1:1", true, false};
};

class ScriptedApps final : public applications::Provider {
 public:
  // The host builds a new provider for each call, so the list grows with each Foreground and Quit,
  // and its last entry belongs to the latest call.
  ScriptedApps(Seen& seen, macos::Identity identity) : seen_(seen) { seen_.identities.push_back(std::move(identity)); }
  base::Result<App> Foreground(const base::Context&) override { return seen_.front; }
  base::Error Quit(const base::Context&, const App&, bool force) override {
    seen_.signals.push_back(force);
    return {};
  }

 private:
  Seen& seen_;
};

core::Capsule Enrolled() {
  core::Capsule c;
  c.store_incarnation = "0190a000-0000-7000-8000-0000000000aa";
  c.enrollment.enrollment_id = "0190a000-0000-7000-8000-0000000000bb";
  c.selected_login = "alice";
  c.selected_identity.text = std::string(kAlice);
  c.request_sequence = 3;
  return c;
}

struct Rig {
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::MemoryRepository repo{Enrolled()};
  std::shared_ptr<testing::FakePlatform> fallback = std::make_shared<testing::FakePlatform>();
  std::string build = "25B78";
  Seen seen;
  std::vector<std::string> notices;
  // Listed out of id order, so the inventory test can tell a list passed through as it came from a
  // sorted one.
  base::Result<std::vector<wire::InventoryApplication>> installed = std::vector<wire::InventoryApplication>{
      {"com.example.b", "B", "com.example.b", "/Applications/B.app", std::nullopt},
      {"com.example.a", "A", "com.example.a", "/Applications/A.app", std::nullopt}};

  Rig() {
    core::IdentityFact f;
    f.native.text = std::string(kAlice);
    f.protection = std::string(core::kProtectionStandard);
    f.available = true;
    fallback->SetIdentity("alice", f);
    wire::Capabilities caps;
    caps.revision = 1;
    caps.platform = "macos";
    caps.agent_version = "1.0.0";
    caps.applications.mapping_version = "2026.11.1";
    caps.websites.enforcement = "unsupported";
    fallback->SetCapabilities(caps);
    wire::Inventory inv;
    inv.revision = 1;
    fallback->SetInventory(inv);
  }

  HostDeps Deps() {
    // Starts from the quiet defaults and replaces what these tests steer. The lambdas capture
    // this, so a change to build, seen or installed reaches the host at its next call.
    HostDeps d = QuietHostDeps(clock);
    d.sysctl = [this](std::string_view name) -> base::Result<std::string> {
      if (name == "kern.osproductversion") return std::string("26.1");
      if (name == "kern.osversion") {
        if (build.empty()) return base::New("no system value");
        return build;
      }
      return std::string("arm64");
    };
    d.graphical = [](uint32_t) -> base::Result<macos::Graphical> { return macos::Graphical{.OnConsole = true}; };
    d.newAccessClient = [](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
      return std::unique_ptr<AccessPort>(std::make_unique<NoAccess>());
    };
    d.openServiceAccessClient = d.newAccessClient;
    d.newWebsiteAccessClient = d.newAccessClient;
    d.networkFilterAvailable = [] { return false; };
    d.firefoxPolicy = [](const base::Context&, const std::string&, const std::optional<macos::Account>&,
                         const logfmt::Logger&) { return macos::FirefoxOutcome{}; };
    d.appProvider = [this](macos::Identity identity) {
      return std::unique_ptr<applications::Provider>(std::make_unique<ScriptedApps>(seen, std::move(identity)));
    };
    d.appNotice = [this](const base::Context&, uint32_t uid, std::string_view name) {
      notices.push_back(std::to_string(uid) + " " + std::string(name));
      return base::Error();
    };
    d.installed = [this](const base::Context&) { return installed; };
    return d;
  }

  std::unique_ptr<Host> New() {
    auto h = Host::New(base::Context::Background(), repo, fallback, dir.path(),
                       logfmt::Logger(logfmt::Handler([](std::string_view) { return base::Error(); },
                                                      logfmt::Level::kDebug)),
                       Deps());
    // EXPECT and not ASSERT, because gtest's fatal macros need a void function. A failed start
    // therefore gives null, which callers must check for.
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  // Commits a fresh desired state with one account rule, so a second call would replace the first
  // rule and not add to it. The host reads the current capsule when a pass begins, so a rule
  // committed after New applies from the next pass.
  void Block(const std::string& id) {
    ASSERT_FALSE(repo.Commit(base::Context::Background(), [&](core::Capsule& c) {
      wire::DesiredState d;
      d.state_id = "0190a000-0000-7000-8000-000000000001";
      d.application_rules.account.push_back({"0190a000-0000-7000-8000-000000000101", std::nullopt, std::nullopt,
                                             "blocked", id, "macos"});
      c.desired_state = d;
      return base::Error();
    }));
  }
};

// Walks one application through the whole close: nothing while the session is unknown, a failed
// pass while no account is selected, then a notice, a polite quit by 10 s later and a forced quit
// 2 s after that.
TEST(HostApplications, ClosesABlockedApplicationOfTheSelectedAccount) {
  Rig rig;
  auto h = rig.New();
  ASSERT_NE(h, nullptr);
  rig.Block("com.example.foo");
  // The session is not known to be in front yet: nothing is read.
  h->ReconcileApplications(base::Context::Background());
  EXPECT_TRUE(rig.notices.empty());
  EXPECT_FALSE(AppsProbe::failed(*h));

  AppsProbe::foreground(*h);
  // Before an account was selected no notice can be shown for it.
  h->ReconcileApplications(base::Context::Background());
  EXPECT_TRUE(rig.notices.empty());
  EXPECT_TRUE(AppsProbe::failed(*h));

  ASSERT_FALSE(AppsProbe::select(*h));
  ASSERT_NE(h->AsApplicationEnforcement(), nullptr);
  core::ReconcileApplications(*h, base::Context::Background());
  EXPECT_FALSE(AppsProbe::failed(*h));
  EXPECT_EQ(rig.notices, std::vector<std::string>{"501 Foo"});
  EXPECT_TRUE(AppsProbe::evidence(*h).Equal(rig.clock.Now()));
  EXPECT_EQ(AppsProbe::closing(*h), 1u);
  rig.clock.Advance(10s);
  h->ReconcileApplications(base::Context::Background());
  EXPECT_FALSE(AppsProbe::failed(*h));
  ASSERT_EQ(rig.seen.signals, std::vector<bool>{false});
  // The signal went out for the account that the fresh check selected.
  EXPECT_EQ(rig.seen.identities.back().record_name, "alice");
  EXPECT_EQ(rig.seen.identities.back().uid, 501u);
  EXPECT_FALSE(rig.seen.identities.back().is_administrator);

  // A front application that cannot be read fails the pass, yet the quit already under way still
  // escalates: the signals go from {false} to {false, true}.
  rig.seen.front = applications::ErrUnavailable.error();
  rig.clock.Advance(2s);
  h->ReconcileApplications(base::Context::Background());
  EXPECT_TRUE(AppsProbe::failed(*h));
  EXPECT_EQ(rig.seen.signals, (std::vector<bool>{false, true}));
  h->Close();
}

TEST(HostApplications, CapabilitiesOverTheFallbacks) {
  Rig rig;
  auto h = rig.New();
  ASSERT_NE(h, nullptr);
  auto caps = h->Capabilities(base::Context::Background());
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  EXPECT_EQ(caps->os_version, "26.1");
  EXPECT_EQ(caps->os_build, "25B78");
  EXPECT_EQ(caps->agent_version, "1.0.0");
  EXPECT_EQ(caps->tamper_signals.size(), 8u);
  EXPECT_EQ(caps->limitations.back(), "website_filter_unavailable");
  EXPECT_EQ(caps->websites.enforcement, "unsupported");

  // With build empty the fake read returns its own error, and the host answers
  // macos_native_unavailable in its place.
  rig.build.clear();
  EXPECT_EQ(h->Capabilities(base::Context::Background()).error().Message(), "macos_native_unavailable");
  rig.build = "25B78";
  // The host returns the fallback's error unchanged, before it reads any system value.
  rig.fallback->SetCapabilities(base::New("fallback says no"));
  EXPECT_EQ(h->Capabilities(base::Context::Background()).error().Message(), "fallback says no");
  h->Close();
}

TEST(HostApplications, InventoryIsLeftOutWhileTheControllerHoldsIt) {
  Rig rig;
  auto h = rig.New();
  ASSERT_NE(h, nullptr);
  core::Capsule state = rig.repo.Snapshot();
  auto ask = [&]() {
    // Raised on the fallback alone. The host's own digest is left as it was, so it decides between
    // a full answer and an unchanged one.
    rig.fallback->InventoryRequired();
    return h->Inventory(base::Context::Background(), state);
  };
  auto full = ask();
  ASSERT_TRUE(full.ok()) << full.error().Message();
  ASSERT_EQ(full->applications.size(), 2u);
  EXPECT_EQ(full->applications.front().native_id, "com.example.b");  // as listed; only the digest sorts

  // Neither the sequence number, the sync time nor the order of the list counts as a change, so
  // the same two applications, swapped, give the unchanged error.
  state.request_sequence += 1;
  state.last_sync = rig.clock.Now();
  std::swap((*rig.installed)[0], (*rig.installed)[1]);
  EXPECT_TRUE(base::Is(ask().error(), core::ErrInventoryUnchanged()));

  ASSERT_NE(h->AsInventoryReporter(), nullptr);
  core::InventoryRequired(*h);
  EXPECT_TRUE(ask().ok());

  // The list is read before the digest is consulted, so a failed read comes back as itself and not
  // as an unchanged inventory.
  rig.installed = applications::ErrUnavailable.error();
  EXPECT_EQ(ask().error().Message(), "application_observation_unavailable");
  h->Close();
}

}  // namespace
}  // namespace tavmin::macagent
