/*
 * Has the login framework's immediate lock called by a script that runs as the given user inside
 * that user's login session, and turns every way this can fail into ErrLockFailed with the cause
 * wrapped.
 */
#include "macagent/screen_lock.h"

#include <chrono>
#include <string>

#include "macagent/session_road.h"
#include "sim/root.h"
#include "sim/subprocess.h"

namespace tavmin::macagent {

const char kLockScreenProgram[] =
    "ObjC.import(\"Foundation\");\n"
    "$.NSBundle.bundleWithPath(\"/System/Library/PrivateFrameworks/login.framework\").load;\n"
    "ObjC.bindFunction(\"SACLockScreenImmediate\", [\"int\", []]);\n"
    "$.SACLockScreenImmediate();\n";

std::vector<std::string> lockScreenArguments(uint32_t uid) {
  // launchctl asuser enters the user's session but keeps root's uid, so sudo follows to change the
  // user. With uid 501 the user is given as "#501", a number and not a login name, and -n makes
  // sudo fail instead of waiting for a password.
  const std::string id = std::to_string(uid);
  return {"asuser", id, sim::Path("/usr/bin/sudo"), "-n", "-u", "#" + id, "--", sim::Path("/usr/bin/osascript"),
          "-l", "JavaScript", "-e", kLockScreenProgram};
}

base::Error lockConsoleScreen(const base::Context& ctx, uint32_t uid) {
  sim::Command c;
  c.path = sim::Path("/bin/launchctl");
  c.args = lockScreenArguments(uid);
  c.env = sim::DefaultEnvironment();
  c.fds[2] = sim::Descriptor::Pipe();
  // The script's children (the session's helpers it may start) go with it.
  c.on_deadline = sim::DeadlineAction::kKillGroup;
  c.pipe_grace = std::chrono::milliseconds(250);
  auto outcome = sim::Run(ctx, c);
  if (!outcome.ok()) return failure::Wrap(ErrLockFailed, outcome.error());
  // A script that ran but ended badly fails here.
  if (!outcome->status.Success()) {
    const std::string how = outcome->status.signaled ? "signal " : "exit status ";
    return failure::Wrap(ErrLockFailed, base::New("the lock script ended with " + how +
                                                      std::to_string(outcome->status.value)));
  }
  return {};
}

}  // namespace tavmin::macagent
