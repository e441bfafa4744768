/*
 * Runs a Host against faked account, filter and Firefox dependencies and checks how its failure
 * flags follow the background workers. WebRig supplies the dependencies and collects the log, Ask
 * plays the extension over a socket pair, and WebsiteProbe reads the flags under the host's own
 * lock. Worker results arrive on other threads, so the tests await them with Eventually in real
 * time, while the host's periods run on the fake clock. The host calls back into the rig, so the
 * rig has to be declared first and outlive it.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "macagent/host.h"
#include "macagent/quiet_host_test.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {

// The host's website and Firefox state, for these tests.
struct WebsiteProbe {
  // Age zero rules out a cached fact, so a changed directory answer is seen at once. The result is
  // an error: false in a condition means the account was selected.
  static base::Error selectAccount(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.selectAccount(base::Context::Background(), base::nanoseconds{0});
  }
  static bool webFailed(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.webFailed_;
  }
  static bool firefoxFailed(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.firefoxFailed_;
  }
  static bool firefoxRestoreFailed(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.firefoxRestoreFailed_;
  }
  static macos::NetworkFilter& filter(Host& h) { return *h.web_; }
};

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAlice =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B","uid":501,"record_name":"alice"})";
// Same record name as kAlice but another generated_uid and uid, so the login stays while the
// identity behind it changes.
constexpr std::string_view kAliceAgain =
    R"({"generated_uid":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","uid":502,"record_name":"alice"})";

// Polls done on the calling thread about every millisecond for up to 60 s of real time, which
// advancing the fake clock does not shorten. done runs at least once and must take any lock it
// needs itself.
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

core::IdentityFact Fact(std::string_view native) {
  core::IdentityFact f;
  f.native.text = std::string(native);
  f.protection = std::string(core::kProtectionStandard);
  f.available = true;
  return f;
}

// A host with a trusted website filter (a server without a socket) on a fake clock; the filter is
// already switched on, so publishing needs only the extension's acknowledgement.
struct WebRig {
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::MemoryRepository repo{Enrolled()};
  std::shared_ptr<testing::FakePlatform> fallback = std::make_shared<testing::FakePlatform>();
  std::mutex mu;
  std::condition_variable cv;
  std::string log;
  std::function<macos::FirefoxOutcome(const base::Context&)> firefox = [](const base::Context&) {
    return macos::FirefoxOutcome{};
  };
  std::atomic<int> firefoxCalls{0};

  WebRig() { fallback->SetIdentity("alice", Fact(kAlice)); }

  // The stored identity has the same text as the fact the rig first registers, so selecting alice
  // succeeds until a test swaps in kAliceAgain, which yields macos_identity_changed.
  static core::Capsule Enrolled() {
    core::Capsule c;
    c.enrollment.enrollment_id = "enr-7";
    c.selected_login = "alice";
    c.selected_identity.text = std::string(kAlice);
    return c;
  }

  HostDeps Deps() {
    HostDeps d = QuietHostDeps(clock);
    d.networkFilterAvailable = [] { return true; };
    // The filter gets the host's own configure and changed callbacks, so publishing runs through
    // the host. With listen off, Ask hands connections to the server directly.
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
    d.firefoxPolicy = [this](const base::Context& ctx, const std::string&, const std::optional<macos::Account>& account,
                             const logfmt::Logger&) {
      EXPECT_TRUE(account.has_value());
      ++firefoxCalls;
      return firefox(ctx);
    };
    return d;
  }

  std::unique_ptr<Host> New() {
    logfmt::Logger logger(logfmt::Handler(
                              [this](std::string_view line) {
                                std::lock_guard lock(mu);
                                log += line;
                                return base::Error();
                              },
                              logfmt::Level::kDebug),
                          clock);
    auto h = Host::New(base::Context::Background(), repo, fallback, dir.path(), logger, Deps());
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? std::move(*h) : nullptr;
  }
  int Logged(std::string_view event) {
    std::lock_guard lock(mu);
    int n = 0;
    // The quotes make the match cover the whole name: an event that merely begins with the same
    // text is not counted.
    const std::string needle = "\"" + std::string(event) + "\"";
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
};

// The extension's request carrying line, answered by the host's server.
std::string Ask(Host& h, const std::string& line) {
  // Both ends are used on this one thread, so request and reply each have to fit in the socket's
  // buffer: nothing reads the reply until serveRequest has returned.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string request = line + "\n";
  EXPECT_EQ(::write(sv[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::shutdown(sv[0], SHUT_WR);
  WebsiteProbe::filter(h).serveRequest(sv[1]);
  ::close(sv[1]);
  std::string reply;
  char buf[512];
  // Stops at end of file, which comes only because the server's end was closed above; with it open
  // this read would wait forever.
  for (ssize_t n; (n = ::read(sv[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(sv[0]);
  return reply;
}

TEST(HostWebsites, TheTicksRulesArePublishedForTheSelectedAccount) {
  WebRig rig;
  auto h = rig.New();
  ASSERT_NE(h, nullptr);
  wire::DesiredState policy;
  policy.website_blocks = {"example.com"};
  policy.website_categories = {"gambling"};
  h->ReconcileWebsites(base::Context::Background(), policy);
  std::string published;
  ASSERT_TRUE(Eventually([&] {
    // An empty line acknowledges nothing and just fetches what is published; the reply stays empty
    // until the worker has published.
    published = Ask(*h, "");
    return !published.empty();
  }));
  EXPECT_NE(published.find(R"("record_name":"alice")"), std::string::npos) << published;
  EXPECT_NE(published.find(R"("domains":["example.com"])"), std::string::npos) << published;
  EXPECT_TRUE(WebsiteProbe::webFailed(*h)) << "not acknowledged yet";

  // The extension acknowledges; the next tick's reconciliation verifies it.
  const size_t at = published.find(R"("fingerprint":")");
  ASSERT_NE(at, std::string::npos);
  // The text searched for is 15 characters long, so at + 15 is the first character of the value,
  // of which 64 are taken.
  const std::string fingerprint = published.substr(at + 15, 64);
  EXPECT_EQ(Ask(*h, fingerprint), published);
  h->ReconcileWebsites(base::Context::Background(), policy);
  EXPECT_TRUE(Eventually([&] { return !WebsiteProbe::webFailed(*h); }));

  // Another identity under the managed login: the rules are no longer published to anyone.
  rig.fallback->SetIdentity("alice", Fact(kAliceAgain));
  policy.website_blocks = {"other.example"};
  h->ReconcileWebsites(base::Context::Background(), policy);
  EXPECT_TRUE(Eventually([&] { return WebsiteProbe::webFailed(*h); }));
  // Asked only after the flag has gone from false to true, so the missing domain means the worker
  // withheld it, not that it had yet to run.
  EXPECT_EQ(Ask(*h, "").find("other.example"), std::string::npos);
  h->Close();
}

TEST(HostFirefox, ALateResultAfterTheIdentityChangedSetsNothing) {
  WebRig rig;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false, open = false;
  rig.firefox = [&](const base::Context&) {
    std::unique_lock lock(gate_mu);
    entered = true;
    gate_cv.notify_all();
    // Waiting releases gate_mu, so the test can see entered and later set open. open then stays
    // true, so another pass through this callback would not block.
    gate_cv.wait(lock, [&] { return open; });
    return macos::FirefoxOutcome{.restore = base::New("restore failed"), .apply = base::New("apply failed")};
  };
  auto h = rig.New();
  ASSERT_NE(h, nullptr);

  // The first selection marks Firefox unconfirmed and wakes the worker, whose pass is held.
  ASSERT_FALSE(WebsiteProbe::selectAccount(*h));
  EXPECT_TRUE(WebsiteProbe::firefoxFailed(*h));
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 60s, [&] { return entered; }));
  }
  // Meanwhile the login resolves to another identity: the selection is lost.
  rig.fallback->SetIdentity("alice", Fact(kAliceAgain));
  // This needs mu_ while the pass is still held, so it would hang if the worker kept mu_ during
  // the Firefox call. Losing the selection also clears the apply failure flag.
  EXPECT_EQ(WebsiteProbe::selectAccount(*h).Message(), "macos_identity_changed");
  EXPECT_FALSE(WebsiteProbe::firefoxFailed(*h));
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // The pass ends with its restore warning; its apply failure speaks of a lost selection.
  ASSERT_TRUE(Eventually([&] { return rig.Logged("macos.firefox_restore_incomplete") == 1; }));
  EXPECT_FALSE(WebsiteProbe::firefoxFailed(*h));
  EXPECT_TRUE(WebsiteProbe::firefoxRestoreFailed(*h));
  {
    std::lock_guard lock(rig.mu);
    EXPECT_NE(rig.log.find("Tavmin couldn\u2019t restore all Firefox settings for a previous account"),
              std::string::npos);
  }

  // The account comes back: a pass that fails to restore again is no news, one that applies
  // confirms the preferences, and a later apply failure shows again.
  rig.firefox = [](const base::Context&) { return macos::FirefoxOutcome{.restore = base::New("restore failed"), .apply = {}}; };
  rig.fallback->SetIdentity("alice", Fact(kAlice));
  ASSERT_FALSE(WebsiteProbe::selectAccount(*h));
  EXPECT_TRUE(Eventually([&] { return !WebsiteProbe::firefoxFailed(*h); }));
  EXPECT_EQ(rig.Logged("macos.firefox_restore_incomplete"), 1);

  rig.firefox = [](const base::Context&) { return macos::FirefoxOutcome{.restore = {}, .apply = base::New("apply failed")}; };
  // Read before the clock moves, so the later comparison shows that a new pass ran.
  const int before = rig.firefoxCalls;
  rig.clock.Advance(30s);  // the worker's period
  EXPECT_TRUE(Eventually([&] { return WebsiteProbe::firefoxFailed(*h); }));
  EXPECT_GT(rig.firefoxCalls, before);
  // The new pass returned no restore error, which clears the flag left by the earlier ones.
  EXPECT_FALSE(WebsiteProbe::firefoxRestoreFailed(*h));
  h->Close();
}

}  // namespace
}  // namespace tavmin::macagent
