#pragma once
// Time zones for the managed account's local calendar. The zone name comes from the controller's
// policy, never from this computer's own setting (which the managed user could change). Budgets,
// downtime, usage days and leases are counted in local dates of that zone; a local day runs from
// local midnight to the next and lasts 23, 24 or 25 hours.
//
// Lock: ZoneCache's mutex guards only its table and is taken alone; zones are loaded outside it.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"

namespace tavmin::calendar {

// "invalid_timezone": the name is refused or no such zone is known.
const base::Error& ErrTimezone();

namespace detail {
struct ZoneData;
}

// A loaded time zone. Immutable; copies share it.
class Zone {
 public:
  // UTC.
  Zone();
  const std::string& Name() const;
  // The loaded rules, for this module's own functions.
  const detail::ZoneData& data() const { return *data_; }

 private:
  friend base::Result<Zone> LoadZone(const std::string& directory, const std::string& name);
  explicit Zone(std::shared_ptr<const detail::ZoneData> data) : data_(std::move(data)) {}
  std::shared_ptr<const detail::ZoneData> data_;
};

// Loads a zone by name from the zone database rooted at directory, reading its file afresh on
// every call: a failure leaves nothing behind, and a file that changed is seen by the next load.
// It does not check the name: only call it with a name that passed ValidZoneName.
base::Result<Zone> LoadZone(const std::string& directory, const std::string& name);

// The system's zone database.
inline constexpr const char* kSystemZoneDirectory = "/usr/share/zoneinfo";

// LoadZone from the system's zone database.
base::Result<Zone> LoadSystemZone(const std::string& name);

// Whether name has the shape of a zone database name and cannot reach outside the database:
// 1 to 128 bytes of letters, digits, "_", "-", "+" in elements joined by single "/" (so no
// leading or trailing "/", and no "." or ".." element), no element "localtime" (which the zone
// library resolves to this computer's own zone), and not "Local".
bool ValidZoneName(std::string_view name);

using Loader = std::function<base::Result<Zone>(const std::string& name)>;

// Zones by name, cached for an hour; the cache is never persisted. An entry expires once an hour
// has passed on the monotonic clock or on the wall clock, or when the wall clock went back before
// its loading.
class ZoneCache {
 public:
  explicit ZoneCache(base::Clock& clock = base::SystemClock(), Loader loader = LoadSystemZone);

  // The zone of a policy. A refused name, or one the loader does not know, is ErrTimezone; the
  // loader's own error is not passed on, and a failed name leaves no entry behind.
  base::Result<Zone> Location(std::string_view name);

 private:
  struct Entry {
    Zone zone;
    base::Time loadedAt;
  };
  base::Clock& clock_;
  const Loader loader_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
};

// Location on the process's own cache (system clock and zone database).
base::Result<Zone> Location(std::string_view name);

// A calendar date. Dates outside the calendar (day 0, February 30) are normalised where they are
// used, the way a calendar counts on (February 30 is March 2).
struct Date {
  int year = 1;
  int month = 1;
  int day = 1;

  // "YYYY-MM-DD".
  std::string String() const;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// Reads "YYYY-MM-DD" (years 0001 to 9999, a day that exists); ErrDate otherwise.
base::Result<Date> ParseDate(std::string_view text);
// "invalid date".
const base::Error& ErrDate();

// The local date of t in zone.
Date LocalDate(const Zone& zone, const base::Time& t);
// The first instant of date in zone: local midnight, or the end of the clock change when midnight
// falls in one. Written with the zone's offset at that instant.
base::Time Midnight(const Zone& zone, const Date& date);
// date moved by days calendar days (negative goes back).
Date AddDays(const Date& date, int days);
// Monday = 0 to Sunday = 6.
int Weekday(const Date& date);
// The zone's abbreviation at t, such as "CET" or "CEST".
std::string Abbreviation(const Zone& zone, const base::Time& t);
// t written with zone's offset at t (the same instant).
base::Time InZone(const Zone& zone, const base::Time& t);

}  // namespace tavmin::calendar
