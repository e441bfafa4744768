/*
 * Supplies the fallbacks that let the engine run on a platform or repository offering none of the
 * optional operations. Each such helper asks the object for the optional interface, forwards to it
 * when the pointer is non-null, and otherwise uses a plain commit, a computed size, a neutral
 * answer or nothing at all. No pointer is kept between calls, so an offer made or withdrawn later
 * counts from the next call. The shared error values, the freshness test and the per-thread mark
 * for running changes live here too.
 */
#include "core/engine/interfaces.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tavmin::core {

const base::Error& ErrUnsupportedNative() {
  // Built once, on first use, and shared by every caller: errors are matched by identity, so a
  // second error made from the same text would not match this one.
  static const base::Error err = base::New("unsupported_capability");
  return err;
}

const base::Error& ErrInventoryUnchanged() {
  static const base::Error err = base::New("inventory unchanged");
  return err;
}

const base::Error& ErrJournalFull() {
  static const base::Error err = base::New("journal full");
  return err;
}

std::string_view PresenceText(Presence presence) {
  switch (presence) {
    case Presence::kPresent: return "present";
    case Presence::kAbsent: return "absent";
    case Presence::kUnknown: return "unknown";
    case Presence::kDerive: break;
  }
  return "";
}

bool SessionFacts::Fresh() const {
  if (presence_at.IsZero()) return false;
  nanoseconds age = local_now.Sub(presence_at);
  // Both ends count as fresh: an age of exactly 5 s passes and 5 s plus 1 ns does not. The lower
  // bound rejects a reading later than local_now, as after the wall clock was set back.
  return age >= nanoseconds(0) && age <= std::chrono::seconds(5);
}

base::Error CommitReport(Repository& repository, const base::Context& ctx, const Change& change) {
  if (ReportCommitter* reporter = repository.AsReportCommitter()) return reporter->CommitReport(ctx, change);
  return repository.Commit(ctx, change);
}

int64_t JournalBytes(const Repository& repository) {
  if (const JournalMeter* meter = repository.AsJournalMeter()) return meter->JournalBytes();
  // Copies and encodes the whole record, so this path costs far more than a meter. A record that
  // cannot be encoded gives 0.
  base::Result<std::string> body = EncodeCapsule(repository.Snapshot());
  return body.ok() ? static_cast<int64_t>(IndentCapsule(*body).size()) : 0;
}

base::Error StorageFailure(Repository& repository) {
  if (StorageKeeper* keeper = repository.AsStorageKeeper()) return keeper->StorageFailure();
  return {};
}

bool PackageRecoveryRequired(Platform& platform) {
  PackageRecoveryReporter* op = platform.AsPackageRecoveryReporter();
  return op != nullptr && op->PackageRecoveryRequired();
}

wire::WebsiteStatus PlatformWebsiteStatus(Platform& platform) {
  if (WebsiteStatusReporter* op = platform.AsWebsiteStatusReporter()) return op->WebsiteStatus();
  return {};
}

std::string PlatformNativeHealth(Platform& platform) {
  if (NativeHealthReporter* op = platform.AsNativeHealthReporter()) return op->NativeHealth();
  return "healthy";
}

void UpdateStatus(Platform& platform, wire::AgentStatus& status) {
  if (NativeStatusReporter* op = platform.AsNativeStatusReporter()) op->UpdateStatus(status);
}

ActiveConditionReport ActiveConditions(Platform& platform, const base::Context& ctx) {
  if (ConditionReporter* op = platform.AsConditionReporter()) return op->ActiveConditions(ctx);
  return {};
}

void InventoryRequired(Platform& platform) {
  if (InventoryReporter* op = platform.AsInventoryReporter()) op->InventoryRequired();
}

base::Error ReconcileSession(Platform& platform, const base::Context& ctx, const SessionDecision& decision) {
  if (SessionEnforcement* op = platform.AsSessionEnforcement()) return op->ReconcileSession(ctx, decision);
  return {};
}

void ReconcileApplications(Platform& platform, const base::Context& ctx) {
  if (ApplicationEnforcement* op = platform.AsApplicationEnforcement()) op->ReconcileApplications(ctx);
}

void ReconcileWebsites(Platform& platform, const base::Context& ctx, const wire::DesiredState& policy) {
  if (WebsiteEnforcement* op = platform.AsWebsiteEnforcement()) op->ReconcileWebsites(ctx, policy);
}

namespace detail {
namespace {
// A count rather than a flag, so that the end of a nested scope leaves the outer one marked; per
// thread, so a change on one thread does not mark another.
thread_local int changes_running = 0;
}  // namespace

ChangeScope::ChangeScope() { ++changes_running; }
ChangeScope::~ChangeScope() { --changes_running; }
bool InsideChange() { return changes_running > 0; }

void ReentryFault(const char* what) {
  std::fprintf(stderr, "re-entered inside a change: %s\n", what);
  std::abort();
}
}  // namespace detail

}  // namespace tavmin::core
