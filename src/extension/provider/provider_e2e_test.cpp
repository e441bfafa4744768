// The signed extension as the system runs it, beside a signed stand-in daemon serving the policy
// socket through the daemon's own server: the real peer checks at both ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavmin::extension
