#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "macagent/host.h"
#include "macagent/quiet_host_test.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {

// The state the reports read, for these tests.
struct StatusProbe {
  using guard = std::lock_guard<std::mutex>;
  static void verifiedAt(Host& h, base::Time at) {
    guard lock(h.mu_);
    h.verifiedAt_ = at;
  }
  static void applications(Host& h, base::Time evidence, bool failed) {
    guard lock(h.mu_);
    h.appEvidence_ = evidence;
    h.appFailed_ = failed;
  }
  static void websites(Host& h, bool webFailed, bool probeFailed, bool firefoxFailed) {
    guard lock(h.mu_);
    h.webFailed_ = webFailed;
    h.firefoxFailed_ = firefoxFailed;
    h.websiteProbeFailed_.store(probeFailed);
  }
  static void approval(Host& h) { h.websites_->SetApproval(base::Context::Background(), true); }
  static macos::NetworkFilter& filter(Host& h) { return *h.web_; }
  static void audit(Host& h, bool failed, bool incomplete) {
    guard lock(h.mu_);
    h.auditFailed_ = failed;
    h.auditIncomplete_ = incomplete;
  }
  static void protect(Host& h) {
    guard lock(h.mu_);
    h.protected_ = true;
  }
  static void remote(Host& h, std::string verdict) {
    guard lock(h.mu_);
    h.remote_ = std::move(verdict);
  }
  static void tampered(Host& h) {
    guard lock(h.mu_);
    h.sessionAgent_.tampered = true;
  }
  // The observer as it is after a started event on the console with a fresh heartbeat, a running
  // stream and a sample at sampled. Without an agent the user then counts as at the console
  // without one, whatever the session-agent worker did meanwhile.
  static void observed(Host& h, std::unique_ptr<macos::ObserverStream> stream, base::Time sampled) {
    guard lock(h.mu_);
    macos::ObservationEvent started;
    started.sequence = 1;
    started.kind = "started";
    started.console = true;
    started.locked = false;
    started.source = "endpoint_security";
    h.observing_.meter.tracker.Apply(started);
    h.observing_.stream = std::move(stream);
    h.observing_.meter.last = sampled;
    h.observing_.meter.heartbeat = h.continuous_();
  }
  static void noStream(Host& h) {
    guard lock(h.mu_);
    h.observing_.stream->Close();
    h.observing_.stream.reset();
  }
  static void unknownConsole(Host& h) {
    guard lock(h.mu_);
    h.observing_.meter.tracker.reset();
  }
  static void sampled(Host& h, base::Time at) {
    guard lock(h.mu_);
    h.observing_.meter.last = at;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

constexpr std::string_view kAlice =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B","uid":501,"record_name":"alice"})";

core::Capsule Enrolled() {
  core::Capsule c;
  c.enrollment.enrollment_id = "enr-7";
  c.selected_login = "alice";
  c.selected_identity.text = std::string(kAlice);
  return c;
}

// An observer stream over pipes nobody writes to; it runs until the host closes it.
struct Pipes {
  int in[2]{-1, -1};
  int out[2]{-1, -1};
  Pipes() {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  }
  ~Pipes() {
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
  }
  std::unique_ptr<macos::ObserverStream> Stream() {
    return macos::ObserverStream::Over(base::Context::Background(), base::UniqueFd(in[1]), base::UniqueFd(out[0]),
                                       std::nullopt);
  }
};

struct Rig {
  testing::TempDir dir;
  FakeClock clock;
  testing::MemoryRepository repo{Enrolled()};
  std::shared_ptr<testing::FakePlatform> fallback = std::make_shared<testing::FakePlatform>();
  bool filter = false;
  Pipes pipes;

  std::unique_ptr<Host> New() {
    HostDeps d = QuietHostDeps(clock);
    d.networkFilterAvailable = [this] { return filter; };
    d.newNetworkFilter = [this](macos::NetworkFilter::Configure configure, macos::NetworkFilter::Changed changed,
                                logfmt::Logger logger) {
      return macos::openNetworkFilter(macos::NetworkFilter::Options{
          .configure = std::move(configure),
          .changed = std::move(changed),
          .logger = std::move(logger),
          .clock = &clock,
          .flush = [](const base::Context&) { return base::Error(); },
          .own_code = std::nullopt,
          .listen = false});
    };
    d.extensionActive = [](const base::Context&) -> base::Result<bool> { return true; };
    d.filterEnabled = [](const base::Context&) -> base::Result<bool> { return true; };
    d.saveFilter = [](const base::Context&) { return base::Error(); };
    d.removing = [] { return false; };
    d.saveRunning = [] { return false; };
    d.firefoxPolicy = [](const base::Context&, const std::string&, const std::optional<macos::Account>&,
                         const logfmt::Logger&) { return macos::FirefoxOutcome{}; };
    auto h = Host::New(base::Context::Background(), repo, fallback, dir.path(),
                       logfmt::Logger(logfmt::Handler([](std::string_view) { return base::Error(); },
                                                      logfmt::Level::kDebug)),
                       std::move(d));
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  // The runtime's status before the host changes it: enforcement verified a moment ago.
  wire::AgentStatus Runtime() {
    wire::AgentStatus s;
    s.observed_at = "2026-01-05T09:00:00Z";
    s.health = "healthy";
    s.enforcement.status = "verified";
    s.enforcement.verified_at = "2026-01-05T08:59:59Z";
    s.applications.health = "unknown";
    s.applications.enforcement = "unavailable";
    return s;
  }
};

// The extension asks with line and gets the policy it should hold.
std::string Ask(Host& h, const std::string& line) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string request = line + "\n";
  EXPECT_EQ(::write(sv[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::shutdown(sv[0], SHUT_WR);
  StatusProbe::filter(h).serveRequest(sv[1]);
  ::close(sv[1]);
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::read(sv[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(sv[0]);
  return reply;
}

// The filter holds a policy that the extension acknowledged.
void Acknowledged(Host& h) {
  ASSERT_FALSE(StatusProbe::filter(h).Publish(base::Context::Background(),
                                              macos::NetworkAccount{"6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B", 501, "alice"},
                                              {}, {}));
  const std::string published = Ask(h, "");
  const size_t at = published.find(R"("fingerprint":")");
  ASSERT_NE(at, std::string::npos) << published;
  Ask(h, published.substr(at + 15, 64));
  ASSERT_FALSE(StatusProbe::filter(h).Verify(true));
}

std::map<std::string, std::string> Local(Host& h) {
  std::map<std::string, std::string> out;
  const strictjson::Value v = h.LocalStatus();
  for (const auto& [key, value] : v.object()) out[key] = value.is_bool() ? (value.as_bool() ? "true" : "false") : value.text();
  return out;
}

TEST(HostStatus, TheVerificationAgeRule) {
  struct Case {
    const char* name;
    std::optional<nanoseconds> age;  // none: never verified
    bool verified;
  } cases[] = {
      {"9 s ago", 9s, true}, {"10 s ago", 10s, true},   {"11 s ago", 11s, false},
      {"never", std::nullopt, false}, {"in the future", -1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto h = rig.New();
    if (c.age) StatusProbe::verifiedAt(*h, rig.clock.Now().Add(-*c.age));
    wire::AgentStatus s = rig.Runtime();
    h->UpdateStatus(s);
    EXPECT_EQ(s.enforcement.status, c.verified ? "verified" : "unverified");
    EXPECT_EQ(s.enforcement.verified_at, c.verified ? std::optional<std::string>("2026-01-05T08:59:59Z") : std::nullopt);
    EXPECT_EQ(s.health, "healthy") << "the runtime decides the health";
    EXPECT_EQ(Local(*h)["enforcement"], c.verified ? "verified" : "unverified");
  }
}

TEST(HostStatus, TheRecoveryMarkerAndAnUnstableSessionAgentUnverify) {
  Rig rig;
  auto h = rig.New();
  StatusProbe::verifiedAt(*h, rig.clock.Now().Add(-1s));
  ASSERT_FALSE(RecordMacPackageVerification(rig.dir.path(), true));
  wire::AgentStatus s = rig.Runtime();
  h->UpdateStatus(s);
  EXPECT_EQ(s.health, "recovery");
  EXPECT_EQ(s.enforcement.status, "unverified");
  EXPECT_FALSE(s.enforcement.verified_at);

  ASSERT_FALSE(RecordMacPackageVerification(rig.dir.path(), false));
  StatusProbe::tampered(*h);
  s = rig.Runtime();
  h->UpdateStatus(s);
  EXPECT_EQ(s.health, "healthy");
  EXPECT_EQ(s.enforcement.status, "unverified");
}

TEST(HostStatus, ApplicationsAreActiveOnlyWhileTheirCheckIsRecentAndPassing) {
  struct Case {
    const char* name;
    std::optional<nanoseconds> age;
    bool failed;
    bool active;
  } cases[] = {
      {"checked 5 s ago", 5s, false, true},
      {"checked 6 s ago", 6s, false, false},
      {"the last check failed", 1s, true, false},
      {"never checked", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto h = rig.New();
    StatusProbe::applications(*h, c.age ? rig.clock.Now().Add(-*c.age) : base::Time(), c.failed);
    wire::AgentStatus s = rig.Runtime();
    h->UpdateStatus(s);
    EXPECT_EQ(s.applications.health, "degraded");
    EXPECT_EQ(s.applications.enforcement, c.active ? "active" : "unavailable");
    EXPECT_EQ(s.applications.code, c.active ? std::nullopt : std::optional<std::string>("unsupported_capability"));
    EXPECT_EQ(s.applications.observed_at, c.active ? std::optional<std::string>(s.observed_at) : std::nullopt);
  }
}

TEST(HostStatus, TheWebsiteStatus) {
  enum Filter { kNone, kVerified, kUnacknowledged };
  struct Case {
    const char* name;
    Filter filter;
    bool webFailed, probeFailed, firefoxFailed, approval;
    std::string health, enforcement, code, local;
  } cases[] = {
      {"no website filter", kNone, false, false, false, false, "degraded", "unavailable", "unsupported_capability",
       "unsupported"},
      {"working", kVerified, false, false, false, false, "healthy", "active", "", "verified_partial"},
      {"working, Firefox unconfirmed", kVerified, false, false, true, false, "degraded", "active", "",
       "verified_partial"},
      {"the last reconciliation failed", kVerified, true, false, false, false, "degraded", "unavailable",
       "native_denial_unverified", "unverified"},
      {"the last probe failed", kVerified, false, true, false, false, "degraded", "unavailable",
       "native_denial_unverified", "unverified"},
      {"not acknowledged", kUnacknowledged, false, false, false, false, "degraded", "unavailable",
       "native_denial_unverified", "unverified"},
      {"approval pending", kUnacknowledged, false, false, false, true, "degraded", "unavailable",
       "system_approval_required", "unverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.filter = c.filter != kNone;
    auto h = rig.New();
    if (c.filter == kVerified) Acknowledged(*h);
    if (c.approval) StatusProbe::approval(*h);
    StatusProbe::websites(*h, c.webFailed, c.probeFailed, c.firefoxFailed);

    wire::AgentStatus s = rig.Runtime();
    s.observed_at = "2026-01-05T09:00:00.5Z";
    h->UpdateStatus(s);
    EXPECT_EQ(s.websites.health, c.health);
    EXPECT_EQ(s.websites.enforcement, c.enforcement);
    EXPECT_EQ(s.websites.code.value_or(""), c.code);
    const bool active = c.enforcement == "active";
    EXPECT_EQ(s.websites.observed_at, active ? std::optional<std::string>(s.observed_at) : std::nullopt);

    // The engine's copy is stamped with the host's own now, in UTC.
    const wire::WebsiteStatus engine = h->WebsiteStatus();
    EXPECT_EQ(engine.code.value_or(""), c.code);
    EXPECT_EQ(engine.observed_at,
              active ? std::optional<std::string>(rig.clock.Now().UTC().Format()) : std::nullopt);

    std::map<std::string, std::string> local = Local(*h);
    EXPECT_EQ(local["websites"], c.local);
    EXPECT_EQ(local.contains("firefox"), c.firefoxFailed);
  }
}

TEST(HostStatus, NativeHealth) {
  enum Change {
    kNothing,
    kAuditFailed,
    kAuditIncomplete,
    kProbeFailed,
    kNoStream,
    kConsoleUnknown,
    kSampleStale,
    kSampleInTheFuture,
    kAgentGone,
    kAgentTampered,
  };
  struct Case {
    const char* name;
    Change change;
    std::string want;
  } cases[] = {
      {"everything in order", kNothing, "healthy"},
      {"the last audit failed", kAuditFailed, "degraded"},
      {"the last audit was incomplete", kAuditIncomplete, "degraded"},
      {"the last filter probe failed", kProbeFailed, "degraded"},
      {"the observer stream ended", kNoStream, "degraded"},
      {"the console state is unknown", kConsoleUnknown, "degraded"},
      {"the last sample is 6 s old", kSampleStale, "degraded"},
      {"the last sample lies ahead", kSampleInTheFuture, "degraded"},
      {"the session agent went away", kAgentGone, "degraded"},
      {"the session agent keeps being stopped", kAgentTampered, "degraded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto h = rig.New();
    EXPECT_EQ(h->NativeHealth(), "degraded") << "no audit has succeeded yet";
    StatusProbe::audit(*h, false, false);
    StatusProbe::observed(*h, rig.pipes.Stream(), rig.clock.Now().Add(-5s));
    std::function<void()> disconnect = h->SessionAgentConnected();
    switch (c.change) {
      case kNothing: break;
      case kAuditFailed: StatusProbe::audit(*h, true, false); break;
      case kAuditIncomplete: StatusProbe::audit(*h, false, true); break;
      case kProbeFailed: StatusProbe::websites(*h, false, true, false); break;
      case kNoStream: StatusProbe::noStream(*h); break;
      case kConsoleUnknown: StatusProbe::unknownConsole(*h); break;
      case kSampleStale: StatusProbe::sampled(*h, rig.clock.Now().Add(-6s)); break;
      case kSampleInTheFuture: StatusProbe::sampled(*h, rig.clock.Now().Add(1s)); break;
      case kAgentGone: disconnect(); break;
      case kAgentTampered: StatusProbe::tampered(*h); break;
    }
    EXPECT_EQ(h->NativeHealth(), c.want);
    h->Close();
  }
}

TEST(HostStatus, TheLocalStatusMap) {
  Rig rig;
  auto h = rig.New();
  const strictjson::Value v = h->LocalStatus();
  std::vector<std::string> keys;
  for (const auto& member : v.object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"enforcement", "observer_known", "remote_session", "applications",
                                            "websites"}));
  std::map<std::string, std::string> local = Local(*h);
  EXPECT_EQ(local["observer_known"], "false");
  EXPECT_EQ(local["remote_session"], "unknown");
  EXPECT_EQ(local["applications"], "quit_best_effort");

  StatusProbe::remote(*h, "screen_sharing");
  StatusProbe::protect(*h);
  StatusProbe::observed(*h, rig.pipes.Stream(), rig.clock.Now());
  local = Local(*h);
  EXPECT_EQ(local["remote_session"], "screen_sharing");
  EXPECT_EQ(local["code"], "protected_account");
  EXPECT_EQ(local["observer_known"], "true");
}

}  // namespace
}  // namespace tavmin::macagent
