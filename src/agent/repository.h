#pragma once
// The state repository: the daemon keeps its whole state in one record (core::Capsule), stored as
// "capsule.json" in a private state directory that this repository owns, locked, for the daemon's
// life. Readers get the committed record itself, which never changes (Current), or deep copies
// (Snapshot); every change is a function run on a copy inside Commit, and the result is written
// atomically (temporary file, flush, rename, directory flush) before anyone can
// see it. A crash at any moment leaves either the old file or the complete new one.
//
// State directory (mode 0700; every file a private file of mode 0600):
//   "capsule.json"   the record indented by two spaces plus one newline; at most 32 MiB
//   "identity.json"  {"store_incarnation":"..."}, compact, written once at creation
//   "agent.lock"     "{}", held under an exclusive advisory lock by the open repository
//   "space.reserve"  room kept on the volume (see Maintain), given up when a write finds none
//
// Reading decides when the daemon must enter recovery instead of running: every condition under
// which the stored record cannot be trusted is ErrRecovery. Cached copies of controller data that
// no longer decode are dropped instead, to be fetched again.
//
// Lock order: the commit gate, then the read/write lock mu_. Commit, CommitReport, Close and
// Erase hold the gate for their whole run; only the gate holder changes the record, and it takes
// mu_ for writing only to publish. Current, Snapshot and JournalBytes take mu_ for reading alone. A change
// runs with the gate held: it must not call Commit (it would wait for itself). Callers that hold
// their own locks (the decision lock, the identity lock, a hold's lock) take them before the gate.

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/pass.h"
#include "base/result.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "store/store.h"

namespace tavmin::agent {

inline const base::Error ErrRecovery = base::New("agent recovery required");
inline const base::Error ErrStorage = base::New("agent storage failed");
inline const base::Error ErrTrustImmutable = base::New("capsule trust is immutable");
inline const base::Error ErrNotHTTPSOrigin = base::New("controller must be an HTTPS origin");

// File names inside a state directory.
inline constexpr std::string_view kCapsuleFile = "capsule.json";
inline constexpr std::string_view kIdentityFile = "identity.json";
inline constexpr std::string_view kLockFile = "agent.lock";
inline constexpr std::string_view kReserveFile = "space.reserve";

// The room the reserve keeps: twice the record's disk size, and never less than 1 MiB.
int64_t ReserveSize(int64_t disk_size);

// The largest "capsule.json" that is read (32 MiB).
inline constexpr int64_t kMaxCapsuleBytes = 33'554'432;
// The disk size up to which any change may grow the record.
inline constexpr int64_t kJournalBaseLimit = 29'356'032;

// The private write: the directory of path must be a private directory, and path, when it exists,
// a private file (a status error other than "does not exist" is returned as it is); then the
// atomic write with mode 0600.
base::Error writePrivateFile(const std::string& path, std::string_view data);

// The privacy checks of a state directory and its three files, in that order; a missing one gives
// its "does not exist" error.
base::Error CheckPermissions(const std::string& dir);

// Creates a new state directory dir (which must not exist) for a first record: "capsule.json",
// then "agent.lock", then "identity.json", then the parent directory flushed. An empty
// store_incarnation is given a new identifier. initial.origin must be an HTTPS origin.
base::Error InitializeCore(const std::string& dir, const core::Capsule& initial);

// Reads and checks a state directory without locking it. Privacy failures and file-system errors
// are returned as they are; a record that cannot be trusted is ErrRecovery.
base::Result<core::Capsule> readCoreCapsule(const std::string& dir);

// Where an open repository's writes of "capsule.json" go. Empty: the private write, streamed from
// the record's pieces so that the disk form is never held whole. Tests count writes with it.
using CapsuleWriter = std::function<base::Error(const std::string& path, std::string_view data)>;

struct OpenResult;

class CoreRepository final : public core::Repository,
                             public core::ReportCommitter,
                             public core::JournalMeter,
                             public core::StorageKeeper {
 public:
  CoreRepository(const CoreRepository&) = delete;
  CoreRepository& operator=(const CoreRepository&) = delete;
  // Close, unless Close or Erase already ran.
  ~CoreRepository() override;

  // A copy of the current record; its large members are shared until either side changes them.
  core::Capsule Snapshot() const override;
  // The current record, shared: a commit publishes a new record in its place and never changes
  // one that was published, so a reader may hold it across commits.
  std::shared_ptr<const core::Capsule> Current() const override;

  // Runs change on a copy of the record and makes the result current once it is stored. A
  // change's error is returned as it is, with nothing changed; a change of origin, server_ca_pem,
  // client_ca_pem or store_incarnation is ErrTrustImmutable; a record beyond the journal limit is
  // core::ErrJournalFull. A write that fails for a storage reason (store::StorageFault) leaves
  // the change current in memory and succeeds: the file keeps the last record written, and every
  // later commit and Maintain writes again until one lands. Any other failed write is latched:
  // every later commit returns ErrStorage. Clock-only progress may reach the disk up to a minute
  // late (see Close).
  base::Error Commit(const base::Context& ctx, const core::Change& change) override;
  // Commit for best-effort reports: a failed write is returned but not latched; a storage fault
  // is Commit's.
  base::Error CommitReport(const base::Context& ctx, const core::Change& change) override;

  // The size of the record's disk form, written yet or not.
  int64_t JournalBytes() const override;

  core::ReportCommitter* AsReportCommitter() override { return this; }
  const core::JournalMeter* AsJournalMeter() const override { return this; }
  core::StorageKeeper* AsStorageKeeper() override { return this; }

  base::Error StorageFailure() const override;
  // Writes a record left unwritten by a storage fault; then, once the file is current, keeps
  // "space.reserve" at ReserveSize of the record. The reserve is wanted only from the first call
  // on: a repository that is only read never makes one. When a write finds no room, the reserve
  // is given up and the write tried once more at once.
  base::Error Maintain(const base::Context& ctx) override;
  bool ReserveKept() const override { return reserve_kept_.load(); }

  // CheckPermissions of the repository's directory.
  base::Error CheckPermissions() const;

  // Writes a deferred record (a failure is not reported) and releases the lock. Without the
  // lock another process may own the directory, so every later commit is ErrStorage; Snapshot and
  // Current still answer. A second Close does nothing.
  void Close();

  // Removes the state directory and everything in it; afterwards every commit is ErrStorage and
  // Snapshot and Current still answer with the last record.
  base::Error Erase();

  // Writes the accounting evidence of a revoked enrollment beside the record (see queries.h).
  base::Error PreserveRevokedAccounting(const base::Context& ctx, const core::Capsule& state) const;

  const std::string& dir() const { return dir_; }

 private:
  friend struct OpenResult;
  friend OpenResult OpenCoreForRecovery(const std::string& dir, base::Clock& clock, CapsuleWriter writer);

  CoreRepository(std::string dir, base::Clock& clock, store::Release release, CapsuleWriter writer);

  // Holds the gate for its lifetime.
  class GateHold;
  // Waits for the gate; false (with nothing held) when ctx ended first. ctx null: no end.
  bool acquireGate(const base::Context* ctx);
  void releaseGate();

  base::Error commit(const base::Context& ctx, const core::Change& change, bool report);
  // Whether the write of body (with next the changed record) may be left for later; sets
  // pending_ when it may.
  bool deferWrite(const GateHold& gate, const core::CapsuleBody& body, const core::Capsule& next);
  // Writes body's disk form, a chunk at a time unless a writer was given.
  base::Error writeDisk(const GateHold& gate, const core::CapsuleBody& body);
  // One write of body's disk form.
  base::Error writeOnce(const core::CapsuleBody& body);
  // A write of body failed for a storage reason: the file stays as it was, the state in memory
  // goes on.
  void keepUnwritten(const GateHold& gate, const base::Error& err);
  // Makes or grows the reserve when it is wanted and short.
  void keepReserve(const GateHold& gate);

  const std::string dir_;
  const std::string capsule_path_;
  base::Clock& clock_;

  // The one-slot commit gate.
  std::mutex gate_mu_;
  std::condition_variable_any gate_cv_;
  bool gate_busy_ = false;

  const CapsuleWriter writer_;

  // Guards body_, state_ and disk_size_ for readers; written only by the gate holder. *state_ is
  // always the reading of body_; it is never null and never changed once published (it is shared
  // with the callers of Current): a commit builds the next record apart and swaps the pointer. The
  // large members of both are shared with snapshots and with the next commit's copy until a
  // change replaces them, so neither a snapshot nor a commit copies them, and a commit encodes and
  // reads back only the members its change replaced.
  mutable std::shared_mutex mu_;
  core::CapsuleBody body_;
  std::shared_ptr<const core::Capsule> state_ = std::make_shared<const core::Capsule>();
  int64_t disk_size_ = 0;
  base::Error storage_err_;  // the storage fault that keeps state_ from the disk

  // Owned by the gate holder.
  store::Release release_;
  bool failed_ = false;
  bool closed_ = false;
  std::optional<struct ::stat> written_;
  base::PassMark written_seen_;  // the pass in which the file was last seen as written_
  base::nanoseconds written_at_{0};  // monotonic
  bool pending_ = false;
  bool unwritten_ = false;  // state_ is newer than the file for a storage fault
  bool reserve_wanted_ = false;
  int64_t reserve_size_ = 0;  // what the reserve was last made to hold
  std::atomic<bool> reserve_kept_ = false;
  base::PassMark reserve_seen_;  // the pass in which the kept reserve was last seen
};

// What OpenCoreForRecovery hands back: the lock release whenever the lock was taken (also when
// the record could not be read, so that the caller can keep the directory locked while it serves
// recovery), the repository when the record was read, and the error otherwise.
struct OpenResult {
  std::unique_ptr<CoreRepository> repository;
  store::Release release;
  base::Error error;
};

// Locks and opens a state directory ("agent.lock" is created when missing). Nothing is written at
// opening.
OpenResult OpenCoreForRecovery(const std::string& dir, base::Clock& clock = base::SystemClock(),
                               CapsuleWriter writer = {});

// OpenCoreForRecovery that releases the lock itself when the record cannot be opened. A directory
// that another process holds fails at once with an error matching store::ErrLocked.
base::Result<std::unique_ptr<CoreRepository>> OpenCore(const std::string& dir,
                                                       base::Clock& clock = base::SystemClock(),
                                                       CapsuleWriter writer = {});

}  // namespace tavmin::agent
