/*
 * Runs the install, start, stop, status and uninstall operations against an in-memory table of
 * jobs, a fake file root and a fake clock, and checks the launchctl calls, the files and the
 * report each leaves. FakeLaunchd supplies the launchdSteps that every operation takes, so a test
 * seeds its table, runs the operation and reads back the recorded calls. Operations that poll
 * after a bootout run on a worker thread under Driven, which moves the fake clock while they wait.
 * Definitions are really written, root-owned, so the fixture tests need an effective uid of 0. The
 * last test goes through installedLaunchd() and a launchctl program instead of the table.
 */
#include "macos/launchd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "macos/trust.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kDaemon(kDaemonTarget);

std::string Agent(uid_t uid) { return sessionAgentTarget(uid); }

// launchd as a table of domains and loaded jobs. Every call is recorded as one line in order: the
// commands as their arguments joined by spaces, the state reads as "state TARGET".
class FakeLaunchd {
 public:
  // "system" exists from the start; a "gui/<uid>" entry stands for a graphical login, and a
  // bootstrap into a domain that is not listed fails.
  std::set<std::string> domains{"system"};
  std::map<std::string, std::string> jobs;  // loaded target -> state
  // Matched against the first argument or the whole joined line: "bootout" fails every bootout,
  // "bootout gui/502/com.quorvane.tavmin.session" only that one. State reads do not look here.
  std::set<std::string> failing;            // subcommands, or whole calls, that exit non-zero
  // The bootout itself still answers success, so only the polling that follows can notice that the
  // job stayed.
  std::set<std::string> stuck;              // targets that stay loaded after a bootout
  // Called on each command before it takes effect, to look at the world at that moment.
  std::function<void(const std::vector<std::string>&)> observe;

  // Returns a copy under the lock, because the worker thread in Driven may still be appending.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls that name target, without it.
  std::vector<std::string> CallsOn(const std::string& target) {
    std::vector<std::string> out;
    for (const std::string& c : Calls()) {
      // The match is on the end of the line, so "kickstart -p system/com.quorvane.tavmind" comes
      // back as "kickstart -p". A bootstrap line ends with the definition's path, not with the
      // job's target, and so never shows up here; tests look for it in Calls().
      const std::string suffix = " " + target;
      if (c.size() > suffix.size() && c.ends_with(suffix)) out.push_back(c.substr(0, c.size() - suffix.size()));
    }
    return out;
  }

  // The functions capture this object and the clock by address, so both must outlive the returned
  // steps. The gates all pass; a test that wants a refusal replaces the member in its copy.
  launchdSteps Steps(base::Clock& clock) {
    launchdSteps s;
    s.command = [this](const base::Context&, const std::vector<std::string>& args) { return Command(args); };
    s.state = [this](const base::Context&, const std::string& target) -> std::pair<std::string, bool> {
      std::lock_guard lock(mu_);
      calls_.push_back("state " + target);
      auto it = jobs.find(target);
      if (it == jobs.end()) return {"", false};
      return {it->second, true};
    };
    s.serviceGate = [] { return base::Error(); };
    s.privilegedGate = [] { return base::Error(); };
    s.rootCore = [] { return true; };
    s.consoleUIDs = [this]() -> base::Result<std::vector<uint32_t>> {
      // No value means the enumeration fails; an empty list means that it worked and nobody is
      // logged in.
      if (!sessions) return ErrSessionEnumerationFailed.error();
      return *sessions;
    };
    s.clock = &clock;
    return s;
  }

  std::optional<std::vector<uint32_t>> sessions = std::vector<uint32_t>{};

 private:
  base::Error Command(const std::vector<std::string>& args) {
    // Runs before the lock is taken, so an observer may call Calls() without deadlocking on the
    // non-recursive mutex, and before the table changes.
    if (observe) observe(args);
    std::lock_guard lock(mu_);
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    // Recorded ahead of the failure check, so a command that is made to fail still appears in the
    // expected sequences.
    calls_.push_back(line);
    const std::string& sub = args.at(0);
    // Answers before the table is touched: a bootout that fails leaves its job loaded.
    if (failing.contains(sub) || failing.contains(line)) return base::New("exit status 5");
    // The job or domain for every subcommand but bootstrap, whose last argument is the
    // definition's path.
    const std::string& target = args.back();
    if (sub == "print") return domains.contains(target) || jobs.contains(target) ? base::Error() : base::New("113");
    if (sub == "enable") return {};
    if (sub == "bootstrap") {
      // The label is taken from the file name: "com.quorvane.tavmind.plist" loses only its last
      // extension, and with the domain "system" the job becomes "system/com.quorvane.tavmind". The
      // definition's contents are not read.
      const std::string label = fs::path(target).stem();
      const std::string job = args.at(1) + "/" + label;
      // Bootstrapping a job that is already loaded is an error, so an operation that forgot the
      // bootout before it would fail here.
      if (!domains.contains(args.at(1)) || jobs.contains(job)) return base::New("exit status 5");
      jobs[job] = "running";
      return {};
    }
    if (sub == "bootout") {
      // A bootout of a job that is not loaded fails, so callers have to ask first whether it is
      // there.
      if (!jobs.contains(target)) return base::New("exit status 3");
      if (!stuck.contains(target)) jobs.erase(target);
      return {};
    }
    if (sub == "kickstart") {
      if (!jobs.contains(target)) return base::New("113");
      jobs[target] = "running";
      return {};
    }
    // A subcommand outside this table fails the test even if the operation under test swallows the
    // error.
    ADD_FAILURE() << "unexpected launchctl " << line;
    return base::New("unexpected");
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Runs op while time moves on whenever it waits, so polls of seconds take none.
template <class F>
auto Driven(testing::FakeClock& clock, F op) {
  // The result is written by the worker before done is set and read here only after the join, so
  // it needs no lock of its own. The loop ends only when op returns; an op that blocks on
  // something other than the fake clock would hang the test.
  std::atomic<bool> done{false};
  decltype(op()) result{};
  std::jthread worker([&] {
    result = op();
    done = true;
  });
  while (!done) {
    if (clock.PendingTimers() > 0) {
      // The step equals the poll interval of waitUnloaded, so no poll is jumped over: a wait of 10
      // s takes 40 steps.
      clock.Advance(250ms);
    } else {
      // No timer is pending, so op is still working. Advancing now would add time it never waited
      // for and upset the tests that measure elapsed time.
      std::this_thread::yield();
    }
  }
  worker.join();
  return result;
}

class LaunchdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets the null root_.
    if (::geteuid() != 0) GTEST_SKIP() << "definitions are written root-owned";
    root_ = std::make_unique<testing::FakeRoot>();
  }

  // Maps an installed path into the fake root. Files and launchctl arguments use the mapped path,
  // while the reports keep the plain "/Library/..." spelling.
  std::string Real(std::string_view path) { return root_->Path(path); }
  // An ASSERT in a helper returns from the helper only; a failed write is recorded as a failure,
  // but the calling test goes on.
  void InstallCurrent() {
    ASSERT_FALSE(writeRootFile(Real(kDaemonDefinitionPath), DaemonDefinition()));
    ASSERT_FALSE(writeRootFile(Real(kSessionAgentDefinitionPath), SessionAgentDefinition()));
  }
  // A console user with a graphical login and a loaded agent.
  void LoggedIn(uid_t uid, bool agent = true) {
    // The domain is added even when agent is false, which gives a user who could run the agent but
    // has none loaded. sessions must hold a value here, since it is dereferenced without a check.
    launchd_.domains.insert("gui/" + std::to_string(uid));
    if (agent) launchd_.jobs[Agent(uid)] = "running";
    launchd_.sessions->push_back(uid);
  }

  std::unique_ptr<testing::FakeRoot> root_;
  testing::FakeClock clock_;
  FakeLaunchd launchd_;
};

std::string Golden(const char* name) { return testing::ReadFileOrDie(std::string(TAVMIN_TESTDATA) + "/" + name); }

// Installed definitions are compared with these bytes, so any edit to the built-in text, even to
// white space, makes existing installations stale and has to be repeated in the golden file.
TEST(LaunchdDefinitionTest, BuiltInBytesAreTheGoldenFiles) {
  EXPECT_EQ(DaemonDefinition(), Golden("com.quorvane.tavmind.plist"));
  EXPECT_EQ(SessionAgentDefinition(), Golden("com.quorvane.tavmin.session.plist"));
}

TEST(LaunchdJobStateTest, FirstLineOfOneTab) {
  struct Case {
    const char* printed;
    const char* state;
  };
  // The rows fix the exact form of the line: one tab, then "state = " with a space on both sides
  // of the sign. The first such line wins even if another follows, the two-tab line inside
  // "endpoints" is passed over, a trailing carriage return is trimmed, and the last line needs no
  // line break.
  const Case cases[] = {
      {"system/x = {\n\tactive count = 1\n\tstate = running\n}\n", "running"},
      {"x = {\n\tstate =   spawn scheduled  \r\n\tstate = running\n", "spawn scheduled"},
      {"x = {\n\tendpoints = {\n\t\tstate = active\n\t}\n\tstate = not running\n}", "not running"},
      {"x = {\n\t\tstate = active\n}\n", ""},
      {"x = {\n state = running\n}\n", ""},
      {"\tstate = ", ""},
      {"\tstate =running\n", ""},
      {"\tstate = waiting", "waiting"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(launchdJobState(c.printed), c.state) << c.printed;
}

TEST_F(LaunchdTest, InstallWithEverythingCurrentAndRunningOnlyEnablesAndKickstarts) {
  InstallCurrent();
  launchd_.jobs[kDaemon] = "running";
  LoggedIn(501);
  LoggedIn(502);
  LoggedIn(503, false);
  auto [report, err] = Driven(clock_, [&] { return InstallService({}, false, launchd_.Steps(clock_)); });
  ASSERT_FALSE(err) << err.Message();

  // With the definition current and the job running there is no bootout and no bootstrap; the
  // print comes after the start steps.
  EXPECT_THAT(launchd_.CallsOn(kDaemon), ElementsAre("state", "enable", "kickstart -p", "print"));
  EXPECT_EQ(report.label, "com.quorvane.tavmind");
  EXPECT_TRUE(report.loaded);
  EXPECT_TRUE(report.definition_current);
  EXPECT_THAT(report.rewritten, IsEmpty());
  EXPECT_EQ(report.session_agents_restarted, 2);
  EXPECT_EQ(report.cli_link.status, "done");
  // Both agents were stopped before anything else and loaded again at the end; the user without one
  // gets none.
  EXPECT_THAT(launchd_.CallsOn(Agent(501)), ElementsAre("print", "bootout", "print", "print", "enable"));
  // In order: the print that finds the agent loaded, the bootout, the poll that finds it gone,
  // then the print and enable of the reload. The bootstrap that follows is not listed, because its
  // line ends with the definition's path.
  EXPECT_THAT(launchd_.CallsOn(Agent(502)), ElementsAre("print", "bootout", "print", "print", "enable"));
  // One print finds no agent to stop, so this uid is not among those loaded again, and the count
  // above is 2 for three users.
  EXPECT_THAT(launchd_.CallsOn(Agent(503)), ElementsAre("print"));
  const auto calls = launchd_.Calls();
  // The first and last calls frame the operation: the agents stop before the daemon is touched,
  // and the last one returns after it has started, in the order of the sessions.
  EXPECT_EQ(calls.front(), "print " + Agent(501));
  EXPECT_EQ(calls.back(), "bootstrap gui/502 " + Real(kSessionAgentDefinitionPath));
  EXPECT_EQ(launchd_.jobs[Agent(501)], "running");
  // Empty lists and the link's empty code and action are left out, while the two booleans are
  // written whatever their value.
  EXPECT_EQ(strictjson::Marshal(report),
            R"({"label":"com.quorvane.tavmind","loaded":true,"definition_current":true,)"
            R"("session_agents_restarted":2,"cli_link":{"status":"done"}})");
}

TEST_F(LaunchdTest, AStaleDefinitionIsRewrittenAfterTheDaemonIsBootedOut) {
  std::string stale(DaemonDefinition());
  stale.pop_back();  // only the final newline missing
  ASSERT_FALSE(writeRootFile(Real(kDaemonDefinitionPath), stale));
  ASSERT_FALSE(writeRootFile(Real(kSessionAgentDefinitionPath), SessionAgentDefinition()));
  launchd_.jobs[kDaemon] = "running";
  std::vector<std::string> on_disk_at_bootout;
  // Reads the file at the moment of the bootout. Finding the stale bytes there proves that the
  // write comes later, so the old job is gone before its definition is replaced.
  launchd_.observe = [&](const std::vector<std::string>& args) {
    if (args[0] == "bootout" && args[1] == kDaemon) {
      on_disk_at_bootout.push_back(testing::ReadFileOrDie(Real(kDaemonDefinitionPath)));
    }
  };
  // A stale definition forces the bootout by itself, so both values of restart must give the same
  // calls. The first round repairs the file, which is why the second has to spoil it again.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart);
    if (restart) {
      ASSERT_FALSE(writeRootFile(Real(kDaemonDefinitionPath), stale));
    }
    on_disk_at_bootout.clear();
    auto [report, err] = Driven(clock_, [&] { return InstallService({}, restart, launchd_.Steps(clock_)); });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_THAT(report.rewritten, ElementsAre("/Library/LaunchDaemons/com.quorvane.tavmind.plist"));
    // One bootout, before the write; then a fresh bootstrap of the new bytes.
    EXPECT_THAT(on_disk_at_bootout, ElementsAre(stale));
    EXPECT_EQ(testing::ReadFileOrDie(Real(kDaemonDefinitionPath)), DaemonDefinition());
    EXPECT_EQ(launchd_.jobs[kDaemon], "running");
  }
  // Two rounds of seven calls. The state read after the bootout finds no job, so the start goes
  // straight to a bootstrap, hidden here between enable and "kickstart -p", without a second
  // bootout.
  EXPECT_THAT(launchd_.CallsOn(kDaemon), ElementsAre("print", "bootout", "print", "state", "enable", "kickstart -p",
                                                     "print", "print", "bootout", "print", "state", "enable",
                                                     "kickstart -p", "print"));
  struct ::stat st {};
  ASSERT_EQ(::stat(Real(kDaemonDefinitionPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  // The temporary file used for the replacement must not stay in the directory beside the
  // definition.
  EXPECT_EQ(testing::Entries(Real("/Library/LaunchDaemons")), (std::set<std::string>{"com.quorvane.tavmind.plist"}));
}

// Nothing is rewritten, yet the daemon's calls are those of the stale case; without restart a
// running job would get only the enable and the kickstart.
TEST_F(LaunchdTest, RestartWithACurrentDefinitionBootsTheDaemonOutAndStartsItAgain) {
  InstallCurrent();
  launchd_.jobs[kDaemon] = "running";
  auto [report, err] = Driven(clock_, [&] { return InstallService({}, true, launchd_.Steps(clock_)); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(report.rewritten, IsEmpty());
  EXPECT_THAT(launchd_.CallsOn(kDaemon),
              ElementsAre("print", "bootout", "print", "state", "enable", "kickstart -p", "print"));
  EXPECT_THAT(launchd_.Calls(), ::testing::Contains("bootstrap system " + Real(kDaemonDefinitionPath)));
}

TEST_F(LaunchdTest, StartBootsOutAJobThatIsNotRunning) {
  InstallCurrent();
  struct Case {
    std::optional<std::string> state;  // none: not loaded
    std::vector<std::string> calls;
  };
  const std::string bootstrap = "bootstrap system " + Real(kDaemonDefinitionPath);
  // Only the exact state "running" keeps the job in place. A loaded job in another state is booted
  // out after the enable and bootstrapped again; one that is not loaded skips the bootout, which
  // would fail.
  const Case cases[] = {
      {"running", {"state " + kDaemon, "enable " + kDaemon, "kickstart -p " + kDaemon}},
      {"spawn scheduled",
       {"state " + kDaemon, "enable " + kDaemon, "bootout " + kDaemon, "print " + kDaemon, bootstrap,
        "kickstart -p " + kDaemon}},
      {"not running",
       {"state " + kDaemon, "enable " + kDaemon, "bootout " + kDaemon, "print " + kDaemon, bootstrap,
        "kickstart -p " + kDaemon}},
      {std::nullopt, {"state " + kDaemon, "enable " + kDaemon, bootstrap, "kickstart -p " + kDaemon}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.value_or("not loaded"));
    FakeLaunchd launchd;
    if (c.state) launchd.jobs[kDaemon] = *c.state;
    auto [report, err] = Driven(clock_, [&] { return StartService({}, launchd.Steps(clock_)); });
    ASSERT_FALSE(err) << err.Message();
    auto calls = launchd.Calls();
    // The closing print is the same for every row, so it is checked once here and left out of the
    // table.
    ASSERT_EQ(calls.back(), "print " + kDaemon);
    calls.pop_back();
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(report.loaded);
    EXPECT_TRUE(report.definition_current);
    EXPECT_EQ(report.cli_link.status, "skipped") << "a plain start leaves the link alone";
  }
}

TEST_F(LaunchdTest, DaemonStartFailuresKeepLaunchctlsCause) {
  InstallCurrent();
  struct Case {
    const char* failing;
    const char* state;
    const char* code;
  };
  // Each state is chosen so that the failing command is reached: bootout runs only for a job that
  // is loaded but not running, and this bootstrap row needs one that is not loaded.
  const Case cases[] = {
      {"enable", "running", "service_enable_failed"},
      {"bootout", "spawn scheduled", "service_bootout_failed"},
      {"bootstrap", nullptr, "service_bootstrap_failed"},
      {"kickstart", "running", "service_start_failed"},
  };
  for (const Case& c : cases) {
    FakeLaunchd launchd;
    launchd.failing.insert(c.failing);
    if (c.state != nullptr) launchd.jobs[kDaemon] = c.state;
    auto [report, err] = Driven(clock_, [&] { return StartService({}, launchd.Steps(clock_)); });
    EXPECT_EQ(failure::Of(err).text(), c.code) << c.failing;
    EXPECT_NE(err.node()->Unwrapped().size(), 0u) << c.failing << ": the launchctl failure is kept";
    // The message is the bare code; launchctl's own words are found only by unwrapping the error.
    EXPECT_EQ(err.Message(), c.code);
    // False even in the rows whose job is still in the table: a failed start returns before the
    // report asks launchd.
    EXPECT_FALSE(report.loaded);
  }
}

TEST_F(LaunchdTest, StartNeedsTheCurrentDefinitionAndTheInstalledStateDirectory) {
  // Neither definition is on disk yet. The refusal comes before the first launchd call, and as
  // nothing waits, Driven is not needed.
  auto [report, err] = StartService({}, launchd_.Steps(clock_));
  EXPECT_EQ(failure::Of(err).text(), "service_not_installed");
  EXPECT_THAT(launchd_.Calls(), IsEmpty());

  InstallCurrent();
  // The parent of the installed state directory: a path that merely contains the right one is
  // refused, again before launchd is asked anything.
  EXPECT_EQ(failure::Of(StartAgentService({}, Real("/Library/Application Support/Quorvane"), launchd_.Steps(clock_)))
                .text(),
            "service_state_directory_mismatch");
  EXPECT_THAT(launchd_.Calls(), IsEmpty());
  // Directories are compared after normalising: "/./" drops out, "Other/.." cancels and the last
  // slash is ignored, leaving ".../Quorvane/Tavmin".
  const std::string spelled = Real("/Library/Application Support/Quorvane/./Other/../Tavmin/");
  ASSERT_FALSE(Driven(clock_, [&] { return StartAgentService({}, spelled, launchd_.Steps(clock_)); }));
  EXPECT_EQ(launchd_.jobs[kDaemon], "running");
  EXPECT_EQ(fs::read_symlink(Real(kCLILinkPath)), Real(kInstalledDaemon)) << "a paired start installs the link";
}

TEST_F(LaunchdTest, StopWaitsUntilTheDaemonIsUnloaded) {
  InstallCurrent();
  {
    auto [report, err] = StopService({}, launchd_.Steps(clock_));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_THAT(launchd_.Calls(), ElementsAre("print " + kDaemon)) << "not loaded: no bootout";
    EXPECT_TRUE(report.definition_current);
    EXPECT_FALSE(report.loaded);
  }
  launchd_.jobs[kDaemon] = "running";
  launchd_.stuck.insert(kDaemon);
  // Marks where the second stop begins, so that the print of the first one is not counted.
  const size_t before = launchd_.Calls().size();
  const auto start = clock_.Monotonic();
  auto [report, err] = Driven(clock_, [&] { return StopService({}, launchd_.Steps(clock_)); });
  EXPECT_EQ(failure::Of(err).text(), "service_still_loaded");
  EXPECT_GE(clock_.Monotonic() - start, 10s);
  EXPECT_LT(clock_.Monotonic() - start, 10s + 500ms);
  auto calls = launchd_.Calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "bootout " + kDaemon), 1);
  // One print asks whether the job is loaded at all; the polls then fall at 0, 250, ... 10000 ms,
  // which is 10000 / 250 + 1 = 41.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "print " + kDaemon), 1 + 41) << "a poll every 250 ms for 10 s";

  launchd_.stuck.clear();
  // The stuck job is still loaded, so this stop gets as far as the bootout, which fails at once;
  // no poll starts and the clock need not move.
  launchd_.failing.insert("bootout");
  EXPECT_EQ(failure::Of(StopService({}, launchd_.Steps(clock_)).second).text(), "service_bootout_failed");
}

TEST_F(LaunchdTest, BootoutOfAJobThatStaysIsStillLoaded) {
  launchd_.jobs[kDaemon] = "running";
  launchd_.stuck.insert(kDaemon);
  const base::Error err = Driven(clock_, [&] { return bootout({}, launchd_.Steps(clock_), kDaemon); });
  EXPECT_TRUE(base::Is(err, ErrStillLoaded));
  EXPECT_EQ(err.Message(), "still loaded");

  // A cancelled wait answers the context's end.
  auto [ctx, cancel] = base::WithCancel({});
  cancel();
  // The job is still stuck and nothing advances the clock here, so a wait that ignored the context
  // would never return.
  EXPECT_TRUE(base::Is(bootout(ctx, launchd_.Steps(clock_), kDaemon), base::Canceled()));
}

TEST_F(LaunchdTest, SessionAgentLoads) {
  InstallCurrent();
  struct Case {
    const char* name;
    bool domain;
    bool loaded;
    const char* failing;
    std::vector<std::string> calls;  // on the agent's target, after the domain's print
    const char* code;
  };
  // A user without the domain is a success with nothing done, not an error. A loaded agent is only
  // kickstarted, without the daemon's "-p". The row where bootstrap fails lists the same calls as
  // the plain load, as CallsOn leaves bootstrap out.
  const Case cases[] = {
      {"no graphical login", false, false, nullptr, {}, ""},
      {"loaded", true, true, nullptr, {"print", "kickstart"}, ""},
      {"not loaded", true, false, nullptr, {"print", "enable"}, ""},
      {"kickstart fails", true, true, "kickstart", {"print", "kickstart"}, "session_agent_start_failed"},
      {"enable fails", true, false, "enable", {"print", "enable"}, "session_agent_enable_failed"},
      {"bootstrap fails", true, false, "bootstrap", {"print", "enable"}, "session_agent_bootstrap_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLaunchd launchd;
    if (c.domain) launchd.domains.insert("gui/501");
    if (c.loaded) launchd.jobs[Agent(501)] = "running";
    if (c.failing != nullptr) launchd.failing.insert(c.failing);
    const base::Error err = LoadSessionAgent({}, 501, launchd.Steps(clock_));
    EXPECT_EQ(failure::Of(err).text(), c.code);
    // The domain is asked about first; the agent's own target is touched only when that print
    // succeeds.
    EXPECT_EQ(launchd.Calls().front(), "print gui/501");
    EXPECT_EQ(launchd.CallsOn(Agent(501)), c.calls);
    if (c.domain && !c.loaded && c.failing == nullptr) {
      EXPECT_EQ(launchd.jobs[Agent(501)], "running");
    }
  }
  // The host's load needs a trusted definition, though not the built-in bytes.
  launchd_.domains.insert("gui/501");
  ASSERT_FALSE(writeRootFile(Real(kSessionAgentDefinitionPath), "<plist/>\n"));
  EXPECT_FALSE(LoadSessionAgent({}, 501, launchd_.Steps(clock_)));
  // The bytes are those just accepted; the group-write bit alone makes the definition refused.
  ASSERT_EQ(::chmod(Real(kSessionAgentDefinitionPath).c_str(), 0664), 0);
  EXPECT_EQ(failure::Of(LoadSessionAgent({}, 501, launchd_.Steps(clock_))).text(), "launchd_definition_untrusted");
}

TEST_F(LaunchdTest, InstallFailuresReturnTheReportSoFar) {
  InstallCurrent();
  // Makes consoleUIDs fail. The label is already in the report by then, as checked below.
  launchd_.sessions.reset();
  auto [report, err] = InstallService({}, false, launchd_.Steps(clock_));
  EXPECT_EQ(failure::Of(err).text(), "session_enumeration_failed");
  EXPECT_EQ(report.label, "com.quorvane.tavmind");

  launchd_.sessions = std::vector<uint32_t>{};
  LoggedIn(501);
  LoggedIn(502);
  // The whole line is named, so only the second user's bootout fails, after the first agent has
  // been stopped.
  launchd_.failing.insert("bootout " + Agent(502));
  std::tie(report, err) = Driven(clock_, [&] { return InstallService({}, false, launchd_.Steps(clock_)); });
  EXPECT_EQ(failure::Of(err).text(), "session_agent_bootout_failed");
  // The count covers the agent stopped before the failure, although it has not been loaded again.
  EXPECT_EQ(report.session_agents_restarted, 1);
  EXPECT_FALSE(launchd_.jobs.contains(Agent(501))) << "stopped agents stay stopped when the install fails";

  // A definition folder that others can write is not used.
  FakeLaunchd launchd;
  ASSERT_EQ(::chmod(Real("/Library/LaunchAgents").c_str(), 0775), 0);
  // With the agent's definition missing, the install has to write into the folder that was just
  // made group-writable. The empty listing below shows that neither the file nor a temporary one
  // was put there.
  ASSERT_EQ(::unlink(Real(kSessionAgentDefinitionPath).c_str()), 0);
  std::tie(report, err) = InstallService({}, false, launchd.Steps(clock_));
  EXPECT_EQ(failure::Of(err).text(), "launchd_directory_untrusted");
  EXPECT_THAT(report.rewritten, IsEmpty());
  EXPECT_THAT(testing::Entries(Real("/Library/LaunchAgents")), IsEmpty());
}

TEST_F(LaunchdTest, UninstallStopsEverythingAndRemovesBothDefinitions) {
  InstallCurrent();
  launchd_.jobs[kDaemon] = "running";
  LoggedIn(501);
  auto [report, err] = Driven(clock_, [&] { return UninstallService({}, launchd_.Steps(clock_)); });
  ASSERT_FALSE(err) << err.Message();
  // The agent's definition goes first and the daemon's second, the reverse of the order in which
  // rewritten lists them.
  EXPECT_THAT(report.removed, ElementsAre("/Library/LaunchAgents/com.quorvane.tavmin.session.plist",
                                          "/Library/LaunchDaemons/com.quorvane.tavmind.plist"));
  EXPECT_TRUE(launchd_.jobs.empty());
  EXPECT_FALSE(fs::exists(Real(kDaemonDefinitionPath)));
  EXPECT_FALSE(fs::exists(Real(kSessionAgentDefinitionPath)));
  EXPECT_FALSE(report.loaded);

  // Again: nothing left to remove, nothing reported.
  std::tie(report, err) = UninstallService({}, launchd_.Steps(clock_));
  // Missing definitions and unloaded jobs are no error, so an uninstall can be repeated. Nothing
  // is booted out this time, hence no Driven.
  ASSERT_FALSE(err);
  EXPECT_THAT(report.removed, IsEmpty());
}

TEST_F(LaunchdTest, StatusAnswersForAPartialInstallation) {
  // Status has no error to return: with nothing installed it answers false for both booleans and
  // tells the administrator through the link's action how to install.
  ServiceReport report = ServiceStatus({}, launchd_.Steps(clock_));
  EXPECT_EQ(strictjson::Marshal(report),
            R"({"label":"com.quorvane.tavmind","loaded":false,"definition_current":false,"cli_link":{"status":"skipped",)"
            R"("code":"cli_link_skipped","action":"Run Tavmin commands with the full path /Library/PrivilegedHelperTools/)"
            R"(tavmind, or run `sudo /Library/PrivilegedHelperTools/tavmind service install` to create /usr/local/bin/tavmin."}})");
  InstallCurrent();
  launchd_.jobs[kDaemon] = "running";
  report = ServiceStatus({}, launchd_.Steps(clock_));
  EXPECT_TRUE(report.loaded);
  EXPECT_TRUE(report.definition_current);
}

TEST_F(LaunchdTest, PackageHookRestartsEveryConsoleAgentAndGathersFailures) {
  auto steps = launchd_.Steps(clock_);
  steps.rootCore = [] { return false; };
  // The definitions are missing too at this point, so the code shows that the gate is asked before
  // the definition is looked at.
  EXPECT_EQ(failure::Of(RestartPackageSessionAgents({}, steps)).text(), "macos_privileged_helper_unavailable");
  // A missing definition counts as untrusted here, unlike StartService, which answers
  // service_not_installed.
  EXPECT_EQ(failure::Of(RestartPackageSessionAgents({}, launchd_.Steps(clock_))).text(),
            "launchd_definition_untrusted");
  InstallCurrent();
  LoggedIn(501);
  LoggedIn(502);
  LoggedIn(503, false);
  // Only the first user's reload fails; the bootstrap for gui/502 is a different line and goes
  // through.
  launchd_.failing.insert("bootstrap gui/501 " + Real(kSessionAgentDefinitionPath));
  const base::Error err = Driven(clock_, [&] { return RestartPackageSessionAgents({}, launchd_.Steps(clock_)); });
  // Looks for the code inside the gathered error rather than expecting it to be the only failure.
  EXPECT_TRUE(failure::Is(err, ErrSessionAgentBootstrapFailed)) << err.Message();
  EXPECT_EQ(launchd_.jobs[Agent(502)], "running") << "one user's failure does not stop the next";
  EXPECT_THAT(launchd_.CallsOn(Agent(503)), ElementsAre("print"));
}

TEST_F(LaunchdTest, CommandLineLink) {
  const std::string link = Real(kCLILinkPath);
  const std::string daemon = Real(kInstalledDaemon);
  const CLILink skipped_inspect{"skipped", "cli_link_skipped", std::string(kCLILinkInspectAction)};
  auto foreign = CLILink{"skipped", "cli_link_foreign", std::string(kCLILinkCreateAction)};

  // Each call works on what the one before it left: absent, created, then found in place.
  // Inspecting an absent link reports it and does not create it.
  EXPECT_EQ(InspectCLILink(), skipped_inspect);
  EXPECT_EQ(InstallCLILink(), (CLILink{"done", "", ""}));
  EXPECT_EQ(fs::read_symlink(link), daemon);
  EXPECT_EQ(InstallCLILink(), (CLILink{"already", "", ""}));
  EXPECT_EQ(InspectCLILink(), (CLILink{"already", "", ""}));

  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink("/opt/elsewhere/tavmind", link.c_str()), 0);
  EXPECT_EQ(InstallCLILink(), foreign);
  EXPECT_EQ(fs::read_symlink(link), "/opt/elsewhere/tavmind");
  // Inspection does not tell a foreign link from an absent one; only the install reports
  // "cli_link_foreign".
  EXPECT_EQ(InspectCLILink(), skipped_inspect);

  ASSERT_EQ(::unlink(link.c_str()), 0);
  testing::WriteFileOrDie(link, "#!/bin/sh\n");
  EXPECT_EQ(InstallCLILink(), foreign);
  // An ordinary file gets the same treatment as a foreign link: it is reported and its contents
  // stay as they were.
  EXPECT_EQ(testing::ReadFileOrDie(link), "#!/bin/sh\n");

  // A folder that others can change is no place for a root command.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::chmod(Real("/usr/local/bin").c_str(), 0775), 0);
  EXPECT_EQ(InstallCLILink(), (CLILink{"skipped", "cli_link_skipped", std::string(kCLILinkCreateAction)}));
  // symlink_status does not follow the link, so even one with a missing target would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  // A missing one is made.
  ASSERT_EQ(::rmdir(Real("/usr/local/bin").c_str()), 0);
  EXPECT_EQ(InstallCLILink(), (CLILink{"done", "", ""}));
  struct ::stat st {};
  ASSERT_EQ(::lstat(Real("/usr/local/bin").c_str(), &st), 0);
  // Checked exactly, because the created folder must lack the group-write bit that got the 0775
  // one refused.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LaunchdTest, WriteRootFileLeavesNothingBehindOnFailure) {
  const std::string dir = Real("/Library/LaunchDaemons");
  EXPECT_FALSE(writeRootFile(dir + "/x.plist", "a"));
  EXPECT_EQ(testing::ReadFileOrDie(dir + "/x.plist"), "a");
  // A directory where the file should be: the rename fails and the temporary file goes.
  fs::create_directory(dir + "/y.plist");
  fs::create_directory(dir + "/y.plist/z");
  EXPECT_EQ(failure::Of(writeRootFile(dir + "/y.plist", "b")).text(), "launchd_definition_write_failed");
  // Both names were there before the failed write or came from the first one; a leftover temporary
  // file would be a third entry.
  EXPECT_EQ(testing::Entries(dir), (std::set<std::string>{"x.plist", "y.plist"}));
  // A link or a writable folder is not trusted.
  ASSERT_EQ(::symlink(dir.c_str(), Real("/Library/L").c_str()), 0);
  // The link leads to a directory that was accepted above; it is refused for being a link,
  // whatever it points to.
  EXPECT_EQ(failure::Of(writeRootFile(Real("/Library/L/x.plist"), "c")).text(), "launchd_directory_untrusted");
  EXPECT_EQ(failure::Of(writeRootFile(Real("/private/tmp/x.plist"), "c")).text(), "launchd_directory_untrusted");
}

// The real launchctl of this build, with its jobs and domains in its state file.
TEST_F(LaunchdTest, InstallAgainstTheStandInLaunchctl) {
  root_->InstallTool("launchctl");
  InstallCurrent();
  // The daemon is absent from the seeded jobs, so the install has to bootstrap it, while user 501
  // starts with an agent to stop and load again.
  root_->SetToolState("launchctl", R"({"gui_domains":[501],"jobs":{"gui/501/com.quorvane.tavmin.session":{"state":"running"}}})");
  // Everything but the two members replaced below is the installed code, including the clock, so
  // polls wait in real time and Driven has no part in this.
  launchdSteps steps = installedLaunchd();
  steps.serviceGate = [] { return base::Error(); };
  steps.consoleUIDs = []() -> base::Result<std::vector<uint32_t>> { return std::vector<uint32_t>{501}; };
  auto [report, err] = InstallService({}, false, steps);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(report.loaded);
  EXPECT_EQ(report.session_agents_restarted, 1);

  auto state = strictjson::Decode(root_->ToolState("launchctl"));
  ASSERT_TRUE(state.ok());
  const auto* jobs = state->Find("jobs");
  ASSERT_NE(jobs, nullptr);
  ASSERT_NE(jobs->Find("system/com.quorvane.tavmind"), nullptr);
  EXPECT_EQ(jobs->Find("system/com.quorvane.tavmind")->Find("state")->text(), "running");
  EXPECT_NE(jobs->Find("gui/501/com.quorvane.tavmin.session"), nullptr);
  EXPECT_EQ(launchctlState({}, kDaemon), (std::pair<std::string, bool>{"running", true}));
  EXPECT_EQ(launchctlState({}, "system/none"), (std::pair<std::string, bool>{"", false}));

  // launchctl's own failure is the cause; a launchctl that hangs is bounded by its deadline.
  root_->SetToolFaults("launchctl", R"({"kickstart":{"exit":5}})");
  // The daemon is running after the install, so this start goes through state and enable to the
  // kickstart that is made to fail.
  std::tie(report, err) = StartService({}, steps);
  EXPECT_EQ(failure::Of(err).text(), "service_start_failed");
  // Searches the error's causes for the exit itself; the code checked above belongs to the error
  // wrapped around it.
  const auto* exit = base::As<LaunchctlExit>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->status(), 5);
  EXPECT_EQ(exit->Message(), "launchctl kickstart exited with status 5");
  root_->SetToolFaults("launchctl", R"({"enable":{"sleep_ms":60000}})");
  // The caller's 300 ms is shorter than launchctl's own 5 s, so the caller's deadline ends the
  // child long before its 60 s sleep is over.
  auto [ctx, cancel] = base::WithTimeout({}, 300ms);
  EXPECT_TRUE(base::Is(launchctl(ctx, {"enable", kDaemon}), base::DeadlineExceeded()));
}

}  // namespace
}  // namespace tavmin::macos
