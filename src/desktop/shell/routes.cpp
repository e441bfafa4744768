/*
 * Composes preload script text and turns lists of routes into one request handler. Both page
 * handlers are built by routeTable, which compares a request with its routes in list order and
 * passes it to a fallback when none fits. For the setup window that fallback is itself a wrapper
 * that keeps unknown API paths away from the files.
 */
#include "desktop/shell/routes.h"

#include <memory>
#include <utility>

namespace tavmin::desktop::shell {

using sim::deskshell::Handler;
using sim::deskshell::Request;
using sim::deskshell::Response;

// Both parts go in unescaped, so json must already be encoded and global a plain identifier.
std::string preloadAssignment(std::string_view global, std::string_view json) {
  return "globalThis." + std::string(global) + " = " + std::string(json) + ";";
}

std::string joinPreload(const std::vector<std::string>& assignments) {
  std::string out;
  for (const std::string& a : assignments) {
    if (a.empty()) continue;
    if (!out.empty()) out += '\n';
    out += a;
  }
  return out;
}

Handler routeTable(std::vector<Route> routes, Handler fallback) {
  // Calling an empty handler would throw; with its route gone, the request reaches the fallback
  // instead.
  std::erase_if(routes, [](const Route& r) { return !r.handler; });
  return [routes = std::move(routes), fallback = std::move(fallback)](const Request& req) {
    for (const Route& r : routes) {
      if (r.method == req.method && r.path == req.path) return r.handler(req);
    }
    return fallback(req);
  };
}

Handler sessionRouteTable(SessionRoutes routes, Handler files) {
  return routeTable(
      {
          {"POST", std::string(kOpenDeviceActionPath), std::move(routes.openDeviceAction)},
          {"POST", std::string(kNoticeActionPath), std::move(routes.noticeAction)},
          {"POST", std::string(kSessionSubscribePath), std::move(routes.subscribe)},
          {"POST", std::string(kSignOutSubscribePath), std::move(routes.signOutSubscribe)},
          {"POST", std::string(kStartOverSubscribePath), std::move(routes.startOverSubscribe)},
          {"POST", std::string(kRequestTimePath), std::move(routes.requestTime)},
      },
      std::move(files));
}

Handler setupRouteTable(SetupRoutes routes, Handler files) {
  std::vector<Route> table = {
      {"POST", std::string(kOpenDeviceActionPath), std::move(routes.openDeviceAction)},
      {"POST", std::string(kRemovalUninstallPath), std::move(routes.removalUninstall)},
      {"POST", std::string(kSetupSubscribePath), std::move(routes.subscribe)},
  };
  if (routes.action) {
    // The five routes share one callable through the pointer; kind views a string literal, so the
    // closures may keep it.
    auto action = std::make_shared<decltype(routes.action)>(std::move(routes.action));
    for (std::string_view kind : kSetupActions) {
      table.push_back({"POST", std::string(kSetupActionPrefix) + std::string(kind),
                       [action, kind](const Request& req) { return (*action)(req, kind); }});
    }
  }
  Handler rest = [files = std::move(files)](const Request& req) {
    // The prefix ends in a slash: "/api/x" gets 404, while "/api" still goes to the files.
    if (req.path.starts_with("/api/")) return notFound();
    return files(req);
  };
  return routeTable(std::move(table), std::move(rest));
}

Response notFound() { return sim::deskshell::TextError(404, "404 page not found"); }

}  // namespace tavmin::desktop::shell
