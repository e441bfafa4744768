/*
 * Carries the agent's requests to the controller over HTTPS with libcurl and turns what comes back
 * into decoded messages or fixed errors. NewHTTP parses a capsule's origin and PEM fields into TLS
 * settings owned by a Pool, and the request methods encode and check their input before anything
 * is posted. Pool::Perform collects a whole answer for HTTP::exchange to judge, while Pool::Stream
 * lets Events pull a long answer piece by piece. A Pool runs one exchange at a time under its
 * mutex, so a stream occupies its pool until it ends. transportCache keeps one Pool between calls
 * and replaces it when the credential fields change.
 */
#include "core/sync/transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "core/engine/capsule.h"
#include "core/sync/events.h"
#include "core/sync/origin.h"
#include "core/sync/pem.h"
#include "wire/problem.h"
#include "wire/sync_response.h"

namespace tavmin::core {

// HTTP::exchange folds the different connection causes into one of these values; the cause itself
// goes to the debug log when there is one.
const base::Error ErrInvalidAgentOrigin = base::New("invalid agent origin");
const base::Error ErrInvalidAgentTrust = base::New("invalid agent trust");
const base::Error ErrCredentialUnavailable = base::New("credential unavailable");
const base::Error ErrInvalidAgentRequest = base::New("invalid agent request");
const base::Error ErrAgentConnectionUnavailable = base::New("agent connection unavailable");
const base::Error ErrAgentRedirectForbidden = base::New("agent redirect forbidden");
const base::Error ErrCompressedAgentResponse = base::New("compressed agent response forbidden");
const base::Error ErrInvalidAgentResponseSize = base::New("invalid agent response size");
const base::Error ErrInvalidAgentResponseMedia = base::New("invalid agent response media");
const base::Error ErrPairingCancellationMismatch = base::New("pairing cancellation mismatch");

// The failure is held by pointer inside the error, so callers get status, code and Retry-After
// back through base::As<HTTPFailure>.
base::Error NewHTTPFailure(int status, std::string code, std::string retry_after) {
  return base::Error(std::make_shared<HTTPFailure>(status, std::move(code), std::move(retry_after)));
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

// Limits a whole request and answer in Perform. Stream does not set it and is bounded by its
// context instead.
constexpr long kRequestTimeoutMs = 30'000;
// A connection idle for longer than this is not picked for reuse; a new one is opened.
constexpr long kIdleConnectionSeconds = 75;
constexpr long kPingIntervalMs = 15'000;
// libcurl sends no PING on its own, so this sets how often Perform calls the upkeep function,
// while kPingIntervalMs is the interval libcurl applies inside that call.
constexpr auto kUpkeepEvery = seconds(15);

// X509_free drops one reference, so a certificate that an SSL context still holds outlives its
// X509Ptr.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// libcurl needs its global setup before other use. The once flag also makes a second thread
// building a Pool wait until the first has finished it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// d2i_X509 moves p past what it parsed, so p must end exactly at the end of the block: a 900-byte
// block whose certificate takes 898 bytes gives null.
X509Ptr CertFromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

// The origin without its trailing slash, or ErrInvalidAgentOrigin. The scheme compares without
// regard to case, as a URL parser reads it.
base::Result<std::string> CheckOrigin(std::string_view origin) {
  const std::optional<Origin> read = ReadOrigin(origin);
  if (!read || read->scheme != "https") return ErrInvalidAgentOrigin;
  std::string out(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

namespace detail {

// The results of the calls are not looked at: an option the kernel refuses keeps its default and
// the connection goes ahead.
void ApplySocketOptions(int fd) {
  // libcurl cannot close an HTTP/2 connection whose PING goes unanswered, so the kernel does the
  // equivalent: a probe after 15 s of silence and the connection dropped 10 s later (or when
  // sent data stays unacknowledged for 25 s).
  int on = 1;
  int idle = 15;
  int interval = 10;
  int count = 1;
  // Equal to the 15 s of silence plus one 10 s interval, so a silent connection and one with
  // unacknowledged data are given up after the same time. Change the three together.
  unsigned user_timeout_ms = 25'000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// The fixed TLS settings of one client: the server roots (none: the system's) and the client
// credential, if any.
struct TlsSettings {
  std::vector<X509Ptr> roots;
  // Null means that no client credential is offered. When it is set, key is set too and matches
  // it; NewHTTP checks this and OnSslContext relies on it.
  X509Ptr leaf;
  // The certificates that followed the leaf in the PEM, in the same order.
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

// What one exchange brought back before any of it is judged.
struct Outcome {
  base::Error failure;  // no response (the cause); empty when headers arrived
  bool headers_done = false;
  bool body_failed = false;  // the body could not be read to its end
  // Set by OnBody, which also stops the transfer, so body_failed is normally set with it.
  bool too_large = false;
  long status = 0;
  // Fields in order of arrival, beginning again with each new response head.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, as a reader of the response sees it.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            // tolower is undefined for negative values, which a plain char above 127 can be, hence
            // the casts.
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    // An absent header and one with an empty value look the same to callers, so an empty
    // Content-Encoding counts as no encoding.
    return {};
  }
};

// A libcurl multi handle with its fixed settings. One exchange runs at a time; borrowers share
// the pool through shared_ptr, and the last one frees it.
class Pool {
 public:
  // A failed curl_multi_init is not reported here; Perform and Stream test for the null handle
  // before they use it. The dedicated flag matters to Perform only, since Stream opens a fresh
  // connection each time.
  Pool(std::shared_ptr<const TlsSettings> tls, bool dedicated)
      : tls_(std::move(tls)), dedicated_(dedicated) {
    GlobalInit();
    multi_ = curl_multi_init();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  const std::shared_ptr<const TlsSettings>& tls() const { return tls_; }

  // Closes the idle connections now, or after the exchange in flight.
  void CloseIdle() {
    // The mutex is held for a whole exchange, so waiting here could block the caller for as long
    // as a request takes.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      // Perform looks at this flag once its own handle is out of the multi handle.
      close_idle_.store(true);
      return;
    }
    ResetLocked();
  }

  Outcome Perform(const base::Context& ctx, const std::string& url, std::string_view body);
  // A GET whose body is read as it arrives: head checks the status and headers once they are in
  // (returning an error ends the exchange), then read pulls the body through the source it is given.
  base::Error Stream(const base::Context& ctx, const std::string& url,
                     const std::function<base::Error(const Outcome& head)>& head,
                     const std::function<base::Error(const std::function<base::Result<size_t>(char*, size_t)>&)>& read);

 private:
  // The caller must hold mu_ and have no transfer attached. Cleaning up the multi handle closes
  // the connections it keeps, and a new one takes its place for the next exchange.
  void ResetLocked() {
    close_idle_.store(false);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = curl_multi_init();
  }

  std::shared_ptr<const TlsSettings> tls_;
  bool dedicated_;
  // Timed, so that a waiting caller can look at its context every 20 ms instead of blocking until
  // the lock is free.
  std::timed_mutex mu_;
  CURLM* multi_ = nullptr;
  // Atomic because CloseIdle sets it exactly when it could not get the mutex.
  std::atomic<bool> close_idle_{false};
};

namespace {

struct Exchange {
  Outcome out;
  // True from a status line to the blank line that ends its head, so a blank line elsewhere does
  // not mark a head as complete.
  bool in_head = false;
};

// libcurl calls this once for each header line and treats a return other than the number of bytes
// given as an error, so ignored lines also report their full size.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim one may have come before).
    ex->out.headers.clear();
    // After an interim answer such as 103, the flag goes back to false until the blank line of the
    // next head.
    ex->out.headers_done = false;
    ex->in_head = true;
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (ex->in_head) ex->out.headers_done = true;
    ex->in_head = false;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Fields beyond the first 1000 are dropped without failing the transfer, which bounds the memory
  // a long head can take.
  if (ex->out.headers.size() < 1000) ex->out.headers.emplace_back(std::string(name), std::string(value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // A body of exactly the limit is accepted: with 10 bytes of room left, a chunk of 10 is appended
  // and a chunk of 11 ends the transfer.
  if (ex->out.body.size() + len > kMaxAgentResponse) {
    ex->out.too_large = true;
    return 0;  // ends the transfer
  }
  ex->out.body.append(data, len);
  return len;
}

int OnSocket(void*, curl_socket_t fd, curlsocktype purpose) {
  // Applies to sockets used for connections; sockets opened for another purpose keep their
  // settings.
  if (purpose == CURLSOCKTYPE_IPCXN) ApplySocketOptions(fd);
  return CURL_SOCKOPT_OK;
}

// Runs for each new TLS context before its handshake. The settings are read through a bare
// pointer, so they must outlive the transfer; the Pool's shared pointer sees to that.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsSettings*>(user);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (!tls->roots.empty()) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (const auto& root : tls->roots) X509_STORE_add_cert(store, root.get());
    // The context takes ownership of the store and frees the one it had, so the store must not be
    // freed here. The store holds its own references to the roots.
    SSL_CTX_set_cert_store(ctx, store);
  }
  if (tls->leaf) {
    // The certificate goes in before the key, because OpenSSL compares a key with the certificate
    // already present. Both calls take their own references, leaving the settings usable for the
    // next connection.
    if (SSL_CTX_use_certificate(ctx, tls->leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, tls->key.get()) != 1 || SSL_CTX_clear_chain_certs(ctx) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
    for (const auto& c : tls->chain) {
      // The add1 form takes a reference of its own; the add0 form would hand over a certificate
      // that X509Ptr still frees.
      if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
  }
  return CURLE_OK;
}

// The connection and TLS options every request to the controller shares: HTTP/2 over TLS 1.3 only,
// the peer verified against the record's roots (no bundle or folder of the system is read when it
// has any), the client credential set on each new TLS context, our socket options.
bool setConnection(CURL* e, const TlsSettings* tls) {
  bool ok = true;
  // One refused option makes ok false for good, though the remaining ones are still applied; the
  // caller tests the result once before starting the transfer.
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocket));
  set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3)));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslContext));
  set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TlsSettings*>(tls)));
  // With these cleared and libcurl's CA store cache turned off, verification rests on the store
  // that OnSslContext installs.
  if (!tls->roots.empty()) {
    set(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L));
  }
  return ok;
}

struct EasyFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

}  // namespace

// Reports through the Outcome in every case. If failure is set, no complete head arrived;
// otherwise status and headers are usable and body_failed or too_large tell whether the body is.
// The body view must stay valid until the return, because libcurl reads it in place.
Outcome Pool::Perform(const base::Context& ctx, const std::string& url, std::string_view body) {
  Exchange ex;
  // Wait for the exchange in flight, but no longer than the caller does.
  std::unique_lock lock(mu_, std::defer_lock);
  while (!lock.try_lock_for(milliseconds(20))) {
    if (ctx.Done()) {
      ex.out.failure = ctx.Err();
      // A return would copy a member of a local object, so the move is spelled out.
      return std::move(ex.out);
    }
  }
  // The lock may have been free at the first try, in which case the loop never looked at the
  // context.
  if (ctx.Done()) {
    ex.out.failure = ctx.Err();
    return std::move(ex.out);
  }
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append takes the list and returns its head, so ownership is given up for the call
  // and taken back from the result.
  auto add = [&](const char* h) { headers.reset(curl_slist_append(headers.release(), h)); };
  // The order is part of the protocol.
  add("Content-Type: application/json");
  add(("Tavmin-Contract: " + std::to_string(kContractRevision)).c_str());
  add("Accept: application/json");
  add("Cache-Control: no-store");
  // A name without a value removes the header libcurl might add by itself, so a larger body is
  // sent without waiting for a 100 response.
  add("Expect:");
  if (!easy || !headers || multi_ == nullptr) {
    ex.out.failure = base::New("libcurl handle unavailable");
    return std::move(ex.out);
  }
  CURL* e = easy.get();
  bool ok = setConnection(e, tls_.get());
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_POST, 1L));
  set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()));
  set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs));
  set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds));
  set(curl_easy_setopt(e, CURLOPT_UPKEEP_INTERVAL_MS, kPingIntervalMs));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex));
  // A dedicated pool neither takes an existing connection nor leaves one behind.
  if (dedicated_) {
    set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
  }
  if (!ok) {
    ex.out.failure = base::New("libcurl refused an option");
    return std::move(ex.out);
  }
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    ex.out.failure = base::New("libcurl refused the transfer");
    return std::move(ex.out);
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  auto last_upkeep = SteadyClock::now();
  // Bounded by the 30 s transfer limit; each round waits at most one second.
  for (int rounds = 0; rounds < 100000 && !done; ++rounds) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // Checked after the finished messages, so a transfer that completes in the same round as the
    // cancellation still counts as done.
    if (ctx.Done()) {
      ex.out.failure = ctx.Err();
      break;
    }
    // The context's descriptor is polled with libcurl's sockets, so a cancellation ends the wait
    // at once and not after the full second.
    curl_waitfd cancel{ctx.WaitFd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi_, &cancel, 1, 1000, nullptr);
    if (SteadyClock::now() - last_upkeep >= kUpkeepEvery) {
      curl_easy_upkeep(e);  // HTTP/2 PINGs on the pool's connections
      last_upkeep = SteadyClock::now();
    }
  }
  // Reached with failure empty when libcurl's multi call failed or the rounds ran out; a
  // cancellation has already stored its own cause.
  if (!done && !ex.out.failure) ex.out.failure = base::New("transfer did not finish");
  // The status lives in the easy handle and must be read before the handle is freed.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &ex.out.status);
  // The order matters: detach the handle, free it, and only then let ResetLocked destroy the multi
  // handle.
  curl_multi_remove_handle(multi_, e);
  easy.reset();
  if (close_idle_.load()) ResetLocked();
  // Once the head is in, the controller has answered, so a cancellation or a broken loop becomes
  // body_failed and the cause is dropped. Without a head the cause is returned.
  if (!done || ex.out.failure) {
    if (!ex.out.headers_done) return std::move(ex.out);
    ex.out.body_failed = true;
    ex.out.failure = {};
    return std::move(ex.out);
  }
  // The same split for transfers libcurl ended itself: a time limit hit during the body, or OnBody
  // refusing a chunk, sets body_failed, while a failed handshake sets failure.
  if (result != CURLE_OK) {
    if (ex.out.headers_done) {
      ex.out.body_failed = true;
    } else {
      ex.out.failure = base::New(std::string("libcurl: ") + curl_easy_strerror(result));
    }
  }
  return std::move(ex.out);
}

namespace {

// The body of a streamed answer as it arrives. libcurl pushes; the reader pulls: bytes wait in
// pending, and the transfer is paused while pending holds its bound, so a fast sender cannot make
// it grow without limit.
constexpr size_t kStreamPending = 65'536;
// The longest wait of a stream for its connection between two looks at the transfer. The
// context's descriptor ends the wait when the context ends (the stream's idle limit included) and
// libcurl shortens it for timers of its own, so a quiet stream needs no periodic wake-up.
constexpr int kStreamWaitMs = 3'600'000;

struct StreamExchange {
  Exchange ex;
  std::string pending;
  // Set by OnStreamBody when it refuses a chunk and cleared by pump just before it resumes the
  // transfer.
  bool paused = false;
};

size_t OnStreamBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamExchange*>(user);
  const size_t len = size * n;
  // The bound is tested before appending, so pending may pass it by one chunk: with 65,535 bytes
  // held, a chunk of 16,384 is still taken, giving 81,919.
  if (st->pending.size() >= kStreamPending) {
    st->paused = true;
    // Pausing means that nothing was consumed, and libcurl delivers the same bytes again later.
    // Appending them first would put them in the stream twice.
    return CURL_WRITEFUNC_PAUSE;
  }
  st->pending.append(data, len);
  return len;
}

}  // namespace

// Holds the pool's mutex until read returns, and runs both callbacks on the calling thread. There
// is no time limit of its own, so the context has to end a silent stream.
base::Error Pool::Stream(const base::Context& ctx, const std::string& url,
                         const std::function<base::Error(const Outcome& head)>& head,
                         const std::function<base::Error(const std::function<base::Result<size_t>(char*, size_t)>&)>& read) {
  std::unique_lock lock(mu_, std::defer_lock);
  while (!lock.try_lock_for(milliseconds(20))) {
    if (ctx.Done()) return ctx.Err();
  }
  if (ctx.Done()) return ctx.Err();
  StreamExchange st;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add = [&](const char* h) { headers.reset(curl_slist_append(headers.release(), h)); };
  add("Accept: text/event-stream");
  add(("Tavmin-Contract: " + std::to_string(kContractRevision)).c_str());
  add("Cache-Control: no-store");
  if (!easy || !headers || multi_ == nullptr) return base::New("libcurl handle unavailable");
  CURL* e = easy.get();
  bool ok = setConnection(e, tls_.get());
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &st.ex));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnStreamBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &st));
  set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
  if (!ok) return base::New("libcurl refused an option");
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) return base::New("libcurl refused the transfer");
  // Declared after the easy handle, so on each return below it detaches the transfer before the
  // handle is freed.
  struct Remove {
    CURLM* multi;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(multi, e); }
  } remove{multi_, e};

  bool done = false;
  CURLcode result = CURLE_OK;
  // Runs the transfer until want() holds, it finished, or ctx ended.
  auto pump = [&](const std::function<bool()>& want) -> base::Error {
    for (;;) {
      if (st.paused && st.pending.size() < kStreamPending) {
        // Must be cleared before the resume call, because that call may deliver data at once and
        // OnStreamBody may then pause again.
        st.paused = false;
        curl_easy_pause(e, CURLPAUSE_CONT);
      }
      // Tested before the transfer is driven, since resuming may already have brought in the bytes
      // that are wanted.
      if (want()) return {};
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return base::New("libcurl transfer failed");
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          done = true;
        }
      }
      // The end of the transfer also returns without an error, so callers must check for
      // themselves whether what they wanted has arrived.
      if (want() || done) return {};
      if (ctx.Done()) return ctx.Err();
      curl_waitfd cancel{ctx.WaitFd(), CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi_, &cancel, 1, kStreamWaitMs, nullptr);
    }
  };
  if (base::Error err = pump([&] { return st.ex.out.headers_done; })) return err;
  // The transfer ended without a full head. If libcurl calls that a success, the error is given as
  // an empty reply so that its text still says what went wrong.
  if (!st.ex.out.headers_done) {
    return base::New(std::string("libcurl: ") + curl_easy_strerror(result == CURLE_OK ? CURLE_GOT_NOTHING : result));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &st.ex.out.status);
  // A refusal carries a short problem document, so its body is gathered before head is called. An
  // error while gathering is not returned, since body_failed tells head that the text is
  // incomplete.
  if (st.ex.out.status != 200) {
    (void)pump([&] { return st.pending.size() >= kStreamPending; });
    st.ex.out.body = st.pending.substr(0, kStreamPending);
    // Also true for a refusal that reached the 65,536-byte bound before its end, so a cut document
    // is not decoded.
    st.ex.out.body_failed = !done || result != CURLE_OK;
  }
  if (base::Error err = head(st.ex.out)) return err;
  size_t offset = 0;
  // The source gives at least one byte for a nonzero n, or zero at the clean end of the body, or
  // an error.
  return read([&](char* buf, size_t n) -> base::Result<size_t> {
    // More is fetched only when everything held has been handed out. pending is emptied first,
    // because pump resumes a paused transfer only when there is room.
    if (offset == st.pending.size()) {
      st.pending.clear();
      offset = 0;
      if (base::Error err = pump([&] { return !st.pending.empty(); })) return err;
      // Still empty without an error means that the transfer is over. Bytes that came before a
      // failure have been handed out by now, so the reader sees them before the error.
      if (st.pending.empty()) {
        if (result != CURLE_OK) return base::New(std::string("libcurl: ") + curl_easy_strerror(result));
        return size_t{0};
      }
    }
    // With 10 bytes held and n = 4, three calls return 4, 4 and 2, and the fourth waits for new
    // data.
    const size_t take = std::min(n, st.pending.size() - offset);
    std::memcpy(buf, st.pending.data() + offset, take);
    offset += take;
    return take;
  });
}

}  // namespace detail

// Parses the credential once, up front, so bad PEM fails here and not during a handshake. Without
// authenticated, the certificate and key fields are not looked at.
base::Result<HTTP> NewHTTP(const Capsule& capsule, bool authenticated) {
  auto origin = CheckOrigin(capsule.origin);
  if (!origin.ok()) return origin.error();
  auto tls = std::make_shared<detail::TlsSettings>();
  if (!capsule.server_ca_pem.empty()) {
    for (const auto& block : ReadPemBlocks(capsule.server_ca_pem).blocks) {
      if (block.type != "CERTIFICATE") continue;
      // Other blocks and certificates that do not parse are skipped among the roots, whereas the
      // client chain below is refused for one bad block.
      if (X509Ptr cert = CertFromDer(block.bytes)) tls->roots.push_back(std::move(cert));
    }
    // Empty roots mean the system's trust, so a CA text that yields no certificate must be an
    // error; otherwise it would silently widen what is accepted.
    if (tls->roots.empty()) return ErrInvalidAgentTrust;
  }
  if (authenticated) {
    PemBlocks chain = ReadPemBlocks(capsule.certificate_chain_pem);
    for (const auto& block : chain.blocks) {
      if (block.type != "CERTIFICATE") return ErrCredentialUnavailable;
      X509Ptr cert = CertFromDer(block.bytes);
      if (!cert) return ErrCredentialUnavailable;
      // The first certificate is taken as the client's own and later ones as its chain, so the
      // order in the PEM matters.
      if (!tls->leaf) {
        tls->leaf = std::move(cert);
      } else {
        tls->chain.push_back(std::move(cert));
      }
    }
    PemBlocks key = ReadPemBlocks(capsule.key_pem);
    // Also catches an empty chain, which leaves leaf null, and a key text with no block or more
    // than one.
    if (!tls->leaf || chain.residue || key.blocks.size() != 1 || key.residue) {
      return ErrCredentialUnavailable;
    }
    const auto& der = key.blocks[0].bytes;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    tls->key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    // A key that belongs to another certificate is refused here.
    if (!tls->key || X509_check_private_key(tls->leaf.get(), tls->key.get()) != 1) {
      return ErrCredentialUnavailable;
    }
  }
  HTTP http;
  http.Origin = std::move(*origin);
  http.Client = std::make_shared<detail::Pool>(std::move(tls), false);
  return http;
}

// Judges an Outcome in a fixed order: connection, redirect, encoding, size, status, and media type
// for a success. The earlier checks therefore win: a 500 whose body broke off is reported as a
// size error and not as an HTTPFailure.
base::Result<std::string> HTTP::exchange(const base::Context& ctx, std::string_view path,
                                         std::string_view body) {
  if (!Client) return ErrInvalidAgentRequest;
  detail::Outcome out = Client->Perform(ctx, Origin + std::string(path), body);
  auto unavailable = [&](const base::Error& cause) -> base::Error {
    if (log) {
      log->Debug("controller connection unavailable", "controller.connection_unavailable",
                 {logfmt::Err(cause), {"path", std::string(path)}});
    }
    return ErrAgentConnectionUnavailable;
  };
  if (out.failure) return unavailable(out.failure);
  const long s = out.status;
  // A redirect status without a Location is not caught here; a bare 302 ends as an HTTPFailure
  // with status 302.
  if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !out.Header("Location").empty()) {
    return unavailable(ErrAgentRedirectForbidden);
  }
  if (!out.Header("Content-Encoding").empty()) return ErrCompressedAgentResponse;
  if (out.too_large || out.body_failed) return ErrInvalidAgentResponseSize;
  if (s >= 200 && s <= 299) {
    // Matching the start lets parameters through, as in "application/json; charset=utf-8".
    if (!out.Header("Content-Type").starts_with("application/json")) return ErrInvalidAgentResponseMedia;
    return std::move(out.body);
  }
  wire::AgentProblem problem;
  std::string code;
  // Decode returns an error when it fails, so code stays empty for a body that is no valid
  // problem, while the status and Retry-After are still passed on.
  if (!wire::Decode("AgentProblem", out.body, problem)) code = problem.code;
  return NewHTTPFailure(static_cast<int>(s), std::move(code), out.Header("Retry-After"));
}

namespace {

// Checks an identifier as a contract ID before it becomes part of a path.
base::Error CheckID(std::string_view id) {
  // The contract's encoder serves as the validator; its output is dropped.
  auto encoded = wire::Encode("ID", strictjson::Value::String(std::string(id)));
  return encoded.ok() ? base::Error() : encoded.error();
}

}  // namespace

base::Result<wire::PairingResponse> HTTP::Start(const base::Context& ctx,
                                                const wire::PairingRequest& request) {
  // Encoding checks the request against the contract, so an invalid one returns before anything is
  // sent. The methods below do the same.
  auto body = wire::Encode("PairingRequest", request);
  if (!body.ok()) return body.error();
  wire::PairingResponse out;
  if (auto err = post(ctx, "/agent/pairings", *body, "PairingResponse", out)) return err;
  return out;
}

base::Result<wire::PollResponse> HTTP::Poll(const base::Context& ctx, std::string_view id,
                                            const wire::PollRequest& request) {
  auto body = wire::Encode("PollRequest", request);
  if (!body.ok()) return body.error();
  if (auto err = CheckID(id)) return err;
  wire::PollResponse out;
  std::string path = "/agent/pairings/" + std::string(id) + "/poll";
  if (auto err = post(ctx, path, *body, "PollResponse", out)) return err;
  return out;
}

base::Result<wire::RedeemResponse> HTTP::Redeem(const base::Context& ctx, std::string_view id,
                                                const wire::RedeemRequest& request) {
  auto body = wire::Encode("RedeemRequest", request);
  if (!body.ok()) return body.error();
  if (auto err = CheckID(id)) return err;
  wire::RedeemResponse out;
  std::string path = "/agent/pairings/" + std::string(id) + "/redeem";
  if (auto err = post(ctx, path, *body, "RedeemResponse", out)) return err;
  return out;
}

base::Error HTTP::Cancel(const base::Context& ctx, std::string_view id,
                         const wire::PollRequest& request) {
  auto body = wire::Encode("PollRequest", request);
  if (!body.ok()) return body.error();
  if (auto err = CheckID(id)) return err;
  wire::PollResponse out;
  std::string path = "/agent/pairings/" + std::string(id) + "/cancel";
  if (auto err = post(ctx, path, *body, "PollResponse", out)) return err;
  // A success status is not enough: the answer must name this pairing and say that it is
  // cancelled.
  if (out.pairing_id != id || out.status != "cancelled") return ErrPairingCancellationMismatch;
  return {};
}

base::Result<wire::RotateResponse> HTTP::Rotate(const base::Context& ctx,
                                                const wire::RotateRequest& request) {
  auto body = wire::Encode("RotateRequest", request);
  if (!body.ok()) return body.error();
  wire::RotateResponse out;
  if (auto err = post(ctx, "/agent/credentials/rotate", *body, "RotateResponse", out)) return err;
  return out;
}

// Takes the body already encoded, so a caller can send a stored envelope again unchanged. The
// answer is decoded and encoded anew, so the result is the contract's form of it and not the
// received bytes.
base::Result<std::string> HTTP::Sync(const base::Context& ctx, std::string_view body) {
  wire::SyncResponse out;
  if (auto err = post(ctx, "/agent/sync", body, "SyncResponse", out)) return err;
  return wire::Encode("SyncResponse", out);
}

void HTTP::Close() {
  // A shared client's pool belongs to transportCache and may serve others, so closing such a
  // client does nothing.
  if (!shared && Client) Client->CloseIdle();
}

base::Error HTTP::Events(const base::Context& ctx, std::string_view epoch,
                         const std::function<void(const wire::AgentEvent&)>& hint) {
  if (base::Error err = CheckID(epoch)) return err;
  if (!Client) return ErrEventConnectionUnavailable();
  auto [stream_ctx, cancel_stream] = base::WithCancel(ctx);
  // The timer's callback may still be running when this returns, so it holds a weak share: the
  // cancel ends with this call, never later on the timer's thread.
  auto cancel = std::make_shared<base::CancelFunc>(std::move(cancel_stream));
  const std::weak_ptr<base::CancelFunc> weak_cancel = cancel;
  // The idle limit: every line sets it again; when it fires the body read fails.
  std::mutex idle_mu;
  std::unique_ptr<base::Timer> idle;
  // Stops the running timer before starting another, so an old one does not cancel a stream that
  // is still active.
  auto rearm = [&] {
    std::lock_guard lock(idle_mu);
    if (idle) idle->Stop();
    idle = base::SystemClock().AfterFunc(eventIdle, [weak_cancel] {
      if (std::shared_ptr<base::CancelFunc> live = weak_cancel.lock()) (*live)();
    });
  };
  // Declared after the mutex and the timer, so it runs before they are destroyed and stops the
  // timer on every way out.
  struct StopIdle {
    std::mutex& mu;
    std::unique_ptr<base::Timer>& timer;
    ~StopIdle() {
      std::lock_guard lock(mu);
      if (timer) timer->Stop();
    }
  } stop_idle{idle_mu, idle};
  // Armed before the stream starts, so connecting and waiting for the head fall under the idle
  // limit too.
  rearm();
  base::Error refused;
  // Separates a connection that never produced a response from an error raised after one, which is
  // returned as it is.
  bool answered = false;
  const std::string url = Origin + "/agent/events?protocol_version=1.0&controller_epoch=" + std::string(epoch);
  base::Error err = Client->Stream(
      stream_ctx, url,
      [&](const detail::Outcome& head) -> base::Error {
        answered = true;
        if (head.status != 200) {
          wire::AgentProblem problem;
          std::string code;
          if (!head.body_failed && !wire::Decode("AgentProblem", head.body, problem)) code = problem.code;
          return NewHTTPFailure(static_cast<int>(head.status), std::move(code), head.Header("Retry-After"));
        }
        if (!eventStreamMedia(head.Header("Content-Type")) || !head.Header("Content-Encoding").empty()) {
          return ErrInvalidEventTransport();
        }
        // Called after the status and media checks and before the first event is read.
        if (EventsReady) EventsReady();
        return {};
      },
      [&](const ByteSource& body) {
        return ReadEvents(body, epoch,
                          [&] {
                            rearm();
                            if (eventsActivity) eventsActivity(epoch);
                          },
                          hint);
      });
  if (!answered && err && !base::As<HTTPFailure>(err)) {
    if (log) log->Debug("event connection unavailable", "controller.connection_unavailable", {logfmt::Err(err)});
    // If the caller's own context has ended, its error is returned. When the idle limit fired,
    // only stream_ctx ended, and that counts as an unavailable connection.
    return ctx.Done() ? ctx.Err() : ErrEventConnectionUnavailable();
  }
  return err;
}

// Gives a client whose exchanges do not wait for the shared pool's mutex. A client that is not
// shared is returned as a copy using the same pool.
HTTP HTTP::dedicated() const {
  if (!shared || !Client) return *this;
  HTTP out = *this;
  out.Client = std::make_shared<detail::Pool>(Client->tls(), true);
  // The new pool belongs to this client, so its Close must act on it.
  out.shared = false;
  return out;
}

std::array<uint8_t, 32> credentialKey(const Capsule& capsule) {
  std::string framed;
  for (const std::string* field :
       {&capsule.origin, &capsule.server_ca_pem, &capsule.certificate_chain_pem, &capsule.key_pem}) {
    uint64_t n = field->size();
    // Each field is preceded by its size as eight bytes, highest first; 258 ends in 1, 2. Without
    // the sizes, "ab" followed by "c" and "a" followed by "bc" would give the same digest.
    for (int shift = 56; shift >= 0; shift -= 8) framed += static_cast<char>((n >> shift) & 0xff);
    framed += *field;
  }
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(framed.data(), framed.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

base::Result<HTTP> transportCache::get(const Capsule& capsule) {
  auto key = credentialKey(capsule);
  std::lock_guard lock(mu_);
  if (!client_ || key != key_) {
    // Built before the old pool is touched, so a capsule with a bad credential returns an error
    // and leaves the cached client and its key in place.
    auto built = NewHTTP(capsule, true);
    if (!built.ok()) return built.error();
    // Clients handed out earlier still share the old pool, so an exchange in flight can finish;
    // the last holder frees it.
    if (client_) client_->CloseIdle();
    client_ = built->Client;
    origin_ = built->Origin;
    key_ = key;
  }
  // A new object each time, so settings made on a client obtained earlier do not carry over.
  HTTP out;
  out.Origin = origin_;
  out.Client = client_;
  out.shared = true;
  return out;
}

void transportCache::close() {
  std::shared_ptr<detail::Pool> dropped;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock and closed after it is released. With client_ null, the next get
    // builds a new pool whatever the key is.
    dropped = std::move(client_);
    key_ = {};
  }
  if (dropped) dropped->CloseIdle();
}

}  // namespace tavmin::core
