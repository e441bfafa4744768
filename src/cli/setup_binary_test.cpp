// `tavmin setup` as the built program runs it: signed and installed in a fake root, run as root
// with a pseudo-terminal (or a pipe) on its standard input, pairing with the loopback test
// controller named by TAVMIN_CONTROLLER_URL and the trust files, the stand-in launchctl and a
// status socket that records what the daemon is asked.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "cli/setup.h"
#include "localcontrol/server.h"
#include "macos/launchd.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/controller/controller.h"
#include "testing/controller/model.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/pki/test_pki.h"
#include "testing/run_cli.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr std::string_view kInstalledState = "/Library/Application Support/Quorvane/Tavmin";
// Setup writes this to standard error ahead of the question, so the tests that compare the whole
// stream put it first.
constexpr std::string_view kCodeLine = "The code is ABCD-EFGH. Enter it in the Tavmin app on your iPhone.\n";
constexpr std::string_view kPaired = "Paired. Check service status for fresh native enforcement evidence.\n";
constexpr const char* kKid = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";
constexpr const char* kBob = "7D2E1B3C-4A5F-4C6D-9E8F-112233445566";

// Builds the complete standard error of a refused run, line feed included, so that a comparison
// also catches extra output. The default code is the one that usage errors carry.
std::string Failure(std::string_view message, std::string_view code = "invalid_arguments") {
  return "Error: " + std::string(message) + " (" + std::string(code) + ")\n";
}

// The keyboard side of a pseudo-terminal whose other side is the program's standard input.
struct Terminal {
  Terminal() {
    // O_NOCTTY keeps the test process from taking this as its controlling terminal, and O_CLOEXEC
    // keeps the descriptor from leaking into the programs it starts.
    master = base::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_GE(master.get(), 0);
    // Access must be granted and the pair unlocked before the other side can be opened by name
    // below.
    EXPECT_EQ(::grantpt(master.get()), 0);
    EXPECT_EQ(::unlockpt(master.get()), 0);
    slave = base::UniqueFd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_GE(slave.get(), 0);
  }
  // The keys wait in the terminal's input queue, so a test can type its answer before the program
  // that reads it has started.
  void Type(std::string_view keys) const {
    ASSERT_EQ(::write(master.get(), keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // What the terminal shows, read until it holds want or a minute has passed.
  std::string ShowsUntil(std::string_view want) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Searches all that was gathered so far, earlier calls included, so waiting again for a text
    // already seen returns at once.
    while (shown.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master.get(), POLLIN, 0};
      // Waits in slices of 100 ms, so the deadline is looked at again even when the terminal stays
      // silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t got = ::read(master.get(), buf, sizeof buf);
      if (got > 0) shown.append(buf, static_cast<size_t>(got));
    }
    return shown;
  }

  // The slave side is held open here as well, so the terminal and its typed input outlast any one
  // program that uses it.
  base::UniqueFd master, slave;
  std::string shown;
};

// Records each operation asked on the installed state's status socket and answers it done.
class StatusSocket {
 public:
  explicit StatusSocket(const std::string& state) {
    auto server = localcontrol::NewStatusServer(
        state, [this](const base::Context&, const localcontrol::Actor&, const localcontrol::Request& r) {
          // The handler runs outside the test's own thread, so the list it shares with Asked() is
          // guarded by the mutex.
          std::lock_guard lock(mu_);
          asked_.push_back(r.operation);
          localcontrol::Response response;
          response.status = "completed";
          return response;
        });
    EXPECT_TRUE(server.ok()) << server.error().Message();
    // A failed expectation does not leave the constructor, so this return keeps the failed result
    // from being used. The destructor copes with the missing server and thread.
    if (!server.ok()) return;
    server_ = std::move(*server);
    // As the installed daemon's: root may start the engine there.
    server_->SetMacActionPeer([](int) { return true; });
    // Started last, once the server is stored and its peer rule is set, because the thread uses
    // both from then on.
    runner_ = std::jthread([this] { (void)server_->Run(ctx_); });
  }
  // The order matters: cancelling makes Run return, joining waits for that, and the server is
  // closed only when its thread no longer uses it.
  ~StatusSocket() {
    cancel_();
    if (runner_.joinable()) runner_.join();
    if (server_) server_->Close();
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Holds what the two references below are bound to, so it has to be declared before them.
  std::pair<base::Context, base::CancelFunc> pair_ = base::WithCancel(base::Context::Background());
  base::Context& ctx_ = pair_.first;
  base::CancelFunc& cancel_ = pair_.second;
  std::unique_ptr<localcontrol::Server> server_;
  std::jthread runner_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

class SetupBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The signed product is made once for the suite, and not at all without root, where each test
    // is skipped before it would need it.
    if (::geteuid() == 0) product_ = new testing::SignedProduct(testing::TavmindBinary(), TAVMIN_APP);
  }
  static void TearDownTestSuite() {
    delete product_;
    product_ = nullptr;
  }

  SetupBinary() : controller_(pki_), model_(pki_) {}

  void SetUp() override {
    // The skip returns from SetUp at once, before product_, null for an ordinary user, is used.
    if (::geteuid() != 0) GTEST_SKIP() << "setup is an administrator's, and the installed product root's";
    root_ = std::make_unique<testing::FakeRoot>();
    product_->Install(*root_);
    root_->InstallTools();
    const std::string definition = root_->Path(macos::kDaemonDefinitionPath);
    testing::WriteFileOrDie(definition, std::string(macos::DaemonDefinition()));
    ASSERT_EQ(::chmod(definition.c_str(), 0644), 0);
    // Creates the parent alone. The state directory stays absent, so its presence after a run can
    // show that a refused or cancelled setup left something behind.
    fs::create_directories(root_->Path("/Library/Application Support/Quorvane"));
    state_ = root_->Path(kInstalledState);

    testing::AddUser("kid", "501", kKid);
    // The three accounts cover the cases setup tells apart: kid is the standard login that can be
    // paired, bob is refused as an administrator and daemon as a system account.
    testing::AddUser("bob", "502", kBob, /*admin=*/true);
    testing::AddUser("daemon", "1", "44444444-2222-3333-4444-555555555555");

    testing::WriteFileOrDie(root_->Path("/client.pem"), pki_.client_ca_pem());
    testing::WriteFileOrDie(root_->Path("/server.pem"), pki_.server_ca_pem());
    ASSERT_EQ(::chmod(root_->Path("/client.pem").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(root_->Path("/server.pem").c_str(), 0644), 0);
    // The model's handlers go in before the controller starts, and the start comes before any
    // Command call, which puts the controller's origin in the program's environment.
    model_.Install(controller_);
    ASSERT_FALSE(controller_.Start());
  }

  struct Ran {
    int status = -1;
    std::string out, err;
  };

  sim::Command Command(const Args& words, int in, std::optional<uid_t> uid = std::nullopt) {
    sim::Command c;
    // The file run is the installed daemon's, but argv0 names it tavmin, the command under test.
    c.path = root_->Path(sim::kInstalledDaemon);
    c.argv0 = "tavmin";
    c.args = words;
    c.env = {"PATH=/usr/bin:/bin", "TAVMIN_CONTROLLER_URL=" + controller_.origin(),
             "TAVMIN_CLIENT_CA_FILE=" + root_->Path("/client.pem"),
             "TAVMIN_SERVER_CA_FILE=" + root_->Path("/server.pem")};
    // A negative in gives a pipe, which is no terminal, so setup without --yes must stop at its
    // terminal check.
    c.fds[0] = in >= 0 ? sim::Descriptor::Parent(in) : sim::Descriptor::Pipe();
    c.fds[1] = sim::Descriptor::Pipe();
    c.fds[2] = sim::Descriptor::Pipe();
    c.output_limit = 1 << 20;
    if (uid) {
      c.uid = *uid;
      c.gid = static_cast<gid_t>(*uid);
    }
    return c;
  }

  // The program with the terminal (or, for in < 0, an empty pipe) as its standard input.
  Ran Run(const Args& words, int in, std::optional<uid_t> uid = std::nullopt) {
    Ran ran;
    // Bounds the run, so that a program stuck at its question fails the test instead of hanging
    // it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto out = sim::Run(ctx, Command(words, in, uid));
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
    if (!out.ok()) return ran;
    // A death by signal is reported as 128 plus its number, so SIGINT gives 130 and cannot pass
    // for the cancellation status 3. A run that could not start keeps -1.
    ran.status = out->status.signaled ? 128 + out->status.value : out->status.value;
    ran.out = std::move(out->out);
    ran.err = std::move(out->err);
    return ran;
  }

  // Counts over the controller's whole life, so a test with several runs has to compare with the
  // count before each.
  size_t Cancels() const {
    size_t n = 0;
    for (const auto& r : controller_.Requests()) n += r.path.ends_with("/cancel") ? 1 : 0;
    return n;
  }
  bool StateExists() const { return fs::exists(state_); }

  static inline testing::SignedProduct* product_ = nullptr;
  testing::TestPki pki_;
  testing::TestController controller_;
  testing::ControllerModel model_;
  std::unique_ptr<testing::FakeRoot> root_;
  std::string state_;
  Terminal terminal_;
};

TEST_F(SetupBinary, UsageTerminalAndAdministrator) {
  const int tty = terminal_.slave.get();
  const struct {
    Args words;
    int in;
    int status;
    std::string err;
  } cases[] = {
      {{"setup"}, tty, 2, Failure(kUsageSetup)},
      {{"account", "select"}, tty, 2, Failure(kUsageSetup)},
      {{"setup", "--list-accounts", "--no-start"}, tty, 2, Failure(kUsageListAccounts)},
      {{"setup", "--user", "kid"}, -1, 2, Failure(kSetupNeedsTerminal)},
      // With --yes no terminal is needed; administrators, system accounts and unknown logins are
      // never managed.
      {{"setup", "--user", "bob", "--yes"}, -1, 1, Failure("Choose an available standard login.", "protected_scope")},
      {{"setup", "--user", "daemon"}, tty, 1, Failure("Choose an available standard login.", "protected_scope")},
      {{"account", "select", "--user", "ghost"}, tty, 1,
       Failure("Choose an available standard login.", "protected_scope")},
  };
  for (const auto& c : cases) {
    const Ran ran = Run(c.words, c.in);
    EXPECT_EQ(ran.status, c.status) << ::testing::PrintToString(c.words) << ran.err;
    EXPECT_EQ(ran.err, c.err) << ::testing::PrintToString(c.words);
    EXPECT_EQ(ran.out, "");
  }
  // Needs a real unprivileged account, and this part is left out on a machine without it.
  if (std::optional<uid_t> user = testing::TestAccount("tvmtest1")) {
    // The same words gave root a usage error in the table above. Here they must give status 4,
    // which fixes that the administrator check comes before the one for conflicting options.
    const Ran ran = Run({"setup", "--list-accounts", "--no-start"}, tty, user);
    EXPECT_EQ(ran.status, 4) << ran.err;
    EXPECT_EQ(ran.err, Failure("Run setup as an administrator.", "administrator_required"));
  }
  // Holds for all the runs above together: each was refused before it wrote state or sent the
  // controller a request.
  EXPECT_FALSE(StateExists());
  EXPECT_TRUE(controller_.Requests().empty());
}

TEST_F(SetupBinary, ListsTheDirectorysLoginAccounts) {
  const Ran ran = Run({"setup", "--list-accounts", "--json"}, -1);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Bob comes before kid although he was added later and has the higher uid, and daemon is absent,
  // so this text fixes both the order and the filtering of the listing.
  EXPECT_EQ(ran.out,
            std::string(R"({"result":{"accounts":[)") +
                R"({"native_version":"1.0","status":"unchanged","account":{"generated_uid":")" + kBob +
                R"(","uid":502,"record_name":"bob","is_administrator":true,"is_system_account":false}},)"
                R"({"native_version":"1.0","status":"unchanged","account":{"generated_uid":")" + kKid +
                R"(","uid":501,"record_name":"kid","is_administrator":false,"is_system_account":false}})"
                R"(]},"schema":"tavmin.cli/1","status":"completed"})"
                "\n");
  EXPECT_FALSE(StateExists());
}

TEST_F(SetupBinary, AConfirmedJoinStartsTheServiceAndTheEngine) {
  // The quotes in the name exercise the escaping: the question must show them with a backslash
  // inside the outer pair.
  model_.SetGroup({.name = "Fam \"A\""});
  model_.AutoApprove(true);
  // Must be listening before the run, since setup asks for the engine's start over this socket.
  StatusSocket status(state_);
  // Capitals and surrounding blanks check that the answer is trimmed and compared without regard
  // to case.
  terminal_.Type(" YES \n");
  const Ran ran = Run({"setup", "--user", "kid"}, terminal_.slave.get());
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The terminal's echo of the typed answer goes to its master side, not to this pipe, so the
  // stream ends right after the question.
  EXPECT_EQ(ran.err, std::string(kCodeLine) + "Join \"Fam \\\"A\\\"\", managed by parent@example.com? [y/N] ");
  EXPECT_EQ(ran.out, kPaired);
  EXPECT_NE(root_->ToolCalls("launchctl").find("com.quorvane.tavmind"), std::string::npos)
      << root_->ToolCalls("launchctl");
  EXPECT_EQ(status.Asked(), std::vector<std::string>{"mac_activate_runtime"});
  EXPECT_EQ(Cancels(), 0u);
}

TEST_F(SetupBinary, ARefusalOrTheEndOfInputCancelsAtTheController) {
  // On an empty line ^D makes the program's read return zero bytes, so the answer is empty and
  // counts as a refusal like "n".
  for (const std::string_view keys : {"n\n", "\x04"}) {  // ^D: the terminal's end of input
    model_.AutoApprove(true);
    const size_t before = Cancels();
    terminal_.Type(keys);
    const Ran ran = Run({"setup", "--user", "kid"}, terminal_.slave.get());
    EXPECT_EQ(ran.status, 3) << ran.err;
    // The notice follows on the question's own line because the program writes no line feed after
    // asking.
    EXPECT_TRUE(ran.err.ends_with("managed by parent@example.com? [y/N] Cancelled.\n")) << ran.err;
    EXPECT_EQ(Cancels(), before + 1);
    EXPECT_FALSE(StateExists());
  }
  // Checked once after both rounds: neither may have touched the service.
  EXPECT_EQ(root_->ToolCalls("launchctl"), "");
}

TEST_F(SetupBinary, YesNeverAsks) {
  model_.AutoApprove(true);
  const Ran ran = Run({"setup", "--user", "kid", "--yes", "--no-start"}, -1);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Equality with the code line alone proves that no question was written.
  EXPECT_EQ(ran.err, kCodeLine);
  EXPECT_EQ(ran.out, kPaired);
  // An empty call log is the effect of --no-start; the confirmed join above, without that option,
  // does call launchctl.
  EXPECT_EQ(root_->ToolCalls("launchctl"), "");
}

TEST_F(SetupBinary, SIGINTAtTheQuestionCancels) {
  model_.AutoApprove(true);
  sim::Command c = Command({"setup", "--user", "kid"}, terminal_.slave.get());
  // Run hands over the output only after the exit, too late for a test that has to act while the
  // question is open.
  c.fds[2] = sim::Descriptor::Parent(terminal_.slave.get());  // the question shows on the terminal
  auto child = sim::Subprocess::Start(c);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // Waiting for the question makes sure the signal arrives after it was asked and not in an
  // earlier stage of the pairing.
  EXPECT_NE(terminal_.ShowsUntil("[y/N] ").find("[y/N] "), std::string::npos) << terminal_.shown;
  ASSERT_FALSE(child->Signal(SIGINT));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto out = child->Wait(ctx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The false says that the program exited by itself. Had SIGINT killed it, no cancellation could
  // have reached the controller, which the count below requires.
  EXPECT_EQ(out->status, (sim::ExitStatus{false, 3}));
  EXPECT_NE(terminal_.ShowsUntil("Cancelled.").find("Cancelled."), std::string::npos) << terminal_.shown;
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_FALSE(StateExists());
}

}  // namespace
}  // namespace tavmin::cli
