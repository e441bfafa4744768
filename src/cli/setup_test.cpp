// `tavmin setup` in process: its checks in their order, the listing, the join's question read from a
// pipe or a pseudo-terminal, and whole runs against the loopback test controller with a fake clock.

#include "cli/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/repository.h"
#include "base/unique_fd.h"
#include "cli/pair_core.h"
#include "cli/status.h"
#include "macos/accounts.h"
#include "testing/controller/controller.h"
#include "testing/controller/model.h"
#include "testing/fake_clock.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Runs the quoting and the join's question on their own, then the whole command through setupCore
// and run, on a cli whose environment, hooks, clock, writers and input belong to the test.
// ConfirmTest answers from a pipe and SetupTest from a pseudo-terminal, while a controller model
// replies to the pairing requests. The service hooks only record their calls in events_, so a test
// can compare what was started and in which order. Tests of a waiting question run it on a second
// thread and end it through the context or the fake clock. After a refused or failed run they look
// for what it left: state, events, requests and unread input.
constexpr std::string_view kPaired = "Paired. Check service status for fresh native enforcement evidence.";

// The default code is the one for usage errors. TextFailure("Choose an available standard login.",
// "protected_scope") gives "Error: Choose an available standard login. (protected_scope)" and a
// line feed.
std::string TextFailure(std::string_view message, std::string_view code = "invalid_arguments") {
  return "Error: " + std::string(message) + " (" + std::string(code) + ")\n";
}

// Standard logins "kid" and "kid2"; "root" is an administrator and "daemon" a system account, both
// protected; anyone else is unknown.
class Logins final : public core::Identity {
 public:
  // An unknown login is an error, while a protected one is a successful result marked "protected",
  // so setup has to refuse both by different paths. The uid is spliced in as a bare JSON number:
  // 501 for kid, 502 for kid2, 0 for root and 1 for daemon. The generated_uid is the same for all
  // four.
  base::Result<core::IdentityFact> Inspect(const base::Context&, std::string_view login) override {
    if (login != "kid" && login != "kid2" && login != "root" && login != "daemon") return base::New("no such login");
    const bool standard = login == "kid" || login == "kid2";
    const std::string uid = login == "root" ? "0" : login == "daemon" ? "1" : login == "kid" ? "501" : "502";
    return core::IdentityFact{
        strictjson::RawJSON{R"({"platform":"macos","generated_uid":"5B1E2A9C-3D4F-4A6B-8C7D-9E0F1A2B3C4D","uid":)" +
                            uid + R"(,"record_name":")" + std::string(login) + R"("})"},
        3, std::string(standard ? "standard" : "protected"), true, {}};
  }
};

// A pseudo-terminal: the slave is the command's standard input, the master the keyboard.
struct Terminal {
  // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps the pair from becoming
  // the test process's controlling terminal.
  Terminal() {
    master = base::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_GE(master.get(), 0);
    EXPECT_EQ(::grantpt(master.get()), 0);
    EXPECT_EQ(::unlockpt(master.get()), 0);
    slave = base::UniqueFd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_GE(slave.get(), 0);
  }
  // Nothing here changes the terminal's line settings, so keys become readable once a line feed or
  // ^D completes them. They may be typed before the command runs and wait in the terminal until it
  // reads.
  void Type(std::string_view keys) const { ASSERT_EQ(::write(master.get(), keys.data(), keys.size()), ssize_t(keys.size())); }

  base::UniqueFd master, slave;
};

struct Pipe {
  Pipe() {
    int fds[2];
    // The ends are left blocking: a read from an empty pipe waits for as long as the writing end
    // is open, which the tests of a waiting question rely on.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = base::UniqueFd(fds[0]);
    write = base::UniqueFd(fds[1]);
  }
  void Feed(std::string_view bytes) const {
    ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // What is left unread, once the writing end is closed.
  std::string Rest() {
    // A pipe reports its end only when the last writer is gone; with this end open the loop below
    // would block after the last byte. Nothing can be fed after this call.
    write.reset();
    std::string rest;
    char buf[512];
    ssize_t got;
    while ((got = ::read(read.get(), buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(got));
    return rest;
  }
  base::UniqueFd read, write;
};

// Fails as a write to a closed reader does, so that a test can tell the writer's own error from a
// cancelled pairing.
class FailingWriter final : public Writer {
 public:
  base::Error Write(std::string_view) override { return base::Errno(EPIPE, "write"); }
};

// ---- The question's quoting.

TEST(QuoteText, EveryCharacterThatCouldActOnATerminalIsWrittenAsAnEscape) {
  // In the raw literals \x1b is four characters of expected output; in the ordinary ones it is a
  // single byte. The input with a zero byte needs its explicit length of 8, since a view made from
  // the bare literal would stop after "nul".
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {R"(Fam "A")", R"("Fam \"A\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"red\x1b[31m", R"("red\x1b[31m")"},
      {std::string_view("nul\0del\x7f", 8), R"("nul\x00del\x7f")"},
      // Printable characters beyond ASCII stay; other spaces, format and C1 controls do not.
      {"Müller 👪 \xef\xbf\xbd", "\"Müller 👪 \xef\xbf\xbd\""},
      {"a\xc2\xa0" "b\xe2\x80\x8b" "c\xc2\x85" "d\xe2\x80\xa8" "e\xe2\x80\xae", R"("a\u00a0b\u200bc\u0085d\u2028e\u202e")"},
      {"\xf3\xa0\x80\x81\xee\x80\x80\xcd\xb8", R"("\U000e0001\ue000\u0378")"},  // tag, private use, unassigned
      // Each byte that is not part of valid UTF-8 on its own.
      {"\xff\xc0\xaf", R"("\xff\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},      // past U+10FFFF
      {"x\xe2\x82", R"("x\xe2\x82")"},                    // cut short
      {"\xe2\x82\xac\x80", "\"\xe2\x82\xac\\x80\""},      // a stray continuation after a whole character
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

// ---- The join's question.

class ConfirmTest : public ::testing::Test {
 protected:
  // The cli holds the bare descriptor number and pipe_ keeps the ownership. A test that replaces
  // the pipe has to set c_.in again.
  void SetUp() override {
    c_.o.err = err_;
    c_.in = pipe_.read.get();
  }
  base::Error Ask(const base::Context& ctx = {}) { return confirmPairing(c_, ctx, offer_); }

  cli c_;
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  Pipe pipe_;
  // The group's name holds quotes and the sequence that sets a terminal's title (escape, "]0;x",
  // bell), so an unquoted question would act on the terminal.
  core::PairingOffer offer_{"g1", "Fam \"A\"\x1b]0;x\a", "parent@example.com", false};
};

TEST_F(ConfirmTest, OnlyYOrYesAcceptsAndNothingPastTheLineIsRead) {
  // The answer is trimmed of white space, Unicode's included, and compared without case as a
  // whole. The last column shows where reading stopped: " YES \nnext" leaves "next", so the reader
  // may not read ahead. With 255 spaces the "y" is byte 256 and still counts, leaving just the
  // line feed.
  const struct {
    std::string input;
    bool accepted;
    std::string rest;  // still unread afterwards
  } cases[] = {
      {"y\n", true, ""},
      {" YES \nnext", true, "next"},
      {"\tYeS\r\n", true, ""},
      {"y\u00a0\n", true, ""},
      {"\u2002yes\u202f\n", true, ""},
      {"y\u200b\n", false, ""},  // zero-width space is not white space
      {"y", true, ""},  // the end of input ends the line
      {"\n", false, ""},
      {"n\ny\n", false, "y\n"},
      {"yes please\n", false, ""},
      {"ye\n", false, ""},
      {"", false, ""},
      // 256 bytes without a line feed are the whole answer; the "y" behind them is never read.
      {std::string(256, ' ') + "y\n", false, "y\n"},
      {std::string(255, ' ') + "y\n", true, "\n"},
  };
  for (const auto& c : cases) {
    // A pipe for each case, so that bytes left unread by one are not taken as the next one's
    // answer.
    Pipe pipe;
    c_.in = pipe.read.get();
    pipe.Feed(c.input);
    // These two inputs have neither a line feed nor 256 bytes, so just the end of the input can
    // finish them; with the writer open the read would wait forever.
    if (c.input.empty() || c.input == "y") pipe.write.reset();
    const base::Error err = Ask();
    if (c.accepted) {
      EXPECT_FALSE(err) << c.input << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, errPairingCancelled)) << c.input << ": " << err.Message();
      EXPECT_EQ(err.Message(), "pairing cancelled");
    }
    EXPECT_EQ(pipe.Rest(), c.rest) << c.input;
  }
  // The group cannot act on the terminal; the manager is written as the controller sent it.
  std::string question = "Join \"Fam \\\"A\\\"\\x1b]0;x\\a\", managed by parent@example.com? [y/N] ";
  // err_ collects the output of the whole table, so this expects one question per case and nothing
  // more: an unclear answer such as "yes please" is refused, not asked again.
  std::string all;
  for (size_t i = 0; i < std::size(cases); ++i) all += question;
  EXPECT_EQ(err_->text(), all);
}

TEST_F(ConfirmTest, YesAcceptsWithoutAskingAndAnEndedContextAnswersFirst) {
  c_.setup_yes = true;
  // The pipe is empty and its writer is open, so a read here would hang; that the call returns
  // shows the input was left alone.
  EXPECT_FALSE(Ask());
  EXPECT_EQ(err_->text(), "");

  // Tried with --yes on and then off: the cancellation wins over the automatic acceptance, and no
  // question is written once the context has ended.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(base::Is(Ask(ctx), base::Canceled()));
  c_.setup_yes = false;
  EXPECT_TRUE(base::Is(Ask(ctx), base::Canceled()));
  EXPECT_EQ(err_->text(), "");
}

TEST_F(ConfirmTest, AFailedWriteOrReadIsReturnedAsItself) {
  // The question is written before the answer is read, so this returns the write's error although
  // the pipe is empty and open.
  c_.o.err = std::make_shared<FailingWriter>();
  base::Error err = Ask();
  EXPECT_TRUE(base::IsErrno(err, EPIPE)) << err.Message();

  c_.o.err = err_;
  // A directory can be opened for reading, but read fails on it with EISDIR. That error must reach
  // the caller and not pass for a refusal.
  base::UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  c_.in = directory.get();
  err = Ask();
  EXPECT_TRUE(base::IsErrno(err, EISDIR)) << err.Message();
}

TEST_F(ConfirmTest, TheContextsEndEndsAWaitingReadAndLeavesTheInputOpen) {
  // The caller's cancellation (a signal) and the approval's deadline on the fake clock.
  for (const bool deadline : {false, true}) {
    tavmin::testing::FakeClock clock;
    auto [ctx, cancel] = deadline ? base::WithTimeout(base::Context(), 10min, clock) : base::WithCancel(base::Context());
    auto asked = std::async(std::launch::async, [&, ctx = ctx] { return Ask(ctx); });
    if (deadline) {
      // The timeout was set on this clock before the thread started, so there is no timer to wait
      // for. Whether Ask is already reading or has yet to begin, the result must be the same.
      clock.Advance(10min);
    } else {
      cancel();
    }
    const base::Error err = asked.get();
    EXPECT_TRUE(base::Is(err, deadline ? base::DeadlineExceeded() : base::Canceled())) << err.Message();
    // Fed only after Ask has returned: had it closed the descriptor, or left a reader behind,
    // these bytes would not all come back.
    pipe_.Feed("y\n");
    EXPECT_EQ(pipe_.Rest(), "y\n");  // still open, nothing taken
    // Rest closed the writing end, so the second round needs a new pipe, and c_.in its new
    // descriptor.
    pipe_ = Pipe();
    c_.in = pipe_.read.get();
  }
}

// ---- The command.

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : controller_(pki_), model_(pki_), clock_(base::SystemClock().Now(), 1000s) {}

  void SetUp() override {
    // The skip leaves the test's body unrun, so without root none of the command tests below check
    // anything.
    if (::geteuid() != 0) GTEST_SKIP() << "setup is an administrator's";
    model_.Install(controller_);
    ASSERT_FALSE(controller_.Start());
    WriteFile(dir_.Join("client.pem"), pki_.client_ca_pem());
    WriteFile(dir_.Join("server.pem"), pki_.server_ca_pem());
    // A regular file holding an acceptable answer: setup has to turn it down because it is not a
    // terminal, not because of what it says.
    WriteFile(dir_.Join("input"), "y\n");
    env_ = {{"TAVMIN_CONTROLLER_URL", controller_.origin()},
            {"TAVMIN_CLIENT_CA_FILE", dir_.Join("client.pem")},
            {"TAVMIN_SERVER_CA_FILE", dir_.Join("server.pem")},
            {"TAVMIN_STATE_DIR", dir_.Join("state")}};
    // A name missing from the map reads as empty, and the process's own environment is not
    // consulted, so the machine's variables cannot change a test.
    c_.env = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    // The cli keeps pointers to hooks_ and clock_, so a hook that a test sets later, as the
    // listing does, still takes effect.
    c_.hooks = &hooks_;
    c_.clock = &clock_;
    c_.o.out = out_;
    c_.o.err = err_;
    c_.in = terminal_.slave.get();
    hooks_.coreIdentity = std::make_shared<Logins>();
    hooks_.startAgentService = [this](const base::Context&, std::string_view directory) {
      events_.push_back("start " + std::string(directory));
      return base::Error();
    };
    hooks_.activateInstalledRuntime = [this](const base::Context&, std::string_view directory) {
      events_.push_back("activate " + std::string(directory));
    };
  }

  static void WriteFile(const std::string& path, std::string_view bytes) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  int Setup(const Args& args) { return setupCore(c_, args); }
  // The arguments are moved into the task, because the caller's temporary may be gone before the
  // thread uses it. The cli is shared with that thread: set it up before this call and read the
  // captured output after get().
  std::future<int> SetupAsync(Args args) {
    return std::async(std::launch::async, [this, args = std::move(args)] { return Setup(args); });
  }
  // lstat also counts a dangling link as existing state; a failed lookup counts as absence.
  bool StateExists() const {
    struct ::stat st {};
    return ::lstat(dir_.Join("state").c_str(), &st) == 0;
  }
  // Counts over the controller's whole request log, so a test with several runs compares with the
  // number it had before.
  size_t Cancels() const {
    size_t n = 0;
    for (const auto& r : controller_.Requests()) n += r.path.ends_with("/cancel") ? 1 : 0;
    return n;
  }

  // Members are built in the order of their declaration, and the controller and the model take
  // pki_, so it has to stay ahead of them.
  tavmin::testing::TestPki pki_;
  tavmin::testing::TestController controller_;
  tavmin::testing::ControllerModel model_;
  tavmin::testing::FakeClock clock_;
  tavmin::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  Terminal terminal_;
  CliHooks hooks_;
  cli c_;
  std::vector<std::string> events_;
};

TEST_F(SetupTest, TheChecksComeInTheirOrder) {
  base::UniqueFd file(::open(dir_.Join("input").c_str(), O_RDONLY | O_CLOEXEC));
  const std::string usage = TextFailure(kUsageSetup);
  const std::string terminal = TextFailure(kSetupNeedsTerminal);
  const std::string list_usage = TextFailure(kUsageListAccounts);
  const std::string protected_scope = TextFailure("Choose an available standard login.", "protected_scope");
  // Several rows break two rules at once to show which is checked first. "ghost" without a
  // terminal gets the terminal's message, not the login's; adding --yes lifts that need, and the
  // login is then refused. Status 2 is a wrong call, 1 a refused login.
  const struct {
    Args args;
    bool tty;
    int status;
    std::string err;
  } cases[] = {
      {{}, true, 2, usage},
      {{"--yes", "--no-start"}, true, 2, usage},
      {{"--user", ""}, true, 2, usage},
      {{"--user", "kid", "extra"}, true, 2, usage},
      {{"--user", "kid", "--bogus"}, true, 2, usage},
      {{"--user", "kid", "--state", ""}, true, 2, usage},
      {{"--user", "ghost"}, false, 2, terminal},
      {{"--list-accounts", "--no-start"}, true, 2, list_usage},
      {{"--list-accounts", "--user", "kid"}, false, 2, list_usage},
      {{"--list-accounts", "--yes"}, false, 2, list_usage},
      // Past the terminal: --yes needs none. Administrators, system accounts and unknown logins
      // are never managed.
      {{"--user", "ghost", "--yes"}, false, 1, protected_scope},
      {{"--user", "root"}, true, 1, protected_scope},
      {{"--user", "daemon"}, true, 1, protected_scope},
  };
  for (const auto& c : cases) {
    err_ = std::make_shared<StringWriter>();
    c_.o.err = err_;
    c_.in = c.tty ? terminal_.slave.get() : file.get();
    Args args = {"setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Goes through the top-level run, which takes the input, writers, environment and hooks as
    // arguments, so c_ only lends its values here.
    const int status = run(base::Context(), args, c_.in, out_, err_, c_.env, {}, hooks_);
    EXPECT_EQ(status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err_->text(), c.err) << ::testing::PrintToString(c.args);
    // `account select` is the same command.
    args[0] = "select";
    // {"setup", "--user", "root"} becomes {"account", "select", "--user", "root"}; accountCore
    // drops "select" and hands the rest to setupCommand.
    args.insert(args.begin(), "account");
    err_ = std::make_shared<StringWriter>();
    EXPECT_EQ(run(base::Context(), args, c_.in, out_, err_, c_.env, {}, hooks_), c.status);
    EXPECT_EQ(err_->text(), c.err) << "account select " << ::testing::PrintToString(c.args);
  }
  // Checked once after the whole table: no row may have printed a result, created state or reached
  // the controller.
  EXPECT_EQ(out_->text(), "");
  EXPECT_FALSE(StateExists());
  EXPECT_TRUE(controller_.Requests().empty());
}

TEST_F(SetupTest, TheListingIsTheInspectionsOrIdentityUnavailable) {
  macos::Inspection kid{.native_version = "1.0", .status = "unchanged", .code = {},
                        .account = macos::Identity{.generated_uid = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22",
                                                   .uid = 501,
                                                   .record_name = "kid",
                                                   .is_administrator = false,
                                                   .is_system_account = false}};
  base::Result<std::vector<macos::Inspection>> listed = std::vector<macos::Inspection>{kid, macos::unavailableInspection()};
  // The hook captures listed by reference, so assigning an error to it further down changes the
  // next listing without a new hook.
  hooks_.coreAccountList = [&](const base::Context&) { return listed; };
  c_.o.json = true;
  c_.in = -1;  // the listing asks nothing
  EXPECT_EQ(Setup({"--list-accounts"}), 0);
  EXPECT_EQ(out_->text(),
            R"({"result":{"accounts":[{"native_version":"1.0","status":"unchanged","account":{"generated_uid":)"
            R"("2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22","uid":501,"record_name":"kid","is_administrator":false,)"
            R"("is_system_account":false}},)" +
                strictjson::Marshal(macos::unavailableInspection()) + R"(]},"schema":"tavmin.cli/1","status":"completed"})"
                "\n");

  listed = base::New("directory unavailable");
  out_ = std::make_shared<StringWriter>();
  // The cli holds its own shared pointer, so replacing out_ alone would leave the output going to
  // the old writer.
  c_.o.out = out_;
  EXPECT_EQ(Setup({"--list-accounts"}), 1);
  EXPECT_EQ(out_->text(), R"({"schema":"tavmin.cli/1","status":"failed","code":"identity_unavailable",)"
                          R"("message":"Cannot verify local login accounts."})"
                          "\n");
  EXPECT_FALSE(StateExists());
}

TEST_F(SetupTest, AConfirmedJoinCompletesAndStartsTheService) {
  model_.SetGroup({.name = "Fam \"A\""});
  model_.AutoApprove(true);
  // Typed ahead of the run; the line waits in the terminal until the question reads it.
  terminal_.Type(" YES \n");
  EXPECT_EQ(Setup({"--user", "kid"}), 0);
  EXPECT_EQ(err_->text(),
            "The code is ABCD-EFGH. Enter it in the Tavmin app on your iPhone.\n"
            "Join \"Fam \\\"A\\\"\", managed by parent@example.com? [y/N] ");
  EXPECT_EQ(out_->text(), std::string(kPaired) + "\n");
  // The service is started before the runtime is activated, and both get the directory named by
  // TAVMIN_STATE_DIR.
  EXPECT_EQ(events_, (std::vector<std::string>{"start " + dir_.Join("state"), "activate " + dir_.Join("state")}));
  EXPECT_EQ(Cancels(), 0u);
}

TEST_F(SetupTest, AManagerAddressWithAControlByteIsRefusedNeverShown) {
  model_.SetGroup({.manager = "pa\x1b]0;x\arent@example.com"});
  model_.AutoApprove(true);
  EXPECT_EQ(Setup({"--user", "kid"}), 1);
  EXPECT_EQ(err_->text(), "The code is ABCD-EFGH. Enter it in the Tavmin app on your iPhone.\n" +
                              TextFailure("Pairing could not complete; no native protection is claimed.",
                                          "pairing_failed"));
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(StateExists());
}

TEST_F(SetupTest, YesNeverAsksAndNoStartStartsNothing) {
  model_.AutoApprove(true);
  // There is no input to read, so an attempt to ask would fail. With JSON on, the code still goes
  // to the error writer and the output holds a single object.
  c_.in = -1;
  c_.o.json = true;
  EXPECT_EQ(Setup({"--user", "kid", "--yes", "--no-start"}), 0);
  EXPECT_EQ(err_->text(), "The code is ABCD-EFGH. Enter it in the Tavmin app on your iPhone.\n");
  EXPECT_EQ(out_->text(), R"({"schema":"tavmin.cli/1","status":"completed","message":")" + std::string(kPaired) +
                              "\"}\n");
  EXPECT_TRUE(events_.empty());
}

TEST_F(SetupTest, ARefusalOrTheEndOfInputCancelsTheJoinAtTheController) {
  for (const std::string_view keys : {"n\n", "\x04"}) {  // ^D: the terminal's end of input
    model_.AutoApprove(true);
    // Taken in each round, because the first round's cancel stays in the log.
    const size_t cancels = Cancels();
    err_ = std::make_shared<StringWriter>();
    c_.o.err = err_;
    terminal_.Type(keys);
    // Status 3 stands for a cancellation, as at a signal, while an expired approval ends with 1.
    // On an empty line ^D makes the read return nothing, which is an empty answer and so a
    // refusal.
    EXPECT_EQ(Setup({"--user", "kid"}), 3) << keys;
    EXPECT_TRUE(err_->text().ends_with("managed by parent@example.com? [y/N] Cancelled.\n")) << err_->text();
    EXPECT_EQ(Cancels(), cancels + 1) << keys;
    EXPECT_FALSE(StateExists());  // the first setup is discarded
    EXPECT_TRUE(events_.empty());
  }
}

TEST_F(SetupTest, AnUnansweredQuestionEndsWhenTheApprovalExpires) {
  model_.AutoApprove(true);
  c_.o.json = true;
  auto setup = SetupAsync({"--user", "kid"});
  // The question's deadline is the only timer: the approval came with the first round.
  clock_.AwaitTimers(1);
  clock_.Advance(24h);
  EXPECT_EQ(setup.get(), 1);
  EXPECT_EQ(out_->text(), R"({"schema":"tavmin.cli/1","status":"failed","code":"pairing_expired",)"
                          R"("message":"The approval expired. Run setup again and approve the new code."})"
                          "\n");
  EXPECT_FALSE(StateExists());
  // The input is still the terminal's: a later answer is there to be read.
  terminal_.Type("late\n");
  char buf[8] = {};
  // "late" and its line feed are five bytes. A reader left over from the expired question could
  // have taken them, and this read would then block.
  EXPECT_EQ(::read(terminal_.slave.get(), buf, sizeof buf), 5);
}

TEST_F(SetupTest, ASignalAtTheQuestionCancels) {
  model_.AutoApprove(true);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  c_.ctx = ctx;
  auto setup = SetupAsync({"--user", "kid"});
  // The armed timer shows that the question has been reached, so the cancellation meets the wait
  // for an answer and not an earlier step.
  clock_.AwaitTimers(1);
  cancel();
  EXPECT_EQ(setup.get(), 3);
  // F_GETFD succeeds only on an open descriptor, so this shows that the cancelled run did not
  // close the caller's input.
  EXPECT_GE(::fcntl(terminal_.slave.get(), F_GETFD), 0);
  EXPECT_FALSE(StateExists());
}

}  // namespace
}  // namespace tavmin::cli
