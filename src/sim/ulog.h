#pragma once
// The system's unified log on this build: one root-only file of JSON records, one record per line,
// {"time","process","pid","type","line"}. Any process of the system sends its messages here; the
// stand-in "/usr/bin/log" reads them back. Like the platform's log it never reports a failure to
// its callers: a message that cannot be stored is dropped.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace tavmin::sim {

// The platform path of the store. Created by the first message with mode 0600 (its folder 0755),
// so only its owner, root for the daemon, reads it.
inline constexpr std::string_view kUnifiedLog = "/private/var/db/sim/log/unified.jsonl";

// A message longer than this is cut to it; with escaping, its record stays below kLogRecordLimit.
inline constexpr size_t kLogMessageLimit = 32 << 10;
// The longest record line a reader accepts (its line feed not counted).
inline constexpr size_t kLogRecordLimit = 256 << 10;

// Appends one record of the calling process with one O_APPEND write, so records of concurrent
// writers never interleave. error selects the error type, else the default type.
void ulog(bool error, std::string_view message);

struct LogRecord {
  base::Time time;
  std::string process;  // the base name of the writer's executable
  int64_t pid = 0;
  bool error = false;  // "type": "error", else "default"
  std::string line;
};

// The record line of r, without a line feed.
std::string EncodeLogRecord(const LogRecord& r);

// One record line of the store, without its line feed: a JSON object with exactly the five members,
// an RFC 3339 time, a pid from 0 to 2^31-1, a type "default" or "error". Anything else is an error.
base::Result<LogRecord> ReadLogRecord(std::string_view text);

// The store's bytes as records, fed in pieces as they are read. A line longer than kLogRecordLimit
// is skipped without being held, as is a line that is no record; a last line without its line feed
// waits for the rest.
class LogRecordReader {
 public:
  void Feed(std::string_view bytes, const std::function<void(const LogRecord&)>& record);
  // Forgets a partial line (the store was replaced by a new one).
  void Reset();

 private:
  std::string partial_;
  bool skipping_ = false;  // inside a line that grew past the limit
};

}  // namespace tavmin::sim
