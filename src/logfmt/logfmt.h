#pragma once
// Structured log lines: one JSON object per line that starts with "timestamp", "level" and
// "message", followed by the record's attributes, the first of them always "event" (a dotted
// name such as "service.failed"). The daemon writes these lines to the system log and the desktop
// application to its log files; both name the fields through canonFields.
//
// Lock: the handler's write lock (shared by a handler and the handlers made from it with
// WithAttrs) is a leaf, held only around the call of the line writer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmin::logfmt {

using base::nanoseconds;

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR": the level as a record carries it, before canonFields.
std::string LevelName(Level level);

struct Attr;

// An attribute value. Times are written as RFC 3339 with their own offset, durations as integer
// nanoseconds, groups as nested objects.
class Value {
 public:
  using Group = std::vector<Attr>;
  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}                // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}              // NOLINT(google-explicit-constructor)
  Value(int64_t i) : v_(i) {}                               // NOLINT(google-explicit-constructor)
  Value(int i) : v_(int64_t{i}) {}                          // NOLINT(google-explicit-constructor)
  Value(unsigned u) : v_(uint64_t{u}) {}                    // NOLINT(google-explicit-constructor)
  Value(uint64_t u) : v_(u) {}                              // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                                  // NOLINT(google-explicit-constructor)
  Value(base::Time t) : v_(t) {}                            // NOLINT(google-explicit-constructor)
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : v_(std::chrono::duration_cast<nanoseconds>(d)) {}
  Value(Group g) : v_(std::make_shared<const Group>(std::move(g))) {}  // NOLINT

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  const Group* group() const {
    auto p = std::get_if<std::shared_ptr<const Group>>(&v_);
    return p ? p->get() : nullptr;
  }

 private:
  std::variant<std::string, int64_t, uint64_t, bool, base::Time, nanoseconds, std::shared_ptr<const Group>> v_;
};

struct Attr {
  std::string key;
  Value value;
};

// The error's text under the key "error".
Attr Err(const base::Error& err);

struct Record {
  base::Time time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// The field naming of every log line. Attributes inside a group (groups not empty) pass unchanged.
// At the top level "time" becomes "timestamp" with a time value written in UTC, "level" keeps its
// key with its value in lower case, "msg" becomes "message"; anything else passes unchanged.
Attr canonFields(const std::vector<std::string>& groups, Attr attr);

// Receives one complete line, newline included, per record.
using LineWriter = std::function<base::Error(std::string_view line)>;

// What a handler changes before it formats anything (the desktop's redaction): every record that
// passes the minimum level, and attributes bound with WithAttrs, once, when they are bound.
class Rewrite {
 public:
  virtual ~Rewrite() = default;
  virtual Record Handle(Record r) const = 0;
  virtual std::vector<Attr> WithAttrs(std::vector<Attr> attrs) const = 0;
};

// Writes records at or above minimum as JSON lines through writer. Handlers are cheap to copy and
// safe to use from several threads; a copy shares the writer and its lock, and the rewrite.
class Handler {
 public:
  Handler(LineWriter writer, Level minimum, std::shared_ptr<const Rewrite> rewrite = nullptr);

  bool Enabled(Level level) const { return level >= minimum_; }
  // Writes one line for r (nothing when its level is below the minimum); the writer's error.
  base::Error Handle(const Record& r) const;
  // A handler that writes attrs after the three leading keys of every line, before the record's own.
  Handler WithAttrs(std::vector<Attr> attrs) const;

 private:
  struct Sink {
    std::mutex mu;
    LineWriter write;
  };
  base::Error write(const Record& r) const;

  std::shared_ptr<Sink> sink_;
  Level minimum_;
  std::shared_ptr<const Rewrite> rewrite_;
  std::vector<Attr> attrs_;  // rewritten already
};

// Makes records: the time from clock, the event as the first attribute. Logging is best effort: a
// failed write is dropped.
class Logger {
 public:
  explicit Logger(Handler handler, base::Clock& clock = base::SystemClock());

  void Log(Level level, std::string_view message, std::string_view event, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::string_view event, std::vector<Attr> attrs = {}) const {
    Log(Level::kDebug, message, event, std::move(attrs));
  }
  void Info(std::string_view message, std::string_view event, std::vector<Attr> attrs = {}) const {
    Log(Level::kInfo, message, event, std::move(attrs));
  }
  void Warn(std::string_view message, std::string_view event, std::vector<Attr> attrs = {}) const {
    Log(Level::kWarn, message, event, std::move(attrs));
  }
  void Error(std::string_view message, std::string_view event, std::vector<Attr> attrs = {}) const {
    Log(Level::kError, message, event, std::move(attrs));
  }
  // A logger whose lines all carry attrs (for example "service").
  Logger With(std::vector<Attr> attrs) const;

 private:
  Handler handler_;
  base::Clock* clock_;
};

}  // namespace tavmin::logfmt
