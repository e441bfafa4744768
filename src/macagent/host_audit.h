#pragma once
// The tamper audit's reads of the system and the worker's own state. The audit looks for what the
// per-second sample cannot see: new administrators, a time-zone change between audits, a missing or
// altered user-visible application and a website filter that was switched off or cannot be read.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "macos/access.h"

namespace tavmin::macagent {

using base::nanoseconds;

// What the audit reads, one function value each; tests hand fakes.
struct AuditSystem {
  // One inspection per local login account; an account that cannot be read has none.
  std::function<base::Result<std::vector<macos::Inspection>>(const base::Context&)> accounts;
  std::function<base::Result<std::string>()> boot;  // the boot session id
  std::function<bool()> filterAvailable;            // the extension's executable is trusted
  std::function<bool()> removing;                   // the extension is being removed
  std::function<base::Result<bool>(const base::Context&)> probe;  // the website filter is active
  // Whether the user-visible application is there: (false, no error) when absent, the error when
  // it cannot be examined.
  std::function<std::pair<bool, base::Error>()> applicationExists;
  std::function<bool()> applicationTrusted;  // that copy carries the expected signature
  std::function<bool()> adhocSigned;         // the daemon's own code is ad-hoc signed
};

// The installed system's reads.
AuditSystem MakeAuditSystem();

// Every audit's reads together end after this.
inline constexpr nanoseconds kAuditReadLimit = std::chrono::seconds(30);
// Audits after a success; the longest back-off after failures, which starts at 1 s.
inline constexpr nanoseconds kAuditPeriod = std::chrono::seconds(60);
inline constexpr nanoseconds kAuditFirstBackoff = std::chrono::seconds(1);
// A wake-up never brings an audit closer than this to the previous one.
inline constexpr nanoseconds kAuditSpacing = std::chrono::seconds(1);
// A filter probe after a probe, or while the extension is busy.
inline constexpr nanoseconds kFilterProbePeriod = std::chrono::hours(1);
// Waits after a failed filter probe, by the failure's place in its streak (the last for every
// later one); a streak this long raises the filter hold.
inline constexpr std::array<nanoseconds, 4> kFilterRetries = {std::chrono::seconds(10), std::chrono::seconds(30),
                                                              std::chrono::seconds(60), std::chrono::seconds(300)};
inline constexpr nanoseconds kFilterReportAfter = std::chrono::minutes(15);

// The worker's sources: the reads, bound once when it starts, and the filter probe's schedule and
// failure streak, which live only as long as the worker. Instants are on the monotonic clock.
struct auditSources {
  std::function<base::Result<std::vector<macos::Inspection>>(const base::Context&)> accounts;
  std::function<base::Result<std::string>()> boot;
  std::function<bool()> filterAvailable;
  std::function<bool()> removing;
  std::function<bool()> updating;  // a package installation runs
  std::function<base::Result<bool>(const base::Context&)> probe;
  std::function<std::pair<bool, base::Error>()> applicationExists;
  std::function<bool()> applicationTrusted;
  bool adhoc = false;

  std::optional<nanoseconds> filterNextAt;  // none: probe at the next audit
  std::string filterStatus;                 // "active", "inactive", "unknown" or empty
  int filterFailures = 0;                   // failed probes in the current streak
  nanoseconds filterFailingSince{0};        // first failure of the streak
  bool filterReported = false;              // the streak raised the filter hold

  bool busy() const { return removing() || updating(); }
};

// The retry wait after the streak's failures-th failed probe (1 for the first).
nanoseconds filterRetry(int failures);

}  // namespace tavmin::macagent
