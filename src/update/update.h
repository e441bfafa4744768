#pragma once
// Self-update: about once a day, and sooner when the controller refuses this client as outdated,
// the updater asks the built-in update origin for the newest release of the daemon's own channel,
// downloads that release's package with a size and digest check, has the platform verify it and
// starts the platform's installer on it, detached from the daemon. Each outcome is written to
// "status.json" in the update directory, where the next daemon finds it, and is the daemon's
// `update` status member.
//
// Threads: Run and its checks run on one task of the engine; Status and Installing are called from
// the status handler and the enforcement host; an installer's exit is reported from a waiter task
// (see Waiters in platform.h) that may outlive the Updater. All of them read or replace the status
// under the status block's lock, a leaf: nothing is called while it is held, and status.json is
// written after it is released.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "logfmt/logfmt.h"
#include "release/release.h"
#include "strictjson/record.h"
#include "update/fetch.h"

namespace tavmin::update {

using std::chrono::hours;
using std::chrono::minutes;
using base::nanoseconds;

// The outcome of the last check, as "status.json" holds it.
struct Status {
  std::string state;  // "current", "installing", "failed" or "unavailable"
  std::string version;
  std::string code;
  std::optional<base::Time> checked_at;  // when the last check began (UTC)
  std::optional<base::Time> started_at;  // when the running installation began

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("state", &Status::state),
                      strictjson::Field("version", &Status::version, strictjson::kOmitEmpty),
                      strictjson::Field("code", &Status::code, strictjson::kOmitEmpty),
                      strictjson::Field("checked_at", &Status::checked_at, strictjson::kOmitEmpty),
                      strictjson::Field("started_at", &Status::started_at, strictjson::kOmitEmpty)};
  }
  friend bool operator==(const Status&, const Status&) = default;
};

inline constexpr std::string_view kStatusFile = "status.json";

// The schedule.
inline constexpr nanoseconds kFirstCheckSpread = minutes(30);
inline constexpr nanoseconds kCheckInterval = hours(20);
inline constexpr nanoseconds kCheckSpread = hours(8);
inline constexpr nanoseconds kLongestWait = hours(28);
inline constexpr nanoseconds kCheckLimit = minutes(15);
inline constexpr nanoseconds kInstallWindow = minutes(30);
inline constexpr nanoseconds kRequiredInterval = hours(1);

// The platform's part of an update.
class Platform {
 public:
  virtual ~Platform() = default;
  // The package's file name for version; empty when this platform has none.
  virtual std::string Asset(const release::Version& version) const = 0;
  // Checks the downloaded package at file before it may be installed as target over current.
  virtual base::Error Verify(const base::Context& ctx, const std::string& file, const release::Version& target,
                             const release::Version& current) = 0;
  // Starts the installer on file, not bound to ctx's end; exited is called with the installer's
  // exit error once it ends while the daemon runs. A failure to start is returned.
  virtual base::Error Install(const base::Context& ctx, const std::string& file,
                              std::function<void(base::Error)> exited) = 0;
};

namespace detail {
// What outlives the Updater: the status, the running installation's start and what recording
// them needs. An installer's exit may arrive after the engine that started it has gone.
struct Block;
}  // namespace detail

class Updater {
 public:
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  release::Version Current;
  std::string Directory;
  // The update origin: HTTPS, ending in "/desktop/".
  std::string Origin;
  // Never follows a redirect.
  std::shared_ptr<const update::Client> Client;
  std::shared_ptr<update::Platform> Platform;
  std::shared_ptr<const logfmt::Logger> Logger;
  // Whether the device holds an enrollment that has not been removed; absent: not asked.
  std::function<bool()> Enrolled;

  // d → a uniformly random duration in [0, d). Tests replace it.
  std::function<nanoseconds(nanoseconds)> jitter;
  // Called with the wait each time Run starts waiting for the next check (tests synchronise on it).
  std::function<void(nanoseconds)> waiting;

  // The schedule loop until ctx ends.
  void Run(const base::Context& ctx);
  // One attempt.
  void Check(const base::Context& ctx);
  update::Status Status() const;
  // An installation started less than 30 minutes ago is running.
  bool Installing() const;
  // A newer client is required: check soon. Never blocks; a second call while one is pending is
  // dropped.
  void UpdateRequired();

  // Internal steps, public for the tests.
  void record(const update::Status& status, base::Time started);
  base::Error clean() const;
  nanoseconds nextCheck() const;
  bool requiredDue() const;

 private:
  friend std::unique_ptr<Updater> New(release::Version, std::string, std::shared_ptr<update::Platform>,
                                      std::shared_ptr<const logfmt::Logger>, base::Clock&);
  Updater() = default;
  void load();
  base::Time now() const;
  void fail(const update::Status& attempt, std::string code, std::string version, const base::Error& err);

  base::Clock* clock_ = nullptr;
  base::Signal required_;
  std::shared_ptr<detail::Block> block_;
};

// An updater for the running version current with its update directory (which exists and is
// private), the built-in origin, a client of the system's trust that never follows a redirect,
// clock's wall time and a uniform jitter; the last outcome is loaded from the directory.
std::unique_ptr<Updater> New(release::Version current, std::string directory, std::shared_ptr<Platform> platform,
                             std::shared_ptr<const logfmt::Logger> logger, base::Clock& clock = base::SystemClock());

// The update origin built into this program.
std::string_view BuiltinOrigin();

}  // namespace tavmin::update
