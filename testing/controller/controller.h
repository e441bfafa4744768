#pragma once
// TestController: a loopback HTTPS server that plays the controller in tests. It speaks HTTP/1.1
// over OpenSSL (TLS 1.3 minimum, ALPN http/1.1) on 127.0.0.1, asks every client for a certificate
// without demanding one, and verifies a presented chain against the test client authority.
//
// Two ways to answer: a scripted queue of actions per route (each request to the route takes the
// next one), and model routes whose handlers see the request and the client's verified
// certificate. Every request is recorded with its headers in arrival order, and a malformed one
// is answered 400 and recorded as such.
//
// Threads: one acceptor and one per connection. Every read and write has a deadline, and Stop()
// wakes and joins them all, stalled clients and streams included.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "testing/controller/http_head.h"
#include "testing/pki/test_pki.h"

namespace tavmin::testing {

using std::chrono::milliseconds;

struct RecordedRequest {
  uint64_t connection_id = 0;
  std::string tls_version;         // "TLSv1.3"
  std::string alpn;                // "http/1.1", or empty
  std::string client_fingerprint;  // SHA-256 of the verified leaf, empty without one
  std::string client_cert_pem;     // the verified leaf, empty without one
  std::string method;
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point received;
  bool malformed = false;  // answered 400 by the server itself
};

// One answer of the controller, byte for byte as the test wants it.
struct Action {
  enum class Kind { kRespond, kCloseWithoutResponse, kResetMidBody, kStall, kRaw, kLive };
  Kind kind = Kind::kRespond;
  int status = 200;
  Headers headers;  // written in this order
  std::string body;
  // A Content-Length is added after the headers unless false, chunked, or the status has no body.
  bool content_length = true;
  bool chunked = false;
  std::vector<std::string> chunks;  // each written and flushed as its own frame
  milliseconds chunk_delay{0};
  milliseconds delay_before_headers{0};
  milliseconds delay_mid_body{0};
  bool close_after = false;
  std::string raw;  // kRaw: written as is, then the connection closes
  // kLive: after the headers, a chunked body fed while the connection lasts. Called every few
  // milliseconds; the bytes it leaves in out are written as one chunk (none when empty), and
  // false ends the body cleanly, after which the connection closes.
  std::function<bool(std::string& out)> live;

  static Action Json(int status, std::string body);
  // An AgentProblem with code; the status defaults to the one the code belongs to.
  static Action Problem(std::string code, std::optional<int> status = std::nullopt);
  // content_type empty: no Content-Type header.
  static Action Body(int status, std::string content_type, std::string body);
  static Action NoContent();
  static Action Redirect(int status, std::optional<std::string> location);
  // A body of exactly n bytes ('x' filled).
  static Action Sized(int status, size_t n, std::string content_type = "application/json");
  static Action Chunked(int status, std::string content_type, std::vector<std::string> chunks,
                        milliseconds delay = milliseconds(0));
  static Action CloseWithoutResponse();
  // Headers and half of body, then a TCP reset.
  static Action ResetMidBody(int status, std::string body);
  static Action StallUntilStopped();
  static Action Raw(std::string bytes);
  static Action Live(int status, std::string content_type, std::function<bool(std::string&)> feed);

  Action& Header(std::string name, std::string value);
  Action& RetryAfter(std::string value) { return Header("Retry-After", std::move(value)); }
  // Replaces the body by its gzip form and says so in Content-Encoding.
  Action& Gzip();
  Action& DelayHeaders(milliseconds d);
  Action& DelayMidBody(milliseconds d);
  Action& CloseAfter();
};

// The status the controller's problem records give code; 400 for an unknown code.
int ProblemStatus(std::string_view code);
// An AgentProblem body, compact JSON.
std::string ProblemBody(std::string_view code, int status);

enum class HttpDateForm { kImfFixdate, kRfc850, kAsctime };
std::string FormatHttpDate(base::Time t, HttpDateForm form);

// A gzip member holding data in stored (uncompressed) deflate blocks.
std::string GzipStored(std::string_view data);

class TestController {
 public:
  struct Options {
    bool tls12_only = false;  // offers TLS 1.2 and nothing else
    uint16_t port = 0;
    milliseconds io_deadline = milliseconds(30000);
  };
  using Handler = std::function<Action(const RecordedRequest&)>;

  explicit TestController(const TestPki& pki);
  TestController(const TestPki& pki, Options options);
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;
  ~TestController();

  // Listens on 127.0.0.1 and starts accepting.
  base::Error Start();
  // Closes every stream and joins every thread. Safe to call twice.
  void Stop();

  std::string origin() const;
  uint16_t port() const { return port_; }

  // Queues action for the next request to method + path (query not part of the match).
  void Script(std::string method, std::string path, Action action);
  // A handler for method + pattern, where a "*" segment matches any one segment. Scripted
  // actions take precedence while any are queued for the path.
  void Route(std::string method, std::string pattern, Handler handler);

  std::vector<RecordedRequest> Requests() const;
  // Requests whose path is path.
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  uint64_t tcp_connections() const { return tcp_connections_.load(); }
  uint64_t tls_handshakes() const { return tls_handshakes_.load(); }

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(int fd, uint64_t id);
  Action Choose(const RecordedRequest& request);
  void Record(RecordedRequest request);

  const TestPki& pki_;
  Options options_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> tcp_connections_{0};
  std::atomic<uint64_t> tls_handshakes_{0};

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::deque<Action>> scripts_;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes_;
  std::vector<RecordedRequest> requests_;

  std::mutex conns_mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace tavmin::testing
