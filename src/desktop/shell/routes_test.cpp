/*
 * Checks which handler a request reaches through the session and setup tables, and the exact
 * preload text. Handlers made by named answer with a recognisable status and body, and a small
 * file tree serves as the fallback, so the answer to a request tells where it went. One test goes
 * through a real Platform with a window and a feed, to show that a subscription reaches the page.
 */
#include "desktop/shell/routes.h"

#include <gtest/gtest.h>

#include "desktop/shell/snapshot_feed.h"
#include "desktop/webui/webui.h"

namespace tavmin::desktop::shell {
namespace {

using sim::deskshell::Handler;
using sim::deskshell::Request;
using sim::deskshell::Response;

// Served as index.html, so a body equal to this text means that the request fell through to the
// start page.
const char kStart[] = "<!doctype html><div id=\"root\"></div>";

Handler files() { return webui::HandlerFor(webui::FileTree::Owned({{"index.html", kStart}, {"assets/a.js", "x"}})); }

// A route that answers with its own name.
Handler named(std::string name) {
  return [name](const Request&) {
    Response r;
    // No other handler in these tests answers 299, so the status alone tells a named route from
    // the files.
    r.status = 299;
    r.body = name;
    return r;
  };
}

Response call(const Handler& h, std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return h(r);
}

// The misses vary one thing at a time: a GET on a POST route, an unknown last segment, a trailing
// slash. The files answer a missing asset with 404 but the other unknown paths here with the start
// page.
TEST(Routes, SessionRoutesMatchMethodAndPathElseTheFiles) {
  Handler h = sessionRouteTable(SessionRoutes{named("device"), named("notice"), named("session"), named("sign-out"),
                                              named("start-over"), named("request")},
                                files());
  struct Case {
    std::string method, path, answer;
    int status;
  } cases[] = {
      {"POST", "/api/session/open-device-action", "device", 299},
      {"POST", "/api/notice/action", "notice", 299},
      {"POST", "/api/session/subscribe", "session", 299},
      {"POST", "/api/session/sign-out/subscribe", "sign-out", 299},
      {"POST", "/api/session/start-over/subscribe", "start-over", 299},
      {"POST", "/api/session/request", "request", 299},
      // No catch-all under "/api/": the start page.
      {"GET", "/api/session/subscribe", kStart, 200},
      {"POST", "/api/session/unknown", kStart, 200},
      {"POST", "/api/session/subscribe/", kStart, 200},
      {"GET", "/session", kStart, 200},
      {"GET", "/assets/a.js", "x", 200},
      {"GET", "/assets/b.js", "404 page not found\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = call(h, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

TEST(Routes, SetupRoutesAnswerEveryOtherApiPathWith404) {
  std::vector<std::string> kinds;
  // The action records the kind it was given; its empty body with 204 sets it apart from the named
  // routes.
  SetupRoutes routes{named("device"), named("uninstall"), named("subscribe"),
                     [&](const Request&, std::string_view kind) {
                       kinds.emplace_back(kind);
                       Response r;
                       r.status = 204;
                       return r;
                     }};
  Handler h = setupRouteTable(std::move(routes), files());
  struct Case {
    std::string method, path, answer;
    int status;
  } cases[] = {
      {"POST", "/api/session/open-device-action", "device", 299},
      {"POST", "/api/setup/removal/uninstall", "uninstall", 299},
      {"POST", "/api/setup/subscribe", "subscribe", 299},
      {"POST", "/api/setup/start", "", 204},
      {"POST", "/api/setup/select", "", 204},
      {"POST", "/api/setup/join", "", 204},
      {"POST", "/api/setup/decline", "", 204},
      {"POST", "/api/setup/retry", "", 204},
      {"GET", "/api/setup/start", "404 page not found\n", 404},
      {"POST", "/api/setup/cancel", "404 page not found\n", 404},
      {"POST", "/api/session/subscribe", "404 page not found\n", 404},
      {"DELETE", "/api/", "404 page not found\n", 404},
      {"GET", "/first-run", kStart, 200},
      {"GET", "/api", kStart, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = call(h, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    if (c.status == 404) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // One entry for each accepted POST, in case order: the GET on "/api/setup/start" and the unknown
  // "cancel" must not have reached the action.
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "select", "join", "decline", "retry"}));
}

TEST(Routes, AFeedServesItsSubscriptionRoute) {
  sim::deskshell::Platform platform;
  sim::deskshell::WindowOptions o;
  o.page = "/first-run";
  o.show = false;
  auto w = platform.NewWindow(o);
  snapshotFeed<bool> signOut;
  // The value is set before anyone subscribes; the subscription itself must deliver it to the
  // page.
  signOut.set(false);
  signOut.emitTo(platform, std::string(kSignOutEvent));
  SessionRoutes routes;
  routes.signOutSubscribe = [&](const Request& r) { return signOut.subscribeHandler(r); };
  // RegisterScheme returns an error, which is false when the registration succeeded.
  ASSERT_FALSE(platform.RegisterScheme(sessionRouteTable(std::move(routes), files())));
  Request req;
  req.method = "POST";
  req.path = std::string(kSignOutSubscribePath);
  req.page = w->WebPage();
  req.window = w;
  EXPECT_EQ(platform.Handle(req).status, 204);
  // Routes that are not served here are no routes: the start page.
  req.path = std::string(kSessionSubscribePath);
  EXPECT_EQ(platform.Handle(req).body, kStart);
  auto sent = w->WebPage()->Sent();
  // Only the served subscription may have sent an event; the request that fell through to the
  // files adds none.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "tavmin:sign-out");
  EXPECT_EQ(sent[0].json, "false");
}

TEST(Routes, PreloadScripts) {
  EXPECT_EQ(preloadAssignment(kMaterialGlobal, "true"), "globalThis.tavminMaterial = true;");
  // The empty middle entry must leave no blank line between its neighbours.
  EXPECT_EQ(joinPreload({preloadAssignment(kWebsiteFilterGlobal, "true"), "", preloadAssignment(kMaterialGlobal, "true")}),
            "globalThis.tavminWebsiteFilter = true;\nglobalThis.tavminMaterial = true;");
  EXPECT_EQ(joinPreload({}), "");
}

}  // namespace
}  // namespace tavmin::desktop::shell
