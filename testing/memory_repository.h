#pragma once
// MemoryRepository: the state repository's semantics without a disk, for engine tests. A change
// runs on a deep copy; its own error is returned unchanged with nothing stored; the stored record
// is the decoding of the encoded change, exactly what a reopening would read; a record beyond the
// journal limit is refused with ErrJournalFull; the four trust keys never change; and a storage
// failure can be injected. A failed Commit write is latched, a failed CommitReport write is not.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"

namespace tavmin::testing {

class MemoryRepository final : public core::Repository,
                               public core::ReportCommitter,
                               public core::JournalMeter,
                               public core::StorageKeeper {
 public:
  // The state repository's limit for a record without a pending envelope.
  static constexpr int64_t kDefaultJournalLimit = 29'356'032;

  explicit MemoryRepository(const core::Capsule& initial = {});

  base::Error Commit(const base::Context& ctx, const core::Change& change) override;
  core::Capsule Snapshot() const override;
  core::ReportCommitter* AsReportCommitter() override { return this; }
  const core::JournalMeter* AsJournalMeter() const override { return this; }
  core::StorageKeeper* AsStorageKeeper() override { return this; }

  base::Error CommitReport(const base::Context& ctx, const core::Change& change) override;
  int64_t JournalBytes() const override;

  // The file-backed repository's rule for a full or failing volume: while SetStorageFault holds
  // an error, every write fails with it, the change stays current in memory and the stored body
  // (DiskBody) keeps the last record written; a commit or Maintain after it is cleared writes.
  base::Error StorageFailure() const override;
  base::Error Maintain(const base::Context& ctx) override;
  bool ReserveKept() const override;
  void SetStorageFault(base::Error err);
  // The body a reopening would read.
  std::string DiskBody() const;
  // Number of Maintain calls.
  int Maintained() const;

  // "agent storage failed": every commit after a latched write failure.
  static const base::Error& ErrStorage();
  // "capsule trust is immutable".
  static const base::Error& ErrTrustImmutable();

  // The disk-form size beyond which a growing commit is refused; a commit never fails for a size
  // the record already has.
  void SetJournalLimit(int64_t bytes);
  // The next write fails with err.
  void FailNextWrite(base::Error err);
  // Number of commits that stored a changed record.
  int Writes() const;
  // The current body (compact encoding).
  std::string Body() const;

 private:
  base::Error commit(const base::Context& ctx, const core::Change& change, bool report);

  // The gate: one commit at a time, waited for with the caller's context.
  std::mutex gate_mu_;
  std::condition_variable_any gate_cv_;
  bool busy_ = false;

  mutable std::shared_mutex mu_;  // after the gate
  core::Capsule state_;
  std::string body_;
  int64_t disk_size_ = 0;
  int64_t journal_limit_ = kDefaultJournalLimit;
  base::Error fail_next_;
  bool failed_ = false;
  int writes_ = 0;
  base::Error storage_fault_;   // injected: every write fails with it
  base::Error storage_err_;     // the fault that keeps body_ from disk_body_
  std::string disk_body_;
  int maintained_ = 0;
};

}  // namespace tavmin::testing
