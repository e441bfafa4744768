/*
 * Checks the status command on two levels. The first tests call protectionOffMessage and
 * statusAnswer directly with hand-written JSON. The StatusBinary tests run the built program in a
 * fake root and check its exit status, stdout and stderr. There, ScriptedDaemon serves the local
 * control sockets from threads of the test process, on the same state directory that the program
 * is given through TAVMIN_STATE_DIR. Its counts per socket and operation show which route the
 * program took where the output alone cannot.
 */
#include "cli/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/repository.h"
#include "agent/test_support.h"
#include "core/engine/doctor.h"
#include "core/engine/native_plan.h"
#include "daemon/core_platform.h"
#include "localcontrol/endpoint.h"
#include "localcontrol/server.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/run_cli.h"

namespace tavmin::cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr std::string_view kStartOver =
    "Tavmin cannot use its saved state. Sign in to an administrator account on this computer, open Tavmin and "
    "choose Start over.";
constexpr std::string_view kNotSetUp =
    "Tavmin is not set up on this computer. On macOS, sign in as an administrator and open Tavmin, or run sudo "
    "tavmin setup over ssh -t. On Linux, run sudo tavmin setup. On Windows, run tavmin setup from an elevated "
    "terminal.";

// Callers compare this with the whole of stderr, so a stray extra line fails them too: message "x"
// and code "y" give "Error: x (y)" and a newline.
std::string ErrorLine(std::string_view message, std::string_view code) {
  return "Error: " + std::string(message) + " (" + std::string(code) + ")\n";
}

// ---- The pause sentence and the answer path, without a daemon.

TEST(ProtectionOffMessage, ClockTimeInTheWrittenOffsetAndTheInstantInUTC) {
  // Both JSON members are raw text with their own quotes, so numbers, null and objects fit the
  // same table. 17:05 at +01:00 keeps its clock time in the sentence, 5:05 PM, but is rewritten as
  // 16:05Z. Hours 0 and 12 both read as 12, and a fraction loses its trailing zeros: .500000000
  // becomes .5.
  struct Case {
    std::string until;  // the member's JSON
    std::string message;
    std::string rewritten;  // the member's JSON afterwards
  } cases[] = {
      {R"("2026-12-16T17:05:00+01:00")", "Protection is off until 5:05 PM.", R"("2026-12-16T16:05:00Z")"},
      {R"("2026-12-16T00:30:00Z")", "Protection is off until 12:30 AM.", R"("2026-12-16T00:30:00Z")"},
      {R"("2026-12-16T12:00:00-08:00")", "Protection is off until 12:00 PM.", R"("2026-12-16T20:00:00Z")"},
      {R"("2026-12-16T23:59:59.500000000+05:30")", "Protection is off until 11:59 PM.",
       R"("2026-12-16T18:29:59.5Z")"},
      {R"("2026-12-17T01:07:00+09:00")", "Protection is off until 1:07 AM.", R"("2026-12-16T16:07:00Z")"},
      {R"("0001-01-01T00:10:00+00:10")", "Protection is off until 12:10 AM.", R"("0001-01-01T00:00:00Z")"},
      // Not an instant: no sentence, and the member stays as it was.
      {R"("2026-12-16 17:05:00Z")", "", R"("2026-12-16 17:05:00Z")"},
      {R"("2026-12-16T17:05:00")", "", R"("2026-12-16T17:05:00")"},
      {R"("")", "", R"("")"},
      {R"(1765900000)", "", R"(1765900000)"},
      {R"(null)", "", R"(null)"},
      {R"({"at":"2026-12-16T17:05:00Z"})", "", R"({"at":"2026-12-16T17:05:00Z"})"},
  };
  for (const Case& c : cases) {
    // The member stands between two others, and "z" holds an instant as well. The full text
    // compared below therefore shows that only the named member is rewritten and that the order of
    // the members is kept.
    base::Result<strictjson::Value> v =
        strictjson::Decode(R"({"a":1,"protection_off_until":)" + c.until + R"(,"z":"2026-12-16T17:05:00+01:00"})");
    ASSERT_TRUE(v.ok()) << c.until;
    EXPECT_EQ(protectionOffMessage(*v), c.message) << c.until;
    EXPECT_EQ(strictjson::WriteValue(*v),
              R"({"a":1,"protection_off_until":)" + c.rewritten + R"(,"z":"2026-12-16T17:05:00+01:00"})")
        << c.until;
  }
  strictjson::Value absent = *strictjson::Decode(R"({"protocol_version":"1.0"})");
  EXPECT_EQ(protectionOffMessage(absent), "");
  // An array that merely contains the member's name as text has no such member, so the answer is
  // empty here too.
  strictjson::Value not_object = *strictjson::Decode(R"(["protection_off_until"])");
  EXPECT_EQ(protectionOffMessage(not_object), "");
}

// The response's version is separate from the "protocol_version" inside the data; the refusal
// cases below vary only the latter.
localcontrol::Response Answer(std::string status, std::string code, std::string data) {
  localcontrol::Response r;
  r.version = "1.0";
  r.status = std::move(status);
  r.code = std::move(code);
  r.data.text = std::move(data);
  return r;
}

TEST(StatusAnswer, OnlyA10SummaryObjectIsShown) {
  // In order: another version, the version as a number, no version, three values that are no
  // object (the last a string that merely contains one), empty data, a cut-off object, a repeated
  // key and a byte that is not UTF-8.
  for (const std::string data : {R"({"protocol_version":"1.1"})", R"({"protocol_version":1.0})",
                                 R"({"enrolled":true})", "7", "[]", R"("{\"protocol_version\":\"1.0\"}")", "",
                                 R"({"protocol_version":"1.0")", R"({"protocol_version":"1.0","a":1,"a":2})",
                                 "{\"protocol_version\":\"1.0\",\"x\":\"\xff\"}"}) {
    const result r = statusAnswer(Answer("completed", "", data));
    EXPECT_EQ(r.status, "failed") << data;
    EXPECT_EQ(r.code, "invalid_local_response") << data;
    EXPECT_EQ(r.message, "A 1.0 status response is required.") << data;
    // The daemon said "completed", yet the result is a failure with an empty value, so nothing of
    // the refused data is shown.
    EXPECT_EQ(r.value, "") << data;
    EXPECT_EQ(exitCode(r), 1) << data;
  }
}

TEST(StatusAnswer, KeysSortedNumbersKeptAndTheCodeCarriedOver) {
  // 12345678901234567 is above 2^53, so a trip through a double would turn it into
  // 12345678901234568. Likewise 1.50e+3 must keep its spelling. Keys are out of order at the top,
  // in "update" and in the object inside the array, to show that sorting goes all the way down.
  const result r = statusAnswer(Answer(
      "completed", "",
      R"({"update":{"version":"2","state":"idle"},"protocol_version":"1.0","applied_revision":12345678901234567,)"
      R"("ratio":1.50e+3,"native":[{"b":null,"a":"<&>"}],"protection_off_until":"2026-12-16T17:05:00.000000001+01:00"})"));
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.message, "Protection is off until 5:05 PM.");
  EXPECT_EQ(r.value,
            R"({"applied_revision":12345678901234567,"native":[{"a":"\u003c\u0026\u003e","b":null}],)"
            R"("protection_off_until":"2026-12-16T16:05:00.000000001Z","protocol_version":"1.0","ratio":1.50e+3,)"
            R"("update":{"state":"idle","version":"2"}})");

  // Recovery mode: the start-over sentence wins over a pause sentence.
  const result recovery = statusAnswer(Answer(
      "completed", "state_unavailable",
      R"({"recovery_code":"state_unavailable","protocol_version":"1.0","protection_off_until":"2026-12-16T17:05:00Z"})"));
  EXPECT_EQ(recovery.code, "state_unavailable");
  EXPECT_EQ(recovery.message, kStartOver);
  // The exit code follows the status here: a completed answer exits 0 even though it carries a
  // code.
  EXPECT_EQ(exitCode(recovery), 0);

  // A daemon whose volume refuses its record: the status stands, with the diagnostic and what to do.
  const result full = statusAnswer(Answer("completed", "storage_failed", R"({"protocol_version":"1.0"})"));
  EXPECT_EQ(full.status, "completed");
  EXPECT_EQ(full.code, "storage_failed");
  EXPECT_EQ(full.diagnostic_code, "storage_failed");
  EXPECT_EQ(full.message,
            "Tavmin cannot save its state because the disk is full or failing; limits are still enforced. Free some "
            "disk space.");
  EXPECT_EQ(exitCode(full), 0);

  // A refusal with a summary is passed on as the daemon gave it.
  const result refused = statusAnswer(Answer("failed", "administrator_required", R"({"protocol_version":"1.0"})"));
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.code, "administrator_required");
  EXPECT_EQ(refused.value, R"({"protocol_version":"1.0"})");
}

// ---- The built program in a fake root, with a scripted daemon on the state directory's sockets.

// Answers "status" and "pairing_status" on either socket as the test scripts them, and counts what
// each socket was asked.
class ScriptedDaemon {
 public:
  using Script = std::function<localcontrol::Response(const std::string& operation)>;

  explicit ScriptedDaemon(std::string state) : state_(std::move(state)) {}
  // Cancelling lets Run return, and the threads are joined before their servers are closed. The
  // join cannot be left to the jthread destructors: mu_ and asked_ are declared after runners_ and
  // so are destroyed first, while a handler might still use them.
  ~ScriptedDaemon() {
    cancel_();
    for (std::jthread& t : runners_) {
      if (t.joinable()) t.join();
    }
    for (auto& s : servers_) s->Close();
  }

  // Starts one server on the chosen socket and a thread that runs it. It is created on the calling
  // thread, so an error in creating it is reported before anything runs.
  void Serve(bool status_socket, Script script) {
    auto handler = [this, status_socket, script = std::move(script)](const base::Context&, const localcontrol::Actor&,
                                                                     const localcontrol::Request& r) {
      {
        // Handlers run away from the test's thread, which reads the same counts through Asked.
        std::lock_guard lock(mu_);
        ++asked_[(status_socket ? "status socket " : "control socket ") + r.operation];
      }
      // Called after the lock is released, so mu_ does not protect what a script captures; scripts
      // that change state between calls use atomics for it.
      return script(r.operation);
    };
    auto server = status_socket ? localcontrol::NewStatusServer(state_, handler)
                                : localcontrol::NewServer(state_, handler);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    // The pointer stays good when servers_ grows, because the vector moves the unique_ptrs and not
    // the servers they own.
    localcontrol::Server* s = server->get();
    servers_.push_back(std::move(*server));
    runners_.emplace_back([s, this] { (void)s->Run(ctx_); });
  }

  // The key is the socket's name and the operation, as in "status socket pairing_status". A key
  // that was never counted is inserted and reads as 0.
  int Asked(const std::string& what) {
    std::lock_guard lock(mu_);
    return asked_[what];
  }

 private:
  std::string state_;
  // Must stay above ctx_ and cancel_, which refer into it: members are initialised in the order of
  // their declaration.
  std::pair<base::Context, base::CancelFunc> pair_ = base::WithCancel(base::Context::Background());
  base::Context& ctx_ = pair_.first;
  base::CancelFunc& cancel_ = pair_.second;
  std::vector<std::unique_ptr<localcontrol::Server>> servers_;
  std::vector<std::jthread> runners_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
};

constexpr std::string_view kSummary =
    R"({"update":{"version":"2026.12.1","state":"idle"},"protocol_version":"1.0","enrolled":true,)"
    R"("applied_revision":12345678901234567,"protection_off_until":"2026-12-16T17:05:00+01:00"})";
// What kSummary must look like once shown: keys sorted at both levels, 17:05+01:00 turned into
// 16:05Z and the large number untouched. An unchanged echo of kSummary would not match.
constexpr std::string_view kShown =
    R"({"applied_revision":12345678901234567,"enrolled":true,"protection_off_until":"2026-12-16T16:05:00Z",)"
    R"("protocol_version":"1.0","update":{"state":"idle","version":"2026.12.1"}})";
constexpr std::string_view kRecoverySummary =
    R"({"protocol_version":"1.0","recovery_code":"state_unavailable","native_enforcement":"unavailable"})";

// tvmtest3, the member of group 80 that `scripts/test ci` makes, when this machine has it.
std::optional<uid_t> Administrator() {
  const std::optional<uid_t> uid = testing::TestAccount("tvmtest3");
  // An account that exists but is not taken for an administrator counts as absent too, so callers
  // leave out their administrator part instead of failing.
  if (!uid || !localcontrol::administratorUID(*uid)) return std::nullopt;
  return uid;
}

class StatusBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip also returns from SetUp, leaving root_ empty; GoogleTest then does not run the
    // test's body.
    if (::geteuid() != 0) GTEST_SKIP() << "the socket folders and the fake root are root's";
    root_ = std::make_unique<testing::FakeRoot>();
    parent_ = root_->Path("/Library/Application Support/Quorvane");
    // Only the parent is made. Each test decides whether the state directory itself is missing,
    // empty or holds a record, since the program answers differently for the three.
    fs::create_directories(parent_);
    state_ = parent_ + "/Tavmin";
  }

  testing::CliRun Run(const Args& words, std::optional<uid_t> uid = std::nullopt) {
    testing::CliOptions o;
    o.env = {"PATH=/usr/bin:/bin", "TAVMIN_STATE_DIR=" + state_};
    o.uid = uid;
    // The program's name comes first, so Run({}) is the bare `tavmin` command.
    Args argv = {"tavmin"};
    argv.insert(argv.end(), words.begin(), words.end());
    return testing::RunCli(*root_, argv, o);
  }

  // The tests call this only while the state directory does not exist, removing an earlier one
  // first.
  void MakeState(const core::Capsule& capsule) {
    base::Error err = agent::InitializeCore(state_, capsule);
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  std::unique_ptr<testing::FakeRoot> root_;
  std::string parent_;
  std::string state_;
};

localcontrol::Response Completed(std::string_view data, std::string code = "") {
  localcontrol::Response r;
  r.status = "completed";
  r.code = std::move(code);
  r.data.text = std::string(data);
  return r;
}

TEST_F(StatusBinary, TheDaemonsAnswerForAdministratorsOnly) {
  // The directory holds no record, so a summary can only have come from the daemon.
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  ScriptedDaemon daemon(state_);
  daemon.Serve(false, [](const std::string&) { return Completed(kSummary); });
  // Both sockets give the same data, so the output cannot tell which one answered; the counts
  // below do.
  daemon.Serve(true, [](const std::string&) { return Completed(kSummary); });

  testing::CliRun r = Run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kShown) + "\n");
  // The JSON goes to stdout and the sentence to stderr, so stdout stays parseable. The sentence
  // keeps the written offset's 5:05 PM while the JSON holds 16:05Z.
  EXPECT_EQ(r.err, "Protection is off until 5:05 PM.\n");

  r = Run({"status", "--json"});
  EXPECT_EQ(r.status, 0);
  // With --json the sentence moves into the envelope and stderr stays empty. There is no "code"
  // member when the code is empty.
  EXPECT_EQ(r.out, R"({"message":"Protection is off until 5:05 PM.","result":)" + std::string(kShown) +
                       R"(,"schema":"tavmin.cli/1","status":"completed"})" "\n");
  EXPECT_EQ(r.err, "");
  r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kShown) + "\n");
  r = Run({"account", "show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kShown) + "\n");
  // One for each run so far: status, status --json, the bare command and account show. None of
  // them went on to the status socket.
  EXPECT_EQ(daemon.Asked("control socket status"), 4);
  EXPECT_EQ(daemon.Asked("status socket status"), 0);

  if (auto user = testing::TestAccount("tvmtest1")) {
    r = Run({"status"}, *user);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ErrorLine("Status without sudo is available to administrators of this computer. Sign in as an "
                               "administrator, or ask one to run tavmin status.",
                               "administrator_required"));
    // The refusal comes without the status socket having been asked for the status.
    EXPECT_EQ(daemon.Asked("status socket status"), 0);
  }
  // An administrator who is not root cannot reach the root's control socket; the status socket
  // answers.
  if (auto admin = Administrator()) {
    r = Run({"status"}, *admin);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kShown) + "\n");
    EXPECT_EQ(daemon.Asked("status socket status"), 1);
  }
  // Still the four from before: neither the ordinary user's run nor the administrator's was
  // counted on the control socket.
  EXPECT_EQ(daemon.Asked("control socket status"), 4);

  r = Run({"status", "extra"});
  // Usage failures exit 2, apart from the 1 of other failures and the 4 of a missing administrator
  // right.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, ErrorLine(kUsageState, "invalid_arguments"));
  r = Run({"account", "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, ErrorLine(kUsageAccount, "invalid_arguments"));
}

TEST_F(StatusBinary, RecoveryModeIsShownWithTheStartOverSentence) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  ScriptedDaemon daemon(state_);
  daemon.Serve(false, [](const std::string&) { return Completed(kRecoverySummary, "state_unavailable"); });

  testing::CliRun r = Run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"native_enforcement":"unavailable","protocol_version":"1.0","recovery_code":"state_unavailable"})"
                   "\n");
  EXPECT_EQ(r.err, std::string(kStartOver) + "\n");
  r = Run({"status", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"code":"state_unavailable","message":")" + std::string(kStartOver) +
                       R"(","result":{"native_enforcement":"unavailable","protocol_version":"1.0",)"
                       R"("recovery_code":"state_unavailable"},"schema":"tavmin.cli/1","status":"completed"})" "\n");
}

TEST_F(StatusBinary, AnAnswerThatIsNoSummaryFails) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  ScriptedDaemon daemon(state_);
  // Each run takes the next answer, so this relies on the program asking the control socket
  // exactly once per run; a second request would shift the answers against the loop below. Atomic
  // because the script runs on the server's side.
  std::atomic<int> next{0};
  const std::vector<std::string> answers = {R"({"protocol_version":"1.1"})", "12345678901234567", "[]", ""};
  daemon.Serve(false, [&](const std::string&) { return Completed(answers[static_cast<size_t>(next++)]); });
  for (const std::string& data : answers) {
    testing::CliRun r = Run({"status", "--json"});
    EXPECT_EQ(r.status, 1) << data;
    // A failure's envelope lists schema, status, code and message in this order, unlike the sorted
    // keys of a completed one.
    EXPECT_EQ(r.out, R"({"schema":"tavmin.cli/1","status":"failed","code":"invalid_local_response",)"
                     R"("message":"A 1.0 status response is required."})" "\n")
        << data;
  }
}

TEST_F(StatusBinary, ADaemonWithoutStatusCountsAsNone) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  ScriptedDaemon daemon(state_);
  std::atomic<bool> needs_setup{true};
  daemon.Serve(false, [](const std::string&) {
    localcontrol::Response r;
    r.status = "failed";
    r.code = "status_unavailable";
    return r;
  });
  // A "status" request here would get a good summary, so the failures below show that the program
  // asks only for "pairing_status" once the control socket has said "status_unavailable".
  daemon.Serve(true, [&](const std::string& op) {
    if (op != "pairing_status") return Completed(kSummary);
    return needs_setup ? Completed(R"({"needs_setup":true})") : Completed("", "state_unavailable");
  });

  testing::CliRun r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  // The state directory exists without a record, which read directly would give the start-over
  // sentence. "not_set_up" must therefore come from the daemon's needs_setup.
  EXPECT_EQ(r.err, ErrorLine(kNotSetUp, "not_set_up"));
  needs_setup = false;
  r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, ErrorLine(kStartOver, "state_unavailable"));
  EXPECT_EQ(daemon.Asked("control socket status"), 2);
  // Here the count matters: in the second run the empty directory alone would have given the same
  // error.
  EXPECT_EQ(daemon.Asked("status socket pairing_status"), 2);
  EXPECT_EQ(daemon.Asked("status socket status"), 0);
}

TEST_F(StatusBinary, TheStatusSocketWhenTheControlSocketIsDown) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  ScriptedDaemon daemon(state_);
  // Nothing serves the control socket, so even root's request has to fall through to the status
  // socket.
  daemon.Serve(true, [](const std::string&) { return Completed(kSummary); });
  testing::CliRun r = Run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kShown) + "\n");
  EXPECT_EQ(daemon.Asked("status socket status"), 1);
}

TEST_F(StatusBinary, WithoutADaemonTheStateIsReadDirectly) {
  // Never set up.
  testing::CliRun r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, ErrorLine(kNotSetUp, "not_set_up"));

  // A start-over swap that stopped with the state directory moved aside: read, not "not set up".
  ASSERT_EQ(::mkdir((state_ + ".old").c_str(), 0700), 0);
  r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, ErrorLine("The 1.0 service or protected capsule is unavailable.", "state_unavailable"));
  fs::remove(state_ + ".old");

  // A directory without its record: start over.
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, ErrorLine(kStartOver, "state_unavailable"));
  fs::remove_all(state_);

  // A record with nothing to do.
  core::Capsule fresh = agent::testsupport::Record();
  // Without its enrollment the record is still readable, so the answer is "not_set_up" and not the
  // start-over sentence.
  fresh.enrollment = {};
  MakeState(fresh);
  r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, ErrorLine(kNotSetUp, "not_set_up"));
  fs::remove_all(state_);

  // Enrolled: the summary of the record, as the daemon would build it.
  const core::Capsule enrolled = agent::testsupport::Record();
  MakeState(enrolled);
  // The expected text is built with the daemon's own functions and empty evidence. This ties the
  // direct read to the daemon's form of the summary instead of to a literal that would need
  // upkeep.
  const std::string summary = daemon::EncodeSummary(
      daemon::coreSummary(enrolled, core::LocalEnforcementCode(enrolled, core::LocalEvidence{})));
  r = Run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary + "\n");
  EXPECT_EQ(r.err, "");
  r = Run({"status", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"result":)" + summary + R"(,"schema":"tavmin.cli/1","status":"completed"})" "\n");

  // The lock released after the read: taken here, it makes the next read fail.
  {
    auto held = agent::OpenCore(state_);
    ASSERT_TRUE(held.ok()) << held.error().Message();
    // No daemon answers while the lock is held, so the run ends in a failure and does not show the
    // record unlocked.
    r = Run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, ErrorLine("The 1.0 service or protected capsule is unavailable.", "state_unavailable"));
  }

  // An administrator who cannot read the root's state.
  if (auto admin = Administrator()) {
    r = Run({"status"}, *admin);
    // The state belongs to root, so the direct read is closed to this account, and the message
    // points to sudo instead of claiming that nothing is set up.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, ErrorLine("Tavmin\u2019s service did not answer, and this account cannot read Tavmin\u2019s "
                               "state. Run sudo tavmin status.",
                               "status_unavailable"));
  }
}

TEST_F(StatusBinary, AHeldLockIsWaitedForUntilTheDaemonAnswersOrTheLockGoes) {
  const core::Capsule enrolled = agent::testsupport::Record();
  MakeState(enrolled);
  const std::string summary = daemon::EncodeSummary(
      daemon::coreSummary(enrolled, core::LocalEnforcementCode(enrolled, core::LocalEvidence{})));

  // A daemon starting: it holds the lock, and its socket answers a moment later.
  {
    auto held = agent::OpenCore(state_);
    ASSERT_TRUE(held.ok()) << held.error().Message();
    // Declared outside the thread so that the daemon outlives it. The thread fills it in, and the
    // test looks at it only after the join.
    std::unique_ptr<ScriptedDaemon> daemon;
    std::jthread starting([&] {
      // The delay gives the program time to start and find the lock taken and no socket answering.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      daemon = std::make_unique<ScriptedDaemon>(state_);
      daemon->Serve(false, [](const std::string&) { return Completed(kSummary); });
    });
    testing::CliRun r = Run({"status", "--json"});
    starting.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The test keeps the lock throughout, so the record cannot be the source; kShown also differs
    // from the record's summary.
    EXPECT_NE(r.out.find(R"("result":)" + std::string(kShown)), std::string::npos) << r.out;
    // At least one, because the number of tries during the wait is not fixed.
    EXPECT_GE(daemon->Asked("control socket status"), 1);
  }

  // Another reader holds the lock a moment, and no daemon runs: the record is read once it is free.
  {
    auto held = agent::OpenCore(state_);
    ASSERT_TRUE(held.ok()) << held.error().Message();
    std::jthread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      (*held)->Close();
    });
    // Starts while the lock is still held, and no socket is served, so success depends on waiting
    // out the 600 ms.
    testing::CliRun r = Run({"status"});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, summary + "\n");
  }
}

}  // namespace
}  // namespace tavmin::cli
