// A peer of the approval and window sockets for tests, started under another uid:
//   ask <socket> <bytes>      connects, sends the bytes, prints everything read until the end
//   listen [reply]            listens on descriptor 3 (bound by the test) and says "listening" on a
//                             line, takes one connection, answers reply after reading 8 bytes when
//                             one is given, and prints what it read and "closed" once the other side
//                             has closed
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

int Ask(const std::string& path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("connect: %s", std::strerror(errno));
    return 0;
  }
  // A peer turned away at once may have closed before the bytes went out; what it said still counts.
  static_cast<void>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  const std::string reply = ReadToEnd(fd);
  std::printf("read:%s", reply.c_str());
  return 0;
}

int Listen(const char* reply) {
  if (::listen(3, 4) != 0) return 3;
  std::printf("listening\n");
  std::fflush(stdout);
  const int conn = ::accept(3, nullptr, nullptr);
  if (conn < 0) return 4;
  std::string got;
  if (reply != nullptr) {
    char buf[8];
    size_t n = 0;
    while (n < sizeof buf) {
      const ssize_t r = ::read(conn, buf + n, sizeof buf - n);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    got.assign(buf, n);
    ::send(conn, reply, std::strlen(reply), MSG_NOSIGNAL);
  }
  got += ReadToEnd(conn);
  std::printf("read:%s closed", got.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "ask" && argc == 4) return Ask(argv[2], argv[3]);
  if (cmd == "listen") return Listen(argc > 2 ? argv[2] : nullptr);
  return 2;
}
