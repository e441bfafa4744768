#pragma once
// What the engine needs from outside itself: the state record's repository, the operating
// system (Platform, with its Enforcement and Identity halves), the session facts of a tick, and
// the optional platform operations.
//
// Optional operations are found at the moment of use: each is a small interface that a Platform
// (or Repository) hands out through an accessor returning null when it does not offer it. Call
// them through the free functions below, which apply the fallback the engine relies on, so that
// a platform offering none of them still works.
//
// Thread safety: the engine task, the controller task and the session status server call
// Platform operations, optional ones included, at the same time. Every implementation must be
// safe for concurrent calls. Repository::Commit, Snapshot and Current may likewise be called from any
// task.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "strictjson/record.h"
#include "wire/desired_state.h"
#include "wire/events.h"
#include "wire/scalars.h"
#include "wire/sync_request.h"

namespace tavmin::core {

// The decision of one tick; defined with the decision engine.
struct SessionDecision;

// ---- Errors that implementers return and the engine matches (also when wrapped).

// "unsupported_capability": the platform cannot enforce natively.
const base::Error& ErrUnsupportedNative();
// "inventory unchanged": nothing to report since the last inventory.
const base::Error& ErrInventoryUnchanged();
// "journal full": the record would exceed its size allowance; the change is refused, nothing is
// stored, and the repository stays usable.
const base::Error& ErrJournalFull();

// ---- Records.

// The presence of the managed user. kDerive (empty text) leaves the verdict to the engine.
enum class Presence : uint8_t { kDerive, kPresent, kAbsent, kUnknown };
// "", "present", "absent", "unknown".
std::string_view PresenceText(Presence presence);

// One usage sample. Instants are local wall-clock instants.
struct Observation {
  bool session_active = false;  // the managed login's session is on the console and active
  base::Time start;             // zero when unknown
  base::Time end;               // metered only when after start
  base::Time last_input;        // zero when unknown
  bool selected = false;        // the sample concerns the managed login
  bool foreground = false;      // that session is in front of the user and usable
  bool unlocked = false;
  bool awake = false;
  bool known = false;           // full observer coverage; an unknown sample is never metered
  bool remote = false;          // screen-shared use
  // Set by metering alone, for the parts of a sample inside a protection pause; a platform never
  // sets it.
  bool uncharged = false;
  Presence presence = Presence::kDerive;  // the platform's own verdict, if it has one
  base::Time read_at;                     // zero: the engine uses its own clock
};

// The result of inspecting a login.
struct IdentityFact {
  // The account's NativeIdentity in its exact bytes, compact as the canonical writer produces
  // them. Compared byte for byte with the record's selected_identity (which the record keeps
  // compacted), so one account must always give the same bytes.
  strictjson::RawJSON native;
  wire::Counter revision = 0;
  std::string protection;  // "standard", or "protected" for an administrator or system account
  bool available = false;  // the account exists and could be read
  base::Time observed_at;  // zero when not given
};

inline constexpr std::string_view kProtectionStandard = "standard";
inline constexpr std::string_view kProtectionProtected = "protected";

// What the engine knows about the managed session at one moment.
struct SessionFacts {
  std::string unknown_reason;   // the identity code that made the facts untrusted
  bool package_recovery = false;
  wire::WebsiteStatus websites;
  bool identity_invalid = false;
  bool identity_protected = false;
  Presence presence = Presence::kDerive;
  base::Time presence_at;       // zero when unknown
  bool locked = false;          // on the console with its screen locked
  base::Time local_now;
  base::Time now;               // trusted time when the clock is trusted, else local_now
  bool trusted = false;         // clock trusted and identity confirmed
  bool connected = false;       // last sync accepted under the enrolled controller epoch
  bool clock_trusted = false;
  base::Time protection_time;   // trusted time for a protection pause; zero when unknown
  std::string protection_boot;  // boot identifier protection_time was read for
  nanoseconds protection_age{0};  // monotonic age since boot protection_time was read for
  base::Time local_evidence;    // the record's native_verified_at
  std::string native_health;    // "degraded" unless native enforcement is verified

  // Presence is acted on only while fresh: observed, and local_now between 0 and 5 s after it.
  bool Fresh() const;
};

// Submits the screen lock that PrepareLock prepared. Runs inside a commit with the decision
// lock held: it must not call back into the engine or the repository.
using LockSubmit = std::function<base::Error(const base::Context&)>;

// One doctor check.
using DoctorProbe = std::function<wire::DoctorCheck(const base::Context&)>;

// ---- Repository.

// A change of the record: runs on a private deep copy; an error stores nothing.
using Change = std::function<base::Error(Capsule&)>;

class ReportCommitter;
class JournalMeter;
class StorageKeeper;

class Repository {
 public:
  virtual ~Repository() = default;

  // Waits for its turn among all commits or for the end of ctx (then returns ctx's error), runs
  // change on a deep copy of the last committed record and stores the result before returning.
  // A change's error is returned as it is, with nothing stored. A record beyond the size
  // allowance gives ErrJournalFull, with nothing stored. Commits never interleave.
  virtual base::Error Commit(const base::Context& ctx, const Change& change) = 0;
  // A deep copy of the last committed record; the caller may change it freely.
  virtual Capsule Snapshot() const = 0;
  // The last committed record itself, for a reader that changes nothing: no copy is made, and the
  // record never changes while anyone holds it (a later commit puts a new record in its place).
  // Two calls may answer different records when a commit came between them. This fallback copies;
  // a repository that keeps its record shared answers without one.
  virtual std::shared_ptr<const Capsule> Current() const { return std::make_shared<const Capsule>(Snapshot()); }

  // Optional operations; null when not offered.
  virtual ReportCommitter* AsReportCommitter() { return nullptr; }
  virtual const JournalMeter* AsJournalMeter() const { return nullptr; }
  virtual StorageKeeper* AsStorageKeeper() { return nullptr; }
};

// Commit for best-effort reports: a storage failure is not remembered as a permanent failure of
// the repository.
class ReportCommitter {
 public:
  virtual ~ReportCommitter() = default;
  virtual base::Error CommitReport(const base::Context& ctx, const Change& change) = 0;
};

class JournalMeter {
 public:
  virtual ~JournalMeter() = default;
  // The size in bytes of the stored record.
  virtual int64_t JournalBytes() const = 0;
};

// A repository on a volume that may fill up or fail. A commit whose write fails for a storage
// reason (no space, quota, an I/O error) still makes its change current in memory, so that the
// engine goes on enforcing; the record on disk stays the last one written until a later write
// lands. Nothing that depends on the change being durable (a controller request above all) may
// go out while StorageFailure is set.
class StorageKeeper {
 public:
  virtual ~StorageKeeper() = default;
  // The error of the write that left the current record unwritten; empty once it is on disk.
  virtual base::Error StorageFailure() const = 0;
  // Writes a record that a failed write left in memory alone, and keeps the space reserve in
  // place once writes land; run once every engine step. The write's error, if it failed again.
  virtual base::Error Maintain(const base::Context& ctx) = 0;
  // Whether the space reserve is in place.
  virtual bool ReserveKept() const = 0;
};

namespace detail {
// Test repositories mark the thread while it runs a change. A change that calls back into the
// repository or takes the decision lock would wait for itself; with the mark it fails loudly
// instead (ReentryFault aborts with what was re-entered).
class ChangeScope {
 public:
  ChangeScope();
  ~ChangeScope();
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
};
bool InsideChange();
[[noreturn]] void ReentryFault(const char* what);
}  // namespace detail

// CommitReport when offered, else Commit.
base::Error CommitReport(Repository& repository, const base::Context& ctx, const Change& change);
// JournalBytes when offered, else the length of the snapshot's disk form.
int64_t JournalBytes(const Repository& repository);
// The repository's StorageFailure when it offers one, else nothing.
base::Error StorageFailure(Repository& repository);

// ---- Platform.

// The three native operations; the engine reconciles the native plan through this half alone.
class Enforcement {
 public:
  virtual ~Enforcement() = default;
  // Installs the plan's native enforcement. ErrUnsupportedNative: the plan is recorded as
  // unsupported; any other error leaves it pending for Settle and Verify.
  virtual base::Error Apply(const base::Context& ctx, const NativePlan& plan) = 0;
  // True when the plan's native operations have finished.
  virtual base::Result<bool> Settle(const base::Context& ctx, const NativePlan& plan) = 0;
  // Success when the native state matches the plan.
  virtual base::Error Verify(const base::Context& ctx, const NativePlan& plan) = 0;
};

// Account inspection, all that pairing needs.
class Identity {
 public:
  virtual ~Identity() = default;
  // The fact for the named login; an error means it could not be read now.
  virtual base::Result<IdentityFact> Inspect(const base::Context& ctx, std::string_view login) = 0;
};

class PackageRecoveryReporter;
class WebsiteStatusReporter;
class NativeHealthReporter;
class NativeStatusReporter;
class ConditionReporter;
class InventoryReporter;
class SessionEnforcement;
class ApplicationEnforcement;
class WebsiteEnforcement;
class LocalStatusReporter;
class RuntimeBinder;
class InstallingReceiver;
class SessionAgentTracker;

// The operating system as the engine sees it. A platform that cannot enforce natively answers
// Apply, Settle, Verify and PrepareLock with ErrUnsupportedNative. All operations must be safe
// for concurrent calls.
class Platform : public Enforcement, public Identity {
 public:
  // The record sent as a sync request's capabilities; an error fails that request.
  virtual base::Result<wire::Capabilities> Capabilities(const base::Context& ctx) = 0;
  // The record sent as a sync request's inventory, given a snapshot of the state record.
  // ErrInventoryUnchanged: nothing is sent.
  virtual base::Result<wire::Inventory> Inventory(const base::Context& ctx, const Capsule& capsule) = 0;
  // A submission that locks the managed user's console screen; an error counts as a failed lock.
  virtual base::Result<LockSubmit> PrepareLock(const base::Context& ctx) = 0;
  // One sample covering the time since the previous one; an error means no sample this step.
  virtual base::Result<Observation> Sample(const base::Context& ctx) = 0;

  // Optional operations; null when not offered. Asked at every use.
  virtual PackageRecoveryReporter* AsPackageRecoveryReporter() { return nullptr; }
  virtual WebsiteStatusReporter* AsWebsiteStatusReporter() { return nullptr; }
  virtual NativeHealthReporter* AsNativeHealthReporter() { return nullptr; }
  virtual NativeStatusReporter* AsNativeStatusReporter() { return nullptr; }
  virtual ConditionReporter* AsConditionReporter() { return nullptr; }
  virtual InventoryReporter* AsInventoryReporter() { return nullptr; }
  virtual SessionEnforcement* AsSessionEnforcement() { return nullptr; }
  virtual ApplicationEnforcement* AsApplicationEnforcement() { return nullptr; }
  virtual WebsiteEnforcement* AsWebsiteEnforcement() { return nullptr; }
  virtual LocalStatusReporter* AsLocalStatusReporter() { return nullptr; }
  virtual RuntimeBinder* AsRuntimeBinder() { return nullptr; }
  virtual InstallingReceiver* AsInstallingReceiver() { return nullptr; }
  virtual SessionAgentTracker* AsSessionAgentTracker() { return nullptr; }
};

class Runtime;

class RuntimeBinder {
 public:
  virtual ~RuntimeBinder() = default;
  // Links the platform to the engine that drives it (its decision and its wake of the sync loop).
  // The runtime outlives every use the platform makes of it: the engine task closes the platform
  // before the runtime goes.
  virtual void Bind(Runtime& runtime) = 0;
};

class InstallingReceiver {
 public:
  virtual ~InstallingReceiver() = default;
  // The test whether a package installation of this product is running; it may be called from
  // any task until the platform is closed.
  virtual void SetInstalling(std::function<bool()> installing) = 0;
};

class SessionAgentTracker {
 public:
  virtual ~SessionAgentTracker() = default;
  // An admitted session-agent connection began; the returned function is called once when it ends.
  virtual std::function<void()> SessionAgentConnected() = 0;
};

class LocalStatusReporter {
 public:
  virtual ~LocalStatusReporter() = default;
  // The host's own account of its native enforcement, as a JSON object (its "enforcement" member
  // says "verified" when the host checked its enforcement in place).
  virtual strictjson::Value LocalStatus() = 0;
};

class PackageRecoveryReporter {
 public:
  virtual ~PackageRecoveryReporter() = default;
  // True: no sample, no identity inspection, no native reconcile until the package is recovered.
  virtual bool PackageRecoveryRequired() = 0;
};

class WebsiteStatusReporter {
 public:
  virtual ~WebsiteStatusReporter() = default;
  virtual wire::WebsiteStatus WebsiteStatus() = 0;
};

class NativeHealthReporter {
 public:
  virtual ~NativeHealthReporter() = default;
  // "healthy" or "degraded".
  virtual std::string NativeHealth() = 0;
};

class NativeStatusReporter {
 public:
  virtual ~NativeStatusReporter() = default;
  // May change the status in place: health "recovery", enforcement "unverified", applications
  // and websites.
  virtual void UpdateStatus(wire::AgentStatus& status) = 0;
};

// Conditions and extra administrators that the platform sees.
struct ActiveConditionReport {
  std::vector<wire::ConditionCode> conditions;
  std::vector<wire::AdminAccount> extra_admins;
};

class ConditionReporter {
 public:
  virtual ~ConditionReporter() = default;
  virtual ActiveConditionReport ActiveConditions(const base::Context& ctx) = 0;
};

class InventoryReporter {
 public:
  virtual ~InventoryReporter() = default;
  // The next Inventory returns the full inventory instead of ErrInventoryUnchanged.
  virtual void InventoryRequired() = 0;
};

class SessionEnforcement {
 public:
  virtual ~SessionEnforcement() = default;
  // Gives the decision's entry and lock native effect; an error marks the session effect
  // unverified.
  virtual base::Error ReconcileSession(const base::Context& ctx, const SessionDecision& decision) = 0;
};

class ApplicationEnforcement {
 public:
  virtual ~ApplicationEnforcement() = default;
  virtual void ReconcileApplications(const base::Context& ctx) = 0;
};

class WebsiteEnforcement {
 public:
  virtual ~WebsiteEnforcement() = default;
  // Hands the website rules of the effective policy to the website filter.
  virtual void ReconcileWebsites(const base::Context& ctx, const wire::DesiredState& policy) = 0;
};

// Optional operations with their fallbacks.
bool PackageRecoveryRequired(Platform& platform);                     // fallback false
wire::WebsiteStatus PlatformWebsiteStatus(Platform& platform);        // fallback empty
std::string PlatformNativeHealth(Platform& platform);                 // fallback "healthy"
void UpdateStatus(Platform& platform, wire::AgentStatus& status);     // fallback unchanged
ActiveConditionReport ActiveConditions(Platform& platform, const base::Context& ctx);  // none
void InventoryRequired(Platform& platform);                           // fallback nothing
// Fallback: the decision has no native effect.
base::Error ReconcileSession(Platform& platform, const base::Context& ctx, const SessionDecision& decision);
void ReconcileApplications(Platform& platform, const base::Context& ctx);
void ReconcileWebsites(Platform& platform, const base::Context& ctx, const wire::DesiredState& policy);

// ---- Session facts.

class FactSource {
 public:
  virtual ~FactSource() = default;
  // The facts of this moment; called for every tick and every status view.
  virtual base::Result<core::SessionFacts> SessionFacts(const base::Context& ctx) = 0;
};

}  // namespace tavmin::core
