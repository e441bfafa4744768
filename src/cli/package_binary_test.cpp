// The installer package's commands as the built program answers them in a fake root: the test
// copy, the installed copy unsigned, and the signed installation.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/repository.h"
#include "agent/test_support.h"
#include "cli/package.h"
#include "cli/result.h"
#include "macagent/host.h"
#include "sim/root.h"
#include "testing/fake_root.h"
#include "testing/run_cli.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// An absolute path inside the fake root. SetUp turns it into a path on the host, so the tests can
// build and inspect the state that the program under test sees as the installed one.
constexpr std::string_view kInstalledState = "/Library/Application Support/Quorvane/Tavmin";

// The message comes first and the code second, so ("m", "c") gives "Error: m (c)" and a newline.
// This is the form expected on stderr when --json is not given.
std::string TextFailure(std::string_view message, std::string_view code) {
  return "Error: " + std::string(message) + " (" + std::string(code) + ")\n";
}

class PackageBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before root_ is set, and GoogleTest then does not run the test
    // body, so no test meets a null root_.
    if (::geteuid() != 0) GTEST_SKIP() << "a fake root needs root";
    root_ = std::make_unique<testing::FakeRoot>();
    state_ = root_->Path(kInstalledState);
  }

  // argv after "tavmin", with a broken TAVMIN_STATE_DIR that no package command may read.
  testing::CliRun Run(const Args& words, std::string exe = "/opt/tavmin/tavmind") {
    testing::CliOptions o;
    o.env = {"PATH=/usr/bin:/bin", "TAVMIN_STATE_DIR=" + broken_};
    o.exe = std::move(exe);
    Args argv{"tavmin"};
    argv.insert(argv.end(), words.begin(), words.end());
    return testing::RunCli(*root_, argv, o);
  }
  // The words stay the same and only the executable path differs, which is what makes the program
  // count as the installed one. A test has to put a daemon at that path first.
  testing::CliRun Installed(const Args& words) { return Run(words, std::string(sim::kInstalledDaemon)); }

  // mkdir makes just the last directory, so the parents are created before it. The result is
  // private to its owner and holds no record.
  void MakeStateDirectory() {
    fs::create_directories(fs::path(state_).parent_path());
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  }
  // lstat does not follow links, so a dangling link would still count as a marker. A failed call
  // counts as no marker.
  bool Marked() const {
    struct ::stat st {};
    return ::lstat((state_ + "/" + std::string(macagent::kPackageRecoveryMarker)).c_str(), &st) == 0;
  }

  std::unique_ptr<testing::FakeRoot> root_;
  std::string state_;
  std::string broken_ = "/nonexistent/state";
};

// Goes through the installed state in turn: absent, present without a record, and complete. The
// steps build on each other, so their order matters.
TEST_F(PackageBinary, CheckStateReadsTheInstalledStateOnly) {
  testing::CliRun r = Run({"debug", "check-state"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  EXPECT_EQ(r.err, "");

  root_->Install(testing::TavmindBinary(), sim::kInstalledDaemon, 0755);
  r = Installed({"debug", "check-state", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"schema\":\"tavmin.cli/1\",\"status\":\"completed\"}\n");

  // A state directory without its record: only Start over can use it again.
  MakeStateDirectory();
  r = Installed({"debug", "check-state"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, TextFailure(kStartOverMessage, "state_unavailable"));
  // The test copy is not asked about the installed state.
  EXPECT_EQ(Run({"debug", "check-state"}).status, 0);

  // The complete state is built under a sibling name, because state_ still exists as the bare
  // directory. It takes that place once the bare one is removed.
  ASSERT_EQ(agent::InitializeCore(state_ + ".new", agent::testsupport::Record()).Message(), "");
  fs::remove_all(state_);
  fs::rename(state_ + ".new", state_);
  r = Installed({"debug", "check-state"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
}

// msi-service answers with its usage even for --rollback, an option its usage text lists. The
// other two check their options first: a wrong one gives status 2, a correct call gives the fixed
// failure with status 1 or 4.
TEST_F(PackageBinary, TheOtherPlatformsInstallerWordsFail) {
  const struct {
    Args words;
    int status;
    std::string err;
  } cases[] = {
      {{"msi-service"}, 2, TextFailure(kUsageMsiService, "invalid_arguments")},
      {{"msi-service", "--rollback"}, 2, TextFailure(kUsageMsiService, "invalid_arguments")},
      {{"msi-service", "--bogus"}, 2, TextFailure(kUsageMsiService, "invalid_arguments")},
      {{"msi-stop-session-apps"}, 1,
       TextFailure("Cannot access the installed Windows layout to stop Tavmin's session apps.",
                   "session_app_stop_failed")},
      {{"msi-stop-session-apps", "--rollback"}, 2, TextFailure(kUsageMsiStopSessionApps, "invalid_arguments")},
      {{"msi-open-setup", "--setup-needed"}, 4,
       TextFailure("Opening Set up Tavmin for the console user requires LocalSystem.", "local_system_required")},
      {{"msi-open-setup", "--setup-needed=maybe"}, 2, TextFailure(kUsageMsiOpenSetup, "invalid_arguments")},
  };
  for (const auto& c : cases) {
    Args words{"debug"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const testing::CliRun r = Run(words);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(words);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(words);
  }
}

// The marker carries over from one step to the next: absent after the test copy, written by the
// unsigned installation, removed by the signed one. A directory without a record is enough, since
// --verify touches only the marker here.
TEST_F(PackageBinary, VerifyRecordsWhetherTheInstallationVerifies) {
  const std::string not_privileged = TextFailure(kPackageNotPrivileged, "privileged_install_required");
  MakeStateDirectory();
  // The test copy is no installation.
  testing::CliRun r = Run({"debug", "package-install", "--verify"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, not_privileged);
  EXPECT_FALSE(Marked());

  // Installed but unsigned: recorded, then refused.
  root_->Install(testing::TavmindBinary(), sim::kInstalledDaemon, 0755);
  r = Installed({"debug", "package-install", "--verify"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, not_privileged);
  EXPECT_TRUE(Marked());

  // The signed installation clears the record.
  testing::Signer signer;
  signer.InstallAnchor(*root_);
  testing::InstallProduct(*root_, signer, testing::TavmindBinary(), TAVMIN_APP);
  // The words are those that failed with status 4 above. Only the installed files have changed, so
  // the new answer comes from the verification.
  r = Installed({"debug", "package-install", "--verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  EXPECT_FALSE(Marked());
}

}  // namespace
}  // namespace tavmin::cli
