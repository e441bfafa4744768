#include "testing/memory_repository.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tavmin::testing {
namespace {

// The keys that never change after the record is created.
struct Trust {
  std::string origin, server_ca_pem, client_ca_pem, store_incarnation;
  explicit Trust(const core::Capsule& c)
      : origin(c.origin), server_ca_pem(c.server_ca_pem), client_ca_pem(c.client_ca_pem),
        store_incarnation(c.store_incarnation) {}
  bool operator==(const Trust&) const = default;
};

}  // namespace

MemoryRepository::MemoryRepository(const core::Capsule& initial) {
  // Hold what a reader of the stored bytes would see, as the file-backed repository does. A
  // record that cannot be stored is a broken fixture.
  base::Result<std::string> body = core::EncodeCapsule(initial);
  base::Result<core::Capsule> decoded = body.ok() ? core::DecodeCapsule(*body) : body.error();
  if (!decoded.ok()) {
    std::fprintf(stderr, "MemoryRepository: initial record not storable: %s\n", decoded.error().Message().c_str());
    std::abort();
  }
  body_ = std::move(body).value();
  disk_body_ = body_;
  state_ = std::move(decoded).value();
  disk_size_ = static_cast<int64_t>(core::IndentCapsule(body_).size());
}

const base::Error& MemoryRepository::ErrStorage() {
  static const base::Error err = base::New("agent storage failed");
  return err;
}

const base::Error& MemoryRepository::ErrTrustImmutable() {
  static const base::Error err = base::New("capsule trust is immutable");
  return err;
}

base::Error MemoryRepository::Commit(const base::Context& ctx, const core::Change& change) {
  return commit(ctx, change, false);
}

base::Error MemoryRepository::CommitReport(const base::Context& ctx, const core::Change& change) {
  return commit(ctx, change, true);
}

base::Error MemoryRepository::commit(const base::Context& ctx, const core::Change& change, bool report) {
  if (core::detail::InsideChange()) core::detail::ReentryFault("a repository commit");
  {
    std::unique_lock gate(gate_mu_);
    if (!gate_cv_.wait(gate, ctx.StopToken(), [this] { return !busy_; })) return ctx.Err();
    busy_ = true;
  }
  struct Release {
    MemoryRepository* self;
    ~Release() {
      {
        std::lock_guard gate(self->gate_mu_);
        self->busy_ = false;
      }
      self->gate_cv_.notify_one();
    }
  } release{this};

  core::Capsule next;
  int64_t limit = 0;
  int64_t disk_size = 0;
  {
    std::shared_lock lock(mu_);
    if (failed_) return ErrStorage();
    next = state_;
    limit = journal_limit_;
    disk_size = disk_size_;
  }
  const Trust trust(next);
  {
    const core::detail::ChangeScope scope;
    if (base::Error err = change(next)) return err;
  }
  if (Trust(next) != trust) return ErrTrustImmutable();

  base::Result<std::string> encoded = core::EncodeCapsule(next);
  if (!encoded.ok()) return encoded.error();
  std::string body = std::move(encoded).value();
  if (body == body_ && !storage_err_) return {};
  auto disk = static_cast<int64_t>(core::IndentCapsule(body).size());
  if (disk > std::max(limit, disk_size)) return core::ErrJournalFull();
  if (ctx.Done()) return ctx.Err();
  base::Result<core::Capsule> stored = core::DecodeCapsule(body);
  if (!stored.ok()) return stored.error();

  std::unique_lock lock(mu_);
  if (fail_next_) {
    base::Error err = std::exchange(fail_next_, base::Error());
    if (!report) failed_ = true;
    return err;
  }
  state_ = std::move(stored).value();
  body_ = std::move(body);
  disk_size_ = disk;
  if (storage_fault_) {
    storage_err_ = storage_fault_;
    return {};
  }
  storage_err_ = base::Error();
  disk_body_ = body_;
  ++writes_;
  return {};
}

base::Error MemoryRepository::StorageFailure() const {
  std::shared_lock lock(mu_);
  return storage_err_;
}

base::Error MemoryRepository::Maintain(const base::Context&) {
  std::unique_lock lock(mu_);
  ++maintained_;
  if (failed_) return ErrStorage();
  if (!storage_err_) return {};
  if (storage_fault_) {
    storage_err_ = storage_fault_;
    return storage_err_;
  }
  storage_err_ = base::Error();
  disk_body_ = body_;
  ++writes_;
  return {};
}

bool MemoryRepository::ReserveKept() const {
  std::shared_lock lock(mu_);
  return !storage_err_;
}

void MemoryRepository::SetStorageFault(base::Error err) {
  std::unique_lock lock(mu_);
  storage_fault_ = std::move(err);
}

std::string MemoryRepository::DiskBody() const {
  std::shared_lock lock(mu_);
  return disk_body_;
}

int MemoryRepository::Maintained() const {
  std::shared_lock lock(mu_);
  return maintained_;
}

core::Capsule MemoryRepository::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

int64_t MemoryRepository::JournalBytes() const {
  std::shared_lock lock(mu_);
  return disk_size_;
}

void MemoryRepository::SetJournalLimit(int64_t bytes) {
  std::unique_lock lock(mu_);
  journal_limit_ = bytes;
}

void MemoryRepository::FailNextWrite(base::Error err) {
  std::unique_lock lock(mu_);
  fail_next_ = std::move(err);
}

int MemoryRepository::Writes() const {
  std::shared_lock lock(mu_);
  return writes_;
}

std::string MemoryRepository::Body() const {
  std::shared_lock lock(mu_);
  return body_;
}

}  // namespace tavmin::testing
