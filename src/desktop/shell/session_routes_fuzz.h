#pragma once
// A session shell for the route fuzzers: built once, on the fuzzer's thread (its main thread),
// never started. Asking is allowed and the notice on screen offers "ask" and "details", so a body
// goes as far as the routes take it; the client has no connection and a quick ask gets no id, so
// nothing leaves the process.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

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

// Stops the run when a property of a route does not hold.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// A page's JSON POST of the fuzzer's bytes to `path`, as a route receives it.
inline sim::deskshell::Request jsonPost(std::string_view path, const uint8_t* data, size_t size) {
  sim::deskshell::Request request;
  request.method = "POST";
  request.path = std::string(path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body.assign(reinterpret_cast<const char*>(data), size);
  request.content_length = size;
  return request;
}

}  // namespace tavmin::desktop::shell::fuzzing
