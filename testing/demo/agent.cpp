// tavmin-demo-agent: a text session client in the managed user's login, standing in for the
// desktop application's menu-bar item. It connects to the daemon's session socket, prints the
// remaining time of every status line, confirms each warning it is shown and reports the end of
// the session; after a loss of the connection it connects again 5 s later. It runs as the managed
// user and must be signed as the application, or the daemon does not admit it.
//
//   tavmin-demo-agent SOCKET LOGIN
//
// Output, one line each: "LOGIN: M:SS left" per status, "LOGIN: N minute(s) left (warning shown)"
// once per reminder, "LOGIN: time is up: sign-out at HH:MM:SSZ" once per announced sign-out,
// "LOGIN: lock warning shown" once per grace period, which it confirms as the application's grace
// banner does while it is on screen.
// SIGTERM or SIGINT end it with status 0.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/time.h"
#include "base/unique_fd.h"
#include "wire/codec.h"
#include "wire/session.h"

namespace {

using namespace tavmin;
using Clock = std::chrono::steady_clock;

constexpr auto kReconnect = std::chrono::seconds(5);
constexpr auto kFirstConnect = std::chrono::milliseconds(100);
// The daemon pushes every second; this long without a line is a lost connection.
constexpr auto kSilence = std::chrono::seconds(30);
constexpr size_t kMaxLine = 1 << 20;
constexpr auto kMoved = std::chrono::seconds(5);

int stop_fd = -1;  // a signalfd of SIGINT and SIGTERM

void Say(const std::string& login, const std::string& text) {
  std::printf("%s: %s\n", login.c_str(), text.c_str());
  std::fflush(stdout);
}

std::string MinSec(uint64_t ms) {
  const uint64_t s = ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                static_cast<unsigned long long>(s % 60));
  return buf;
}

// Waits until fd is readable, the deadline passes (false) or a stop signal arrives (exit).
bool Await(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(p, fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return false;
    if (p[0].revents != 0) std::exit(0);
    if (fd >= 0 && p[1].revents != 0) return true;
  }
}

base::UniqueFd Connect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd.get() < 0 || path.size() >= sizeof addr.sun_path) return base::UniqueFd();
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::UniqueFd();
  return fd;
}

bool WriteAll(int fd, std::string line) {
  line.push_back('\n');
  for (size_t at = 0; at < line.size();) {
    const ssize_t n = ::send(fd, line.data() + at, line.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

class Agent {
 public:
  explicit Agent(std::string login) : login_(std::move(login)) {}
  // A new connection announces an ending again, and confirms the grace period's warning again.
  void Connected() {
    announced_.reset();
    grace_shown_.clear();
  }

  // One line from the daemon; false when the connection should end.
  bool Line(int fd, std::string_view line) {
    wire::SessionStatusMessage status;
    if (!wire::Decode("SessionStatusMessage", line, status)) return Status(fd, status);
    wire::SessionEndingMessage ending;
    if (!wire::Decode("SessionEndingMessage", line, ending)) {
      // The sign-out instant is projected again every second, a little differently each time: it
      // is announced once, and again when it moved by more than a few seconds (a new policy).
      auto at = base::Time::Parse(ending.payload.sign_out_at);
      if (at.ok() && (!announced_ || std::chrono::abs(at->Sub(*announced_)) > kMoved)) {
        announced_ = *at;
        // "2026-12-22T14:03:10.25Z" is shown as "14:03:10Z".
        const std::string& text = ending.payload.sign_out_at;
        const size_t t = text.find('T');
        Say(login_, "time is up: sign-out at " + (t == std::string::npos ? text : text.substr(t + 1, 8) + "Z"));
      }
      return true;
    }
    Say(login_, "unreadable line from the daemon");
    return false;
  }

 private:
  bool Status(int fd, const wire::SessionStatusMessage& m) {
    const wire::SessionStatus& s = m.payload;
    if (s.phase != "grace") announced_.reset();
    if (s.remaining_ms) {
      Say(login_, MinSec(*s.remaining_ms) + " left");
    } else {
      Say(login_, s.state == "no_limit" ? "no limit" : "no remaining time known (" + s.state + ")");
    }
    if (m.warning_minutes && *m.warning_minutes > 0 && s.warning_period) {
      const int64_t minutes = *m.warning_minutes;
      Say(login_, std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") + " left (warning shown)");
      wire::SessionWarningShownMessage shown;
      shown.payload.warning_period = *s.warning_period;
      auto line = wire::Encode("SessionWarningShownMessage", shown);
      if (!line.ok() || !WriteAll(fd, *line)) return false;
    }
    // A grace warning that nobody confirms seeing counts against the daemon as enforcement not
    // applied.
    if (s.phase == "grace" && s.warning_period && !s.warning_period->empty() && *s.warning_period != grace_shown_) {
      wire::SessionWarningShownMessage shown;
      shown.payload.warning_period = *s.warning_period;
      auto line = wire::Encode("SessionWarningShownMessage", shown);
      if (!line.ok() || !WriteAll(fd, *line)) return false;
      grace_shown_ = *s.warning_period;
      Say(login_, "lock warning shown");
    }
    return true;
  }

  std::string login_;
  std::optional<base::Time> announced_;  // the sign-out last announced
  std::string grace_shown_;              // the grace period whose warning was confirmed
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET LOGIN\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  Agent agent(argv[2]);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  stop_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (stop_fd < 0) return 1;

  bool connected_once = false;
  for (;;) {
    base::UniqueFd conn = Connect(path);
    if (conn.get() >= 0) {
      connected_once = true;
      agent.Connected();
      std::string pending;
      char buf[65536];
      for (;;) {
        if (!Await(conn.get(), Clock::now() + kSilence)) break;
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        bool keep = true;
        for (size_t nl; keep && (nl = pending.find('\n')) != std::string::npos;) {
          keep = agent.Line(conn.get(), std::string_view(pending).substr(0, nl));
          pending.erase(0, nl + 1);
        }
        if (!keep || pending.size() > kMaxLine) break;
      }
    }
    conn.reset();
    // Until the daemon's socket first answers, as at a login that comes before the daemon is up,
    // it is tried again soon; after a loss, 5 s later.
    Await(-1, Clock::now() + (connected_once ? kReconnect : kFirstConnect));
  }
}
