#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/simtool.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::sim {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

// A run that fails to start or dies by a signal returns the default status of -1, which equals no
// exit code expected below, so the caller's check fails too.
ToolRun Tool(const std::string& path, std::vector<std::string> args) {
  Command c;
  c.path = path;
  c.args = std::move(args);
  auto out = sim::Run({}, c);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  if (!out.ok() || out->status.signaled) return {};
  return {out->status.value, out->out};
}

constexpr std::string_view kDefinition =
    "<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n  <string>com.example.job</string>\n"
    "  <key>Disabled</key>\n  <true/>\n  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n";

// A job's life in launchd: refused while disabled, loaded once enabled, printed with its state on
// a line of one tab, started, booted out, and gone with its user's login domain.
TEST(SimLaunchctlTest, JobsLiveInTheirDomains) {
  testing::FakeRoot root;
  root.InstallTool("launchctl");
  const std::string launchctl = root.Path("/bin/launchctl");
  const std::string plist = root.Path("/Library/LaunchAgents/com.example.job.plist");
  testing::WriteFileOrDie(plist, std::string(kDefinition));
  // Only user 501 has a login domain, which is why the bootstrap into gui/502 gives 125.
  root.SetToolState("launchctl", R"({"gui_domains":[501]})");

  EXPECT_EQ(Tool(launchctl, {"print", "gui/501/com.example.job"}).status, 113);
  // Code 5 stands for both "disabled" here and "already loaded" below; only the position in the
  // sequence tells them apart.
  EXPECT_EQ(Tool(launchctl, {"bootstrap", "gui/501", plist}).status, 5) << "disabled";
  EXPECT_EQ(Tool(launchctl, {"bootstrap", "gui/502", plist}).status, 125) << "no such domain";
  EXPECT_EQ(Tool(launchctl, {"enable", "gui/501/com.example.job"}).status, 0);
  EXPECT_EQ(Tool(launchctl, {"bootstrap", "gui/501", plist}).status, 0);
  EXPECT_EQ(Tool(launchctl, {"bootstrap", "gui/501", plist}).status, 5) << "already loaded";
  ToolRun printed = Tool(launchctl, {"print", "gui/501/com.example.job"});
  EXPECT_EQ(printed.status, 0);
  // The newline and single tab pin the job's own state line; a search for "state = " alone would
  // also match the nested line, which has two tabs.
  EXPECT_NE(printed.out.find("\n\tstate = running\n"), std::string::npos) << printed.out;
  EXPECT_NE(printed.out.find("\n\t\tstate = active\n"), std::string::npos) << "a nested state line";
  EXPECT_EQ(Tool(launchctl, {"kickstart", "-p", "gui/501/com.example.job"}).status, 0);
  EXPECT_EQ(Tool(launchctl, {"kickstart", "gui/501/other"}).status, 113);
  EXPECT_EQ(Tool(launchctl, {"bootout", "gui/501/com.example.job"}).status, 0);
  EXPECT_EQ(Tool(launchctl, {"bootout", "gui/501/com.example.job"}).status, 3);
  // No second enable is needed: the earlier one outlives the bootout, although the plist still
  // says Disabled.
  EXPECT_EQ(Tool(launchctl, {"bootstrap", "gui/501", plist}).status, 0);
  EXPECT_EQ(Tool(launchctl, {"bootout", "gui/501"}).status, 0);
  EXPECT_EQ(Tool(launchctl, {"print", "gui/501/com.example.job"}).status, 113) << "the domain took its jobs";
  // A bare domain names no job to enable, so this is a usage error.
  EXPECT_EQ(Tool(launchctl, {"enable", "system"}).status, simtool::kExitUsage);

  // A job that lingers after its bootout prints that many more times.
  root.SetToolState("launchctl", R"({"jobs":{"system/com.example.job":{"state":"running","linger":2}}})");
  EXPECT_EQ(Tool(launchctl, {"bootout", "system/com.example.job"}).status, 0);
  EXPECT_EQ(Tool(launchctl, {"print", "system/com.example.job"}).status, 0);
  EXPECT_EQ(Tool(launchctl, {"print", "system/com.example.job"}).status, 0);
  EXPECT_EQ(Tool(launchctl, {"print", "system/com.example.job"}).status, 113);
}

TEST(SimPkgutilTest, ForgetsAReceiptOnce) {
  testing::FakeRoot root;
  root.InstallTool("pkgutil");
  const std::string pkgutil = root.Path("/usr/sbin/pkgutil");
  root.SetToolState("pkgutil", R"({"packages":["com.example.pkg","com.other.pkg"]})");
  EXPECT_EQ(Tool(pkgutil, {"--forget", "com.example.pkg"}).status, 0);
  EXPECT_EQ(Tool(pkgutil, {"--forget", "com.example.pkg"}).status, 1);
  // The whole state is compared, which also shows that the failed second call left the other
  // receipt alone.
  EXPECT_EQ(root.ToolState("pkgutil"), "{\"packages\":[\"com.other.pkg\"]}\n");
}

}  // namespace
}  // namespace tavmin::sim
