#pragma once
// What pages and the application say to each other: page events, page globals, and the route
// tables of the two page handlers. A route matches its method and path exactly; everything else
// falls through to the web interface's files, except that the setup window answers every other
// path under "/api/" with 404.

#include <string>
#include <string_view>
#include <vector>

#include "sim/deskshell/platform.h"

namespace tavmin::desktop::shell {

// Page events.
inline constexpr std::string_view kSessionEvent = "tavmin:session";
inline constexpr std::string_view kSetupEvent = "tavmin:setup";
inline constexpr std::string_view kSignOutEvent = "tavmin:sign-out";
inline constexpr std::string_view kStartOverEvent = "tavmin:start-over";
inline constexpr std::string_view kFlyoutShownEvent = "tavmin:flyout-shown";

// Page globals, set by a window's preload script.
inline constexpr std::string_view kMaterialGlobal = "tavminMaterial";
inline constexpr std::string_view kNoticeGlobal = "tavminNotice";
inline constexpr std::string_view kRemovedGlobal = "tavminRemoved";
inline constexpr std::string_view kWebsiteFilterGlobal = "tavminWebsiteFilter";

// "globalThis.<global> = <json>;"
std::string preloadAssignment(std::string_view global, std::string_view json);
// Assignments joined by line ends; empty ones left out.
std::string joinPreload(const std::vector<std::string>& assignments);

// Route paths.
inline constexpr std::string_view kOpenDeviceActionPath = "/api/session/open-device-action";
inline constexpr std::string_view kNoticeActionPath = "/api/notice/action";
inline constexpr std::string_view kSessionSubscribePath = "/api/session/subscribe";
inline constexpr std::string_view kSignOutSubscribePath = "/api/session/sign-out/subscribe";
inline constexpr std::string_view kStartOverSubscribePath = "/api/session/start-over/subscribe";
inline constexpr std::string_view kRequestTimePath = "/api/session/request";
inline constexpr std::string_view kSetupSubscribePath = "/api/setup/subscribe";
inline constexpr std::string_view kRemovalUninstallPath = "/api/setup/removal/uninstall";
inline constexpr std::string_view kSetupActionPrefix = "/api/setup/";
// The setup actions, each POST kSetupActionPrefix + kind.
inline constexpr std::string_view kSetupActions[] = {"start", "select", "join", "decline", "retry"};

struct Route {
  std::string method;
  std::string path;
  sim::deskshell::Handler handler;
};

// Exact method-and-path routes over a fallback. A route without a handler is not a route.
sim::deskshell::Handler routeTable(std::vector<Route> routes, sim::deskshell::Handler fallback);

// The session handler's routes (session agent, session window, flyout).
struct SessionRoutes {
  sim::deskshell::Handler openDeviceAction;
  sim::deskshell::Handler noticeAction;
  sim::deskshell::Handler subscribe;
  sim::deskshell::Handler signOutSubscribe;
  sim::deskshell::Handler startOverSubscribe;
  sim::deskshell::Handler requestTime;
};
sim::deskshell::Handler sessionRouteTable(SessionRoutes routes, sim::deskshell::Handler files);

// The setup handler's routes (first-run window).
struct SetupRoutes {
  sim::deskshell::Handler openDeviceAction;
  sim::deskshell::Handler removalUninstall;
  sim::deskshell::Handler subscribe;
  // One of kSetupActions with the request.
  std::function<sim::deskshell::Response(const sim::deskshell::Request&, std::string_view kind)> action;
};
sim::deskshell::Handler setupRouteTable(SetupRoutes routes, sim::deskshell::Handler files);

// 404 "404 page not found": the setup handler's answer for an unknown path under "/api/".
sim::deskshell::Response notFound();

}  // namespace tavmin::desktop::shell
