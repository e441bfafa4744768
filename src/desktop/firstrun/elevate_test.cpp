/*
 * Checks the uninstall result, the window's socket, the mapping of errors and the full
 * authorization sequence, from pure functions up to a running status server. The first tests need
 * no daemon: they feed bytes, responses and prompt functions straight in. ElevateTest then runs
 * the real client code against a scripted server and an agent process in a fake root. Its prepare
 * phase succeeds by itself, and a test scripts the second phase through OnPhaseTwo or Uninstalls
 * before it calls an Elevate function. The server records each request, and the tests collect
 * these with TakePhases to see how far a call went.
 */
#include "desktop/firstrun/elevate.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "adminauth/rights.h"
#include "desktop/firstrun/approval.h"
#include "desktop/firstrun/window.h"
#include "localcontrol/endpoint.h"
#include "localcontrol/server.h"
#include "macos/trust.h"
#include "sim/simtool.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tavmin::desktop::firstrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives success a text of its own, so that tables can compare all outcomes as strings.
std::string Message(const base::Error& err) { return err ? err.Message() : "ok"; }

// Sets an environment variable for one test and puts the old value back.
using testing::ScopedEnv;

// The rows pin down which finding wins when several apply. A status of "failed" with "data_kept"
// is "uninstall_failed", because the status comes first; "completed" with an open prompt and
// "data_kept" is "uninstall_prompt_open", because kept data is reported last. An unknown code
// beside "completed" changes nothing, and a missing status counts as failure.
TEST(UninstallResultTest, TheResultIsJudgedByItsStatusThenTheFilterThenTheData) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"status":"completed"})", "ok"},
      {R"({"status":"unchanged"})", "ok"},
      {R"({"status":"completed","website_filter_kept":true})", "uninstall_filter_kept"},
      {R"({"status":"completed","website_filter_kept":true,"website_prompt_open":true})",
       "uninstall_filter_kept_prompt_open"},
      {R"({"status":"completed","website_prompt_open":true})", "uninstall_prompt_open"},
      {R"({"status":"completed","website_prompt_open":true,"code":"data_kept"})", "uninstall_prompt_open"},
      {R"({"status":"unchanged","code":"data_kept"})", "uninstall_data_kept"},
      {R"({"status":"completed","code":"something_else"})", "ok"},
      {R"({"status":"failed","code":"data_kept"})", "uninstall_failed"},
      {R"({"status":"cancelled"})", "authorization_cancelled"},
      {R"({"code":"data_kept"})", "uninstall_failed"},
      // The whole command result: keys the window does not read are passed over.
      {R"({"schema":"tavmin.cli/1","status":"completed","code":"data_kept","message":"Removed.",)"
       R"("data":{"steps":[{"name":"daemon","ok":true}]},"website_filter_kept":false})" "\n",
       "uninstall_data_kept"},
      // The first value decides; what follows it is not read.
      {"{\"status\":\"completed\"}\nWARNING: more output", "ok"},
  };
  for (const Case& c : cases) {
    auto result = decodeUninstallResult(c.bytes);
    ASSERT_TRUE(result.ok()) << c.bytes << ": " << result.error().Message();
    EXPECT_EQ(Message(uninstallResultError(*result)), c.want) << c.bytes;
  }
  // An unfinished object, a repeated key, a wrong type for a key that is read, and blank input are
  // decoding errors. They must not come out as a result with default values, which would pass for
  // a verdict.
  for (const std::string bad : {R"({"status":"completed")", R"({"status":"completed","status":"failed"})",
                                R"({"status":true})", R"({"website_filter_kept":"yes"})", "", "   "}) {
    EXPECT_FALSE(decodeUninstallResult(bad).ok()) << bad;
  }
}

// Hands out its bytes a few at a time and then stays open, as a command that has not exited.
class Trickle final : public localcontrol::Reader {
 public:
  // With ends false, a read after the last byte is an error instead of end of file, so a reader
  // that asks for more than it needs is found out.
  explicit Trickle(std::string data, bool ends = true) : data_(std::move(data)), ends_(ends) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (at_ == data_.size()) return ends_ ? base::Result<size_t>(size_t{0}) : base::Result<size_t>(base::New("would wait"));
    // At most seven bytes go out per read, so values arrive split at arbitrary places. A result of
    // 41 bytes, for example, takes six reads: five of seven bytes and one of six.
    const size_t n = std::min({buf.size(), data_.size() - at_, size_t{7}});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  // How many bytes the reader has consumed, which shows whether it kept to its limit.
  size_t taken() const { return at_; }

 private:
  std::string data_;
  bool ends_;
  size_t at_ = 0;
};

TEST(UninstallResultTest, ReadingStopsAtTheFirstCompleteValueWithinTheLimit) {
  // The source fails if it is read once more after the closing brace, so success proves that
  // reading stops as soon as the value is complete.
  Trickle open_after(R"({"status":"completed","code":"data_kept"})", false);
  auto r = readUninstallResult(open_after);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->code, "data_kept");

  // The value ends at byte 4,096 exactly: read. One more byte: it never ends within the limit.
  const std::string head = R"({"status":"completed","pad":")";
  // The head is 29 bytes and the closing quote and brace are 2, which leaves 4,065 letters of
  // padding for a total of 4,096.
  const std::string fits = head + std::string(4096 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 4096u);
  // The extra bytes lie beyond the limit and would spoil the value if they were taken as part of
  // it.
  Trickle exact(fits + "garbage");
  EXPECT_TRUE(readUninstallResult(exact).ok());
  // One letter more makes 4,097 bytes, so the closing brace is the first byte outside the limit.
  // The count of exactly 4,096 below shows that the reader stopped there and did not go on to look
  // for it.
  Trickle over(head + std::string(4096 - head.size() - 1, 'x') + "\"}");
  EXPECT_FALSE(readUninstallResult(over).ok());
  EXPECT_EQ(over.taken(), 4096u);

  // Here the source does end, in the middle of a string; an early end of file is an error and not
  // an empty result.
  Trickle cut(R"({"status":"comp)");
  EXPECT_FALSE(readUninstallResult(cut).ok());
}

TEST(ListenTest, TheFolderIsPrivateAndGoesWhereTheDaemonCanReachIt) {
  testing::TempDir tmp;
  const std::string short_dir = tmp.path();
  struct Case {
    std::optional<std::string> tmpdir;
    std::string parent;
  };
  // A folder whose "<folder>/tavmin-setup-XXXXXX/s" is 100 bytes exactly, and one a byte longer.
  const std::string at_limit = short_dir + "/" + std::string(100 - 22 - short_dir.size() - 1, 'a');
  // "/tavmin-setup-", six random characters and "/s" add 22 bytes. A parent of 78 bytes therefore
  // gives an endpoint of 100, and this one of 79 would give 101, which dialWindow refuses.
  const std::string over_limit = at_limit + "b";
  fs::create_directories(at_limit);
  fs::create_directories(over_limit);
  // A trailing slash is dropped so that the endpoint stays a clean path. An unset, relative or
  // unclean TMPDIR, or one that is too long, falls back to "/tmp" and does not fail.
  const std::vector<Case> cases = {
      {short_dir, short_dir},  {short_dir + "/", short_dir}, {at_limit, at_limit}, {over_limit, "/tmp"},
      {std::nullopt, "/tmp"},  {"relative/dir", "/tmp"},     {short_dir + "/../x", "/tmp"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    auto s = Listen();
    ASSERT_TRUE(s.ok()) << c.tmpdir.value_or("(none)") << ": " << s.error().Message();
    const fs::path endpoint(s->endpoint);
    const fs::path folder = endpoint.parent_path();
    EXPECT_EQ(folder.parent_path(), c.parent) << c.tmpdir.value_or("(none)");
    EXPECT_TRUE(folder.filename().string().starts_with("tavmin-setup-"));
    EXPECT_EQ(endpoint.filename(), "s");
    EXPECT_LE(s->endpoint.size(), kWindowEndpointLimit);
    // Makes sure the boundary case really uses the whole limit; otherwise a mistake in the
    // arithmetic above would go unnoticed.
    if (c.tmpdir == at_limit) {
      EXPECT_EQ(s->endpoint.size(), kWindowEndpointLimit);
    }
    struct ::stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(endpoint.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The same order as in ElevateUninstall: the listener is closed first, then cleanup removes
    // the socket and its folder.
    s->listener.reset();
    s->cleanup();
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST(MacActionErrorTest, TheDaemonsAnswersAsTheWindowReportsThem) {
  auto response = [](std::string status, std::string code) {
    localcontrol::Response r;
    r.status = std::move(status);
    r.code = std::move(code);
    return base::Result<localcontrol::Response>(r);
  };
  EXPECT_EQ(Message(macActionError(response("completed", ""))), "ok");
  EXPECT_EQ(Message(macActionError(response("failed", "administrator_required"))), "administrator_required");
  EXPECT_EQ(Message(macActionError(response("failed", "approval_expired"))), "approval_expired");
  // These codes have no error of their own in the window, so they are all folded into the general
  // one.
  for (const char* code : {"window_unavailable", "operation_in_progress", "invalid_approval", "uninstall_unavailable"}) {
    EXPECT_EQ(Message(macActionError(response("failed", code))), "authorization_action_failed") << code;
  }
  // In an uninstall result "unchanged" counts as success, but as the daemon's answer to a request
  // it does not: just "completed" does.
  EXPECT_EQ(Message(macActionError(response("unchanged", ""))), "authorization_action_failed");
  // A transport error has two parts here, and comparing the whole message shows that neither is
  // lost or replaced.
  const base::Error unavailable = base::Join({localcontrol::ErrUnavailable.error(), base::Errno(ENOENT, "connect")});
  EXPECT_EQ(Message(macActionError(base::Result<localcontrol::Response>(unavailable))), unavailable.Message());
}

TEST(RequestMacAuthorizationTest, AnEndedContextStopsBeforeEveryStep) {
  int prompts = 0;
  std::vector<bool> calls;
  const MacActionCall call = [&](const base::Context&, std::span<const uint8_t>, bool prepare) {
    calls.push_back(prepare);
    return base::Error();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Plays a prompt during which the window goes away: prepare runs, the context ends, and use is
  // still called. The use step has to return the context's error without reaching call, so calls
  // holds the one prepare entry.
  const PromptOperation cancelling = [&](std::string_view, std::string_view, const adminauth::AuthorizationStep& prepare,
                                         const adminauth::AuthorizationStep& use) {
    ++prompts;
    const uint8_t form[32] = {};
    if (base::Error err = prepare(form)) return err;
    cancel();  // the window closed while the administrator was prompted
    return use(form);
  };
  EXPECT_TRUE(base::Is(requestMacAuthorization(ctx, "mac_setup", "m", cancelling, call), base::Canceled()));
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(calls, std::vector<bool>{true});
  // The context has already ended, so this time the prompt must not open at all and the count
  // stays at 1.
  EXPECT_TRUE(base::Is(requestMacAuthorization(ctx, "mac_setup", "m", cancelling, call), base::Canceled()));
  EXPECT_EQ(prompts, 1);

  // Refuses without running either step, to show that the prompt's own error is translated into
  // the window's code.
  const PromptOperation refusing = [](std::string_view, std::string_view, const adminauth::AuthorizationStep&,
                                      const adminauth::AuthorizationStep&) -> base::Error {
    return adminauth::ErrAuthorizationDenied;
  };
  EXPECT_EQ(Message(requestMacAuthorization({}, "mac_setup", "m", refusing, call)), "administrator_required");
}

// The installed daemon's status socket served by a script, the security agent's stand-in and the
// rights installed, in a fake root.
class ElevateTest : public ::testing::Test {
 protected:
  // What one request carried, copied out of it when it reached the server.
  struct Phase {
    std::string operation;
    bool prepare;
    bool erase;
    std::string endpoint;
  };
  using Second = std::function<localcontrol::Response(const base::Context&, const localcontrol::Actor&,
                                                      const localcontrol::Request&)>;

  // Brings up the agent, the rights and the status server in the fake root. The server gets its
  // own context, so a test that cancels the context of its call does not stop the server.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the rights, the grants and the status socket are root's";
    root_.InstallTool("authd");
    Agent("grant");
    ASSERT_EQ(adminauth::tavmin_install_rights(), 0);
    const std::string state = root_.Path(macos::kInstalledStateDirectory);
    fs::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    auto server = localcontrol::NewStatusServer(
        state, [this](const base::Context& ctx, const localcontrol::Actor& actor, const localcontrol::Request& r) {
          // The handler runs on the server's side while the test thread reads the records and
          // changes the script, so both are touched under mu_.
          std::unique_lock lock(mu_);
          phases_.push_back({r.operation, r.prepare_authorization, r.erase_data, r.endpoint});
          // Preparation is answered here with success, so a script deals with the second phase
          // alone.
          if (r.prepare_authorization) {
            localcontrol::Response ok;
            ok.status = localcontrol::kCompleted;
            return ok;
          }
          // The script is copied and the lock released before it runs. A script may take its time
          // or start processes, and the test thread must still be able to take the lock meanwhile.
          Second second = second_;
          lock.unlock();
          return second(ctx, actor, r);
        });
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    // The caller in these tests is the test program itself, so the callback accepts whichever
    // connection it is asked about.
    server_->SetMacActionPeer([](int) { return true; });
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    runner_ = std::jthread([this] { static_cast<void>(server_->Run(ctx_)); });
  }
  void TearDown() override {
    // Run ends with this context, so it has to be cancelled before the join, or the join would not
    // return. The server is closed after its thread is gone.
    cancel_();
    if (runner_.joinable()) runner_.join();
    if (server_) server_->Close();
    if (agent_) {
      static_cast<void>(agent_->Signal(SIGKILL));
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
      static_cast<void>(agent_->Wait(ctx));
    }
  }

  // Sets how the agent answers. The first call also starts the process; later calls just rewrite
  // its state, so a test can go from "grant" to "cancel" or "deny" without a restart.
  void Agent(const std::string& answer) {
    root_.SetToolState("authd", R"({"answer":")" + answer + R"("})");
    if (agent_) return;
    sim::Command c;
    c.path = root_.Path("/usr/libexec/authd");
    c.args = {"serve"};
    auto p = sim::Subprocess::Start(c);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    agent_.emplace(std::move(*p));
    agent_out_ = agent_->TakePipe(1);
    // Waits for the agent to say that it serves, so that no prompt is sent before it can answer.
    std::string line;
    char ch;
    while (::read(agent_out_.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ASSERT_EQ(line, "serving");
  }

  void OnPhaseTwo(Second second) {
    std::lock_guard lock(mu_);
    second_ = std::move(second);
  }

  // The daemon's part of an uninstallation: the grant checked, then the command's output into the
  // window's socket.
  void Uninstalls(std::string output) {
    OnPhaseTwo([output](const base::Context& ctx, const localcontrol::Actor& actor, const localcontrol::Request& r) {
      // An error is true in a condition, so this branch is the refusal of a grant that does not
      // hold for the operation.
      if (adminauth::VerifyAuthorization(r.operation, r.authorization)) {
        return localcontrol::Failed("administrator_required");
      }
      // Uses the real dial with the actor the server identified, so the folder and process checks
      // on the window's socket are part of these tests.
      auto conn = dialWindow(ctx, r.endpoint, actor.id);
      if (!conn.ok()) return localcontrol::Failed("window_unavailable");
      // The window does not accept until this phase is answered, so the connection waits in the
      // listener's queue and the bytes in the socket's buffer. The outputs are short enough for
      // one send; a partial one counts as failure.
      if (::send(conn->get(), output.data(), output.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(output.size())) {
        return localcontrol::Failed("uninstall_unavailable");
      }
      localcontrol::Response ok;
      ok.status = localcontrol::kCompleted;
      return ok;
    });
  }

  // Empties the record as it returns it, so a count covers just the calls since the last time it
  // was taken.
  std::vector<Phase> TakePhases() {
    std::lock_guard lock(mu_);
    return std::exchange(phases_, {});
  }

  // The agent's trace of the prompts it was asked to show, or an empty string when there is no
  // trace file yet.
  std::string Prompts() {
    const std::string path = sim::simtool::TraceDir(root_.path(), "authd") + "/prompts.jsonl";
    return fs::exists(path) ? testing::ReadFileOrDie(path) : std::string();
  }

  // No grant outlives the call that asked for it.
  bool NoGrants() {
    const std::string grants = root_.Path(sim::auth::kGrantsPath);
    return !fs::exists(grants) || fs::is_empty(grants);
  }

  // Declared first and so destroyed last: the agent, the server and the sockets below all live
  // inside this root.
  testing::FakeRoot root_;
  std::optional<sim::Subprocess> agent_;
  base::UniqueFd agent_out_;
  std::unique_ptr<localcontrol::Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  // Guards phases_ and second_, which the test thread shares with the server's handler.
  std::mutex mu_;
  std::vector<Phase> phases_;
  Second second_;
};

TEST_F(ElevateTest, TheUninstallResultIsTheVerdict) {
  struct Case {
    std::string output;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"status":"completed"})" "\n", "ok"},
      {R"({"status":"completed","website_filter_kept":true})", "uninstall_filter_kept"},
      {R"({"status":"completed","website_filter_kept":true,"website_prompt_open":true})",
       "uninstall_filter_kept_prompt_open"},
      {R"({"status":"completed","website_prompt_open":true})", "uninstall_prompt_open"},
      {R"({"status":"unchanged","code":"data_kept"})", "uninstall_data_kept"},
      {R"({"status":"failed","code":"uninstall_failed"})", "uninstall_failed"},
      {R"({"status":"cancelled"})", "authorization_cancelled"},
      {R"({"schema":"tavmin.cli/1","status":"completed","message":"Tavmin was removed.","data":{"x":[1]}})" "\n",
       "ok"},
  };
  // All cases go through the same two phases and succeed as far as the daemon's answer is
  // concerned. The differing verdicts therefore come from the output read from the socket.
  for (const Case& c : cases) {
    Uninstalls(c.output);
    EXPECT_EQ(Message(ElevateUninstall({}, false)), c.want) << c.output;
    const std::vector<Phase> phases = TakePhases();
    ASSERT_EQ(phases.size(), 2u) << c.output;
    EXPECT_TRUE(phases[0].prepare);
    EXPECT_FALSE(phases[1].prepare);
    // One socket serves the whole call: the endpoint named while preparing is the one the daemon
    // connects to later.
    EXPECT_EQ(phases[0].endpoint, phases[1].endpoint);
    EXPECT_EQ(phases[1].operation, "mac_uninstall");
    // Checked for the failing results too, since the folder has to go on every way out.
    EXPECT_FALSE(fs::exists(fs::path(phases[1].endpoint).parent_path())) << "the setup folder stays";
  }
  EXPECT_TRUE(NoGrants());

  // Erasing: the flag in both phases and the prompt that says so.
  Uninstalls(R"({"status":"completed"})");
  // Two phases are recorded here as well, and the flag must be in both, so that what is prepared
  // matches what is then carried out.
  EXPECT_EQ(Message(ElevateUninstall({}, true)), "ok");
  for (const Phase& p : TakePhases()) EXPECT_TRUE(p.erase);
  EXPECT_NE(Prompts().find(std::string(kUninstallErasePrompt)), std::string::npos);
}

TEST_F(ElevateTest, ACancelledPromptSendsNoSecondPhase) {
  Agent("cancel");
  Uninstalls(R"({"status":"completed"})");
  EXPECT_EQ(Message(ElevateUninstall({}, false)), "authorization_cancelled");
  const std::vector<Phase> phases = TakePhases();
  // The request was prepared before the prompt appeared, so one phase is on record, but without a
  // grant there is nothing to use.
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_TRUE(phases[0].prepare);
  EXPECT_NE(Prompts().find(std::string(kUninstallPrompt)), std::string::npos);

  // The same running agent now refuses. A refusal has another code than a cancellation, yet it
  // stops at the same point.
  Agent("deny");
  EXPECT_EQ(Message(ElevateUninstall({}, false)), "administrator_required");
  EXPECT_EQ(TakePhases().size(), 1u);
}

TEST_F(ElevateTest, TheDaemonsRefusalsAndAGrantNeverUsed) {
  // The script holds this by reference, so each round sets the answer without installing a new
  // script. ElevateUninstall has returned before the next change.
  std::string code;
  OnPhaseTwo([&code](const base::Context&, const localcontrol::Actor&, const localcontrol::Request&) {
    return localcontrol::Failed(code);
  });
  struct Case {
    std::string code;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"approval_expired", "approval_expired"},
                                         {"administrator_required", "administrator_required"},
                                         {"window_unavailable", "authorization_action_failed"},
                                         {"operation_in_progress", "authorization_action_failed"}}) {
    code = c.code;
    EXPECT_EQ(Message(ElevateUninstall({}, false)), c.want) << c.code;
    // The refusal comes from the second phase, after the administrator agreed, so both phases are
    // on record.
    EXPECT_EQ(TakePhases().size(), 2u);
    // The daemon never used the grant: freeing the authorization destroyed it.
    EXPECT_TRUE(NoGrants()) << c.code;
  }
}

TEST_F(ElevateTest, SetupAndApprovalAskWithTheirOwnPrompts) {
  OnPhaseTwo([](const base::Context&, const localcontrol::Actor&, const localcontrol::Request&) {
    localcontrol::Response ok;
    ok.status = localcontrol::kCompleted;
    return ok;
  });
  // The script answers without connecting, so neither this endpoint nor the folder below has to
  // exist; the test follows the strings as they are passed through.
  EXPECT_EQ(Message(Elevate({}, "/tmp/tavmin-setup-abcdef/s")), "ok");
  EXPECT_EQ(Message(ElevateApproval({}, "/private/var/run/quorvane-tavmin-approval/x", "Room 4")), "ok");
  const std::vector<Phase> phases = TakePhases();
  // Two calls of two phases each: entries 0 and 2 prepare, and entries 1 and 3 use the
  // authorization.
  ASSERT_EQ(phases.size(), 4u);
  EXPECT_EQ(phases[1].operation, "mac_setup");
  EXPECT_EQ(phases[1].endpoint, "/tmp/tavmin-setup-abcdef/s");
  EXPECT_EQ(phases[3].operation, "mac_approve_setup");
  EXPECT_EQ(phases[3].endpoint, "/private/var/run/quorvane-tavmin-approval/x");
  const std::string prompts = Prompts();
  EXPECT_NE(prompts.find(std::string(kSetupPrompt)), std::string::npos) << prompts;
  EXPECT_NE(prompts.find("An administrator must approve letting Tavmin join Room 4."), std::string::npos) << prompts;
  EXPECT_TRUE(NoGrants());
}

// Whoever connects first to the uninstall socket must be the daemon: anyone else fails the
// uninstallation at once.
TEST_F(ElevateTest, AFirstConnectionThatIsNotRootsFailsTheUninstallation) {
  std::optional<uid_t> user = testing::TestAccount("tvmtest1");
  if (!user) GTEST_SKIP() << "needs the test account tvmtest1";
  // Kept outside the script, because the process has to outlive the handler that starts it and its
  // output is read at the end.
  std::optional<sim::Subprocess> stranger;
  OnPhaseTwo([&](const base::Context&, const localcontrol::Actor&, const localcontrol::Request& r) {
    // A stranger that got through the folder connects in the daemon's place.
    const std::string folder = fs::path(r.endpoint).parent_path();
    ::chmod(folder.c_str(), 0711);
    ::chmod(r.endpoint.c_str(), 0666);
    sim::Command c;
    c.path = TAVMIN_FIRSTRUN_TESTPEER;
    c.args = {"ask", r.endpoint, "{}"};
    c.uid = *user;
    c.gid = *user;
    auto p = sim::Subprocess::Start(c);
    if (!p.ok()) return localcontrol::Failed("window_unavailable");
    stranger.emplace(std::move(*p));
    // The daemon reports success without connecting itself, so the stranger's connection is the
    // first that the window accepts.
    localcontrol::Response ok;
    ok.status = localcontrol::kCompleted;
    return ok;
  });
  // The error comes from verifying the peer of the accepted connection; the "{}" that the stranger
  // sends is not read as a result.
  EXPECT_EQ(Message(ElevateUninstall({}, false)), "local_control_unauthorized");
  ASSERT_TRUE(stranger.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto out = stranger->Wait(ctx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // It was let in and turned away without a word.
  EXPECT_EQ(out->out, "read:");
}

TEST_F(ElevateTest, TheContextEndsTheWaitForTheDaemon) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Declared after cancel, so it is destroyed and joined first, and its thread cannot call a
  // cancel that is already gone.
  std::jthread closer;
  // The daemon says it started but never connects; the window is closed a little later.
  OnPhaseTwo([&](const base::Context&, const localcontrol::Actor&, const localcontrol::Request&) {
    // The delay lets the daemon's answer reach the window first, so that the cancellation arrives
    // while it waits for a connection.
    closer = std::jthread([&cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    localcontrol::Response ok;
    ok.status = localcontrol::kCompleted;
    return ok;
  });
  EXPECT_TRUE(base::Is(ElevateUninstall(ctx, false), base::Canceled()));
  // Both phases went out, so it was the wait for the daemon that the context ended and not one of
  // the checks before a phase.
  EXPECT_EQ(TakePhases().size(), 2u);
}

}  // namespace
}  // namespace tavmin::desktop::firstrun
