// The website side against the real policy server on its socket and the content-filter stand-in
// under a fake root: the helper's network roles run from the installed application, called by the
// test driver installed as the daemon, and the extension is the test driver signed as the
// extension.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>

#include "core/engine/holds.h"
#include "macagent/websites.h"
#include "macos/network_removal.h"
#include "macos/session_channel.h"
#include "macos/trust.h"
#include "sim/codesign.h"
#include "sim/netext.h"
#include "sim/subprocess.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/memory_repository.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;

const macos::Account kRobin{"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3", 501, "robin"};

class WebsitesEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the policy socket and the helper roles need root";
    signer_.InstallAnchor(root_);
    // The driver plays the extension from the extension's place in the application, the only image
    // the policy socket serves; a bundle beside it gives it what the product places with it.
    const std::string built = scratch_.Join("TavminNetworkFilter");
    std::filesystem::create_directories(scratch_.Join("Resources"));
    std::filesystem::copy_file(TAVMIN_TESTDRIVER, built);
    testing::WriteFileOrDie(scratch_.Join("Info.plist"), "<plist version=\"1.0\"><dict></dict></plist>\n");
    testing::WriteFileOrDie(scratch_.Join("Resources/website-lists.bin"), "");
    testing::ProductSigning signing;
    signing.extension_executable = built;
    testing::InstallProduct(root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_APP, signing);
    root_.InstallTools();
    daemon_ = root_.Path(macos::kInstalledDaemon);
    extension_ = root_.Path(sim::kNetworkExtensionExecutable);
    ASSERT_FALSE(sim::netext::WriteExtensions({{std::string(macos::kNetworkExtensionIdentifier),
                                                std::string(macos::kTeamIdentifier), "1.0", "activated enabled"}}));
    std::tie(background_, stop_) = base::WithCancel(base::Context::Background());

    WebsiteSystem system{
        .extensionActive = macos::NetworkExtensionActive,
        .filterEnabled = [this](const base::Context&) -> base::Result<bool> { return Daemon("network-status") == "2"; },
        .saveFilter =
            [this](const base::Context&) {
              ++saves_;
              const std::string said = Daemon("network-save");
              return said == "ok" ? base::Error() : base::New(said);
            },
        .removing = macos::NetworkRemovalInProgress,
        .saveRunning = macos::NetworkSaveRunning,
        .removeOrphan = nullptr,
        .reactivateWebsites = nullptr,
    };
    WebsiteHost host{
        .setFailed = [this](bool failed) { failed_ = failed; },
        .select = [](const base::Context&, bool) -> base::Result<macos::Account> { return kRobin; },
        .selected = [](const base::Context&) -> base::Result<macos::Account> { return kRobin; },
    };
    websites_ = std::make_unique<Websites>(Websites::Options{.host = std::move(host),
                                                             .system = std::move(system),
                                                             .repo = &repo_,
                                                             .clock = &clock_,
                                                             .logger = Quiet(),
                                                             .background = background_,
                                                             .access = nullptr});
    Websites* w = websites_.get();
    auto own = sim::codesign::StaticCodeForPath(daemon_);
    ASSERT_TRUE(own.ok());
    auto f = macos::openNetworkFilter(macos::NetworkFilter::Options{
        .configure = [w](const base::Context& ctx, bool enable) { return w->Configure(ctx, enable); },
        .changed = [] {},
        .logger = Quiet(),
        .clock = &clock_,
        .flush = [](const base::Context&) { return base::Error(); },
        .own_code = *own,
        .listen = true});
    ASSERT_TRUE(f.ok()) << f.error().Message();
    filter_ = *f;
    websites_->Attach(filter_);
  }
  void TearDown() override {
    stop_();
    if (websites_) {
      EXPECT_TRUE(websites_->AwaitSaves(1h));
    }
    websites_.reset();
    if (filter_) filter_->Close();
  }

  static logfmt::Logger Quiet() {
    return logfmt::Logger(logfmt::Handler([](std::string_view) { return base::Error(); }, logfmt::Level::kWarn));
  }

  // What the test driver, as the installed daemon, prints for one command.
  std::string Daemon(const std::string& command) {
    sim::Command c;
    c.path = daemon_;
    c.args = {command};
    c.fds[2] = sim::Descriptor::Pipe();
    auto out = sim::Run({}, c);
    if (!out.ok()) return out.error().Message();
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The extension's request carrying line, answered over the policy socket.
  std::string Extension(const std::string& line) {
    sim::Command c;
    c.path = extension_;
    c.args = {"connect", root_.Path(macos::kSessionDirectory) + "/network.sock", line};
    c.fds[2] = sim::Descriptor::Null();
    auto out = sim::Run({}, c);
    return out.ok() ? out->out : out.error().Message();
  }

  testing::FakeRoot root_;
  testing::Signer signer_;
  testing::TempDir scratch_;
  testing::FakeClock clock_;
  testing::MemoryRepository repo_;
  std::string daemon_, extension_;
  base::Context background_;
  base::CancelFunc stop_;
  std::atomic<int> saves_{0};
  std::atomic<bool> failed_{false};
  std::shared_ptr<macos::NetworkFilter> filter_;
  std::unique_ptr<Websites> websites_;
};

TEST_F(WebsitesEndToEndTest, TheFilterIsSavedOnceThenFoundOnAndTheExtensionAcknowledges) {
  const WebsitePlan plan{{"example.com", "*.ads.example"}, {"gambling"}};
  ASSERT_FALSE(sim::netext::ReadFilter().value_or({}).enabled) << "nothing saved yet";

  // The filter is not on: the helper's network-enable role saves it in the background while the
  // approval hold is open.
  EXPECT_EQ(websites_->Reconcile({}, plan).Message(), "system_approval_required");
  EXPECT_TRUE(core::HoldSince(repo_.Snapshot(), kApprovalHoldCode, kApprovalHoldSource));
  ASSERT_TRUE(websites_->AwaitSaves(1h));
  EXPECT_EQ(saves_, 1);
  EXPECT_TRUE(sim::netext::ReadFilter().value_or({}).enabled);
  EXPECT_TRUE(failed_);

  // The server asks again 10 s later and finds the filter on; the extension took the policy.
  clock_.Advance(10s);
  macos::networkPolicy p{{kRobin.generated_uid, kRobin.uid, kRobin.record_name}, plan.domains, plan.categories, ""};
  const std::string fingerprint = macos::policyFingerprint(p).value_or("");
  p.fingerprint = fingerprint;
  EXPECT_EQ(Extension(fingerprint), *macos::encodePolicy(p) + "\n");
  EXPECT_TRUE(websites_->Reconcile({}, plan).ok());
  EXPECT_FALSE(failed_);
  EXPECT_FALSE(core::HoldSince(repo_.Snapshot(), kApprovalHoldCode, kApprovalHoldSource));
  EXPECT_FALSE(websites_->ApprovalPending());
  EXPECT_TRUE(filter_->Verify(true).ok());
  EXPECT_EQ(saves_, 1) << "the role ran once";
}

}  // namespace
}  // namespace tavmin::macagent
