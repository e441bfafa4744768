// The debug words as the built program runs them in a fake root with the signed product installed:
// the state lock, account inspection by the helper's role, certification through the real
// account-access role, and one sync and one rotation against the loopback controller.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/repository.h"
#include "sim/console.h"
#include "sim/root.h"
#include "testing/controller/served.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/run_cli.h"
#include "testing/signer.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using Args = std::vector<std::string>;
using std::chrono::hours;

constexpr std::string_view kInstalledState = "/Library/Application Support/Quorvane/Tavmin";
constexpr char kTestGUID[] = "3C1D2E4F-5A6B-4C7D-8E9F-0A1B2C3D4E51";

class DebugBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a fake root needs root";
    root_ = std::make_unique<testing::FakeRoot>();
    root_->InstallTools();
    testing::Signer signer;
    signer.InstallAnchor(*root_);
    testing::InstallProduct(*root_, signer, testing::TavmindBinary(), TAVMIN_APP);
    state_ = root_->Path(kInstalledState);
    std::filesystem::create_directories(state_);
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  }

  testing::CliRun Run(Args args, std::optional<uid_t> uid = std::nullopt) {
    testing::CliOptions o;
    o.env = {"PATH=/usr/bin:/bin"};
    o.exe = std::string(sim::kInstalledDaemon);
    o.uid = uid;
    args.insert(args.begin(), "tavmin");
    return testing::RunCli(*root_, args, o);
  }

  // An enrolled record that manages tvmtest1.
  static core::Capsule Managed() {
    testing::AddUser("tvmtest1", "4501", kTestGUID);
    core::Capsule record = testing::EnrolledCapsule();
    record.selected_login = "tvmtest1";
    record.selected_identity.text =
        std::string(R"({"platform":"macos","generated_uid":")") + kTestGUID + R"(","uid":4501,"record_name":"tvmtest1"})";
    return record;
  }

  // An enrolled record in a fresh state directory of its own.
  std::string Enrolled(const core::Capsule& record) {
    const std::string dir = root_->Path("/private/var/db/debug-state");
    const base::Error err = agent::InitializeCore(dir, record);
    EXPECT_FALSE(err) << err.Message();
    return dir;
  }

  core::Capsule Stored(const std::string& dir) {
    auto opened = agent::OpenCore(dir);
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return {};
    core::Capsule record = (*opened)->Snapshot();
    (*opened)->Close();
    return record;
  }

  std::unique_ptr<testing::FakeRoot> root_;
  std::string state_;
};

TEST_F(DebugBinary, SyncWhileAnotherProcessHoldsTheStateFails) {
  core::Capsule record = testing::EnrolledCapsule();
  record.origin = "https://127.0.0.1:1";
  const std::string dir = Enrolled(record);
  auto held = agent::OpenCore(dir);
  ASSERT_TRUE(held.ok());
  const testing::CliRun r = Run({"debug", "sync", "--state", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: A 1.0 capsule is required. (state_unavailable)\n");
  (*held)->Close();
}

TEST_F(DebugBinary, InspectShowsTheAccountAsTheHelperSeesIt) {
  const std::optional<uid_t> user = testing::TestAccount("tvmtest1");
  if (!user) GTEST_SKIP() << "no test account tvmtest1";
  testing::AddUser("tvmtest1", "4501", kTestGUID);

  testing::CliRun r = Run({"debug", "inspect", "--user", "tvmtest1"}, user);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Account tvmtest1: uid 4501, administrator no, system account no\n");

  r = Run({"debug", "inspect", "--bogus"}, user);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: tavmin debug inspect --user NAME (invalid_arguments)\n");

  r = Run({"debug", "inspect", "--user", "tvmtest1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Run read-only inspection without sudo. (macos_privileged_helper_unavailable)\n");
}

TEST_F(DebugBinary, CertificationInstallsReadsAndRemovesTheTestDenial) {
  testing::AddUser("tvmtest1", "4501", kTestGUID);
  // Nobody is signed in at the console.
  testing::WriteFileOrDie(sim::Path(sim::console::kConsoleDir) + "/IOConsoleUsers.json", "[]");

  testing::CliRun r = Run({"debug", "certify-access", "--user", "tvmtest1", "--step", "install",
                           "--release-seconds", "60"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Sign-in allowed: no; Tavmin rules: 1; account session: no\n");
  r = Run({"debug", "certify-access", "--user", "tvmtest1", "--step", "status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Sign-in allowed: no; Tavmin rules: 1; account session: no\n");
  r = Run({"debug", "certify-access", "--user", "tvmtest1", "--step", "remove", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("status":"completed","access":{"policies":[],"authentication_allowed":true,)"),
            std::string::npos)
      << r.out;

  // Once the computer is set up, only reading and removing remain.
  testing::WriteFileOrDie(state_ + "/capsule.json", "{}");
  r = Run({"debug", "certify-access", "--user", "tvmtest1", "--step", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Certification changes accounts only on a test computer where Tavmin was never set up; run "
            "tavmin uninstall first. (set_up_device)\n");
}

TEST_F(DebugBinary, SyncShowsTheSummaryAfterOneExchange) {
  testing::ServedController served;
  ASSERT_FALSE(served.started) << served.started.Message();
  const base::Time now = base::SystemClock().Now();
  core::Capsule record = Managed();
  served.Pair(record, served.pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24 * 89))));
  const std::string dir = Enrolled(record);

  const testing::CliRun r = Run({"debug", "sync", "--state", dir, "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(R"({"result":{)", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(R"("protocol_version":"1.0")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("status":"completed"})"), std::string::npos) << r.out;
  EXPECT_EQ(served.model.SyncRequests().size(), 1u);
}

TEST_F(DebugBinary, RotateNearExpiryStoresANewCertificate) {
  testing::ServedController served;
  ASSERT_FALSE(served.started) << served.started.Message();
  core::Capsule record = testing::EnrolledCapsule();
  const testing::TestCredential due = served.pki.DueCredential(base::SystemClock().Now());
  served.Pair(record, due);
  const std::string dir = Enrolled(record);

  const testing::CliRun r = Run({"debug", "rotate", "--state", dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const core::Capsule stored = Stored(dir);
  EXPECT_NE(stored.certificate_chain_pem, due.chain_pem);
  EXPECT_TRUE(stored.awaiting_credential_confirmation);
  EXPECT_EQ(served.controller.RequestsTo("/agent/credentials/rotate").size(), 1u);
}

}  // namespace
}  // namespace tavmin::cli
