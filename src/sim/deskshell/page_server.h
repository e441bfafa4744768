#pragma once
// PageServer: shows the headless shell's pages to a real browser engine. It stands in for the
// application's private URL scheme with plain HTTP/1.1 on 127.0.0.1 at a port the kernel picks, and
// adds what the scheme gives a page for free: the binding `tavminShell`, the page's own event
// stream, and which page and window sent each request.
//
// Unlike a private scheme, a loopback port is open to every local user and to every web page the
// user visits, so nothing is served on trust: the Host must name our address (no DNS rebinding), a
// foreign Origin is refused, no CORS header is ever sent, and everything but static files needs a
// page token sent in a custom header (which cross-site requests cannot send without a preflight,
// and preflights are refused). A page learns its token only from the one-time preload script of a
// one-time ticket. The driver endpoints (what a test harness or a browser launcher does to the
// shell) need the driver token, which is kept in a file only this user can read. The viewer
// (viewer.h) is such a launcher for a person with an ordinary browser.
//
// Threads: one accepts, one serves each connection; Close wakes and joins them all. Close never
// runs on the main thread while the loop still runs: driver requests wait for the main thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "sim/deskshell/platform.h"

namespace tavmin::sim::deskshell {

struct PageServerOptions {
  // Names the driver-token file "tavmin-shell/<role>.json".
  std::string role = "app";
  // Where that folder goes; empty: $XDG_RUNTIME_DIR, else a per-user folder of the temporary folder.
  std::string runtime_dir;
  // Every read and write of a connection ends by this long.
  std::chrono::milliseconds io_deadline{10000};
  // Lines a page's event stream holds for a reader that is behind; one more ends the stream.
  size_t stream_queue = 256;
};

class PageServer {
 public:
  // Listens, writes the driver-token file and starts accepting.
  static base::Result<std::unique_ptr<PageServer>> Start(Platform& platform, PageServerOptions options = {});
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer();

  // Ends every connection and stream, joins every thread and removes the driver-token file.
  void Close();

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  std::string DriverTokenFile() const { return token_file_; }
  // Mints a one-time ticket for the window's page: the path that loads it, "/__shell/open/<page
  // id>/<ticket>". "no such window" when the window is gone.
  base::Result<std::string> OpenPath(uint64_t window);

  struct impl;

 private:
  PageServer() = default;
  std::shared_ptr<impl> impl_;
  uint16_t port_ = 0;
  std::string token_file_;
};

}  // namespace tavmin::sim::deskshell
