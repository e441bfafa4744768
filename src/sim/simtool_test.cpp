#include "sim/simtool.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/time.h"
#include "sim/netext.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A status of {false, n} is a normal exit with code n; a true first field would mean that signal n
// ended the tool.
struct ToolRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A failed start or wait is recorded as a test failure and yields an empty ToolRun, so the
// caller's checks go on. Descriptor 2 is made a pipe because Wait fills err only from one.
ToolRun RunTool(const std::string& path, std::vector<std::string> args) {
  Command c;
  c.path = path;
  c.args = std::move(args);
  c.fds[2] = Descriptor::Pipe();
  auto out = sim::Run({}, c);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  if (!out.ok()) return {};
  return {out->status, out->out, out->err};
}

// Each record is one line of JSON. Besides collecting argv, this checks that the uid is the test
// process's own and that the time parses. A line that does not decode ends the list early, so the
// caller's comparison fails too.
std::vector<std::vector<std::string>> CalledArgs(const std::string& calls) {
  std::vector<std::vector<std::string>> result;
  size_t start = 0;
  while (start < calls.size()) {
    const size_t nl = calls.find('\n', start);
    auto line = strictjson::Decode(std::string_view(calls).substr(start, nl - start));
    EXPECT_TRUE(line.ok());
    if (!line.ok()) break;
    std::vector<std::string> args;
    for (const auto& a : line->Find("argv")->array()) args.push_back(a.text());
    EXPECT_EQ(line->Find("uid")->text(), std::to_string(::getuid()));
    EXPECT_TRUE(base::Time::Parse(line->Find("time")->text()).ok());
    result.push_back(std::move(args));
    start = nl + 1;
  }
  return result;
}

TEST(SimToolTest, RecordsCallsInOrderUnderItsRoot) {
  testing::FakeRoot root;
  root.InstallTool("dscacheutil");
  const std::string tool = root.Path("/usr/bin/dscacheutil");
  EXPECT_TRUE(RunTool(tool, {"-flushcache"}).status.Success());
  // Reached through a link, the tool still finds the root it is installed in.
  const std::string link = root.Path("/private/tmp/flush");
  ASSERT_EQ(::symlink(tool.c_str(), link.c_str()), 0);
  EXPECT_TRUE(RunTool(link, {"-flushcache", "again"}).status.Success());
  // A refused call is logged as well, hence the three entries expected below.
  ToolRun unknown = RunTool(tool, {"-statistics"});
  EXPECT_EQ(unknown.status, (ExitStatus{false, simtool::kExitUsage}));
  EXPECT_THAT(unknown.err, HasSubstr("usage: dscacheutil -flushcache"));

  EXPECT_EQ(CalledArgs(root.ToolCalls("dscacheutil")),
            (std::vector<std::vector<std::string>>{{"-flushcache"}, {"-flushcache", "again"}, {"-statistics"}}));
}

TEST(SimToolTest, ObeysFaults) {
  testing::FakeRoot root;
  root.InstallTool("dscacheutil");
  const std::string tool = root.Path("/usr/bin/dscacheutil");

  // The fault sets both status and output. Inside the raw string \n is still a JSON escape, which
  // becomes a newline when the tool decodes the file.
  root.SetToolFaults("dscacheutil", R"({"-flushcache":{"exit":3,"stdout":"no cache\n"}})");
  ToolRun failed = RunTool(tool, {"-flushcache"});
  EXPECT_EQ(failed.status, (ExitStatus{false, 3}));
  EXPECT_EQ(failed.out, "no cache\n");

  // A delay alone still does the work.
  root.SetToolFaults("dscacheutil", R"({"-flushcache":{"sleep_ms":200}})");
  // Only a lower bound is checked, since a busy machine can make the run longer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunTool(tool, {"-flushcache"}).status.Success());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(SimToolTest, UnreadableTraceFilesAndUnknownTools) {
  testing::FakeRoot root;
  root.InstallTool("dscacheutil");
  const std::string tool = root.Path("/usr/bin/dscacheutil");
  struct Case {
    const char* faults;
    const char* state;
    const char* named;
  };
  // In order: cut-off JSON, an exit code above 255, an unknown key, a number where text is due, a
  // list in place of an object, a key given twice, and a bare string. The other file is valid in
  // each case, so the message must name the broken one.
  const Case cases[] = {
      {"{", "{}", "faults.json"},
      {R"({"-flushcache":{"exit":256}})", "{}", "faults.json"},
      {R"({"-flushcache":{"code":1}})", "{}", "faults.json"},
      {R"({"-flushcache":{"stdout":1}})", "{}", "faults.json"},
      {"[]", "{}", "faults.json"},
      {"{}", "{\"a\":1,\"a\":2}", "state.json"},
      {"{}", "\"text\"", "state.json"},
  };
  for (const Case& c : cases) {
    root.SetToolFaults("dscacheutil", c.faults);
    root.SetToolState("dscacheutil", c.state);
    ToolRun run = RunTool(tool, {"-flushcache"});
    EXPECT_EQ(run.status, (ExitStatus{false, simtool::kExitSoftware})) << c.faults << c.state;
    EXPECT_THAT(run.err, HasSubstr(root.Path("/private/var/db/sim/dscacheutil/") + c.named));
  }

  // Under a name it has no subcommands for, the same binary answers with its own general usage
  // line.
  root.Install(testing::SimToolBinary(), "/usr/bin/nosuchtool", 0755);
  ToolRun unknown = RunTool(root.Path("/usr/bin/nosuchtool"), {"x"});
  EXPECT_EQ(unknown.status, (ExitStatus{false, simtool::kExitUsage}));
  EXPECT_THAT(unknown.err, HasSubstr("usage: tavmin-simtool"));
}

// The user-session start, as the daemon makes it: each stand-in execs the next, so what runs at
// the end is the application's executable with the role, as the given user.
TEST(SimToolTest, StartsAnApplicationInAUserSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  testing::FakeRoot root;
  root.InstallTools();
  root.Install(TAVMIN_TESTCHILD, "/Applications/Child.app/Contents/MacOS/Child", 0755);
  const ToolRun run = RunTool(root.Path("/bin/launchctl"),
                              {"asuser", "0", root.Path("/usr/bin/sudo"), "-n", "-u", "#0", "--", root.Path("/usr/bin/open"),
                               "-W", "-n", "-a", root.Path("/Applications/Child.app"), "--args", "ids"});
  EXPECT_TRUE(run.status.Success()) << run.err;
  EXPECT_EQ(run.out.substr(0, 10), "0 0 0 0 0 ") << "root, without supplementary groups";
  EXPECT_EQ(CalledArgs(root.ToolCalls("open")).at(0).back(), "ids");

  const ToolRun bad = RunTool(root.Path("/usr/bin/sudo"), {"-n", "-u", "tvmtest1", "--", "/bin/true"});
  EXPECT_EQ(bad.status, (ExitStatus{false, simtool::kExitUsage})) << "only a numeric user";
}

TEST(SimToolTest, ListsSystemExtensionsAndCopiesTrees) {
  testing::FakeRoot root;
  root.InstallTools();
  ASSERT_FALSE(netext::WriteExtensions({{"com.example.ext", "AB12CD34EF", "1.2/3", "activated enabled"}}));
  const ToolRun list = RunTool(root.Path("/usr/bin/systemextensionsctl"), {"list"});
  EXPECT_EQ(list.out,
            "1 extension(s)\n--- com.apple.system_extension.network_extension\n"
            "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n"
            "*\t*\tAB12CD34EF\tcom.example.ext (1.2/3)\tTavminNetworkFilter\t[activated enabled]\n");

  const std::string from = root.Path("/private/tmp/from");
  std::filesystem::create_directories(from + "/a");
  testing::WriteFileOrDie(from + "/a/f", "x");
  ASSERT_EQ(::symlink("a/f", (from + "/l").c_str()), 0);
  const std::string to = root.Path("/private/tmp/to");
  EXPECT_TRUE(RunTool(root.Path("/usr/bin/ditto"), {from, to}).status.Success());
  EXPECT_EQ(testing::ReadFileOrDie(to + "/a/f"), "x");
  // is_symlink looks at the link itself, so a copy that followed it and wrote a plain file would
  // fail here.
  EXPECT_TRUE(std::filesystem::is_symlink(to + "/l"));
}

// The per-user login domain: asked for, booted out, and with it the user's console sessions.
TEST(SimToolTest, PrintsAndBootsOutLoginDomains) {
  testing::FakeRoot root;
  root.InstallTool("launchctl");
  const std::string launchctl = root.Path("/bin/launchctl");
  const std::string registry = root.Path("/private/var/db/sim/console/IOConsoleUsers.json");
  // Domains and console sessions live in two files. Both are filled with the same two users, to
  // show that bootout removes one user from each and leaves the other.
  root.SetToolState("launchctl", R"({"gui_domains":[4504,4505]})");
  testing::WriteFileOrDie(registry, R"([{"kCGSSessionUserIDKey":4504},{"kCGSSessionUserIDKey":4505}])");

  EXPECT_EQ(RunTool(launchctl, {"print", "gui/4504"}).status, (ExitStatus{false, 0}));
  EXPECT_EQ(RunTool(launchctl, {"print", "gui/4506"}).status, (ExitStatus{false, 113}));
  // No number, a leading zero, another kind of domain and a stray letter are malformed and give
  // the usage status, unlike the well-formed but absent gui/4506, which gives 113.
  for (const char* bad : {"gui/", "gui/04504", "user/4504", "gui/45x4"}) {
    EXPECT_EQ(RunTool(launchctl, {"print", bad}).status, (ExitStatus{false, simtool::kExitUsage})) << bad;
  }
  EXPECT_EQ(RunTool(launchctl, {"bootout", "gui/4504"}).status, (ExitStatus{false, 0}));
  EXPECT_EQ(RunTool(launchctl, {"print", "gui/4504"}).status, (ExitStatus{false, 113}));
  EXPECT_EQ(RunTool(launchctl, {"print", "gui/4505"}).status, (ExitStatus{false, 0}));
  EXPECT_EQ(testing::ReadFileOrDie(registry), R"([{"kCGSSessionUserIDKey":4505}])");
  // The domain is already gone, so a second bootout reports 3.
  EXPECT_EQ(RunTool(launchctl, {"bootout", "gui/4504"}).status, (ExitStatus{false, 3}));
}

}  // namespace
}  // namespace tavmin::sim
