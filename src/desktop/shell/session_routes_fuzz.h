#pragma once
// A session shell for the route fuzzers: built once, on the fuzzer's thread (its main thread),
// never started. Asking is allowed and the notice on screen offers "ask" and "details", so a body
// goes as far as the routes take it; the client has no connection and a quick ask gets no id, so
// nothing leaves the process.

#include <memory>

#include "desktop/shell/session_shell.h"
#include "desktop/shell/session_status.h"

namespace tavmin::desktop::shell::fuzzing {

inline SessionShell& fuzzShell() {
  static sim::deskshell::Platform* platform = new sim::deskshell::Platform();
  static SessionShell* shell = [] {
    auto* s = new SessionShell(*platform, base::Context::Background(), base::SystemClock(), Options{});
    s->status = unknownStatus();
    s->status.ask.allowed = true;
    s->status.ask.reason_code.reset();
    s->client = std::make_unique<session::Client>(
        [](const base::Context&) -> base::Result<base::UniqueFd> { return base::New("no daemon"); });
    s->newID = []() -> base::Result<std::string> { return base::New("no id while fuzzing"); };
    auto notice = std::make_shared<const notify::Notice>(
        notify::Notice{"tavmin.session.ending", "Your screen will lock", "Locking at 3:04 PM",
                       {{"ask", "Ask for +15 min"}, {"details", "Open Tavmin"}}});
    s->steps.currentNotice = [notice] { return notice; };
    return s;
  }();
  return *shell;
}

}  // namespace tavmin::desktop::shell::fuzzing
