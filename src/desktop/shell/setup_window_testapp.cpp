// The first-run window as a program of its own, for the tests of how the process starts and ends:
// the real RunFirstRun with the daemon's part left out (the administrator's prompt never closes,
// and the computer needs setting up). With "start" it asks for a setup as the page would, once
// the window is there, and says "started" on standard output when the run is under way.

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "desktop/applog/applog.h"
#include "desktop/shell/setup_window.h"
#include "sim/deskshell/platform.h"

namespace dk = tavmin::sim::deskshell;
namespace shell = tavmin::desktop::shell;

int main(int argc, char** argv) {
  const bool start = argc > 1 && std::string_view(argv[1]) == "start";
  dk::Platform platform;
  auto log = tavmin::desktop::applog::Start("setup");

  shell::firstRunOptions options;
  options.launch = [](const tavmin::base::Context& ctx, std::string_view) {
    tavmin::base::Chan<int> never(1);
    static_cast<void>(never.Receive(ctx));
    return ctx.Err();
  };
  options.pairing = [](const tavmin::base::Context&) {
    shell::PairingState p;
    p.answered = true;
    p.needs_setup = true;
    return p;
  };

  std::jthread starter;
  if (start) {
    platform.OnReady([&] {
      starter = std::jthread([&platform] {
        dk::Request req;
        req.method = "POST";
        req.path = "/api/setup/start";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = "{}";
        req.content_length = 2;
        const dk::Response res = platform.Handle(req);
        std::printf("%s\n", res.status == 204 ? "started" : ("start answered " + std::to_string(res.status)).c_str());
        std::fflush(stdout);
      });
    });
  }
  const tavmin::base::Error err = shell::RunFirstRun(platform, "0.0.0-test", options);
  if (log) static_cast<void>(log->Close());
  return err ? 1 : 0;
}
