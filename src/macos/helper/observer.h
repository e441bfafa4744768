#pragma once
// The session-observer role: a long-lived root child of the daemon that writes a numbered stream of
// ObservationEvent frames about the managed account's console session (console ownership, screen
// lock, login-window events, sleep and wake, directory changes) and a heartbeat every 2 seconds.
// Its facts come from the endpoint-security client when one can be created, else from the console
// registry polled every second; console ownership and power events come from the run loop in both
// cases. Also the console-user watch that ending a session waits on.
//
// Three tasks write events (the role's main task, the run-loop thread and the endpoint-security
// client's thread); the Emitter's lock makes numbering, time stamping and the frame write one step.
// The observer's mu and sequence locks are leaves, never held while an event is written.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/chan.h"
#include "base/error.h"
#include "macos/helper/records.h"

namespace tavmin::macos::helper {

inline constexpr std::string_view kObserveVersion = "1.2";

struct ObservationEvent {
  std::string Code;
  std::optional<bool> Console;
  uint64_t ContinuousMS = 0;
  bool Delayed = false;
  std::string ESCode;
  std::string Kind;
  std::optional<bool> Locked;
  std::string ObserveVersion{kObserveVersion};
  uint64_t Sequence = 0;
  std::string Source;
};

// Compact JSON in field order, optional members left out as the record says.
std::string EncodeObservationEvent(const ObservationEvent& event);

class Emitter {
 public:
  using Sink = std::function<base::Error(std::string_view body)>;
  Emitter(Sink sink, std::function<uint64_t()> now, std::function<uint64_t(uint64_t mach_time)> delay,
          std::function<void()> fail)
      : sink_(std::move(sink)), now_(std::move(now)), delay_(std::move(delay)), fail_(std::move(fail)) {}

  // Numbers, stamps and writes one event. "started" (or "failed") only as the first event; any other
  // kind is dropped until then, using no sequence number. A failed write runs fail once, and nothing
  // is written after it.
  void Emit(std::string_view kind, std::optional<bool> console = std::nullopt,
            std::optional<uint64_t> mach_time = std::nullopt, std::optional<bool> locked = std::nullopt,
            std::string_view code = {}, std::string_view source = {}, std::string_view es_code = {});

 private:
  std::mutex mu_;
  Sink sink_;
  std::function<uint64_t()> now_;
  std::function<uint64_t(uint64_t)> delay_;
  std::function<void()> fail_;
  uint64_t seq_ = 0;
  bool started_ = false;
  bool failed_ = false;
  uint64_t last_ms_ = 0;
};

// What native callbacks reach. Replaced as a whole; read without a lock.
struct nativeHooks {
  std::function<void()> consoleChanged;
  std::function<void(int kind)> powerChanged;
  std::function<void()> observerReady;
  std::function<void(int kind, uint32_t version, uint64_t global, uint64_t mach_time, const std::string& user)>
      esObserved;
  // The execution broker's client: a program start (start true, with the starting process's
  // effective uid and code directory hash) or another event; client and message are the native
  // ones that tavmin_es_respond answers.
  std::function<void(void* client, const void* message, uint32_t version, uint64_t global, bool start, uint32_t uid,
                     std::string_view hash)>
      esExec;
};
void publishHooks(std::shared_ptr<const nativeHooks> hooks);

// The callbacks the native side calls, each forwarding to the current hooks.
void tavminConsoleChanged();
void tavminPowerChanged(int kind);  // 1 sleep, 2 wake
void tavminObserverReady();
void tavminESObserved(int kind, uint32_t version, uint64_t global, uint64_t mach_time, const char* name,
                      size_t length);
void tavminConsoleWatchChanged(uint64_t id);
void tavminESExec(void* client, const void* message, uint32_t version, uint64_t global, int start, uint32_t euid,
                  const char* hash);

class observer {
 public:
  observer(Account account, Emitter& emitter, bool registry_mode)
      : registry(registry_mode), account_(std::move(account)), emitter_(emitter) {}

  // Whether the console user is the account (same short name and uid); nullopt when unreadable.
  std::optional<bool> consoleIsAccount();
  // The account's on-console lock state, known only while it owns the console.
  std::optional<bool> lockFact(std::optional<bool> console);
  // Reports the lock state when it changed since the last report, or always when forced.
  void pollLock(bool force);
  // One endpoint-security event: a gap in the global numbers is reported as "loss" first.
  void esEvent(int kind, uint32_t version, uint64_t global, uint64_t mach_time, const std::string& user);
  // The started event's lock state in registry mode counts as reported.
  void recordLock(std::optional<bool> locked);

  // Set by the main task before "started"; read by the run loop's console hook.
  std::atomic<bool> registry{false};

 private:
  Account account_;
  Emitter& emitter_;
  std::mutex mu_;
  std::optional<bool> last_locked_;
  bool reported_ = false;
  std::mutex sequence_;
  uint64_t last_global_ = 0;
  bool have_global_ = false;
};

// The role; its exit status.
int RunObserver();

// The run loop: the configuration-store session the console user is read through, console-user
// and power notifications. 1 when it cannot be set up; otherwise it runs until stopped (0).
int tavmin_observer_run();
void tavmin_observer_stop();

// The endpoint-security client's result names.
std::string_view tavmin_es_result_name(int result);
// Creates the role's notification client (kept for the life of the process): its result name,
// "subscribe_failed" when unmuting or subscribing failed.
std::string tavmin_es_observe();
std::string esObserve();
void tavmin_es_release();  // ends the client (the role's end)

// The console-user watch: a channel signalled (coalesced) on every console-user change, and the
// operation that stops it; ok false when the watch could not start.
struct ConsoleWatch {
  std::shared_ptr<base::Chan<bool>> changes;
  std::function<void()> stop;
  bool ok = false;
};
ConsoleWatch watchConsole();
void notifyConsoleWatch(uint64_t id);
void* tavmin_console_watch_start(uint64_t id);
void tavmin_console_watch_stop(void* handle);

}  // namespace tavmin::macos::helper
