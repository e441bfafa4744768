/*
 * Checks the observer's parts from the inside out: the Emitter's numbering, stamping and failure
 * latch, then the observer's loss and lock reporting, then the run loop, the console watch and the
 * endpoint-security client. The first tests need no files, because Recorder stands in for the
 * sink, the clock and the failure action. The later ones put a FakeRoot in place first, then
 * change files or feed a socket and watch which hooks or signals follow. Hooks capture test locals
 * by reference, so each such test stops the source and then publishes null hooks before its locals
 * go.
 */
#include "macos/helper/observer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "macos/helper/native.h"
#include "sim/console.h"
#include "sim/es.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

using namespace std::chrono_literals;

// An Emitter over a recording sink and a clock the test sets.
struct Recorder {
  std::vector<std::string> frames;
  uint64_t now = 10'000;
  uint64_t delay = 0;
  int failures = 0;
  bool refuse = false;
  // The lambdas capture this and read the fields on each call, so a test can change now, delay or
  // refuse between two Emit calls. A refused body is not recorded, so frames holds only what was
  // written.
  Emitter emitter{[this](std::string_view b) -> base::Error {
                    if (refuse) return base::New("broken pipe");
                    frames.emplace_back(b);
                    return {};
                  },
                  [this] { return now; }, [this](uint64_t) { return delay; }, [this] { ++failures; }};

  strictjson::Value Frame(size_t i) const { return *strictjson::Decode(frames.at(i)); }
  // Joins the kinds in write order, such as "started,lock", so one comparison checks order,
  // presence and absence together.
  std::string Kinds() const {
    std::string out;
    for (size_t i = 0; i < frames.size(); ++i) out += (i ? "," : "") + Frame(i).Find("kind")->text();
    return out;
  }
};

TEST(Emitter, FirstFrameIsStartedAndEarlyEventsLeaveNoGap) {
  Recorder r;
  r.emitter.Emit("console", true);
  r.emitter.Emit("heartbeat");
  // Six calls give three frames: the two events before this one and the second "started" after it
  // are dropped. This one still gets sequence 1 and the later two get 2 and 3.
  r.emitter.Emit("started", false, std::nullopt, true, "", "console_registry", "not_entitled");
  r.emitter.Emit("started", true, std::nullopt, std::nullopt, "", "endpoint_security");
  r.emitter.Emit("lock_state", std::nullopt, std::nullopt, false);
  r.emitter.Emit("heartbeat", std::nullopt, std::nullopt, true);  // locked only on started and lock_state
  ASSERT_EQ(r.frames.size(), 3u);
  // Compared as bytes, so member order counts too. The empty code, the unset optionals and a false
  // delayed do not appear.
  EXPECT_EQ(r.frames[0],
            R"({"console":false,"continuous_ms":10000,"es_code":"not_entitled","kind":"started","locked":true,)"
            R"("observe_version":"1.2","sequence":1,"source":"console_registry"})");
  EXPECT_EQ(r.frames[1], R"({"continuous_ms":10000,"kind":"lock_state","locked":false,"observe_version":"1.2","sequence":2})");
  EXPECT_EQ(r.frames[2], R"({"continuous_ms":10000,"kind":"heartbeat","observe_version":"1.2","sequence":3})");
}

TEST(Emitter, DelayedEventsAndTheInstantNeverGoingBack) {
  Recorder r;
  r.emitter.Emit("started", true, std::nullopt, std::nullopt, "", "endpoint_security");
  r.now = 20'000;
  r.delay = 1'500;
  // The fake delay ignores the mach time, but one must be passed for a delay to apply. 20,000 less
  // 1,500 gives 18,500, and 1,500 is over the 1,000 ms limit, so the event is marked delayed.
  r.emitter.Emit("lock", std::nullopt, uint64_t{1});
  EXPECT_EQ(r.Frame(1).Find("continuous_ms")->text(), "18500");
  EXPECT_TRUE(r.Frame(1).Find("delayed")->as_bool());
  r.delay = 1'000;  // exactly 1,000 ms is not delayed
  r.emitter.Emit("unlock", std::nullopt, uint64_t{1});
  EXPECT_EQ(r.Frame(2).Find("continuous_ms")->text(), "19000");
  EXPECT_EQ(r.Frame(2).Find("delayed"), nullptr);
  // An older event is raised to the latest instant written, and marked.
  r.delay = 5'000;
  // 20,000 less 5,000 would be 15,000, which is before the 19,000 of the last frame.
  r.emitter.Emit("lock", std::nullopt, uint64_t{1});
  EXPECT_EQ(r.Frame(3).Find("continuous_ms")->text(), "19000");
  EXPECT_TRUE(r.Frame(3).Find("delayed")->as_bool());
  // A delay past the clock's own reading gives 0, raised as well.
  r.delay = 30'000;
  // The readings are unsigned, so a plain 20,000 less 30,000 would wrap to a huge instant, and the
  // raise to the latest one would not catch it.
  r.emitter.Emit("logout", std::nullopt, uint64_t{1});
  EXPECT_EQ(r.Frame(4).Find("continuous_ms")->text(), "19000");
}

TEST(Emitter, AFailedWriteFailsOnceAndWritesNothingMore) {
  Recorder r;
  r.emitter.Emit("started", true, std::nullopt, std::nullopt, "", "endpoint_security");
  r.refuse = true;
  r.emitter.Emit("heartbeat");
  // The sink works again from here, so the missing second heartbeat shows that the Emitter itself
  // stays shut after a failure.
  r.refuse = false;
  r.emitter.Emit("heartbeat");
  EXPECT_EQ(r.failures, 1);
  EXPECT_EQ(r.frames.size(), 1u);
}

TEST(Observer, LossTable) {
  struct Message {
    int kind;
    uint32_t version;
    uint64_t global;
    std::string user;
  };
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string kinds;  // after "started"
  };
  // A number more than one above the last means loss, so 12 after 10 reports it and 11 does not.
  // The first message only sets the baseline, whatever its number. Another user's lock is not
  // reported, yet its number still counts towards a gap. Below version 4 every message is preceded
  // by a loss.
  const Case cases[] = {
      {"10 then 12", {{3, 4, 10, "alice"}, {4, 4, 12, "alice"}}, "lock,loss,unlock"},
      {"10 then 11", {{3, 4, 10, "alice"}, {4, 4, 11, "alice"}}, "lock,unlock"},
      {"the first message", {{1, 4, 77, "alice"}}, "login"},
      {"another user's lock after a gap", {{5, 4, 10, ""}, {3, 4, 12, "bob"}}, "directory_changed,loss"},
      {"another user's lock without a gap", {{3, 4, 10, "bob"}}, ""},
      {"version below 4", {{3, 3, 0, "alice"}, {4, 3, 0, "alice"}}, "loss,lock,loss,unlock"},
      {"directory events of anyone", {{5, 4, 1, ""}, {5, 4, 2, "bob"}}, "directory_changed,directory_changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    // A new observer for each case, since the last global number is kept in it and would otherwise
    // show as a gap in the next case.
    observer obs(Account{"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22", "alice", 501}, r.emitter, false);
    r.emitter.Emit("started", true, std::nullopt, std::nullopt, "", "endpoint_security");
    for (const Message& m : c.messages) obs.esEvent(m.kind, m.version, m.global, 0, m.user);
    const std::string kinds = r.Kinds();
    // Skips "started" and its comma, 8 characters. With no further events the string is only 7
    // long, and substr throws for a start past the end, hence the min.
    EXPECT_EQ(kinds.substr(std::min<size_t>(kinds.size(), 8)), c.kinds);
  }
}

// Returns void because ASSERT_EQ needs that; a failed rename ends only this helper, and the
// calling test goes on.
void WriteConsole(std::string_view file, const std::string& bytes) {
  const std::string dir = sim::Path(sim::console::kConsoleDir);
  // Replaced by rename, as a store writes it.
  testing::WriteFileOrDie(dir + "/.tmp", bytes);
  ASSERT_EQ(::rename((dir + "/.tmp").c_str(), (dir + "/" + std::string(file)).c_str()), 0);
}

TEST(Observer, ConsoleAndLockFacts) {
  testing::FakeRoot root;
  Recorder r;
  observer obs(Account{"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22", "alice", 501}, r.emitter, true);
  setObserverStore(true);
  WriteConsole("ConsoleUser.json", R"({"name":"alice","uid":501})");
  WriteConsole("IOConsoleUsers.json", R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true,
      "CGSSessionScreenIsLocked":true}])");
  EXPECT_EQ(obs.consoleIsAccount(), std::optional<bool>(true));
  // Locked is reported only when the console is known to be the account's; false and unknown both
  // give no answer.
  EXPECT_EQ(obs.lockFact(true), std::optional<bool>(true));
  EXPECT_EQ(obs.lockFact(false), std::nullopt);
  EXPECT_EQ(obs.lockFact(std::nullopt), std::nullopt);
  r.emitter.Emit("started", true, std::nullopt, true, "", "console_registry", "not_entitled");
  // Without this the first poll would see true as new and write a frame, shifting every index
  // checked below.
  obs.recordLock(true);
  obs.pollLock(false);  // unchanged: nothing
  // The entry no longer has the lock key, which reads as unlocked, so the next poll sees true
  // change to false.
  WriteConsole("IOConsoleUsers.json", R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true}])");
  obs.pollLock(false);
  obs.pollLock(true);  // forced: reported even unchanged
  // Another user at the console: the lock state is not the account's to report.
  WriteConsole("ConsoleUser.json", R"({"name":"alice","uid":502})");
  EXPECT_EQ(obs.consoleIsAccount(), std::optional<bool>(false));
  // Going from false to unknown is a change too, so a fourth frame is written, with no locked
  // member.
  obs.pollLock(false);
  ASSERT_EQ(r.Kinds(), "started,lock_state,lock_state,lock_state");
  EXPECT_FALSE(r.Frame(1).Find("locked")->as_bool());
  EXPECT_EQ(r.Frame(3).Find("locked"), nullptr);
  // A store that can be read but names nobody answers false; nullopt is left for a store that
  // cannot be read, as after setObserverStore(false).
  WriteConsole("ConsoleUser.json", "{}");
  EXPECT_EQ(obs.consoleIsAccount(), std::optional<bool>(false));
  setObserverStore(false);
  EXPECT_EQ(obs.consoleIsAccount(), std::nullopt);
}

TEST(RunLoop, RaisesConsoleAndPowerHooks) {
  testing::FakeRoot root;
  const std::string dir = sim::Path(sim::console::kConsoleDir);
  testing::WriteFileOrDie(dir + "/power.jsonl", "sleep\n");  // before the loop: not reported
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> ready;
  auto h = std::make_shared<nativeHooks>();
  // The test writes nothing until this has run, so the changes below come after the loop has taken
  // its starting state. A promise can be set only once, so a second ready call would throw.
  h->observerReady = [&] { ready.set_value(); };
  h->consoleChanged = [&] {
    std::lock_guard lock(mu);
    seen.push_back("console");
  };
  h->powerChanged = [&](int kind) {
    std::lock_guard lock(mu);
    seen.push_back(kind == 1 ? "sleep" : "wake");
  };
  // Published before the thread starts, or the ready call could find no hook and the wait would
  // never end.
  publishHooks(h);
  std::thread loop([] { EXPECT_EQ(tavmin_observer_run(), 0); });
  ready.get_future().wait();
  WriteConsole("ConsoleUser.json", R"({"name":"alice","uid":501})");
  {
    // Opened for append, so the earlier "sleep" line stays in place and only the two new lines may
    // be reported.
    const int fd = ::open((dir + "/power.jsonl").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "sleep\nwake\n", 11), 11);
    ::close(fd);
  }
  // The limit only keeps a broken loop from hanging the test; the comparison at the end is what
  // fails.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      // Held in its own block, so the hooks can take the lock while this thread sleeps.
      std::lock_guard lock(mu);
      if (seen.size() >= 3 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  tavmin_observer_stop();
  loop.join();
  publishHooks(nullptr);
  // An exact match, so a report of the "sleep" written before the loop began would show up as an
  // extra entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"console", "sleep", "wake"}));
}

TEST(ConsoleWatch, CoalescesAndStopsCleanly) {
  testing::FakeRoot root;
  ConsoleWatch watch = watchConsole();
  ASSERT_TRUE(watch.ok);
  WriteConsole("ConsoleUser.json", R"({"name":"alice","uid":501})");
  WriteConsole("ConsoleUser.json", R"({"name":"bob","uid":502})");
  ASSERT_TRUE(watch.changes->Receive(base::Context::Background()).ok());
  // Both changes arrived before anyone received: one signal at most is left waiting. The watch
  // has a while to take both in, and is stopped before the count, so that a signal it was late to
  // send cannot come after the count.
  std::this_thread::sleep_for(100ms);
  watch.stop();
  (void)watch.changes->TryReceive();
  // The call before takes the one signal that may be left; a second would mean changes are queued
  // rather than merged.
  EXPECT_FALSE(watch.changes->TryReceive().has_value());
  // A change after stop must raise no signal.
  WriteConsole("ConsoleUser.json", "{}");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(watch.changes->TryReceive().has_value());
}

TEST(EndpointSecurity, ResultNames) {
  const char* names[] = {"success", "invalid_argument", "internal", "not_entitled", "not_permitted", "not_privileged",
                         "too_many_clients", "internal"};
  // Index 7 is past the last named result and falls back to "internal", as does -1 below; 2 has
  // that name in its own right.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tavmin_es_result_name(i), names[i]);
  EXPECT_EQ(tavmin_es_result_name(-1), "internal");
}

TEST(EndpointSecurity, ClientCreationFollowsTheConfiguration) {
  testing::FakeRoot root;
  const std::string dir = sim::Path("/private/var/db/sim/es");
  ::mkdir(dir.c_str(), 0755);
  testing::WriteFileOrDie(dir + "/config.json", R"({"result":3})");
  EXPECT_EQ(esObserve(), "not_entitled");
  testing::WriteFileOrDie(dir + "/config.json", R"({"result":0})");
  EXPECT_EQ(esObserve(), "internal");  // no kernel side serves the socket
}

TEST(EndpointSecurity, MessagesReachTheHook) {
  if (::geteuid() != 0) GTEST_SKIP() << "the kernel side must be root";
  testing::FakeRoot root;
  const std::string path = sim::Path(sim::es::kSocket);
  base::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough for a connect to complete, so esObserve can succeed below before this same
  // thread accepts the connection.
  ASSERT_EQ(::listen(server.get(), 1), 0);

  std::mutex mu;
  std::vector<std::string> seen;
  auto h = std::make_shared<nativeHooks>();
  h->esObserved = [&](int kind, uint32_t, uint64_t global, uint64_t, const std::string& user) {
    std::lock_guard lock(mu);
    seen.push_back(std::to_string(kind) + ":" + std::to_string(global) + ":" + user);
  };
  publishHooks(h);
  ASSERT_EQ(esObserve(), "success");
  base::UniqueFd conn(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.get(), 0);
  // Four lines, of which two reach the hook. The unsubscribed event and the line that is not JSON
  // are passed over without ending the stream, and the last message arrives as kind 5 with its
  // user left empty.
  const std::string lines =
      R"({"msg_id":1,"event":116,"version":6,"global_seq":10,"mach_time_ns":5,"user":"alice","auth":false})" "\n"
      R"({"msg_id":2,"event":9,"version":6,"global_seq":11,"mach_time_ns":5,"auth":true})" "\n"  // not subscribed
      "not a message\n"
      R"({"msg_id":3,"event":141,"version":6,"global_seq":12,"mach_time_ns":5,"user":"bob","auth":false})" "\n";
  ASSERT_EQ(::write(conn.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  tavmin_es_release();
  publishHooks(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"3:10:alice", "5:12:"}));
}

}  // namespace
}  // namespace tavmin::macos::helper
