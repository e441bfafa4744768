#pragma once
// The viewer: a page of the page server that shows the whole headless desktop to a person in an
// ordinary browser on this machine. It draws the menu-bar item, its open menu, every window at
// its place and size (each window's own page in a frame, loaded through a one-time ticket) and the
// dialogs waiting for an answer, and it passes clicks back through the driver endpoints.
//
// The viewer's own files hold no secret and are served to anyone. The driver token reaches it in
// the address's fragment ("/__shell/view#<token>"), which a browser never sends to a server nor
// in a referrer; it is sent on only in the driver header of the viewer's own requests. The
// windows' pages in its frames share its origin (their routes admit no other) and so could reach
// the token: they are the application's own pages, which it serves itself.

#include <optional>
#include <string_view>

#include "sim/deskshell/platform.h"

namespace tavmin::sim::deskshell {

// "/__shell/view"
inline constexpr std::string_view kViewerPath = "/__shell/view";

// The viewer's file for a path below "/__shell" ("/view", "/view.js", "/view.css"), or nothing for
// any other path.
std::optional<Response> ViewerFile(std::string_view path);

}  // namespace tavmin::sim::deskshell
