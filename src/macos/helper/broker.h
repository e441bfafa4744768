#pragma once
// The execution-broker role: denies program starts by managed users on the daemon's behalf. It
// holds an endpoint-security authorization client for program starts and a store of execution
// leases, each naming one uid and one program (its code directory hash) until an instant of the
// continuous clock a few seconds ahead. A leased start is denied; every other start is allowed.
//
// The broker fails open. Any doubt about its authority (a lost or unordered system event, a change
// in the local directory, a failed answer to the system, a withdrawal, a failed request) latches
// the store: it empties, every start is allowed and the authority epoch advances. Only an
// activation that names the current epoch and a newer batch revision unlatches it, so a daemon
// that stops renewing its leases releases every block within 5 seconds.
//
// Tasks: the role's main task reads requests and changes the store; the client's queue runs
// execution::handle. The store's lock serialises both and is held while the system is answered, so
// no batch changes between a decision and its answer. lifecycle serialises start, stop, replace
// and activation; the gate lets stop wait for the callbacks already in progress. Lock order:
// lifecycle, then the store's lock; the gate's lock is a leaf.

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "macos/helper/entry.h"
#include "macos/helper/frame.h"

namespace tavmin::macos::helper {

inline const base::Error ErrAuthorityLatched = Native("native_authority_latched");
inline const base::Error ErrObsoleteRevision = Native("obsolete_native_revision");
inline const base::Error ErrInvalidLease = Native("invalid_execution_lease");
inline const base::Error ErrProtectedAccount = Native("protected_account");
// identity_uncertain is the account resolution's code (directory.h).

inline constexpr uint64_t kMaxBrokerInteger = (uint64_t{1} << 53) - 1;
inline constexpr size_t kMaxLeases = 512;
inline constexpr uint64_t kMaxLeaseAheadMS = 5000;
inline constexpr size_t kMaxLeaseText = 128;
// Below it every start is allowed: root and the system's own accounts are never managed.
inline constexpr uint32_t kFirstManagedUID = 500;

struct ExecutionLease {
  std::string ID;
  std::string BindingID;
  uint64_t IdentityRevision = 0;
  std::string AccountUUID;  // canonical, upper case
  uint32_t UID = 0;
  std::string CodeDirectoryHash;
  uint64_t ExpiresAtContinuousMS = 0;

  friend bool operator==(const ExecutionLease&, const ExecutionLease&) = default;
};

struct ExecutionBatch {
  uint64_t Revision = 0;
  std::vector<ExecutionLease> Leases;

  friend bool operator==(const ExecutionBatch&, const ExecutionBatch&) = default;
};

struct BrokerRequest {
  uint32_t Version = 0;
  uint64_t RequestID = 0;
  std::string Operation;  // "status", "replace_execution", "activate_execution", "withdraw_execution", "stop"
  uint64_t AuthorityEpoch = 0;  // the batch operations only
  ExecutionBatch Batch;         // the batch operations only
};

struct ExecutionStatus {
  uint64_t ActiveLeaseCount = 0;  // user-and-program pairs still in force; 0 while latched
  uint64_t AuthorityEpoch = 0;
  bool Latched = true;
  uint64_t Revision = 0;  // of the batch in force; 0 before the first

  friend bool operator==(const ExecutionStatus&, const ExecutionStatus&) = default;
};

struct BrokerResponse {
  std::optional<std::string> Code;  // the failure; absent on success
  uint64_t ContinuousMS = 0;
  ExecutionStatus Execution;
  uint64_t RequestID = 0;
  uint32_t Version = 1;
};

// One request frame's body; invalid_invocation for any breach of its format.
base::Result<BrokerRequest> DecodeBrokerRequest(std::string_view body);
// Compact JSON, members in the record's order, the code left out on success.
std::string EncodeBrokerResponse(const BrokerResponse& response);

// Exactly 40 digits or upper-case letters A to F, not all zeros.
bool validCodeHash(std::string_view text);

class LeaseStore {
 public:
  ExecutionStatus Status(uint64_t now);
  // Validates the batch and installs it when its revision is newer than the one in force (the same
  // list again at the same revision changes nothing). Errors: invalid_execution_lease,
  // identity_uncertain, native_authority_latched, obsolete_native_revision.
  base::Error Replace(uint64_t revision, std::vector<ExecutionLease> leases, uint64_t now, uint64_t expected_epoch);
  // Decides one start and answers it with respond(deny) -> whether the system took the answer,
  // all under the store's lock. An answer the system did not take latches the store.
  template <class Respond>
  void RespondExecution(uint32_t uid, std::string_view hash, uint64_t now, Respond&& respond) {
    std::lock_guard lock(mu_);
    if (!respond(deniedLocked(uid, hash, now))) latchLocked();
  }
  void Invalidate();
  // native_authority_latched unless expected is the current epoch.
  base::Error Resume(uint64_t expected_epoch);
  void ObserveSequence(uint64_t sequence, uint32_t version);

 private:
  // A valid hash's 40 digits, kept in place: a batch compiles without an allocation per hash.
  using CodeHash = std::array<char, 40>;
  struct HashKey {
    size_t operator()(const CodeHash& h) const { return std::hash<std::string_view>{}({h.data(), h.size()}); }
  };
  using ByHash = std::unordered_map<CodeHash, uint64_t, HashKey>;

  bool deniedLocked(uint32_t uid, std::string_view hash, uint64_t now) const;
  void latchLocked();

  std::mutex mu_;
  ExecutionBatch batch_;
  std::unordered_map<uint32_t, ByHash> byUID_;  // the latest expiry of each pair
  uint64_t epoch_ = 0;
  bool latched_ = true;
  uint64_t lastGlobal_ = 0;
  bool haveLastGlobal_ = false;
};

// Lets the broker stop only when no system callback is running.
class CallbackGate {
 public:
  // False once closed; otherwise one more callback is in progress until End.
  bool Begin();
  void End();
  // Refuses every later Begin and waits until the callbacks in progress have ended.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  bool closed_ = false;
  int active_ = 0;
};

// What the role takes from its surroundings; tests replace them, the system uses the defaults.
struct BrokerSettings {
  std::function<base::Error()> trust = requirePrivilegedBroker;
  std::function<uint64_t()> now;      // continuous-clock milliseconds; empty: the system's
  std::function<pid_t()> parent;      // empty: getppid
};

// The role's state.
class execution {
 public:
  explicit execution(BrokerSettings settings = {});
  ~execution();
  execution(const execution&) = delete;
  execution& operator=(const execution&) = delete;

  // Publishes the hooks and creates the client; a second start, or a client that cannot be
  // created, is native_execution_unavailable.
  base::Error start();
  // Latches the store, waits for the callbacks in progress and removes the client. Nothing is
  // answered after it.
  void stop();
  // One message of the client's queue.
  void handle(void* client, const void* message, uint32_t version, uint64_t global, bool start, uint32_t uid,
              std::string_view hash);
  // Each uid's account (first lease that names it) resolves, is that lease's account and is
  // neither an administrator nor a system account (protected_account).
  base::Error verify(const std::vector<ExecutionLease>& leases);
  base::Error replace(uint64_t revision, std::vector<ExecutionLease> leases, uint64_t expected_epoch);
  base::Error authorizeActivation(uint64_t revision, std::vector<ExecutionLease> leases, uint64_t expected_epoch);

  uint64_t now() const { return settings_.now(); }
  pid_t parent() const { return settings_.parent(); }
  base::Error trust() const { return settings_.trust(); }

  LeaseStore leases;
  CallbackGate callbacks;

 private:
  BrokerSettings settings_;
  std::mutex lifecycle_;
  bool started_ = false;
  bool running_ = false;
};

// Serves requests on pipe until "stop" (0) or any failure of the request stream, the trust check
// or a response write (1); x is stopped on every way out. parent is the process id the role
// started under.
int serveBroker(Pipe& pipe, execution& x, pid_t parent);

// The role; its exit status.
int RunBroker();

// The native client: 0 running, 1 failed. Its handler calls tavminESExec (observer.h) for every
// message.
int tavmin_es_exec_start();
void tavmin_es_exec_stop();
// 0 when the system took the answer, 1 otherwise.
int tavmin_es_respond(void* client, const void* message, int deny);

}  // namespace tavmin::macos::helper
