/*
 * Runs the notice as root with fake tools: the title must reach osascript under the user's uid,
 * and a failing osascript must become one fixed error code.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "macagent/app_closing.h"
#include "testing/fake_root.h"

namespace tavmin::macagent {
namespace {

TEST(ApplicationNotice, RunsInTheUsersSessionAndIsRecorded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto uid = testing::TestAccount("tvmtest1");
  if (!uid) GTEST_SKIP() << "needs the test account";
  testing::FakeRoot root;
  root.InstallTool("launchctl");
  root.InstallTool("sudo");
  root.InstallTool("osascript");
  root.ShareToolTrace("osascript", *uid);
  ASSERT_FALSE(runApplicationNotice(base::Context::Background(), *uid, "Foo \"Bar\""));
  const std::string calls = root.ToolCalls("osascript");
  // The title's quotes stay inside the single argument after "--", so the title is passed as data
  // and not pasted into script text.
  EXPECT_NE(calls.find(R"(,"--","Foo \"Bar\""],"uid":4501,)"), std::string::npos) << calls;

  root.SetToolFaults("osascript", R"({"-e":{"exit":1}})");
  EXPECT_EQ(runApplicationNotice(base::Context::Background(), *uid, "Foo").Message(),
            "application_notice_unavailable");
}

}  // namespace
}  // namespace tavmin::macagent
