// The browser check on real processes: a test program signed under the root's anchor as the
// browser, or as something else, running while its audit token is judged.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "extension/provider/provider.h"
#include "sim/ne/harness.h"
#include "sim/process.h"
#include "sim/subprocess.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/signer.h"

namespace tavmin::extension {
namespace {

namespace ne = sim::ne;

// Must equal the first path the check itself lists, since Run installs the test program there
// under the fake root.
constexpr std::string_view kChromePath = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
constexpr const char* kChromeTeam = "EQHXZ8M8AV";

// Keeps one signed child process at a time under a fake root. A test calls Run first, then Token
// while the child lives, then Check with those bytes, which may be altered or outlive the child.
class ChromeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves root_ and child_ empty; TearDown still runs, and Stop returns at once
    // when there is no child.
    if (::geteuid() != 0) GTEST_SKIP() << "a fake root needs root";
    root_.emplace();
    signer_.InstallAnchor(*root_);
  }
  void TearDown() override { Stop(); }

  // The test program, signed as told, running at the browser's path until its input closes.
  void Run(const std::string& identifier, const std::string& team) {
    // The earlier child has to end before its file is replaced and signed anew.
    Stop();
    root_->Install(TAVMIN_TESTCHILD, kChromePath, 0755);
    signer_.Sign(root_->Path(kChromePath), identifier, team);
    sim::Command c;
    c.path = root_->Path(kChromePath);
    c.args = {"comm", "chrome"};
    c.fds[0] = sim::Descriptor::Pipe();
    c.on_deadline = sim::DeadlineAction::kKill;
    auto p = sim::Subprocess::Start(c);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    child_.emplace(std::move(*p));
    in_ = child_->TakePipe(0);
    out_ = child_->TakePipe(1);
    testing::LineReader reader;
    // The line comes from the program itself, so once it is read the pid runs the signed file and
    // a token can be taken.
    ASSERT_EQ(reader.Next(out_.get(), std::chrono::milliseconds(10000)), "ready");
  }

  void Stop() {
    if (!child_) return;
    // The program runs until its input closes, so the pipe is closed before the wait; the other
    // way round, the wait would be for a child that has no reason to end.
    in_.reset();
    (void)child_->Wait(base::Context::Background());
    child_.reset();
  }

  // Builds the token from the live process. The start time goes in as well, since the check
  // compares it with the token's last word to tell this process from a later one with the same
  // pid.
  std::string Token() {
    const pid_t pid = child_->pid();
    auto stat = sim::ReadStat(pid);
    auto status = sim::ReadStatus(pid);
    EXPECT_TRUE(stat.ok() && status.ok());
    auto token =
        sim::AuditTokenOf(sim::PeerToken{pid, status->euid, status->egid, status->ruid, status->rgid, stat->starttime});
    EXPECT_TRUE(token.ok());
    const auto bytes = token->bytes();
    return std::string(bytes.begin(), bytes.end());
  }

  static int Check(const std::string& token) {
    return tavmin_network_chrome(reinterpret_cast<const uint8_t*>(token.data()), token.size());
  }

  std::optional<testing::FakeRoot> root_;
  testing::Signer signer_;
  std::optional<sim::Subprocess> child_;
  base::UniqueFd in_, out_;
};

TEST_F(ChromeCheckTest, OnlyTheBrowsersSignedCodePasses) {
  struct Case {
    const char* identifier;
    const char* team;
    int want;
  };
  // Identifier and team must both match in full: a longer identifier with the right team fails, as
  // does the right identifier with another team. The helper's identifier passes at the
  // application's path.
  const Case cases[] = {
      {"com.google.Chrome", kChromeTeam, 1},
      {"com.google.Chrome.helper", kChromeTeam, 1},
      {"com.google.Chrome.canary", kChromeTeam, 0},
      {"com.google.Chrome", "ZZ9ZZ9ZZ9Z", 0},
      {"com.google.Chrome", "", 0},  // ad hoc
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identifier) + " " + c.team);
    Run(c.identifier, c.team);
    EXPECT_EQ(Check(Token()), c.want);
  }
}

TEST_F(ChromeCheckTest, ATokenNamesOneRunningProcess) {
  Run("com.google.Chrome", kChromeTeam);
  const std::string token = Token();
  ASSERT_EQ(Check(token), 1);
  EXPECT_EQ(tavmin_network_chrome(nullptr, 32), 0);
  EXPECT_EQ(Check(token.substr(0, 31)), 0);
  EXPECT_EQ(Check(token + '\0'), 0) << "33 bytes, the first 32 of them good";
  std::string later = token;
  uint32_t pidversion = 0;
  // The token is eight 4-byte words and the start time is word 7, so it begins at byte 28.
  std::memcpy(&pidversion, later.data() + 28, 4);
  ++pidversion;
  std::memcpy(later.data() + 28, &pidversion, 4);
  EXPECT_EQ(Check(later), 0) << "another process under the same pid";
  Stop();
  EXPECT_EQ(Check(token), 0) << "ended";
}

TEST_F(ChromeCheckTest, DNSOfTheRunningBrowserIsRead) {
  testing::FakeClock clock;
  ne::FilterHarness::Options options;
  options.environment = ne::Environment{ne::Clocks(clock), ne::Bundle()};
  options.fault = [](const std::string& f) { ADD_FAILURE() << f; };
  TavminNetworkFilter::Options filter_options;
  filter_options.peer = [](int, std::string_view, bool) { return 0; };
  int checks = 0;
  // Wraps the real check to count its calls, so the test can tell a flow that was allowed without
  // asking from one that was asked about and refused.
  filter_options.chrome = [&checks](const uint8_t* bytes, size_t count) {
    ++checks;
    return tavmin_network_chrome(bytes, count);
  };
  ne::FilterHarness harness(
      [&](const ne::Environment& env) { return std::make_shared<TavminNetworkFilter>(env, filter_options); },
      std::move(options));
  ASSERT_EQ(harness.start(), std::nullopt);
  auto& filter = static_cast<TavminNetworkFilter&>(harness.provider());
  // An empty job run synchronously on the worker returns after the work queued before it, so what
  // start queued is done before the policy is set.
  filter.worker().sync([] {});

  Run("com.google.Chrome", kChromeTeam);
  const std::string chrome = Token();
  uint32_t owner = 0;
  std::memcpy(&owner, chrome.data() + 12, 4);
  auto policy = std::make_shared<FilterPolicy>();
  policy->version = 2;
  // The browser runs as this test's own user: the policy is that account's (its check is the poll's).
  policy->account = {owner, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "root"};
  policy->domains = {"blocked.example"};
  policy->fingerprint = std::string(64, 'a');
  filter.withLocked([&](FilterState& s, FlowCache&, bool) { s.receive(policy, true, clock.Monotonic()); });

  uint64_t n = 0;
  auto flow = [&](int protocol, const std::string& app, const std::string& process) {
    auto f = std::make_shared<ne::SocketFlow>();
    ++n;
    // The counter fills the first bytes of the identifier, so each flow made here is a new one to
    // the filter.
    std::memcpy(f->identifier.data(), &n, sizeof n);
    f->socketProtocol = protocol;
    f->remoteFlowEndpoint =
        ne::Endpoint{ne::Endpoint::Kind::kHostPort, {ne::Host::Kind::kIPv4, "\xc0\x00\x02\x35"}, 53};
    f->sourceAppAuditToken = app;
    f->sourceProcessAuditToken = process;
    return f;
  };
  // Protocol 17 is UDP. The verdict asks for outbound data only, up to 16384 bytes.
  EXPECT_EQ(harness.offer(flow(17, chrome, chrome)), ne::NewFlowVerdict::filterData(false, 0, true, 16384));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(harness.offer(flow(6, chrome, chrome)), ne::NewFlowVerdict::allow()) << "DNS over TCP";
  EXPECT_EQ(checks, 1) << "asked only of UDP";

  // The team stays the same and only the identifier differs, so the signature's identifier alone
  // turns the answer. The new process has its own token and is asked about afresh, which brings
  // the count to 2.
  Run("com.quorvane.other", kChromeTeam);
  const std::string other = Token();
  EXPECT_EQ(harness.offer(flow(17, other, other)), ne::NewFlowVerdict::allow()) << "another program";
  EXPECT_EQ(checks, 2);
  harness.stop();
}

}  // namespace
}  // namespace tavmin::extension
