// Recovery's console lock as the daemon binds it, over the console registry and the stand-in tools
// of a fake root.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "macagent/host_recovery.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {
namespace {

constexpr uint32_t kUID = 4501;

class RecoveryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the lock as another user needs root";
    root_.InstallTools();
    // The lock runs as the user: its trace folder and the console's facts must take its writes.
    for (const char* dir : {"/private/var/db/sim/osascript", "/private/var/db/sim/console"}) {
      std::filesystem::create_directories(root_.Path(dir));
      ASSERT_EQ(::chmod(root_.Path(dir).c_str(), 0777), 0);
    }
  }
  std::string Registry() const { return root_.Path("/private/var/db/sim/console/IOConsoleUsers.json"); }

  testing::FakeRoot root_;
};

TEST_F(RecoveryLockTest, OnlyAUserAtTheConsoleIsLocked) {
  struct Case {
    const char* name;
    const char* sessions;
    const char* after;  // the registry afterwards
  } cases[] = {
      {"not at the console", R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":false}])",
       R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":false}])"},
      {"another user at the console", R"([{"kCGSSessionUserIDKey":4502,"kCGSSessionOnConsoleKey":true}])",
       R"([{"kCGSSessionUserIDKey":4502,"kCGSSessionOnConsoleKey":true}])"},
      {"at the console",
       R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":false}])",
       R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":true}])"},
  };
  const RecoveryLock lock = MacRecoveryLock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFileOrDie(Registry(), c.sessions);
    base::Error err = lock(base::Context::Background(), kUID);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(testing::ReadFileOrDie(Registry()), c.after);
  }
  // Only the console user's lock ran, and as that user.
  const std::string calls = root_.ToolCalls("osascript");
  EXPECT_NE(calls.find(R"("uid":4501,)"), std::string::npos) << calls;
  EXPECT_EQ(calls.find('\n'), calls.size() - 1) << "one run: " << calls;
}

}  // namespace
}  // namespace tavmin::macagent
