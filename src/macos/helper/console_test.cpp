/*
 * Checks the console readers in two ways: tables of literal JSON for the functions that take a
 * list, and a fake root with registry files for those that fetch it themselves. The tables centre
 * on the line between "no" and "unknown", which Show turns into distinct words. Later tests
 * rewrite the same file between calls, so their steps depend on order. The last test starts real
 * child processes under another account and is skipped without root or that account.
 */
#include "macos/helper/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/context.h"
#include "macos/helper/native.h"
#include "sim/console.h"
#include "sim/process.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

// A text that does not decode is recorded as a failure and replaced by a default value, so the
// remaining rows of a table still run.
strictjson::Value JSON(std::string_view text) {
  auto v = strictjson::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : strictjson::Value();
}

// Comparing words keeps an empty optional apart from one that holds false, and makes a failed row
// readable.
std::string Show(std::optional<bool> b) { return b ? (*b ? "yes" : "no") : "unknown"; }

void WriteConsole(std::string_view file, const std::string& bytes) {
  // The result of mkdir is ignored because the directory already exists from a test's second write
  // on.
  const std::string dir = sim::Path(sim::console::kConsoleDir);
  ::mkdir(dir.c_str(), 0755);
  testing::WriteFileOrDie(dir + "/" + std::string(file), bytes);
}

TEST(RegistryNumber, Table) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  };
  // INT64_MAX passes only through the integer parse: as a double it would round up to 2^63 and be
  // refused. "5.01e2" takes the floating-point route and still gives 501, while a quoted "501" is
  // text and gives nothing.
  const Case cases[] = {
      {"501", 501},       {"501.0", 501},   {"501.9", 501},          {"-1.9", -1},
      {"5.01e2", 501},    {"-0", 0},        {"1e300", std::nullopt}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"\"501\"", std::nullopt}, {"true", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(registryNumber(JSON(c.json)), c.want) << c.json;
}

TEST(SessionPresent, Table) {
  struct Case {
    const char* sessions;
    const char* want;
  };
  // The account is uid 501 or name "alice". In the second row the uid differs but a later entry
  // matches by name, so the search must go on past a readable mismatch. An empty list is a firm
  // "no", unlike null or an object.
  const Case cases[] = {
      {R"([{"kCGSSessionUserIDKey":501.0}])", "yes"},
      {R"([{"kCGSSessionUserIDKey":502},{"kCGSSessionUserNameKey":"alice"}])", "yes"},
      {R"([{"kCGSSessionUserIDKey":502,"kCGSSessionUserNameKey":"bob"}])", "no"},
      {R"([])", "no"},
      {R"([{"kCGSSessionOnConsoleKey":true}])", "unknown"},  // neither key
      {R"([{"kCGSSessionUserIDKey":"501"}])", "unknown"},
      {R"([{"kCGSSessionUserIDKey":502,"kCGSSessionUserNameKey":7}])", "unknown"},
      {R"([{"kCGSSessionUserIDKey":502},7])", "unknown"},
      // Entries are read in order: a match answers before a later unreadable entry.
      {R"([{"kCGSSessionUserIDKey":501},{}])", "yes"},
      {R"({"kCGSSessionUserIDKey":501})", "unknown"},
      {"null", "unknown"},
  };
  for (const Case& c : cases) {
    strictjson::Value v = JSON(c.sessions);
    EXPECT_EQ(Show(SessionPresent(&v, 501, "alice")), c.want) << c.sessions;
  }
  EXPECT_EQ(Show(SessionPresent(nullptr, 501, "alice")), "unknown");
}

TEST(LockSnapshot, Table) {
  struct Case {
    const char* sessions;
    const char* want;
  };
  // A missing lock flag means unlocked, but a flag of the wrong type means unknown. Two on-console
  // sessions stay unknown even when their flags agree, while a session off the console is left out
  // of the count, so its flag has no effect.
  const Case cases[] = {
      {R"([{"kCGSSessionUserIDKey":501.0,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":true}])", "yes"},
      {R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true}])", "no"},
      {R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":1}])", "unknown"},
      {R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":false},
           {"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":false}])",
       "unknown"},
      {R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":false,"CGSSessionScreenIsLocked":true},
           {"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":true}])",
       "yes"},
      {R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":false}])", "unknown"},
      {R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":"yes"}])", "unknown"},
      {R"([{"kCGSSessionUserIDKey":502,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":true}])",
       "unknown"},
      {R"([{"kCGSSessionUserNameKey":"alice","kCGSSessionOnConsoleKey":true}])", "unknown"},
      {R"("x")", "unknown"},
  };
  for (const Case& c : cases) {
    strictjson::Value v = JSON(c.sessions);
    EXPECT_EQ(Show(LockSnapshot(&v, 501)), c.want) << c.sessions;
  }
}

TEST(GUISessionID, Table) {
  struct Case {
    const char* sessions;
    const char* want;  // "" for none
  };
  // The UUID wins when both identifiers are present. An audit id of 1.0e5 comes out as
  // "audit:100000" because it passes through registryNumber. The row ending in 7 shows that a bad
  // entry after a good match voids the result.
  const Case cases[] = {
      {R"([{"kCGSSessionUserIDKey":501,"CGSSessionUniqueSessionUUID":"1B4E-77","kCGSSessionAuditIDKey":100007}])",
       "uuid:1B4E-77"},
      {R"([{"kCGSSessionUserIDKey":501.0,"CGSSessionUniqueSessionUUID":"","kCGSSessionAuditIDKey":100007}])",
       "audit:100007"},
      {R"([{"kCGSSessionUserIDKey":501,"CGSSessionUniqueSessionUUID":7,"kCGSSessionAuditIDKey":1.0e5}])",
       "audit:100000"},
      {R"([{"kCGSSessionUserIDKey":502,"CGSSessionUniqueSessionUUID":"B"},
           {"kCGSSessionUserIDKey":501,"CGSSessionUniqueSessionUUID":"A"}])",
       "uuid:A"},
      // Two sessions of one uid: neither is the graphical session.
      {R"([{"kCGSSessionUserIDKey":501,"CGSSessionUniqueSessionUUID":"A"},
           {"kCGSSessionUserIDKey":501,"CGSSessionUniqueSessionUUID":"B"}])",
       ""},
      {R"([{"kCGSSessionUserIDKey":501,"kCGSSessionAuditIDKey":"100007"}])", ""},
      {R"([{"kCGSSessionUserIDKey":501}])", ""},
      {R"([{"kCGSSessionUserIDKey":"501","CGSSessionUniqueSessionUUID":"A"}])", ""},
      {R"([{"kCGSSessionUserIDKey":502,"CGSSessionUniqueSessionUUID":"B"}])", ""},
      {R"([{"kCGSSessionUserIDKey":501,"CGSSessionUniqueSessionUUID":"A"},7])", ""},
      {R"([])", ""},
      {R"({"kCGSSessionUserIDKey":501,"CGSSessionUniqueSessionUUID":"A"})", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    strictjson::Value v = JSON(c.sessions);
    // An empty string can stand for "none" because each real identifier starts with a prefix.
    EXPECT_EQ(GUISessionID(&v, 501).value_or(""), c.want) << c.sessions;
  }
  EXPECT_FALSE(GUISessionID(nullptr, 501).has_value());
}

TEST(GUISession, ReadsTheCurrentRegistry) {
  testing::FakeRoot root;
  EXPECT_FALSE(GUISession(501).has_value());
  EXPECT_EQ(Show(GUISessionPresent(501, "alice")), "unknown");  // no property at all
  // An empty list is readable, so the answer moves from unknown to a firm "no".
  WriteConsole("IOConsoleUsers.json", "[]");
  EXPECT_EQ(Show(GUISessionPresent(501, "alice")), "no");
  WriteConsole("IOConsoleUsers.json",
               R"([{"kCGSSessionUserIDKey":501,"kCGSSessionUserNameKey":"alice","kCGSSessionAuditIDKey":100012}])");
  // The entry has no UUID, so the identifier comes from the audit id.
  EXPECT_EQ(GUISession(501).value_or(""), "audit:100012");
  EXPECT_EQ(Show(GUISessionPresent(501, "alice")), "yes");
  EXPECT_EQ(Show(GUISessionPresent(502, "bob")), "no");
  // This content makes the read itself fail. The session seen a moment ago must not be remembered,
  // since each call reads the list afresh.
  WriteConsole("IOConsoleUsers.json", R"({"fault":"no_root"})");
  EXPECT_FALSE(GUISession(501).has_value());
  EXPECT_EQ(Show(GUISessionPresent(501, "alice")), "unknown");
}

TEST(ConsoleUsers, ReadsTheRegistryFile) {
  testing::FakeRoot root;
  // A missing property and a failed read differ: the first gives a JSON null, the second, at the
  // end of this test, gives no value. SessionPresent reports both as unknown.
  EXPECT_TRUE(consoleUsers().has_value());  // no property: null
  EXPECT_TRUE(consoleUsers()->is_null());
  WriteConsole("IOConsoleUsers.json", R"([{"kCGSSessionUserIDKey":501.0,"kCGSSessionUserNameKey":"alice",
      "kCGSSessionOnConsoleKey":true,"kCGSSessionLoginDoneKey":{"$date":7.5e8}}])");
  std::optional<strictjson::Value> sessions = consoleUsers();
  ASSERT_TRUE(sessions.has_value());
  // The empty name does not equal "alice", so the match rests on the uid, which the file writes as
  // 501.0.
  EXPECT_EQ(Show(SessionPresent(&*sessions, 501, "")), "yes");
  EXPECT_EQ(Show(LockSnapshot(&*sessions, 501)), "no");
  // A date arrives as null under its key instead of making the whole list unreadable.
  EXPECT_TRUE(sessions->array().front().Find("kCGSSessionLoginDoneKey")->is_null());  // a date
  WriteConsole("IOConsoleUsers.json", R"({"fault":"no_root"})");
  EXPECT_FALSE(consoleUsers().has_value());
}

TEST(SessionActive, UnknownCountsAsActive) {
  testing::FakeRoot root;
  // A uid with no processes on this machine.
  constexpr uint32_t kNobody = 4999;
  // The entry names neither a uid nor a user, so presence is unknown and the account counts as
  // active before the process table is asked.
  WriteConsole("IOConsoleUsers.json", R"([{"kCGSSessionOnConsoleKey":true}])");
  EXPECT_TRUE(SessionActive(kNobody, "ghost"));
  WriteConsole("IOConsoleUsers.json", R"([{"kCGSSessionUserIDKey":4999}])");
  EXPECT_TRUE(SessionActive(kNobody, "ghost"));
  // Both keys are readable and neither matches, so the result now rests on the process table,
  // which has no terminal process for 4999.
  WriteConsole("IOConsoleUsers.json", R"([{"kCGSSessionUserIDKey":4998,"kCGSSessionUserNameKey":"other"}])");
  EXPECT_FALSE(SessionActive(kNobody, "ghost"));
  WriteConsole("IOConsoleUsers.json", R"({"fault":"no_root"})");
  EXPECT_TRUE(SessionActive(kNobody, "ghost"));
}

TEST(ConsoleUser, NeedsTheObserverStore) {
  testing::FakeRoot root;
  WriteConsole("ConsoleUser.json", R"({"name":"alice","uid":501})");
  // The file already names a user, so the -1 below comes from the store being off and not from
  // missing data.
  setObserverStore(false);
  EXPECT_EQ(consoleUser().state, -1);
  setObserverStore(true);
  ConsoleUserFact fact = consoleUser();
  EXPECT_EQ(fact.state, 1);
  EXPECT_EQ(fact.name, "alice");
  EXPECT_EQ(fact.uid, 501u);
  // A readable store without a user means nobody, state 0. Once the file is removed further down,
  // the state is -1 instead.
  WriteConsole("ConsoleUser.json", "{}");
  EXPECT_EQ(consoleUser().state, 0);
  // 256 letters would fill the buffer and leave no room for the terminating zero. The name is
  // refused as a whole, not cut short.
  WriteConsole("ConsoleUser.json", R"({"name":")" + std::string(256, 'a') + R"(","uid":501})");
  EXPECT_EQ(consoleUser().state, -1);  // does not fit the 256-byte buffer
  ::unlink((sim::Path(sim::console::kConsoleDir) + "/ConsoleUser.json").c_str());
  EXPECT_EQ(consoleUser().state, -1);
  // The setting belongs to no object here and would outlast this test, so it is turned back off.
  setObserverStore(false);
}

TEST(Clocks, DelayOfAnAbsoluteStamp) {
  const int64_t now = sim::AbsoluteNs();
  // The stamp lies 1,500,000,000 ns, or 1500 ms, before a reading taken earlier, so the delay can
  // exceed 1500 but not fall below it. The extra 5000 ms allows for a slow machine.
  const uint64_t delay = machDelayMS(static_cast<uint64_t>(now - 1'500'000'000));
  EXPECT_GE(delay, 1500u);
  EXPECT_LT(delay, 1500u + 5000u);
  // A stamp 60 seconds ahead must give 0, not a huge value from unsigned wraparound.
  EXPECT_EQ(machDelayMS(static_cast<uint64_t>(now + 60'000'000'000)), 0u);
  const uint64_t a = tavmin_continuous_ms();
  EXPECT_GE(tavmin_continuous_ms(), a);
}

// A process of a test account with a controlling terminal counts; one without does not.
TEST(TerminalProcesses, CountsARealProcessOfTheAccount) {
  // Root is needed to hand the terminal to another account and to start children under its uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::optional<uid_t> uid = testing::TestAccount("tvmtest1");
  if (!uid) GTEST_SKIP() << "no test account tvmtest1";
  // The account must start with no terminal process, or the exact count of 1 below would prove
  // nothing.
  EXPECT_EQ(tavmin_uid_terminal_processes(*uid), 0);

  // O_NOCTTY keeps this terminal from becoming the test's own, and O_CLOEXEC keeps the master end
  // out of the children.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // Both grantpt and unlockpt must succeed before the slave side can be opened.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  // The child runs as the test account and has to open the slave itself. A group of -1 leaves the
  // group unchanged.
  ASSERT_EQ(::chown(slave.c_str(), *uid, static_cast<gid_t>(-1)), 0);

  auto start = [&](std::vector<std::string> args) {
    sim::Command cmd;
    cmd.path = TAVMIN_TESTCHILD;
    cmd.args = std::move(args);
    cmd.uid = *uid;
    cmd.gid = *uid;
    // Standard input is a pipe held by the test, which lets it decide when the child's input ends.
    cmd.fds[0] = sim::Descriptor::Pipe();
    return sim::Subprocess::Start(cmd);
  };
  auto with_tty = start({"tty", slave});
  ASSERT_TRUE(with_tty.ok()) << with_tty.error().Message();
  auto without = start({"comm", "tvmnotty"});
  ASSERT_TRUE(without.ok()) << without.error().Message();
  // Each child sends a byte when it is ready. Counting before both bytes are read could miss the
  // terminal or the second process.
  base::UniqueFd tty_out = with_tty->TakePipe(1);
  char c;
  ASSERT_EQ(::read(tty_out.get(), &c, 1), 1);  // the terminal is its own now
  base::UniqueFd notty_out = without->TakePipe(1);
  ASSERT_EQ(::read(notty_out.get(), &c, 1), 1);

  // Two processes of the uid are running now, and the one without a terminal must not be counted.
  EXPECT_EQ(tavmin_uid_terminal_processes(*uid), 1);
  // The returned ends are dropped at once, which closes the children's input before the test waits
  // for them to exit.
  with_tty->TakePipe(0);
  without->TakePipe(0);
  (void)with_tty->Wait(base::Context::Background());
  (void)without->Wait(base::Context::Background());
  ::close(master);
  // Both children have been waited for, so the count must be back at its starting value.
  EXPECT_EQ(tavmin_uid_terminal_processes(*uid), 0);
}

}  // namespace
}  // namespace tavmin::macos::helper
