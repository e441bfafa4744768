// tavmin-test-controller: the loopback test controller as a program, for manual runs and
// end-to-end demonstrations. It writes its origin and both authorities into the directory named on
// its command line and serves until SIGINT or SIGTERM.
//
//   tavmin-test-controller DIR [PORT]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DIR [PORT]\n", argv[0]);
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
  int sig = 0;
  sigwait(&stop_signals, &sig);
  controller.Stop();
  return 0;
}
