// `tavmin uninstall` as the built program runs it: the signed product installed in a fake root, run
// as root (or as a test account), with the stand-in launchctl and systemextensionsctl, the real
// account-access role for the release, and the loopback controller that hears of the
// uninstallation.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/repository.h"
#include "cli/uninstall.h"
#include "localcontrol/endpoint.h"
#include "macos/launchd.h"
#include "sim/root.h"
#include "sim/simtool.h"
#include "sim/subprocess.h"
#include "testing/controller/served.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/run_cli.h"
#include "testing/signer.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr std::string_view kInstalledState = "/Library/Application Support/Quorvane/Tavmin";
// Used both for the directory entry and in the record's identity; Managed relies on the two being
// the same account.
constexpr char kTestGUID[] = "3C1D2E4F-5A6B-4C7D-8E9F-0A1B2C3D4E51";
constexpr std::string_view kDaemonJob = "system/com.quorvane.tavmind";

// The form of a failure without --json, which the tests expect on stderr; JsonFailure is its
// counterpart on stdout.
std::string TextFailure(std::string_view message, std::string_view code) {
  return "Error: " + std::string(message) + " (" + std::string(code) + ")\n";
}
std::string JsonFailure(std::string_view code, std::string_view message) {
  // The message is inserted without escaping, so this suits only sentences that hold no quotation
  // mark or backslash.
  return R"({"schema":"tavmin.cli/1","status":"failed","code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}\n";
}

class UninstallBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root it is not built; SetUp then skips before it would use the null pointer.
    if (::geteuid() == 0) product_ = new testing::SignedProduct(testing::TavmindBinary(), TAVMIN_APP);
  }
  static void TearDownTestSuite() {
    delete product_;
    product_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "uninstall is root's, in the installed product's root";
    root_ = std::make_unique<testing::FakeRoot>();
    product_->Install(*root_);
    root_->InstallTools();
    const std::string definition = root_->Path(macos::kDaemonDefinitionPath);
    testing::WriteFileOrDie(definition, std::string(macos::DaemonDefinition()));
    // Set explicitly, so that the mode does not depend on the umask of whoever runs the tests.
    ASSERT_EQ(::chmod(definition.c_str(), 0644), 0);
    // Only the parent is made. The state directory itself stays absent until a test creates it,
    // and the tests for a computer that was never set up depend on that.
    fs::create_directories(root_->Path("/Library/Application Support/Quorvane"));
    state_ = root_->Path(kInstalledState);
  }

  sim::Command Command(const Args& words, std::vector<std::string> env = {},
                       std::optional<uid_t> uid = std::nullopt, std::string_view exe = sim::kInstalledDaemon) {
    sim::Command c;
    c.path = root_->Path(exe);
    // Another path gets its own copy of the program on first use, which is how a test runs one
    // that is not the installed one.
    if (exe != sim::kInstalledDaemon && !fs::exists(c.path)) root_->Install(testing::TavmindBinary(), exe, 0755);
    c.argv0 = "tavmin";
    c.args = {"uninstall"};
    c.args.insert(c.args.end(), words.begin(), words.end());
    c.env = {"PATH=/usr/bin:/bin"};
    // The caller's variables come after PATH, and nothing else is named here.
    c.env.insert(c.env.end(), env.begin(), env.end());
    c.fds[0] = sim::Descriptor::Pipe();
    c.fds[1] = sim::Descriptor::Pipe();
    c.fds[2] = sim::Descriptor::Pipe();
    c.output_limit = 1 << 20;
    if (uid) {
      c.uid = *uid;
      // The group is given the same number as the user.
      c.gid = static_cast<gid_t>(*uid);
    }
    return c;
  }

  struct Ran {
    int status = -1;
    std::string out, err;
  };
  // Turns an outcome into plain values. If the child could not be run or awaited, the test fails
  // here and the status stays -1, which the exit codes expected below cannot match.
  Ran Finish(const base::Result<sim::Outcome>& out) {
    Ran ran;
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
    if (!out.ok()) return ran;
    // A death by signal follows the shell's convention: SIGTERM, 15, would give 143, so it cannot
    // be mistaken for an orderly exit with 1.
    ran.status = out->status.signaled ? 128 + out->status.value : out->status.value;
    ran.out = out->out;
    ran.err = out->err;
    return ran;
  }
  Ran RunCommand(sim::Command c, std::string input = {}) {
    c.input = std::move(input);
    // A limit for a program that hangs, not an expected duration.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 180s);
    return Finish(sim::Run(ctx, c));
  }
  Ran Run(const Args& words, std::vector<std::string> env = {}, std::string input = {}) {
    return RunCommand(Command(words, std::move(env)), std::move(input));
  }

  // Every call any stand-in tool recorded, one line each.
  std::string AllToolCalls() const {
    std::string all;
    const fs::path traces = root_->Path("/private/var/db/sim");
    for (const auto& entry : fs::recursive_directory_iterator(traces)) {
      if (entry.path().filename() != "calls.jsonl") continue;
      std::ifstream in(entry.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  bool Has(std::string_view system_path) const {
    struct ::stat st {};
    // lstat does not follow links, so a dangling link left behind still counts as present.
    return ::lstat(root_->Path(system_path).c_str(), &st) == 0;
  }
  // The daemon's job as the stand-in launchctl holds it, loaded and running.
  void LoadDaemonJob() const {
    // The job is listed as enabled as well as loaded, and its path is the definition inside this
    // fake root.
    root_->SetToolState("launchctl", R"({"jobs":{")" + std::string(kDaemonJob) + R"(":{"state":"running","path":")" +
                                         root_->Path(macos::kDaemonDefinitionPath) + R"("}},"enabled":[")" +
                                         std::string(kDaemonJob) + R"("]})");
  }
  bool DaemonJobLoaded() const {
    // The search includes the colon and the brace after the name. In the enabled list the name has
    // no brace behind it, so a job that is enabled but not loaded does not match.
    return root_->ToolState("launchctl").find("\"" + std::string(kDaemonJob) + "\":{") != std::string::npos;
  }
  // Waits until the stand-in launchctl was asked for what; false after a minute.
  bool AwaitCall(std::string_view what) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The whole trace is searched each time, so a call made before the wait began also satisfies
    // it.
    while (root_->ToolCalls("launchctl").find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // An enrolled record managing tvmtest1 (of the platform's directory only) at served.
  core::Capsule Managed(testing::ServedController& served) {
    // The name, the number 4501 and the GUID must agree with the identity text written into the
    // record below.
    testing::AddUser("tvmtest1", "4501", kTestGUID);
    core::Capsule record = testing::EnrolledCapsule();
    record.selected_login = "tvmtest1";
    record.selected_identity.text =
        std::string(R"({"platform":"macos","generated_uid":")") + kTestGUID + R"(","uid":4501,"record_name":"tvmtest1"})";
    const base::Time now = base::SystemClock().Now();
    // Valid from an hour ago, so that it is already in force, and for 24 * 89 hours, 89 days, from
    // now.
    served.Pair(record, served.pki.ReadyCredential(now.Add(-std::chrono::hours(1)), now.Add(std::chrono::hours(24 * 89))));
    return record;
  }

  // Shared by all tests of the suite, and null when they do not run as root.
  static inline testing::SignedProduct* product_ = nullptr;
  std::unique_ptr<testing::FakeRoot> root_;
  std::string state_;
};

TEST_F(UninstallBinary, AnyUserMaySeeThePlan) {
  // The point is to run without root's rights, so a real unprivileged account is needed.
  std::optional<uid_t> user = testing::TestAccount("tvmtest1");
  if (!user) GTEST_SKIP() << "no test account tvmtest1";
  const std::string plan =
      "Would verify and remove only owned native restrictions\n"
      "Would stop and remove the native service after verified cleanup\n";
  // The preview does not depend on the mode: cancel shows the same two lines as a removal.
  for (const Args& words : {Args{"--dry-run"}, Args{"cancel", "--dry-run"}}) {
    Ran ran = RunCommand(Command(words, {}, user));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, plan);
    EXPECT_EQ(ran.err, "");
    Args json = words;
    json.push_back("--json");
    ran = RunCommand(Command(json, {}, user));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out,
              R"({"schema":"tavmin.cli/1","status":"unchanged","plan":["verify and remove only owned native restrictions","stop and remove the native service after verified cleanup"]})"
              "\n");
  }
  // The preview returns before any operation is called, so not even the service's status was asked
  // for.
  EXPECT_EQ(AllToolCalls(), "");
  EXPECT_TRUE(Has(sim::kInstalledDaemon));
}

TEST_F(UninstallBinary, OptionsThatAreRefused) {
  const std::string usage = TextFailure(kUsageUninstall, "invalid_arguments");
  const struct {
    Args words;
    std::vector<std::string> env;
    int status;
    std::string err;
  } cases[] = {
      {{"--keep-state", "--purge-state"}, {}, 2, usage},
      {{"cancel", "--purge-state"}, {}, 2, usage},
      {{"--package"}, {}, 2, usage},
      {{"-y", "--purge-state"}, {"PKEXEC_UID=501"}, 4, TextFailure(kPurgeNeedsAdministrator, "administrator_required")},
  };
  for (const auto& c : cases) {
    // The first three cases are usage errors with status 2. The last is well formed and even comes
    // with -y, but PKEXEC_UID is set, and that refuses a purge with status 4.
    const Ran ran = Run(c.words, c.env);
    EXPECT_EQ(ran.status, c.status) << ::testing::PrintToString(c.words);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err) << ::testing::PrintToString(c.words);
  }
  // Checked before the next run, because that one gets past the refusals and does reach the
  // service.
  EXPECT_EQ(AllToolCalls(), "");

  // cancel with --keep-state is accepted: it gets as far as the missing state.
  const Ran ran = Run({"cancel", "--keep-state"});
  // A removal may go on without any state; a cancel may not, since it has a record to verify and
  // change.
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.err, TextFailure(kStateNotOpened, "state_unavailable"));
}

TEST_F(UninstallBinary, NoAtThePromptChangesNothing) {
  const Ran ran = Run({}, {}, "n\n");
  // Declining has a status of its own, 3, distinct from a failure (1), bad usage (2) and missing
  // privilege (4).
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.out, "");
  // The question is written to stderr, so stdout stays empty for whoever reads the result there.
  EXPECT_EQ(ran.err, std::string(kUninstallPrompt) + "Cancelled.\n");
  EXPECT_EQ(AllToolCalls(), "");
  EXPECT_TRUE(Has(sim::kInstalledDaemon));
  EXPECT_TRUE(Has(macos::kDaemonDefinitionPath));
}

TEST_F(UninstallBinary, TheTestCopyIsRefusedAfterThePrompt) {
  const std::string refused = TextFailure(kNotPrivileged, "privileged_install_required");
  // The state directory is the installed one here, so only the place of the executable can cause
  // the refusal. The second run below turns this round: the installed program with the wrong
  // directory.
  Ran ran = RunCommand(Command({}, {"TAVMIN_STATE_DIR=" + state_}, std::nullopt, "/opt/tavmin/tavmind"), "y\n");
  EXPECT_EQ(ran.status, 4);
  EXPECT_EQ(ran.err, std::string(kUninstallPrompt) + refused);
  // The installed program with another state directory.
  ran = Run({"--state", root_->Path("/private/var/db/other")}, {}, "yes\n");
  EXPECT_EQ(ran.status, 4);
  EXPECT_EQ(ran.err, std::string(kUninstallPrompt) + refused);
  // Even after a yes, neither run got as far as the network lock or the service.
  EXPECT_EQ(AllToolCalls(), "");
}

TEST_F(UninstallBinary, AComputerThatWasNeverSetUpKeepsAnEmptyState) {
  // The job is loaded although there is no state, so that its removal can be observed.
  LoadDaemonJob();
  const Ran ran = Run({"-y", "--json"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out,
            R"({"schema":"tavmin.cli/1","status":"completed","code":"data_kept","message":"Tavmin was uninstalled. Its data was kept on this computer."})"
            "\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_FALSE(DaemonJobLoaded()) << root_->ToolState("launchctl");
  EXPECT_FALSE(Has(sim::kInstalledDaemon));
  EXPECT_FALSE(Has(sim::kInstalledBundle));
  EXPECT_FALSE(Has(macos::kDaemonDefinitionPath));
  // The state directory stands, private and empty but for its lock.
  struct ::stat st {};
  // The directory did not exist before the run. The path without a repository makes it private
  // before it releases anything.
  ASSERT_EQ(::lstat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(UninstallBinary, PurgeErasesAReportedEnrollment) {
  testing::ServedController served;
  ASSERT_FALSE(served.started) << served.started.Message();
  // The record must exist before the program starts, so that the removal opens a repository and
  // has an enrollment to report.
  ASSERT_FALSE(agent::InitializeCore(state_, Managed(served)));
  LoadDaemonJob();
  // One exchange first, so that the uninstallation's report goes out as an envelope of its own.
  testing::CliOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  o.exe = std::string(sim::kInstalledDaemon);
  const testing::CliRun synced = testing::RunCli(*root_, {"tavmin", "debug", "sync"}, o);
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  // The daemon's sockets, as a running daemon leaves them.
  {
    // The listener lives only in this block. The sockets are created and the listener is gone
    // again before the removal starts.
    auto control = localcontrol::listen(state_);
    ASSERT_TRUE(control.ok()) << control.error().Message();
  }

  const Ran ran = Run({"-y", "--purge-state", "--json"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out,
            R"({"schema":"tavmin.cli/1","status":"completed","code":"data_erased","message":"Tavmin was uninstalled and its data erased."})"
            "\n");
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_FALSE(Has(sim::kInstalledDaemon));
  EXPECT_FALSE(Has(sim::kInstalledBundle));
  EXPECT_FALSE(Has(macos::kDaemonDefinitionPath));
  EXPECT_FALSE(DaemonJobLoaded());
  for (const char* dir : {"/private/var/run/quorvane-tavmin", "/private/var/run/quorvane-tavmin-status"}) {
    // Either outcome will do: the directory removed, or left with nothing in it.
    EXPECT_TRUE(!Has(dir) || fs::is_empty(root_->Path(dir))) << dir;
  }
  // The controller heard of the uninstallation, then of the erasure.
  bool detected = false, erased = false;
  for (const wire::SyncRequest& request : served.model.SyncRequests()) {
    for (const wire::Detection& d : request.status.detections) {
      // Both reports carry the same code, and only the erased flag tells them apart, so the two
      // are collected separately.
      if (d.code != "agent_uninstalled") continue;
      (d.erased ? erased : detected) = true;
    }
  }
  EXPECT_TRUE(detected);
  EXPECT_TRUE(erased);
}

TEST_F(UninstallBinary, ASecondUninstallationWaitsForNone) {
  LoadDaemonJob();
  // The first one waits in each bootout (the daemon's stop, then the service's removal) while it
  // holds the removal lock; well within launchctl's own 5 s limit.
  root_->SetToolFaults("launchctl", R"({"bootout":{"sleep_ms":2000}})");
  // Started without waiting, since both runs have to be alive at the same time.
  auto first = sim::Subprocess::Start(Command({"-y", "--json"}));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The lock is taken before the service is stopped, so once bootout has been called the first run
  // surely holds it.
  ASSERT_TRUE(AwaitCall("bootout"));

  const Ran second = Run({"-y", "--json"});
  EXPECT_EQ(second.status, 1);
  // The refusal comes from the lock itself, before the second run has touched the filter or the
  // service.
  EXPECT_EQ(second.out, JsonFailure("uninstall_in_progress", kUninstallInProgress));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  const Ran ran = Finish(first->Wait(ctx));
  // The first run must finish as if the second had never been there.
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find(R"("code":"data_kept")"), std::string::npos) << ran.out;
}

TEST_F(UninstallBinary, SIGTERMDuringTheRemovalRollsBackAndRestartsTheDaemon) {
  testing::ServedController served;
  ASSERT_FALSE(served.started) << served.started.Message();
  ASSERT_FALSE(agent::InitializeCore(state_, Managed(served)));
  LoadDaemonJob();
  // Slow enough to be signalled in the middle: the daemon's stop, and the restart after it.
  root_->SetToolFaults("launchctl", R"({"bootout":{"sleep_ms":20000},"kickstart":{"sleep_ms":1500}})");
  auto child = sim::Subprocess::Start(Command({"-y", "--json"}));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_TRUE(AwaitCall("bootout"));
  // Cancels the run's context, and the stop then comes back as a failure, the first one that leads
  // to a rollback.
  ASSERT_FALSE(child->Signal(SIGTERM));
  // A second signal during the rollback is ignored: the restart still completes.
  ASSERT_TRUE(AwaitCall("kickstart"));
  // The rollback works under a context without the caller's cancellation, so this signal must not
  // cut the restart short.
  ASSERT_FALSE(child->Signal(SIGTERM));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  const Ran ran = Finish(child->Wait(ctx));
  EXPECT_EQ(ran.status, 1) << ran.err;
  // The code is that of the failed stop and not protection_restore_failed, which shows that the
  // restore itself succeeded.
  EXPECT_EQ(ran.out, JsonFailure("service_failed", kStopFailed));
  EXPECT_TRUE(DaemonJobLoaded()) << root_->ToolState("launchctl");
  EXPECT_NE(root_->ToolCalls("launchctl").find("kickstart"), std::string::npos);
  // Nothing was released or removed: the record is as it was, the installation in place.
  auto record = agent::readCoreCapsule(state_);
  ASSERT_TRUE(record.ok()) << record.error().Message();
  // The state had not been opened when the stop failed, so the rollback had nothing to commit.
  EXPECT_FALSE(record->cleanup_prepared);
  EXPECT_TRUE(Has(sim::kInstalledDaemon));
  EXPECT_TRUE(Has(macos::kDaemonDefinitionPath));
}

}  // namespace
}  // namespace tavmin::cli
