#include "macagent/screen_lock.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "macagent/session_road.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kUID = 4501;

// Whether a process still runs the stand-in tool at path.
bool Running(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // With an error code given, a /proc that can't be opened yields an empty loop, and the answer is
  // false.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code link;
    // A process that has gone, or whose link can't be read, gives an empty path, which doesn't
    // match.
    if (fs::read_symlink(entry.path() / "exe", link) == path) {
      std::string stat = testing::ReadFileOrDie((entry.path() / "stat").string());
      // The program name in stat stands in parentheses and may itself hold a ')', so the last one
      // is taken. In "12 (osascript) S 1" the state letter is two characters after it. Z is a
      // process that has ended but was not yet reaped, which doesn't count as running.
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z') return true;
    }
  }
  return false;
}

class ScreenLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the script as another user needs root";
    root_.InstallTools();
    // The script runs as the user: its trace folder and the console's facts must take its writes,
    // as the window server's own would.
    for (const char* dir : {"/private/var/db/sim/osascript", "/private/var/db/sim/console"}) {
      // The mode is set by a separate chmod because the umask would cut down the one given at
      // creation.
      std::filesystem::create_directories(root_.Path(dir));
      ASSERT_EQ(::chmod(root_.Path(dir).c_str(), 0777), 0);
    }
  }
  void Sessions(const std::string& json) { testing::WriteFileOrDie(Registry(), json); }
  void Faults(const std::string& json) {
    root_.SetToolFaults("osascript", json);
    ASSERT_EQ(::chmod(root_.Path("/private/var/db/sim/osascript").c_str(), 0777), 0);
  }
  std::string Registry() const { return root_.Path("/private/var/db/sim/console/IOConsoleUsers.json"); }

  testing::FakeRoot root_;
};

TEST_F(ScreenLockTest, LocksTheUsersConsoleSessionAsThatUser) {
  // The second session belongs to another user and must come out unchanged.
  Sessions(R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":false},)"
           R"({"kCGSSessionUserIDKey":4502,"kCGSSessionOnConsoleKey":false}])");
  ASSERT_FALSE(lockConsoleScreen(base::Context::Background(), kUID));
  EXPECT_EQ(testing::ReadFileOrDie(Registry()),
            R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":true},)"
            R"({"kCGSSessionUserIDKey":4502,"kCGSSessionOnConsoleKey":false}])");

  // The expected arguments go through a JSON writer because the script holds quotes and newlines,
  // which must be escaped to be found in the recorded call.
  strictjson::Writer argv;
  argv.BeginArray();
  for (const std::string& a : std::vector<std::string>{"asuser", "4501", root_.Path("/usr/bin/sudo"), "-n", "-u",
                                                       "#4501", "--", root_.Path("/usr/bin/osascript"), "-l",
                                                       "JavaScript", "-e", kLockScreenProgram}) {
    argv.String(a);
  }
  argv.EndArray();
  // launchctl itself runs as root; the change to uid 4501 must show only in the osascript call
  // checked next.
  EXPECT_NE(root_.ToolCalls("launchctl").find(R"({"argv":)" + argv.out() + R"(,"uid":0,)"), std::string::npos)
      << root_.ToolCalls("launchctl");
  const std::string script = root_.ToolCalls("osascript");
  EXPECT_NE(script.find(R"("uid":4501,)"), std::string::npos) << script;
  // The script gets just these two variables, so nothing of the test's own environment reaches it.
  EXPECT_EQ(root_.ToolState("osascript"),
            R"({"environment":["PATH=/usr/bin:/bin:/usr/sbin:/sbin","LANG=C"]})" "\n");
  // The program binds and calls the framework's function, four statements in all.
  const std::string program = kLockScreenProgram;
  EXPECT_EQ(std::count(program.begin(), program.end(), ';'), 4);
  EXPECT_NE(program.find("/System/Library/PrivateFrameworks/login.framework"), std::string::npos);
  EXPECT_NE(program.find(R"(ObjC.bindFunction("SACLockScreenImmediate", ["int", []]))"), std::string::npos);
}

TEST_F(ScreenLockTest, AnyFailureIsNativeLockFailed) {
  struct Case {
    const char* name;
    const char* sessions;
    const char* faults;
  } cases[] = {
      {"only shared, not on the console", R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":false}])", "{}"},
      {"another user's console", R"([{"kCGSSessionUserIDKey":4502,"kCGSSessionOnConsoleKey":true}])", "{}"},
      {"the script fails", R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":true}])",
       R"({"-l":{"exit":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions(c.sessions);
    Faults(c.faults);
    base::Error err = lockConsoleScreen(base::Context::Background(), kUID);
    EXPECT_TRUE(failure::Is(err, ErrLockFailed)) << err.Message();
    // The message stays the bare code although a cause is wrapped inside.
    EXPECT_EQ(err.Message(), "native_lock_failed");
    // A failed lock must leave the sessions byte for byte as they were, another user's included.
    EXPECT_EQ(testing::ReadFileOrDie(Registry()), c.sessions);
    EXPECT_EQ(root_.ToolCalls("osascript").find(R"("uid":0)"), std::string::npos) << "never as root";
  }
}

TEST_F(ScreenLockTest, TheEndOfTheContextKillsTheScript) {
  Sessions(R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":true}])");
  // The script would sleep for ten minutes, so a prompt end can come only from the cancelled
  // context.
  Faults(R"({"-l":{"sleep_ms":600000}})");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  // The thread holds its own copy of the context. It writes err, which is read only after the
  // join.
  std::thread lock([&, c = ctx] { err = lockConsoleScreen(c, kUID); });
  // Once the script has started, the lock is called off.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (root_.ToolCalls("osascript").empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  // Cancelling before the script has started would prove nothing about killing it, so its recorded
  // call is required first.
  ASSERT_FALSE(root_.ToolCalls("osascript").empty());
  cancel();
  lock.join();
  EXPECT_TRUE(failure::Is(err, ErrLockFailed)) << err.Message();
  // Checked right after the join: the script must be gone by the time lockConsoleScreen has
  // returned.
  EXPECT_FALSE(Running(root_.Path("/usr/bin/osascript")));
  EXPECT_EQ(testing::ReadFileOrDie(Registry()), R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":true}])");
}

}  // namespace
}  // namespace tavmin::macagent
