// tavmin-shell-testhost: the headless desktop shell with the web interface, page feeds and routes
// under a script, for the browser tests. It serves the pages through the platform's page server
// (the driver-token file goes to the folder given with --runtime-dir) and takes one command per
// line on its standard input, answering each with one line on its standard output:
//
//   window <path> <width> <height> [material]   opens a shown application window → "window <id>"
//   tray                                        adds the menu-bar item; a click shows the flyout → "ok"
//   set <session|setup|sign-out|start-over> <json>  sets a feed → "changed" or "unchanged"
//   fail <route path> | heal <route path>       that route answers 503 until healed → "ok"
//   send <event> <json>                         sends a page event to every page → "ok"
//   dialog <key>                                shows a native dialog → "ok"; once answered
//                                               "answer <key> <button> <checkbox>"
//   respond <status>                            with --setup: the status of the setup actions
//                                               and the device actions (204 at first) → "ok"
//   hold | release                              with --setup: those requests wait until released
//                                               → "ok"
//   quit                                        ends the application
//
// With --setup every setup action and device-action request is reported as it arrives, before it
// is answered: "event request <path> <content type> <body>".
//
// With --firstrun the first-run window's own routes and setup feed run over a scripted setup
// session: "view <json>" reports a setup view to the feed as the session would → "ok", "removed
// <instant>" gives the feed a pairing state with that removal → "ok"; each start
// and answer the routes pass to the session comes out as "event setup <kind> [<account>]" and
// succeeds (held by "hold" like the requests above). Each dialog the window shows comes out as
// "event dialog <message>" and is answered with its second button, or with its first after
// "confirm 0" ("confirm 1" goes back) → "ok".
//
// Closing standard input quits as well. Failures answer "error <text>".
//
// With --session the host runs the session shell itself (its status pipeline, routes, quick ask
// and desktop actions) over a scripted daemon connection instead of the scripted feeds; "window"
// and "dialog" work as above, and:
//
//   status <json>       the daemon sends a status message with this payload → "ok"
//   notice <json>       the notice on screen: {"id","title","body","actions":[{"id","label"}]};
//                       later windows get it as their page's notice → "ok"
//   filter <0|1>        whether "activatefilter" succeeds → "ok"
//
// Each line the shell writes to the daemon comes out as "event daemon <line>"; each desktop action
// run as "event action <name>". With --surfaces as well, the shell's own surfaces are bound (grace
// and notice banners, menu-bar item and flyout, the actions' dialogs) and "notice" is not used.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "desktop/shell/native.h"
#include "desktop/shell/routes.h"
#include "desktop/shell/session_shell.h"
#include "desktop/shell/session_surfaces.h"
#include "desktop/shell/setup_feed.h"
#include "desktop/shell/setup_window.h"
#include "desktop/shell/snapshot_feed.h"
#include "desktop/webui/webui.h"
#include "sim/deskshell/page_server.h"
#include "sim/deskshell/platform.h"
#include "strictjson/record.h"
#include "strictjson/strictjson.h"

namespace {

using namespace tavmin;
namespace ds = tavmin::sim::deskshell;
namespace shell = tavmin::desktop::shell;
namespace notify = tavmin::desktop::notify;

std::mutex out_mu;
void reply(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

// The daemon's end of the session connection: what the test sends and what the shell wrote.
class ScriptedDaemon {
 public:
  session::Dialer dialer() {
    return [this](const base::Context&) -> base::Result<base::UniqueFd> {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::New("socketpair");
      {
        std::lock_guard lock(mu_);
        end_ = base::UniqueFd(fds[1]);
      }
      cv_.notify_all();
      const int end = fds[1];
      std::thread([end] {
        std::string pending;
        char buf[4096];
        for (;;) {
          const ssize_t got = ::recv(end, buf, sizeof buf, 0);
          if (got <= 0) return;
          pending.append(buf, static_cast<size_t>(got));
          for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
            reply("event daemon " + pending.substr(0, lf));
            pending.erase(0, lf + 1);
          }
        }
      }).detach();
      return base::UniqueFd(fds[0]);
    };
  }

  // Sends one line once the shell has dialled (up to 10 s).
  std::string send(const std::string& line) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return end_.get() >= 0; })) return "error not connected";
    const std::string data = line + "\n";
    if (::send(end_.get(), data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
      return "error send failed";
    }
    return "ok";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::UniqueFd end_;
};

// The notice as the page global has it; the shell's notice is built from it.
struct ScriptedNoticeAction {
  std::string id;
  std::string label;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("id", &ScriptedNoticeAction::id),
                      strictjson::Field("label", &ScriptedNoticeAction::label)};
  }
};
struct ScriptedNotice {
  std::string id;
  std::string title;
  std::string body;
  std::vector<ScriptedNoticeAction> actions;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("id", &ScriptedNotice::id), strictjson::Field("title", &ScriptedNotice::title),
                      strictjson::Field("body", &ScriptedNotice::body),
                      strictjson::Field("actions", &ScriptedNotice::actions)};
  }
};

struct Host {
  ds::Platform platform;
  // The session mode's scripted parts.
  bool session_mode = false;
  ScriptedDaemon daemon;
  std::mutex notice_mu;
  std::shared_ptr<const notify::Notice> notice;  // guarded by notice_mu
  std::string notice_json;                       // guarded by notice_mu
  std::atomic<bool> filter_ok{true};
  shell::snapshotFeed<strictjson::RawJSON> session;
  shell::snapshotFeed<strictjson::RawJSON> setup;
  shell::snapshotFeed<bool> sign_out;
  shell::snapshotFeed<bool> start_over;
  std::mutex fail_mu;
  std::set<std::string> failing;
  std::shared_ptr<ds::Window> flyout;
  std::mutex action_mu;
  std::condition_variable action_cv;
  bool held = false;
  int action_status = 204;

  // The first-run mode: the window's setup feed and device actions, and the scripted session's view.
  std::unique_ptr<shell::setupFeed> firstrun_feed;
  std::unique_ptr<shell::deviceActionUI> firstrun_device;
  std::mutex view_mu;
  std::atomic<int> dialog_button{1};
  desktop::firstrun::Snapshot firstrun_view{.state = "intro"};  // guarded by view_mu; a fresh session's view

  base::Error scripted(const std::string& call) {
    reply("event setup " + call);
    std::unique_lock lock(action_mu);
    action_cv.wait(lock, [this] { return !held; });
    return base::Error();
  }

  ds::Handler firstRunHandler() {
    firstrun_feed = std::make_unique<shell::setupFeed>([](const base::Time&) { return true; }, nullptr, nullptr);
    shell::deviceActions actions{.uninstall = [](const base::Context&, bool) { return base::Error(); },
                                 .activateFilter = nullptr,
                                 .openSettings = nullptr,
                                 .signOut = nullptr};
    firstrun_device = std::make_unique<shell::deviceActionUI>(
        std::move(actions),
        [this](const std::shared_ptr<ds::Window>&, const auto& options) -> base::Result<shell::nativeAnswer> {
          reply("event dialog " + options.message);
          return shell::nativeAnswer{.button = dialog_button.load()};
        },
        [](const base::Context&) { return true; });
    shell::setupFlow flow;
    flow.Start = [this](const base::Context&) { return scripted("start"); };
    flow.Answer = [this](std::string_view kind, std::string_view account) {
      return scripted(std::string(kind) + (account.empty() ? "" : " " + std::string(account)));
    };
    flow.Snapshot = [this] {
      std::lock_guard lock(view_mu);
      return firstrun_view;
    };
    return shell::setupHandler(base::Context::Background(), std::move(flow), *firstrun_feed, *firstrun_device,
                               desktop::webui::Handler());
  }

  // A setup or device action: reported, held while the script holds them, then answered.
  ds::Response action(const ds::Request& r) {
    std::string body = r.body;
    for (char& c : body) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    reply("event request " + r.path + " " + r.Header("Content-Type").value_or("-") + " " + body);
    std::unique_lock lock(action_mu);
    action_cv.wait(lock, [this] { return !held; });
    if (action_status == 204) {
      ds::Response res;
      res.status = 204;
      return res;
    }
    return ds::TextError(action_status, "Scripted failure");
  }

  ds::Handler guarded(const std::string& path, ds::Handler h) {
    return [this, path, h](const ds::Request& r) {
      {
        std::lock_guard lock(fail_mu);
        if (failing.count(path)) return ds::TextError(503, "Snapshots unavailable");
      }
      return h(r);
    };
  }

  ds::Handler handler(bool setup_window) {
    auto feed = [](auto& f) { return [&f](const ds::Request& r) { return f.subscribeHandler(r); }; };
    auto none = [](const ds::Request&) {
      ds::Response r;
      r.status = 204;
      return r;
    };
    if (setup_window) {
      shell::SetupRoutes routes;
      routes.openDeviceAction = [this](const ds::Request& r) { return action(r); };
      routes.removalUninstall = [this](const ds::Request& r) { return action(r); };
      routes.subscribe = guarded(std::string(shell::kSetupSubscribePath), feed(setup));
      routes.action = [this](const ds::Request& r, std::string_view) { return action(r); };
      return shell::setupRouteTable(std::move(routes), desktop::webui::Handler());
    }
    shell::SessionRoutes routes;
    routes.openDeviceAction = none;
    routes.noticeAction = none;
    routes.requestTime = none;
    routes.subscribe = guarded(std::string(shell::kSessionSubscribePath), feed(session));
    routes.signOutSubscribe = guarded(std::string(shell::kSignOutSubscribePath), feed(sign_out));
    routes.startOverSubscribe = guarded(std::string(shell::kStartOverSubscribePath), feed(start_over));
    return shell::sessionRouteTable(std::move(routes), desktop::webui::Handler());
  }

  // Runs on the main thread.
  std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (verb == "window") {
      std::istringstream a(rest);
      ds::WindowOptions o;
      a >> o.page >> o.width >> o.height >> o.material;
      if (o.page.empty() || o.width <= 0 || o.height <= 0) return "error usage: window <path> <width> <height>";
      o.use_content_size = true;
      o.show = true;
      if (session_mode) {
        std::lock_guard lock(notice_mu);
        o.preload = "globalThis.tavminWebsiteFilter = true;";
        if (!notice_json.empty()) o.preload += "\nglobalThis.tavminNotice = " + notice_json + ";";
      }
      auto w = shell::desktopWindow(platform, std::move(o));
      return "window " + std::to_string(w->Id());
    }
    if (verb == "tray") {
      ds::TrayOptions tray_options;
      tray_options.identifier = "tavmin";
      tray_options.title = "Tavmin";
      auto tray = platform.NewTray(std::move(tray_options));
      if (!tray.ok()) return "error " + tray.error().Message();
      std::weak_ptr<ds::Tray> weak = *tray;
      (*tray)->OnClick([this, weak] {
        auto t = weak.lock();
        if (!t) return;
        if (!flyout || flyout->IsDestroyed()) {
          shell::flyoutOptions f = shell::sessionFlyoutOptions({}, t);
          flyout = platform.NewWindow(f.window);
          shell::desktopContextMenu(*flyout);
          shell::followTransparency(platform, flyout, f.window.material);
        }
        flyout->Show();
        (void)flyout->WebPage()->Send(shell::kFlyoutShownEvent, "true");
      });
      return "ok";
    }
    if (verb == "set") {
      std::istringstream a(rest);
      std::string which, json;
      a >> which;
      std::getline(a >> std::ws, json);
      bool changed = false;
      if (which == "session") {
        changed = session.set({json});
      } else if (which == "setup") {
        changed = setup.set({json});
      } else if (which == "sign-out" || which == "start-over") {
        if (json != "true" && json != "false") return "error a flag is true or false";
        changed = (which == "sign-out" ? sign_out : start_over).set(json == "true");
      } else {
        return "error no such feed";
      }
      return changed ? "changed" : "unchanged";
    }
    if (verb == "fail" || verb == "heal") {
      std::lock_guard lock(fail_mu);
      if (verb == "fail") failing.insert(rest);
      else failing.erase(rest);
      return "ok";
    }
    if (verb == "send") {
      std::istringstream a(rest);
      std::string event, json;
      a >> event;
      std::getline(a >> std::ws, json);
      platform.SendToAll(event, json);
      return "ok";
    }
    if (verb == "dialog") {
      std::string key = rest;
      ds::MessageOptions options = shell::messageOptionsForOS(key);
      if (options.message.empty()) return "error no such dialog";
      ds::DialogFuture future = platform.ShowMessage(nullptr, std::move(options));
      std::thread([future, key] {
        auto answer = future.Wait(base::Context::Background());
        if (!answer.ok()) {
          reply("answer " + key + " error");
          return;
        }
        reply("answer " + key + " " + std::to_string(answer->response) + " " +
              (answer->checkbox_checked ? "true" : "false"));
      }).detach();
      return "ok";
    }
    if (verb == "respond") {
      int status = std::atoi(rest.c_str());
      if (status < 200 || status > 599) return "error usage: respond <status>";
      std::lock_guard lock(action_mu);
      action_status = status;
      return "ok";
    }
    if (verb == "hold" || verb == "release") {
      {
        std::lock_guard lock(action_mu);
        held = verb == "hold";
      }
      action_cv.notify_all();
      return "ok";
    }
    if (firstrun_feed && verb == "view") {
      desktop::firstrun::Snapshot view;
      if (strictjson::DecodeStored(rest, view, strictjson::Mode::kStrict)) return "error not a setup view";
      {
        std::lock_guard lock(view_mu);
        firstrun_view = view;
      }
      firstrun_feed->observe(view);
      return "ok";
    }
    if (firstrun_feed && verb == "confirm") {
      dialog_button = rest == "0" ? 0 : 1;
      return "ok";
    }
    if (firstrun_feed && verb == "removed") {
      auto at = base::Time::Parse(rest);
      if (!at.ok()) return "error usage: removed <RFC 3339 instant>";
      shell::PairingState pairing;
      pairing.answered = true;
      pairing.removed_at = *at;
      firstrun_feed->settle(pairing);
      return "ok";
    }
    if (session_mode && verb == "status") {
      return daemon.send(R"({"schema":"tavmin.session/1","type":"status","warning_minutes":null,"payload":)" + rest + "}");
    }
    if (session_mode && verb == "notice") {
      ScriptedNotice n;
      if (strictjson::DecodeStored(rest, n, strictjson::Mode::kStrict)) return "error not a notice";
      auto built = std::make_shared<notify::Notice>();
      built->id = n.id;
      built->title = n.title;
      built->body = n.body;
      for (const ScriptedNoticeAction& a : n.actions) built->actions.push_back({a.id, a.label});
      std::lock_guard lock(notice_mu);
      notice = std::move(built);
      notice_json = rest;
      return "ok";
    }
    if (session_mode && verb == "filter") {
      filter_ok = rest == "1";
      return "ok";
    }
    if (verb == "quit") {
      platform.Quit();
      return "ok";
    }
    return "error unknown command";
  }
};

// Reads commands from standard input on a thread of its own and runs each on the main thread.
void readCommands(Host& host) {
  std::thread input([&host] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::string answer;
      if (host.platform.RunOnMain([&] { answer = host.command(line); })) break;
      reply(answer);
      if (line == "quit") return;
    }
    host.platform.Quit();
  });
  input.detach();
}

// The session shell over the scripted daemon, with desktop actions that report themselves.
int runSession(Host& host, const std::string& runtime_dir, bool surfaces) {
  host.session_mode = true;
  shell::Options options;
  options.Version = "0.0.0-testhost";
  options.Dial = host.daemon.dialer();
  shell::sessionHooks hooks;
  hooks.actions = [&host] {
    shell::deviceActions a;
    a.activateFilter = [&host](const base::Context&) {
      reply("event action activatefilter");
      return host.filter_ok ? base::Error() : base::New("activation failed");
    };
    a.openSettings = [](std::string_view) {
      reply("event action opensettings");
      return base::Error();
    };
    return a;
  };
  hooks.removed = [](const base::Context&) { return false; };
  base::Error started;
  hooks.bind = [&](shell::SessionShell& s) {
    if (surfaces) {
      shell::bindSessionSurfaces(s);
    } else {
      s.steps.currentNotice = [&host]() -> std::shared_ptr<const notify::Notice> {
        std::lock_guard lock(host.notice_mu);
        return host.notice;
      };
    }
    ds::PageServerOptions server_options;
    server_options.role = "testhost";
    server_options.runtime_dir = runtime_dir;
    auto server = host.platform.StartPageServer(server_options);
    if (!server.ok()) {
      started = server.error();
      host.platform.Post([&host] { host.platform.Quit(); });
      return;
    }
    reply("ready " + (*server)->Origin() + " " + (*server)->DriverTokenFile());
    readCommands(host);
  };
  base::Error err = shell::RunSession(host.platform, std::move(options), std::move(hooks));
  if (!err) err = started;
  if (err) std::fprintf(stderr, "testhost: %s\n", err.Message().c_str());
  std::fflush(stdout);
  std::_Exit(err ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string runtime_dir;
  bool setup_window = false;
  bool session_mode = false;
  bool surfaces = false;
  bool firstrun_mode = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runtime-dir" && i + 1 < argc) {
      runtime_dir = argv[++i];
    } else if (a == "--setup") {
      setup_window = true;
    } else if (a == "--session") {
      session_mode = true;
    } else if (a == "--surfaces") {
      surfaces = true;
    } else if (a == "--firstrun") {
      firstrun_mode = true;
    } else {
      std::fprintf(stderr,
                   "usage: tavmin-shell-testhost --runtime-dir DIR [--setup | --session [--surfaces] | --firstrun]\n");
      return 2;
    }
  }

  Host host;
  if (session_mode || surfaces) return runSession(host, runtime_dir, surfaces);
  host.platform.SetName("Tavmin");
  if (auto err = host.platform.RegisterScheme(firstrun_mode ? host.firstRunHandler() : host.handler(setup_window))) {
    std::fprintf(stderr, "testhost: %s\n", err.Message().c_str());
    return 1;
  }
  // The feeds' owners give each its first value, then bind it to its event.
  host.sign_out.set(false);
  host.start_over.set(false);
  host.sign_out.emitTo(host.platform, std::string(shell::kSignOutEvent));
  host.start_over.emitTo(host.platform, std::string(shell::kStartOverEvent));
  host.session.emitTo(host.platform, std::string(shell::kSessionEvent));
  if (firstrun_mode) {
    // The session's first view, then the pairing state: the computer needs setting up.
    host.firstrun_feed->observe(host.firstrun_view);
    host.firstrun_feed->pages().emitTo(host.platform, std::string(shell::kSetupEvent));
    shell::PairingState pairing;
    pairing.answered = true;
    pairing.needs_setup = true;
    host.firstrun_feed->settle(pairing);
  } else {
    host.setup.emitTo(host.platform, std::string(shell::kSetupEvent));
  }

  ds::PageServerOptions server_options;
  server_options.role = "testhost";
  server_options.runtime_dir = runtime_dir;
  auto server = host.platform.StartPageServer(server_options);
  if (!server.ok()) {
    std::fprintf(stderr, "testhost: %s\n", server.error().Message().c_str());
    return 1;
  }
  reply("ready " + (*server)->Origin() + " " + (*server)->DriverTokenFile());

  readCommands(host);

  base::Error err = host.platform.Run();
  if (err) std::fprintf(stderr, "testhost: %s\n", err.Message().c_str());
  // The input thread may still sit in a read of standard input: leave without tearing down under it.
  std::fflush(stdout);
  std::_Exit(err ? 1 : 0);
}
