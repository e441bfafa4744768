/*
 * Turns an account inspection and the state record into the answers the daemon gives when it has
 * no native enforcement. The identity, inventory and capabilities are first written as JSON and
 * then decoded through the wire contract, so a malformed answer becomes an error instead of
 * leaving the process. Inventory depends on Inspect for the selected login and passes its failure
 * on. The summary functions work on the state record alone: coreSummary collects the members and
 * EncodeSummary writes them out. LocalRecoveryCode decides whether a record with an enrollment id
 * still counts as enrolled.
 */
#include "daemon/core_platform.h"

#include <unistd.h>

#include <array>

#include "agent/version.h"
#include "macos/accounts.h"
#include "strictjson/writer.h"
#include "wire/codec.h"

namespace tavmin::daemon {

namespace sj = strictjson;
using sj::Value;

const base::Error& ErrIdentityUnavailable() {
  static const base::Error err = base::New("identity unavailable");
  return err;
}

base::Result<core::IdentityFact> identityFact(const base::Result<macos::Inspection>& inspected) {
  // An inspection that succeeded but holds no account gets the same error as one that failed, so
  // the caller cannot tell the two apart.
  if (!inspected.ok() || !inspected->account) return ErrIdentityUnavailable();
  const macos::Identity& account = *inspected->account;
  sj::Writer w;
  w.BeginObject();
  w.Key("platform");
  w.String("macos");
  w.Key("generated_uid");
  w.String(account.generated_uid);
  w.Key("uid");
  w.Uint(account.uid);
  w.Key("record_name");
  w.String(account.record_name);
  w.EndObject();
  sj::Value checked;
  // The decoded value is thrown away, since only the check matters here. A contract error is
  // returned as it stands, not replaced by "identity unavailable".
  if (base::Error err = wire::Decode("NativeIdentity", w.out(), checked)) return err;
  core::IdentityFact fact;
  // The writer's bytes become the stored text, so the order of the keys above is part of the fact.
  // They may be moved only after the decode has read them.
  fact.native.text = std::move(w.out());
  fact.revision = 1;
  fact.protection = std::string(account.Protected() ? core::kProtectionProtected : core::kProtectionStandard);
  fact.available = true;
  return fact;
}

base::Result<core::IdentityFact> coreIdentity::Inspect(const base::Context& ctx, std::string_view login) {
  if (ctx.Done()) return ctx.Err();
  // One root id is enough to stay in process: a real uid of 501 with an effective uid of 0 makes
  // this false.
  const bool unprivileged = ::getuid() != 0 && ::geteuid() != 0;
  return identityFact(unprivileged ? macos::InspectAccount(ctx, login) : macos::InspectAccountPrivileged(ctx, login));
}

base::Result<core::Observation> corePlatform::Sample(const base::Context&) { return ErrObservationUnavailable.error(); }
base::Error corePlatform::Apply(const base::Context&, const core::NativePlan&) { return core::ErrUnsupportedNative(); }
base::Error corePlatform::Verify(const base::Context&, const core::NativePlan&) { return core::ErrUnsupportedNative(); }
base::Result<bool> corePlatform::Settle(const base::Context&, const core::NativePlan&) {
  return core::ErrUnsupportedNative();
}
base::Result<core::LockSubmit> corePlatform::PrepareLock(const base::Context&) { return core::ErrUnsupportedNative(); }

base::Result<core::IdentityFact> corePlatform::Inspect(const base::Context& ctx, std::string_view login) {
  return identity_.Inspect(ctx, login);
}

base::Result<wire::Inventory> corePlatform::Inventory(const base::Context& ctx, const core::Capsule& capsule) {
  auto fact = identity_.Inspect(ctx, capsule.selected_login);
  // Without a fact there is neither a native identity nor a protection to report, so no partial
  // inventory is built.
  if (!fact.ok()) return fact.error();
  sj::Writer w;
  w.BeginObject();
  w.Key("revision");
  w.Int(1);
  w.Key("accounts");
  w.BeginArray();
  w.BeginObject();
  w.Key("account_id");
  w.String(capsule.enrollment.account_id);
  w.Key("native_identity");
  // The fact's text is already a JSON object, so it is inserted raw; String would turn it into one
  // quoted string.
  w.Raw(fact->native.text);
  w.Key("identity_revision");
  w.Int(capsule.enrollment.identity_revision);
  w.Key("protection");
  w.String(fact->protection);
  w.Key("label");
  w.String(capsule.selected_login);
  w.Key("status");
  w.String("available");
  w.EndObject();
  w.EndArray();
  w.Key("applications");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  wire::Inventory inventory;
  if (base::Error err = wire::Decode("Inventory", w.out(), inventory)) return err;
  return inventory;
}

base::Result<wire::Capabilities> corePlatform::Capabilities(const base::Context&) {
  sj::Writer w;
  w.BeginObject();
  w.Key("revision");
  w.Int(1);
  w.Key("platform");
  w.String("macos");
  w.Key("os_version");
  w.String("darwin");
  w.Key("os_build");
  w.String("unqualified");
  w.Key("agent_version");
  w.String(agent::Version);
  w.Key("measurement");
  w.String("unsupported");
  w.Key("step_ms");
  w.Null();
  w.Key("enforcement");
  w.String("unsupported");
  w.Key("applications");
  w.BeginObject();
  w.Key("measurement");
  w.String("unsupported");
  w.Key("enforcement");
  w.String("unsupported");
  w.Key("mapping_version");
  w.String("2026.11.1");
  w.EndObject();
  w.Key("websites");
  w.BeginObject();
  w.Key("enforcement");
  w.String("unsupported");
  w.EndObject();
  w.Key("limitations");
  w.BeginArray();
  for (const char* l : {"observer_unavailable", "enforcement_unavailable", "website_filter_unavailable"}) w.String(l);
  w.EndArray();
  w.Key("tamper_signals");
  w.BeginArray();
  w.EndArray();
  w.Key("heartbeat_ms");
  w.Null();
  w.EndObject();
  wire::Capabilities capabilities;
  if (base::Error err = wire::Decode("Capabilities", w.out(), capabilities)) return err;
  return capabilities;
}

std::shared_ptr<core::Platform> sharedCorePlatform(core::Repository& repository) {
  struct fallback {
    explicit fallback(core::Repository& r) : platform(r, identity) {}
    // Declared before platform, so it is built first and destroyed last; platform keeps a
    // reference to it.
    coreIdentity identity;
    corePlatform platform;
  };
  auto owner = std::make_shared<fallback>(repository);
  // The result points at platform but shares ownership of the whole fallback, so the identity
  // stays alive as long as a copy of the pointer does.
  return std::shared_ptr<core::Platform>(owner, &owner->platform);
}

bool LocalRecoveryCode(std::string_view recovery) {
  static constexpr std::array<std::string_view, 4> kCodes = {
      "enrollment_revoked", "agent_state_regression", "controller_recovery_required", "native_release_unverified"};
  for (std::string_view c : kCodes) {
    if (recovery == c) return true;
  }
  return false;
}

namespace {

Value Text(std::string_view s) { return Value::String(std::string(s)); }
Value Counter(int64_t n) { return Value::Number(std::to_string(n)); }
Value TextOrNull(const std::optional<std::string>& s) { return s ? Text(*s) : Value::Null(); }

}  // namespace

statusSummary coreSummary(const core::Capsule& capsule, std::string_view native_code) {
  statusSummary s;
  s.emplace("protocol_version", Text("1.0"));
  // Both conditions count: with an enrollment id present, "agent_state_regression" still gives
  // false, while "identity_mismatch" gives true because it is not in the list.
  s.emplace("enrolled", Value::Bool(!capsule.enrollment.enrollment_id.empty() &&
                                    !LocalRecoveryCode(capsule.recovery_code)));
  s.emplace("account_id", Text(capsule.enrollment.account_id));
  s.emplace("applied_revision", Counter(capsule.applied_revision));
  s.emplace("failed_revision", Counter(capsule.failed_revision));
  s.emplace("failure_code", TextOrNull(capsule.failure_code));
  s.emplace("recovery_code", Text(capsule.recovery_code));
  // An unset instant leaves its member out altogether, while an empty native code is written as
  // null.
  if (!capsule.removed_at.IsZero()) s.emplace("removed_at", Text(capsule.removed_at.UTC().Format()));
  s.emplace("native_code", native_code.empty() ? Value::Null() : Text(native_code));
  if (!capsule.native_verified_at.IsZero()) {
    s.emplace("native_as_of", Text(capsule.native_verified_at.UTC().Format()));
  }
  s.emplace("native_enforcement", Text(native_code.empty() ? "verified" : "unverified"));
  return s;
}

std::string EncodeSummary(const statusSummary& summary) {
  sj::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : summary) {
    w.Key(key);
    w.Generic(value);
  }
  w.EndObject();
  return std::move(w.out());
}

std::optional<std::string> pairingStatusData(const core::Platform&, const localcontrol::Actor&,
                                             const core::Capsule& capsule) {
  // Any recovery code blocks the answer here, not just the four that LocalRecoveryCode knows.
  if (!capsule.recovery_code.empty() || capsule.sync_rejection != "client_update_required") return std::nullopt;
  localcontrol::PairingState state;
  state.update_required = true;
  return sj::Marshal(state);
}

}  // namespace tavmin::daemon
