#pragma once
// commitSignal: the repository the daemon hands to the runtime and the decision engine. Every
// commit attempt, stored or failed, is broadcast, so a task can wait for the record to change
// instead of polling it. A waiter takes Changed() before it reads the record: a commit made after
// that point, even one made before the snapshot was read, wakes it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "core/engine/interfaces.h"

namespace tavmin::daemon {

class commitSignal final : public core::Repository {
 public:
  explicit commitSignal(core::Repository& repository) : repository_(repository) {}

  // The repository's commit; then, whatever its result, every waiter wakes.
  base::Error Commit(const base::Context& ctx, const core::Change& change) override;
  core::Capsule Snapshot() const override { return repository_.Snapshot(); }
  std::shared_ptr<const core::Capsule> Current() const override { return repository_.Current(); }
  // No report-only commit is offered: a report goes through Commit and wakes waiters too.
  const core::JournalMeter* AsJournalMeter() const override { return repository_.AsJournalMeter(); }
  core::StorageKeeper* AsStorageKeeper() override { return repository_.AsStorageKeeper(); }

  // The generation of commit attempts at the moment it was taken.
  class Waitable {
   public:
    // Returns once a commit attempt followed the moment Changed() was called, or with ctx's error
    // when ctx ends first.
    base::Error Wait(const base::Context& ctx) const;

   private:
    friend class commitSignal;
    Waitable(const commitSignal* signal, uint64_t generation) : signal_(signal), generation_(generation) {}
    const commitSignal* signal_;
    uint64_t generation_;
  };
  Waitable Changed() const;

 private:
  core::Repository& repository_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  uint64_t generation_ = 0;
};

}  // namespace tavmin::daemon
