// The reconnect loop against the test controller's event streams over real TLS, with the runtime
// as its transport: a published event reaches the record, a stalled stream is abandoned and
// opened again, a refusal's Retry-After is waited out, and the stream never rides on the
// connection the syncs use.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/sync/events.h"
#include "core/sync/runtime.h"
#include "testing/controller/served.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/pki/test_pki.h"
#include "testing/sync_fixtures.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Polls until done() holds; false at the timeout.
template <class F>
bool Eventually(F done, milliseconds timeout = milliseconds(60'000)) {
  const auto until = steady_clock::now() + timeout;
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

using Served = testing::ServedController;

TEST(EventsAgainstTheModel, PublishStallAndRefusalOverTls) {
  Served served;
  ASSERT_FALSE(served.started) << served.started.Message();
  const base::Time now = base::SystemClock().Now();
  const testing::TestCredential credential = served.pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24 * 89)));
  Capsule initial = testing::EnrolledCapsule("Europe/Berlin");
  served.Pair(initial, credential);

  testing::MemoryRepository repo(initial);
  testing::FakePlatform platform;
  platform.SetCapabilities(*testing::RequestSkeleton().capabilities);
  std::unique_ptr<Runtime> rt = std::move(NewRuntime(repo, platform)).value();
  // The runtime's own opener, with an idle limit a test can wait out.
  rt->OpenEvents = [&rt](const base::Context& ctx, const Capsule& state, std::string_view epoch,
                         const std::function<void()>& ready, const std::function<void()>&,
                         const std::function<void(const wire::AgentEvent&)>& hint) -> base::Error {
    base::Result<HTTP> cached = rt->transports().get(state);
    if (!cached.ok()) return cached.error();
    HTTP stream = cached->dedicated();
    stream.EventsReady = ready;
    stream.eventIdle = milliseconds(3000);
    base::Error err = stream.Events(ctx, epoch, hint);
    stream.Close();
    return err;
  };

  EventPacing pacing;
  pacing.now = [] { return base::SystemClock().Now(); };
  pacing.jitter = [](nanoseconds) { return nanoseconds(0); };
  pacing.wait = [](const base::Context& ctx, nanoseconds d) -> base::Error {
    const auto until = steady_clock::now() + d;
    while (!ctx.Done() && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
    return ctx.Err();
  };

  // A sync first, so the pool holds a connection the stream could wrongly reuse.
  const base::Context background;
  ASSERT_TRUE(rt->SyncOnce(background).ok());

  served.model.RefuseStreams(503, "temporarily_unavailable", "1");
  auto [ctx, cancel] = base::WithCancel(background);
  base::Error ended;
  std::thread loop([&, ctx = ctx] { ended = RunEvents(ctx, repo, *rt, rt->Hints, pacing); });

  // The refusal's Retry-After holds the next attempt off for a second.
  ASSERT_TRUE(served.model.WaitForStreams(1, milliseconds(60'000)));
  const auto refused = served.model.StreamConnects();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_GE(refused[1] - refused[0], milliseconds(1000));

  // A published event reaches the record; comments keep the stream past its idle limit, which is
  // thirty of their gaps long, so that a loaded machine that is late with one never reaches it.
  ASSERT_TRUE(repo.Snapshot().last_event.IsZero());
  for (int i = 0; i < 35; ++i) {
    served.model.Comment("keep-alive");
    std::this_thread::sleep_for(milliseconds(100));
  }
  served.model.Publish("changed", 2);
  EXPECT_TRUE(Eventually([&] { return !repo.Snapshot().last_event.IsZero(); }));
  EXPECT_EQ(served.model.StreamConnects().size(), 2u) << "comments held the idle limit off";

  // A stalled stream is abandoned after the idle limit and opened again; events flow once more.
  const base::Time first_event = repo.Snapshot().last_event;
  served.model.Stall();
  ASSERT_TRUE(served.model.WaitForStreams(2, milliseconds(60'000)));
  served.model.Publish("ready", 3);
  EXPECT_TRUE(Eventually([&] { return first_event.Before(repo.Snapshot().last_event); }));

  // A sync after the streams: neither sync's connection ever carried a stream (the stalled stream
  // dropped the cached client, so the two syncs may have had a connection each).
  ASSERT_TRUE(rt->SyncOnce(background).ok());
  cancel();
  loop.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(ended.ok());

  std::set<uint64_t> sync_connections, stream_connections;
  for (const auto& r : served.controller.RequestsTo("/agent/sync")) sync_connections.insert(r.connection_id);
  for (const auto& r : served.controller.RequestsTo("/agent/events")) stream_connections.insert(r.connection_id);
  EXPECT_EQ(stream_connections.size(), served.controller.RequestsTo("/agent/events").size())
      << "every attempt has a connection of its own";
  for (uint64_t id : stream_connections) EXPECT_EQ(sync_connections.count(id), 0u) << id;
}

// The model's own checks on a stream request, and the texts it sends.
TEST(EventsAgainstTheModel, ProtocolEpochAndRawBytes) {
  Served served;
  ASSERT_FALSE(served.started) << served.started.Message();
  const base::Time now = base::SystemClock().Now();
  const testing::TestCredential credential = served.pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24)));
  const std::string epoch = testing::TestID(testing::kEpoch);
  served.model.Enroll(credential.chain_pem, {"g", "d", "e", epoch}, credential.not_after);
  Capsule c;
  c.origin = served.controller.origin();
  c.server_ca_pem = served.pki.server_ca_pem();
  c.client_ca_pem = served.pki.client_ca_pem();
  c.key_pem = credential.key_pem;
  c.certificate_chain_pem = credential.chain_pem;
  base::Result<HTTP> shared = NewHTTP(c, true);
  ASSERT_TRUE(shared.ok()) << shared.error().Message();

  // Another epoch is refused with the controller's 409 before any stream opens.
  HTTP other = shared->dedicated();
  base::Error err = other.Events(base::Context(), testing::TestID(99), [](const wire::AgentEvent&) {});
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  ASSERT_NE(failure, nullptr) << err.Message();
  EXPECT_EQ(failure->Status, 409);
  EXPECT_EQ(failure->Code, "controller_recovery_required");
  other.Close();

  // An event of another epoch on an open stream ends it with the same failure.
  HTTP stream = shared->dedicated();
  std::thread publisher([&] {
    if (!served.model.WaitForStreams(1, milliseconds(60'000))) return;
    served.model.PublishWithEpoch(testing::TestID(99));
  });
  err = stream.Events(base::Context(), epoch, [](const wire::AgentEvent&) {});
  publisher.join();
  failure = base::As<HTTPFailure>(err);
  ASSERT_NE(failure, nullptr) << err.Message();
  EXPECT_EQ(failure->Status, 409);

  // Raw bytes go out as they are; a clean close ends the stream after what was sent.
  int hints = 0;
  std::thread raw([&] {
    if (!served.model.WaitForStreams(2, milliseconds(60'000))) return;
    served.model.SendRaw("event: ready\ndata: {\"protocol_version\":\"1.0\",\"controller_epoch\":\"" + epoch +
                         "\",\"kind\":\"state\",\"state_revision\":7}\n\n");
    served.model.CloseStreams();
  });
  err = stream.Events(base::Context(), epoch, [&](const wire::AgentEvent& e) {
    ++hints;
    EXPECT_EQ(e.state_revision, 7);
  });
  raw.join();
  EXPECT_TRUE(base::Is(err, ErrEventStreamEnded())) << err.Message();
  EXPECT_EQ(hints, 1);
  stream.Close();
  EXPECT_EQ(served.model.StreamConnects().size(), 3u);
}

}  // namespace
}  // namespace tavmin::core
