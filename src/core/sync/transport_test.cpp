/*
 * Exercises the agent's HTTP client against a scripted TLS test server and checks both the errors
 * a caller gets and the requests the server recorded. The fixture starts the server, then fills a
 * Capsule with its origin, trust roots and a fresh credential; NewHTTP or transportCache turns
 * that Capsule into a client. A test queues its answers with Script or Route before it sends,
 * because the server replies from what was set up. Connection and request counts are part of the
 * contract here: they show that a refusal came before any traffic, or that a pool was reused.
 * Tests outside the fixture cover origin parsing, failure predicates, socket options and cache
 * keys, plus one server of their own that speaks only TLS 1.2.
 */
#include "core/sync/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/engine/capsule.h"
#include "testing/controller/controller.h"
#include "testing/pki/test_pki.h"
#include "wire/testing_fixtures.h"

namespace tavmin::core {
namespace {

using testing::Action;
using testing::TestController;
using testing::TestPki;
using std::chrono::milliseconds;

// Paths, answers and the ID contract tests all use this value, so it must stay a valid identifier.
constexpr std::string_view kPairingID = "01890a5d-ac96-7003-8000-000000000003";
// Must satisfy the PollRequest contract, otherwise each poll would fail before sending, as the
// record with "short" does in BadRecordsAndIdentifiersSendNothing.
constexpr std::string_view kSecret = "pair_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const auto kDay = std::chrono::hours(24);

// Both arguments are pasted into the JSON without escaping, so they must hold no quotes or
// backslashes. They vary separately so that the cancel test can make one wrong while the other is
// right.
std::string PollAnswer(std::string_view id, std::string_view status) {
  return R"({"protocol_version":"1.0","pairing_id":")" + std::string(id) + R"(","status":")" +
         std::string(status) +
         R"(","expires_at":"2026-11-20T08:25:00Z","approval_expires_at":null,"challenge":null,)"
         R"("group_id":null,"group_name":null,"manager_email":null})";
}

wire::PollRequest Secret() {
  wire::PollRequest r;
  r.poll_secret = std::string(kSecret);
  return r;
}

// Each test gets its own server, PKI and capsule, so scripted answers and connection counts start
// afresh and a test may change capsule_ freely.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns an error value, so false means it started. A fatal failure in SetUp keeps the
    // test body from running against a dead server.
    ASSERT_FALSE(controller_.Start());
    base::Time now = base::Time::Unix(std::time(nullptr));
    // The validity window is taken from the real clock, one day back to 90 days ahead, so the
    // tests do not depend on the date they run.
    credential_ = pki_.ReadyCredential(now.Add(-kDay), now.Add(90 * kDay));
    capsule_.origin = controller_.origin();
    capsule_.server_ca_pem = pki_.server_ca_pem();
    capsule_.client_ca_pem = pki_.client_ca_pem();
    capsule_.key_pem = credential_.key_pem;
    capsule_.certificate_chain_pem = credential_.chain_pem;
  }

  // Reads capsule_ at the time of the call, so a test must change the capsule before it asks for a
  // client. With authenticated false no certificate is presented, even though the capsule holds
  // one.
  HTTP Client(bool authenticated = false) {
    auto http = NewHTTP(capsule_, authenticated);
    EXPECT_TRUE(http.ok()) << http.error().Message();
    return *http;
  }

  // Drops the answer and keeps only the error; an empty error converts to false, so
  // EXPECT_FALSE(PollOnce(...)) means the poll succeeded.
  base::Error PollOnce(HTTP& http) {
    auto r = http.Poll(base::Context::Background(), kPairingID, Secret());
    return r.ok() ? base::Error() : r.error();
  }

  // Must stay declared before controller_, which is constructed from it; members are built in
  // order of declaration and destroyed in reverse.
  TestPki pki_;
  TestController controller_{pki_};
  testing::TestCredential credential_;
  Capsule capsule_;
};

// One trailing slash is trimmed, but two are a path and are refused. The case of the scheme is
// kept as given. Ports must be digits within range, so 65536, one above the largest port, fails,
// and so does a colon with nothing after it.
TEST(Origin, OnlyAnHttpsOriginWithAHostPasses) {
  struct Row {
    const char* origin;
    const char* want;  // the trimmed origin, or null when refused
  } rows[] = {
      {"https://controller.test", "https://controller.test"},
      {"https://controller.test/", "https://controller.test"},
      {"HTTPS://controller.test:8443", "HTTPS://controller.test:8443"},
      {"https://[::1]:443/", "https://[::1]:443"},
      {"http://controller.test", nullptr},
      {"https://user@controller.test", nullptr},
      {"https://controller.test?x=1", nullptr},
      {"https://controller.test#f", nullptr},
      {"https://controller.test/agent", nullptr},
      {"https://controller.test//", nullptr},
      {"https://", nullptr},
      {"https://:443", nullptr},
      {"https://host:44x3", nullptr},
      {"https://con troller.test", nullptr},
      {"https://h%zz", nullptr},
      {"https://host%4/", nullptr},
      {"https://contr%6Fller.test", nullptr},
      {"https://host:", nullptr},
      {"https://host:65536", nullptr},
      {"https://[::1", nullptr},
      {"https://[zz]:443", nullptr},
      {"https://ho!st", nullptr},
      {"controller.test", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    Capsule c;
    c.origin = row.origin;
    // The capsule carries nothing but an origin and the client is unauthenticated, so the origin
    // alone decides the outcome and no server is needed.
    auto http = NewHTTP(c, false);
    if (row.want == nullptr) {
      ASSERT_FALSE(http.ok());
      EXPECT_TRUE(base::Is(http.error(), ErrInvalidAgentOrigin));
    } else {
      ASSERT_TRUE(http.ok()) << http.error().Message();
      EXPECT_EQ(http->Origin, row.want);
      // A client that comes straight from NewHTTP owns its connections; only the cache hands out
      // shared ones.
      EXPECT_FALSE(http->shared);
    }
  }
}

// Three trust settings run in turn against one server: no roots, a PEM block that is not a
// certificate, and the right roots with text in front.
TEST_F(TransportTest, TrustIsExactlyTheRecordsRootsOrTheSystems) {
  // The system's roots do not know the test server.
  capsule_.server_ca_pem.clear();
  HTTP system = Client();
  // Building the client succeeds with empty roots; the mismatch shows only when the poll tries to
  // connect.
  EXPECT_TRUE(base::Is(PollOnce(system), ErrAgentConnectionUnavailable));
  // A key is no trust root: refused before any connection.
  capsule_.server_ca_pem = credential_.key_pem;
  auto key_only = NewHTTP(capsule_, false);
  ASSERT_FALSE(key_only.ok());
  EXPECT_TRUE(base::Is(key_only.error(), ErrInvalidAgentTrust));
  // The one connection is from the first poll, which reached the server before trust failed. The
  // client refused for its key added none.
  EXPECT_EQ(controller_.tcp_connections(), 1u);
  // Explanatory text before the roots is allowed.
  capsule_.server_ca_pem = "controller roots\n" + pki_.server_ca_pem();
  controller_.Script("POST", "/agent/pairings/" + std::string(kPairingID) + "/poll",
                     Action::Json(200, PollAnswer(kPairingID, "pending")));
  HTTP pinned = Client();
  EXPECT_FALSE(PollOnce(pinned));
}

TEST_F(TransportTest, AnUnusableCredentialIsRefused) {
  // Same validity dates as credential_, so the only thing wrong in the mismatched row is that the
  // key does not belong to the chain.
  testing::TestCredential other = pki_.ReadyCredential(credential_.not_before, credential_.not_after);
  struct Row {
    const char* name;
    std::string chain;
    std::string key;
  } rows[] = {
      {"no chain", "", credential_.key_pem},
      {"no key", credential_.chain_pem, ""},
      {"key of another credential", credential_.chain_pem, other.key_pem},
      {"key in the chain's place", credential_.key_pem, credential_.key_pem},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    capsule_.certificate_chain_pem = row.chain;
    capsule_.key_pem = row.key;
    auto http = NewHTTP(capsule_, true);
    ASSERT_FALSE(http.ok());
    EXPECT_TRUE(base::Is(http.error(), ErrCredentialUnavailable));
    // The same capsule passes when no authentication is asked for, which shows that the credential
    // caused the refusal and that it is checked only when it will be used.
    EXPECT_TRUE(NewHTTP(capsule_, false).ok()) << "pairing needs no credential";
  }
}

// Each row scripts one answer and names one of three outcomes: success, a sentinel error or an
// HTTPFailure. Size, media type and compression are judged along with the status: a 503 of exactly
// kMaxAgentResponse bytes is an HTTPFailure with 503, while one byte more gives
// ErrInvalidAgentResponseSize instead.
TEST_F(TransportTest, AnswersAreJudgedAsTheProtocolSays) {
  // The quotes are part of the body: the "ID" contract expects a JSON string.
  const std::string ok_body = "\"" + std::string(kPairingID) + "\"";
  // A row with status 0 and an empty want expects success. A problem code is kept only when its
  // own status agrees with the response: rate_limited gives 429 with its code, but sent with 503
  // it leaves Code empty.
  struct Row {
    const char* name;
    Action action;
    base::Error want;            // a sentinel, or empty
    int status = 0;              // an HTTPFailure when non-zero
    std::string code;
    std::string retry_after;
  } rows[] = {
      {"json with charset", Action::Body(200, "application/json; charset=utf-8", ok_body), {}, 0, "", ""},
      {"no content", Action::NoContent(), ErrInvalidAgentResponseMedia, 0, "", ""},
      {"text", Action::Body(200, "text/plain", ok_body), ErrInvalidAgentResponseMedia, 0, "", ""},
      {"no content type", Action::Body(200, "", ok_body), ErrInvalidAgentResponseMedia, 0, "", ""},
      {"largest error body", Action::Sized(503, kMaxAgentResponse, "text/plain"), {}, 503, "", ""},
      {"error body one byte over", Action::Sized(503, kMaxAgentResponse + 1), ErrInvalidAgentResponseSize, 0, "", ""},
      {"answer one byte over", Action::Sized(200, kMaxAgentResponse + 1), ErrInvalidAgentResponseSize, 0, "", ""},
      {"503 without problem", Action::Body(503, "text/html", "<p>down</p>").RetryAfter("120"), {},
       503, "", "120"},
      {"problem", Action::Problem("rate_limited").RetryAfter("7"), {}, 429, "rate_limited", "7"},
      {"problem whose status disagrees", Action::Problem("rate_limited", 503), {}, 503, "", ""},
      {"compressed error", Action::Problem("temporarily_unavailable").Gzip(), ErrCompressedAgentResponse, 0, "", ""},
      {"compressed answer", Action::Json(200, ok_body).Gzip(), ErrCompressedAgentResponse, 0, "", ""},
      {"redirect", Action::Redirect(302, "https://127.0.0.1:1/elsewhere"), ErrAgentConnectionUnavailable, 0, "", ""},
      {"permanent redirect", Action::Redirect(308, "/agent/other"), ErrAgentConnectionUnavailable, 0, "", ""},
      {"3xx without location", Action::Redirect(307, std::nullopt), {}, 307, "", ""},
      {"not modified", Action::Body(304, "", ""), {}, 304, "", ""},
      {"closed without answer", Action::CloseWithoutResponse(), ErrAgentConnectionUnavailable, 0, "", ""},
      {"reset mid-body", Action::ResetMidBody(200, std::string(40000, 'x')), ErrInvalidAgentResponseSize, 0, "", ""},
      {"short body", Action::Raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 90\r\n\r\n\"short\""),
       ErrInvalidAgentResponseSize, 0, "", ""},
  };

  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh pool each time: libcurl retries a request once when a reused connection turns out
    // closed, which would hide the row's own answer.
    HTTP http = Client();
    controller_.Script("POST", "/t", row.action);
    // The rows share one path and the server's record keeps growing, so the check compares with
    // the count before the call instead of with 1.
    size_t before = controller_.RequestsTo("/t").size();
    strictjson::Value got;
    base::Error err = http.post(base::Context::Background(), "/t", "{}", "ID", got);
    EXPECT_EQ(controller_.RequestsTo("/t").size(), before + 1) << "exactly one request";
    // Status is tested first because HTTPFailure rows leave want empty, which would otherwise read
    // as success.
    if (row.status != 0) {
      const auto* f = base::As<HTTPFailure>(err);
      ASSERT_NE(f, nullptr) << err.Message();
      // The text is the same for every status in the table; callers must read Status, Code and
      // RetryAfter from the failure itself.
      EXPECT_EQ(err.Message(), "agent HTTP request failed");
      EXPECT_EQ(f->Status, row.status);
      EXPECT_EQ(f->Code, row.code);
      EXPECT_EQ(f->RetryAfter, row.retry_after);
    } else if (row.want) {
      EXPECT_TRUE(base::Is(err, row.want)) << err.Message();
      // A sentinel outcome must not also look like an HTTPFailure, or callers that branch on the
      // type would take the wrong path.
      EXPECT_EQ(base::As<HTTPFailure>(err), nullptr);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  // A 2xx body that breaks its contract comes back as the codec's error.
  HTTP http = Client();
  // Well-formed JSON with the right media type, so only the ID contract is left to fail.
  controller_.Script("POST", "/t", Action::Json(200, "\"not-an-id\""));
  strictjson::Value got;
  EXPECT_EQ(http.post(base::Context::Background(), "/t", "{}", "ID", got).Message(),
            "invalid ID contract");
}

TEST_F(TransportTest, TheCauseOfAnUnavailableConnectionIsLoggedNotReturned) {
  // Shared with the handler by value, so the vector lives as long as either the test or the logger
  // holds it.
  auto lines = std::make_shared<std::vector<std::string>>();
  HTTP http = Client();
  // The handler must accept debug level, since the expected line is logged at that level.
  http.log = std::make_shared<logfmt::Logger>(logfmt::Handler(
      [lines](std::string_view line) {
        lines->emplace_back(line);
        return base::Error();
      },
      logfmt::Level::kDebug));
  // A forbidden redirect serves as the cause because it has a distinct text to look for in the
  // log.
  controller_.Script("POST", "/t", Action::Redirect(302, "https://127.0.0.1:1/elsewhere"));
  strictjson::Value got;
  base::Error err = http.post(base::Context::Background(), "/t", "{}", "ID", got);
  EXPECT_EQ(err.Message(), "agent connection unavailable");
  // Exactly one line, and a fatal check, because the lines below index element 0.
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE(lines->at(0).find(R"("level":"debug")"), std::string::npos) << lines->at(0);
  EXPECT_NE(lines->at(0).find("agent redirect forbidden"), std::string::npos) << lines->at(0);
}

// Status and code count together: controller_recovery_required asks for a new pairing with 409 but
// not with 403, and enrollment_revoked the other way round. The transient boundary lies between
// 499 and 500, with 429 as the exception below it.
TEST(HTTPFailure, Predicates) {
  struct Row {
    int status;
    const char* code;
    bool transient, removed, replacement;
  } rows[] = {
      {429, "rate_limited", true, false, false},   {500, "", true, false, false},
      {503, "temporarily_unavailable", true, false, false},
      {499, "", false, false, false},              {403, "enrollment_removed", false, true, false},
      {403, "enrollment_revoked", false, false, true},
      {409, "controller_recovery_required", false, false, true},
      {403, "controller_recovery_required", false, false, false},
      {409, "enrollment_revoked", false, false, false},
  };
  for (const auto& r : rows) {
    HTTPFailure f(r.status, r.code, "");
    EXPECT_EQ(f.Transient(), r.transient) << r.status << r.code;
    EXPECT_EQ(f.enrollmentRemoved(), r.removed) << r.status << r.code;
    EXPECT_EQ(f.requiresReplacementPairing(), r.replacement) << r.status << r.code;
  }
}

TEST(Transport, Tls12OnlyServerIsUnavailable) {
  TestPki pki;
  TestController controller(pki, {.tls12_only = true});
  ASSERT_FALSE(controller.Start());
  Capsule c;
  c.origin = controller.origin();
  c.server_ca_pem = pki.server_ca_pem();
  auto http = NewHTTP(c, false);
  // NewHTTP does not connect, so the version mismatch can only appear in the Poll that follows.
  ASSERT_TRUE(http.ok());
  auto r = http->Poll(base::Context::Background(), kPairingID, Secret());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrAgentConnectionUnavailable));
  // No handshake completed, so the request never left the client.
  EXPECT_EQ(controller.tls_handshakes(), 0u);
}

TEST_F(TransportTest, SendsExactlyTheProtocolsHeadersAndCertificates) {
  const std::string path = "/agent/pairings/" + std::string(kPairingID) + "/poll";
  controller_.Script("POST", path, Action::Json(200, PollAnswer(kPairingID, "pending")));
  controller_.Script("POST", "/agent/sync", Action::Json(200, wire::testkit::ReadTestdata("sync_response_full.json")));
  HTTP pairing = Client(false);
  auto poll = pairing.Poll(base::Context::Background(), kPairingID, Secret());
  ASSERT_TRUE(poll.ok()) << poll.error().Message();
  EXPECT_EQ(poll->status, "pending");
  HTTP enrolled = Client(true);
  // Larger than the size at which a client would otherwise ask "Expect: 100-continue".
  std::string big(1'100'000, ' ');
  // Makes an object of 1,100,000 bytes that is all spaces between the braces. Sync must pass it on
  // byte for byte, which the recorded body confirms.
  big[0] = '{';
  big.back() = '}';
  auto sync = enrolled.Sync(base::Context::Background(), big);
  ASSERT_TRUE(sync.ok()) << sync.error().Message();
  EXPECT_EQ(*sync, wire::testkit::ReadTestdata("sync_response_full.golden"));

  auto requests = controller_.Requests();
  // The checks below index both requests, so the count is fatal; it also rules out a hidden retry.
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::string> want_names = {"Host",   "Content-Type",  "Tavmin-Contract",
                                               "Accept", "Cache-Control", "Content-Length"};
  for (const auto& r : requests) {
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers) names.push_back(k);
    // Comparing the whole list fixes order and spelling and catches any extra header, such as
    // User-Agent or Expect.
    EXPECT_EQ(names, want_names);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.alpn, "http/1.1");
    EXPECT_EQ(r.tls_version, "TLSv1.3");
    EXPECT_EQ(testing::HeaderValue(r.headers, "Content-Type"), "application/json");
    EXPECT_EQ(testing::HeaderValue(r.headers, "Tavmin-Contract"), "4");
    EXPECT_EQ(testing::HeaderValue(r.headers, "Accept"), "application/json");
    EXPECT_EQ(testing::HeaderValue(r.headers, "Cache-Control"), "no-store");
  }
  EXPECT_EQ(requests[0].path, path);
  EXPECT_EQ(requests[0].body, R"({"protocol_version":"1.0","poll_secret":")" + std::string(kSecret) + "\"}");
  EXPECT_EQ(requests[0].client_fingerprint, "") << "pairing presents no certificate";
  EXPECT_EQ(requests[1].body, big);
  // The server trusts only the client root, so a verified leaf proves the intermediate came too.
  auto leaf = testing::ParseCertPem(credential_.chain_pem);
  EXPECT_EQ(requests[1].client_fingerprint, testing::Fingerprint(leaf.get()));
}

// A 200 is not enough for Cancel. The scripted answers are used in order: the wrong pairing with
// "cancelled", the right pairing with "pending", then both right, and only the last succeeds.
TEST_F(TransportTest, CancelMustConfirmThisPairing) {
  const std::string path = "/agent/pairings/" + std::string(kPairingID) + "/cancel";
  constexpr std::string_view kOther = "01890a5d-ac96-7003-8000-000000000009";
  controller_.Script("POST", path, Action::Json(200, PollAnswer(kOther, "cancelled")));
  controller_.Script("POST", path, Action::Json(200, PollAnswer(kPairingID, "pending")));
  controller_.Script("POST", path, Action::Json(200, PollAnswer(kPairingID, "cancelled")));
  HTTP http = Client();
  const auto& bg = base::Context::Background();
  EXPECT_TRUE(base::Is(http.Cancel(bg, kPairingID, Secret()), ErrPairingCancellationMismatch));
  EXPECT_TRUE(base::Is(http.Cancel(bg, kPairingID, Secret()), ErrPairingCancellationMismatch));
  EXPECT_FALSE(http.Cancel(bg, kPairingID, Secret()));
}

TEST_F(TransportTest, BadRecordsAndIdentifiersSendNothing) {
  HTTP http = Client();
  const auto& bg = base::Context::Background();
  // The identifier becomes part of the request path, so a value with "../" has to be refused
  // before the URL is used.
  auto poll = http.Poll(bg, "../x", Secret());
  ASSERT_FALSE(poll.ok());
  EXPECT_EQ(poll.error().Message(), "invalid ID contract");
  // The error names the empty record, although the identifier also differs from kPairingID in its
  // letter case.
  EXPECT_EQ(http.Redeem(bg, "01890A5D-AC96-7003-8000-000000000003", {}).error().Message(),
            "invalid RedeemRequest contract");
  wire::PollRequest bad;
  bad.poll_secret = "short";
  EXPECT_EQ(http.Cancel(bg, kPairingID, bad).Message(), "invalid PollRequest contract");
  // Zero connections shows that all three refusals happened before the network was touched.
  EXPECT_EQ(controller_.tcp_connections(), 0u);
}

TEST_F(TransportTest, TheCacheReusesOnePoolPerCredential) {
  const std::string path = "/agent/pairings/" + std::string(kPairingID) + "/poll";
  // Route answers every request from a handler, where Script would need one entry for each of the
  // six polls below.
  controller_.Route("POST", path, [](const testing::RecordedRequest&) {
    return Action::Json(200, PollAnswer(kPairingID, "pending"));
  });
  transportCache cache;
  auto first = cache.get(capsule_);
  auto second = cache.get(capsule_);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->shared);
  // Equal handles mean both results share one pool, not merely equal settings.
  EXPECT_EQ(first->Client, second->Client);
  EXPECT_FALSE(PollOnce(*first));
  EXPECT_FALSE(PollOnce(*second));
  first->Close();  // a borrowed client's connections are the cache's
  EXPECT_FALSE(PollOnce(*second));
  // Three polls, one of them after the first borrower closed, all went over a single connection.
  EXPECT_EQ(controller_.tcp_connections(), 1u);

  // A rotated credential gets a new pool on a new connection.
  testing::TestCredential rotated = pki_.ReadyCredential(credential_.not_before, credential_.not_after);
  capsule_.key_pem = rotated.key_pem;
  capsule_.certificate_chain_pem = rotated.chain_pem;
  auto third = cache.get(capsule_);
  ASSERT_TRUE(third.ok());
  // The cache notices the change because key and chain are part of what identifies a client.
  EXPECT_NE(third->Client, first->Client);
  EXPECT_FALSE(PollOnce(*third));
  EXPECT_EQ(controller_.tcp_connections(), 2u);
  auto requests = controller_.Requests();
  EXPECT_EQ(requests.back().client_fingerprint,
            testing::Fingerprint(testing::ParseCertPem(rotated.chain_pem).get()));

  // A failed rebuild keeps the previous client.
  Capsule broken = capsule_;
  broken.key_pem = "";
  // The get with an empty key fails; the next one must still return the pool built for the rotated
  // credential.
  EXPECT_FALSE(cache.get(broken).ok());
  auto again = cache.get(capsule_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Client, third->Client);

  // A dedicated client opens a connection for every request.
  HTTP stream = third->dedicated();
  EXPECT_FALSE(stream.shared);
  EXPECT_NE(stream.Client, third->Client);
  EXPECT_FALSE(PollOnce(stream));
  EXPECT_FALSE(PollOnce(stream));
  // Two connections from before plus one for each of the two dedicated polls makes four.
  EXPECT_EQ(controller_.tcp_connections(), 4u);
  stream.Close();

  // An unshared client is its own dedicated value.
  HTTP own = Client(true);
  // Client builds with NewHTTP, so nothing is borrowed and dedicated has no reason to open a
  // second pool.
  EXPECT_EQ(own.dedicated().Client, own.Client);
}

TEST_F(TransportTest, ClosingTheCacheMidRequestLetsTheRequestFinish) {
  // The 200 ms delay holds the answer back so that close runs while the request is still open.
  controller_.Script("POST", "/agent/pairings/" + std::string(kPairingID) + "/poll",
                     Action::Json(200, PollAnswer(kPairingID, "pending")).DelayHeaders(milliseconds(200)));
  transportCache cache;
  auto http = cache.get(capsule_);
  ASSERT_TRUE(http.ok());
  base::Error err;
  // The thread writes err and the test reads it only after join, so no lock is needed.
  std::thread request([&] { err = PollOnce(*http); });
  while (controller_.Requests().empty()) std::this_thread::sleep_for(milliseconds(2));
  // Runs only once the server has recorded the request; closing earlier would test a request that
  // had not started.
  cache.close();
  request.join();
  EXPECT_FALSE(err) << err.Message();
  http = base::Result<HTTP>(ErrAgentConnectionUnavailable);  // the last borrower lets go
}

TEST_F(TransportTest, ACancelledRequestReturnsAtOnce) {
  // The server never answers, so the poll can end early only through the cancellation.
  controller_.Script("POST", "/agent/pairings/" + std::string(kPairingID) + "/poll",
                     Action::StallUntilStopped());
  HTTP http = Client();
  auto cancellable = base::WithCancel(base::Context::Background());
  const base::Context& ctx = cancellable.first;
  const base::CancelFunc& cancel = cancellable.second;
  // Waits until the server has seen the request, so the cancel reaches one in flight and not one
  // still to be sent.
  std::thread canceller([&] {
    while (controller_.Requests().empty()) std::this_thread::sleep_for(milliseconds(2));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = http.Poll(ctx, kPairingID, Secret());
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the fatal check: an early return with a joinable thread would end the process
  // through std::terminate.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrAgentConnectionUnavailable));
  // A generous bound that a slow machine can meet, yet short enough to fail if the client waits
  // for the server.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(Transport, SocketOptionsReadBack) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  detail::ApplySocketOptions(fd);
  auto get = [&](int level, int name) {
    // Starts at -1, a value no check expects, so a failed getsockopt shows up as a mismatch.
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  // The values belong together: 15 s idle plus one probe interval of 10 s gives 25 s, the same as
  // the 25000 ms user timeout, so idle connections and unacknowledged data give up after the same
  // time.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 25000);
  ::close(fd);
}

TEST(CredentialKey, FramesEachFieldByItsLength) {
  Capsule a;
  a.origin = "https://h";
  a.server_ca_pem = "ab";
  Capsule b = a;
  b.origin = "https://ha";
  b.server_ca_pem = "b";
  EXPECT_NE(credentialKey(a), credentialKey(b));
  Capsule c = a;
  EXPECT_EQ(credentialKey(a), credentialKey(c));
  // The private key must count too, otherwise the cache would keep serving the old pool after a
  // rotation.
  c.key_pem = "k";
  EXPECT_NE(credentialKey(a), credentialKey(c));
}

}  // namespace
}  // namespace tavmin::core
