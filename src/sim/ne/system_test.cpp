/*
 * Runs the test extension as a child process in a fake root and checks its output line by line.
 * Each test writes configuration files through netext, which the child watches, and reads the
 * child's lines in the order its providers must be called. Terminate() sends SIGTERM and collects
 * the exit status. The providers and the exact wording of the lines come from the test extension
 * program, so the two must change together.
 */
#include "sim/ne/system.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "sim/netext.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/temp_dir.h"

namespace tavmin::sim::ne {
namespace {

using std::chrono::seconds;

// Must equal CFBundleIdentifier in kInfo, since the host acts only on configurations that name its
// own identifier.
constexpr std::string_view kOurBundle = "com.quorvane.tavmin.macos.dnsproxy";

// The two class names must match those the test extension registers; otherwise the host finds no
// factory and starts nothing.
constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.quorvane.tavmin.macos.dnsproxy</string>
  <key>NetworkExtension</key>
  <dict>
    <key>NEProviderClasses</key>
    <dict>
      <key>com.apple.networkextension.filter-data</key><string>TavminNetworkFilter</string>
      <key>com.apple.networkextension.dns-proxy</key><string>TavminDNSProxy</string>
    </dict>
  </dict>
</dict>
</plist>
)";

// The two flags are filter_sockets and filter_packets, in that order; the host looks at the first.
netext::FilterConfiguration Filter(std::string_view bundle, bool enabled) {
  return {netext::FilterProvider{true, false, std::string(bundle), "Tavmin"}, enabled};
}

// The extension process as the system runs it: as root, from the extension's installed path in a
// fake root, with standard output read line by line.
class SystemSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the system runs the extension as root";
    root_.emplace();
    root_->Install(TAVMIN_NE_TESTEXT, kNetworkExtensionExecutable, 0755);
    const std::string exe = root_->Path(kNetworkExtensionExecutable);
    // Cutting the executable's path at "/MacOS/" gives the folder above it, so Info.plist lands
    // beside the MacOS folder.
    testing::WriteFileOrDie(exe.substr(0, exe.rfind("/MacOS/")) + "/Info.plist", kInfo);
  }

  // Standard error goes to the test's own unless a test wants to read it, in which case err_ holds
  // the pipe.
  void Launch(std::vector<std::string> args = {}, bool capture_errors = false) {
    Command cmd;
    cmd.path = root_->Path(kNetworkExtensionExecutable);
    cmd.args = std::move(args);
    cmd.fds[2] = capture_errors ? Descriptor::Pipe() : Descriptor::Parent(2);
    cmd.on_deadline = DeadlineAction::kNever;
    auto child = Subprocess::Start(cmd);
    ASSERT_TRUE(child.ok()) << child.error().Message();
    child_.emplace(std::move(*child));
    out_ = child_->TakePipe(1);
    if (capture_errors) err_ = child_->TakePipe(2);
  }

  std::string Next() { return reader_.Next(out_.get(), std::chrono::milliseconds(10000)); }

  ExitStatus Terminate() {
    EXPECT_FALSE(child_->Signal(SIGTERM));
    auto outcome = child_->Wait(base::Context::Background());
    EXPECT_TRUE(outcome.ok());
    // If waiting failed, this value differs from the {false, 0} the tests compare with, so the
    // comparison fails too.
    return outcome.ok() ? outcome->status : ExitStatus{true, -1};
  }

  std::optional<testing::FakeRoot> root_;
  std::optional<Subprocess> child_;
  base::UniqueFd out_, err_;
  testing::LineReader reader_, errors_;
};

TEST_F(SystemSideTest, FollowsTheConfigurationAndEndsOnSigterm) {
  Launch();
  EXPECT_EQ(Next(), "root " + root_->path()) << "the extension finds its root from its installed path";

  // The child may not have set up its watch yet. That does not matter, because it evaluates the
  // configuration once after adding the watch.
  ASSERT_FALSE(netext::WriteFilter(Filter(kOurBundle, true)));
  EXPECT_EQ(Next(), "filter init");
  EXPECT_EQ(Next(), "filter start");
  EXPECT_EQ(Next(), "settings accepted");

  ASSERT_FALSE(netext::WriteFilter(Filter(kOurBundle, false)));
  // The provider is still in the file and only the enabled flag is off, so the reason is 9,
  // disabled, and not 10, removed.
  EXPECT_EQ(Next(), "filter stop 9");

  // Another bundle's filter, or one that does not filter sockets, is not ours to start.
  ASSERT_FALSE(netext::WriteFilter(Filter("com.example.other", true)));
  // Neither this write nor the one before should produce a line: the next one read must be the
  // init for our own configuration.
  netext::FilterConfiguration packets = Filter(kOurBundle, true);
  packets.provider->filter_sockets = false;
  ASSERT_FALSE(netext::WriteFilter(packets));
  ASSERT_FALSE(netext::WriteFilter(Filter(kOurBundle, true)));
  EXPECT_EQ(Next(), "filter init");
  EXPECT_EQ(Next(), "filter start");
  EXPECT_EQ(Next(), "settings accepted");
  // Unreadable: not configured.
  testing::WriteFileOrDie(root_->Path("/private/var/db/sim/netext/filter.json"), "{");
  // The text "{" does not decode, so the read fails and the host stops the filter with reason 10,
  // as if the file were gone.
  EXPECT_EQ(Next(), "filter stop 10");
  ASSERT_FALSE(netext::WriteFilter(Filter(kOurBundle, true)));
  EXPECT_EQ(Next(), "filter init");
  EXPECT_EQ(Next(), "filter start");
  EXPECT_EQ(Next(), "settings accepted");

  ASSERT_FALSE(netext::WriteProxy(std::string(kOurBundle)));
  EXPECT_EQ(Next(), "proxy start");
  // The refused proxy is not kept by the host, which is why no "proxy stop" line is expected after
  // SIGTERM below.
  EXPECT_EQ(Next(), "proxy refused");

  const ExitStatus status = Terminate();
  EXPECT_EQ(Next(), "filter stop 0") << "SIGTERM stops the running filter";
  EXPECT_EQ(Next(), "");
  EXPECT_EQ(status, (ExitStatus{false, 0}));
}

TEST_F(SystemSideTest, TheFlowHookFeedsTheRunningFilter) {
  // Written before the launch, so the filter starts from the host's first evaluation and not from
  // a file event.
  ASSERT_FALSE(netext::WriteFilter(Filter(kOurBundle, true)));
  Launch({"hook"});
  EXPECT_EQ(Next(), "root " + root_->path());
  EXPECT_EQ(Next(), "filter init");
  EXPECT_EQ(Next(), "filter start");
  EXPECT_EQ(Next(), "settings accepted");
  // The hook thread starts only once the filter has started, so this line comes after "settings
  // accepted"; "drop" is the filter's verdict on the offered flow.
  EXPECT_EQ(Next(), "hook drop");
  EXPECT_EQ(Terminate(), (ExitStatus{false, 0}));
}

// A flow-hook setting that cannot be used (here: not a queue number) costs the filter its flows,
// with one line on standard error; the filter runs all the same.
TEST_F(SystemSideTest, AFlowHookSettingThatCannotBeUsedLeavesTheFilterWithoutFlows) {
  // WriteFilter also creates the netext folder, which must exist for the hook setting written
  // next. No child runs yet, so the disabled state is not acted on.
  ASSERT_FALSE(netext::WriteFilter(Filter(kOurBundle, false)));
  testing::WriteFileOrDie(root_->Path("/private/var/db/sim/netext/flowhook.json"), R"({"queue": "seven"})");
  ASSERT_FALSE(netext::WriteFilter(Filter(kOurBundle, true)));
  Launch({}, true);
  EXPECT_EQ(Next(), "root " + root_->path());
  EXPECT_EQ(Next(), "filter init");
  // Standard error is a separate pipe, so reading it here proves nothing about its order against
  // the "filter init" line.
  const std::string error = errors_.Next(err_.get(), std::chrono::milliseconds(10000));
  EXPECT_EQ(error.rfind("flow hook: ", 0), 0u) << error;
  EXPECT_NE(error.find("flowhook.json"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with("; the filter runs without flows")) << error;
  EXPECT_EQ(Next(), "filter start");
  EXPECT_EQ(Next(), "settings accepted");
  EXPECT_EQ(Terminate(), (ExitStatus{false, 0}));
  // The child has exited by now, so its end of the pipe is closed and leftover output would show
  // up here.
  EXPECT_EQ(errors_.Next(err_.get(), std::chrono::milliseconds(1000)), "") << "nothing else is written";
}

}  // namespace
}  // namespace tavmin::sim::ne
