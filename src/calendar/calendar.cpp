#include "calendar/calendar.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <cctz/zone_info_source.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"

namespace tavmin::calendar {

namespace detail {
struct ZoneData {
  std::string name;
  cctz::time_zone tz;
};
}  // namespace detail

namespace {

constexpr size_t kMaxNameBytes = 128;
constexpr auto kCacheLifetime = std::chrono::hours(1);
// Compiled zone files are a few kilobytes; a file far beyond that is no zone.
constexpr size_t kMaxZoneFileBytes = 256 * 1024;

// The zone library keeps every zone it loaded, and every name it failed to load, for the life of
// the process, keyed by the name it was given. So it is never given a zone's name: it is given the
// file's bytes behind this prefix (which no valid zone name can carry), and the source below hands
// them back. A changed file is then a new key, and nothing is remembered for a file that is missing.
constexpr std::string_view kBytesKey = "\x01tavmin-zone-bytes:";

class BytesSource final : public cctz::ZoneInfoSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(void* ptr, std::size_t size) override {
    size = std::min(size, bytes_.size() - at_);
    std::memcpy(ptr, bytes_.data() + at_, size);
    at_ += size;
    return size;
  }
  int Skip(std::size_t offset) override {
    at_ += std::min(offset, bytes_.size() - at_);
    return 0;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

std::unique_ptr<cctz::ZoneInfoSource> ZoneSource(
    const std::string& key, const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& fallback) {
  if (key.starts_with(kBytesKey)) return std::make_unique<BytesSource>(key.substr(kBytesKey.size()));
  return fallback(key);
}

// The zone file's bytes: a regular file (links inside the database are followed) of bounded size.
base::Result<std::string> ReadZoneFile(const std::string& path) {
  // Non-blocking, so that a pipe planted under a zone's name cannot stall the open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return base::Errno(errno, "open", path);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Errno(errno, "fstat", path);
  if (!S_ISREG(st.st_mode)) return base::New("not a zone file");
  std::string bytes;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno, "read", path);
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<size_t>(n) > kMaxZoneFileBytes) return base::New("zone file too large");
    bytes.append(buf, static_cast<size_t>(n));
  }
}

cctz::time_point<cctz::seconds> ToPoint(const base::Time& t) {
  return cctz::time_point<cctz::seconds>(cctz::seconds(t.UnixSeconds()));
}

cctz::civil_day ToCivil(const Date& d) { return cctz::civil_day(d.year, d.month, d.day); }

Date FromCivil(const cctz::civil_day& d) {
  return Date{static_cast<int>(d.year()), d.month(), d.day()};
}

bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+';
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const base::Error& ErrTimezone() {
  static const base::Error err = base::New("invalid_timezone");
  return err;
}

const base::Error& ErrDate() {
  static const base::Error err = base::New("invalid date");
  return err;
}

Zone::Zone() : data_(std::make_shared<detail::ZoneData>(detail::ZoneData{"UTC", cctz::utc_time_zone()})) {}

const std::string& Zone::Name() const { return data_->name; }

base::Result<Zone> LoadZone(const std::string& directory, const std::string& name) {
  base::Result<std::string> bytes = ReadZoneFile(directory + "/" + name);
  if (!bytes.ok()) return bytes.error();
  auto data = std::make_shared<detail::ZoneData>();
  data->name = name;
  // The zone library answers UTC together with false for data it cannot read.
  if (!cctz::load_time_zone(std::string(kBytesKey) + *bytes, &data->tz)) return base::New("unknown time zone");
  return Zone(std::move(data));
}

base::Result<Zone> LoadSystemZone(const std::string& name) { return LoadZone(kSystemZoneDirectory, name); }

bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "Local") return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view element = name.substr(start, end - start);
    if (element.empty() || EqualFold(element, "localtime")) return false;
    for (char c : element) {
      if (!NameByte(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

ZoneCache::ZoneCache(base::Clock& clock, Loader loader) : clock_(clock), loader_(std::move(loader)) {}

base::Result<Zone> ZoneCache::Location(std::string_view name) {
  // Refused names never reach the cache or the loader: the name comes from the controller and
  // must not be able to name a file outside the zone database, or this computer's own zone.
  if (!ValidZoneName(name)) return ErrTimezone();
  const base::Time now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end()) {
      // The age is an interval of this process, judged on the monotonic readings; a wall clock
      // set back before the loading (or an hour on) expires the entry too, as a reload is harmless.
      const base::nanoseconds age = now.Sub(it->second.loadedAt);
      const base::nanoseconds wall_age = now.StripMonotonic().Sub(it->second.loadedAt.StripMonotonic());
      if (age.count() >= 0 && age < kCacheLifetime && wall_age.count() >= 0 && wall_age < kCacheLifetime) {
        return it->second.zone;
      }
    }
  }
  const std::string key(name);
  auto loaded = loader_(key);
  std::lock_guard lock(mu_);
  if (!loaded.ok()) {
    cache_.erase(key);
    return ErrTimezone();
  }
  cache_.insert_or_assign(key, Entry{*loaded, now});
  return *loaded;
}

base::Result<Zone> Location(std::string_view name) {
  static ZoneCache cache;
  return cache.Location(name);
}

}  // namespace tavmin::calendar

// Every zone the library loads comes through here; names other than the bytes key (none in this
// program) keep the library's own file lookup.
namespace cctz_extension {
ZoneInfoSourceFactory zone_info_source_factory = tavmin::calendar::ZoneSource;
}  // namespace cctz_extension

namespace tavmin::calendar {

std::string Date::String() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

base::Result<Date> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return ErrDate();
  int fields[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (size_t i = starts[f]; i < starts[f] + lens[f]; ++i) {
      if (text[i] < '0' || text[i] > '9') return ErrDate();
      fields[f] = fields[f] * 10 + (text[i] - '0');
    }
  }
  const Date d{fields[0], fields[1], fields[2]};
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1) return ErrDate();
  // A day the calendar does not have would be normalised into another month.
  if (FromCivil(ToCivil(d)) != d) return ErrDate();
  return d;
}

Date LocalDate(const Zone& zone, const base::Time& t) {
  return FromCivil(cctz::civil_day(cctz::convert(ToPoint(t), zone.data().tz)));
}

base::Time Midnight(const Zone& zone, const Date& date) {
  // convert() answers the instant the clock change ends when midnight is skipped, and the first
  // midnight when it repeats.
  const auto point = cctz::convert(cctz::civil_second(ToCivil(date)), zone.data().tz);
  const base::Time t = base::Time::Unix(point.time_since_epoch().count());
  return InZone(zone, t);
}

Date AddDays(const Date& date, int days) { return FromCivil(ToCivil(date) + days); }

int Weekday(const Date& date) {
  switch (cctz::get_weekday(ToCivil(date))) {
    case cctz::weekday::monday: return 0;
    case cctz::weekday::tuesday: return 1;
    case cctz::weekday::wednesday: return 2;
    case cctz::weekday::thursday: return 3;
    case cctz::weekday::friday: return 4;
    case cctz::weekday::saturday: return 5;
    case cctz::weekday::sunday: return 6;
  }
  return 0;
}

std::string Abbreviation(const Zone& zone, const base::Time& t) {
  return zone.data().tz.lookup(ToPoint(t)).abbr;
}

base::Time InZone(const Zone& zone, const base::Time& t) {
  return t.In(zone.data().tz.lookup(ToPoint(t)).offset);
}

}  // namespace tavmin::calendar
