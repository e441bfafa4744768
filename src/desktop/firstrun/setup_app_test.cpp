/*
 * Runs the setup conversation on one end of a socket pair and checks, event by event, what a
 * scripted window on the other end receives and which result and exit status come out. A rig
 * supplies fake ports, a fake clock and the captured output; the conversation runs on its own task
 * while the test thread answers it, so a test reads the event it expects before it speaks,
 * advances the clock or leaves. Renewal and the approval wait are also tested directly, without a
 * socket. A fixture near the end replaces the fake engine with the installed binding against a
 * loopback controller, and the last test uses the real approval rendezvous.
 */
#include "desktop/firstrun/setup_app.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include "agent/repository.h"
#include "cli/pair_core.h"
#include "cli/writer.h"
#include "localcontrol/endpoint.h"
#include "pairing/pairing.h"
#include "strictjson/record.h"
#include "testing/controller/controller.h"
#include "testing/controller/model.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_dir.h"

namespace tavmin::desktop::firstrun {

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Event and outside the unnamed one below. A failed comparison then shows the event as JSON.
void PrintTo(const Event& e, std::ostream* os);
void PrintTo(const Event& e, std::ostream* os) { *os << strictjson::Marshal(e); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The command result as the daemon would have seen it.
struct Emitted {
  std::string status;
  std::string code;
  std::string message;
  std::vector<std::string> hints;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("status", &Emitted::status), strictjson::Field("code", &Emitted::code),
                      strictjson::Field("message", &Emitted::message), strictjson::Field("hints", &Emitted::hints)};
  }
};

// Both ends are non-blocking, which the write-limit test depends on: its filling loop has to stop
// with EAGAIN and not hang in send.
std::array<base::UniqueFd, 2> SocketPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

using PairFunc = std::function<cli::pairingOutcome(const base::Context&, const cli::setupHooks&)>;

// The link is built from the default address and the same code, so it is one the conversation
// passes on. Code() below derives its expected event from this response, which keeps the two in
// step.
wire::PairingResponse Response(std::string code = "AB12-CD3") {
  wire::PairingResponse r;
  r.locator = code;
  r.expires_at = "2026-01-05T09:10:00Z";
  r.verification_uri_complete = ScanLink(pairing::DefaultURL, code);
  return r;
}

// Standard login "kid", the administrator "root"; anyone else is unknown.
class Logins final : public core::Identity {
 public:
  base::Result<core::IdentityFact> Inspect(const base::Context&, std::string_view login) override {
    if (login != "kid" && login != "root") return base::New("no such login");
    const std::string uid = login == "root" ? "0" : "501";
    return core::IdentityFact{
        strictjson::RawJSON{R"({"platform":"macos","generated_uid":"5B1E2A9C-3D4F-4A6B-8C7D-9E0F1A2B3C4D","uid":)" +
                            uid + R"(,"record_name":")" + std::string(login) + R"("})"},
        3, std::string(login == "root" ? "protected" : "standard"), true, {}};
  }
};

// The daemon's conversation on one end of a socket pair, a scripted window on the other, a fake
// pairing engine and a fake clock.
class Rig {
 public:
  // The port functions capture this, which is why a Rig can be neither copied nor assigned. The
  // state path only has to be non-empty here: an empty one ends the conversation before any port
  // is used.
  Rig() {
    c.o.json = true;
    c.o.out = text;
    c.o.err = text;
    c.clock = &clock;
    c.state = "/nonexistent/state";
    c.setup_hints = {"A hint."};
    ports.enrolledLogin = [this] { return enrolled; };
    // The call is recorded first, so the count of activations picks the error: call n gets entry n
    // - 1, and calls past the list succeed. With one error listed, the first call fails and the
    // second returns no error.
    ports.activateService = [this](const base::Context&, bool no_start) {
      activations.push_back(no_start);
      return activation_errors.size() >= activations.size() ? activation_errors[activations.size() - 1]
                                                             : base::Error();
    };
    // Calls walk through the listings and then stay on the last one: with two listings, calls one
    // to four get entries 0, 1, 1, 1. The list must not be empty, or size() - 1 wraps round and
    // the index is out of range.
    ports.standardAccounts = [this](const base::Context&) {
      const size_t i = std::min(listed++, listings.size() - 1);
      return listings[i];
    };
    // The login and the monotonic start time are recorded before the scripted engine runs, so runs
    // that fail are counted too. The hook checks apply to each run of a test that keeps this port.
    ports.pairCore = [this](const base::Context& ctx, std::string_view user, bool no_start,
                            const cli::setupHooks& hooks) {
      users.emplace_back(user);
      runs.push_back(clock.Monotonic());
      EXPECT_TRUE(no_start);
      EXPECT_TRUE(hooks.serviceManaged);
      EXPECT_FALSE(hooks.stage);
      return pair(ctx, hooks);
    };
    // Fails by default, so the tests that confirm an offer with Rejoin unset replace this port.
    // Rejoin offers are confirmed without it.
    ports.newApproval = [] { return base::Result<std::unique_ptr<Approval>>(base::New("no approval here")); };
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    // A test that failed half way leaves the conversation waiting: the window's end stops it.
    ::shutdown(window.get(), SHUT_RDWR);
    // The future is no longer valid after Finish(), and waiting on it then would be undefined;
    // hence the check. The wait matters because the task still uses c and the ports.
    if (run.valid()) run.wait();
  }

  // Moves the daemon's end into the conversation, so a Rig can be started once. Set the fake
  // ports' data before this call, because the task reads it without a lock.
  void Start() {
    run = std::async(std::launch::async, [this] { return runSetupApp(c, {}, std::move(daemon), true, ports); });
  }

  // Blocks until a whole event has arrived, the stream ends or the rig's 60 s limit passes.
  // Returning from here also tells the test how far the conversation has come.
  Event Next() {
    Event e;
    const base::Error err = Read(lines, e);
    EXPECT_FALSE(err) << err.Message();
    return e;
  }
  // The daemon has shut the connection down: nothing more comes.
  bool Ended() {
    // An event that still arrives makes the read succeed, so the check fails and its name is
    // printed. That is how tests prove that no further event was sent.
    Event e;
    const base::Error err = Read(lines, e);
    EXPECT_TRUE(base::Is(err, ErrEndOfStream)) << err.Message() << " " << e.event;
    return base::Is(err, ErrEndOfStream);
  }
  // Returns once the answer is written, not when the conversation has taken it. Several answers
  // can therefore be queued, and they are handled in the order sent.
  void Say(const Answer& a) { ASSERT_FALSE(Write(stream, a)); }
  // Shuts down the writing side alone: the conversation sees the end of the answers, while the
  // test can still read pending events and the end of the stream.
  void Leave() { ::shutdown(window.get(), SHUT_WR); }

  // Takes the exit status out of the future, so it can be called once per Rig. It also orders the
  // task's writes to the recorded fields before the test's reads of them.
  int Finish() { return run.get(); }
  // Call after Finish(): the result text is written by the conversation's task and is complete
  // only when that has returned.
  Emitted Result() {
    Emitted r;
    EXPECT_FALSE(strictjson::UnmarshalRecord(text->text(), r, strictjson::Mode::kLenient)) << text->text();
    return r;
  }

  testing::FakeClock clock;
  cli::cli c;
  setupAppPorts ports;
  std::shared_ptr<cli::StringWriter> text = std::make_shared<cli::StringWriter>();

  std::pair<std::string, bool> enrolled{"", false};
  // Entry i answers activation i; missing entries mean success.
  std::vector<base::Error> activation_errors;
  std::vector<bool> activations;
  std::vector<base::Result<std::vector<std::string>>> listings{std::vector<std::string>{"kid", "teen"}};
  size_t listed = 0;
  PairFunc pair = [](const base::Context&, const cli::setupHooks&) { return cli::pairingOutcome{}; };
  std::vector<std::string> users;
  // Monotonic reading at the start of each pairing run; differences between neighbours show the
  // pause before a renewal.
  std::vector<base::nanoseconds> runs;

 private:
  // The order of these members matters. They are initialised from top to bottom: the ends come
  // from the pair, the stream borrows the window's descriptor and the limit's context, and the
  // reader borrows the stream.
  std::array<base::UniqueFd, 2> ends = SocketPair();
  base::UniqueFd daemon = std::move(ends[0]);
  base::UniqueFd window = std::move(ends[1]);
  // Bounds the test's own reads and writes, so that a conversation that goes silent fails the test
  // and does not hang it. It is separate from the fake clock and is not moved by Advance.
  std::pair<base::Context, base::CancelFunc> limit = base::WithTimeout(base::Context::Background(), 60s);
  localcontrol::SocketStream stream{window.get(), limit.first};
  LineReader lines{stream};
  std::future<int> run;
};

// The "code" event expected for Response(). An empty reason stands for a code that is not a
// renewal: the first one, or the first after a retry.
Event Code(std::string renewed = "") {
  const wire::PairingResponse r = Response();
  return {.event = "code",
          .code = r.locator,
          .expires_at = r.expires_at,
          .verification_uri_complete = r.verification_uri_complete,
          .renewed = std::move(renewed)};
}

// With a record already enrolled, the conversation goes straight to activation: no accounts are
// offered and no pairing runs. The result is "unchanged" and carries no hints, unlike a completed
// setup.
TEST(SetupApp, AnEnrolledComputerIsActivatedAndLeftUnchanged) {
  Rig rig;
  rig.enrolled = {"kid", true};
  rig.Start();
  EXPECT_EQ(rig.Next(), Event{.event = "activating"});
  EXPECT_EQ(rig.Next(), (Event{.event = "done", .account = "kid"}));
  EXPECT_TRUE(rig.Ended());
  EXPECT_EQ(rig.Finish(), 0);
  const Emitted r = rig.Result();
  EXPECT_EQ(r.status, "unchanged");
  EXPECT_EQ(r.message, "This computer is already set up.");
  EXPECT_TRUE(r.hints.empty());
  EXPECT_EQ(rig.activations, std::vector<bool>{true}) << "the daemon starts its own engine";
  EXPECT_TRUE(rig.users.empty());
}

TEST(SetupApp, AnActivationThatWorksOnRetryCompletes) {
  Rig rig;
  rig.enrolled = {"kid", true};
  // One entry, so the first activation fails and the one after the retry succeeds. The window is
  // told "service_failed", not the underlying code.
  rig.activation_errors = {failure::Code("unsupported_capability")};
  rig.Start();
  EXPECT_EQ(rig.Next(), Event{.event = "activating"});
  EXPECT_EQ(rig.Next(), (Event{.event = "failed", .code = "service_failed"}));
  rig.Say({.answer = "retry"});
  EXPECT_EQ(rig.Next(), Event{.event = "activating"});
  EXPECT_EQ(rig.Next(), (Event{.event = "done", .account = "kid"}));
  EXPECT_EQ(rig.Finish(), 0);
  const Emitted r = rig.Result();
  // The computer was enrolled from the start, yet the result is "completed" with the hints,
  // because an activation had to be retried. "unchanged" is kept for one that works the first
  // time.
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.message, cli::kCoreSetupMessage);
  EXPECT_EQ(r.hints, std::vector<std::string>{"A hint."});
}

TEST(SetupApp, APairingRunThroughTheWindow) {
  Rig rig;
  rig.pair = [&](const base::Context&, const cli::setupHooks& h) {
    wire::PairingResponse foreign = Response();
    // Same code, but a link on another host. The event must still go out so that the owner can
    // type the code; just its link is emptied.
    foreign.verification_uri_complete = "https://elsewhere.example/add?code=AB12-CD3";
    h.code(foreign);
    h.code(Response());
    h.activating();
    return cli::pairingOutcome{};
  };
  rig.Start();
  EXPECT_EQ(rig.Next(), (Event{.event = "accounts", .accounts = {"kid", "teen"}}));
  // An offer's answer has no place in the account choice: dropped, not a fault.
  rig.Say({.answer = "join", .attempt = 4});
  rig.Say({.answer = "select", .account = "teen"});
  Event foreign = Code();
  foreign.verification_uri_complete.clear();
  EXPECT_EQ(rig.Next(), foreign) << "a link the window would not make is not passed on";
  EXPECT_EQ(rig.Next(), Code());
  // Guards the comparisons above: if Response() ever produced an empty link, the foreign and the
  // proper event would be equal and the test would prove nothing.
  EXPECT_FALSE(Code().verification_uri_complete.empty());
  EXPECT_EQ(rig.Next(), Event{.event = "activating"});
  EXPECT_EQ(rig.Next(), (Event{.event = "done", .account = "teen"}));
  EXPECT_TRUE(rig.Ended());
  EXPECT_EQ(rig.Finish(), 0);
  const Emitted r = rig.Result();
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.message, cli::kCoreSetupMessage);
  EXPECT_EQ(r.hints, std::vector<std::string>{"A hint."});
  EXPECT_EQ(rig.users, std::vector<std::string>{"teen"});
}

// Covers an empty list and a failed listing, which reach the window under different codes. Both
// can be retried, and the retry has to ask the port again, not reuse the first outcome.
TEST(SetupApp, NoAccountToOfferFailsAndARetryListsAgain) {
  const std::vector<std::pair<base::Result<std::vector<std::string>>, std::string>> cases = {
      {std::vector<std::string>{}, "no_standard_account"},
      {base::New("directory unreadable"), "identity_unavailable"},
  };
  for (const auto& [listing, code] : cases) {
    Rig rig;
    rig.listings = {listing, std::vector<std::string>{"kid"}};
    rig.Start();
    EXPECT_EQ(rig.Next(), (Event{.event = "failed", .code = code}));
    rig.Say({.answer = "retry"});
    EXPECT_EQ(rig.Next(), (Event{.event = "accounts", .accounts = {"kid"}}));
    rig.Leave();
    EXPECT_TRUE(rig.Ended());
    // The earlier failure was retried, so leaving at the account choice counts as a cancellation:
    // exit status 3, not 1.
    EXPECT_EQ(rig.Finish(), 3) << code;
    EXPECT_EQ(rig.Result().status, "cancelled");
    EXPECT_EQ(rig.Result().code, "cancelled");
  }
}

// A login that was not offered, a missing login, a wrong kind of answer and a wrongly capitalised
// one all end the setup. "join" and "decline" are faults here because they carry no attempt; with
// an attempt number they would be dropped as late answers to an offer.
TEST(SetupApp, AnUnexpectedAnswerToTheAccountsEndsWithoutAFailedEvent) {
  const std::vector<Answer> answers = {
      {.answer = "select", .account = "nobody"},
      {.answer = "select"},
      {.answer = "join"},
      {.answer = "decline"},
      {.answer = "retry"},
      {.answer = "Select", .account = "kid"},
  };
  for (const Answer& a : answers) {
    Rig rig;
    rig.Start();
    EXPECT_EQ(rig.Next().event, "accounts");
    rig.Say(a);
    // The stream ends directly after the accounts, without a "failed" event, so the window gets no
    // chance to retry. The reason appears only in the command result.
    EXPECT_TRUE(rig.Ended()) << a.answer;
    EXPECT_EQ(rig.Finish(), 1);
    const Emitted r = rig.Result();
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.code, "setup_protocol");
    EXPECT_EQ(r.message, "Unexpected answer from the Tavmin window.");
    EXPECT_TRUE(rig.users.empty());
  }
}

TEST(SetupApp, TheChosenLoginSurvivesFailuresButNotAProtectedScope) {
  Rig rig;
  // One outcome per run; an empty code is success. A fourth run would throw from at(), so an extra
  // pairing cannot go unnoticed.
  std::vector<std::string> codes = {"protected_scope", "server_unreachable", ""};
  size_t run = 0;
  rig.pair = [&](const base::Context&, const cli::setupHooks&) { return cli::pairingOutcome{codes.at(run++), "m"}; };
  rig.Start();
  EXPECT_EQ(rig.Next().event, "accounts");
  rig.Say({.answer = "select", .account = "kid"});
  EXPECT_EQ(rig.Next(), (Event{.event = "failed", .code = "protected_scope"}));
  rig.Say({.answer = "retry"});
  // After "protected_scope" the chosen login is forgotten and the accounts are offered again.
  // After "server_unreachable" below, a retry goes straight to pairing the same login, hence
  // "teen" twice in the list of users.
  EXPECT_EQ(rig.Next().event, "accounts");
  rig.Say({.answer = "select", .account = "teen"});
  EXPECT_EQ(rig.Next(), (Event{.event = "failed", .code = "server_unreachable"}));
  // The failure wait drops an offer's answer too.
  rig.Say({.answer = "decline", .attempt = 1});
  rig.Say({.answer = "retry"});
  EXPECT_EQ(rig.Next(), (Event{.event = "done", .account = "teen"}));
  EXPECT_EQ(rig.Finish(), 0);
  EXPECT_EQ(rig.users, (std::vector<std::string>{"kid", "teen", "teen"}));
}

TEST(SetupApp, RenewalReasons) {
  // The two readings are deliberately unrelated: the wall clock stands at 1,000,000 s and the
  // monotonic one at 5,000 s, so a mix-up of the two shows in the results.
  const base::Time shown = base::Time::Unix(1'000'000).WithMonotonic(5'000'000'000'000);
  const auto after = [&](base::nanoseconds d) { return shown.Add(d); };
  struct Case {
    std::string failure;
    base::Time shown;
    base::Time now;
    std::string reason;
  };
  // The limit is inclusive: 60 s renews and 1 ns less does not. A zero shown time means that no
  // code was shown, so an expiry is not renewed, while a decline or a review needs no shown time.
  // In the last case the wall clock reads almost an hour before the code was shown, but the
  // monotonic reading is 5,060 s, exactly 60 s later, and that decides.
  const std::vector<Case> cases = {
      {"pairing_declined", {}, after(0s), "declined"},
      {"pairing_review_required", {}, after(0s), "review"},
      {"pairing_expired", shown, after(60s), "expired"},
      {"pairing_expired", shown, after(10min), "expired"},
      {"pairing_expired", shown, after(60s - 1ns), ""},
      {"pairing_expired", {}, after(10min), ""},
      {"server_unreachable", shown, after(10min), ""},
      {"declined", shown, after(10min), ""},
      // A wall clock set back does not shorten what the monotonic reading says.
      {"pairing_expired", shown, after(60s).StripMonotonic().Add(-1h).WithMonotonic(5'060'000'000'000), "expired"},
  };
  for (const auto& [failure, from, now, reason] : cases) {
    EXPECT_EQ(renewal(failure, from, now), reason) << failure << " " << now.Sub(from).count();
  }
}

TEST(SetupApp, SixRenewalsInARowThenTheFailureAndARetryAllowsSixMore) {
  Rig rig;
  // Shows a code and is declined on every run, so the conversation keeps renewing until its
  // allowance is used up.
  rig.pair = [&](const base::Context&, const cli::setupHooks& h) {
    h.code(Response());
    return cli::pairingOutcome{"pairing_declined", "m"};
  };
  rig.Start();
  EXPECT_EQ(rig.Next().event, "accounts");
  rig.Say({.answer = "select", .account = "kid"});
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(rig.Next(), Code());
    for (int i = 0; i < 6; ++i) {
      // Wait until the conversation has set its renewal timer before moving the clock. Advancing
      // earlier would start the 2 s pause from the later time, and the timer would then not fire.
      rig.clock.AwaitTimers(1);
      rig.clock.Advance(2s);
      EXPECT_EQ(rig.Next(), Code("declined")) << round << " " << i;
    }
    EXPECT_EQ(rig.Next(), (Event{.event = "failed", .code = "pairing_declined"}));
    rig.Say({.answer = "retry"});
  }
  // The third round gets just its first code; the window then leaves, which ends the setup with
  // status 3.
  EXPECT_EQ(rig.Next(), Code());
  rig.Leave();
  EXPECT_TRUE(rig.Ended());
  EXPECT_EQ(rig.Finish(), 3);
  // Each round is one first run and six renewals, so two rounds make 14 runs, and the run after
  // the second retry is the 15th. Indexes 7 and 14 are the runs that a retry started.
  ASSERT_EQ(rig.runs.size(), 15u);
  for (size_t i = 1; i < rig.runs.size(); ++i) {
    // Renewals follow 2 s after the decline; a retry at once.
    EXPECT_EQ(rig.runs[i] - rig.runs[i - 1], i == 7 || i == 14 ? 0s : 2s) << i;
  }
}

TEST(SetupApp, ACodeThatExpiresWithinItsFirstMinuteIsNotRenewed) {
  const std::vector<std::pair<base::nanoseconds, bool>> cases = {
      {59900ms, false}, {60s - 1ns, false}, {60s, true}, {5min, true}};
  for (const auto& [shown_for, renewed] : cases) {
    Rig rig;
    // The engine moves the clock itself, between showing the code and reporting the expiry, so the
    // code's age is exactly d without any real waiting.
    rig.pair = [&, d = shown_for](const base::Context&, const cli::setupHooks& h) {
      h.code(Response());
      rig.clock.Advance(d);
      return cli::pairingOutcome{"pairing_expired", "m"};
    };
    rig.Start();
    EXPECT_EQ(rig.Next().event, "accounts");
    rig.Say({.answer = "select", .account = "kid"});
    EXPECT_EQ(rig.Next(), Code());
    // A renewal sets a timer and shows a new code after 2 s. Without one the failure follows at
    // once, with no timer to wait for.
    if (renewed) {
      rig.clock.AwaitTimers(1);
      rig.clock.Advance(2s);
      EXPECT_EQ(rig.Next(), Code("expired")) << shown_for.count();
    } else {
      EXPECT_EQ(rig.Next(), (Event{.event = "failed", .code = "pairing_expired"})) << shown_for.count();
    }
    rig.Leave();
    EXPECT_EQ(rig.Finish(), 3);
  }
}

TEST(SetupApp, ARejoinIsAnsweredInTheWindowAndOldAttemptsAreIgnored) {
  Rig rig;
  std::vector<base::Error> confirmed;
  // Two offers in one pairing run, so that the attempt number is seen to rise from 1 to 2. The
  // engine reports "cancelled" for the second, which the window must receive as "declined".
  rig.pair = [&](const base::Context& ctx, const cli::setupHooks& h) {
    h.code(Response());
    const core::PairingOffer offer{.GroupID = "g", .Group = "Fam", .Manager = "m@x.example", .Rejoin = true};
    confirmed.push_back(h.confirm(ctx, offer));
    confirmed.push_back(h.confirm(ctx, offer));
    return cli::pairingOutcome{confirmed.back() ? "cancelled" : "", ""};
  };
  rig.Start();
  EXPECT_EQ(rig.Next().event, "accounts");
  rig.Say({.answer = "select", .account = "kid"});
  EXPECT_EQ(rig.Next(), Code());
  EXPECT_EQ(rig.Next(), (Event{.event = "matched", .group = "Fam", .manager = "m@x.example", .attempt = 1}));
  // While offer 1 is open, the "retry" and the decline of attempt 2 are dropped, and the join of
  // attempt 1 decides. The early decline must not be kept for offer 2: that one ignores the
  // repeated join of attempt 1 and is settled by the decline sent after it.
  rig.Say({.answer = "retry"});
  rig.Say({.answer = "decline", .attempt = 2});
  rig.Say({.answer = "join", .attempt = 1});
  EXPECT_EQ(rig.Next(), (Event{.event = "matched", .group = "Fam", .manager = "m@x.example", .attempt = 2}));
  rig.Say({.answer = "join", .attempt = 1});
  rig.Say({.answer = "decline", .attempt = 2});
  EXPECT_EQ(rig.Next(), (Event{.event = "failed", .code = "declined"}));
  rig.Leave();
  EXPECT_EQ(rig.Finish(), 3);
  ASSERT_EQ(confirmed.size(), 2u);
  EXPECT_FALSE(confirmed[0]);
  EXPECT_TRUE(base::Is(confirmed[1], cli::errPairingCancelled));
}

TEST(SetupApp, OfflineIsSentOnlyWhenItChanges) {
  Rig rig;
  rig.pair = [&](const base::Context&, const cli::setupHooks& h) {
    h.code(Response());
    // Four calls give two events: the first true and the first false are changes, their repeats
    // are not.
    for (const bool down : {true, true, false, false}) h.offline(down);
    h.offline(true);
    // A new code starts from online without telling the window.
    h.code(Response());
    // The code above has reset the state to online, so this call changes nothing and sends
    // nothing, although the last "offline" event the window got said true. The next call is a
    // change again and is sent.
    h.offline(false);
    h.offline(true);
    return cli::pairingOutcome{"server_unreachable", "m"};
  };
  rig.Start();
  EXPECT_EQ(rig.Next().event, "accounts");
  rig.Say({.answer = "select", .account = "kid"});
  const std::vector<Event> want = {
      Code(),
      {.event = "offline", .offline = true},
      {.event = "offline"},
      {.event = "offline", .offline = true},
      Code(),
      {.event = "offline", .offline = true},
      {.event = "failed", .code = "server_unreachable"},
  };
  for (const Event& e : want) EXPECT_EQ(rig.Next(), e);
  rig.Leave();
  EXPECT_EQ(rig.Finish(), 3);
}

TEST(SetupApp, TheWindowLeavingCancelsWhereverTheConversationWaits) {
  // The places where the conversation can be waiting on the window or on a timer. Each must end in
  // the same way: the stream closes, the exit status is 3 and the code is "cancelled".
  enum class At { kAccounts, kJoin, kFailure, kRenewal };
  for (const At at : {At::kAccounts, At::kJoin, At::kFailure, At::kRenewal}) {
    Rig rig;
    base::Error joined;
    rig.pair = [&](const base::Context& ctx, const cli::setupHooks& h) -> cli::pairingOutcome {
      h.code(Response());
      if (at == At::kRenewal) return {"pairing_declined", "m"};
      if (at == At::kFailure) return {"server_unreachable", "m"};
      joined = h.confirm(ctx, {.GroupID = "g", .Group = "Fam", .Manager = "m@x.example", .Rejoin = true});
      // Distinguishes the two ways confirm can fail: the run's context has to be cancelled when
      // the window leaves, otherwise the engine reports an ordinary failure.
      return {ctx.Done() ? "cancelled" : "pairing_failed", "m"};
    };
    rig.Start();
    EXPECT_EQ(rig.Next().event, "accounts");
    if (at != At::kAccounts) {
      rig.Say({.answer = "select", .account = "kid"});
      EXPECT_EQ(rig.Next().event, "code");
      if (at == At::kJoin) {
        EXPECT_EQ(rig.Next().event, "matched");
      } else if (at == At::kFailure) {
        EXPECT_EQ(rig.Next().event, "failed");
      } else {
        // No event announces the renewal pause; its timer is the sign that the conversation is in
        // it. Leaving earlier would test a different moment.
        rig.clock.AwaitTimers(1);
      }
    }
    rig.Leave();
    EXPECT_TRUE(rig.Ended());
    EXPECT_EQ(rig.Finish(), 3) << static_cast<int>(at);
    EXPECT_EQ(rig.Result().code, "cancelled");
    // The offer was not declined, so confirm returns the context's cancellation and not
    // cli::errPairingCancelled.
    if (at == At::kJoin) {
      EXPECT_TRUE(base::Is(joined, base::Canceled()));
    }
  }
}

TEST(SetupApp, AWindowThatNeverReadsIsGivenUpAtTheWriteLimit) {
  Rig rig;
  // Fill the window's side so that the first event cannot be written.
  auto [daemon, window] = SocketPair();
  // A small send buffer keeps the filling short. The window's end is held open and never read:
  // were it closed, writes would fail at once and the time limit would not be tested.
  int small = 4096;
  ASSERT_EQ(::setsockopt(daemon.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string junk(512, 'x');
  // Sends until the buffers are full. MSG_NOSIGNAL keeps a broken connection from killing the test
  // with SIGPIPE; the check after the loop makes sure that it ended for lack of room.
  while (::send(daemon.get(), junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  auto run = std::async(std::launch::async,
                        [&, fd = std::move(daemon)]() mutable { return runSetupApp(rig.c, {}, std::move(fd), true, rig.ports); });
  // The pending write has set its limit timer. 4.9 s leaves it waiting, and another 0.1 s reaches
  // kEventWriteLimit, 5 s; the 50 ms in between are real time, in which a premature end would
  // show.
  rig.clock.AwaitTimers(1);
  rig.clock.Advance(4900ms);
  EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout);
  rig.clock.Advance(100ms);
  EXPECT_EQ(run.get(), 3);
  EXPECT_EQ(rig.Result().status, "cancelled");
  EXPECT_TRUE(rig.users.empty());
}

TEST(SetupApp, AnEmptyStateDirectoryFailsAtOnce) {
  Rig rig;
  rig.c.state.clear();
  // Enrolled on purpose: if the state directory were checked later, an activation would be
  // attempted and an event sent. Both are ruled out below.
  rig.enrolled = {"kid", true};
  rig.Start();
  EXPECT_TRUE(rig.Ended());
  EXPECT_EQ(rig.Finish(), 1);
  const Emitted r = rig.Result();
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.code, "state_unavailable");
  EXPECT_EQ(r.message,
            "Use --state DIR or TAVMIN_STATE_DIR (the installed service's state is the default for the installed "
            "command).");
  EXPECT_TRUE(rig.activations.empty());
}

// A root approval rendezvous in dir, whose peers all count as root.
base::Result<std::unique_ptr<Approval>> ApprovalIn(const std::string& dir, base::Clock& clock) {
  // The rendezvous needs its folder to exist. The peer check is replaced by one that reports user
  // 0 for any connection, so the exchange also works when the tests do not run as root.
  fs::create_directory(dir);
  return listenApproval(dir, [](int) { return base::Result<uid_t>(uid_t{0}); }, clock);
}

// The window's side of "mac_approve_setup": the daemon connects to the rendezvous and approves.
void ApproveAt(const std::string& dir) {
  // The rendezvous listens on a socket named "s" in its folder. One frame asks and one answers;
  // the 16-byte limit leaves room for the 8-byte "approved".
  auto conn = localcontrol::dialPath({}, dir + "/s");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  localcontrol::SocketStream s(conn->get(), ctx);
  ASSERT_FALSE(localcontrol::writeFrame(s, "approve"));
  auto reply = localcontrol::frame(s, 16);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "approved");
}

TEST(SetupApp, AnOfferWithAnApprovalFolder) {
  for (const bool approve : {true, false}) {
    testing::TempDir tmp;
    const std::string dir = tmp.Join("tavmin-approve-t");
    Rig rig;
    rig.ports.newApproval = [&] { return ApprovalIn(dir, rig.clock); };
    base::Error confirmed;
    // Starts as true, so the check at the end also fails if confirm was never reached.
    bool folder_left = true;
    rig.pair = [&](const base::Context& ctx, const cli::setupHooks& h) {
      h.code(Response());
      confirmed = h.confirm(ctx, {.GroupID = "g", .Group = "Fam", .Manager = "m@x.example"});
      // Looked at inside the engine, straight after confirm returns. Checking after the whole
      // conversation would not show that the folder was gone before the engine went on.
      folder_left = fs::exists(dir);
      if (confirmed) return cli::pairingOutcome{"cancelled", ""};
      h.activating();
      return cli::pairingOutcome{};
    };
    rig.Start();
    EXPECT_EQ(rig.Next().event, "accounts");
    rig.Say({.answer = "select", .account = "kid"});
    EXPECT_EQ(rig.Next(), Code());
    EXPECT_EQ(rig.Next(),
              (Event{.event = "matched", .group = "Fam", .manager = "m@x.example", .attempt = 1, .approval = dir}));
    // Joining is not answered on the socket.
    rig.Say({.answer = "join", .attempt = 1});
    // The "join" sent just before must not settle this offer: with a folder named in the event, it
    // takes either the approval or a decline of attempt 1.
    if (approve) {
      ApproveAt(dir);
      EXPECT_EQ(rig.Next(), Event{.event = "activating"});
      EXPECT_EQ(rig.Next(), (Event{.event = "done", .account = "kid"}));
      EXPECT_EQ(rig.Finish(), 0);
    } else {
      rig.Say({.answer = "decline", .attempt = 1});
      EXPECT_EQ(rig.Next(), (Event{.event = "failed", .code = "declined"}));
      rig.Leave();
      EXPECT_EQ(rig.Finish(), 3);
      EXPECT_TRUE(base::Is(confirmed, cli::errPairingCancelled));
    }
    EXPECT_EQ(!confirmed, approve);
    EXPECT_FALSE(folder_left) << "the rendezvous is closed before the offer's outcome returns";
  }
}

TEST(AwaitApproval, TheApprovalOrTheDeclineOfThisOffer) {
  const base::Error refused = failure::Code("invalid_approval");
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // each taken before the wait may end
    // How the wait ends: at once with its result, or when cancelled (with the cancellation or
    // with an approval that came in just before).
    enum { kAtOnce, kWhenCancelled, kApprovedAnyway } wait;
    // Used with kAtOnce alone; the other two endings return the context's error or success.
    base::Error result;
    base::Error want;
  };
  // The answers to be ignored are a decline of another attempt, a join of this one, and a decline
  // without an attempt. In the last case the decline is taken first, but the wait still returns
  // success when cancelled, so the approval wins.
  const std::vector<Case> cases = {
      {"approved", {}, Case::kAtOnce, {}, {}},
      {"approved after other answers", {{.answer = "decline", .attempt = 2}, {.answer = "join", .attempt = 1},
                                        {.answer = "decline"}}, Case::kAtOnce, {}, {}},
      {"the wait fails", {}, Case::kAtOnce, refused, refused},
      {"declined", {{.answer = "decline", .attempt = 1}}, Case::kWhenCancelled, {}, cli::errPairingCancelled},
      {"approved just before the decline", {{.answer = "decline", .attempt = 1}}, Case::kApprovedAnyway, {}, {}},
  };
  for (const Case& tc : cases) {
    answers in;
    // Offer returns only once an answer has been taken, so this latch opens after the last one was
    // consumed. An immediate wait holds its result until then; otherwise the approval could
    // overtake the answers and leave the thread stuck in Offer.
    std::latch answered(1);
    std::atomic<bool> cancelled_seen = false;
    waitFunc wait = [&](const base::Context& ctx) -> base::Error {
      if (tc.wait == Case::kAtOnce) {
        answered.wait();
        return tc.result;
      }
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true and nothing notifies, so only the stop of the wait's own
      // context ends this.
      cv.wait(lock, ctx.StopToken(), [] { return false; });
      cancelled_seen = true;
      return tc.wait == Case::kApprovedAnyway ? base::Error() : ctx.Err();
    };
    std::jthread window([&] {
      for (const Answer& a : tc.answers) EXPECT_TRUE(in.Offer(base::Context::Background(), a)) << tc.name;
      answered.count_down();
    });
    const base::Error got = awaitApproval(base::Context::Background(), in, 1, wait);
    // Comparing messages covers success as well, where the expected error is empty; the identity
    // check below is for real errors only.
    EXPECT_EQ(got.Message(), tc.want.Message()) << tc.name;
    if (tc.want) {
      EXPECT_TRUE(base::Is(got, tc.want)) << tc.name;
    }
    // Read right after awaitApproval returns, so a decline must both cancel the wait and let it
    // finish first. That matters because the wait uses locals of this loop. An immediate result
    // involves no cancellation.
    EXPECT_EQ(cancelled_seen.load(), tc.wait != Case::kAtOnce) << tc.name;
  }
}

TEST(AwaitApproval, TheEndOfTheContextEndsTheWaitToo) {
  answers in;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Holds the cancellation back until the approval wait is running, so the test covers ending a
  // wait in progress and not a context that was over beforehand.
  std::latch waiting(1);
  std::jthread ender([&] {
    waiting.wait();
    cancel();
  });
  const base::Error got = awaitApproval(ctx, in, 1, [&](const base::Context& wctx) {
    waiting.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, wctx.StopToken(), [] { return false; });
    return wctx.Err();
  });
  EXPECT_TRUE(base::Is(got, base::Canceled()));
  // Nothing of this offer is left for the next one.
  auto [later, stop] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so an empty hand-over gives an error at once and does not block the
  // test.
  stop();
  EXPECT_FALSE(in.TakeEither(later).ok());
}

// The conversation over the real pairing engine, against the loopback controller.
class SetupAppPairing : public ::testing::Test {
 protected:
  SetupAppPairing() : controller_(pki_), model_(pki_) {}

  void SetUp() override {
    // The model's handlers are in place before the controller starts to accept requests.
    model_.Install(controller_);
    ASSERT_FALSE(controller_.Start());
    tavmin::testing::WriteFileOrDie(dir_.Join("client.pem"), pki_.client_ca_pem());
    tavmin::testing::WriteFileOrDie(dir_.Join("server.pem"), pki_.server_ca_pem());
    env_ = {{"TAVMIN_CONTROLLER_URL", controller_.origin()},
            {"TAVMIN_CLIENT_CA_FILE", dir_.Join("client.pem")},
            {"TAVMIN_SERVER_CA_FILE", dir_.Join("server.pem")}};
    // Counts service starts, so the tests can tell that pairing under the daemon leaves starting
    // the service to it.
    hooks_.startAgentService = [this](const base::Context&, std::string_view) {
      ++starts_;
      return base::Error();
    };
  }

  // A rig whose ports are the installed binding over this controller and the state in dir_.
  void Bind(Rig& rig) {
    // The controller's certificates are issued for the real time.
    rig.clock.SetWall(base::SystemClock().Now());
    rig.c.state = dir_.Join("state");
    // Unknown names give empty text, as an unset variable would. The function reads the fixture's
    // map, so the rig must not outlive the fixture.
    rig.c.env = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    rig.c.hooks = &hooks_;
    // Replaces all of the rig's ports, so its recorders of users, runs and activations stay empty
    // here. The approval port has to be set after this, or it would be overwritten; the others
    // reach the real engine.
    rig.ports = installedSetupPorts(rig.c, logins_, [](const base::Context&) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"kid"});
    });
    rig.ports.newApproval = [this, &rig] { return ApprovalIn(dir_.Join("tavmin-approve-t"), rig.clock); };
  }

  tavmin::testing::TestPki pki_;
  tavmin::testing::TestController controller_;
  tavmin::testing::ControllerModel model_;
  tavmin::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  cli::CliHooks hooks_;
  Logins logins_;
  int starts_ = 0;
};

TEST_F(SetupAppPairing, AFirstSetupThroughTheWindowAndThenAnEnrolledComputer) {
  model_.AutoApprove(true);
  {
    Rig rig;
    Bind(rig);
    rig.Start();
    EXPECT_EQ(rig.Next(), (Event{.event = "accounts", .accounts = {"kid"}}));
    rig.Say({.answer = "select", .account = "kid"});
    const Event code = rig.Next();
    EXPECT_EQ(code.event, "code");
    EXPECT_EQ(code.code, "ABCD-EFGH");
    EXPECT_FALSE(code.expires_at.empty());
    // The controller's link names another origin than this build's.
    EXPECT_EQ(code.verification_uri_complete, "");
    const Event matched = rig.Next();
    EXPECT_EQ(matched, (Event{.event = "matched",
                              .group = "The Family",
                              .manager = "parent@example.com",
                              .attempt = 1,
                              .approval = dir_.Join("tavmin-approve-t")}));
    ApproveAt(matched.approval);
    EXPECT_EQ(rig.Next(), Event{.event = "activating"});
    EXPECT_EQ(rig.Next(), (Event{.event = "done", .account = "kid"}));
    EXPECT_TRUE(rig.Ended());
    EXPECT_EQ(rig.Finish(), 0);
    EXPECT_EQ(rig.Result().status, "completed");
  }
  // The first rig is gone by now, so the saved record is read from disk as a later process would
  // find it. It is closed before the second rig uses the same directory.
  auto opened = agent::OpenCore(dir_.Join("state"));
  ASSERT_TRUE(opened.ok());
  const core::Capsule record = (*opened)->Snapshot();
  (*opened)->Close();
  EXPECT_EQ(record.selected_login, "kid");
  EXPECT_FALSE(record.enrollment.enrollment_id.empty());
  EXPECT_EQ(starts_, 0) << "the daemon that runs the setup starts its own engine";

  // Same state directory, new conversation: the stored enrollment alone makes it skip accounts and
  // pairing. The single pairing request counted at the end covers both runs.
  Rig again;
  Bind(again);
  again.Start();
  EXPECT_EQ(again.Next(), Event{.event = "activating"});
  EXPECT_EQ(again.Next(), (Event{.event = "done", .account = "kid"}));
  EXPECT_EQ(again.Finish(), 0);
  EXPECT_EQ(again.Result().message, "This computer is already set up.");
  EXPECT_EQ(controller_.RequestsTo("/agent/pairings").size(), 1u);
}

TEST_F(SetupAppPairing, ADeclinedCodeIsRenewedWithANewPairing) {
  Rig rig;
  Bind(rig);
  rig.Start();
  EXPECT_EQ(rig.Next().event, "accounts");
  rig.Say({.answer = "select", .account = "kid"});
  const Event first = rig.Next();
  EXPECT_EQ(first.event, "code");
  EXPECT_EQ(first.renewed, "");
  // The owner declines while the engine waits between two redeems.
  rig.clock.AwaitTimers(1);
  // Set while the engine is paused, so its next redeem is the one to meet the decline. Advancing 5
  // s triggers that redeem, the second wait is for the renewal timer, and 2 s more brings the new
  // code.
  model_.Decline();
  rig.clock.Advance(5s);
  rig.clock.AwaitTimers(1);
  rig.clock.Advance(2s);
  const Event renewed = rig.Next();
  EXPECT_EQ(renewed.event, "code");
  EXPECT_EQ(renewed.renewed, "declined");
  EXPECT_EQ(controller_.RequestsTo("/agent/pairings").size(), 2u) << "a renewal is a new pairing";
  rig.Leave();
  EXPECT_EQ(rig.Finish(), 3);
}

TEST(SetupApp, AsRootThroughTheRealApprovalRendezvous) {
  if (::geteuid() != 0) GTEST_SKIP() << "the approval folder is root's";
  testing::FakeRoot root;
  Rig rig;
  // The real rendezvous, with its own peer check and folder. That is why this test needs root,
  // while the fake root keeps the path inside a test directory.
  rig.ports.newApproval = [&] { return NewApproval(rig.clock); };
  rig.pair = [&](const base::Context& ctx, const cli::setupHooks& h) {
    h.code(Response());
    if (base::Error err = h.confirm(ctx, {.GroupID = "g", .Group = "Fam", .Manager = "m@x.example"})) {
      return cli::pairingOutcome{"pairing_failed", err.Message()};
    }
    return cli::pairingOutcome{};
  };
  rig.Start();
  EXPECT_EQ(rig.Next().event, "accounts");
  rig.Say({.answer = "select", .account = "kid"});
  EXPECT_EQ(rig.Next(), Code());
  const Event matched = rig.Next();
  ASSERT_EQ(matched.event, "matched");
  EXPECT_EQ(fs::path(matched.approval).parent_path(), root.Path("/private/var/run"));
  struct ::stat st {};
  // lstat does not follow a symbolic link, so the mode checked is that of the entry itself: open
  // to its owner and no one else.
  ASSERT_EQ(::lstat(matched.approval.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // An empty error is success. This is the product's own approving side, in place of the
  // hand-written exchange in ApproveAt.
  EXPECT_FALSE(Approve({}, matched.approval));
  EXPECT_EQ(rig.Next(), (Event{.event = "done", .account = "kid"}));
  EXPECT_EQ(rig.Finish(), 0);
  EXPECT_FALSE(fs::exists(matched.approval));
}

}  // namespace
}  // namespace tavmin::desktop::firstrun
