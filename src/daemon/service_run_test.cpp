// `service run` end to end: the built tavmind, copied and signed into a fake root as the installed
// daemon, started the way launchd starts it (one argument, "tavmind").

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/repository.h"
#include "agent/commit_journal.h"
#include "agent/startover.h"
#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "macagent/host.h"
#include "sim/root.h"
#include "sim/simtool.h"
#include "sim/subprocess.h"
#include "sim/ulog.h"
#include "store/store.h"
#include "strictjson/record.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/local_directory.h"
#include "testing/run_cli.h"
#include "testing/signer.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace tavmin::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr auto kPatience = seconds(60);
constexpr std::string_view kInstalledState = "/Library/Application Support/Quorvane/Tavmin";
constexpr std::string_view kNotSetUp = "Tavmin is not set up. Run tavmin setup to start the service.";

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void WriteFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ServiceRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() == 0) product_ = new testing::SignedProduct(testing::TavmindBinary(), TAVMIN_APP);
  }
  static void TearDownTestSuite() {
    delete product_;
    product_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon's sockets and gates are root's";
    root_ = std::make_unique<testing::FakeRoot>();
    product_->Install(*root_);
    state_ = root_->Path(kInstalledState);
  }

  // The installed daemon as launchd starts it, or with args after "tavmind" when given.
  sim::Subprocess Start(std::vector<std::string> args = {}) {
    sim::Command c;
    c.path = root_->Path(sim::kInstalledDaemon);
    c.argv0 = "tavmind";
    c.args = std::move(args);
    c.fds[1] = sim::Descriptor::Pipe();
    c.fds[2] = sim::Descriptor::Pipe();
    c.output_limit = 1 << 20;
    auto child = sim::Subprocess::Start(c);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().Message());
    return std::move(*child);
  }

  // Its end, or an error once the patience ran out (the child is then killed).
  base::Result<sim::Outcome> End(sim::Subprocess& daemon, base::nanoseconds patience = kPatience) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), patience);
    return daemon.Wait(ctx);
  }

  // One request on the installed daemon's status socket, as this (root) process.
  std::string Ask(std::string_view operation) {
    auto request = localcontrol::newRequest(operation);
    if (!request.ok()) return "bad request";
    auto response = localcontrol::exchange(base::Context::Background(), *request, [&](const base::Context& ctx) {
      return localcontrol::dialStatus(ctx, state_);
    });
    if (!response.ok()) return "error " + response.error().Message();
    return response->status + "|" + response->code + "|" + response->data.text;
  }

  // Asks until the answer is want; false when it never is.
  bool AskUntil(std::string_view operation, const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (Ask(operation) != want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The security agent's stand-in, granting every right it is asked for, once it serves.
  base::Result<sim::Subprocess> StartAgent(base::UniqueFd& out) {
    root_->InstallTool("authd");
    root_->SetToolState("authd", R"({"answer":"grant"})");
    sim::Command serve;
    serve.path = root_->Path("/usr/libexec/authd");
    serve.args = {"serve"};
    auto agent = sim::Subprocess::Start(serve);
    if (!agent.ok()) return agent.error();
    out = agent->TakePipe(1);
    testing::LineReader lines;
    if (const std::string said = lines.Next(out.get(), kPatience); said != "serving") {
      return base::New("authd said " + said);
    }
    return agent;
  }

  // The test window asking for operation as user, its socket in folder, signed as the application.
  base::Result<sim::Subprocess> OpenWindow(uid_t user, const char* folder, const std::string& operation,
                                           const std::string& erase) {
    if (::chown(folder, user, static_cast<gid_t>(user)) != 0) return base::Errno(errno, "chown", folder);
    // The window is the application's: the daemon admits it only from where the application is
    // installed.
    root_->Install(TAVMIN_TESTWINDOW, sim::kApplicationsExecutable, 0755);
    product_->signer().Sign(root_->Path(sim::kApplicationsExecutable), "com.quorvane.tavmin.macos", "QJ4RT7WK2M");
    sim::Command open;
    open.path = root_->Path(sim::kApplicationsExecutable);
    open.args = {root_->path(), state_, folder, operation, erase};
    open.uid = user;
    open.gid = static_cast<gid_t>(user);
    return sim::Subprocess::Start(open);
  }

  // The unified log's records, as (type, line).
  std::vector<std::pair<std::string, std::string>> Log() const {
    std::ifstream in(root_->Path(sim::kUnifiedLog));
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string line; std::getline(in, line);) {
      auto record = sim::ReadLogRecord(line);
      if (record.ok()) out.emplace_back(record->error ? "error" : "default", record->line);
    }
    return out;
  }

  static inline testing::SignedProduct* product_ = nullptr;
  std::unique_ptr<testing::FakeRoot> root_;
  std::string state_;
};

constexpr char kIdle[] = "completed||{\"needs_setup\":true}";

TEST_F(ServiceRun, InstalledWithNothingSetUpTheDaemonServesUntilSIGTERM) {
  sim::Subprocess daemon = Start();
  ASSERT_TRUE(AskUntil("pairing_status", kIdle));
  EXPECT_EQ(Ask("status"), "failed|status_unavailable|");
  EXPECT_EQ(Ask("network_deactivation_status"), "failed|uninstall_required|");

  // The engine ended; root starts it again, it finds nothing again, and the daemon stays.
  EXPECT_EQ(Ask("mac_activate_runtime"), "completed||");
  ASSERT_TRUE(AskUntil("pairing_status", kIdle));

  // Another user may not start it.
  if (std::optional<uid_t> user = testing::TestAccount("tvmtest1")) {
    auto path = localcontrol::statusEndpoint(state_);
    ASSERT_TRUE(path.ok());
    root_->Install(TAVMIN_TESTDRIVER, "/opt/tavmin/driver", 0755);
    auto request = localcontrol::newRequest("mac_activate_runtime");
    ASSERT_TRUE(request.ok());
    sim::Command connect;
    connect.path = root_->Path("/opt/tavmin/driver");
    connect.args = {"connect", *path, strictjson::Marshal(*request)};
    connect.uid = *user;
    connect.gid = static_cast<gid_t>(*user);
    auto asked = sim::Run(base::Context::Background(), connect);
    ASSERT_TRUE(asked.ok()) << asked.error().Message();
    EXPECT_NE(asked->out.find(R"("status":"failed","code":"administrator_required")"), std::string::npos)
        << asked->out;
  }

  // Two signals in a row: the first stops the daemon, the second changes nothing.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_FALSE(daemon.Signal(SIGTERM));
  (void)daemon.Signal(SIGTERM);
  auto out = End(daemon, seconds(15));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(10));
  EXPECT_EQ(out->status, (sim::ExitStatus{false, 0})) << out->err;
  // One result for each engine run.
  EXPECT_EQ(Count(out->out, kNotSetUp), 2u) << out->out;
  EXPECT_EQ(out->err, "");
  auto status_socket = localcontrol::statusEndpoint(state_);
  ASSERT_TRUE(status_socket.ok());
  EXPECT_FALSE(fs::exists(*status_socket));
}

TEST_F(ServiceRun, AnotherStateDirectoryRunsThePlainDaemon) {
  // The installed directory with a trailing slash is another directory: nothing set up there ends
  // the plain daemon at once, without a socket.
  for (const std::string& state : {state_ + "/", root_->Path("/private/var/db/elsewhere")}) {
    sim::Subprocess daemon = Start({"service", "run", "--state", state});
    auto out = End(daemon);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->status, (sim::ExitStatus{false, 0})) << state << out->err;
    EXPECT_EQ(Count(out->out, kNotSetUp), 1u) << out->out;
    auto status_socket = localcontrol::statusEndpoint(state);
    ASSERT_TRUE(status_socket.ok());
    EXPECT_FALSE(fs::exists(*status_socket)) << state;
  }
  // The installed daemon's socket was never opened either.
  auto installed_socket = localcontrol::statusEndpoint(state_);
  ASSERT_TRUE(installed_socket.ok());
  EXPECT_FALSE(fs::exists(*installed_socket));
}

TEST_F(ServiceRun, AnUnsignedDaemonIsRefusedAndTheExitIsLogged) {
  root_->Install(testing::TavmindBinary(), sim::kInstalledDaemon, 0755);
  sim::Subprocess daemon = Start();
  auto out = End(daemon);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->status, (sim::ExitStatus{false, 1}));
  EXPECT_EQ(out->err,
            "Error: Tavmin's installed files did not verify; the service will start again. (service_unprivileged)\n");
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, "default");
  EXPECT_NE(log[0].second.find(R"("event":"service.exited","error_code":"service_unprivileged")"), std::string::npos)
      << log[0].second;
}

TEST_F(ServiceRun, AnEngineThatFailsEndsTheInstalledDaemonWithItsCode) {
  // Another process holds the state: the engine cannot open it.
  fs::create_directories(state_);
  ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  const std::string lock = state_ + "/agent.lock";
  { std::ofstream(lock) << "{}"; }
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  auto held = store::Lock(lock);
  ASSERT_TRUE(held.ok()) << held.error().Message();

  sim::Subprocess daemon = Start();
  auto out = End(daemon);
  (*held)();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->status, (sim::ExitStatus{false, 1}));
  EXPECT_NE(out->err.find("(state_unavailable)"), std::string::npos) << out->err;
  // The engine's failed result is the daemon's exit record, of the default type.
  int exits = 0;
  for (const auto& [type, line] : Log()) {
    if (line.find(R"("event":"service.exited","error_code":"state_unavailable")") == std::string::npos) continue;
    ++exits;
    EXPECT_EQ(type, "default");
  }
  EXPECT_EQ(exits, 1);
  auto status_socket = localcontrol::statusEndpoint(state_);
  ASSERT_TRUE(status_socket.ok());
  EXPECT_FALSE(fs::exists(*status_socket));
}

// The desktop's setup: the engine finds nothing set up, pauses for the conversation, and runs again
// once the window has gone.
TEST_F(ServiceRun, TheDesktopSetupTalksToTheWindowAndRunsTheEngineAgainAfterwards) {
  std::optional<uid_t> user = testing::TestAccount("tvmtest3");
  if (!user) GTEST_SKIP() << "needs the test account tvmtest3";
  base::UniqueFd agent_out;
  auto agent = StartAgent(agent_out);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  sim::Subprocess daemon = Start();
  base::UniqueFd daemon_out = daemon.TakePipe(1);
  ASSERT_TRUE(AskUntil("pairing_status", kIdle));

  char folder[] = "/tmp/tvwXXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  auto window = OpenWindow(*user, folder, "mac_setup", "0");
  ASSERT_TRUE(window.ok()) << window.error().Message();
  base::UniqueFd out = window->TakePipe(1);
  testing::LineReader lines;
  EXPECT_EQ(lines.Next(out.get(), kPatience), "prepared completed ");
  EXPECT_EQ(lines.Next(out.get(), kPatience), "prompted 0");
  EXPECT_EQ(lines.Next(out.get(), kPatience), "performed completed ");
  EXPECT_EQ(lines.Next(out.get(), kPatience), "peer uid:0");
  const std::string first = lines.Next(out.get(), kPatience);
  EXPECT_EQ(first.rfind(R"({"event":)", 0), 0u) << first;
  EXPECT_EQ(lines.Next(out.get(), kPatience), "closed");
  auto closed = End(*window);
  ASSERT_TRUE(closed.ok()) << closed.error().Message();
  EXPECT_EQ(closed->status, (sim::ExitStatus{false, 0}));

  // The window gone, the conversation ends and the engine runs again: its second result.
  testing::LineReader results;
  int runs = 0;
  for (std::string line; runs < 2 && !(line = results.Next(daemon_out.get(), kPatience)).empty();) {
    if (line.find(kNotSetUp) != std::string::npos) ++runs;
  }
  EXPECT_EQ(runs, 2);
  ASSERT_FALSE(daemon.Signal(SIGTERM));
  auto ended = End(daemon);
  ASSERT_TRUE(ended.ok()) << ended.error().Message();
  EXPECT_EQ(ended->status, (sim::ExitStatus{false, 0})) << ended->err;
  fs::remove_all(folder);
}

// The desktop's uninstall: a window signed as the application, running as an administrator's uid,
// with the right granted by the security agent's stand-in. The installed command is replaced by a
// probe that says its pid and waits, so that how it was started can be read from /proc.
TEST_F(ServiceRun, TheDesktopUninstallStartsTheCommandIntoTheWindowAndTheDaemonDoesNotWaitForIt) {
  std::optional<uid_t> user = testing::TestAccount("tvmtest3");
  if (!user) GTEST_SKIP() << "needs the test account tvmtest3";
  base::UniqueFd agent_out;
  auto agent = StartAgent(agent_out);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();

  sim::Subprocess daemon = Start();
  // The rights are installed before the engine first runs.
  ASSERT_TRUE(AskUntil("pairing_status", kIdle));

  const std::string command = root_->Path(sim::kInstalledDaemon);
  WriteFile(command + ".probe", "#!/bin/sh\necho $$\nsleep 600\n");
  ASSERT_EQ(::chmod((command + ".probe").c_str(), 0755), 0);
  ASSERT_EQ(::rename((command + ".probe").c_str(), command.c_str()), 0);

  char folder[] = "/tmp/tvwXXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  auto window = OpenWindow(*user, folder, "mac_uninstall", "1");
  ASSERT_TRUE(window.ok()) << window.error().Message();
  base::UniqueFd out = window->TakePipe(1);
  testing::LineReader lines;
  EXPECT_EQ(lines.Next(out.get(), kPatience), "prepared completed ");
  EXPECT_EQ(lines.Next(out.get(), kPatience), "prompted 0");
  EXPECT_EQ(lines.Next(out.get(), kPatience), "performed completed ");
  EXPECT_EQ(lines.Next(out.get(), kPatience), "peer uid:0");
  const std::string said = lines.Next(out.get(), kPatience);
  const pid_t probe = static_cast<pid_t>(std::atoi(said.c_str()));
  ASSERT_GT(probe, 0) << said;
  // The probe leads its session, and so its process group: ended with its sleep, whatever happens.
  struct Reaper {
    pid_t group;
    ~Reaper() { ::kill(-group, SIGKILL); }
  } reaper{probe};
  const std::string proc = "/proc/" + std::to_string(probe);

  const std::string args = testing::ReadFileOrDie(proc + "/cmdline");
  const std::string tail = command + std::string("\0uninstall\0-y\0--json\0--purge-state\0", 35);
  ASSERT_GE(args.size(), tail.size());
  EXPECT_EQ(args.substr(args.size() - tail.size()), tail);
  EXPECT_EQ(testing::ReadFileOrDie(proc + "/environ"), std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin\0", 35));
  // Fields after the name: state, parent, group, session.
  std::istringstream stat(testing::ReadFileOrDie(proc + "/stat").substr(
      testing::ReadFileOrDie(proc + "/stat").rfind(')') + 2));
  std::string state, parent, group, session;
  stat >> state >> parent >> group >> session;
  EXPECT_EQ(session, std::to_string(probe));
  EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), "/dev/null");

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_FALSE(daemon.Signal(SIGTERM));
  auto ended = End(daemon, seconds(30));
  ASSERT_TRUE(ended.ok()) << ended.error().Message();
  EXPECT_EQ(ended->status, (sim::ExitStatus{false, 0})) << ended->err;
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(15));
  // The command still runs, and still holds the window's connection.
  EXPECT_EQ(::kill(probe, 0), 0);
  EXPECT_EQ(testing::ReadFileOrDie(proc + "/stat").find(") Z "), std::string::npos);

  ASSERT_EQ(::kill(-probe, SIGKILL), 0);
  EXPECT_EQ(lines.Next(out.get(), kPatience), "closed");
  auto closed = End(*window);
  ASSERT_TRUE(closed.ok()) << closed.error().Message();
  EXPECT_EQ(closed->status, (sim::ExitStatus{false, 0}));
  fs::remove_all(folder);
}

// The application's own uninstallation, end to end: the program runs as the user from where the
// application is installed, signed as it (the daemon admits nothing else), the security agent's
// stand-in grants, and the installed command is a script that prints a fixed result.
TEST_F(ServiceRun, TheApplicationsUninstallationReportsTheCommandsResult) {
  std::optional<uid_t> user = testing::TestAccount("tvmtest3");
  if (!user) GTEST_SKIP() << "needs the test account tvmtest3";
  base::UniqueFd agent_out;
  auto agent = StartAgent(agent_out);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  sim::Subprocess daemon = Start();
  ASSERT_TRUE(AskUntil("pairing_status", kIdle));

  const std::string command = root_->Path(sim::kInstalledDaemon);
  WriteFile(command + ".result",
            "#!/bin/sh\necho '{\"schema\":\"tavmin.cli/1\",\"status\":\"completed\",\"message\":\"Removed.\","
            "\"website_filter_kept\":true}'\n");
  ASSERT_EQ(::chmod((command + ".result").c_str(), 0755), 0);
  ASSERT_EQ(::rename((command + ".result").c_str(), command.c_str()), 0);

  root_->Install(TAVMIN_TESTUNINSTALL, sim::kApplicationsExecutable, 0755);
  product_->signer().Sign(root_->Path(sim::kApplicationsExecutable), "com.quorvane.tavmin.macos", "QJ4RT7WK2M");
  sim::Command uninstall;
  uninstall.path = root_->Path(sim::kApplicationsExecutable);
  uninstall.args = {root_->path(), "0"};
  uninstall.uid = *user;
  uninstall.gid = static_cast<gid_t>(*user);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPatience);
  auto ran = sim::Run(ctx, uninstall);
  ASSERT_TRUE(ran.ok()) << ran.error().Message();
  EXPECT_EQ(ran->status, (sim::ExitStatus{false, 0})) << ran->err;
  EXPECT_EQ(ran->out, "uninstall_filter_kept");
  // The prompt the administrator saw, asked for by the user.
  const std::string prompts = testing::ReadFileOrDie(sim::simtool::TraceDir(root_->path(), "authd") + "/prompts.jsonl");
  EXPECT_NE(prompts.find(R"({"uid":)" + std::to_string(*user) +
                         R"(,"right":"com.quorvane.tavmin.uninstall","prompt":"An administrator must approve )"
                         R"(uninstalling Tavmin."})"),
            std::string::npos)
      << prompts;

  ASSERT_FALSE(daemon.Signal(SIGTERM));
  auto ended = End(daemon);
  ASSERT_TRUE(ended.ok()) << ended.error().Message();
  EXPECT_EQ(ended->status, (sim::ExitStatus{false, 0})) << ended->err;
}

TEST_F(ServiceRun, AStateDirectoryWithoutItsRecordIsServedInRecoveryUntilSIGTERM) {
  // A plain daemon's directory that exists but lost its record.
  const std::string state = root_->Path("/private/var/db/broken");
  fs::create_directories(fs::path(state).parent_path());
  ASSERT_FALSE(agent::PrivateDirectory(state));
  sim::Subprocess daemon = Start({"service", "run", "--state", state});

  constexpr char kRecovery[] =
      R"(completed|state_unavailable|{"protocol_version":"1.0","recovery_code":"state_unavailable","native_enforcement":"unavailable"})";
  auto onStatusSocket = [&] {
    auto request = localcontrol::newRequest("status");
    if (!request.ok()) return std::string("bad request");
    auto response = localcontrol::exchange(base::Context::Background(), *request, [&](const base::Context& ctx) {
      return localcontrol::dialStatus(ctx, state);
    });
    if (!response.ok()) return "error " + response.error().Message();
    return response->status + "|" + response->code + "|" + response->data.text;
  };
  const auto until = std::chrono::steady_clock::now() + kPatience;
  std::string answer;
  while ((answer = onStatusSocket()) != kRecovery) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto control = localcontrol::Call(base::Context::Background(), state, "status");
  ASSERT_TRUE(control.ok()) << control.error().Message();
  EXPECT_EQ(control->status + "|" + control->code + "|" + control->data.text, kRecovery);

  ASSERT_FALSE(daemon.Signal(SIGTERM));
  auto out = End(daemon);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->status, (sim::ExitStatus{false, 0})) << out->out << out->err;
  EXPECT_EQ(out->out, "Done.\n");  // the one completed result
  bool waiting = false;
  for (const auto& [type, line] : Log()) waiting = waiting || line.find("Tavmin is waiting for local repair") != std::string::npos;
  EXPECT_TRUE(waiting);
}

// A computer whose enrollment the controller removed, as the daemon finds it at start.
class RemovedDeviceRun : public ServiceRun {
 protected:
  static constexpr char kKidGUID[] = "5A1D7E2C-0B6E-4C3A-9F11-2B7D4E6A4501";

  void SetUp() override {
    ServiceRun::SetUp();
    if (IsSkipped()) return;
    root_->InstallTools();
    testing::AddUser("kid", "4501", kKidGUID);
    fs::create_directories(root_->Path("/private/etc/ssh/sshd_config.d"));
    WriteFile(root_->Path("/private/etc/ssh/sshd_config"), "Include /etc/ssh/sshd_config.d/*\n");
    fs::create_directories(fs::path(state_).parent_path());
  }

  // An enrolled record of kid that the controller removed, saved with its recovery target; its
  // selected identity names uid.
  core::Capsule Save(uint32_t uid) {
    core::Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    s.origin = "https://controller.test";
    s.selected_login = "kid";
    s.selected_identity.text = std::string(R"({"platform":"macos","generated_uid":")") + kKidGUID +
                               R"(","uid":)" + std::to_string(uid) + R"(,"record_name":"kid"})";
    s.enrollment_removed = true;
    base::Error err = agent::InitializeCore(state_, s);
    EXPECT_FALSE(err) << err.Message();
    err = agent::SaveRecoveryTarget(state_, s, false);
    EXPECT_FALSE(err) << err.Message();
    return s;
  }

  std::string KidRecord() const { return root_->Path("/private/var/db/sim/dirsvc/Local/Default/users/kid.json"); }

  // kid denied as a running setup leaves it: the enrollment's denial and the package-recovery denial.
  void Deny(const core::Capsule& s) {
    std::string record = testing::ReadFileOrDie(KidRecord());
    const std::string policies = R"("policies":{"authentication":[{"identifier":"com.quorvane.tavmin.access.)" +
                                 macagent::resourceID(s.enrollment.enrollment_id) +
                                 R"(","content":"policyAttributeCurrentTime >= 32503679999"},)"
                                 R"({"identifier":"com.quorvane.tavmin.access.04223e46491b6a2922f06388bb275620",)"
                                 R"("content":"policyAttributeCurrentTime >= 32503679999"}]})";
    const size_t at = record.find(R"("policies":null)");
    ASSERT_NE(at, std::string::npos) << record;
    record.replace(at, std::string_view(R"("policies":null)").size(), policies);
    WriteFile(KidRecord(), record);
  }

  core::Capsule Record() {
    auto repo = agent::OpenCore(state_);
    EXPECT_TRUE(repo.ok()) << repo.error().Message();
    return repo.ok() ? (*repo)->Snapshot() : core::Capsule();
  }
};

TEST_F(RemovedDeviceRun, IsReleasedResetAndAnsweredUntilSIGTERM) {
  const core::Capsule before = Save(4501);
  Deny(before);
  sim::Subprocess daemon = Start();

  // Both sockets answer for the removed device once the record is reset.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  std::string pairing;
  while ((pairing = Ask("pairing_status")).rfind(R"(completed||{"removed_at":")", 0) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << pairing;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string status = Ask("status");
  EXPECT_EQ(status.rfind("completed||{", 0), 0u) << status;
  EXPECT_NE(status.find(R"("removed_at":")"), std::string::npos) << status;
  auto control = localcontrol::Call(base::Context::Background(), state_, "status");
  ASSERT_TRUE(control.ok()) << control.error().Message();
  EXPECT_NE(control->data.text.find(R"("removed_at":")"), std::string::npos) << control->data.text;
  auto doctor = localcontrol::Call(base::Context::Background(), state_, "doctor");
  ASSERT_TRUE(doctor.ok()) << doctor.error().Message();
  EXPECT_EQ(doctor->status + "|" + doctor->code, "failed|unsupported_capability");

  ASSERT_FALSE(daemon.Signal(SIGTERM));
  auto out = End(daemon);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->status, (sim::ExitStatus{false, 0})) << out->out << out->err;

  const core::Capsule after = Record();
  EXPECT_FALSE(after.enrollment_removed);
  EXPECT_TRUE(after.enrollment.enrollment_id.empty());
  EXPECT_TRUE(after.selected_login.empty());
  EXPECT_FALSE(after.removed_at.IsZero());
  EXPECT_EQ(after.origin, before.origin);
  EXPECT_EQ(after.store_incarnation, before.store_incarnation);
  EXPECT_EQ(after.last_group_id, before.last_group_id);
  EXPECT_TRUE(agent::RecoveryTarget(state_).selected_login.empty());
  // Nothing of this system is left on kid's record.
  const std::string kid = testing::ReadFileOrDie(KidRecord());
  EXPECT_EQ(kid.find("com.quorvane.tavmin."), std::string::npos) << kid;
  EXPECT_FALSE(fs::exists(root_->Path("/private/etc/ssh/sshd_config.d/000-tavmin.conf")));
}

TEST_F(RemovedDeviceRun, AReleaseThatCannotBeVerifiedKeepsTheRecordAndFails) {
  // The record names kid with another uid: the account changed since setup.
  const core::Capsule before = Save(4777);
  Deny(before);
  sim::Subprocess daemon = Start();
  auto out = End(daemon);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->status, (sim::ExitStatus{false, 1})) << out->out << out->err;
  EXPECT_NE(out->err.find("(native_release_unverified)"), std::string::npos) << out->err;
  const core::Capsule after = Record();
  EXPECT_TRUE(after.enrollment_removed);
  EXPECT_EQ(after.enrollment.enrollment_id, before.enrollment.enrollment_id);
  EXPECT_TRUE(after.removed_at.IsZero());
  // A removed enrollment limits nobody any more: the daemon forgot its recovery target at start.
  EXPECT_TRUE(agent::RecoveryTarget(state_).selected_login.empty());
  // The denial stands until an administrator resolves it.
  EXPECT_NE(testing::ReadFileOrDie(KidRecord()).find("com.quorvane.tavmin.access."), std::string::npos);
}

// A computer whose state broke: the daemon serves recovery mode for the login the old setup limited
// until an administrator's Start over pairs a new setup beside the state and swaps it in.
class StartOverRun : public RemovedDeviceRun {
 protected:
  static constexpr char kLeeGUID[] = "5A1D7E2C-0B6E-4C3A-9F11-2B7D4E6A4502";

  void SetUp() override {
    RemovedDeviceRun::SetUp();
    if (IsSkipped()) return;
    testing::AddUser("lee", "4502", kLeeGUID);
  }
  void TearDown() override {
    if (controller_) {
      (void)controller_->Signal(SIGTERM);
      (void)End(*controller_);
    }
  }

  // kid's enrolled setup, denied and with its recovery target saved, whose record then broke.
  core::Capsule Break() {
    core::Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    s.origin = "https://controller.test";
    s.selected_login = "kid";
    s.selected_identity.text = std::string(R"({"platform":"macos","generated_uid":")") + kKidGUID +
                               R"(","uid":4501,"record_name":"kid"})";
    base::Error err = agent::InitializeCore(state_, s);
    EXPECT_FALSE(err) << err.Message();
    err = agent::SaveRecoveryTarget(state_, s, false);
    EXPECT_FALSE(err) << err.Message();
    Deny(s);
    err = agent::writePrivateFile(state_ + "/capsule.json", "{\"damaged");
    EXPECT_FALSE(err) << err.Message();
    return s;
  }

  // The test controller approving every pairing; its origin.
  std::string StartController() {
    sim::Command c;
    c.path = TAVMIN_TEST_CONTROLLER;
    c.args = {controller_dir_.path(), "--auto-approve", "--desired", TAVMIN_TEST_POLICY};
    c.fds[1] = sim::Descriptor::Pipe();
    auto started = sim::Subprocess::Start(c);
    if (!started.ok()) return "error " + started.error().Message();
    controller_.emplace(std::move(*started));
    controller_out_ = controller_->TakePipe(1);
    testing::LineReader lines;
    return lines.Next(controller_out_.get(), kPatience);
  }

  testing::TempDir controller_dir_;
  std::optional<sim::Subprocess> controller_;
  base::UniqueFd controller_out_;
};

TEST_F(StartOverRun, TheRecoveryDaemonYieldsToTheCommitAndRunsTheNewSetup) {
  Break();
  const std::string origin = StartController();
  ASSERT_EQ(origin.rfind("https://", 0), 0u) << origin;
  sim::Subprocess daemon = Start();
  ASSERT_TRUE(AskUntil("status", R"(completed|state_unavailable|{"protocol_version":"1.0","recovery_code":"state_unavailable","native_enforcement":"unavailable"})"));

  // The administrator's Start over is the installed program run again, and the helper's roles serve
  // only a parent running the image installed as the daemon. Here the two are different builds, so
  // the signed driver is exchanged with the installed file for its run and exchanged back after it:
  // the recovery daemon, which keeps running, then runs the installed image again under the name it
  // started from (a file renamed over it would leave that name deleted for the rest of its life).
  // While the driver runs, a recovery round of the daemon finds no helper that serves it; the rounds
  // repeat, and the daemon steps aside for the commit anyway.
  root_->Install(TAVMIN_STARTOVER_DRIVER, "/opt/tavmin/startover", 0755);
  product_->signer().Sign(root_->Path("/opt/tavmin/startover"), "com.quorvane.tavmind", "QJ4RT7WK2M");
  const std::string installed = root_->Path(sim::kInstalledDaemon), driver = root_->Path("/opt/tavmin/startover");
  const auto exchange = [&] {
    return ::renameat2(AT_FDCWD, driver.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0;
  };
  ASSERT_TRUE(exchange()) << std::strerror(errno);
  sim::Command drive;
  drive.path = installed;
  drive.args = {"lee", origin, controller_dir_.Join("server_ca.pem"), controller_dir_.Join("client_ca.pem")};
  drive.fds[2] = sim::Descriptor::Pipe();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
  auto driven = sim::Run(ctx, drive);
  ASSERT_TRUE(exchange()) << std::strerror(errno);
  ASSERT_TRUE(driven.ok()) << driven.error().Message();
  EXPECT_EQ(driven->status, (sim::ExitStatus{false, 0})) << driven->out << driven->err;

  // The daemon opens the new state by itself and runs lee's enrollment.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  std::string status;
  while ((status = Ask("status")).find(R"("enrolled":true)") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status.rfind("completed||{", 0), 0u) << status;
  // The old setup's denial is gone from kid, and the new setup is the recovery target now.
  const std::string kid = testing::ReadFileOrDie(KidRecord());
  EXPECT_EQ(kid.find("com.quorvane.tavmin.access."), std::string::npos) << kid;
  while (agent::RecoveryTarget(state_).selected_login != "lee") {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(agent::ReplacementInterrupted(state_));
  EXPECT_TRUE(agent::startover::Listing(state_, agent::kReplacementKind).empty());

  ASSERT_FALSE(daemon.Signal(SIGTERM));
  auto out = End(daemon);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->status, (sim::ExitStatus{false, 0})) << out->out << out->err;
}

}  // namespace
}  // namespace tavmin::daemon
