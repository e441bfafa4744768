/*
 * Checks how RunApp picks a mode from the argument list and what LaunchDetached hands to its
 * child. Most cases fill a Rig, turn it into a table of callbacks with modes(), pass that to
 * RunApp and compare what the callbacks recorded with the expected row. The callbacks point back
 * at the Rig, so it must outlive the table and stay where it is. The log test swaps the recording
 * log for the real one under a temporary HOME, and the last test starts a shell script as the
 * child.
 */
#include "desktop/shell/app_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tavmin::desktop::shell {
namespace {

using namespace std::chrono_literals;

using testing::ScopedEnv;

// Every row's stand-in, recording what ran.
struct Rig {
  std::vector<std::string> ran;
  std::vector<std::string> errors;
  std::vector<std::string> roles;
  bool setup_needed = false;
  // The default value means success, so a mode makes RunApp answer 0 until a test puts an error
  // here.
  base::Error fail;  // what the mode that runs answers

  // The lambdas capture this, so a later change to setup_needed or fail still reaches a table
  // already returned. The log test relies on that when it changes both between runs.
  appModes modes() {
    appModes m;
    m.helper = [this](const std::vector<std::string>& args) {
      std::string line = "helper";
      for (const auto& a : args) line += " " + a;
      ran.push_back(line);
      // Answering 1 shows that the helper's status is passed on as it is: the helper rows expect 1
      // and no error line.
      return 1;
    };
    m.uninstall = [this] { ran.push_back("uninstall"); return fail; };
    m.finderLaunch = [this] { ran.push_back("finder"); return fail; };
    m.firstRun = [this] { ran.push_back("first-run"); return fail; };
    m.session = [this](bool windowOnly) {
      // The flag goes into the text, so one string comparison checks both the mode and its
      // argument.
      ran.push_back(windowOnly ? "session window" : "session agent");
      return fail;
    };
    m.setupNeeded = [this] { return setup_needed; };
    m.startLog = [this](std::string_view role) {
      roles.emplace_back(role);
      return std::shared_ptr<applog::Output>();
    };
    m.errorLine = [this](std::string_view line) { errors.emplace_back(line); };
    return m;
  }
};

TEST(AppEntryTest, TheTableIsAppliedTopDown) {
  struct Case {
    std::vector<std::string> args;
    bool setup_needed;
    int status;
    std::string ran;   // "" when nothing ran
    std::string role;  // the log's role, "" for none
  };
  // Neighbouring rows mark the edges. "es-probe" refuses an extra argument while "inspect" passes
  // on what follows it; "-psn_" is matched as a prefix, so "-psn" without the underscore is
  // refused. A needed setup turns "open" into the first-run window but keeps the role "window",
  // and "session-agent" ignores it.
  const std::vector<Case> cases = {
      {{"network-deactivate"}, false, 1, "helper network-deactivate", ""},
      {{"es-probe"}, false, 1, "helper es-probe", ""},
      {{"es-probe", "x"}, false, 2, "", ""},
      {{"inspect"}, false, 1, "helper inspect", ""},
      {{"inspect", "--user", "ann", "x"}, false, 1, "helper inspect --user ann x", ""},
      {{"uninstall"}, false, 0, "uninstall", ""},
      {{}, false, 0, "finder", ""},
      {{"-psn_"}, false, 0, "finder", ""},
      {{"-psn_0_123"}, false, 0, "finder", ""},
      {{"-psn"}, false, 2, "", ""},
      {{"-psn_1", "open"}, false, 2, "", ""},
      {{"catalogue"}, false, 2, "", ""},
      {{"first-run"}, false, 0, "first-run", "setup"},
      {{"open"}, false, 0, "session window", "window"},
      {{"open"}, true, 0, "first-run", "window"},
      {{"session-agent"}, true, 0, "session agent", "session"},
      {{"session-agent", "open"}, false, 2, "", ""},
      {{"Open"}, false, 2, "", ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    Rig rig;
    rig.setup_needed = c.setup_needed;
    EXPECT_EQ(RunApp(c.args, rig.modes()), c.status);
    EXPECT_EQ(rig.ran, c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran});
    EXPECT_EQ(rig.roles, c.role.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.role});
    // Status 2 and the usage line go together: a refused row prints exactly that line, while the
    // helper's status 1 prints nothing.
    EXPECT_EQ(rig.errors,
              c.status == 2 ? std::vector<std::string>{"usage: Tavmin [session-agent|first-run]"}
                            : std::vector<std::string>{});
  }
}

TEST(AppEntryTest, FailuresPrintTheirLineOrOnlyLog) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {{"uninstall"}, {"tavmin: uninstaller stopped: boom"}},
      {{}, {"tavmin: app could not open: boom"}},
      {{"-psn_7"}, {"tavmin: app could not open: boom"}},
      // A window mode reports through its log record only.
      {{"first-run"}, {}},
      {{"open"}, {}},
      {{"session-agent"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Rig rig;
    rig.fail = base::New("boom");
    // The status is 1 for window modes too, so only the error lines tell the two groups apart.
    EXPECT_EQ(RunApp(c.args, rig.modes()), 1);
    EXPECT_EQ(rig.errors, c.errors);
  }
}

// The desktop log as the process writes it: files under HOME, records through the default logger.
TEST(AppEntryTest, OnlyWindowModesWriteTheirRolesLog) {
  testing::TempDir home;
  ScopedEnv env_home("HOME", home.path());
  ScopedEnv env_level("TAVMIN_LOG_LEVEL", std::nullopt);
  const std::string logs = home.Join("Library/Logs/Tavmin");
  // The window modes below replace the process-wide default logger, so it is kept here and put
  // back at the end for tests that run later.
  const logfmt::Logger saved = applog::Default();

  Rig rig;
  appModes modes = rig.modes();
  modes.startLog = nullptr;  // the real log

  // These four runs must come before any window mode, because the stat below expects the log
  // directory not to exist yet.
  EXPECT_EQ(RunApp({"uninstall"}, modes), 0);
  EXPECT_EQ(RunApp({"-psn_1"}, modes), 0);
  EXPECT_EQ(RunApp({"catalogue"}, modes), 2);
  EXPECT_EQ(RunApp({"es-probe"}, modes), 1);
  struct ::stat st {};
  EXPECT_NE(::stat(logs.c_str(), &st), 0) << "no desktop log outside the window modes";

  // "open" writes to "window" also when it shows the first-run window.
  rig.setup_needed = true;
  EXPECT_EQ(RunApp({"open"}, modes), 0);
  // The Rig is shared by all runs of this test, so ran still holds the earlier entries and only
  // the last one belongs to this run.
  EXPECT_EQ(rig.ran.back(), "first-run");
  EXPECT_EQ(testing::Entries(logs), (std::set<std::string>{"tavmin-window.log", "tavmin-window.log.lock"}));
  const std::string window = testing::ReadFileOrDie(logs + "/tavmin-window.log");
  EXPECT_NE(window.find(R"("message":"Desktop app started")"), std::string::npos) << window;
  EXPECT_NE(window.find(R"("event":"desktop.app.started")"), std::string::npos) << window;
  // Only the beginning of the version is matched, so the rest of it may change freely.
  EXPECT_NE(window.find(R"("version":"2026.)"), std::string::npos) << window;
  EXPECT_NE(window.find(R"("role":"window")"), std::string::npos) << window;
  EXPECT_EQ(window.find("desktop.app.stopped"), std::string::npos) << window;

  // modes was built earlier but reads fail through the Rig, so the next run fails without a new
  // table.
  rig.fail = base::New("window went away");
  EXPECT_EQ(RunApp({"first-run"}, modes), 1);
  const std::string setup = testing::ReadFileOrDie(logs + "/tavmin-setup.log");
  EXPECT_NE(setup.find(R"("level":"error")"), std::string::npos) << setup;
  EXPECT_NE(setup.find(R"("message":"Desktop app stopped")"), std::string::npos) << setup;
  EXPECT_NE(setup.find(R"("event":"desktop.app.stopped")"), std::string::npos) << setup;
  EXPECT_NE(setup.find(R"("error":"window went away")"), std::string::npos) << setup;
  applog::SetDefault(saved);
}

// The Finder launch's child: "open" alone, the null device on 0 to 2, this process's environment
// and a session of its own; the launch returns without waiting for it.
TEST(AppEntryTest, TheFinderLaunchLetsItsChildGo) {
  testing::TempDir dir;
  const std::string out = dir.Join("out");
  const std::string gate = dir.Join("gate");
  const std::string script = dir.Join("Tavmin");
  // The descriptors are read into a variable first, since the redirection of the braces would
  // change descriptor 1. $$ stays the main shell's pid inside $(...), so its descriptors are
  // listed and not those of the subshell. Field 6 of /proc/$$/stat is the session id. Renaming the
  // finished file keeps the test from reading half of it.
  testing::WriteFileOrDie(script,
                          "#!/bin/sh\n"
                          "while [ ! -e '" + gate + "' ]; do sleep 0.01; done\n"
                          "fds=$(for fd in 0 1 2; do echo \"fd$fd=$(readlink /proc/$$/fd/$fd)\"; done)\n"
                          "{ echo \"args=$*\"; echo \"mark=$TAVMIN_ENTRY_MARK\"; echo \"$fds\";"
                          " echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"; } > '" + out + ".tmp'\n"
                          "mv '" + out + ".tmp' '" + out + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ScopedEnv mark("TAVMIN_ENTRY_MARK", "inherited");

  // The child waits for the gate, so the launch returning proves it did not wait for the child.
  EXPECT_FALSE(LaunchDetached(script));
  testing::WriteFileOrDie(gate, "");
  struct ::stat st {};
  // Polls for up to about 10 seconds (1000 times 10 ms); if the file never appears, the read below
  // fails the test.
  for (int i = 0; i < 1000 && ::stat(out.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
  const std::string got = testing::ReadFileOrDie(out);
  EXPECT_NE(got.find("args=open\n"), std::string::npos) << got;
  EXPECT_NE(got.find("mark=inherited\n"), std::string::npos) << got;
  EXPECT_NE(got.find("fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"), std::string::npos) << got;
  const size_t sid = got.find("sid="), pid = got.find(" pid=");
  ASSERT_NE(sid, std::string::npos);
  // A session leader's session id equals its pid. With "sid=812 pid=812", sid + 4 skips "sid=" and
  // pid + 5 skips " pid=", so both sides are "812".
  EXPECT_EQ(got.substr(sid + 4, pid - sid - 4), got.substr(pid + 5, got.find('\n', pid) - pid - 5)) << got;

  // An executable that can't be started is reported by the launch itself, although it doesn't wait
  // for a child.
  EXPECT_TRUE(LaunchDetached(dir.Join("missing")));
}

}  // namespace
}  // namespace tavmin::desktop::shell
