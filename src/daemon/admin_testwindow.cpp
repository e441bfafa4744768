// A desktop window for tests of the administrator actions, run under a user's uid and signed as the
// application:
//   window ROOT STATE DIR OPERATION ERASE
// It listens on DIR/s, asks the daemon of STATE for OPERATION in two phases with a fresh
// authorization that it has the security agent grant in between, prints each answer on a line,
// then takes the daemon's connection back, prints "peer uid:N" and copies everything it reads from
// that connection to its standard output until the other side closes; for "mac_setup" it stops
// after the first line of the conversation and closes the connection itself.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "adminauth/rights.h"
#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "sim/root.h"

namespace {

namespace lc = tavmin::localcontrol;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Ask(const std::string& state, const lc::Request& request) {
  auto response = lc::exchange(tavmin::base::Context::Background(), request,
                               [&](const tavmin::base::Context& ctx) { return lc::dialStatus(ctx, state); });
  if (!response.ok()) return "error " + response.error().Message();
  return response->status + " " + response->code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  tavmin::sim::SetRoot(argv[1]);
  const std::string state = argv[2];
  const std::string endpoint = std::string(argv[3]) + "/s";

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
  if (::bind(listener, reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    Say(std::string("listen: ") + std::strerror(errno));
    return 1;
  }

  tavmin::sim::auth::ExternalForm form{};
  tavmin::sim::auth::Authorization authorization;
  if (tavmin::adminauth::tavmin_externalize(form, authorization) != 0) return 1;
  auto request = lc::newRequest(argv[4]);
  if (!request.ok()) return 1;
  request->endpoint = endpoint;
  request->authorization.assign(form.begin(), form.end());
  request->erase_data = std::string(argv[5]) == "1";
  request->prepare_authorization = true;
  Say("prepared " + Ask(state, *request));
  Say("prompted " + std::to_string(tavmin::adminauth::tavmin_prompt(tavmin::adminauth::tavmin_code(argv[4]),
                                                                      "A test asks.", authorization)));
  request->prepare_authorization = false;
  Say("performed " + Ask(state, *request));

  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return 1;
  auto peer = lc::PeerActor(conn);
  Say("peer " + (peer.ok() ? peer->id : std::string("unknown")));
  const bool first_line_only = std::string(argv[4]) == "mac_setup";
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(conn, buf, first_line_only ? 1 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
    std::fflush(stdout);
    if (first_line_only && buf[0] == '\n') break;
  }
  ::close(conn);
  Say("closed");
  return 0;
}
