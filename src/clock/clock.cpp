/*
 * Turns server timestamps into an interval meant to hold the true time, and refuses to answer when
 * readings contradict each other. Observe checks a sample's form, round trip and agreement with
 * earlier state before storing it; Bounds then carries it forward through estimate and
 * estimateElapsed. AnchorProtection has to follow the Observe that accepted its sample, and
 * ProtectionTime reuses estimateElapsed with a difference of boot ages. lastLower_ and lastRead_
 * outlive a dropped sample, so a bound once handed out still limits later samples.
 */
#include "clock/clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/saturating.h"

namespace tavmin::clock {

namespace {

using base::SatMul;
using base::SatSub;

constexpr nanoseconds kMillisecond = std::chrono::milliseconds(1);
constexpr nanoseconds kProtectionMaxAge = std::chrono::hours(24);

nanoseconds Abs(nanoseconds d) {
  // Negating the smallest int64 would overflow.
  if (d.count() == std::numeric_limits<int64_t>::min()) return nanoseconds::max();
  return d.count() < 0 ? -d : d;
}

// The drift allowance for an elapsed time: whole milliseconds times the parts per million, in
// nanoseconds.
nanoseconds Drift(nanoseconds elapsed, int64_t ppm) {
  // One millisecond at one ppm is one nanosecond: 10 s is 10,000 ms, and 100 ppm makes that
  // 1,000,000 ns, or 1 ms.
  return nanoseconds(SatMul(elapsed.count() / 1'000'000, ppm));
}

// Comparisons between local readings use the monotonic readings when both carry one, so a wall
// clock set back does not make a later reading look earlier.
bool Earlier(const Time& a, const Time& b) { return a.Sub(b).count() < 0; }

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01, with years that begin in March so a leap day comes last. 1970-01-01
// itself is year 1969, era 4, yoe 369, doy 306; these sum to 719468 and give day 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads the fixed server-time form "YYYY-MM-DDTHH:MM:SS.mmmZ". Year 0 reads (and is refused by
// the caller's year check), so that only the form itself decides what "does not parse" means.
bool ParseServerTime(std::string_view s, int& year, Time& out) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
    } else if (s[i] != kShape[i]) {
      return false;
    }
  }
  int month, day, hour, minute, second, milli;
  // The shape check above has proved these positions are digits, so the results of Digits are not
  // tested.
  Digits(s, 0, 4, year);
  Digits(s, 5, 2, month);
  Digits(s, 8, 2, day);
  Digits(s, 11, 2, hour);
  Digits(s, 14, 2, minute);
  Digits(s, 17, 2, second);
  Digits(s, 20, 3, milli);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  const int month_days = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 59) return false;
  const int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  out = Time::Unix(secs, int64_t{milli} * 1'000'000);
  return true;
}

}  // namespace

const base::Error& ErrUncertain() {
  static const base::Error err = base::New("clock_uncertain");
  return err;
}

const base::Error& ErrDiscontinuity() {
  static const base::Error err = base::New("clock_discontinuity");
  return err;
}

Clock::Clock(Config config) : config_(std::move(config)) {}

base::Result<clock::Bounds> Clock::estimateElapsed(const Time& now, nanoseconds elapsed,
                                                   nanoseconds maxAge) const {
  if (elapsed.count() < 0 || elapsed > maxAge) return ErrUncertain();
  // Stripping both times forces a pure wall-clock difference to hold against elapsed.
  const nanoseconds wall = now.StripMonotonic().Sub(received_.StripMonotonic());
  if (Abs(nanoseconds(SatSub(wall.count(), elapsed.count()))) > config_.WallDiscontinuity) {
    return ErrDiscontinuity();
  }
  const nanoseconds drift = Drift(elapsed, config_.DriftPPM);
  const Time base = server_.Add(elapsed);
  clock::Bounds b;
  // The server stamped its time somewhere within the round trip, so only Latest takes the whole of
  // it. After 10 s with a 200 ms round trip, Earliest is the server time plus 9.998 s and Latest
  // plus 10.202 s.
  b.Earliest = base.Add(-drift).Add(-kMillisecond);
  b.Latest = base.Add(drift).Add(received_.Sub(sent_)).Add(kMillisecond);
  b.TrustedSince = trustedSince_;
  return b;
}

// The unnamed lock parameter makes callers show that they hold a lock. A discontinuity drops the
// sample here; ErrUncertain leaves valid_ alone.
base::Result<clock::Bounds> Clock::estimate(const std::lock_guard<std::mutex>&, const Time& now,
                                            nanoseconds maxAge) {
  if (!valid_) return ErrUncertain();
  auto b = estimateElapsed(now, config_.Elapsed(now, received_), maxAge);
  if (!b.ok() && base::Is(b.error(), ErrDiscontinuity())) valid_ = false;
  return b;
}

base::Error Clock::Observe(std::string_view serverTime, Time sent, Time received, bool replayed) {
  std::lock_guard lock(mu_);
  if (replayed) return {};
  // Cleared before the checks, so a refused sample also ends the anchor, and an anchor cannot be
  // paired with a later sample's fields.
  protectionBoot_.clear();

  int year = 0;
  Time server;
  const nanoseconds rtt = received.Sub(sent);
  if (!ParseServerTime(serverTime, year, server) || year <= 0 || rtt.count() < 0 ||
      rtt > config_.MaxRTT) {
    valid_ = false;
    return ErrUncertain();
  }

  // Past MaxAge the old sample is not compared, and the new one starts its own chain.
  const bool fresh = valid_ && received.Sub(received_) <= config_.MaxAge;
  if (fresh) {
    auto previous = estimate(lock, received, config_.MaxAge);
    if (!previous.ok()) {
      valid_ = false;
      return previous.error();
    }
    // Both intervals describe the moment of reception and have to overlap; touching ends still
    // agree.
    const Time start = server.Add(-kMillisecond);
    const Time end = server.Add(rtt).Add(kMillisecond);
    if (end.Before(previous->Earliest) || start.After(previous->Latest)) {
      valid_ = false;
      return ErrDiscontinuity();
    }
  }

  if (!lastLower_.IsZero()) {
    // Carried forward to the last reading, the new sample must not contradict a lower bound that
    // was already handed out.
    nanoseconds d = lastRead_.Sub(received);
    // A last reading before this reception leaves nothing to carry forward.
    if (d.count() < 0) d = nanoseconds(0);
    const Time reach = server.Add(rtt).Add(d).Add(Drift(d, config_.DriftPPM)).Add(kMillisecond);
    if (reach.Before(lastLower_)) {
      valid_ = false;
      return ErrDiscontinuity();
    }
  }

  if (!fresh) trustedSince_ = received;
  server_ = server;
  sent_ = sent;
  received_ = received;
  valid_ = true;
  if (server.After(lastLower_)) lastLower_ = server;
  return {};
}

base::Result<clock::Bounds> Clock::Bounds(Time now) {
  std::lock_guard lock(mu_);
  if (valid_) {
    // Unraised, a reading before the reception would give a negative elapsed time and
    // ErrUncertain.
    if (Earlier(now, received_)) now = received_;
    if (!lastRead_.IsZero() && Earlier(now, lastRead_)) now = lastRead_;
  }
  auto b = estimate(lock, now, config_.MaxAge);
  if (!b.ok()) return b;
  if (b->Earliest.Before(lastLower_)) b->Earliest = lastLower_;
  if (b->Earliest.After(b->Latest)) {
    valid_ = false;
    return ErrDiscontinuity();
  }
  // Stored only on success, so a refused reading leaves the floor and the last reading as they
  // were.
  lastLower_ = b->Earliest;
  lastRead_ = now;
  return b;
}

Time Clock::Floor() {
  std::lock_guard lock(mu_);
  return lastLower_;
}

void Clock::AnchorProtection(Time received, std::string boot, nanoseconds age) {
  std::lock_guard lock(mu_);
  if (!valid_ || received.Sub(received_).count() != 0 || !received.Equal(received_)) return;
  protectionBoot_ = std::move(boot);
  protectionAge_ = age;
}

base::Result<Time> Clock::ProtectionTime(Time now, std::string_view boot, nanoseconds age) {
  std::lock_guard lock(mu_);
  // valid_ is not consulted, which lets the anchor outlast MaxAge. An age below the anchored one
  // gives a negative elapsed time and is refused.
  if (boot.empty() || boot != protectionBoot_) return ErrUncertain();
  auto b = estimateElapsed(now, nanoseconds(SatSub(age.count(), protectionAge_.count())),
                           kProtectionMaxAge);
  if (!b.ok()) return b.error();
  return b->Latest;
}

void Clock::Invalidate() {
  std::lock_guard lock(mu_);
  valid_ = false;
  protectionBoot_.clear();
}

base::Result<std::string> ReadBootID() {
  static constexpr const char* kPath = "/proc/sys/kernel/random/boot_id";
  const int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errno(errno, "open", kPath);
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // close may change errno, so the read's value is kept first.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return base::Errno(read_errno, "read", kPath);
  std::string id(buf, static_cast<size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

BootReading BootTime(base::Clock& clock, const BootIDReader& read) {
  auto id = read();
  // ProtectionTime refuses an empty boot, so no age is needed with it.
  if (!id.ok() || id->empty()) return {};
  return {std::move(*id), clock.Monotonic()};
}

}  // namespace tavmin::clock
