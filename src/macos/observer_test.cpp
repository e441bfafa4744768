/*
 * Checks the observation code from single event bodies up to live processes. Bodies go through
 * DecodeObservationEvent and scripted events through Tracker, both without any I/O. ObserverStream
 * then runs over plain pipes into which the test writes frames as the child would, and Drain
 * collects what its reader accepted until the channel closes. The probe tests write console
 * properties beneath a FakeRoot, which must exist before WriteConsole or a probe is called. Those
 * that start processes under another uid need root and are skipped without it.
 */
#include "macos/observer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "macos/frame.h"
#include "sim/console.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

using namespace std::chrono_literals;

// The other fields keep their defaults, so console and locked are absent rather than false.
ObservationEvent Event(uint64_t sequence, std::string kind) {
  ObservationEvent e;
  e.sequence = sequence;
  e.kind = std::move(kind);
  return e;
}
// Uses sequence 1, so the step that follows it in a script must carry 2 unless a gap is meant.
ObservationEvent Started(std::string source, std::optional<bool> console, std::optional<bool> locked) {
  ObservationEvent e = Event(1, "started");
  e.source = std::move(source);
  e.console = console;
  e.locked = locked;
  return e;
}
// Overwrites both facts: leaving out the locked argument clears any lock state the event carried.
ObservationEvent With(ObservationEvent e, std::optional<bool> console, std::optional<bool> locked = std::nullopt) {
  e.console = console;
  e.locked = locked;
  return e;
}

// An unknown answer hides the foreground flag, so a script can state one word for each step.
std::string Show(Tracker::Answer a) { return a.known ? (a.foreground ? "foreground" : "background") : "unknown"; }

TEST(DecodeObservationEvent, Table) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // Spliced into the rows that test something else, so they are not refused merely for their
  // version; the two version rows leave it out.
  const std::string v = R"("observe_version":"1.2")";
  // A heartbeat of exactly n bytes, white space before its closing brace.
  auto padded = [&](size_t n) {
    // The head takes 56 bytes and the brace one, so padded(4096) inserts 4,039 spaces. The size n
    // must be larger than the head, or the subtraction would wrap.
    const std::string head = R"({"kind":"heartbeat",)" + v + R"(,"sequence":2)";
    return head + std::string(n - head.size() - 1, ' ') + "}";
  };
  // Limits are tested from both sides where they matter: 4,096 bytes pass and 4,097 do not, and
  // sequence 2^53 - 1 passes while 2^53 does not. The second row is decoded again after the loop
  // by its index, so new rows belong after it.
  const Case cases[] = {
      {"heartbeat", R"({"continuous_ms":5,"kind":"heartbeat",)" + v + R"(,"sequence":2})", true},
      {"started from the registry",
       R"({"console":true,"continuous_ms":5,"es_code":"not_entitled","kind":"started","locked":false,)" + v +
           R"(,"sequence":1,"source":"console_registry"})",
       true},
      {"started from endpoint security",
       R"({"kind":"started",)" + v + R"(,"sequence":1,"source":"endpoint_security"})", true},
      {"delayed true", R"({"delayed":true,"kind":"lock",)" + v + R"(,"sequence":3})", true},
      {"delayed false", R"({"delayed":false,"kind":"lock",)" + v + R"(,"sequence":3})", false},
      {"es_code in capitals",
       R"({"es_code":"NOT_ENTITLED","kind":"started",)" + v + R"(,"sequence":1,"source":"console_registry"})", false},
      {"es_code of 33 letters",
       R"({"es_code":")" + std::string(33, 'a') + R"(","kind":"started",)" + v +
           R"(,"sequence":1,"source":"console_registry"})",
       false},
      {"es_code with endpoint security",
       R"({"es_code":"internal","kind":"started",)" + v + R"(,"sequence":1,"source":"endpoint_security"})", false},
      {"source on a heartbeat", R"({"kind":"heartbeat",)" + v + R"(,"sequence":2,"source":"console_registry"})",
       false},
      {"started without a source", R"({"kind":"started",)" + v + R"(,"sequence":1})", false},
      {"unknown source", R"({"kind":"started",)" + v + R"(,"sequence":1,"source":"guess"})", false},
      {"locked on a lock event", R"({"kind":"lock","locked":true,)" + v + R"(,"sequence":2})", false},
      {"locked on lock_state", R"({"kind":"lock_state","locked":true,)" + v + R"(,"sequence":2})", true},
      {"console on a console event", R"({"console":false,"kind":"console",)" + v + R"(,"sequence":2})", true},
      {"console on a wake event", R"({"console":false,"kind":"wake",)" + v + R"(,"sequence":2})", false},
      {"failed first", R"({"code":"not_entitled","kind":"failed",)" + v + R"(,"sequence":1})", true},
      {"failed at sequence 2", R"({"code":"not_entitled","kind":"failed",)" + v + R"(,"sequence":2})", false},
      {"failed with another code", R"({"code":"internal","kind":"failed",)" + v + R"(,"sequence":1})", false},
      {"code on a heartbeat", R"({"code":"not_entitled","kind":"heartbeat",)" + v + R"(,"sequence":2})", false},
      {"unknown kind", R"({"kind":"reboot",)" + v + R"(,"sequence":2})", false},
      {"sequence 0", R"({"kind":"heartbeat",)" + v + R"(,"sequence":0})", false},
      {"sequence 2^53 - 1", R"({"kind":"heartbeat",)" + v + R"(,"sequence":9007199254740991})", true},
      {"sequence 2^53", R"({"kind":"heartbeat",)" + v + R"(,"sequence":9007199254740992})", false},
      {"sequence as a fraction", R"({"kind":"heartbeat",)" + v + R"(,"sequence":2.5})", false},
      {"negative instant", R"({"continuous_ms":-1,"kind":"heartbeat",)" + v + R"(,"sequence":2})", false},
      {"another version", R"({"kind":"heartbeat","observe_version":"1.1","sequence":2})", false},
      {"no version", R"({"kind":"heartbeat","sequence":2})", false},
      {"unknown key", R"({"extra":1,"kind":"heartbeat",)" + v + R"(,"sequence":2})", false},
      {"null console", R"({"console":null,"kind":"console",)" + v + R"(,"sequence":2})", false},
      {"duplicate key", R"({"kind":"heartbeat","kind":"heartbeat",)" + v + R"(,"sequence":2})", false},
      {"4,096 bytes", padded(4096), true},
      {"4,097 bytes", padded(4097), false},
      {"empty", "", false},
      {"an array", "[]", false},
  };
  for (const Case& c : cases) {
    auto got = DecodeObservationEvent(c.body);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!got.ok()) {
      // Every refusal carries the same message, so a caller cannot tell from it which rule a body
      // broke.
      EXPECT_EQ(got.error().Message(), "macos_observation_protocol") << c.name;
    }
  }
  // Guards the helper itself: with a wrong length the two size rows would no longer sit on the
  // limit.
  EXPECT_EQ(padded(4096).size(), 4096u);
  auto started = DecodeObservationEvent(cases[1].body);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->es_code, "not_entitled");
  EXPECT_EQ(started->console, std::optional<bool>(true));
  EXPECT_EQ(started->locked, std::optional<bool>(false));
  EXPECT_EQ(started->continuous_ms, 5u);
}

TEST(Tracker, Sequences) {
  // LoginEstablishesUnlocked is off and ConsoleLockSnapshot is on, so a lock state carried by an
  // event counts but a login proves nothing.
  const Tracker::Options host{false, true};
  // The event to apply, what Apply must return for it, and the answer afterwards.
  struct Step {
    ObservationEvent event;
    bool changed;
    const char* answer;
  };
  struct Case {
    const char* name;
    Tracker::Options options;
    std::vector<Step> steps;
  };
  // On the console but with no lock state, so the answer stays unknown until a lock or unlock
  // event arrives.
  const ObservationEvent es_on = Started("endpoint_security", true, std::nullopt);
  // Carries both facts, so with the snapshot option the answer is known from the first event.
  const ObservationEvent reg_unlocked = Started("console_registry", true, false);
  // The returned change covers either half of the answer. A registry start with console false goes
  // from unknown to background: foreground stays false but known turns true, so Apply returns
  // true. A gap, such as 1 followed by 3, discards all facts, which is a change only if the answer
  // was known. Sleep hides the facts without discarding them, so wake alone brings the foreground
  // back.
  const Case cases[] = {
      {"heartbeat before started",
       host,
       {{Event(1, "heartbeat"), false, "unknown"}, {reg_unlocked, true, "foreground"}}},
      {"a gap resets and reports a change when the answer was known",
       host,
       {{reg_unlocked, true, "foreground"}, {Event(3, "heartbeat"), true, "unknown"}}},
      {"a gap while unknown reports nothing",
       host,
       {{es_on, false, "unknown"}, {Event(3, "heartbeat"), false, "unknown"}}},
      {"a second started resets",
       host,
       {{reg_unlocked, true, "foreground"}, {With(Event(2, "started"), true), true, "unknown"}}},
      {"login without the option makes the answer unknown",
       host,
       {{es_on, false, "unknown"}, {Event(2, "unlock"), true, "foreground"}, {Event(3, "login"), true, "unknown"}}},
      {"login with the option establishes unlocked",
       Tracker::Options{true, false},
       {{es_on, false, "unknown"}, {Event(2, "login"), true, "foreground"}, {Event(3, "lock"), true, "background"}}},
      {"registry: console voids the lock until a lock_state carries it",
       host,
       {{reg_unlocked, true, "foreground"},
        {With(Event(2, "console"), true), true, "unknown"},
        {Event(3, "lock_state"), false, "unknown"},
        {With(Event(4, "lock_state"), std::nullopt, true), true, "background"},
        {With(Event(5, "lock_state"), std::nullopt, false), true, "foreground"}}},
      {"endpoint security: console keeps the lock",
       host,
       {{es_on, false, "unknown"}, {Event(2, "unlock"), true, "foreground"},
        {With(Event(3, "console"), true), false, "foreground"}}},
      {"another user on the console",
       host,
       {{Started("console_registry", false, std::nullopt), true, "background"},
        {With(Event(2, "console"), std::nullopt), true, "unknown"}}},
      {"sleep and wake",
       host,
       {{reg_unlocked, true, "foreground"}, {Event(2, "sleep"), true, "background"}, {Event(3, "wake"), true, "foreground"}}},
      {"loss voids the lock", host, {{es_on, false, "unknown"}, {Event(2, "unlock"), true, "foreground"},
                                     {Event(3, "loss"), true, "unknown"}}},
      {"failed resets", host, {{reg_unlocked, true, "foreground"}, {Event(2, "failed"), true, "unknown"}}},
      {"snapshot ignored without the option",
       Tracker::Options{false, false},
       {{reg_unlocked, false, "unknown"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each script gets its own tracker, while its steps share it, so an early mismatch can cause
    // later ones in the same script.
    Tracker t(c.options);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.Apply(c.steps[i].event), c.steps[i].changed);
      EXPECT_EQ(Show(t.Foreground()), c.steps[i].answer);
    }
  }
}

TEST(Tracker, ReadersAndReset) {
  Tracker t(Tracker::Options{false, true});
  EXPECT_FALSE(t.HasHandshake());
  t.Apply(Started("endpoint_security", true, std::nullopt));
  EXPECT_TRUE(t.HasHandshake());
  EXPECT_TRUE(t.DirectoryEvents());
  EXPECT_TRUE(t.ConsoleSession());
  // The lock state is still unknown here, and Locked is true only for a known lock. False
  // therefore does not mean unlocked.
  EXPECT_FALSE(t.Locked());
  t.Apply(Event(2, "directory_changed"));
  EXPECT_TRUE(t.IdentityDirty);
  // The account is still on the console, but a dirty identity alone withholds the session.
  EXPECT_FALSE(t.ConsoleSession());
  t.Apply(Event(3, "lock"));
  EXPECT_TRUE(t.Locked());
  t.Apply(Event(4, "sleep"));
  EXPECT_TRUE(t.Asleep());
  t.reset();
  EXPECT_FALSE(t.HasHandshake() || t.Asleep() || t.Locked() || t.Registry());
  EXPECT_TRUE(t.IdentityDirty);  // only the owner clears it
  // The options survive the reset.
  t.Apply(Started("console_registry", true, true));
  // The started event's lock state counts only with ConsoleLockSnapshot, so this would be false
  // had reset dropped the options.
  EXPECT_TRUE(t.Locked());
  // With the console registry as the source no directory events are to be expected, unlike with
  // Endpoint Security above.
  EXPECT_FALSE(t.DirectoryEvents());
}

// A stream over pipes the test writes into, as the child would.
struct Pipes {
  int child_in[2];   // the child's standard input: the daemon writes [1]
  int child_out[2];  // the child's standard output: the daemon reads [0]
  // Fatal assertions cannot be used in a constructor, so a failed pipe is recorded without
  // stopping the test.
  Pipes() {
    EXPECT_EQ(::pipe2(child_in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(child_out, O_CLOEXEC), 0);
  }
  // Closes only the child's two ends. The daemon's ends belong to the stream once Stream has been
  // called.
  ~Pipes() {
    for (int fd : {child_in[0], child_out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Hands over both daemon ends, so it may be called only once for each Pipes. No child is given,
  // so the stream ends only through its pipes, its timing or Close.
  std::unique_ptr<ObserverStream> Stream(ObserverTiming timing = {}) {
    return ObserverStream::Over(base::Context::Background(), base::UniqueFd(child_in[1]),
                                base::UniqueFd(child_out[0]), std::nullopt, timing);
  }
  void Write(std::string_view body) {
    // Lets the production frame writer write into the pipe, so the tests share its framing rather
    // than repeat it.
    struct fdWriter : FrameWriter {
      int fd;
      base::Result<size_t> Write(std::span<const char> b) override {
        const ssize_t n = ::write(fd, b.data(), b.size());
        if (n < 0) return base::Errno(errno, "write");
        return static_cast<size_t>(n);
      }
    } w;
    w.fd = child_out[1];
    ASSERT_FALSE(writeNativeFrame(w, body));
  }
  // Whether the daemon closed the child's input.
  bool InputClosed() {
    char c;
    // Blocks while the write end is open, and nothing is ever sent to this pipe here, so a return
    // of 0 also means the test has waited for the daemon to close it.
    return ::read(child_in[0], &c, 1) == 0;
  }
};

std::string Heartbeat(uint64_t sequence) {
  return R"({"continuous_ms":1,"kind":"heartbeat","observe_version":"1.2","sequence":)" + std::to_string(sequence) +
         "}";
}

// Returns only when the channel is closed and emptied, so a stream that fails to end would hang
// the test here.
std::vector<ObservationEvent> Drain(ObserverStream& s) {
  std::vector<ObservationEvent> out;
  for (;;) {
    auto e = s.Events().Receive(base::Context::Background());
    if (!e.ok()) return out;
    out.push_back(*e);
  }
}

TEST(ObserverStream, EndsAtTheFirstBadFrame) {
  Pipes p;
  auto s = p.Stream();
  p.Write(Heartbeat(1));
  p.Write(Heartbeat(2));
  // A heartbeat with delayed false is refused by the decoder. The valid frame 4 behind it must not
  // be delivered, so only 1 and 2 come out.
  p.Write(R"({"delayed":false,"kind":"heartbeat","observe_version":"1.2","sequence":3})");
  p.Write(Heartbeat(4));
  const auto events = Drain(*s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].sequence, 2u);
  // Checked before Close, which shows that the ending stream lets go of the child's input by
  // itself.
  EXPECT_TRUE(p.InputClosed());
  s->Close();
}

TEST(ObserverStream, EndsAtAnOversizedFrame) {
  Pipes p;
  auto s = p.Stream();
  // One byte over the limit for an event body.
  p.Write(std::string(4097, ' '));
  EXPECT_TRUE(Drain(*s).empty());
}

TEST(ObserverStream, EndsAfterSilence) {
  Pipes p;
  // Taken before the stream exists, so the measured time cannot be shorter than the reader's own
  // wait of 300 ms.
  const auto start = std::chrono::steady_clock::now();
  auto s = p.Stream(ObserverTiming{300ms, 5000ms});
  p.Write(Heartbeat(1));
  const auto events = Drain(*s);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(p.InputClosed());
}

TEST(ObserverStream, EndsWhen128EventsWait) {
  Pipes p;
  auto s = p.Stream();
  // These frames come to roughly 10 KB, which a pipe's default buffer on Linux holds, so the
  // writes do not depend on how fast the reader is.
  for (uint64_t i = 1; i <= 129; ++i) p.Write(Heartbeat(i));
  p.Write(Heartbeat(130));
  // Nothing is read until the reader has ended: it keeps the first 128 and gives up on the 129th.
  ASSERT_TRUE(p.InputClosed());
  // The events queued before the end can still be received after the channel is closed.
  const auto events = Drain(*s);
  EXPECT_EQ(events.size(), 128u);
  EXPECT_EQ(events.back().sequence, 128u);
}

TEST(ObserverStream, CloseEndsAWaitingReader) {
  Pipes p;
  auto s = p.Stream();
  p.Write(Heartbeat(1));
  // Receiving the first event shows that the reader is running and has dealt with the only frame,
  // so Close meets it waiting for another.
  ASSERT_TRUE(s->Events().Receive(base::Context::Background()).ok());
  s->Close();  // the reader is waiting for a frame that never comes
  EXPECT_FALSE(s->Events().Receive(base::Context::Background()).ok());
  // A second call must do nothing and return.
  s->Close();
}

// Reads byte by byte so that nothing beyond the newline is taken from the pipe; the next call
// would otherwise miss it. At the end of output it returns what it has, possibly an empty string.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Written in place without a rename, which suffices because the probes are called afterwards on
// the same thread.
void WriteConsole(const std::string& json) {
  testing::WriteFileOrDie(sim::Path(sim::console::kConsoleDir) + "/IOConsoleUsers.json", json);
}

TEST(ConsoleProbes, FlagsAndSessionUIDs) {
  testing::FakeRoot root;
  struct Case {
    const char* registry;  // nullptr: property absent
    // Bit 1 stands for a session on the console and bit 2 for one off it; -1 reports a property
    // that cannot be read as expected.
    int flags_501;
    // The number of entries, repeats included, or -1.
    int uids;
  };
  // In the fourth row uid 501 has one session off the console and one on it, giving 2 + 1 = 3, and
  // the uids 501, 501 and 502 also count as 3. A uid of -1 or 4294967296 does not fit 32 bits: the
  // list fails, while the flags are 0 because neither equals 501.
  const Case cases[] = {
      {nullptr, 0, 0},
      {R"({"fault":"no_root"})", -1, -1},
      {R"([{"kCGSSessionUserIDKey":501.0,"kCGSSessionOnConsoleKey":true}])", 1, 1},
      {R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":false},
           {"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true},{"kCGSSessionUserIDKey":502}])",
       3, 3},
      {R"([{"kCGSSessionUserIDKey":501}])", -1, 1},  // no on-console key
      {R"([{"kCGSSessionUserIDKey":502}])", 0, 1},   // another uid's key is not read
      {R"([{"kCGSSessionUserIDKey":"501"}])", -1, -1},
      {R"([{"kCGSSessionUserIDKey":-1}])", 0, -1},
      {R"([{"kCGSSessionUserIDKey":4294967296}])", 0, -1},
      {R"({"kCGSSessionUserIDKey":501})", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry ? c.registry : "absent");
    if (c.registry != nullptr) {
      WriteConsole(c.registry);
    } else {
      ::unlink((sim::Path(sim::console::kConsoleDir) + "/IOConsoleUsers.json").c_str());
    }
    EXPECT_EQ(tavmin_console_flags(501), c.flags_501);
    uint32_t buffer[8];
    EXPECT_EQ(tavmin_session_uids(buffer, 8), c.uids);
  }
  // More sessions than fit.
  std::string many = "[";
  // Uids 0 to 64 make 65 entries, and consoleSessionUIDs fails instead of returning a shortened
  // list.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + R"({"kCGSSessionUserIDKey":)" + std::to_string(i) + "}";
  WriteConsole(many + "]");
  EXPECT_EQ(consoleSessionUIDs().error().Message(), "session_enumeration_failed");
  // The order 502, 501 shows that repeats are dropped without sorting.
  WriteConsole(R"([{"kCGSSessionUserIDKey":502},{"kCGSSessionUserIDKey":501},{"kCGSSessionUserIDKey":502}])");
  EXPECT_EQ(consoleSessionUIDs().value(), (std::vector<uint32_t>{502, 501}));
}

TEST(ConsoleProbes, GraphicalSessions) {
  testing::FakeRoot root;
  WriteConsole(R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":false}])");
  auto g = GraphicalSessions(501);
  ASSERT_TRUE(g.ok());
  // The fields are on console, off console and screen sharing. No agent runs in this test, so the
  // last is false.
  EXPECT_EQ(*g, (Graphical{false, true, false}));
  EXPECT_TRUE(g->Measurable());
  WriteConsole(R"([{"kCGSSessionUserIDKey":501}])");
  // An entry of the asked uid without the on-console key makes the flags -1, which must surface as
  // an error and not as a uid without sessions.
  EXPECT_EQ(GraphicalSessions(501).error().Message(), "session_enumeration_failed");
  EXPECT_FALSE((Graphical{false, true, true}).Measurable());
}

// Screen sharing is a process of the uid that runs the agent's executable.
TEST(ConsoleProbes, ScreenSharingIsARealProcessOfTheUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::optional<uid_t> uid = testing::TestAccount("tvmtest1");
  if (!uid) GTEST_SKIP() << "no test account tvmtest1";
  testing::FakeRoot root;
  root.Install(TAVMIN_TESTCHILD, kScreenSharingAgent, 0755);
  WriteConsole(R"([{"kCGSSessionUserIDKey":)" + std::to_string(*uid) + R"(,"kCGSSessionOnConsoleKey":false}])");
  // The agent's file is installed but nobody runs it, so the file alone must not count.
  EXPECT_FALSE(GraphicalSessions(*uid)->ScreenSharing);
  sim::Command cmd;
  cmd.path = sim::Path(kScreenSharingAgent);
  cmd.args = {"comm", "agent"};
  cmd.uid = *uid;
  cmd.gid = *uid;
  cmd.fds[0] = sim::Descriptor::Pipe();
  auto child = sim::Subprocess::Start(cmd);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  base::UniqueFd out = child->TakePipe(1);
  char c;
  // The first byte of output proves that the child is already running the agent's program; probing
  // earlier could still find the state before the exec.
  ASSERT_EQ(::read(out.get(), &c, 1), 1);
  auto g = GraphicalSessions(*uid);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->ScreenSharing);
  EXPECT_FALSE(g->Measurable());
  // The returned descriptor is dropped at once, which closes the child's input and lets it end, so
  // that Wait can return.
  child->TakePipe(0);
  (void)child->Wait(base::Context::Background());
}

// Whether a process of the account runs the agent follows what its processes do under the same
// pid: a program executed, its ids changed, the agent's file moved away or replaced, its exit;
// asked twice after each step, as the daemon asks every second.
TEST(ConsoleProbes, ScreenSharingFollowsExecsIdsFileChangesAndExits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uint32_t kAccount = 4531;  // no other process runs as it
  testing::FakeRoot root;
  root.Install(TAVMIN_TESTCHILD, kScreenSharingAgent, 0755);
  const std::string agent = sim::Path(kScreenSharingAgent);
  std::this_thread::sleep_for(1100ms);  // the agent's file settles, so that answers are kept
  // The second call must agree with the first, so an answer kept from the first call is checked at
  // every step too.
  auto runs = [&] {
    const int first = tavmin_uid_runs(kAccount, agent.c_str());
    EXPECT_EQ(tavmin_uid_runs(kAccount, agent.c_str()), first);
    return first;
  };
  EXPECT_EQ(runs(), 0);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    bool as_root;              // started as root, it takes the account's ids itself
    std::vector<int> answers;  // at its start and after each line of its input
  };
  // The third child starts as root and takes uid 4531, giving 1. The first newline makes it change
  // its ids away, giving 0, and the second makes it change back, giving 1, all under one pid and
  // one program.
  const Case cases[] = {
      {"exec into the agent", TAVMIN_TESTCHILD, {"exec", agent, "comm", "agent"}, false, {0, 1}},
      {"exec out of the agent", agent, {"exec", TAVMIN_TESTCHILD, "comm", "other"}, false, {1, 0}},
      {"ids changed and back", agent, {"setids", std::to_string(kAccount)}, true, {1, 0, 1}},
  };
  // A test child as the account (as root, it takes the account's ids itself), its input and
  // output piped.
  struct Piped {
    std::optional<sim::Subprocess> child;
    base::UniqueFd in;
    base::UniqueFd out;
  };
  auto start = [&](const std::string& program, std::vector<std::string> args, bool as_root) {
    sim::Command cmd;
    cmd.path = program;
    cmd.args = std::move(args);
    if (!as_root) {
      cmd.uid = kAccount;
      cmd.gid = kAccount;
    }
    cmd.fds[0] = sim::Descriptor::Pipe();
    Piped piped;
    base::Result<sim::Subprocess> child = sim::Subprocess::Start(cmd);
    EXPECT_TRUE(child.ok()) << child.error().Message();
    // A lambda that returns a value cannot use a fatal assertion, so the failure comes back as an
    // empty child, which the callers check.
    if (!child.ok()) return piped;
    piped.in = child->TakePipe(0);
    piped.out = child->TakePipe(1);
    piped.child.emplace(std::move(*child));
    return piped;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [child, in, out] = start(c.program, c.args, c.as_root);
    ASSERT_TRUE(child.has_value());
    for (size_t step = 0; step < c.answers.size(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (step > 0) {
        // Each newline moves the child on by one step; step 0 needs none because it checks the
        // state at the start.
        ASSERT_EQ(::write(in.get(), "\n", 1), 1);
      }
      // The child prints this after its change, so the probe cannot run ahead of the exec or the
      // new ids.
      ASSERT_EQ(ReadLine(out.get()), "ready");
      EXPECT_EQ(runs(), c.answers[step]);
    }
    // Closing the input ends the child, so it must come before Wait. Once the child is reaped the
    // account has no process left and the answer returns to 0.
    in.reset();
    (void)child->Wait(base::Context::Background());
    EXPECT_EQ(runs(), 0);
  }

  // The agent's file is moved away and back, then replaced, while the agent runs.
  auto [child, in, out] = start(agent, {"comm", "agent"}, false);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(ReadLine(out.get()), "ready");
  EXPECT_EQ(runs(), 1);
  // The process keeps running the same file, but that file is no longer found at the agent's path,
  // so it stops counting until the rename back.
  ASSERT_EQ(::rename(agent.c_str(), (agent + ".moved").c_str()), 0);
  EXPECT_EQ(runs(), 0);
  ASSERT_EQ(::rename((agent + ".moved").c_str(), agent.c_str()), 0);
  EXPECT_EQ(runs(), 1);
  // Gives the file time to settle again after the renames, so the answer 1 below can be kept and
  // the replacement has to displace it.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(runs(), 1);
  root.Install(TAVMIN_TESTCHILD, std::string(kScreenSharingAgent) + ".new", 0755);
  // The rename puts a different file at the same path while the process goes on running the old
  // one. A comparison by path text alone could not tell them apart.
  ASSERT_EQ(::rename((agent + ".new").c_str(), agent.c_str()), 0);
  EXPECT_EQ(runs(), 0) << "the agent runs a file that is no longer the program at the path";
  in.reset();
  (void)child->Wait(base::Context::Background());
  EXPECT_EQ(runs(), 0);
}

TEST(ConsoleProbes, ClockAndIdleTime) {
  testing::FakeRoot root;
  // Without an idle-time property the probe reports an error, not an idle time of zero.
  EXPECT_EQ(InputState().error().Message(), "macos_native_unavailable");
  testing::WriteFileOrDie(sim::Path(sim::console::kConsoleDir) + "/HIDIdleTime", "2500000000");
  auto idle = InputState();
  ASSERT_TRUE(idle.ok());
  // The property is in nanoseconds: 2,500,000,000 of them are 2,500 ms.
  EXPECT_EQ(idle->idle, 2500ms);
  EXPECT_FALSE(idle->flag);
  const int64_t a = ContinuousMS();
  // Both readings may fall within the same millisecond, so equality is allowed.
  EXPECT_GE(ContinuousMS(), a);
}

TEST(ObservationRequest, Bytes) {
  // The exact bytes are compared, so the order generated_uid, uid, record_name and the account
  // before the version are fixed by this test.
  EXPECT_EQ(EncodeObservationRequest({"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22", 501, "alice"}).value(),
            R"({"account":{"generated_uid":"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22","uid":501,"record_name":"alice"},)"
            R"("observe_version":"1.2"})");
}

}  // namespace
}  // namespace tavmin::macos
