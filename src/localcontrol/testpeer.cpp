// A local control peer for tests, started under another uid:
//   ask <socket> <line>...              for each line, on a connection of its own, sends the line
//                                       and a newline and prints the whole reply, or "none\n"
//   serve <root> <dir> <kind>           says "serving" on a line once its socket listens, then serves
//                                       a state directory until killed; kind is "control",
//                                       "status" or "checked" (a status socket whose mac-action
//                                       check passes root alone); the handler answers completed
//                                       with the actor it was given
//   call <root> <dir> <operation>       a client call; prints "<status> <code>" or the error
//   pairing <root> <dir>                PairingStatus; prints the state
//   handoff <socket> <line> <program> <args>...
//                                       connects, then forks a child that keeps the connection and
//                                       replaces itself by program; once the exec is done the child
//                                       says "handed" on standard error, sends the line and a
//                                       newline (unless the line is empty) and prints the reply
//   wait                                waits for the end of its standard input
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "localcontrol/server.h"
#include "sim/root.h"

namespace lc = tavmin::localcontrol;

namespace {

std::string AskOne(const std::string& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0) {
    return std::string("connect: ") + std::strerror(errno) + "\n";
  }
  std::string reply;
  const std::string out = line + "\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply.empty() ? "none\n" : reply;
}

int Ask(int argc, char** argv) {
  for (int i = 3; i < argc; ++i) {
    const std::string reply = AskOne(argv[2], argv[i]);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
  }
  return 0;
}

int Serve(const std::string& dir, std::string_view kind) {
  lc::Handler handler = [](const tavmin::base::Context&, const lc::Actor& actor, const lc::Request&) {
    lc::Response r;
    r.status = lc::kCompleted;
    r.data.text = std::string(R"({"actor":")") + actor.id + R"(","administrator":)" +
                  (actor.administrator ? "true" : "false") + "}";
    return r;
  };
  auto server = kind == "control" ? lc::NewServer(dir, handler) : lc::NewStatusServer(dir, handler);
  if (!server.ok()) {
    std::printf("%s", server.error().Message().c_str());
    return 1;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  if (kind == "checked") {
    (*server)->SetMacActionPeer([](int fd) {
      auto uid = lc::PeerUID(fd);
      return uid.ok() && *uid == 0;
    });
  }
  tavmin::base::Error err = (*server)->Run(tavmin::base::Context::Background());
  std::printf("%s", err.Message().c_str());
  return 1;
}

int Call(const std::string& dir, const std::string& op) {
  const tavmin::base::Context ctx;
  if (op == "activate") {
    tavmin::base::Error err = lc::ActivateMacRuntime(ctx, dir);
    std::printf("%s", err ? err.Message().c_str() : "ok");
    return 0;
  }
  auto r = op == "status-socket" ? lc::CallStatus(ctx, dir) : lc::Call(ctx, dir, op);
  if (!r.ok()) {
    std::printf("%s", r.error().Message().c_str());
    return 0;
  }
  std::printf("%s %s", r->status.c_str(), r->code.c_str());
  return 0;
}

// What a program that wants to pass for another does: the connection is made by this program, the
// image that the daemon sees at its pid afterwards is program's, and this program keeps speaking.
int Handoff(int argc, char** argv) {
  const std::string path = argv[2];
  const std::string line = argv[3];
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // survives the exec
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (fd < 0 || ::connect(fd, reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0) return 3;
  int exec_done[2];
  if (::pipe2(exec_done, O_CLOEXEC) != 0) return 3;
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child > 0) {
    ::close(exec_done[0]);
    std::vector<char*> args(argv + 4, argv + argc);
    args.push_back(nullptr);
    ::execv(argv[4], args.data());
    return 4;
  }
  ::close(exec_done[1]);
  char c;
  while (::read(exec_done[0], &c, 1) > 0) {
  }
  std::fputs("handed\n", stderr);
  std::fflush(stderr);
  if (!line.empty()) {
    const std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 5;
  }
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  std::fputs(reply.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "ask" && argc >= 4) return Ask(argc, argv);
  if (cmd == "handoff" && argc >= 5) return Handoff(argc, argv);
  if (cmd == "wait") {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc < 4) return 2;
  tavmin::sim::SetRoot(argv[2]);
  if (cmd == "serve" && argc == 5) return Serve(argv[3], argv[4]);
  if (cmd == "call" && argc == 5) return Call(argv[3], argv[4]);
  if (cmd == "pairing") {
    const lc::PairingState s = lc::PairingStatus(tavmin::base::Context(), argv[3]);
    std::printf("answered=%d needs_setup=%d recovery=%s", s.answered, s.needs_setup, s.recovery.c_str());
    return 0;
  }
  return 2;
}
