/*
 * Runs the daemon's service functions against fakes and checks their answers, exit codes and the
 * order of their effects. A Daemon fills serviceParts with a fake engine, status socket, rights
 * store, window connection and setup conversation, starts the service on another thread and calls
 * the handler that the service gave to the fake socket. The fakes log into one Recorder, so order
 * is checked by comparing indexes, and WaitFor bridges the gap to states reached on other threads.
 * A test stops the service by cancelling its context or by ending the engine, then reads the exit
 * code. The uninstall tests run a real shell script and talk to it over a socket pair.
 */
#include "daemon/service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <future>
#include <list>
#include <set>

#include "cli/uninstall_steps.h"
#include "cli/writer.h"
#include "daemon/channel_doubles.h"
#include "sim/root.h"
#include "testing/fake_clock.h"
#include "testing/line_reader.h"
#include "testing/temp_dir.h"

namespace tavmin::daemon {
namespace {

using localcontrol::Actor;
using localcontrol::Request;
using localcontrol::Response;

using doubles::kPatience;
const Actor kRoot{"uid:0", true};
const Actor kUser{"uid:4501", false};

using doubles::Recorder;
using doubles::WaitFor;
// The desktop status socket without a socket: the test calls its handler directly and can shut it
// underneath the daemon.
using FakeDesktop = doubles::FakeServer;

// An engine task the test drives. Each run is numbered; a serving run puts a handler that answers
// {"run":N} into the public channel and ends with the code the test gives it, or with on_cancel
// when its context ends.
class FakeEngine {
 public:
  // kNotSetUp returns 0 without opening a channel, kServe opens one at once, and kSlowStart first
  // waits for Start() or the end of its context.
  enum class Mode { kNotSetUp, kServe, kSlowStart };
  FakeEngine(Recorder& rec, Mode mode, int on_cancel = 0) : rec_(rec), mode_(mode), on_cancel_(on_cancel) {}

  int Run(cli::cli&, const base::Context& ctx, const coreOpeners& openers) {
    // Each handler keeps its own copy of this number, so an answer such as {"run":2} proves which
    // run opened the channel that replied.
    const int run = ++runs_;
    rec_.Add("run " + std::to_string(run));
    if (mode_ == Mode::kNotSetUp) return 0;
    std::unique_lock lock(mu_);
    // The wait returns the value of its predicate, so false means that the context ended before
    // Start() was called. In kServe mode the first operand is false and nothing is waited for.
    if (mode_ == Mode::kSlowStart && !cv_.wait(lock, ctx.StopToken(), [this] { return started_; })) {
      return on_cancel_;
    }
    // The handler and the test's setters take the same mutex, so it must not be held while the
    // channel opens and begins to serve.
    lock.unlock();
    auto channel = openers.listenPublic("/state", [this, run](const base::Context&, const Actor&, const Request&) {
      // "entered" and "answered" bracket a request, which lets a test know that one is in flight
      // before it makes the engine close.
      rec_.Add("entered");
      std::unique_lock hold(mu_);
      // This wait has no stop token: a blocked request stays blocked until Block(false), even when
      // the engine's context has ended.
      cv_.wait(hold, [this] { return !blocking_; });
      rec_.Add("answered");
      Response r;
      r.status = localcontrol::kCompleted;
      r.data.text = R"({"run":)" + std::to_string(run) + "}";
      return r;
    });
    if (!channel.ok()) return 1;
    // The channel gets a context of its own below the engine's, because a run ended by Exit() must
    // stop serving while the outer context is still alive.
    auto [run_ctx, cancel] = base::WithCancel(ctx);
    std::jthread serving([&] { (void)(*channel)->Run(run_ctx); });
    lock.lock();
    cv_.wait(lock, ctx.StopToken(), [this] { return exit_.has_value(); });
    // Taking the code out leaves exit_ empty for the next run. Otherwise a restarted engine would
    // find the old code and end at once.
    const std::optional<int> code = std::exchange(exit_, std::nullopt);
    // A handler held at its wait needs the mutex to finish, so it is released before Close(),
    // which has to let such requests complete.
    lock.unlock();
    rec_.Add("closing");
    (*channel)->Close();
    rec_.Add("closed");
    cancel();
    serving.join();
    // The end of the context outranks a code from Exit(): a cancelled run reports on_cancel_ even
    // if a code was set as well.
    return ctx.Done() ? on_cancel_ : code.value_or(0);
  }

  void Exit(int code) { set([&] { exit_ = code; }); }
  void Start() { set([&] { started_ = true; }); }
  void Block(bool on) { set([&] { blocking_ = on; }); }
  int runs() const { return runs_; }

 private:
  // Changes the state under the mutex and wakes everyone afterwards. The waits for starting,
  // unblocking and ending share one condition variable with different predicates, so waking a
  // single waiter could pick the wrong one.
  void set(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }

  Recorder& rec_;
  const Mode mode_;
  const int on_cancel_;
  // Atomic because the test thread reads the count through runs() without taking the mutex.
  std::atomic<int> runs_{0};
  std::mutex mu_;
  // The _any variant is needed for the waits that take a stop token; std::condition_variable has
  // none.
  std::condition_variable_any cv_;
  std::optional<int> exit_;
  bool started_ = false;
  bool blocking_ = false;
};

Request Ask(std::string_view operation) {
  Request r;
  r.version = "1.0";
  r.request_id = "00112233445566778899aabbccddeeff";
  r.operation = std::string(operation);
  return r;
}

// Joins the three fields so that one comparison checks them together. Success without data reads
// "completed||" and a refusal reads like "failed|status_unavailable|", with nothing after the last
// bar.
std::string Show(const Response& r) { return r.status + "|" + r.code + "|" + r.data.text; }

// A daemon over the fakes, on a task of its own.
struct Daemon {
  // The closures stored in parts capture this, so the Daemon has to stay where it was built and
  // outlive the service thread.
  explicit Daemon(FakeEngine::Mode mode, int on_cancel = 0) : engine(rec, mode, on_cancel) {
    out = std::make_shared<cli::StringWriter>();
    err = std::make_shared<cli::StringWriter>();
    c.o.out = out;
    c.o.err = err;
    c.state = "/installed/state";
    // By default the state is the installed one. Tests of other directories change c.state
    // afterwards and leave parts.installed alone.
    parts.installed = c.state;
    parts.engine = [this](cli::cli& cc, const base::Context& engine_ctx, const coreOpeners& openers) {
      return engine.Run(cc, engine_ctx, openers);
    };
    parts.listenDesktop = [this](std::string_view directory, localcontrol::Handler h, localcontrol::Server::PeerCheck peer)
        -> base::Result<std::unique_ptr<coreStatusServer>> {
      // Logged before the refusal below. The suffix tells whether the service passed a peer check:
      // the installed daemon is expected to, the plain one is not.
      rec.Add("desktop " + std::string(directory) + (peer ? " checked" : " unchecked"));
      if (refuse_desktop) return base::New("address in use");
      auto server = std::make_unique<FakeDesktop>(rec, "desktop");
      std::lock_guard lock(mu);
      // Ownership goes to the service. This plain pointer only lets a test shut the socket, and it
      // is valid no longer than the service keeps the server.
      desktop = server.get();
      handler = std::move(h);
      return std::unique_ptr<coreStatusServer>(std::move(server));
    };
    parts.macActionPeer = [](int) { return true; };
    // Reads the flag when called, so a test can withdraw the rights after construction but before
    // Start().
    parts.installRights = [this] { return rights; };
    parts.networkRemovalStatus = [](const localcontrol::Actor& actor) {
      cli::MacRemovalOps ops;
      // Only uid:0 is authorized here. That is why the tests expect "completed||" for root and
      // "failed|uninstall_required|" for other actors.
      ops.removalAuthorized = [](std::string_view id) { return id == "uid:0"; };
      return cli::macNetworkRemovalStatus(actor.id, ops);
    };
    bindAdministratorActions();
    parts = withDefaults(std::move(parts));
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }
  ~Daemon() {
    // The order matters: the fake setup ignores cancellation, so it must be released as well
    // before the wait, or the wait would not end. The service thread uses the members, so they may
    // go only after it has returned.
    cancel();
    FinishSetups(1);
    // The future is not valid when Start() was never called or Exit() has already taken the
    // result.
    if (exit.valid()) exit.wait();
  }

  // The platform of the administrator actions: a rights store in which the test grants every form
  // it prepares, connections back to the window that are socket pairs, the approval exchange and a
  // setup conversation that runs until the test ends it.
  void bindAdministratorActions() {
    parts.clock = &clock;
    parts.ungranted = [this](std::string_view, std::span<const uint8_t> form) {
      std::lock_guard lock(mu);
      // True until the test has granted exactly these bytes. The grant is tied to the form alone;
      // the first argument is ignored.
      return !granted.contains(std::vector<uint8_t>(form.begin(), form.end()));
    };
    parts.verifyAuthorization = [this](std::string_view, std::span<const uint8_t> form) -> base::Error {
      std::lock_guard lock(mu);
      // Erasing spends the grant, so one grant carries one action. A second use of the same form
      // finds nothing to erase and is refused.
      if (granted.erase(std::vector<uint8_t>(form.begin(), form.end())) == 0) return base::New("administrator_required");
      return {};
    };
    parts.approve = [this](const base::Context&, std::string_view directory) {
      rec.Add("approve " + std::string(directory));
      std::lock_guard lock(mu);
      return approve_error;
    };
    parts.dialWindow = [this](const base::Context&, std::string_view endpoint,
                              std::string_view actor) -> base::Result<base::UniqueFd> {
      // Logged before the refusal, so a refused dial can still be seen in the record.
      rec.Add("dial " + std::string(endpoint) + " " + std::string(actor));
      std::lock_guard lock(mu);
      if (refuse_dial) return base::New("local_control_unauthorized");
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return base::Errno(errno, "socketpair");
      // Keeps the window's end in the order of dialling, which gives Window(n) its index. Refused
      // dials add no entry.
      windows.emplace_back(pair[0]);
      // Dialled connections are non-blocking.
      if (::fcntl(pair[1], F_SETFL, O_NONBLOCK) != 0) return base::Errno(errno, "fcntl");
      return base::UniqueFd(pair[1]);
    };
    parts.setupPausesEngine = [this](const std::string& directory) {
      rec.Add("asked " + directory);
      // Read at each call: true has the setup stop the engine first, false lets the engine run on
      // beside it.
      return pause;
    };
    parts.installCLILink = [this] { rec.Add("link"); };
    parts.runSetupApp = [this](cli::cli& fresh, const base::Context&, base::UniqueFd connection, bool managed) {
      // Logs what the conversation was given. "setup managed state= env= connected" means a
      // managed setup with an empty state, no TAVMIN_STATE_DIR and an open connection. The write
      // after it must not reach the daemon's own output, which the tests find empty.
      rec.Add(std::string("setup ") + (managed ? "managed" : "unmanaged") + " state=" + fresh.state +
              " env=" + fresh.Env("TAVMIN_STATE_DIR") + (connection.get() >= 0 ? " connected" : ""));
      (void)fresh.o.out->Write("into nowhere");
      // Runs before the wait and without a lock, so a test should set the script only while no
      // conversation is under way.
      if (setup_script) setup_script(fresh);
      // Deliberately deaf to its context: the daemon must wait for a conversation however it ends.
      std::unique_lock lock(setup_mu);
      setup_cv.wait(lock, [this] { return setup_exit.has_value(); });
      const int code = *setup_exit;
      // A code from FinishSetup() ends one conversation and the next waits for its own. After
      // FinishSetups() the code stays, so later conversations end at once too.
      if (!finish_all) setup_exit.reset();
      rec.Add("setup end " + std::to_string(code));
      return code;
    };
  }
  // The code is stored, not just signalled, so a call that comes before the conversation starts
  // waiting is not lost.
  void FinishSetup(int code) {
    {
      std::lock_guard lock(setup_mu);
      setup_exit = code;
    }
    setup_cv.notify_all();
  }
  void FinishSetups(int code) {
    {
      std::lock_guard lock(setup_mu);
      finish_all = true;
      setup_exit = code;
    }
    setup_cv.notify_all();
  }

  // Both phases of an administrator action, the administrator granting the right in between.
  std::string Act(std::string_view operation, const Actor& actor, std::string_view endpoint = "/w/s",
                  bool erase = false, const base::Context& request_ctx = base::Context::Background()) {
    localcontrol::Handler h;
    std::vector<uint8_t> form(32);
    {
      std::lock_guard lock(mu);
      // The handler is copied under the lock and called without it, because the fakes it reaches
      // lock the same mutex.
      h = handler;
      // Gives each action its own form from a counter. With forms at 258, which is 1 * 256 + 2,
      // the first byte is 1 and the other 31 are 2; patterns repeat only after 65536 actions.
      for (uint8_t& b : form) b = static_cast<uint8_t>(forms);
      form[0] = static_cast<uint8_t>(forms >> 8);
      ++forms;
    }
    Request r = Ask(operation);
    r.endpoint = std::string(endpoint);
    r.authorization = form;
    r.erase_data = erase;
    r.prepare_authorization = true;
    // The preparation always gets a live context. request_ctx applies to the second phase only, so
    // a test can end the request between the two.
    const std::string prepared = Show(h(base::Context::Background(), actor, r));
    // The prefix keeps a refused preparation from passing for the answer of the action itself.
    if (prepared != "completed||") return "prepare " + prepared;
    {
      std::lock_guard lock(mu);
      // Granted only now, because the preparation has to meet a form that is still ungranted.
      granted.insert(form);
    }
    r.prepare_authorization = false;
    return Show(h(request_ctx, actor, r));
  }
  // The window's end of the n-th connection the daemon made.
  int Window(size_t n) {
    std::lock_guard lock(mu);
    // Answers -1 for a connection that was never made. The descriptor still belongs to windows, so
    // callers must not close it.
    return n < windows.size() ? windows[n].get() : -1;
  }

  void Start() {
    exit = std::async(std::launch::async, [this] { return serveMacActions(c, ctx, parts); });
  }
  // Makes a plain request without a form. The test must have seen Serving() first, since before
  // that there is no handler to call.
  Response Call(std::string_view operation, const Actor& actor = kRoot) {
    localcontrol::Handler h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    return h(base::Context::Background(), actor, Ask(operation));
  }
  bool Serving() {
    std::lock_guard lock(mu);
    return handler != nullptr;
  }
  // The daemon's exit code, or -1 when it has not ended within the patience.
  int Exit() {
    if (exit.wait_for(kPatience) != std::future_status::ready) return -1;
    // Takes the result out of the future, so a test can call Exit() successfully only once.
    return exit.get();
  }

  // Must be declared before engine, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  Recorder rec;
  FakeEngine engine;
  std::shared_ptr<cli::StringWriter> out, err;
  cli::cli c;
  serviceParts parts;
  bool rights = true;
  bool refuse_desktop = false;
  testing::FakeClock clock;
  std::set<std::vector<uint8_t>> granted;
  int forms = 0;
  bool refuse_dial = false;
  base::Error approve_error;
  bool pause = true;
  std::vector<base::UniqueFd> windows;
  std::function<void(cli::cli&)> setup_script;
  // Guards setup_exit and finish_all. The other mutex, mu, covers what handler calls and the test
  // share, such as granted, windows and handler.
  std::mutex setup_mu;
  std::condition_variable setup_cv;
  std::optional<int> setup_exit;
  bool finish_all = false;
  std::mutex mu;
  FakeDesktop* desktop = nullptr;
  localcontrol::Handler handler;
  base::Context ctx;
  base::CancelFunc cancel;
  std::future<int> exit;
};

// The daemon's own answer to pairing_status while no engine runs. Tests poll for it as the sign
// that a run has ended.
constexpr char kIdle[] = "completed||{\"needs_setup\":true}";

TEST(ServeMacActions, AnEngineThatFindsNothingSetUpLeavesTheDaemonServing) {
  Daemon d(FakeEngine::Mode::kNotSetUp);
  // Missing rights must not stop the service; they only cost the message compared at the end.
  d.rights = false;
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving(); }));
  // The handler exists before the engine has run, so Serving() alone would leave the run count
  // below open to a race. The idle answer comes only after the first run is over.
  ASSERT_TRUE(WaitFor([&] { return Show(d.Call("pairing_status", kUser)) == kIdle; }));
  EXPECT_EQ(d.engine.runs(), 1);

  // The last two rows show that mac_activate_runtime wants root itself: uid:501 is refused even
  // with its flag set to true.
  struct Case {
    std::string_view operation;
    Actor actor;
    std::string answer;
  } cases[] = {
      {"status", kRoot, "failed|status_unavailable|"},
      {"doctor", kRoot, "failed|status_unavailable|"},
      {"network_deactivation_status", kRoot, "completed||"},
      {"network_deactivation_status", kUser, "failed|uninstall_required|"},
      // Without an authorization the administrator actions go no further.
      {"mac_setup", kRoot, "failed|administrator_required|"},
      {"mac_approve_setup", kRoot, "failed|administrator_required|"},
      {"mac_uninstall", kRoot, "failed|administrator_required|"},
      {"mac_activate_runtime", kUser, "failed|administrator_required|"},
      {"mac_activate_runtime", Actor{"uid:501", true}, "failed|administrator_required|"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(d.Call(c.operation, c.actor)), c.answer) << c.operation;
  // None of the refused requests may have started the engine.
  EXPECT_EQ(d.engine.runs(), 1);

  // Root starts the engine again; it ends again and the daemon still serves.
  EXPECT_EQ(Show(d.Call("mac_activate_runtime")), "completed||");
  ASSERT_TRUE(WaitFor([&] { return d.engine.runs() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return Show(d.Call("pairing_status")) == kIdle; }));

  d.cancel();
  EXPECT_EQ(d.Exit(), 0);
  EXPECT_EQ(d.err->text(), kRightsUnavailable);
  EXPECT_EQ(d.out->text(), "");
  EXPECT_TRUE(d.rec.Has("desktop /installed/state checked"));
  EXPECT_TRUE(d.rec.Has("close desktop"));
}

TEST(ServeMacActions, ARunningEngineAnswersThroughTheSlotAndItsFailureEndsTheDaemon) {
  Daemon d(FakeEngine::Mode::kServe);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving(); }));
  ASSERT_TRUE(WaitFor([&] { return Show(d.Call("pairing_status")) == R"(completed||{"run":1})"; }));
  EXPECT_EQ(Show(d.Call("status", kUser)), R"(completed||{"run":1})");
  // What the daemon answers itself is not the engine's.
  EXPECT_EQ(Show(d.Call("network_deactivation_status", kUser)), "failed|uninstall_required|");
  // Activation starts an engine only when none runs. Here it reports "unchanged" and the run count
  // stays at 1.
  EXPECT_EQ(Show(d.Call("mac_activate_runtime")), "unchanged||");
  EXPECT_EQ(d.engine.runs(), 1);

  // A nonzero end that nobody asked for is a failure: the daemon takes over the code and does not
  // start the engine again.
  d.engine.Exit(1);
  EXPECT_EQ(d.Exit(), 1);
  EXPECT_EQ(d.engine.runs(), 1);
  EXPECT_EQ(d.out->text(), "");  // the engine wrote its own result
  EXPECT_TRUE(d.rec.Has("close desktop"));
}

TEST(ServeMacActions, AnEngineStoppedOnPurposeNeverEndsTheDaemon) {
  // This engine ends with 1 whenever its context is cancelled.
  Daemon d(FakeEngine::Mode::kServe, 1);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving(); }));
  ASSERT_TRUE(WaitFor([&] { return Show(d.Call("status")) == R"(completed||{"run":1})"; }));

  // Ended with 0 while the daemon lives: idle, and started again by root.
  d.engine.Exit(0);
  ASSERT_TRUE(WaitFor([&] { return Show(d.Call("pairing_status")) == kIdle; }));
  // Only pairing_status has an idle answer. A status request fails while no engine is there to
  // take it.
  EXPECT_EQ(Show(d.Call("status")), "failed|status_unavailable|");
  EXPECT_EQ(Show(d.Call("mac_activate_runtime")), "completed||");
  ASSERT_TRUE(WaitFor([&] { return Show(d.Call("status")) == R"(completed||{"run":2})"; }));

  // The second run now ends with 1 because it was cancelled, yet the daemon exits with 0: a stop
  // that was asked for is not a failure.
  d.cancel();
  EXPECT_EQ(d.Exit(), 0);
  EXPECT_EQ(d.engine.runs(), 2);
}

TEST(ServeMacActions, AStatusSocketThatStopsServingEndsTheDaemonAfterTheEngine) {
  Daemon d(FakeEngine::Mode::kServe, 0);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving(); }));
  // The engine must have begun before the socket is shut. From here its run logs "closed" however
  // soon it is cancelled.
  ASSERT_TRUE(WaitFor([&] { return d.rec.Has("run 1"); }));
  {
    // The service thread stored the pointer under this mutex, so it is read under it too.
    std::lock_guard lock(d.mu);
    d.desktop->Shut();
  }
  EXPECT_EQ(d.Exit(), 1);
  EXPECT_EQ(d.err->text(), "Error: The desktop status channel closed unexpectedly. (service_failed)\n");
  // The engine was stopped and awaited before the socket was released.
  const long closed = d.rec.Index("closed");
  // An event that is missing would have a negative index and pass the comparison below, so its
  // presence is checked first.
  ASSERT_GE(closed, 0);
  EXPECT_LT(closed, d.rec.Index("close desktop"));
}

TEST(ServeMacActions, AStatusSocketThatCannotOpenStartsNoEngine) {
  Daemon d(FakeEngine::Mode::kServe);
  d.refuse_desktop = true;
  d.Start();
  EXPECT_EQ(d.Exit(), 1);
  EXPECT_EQ(d.err->text(), "Error: Cannot open the desktop status channel. (service_failed)\n");
  EXPECT_EQ(d.engine.runs(), 0);
}

TEST(ServeMacActions, TheEngineLetsGoOfTheSlotOnlyAfterTheRequestsInFlight) {
  Daemon d(FakeEngine::Mode::kServe);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving(); }));
  ASSERT_TRUE(WaitFor([&] { return Show(d.Call("status")) == R"(completed||{"run":1})"; }));

  // The polling above has already logged some entries, so the test waits for one more than this
  // count instead of for the first.
  const int entered = d.rec.Count("entered");
  d.engine.Block(true);
  auto asked = std::async(std::launch::async, [&] { return Show(d.Call("status")); });
  ASSERT_TRUE(WaitFor([&] { return d.rec.Count("entered") == entered + 1; }));
  d.engine.Exit(0);
  // The engine has now started to close while the request is still held in its handler. Only then
  // is the request let go.
  ASSERT_TRUE(WaitFor([&] { return d.rec.Has("closing"); }));
  d.engine.Block(false);
  EXPECT_EQ(asked.get(), R"(completed||{"run":1})");
  ASSERT_TRUE(WaitFor([&] { return d.rec.Has("closed"); }));
  // Earlier polls were answered too, so the last "answered" is the one that belongs to the held
  // request.
  EXPECT_LT(d.rec.LastIndex("answered"), d.rec.Index("closed"));
  d.cancel();
  EXPECT_EQ(d.Exit(), 0);
}

TEST(ServeMacActions, PairingStatusWhileTheEngineStartsHasNoData) {
  Daemon d(FakeEngine::Mode::kSlowStart);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving() && d.rec.Has("run 1"); }));
  // Between the start of a run and its channel, the answer is complete but empty. It differs from
  // the idle answer, which says that a setup is needed.
  EXPECT_EQ(Show(d.Call("pairing_status")), "completed||");
  EXPECT_EQ(Show(d.Call("status")), "failed|status_unavailable|");
  d.engine.Start();
  ASSERT_TRUE(WaitFor([&] { return Show(d.Call("pairing_status")) == R"(completed||{"run":1})"; }));
  d.cancel();
  EXPECT_EQ(d.Exit(), 0);
}

TEST(InstalledCoreService, TakesOnlyTheInstalledStateDirectoryByteForByte) {
  // A trailing slash or a different case makes another directory, which is left unhandled with
  // code 0 and no output. The installed directory without a privileged install is handled, but
  // fails with 1.
  struct Case {
    std::string state;
    bool privileged;
    bool handled;
    int code;
    std::string err;
  } cases[] = {
      {"", true, false, 0, ""},
      {"/other/state", true, false, 0, ""},
      {"/installed/state/", true, false, 0, ""},
      {"/installed/State", true, false, 0, ""},
      {"/installed/state", false, true, 1,
       "Error: Tavmin's installed files did not verify; the service will start again. (service_unprivileged)\n"},
      {"/installed/state", true, true, 0, ""},
  };
  for (const Case& tc : cases) {
    Daemon d(FakeEngine::Mode::kNotSetUp);
    d.c.state = tc.state;
    d.parts.privilegedInstall = [&] { return tc.privileged ? base::Error() : base::New("macos_unprivileged"); };
    d.cancel();  // the installed daemon stops at once
    // Called on the test's own thread, which works only because the context has already ended and
    // a handled case returns instead of serving.
    const auto [code, handled] = installedCoreService(d.ctx, d.c, d.parts);
    EXPECT_EQ(handled, tc.handled) << tc.state;
    EXPECT_EQ(code, tc.code) << tc.state;
    EXPECT_EQ(d.err->text(), tc.err) << tc.state;
    // The socket may open only when both the path and the privilege check pass.
    EXPECT_EQ(d.rec.Has("desktop /installed/state checked"), tc.handled && tc.privileged) << tc.state;
  }
}

TEST(ServiceCore, ThePlainDaemonAnswersTheNetworkRoleAndHandsTheRestToTheEngine) {
  Daemon d(FakeEngine::Mode::kServe);
  cli::CliHooks hooks;
  bindService(hooks, d.parts);
  d.c.hooks = &hooks;
  d.c.state = "/other/state";
  auto exit = std::async(std::launch::async, [&] { return serviceCore(d.c, d.ctx, d.parts); });
  ASSERT_TRUE(WaitFor([&] { return d.Serving(); }));
  // "/state" is the directory the fake engine passes to listenPublic, not c.state. So here it is
  // the engine that opens the desktop socket, and the daemon puts its own network answers in front
  // of the engine's handler.
  EXPECT_TRUE(d.rec.Has("desktop /state unchecked"));
  EXPECT_EQ(Show(d.Call("network_deactivation_status")), "completed||");
  EXPECT_EQ(Show(d.Call("network_deactivation_status", kUser)), "failed|uninstall_required|");
  EXPECT_EQ(Show(d.Call("pairing_status", kUser)), R"(completed||{"run":1})");
  // The engine's own end is the daemon's.
  d.engine.Exit(3);
  ASSERT_EQ(exit.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(exit.get(), 3);
  EXPECT_EQ(d.engine.runs(), 1);
}


// ---- Administrator actions from the desktop.

const Actor kAdmin{"uid:501", true};
// A second administrator who differs only in the id, for telling "an administrator" apart from
// "the one who began this setup".
const Actor kOtherAdmin{"uid:502", true};
constexpr char kDone[] = "completed||";
constexpr char kBusy[] = "failed|operation_in_progress|";

TEST(MacActions, ADesktopSetupPausesTheEngineAndStartsItAgainAfterwards) {
  // Success and failure both give the engine back; only the command line link depends on the code.
  for (const int code : {0, 1}) {
    SCOPED_TRACE(code);
    Daemon d(FakeEngine::Mode::kServe);
    // Every variable of the daemon's environment reads "/elsewhere". The empty "env=" in the
    // setup's log shows that the conversation did not inherit it.
    d.c.env = [](std::string_view) { return std::string("/elsewhere"); };
    d.Start();
    ASSERT_TRUE(WaitFor([&] { return d.Serving() && Show(d.Call("status")) == R"(completed||{"run":1})"; }));

    EXPECT_EQ(d.Act("mac_setup", kAdmin), kDone);
    ASSERT_TRUE(WaitFor([&] { return d.rec.Has("setup managed state= env= connected"); }));
    EXPECT_TRUE(d.rec.Has("dial /w/s uid:501"));
    EXPECT_TRUE(d.rec.Has("asked /installed/state"));
    // The engine had ended before the conversation began.
    EXPECT_LT(d.rec.Index("closed"), d.rec.Index("setup managed state= env= connected"));
    // The idle answer confirms that no engine runs during the conversation.
    EXPECT_EQ(Show(d.Call("pairing_status")), kIdle);

    // One setup or uninstall at a time, whoever asks; the engine stays with the setup.
    EXPECT_EQ(d.Act("mac_setup", kAdmin), kBusy);
    EXPECT_EQ(d.Act("mac_setup", kOtherAdmin), kBusy);
    EXPECT_EQ(d.Act("mac_uninstall", kAdmin), kBusy);
    // Activation must not bring the engine back in the middle of a setup, so it changes nothing.
    EXPECT_EQ(Show(d.Call("mac_activate_runtime")), "unchanged||");

    // Only the setup's own actor may approve its join, and only through the exchange.
    EXPECT_EQ(d.Act("mac_approve_setup", kOtherAdmin, "/run/a"), "failed|invalid_approval|");
    // The wrong actor is turned away before the exchange is tried, so nothing was logged for it.
    EXPECT_FALSE(d.rec.Has("approve /run/a"));
    EXPECT_EQ(d.Act("mac_approve_setup", kAdmin, "/run/b"), kDone);
    EXPECT_TRUE(d.rec.Has("approve /run/b"));
    {
      std::lock_guard lock(d.mu);
      d.approve_error = base::New("invalid_approval");
    }
    EXPECT_EQ(d.Act("mac_approve_setup", kAdmin, "/run/c"), "failed|invalid_approval|");

    d.FinishSetup(code);
    // Run 2 appears after either code, since a failed setup must not leave the engine stopped.
    ASSERT_TRUE(WaitFor([&] { return Show(d.Call("status")) == R"(completed||{"run":2})"; }));
    EXPECT_EQ(d.rec.Has("link"), code == 0);
    if (code == 0) {
      // The link is made before the engine starts again.
      EXPECT_LT(d.rec.Index("link"), d.rec.Index("run 2"));
    }
    EXPECT_EQ(d.out->text(), "");

    // The service is free for the next one.
    EXPECT_EQ(d.Act("mac_setup", kOtherAdmin), kDone);
    // Counted, because the same text was logged by the first conversation.
    ASSERT_TRUE(WaitFor([&] { return d.rec.Count("setup managed state= env= connected") == 2; }));
    d.FinishSetup(0);
    ASSERT_TRUE(WaitFor([&] { return d.engine.runs() == 3; }));
    d.cancel();
    EXPECT_EQ(d.Exit(), 0);
  }
}

TEST(MacActions, ASetupOnAStateThatForbidsPairingKeepsTheEngineUnlessAStartOverStopsIt) {
  Daemon d(FakeEngine::Mode::kServe);
  // With this the setup does not pause the engine, so run 1 goes on answering during the
  // conversation.
  d.pause = false;
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving() && Show(d.Call("status")) == R"(completed||{"run":1})"; }));
  EXPECT_EQ(d.Act("mac_setup", kAdmin), kDone);
  ASSERT_TRUE(WaitFor([&] { return d.rec.Has("setup managed state= env= connected"); }));
  EXPECT_EQ(Show(d.Call("status")), R"(completed||{"run":1})");
  d.FinishSetup(0);
  ASSERT_TRUE(WaitFor([&] { return d.rec.Has("setup end 0"); }));
  // Not paused by it, so neither restarted nor linked.
  ASSERT_TRUE(WaitFor([&] { return d.Act("mac_setup", kAdmin) == kDone; }));
  EXPECT_FALSE(d.rec.Has("link"));
  EXPECT_EQ(d.engine.runs(), 1);

  // This conversation replaces the state: it stops the engine and, the replacement failing, starts
  // it again; a second resume changes nothing.
  d.FinishSetup(1);
  ASSERT_TRUE(WaitFor([&] { return d.rec.Has("setup end 1"); }));
  // Set only after the previous conversation has ended, so no setup thread reads the script while
  // it changes. Both calls are doubled to show that a repeat has no further effect.
  d.setup_script = [&d](cli::cli& fresh) {
    fresh.suspend_recovery();
    fresh.suspend_recovery();
    d.rec.Add("suspended");
    fresh.resume_recovery();
    fresh.resume_recovery();
    d.rec.Add("resumed");
  };
  // Polled because "setup end" is logged just before the conversation returns. Until the daemon
  // has noticed, the action is answered as busy; each try uses a fresh form.
  ASSERT_TRUE(WaitFor([&] { return d.Act("mac_setup", kAdmin) == kDone; }));
  ASSERT_TRUE(WaitFor([&] { return d.rec.Has("resumed"); }));
  ASSERT_TRUE(WaitFor([&] { return Show(d.Call("status")) == R"(completed||{"run":2})"; }));
  EXPECT_LT(d.rec.Index("closed"), d.rec.Index("suspended"));
  EXPECT_LT(d.rec.Index("suspended"), d.rec.Index("run 2"));
  d.FinishSetup(0);
  // Two, because the first conversation ended with 0 as well.
  ASSERT_TRUE(WaitFor([&] { return d.rec.Count("setup end 0") == 2; }));
  EXPECT_FALSE(d.rec.Has("link"));
  d.cancel();
  EXPECT_EQ(d.Exit(), 0);
  // One restart in all: the repeated resume added none, and neither did the end of a setup that
  // had already resumed the engine.
  EXPECT_EQ(d.engine.runs(), 2);
}

TEST(MacActions, TheDaemonStoppingWaitsForTheSetupAndStartsNoEngine) {
  Daemon d(FakeEngine::Mode::kServe);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving() && Show(d.Call("status")) == R"(completed||{"run":1})"; }));
  EXPECT_EQ(d.Act("mac_setup", kAdmin), kDone);
  ASSERT_TRUE(WaitFor([&] { return d.rec.Has("setup managed state= env= connected"); }));
  d.cancel();
  // The setup is still waiting, so the daemon must still be running after 200 ms although its
  // context has ended.
  EXPECT_EQ(d.exit.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  d.FinishSetup(0);
  EXPECT_EQ(d.Exit(), 0);
  EXPECT_LT(d.rec.Index("setup end 0"), d.rec.Index("close desktop"));
  // Even a successful setup brings neither link nor engine once the daemon is stopping.
  EXPECT_FALSE(d.rec.Has("link"));
  EXPECT_EQ(d.engine.runs(), 1);
}

TEST(MacActions, RefusalsOfAnAuthorisedAction) {
  Daemon d(FakeEngine::Mode::kNotSetUp);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving() && Show(d.Call("pairing_status")) == kIdle; }));

  // The window's request ended before the action.
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  // The preparation passed, since it had a live context; only the action itself met the ended one.
  EXPECT_EQ(d.Act("mac_setup", kAdmin, "/w/s", false, ended), "failed|authorization_action_failed|");
  // No setup runs, so none can be approved.
  EXPECT_EQ(d.Act("mac_approve_setup", kAdmin, "/run/a"), "failed|invalid_approval|");
  EXPECT_FALSE(d.rec.Has("approve /run/a"));
  {
    std::lock_guard lock(d.mu);
    d.refuse_dial = true;
  }
  EXPECT_EQ(d.Act("mac_setup", kAdmin), "failed|window_unavailable|");
  EXPECT_EQ(d.Act("mac_uninstall", kAdmin), "failed|window_unavailable|");
  {
    std::lock_guard lock(d.mu);
    d.refuse_dial = false;
  }
  d.parts.runSetupApp = nullptr;
  EXPECT_EQ(d.Act("mac_setup", kAdmin), "failed|unsupported_capability|");
  // Each setup here was refused before the daemon got as far as asking whether to pause the
  // engine.
  EXPECT_FALSE(d.rec.Has("asked /installed/state"));
  d.cancel();
  EXPECT_EQ(d.Exit(), 0);
}

// The uninstall command as a script in a platform root: it reports how it was started into its
// standard output, the window's socket, and ends when the window sends a line.
class MacUninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Moves platform paths under the temporary directory, so the command written below stands
    // where the daemon looks for it.
    root_ = std::make_unique<sim::ScopedRoot>(dir_.path());
    const std::string command = sim::Path(sim::kInstalledDaemon);
    std::filesystem::create_directories(std::filesystem::path(command).parent_path());
    // The script prints its arguments, its environment with NULs turned into spaces, "leader" if
    // the session id in field 6 of its stat line is its own pid, the targets of descriptors 0 and
    // 2, and the open flags of descriptor 1. It then reads a line from its standard output, which
    // works because that is a socket open in both directions.
    testing::WriteFileOrDie(command,
                            "#!/bin/sh\n"
                            "echo \"$*\"\n"
                            "tr '\\000' ' ' </proc/$$/environ; echo\n"
                            "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader\n"
                            "readlink /proc/$$/fd/0 /proc/$$/fd/2\n"
                            "grep '^flags' /proc/$$/fdinfo/1\n"
                            "read line <&1\n");
    ASSERT_EQ(::chmod(command.c_str(), 0755), 0);
  }

  testing::TempDir dir_;
  // Declared after dir_, so the root is undone while the directory still exists.
  std::unique_ptr<sim::ScopedRoot> root_;
};

TEST_F(MacUninstall, TheCommandWritesIntoTheWindowAndHoldsOffSetupsUntilItEnds) {
  struct Case {
    bool erase;
    std::string args;
  } cases[] = {{false, "uninstall -y --json"}, {true, "uninstall -y --json --purge-state"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Daemon d(FakeEngine::Mode::kNotSetUp);
    d.Start();
    ASSERT_TRUE(WaitFor([&] { return d.Serving() && Show(d.Call("pairing_status")) == kIdle; }));
    EXPECT_EQ(d.Act("mac_uninstall", kAdmin, "/w/s", c.erase), kDone);
    const int window = d.Window(0);
    ASSERT_GE(window, 0);
    testing::LineReader lines;
    EXPECT_EQ(lines.Next(window, kPatience), c.args);
    // The whole environment is this one variable; the space at the end is the NUL that closed it.
    EXPECT_EQ(lines.Next(window, kPatience), "PATH=/usr/bin:/bin:/usr/sbin:/sbin ");
    // As the leader of its own session the command does not hang on the daemon's.
    EXPECT_EQ(lines.Next(window, kPatience), "leader");
    EXPECT_EQ(lines.Next(window, kPatience), "/dev/null");
    EXPECT_EQ(lines.Next(window, kPatience), "/dev/null");
    // A standard output that blocks, as commands expect.
    const std::string flags = lines.Next(window, kPatience);
    ASSERT_EQ(flags.rfind("flags:", 0), 0u) << flags;
    // Skips the six characters of "flags:" and reads the rest as octal, the form fdinfo uses;
    // "flags:" followed by 02 gives 2. The dialled socket was non-blocking, so the flag must have
    // been cleared on the way to the command.
    EXPECT_EQ(std::stoul(flags.substr(6), nullptr, 8) & O_NONBLOCK, 0u) << flags;

    EXPECT_EQ(d.Act("mac_uninstall", kAdmin), kBusy);
    EXPECT_EQ(d.Act("mac_setup", kAdmin), kBusy);
    // Activation is held off as well while the command runs.
    EXPECT_EQ(Show(d.Call("mac_activate_runtime")), "unchanged||");

    ASSERT_EQ(::write(window, "\n", 1), 1);
    // The command's end is the stream's end: the daemon kept no copy of the connection.
    EXPECT_EQ(lines.Next(window, kPatience), "");
    // The stream can end before the daemon has noticed the command's end, so activation is
    // repeated until it no longer answers "unchanged".
    ASSERT_TRUE(WaitFor([&] { return Show(d.Call("mac_activate_runtime")) == kDone; }));
    d.cancel();
    EXPECT_EQ(d.Exit(), 0);
  }
}

TEST_F(MacUninstall, TheDaemonStopsWithoutWaitingForTheCommand) {
  Daemon d(FakeEngine::Mode::kNotSetUp);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving() && Show(d.Call("pairing_status")) == kIdle; }));
  EXPECT_EQ(d.Act("mac_uninstall", kAdmin), kDone);
  const int window = d.Window(0);
  testing::LineReader lines;
  ASSERT_EQ(lines.Next(window, kPatience), "uninstall -y --json");
  d.cancel();
  // The script still waits for its line here, so the daemon's exit cannot have depended on it.
  EXPECT_EQ(d.Exit(), 0);
  // Still running: it ends only now.
  ASSERT_EQ(::write(window, "\n", 1), 1);
  // Of the script's six lines the arguments were read above. The environment, "leader", two paths
  // and the flags are the five that remain before the stream ends.
  for (int i = 0; i < 5; ++i) EXPECT_NE(lines.Next(window, kPatience), "") << i;
  EXPECT_EQ(lines.Next(window, kPatience), "");
}

TEST_F(MacUninstall, ACommandThatCannotStartClosesTheWindowAndLeavesNothingRunning) {
  // With the command gone the start fails after the window was dialled, so there is a connection
  // to be closed.
  ASSERT_EQ(::unlink(sim::Path(sim::kInstalledDaemon).c_str()), 0);
  Daemon d(FakeEngine::Mode::kNotSetUp);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.Serving() && Show(d.Call("pairing_status")) == kIdle; }));
  EXPECT_EQ(d.Act("mac_uninstall", kAdmin), "failed|uninstall_unavailable|");
  testing::LineReader lines;
  EXPECT_EQ(lines.Next(d.Window(0), kPatience), "");
  // The same failure again, not the busy answer: a command that could not start does not hold the
  // place of a running one.
  EXPECT_EQ(d.Act("mac_uninstall", kAdmin), "failed|uninstall_unavailable|");
  EXPECT_EQ(Show(d.Call("mac_activate_runtime")), kDone);
  d.cancel();
  EXPECT_EQ(d.Exit(), 0);
}

}  // namespace
}  // namespace tavmin::daemon
