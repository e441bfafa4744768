/*
 * Runs an HTTPS server on the loopback address inside the test process and answers with scripted
 * or routed responses, including deliberately broken ones. Start sets up TLS and the listener,
 * then launches a thread for AcceptLoop, which gives each accepted connection a thread running
 * Serve. Serve reads a request, gets an Action from Choose, records the request and lets Render
 * write the answer. Scripts, routes and the request log share mu_, while conns_mu_ guards the
 * connection list. Stop writes to stop_fd_, which ends the waits of these threads, and joins them
 * before it releases descriptors and the TLS context.
 */
#include "testing/controller/controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

namespace tavmin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A status outside the table still gets a phrase, so a test can send an unusual code and have a
// well-formed status line.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Computes the CRC-32 that gzip uses, bit by bit. The term 0u - (crc & 1u) is all ones when the
// low bit is set and zero otherwise, so the polynomial is mixed in just for set bits. Empty input
// gives 0.
uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN lists carry a length byte before each name, here 8 for "http/1.1". The array is static
  // because the selected pointer can point into it after this callback returns.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // Without a common protocol the handshake goes on with no ALPN result, and the recorded alpn
    // stays empty.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// One connection's TLS stream with deadlines and the server's stop descriptor.
class Stream {
 public:
  // Borrows the TLS object and both descriptors; Serve releases them. The socket is non-blocking,
  // so the OpenSSL calls return instead of hanging and the waiting happens in Wait.
  Stream(SSL* ssl, int fd, int stop_fd, milliseconds deadline)
      : ssl_(ssl), fd_(fd), stop_fd_(stop_fd), deadline_(deadline) {}

  // Waits for fd to be ready for events; false on stop or timeout.
  bool Wait(short events) const {
    // The end time is fixed once, so interrupted polls do not extend it. A new call starts a new
    // deadline, which therefore limits one stall and not a whole transfer.
    auto until = Clock::now() + deadline_;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      // Stop wins even when the socket is ready too, so a busy client cannot hold up shutdown.
      if (p[1].revents != 0) return false;
      return true;  // ready, or an error the next call reports
    }
  }

  // Sleeps d unless the server stops first; false when it stopped.
  bool Sleep(milliseconds d) const {
    if (d.count() <= 0) return true;
    pollfd p{stop_fd_, POLLIN, 0};
    auto until = Clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return true;
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      // Zero means the time ran out with no stop, so the full sleep took place. A readable stop
      // descriptor or a poll error gives false.
      return r == 0;
    }
  }

  bool Handshake() {
    // The deadline in Wait restarts each round, so the round limit also ends a handshake with a
    // peer that keeps sending tiny pieces.
    for (int rounds = 0; rounds < 1000; ++rounds) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!Retry(r)) return false;
    }
    return false;
  }

  // Bytes read; 0 on end of stream, stop, timeout or failure.
  size_t Read(char* buf, size_t n) {
    // One successful TLS read may return fewer than n bytes, so callers loop until they have what
    // they need.
    for (int rounds = 0; rounds < 1000; ++rounds) {
      size_t got = 0;
      int r = SSL_read_ex(ssl_, buf, n, &got);
      if (r == 1) return got;
      if (!Retry(r)) return 0;
    }
    return 0;
  }

  bool Write(std::string_view data) {
    int rounds = 0;
    while (!data.empty()) {
      if (++rounds > 100000) return false;
      size_t put = 0;
      // data moves forward only after a success, so a retry passes the same pointer and length, as
      // OpenSSL requires by default. Empty data returns true without touching the stream.
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (r == 1) {
        data.remove_prefix(put);
        continue;
      }
      if (!Retry(r)) return false;
    }
    return true;
  }

 private:
  // The direction to wait for comes from OpenSSL, not from the caller, because a TLS read may need
  // to write first and the reverse. Other results, end of stream included, clear the thread's
  // error queue so that old entries do not affect a later SSL_get_error.
  bool Retry(int r) {
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ: return Wait(POLLIN);
      case SSL_ERROR_WANT_WRITE: return Wait(POLLOUT);
      default: ERR_clear_error(); return false;
    }
  }

  SSL* ssl_;
  int fd_;
  int stop_fd_;
  milliseconds deadline_;
};

bool MatchPattern(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() || !path.empty()) {
    if (pattern.empty() || path.empty()) return false;
    if (pattern[0] != '/' || path[0] != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    size_t a = pattern.find('/');
    size_t b = path.find('/');
    std::string_view ps = pattern.substr(0, a);
    std::string_view qs = path.substr(0, b);
    if (ps == "*" ? qs.empty() : ps != qs) return false;
    // The remainder keeps its leading slash, so a trailing slash counts as one more, empty
    // segment: "/a" does not match "/a/".
    pattern = a == std::string_view::npos ? std::string_view() : pattern.substr(a);
    path = b == std::string_view::npos ? std::string_view() : path.substr(b);
  }
  return true;
}

}  // namespace

// ---- actions ----

Action Action::Json(int status, std::string body) {
  return Body(status, "application/json", std::move(body));
}

Action Action::Problem(std::string code, std::optional<int> status) {
  // An explicit status overrides the table, and the same number goes into the status line and the
  // JSON body so that they agree.
  int s = status.value_or(ProblemStatus(code));
  return Json(s, ProblemBody(code, s));
}

Action Action::Body(int status, std::string content_type, std::string body) {
  Action a;
  a.status = status;
  if (!content_type.empty()) a.headers.emplace_back("Content-Type", std::move(content_type));
  a.body = std::move(body);
  return a;
}

Action Action::NoContent() {
  Action a;
  a.status = 204;
  return a;
}

Action Action::Redirect(int status, std::optional<std::string> location) {
  Action a = Body(status, "application/json", "{}");
  // Without a location the header is left out, which gives a redirect that names no target.
  if (location) a.headers.emplace_back("Location", *location);
  return a;
}

Action Action::Sized(int status, size_t n, std::string content_type) {
  return Body(status, std::move(content_type), std::string(n, 'x'));
}

Action Action::Chunked(int status, std::string content_type, std::vector<std::string> chunks,
                       milliseconds delay) {
  // The body stays empty because Render sends the chunks instead. The delay falls between chunks,
  // not before the first.
  Action a = Body(status, std::move(content_type), "");
  a.chunked = true;
  a.chunks = std::move(chunks);
  a.chunk_delay = delay;
  return a;
}

Action Action::CloseWithoutResponse() {
  Action a;
  a.kind = Kind::kCloseWithoutResponse;
  return a;
}

Action Action::ResetMidBody(int status, std::string body) {
  Action a = Json(status, std::move(body));
  a.kind = Kind::kResetMidBody;
  return a;
}

Action Action::StallUntilStopped() {
  Action a;
  a.kind = Kind::kStall;
  return a;
}

// Render sends these bytes as they are and closes, so status, headers and delays set on this
// action have no effect.
Action Action::Raw(std::string bytes) {
  Action a;
  a.kind = Kind::kRaw;
  a.raw = std::move(bytes);
  return a;
}

Action& Action::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Render calls feed repeatedly on the connection's thread. True with text sends one chunk, true
// with an empty string means nothing is ready yet, and false ends the body, dropping whatever that
// last call put in the string.
Action Action::Live(int status, std::string content_type, std::function<bool(std::string&)> feed) {
  Action a = Body(status, std::move(content_type), "");
  a.kind = Kind::kLive;
  a.chunked = true;
  a.live = std::move(feed);
  return a;
}

Action& Action::Gzip() {
  // Encodes the body held at this moment, so set the body first. Chunks and raw bytes are not
  // touched, and a second call would wrap the body twice.
  body = GzipStored(body);
  return Header("Content-Encoding", "gzip");
}

Action& Action::DelayHeaders(milliseconds d) {
  delay_before_headers = d;
  return *this;
}

// Applies to a body sent whole; Render finishes the chunked, live and bodyless responses before it
// looks at this delay.
Action& Action::DelayMidBody(milliseconds d) {
  delay_mid_body = d;
  return *this;
}

Action& Action::CloseAfter() {
  close_after = true;
  return *this;
}

int ProblemStatus(std::string_view code) {
  static const std::pair<int, const char*> kTable[] = {
      {400, "invalid_json"}, {400, "invalid_request"}, {400, "client_update_required"},
      {401, "pairing_unauthorized"},
      {403, "enrollment_removed"}, {403, "enrollment_revoked"}, {403, "credential_expired"},
      {403, "scope_forbidden"},
      {409, "sequence_conflict"}, {409, "stale_request"}, {409, "replay_unavailable"},
      {409, "agent_state_regression"}, {409, "revision_conflict"}, {409, "rotation_in_progress"},
      {409, "pairing_conflict"}, {409, "pairing_declined"}, {409, "intent_conflict"},
      {409, "controller_recovery_required"},
      {410, "pairing_expired"}, {410, "request_expired"}, {410, "pairing_review_required"},
      {413, "body_too_large"}, {415, "unsupported_media"},
      {422, "unsupported_protocol"}, {422, "unsupported_platform"},
      {422, "unsupported_policy_schema"}, {422, "invalid_report"}, {422, "identity_mismatch"},
      {422, "protected_scope"}, {422, "accounting_conflict"},
      {429, "rate_limited"}, {429, "stream_capacity"},
      {503, "temporarily_unavailable"},
  };
  for (const auto& [status, name] : kTable) {
    if (code == name) return status;
  }
  // A code missing from the table counts as a plain bad request.
  return 400;
}

// The code is pasted into the JSON unescaped, so it must contain no quotes or backslashes. The
// request id is constant, which keeps the body the same from run to run.
std::string ProblemBody(std::string_view code, int status) {
  std::string c(code);
  return R"({"type":"https://controller.invalid/problems/)" + c + R"(","title":")" + c +
         R"(","status":)" + std::to_string(status) + R"(,"code":")" + c +
         R"(","request_id":"0190a5e1-7c2a-7b3c-8d4e-5f6a7b8c9d0e","detail":")" + c +
         R"(","errors":[]})";
}

// Takes the names from its own tables, so the process locale cannot change them. Second 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT" in the first form and "Thursday, 01-Jan-70 00:00:00 GMT" in the
// second.
std::string FormatHttpDate(base::Time t, HttpDateForm form) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  switch (form) {
    case HttpDateForm::kImfFixdate:
      std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                    tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                    tm.tm_sec);
      break;
    case HttpDateForm::kRfc850:
      std::snprintf(buf, sizeof buf, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", kLongDays[tm.tm_wday],
                    tm.tm_mday, kMonths[tm.tm_mon], (tm.tm_year + 1900) % 100, tm.tm_hour,
                    tm.tm_min, tm.tm_sec);
      break;
    case HttpDateForm::kAsctime:
      // The day is padded with a space here, not a zero, as the asctime form demands.
      std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %04d", kDays[tm.tm_wday],
                    kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    tm.tm_year + 1900);
      break;
  }
  return buf;
}

// Wraps the data in gzip framing with stored, uncompressed deflate blocks. 70000 bytes become
// blocks of 65535 and 4465; with 5 bytes per block header, 10 in front and 8 behind, the result
// has 70028 bytes.
std::string GzipStored(std::string_view data) {
  // The explicit length is needed because the header contains zero bytes, at which a plain C
  // string would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::string_view rest = data;
  // The loop body runs at least once, so empty data still yields the final block a decoder needs.
  do {
    size_t n = std::min<size_t>(rest.size(), 65535);
    bool last = n == rest.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    // A stored block repeats its length with the bits inverted, and decoders reject it when the
    // two disagree.
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  } while (!rest.empty());
  PutLe32(out, Crc32(data));
  PutLe32(out, static_cast<uint32_t>(data.size()));
  return out;
}

// ---- server ----

struct TestController::Conn {
  // Joined by AcceptLoop once done is set, or by Stop.
  std::thread thread;
  std::atomic<bool> done{false};
};

TestController::TestController(const TestPki& pki) : TestController(pki, Options{}) {}

TestController::TestController(const TestPki& pki, Options options)
    : pki_(pki), options_(options) {}

TestController::~TestController() { Stop(); }

// Start fills in port_ from the bound socket, so call this after Start has succeeded.
std::string TestController::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

base::Error TestController::Start() {
  // A client that goes away mid-response must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::New("SSL_CTX_new failed");
  // Stored before the later steps can fail, so that Stop frees it after a partial start as well.
  ssl_ctx_ = ctx;
  if (options_.tls12_only) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  }
  // With the certificate set first, OpenSSL checks the private key against it and refuses a
  // mismatched pair.
  if (SSL_CTX_use_certificate(ctx, pki_.server_cert()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, pki_.server_key()) != 1) {
    return base::New("server credential refused");
  }
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, pki_.client_root());
  // The context takes over the store here, so it is not freed separately.
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  // Pairing comes without a certificate, so one is asked for but not demanded; a chain that is
  // presented must verify or the handshake fails.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, nullptr);
  // A TLS 1.3 client receives no ticket to resume with, so each of its connections goes through a
  // full handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  // The waiting threads poll this descriptor without reading it, so a single write stays visible
  // to them all.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Non-blocking, so accept4 returns at once if the client has gone between poll and accept.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (stop_fd_ < 0 || listen_fd_ < 0) return base::Errno(errno, "socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Errno(errno, "bind");
  }
  if (::listen(listen_fd_, 64) != 0) return base::Errno(errno, "listen");
  // With port 0 the kernel picks a free one, so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop and its connection threads use the descriptors and the TLS
  // context set up above.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void TestController::Stop() {
  // Makes a second call do nothing, such as the destructor's after an explicit Stop.
  if (stopped_.exchange(true)) return;
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
  }
  // The acceptor goes first, so no new connection can join the list while the others are being
  // joined.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Holding this lock while joining does not deadlock, because connection threads take mu_ and
    // not conns_mu_.
    std::lock_guard lock(conns_mu_);
    for (auto& c : conns_) {
      if (c->thread.joinable()) c->thread.join();
    }
    conns_.clear();
  }
  // Closed after the joins, so no thread is still polling a descriptor number that the system
  // could hand out again.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

void TestController::AcceptLoop() {
  uint64_t next_id = 0;
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The one-second timeout lets finished connections be reaped even when no new client arrives.
    int r = ::poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    {
      // Reap finished connections so a long-running controller does not collect threads.
      std::lock_guard lock(conns_mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        // The flag is the last thing a connection thread sets, so the join returns almost at once.
        if ((*it)->done.load()) {
          (*it)->thread.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Counted before TLS starts, so it can exceed tls_handshakes_ when handshakes fail.
    ++tcp_connections_;
    uint64_t id = ++next_id;
    auto conn = std::make_unique<Conn>();
    // The thread keeps the plain pointer because conn is moved into the list. The object stays at
    // the same address and is destroyed after its thread is joined.
    Conn* raw = conn.get();
    std::lock_guard lock(conns_mu_);
    conn->thread = std::thread([this, fd, id, raw] {
      Serve(fd, id);
      raw->done.store(true);
    });
    conns_.push_back(std::move(conn));
  }
}

void TestController::Record(RecordedRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
}

std::vector<RecordedRequest> TestController::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so a test can walk it while connections keep recording.
  return requests_;
}

std::vector<RecordedRequest> TestController::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Queues actions per exact method and path. Two scripts for one path answer its first and second
// request, after which the routes apply again.
void TestController::Script(std::string method, std::string path, Action action) {
  std::lock_guard lock(mu_);
  scripts_[{std::move(method), std::move(path)}].push_back(std::move(action));
}

// The first registered match wins, so a specific pattern must be added before a wildcard that also
// covers it.
void TestController::Route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.emplace_back(std::make_pair(std::move(method), std::move(pattern)), std::move(handler));
}

Action TestController::Choose(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find({request.method, request.path});
    if (it != scripts_.end() && !it->second.empty()) {
      Action a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    for (const auto& [key, h] : routes_) {
      if (key.first == request.method && MatchPattern(key.second, request.path)) {
        // Copied so that it runs after the lock is released: a handler may then call Script or
        // Requests, and a slow one does not hold up other connections.
        handler = h;
        break;
      }
    }
  }
  if (handler) return handler(request);
  return Action::Body(404, "", "");
}

namespace {

// Writes a response; false when the connection must close afterwards.
bool Render(Stream& s, int fd, const Action& a) {
  using Kind = Action::Kind;
  if (a.kind == Kind::kCloseWithoutResponse) return false;
  if (a.kind == Kind::kStall) {
    // Ends early when the server stops, so a stalled client does not delay Stop by ten minutes.
    s.Sleep(milliseconds(10 * 60 * 1000));
    return false;
  }
  if (a.kind == Kind::kRaw) {
    s.Write(a.raw);
    return false;
  }
  if (!s.Sleep(a.delay_before_headers)) return false;
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
  for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
  // HTTP allows no body for these statuses, so neither a length nor the body is sent in the plain
  // case.
  bool bodyless = a.status == 204 || a.status == 304 || a.status < 200;
  if (a.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (a.content_length && !bodyless) {
    head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  }
  if (a.close_after) head += "Connection: close\r\n";
  head += "\r\n";
  if (a.kind == Kind::kResetMidBody) {
    // Sends half the body, 5 of 10 bytes for example, while a Content-Length in the head names the
    // full size.
    s.Write(head + a.body.substr(0, a.body.size() / 2));
    // Give the client time to read what was sent: a reset discards its unread data.
    s.Sleep(milliseconds(200));
    // Linger with a zero timeout makes the close in Serve send a reset instead of an orderly end.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return false;
  }
  if (a.kind == Kind::kLive) {
    if (!s.Write(head)) return false;
    for (std::string out;; out.clear()) {
      if (!a.live(out)) {
        s.Write("0\r\n\r\n");
        return false;
      }
      if (out.empty()) {
        // The short pause keeps an idle feed from spinning and notices a server stop.
        if (!s.Sleep(milliseconds(5))) return false;
        continue;
      }
      char size[32];
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", out.size());
      if (!s.Write(size + out + "\r\n")) return false;
    }
  }
  if (a.chunked) {
    if (!s.Write(head)) return false;
    for (size_t i = 0; i < a.chunks.size(); ++i) {
      if (i > 0 && !s.Sleep(a.chunk_delay)) return false;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", a.chunks[i].size());
      if (a.chunks[i].empty()) continue;  // an empty frame would end the body
      if (!s.Write(size + a.chunks[i] + "\r\n")) return false;
    }
    return s.Write("0\r\n\r\n") && !a.close_after;
  }
  if (bodyless) return s.Write(head) && !a.close_after;
  if (a.delay_mid_body.count() > 0) {
    // An odd size puts the extra byte in the second half: 5 bytes go out as 2 and 3.
    size_t half = a.body.size() / 2;
    if (!s.Write(head + a.body.substr(0, half))) return false;
    if (!s.Sleep(a.delay_mid_body)) return false;
    return s.Write(a.body.substr(half)) && !a.close_after;
  }
  return s.Write(head + a.body) && !a.close_after;
}

}  // namespace

void TestController::Serve(int fd, uint64_t id) {
  // Small writes leave at once instead of being merged, so that the pauses between pieces reach
  // the client.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  if (ssl == nullptr) {
    ::close(fd);
    return;
  }
  // The TLS object does not take over the descriptor, which is why it is closed separately at the
  // end.
  SSL_set_fd(ssl, fd);
  Stream s(ssl, fd, stop_fd_, options_.io_deadline);
  if (s.Handshake()) {
    ++tls_handshakes_;
    RecordedRequest base_record;
    base_record.connection_id = id;
    base_record.tls_version = SSL_get_version(ssl);
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn != nullptr) base_record.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    // A borrowed pointer that must not be freed here.
    X509* peer = SSL_get0_peer_certificate(ssl);
    // The verify result is also X509_V_OK when no certificate was sent, so the pointer has to be
    // checked too.
    if (peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK) {
      base_record.client_fingerprint = Fingerprint(peer);
      base_record.client_cert_pem = CertPem(peer);
    }
    // Kept across requests, since a read may bring in the start of the next one.
    std::string in;
    char buf[16384];
    bool open = true;
    while (open) {
      size_t end;
      // Stops at a complete head or once the buffer passes the limit; in the second case end stays
      // npos and the request is answered with 400.
      while ((end = in.find("\r\n\r\n")) == std::string::npos && in.size() <= kMaxRequestHead) {
        size_t n = s.Read(buf, sizeof buf);
        // A client that leaves or goes quiet between requests ends the connection without a
        // record.
        if (n == 0) {
          open = false;
          break;
        }
        in.append(buf, n);
      }
      if (!open) break;
      RecordedRequest rec = base_record;
      // Taken when the head is complete, before the rest of the body is read.
      rec.received = Clock::now();
      auto head = end == std::string::npos ? base::Result<RequestHead>(base::New("head too large"))
                                           : ParseRequestHead(std::string_view(in).substr(0, end + 4));
      if (!head.ok()) {
        rec.malformed = true;
        Record(std::move(rec));
        s.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      in.erase(0, end + 4);
      while (in.size() < head->content_length) {
        // Capped at what is missing: with a length of 100 and 30 bytes buffered, at most 70 are
        // read.
        size_t n = s.Read(buf, std::min(sizeof buf, head->content_length - in.size()));
        if (n == 0) {
          open = false;
          break;
        }
        in.append(buf, n);
      }
      if (!open) break;
      rec.method = head->method;
      rec.path = head->path;
      rec.query = head->query;
      rec.headers = head->headers;
      rec.body = in.substr(0, head->content_length);
      in.erase(0, head->content_length);
      Action action = Choose(rec);
      // Recorded before the answer is written, so a test that has its response finds the request
      // in the log. A handler run by Choose does not see its own request there yet.
      Record(std::move(rec));
      open = Render(s, fd, action) && head->keep_alive;
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace tavmin::testing
