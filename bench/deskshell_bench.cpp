// One request of a page to an "/api" route and its whole answer, on a kept-alive loopback
// connection to the page server: the client's write, the server's read, head parse, Host, Origin
// and page-token checks, the route itself (a fixed JSON answer), the answer's write and the
// client's read of it. A fresh connection per request is the second row.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sim/deskshell/page_server.h"

namespace {

using namespace tavmin::sim::deskshell;

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer whose body has the given length; false on a short read.
bool ReadAnswer(int fd, std::string& buf, size_t body) {
  buf.clear();
  char chunk[4096];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos && buf.size() >= end + 4 + body) return buf.compare(9, 3, "200") == 0;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

struct Setup {
  Platform platform;
  std::unique_ptr<PageServer> server;
  std::string request;
  std::string dir;

  Setup() {
    char tmpl[] = "/tmp/deskshell-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    (void)platform.RegisterScheme([](const Request& r) {
      Response out;
      out.SetHeader("Content-Type", "application/json");
      out.body = r.page ? "{\"ok\":true}" : "{\"ok\":false}";
      return out;
    });
    PageServerOptions o;
    o.runtime_dir = dir;
    auto s = PageServer::Start(platform, o);
    if (!s.ok()) std::abort();
    server = std::move(*s);
    WindowOptions w;
    w.page = "/index.html";
    w.show = false;
    auto win = platform.NewWindow(w);
    // The page token as the page learns it: from its one-time preload.
    const std::string host = "127.0.0.1:" + std::to_string(server->Port());
    auto get = [&](const std::string& path) {
      int fd = Connect(server->Port());
      std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, req.data(), req.size());
      std::string text;
      char chunk[4096];
      ssize_t n;
      while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) text.append(chunk, static_cast<size_t>(n));
      ::close(fd);
      return text;
    };
    std::string page = get(*server->OpenPath(win->Id()));
    size_t src = page.find("<script src=\"") + 13;
    std::string js = get(page.substr(src, page.find('"', src) - src));
    const std::string mark = "const pageHeader = \"";
    size_t at = js.find(mark) + mark.size();
    const std::string header = js.substr(at, js.find('"', at) - at);
    request = "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
              "\r\nAccept: application/json\r\nX-Tavmin-Page: " + header + "\r\n\r\n";
  }
  ~Setup() {
    server->Close();
    ::rmdir((dir + "/tavmin-shell").c_str());
    ::rmdir(dir.c_str());
  }
};

Setup& Shared() {
  static Setup* s = new Setup();
  return *s;
}

void BM_RouteRoundTripKeptAlive(benchmark::State& state) {
  Setup& s = Shared();
  int fd = Connect(s.server->Port());
  std::string buf;
  for (auto _ : state) {
    if (::send(fd, s.request.data(), s.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.request.size()) ||
        !ReadAnswer(fd, buf, 11)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_RouteRoundTripKeptAlive)->UseRealTime();

void BM_RouteRoundTripNewConnection(benchmark::State& state) {
  Setup& s = Shared();
  std::string buf;
  const std::string req = s.request.substr(0, s.request.size() - 2) + "Connection: close\r\n\r\n";
  for (auto _ : state) {
    int fd = Connect(s.server->Port());
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
        !ReadAnswer(fd, buf, 11)) {
      state.SkipWithError("round trip failed");
    }
    ::close(fd);
  }
}
BENCHMARK(BM_RouteRoundTripNewConnection)->UseRealTime();

}  // namespace
