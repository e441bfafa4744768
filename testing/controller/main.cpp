// tavmin-test-controller: the loopback test controller as a program, for manual runs and
// end-to-end demonstrations. It writes its origin and both authorities into the directory named on
// its command line and serves until SIGINT or SIGTERM.
//
//   tavmin-test-controller DIR [PORT] [--auto-approve] [--desired FILE]
//
// Without --auto-approve, each line read from standard input approves the pairing opened last.
// --desired answers every sync with the desired state in FILE (JSON), bound to the account that
// the enrollment's pairing was given, and answers lease requests from that state's daily budget as
// a controller does (ControllerModel::SyncState::grant_leases). Each detection that a sync reports
// is printed as a line "detection KIND CODE"; the health a sync reports, with its active
// conditions, as a line "health HEALTH [CONDITION...]" whenever it differs from the last one.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/controller/controller.h"
#include "testing/controller/model.h"
#include "testing/pki/test_pki.h"
#include "wire/codec.h"
#include "wire/desired_state.h"

namespace {

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  text = bytes.str();
  return static_cast<bool>(in);
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  bool auto_approve = false;
  std::string desired_file;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--auto-approve") {
      auto_approve = true;
    } else if (arg == "--desired" && i + 1 < argc) {
      desired_file = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 2) {
    std::fprintf(stderr, "usage: %s DIR [PORT] [--auto-approve] [--desired FILE]\n", argv[0]);
    return 2;
  }
  const std::string dir = positional[0];
  long port = positional.size() == 2 ? std::strtol(positional[1].c_str(), nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "invalid port\n");
    return 2;
  }
  tavmin::testing::ControllerModel::SyncState sync;
  if (!desired_file.empty()) {
    std::string text;
    tavmin::wire::DesiredState desired;
    if (!ReadFile(desired_file, text)) {
      std::fprintf(stderr, "cannot read %s\n", desired_file.c_str());
      return 2;
    }
    if (auto err = tavmin::wire::Decode("DesiredState", text, desired)) {
      std::fprintf(stderr, "%s: %s\n", desired_file.c_str(), err.Message().c_str());
      return 2;
    }
    sync.desired_state = std::move(desired);
    sync.bind_account = true;
    sync.grant_leases = true;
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
  model.SetSync(std::move(sync));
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
  std::thread reporter([&] {
    size_t seen = 0;
    std::string health;
    while (!stopping.load()) {
      const auto requests = model.SyncRequests();
      for (; seen < requests.size(); ++seen) {
        const auto& status = requests[seen].status;
        std::string line = "health " + status.health;
        for (const auto& c : status.active_conditions) line += " " + std::string(c);
        // What a status short of healthy rests on, printed beside its health line; with its
        // instant, each such status has its own lines.
        if (status.health != "healthy") {
          auto code = [](const auto& c) { return c ? std::string(*c) : std::string("-"); };
          line += "\nwhy at " + status.observed_at + ": enforcement " + status.enforcement.status + " " + code(status.enforcement.code) +
                  ", clock " + status.clock.status + ", applications " + status.applications.enforcement +
                  ", websites " + status.websites.enforcement + " " + code(status.websites.code) +
                  ", failure " + code(status.failure_code) + ", recovery " + code(status.recovery_code);
        }
        if (line != health) {
          health = line;
          std::printf("%s\n", line.c_str());
        }
        for (const auto& d : status.detections) {
          std::printf("detection %s %s\n", std::string(d.kind).c_str(), std::string(d.code).c_str());
        }
        for (const auto& batch : requests[seen].usage_batches) {
          for (const auto& day : batch.days) {
            std::printf("usage %s %lld\n", std::string(day.local_date).c_str(),
                        static_cast<long long>(day.reported_ms));
          }
        }
      }
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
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
  reporter.join();
  controller.Stop();
  return 0;
}
