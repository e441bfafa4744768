/*
 * Exercises recovery mode from its countdown up to the whole running loop, on time that moves when
 * a test moves it. recoveryClock is fed seconds directly, and the status, authority and handler
 * answers are asked without a channel. The mode tests use the Recovery fixture, which runs
 * serveCapsuleRecovery on a second thread and records enforcement calls, log lines and channel
 * events. A test starts the mode, moves it on round by round, and usually cancels it with Finish.
 * The lists filled from that thread are guarded by mu, and each round waits for the loop's next
 * timer before results are read.
 */
#include "daemon/recovery.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/startover.h"
#include "base/bytes.h"
#include "cli/writer.h"
#include "core/engine/status.h"
#include "daemon/channel_doubles.h"
#include "store/store.h"
#include "strictjson/reader.h"
#include "testing/fake_clock.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"
#include "wire/codec.h"

namespace tavmin::daemon {
namespace {

using doubles::FakeServer;
using doubles::FakeSession;
using doubles::kPatience;
using doubles::Recorder;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kRobin[] = R"({"generated_uid":"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22","platform":"macos","record_name":"robin","uid":4501})";

// ---- The countdown.

TEST(RecoveryClock, AnAgentThatNeverConfirmsIsReportedOnceAndTheLockStillComes) {
  // The argument says that there is a target to lock. The run of 130 seconds goes past two full
  // minutes, to show that the minute starts over after a lock while the missing confirmation stays
  // a single report.
  recoveryClock clock(true);
  recoveryClock::connection agent = clock.session();
  std::vector<int> unconfirmed, locks;
  for (int second = 1; second <= 130; ++second) {
    const recoveryClock::added a = clock.add(seconds(1));
    if (a.unconfirmed) unconfirmed.push_back(second);
    if (a.lock) locks.push_back(second);
  }
  EXPECT_EQ(unconfirmed, std::vector<int>{15});
  EXPECT_EQ(locks, (std::vector<int>{60, 120}));

  // The agent going away ends the run of waiting; the next one that does not confirm is reported
  // again.
  agent.disconnect();
  EXPECT_FALSE(clock.add(seconds(1)).unconfirmed);
  recoveryClock::connection next = clock.session();
  int reported = 0;
  for (int second = 0; second < 20; ++second) reported += clock.add(seconds(1)).unconfirmed ? 1 : 0;
  EXPECT_EQ(reported, 1);
}

TEST(RecoveryClock, OnlyTheRecoveryPeriodConfirmsAndOnlyWhileConnected) {
  recoveryClock clock(true);
  recoveryClock::connection agent = clock.session();
  agent.confirm("0000000000000000000000000000000000000000000000000000000000000000");
  agent.confirm("");
  bool reported = false;
  // The earlier result is kept with ||, because add says unconfirmed for a single second and not
  // for the rest of the wait.
  for (int second = 0; second < 15; ++second) reported = clock.add(seconds(1)).unconfirmed || reported;
  EXPECT_TRUE(reported) << "a wrong period counted as a confirmation";

  agent.confirm(recoveryWarningPeriod());
  for (int second = 0; second < 30; ++second) EXPECT_FALSE(clock.add(seconds(1)).unconfirmed);

  // After the disconnect a confirmation has no effect, and the count it made is undone.
  agent.disconnect();
  // Both calls on a connection already closed must leave the count of confirmed agents alone, so
  // that the silent agent below is judged by itself.
  agent.confirm(recoveryWarningPeriod());
  agent.disconnect();
  recoveryClock::connection silent = clock.session();
  reported = false;
  for (int second = 0; second < 15; ++second) reported = clock.add(seconds(1)).unconfirmed || reported;
  EXPECT_TRUE(reported) << "a confirmation outlived its connection";
}

TEST(RecoveryClock, AConfirmationRacingTheDisconnectIsCountedAtMostOnceAndUndoneExactly) {
  recoveryClock clock(true);
  for (int round = 0; round < 200; ++round) {
    recoveryClock::connection agent = clock.session();
    // Confirming twice checks that one connection counts once, and the racing thread lets the
    // disconnect fall before, between or after the two calls. Repeating the round gives the
    // different orders a chance to occur and lets a small leak in the count add up.
    std::thread confirmer([&] {
      agent.confirm(recoveryWarningPeriod());
      agent.confirm(recoveryWarningPeriod());
    });
    std::thread leaver([&] { agent.disconnect(); });
    confirmer.join();
    leaver.join();
  }
  // No connection is left: a confirming agent stops the waiting, a silent one alone is reported.
  // A leaked confirmation would hide the silent agent; one undone twice would hide the confirming.
  recoveryClock::connection confirming = clock.session();
  recoveryClock::connection silent = clock.session();
  confirming.confirm(recoveryWarningPeriod());
  // One confirmed agent is enough to end the waiting, so twenty seconds pass without a report
  // although silent never confirms.
  for (int second = 0; second < 20; ++second) ASSERT_FALSE(clock.add(seconds(1)).unconfirmed);
  confirming.disconnect();
  bool reported = false;
  for (int second = 0; second < 15; ++second) reported = clock.add(seconds(1)).unconfirmed || reported;
  EXPECT_TRUE(reported);
}

TEST(RecoveryClock, AGapHoldsTheLockBackAndResetStartsTheMinuteAgain) {
  recoveryClock clock(true);
  // Fifty-five seconds leave five to the minute, while the gap asks for ten more. The later of the
  // two decides, so the lock comes ten seconds after the gap, at 65 counted seconds.
  for (int second = 0; second < 55; ++second) ASSERT_FALSE(clock.add(seconds(1)).lock);
  clock.gap();
  int locked_at = 0;
  for (int second = 1; second <= 20 && locked_at == 0; ++second) {
    if (clock.add(seconds(1)).lock) locked_at = second;
  }
  EXPECT_EQ(locked_at, 10) << "the lock came before ten seconds had followed the gap";

  // The lock sets the count back to zero. If the five surplus seconds were carried over, the next
  // lock would come within these 59.
  for (int second = 0; second < 59; ++second) ASSERT_FALSE(clock.add(seconds(1)).lock);
  clock.reset();
  // Without the reset this would be the sixtieth second and would lock. One second counted since
  // then leaves 59, which puts the deadline at 08:30:59.
  EXPECT_FALSE(clock.add(seconds(1)).lock);
  EXPECT_EQ(clock.status(testing::At("2026-12-01T08:30:00Z")).payload.deadline->at, "2026-12-01T08:30:59Z");
}

TEST(RecoveryClock, WithoutATargetNothingCountsOrLocks) {
  recoveryClock clock(false);
  recoveryClock::connection agent = clock.session();
  // With a target, 200 seconds would bring three locks and, for this silent agent, one report.
  for (int second = 0; second < 200; ++second) {
    const recoveryClock::added a = clock.add(seconds(1));
    ASSERT_FALSE(a.lock || a.unconfirmed);
  }
  const wire::SessionStatusMessage status = clock.status(testing::At("2026-12-01T08:30:00Z"));
  EXPECT_EQ(status.payload.state, "unknown");
  EXPECT_FALSE(status.payload.deadline.has_value());
}

// ---- What the agent and the local channels are told.

TEST(RecoveryStatus, TheCountdownAsTheAgentSeesIt) {
  // The period is the SHA-256 of a fixed text in hex, 64 characters. It does not depend on the
  // time, so the same confirmation value fits every recovery countdown.
  EXPECT_EQ(recoveryWarningPeriod(), base::Sha256Hex("tavmin.recovery.lock"));
  EXPECT_EQ(recoveryWarningPeriod().size(), 64u);
  const base::Time now = testing::At("2026-12-01T08:30:00.25Z");
  struct Case {
    seconds awake;
    const char* at;
  };
  // The deadline is the present plus what is left of 60 seconds: after 45 it is 08:30:00.25 plus
  // 15, or 08:30:15.25. From 60 on nothing is left, so 90 gives the present too and not a moment
  // in the past. The quarter second shows that fractions survive the encoding.
  for (const Case& c : {Case{seconds(0), "2026-12-01T08:31:00.25Z"}, Case{seconds(45), "2026-12-01T08:30:15.25Z"},
                        Case{seconds(60), "2026-12-01T08:30:00.25Z"}, Case{seconds(90), "2026-12-01T08:30:00.25Z"}}) {
    SCOPED_TRACE(c.at);
    const wire::SessionStatusMessage m = recoverySessionStatus(now, c.awake, true);
    // The message goes through the wire encoder and is read back as plain JSON, so member names
    // and spelling are checked as the agent receives them.
    base::Result<std::string> line = wire::Encode("SessionStatusMessage", m);
    ASSERT_TRUE(line.ok()) << line.error().Message();
    auto v = strictjson::Decode(*line);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->Find("schema")->text(), "tavmin.session/1");
    EXPECT_EQ(v->Find("type")->text(), "status");
    const strictjson::Value* p = v->Find("payload");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Find("state")->text(), "blocked");
    EXPECT_EQ(p->Find("phase")->text(), "grace");
    EXPECT_EQ(p->Find("remaining_ms")->text(), "0");
    EXPECT_EQ(p->Find("warning_period")->text(), recoveryWarningPeriod());
    EXPECT_EQ(p->Find("deadline")->Find("kind")->text(), "sign_out");
    EXPECT_EQ(p->Find("deadline")->Find("at")->text(), c.at);
  }

  // Without a target: the status of an unknown session, and nothing else differs from it.
  const wire::SessionStatusMessage plain = recoverySessionStatus(now, seconds(0), false);
  wire::SessionStatusMessage unknown;
  unknown.payload = core::StatusOf(core::SessionInput{});
  EXPECT_EQ(wire::Encode("SessionStatusMessage", plain).value(), wire::Encode("SessionStatusMessage", unknown).value());
  EXPECT_EQ(plain.payload.state, "unknown");
}

TEST(RecoveryStatus, TheAuthorityConfirmsWarningsAndRefusesTime) {
  testing::FakeClock clock;
  std::vector<std::string> confirmed;
  recoveryAuthority authority([&](std::string_view period) { confirmed.emplace_back(period); }, clock);
  const base::Context ctx = base::Context::Background();
  wire::SessionWarningShownMessage shown;
  shown.payload.warning_period = recoveryWarningPeriod();
  EXPECT_FALSE(authority.WarningShown(ctx, shown));
  EXPECT_EQ(confirmed, std::vector<std::string>{recoveryWarningPeriod()});
  EXPECT_EQ(authority.RequestTime(ctx, wire::SessionRequestTimeMessage{}).Message(), "request unavailable");
  EXPECT_FALSE(authority.LogoutReady(ctx));
  base::Result<wire::SessionStatus> status = authority.Status(ctx);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, "unknown");
  EXPECT_FALSE(status->deadline.has_value());

  recoveryAuthority without(nullptr, clock);
  EXPECT_FALSE(without.WarningShown(ctx, shown));
}

localcontrol::Response Ask(const localcontrol::Handler& handler, std::string_view operation) {
  localcontrol::Request request;
  request.operation = std::string(operation);
  return handler(base::Context::Background(), localcontrol::Actor{}, request);
}

constexpr char kStatusData[] =
    R"({"protocol_version":"1.0","recovery_code":"state_unavailable","native_enforcement":"unavailable"})";

TEST(RecoveryAnswers, EveryOperation) {
  struct Case {
    bool target;
    const char* operation;
    const char* status;
    const char* code;
    const char* data;
  };
  // The status answer is the same with or without a target, while pairing_status carries data only
  // with one. The doctor operation fails for want of a state. The last two fail as
  // unsupported_capability instead, once with a target and once without.
  const Case cases[] = {
      {true, "status", "completed", "state_unavailable", kStatusData},
      {false, "status", "completed", "state_unavailable", kStatusData},
      {true, "pairing_status", "completed", "state_unavailable", R"({"recovery_locks":true})"},
      {false, "pairing_status", "completed", "state_unavailable", ""},
      {true, "doctor", "failed", "state_unavailable", ""},
      {true, "operator_stop", "failed", "unsupported_capability", ""},
      {false, "mac_activate_runtime", "failed", "unsupported_capability", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.target ? " with a target" : " without"));
    const localcontrol::Response r = Ask(recoveryHandler(c.target), c.operation);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.data.text, c.data);
  }
}

// ---- The mode.

// Recovery mode over a state directory that holds no record, with channel doubles, a recorded
// enforcement hook and a fake clock. The loop sleeps on the clock alone, so one pending timer means
// it finished a round.
struct Recovery {
  Recovery() {
    // This and the hooks below can run on the mode's threads while a test reads the lists, hence
    // mu.
    cli_hooks.unifiedLog = [this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
      return base::Error();
    };
    c.o.json = true;
    c.o.out = out;
    c.o.err = out;
    c.o.clock = &clock;
    c.hooks = &cli_hooks;
    c.state = dir;

    hooks.reconcileCapsuleRecovery = [this](const base::Context&, std::string_view directory, bool lock,
                                            const core::Capsule& selection) {
      EXPECT_EQ(directory, dir);
      std::lock_guard guard(mu);
      // Each enforcement adds one entry. With a target and the state lock at hand that is one per
      // round, so the index gives the round, starting at 0 with the one Start waits for.
      locks.push_back(lock);
      enforced_login = selection.selected_login;
      return failing ? base::New("not verified") : base::Error();
    };
    hooks.recoveryTargetLogin = [](const base::Context&, std::string_view) {
      return std::pair{std::string(), base::Error()};
    };
    openers.listenSession = [this](const core::Capsule& selection,
                                   macos::SessionServe serve) -> base::Result<std::unique_ptr<macos::Closer>> {
      rec.Add("open session");
      EXPECT_EQ(selection.selected_login, "robin");
      if (session_error) return session_error;
      // The end of each connection is recorded, so that a test knows its timers are gone.
      auto s = std::make_unique<FakeSession>(rec, [this, serve = std::move(serve)](int fd) {
        serve(fd);
        rec.Add("agent served");
      });
      // The mode owns the session, so this pointer is good only until the mode lets go of it.
      session = s.get();
      return std::unique_ptr<macos::Closer>(std::move(s));
    };
    // The handler slots and errors are passed by reference, so a test may still set an error
    // between building the fixture and calling Start.
    openers.listenStatus = Opener("local", local_handler, local_error, local_fails);
    openers.listenPublic = Opener("public", public_handler, public_error, public_fails);
  }
  // Cancelling lets the loop end. The future from std::async waits for its thread when destroyed,
  // and without this a test that stopped at a failed assertion would hang there.
  ~Recovery() {
    cancel();
  }

  StatusOpener Opener(std::string name, localcontrol::Handler& slot, base::Error& error, base::Error& fails) {
    return [this, name, &slot, &error, &fails](std::string_view directory, localcontrol::Handler handler)
               -> base::Result<std::unique_ptr<coreStatusServer>> {
      rec.Add("open " + name);
      EXPECT_EQ(directory, dir);
      // This error stops the opening itself, whereas fails is handed to the server and ends its
      // run later.
      if (error) return error;
      slot = std::move(handler);
      return std::unique_ptr<coreStatusServer>(std::make_unique<FakeServer>(rec, name, fails));
    };
  }

  void SaveTarget() { ASSERT_FALSE(agent::SaveRecoveryTarget(dir, Target(), false)); }
  static core::Capsule Target() {
    core::Capsule t;
    t.selected_login = "robin";
    t.selected_identity.text = kRobin;
    t.enrollment.enrollment_id = "01890a5d-ac96-774b-bcce-b302099a8057";
    return t;
  }

  // Starts the mode and waits for its first round.
  void Start(std::function<void()> unlock = nullptr) {
    std::tie(task_ctx, cancel) = base::WithCancel(base::Context::Background());
    result = std::async(std::launch::async, [this, unlock] {
      return serveCapsuleRecovery(c, task_ctx, unlock, openers, hooks, clock);
    });
    clock.AwaitTimers(1);
  }
  // Time moves on by d and the loop goes round once more.
  void Round(base::nanoseconds d = seconds(1)) {
    clock.Advance(d);
    // Waiting after the advance keeps test and loop in step. Two advances in a row could be seen
    // by the loop as one longer round.
    clock.AwaitTimers(1);
  }
  std::pair<int, bool> Finish() {
    cancel();
    // A loop that ignored the cancel would block the future's destructor for good, so the process
    // is ended instead of hanging.
    if (result.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "recovery mode did not return";
      std::abort();
    }
    return result.get();
  }

  std::string EnforcedLogin() {
    std::lock_guard guard(mu);
    return enforced_login;
  }
  std::vector<bool> Locks() {
    std::lock_guard guard(mu);
    return locks;
  }
  // The log lines with this message.
  std::vector<strictjson::Value> Logged(std::string_view message) {
    std::lock_guard guard(mu);
    std::vector<strictjson::Value> out_lines;
    for (const std::string& line : log) {
      auto v = strictjson::Decode(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok() && v->Find("message") != nullptr && v->Find("message")->text() == message) out_lines.push_back(*v);
    }
    return out_lines;
  }
  static std::string Member(const strictjson::Value& v, std::string_view key) {
    const strictjson::Value* m = v.Find(key);
    if (m == nullptr) return "<absent>";
    if (m->is_string()) return m->text();
    if (m->is_bool()) return m->as_bool() ? "true" : "false";
    return "<other>";
  }

  testing::TempDir temp;
  const std::string dir = temp.Join("state");
  testing::FakeClock clock{testing::At("2026-12-01T08:30:00.25Z"), seconds(100)};
  Recorder rec;
  std::shared_ptr<cli::StringWriter> out = std::make_shared<cli::StringWriter>();
  cli::CliHooks cli_hooks;
  cli::cli c;
  recoveryHooks hooks;
  coreOpeners openers;
  localcontrol::Handler local_handler, public_handler;
  base::Error local_error, public_error, local_fails, public_fails, session_error;
  FakeSession* session = nullptr;
  std::atomic<bool> failing = false;

  std::mutex mu;
  std::vector<std::string> log;
  std::vector<bool> locks;
  std::string enforced_login;

  base::Context task_ctx;
  base::CancelFunc cancel;
  // Declared last, so it is destroyed first and waits for the thread while the members the thread
  // uses still exist.
  std::future<std::pair<int, bool>> result;
};

TEST(RecoveryMode, ATargetIsEnforcedEverySecondAndLockedAfterAMinuteAwake) {
  Recovery r;
  r.SaveTarget();
  r.Start();
  EXPECT_EQ(r.Locks(), std::vector<bool>{false});
  EXPECT_EQ(r.EnforcedLogin(), "robin");
  EXPECT_EQ(Ask(r.local_handler, "status").data.text, kStatusData);
  EXPECT_EQ(Ask(r.public_handler, "pairing_status").data.text, R"({"recovery_locks":true})");
  ASSERT_TRUE(doubles::WaitFor([&] { return r.rec.Count("run local") == 1 && r.rec.Count("run public") == 1; }));
  ASSERT_NE(r.session, nullptr);

  // The agent is told the countdown at once.
  base::UniqueFd agent = r.session->Connect();
  // A message ends with a newline, and reading byte by byte stops there without taking any of the
  // next one.
  std::string first;
  char ch = 0;
  while (::read(agent.get(), &ch, 1) == 1 && ch != '\n') first.push_back(ch);
  wire::SessionStatusMessage status;
  ASSERT_FALSE(wire::Decode("SessionStatusMessage", first, status)) << first;
  EXPECT_EQ(status.payload.state, "blocked");
  EXPECT_EQ(status.payload.deadline->at, "2026-12-01T08:31:00.25Z");
  agent.reset();  // the agent leaves, and its connection ends with it
  // A connection can have timers on the same clock, so it has to be over before Round can take a
  // single pending timer for the loop's.
  ASSERT_TRUE(doubles::WaitFor([&] { return r.rec.Count("agent served") == 1; }));

  for (int second = 1; second <= 125; ++second) r.Round();
  // The round at Start and 125 more make 126 entries. Index 60 is therefore the round at which 60
  // seconds have been counted, and index 120 is the next full minute.
  std::vector<bool> want(126, false);
  want[60] = want[120] = true;
  EXPECT_EQ(r.Locks(), want);

  // The second value is true when the state was replaced, as in the Start over test below. A plain
  // stop gives false.
  EXPECT_EQ(r.Finish(), (std::pair<int, bool>{0, false}));
  EXPECT_NE(r.out->text().find(R"("status":"completed")"), std::string::npos) << r.out->text();
  EXPECT_EQ(r.rec.Count("close session"), 1);
  EXPECT_EQ(r.rec.Count("close local"), 1);
  EXPECT_EQ(r.rec.Count("close public"), 1);
  ASSERT_EQ(r.Logged("Tavmin is waiting for local repair").size(), 1u);
  EXPECT_EQ(Recovery::Member(r.Logged("Tavmin is waiting for local repair")[0], "event"), "service.recovery");
  EXPECT_EQ(Recovery::Member(r.Logged("Tavmin is waiting for local repair")[0], "error_code"), "state_unavailable");
  EXPECT_TRUE(r.Logged("Recovery cannot identify the limited account").empty());
  EXPECT_TRUE(r.Logged("The recovery status channel closed").empty()) << "a channel ended by the stop is no news";
}

TEST(RecoveryMode, AWallClockJumpCountsNothingAndHoldsTheLockBackTenSeconds) {
  Recovery r;
  r.SaveTarget();
  r.Start();
  for (int second = 1; second <= 54; ++second) r.Round();
  // Round 55: the wall clock jumps 3 s further than the monotonic clock.
  r.clock.SetWall(r.clock.Now().Add(seconds(3)));
  // Round moves both clocks on by one second, so the wall clock has gone 4 s against 1 s of the
  // monotonic clock.
  r.Round();
  for (int second = 56; second <= 70; ++second) r.Round();
  const std::vector<bool> locks = r.Locks();
  std::vector<int> at;
  // The index equals the round number because every round enforces here, the one with the jump
  // included.
  for (size_t i = 0; i < locks.size(); ++i) {
    if (locks[i]) at.push_back(static_cast<int>(i));
  }
  // 54 s counted before the gap, the gap's second none: 60 s at round 61, but ten seconds after
  // the gap only at round 65.
  EXPECT_EQ(at, std::vector<int>{65});
  r.Finish();
}

TEST(RecoveryMode, WithoutATargetOnlyEveryMinuteAndNoSessionChannel) {
  Recovery r;
  r.Start();
  for (int second = 1; second <= 121; ++second) r.Round();
  // The three entries belong to rounds 0, 60 and 120, so the index counts minutes here and not
  // seconds. None asks for a lock, because no account is known to lock.
  EXPECT_EQ(r.Locks(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(r.rec.Count("open session"), 0);
  EXPECT_EQ(Ask(r.local_handler, "pairing_status").data.text, "");
  r.Finish();
  const auto unknown = r.Logged("Recovery cannot identify the limited account");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(Recovery::Member(unknown[0], "event"), "service.recovery_target_unknown");
  EXPECT_EQ(Recovery::Member(unknown[0], "error_code"), "enforcement_not_applied");
  EXPECT_EQ(Recovery::Member(unknown[0], "unverified"), "false");
}

TEST(RecoveryMode, ATargetThatCannotBeWorkedOutIsUnverified) {
  Recovery r;
  // An error and an empty answer both leave the mode without a target, but the error makes the log
  // entry say unverified.
  r.hooks.recoveryTargetLogin = [](const base::Context&, std::string_view) {
    return std::pair{std::string(), base::New("directory unreadable")};
  };
  r.Start();
  r.Finish();
  const auto unknown = r.Logged("Recovery cannot identify the limited account");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(Recovery::Member(unknown[0], "unverified"), "true");
}

TEST(RecoveryMode, NoRoundWhileAnotherProcessHoldsTheStateAndTheLockIsKeptOnceTaken) {
  Recovery r;
  r.SaveTarget();
  ASSERT_FALSE(agent::PrivateDirectory(r.dir));
  testing::WriteFileOrDie(r.dir + "/agent.lock", "");
  ASSERT_EQ(::chmod((r.dir + "/agent.lock").c_str(), 0600), 0);
  base::Result<store::Release> other = agent::LockState(r.dir);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  r.Start();
  for (int second = 1; second <= 3; ++second) r.Round();
  // Four rounds have gone by, the one at Start included, and none enforced because the state lock
  // was held elsewhere.
  EXPECT_TRUE(r.Locks().empty());

  (*other)();
  // The lock is tried for again while it is missing, so the first round after the release
  // enforces. It is then held until the mode returns instead of being taken anew for each round.
  r.Round();
  EXPECT_EQ(r.Locks().size(), 1u);
  EXPECT_TRUE(base::Is(agent::LockState(r.dir).error(), store::ErrLocked)) << "recovery did not keep the lock";
  r.Round();
  EXPECT_EQ(r.Locks().size(), 2u);

  r.Finish();
  base::Result<store::Release> after = agent::LockState(r.dir);
  EXPECT_TRUE(after.ok()) << "recovery kept the state lock after it returned";
}

TEST(RecoveryMode, TheLockTheEngineTaskHeldIsReleasedOnReturn) {
  Recovery r;
  r.SaveTarget();
  std::atomic<int> released = 0;
  // An unlock function stands for a state lock that the caller already holds and hands over. The
  // mode calls it once, when it is done with the state.
  r.Start([&] { ++released; });
  r.Round();
  EXPECT_EQ(released, 0);
  r.Finish();
  EXPECT_EQ(released, 1);
}

TEST(RecoveryMode, ChannelsThatFailAreLoggedAndRecoveryGoesOn) {
  Recovery r;
  r.SaveTarget();
  // The three failures come at different points: the local channel does not open, the public one
  // opens and then ends with an error, and the session channel fails at each try.
  r.local_error = base::New("socket taken");
  r.public_fails = base::New("listener failed");
  r.session_error = base::New("no uid");
  r.Start();
  ASSERT_TRUE(doubles::WaitFor([&] { return r.rec.Count("close public") == 1; }));
  for (int second = 1; second <= 10; ++second) r.Round();
  // Eleven entries are the round at Start and ten more, so no channel failure cost a round.
  // Session openings fall on rounds 0, 5 and 10, which makes three.
  EXPECT_EQ(r.Locks().size(), 11u);
  // The session channel is tried again every five rounds; its failure is told once.
  EXPECT_EQ(r.rec.Count("open session"), 3);
  r.Finish();

  const auto local = r.Logged("Recovery cannot open the status channel");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(Recovery::Member(local[0], "event"), "service.recovery_status_unavailable");
  const auto closed = r.Logged("The recovery desktop status channel closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(Recovery::Member(closed[0], "event"), "service.pairing_status_unavailable");
  EXPECT_EQ(Recovery::Member(closed[0], "error"), "true");
  const auto session = r.Logged("Recovery cannot open the session channel");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(Recovery::Member(session[0], "event"), "service.recovery_session_unavailable");
}

TEST(RecoveryMode, AStartOverCommittingIsSteppedAsideForAndItsEndReplacesTheState) {
  Recovery r;
  r.SaveTarget();
  std::atomic<int> released = 0;
  r.Start([&] { ++released; });
  r.Round();
  ASSERT_EQ(r.Locks().size(), 2u);

  // Another process commits a Start over: it holds the commit lock beside its journal.
  const std::string recovery = agent::startover::RecoveryDirectory(r.dir);
  testing::WriteFileOrDie(recovery + "/commit.json", "{}");
  testing::WriteFileOrDie(recovery + "/commit.lock", "");
  ASSERT_EQ(::chmod((recovery + "/commit.json").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((recovery + "/commit.lock").c_str(), 0600), 0);
  base::Result<store::Release> committing = store::Lock(recovery + "/commit.lock");
  ASSERT_TRUE(committing.ok()) << committing.error().Message();
  r.Round();
  EXPECT_EQ(released, 1) << "the state lock was not given up for the commit";
  // During a commit the loop polls in steps of 100 ms instead of a second. Each step has to end
  // with a new timer pending, or Round would not return.
  for (int poll = 0; poll < 5; ++poll) r.Round(milliseconds(100));
  EXPECT_EQ(r.Locks().size(), 2u) << "enforced while a Start over committed";
  EXPECT_EQ(r.result.wait_for(seconds(0)), std::future_status::timeout);

  // The commit is done and left a usable state: the engine task opens it again.
  core::Capsule repaired = testing::EnrolledCapsule("Europe/Berlin");
  repaired.origin = "https://controller.test";
  const base::Error initialized = agent::InitializeCore(r.dir, repaired);
  ASSERT_FALSE(initialized) << initialized.Message();
  // The new state is in place and the journal gone before the lock is released, so a poll that
  // finds the lock free sees a finished commit.
  ASSERT_EQ(::unlink((recovery + "/commit.json").c_str()), 0);
  (*committing)();
  // Round would not do here: the loop returns instead of setting another timer, and AwaitTimers
  // would wait in vain.
  r.clock.Advance(milliseconds(100));
  ASSERT_EQ(r.result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(r.result.get(), (std::pair<int, bool>{0, true}));
  EXPECT_EQ(r.out->text(), "") << "a replaced state leaves the result to the next engine run";
  // The count is still one, because the lock given up for the commit must not be released a second
  // time on return.
  EXPECT_EQ(released, 1);
  EXPECT_EQ(r.rec.Count("close session"), 1);
}

TEST(RecoveryMode, AFailedEnforcementIsToldOncePerRunOfFailures) {
  Recovery r;
  r.SaveTarget();
  r.failing = true;
  // The five rounds fail, fail, fail, succeed and fail. The success ends the first run of
  // failures, so two reports are expected and not four.
  r.Start();
  r.Round();
  r.Round();
  r.failing = false;
  r.Round();
  r.failing = true;
  r.Round();
  r.Finish();
  const auto unverified = r.Logged("Could not verify recovery restrictions");
  ASSERT_EQ(unverified.size(), 2u);
  EXPECT_EQ(Recovery::Member(unverified[0], "event"), "service.recovery_enforcement_unverified");
}

}  // namespace
}  // namespace tavmin::daemon
