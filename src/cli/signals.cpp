#include "cli/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"

namespace tavmin::cli {

namespace {

void Nothing(int) {}

sigset_t Termination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void PrepareSignals() {
  const sigset_t set = Termination();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A handler that does nothing, rather than SIG_IGN: an ignored signal stays ignored across exec,
  // a caught one goes back to its default in every program we start.
  struct sigaction sa {};
  sa.sa_handler = Nothing;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

std::pair<base::Context, std::function<void()>> notifyTermination(const base::Context& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  const sigset_t set = Termination();
  base::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (signals.get() < 0 || wake.get() < 0) {
    // Without a descriptor to read them from the signals keep their default action: the process
    // ends at once, as it would without this function.
    const sigset_t blocked = Termination();
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    auto shared_cancel = std::make_shared<base::CancelFunc>(std::move(cancel));
    return {child, [shared_cancel] {}};
  }
  struct State {
    base::UniqueFd signals, wake;
    base::CancelFunc cancel;
    std::thread reader;
    std::once_flag stopped;

    void Stop() {
      std::call_once(stopped, [this] {
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
        if (reader.joinable()) reader.join();
      });
    }
    ~State() { Stop(); }
  };
  auto state = std::make_shared<State>();
  state->signals = std::move(signals);
  state->wake = std::move(wake);
  state->cancel = std::move(cancel);
  state->reader = std::thread([s = state.get()] {
    bool cancelled = false;
    for (;;) {
      pollfd fds[2] = {{.fd = s->signals.get(), .events = POLLIN, .revents = 0},
                       {.fd = s->wake.get(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      while (::read(s->signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (!cancelled) {
          cancelled = true;
          s->cancel();
        }
      }
    }
  });
  return {child, [state] { state->Stop(); }};
}

}  // namespace tavmin::cli
