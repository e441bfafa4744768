/*
 * Exercises the event parser, the media type check and the reconnect loop without a network or
 * real waiting. Bodies written as text pass through a byte source into ReadEvents, and the hints,
 * line activity and final error come back as one value. The loop runs against scripted streams
 * with a fake clock, a seeded jitter and a recorded wait, so its ceilings and delays can be
 * compared exactly. The wait itself moves the clock, and after a set number of waits it cancels
 * the loop, which would otherwise keep retrying.
 */
#include "core/sync/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "core/sync/transport.h"
#include "testing/fake_clock.h"
#include "testing/memory_repository.h"
#include "testing/sync_fixtures.h"

namespace tavmin::core {
namespace {

const std::string kEpoch = testing::TestID(testing::kEpoch);

// The default epoch is the one Parse expects, so passing another one exercises the conflict. The
// text holds no line feed and therefore fits on a single data line.
std::string Event(std::string_view epoch = kEpoch) {
  return R"({"protocol_version":"1.0","controller_epoch":")" + std::string(epoch) +
         R"(","kind":"state","state_revision":3})";
}

// The body as a byte source that hands out at most chunk bytes per read, then ends or fails.
ByteSource Source(const std::string& text, size_t chunk = 7, base::Error fail_at_end = {}) {
  // The read position is shared because ByteSource may copy the closure, and copies must go on
  // from the same place. It also lets a non-mutable lambda advance it.
  auto offset = std::make_shared<size_t>(0);
  // The text is captured by value because the source outlives this call, and callers pass
  // temporary strings.
  return [text, chunk, offset, fail_at_end](char* buf, size_t n) -> base::Result<size_t> {
    const size_t left = text.size() - *offset;
    if (left == 0) {
      // The failure comes only once the whole text has been handed out, so the parser is given the
      // full body before it.
      if (fail_at_end) return fail_at_end;
      return size_t{0};
    }
    // With text left, take is at least 1 for a non-zero n and chunk; a 0 here would be taken for
    // the clean end of the body.
    const size_t take = std::min({n, chunk, left});
    std::memcpy(buf, text.data() + *offset, take);
    *offset += take;
    return take;
  };
}

struct Parsed {
  base::Error err;
  int hints = 0;
  int activity = 0;
};

// Runs one body against kEpoch until its end or first error. The counters keep what was delivered
// before that error, so a case can check both.
Parsed Parse(const std::string& text, size_t chunk = 7, base::Error fail_at_end = {}) {
  Parsed p;
  p.err = ReadEvents(Source(text, chunk, fail_at_end), kEpoch, [&] { ++p.activity; },
                     [&](const wire::AgentEvent& e) {
                       EXPECT_EQ(e.controller_epoch, kEpoch);
                       ++p.hints;
                     });
  return p;
}

TEST(ReadEvents, Frames) {
  const std::string event = Event();
  // Two data lines joined by a line feed make one JSON document.
  const size_t cut = event.find(',') + 1;
  // The cut falls just after the first comma, between two JSON tokens, where the line feed that
  // joins the data lines is plain white space. Inside a string it would make the document invalid.
  const std::string split = "data: " + event.substr(0, cut) + "\ndata: " + event.substr(cut) + "\n";
  // Bodies without a blank line show when a rule applies: "id: 7" fails on its own line, while a
  // missing name or missing data is judged when a blank line ends the frame. An unfinished frame
  // at the clean end is dropped without an error.
  struct Case {
    const char* name;
    std::string body;
    int hints;
    // Empty when the message is left open: the case then only has to fail with something other
    // than the clean end.
    std::string err;
  } cases[] = {
      {"ready", "event: ready\ndata: " + event + "\n\n", 1, "event stream ended"},
      {"changed, CR LF", "event: changed\r\ndata: " + event + "\r\n\r\n", 1, "event stream ended"},
      {"two data lines", "event: changed\n" + split + "\n", 1, "event stream ended"},
      {"data without an event", "data: " + event + "\n\n", 0, "invalid event name"},
      {"an unknown event", "event: removed\ndata: " + event + "\n\n", 0, "invalid event name"},
      {"an event only", "event: ready\n\n", 0, "empty event"},
      {"keep-alives and comments", "\n\n: ping\n\n:\n", 0, "event stream ended"},
      {"id", "id: 7\n", 0, "unsupported event field"},
      {"retry", "retry: 1000\n", 0, "unsupported event field"},
      {"a line without a colon is a name", "ident\n", 0, "unsupported event field"},
      {"an empty data line adds nothing", "data\ndata:\n\n", 0, "event stream ended"},
      {"duplicate event", "event: ready\nevent: ready\n", 0, "duplicate event name"},
      {"data:x", "event: ready\ndata:" + event + "\n\n", 1, "event stream ended"},
      {"data:  x keeps one space", "event: ready\ndata:  " + event + "\n\n", 1, "event stream ended"},
      {"an unterminated last line", "event: ready\ndata: " + event + "\n\nevent: ready", 1, "event stream ended"},
      {"a broken document", "event: ready\ndata: {\n\n", 0, ""},
      {"a read failure", "event: ready\n", 0, "event read failed"},
  };
  for (const Case& c : cases) {
    // Single bytes split every line and the CR LF pair across reads, 7 cuts in mid-line, and 4096
    // allows a whole body in one read. The result must not depend on the cuts.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      // The source fails with "reset", yet the case expects "event read failed": the parser
      // reports its own error in place of the cause's message.
      const base::Error fail = std::string(c.name) == "a read failure" ? base::New("reset") : base::Error();
      Parsed p = Parse(c.body, chunk, fail);
      EXPECT_EQ(p.hints, c.hints) << c.name << " in chunks of " << chunk;
      if (!c.err.empty()) {
        EXPECT_EQ(p.err.Message(), c.err) << c.name << " in chunks of " << chunk;
      } else {
        EXPECT_FALSE(p.err.ok()) << c.name;
        EXPECT_NE(p.err.Message(), "event stream ended") << c.name;
      }
    }
  }
  // A leading space kept by "data:  x" makes the document start with a space, which JSON allows;
  // two spaces in the name's place would not be a data line at all.
  EXPECT_EQ(Parse(" data: x\n").err.Message(), "unsupported event field");
}

// The six lines are an empty one, the comment, another empty one, the event, the data and the
// closing empty one. Keep-alives must count, since they show that the stream is alive.
TEST(ReadEvents, ActivityForEveryLine) {
  Parsed p = Parse("\n: ping\n\nevent: ready\ndata: " + Event() + "\n\n");
  EXPECT_EQ(p.activity, 6);
  EXPECT_EQ(p.hints, 1);
}

TEST(ReadEvents, AnotherEpochIsAConflict) {
  Parsed p = Parse("event: changed\ndata: " + Event(testing::TestID(99)) + "\n\n");
  const HTTPFailure* failure = base::As<HTTPFailure>(p.err);
  ASSERT_NE(failure, nullptr) << p.err.Message();
  EXPECT_EQ(failure->Status, 409);
  EXPECT_EQ(failure->Code, "controller_recovery_required");
  EXPECT_EQ(failure->RetryAfter, "");
  // The epoch is checked before the hint is called, so a foreign event never reaches the sync
  // loop.
  EXPECT_EQ(p.hints, 0);
}

TEST(ReadEvents, Limits) {
  // A frame of comment lines: each counts its length plus one. 4,096 in all is accepted.
  auto frame = [](size_t total) {
    // Each line is a colon, line - 2 fillers and a line feed, so it adds exactly line to the frame
    // count: 4096 becomes four lines of 1000 and one of 96. A total that leaves a remainder of 1
    // must not be used, because line - 2 would wrap around.
    std::string body;
    while (total > 0) {
      const size_t line = std::min<size_t>(total, 1000);  // line length + 1
      body += ":" + std::string(line - 2, 'x') + "\n";
      total -= line;
    }
    return body;
  };
  EXPECT_EQ(Parse(frame(4096)).err.Message(), "event stream ended");
  EXPECT_EQ(Parse(frame(4096) + "\n").err.Message(), "event frame too large") << "the empty line counts too";
  EXPECT_EQ(Parse(frame(4097)).err.Message(), "event frame too large");
  EXPECT_EQ(Parse(frame(4096) + "\n", 1).err.Message(), "event frame too large");
  // Frames are counted apart.
  EXPECT_EQ(Parse(frame(2000) + "\n" + frame(4095) + "\n").err.Message(), "event stream ended");
  // The second frame counts 4096 plus 1 for its empty line, which is 4097. With 4095 above it
  // comes to exactly 4096 and passes, and the 2000 of the first frame are not carried over.
  EXPECT_EQ(Parse(frame(2000) + "\n" + frame(4096) + "\n").err.Message(), "event frame too large");

  // The line reader holds 4,097 bytes: a line with its line end (CR included) must fit.
  const std::string fits = ":" + std::string(4095, 'x') + "\n";  // 4,097 bytes with LF
  // The line fills the reader exactly, but counts 4096 bytes plus one towards the frame, one more
  // than a frame may hold.
  EXPECT_EQ(Parse(fits, 4096).err.Message(), "event frame too large") << "read, then too large a frame";
  const std::string too_long = ":" + std::string(4095, 'x') + "\r\n";  // 4,098 bytes
  EXPECT_EQ(Parse(too_long, 4096).err.Message(), "event read failed");
}

TEST(EventStreamMedia, Types) {
  EXPECT_TRUE(eventStreamMedia("text/event-stream"));
  EXPECT_TRUE(eventStreamMedia("text/event-stream; charset=utf-8"));
  EXPECT_TRUE(eventStreamMedia("Text/Event-Stream"));
  EXPECT_TRUE(eventStreamMedia(" text/event-stream ;charset=utf-8"));
  EXPECT_FALSE(eventStreamMedia("application/json"));
  // The whole type is compared, so a longer name with the right prefix does not match.
  EXPECT_FALSE(eventStreamMedia("text/event-streams"));
  EXPECT_FALSE(eventStreamMedia(""));
}

// An event transport whose streams end as the test scripts them.
class ScriptedStreams final : public EventTransport {
 public:
  using Stream = std::function<base::Error(const std::function<void(const wire::AgentEvent&)>&)>;
  // Plays one script per attempt, in order. The epoch is noted first, so attempts made after the
  // scripts run out are counted too; those get an error the loop retries.
  base::Error Events(const base::Context&, std::string_view epoch,
                     const std::function<void(const wire::AgentEvent&)>& hint) override {
    epochs.emplace_back(epoch);
    if (streams.empty()) return ErrEventConnectionUnavailable();
    Stream next = streams.front();
    streams.erase(streams.begin());
    return next(hint);
  }
  std::vector<Stream> streams;
  std::vector<std::string> epochs;
};

// Everything RunEvents needs, with its pacing under the test's control. The pacing closures hold
// this, so an instance must stay where it was built.
struct Reconnects {
  Reconnects() : repo(testing::EnrolledCapsule()) {
    pacing.now = [this] { return clock.Now(); };
    pacing.jitter = [this](nanoseconds ceiling) {
      ceilings.push_back(ceiling);
      // Below 2 ns the only value in range is 0, and a ceiling of 0 would give the distribution an
      // upper bound below its lower one.
      if (ceiling < nanoseconds(2)) return nanoseconds(0);
      // The distribution includes its upper bound, hence the minus 1 that keeps the jitter
      // strictly under the ceiling.
      return nanoseconds(std::uniform_int_distribution<int64_t>(0, ceiling.count() - 1)(random));
    };
    pacing.wait = [this](const base::Context&, nanoseconds d) -> base::Error {
      waits.push_back(d);
      clock.Advance(d);
      // The wait is recorded before it is cancelled, so a run that no failure ends makes exactly
      // max_waits attempts.
      if (waits.size() >= max_waits) return base::Canceled();
      return {};
    };
  }
  base::Error Run() { return RunEvents(base::Context(), repo, streams, hints, pacing); }

  testing::FakeClock clock{testing::At("2026-11-20T09:00:00Z"), std::chrono::seconds(1000)};
  testing::MemoryRepository repo;
  ScriptedStreams streams;
  base::Signal hints;
  EventPacing pacing;
  std::mt19937_64 random{3};
  std::vector<nanoseconds> ceilings;
  std::vector<nanoseconds> waits;
  size_t max_waits = 12;
};

TEST(RunEvents, BackoffCeilingsAndTheResetAfterALongConnection) {
  using std::chrono::seconds;
  Reconnects r;
  EXPECT_TRUE(base::Is(r.Run(), base::Canceled()));
  // No streams are scripted, so each attempt fails at once and n grows by one: 2^8 gives 256 s,
  // and 2^9 would be 512 s but is capped at 300 s.
  const std::vector<nanoseconds> want = {seconds(1),   seconds(2),   seconds(4),   seconds(8),
                                         seconds(16),  seconds(32),  seconds(64),  seconds(128),
                                         seconds(256), seconds(300), seconds(300), seconds(300)};
  EXPECT_EQ(r.ceilings, want);
  for (size_t i = 0; i < r.waits.size(); ++i) EXPECT_LT(r.waits[i], want[i]) << i;
  EXPECT_EQ(r.streams.epochs.size(), 12u);
  EXPECT_EQ(r.streams.epochs.front(), testing::TestID(testing::kEpoch));

  // A connection that lasted 60 s starts the count again: the next wait is below 1 s.
  Reconnects again;
  // Four short failures use the ceilings 1, 2, 4 and 8 s, the fifth stream lasts 60 s, and the
  // sixth attempt finds no script.
  again.max_waits = 6;
  for (int i = 0; i < 4; ++i) again.streams.streams.push_back([](auto&) { return ErrEventReadFailed(); });
  again.streams.streams.push_back([&](auto&) {
    again.clock.Advance(std::chrono::seconds(60));
    return ErrEventStreamEnded();
  });
  (void)again.Run();
  ASSERT_EQ(again.ceilings.size(), 6u);
  EXPECT_EQ(again.ceilings[3], seconds(8));
  // Without the reset this ceiling would be 16 s.
  EXPECT_EQ(again.ceilings[4], seconds(1));
  EXPECT_LT(again.waits[4], seconds(1));
}

TEST(RunEvents, HintsAndTheLastEvent) {
  Reconnects r;
  r.max_waits = 1;
  wire::AgentEvent event;
  event.controller_epoch = testing::TestID(testing::kEpoch);
  r.streams.streams.push_back([&](const std::function<void(const wire::AgentEvent&)>& hint) {
    // Receiving here also uses up the attempt's own wake, so the check after hint can only be met
    // by the event.
    EXPECT_TRUE(r.hints.TryReceive()) << "every attempt wakes the sync loop";
    hint(event);
    EXPECT_TRUE(r.hints.TryReceive()) << "and every event";
    return ErrEventStreamEnded();
  });
  (void)r.Run();
  // The clock moved only during the wait after the event, so taking that wait off gives the moment
  // the event was recorded.
  EXPECT_TRUE(r.repo.Snapshot().last_event.Equal(r.clock.Now().Add(-r.waits.back())));
}

TEST(RunEvents, WhatEndsIt) {
  struct Case {
    const char* name;
    base::Error failure;
    std::string want;
  } cases[] = {
      {"removed", NewHTTPFailure(403, "enrollment_removed", ""), "agent HTTP request failed"},
      {"revoked", NewHTTPFailure(403, "enrollment_revoked", ""), "agent HTTP request failed"},
      {"another epoch", NewHTTPFailure(409, "controller_recovery_required", ""), "agent HTTP request failed"},
  };
  for (const Case& c : cases) {
    Reconnects r;
    r.streams.streams.push_back([&](auto&) { return c.failure; });
    EXPECT_EQ(r.Run().Message(), c.want) << c.name;
    // The loop must return the failure before backing off; had it retried, it would have ended
    // with the cancellation instead.
    EXPECT_TRUE(r.waits.empty()) << c.name;
  }
  // Other refusals are retried, never before their Retry-After.
  Reconnects r;
  r.max_waits = 1;
  r.streams.streams.push_back([](auto&) { return NewHTTPFailure(503, "", "120"); });
  (void)r.Run();
  ASSERT_EQ(r.waits.size(), 1u);
  // The first ceiling is 1 s, so the jitter alone stays below that and the 120 s come from the
  // Retry-After floor.
  EXPECT_EQ(r.waits[0], std::chrono::seconds(120));
  // A Retry-After that cannot be judged (a date without trusted time, or no date at all) sets no
  // floor: the stream keeps reconnecting on its own back-off.
  for (const char* unjudged : {"Wed, 21 Oct 2099 07:28:00 GMT", "soon"}) {
    // ScriptedStreams keeps the default RetryWait, which understands a number of seconds only, so
    // neither text yields a wait.
    Reconnects d;
    d.max_waits = 3;
    for (int i = 0; i < 3; ++i) d.streams.streams.push_back([&](auto&) { return NewHTTPFailure(503, "", unjudged); });
    EXPECT_TRUE(base::Is(d.Run(), base::Canceled())) << unjudged;
    ASSERT_EQ(d.waits.size(), 3u) << unjudged;
    for (size_t i = 0; i < d.waits.size(); ++i) EXPECT_LT(d.waits[i], d.ceilings[i]) << unjudged << " " << i;
  }
}

}  // namespace
}  // namespace tavmin::core
