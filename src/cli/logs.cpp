/*
 * Shows the unified log by running the system's log tool on this command's own output, then
 * appends the user's desktop log files. Control goes from logs to appLog, which picks the folder
 * from HOME and hands it to Copy. A failure of the tool ends the command before appLog, while a
 * failure in the files leaves what was already written in place.
 */
#include "cli/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"
#include "sim/root.h"
#include "sim/subprocess.h"

namespace tavmin::cli {

namespace {

constexpr size_t kChunk = 64 << 10;

// HOME joined with "Library", "Logs" and "Tavmin".
std::string LogDirectory(std::string home) {
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The loop keeps a lone "/", which would give "//Library"; cleared, it gives
  // "/Library/Logs/Tavmin".
  if (home == "/") home.clear();
  return home + "/Library/Logs/Tavmin";
}

base::Error CopyFile(Writer& out, const std::string& directory, const std::string& name) {
  const std::string path = directory + "/" + name;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Opened before the title line is written, so a missing file leaves no title. A missing
  // directory gives ENOENT too and counts as no files.
  if (fd.get() < 0) return errno == ENOENT ? base::Error() : base::Errno(errno, "open", path);
  if (base::Error err = out.Write("-- " + name + " --\n")) return err;
  std::string buf(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno, "read", path);
    if (n == 0) return {};
    // Passes on only the n bytes just read; after a short read the rest of buf still holds older
    // data.
    if (base::Error err = out.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
}

}  // namespace

base::Error Copy(Writer& out, std::string_view directory) {
  const std::string dir(directory);
  for (const char* role : {"session", "setup", "window"}) {
    const std::string current = std::string("tavmin-") + role + ".log";
    for (const std::string& name : {current + ".1", current}) {
      if (base::Error err = CopyFile(out, dir, name)) return err;
    }
  }
  return {};
}

int logs(cli& c, bool follow) {
  sim::Command command;
  command.path = sim::Path("/usr/bin/log");
  if (follow) {
    command.args = {"stream", "--style", "compact", "--predicate", std::string(kLogPredicate)};
  } else {
    command.args = {"show", "--last", "1h", "--style", "compact", "--predicate", std::string(kLogPredicate)};
  }
  // The tool writes straight to the terminal or file: nothing is piped through this process, so
  // nothing bounds a long log or a stream.
  const int out = c.o.out ? c.o.out->Fd() : -1;
  // Without a usable descriptor the tool's output is discarded, not collected.
  command.fds = {sim::Descriptor::Null(), out >= 0 ? sim::Descriptor::Parent(out) : sim::Descriptor::Null(),
                 sim::Descriptor::Parent(STDERR_FILENO), sim::Descriptor::Closed(), sim::Descriptor::Closed()};
  command.on_deadline = sim::DeadlineAction::kTerminate;
  auto ran = sim::Run(c.ctx, command);
  // Once the context is done, the tool was ended on purpose, so its unsuccessful status is no
  // failure: an interrupted stream returns 0 through appLog.
  if ((!ran.ok() || !ran->status.Success()) && !c.ctx.Done()) {
    return c.o.fail("logs_unavailable", "Cannot read the unified log; run with sudo for full entries.");
  }
  return appLog(c, follow);
}

int appLog(cli& c, bool follow) {
  // A stream has no end after which the files could follow.
  if (follow) return 0;
  if (c.hooks != nullptr && c.hooks->elevated && c.hooks->elevated()) {
    // Root's home holds no desktop log of the user.
    if (c.o.err) (void)c.o.err->Write("Run tavmin service logs without sudo or elevation to include your Tavmin app log.\n");
    return 0;
  }
  const std::string home = c.Env("HOME");
  if (home.empty()) return 0;
  const std::string folder = LogDirectory(home);
  base::Error err = c.o.out ? c.o.out->Write("\n== Tavmin app log (" + folder + ") ==\n") : base::Error();
  if (!err && c.o.out) err = Copy(*c.o.out, folder);
  if (err) return c.o.fail("logs_unavailable", "Cannot read the Tavmin app log for this user.");
  return 0;
}

}  // namespace tavmin::cli
