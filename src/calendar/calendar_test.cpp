#include "calendar/calendar.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::calendar {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeClock;

// A loader that records every name it is asked for and hands the rest to the zone database.
struct RecordingLoader {
  std::vector<std::string> calls;
  Loader loader() {
    return [this](const std::string& name) {
      calls.push_back(name);
      return LoadSystemZone(name);
    };
  }
};

Zone MustLoad(const std::string& name) {
  auto z = LoadSystemZone(name);
  EXPECT_TRUE(z.ok()) << name;
  return z.ok() ? *z : Zone();
}

base::Time At(int64_t unix_seconds) { return base::Time::Unix(unix_seconds); }

TEST(CalendarLocation, RefusesHostileNamesWithoutLoading) {
  const std::string refused[] = {
      "",
      "Local",
      "/etc/passwd",
      "/usr/share/zoneinfo/UTC",
      "../../../../etc/shadow",
      "Europe/../../../etc/passwd",
      "Europe/./Berlin",
      "..",
      ".",
      "Europe//Berlin",
      "Europe/Berlin/",
      "localtime",
      "LocalTime",
      "Europe/localtime",
      "Europe\\Berlin",
      std::string("Europe/Berlin\0/x", 16),
      "Europe/Berlin ",
      " UTC",
      "zone.tab",
      ":Europe/Berlin",
      "Fixed/UTC+05:00",
      "Europe/Zürich",
      "Europe/Berlin\n",
      std::string(129, 'A'),
  };
  FakeClock fake;
  RecordingLoader rec;
  ZoneCache cache(fake, rec.loader());
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    auto z = cache.Location(name);
    ASSERT_FALSE(z.ok());
    EXPECT_TRUE(base::Is(z.error(), ErrTimezone()));
  }
  EXPECT_TRUE(rec.calls.empty());
}

TEST(CalendarLocation, LooksUpWellFormedNames) {
  struct Case {
    std::string name;
    bool known;
  };
  const Case cases[] = {
      {"UTC", true},
      {"Europe/Berlin", true},
      {"America/Argentina/Buenos_Aires", true},
      {"America/Port-au-Prince", true},
      {"Etc/GMT+5", true},
      {"Etc/GMT-14", true},
      {std::string(128, 'A'), false},
      {"local", false},  // only the exact "Local" is refused by name
      {"Europe/Atlantis", false},
      {"Europe", false},  // a folder of the database, not a zone
  };
  FakeClock fake;
  RecordingLoader rec;
  ZoneCache cache(fake, rec.loader());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.calls.clear();
    auto z = cache.Location(c.name);
    EXPECT_EQ(rec.calls, std::vector<std::string>{c.name});
    ASSERT_EQ(z.ok(), c.known);
    if (c.known) {
      EXPECT_EQ(z->Name(), c.name);
    } else {
      EXPECT_TRUE(base::Is(z.error(), ErrTimezone()));
      EXPECT_EQ(z.error().Message(), "invalid_timezone");
    }
  }
}

TEST(CalendarLocation, CacheLivesOneHour) {
  struct Case {
    const char* name;
    std::function<void(FakeClock&)> move;
    size_t loads;  // loads after the first call and a second one after move
  };
  const Case cases[] = {
      {"same instant", [](FakeClock&) {}, 1},
      {"59 min 59 s later", [](FakeClock& f) { f.Advance(hours(1) - seconds(1)); }, 1},
      {"exactly 1 h later", [](FakeClock& f) { f.Advance(hours(1)); }, 2},
      {"wall clock set back 1 s", [](FakeClock& f) { f.SetWall(f.Now().Add(-seconds(1))); }, 2},
      {"wall clock set forward 2 h", [](FakeClock& f) { f.SetWall(f.Now().Add(hours(2))); }, 2},
      // Two hours passed while the wall clock was set back by as much.
      {"monotonic time alone moves 2 h", [](FakeClock& f) { f.SetMonotonic(f.Monotonic() + hours(2)); }, 2},
      {"an hour passes, wall clock set back 30 min",
       [](FakeClock& f) {
         f.Advance(hours(1));
         f.SetWall(f.Now().Add(-minutes(30)));
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock fake;
    RecordingLoader rec;
    ZoneCache cache(fake, rec.loader());
    ASSERT_TRUE(cache.Location("Europe/Berlin").ok());
    c.move(fake);
    auto z = cache.Location("Europe/Berlin");
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(z->Name(), "Europe/Berlin");
    EXPECT_EQ(rec.calls.size(), c.loads);
  }
}

TEST(CalendarLocation, FailedLoadLeavesNoEntry) {
  FakeClock fake;
  bool fail = false;
  size_t loads = 0;
  ZoneCache cache(fake, [&](const std::string& name) -> base::Result<Zone> {
    ++loads;
    if (fail) return base::New("database unreadable");
    return LoadSystemZone(name);
  });
  ASSERT_TRUE(cache.Location("Europe/Berlin").ok());
  // Expired and now failing: the stale zone is dropped, not served.
  fake.Advance(hours(2));
  fail = true;
  auto z = cache.Location("Europe/Berlin");
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().Message(), "invalid_timezone");
  // Nothing stays behind: the next call tries the database again.
  fail = false;
  EXPECT_TRUE(cache.Location("Europe/Berlin").ok());
  EXPECT_EQ(loads, 3u);
}

// A zone database of the test's own, holding copies of system zone files under other names.
class ZoneDirectory {
 public:
  ZoneDirectory() { EXPECT_EQ(::mkdir(dir_.Join("Test").c_str(), 0700), 0); }
  void Put(const std::string& name, const std::string& system_zone) {
    testing::WriteFileOrDie(dir_.Join(name), testing::ReadFileOrDie(std::string(kSystemZoneDirectory) + "/" + system_zone));
  }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  Loader loader() {
    return [this](const std::string& name) {
      ++loads;
      return LoadZone(dir_.path(), name);
    };
  }
  int loads = 0;

 private:
  testing::TempDir dir_;
};

// The UTC offset of a zone in January 2026, in hours.
int64_t JanuaryOffset(const Zone& zone) { return InZone(zone, At(1767603600)).Offset() / 3600; }

TEST(CalendarLocation, ZoneFilesAreReadAfresh) {
  FakeClock fake;
  ZoneDirectory zones;
  ZoneCache cache(fake, zones.loader());

  // A zone that is not there yet fails and leaves nothing behind, in the cache or below it: once
  // its file appears the next call finds it.
  auto missing = cache.Location("Test/Later");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrTimezone()));
  zones.Put("Test/Later", "Asia/Tokyo");
  auto later = cache.Location("Test/Later");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->Name(), "Test/Later");
  EXPECT_EQ(JanuaryOffset(*later), 9);

  // A changed zone file is seen once the cached zone has expired, not before.
  zones.Put("Test/Zone", "Europe/Berlin");
  ASSERT_TRUE(cache.Location("Test/Zone").ok());
  zones.Put("Test/Zone", "America/New_York");
  fake.Advance(hours(1) - seconds(1));
  auto cached = cache.Location("Test/Zone");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(JanuaryOffset(*cached), 1);
  fake.Advance(seconds(1));
  auto reloaded = cache.Location("Test/Zone");
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(JanuaryOffset(*reloaded), -5);
  // And back again: an earlier version of a file is not mistaken for the one loaded last.
  zones.Put("Test/Zone", "Europe/Berlin");
  fake.Advance(hours(1));
  auto back = cache.Location("Test/Zone");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(JanuaryOffset(*back), 1);
  EXPECT_EQ(zones.loads, 5);
}

TEST(CalendarLocation, OnlyZoneFilesLoad) {
  FakeClock fake;
  ZoneDirectory zones;
  ZoneCache cache(fake, zones.loader());
  zones.Put("Test/Zone", "Europe/Berlin");
  const std::string zone = testing::ReadFileOrDie(zones.Join("Test/Zone"));
  testing::WriteFileOrDie(zones.Join("Test/Empty"), "");
  testing::WriteFileOrDie(zones.Join("Test/Text"), "Europe/Berlin\n");
  testing::WriteFileOrDie(zones.Join("Test/Cut"), zone.substr(0, zone.size() / 2));
  testing::WriteFileOrDie(zones.Join("Test/Huge"), zone + std::string(256 * 1024, '\0'));
  ASSERT_EQ(::mkfifo(zones.Join("Test/Pipe").c_str(), 0600), 0);
  for (const char* name : {"Test", "Test/Empty", "Test/Text", "Test/Cut", "Test/Huge", "Test/Pipe"}) {
    SCOPED_TRACE(name);
    auto z = cache.Location(name);
    ASSERT_FALSE(z.ok());
    EXPECT_TRUE(base::Is(z.error(), ErrTimezone()));
  }
  EXPECT_TRUE(cache.Location("Test/Zone").ok());
}

TEST(CalendarLocation, ProcessCacheUsesTheZoneDatabase) {
  auto z = Location("Europe/Berlin");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(LocalDate(*z, At(1767568500)).String(), "2026-01-05");  // 2026-01-04T23:15:00Z
  EXPECT_FALSE(Location("Local").ok());
  EXPECT_FALSE(Location("../etc/passwd").ok());
}

TEST(CalendarDates, LocalDateOfAnInstant) {
  struct Case {
    const char* zone;
    int64_t unix;
    const char* date;
    int weekday;
    const char* abbreviation;
  };
  const Case cases[] = {
      {"UTC", 1767571200, "2026-01-05", 0, "UTC"},                  // 2026-01-05T00:00:00Z, Monday
      {"UTC", 1767571199, "2026-01-04", 6, "UTC"},                  // one second before: Sunday
      {"Europe/Berlin", 1767568500, "2026-01-05", 0, "CET"},        // 2026-01-04T23:15Z is 00:15 CET
      {"America/Los_Angeles", 1767571200, "2026-01-04", 6, "PST"},  // 16:00 the day before
      {"Pacific/Kiritimati", 1767571200, "2026-01-05", 0, "+14"},   // 14:00 the same day
      {"Europe/Berlin", 1782889200, "2026-07-01", 2, "CEST"},       // 2026-07-01T07:00Z, summer time
      {"Asia/Kolkata", 1767551400, "2026-01-05", 0, "IST"},         // 2026-01-04T18:30Z is midnight IST
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unix));
    const Zone z = MustLoad(c.zone);
    const Date d = LocalDate(z, At(c.unix));
    EXPECT_EQ(d.String(), c.date);
    EXPECT_EQ(Weekday(d), c.weekday);
    EXPECT_EQ(Abbreviation(z, At(c.unix)), c.abbreviation);
  }
}

TEST(CalendarDates, MidnightAndDayLength) {
  struct Case {
    const char* zone;
    Date date;
    int64_t midnight;  // Unix seconds
    int32_t offset;        // of the midnight
    int64_t day_hours;     // to the next midnight
  };
  const Case cases[] = {
      {"UTC", {2026, 1, 5}, 1767571200, 0, 24},
      {"Europe/Berlin", {2026, 1, 5}, 1767567600, 3600, 24},
      {"Europe/Berlin", {2026, 3, 29}, 1774738800, 3600, 23},   // spring forward at 02:00
      {"Europe/Berlin", {2026, 10, 25}, 1792879200, 7200, 25},  // fall back at 03:00
      // Midnight itself skipped: the day starts when the clock change ends, at 01:00.
      {"America/Santiago", {2026, 9, 6}, 1788667200, -10800, 23},
      {"America/Havana", {2026, 3, 8}, 1772946000, -14400, 23},
      // Midnight repeated: the day starts at the first one.
      {"America/Havana", {2026, 11, 1}, 1793505600, -14400, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date.String());
    const Zone z = MustLoad(c.zone);
    const base::Time m = Midnight(z, c.date);
    EXPECT_TRUE(m.Equal(At(c.midnight))) << m.UnixSeconds() << " want " << c.midnight;
    EXPECT_EQ(m.Offset(), c.offset);
    EXPECT_EQ(LocalDate(z, m), c.date);
    EXPECT_EQ(LocalDate(z, m.Add(-seconds(1))), AddDays(c.date, -1));
    const base::Time next = Midnight(z, AddDays(c.date, 1));
    EXPECT_EQ(next.Sub(m), hours(c.day_hours));
  }
}

TEST(CalendarDates, SteppingAndParsing) {
  struct Step {
    Date from;
    int days;
    Date to;
  };
  const Step steps[] = {
      {{2026, 1, 31}, 1, {2026, 2, 1}},   {{2026, 12, 31}, 1, {2027, 1, 1}},
      {{2028, 2, 28}, 1, {2028, 2, 29}},  {{2026, 2, 28}, 1, {2026, 3, 1}},
      {{2026, 3, 1}, -1, {2026, 2, 28}},  {{2026, 1, 5}, -365, {2025, 1, 5}},
      {{2026, 1, 5}, 0, {2026, 1, 5}},    {{2100, 2, 28}, 1, {2100, 3, 1}},
      {{2000, 2, 28}, 1, {2000, 2, 29}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(AddDays(s.from, s.days), s.to) << s.from.String() << " + " << s.days;
  }
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Weekday(AddDays({2026, 1, 5}, i)), i);

  const char* good[] = {"2026-01-05", "2028-02-29", "0001-01-01", "9999-12-31"};
  for (const char* text : good) {
    auto d = ParseDate(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(d->String(), text);
  }
  const char* bad[] = {"2026-02-29", "2026-13-01", "2026-00-10", "2026-01-00", "0000-01-01",
                       "2026-1-05",  "2026/01/05", "2026-01-05T", "+026-01-05", ""};
  for (const char* text : bad) {
    auto d = ParseDate(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_TRUE(base::Is(d.error(), ErrDate()));
  }
}

}  // namespace
}  // namespace tavmin::calendar
