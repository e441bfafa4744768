// The signed extension as the system runs it, beside a signed stand-in daemon serving the policy
// socket through the daemon's own server: the real peer checks at both ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "extension/provider/provider.h"
#include "sim/ne/harness.h"
#include "sim/process.h"
#include "testing/wire_builder.h"

#include "sim/codesign.h"
#include "sim/netext.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/local_directory.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::extension {
namespace {

namespace ne = sim::ne;
using std::chrono::milliseconds;

constexpr const char* kGuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

class PolicyLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the system runs the extension as root";
    uid_ = testing::TestAccount("tvmtest1");
    if (!uid_) GTEST_SKIP() << "no test account tvmtest1";
    root_.emplace();
    signer_.InstallAnchor(*root_);
    testing::ProductSigning signing;
    signing.extension_executable = TAVMIN_NETWORK_FILTER;
    signing.extension_entitlements = testing::ReadFileOrDie(TAVMIN_NETWORK_ENTITLEMENTS);
    testing::InstallProduct(*root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_TESTDRIVER, signing);
    testing::AddUser("tvmtest1", std::to_string(*uid_), kGuid);
    line_ = R"({"uid":)" + std::to_string(*uid_) + R"(,"generated_uid":")" + kGuid +
            R"(","record_name":"tvmtest1","domains":["blocked.example"],"categories":["adult"]})" + "\n";
  }

  void TearDown() override {
    StopServer();
    if (extension_) {
      (void)extension_->Signal(SIGTERM);
      (void)extension_->Wait(base::Context::Background());
    }
  }

  // The daemon's path holds a driver copy signed as the daemon by team, with flags and entitlements.
  void SignDaemon(const std::string& team, uint32_t flags, std::optional<std::string> entitlements) {
    root_->Install(TAVMIN_TESTDRIVER, sim::kInstalledDaemon, 0755);
    signer_.Sign(root_->Path(sim::kInstalledDaemon), "com.quorvane.tavmind", team, flags, std::move(entitlements));
  }

  void StartServer() {
    sim::Command c;
    c.path = root_->Path(sim::kInstalledDaemon);
    c.args = {"serve-network"};
    c.fds[0] = sim::Descriptor::Pipe();
    c.fds[2] = sim::Descriptor::Parent(2);
    c.on_deadline = sim::DeadlineAction::kNever;
    auto p = sim::Subprocess::Start(c);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    server_.emplace(std::move(*p));
    in_ = server_->TakePipe(0);
    out_ = server_->TakePipe(1);
    reader_ = testing::LineReader();
    ASSERT_EQ(reader_.Next(out_.get(), milliseconds(10000)), "listening");
  }

  void StopServer() {
    if (!server_) return;
    in_.reset();  // the driver ends with its input
    (void)server_->Wait(base::Context::Background());
    server_.reset();
  }

  void Publish() {
    ASSERT_EQ(::write(in_.get(), line_.data(), line_.size()), static_cast<ssize_t>(line_.size()));
    ASSERT_EQ(reader_.Next(out_.get(), milliseconds(10000)), "published");
  }

  void StartExtension() {
    sim::Command c;
    c.path = root_->Path(sim::kNetworkExtensionExecutable);
    c.fds[1] = sim::Descriptor::Null();
    c.fds[2] = sim::Descriptor::Parent(2);
    c.on_deadline = sim::DeadlineAction::kNever;
    auto p = sim::Subprocess::Start(c);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    extension_.emplace(std::move(*p));
    ASSERT_FALSE(sim::netext::WriteFilter(sim::netext::FilterConfiguration{
        sim::netext::FilterProvider{true, false, "com.quorvane.tavmin.macos.dnsproxy", "Tavmin"}, true}));
  }

  std::optional<uid_t> uid_;
  std::optional<testing::FakeRoot> root_;
  testing::Signer signer_;
  std::string line_;
  std::optional<sim::Subprocess> server_, extension_;
  base::UniqueFd in_, out_;
  testing::LineReader reader_;
};

TEST_F(PolicyLinkTest, OnlyTheDaemonsCodeIsPolledAndAcknowledged) {
  struct Case {
    const char* name;
    std::string team;
    uint32_t flags;
    std::optional<std::string> entitlements;
  };
  const Case refused[] = {
      {"another team", "ZZ9ZZ9ZZ9Z", sim::codesign::kFlagRuntime, std::nullopt},
      {"without the hardened runtime", "QJ4RT7WK2M", 0, std::nullopt},
      {"open to a debugger", "QJ4RT7WK2M", sim::codesign::kFlagRuntime, R"({"com.apple.security.get-task-allow":true})"},
  };
  StartExtension();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    SignDaemon(c.team, c.flags, c.entitlements);
    StartServer();
    Publish();
    // Three polls' worth: the policy is never acknowledged.
    EXPECT_EQ(reader_.Next(out_.get(), milliseconds(3500)), "");
    StopServer();
  }

  SignDaemon("QJ4RT7WK2M", sim::codesign::kFlagRuntime, std::nullopt);
  StartServer();
  const auto published = std::chrono::steady_clock::now();
  Publish();
  // Delivered on the next poll (within a second), acknowledged on the one after.
  EXPECT_EQ(reader_.Next(out_.get(), milliseconds(10000)), "verified");
  const auto took = std::chrono::steady_clock::now() - published;
  EXPECT_LT(took, std::chrono::seconds(5)) << "two polls a second apart";
}

// The extension's flows end to end: a copy of this program at the extension's path, signed as the
// extension, hosts the provider and a harness as root (FilterHost below); the daemon's policy
// server publishes for tvmtest1, whose flows the copy offers on request.
TEST_F(PolicyLinkTest, ABlockedDomainIsCutWithinAPollAndLetGoWhenWithdrawn) {
  const std::string exe = root_->Path(sim::kNetworkExtensionExecutable);
  root_->Install("/proc/self/exe", sim::kNetworkExtensionExecutable, 0755);
  signer_.Sign(exe, "com.quorvane.tavmin.macos.dnsproxy", "QJ4RT7WK2M", sim::codesign::kFlagRuntime,
               testing::ReadFileOrDie(TAVMIN_NETWORK_ENTITLEMENTS));
  signer_.Sign(root_->Path(sim::kInstalledHelper), "com.quorvane.tavmin.macos", "QJ4RT7WK2M");
  StartServer();

  sim::Command c;
  c.path = exe;
  c.args = {"--gtest_filter=FilterHost.Serve"};
  c.env.push_back("TVM_FILTER_HOST=" + std::to_string(*uid_));
  c.fds[0] = sim::Descriptor::Pipe();
  c.fds[2] = sim::Descriptor::Parent(2);
  c.on_deadline = sim::DeadlineAction::kKill;
  auto p = sim::Subprocess::Start(c);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  sim::Subprocess host = std::move(*p);
  base::UniqueFd to_host = host.TakePipe(0), from_host = host.TakePipe(1);
  testing::LineReader replies;
  // The host's answers are the lines that start with "host "; the rest is the test runner's.
  auto answer = [&] {
    for (;;) {
      const std::string line = replies.Next(from_host.get(), milliseconds(10000));
      if (line.empty() || line.rfind("host ", 0) == 0) return line;
    }
  };
  ASSERT_EQ(answer(), "host started");
  auto probe = [&] {
    const std::string ask = "probe blocked.example\n";
    EXPECT_EQ(::write(to_host.get(), ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    return answer();
  };
  EXPECT_EQ(probe(), "host allow") << "nothing published yet";

  line_ = R"({"uid":)" + std::to_string(*uid_) + R"(,"generated_uid":")" + kGuid +
          R"(","record_name":"tvmtest1","domains":["blocked.example"],"categories":[]})" + "\n";
  // Each side checks the other's signature at every poll: the poll is a second apart, and the
  // signed copy of this program takes its share of that under load.
  auto until = [&](const std::string& want) {
    const auto published = std::chrono::steady_clock::now();
    std::string got;
    while (std::chrono::steady_clock::now() - published < std::chrono::seconds(10)) {
      got = probe();
      if (got == want || got.empty()) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(got, want);
    return std::chrono::steady_clock::now() - published;
  };
  Publish();
  EXPECT_LT(until("host drop"), std::chrono::milliseconds(2500)) << "within a poll";
  line_ = R"({"uid":)" + std::to_string(*uid_) + R"(,"generated_uid":")" + kGuid +
          R"(","record_name":"tvmtest1","domains":[],"categories":[]})" + "\n";
  Publish();
  EXPECT_LT(until("host passPeek(517, 65536)"), std::chrono::milliseconds(2500));

  to_host.reset();
  auto done = host.Wait(base::Context::Background());
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->status.Success());
}

// The extension's side of the test above, run only in its signed copy: the provider as the system
// builds it from its bundle, in a harness on the machine's clocks. "probe NAME" offers a new TCP
// flow of the account to an address on port 443 and sends the browser's ClientHello for NAME;
// the answer is the last verdict the flow got.
TEST(FilterHost, Serve) {
  const char* account = std::getenv("TVM_FILTER_HOST");
  if (account == nullptr) GTEST_SKIP() << "run by the end-to-end test in the extension's signed copy";
  const uint32_t uid = static_cast<uint32_t>(std::strtoul(account, nullptr, 10));
  ne::FilterHarness::Options options;
  options.environment = ne::Environment{ne::Clocks(), ne::MainBundle()};
  options.fault = [](const std::string& f) { std::printf("host fault %s\n", f.c_str()); };
  ne::FilterHarness harness([](const ne::Environment& env) { return std::make_shared<TavminNetworkFilter>(env); },
                            std::move(options));
  ASSERT_EQ(harness.start(), std::nullopt);
  std::printf("host started\n");
  std::fflush(stdout);
  uint64_t n = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("probe ", 0) != 0) continue;
    auto flow = std::make_shared<ne::SocketFlow>();
    ++n;
    std::memcpy(flow->identifier.data(), &n, sizeof n);
    flow->remoteFlowEndpoint =
        ne::Endpoint{ne::Endpoint::Kind::kHostPort, {ne::Host::Kind::kIPv4, "\xc0\x00\x02\x07"}, 443};
    sim::AuditToken token;
    token.val = {uid, uid, 20, uid, 20, 4242, 1, 1};
    const auto bytes = token.bytes();
    flow->sourceAppAuditToken = flow->sourceProcessAuditToken = std::string(bytes.begin(), bytes.end());
    const ne::NewFlowVerdict verdict = harness.offer(flow);
    std::string answer = verdict.text();
    if (verdict.kind() == ne::NewFlowVerdict::Kind::kFilterData) {
      const auto hello = testing::wire::records(testing::wire::ClientHello::typical(line.substr(6)).handshake());
      harness.send(flow, ne::FlowDirection::kOutbound, std::string(hello.begin(), hello.end()));
      for (const auto& r : harness.records()) {
        if (r.flow == flow->identifier && r.data) answer = r.data->text();
      }
    }
    std::printf("host %s\n", answer.c_str());
    std::fflush(stdout);
  }
  harness.stop();
  EXPECT_TRUE(harness.faults().empty());
}

}  // namespace
}  // namespace tavmin::extension
