/*
 * Runs the first-run setup window as a program of its own, from claiming its lock to an ordered
 * shutdown. RunFirstRun joins a setup session, a feed for the page, native dialogs and a request
 * handler, then stays in the platform's loop until the windows are closed. Page requests pass
 * through setupHandler to the session, and the session's changes come back through the feed. A
 * signal takes another path: its handler writes to a pipe, a thread reads it, removes the setup
 * folder and ends the process. The objects refer to each other, so their order of declaration and
 * the steps in finish matter.
 */
#include "desktop/shell/setup_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <tuple>

#include "base/tasks.h"
#include "desktop/applog/applog.h"
#include "desktop/firstrun/elevate.h"
#include "desktop/firstrun/session.h"
#include "desktop/firstrun/window.h"
#include "desktop/shell/native.h"
#include "desktop/shell/routes.h"
#include "desktop/webui/webui.h"
#include "pairing/pairing.h"
#include "store/store.h"
#include "strictjson/record.h"

namespace tavmin::desktop::shell {

namespace dk = sim::deskshell;
namespace fr = firstrun;

namespace {

using namespace std::chrono_literals;

// The first pairing state is awaited this long; each watch round asks once within a second.
constexpr auto kFirstPairingWait = 5s;

dk::Response noContent() {
  dk::Response r;
  r.status = 204;
  return r;
}

// Every missing folder of path made with mode 0700.
bool makeFolders(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    // Stops at each slash and at the end: "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4. Starting
    // at 1 skips the root.
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct ::stat st {};
  // mkdir also reports EEXIST for a plain file, so the full path is checked to be a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A setup action's body: one object with at most the text "account".
struct setupRequest {
  std::string account;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("account", &setupRequest::account, strictjson::kOmitEmpty)};
  }
};

std::optional<setupRequest> decodeSetupRequest(std::string_view kind, const dk::Request& req) {
  // Checked before decoding, so an oversized body is never parsed.
  if (req.body.size() > kSetupRequestLimit) return std::nullopt;
  base::Result<strictjson::Value> value = strictjson::Decode(req.body);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  setupRequest r;
  if (strictjson::Bind(*value, r, strictjson::Mode::kStrict)) return std::nullopt;
  // Counts bytes, not characters.
  if (r.account.size() > 128) return std::nullopt;
  // Equal truth values are the bad cases: "select" with an empty account, or another kind with an
  // account. So "start" accepts {} and "select" needs a non-empty account.
  if ((kind == "select") == r.account.empty()) return std::nullopt;
  return r;
}

// The signals' self-pipe: the handler only writes the signal's number into it.
int signal_pipe[2] = {-1, -1};

void onSignal(int sig) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  static_cast<void>(::write(signal_pipe[1], &byte, 1));
  errno = saved;
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal";
  }
}

// The current run's setup folder, which a signal removes before the process ends.
struct setupFolders {
  // Guards current only; the removal itself runs without it.
  std::mutex mu;
  std::shared_ptr<std::function<void()>> current;

  base::Result<fr::SetupSocket> listen() {
    base::Result<fr::SetupSocket> socket = fr::Listen();
    if (!socket.ok()) return socket;
    // The session's cleanup and a signal can both ask for the removal. The shared flag runs it
    // once, and call_once makes a second caller wait for the first, so the process does not exit
    // halfway through a removal.
    auto once = std::make_shared<std::once_flag>();
    auto remove = std::make_shared<std::function<void()>>(
        [once, inner = std::move(socket->cleanup)] { std::call_once(*once, inner); });
    {
      std::lock_guard lock(mu);
      current = remove;
    }
    socket->cleanup = [this, remove] {
      (*remove)();
      std::lock_guard lock(mu);
      // A later listen may have put its own removal here, which must stay.
      if (current == remove) current.reset();
    };
    return socket;
  }

  void removeCurrent() {
    std::shared_ptr<std::function<void()>> remove;
    {
      std::lock_guard lock(mu);
      // The copy keeps the closure alive after the lock is dropped, even if cleanup resets current
      // meanwhile.
      remove = current;
    }
    if (remove) (*remove)();
  }
};

// Requests hold mu shared while they run. Shutdown takes it exclusively, which waits for them, and
// then clears open so that later ones are refused.
struct handlerGate {
  std::shared_mutex mu;
  bool open = true;
};

}  // namespace

std::string firstRunLockPath() {
  const std::string config = configDirectory();
  if (config.empty()) return {};
  return config + "/Tavmin/" + std::string(kFirstRunLockFile);
}

// ok turns false in one case only: someone else holds the lock. With an empty path, a folder that
// cannot be made or another lock error, the window may still open, just without a lock. release
// can be called in every case, as it starts as a no-op.
firstRunClaim claimFirstRun(const std::string& path) {
  firstRunClaim claim;
  claim.release = [] {};
  if (path.empty()) return claim;
  const size_t slash = path.rfind('/');
  // A bare file name or a file directly under the root has no folder to make.
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) return claim;
  base::Result<store::Release> lock = store::Lock(path);
  if (!lock.ok()) {
    if (base::Is(lock.error(), store::ErrLocked)) claim.ok = false;
    return claim;
  }
  claim.release = [release = *lock] { release(); };
  return claim;
}

bool firstRunOpen(const std::string& path) {
  // Tests the lock by taking it and giving it straight back. A path that cannot be locked for
  // another reason counts as no window open.
  firstRunClaim claim = claimFirstRun(path);
  claim.release();
  return !claim.ok;
}

dk::WindowOptions setupWindowOptions(bool websiteFilter) {
  dk::WindowOptions o;
  o.title = "Set up Tavmin";
  o.page = kFirstRunPage;
  o.use_content_size = true;
  o.width = 480;
  o.height = 320;
  // Equal minimum and maximum widths fix the width at 480, so only the height can vary, from 120
  // to 720.
  o.min_width = 480;
  o.min_height = 120;
  o.max_width = 480;
  o.max_height = 720;
  o.fit_to_content = true;
  // Stays hidden until OnReadyToShow in RunFirstRun shows it.
  o.show = false;
  o.maximizable = false;
  o.fullscreenable = false;
  o.resizable = true;
  o.background_color = "light-dark(#ffffff, #1e1e1e)";
  if (websiteFilter) o.preload = preloadAssignment(kWebsiteFilterGlobal, "true");
  return o;
}

// The returned handler keeps references to feed and device, so it must not run once they are gone;
// RunFirstRun's gate sees to that.
dk::Handler setupHandler(const base::Context& ctx, setupFlow flow, setupFeed& feed, deviceActionUI& device,
                         dk::Handler files) {
  // One setup action at a time, the removal's uninstallation included.
  auto action_lock = std::make_shared<std::mutex>();
  // Two route closures use the same flow, so they share one copy.
  auto shared_flow = std::make_shared<setupFlow>(std::move(flow));

  SetupRoutes routes;
  routes.openDeviceAction = openDeviceActionRoute(device, ctx);
  routes.subscribe = [&feed](const dk::Request& req) { return feed.subscribe(req); };
  routes.removalUninstall = [ctx, action_lock, shared_flow, &feed, &device](const dk::Request& req) {
    // Both the declared length and the bytes received must be zero.
    if (req.content_length != 0 || !req.body.empty()) return dk::TextError(400, "The uninstall request has no body");
    // Refuses instead of waiting, because the holder may be sitting in a native dialog for as long
    // as the user leaves it open.
    std::unique_lock lock(*action_lock, std::try_to_lock);
    if (!lock.owns_lock()) return dk::TextError(429, "Another setup action is in progress");
    // Checked under the action lock, so no other action can start the flow between this test and
    // the reply.
    if (!feed.removalShown() || shared_flow->Snapshot().state != fr::kIntro) return notFound();
    return device.reply(ctx, req, kUninstallAction);
  };
  routes.action = [ctx, action_lock, shared_flow, &feed, &device](const dk::Request& req, std::string_view kind) {
    // The whole value must match: "application/json; charset=utf-8" gets 415.
    std::optional<std::string> type = req.Header("Content-Type");
    if (!type || *type != "application/json") return dk::TextError(415, "Send JSON");
    std::optional<setupRequest> body = decodeSetupRequest(kind, req);
    if (!body) return dk::TextError(400, "Send one valid setup request");
    std::unique_lock lock(*action_lock, std::try_to_lock);
    if (!lock.owns_lock()) return dk::TextError(429, "Another setup action is in progress");

    if (kind == "start" && feed.removalShown() && shared_flow->Snapshot().state == fr::kIntro) {
      // The computer was removed from its group: setting it up again is the administrator's call.
      base::Result<nativeAnswer> answer = device.show(req.window, "set-up-again");
      if (!answer.ok()) return dk::TextError(503, "Setup dialog unavailable");
      // Only button 0 goes on to Start. Any other answer leaves the flow at its intro and still
      // counts as a handled request.
      if (answer->button != 0) return noContent();
    }
    // The dialog above may have outlasted the context.
    if (ctx.Done()) return dk::TextError(503, "Setup stopped");
    base::Error err = kind == "start" ? shared_flow->Start(ctx) : shared_flow->Answer(kind, body->account);
    // The page learns every outcome from the view; only a failure of the action itself says more.
    if (err && !failure::Is(err, fr::ErrSetupState)) {
      if (!device.show(req.window, "setup-action-failed").ok()) return dk::TextError(503, "Setup stopped");
    }
    return noContent();
  };
  return setupRouteTable(std::move(routes), files ? std::move(files) : webui::Handler());
}

setupSignals::setupSignals() {
  // The pipe is made once and kept for later instances. Being non-blocking, it never stalls the
  // signal handler's write, and Wait's read returns when it is empty.
  if (signal_pipe[0] < 0) {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) signal_pipe[0] = signal_pipe[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // poll is not restarted even with this flag, so Wait handles EINTR itself.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &int_);
  ::sigaction(SIGTERM, &sa, &term_);
}

// Puts back the earlier handlers; the pipe stays open.
setupSignals::~setupSignals() {
  ::sigaction(SIGINT, &int_, nullptr);
  ::sigaction(SIGTERM, &term_, nullptr);
}

base::Result<int> setupSignals::Wait(const base::Context& ctx) {
  for (;;) {
    unsigned char byte = 0;
    // Read before polling, so a signal that arrived before this call is returned at once, even if
    // ctx has ended too.
    if (::read(signal_pipe[0], &byte, 1) == 1) return static_cast<int>(byte);
    std::array<pollfd, 2> fds{pollfd{.fd = signal_pipe[0], .events = POLLIN, .revents = 0},
                              pollfd{.fd = ctx.WaitFd(), .events = POLLIN, .revents = 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return base::Errno(errno, "poll");
    if (ctx.Done()) return ctx.Err();
  }
}

std::unique_ptr<setupSignals> watchSetupSignals() { return std::make_unique<setupSignals>(); }

void quitSetupOnSignal(const base::Context& ctx, setupSignals& signals, const std::function<void()>& before,
                       const std::function<void(int)>& exit) {
  base::Result<int> sig = signals.Wait(ctx);
  // The context ended or the wait failed: the process is left running for the normal shutdown.
  if (!sig.ok()) return;
  applog::Default().Info("Setup window stopped by a signal", "desktop.setup.signal",
                         {logfmt::Attr{"signal", std::string(signalName(*sig))}});
  if (before) before();
  // SIGINT (2) gives status 130 and SIGTERM (15) gives 143.
  exit(*sig > 0 ? 128 + *sig : 1);
}

base::Error RunFirstRun(dk::Platform& platform, std::string_view version, firstRunOptions options) {
  firstRunClaim claim = claimFirstRun(options.lock_path.empty() ? firstRunLockPath() : options.lock_path);
  // Another window already holds the lock, which counts as success.
  if (!claim.ok) return {};
  std::unique_ptr<setupSignals> signals = watchSetupSignals();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform.SetName(std::string(kFirstRunName));
  platform.SetVersion(std::string(version));
  platform.SetActivationPolicy(dk::ActivationPolicy::kRegular);
  base::Clock& clock = options.clock ? *options.clock : base::SystemClock();

  // Declared before the quitter thread, which uses it until it is joined.
  setupFolders folders;
  // _exit runs no destructors, so the setup folder has to be removed explicitly first.
  std::jthread quitter([&, ctx = ctx] {
    quitSetupOnSignal(ctx, *signals, [&folders] { folders.removeCurrent(); }, [](int status) { ::_exit(status); });
  });

  // The explaining dialog, the approvals and the pairing watch; none of them fails the group.
  base::TaskGroup group(ctx);
  auto go = [&group](std::function<void()> task) {
    group.Go([task = std::move(task)](const base::Context&) {
      task();
      return base::Error();
    });
  };

  deviceActions actions = nativeDeviceActions(platform);
  // Read here because actions is moved from in the next statement.
  const bool websiteFilter = static_cast<bool>(actions.activateFilter);
  deviceActionUI device(
      std::move(actions),
      [&platform, ctx = ctx](const std::shared_ptr<dk::Window>& parent, const MessageOptions& o) {
        return showNativeMessage(platform, ctx, parent, o);
      },
      deviceAlreadyRemoved, clock);

  // The window is set in OnReady and read by dialogs that may run on other threads. Until then
  // current_window gives null and a dialog has no parent.
  std::mutex window_mu;
  std::shared_ptr<dk::Window> window;
  auto current_window = [&] {
    std::lock_guard lock(window_mu);
    return window;
  };

  setupFeed feed(
      removalNotices(), [&] { 
        base::Result<nativeAnswer> shown = device.show(current_window(), "approval-cancelled");
        return shown.ok() ? base::Error() : shown.error();
      }, go);

  fr::SessionOptions so;
  so.Launch = options.launch ? std::move(options.launch) : [](const base::Context& c, std::string_view endpoint) {
    return fr::Elevate(c, endpoint);
  };
  so.Approve = options.approve ? std::move(options.approve)
                               : [](const base::Context& c, std::string_view directory, std::string_view group_name) {
                                   return fr::ElevateApproval(c, directory, group_name);
                                 };
  // Listening through folders is what lets a signal find and remove the session's folder.
  so.Listen = [&folders] { return folders.listen(); };
  so.Clock = &clock;
  so.Origin = pairing::DefaultURL;
  so.Changed = [&feed](const fr::Snapshot& view) { feed.observe(view); };
  so.Go = go;
  fr::Session session(std::move(so));
  std::shared_ptr<handlerGate> gate;
  // Gives the feed the session's starting view before any request can reach it.
  feed.observe(session.Snapshot());
  feed.pages().emitTo(platform, std::string(kSetupEvent));

  auto finish = [&](base::Error err) {
    // First, so that requests, tasks and the quitter waiting on ctx return; the waits below depend
    // on it.
    cancel();
    if (gate) {
      // Waits for requests still inside the handler, after which session, feed and device are no
      // longer reached through it.
      std::unique_lock lock(gate->mu);
      gate->open = false;
    }
    session.Close();
    static_cast<void>(group.Wait());
    quitter.request_stop();
    if (quitter.joinable()) quitter.join();
    // After the tasks and threads have ended, so another window cannot claim the lock while this
    // one is still closing down.
    claim.release();
    return err;
  };

  std::function<PairingState(const base::Context&)> ask = options.pairing;
  group.Go([&feed, &clock, ask](const base::Context& c) {
    // The limit covers the first query only. The watch below runs under c and lasts until the
    // group's context ends.
    auto [first, stop] = base::WithTimeout(c, kFirstPairingWait, clock);
    feed.settle(ask ? ask(first) : pairingStateWithin(first, kFirstPairingWait));
    feed.watchSignOut(c, ask ? ask : PairingAsk(pairingState), kSetupWatchInterval, clock);
    return base::Error();
  });

  setupFlow flow;
  flow.Start = [&session](const base::Context& c) { return session.Start(c); };
  flow.Answer = [&session](std::string_view kind, std::string_view account) { return session.Answer(kind, account); };
  flow.Snapshot = [&session] { return session.Snapshot(); };
  // The shell keeps its handler for the process's life; once the window is gone it answers
  // without reaching what this function owned.
  gate = std::make_shared<handlerGate>();
  dk::Handler handler = [gate, inner = setupHandler(ctx, std::move(flow), feed, device)](const dk::Request& req) {
    // Shared, so requests do not block each other here, and held through inner so that finish
    // waits for them.
    std::shared_lock lock(gate->mu);
    if (!gate->open) return dk::TextError(503, "Setup stopped");
    return inner(req);
  };
  if (base::Error err = platform.RegisterScheme(std::move(handler))) return finish(err);

  platform.OnReady([&] {
    std::shared_ptr<dk::Window> w = desktopWindow(platform, setupWindowOptions(websiteFilter));
    {
      std::lock_guard lock(window_mu);
      window = w;
    }
    // A shared pointer in the window's own callback could keep the window alive through itself.
    std::weak_ptr<dk::Window> weak = w;
    w->OnReadyToShow([weak] {
      if (auto shown = weak.lock()) {
        shown->Show();
        shown->Focus();
      }
    });
  });
  platform.OnAllWindowsClosed([&platform] { platform.Quit(); });

  // Closing the last window calls Quit, which lets Run return; its error is handed back once the
  // shutdown is done.
  return finish(platform.Run());
}

}  // namespace tavmin::desktop::shell
