// The event stream over real TLS against the test controller: the answer's checks, readiness
// before any body byte, and the idle limit.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/engine/capsule.h"
#include "core/sync/events.h"
#include "core/sync/transport.h"
#include "testing/controller/controller.h"
#include "testing/pki/test_pki.h"
#include "testing/sync_fixtures.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

const std::string kEpoch = testing::TestID(testing::kEpoch);

// The trailing blank line completes the frame, so each call yields one whole event. The epoch
// matches the one Run asks for, which makes a valid name produce exactly one hint.
std::string Frame(std::string_view name = "ready") {
  return "event: " + std::string(name) + "\ndata: {\"protocol_version\":\"1.0\",\"controller_epoch\":\"" + kEpoch +
         "\",\"kind\":\"state\",\"state_revision\":1}\n\n";
}

// One test controller with its own PKI, reused for several streams within a test. The start error
// is kept in a member because a constructor cannot use ASSERT; each test checks it before its
// first Run.
struct Stream {
  Stream() : controller(pki) { started = controller.Start(); }

  // A dedicated authenticated client of a fresh credential.
  base::Result<HTTP> Client() {
    // Real time is needed because the certificate takes part in a real TLS handshake. The validity
    // starts an hour back, so it has already begun when the client connects.
    const base::Time now = base::SystemClock().Now();
    const testing::TestCredential credential = pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24)));
    Capsule c;
    c.origin = controller.origin();
    c.server_ca_pem = pki.server_ca_pem();
    c.client_ca_pem = pki.client_ca_pem();
    c.key_pem = credential.key_pem;
    c.certificate_chain_pem = credential.chain_pem;
    base::Result<HTTP> http = NewHTTP(c, true);
    if (!http.ok()) return http;
    return http->dedicated();
  }

  struct Seen {
    base::Error err;
    int ready = 0;
    int hints = 0;
    int lines = 0;
    // Starts true and is only ever cleared, so it means something only together with a hint count
    // above zero.
    bool ready_before_hint = true;
  };
  // Scripts the answer, then opens one stream and blocks until it ends. The default idle limit is
  // far longer than the streams that rely on it, so it does not decide their outcome.
  Seen Run(testing::Action answer, milliseconds idle = milliseconds(45'000)) {
    controller.Script("GET", "/agent/events", std::move(answer));
    Seen seen;
    base::Result<HTTP> http = Client();
    if (!http.ok()) {
      seen.err = http.error();
      return seen;
    }
    // The limit and both callbacks are set before Events, which uses them while the stream runs.
    http->eventIdle = idle;
    http->EventsReady = [&] { ++seen.ready; };
    http->eventsActivity = [&](std::string_view) { ++seen.lines; };
    seen.err = http->Events(base::Context(), kEpoch, [&](const wire::AgentEvent&) {
      // Only a hint that arrives while no readiness has been seen clears the flag.
      if (seen.ready == 0) seen.ready_before_hint = false;
      ++seen.hints;
    });
    http->Close();
    return seen;
  }

  // Declared before the controller, which is constructed from it: members are built in declaration
  // order and destroyed in reverse.
  testing::TestPki pki;
  testing::TestController controller;
  base::Error started;
};

TEST(EventsOverTls, AcceptedMediaTypesAndReadiness) {
  Stream s;
  ASSERT_FALSE(s.started);
  for (const char* media : {"text/event-stream", "text/event-stream; charset=utf-8", "Text/Event-Stream"}) {
    Stream::Seen seen = s.Run(testing::Action::Chunked(200, media, {": hello\n\n", Frame("ready"), Frame("changed")}));
    EXPECT_TRUE(base::Is(seen.err, ErrEventStreamEnded())) << media << ": " << seen.err.Message();
    // Readiness is reported once per stream, not per frame; the leading comment adds no hint,
    // which leaves two for the two events.
    EXPECT_EQ(seen.ready, 1) << media;
    EXPECT_EQ(seen.hints, 2) << media;
    EXPECT_TRUE(seen.ready_before_hint) << media;
  }
  const auto requests = s.controller.RequestsTo("/agent/events");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "protocol_version=1.0&controller_epoch=" + kEpoch);
  // A fingerprint is present only if the client showed its certificate in the handshake.
  EXPECT_FALSE(requests[0].client_fingerprint.empty());

  // Readiness comes before any body byte: a stream that never sends one is still ready.
  Stream::Seen silent = s.Run(testing::Action::Chunked(200, "text/event-stream", {}));
  EXPECT_EQ(silent.ready, 1);
  EXPECT_TRUE(base::Is(silent.err, ErrEventStreamEnded())) << silent.err.Message();
}

TEST(EventsOverTls, RefusedAnswers) {
  Stream s;
  ASSERT_FALSE(s.started);
  Stream::Seen json = s.Run(testing::Action::Json(200, "{}"));
  EXPECT_TRUE(base::Is(json.err, ErrInvalidEventTransport())) << json.err.Message();
  // The wrong type is refused before readiness is reported, although the status is 200.
  EXPECT_EQ(json.ready, 0);
  // The media type is right here, so the refusal comes from the content encoding alone.
  Stream::Seen gzip = s.Run(testing::Action::Chunked(200, "text/event-stream", {Frame()}).Gzip());
  EXPECT_TRUE(base::Is(gzip.err, ErrInvalidEventTransport())) << gzip.err.Message();
  Stream::Seen revoked = s.Run(testing::Action::Problem("enrollment_revoked", 403).RetryAfter("30"));
  const HTTPFailure* failure = base::As<HTTPFailure>(revoked.err);
  ASSERT_NE(failure, nullptr) << revoked.err.Message();
  EXPECT_EQ(failure->Status, 403);
  EXPECT_EQ(failure->Code, "enrollment_revoked");
  // The header value is passed on as text; turning it into a wait is left to the reconnect loop.
  EXPECT_EQ(failure->RetryAfter, "30");
  EXPECT_EQ(revoked.ready, 0);
}

TEST(EventsOverTls, TheIdleLimitIsHeldOffByEveryLine) {
  Stream s;
  ASSERT_FALSE(s.started);
  // Comments every 100 ms keep a 3 s idle limit from firing, though the stream lasts longer. The
  // limit is thirty gaps long, so that a loaded machine that is late with a comment never reaches it.
  std::vector<std::string> comments(35, ":\n");
  // The 35 gaps of 100 ms add up to about 3.5 s, so the event arrives after the 3 s limit would
  // have fired without the comments.
  comments.push_back(Frame());
  Stream::Seen kept =
      s.Run(testing::Action::Chunked(200, "text/event-stream", comments, milliseconds(100)), milliseconds(3000));
  EXPECT_TRUE(base::Is(kept.err, ErrEventStreamEnded())) << kept.err.Message();
  EXPECT_EQ(kept.hints, 1);
  // 35 comment lines plus the three lines of the frame: event, data and the empty one.
  EXPECT_GE(kept.lines, 38);
  // A pause longer than the limit abandons the stream.
  Stream::Seen idle = s.Run(
      testing::Action::Chunked(200, "text/event-stream", {":\n", Frame()}, milliseconds(15000)), milliseconds(3000));
  // The idle limit shows up as a read failure, which the reconnect loop retries. The answer had
  // already been accepted, so ready is 1, but the frame due after 15 s is never seen.
  EXPECT_TRUE(base::Is(idle.err, ErrEventReadFailed())) << idle.err.Message();
  EXPECT_EQ(idle.ready, 1);
  EXPECT_EQ(idle.hints, 0);
}

}  // namespace
}  // namespace tavmin::core
