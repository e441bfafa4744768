// `tavmin doctor` as the built program runs it in a fake root, beside a scripted daemon on the state
// directory's control socket and a loopback listener standing in for the controller.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/repository.h"
#include "agent/test_support.h"
#include "base/unique_fd.h"
#include "cli/doctor.h"
#include "localcontrol/endpoint.h"
#include "localcontrol/server.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/pki/test_pki.h"
#include "testing/run_cli.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

namespace fs = std::filesystem;
namespace ts = agent::testsupport;
using Args = std::vector<std::string>;

// The controller's stand-in: a loopback listener that takes each connection and closes it at once,
// so a TLS handshake fails without waiting, and counts them.
class Controller {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back for Origin,
  // so parallel runs do not collide. The thread starts last because Accept uses the listener and
  // the pipe at once.
  Controller() {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::jthread([this] { Accept(); });
  }
  // The byte ends the poll in Accept. The join comes before the pipe is closed, as the thread must
  // not poll descriptors that are gone or reused; fd_ closes afterwards, as a member.
  ~Controller() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }
  // Whether a connection has been taken, waiting a generous while for the listener's task.
  bool AwaitConnection() const {
    // At most 3000 waits of 10 ms, about 30 seconds; it ends as soon as a connection is counted.
    for (int i = 0; i < 3000 && connections_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return connections_ > 0;
  }

 private:
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Looked at before the listener, so stopping wins even when connections are still queued.
      if (fds[1].revents != 0) return;
      const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ++connections_;
        ::close(c);
      }
    }
  }

  base::UniqueFd fd_;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

// Answers the control socket's operations as a test scripts them and counts what it was asked.
class Daemon {
 public:
  using Script = std::function<localcontrol::Response(const std::string& operation)>;

  // The handler keeps a pointer to this Daemon, so the server must stop before the object goes.
  // The count is taken under mu_, which is released before script runs. A failed setup leaves
  // server_ null and no thread, and the test goes on, since EXPECT does not stop it.
  Daemon(const std::string& state, Script script) {
    auto server = localcontrol::NewServer(
        state, [this, script = std::move(script)](const base::Context&, const localcontrol::Actor&,
                                                  const localcontrol::Request& r) {
          {
            std::lock_guard lock(mu_);
            ++asked_[r.operation];
          }
          return script(r.operation);
        });
    EXPECT_TRUE(server.ok()) << server.error().Message();
    if (!server.ok()) return;
    server_ = std::move(*server);
    runner_ = std::jthread([this] { (void)server_->Run(ctx_); });
  }
  ~Daemon() {
    // Cancelling lets Run return, so the join can finish before the server is closed. The join
    // cannot be left to runner_'s own destructor: mu_ and asked_ are declared after it and would
    // be destroyed while a handler might still use them.
    cancel_();
    if (runner_.joinable()) runner_.join();
    if (server_) server_->Close();
  }

  int Asked(const std::string& operation) {
    std::lock_guard lock(mu_);
    // Indexing inserts a zero for an operation never asked, so even this read can change the map
    // and needs the lock.
    return asked_[operation];
  }

 private:
  std::pair<base::Context, base::CancelFunc> pair_ = base::WithCancel(base::Context::Background());
  base::Context& ctx_ = pair_.first;
  base::CancelFunc& cancel_ = pair_.second;
  std::unique_ptr<localcontrol::Server> server_;
  std::jthread runner_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
};

localcontrol::Response Respond(std::string status, std::string code = "", std::string data = "") {
  localcontrol::Response r;
  r.status = std::move(status);
  r.code = std::move(code);
  r.data.text = std::move(data);
  return r;
}

// A daemon's report: every check passes but clock and sse_age; it also claims the package checks,
// which the command never takes from it. count cuts it short.
std::string DaemonReport(size_t count = 16) {
  std::string data = R"({"checks":[)";
  // Takes the ids in the order of DoctorIDs, so count must not exceed its size. A count of 15
  // still gives well-formed JSON but leaves out the last id, and decodeDoctorAnswer rejects it by
  // its size.
  for (size_t i = 0; i < count; ++i) {
    const std::string id(core::DoctorIDs[i]);
    if (i > 0) data += ',';
    if (id == "clock") {
      data += R"({"id":"clock","status":"fail","code":"clock_uncertain","recovery_command":null})";
    } else if (id == "sse_age") {
      data += R"({"id":"sse_age","status":"warn","code":"sse_stale","recovery_command":null})";
    } else {
      data += R"({"id":")" + id + R"(","status":"pass","code":null,"recovery_command":null})";
    }
  }
  return data + "]}";
}

// Each check of a JSON result as a short line, and the result's code and message.
struct Shown {
  std::string code, message;
  std::map<std::string, std::string> checks;
};

// Joins status, code and bracketed command, leaving out nulls, as in "warn sse_stale" or "fail
// service_unprivileged [tavmin service restart]". The EXPECT calls do not stop the function, so
// output that cannot be read returns what was gathered so far.
Shown Parse(const std::string& out) {
  Shown shown;
  base::Result<strictjson::Value> v = strictjson::Decode(out);
  EXPECT_TRUE(v.ok()) << out;
  if (!v.ok()) return shown;
  if (const strictjson::Value* code = v->Find("code")) shown.code = code->text();
  if (const strictjson::Value* message = v->Find("message")) shown.message = message->text();
  const strictjson::Value* result = v->Find("result");
  const strictjson::Value* checks = result != nullptr ? result->Find("checks") : nullptr;
  EXPECT_TRUE(checks != nullptr && checks->is_array() && checks->array().size() == 16) << out;
  if (checks == nullptr || !checks->is_array()) return shown;
  for (const strictjson::Value& c : checks->array()) {
    std::string line = c.Find("status")->text();
    if (const strictjson::Value* code = c.Find("code"); code != nullptr && code->is_string()) line += " " + code->text();
    if (const strictjson::Value* run = c.Find("recovery_command"); run != nullptr && run->is_string()) {
      line += " [" + run->text() + "]";
    }
    shown.checks[c.Find("id")->text()] = line;
  }
  return shown;
}

class DoctorBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "the socket folders and the fake root are root's";
    root_ = std::make_unique<testing::FakeRoot>();
    parent_ = root_->Path("/Library/Application Support/Quorvane");
    fs::create_directories(parent_);
    // SetUp creates only the parent. Each test makes the state directory itself, with MakeState or
    // mkdir, or goes without one.
    state_ = parent_ + "/Tavmin";
    // Trust for the TLS check, whose issuer pin the build does not carry.
    testing::WriteFileOrDie(root_->Path("/trust.pem"), pki_.client_ca_pem());
    // Readable by everyone, so a run under another uid can read it too.
    ASSERT_EQ(::chmod(root_->Path("/trust.pem").c_str(), 0644), 0);
  }

  testing::CliRun Run(const Args& words, std::optional<uid_t> uid = std::nullopt, bool state = true) {
    testing::CliOptions o;
    // The controller's address is the loopback listener, so connections the command opens to it
    // are counted in controller_.
    o.env = {"PATH=/usr/bin:/bin", "TAVMIN_CONTROLLER_URL=" + controller_.Origin(),
             "TAVMIN_CLIENT_CA_FILE=" + root_->Path("/trust.pem"), "TAVMIN_SERVER_CA_FILE=" + root_->Path("/trust.pem")};
    // Left out when state is false, which makes the command fall back on installedStateDirectory.
    if (state) o.env.push_back("TAVMIN_STATE_DIR=" + state_);
    o.uid = uid;
    Args argv = {"tavmin", "doctor"};
    argv.insert(argv.end(), words.begin(), words.end());
    return testing::RunCli(*root_, argv, o);
  }

  void MakeState(const core::Capsule& capsule) {
    base::Error err = agent::InitializeCore(state_, capsule);
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  // The file is empty: its presence is the mark. The state directory must exist before this is
  // called.
  void Mark() { ts::WritePrivate(state_ + "/package-recovery", ""); }

  testing::TestPki pki_;
  Controller controller_;
  std::unique_ptr<testing::FakeRoot> root_;
  std::string parent_;
  std::string state_;
};

// The fourteen live checks as a non-root caller sees them.
std::string PermissionRequired() {
  // Follows the order of DoctorIDs and the text form of the output: a status padded to eight
  // columns before the id, then the code on its own line, indented by eight.
  std::string text;
  for (std::string_view id : core::DoctorIDs) {
    if (id == "package_signature" || id == "package_layout") continue;
    text += "unknown " + std::string(id) + "\n        permission_required\n";
  }
  return text;
}

TEST_F(DoctorBinary, AnAdministratorWithoutSudo) {
  const std::optional<uid_t> admin = testing::TestAccount("tvmtest3");
  if (!admin || !localcontrol::administratorUID(*admin)) GTEST_SKIP() << "no tvmtest3 in group 80 on this machine";
  MakeState(ts::Record());
  // The daemon offers a complete report, so the count of zero at the end shows that the command
  // did not ask, not that it got no usable answer.
  Daemon daemon(state_, [](const std::string&) { return Respond("completed", "", DaemonReport()); });

  // Nothing installed: the package checks alone fail the command.
  testing::CliRun r = Run({}, *admin);
  EXPECT_EQ(r.status, 1);
  // A failed command writes its report to stderr with the message first; a completed one writes to
  // stdout with the message last.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Run sudo tavmin doctor to evaluate the checks marked permission_required. (prerequisites_missing)\n"
            "fail    package_signature\n"
            "        invalid_signature\n"
            "fail    package_layout\n"
            "        invalid_layout\n" +
                PermissionRequired());

  // The signed product installed: nothing fails.
  testing::Signer signer;
  signer.InstallAnchor(*root_);
  testing::InstallProduct(*root_, signer, testing::SimToolBinary(), testing::SimToolBinary());
  r = Run({}, *admin);
  // Unknown checks do not fail the command, so two passing package checks are enough for status 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pass    package_signature\npass    package_layout\n" + PermissionRequired() +
                       "Run sudo tavmin doctor to evaluate the checks marked permission_required.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(daemon.Asked("doctor"), 0);
}

TEST_F(DoctorBinary, RootWithoutAStateDirectory) {
  testing::CliRun r = Run({"--json"}, std::nullopt, false);
  EXPECT_EQ(r.status, 1);
  const Shown shown = Parse(r.out);
  EXPECT_EQ(shown.code, "prerequisites_missing");
  EXPECT_EQ(shown.message, "");
  for (const auto& [id, line] : shown.checks) {
    if (id != "package_signature" && id != "package_layout") {
      // A bare unknown, without permission_required, shows that the caller was elevated and the
      // check simply had no probe.
      EXPECT_EQ(line, "unknown") << id;
    }
  }
  EXPECT_TRUE(controller_.AwaitConnection()) << "the installed root's TLS check ran";
}

TEST_F(DoctorBinary, TheDaemonsSixteenChecksAreUsed) {
  MakeState(ts::Record());
  // The command's update check also asks this daemon for "status"; refusing it leaves the doctor
  // answer as the only one that succeeds.
  Daemon daemon(state_, [](const std::string& op) {
    return op == "doctor" ? Respond("completed", "", DaemonReport()) : Respond("failed", "unsupported_capability");
  });
  testing::CliRun r = Run({"--json"});
  EXPECT_EQ(r.status, 1);
  Shown shown = Parse(r.out);
  EXPECT_EQ(shown.message, "");
  // The package checks are the command's own, whatever the daemon said of them.
  EXPECT_EQ(shown.checks["package_signature"], "fail invalid_signature");
  EXPECT_EQ(shown.checks["package_layout"], "fail invalid_layout");
  EXPECT_EQ(shown.checks["clock"], "fail clock_uncertain");
  EXPECT_EQ(shown.checks["sse_age"], "warn sse_stale");
  EXPECT_EQ(shown.checks["sync_age"], "pass");
  EXPECT_EQ(shown.checks["identity"], "pass");
  EXPECT_EQ(daemon.Asked("doctor"), 1);

  // A failed package verification: the signature fails and the command says so.
  Mark();
  r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Package verification failed during the last install. Reinstall the signed "
                                "Tavmin package. (prerequisites_missing)\n"))
      << r.err;
  EXPECT_NE(r.err.find("fail    clock\n        clock_uncertain\n"), std::string::npos) << r.err;
  // The count goes on from the first run, so 2 means one question per run.
  EXPECT_EQ(daemon.Asked("doctor"), 2);
}

TEST_F(DoctorBinary, FifteenChecksAreIgnoredForTheRecordWhichTheDaemonHolds) {
  MakeState(ts::Record());
  Mark();
  // The test itself holds the lock. The refused report sends the command on to OpenCore, which
  // meets that lock, so neither source gives live checks.
  base::Result<std::unique_ptr<agent::CoreRepository>> held = agent::OpenCore(state_);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  Daemon daemon(state_, [](const std::string&) { return Respond("completed", "", DaemonReport(15)); });
  testing::CliRun r = Run({"--json"});
  EXPECT_EQ(r.status, 1);
  Shown shown = Parse(r.out);
  // The lock sentence replaces the package sentence; the marker's failure stays.
  EXPECT_EQ(shown.message,
            "Live checks are unavailable while another Tavmin process holds the state lock. Run tavmin doctor again "
            "when the service is ready.");
  EXPECT_EQ(shown.checks["package_signature"], "fail invalid_signature");
  EXPECT_EQ(shown.checks["clock"], "unknown");
  EXPECT_EQ(shown.checks["identity"], "unknown");
  EXPECT_EQ(shown.checks["capsule_permissions"], "unknown");
  // One question shows that the short report was received and refused, not missed.
  EXPECT_EQ(daemon.Asked("doctor"), 1);
  (*held)->Close();
}

TEST_F(DoctorBinary, ADaemonInRecoveryMeansStartOver) {
  // The directory exists without a record: the daemon gets a place for its socket, and the command
  // does not take the state for one never set up.
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  Daemon daemon(state_, [](const std::string&) { return Respond("failed", "state_unavailable"); });
  testing::CliRun r = Run({"--json"});
  EXPECT_EQ(r.status, 1);
  Shown shown = Parse(r.out);
  EXPECT_EQ(shown.code, "prerequisites_missing");
  EXPECT_EQ(shown.message,
            "Tavmin cannot use its saved state. Sign in to an administrator account on this computer, open Tavmin "
            "and choose Start over.");
  EXPECT_EQ(shown.checks["identity"], "fail state_unavailable");
  // The daemon's state_unavailable ends loading before permissions are checked, so identity is the
  // only live check with a probe.
  EXPECT_EQ(shown.checks["capsule_permissions"], "unknown");
}

TEST_F(DoctorBinary, AStagingRootIsNeverLive) {
  // If live state were read, the marker or the revoked record could bring a message, so the empty
  // message below shows that neither was used.
  core::Capsule revoked = ts::Record();
  revoked.recovery_code = "enrollment_revoked";
  MakeState(revoked);
  Mark();
  Daemon daemon(state_, [](const std::string&) { return Respond("completed", "", DaemonReport()); });
  const std::string stage = root_->Path("/stage");
  fs::create_directories(stage);
  // "//" passes the leading-slash test and leads the platform checks to the live layout, yet it
  // differs from "/" as typed, so live state is left alone.
  for (const std::string& root : {stage, std::string("//")}) {
    testing::CliRun r = Run({"--root", root, "--json"});
    Shown shown = Parse(r.out);
    EXPECT_EQ(shown.message, "") << root;
    for (const auto& [id, line] : shown.checks) {
      if (id != "package_signature" && id != "package_layout") {
        EXPECT_EQ(line, "unknown") << root << " " << id;
      }
    }
    // A staging folder's layout is not checked; "//" is the live layout, which is not installed.
    EXPECT_EQ(shown.checks["package_layout"], root == "//" ? "fail invalid_layout" : "unknown") << root;
    EXPECT_EQ(r.status, 1) << root;
  }
  EXPECT_EQ(daemon.Asked("doctor"), 0);
  EXPECT_EQ(daemon.Asked("status"), 0);
  EXPECT_EQ(controller_.Connections(), 0);

  // "/" typed as such asks the daemon and checks the controller's TLS.
  (void)Run({});
  EXPECT_EQ(daemon.Asked("doctor"), 1);
  // This question comes from the update check; loadDoctorProbes asks only for "doctor".
  EXPECT_EQ(daemon.Asked("status"), 1);
  EXPECT_TRUE(controller_.AwaitConnection());
}

}  // namespace
}  // namespace tavmin::cli
