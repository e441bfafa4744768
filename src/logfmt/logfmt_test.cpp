/*
 * Checks log lines as whole strings, from the leading keys to the final newline. The handler tests
 * write into a Lines buffer, send records with a fixed time and compare the collected text byte
 * for byte; canonFields is also called directly. The Logger tests add a fake clock, a Marker that
 * leaves visible traces of the rewrite, and several threads sharing one logger.
 */
#include "logfmt/logfmt.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_clock.h"

namespace tavmin::logfmt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-01-05T12:00:00 in a zone two hours east of UTC.
const base::Time kNoonEast = base::Time::Unix(1767607200).In(7200);

// The writer captures this object by address, so a Lines has to stay in place and outlive the
// handlers that write to it.
struct Lines {
  std::string text;
  LineWriter writer() {
    return [this](std::string_view line) {
      text += line;
      return base::Error();
    };
  }
};

// The times are two hours ahead of UTC, so 12:00 has to come out as 10:00Z. Trailing zeros of the
// fraction are cut: 500 ms gives .5 and 100 ns gives .0000001. A monotonic reading leaves no trace
// in the text.
TEST(LogLine, LeadingKeysAndTimestamp) {
  struct Case {
    base::Time time;
    Level level;
    const char* want;
  };
  const Case cases[] = {
      {kNoonEast, Level::kWarn, R"({"timestamp":"2026-01-05T10:00:00Z","level":"warn","message":"m"})"},
      {kNoonEast.Add(milliseconds(500)), Level::kInfo,
       R"({"timestamp":"2026-01-05T10:00:00.5Z","level":"info","message":"m"})"},
      {kNoonEast.Add(base::nanoseconds(123456789)), Level::kError,
       R"({"timestamp":"2026-01-05T10:00:00.123456789Z","level":"error","message":"m"})"},
      {kNoonEast.Add(base::nanoseconds(100)), Level::kDebug,
       R"({"timestamp":"2026-01-05T10:00:00.0000001Z","level":"debug","message":"m"})"},
      {kNoonEast.WithMonotonic(42), Level::kInfo,
       R"({"timestamp":"2026-01-05T10:00:00Z","level":"info","message":"m"})"},
  };
  for (const auto& c : cases) {
    // A new buffer and handler per case keep one case's line out of the next comparison.
    Lines out;
    Handler h(out.writer(), Level::kDebug);
    ASSERT_TRUE(h.Handle(Record{c.time, c.level, "m", {}}).ok());
    EXPECT_EQ(out.text, std::string(c.want) + "\n");
  }
}

// Each case puts one attribute in the record, and it follows the three leading keys, so want holds
// just that piece of the object. The unsigned case is the largest uint64_t, which an int64_t
// couldn't hold; three seconds become 3000000000 ns.
TEST(LogLine, AttributeValues) {
  struct Case {
    const char* name;
    Attr attr;
    const char* want;  // what follows "message":"m",
  };
  const Case cases[] = {
      {"string escaped for embedding", {"path", "<a & b>\n\"q\""}, R"("path":"\u003ca \u0026 b\u003e\n\"q\"")"},
      {"signed", {"n", int64_t{-7}}, R"("n":-7)"},
      {"unsigned", {"n", uint64_t{18446744073709551615u}}, R"("n":18446744073709551615)"},
      {"bool", {"unverified", true}, R"("unverified":true)"},
      {"duration as nanoseconds", {"wait", seconds(3)}, R"("wait":3000000000)"},
      {"time keeps its own offset", {"at", kNoonEast}, R"("at":"2026-01-05T12:00:00+02:00")"},
      {"error text", Err(base::New("journal full")), R"("error":"journal full")"},
      {"group, with names inside it left alone",
       {"g", Value::Group{{"time", kNoonEast}, {"msg", "x"}, {"level", "WARN"}}},
       R"("g":{"time":"2026-01-05T12:00:00+02:00","msg":"x","level":"WARN"})"},
      {"nested group", {"a", Value::Group{{"b", Value::Group{{"c", 1}}}}}, R"("a":{"b":{"c":1}})"},
      {"unnamed group lends its members", {"", Value::Group{{"x", 1}, {"y", 2}}}, R"("x":1,"y":2)"},
      {"invalid UTF-8 replaced", {"s", std::string("a\xff")}, R"("s":"a\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines out;
    Handler h(out.writer(), Level::kDebug);
    ASSERT_TRUE(h.Handle(Record{kNoonEast, Level::kInfo, "m", {c.attr}}).ok());
    EXPECT_EQ(out.text, std::string(R"({"timestamp":"2026-01-05T10:00:00Z","level":"info","message":"m",)") +
                            c.want + "}\n");
  }
  // An empty group adds nothing at all.
  Lines out;
  Handler h(out.writer(), Level::kDebug);
  // The message is followed directly by the closing brace, so neither a comma nor the key "g" is
  // left behind.
  ASSERT_TRUE(h.Handle(Record{kNoonEast, Level::kInfo, "m", {{"g", Value::Group{}}}}).ok());
  EXPECT_EQ(out.text, R"({"timestamp":"2026-01-05T10:00:00Z","level":"info","message":"m"})"
                      "\n");
}

// Calls canonFields directly and looks at key and text. Renaming depends on groups being empty,
// not on its depth, and on the exact spelling: "Time" stays as it is.
TEST(LogFields, CanonFields) {
  struct Case {
    const char* name;
    std::vector<std::string> groups;
    Attr in;
    std::string key;
    std::string text;  // the value, when it is text
  };
  const Case cases[] = {
      {"time to UTC timestamp", {}, {"time", kNoonEast.Add(milliseconds(250))}, "timestamp", "2026-01-05T10:00:00.25Z"},
      {"level lower-cased", {}, {"level", "WARN"}, "level", "warn"},
      {"msg renamed", {}, {"msg", "Hello"}, "message", "Hello"},
      {"other keys pass", {}, {"event", "service.failed"}, "event", "service.failed"},
      {"similar key passes", {}, {"Time", "x"}, "Time", "x"},
      {"time inside a group passes", {"g"}, {"time", "later"}, "time", "later"},
      {"level inside a group passes", {"g"}, {"level", "WARN"}, "level", "WARN"},
      {"msg inside a group passes", {"g", "h"}, {"msg", "x"}, "msg", "x"},
      {"a time key without a time value keeps it", {}, {"time", "yesterday"}, "timestamp", "yesterday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Attr out = canonFields(c.groups, c.in);
    EXPECT_EQ(out.key, c.key);
    ASSERT_NE(out.value.get<std::string>(), nullptr);
    EXPECT_EQ(*out.value.get<std::string>(), c.text);
  }
  // A time value inside a group stays a time.
  const Attr kept = canonFields({"g"}, {"time", kNoonEast});
  // The type is checked as well as the value: a conversion to text would make get<base::Time>
  // null.
  ASSERT_NE(kept.value.get<base::Time>(), nullptr);
  EXPECT_TRUE(*kept.value.get<base::Time>() == kNoonEast);
}

// Tries all sixteen pairs of minimum and record level. A minimum of kWarn, for example, leaves two
// lines, warn and error, in that order.
TEST(LogHandler, DropsRecordsBelowTheMinimum) {
  const Level levels[] = {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError};
  for (Level minimum : levels) {
    Lines out;
    Handler h(out.writer(), minimum);
    std::string want;
    for (Level level : levels) {
      ASSERT_TRUE(h.Handle(Record{kNoonEast, level, "m", {}}).ok());
      if (level >= minimum) want += "{\"timestamp\":\"2026-01-05T10:00:00Z\",\"level\":\"" +
                                    [&] { std::string s = LevelName(level); for (char& ch : s) ch = static_cast<char>(std::tolower(ch)); return s; }() +
                                    "\",\"message\":\"m\"}\n";
    }
    EXPECT_EQ(out.text, want) << LevelName(minimum);
  }
}

TEST(LogHandler, ReturnsTheWriterError) {
  const base::Error full = base::New("disk full");
  Handler h([&](std::string_view) { return full; }, Level::kInfo);
  // The handler has to hand back the writer's own error, so that a caller can still recognise it
  // with base::Is.
  EXPECT_TRUE(base::Is(h.Handle(Record{kNoonEast, Level::kInfo, "m", {}}), full));
  // Below the minimum nothing is written, so nothing fails.
  EXPECT_TRUE(h.Handle(Record{kNoonEast, Level::kDebug, "m", {}}).ok());
}

TEST(LogLogger, EventFirstAfterSharedAttributes) {
  // The clock stands at 10:00:00.5 UTC, given in a zone one hour east, and isn't advanced here, so
  // both lines carry the same UTC timestamp.
  testing::FakeClock clock(base::Time::Unix(1767607200, 500'000'000).In(3600), seconds(5));
  Lines out;
  Logger base_logger(Handler(out.writer(), Level::kInfo), clock);
  // With returns a new logger and leaves base_logger as it was, which is why the second line has
  // no "service".
  const Logger log = base_logger.With({{"service", "tavmind"}});
  log.Error("The shared agent stopped", "service.failed", {{"error_code", "state_unavailable"}});
  log.Debug("not written", "x.y");
  base_logger.Info("Installing a newer release", "update.installing", {{"version", "2026.12.1"}});
  EXPECT_EQ(out.text,
            R"({"timestamp":"2026-01-05T10:00:00.5Z","level":"error","message":"The shared agent stopped",)"
            R"("service":"tavmind","event":"service.failed","error_code":"state_unavailable"})"
            "\n"
            R"({"timestamp":"2026-01-05T10:00:00.5Z","level":"info","message":"Installing a newer release",)"
            R"("event":"update.installing","version":"2026.12.1"})"
            "\n");
}

// Marks what it rewrote and counts its calls, so a test sees when and how often it ran.
struct Marker final : Rewrite {
  mutable int records = 0;
  mutable int bindings = 0;
  Record Handle(Record r) const override {
    ++records;
    r.message = "[" + r.message + "]";
    for (Attr& a : r.attrs) a.key = "r." + a.key;
    return r;
  }
  std::vector<Attr> WithAttrs(std::vector<Attr> attrs) const override {
    ++bindings;
    for (Attr& a : attrs) a.key = "b." + a.key;
    return attrs;
  }
};

// The prefixes tell which path an attribute took: "b." was added when it was bound, "r." when its
// record was handled. A doubled prefix such as "b.b.service" would mean a second rewrite.
TEST(LogHandler, RewriteRunsBeforeFormattingAndOnceWhenBinding) {
  testing::FakeClock clock(base::Time::Unix(1767607200), seconds(5));
  auto marker = std::make_shared<Marker>();
  Lines out;
  const Logger root(Handler(out.writer(), Level::kInfo, marker), clock);
  const Logger log = root.With({{"service", "s"}}).With({{"role", "r"}});
  EXPECT_EQ(marker->bindings, 2);
  log.Info("one", "a.b", {{"n", 1}});
  log.Warn("two", "c.d");
  log.Debug("dropped", "e.f");
  // The rewrite sees neither the time, level and message keys as attributes (canonFields names
  // them afterwards) nor the bound attributes again; a record below the level never reaches it.
  EXPECT_EQ(marker->bindings, 2);
  EXPECT_EQ(marker->records, 2);
  EXPECT_EQ(out.text,
            R"({"timestamp":"2026-01-05T10:00:00Z","level":"info","message":"[one]","b.service":"s",)"
            R"("b.role":"r","r.event":"a.b","r.n":1})"
            "\n"
            R"({"timestamp":"2026-01-05T10:00:00Z","level":"warn","message":"[two]","b.service":"s",)"
            R"("b.role":"r","r.event":"c.d"})"
            "\n");
}

TEST(LogLogger, ConcurrentLinesStayWhole) {
  // The writer sees whole lines, one call at a time, even from many threads.
  std::string text;
  // Neither this counter nor text has a lock of its own; the handler's lock is what keeps the
  // calls apart. An overlap would raise in_writer to 2 and set the flag.
  int in_writer = 0;
  bool overlapped = false;
  Handler h(
      [&](std::string_view line) {
        if (++in_writer > 1) overlapped = true;
        text += line;
        --in_writer;
        return base::Error();
      },
      Level::kInfo);
  const Logger log(h);
  {
    // jthread joins in its destructor, so leaving this block waits for all four threads before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop changes it while the threads run.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.Info("tick", "test.tick", {{"thread", t}, {"i", i}});
      });
    }
  }
  EXPECT_FALSE(overlapped);
  size_t lines = 0;
  // Stepping past each newline before the next search counts every one once; 4 threads times 200
  // calls give 800.
  for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 800u);
  // Two objects side by side would mean that a line went out without its newline.
  EXPECT_EQ(text.find("}{"), std::string::npos);
}

}  // namespace
}  // namespace tavmin::logfmt
