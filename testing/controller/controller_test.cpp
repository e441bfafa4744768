/*
 * Runs a TestController on loopback and compares the bytes it answers and the requests it records
 * with exact expectations. A Client connects in its constructor; a test then calls Handshake, Send
 * and one of the two readers, in that order. ReadAll suits answers after which the connection
 * closes, ReadResponse a connection that is kept for another request. The fixture tests get a
 * fresh authority and server each, so recorded requests and counters start from nothing; the plain
 * tests build their own to choose options or the moment of Stop.
 */
#include "testing/controller/controller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace tavmin::testing {
namespace {

// Read once when the program starts, so the certificate windows in these tests share one base.
// They begin a day before it, which makes the chains valid by the time a handshake happens.
const base::Time kNow = base::Time::Unix(std::time(nullptr));
const auto kDay = std::chrono::hours(24);

// A plain blocking OpenSSL client with a read timeout, so a test never hangs on the server.
class Client {
 public:
  // A max_version of 0 leaves OpenSSL's own upper limit. The credential is borrowed and read only
  // in the constructor, so it has to live until that returns.
  struct Options {
    int max_version = 0;             // e.g. TLS1_2_VERSION
    const TestCredential* credential = nullptr;
  };

  // Everything is set on the context before SSL_new, which copies the settings: a later change to
  // ctx_ would not reach this connection. A failed connect is not reported here but makes
  // Handshake return false.
  Client(const TestPki& pki, uint16_t port, Options options) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    // The server authority is the only trust anchor, as no system roots are loaded. The store
    // takes its own reference, so root may release its own at the end of the scope.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    auto root = ParseCertPem(pki.server_ca_pem());
    X509_STORE_add_cert(store, root.get());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // ALPN wire form: a length byte before each name, 1 + 2 + 1 + 8 = 12 bytes here. Offering h2
    // first shows that the server picks http/1.1 itself and does not echo the first offer.
    static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    if (options.credential != nullptr) {
      // A memory BIO reads the string in place without copying it, so chain_pem must stay
      // unchanged until BIO_free.
      BIO* bio = BIO_new_mem_buf(options.credential->chain_pem.data(),
                                 static_cast<int>(options.credential->chain_pem.size()));
      X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      // The first certificate in the PEM must be the leaf. The context takes its own reference, so
      // the one from the read is freed here.
      SSL_CTX_use_certificate(ctx_, leaf);
      X509_free(leaf);
      while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // Ownership passes to the context on success, so unlike the leaf these must not be freed
        // here.
        SSL_CTX_add_extra_chain_cert(ctx_, extra);
      }
      // The loop ends with a failed read at the end of the PEM, which leaves an entry in the
      // thread's error queue. It is dropped so that it cannot colour the result of a later SSL
      // call.
      ERR_clear_error();
      BIO_free(bio);
      bio = BIO_new_mem_buf(options.credential->key_pem.data(),
                            static_cast<int>(options.credential->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      SSL_CTX_use_PrivateKey(ctx_, key);
      EVP_PKEY_free(key);
      BIO_free(bio);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Five seconds for each socket read, those of the handshake included. When it runs out the SSL
    // call fails, and the readers return what they have.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
  }
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
  // closed here. There is no SSL_shutdown, so the server sees the connection end without a
  // close_notify.
  ~Client() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  // Refusals are expected in some tests, so the error queue is emptied and the next Client on this
  // thread starts with none of their entries.
  bool Handshake() {
    bool ok = connected_ && SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  std::string Version() const { return SSL_get_version(ssl_); }
  bool Send(std::string_view bytes) {
    size_t put = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1 && put == bytes.size();
  }
  // Everything until the server closes (or the read fails).
  std::string ReadAll() {
    // A close, a reset and the read timeout all end the loop in the same way; callers learn only
    // which bytes arrived.
    std::string out;
    char buf[16384];
    size_t n = 0;
    while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) out.append(buf, n);
    ERR_clear_error();
    return out;
  }
  // One response with a Content-Length body.
  std::string ReadResponse() {
    std::string out;
    char buf[16384];
    size_t n = 0;
    // Checks before every read, since one read may bring the head alone or head and body together.
    // For the "{}" JSON answer the blank line is found at 66 and the length is 2, so it returns at
    // 66 + 4 + 2 = 72 bytes. Without a Content-Length the body counts as empty. Reads are not cut
    // at the end of the response, so only one may be outstanding.
    for (;;) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = out.find("Content-Length: ");
        size_t len = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
        if (out.size() >= end + 4 + len) return out;
      }
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
        ERR_clear_error();
        return out;
      }
      out.append(buf, n);
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  // Kept from the constructor, which cannot return a result, for Handshake to report.
  bool connected_ = false;
};

// Asks for the connection to be closed by default, so that ReadAll ends with the answer and not
// with the timeout. Pass false to send another request on the same connection. Content-Length is
// written even for an empty body.
std::string Post(std::string_view path, std::string_view body, bool close = true) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" +
         std::string(body);
}

// The order of the members matters: controller_ keeps a reference to pki_, so pki_ is built first
// and destroyed last.
class ControllerTest : public ::testing::Test {
 protected:
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the server started.
  void SetUp() override { ASSERT_FALSE(controller_.Start()); }
  TestPki pki_;
  TestController controller_{pki_};
};

TEST_F(ControllerTest, AcceptsTls13AndRefusesTls12) {
  Client modern(pki_, controller_.port(), {});
  ASSERT_TRUE(modern.Handshake());
  EXPECT_EQ(modern.Version(), "TLSv1.3");
  Client old(pki_, controller_.port(), {.max_version = TLS1_2_VERSION});
  EXPECT_FALSE(old.Handshake());
}

// The same capped client that the fixture's server refuses gets through here.
TEST(Controller, Tls12OnlyModeSpeaksTls12) {
  TestPki pki;
  TestController controller(pki, {.tls12_only = true});
  ASSERT_FALSE(controller.Start());
  Client old(pki, controller.port(), {.max_version = TLS1_2_VERSION});
  EXPECT_TRUE(old.Handshake());
  EXPECT_EQ(old.Version(), "TLSv1.2");
}

TEST_F(ControllerTest, ClientCertificateIsOptionalButAPresentedOneMustVerify) {
  // Without a certificate (as pairing connects).
  {
    Client c(pki_, controller_.port(), {});
    ASSERT_TRUE(c.Handshake());
    // Nothing is scripted or routed, so a 404 shows that the request passed TLS and parsing. It is
    // recorded like any other.
    ASSERT_TRUE(c.Send(Post("/agent/pairings", "{}")));
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 404 "));
  }
  // A good chain (leaf and intermediate): its leaf's fingerprint is recorded.
  TestCredential good = pki_.ReadyCredential(kNow.Add(-kDay), kNow.Add(90 * kDay));
  {
    Client c(pki_, controller_.port(), {.credential = &good});
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(c.Send(Post("/agent/sync", "{}")));
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 404 "));
  }
  // A chain from a foreign issuer: the server ends the handshake and records nothing.
  TestCredential foreign = good;
  // The new key matches the new leaf and the dates are valid, which leaves the issuer as the one
  // reason to refuse this chain.
  PkeyPtr key = NewP256Key();
  foreign.key_pem = KeyPkcs8Pem(key.get());
  auto chain = pki_.IssueClient(MakeCsrPem(key.get()), kNow.Add(-kDay), kNow.Add(kDay),
                                {.foreign_issuer = true});
  ASSERT_TRUE(chain.ok());
  foreign.chain_pem = *chain;
  {
    Client c(pki_, controller_.port(), {.credential = &foreign});
    c.Handshake();  // TLS 1.3: the client may finish before the server has judged its chain
    c.Send(Post("/agent/sync", "{}"));
    // This is the real check, as the results of Handshake and Send say nothing certain: no byte of
    // an answer arrives.
    EXPECT_EQ(c.ReadAll(), "");
  }
  auto requests = controller_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].client_fingerprint, "");
  EXPECT_EQ(requests[0].alpn, "http/1.1");
  EXPECT_EQ(requests[0].tls_version, "TLSv1.3");
  auto leaf = ParseCertPem(good.chain_pem);
  EXPECT_EQ(requests[1].client_fingerprint, Fingerprint(leaf.get()));
  // The refused client counts as a TCP connection but not as a finished handshake, hence three
  // against two.
  EXPECT_EQ(controller_.tcp_connections(), 3u);
  EXPECT_EQ(controller_.tls_handshakes(), 2u);
}

TEST_F(ControllerTest, ScriptedActionsAreWrittenByteForByte) {
  const std::string problem = ProblemBody("rate_limited", 429);
  const std::string broken = ProblemBody("rate_limited", 503);
  const std::string gz = GzipStored(problem);
  // want is the whole stream until the connection ends, so an extra header or a changed order
  // fails the row. Some rows are broken on purpose: raw declares 9 bytes and sends 5, reset
  // declares 4 and sends 2.
  struct Row {
    const char* name;
    Action action;
    std::string want;
  } rows[] = {
      {"json", Action::Json(200, "{}"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"problem", Action::Problem("rate_limited").RetryAfter("120"),
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nRetry-After: 120\r\n"
       "Content-Length: " + std::to_string(problem.size()) + "\r\n\r\n" + problem},
      {"broken problem", Action::Problem("rate_limited", 503),
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(broken.size()) + "\r\n\r\n" + broken},
      {"gzip", Action::Problem("rate_limited").Gzip(),
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
       "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz},
      {"charset", Action::Body(200, "application/json; charset=utf-8", "[]"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n[]"},
      {"text", Action::Body(200, "text/plain", "hi"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi"},
      {"no type", Action::Body(503, "", "x"),
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1\r\n\r\nx"},
      {"no content", Action::NoContent(), "HTTP/1.1 204 No Content\r\n\r\n"},
      {"redirect", Action::Redirect(302, "https://127.0.0.1:1/x"),
       "HTTP/1.1 302 Found\r\nContent-Type: application/json\r\nLocation: https://127.0.0.1:1/x\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      {"redirect without location", Action::Redirect(307, std::nullopt),
       "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"sized", Action::Sized(503, 5, "text/plain"),
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nxxxxx"},
      {"chunked", Action::Chunked(200, "Text/Event-Stream; charset=utf-8", {"a\n", "bc\n\n"}),
       "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\na\n\r\n4\r\nbc\n\n\r\n0\r\n\r\n"},
      {"delayed", Action::Json(200, "{}").DelayHeaders(milliseconds(20)).DelayMidBody(milliseconds(20)),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"raw", Action::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"),
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"},
      {"close", Action::CloseWithoutResponse(), ""},
      {"reset", Action::ResetMidBody(200, "abcd"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nab"},
  };
  // Each row queues one action and uses it up on a new connection, because several of the actions
  // end theirs. The queue is therefore empty again after the loop.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    controller_.Script("POST", "/t", row.action);
    Client c(pki_, controller_.port(), {});
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(c.Send(Post("/t", "")));
    EXPECT_EQ(c.ReadAll(), row.want);
  }
  // With the queue empty the route answers 404.
  Client c(pki_, controller_.port(), {});
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.Send(Post("/t", "")));
  EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 404 "));
}

TEST_F(ControllerTest, RecordsHeadersInArrivalOrderAndCountsKeepAlive) {
  controller_.Script("POST", "/a", Action::Json(200, "{}"));
  controller_.Script("POST", "/a", Action::Json(200, "[]"));
  Client c(pki_, controller_.port(), {});
  ASSERT_TRUE(c.Handshake());
  // The names are not in alphabetical order, so a sorted container would fail the comparison
  // below. Without a Connection header HTTP/1.1 keeps the connection open for the second request.
  ASSERT_TRUE(c.Send("POST /a?x=1 HTTP/1.1\r\nZeta: z\r\nAlpha: a\r\nMid: m\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\n{}"));
  ASSERT_TRUE(c.Send(Post("/a", "second", false)));
  EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\n[]"));
  // Finds the first request too, although it was sent to /a?x=1, because the query is stored apart
  // from the path.
  auto requests = controller_.RequestsTo("/a");
  ASSERT_EQ(requests.size(), 2u);
  Headers want = {{"Zeta", "z"}, {"Alpha", "a"}, {"Mid", "m"}, {"Content-Length", "3"}};
  EXPECT_EQ(requests[0].headers, want);
  EXPECT_EQ(requests[0].query, "x=1");
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[1].body, "second");
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
  EXPECT_EQ(controller_.tcp_connections(), 1u);
  EXPECT_EQ(controller_.tls_handshakes(), 1u);
}

TEST_F(ControllerTest, MalformedAndOversizedRequestsGet400AndAreRecorded) {
  // A header without a colon, a head over kMaxRequestHead, and a length of 2097153, one more than
  // kMaxRequestBody. No body follows the last, so the declared length has to be enough for the
  // refusal.
  const std::string cases[] = {
      "POST /a HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /a HTTP/1.1\r\nA: " + std::string(kMaxRequestHead + 10, 'a') + "\r\n\r\n",
      "POST /a HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n",
  };
  for (const auto& request : cases) {
    Client c(pki_, controller_.port(), {});
    ASSERT_TRUE(c.Handshake());
    // The result is ignored, as the server may answer and close before it has taken the whole
    // oversized head.
    c.Send(request);
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  auto requests = controller_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_TRUE(r.malformed);
}

TEST_F(ControllerTest, ModelRoutesSeeTheRequestAndTheVerifiedCertificate) {
  controller_.Route("POST", "/agent/pairings/*/poll", [](const RecordedRequest& r) {
    return Action::Json(200, "{\"path\":\"" + r.path + "\",\"fp\":\"" + r.client_fingerprint + "\"}");
  });
  controller_.Script("POST", "/agent/pairings/p1/poll", Action::Json(201, "{}"));
  TestCredential cred = pki_.ReadyCredential(kNow.Add(-kDay), kNow.Add(kDay));
  auto leaf = ParseCertPem(cred.chain_pem);
  // The first pass takes the one queued 201; the second finds the queue empty and reaches the
  // handler, which echoes what it saw.
  for (int i = 0; i < 2; ++i) {
    Client c(pki_, controller_.port(), {.credential = &cred});
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(c.Send(Post("/agent/pairings/p1/poll", "")));
    std::string got = c.ReadAll();
    if (i == 0) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 201 ")) << "a scripted action comes first";
    } else {
      EXPECT_TRUE(got.ends_with("{\"path\":\"/agent/pairings/p1/poll\",\"fp\":\"" +
                                Fingerprint(leaf.get()) + "\"}"));
    }
  }
  Client c(pki_, controller_.port(), {});
  ASSERT_TRUE(c.Handshake());
  // "p1/x" is two segments where the pattern's "*" stands for one, so the route does not match.
  ASSERT_TRUE(c.Send(Post("/agent/pairings/p1/x/poll", "")));
  EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 404 "));
}

TEST(Controller, StopReturnsPromptlyWithAStalledClientAndAnOpenStream) {
  TestPki pki;
  TestController controller(pki);
  ASSERT_FALSE(controller.Start());
  controller.Script("GET", "/agent/events",
                    Action::Chunked(200, "text/event-stream", {"a", "b", "c"}, milliseconds(60000)));
  controller.Script("POST", "/stall", Action::StallUntilStopped());
  Client stream(pki, controller.port(), {});
  ASSERT_TRUE(stream.Handshake());
  ASSERT_TRUE(stream.Send("GET /agent/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  Client stalled(pki, controller.port(), {});
  ASSERT_TRUE(stalled.Handshake());
  ASSERT_TRUE(stalled.Send(Post("/stall", "")));
  // It never shows up in Requests(), so the wait below counts to two, not three.
  Client silent(pki, controller.port(), {});  // connects and never sends a request
  ASSERT_TRUE(silent.Handshake());
  while (controller.Requests().size() < 2) std::this_thread::sleep_for(milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  controller.Stop();
  // One second is far below the 60-second chunk delay and the default 30-second I/O deadline, so
  // passing means the threads were woken and did not time out. The three clients are still open,
  // so Stop gets no help from a peer hanging up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(stalled.ReadAll(), "");
}

// The sixth is a one-digit day on purpose: the first two forms pad it with a zero, asctime with a
// blank. RFC 850 also cuts the year to two digits.
TEST(Controller, HttpDatesInTheThreeForms) {
  base::Time t = base::Time::Unix(784111777);  // 1994-11-06T08:49:37Z
  EXPECT_EQ(FormatHttpDate(t, HttpDateForm::kImfFixdate), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(t, HttpDateForm::kRfc850), "Sunday, 06-Nov-94 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(t, HttpDateForm::kAsctime), "Sun Nov  6 08:49:37 1994");
}

}  // namespace
}  // namespace tavmin::testing
