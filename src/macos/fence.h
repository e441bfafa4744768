#pragma once
// The fence journal: makes a mutating account-access call safe to repeat although its helper
// child can outlive the daemon, be cut short by a crash or still run when the daemon stops
// waiting. Before the child starts, the daemon durably records the call ("pending.json"); the
// child records that it is about to change something ("started.json") and that it has finished
// ("proof.json"). Before the next mutating call, and when the host asks whether native access is
// quiescent, the journal decides from these records whether the earlier call is certainly over.
//
// A call that fails half-way leaves a started record without a proof: the journal then stays
// unresolved, refusing every mutating call, until the machine restarts. Nothing repairs it: only
// a new boot proves that the child is gone.
//
// A Fence is not safe for concurrent use; its access client serialises every use, and every step
// that reads or writes records runs under the native-call lock (Unchanged only reads file
// status and runs without it).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/error.h"
#include "base/pass.h"
#include "base/result.h"
#include "strictjson/record.h"

namespace tavmin::macos {

// A malformed, foreign or unexpected record, an invalid call id, or a directory that is not the
// daemon's private one. Plain errors, not codes.
inline const base::Error ErrFenceInvalid = base::New("native_fence_invalid");
// An earlier call may still be in flight.
inline const base::Error ErrUnresolved = base::New("native_call_unresolved");

inline constexpr std::string_view kFenceDirectory = "native-fence";
inline constexpr std::string_view kFenceVersion = "1.1";
// Larger records are refused unread.
inline constexpr size_t kMaxFenceRecord = 4096;
// How long a quiet verdict stands while no record file changes.
inline constexpr std::chrono::seconds kQuietFor{60};

// The status of one record file, taken without following links; all zero when it is absent.
struct fileIdentity {
  bool exists = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;  // nanoseconds since the epoch
  int64_t ctime = 0;
  uint32_t uid = 0;
  uint64_t nlink = 0;

  friend bool operator==(const fileIdentity&, const fileIdentity&) = default;
};

// The daemon's record of a call it is about to start.
struct pendingRecord {
  std::string fence_version;
  std::string call_id;
  std::string call_nonce;
  std::string request_digest;
  std::string operation;
  std::string boot_session;

  static constexpr auto JsonFields() {
    using P = pendingRecord;
    return std::tuple{strictjson::Field("fence_version", &P::fence_version),
                      strictjson::Field("call_id", &P::call_id),
                      strictjson::Field("call_nonce", &P::call_nonce),
                      strictjson::Field("request_digest", &P::request_digest),
                      strictjson::Field("operation", &P::operation),
                      strictjson::Field("boot_session", &P::boot_session)};
  }
};

// The child's record that it is about to change something.
struct startedRecord {
  std::string fence_version;
  std::string call_nonce;
  std::string request_digest;

  static constexpr auto JsonFields() {
    using S = startedRecord;
    return std::tuple{strictjson::Field("fence_version", &S::fence_version),
                      strictjson::Field("call_nonce", &S::call_nonce),
                      strictjson::Field("request_digest", &S::request_digest)};
  }
};

// The child's record that the call is over.
struct proofRecord {
  std::string fence_version;
  std::string call_nonce;
  std::string request_digest;
  std::string outcome;  // "completed" or "no_mutation"

  static constexpr auto JsonFields() {
    using P = proofRecord;
    return std::tuple{strictjson::Field("fence_version", &P::fence_version),
                      strictjson::Field("call_nonce", &P::call_nonce),
                      strictjson::Field("request_digest", &P::request_digest),
                      strictjson::Field("outcome", &P::outcome)};
  }
};

// The field rules of the records; false for a record the journal must not trust.
bool validPending(const pendingRecord& r);
bool validStarted(const startedRecord& r);
bool validProof(const proofRecord& r);
bool validCallID(std::string_view id);  // ^[A-Za-z0-9_]{1,128}$

// The boot-session identifier: this boot's identifier, 1 to 64 bytes, else
// "macos_native_unavailable".
base::Result<std::string> BootSession();

using BootFunc = std::function<base::Result<std::string>()>;
using BuildFunc = std::function<base::Result<std::string>(const std::string& nonce)>;

class Fence {
 public:
  // The fence directory's path; the access client opens it for the child.
  const std::string& Directory() const { return dir_; }

  // Records a new call and answers the request body that build makes with the call's nonce.
  // ErrFenceInvalid for a call id the journal cannot hold; ErrUnresolved while an earlier call
  // may still be in flight. Nothing is written unless the call may start.
  base::Result<std::string> Begin(std::string_view call_id, std::string_view operation, const BuildFunc& build);

  // Withdraws the pending record of call_id, whose child never started. ErrFenceInvalid when the
  // pending record is not that call's.
  base::Error Abort(std::string_view call_id);

  // Whether no earlier call can still be in flight. A quiet answer is remembered while the three
  // record files stay as they were.
  base::Result<bool> Quiescent();

  // Whether the remembered quiet verdict still holds: younger than kQuietFor on the monotonic
  // clock, and no record file changed in any status field since. Within one pass the record files
  // are looked at once: a later question in the pass takes that look's answer.
  bool Unchanged() const;

 private:
  friend base::Result<Fence> openFence(const std::string& dir, BootFunc boot, base::Clock& clock);
  Fence(std::string dir, BootFunc boot, base::Clock& clock)
      : dir_(std::move(dir)), boot_(std::move(boot)), clock_(&clock) {}

  std::string path(std::string_view name) const;
  base::Result<std::array<fileIdentity, 3>> identities() const;
  base::Result<bool> resolvedPending(const pendingRecord& pending) const;

  std::string dir_;
  BootFunc boot_;
  base::Clock* clock_;
  std::optional<std::array<fileIdentity, 3>> quiet_;
  std::chrono::nanoseconds quietAt_{0};
  mutable base::PassMark quietPass_;  // the pass in which quiet_ was last seen to hold
};

// The fence of a directory (the state directory or its "websites" directory), with this boot's
// identifier and the system clock.
base::Result<Fence> OpenFence(const std::string& dir);
// Creates "native-fence" in dir when missing; it must be a real directory of mode 0700 owned by
// the effective user (else ErrFenceInvalid).
base::Result<Fence> openFence(const std::string& dir, BootFunc boot, base::Clock& clock = base::SystemClock());

// Reads the record name of the fence directory dir into out: false when the file is absent.
// ErrFenceInvalid for a file that is not a private regular file of at most kMaxFenceRecord
// bytes, or whose content breaks the record's rules; "macos_native_unavailable" when the file
// system fails.
base::Result<bool> readPrivate(const std::string& dir, std::string_view name, pendingRecord& out);
base::Result<bool> readPrivate(const std::string& dir, std::string_view name, startedRecord& out);
base::Result<bool> readPrivate(const std::string& dir, std::string_view name, proofRecord& out);

// Writes body as dir/name through a temporary file, flushed, renamed and the directory flushed.
// A failure leaves no temporary file and never a partial record.
base::Error writeDurable(const std::string& dir, std::string_view name, std::string_view body);

// 16 random bytes as 32 lower-case hexadecimal digits.
base::Result<std::string> newNonce();

}  // namespace tavmin::macos
