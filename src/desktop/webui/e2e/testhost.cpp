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
//   quit                                        ends the application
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
// run as "event action <name>".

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
      routes.openDeviceAction = none;
      routes.removalUninstall = none;
      routes.subscribe = guarded(std::string(shell::kSetupSubscribePath), feed(setup));
      routes.action = [](const ds::Request&, std::string_view) {
        ds::Response r;
        r.status = 204;
        return r;
      };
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
int runSession(Host& host, const std::string& runtime_dir) {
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
    s.steps.currentNotice = [&host]() -> std::shared_ptr<const notify::Notice> {
      std::lock_guard lock(host.notice_mu);
      return host.notice;
    };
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runtime-dir" && i + 1 < argc) {
      runtime_dir = argv[++i];
    } else if (a == "--setup") {
      setup_window = true;
    } else if (a == "--session") {
      session_mode = true;
    } else {
      std::fprintf(stderr, "usage: tavmin-shell-testhost --runtime-dir DIR [--setup | --session]\n");
      return 2;
    }
  }

  Host host;
  if (session_mode) return runSession(host, runtime_dir);
  host.platform.SetName("Tavmin");
  if (auto err = host.platform.RegisterScheme(host.handler(setup_window))) {
    std::fprintf(stderr, "testhost: %s\n", err.Message().c_str());
    return 1;
  }
  // The feeds' owners give each its first value, then bind it to its event.
  host.sign_out.set(false);
  host.start_over.set(false);
  host.sign_out.emitTo(host.platform, std::string(shell::kSignOutEvent));
  host.start_over.emitTo(host.platform, std::string(shell::kStartOverEvent));
  host.session.emitTo(host.platform, std::string(shell::kSessionEvent));
  host.setup.emitTo(host.platform, std::string(shell::kSetupEvent));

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
