// tavmin-test-controller: the loopback test controller as a program, for manual runs and
// end-to-end demonstrations. It writes its origin and both authorities into the directory named on
// its command line and serves until SIGINT or SIGTERM.
//
//   tavmin-test-controller DIR [PORT] [--auto-approve]
//
// Without --auto-approve, each line read from standard input approves the pairing opened last.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/controller/controller.h"
#include "testing/controller/model.h"
#include "testing/pki/test_pki.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  bool auto_approve = false;
  if (argc > 1 && std::string(argv[argc - 1]) == "--auto-approve") {
    auto_approve = true;
    --argc;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DIR [PORT] [--auto-approve]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  long port = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "invalid port\n");
    return 2;
  }
  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tavmin::testing::TestPki pki;
  tavmin::testing::TestController::Options options;
  options.port = static_cast<uint16_t>(port);
  tavmin::testing::TestController controller(pki, options);
  tavmin::testing::ControllerModel model(pki);
  model.AutoApprove(auto_approve);
  model.Install(controller);
  if (auto err = controller.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    return 1;
  }
  if (!WriteFile(dir + "/origin", controller.origin() + "\n") ||
      !WriteFile(dir + "/server_ca.pem", pki.server_ca_pem()) ||
      !WriteFile(dir + "/client_ca.pem", pki.client_ca_pem())) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("%s\n", controller.origin().c_str());
  std::fflush(stdout);
  std::atomic<bool> stopping{false};
  std::thread approver([&] {
    while (!auto_approve && !stopping.load()) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return;
      std::printf(model.Approve() ? "approved\n" : "no pairing waits for approval\n");
      std::fflush(stdout);
    }
  });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  stopping.store(true);
  approver.join();
  controller.Stop();
  return 0;
}
