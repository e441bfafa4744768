#pragma once
// The daemon's side of the session observation stream: the helper's session-observer role started
// with its request, its numbered events read and checked, and the Tracker that folds them into the
// facts usage is measured by (the account in the foreground, asleep, locked, the directory
// changed). Also the direct probes the enforcement host samples beside the stream: graphical
// sessions of a uid, the console users, the continuous clock and the input idle time.
//
// An ObserverStream runs one reader task, which alone writes to Events; the owner drains Events and
// calls Close once it finds Events closed. A Tracker belongs to one task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "macos/access.h"
#include "sim/plist.h"
#include "sim/subprocess.h"

namespace tavmin::macos {

inline const base::Error ErrObservationProtocol = base::New("macos_observation_protocol");
inline const base::Error ErrSessionEnumeration = base::New("session_enumeration_failed");
inline const base::Error ErrProcessEnumeration = base::New("process_enumeration_failed");

inline constexpr size_t kMaxObservationEvent = 4096;
inline constexpr size_t kObservationQueue = 128;
inline constexpr std::string_view kScreenSharingAgent =
    "/System/Library/CoreServices/RemoteManagement/ScreensharingAgent.bundle/Contents/MacOS/ScreensharingAgent";

struct ObservationEvent {
  uint64_t sequence = 0;
  std::string kind;
  uint64_t continuous_ms = 0;
  std::optional<bool> console;
  bool delayed = false;
  std::optional<bool> locked;
  std::string code;
  std::string source;
  std::string es_code;

  friend bool operator==(const ObservationEvent&, const ObservationEvent&) = default;
};

// One event frame's body, accepted only within the stream's contract; ErrObservationProtocol
// otherwise.
base::Result<ObservationEvent> DecodeObservationEvent(std::string_view body);

// The observation request frame: {"account":{...},"observe_version":"1.2"}.
base::Result<std::string> EncodeObservationRequest(const Account& account);

class Tracker {
 public:
  struct Options {
    bool LoginEstablishesUnlocked = false;
    bool ConsoleLockSnapshot = false;
  };
  Tracker() = default;
  explicit Tracker(Options options) : options_(options) {}

  // Folds one event in; whether the foreground answer changed (in either value).
  bool Apply(const ObservationEvent& event);

  struct Answer {
    bool foreground = false;
    bool known = false;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  Answer Foreground() const;
  bool Asleep() const { return started_ && asleep_; }
  bool ConsoleSession() const { return started_ && !asleep_ && console_seen_ && console_ && !IdentityDirty; }
  bool Locked() const { return started_ && lock_known_ && !unlocked_; }
  bool HasHandshake() const { return started_; }
  bool DirectoryEvents() const { return started_ && !registry_; }
  bool Registry() const { return registry_; }

  // Forgets the stream's facts; keeps the options and IdentityDirty.
  void reset();

  // A "directory_changed" event was seen; only the owner clears it.
  bool IdentityDirty = false;

 private:
  void consoleFact(const ObservationEvent& event);
  void lockSnapshot(const ObservationEvent& event);

  Options options_;
  bool registry_ = false;
  bool started_ = false;
  uint64_t sequence_ = 0;
  bool lock_known_ = false, unlocked_ = false;
  bool console_seen_ = false, console_ = false;
  bool asleep_ = false;
};

struct ObserverTiming {
  std::chrono::milliseconds silence{10000};  // the longest wait for the next frame
  std::chrono::milliseconds request{5000};   // the request frame's write deadline
};

class ObserverStream {
 public:
  ~ObserverStream();
  ObserverStream(const ObserverStream&) = delete;
  ObserverStream& operator=(const ObserverStream&) = delete;

  // Accepted events in order; closed when the stream ended.
  base::Chan<ObservationEvent>& Events() { return *events_; }
  // Kills the child, joins the reader task and reaps the child. Acts once.
  void Close();

  // The stream over a child's pipes: input (the daemon's write end, kept open until the reader
  // ends) and output (the daemon's read end). The child, when given, is killed when ctx ends.
  static std::unique_ptr<ObserverStream> Over(const base::Context& ctx, base::UniqueFd input, base::UniqueFd output,
                                              std::optional<sim::Subprocess> child, ObserverTiming timing = {});

 private:
  ObserverStream() = default;
  void read(base::Context ctx, ObserverTiming timing);

  std::shared_ptr<base::Chan<ObservationEvent>> events_;
  base::UniqueFd input_;
  base::UniqueFd output_;
  std::optional<sim::Subprocess> child_;
  base::CancelFunc cancel_;
  std::mutex mu_;  // guards the child's signal against its reaping
  std::once_flag once_;
  std::jthread reader_;
};

// Starts the installed helper's session-observer role for the account and sends its request.
base::Result<std::unique_ptr<ObserverStream>> StartObserver(const base::Context& ctx, const Account& account,
                                                            ObserverTiming timing = {});

struct Graphical {
  bool OnConsole = false;
  bool OffConsole = false;
  bool ScreenSharing = false;
  bool Measurable() const { return !(OffConsole && ScreenSharing); }
  friend bool operator==(const Graphical&, const Graphical&) = default;
};

base::Result<Graphical> GraphicalSessions(uint32_t uid);
// The uids of the console sessions, repeats removed, in first-seen order.
base::Result<std::vector<uint32_t>> consoleSessionUIDs();
int64_t ContinuousMS();
struct InputIdle {
  std::chrono::nanoseconds idle{0};
  bool flag = false;  // always false on this platform
};
base::Result<InputIdle> InputState();

// Native operations.
int tavmin_console_flags(uint32_t uid);
// Their readings of a console-session property (sim::console::ConsoleUsersProperty's answer).
int consoleFlagsFrom(const base::Result<std::optional<sim::Plist>>& property, uint32_t uid);
int sessionUIDsFrom(const base::Result<std::optional<sim::Plist>>& property, uint32_t* buffer, int capacity);
int tavmin_uid_runs(uint32_t uid, const char* path);
int tavmin_session_uids(uint32_t* buffer, int capacity);
uint64_t tavmin_continuous_ns();
int64_t tavmin_idle_ns();

}  // namespace tavmin::macos
