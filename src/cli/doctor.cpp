/*
 * Works out each check as a probe keyed by its id, hands the probes to core::Doctor and turns the
 * report into either the command's output or a daemon's answer. A command run goes from doctor
 * through the platform checks to emitDoctor, which lets loadDoctorProbes add live probes for an
 * elevated caller at "/"; the daemon's side starts at serviceDoctor. Both sides share probeCapsule
 * and probeSync, so a record is judged by the same code live and offline. A later probe replaces
 * an earlier one of the same id, so the order of steps matters, and an id without a probe is
 * reported as unknown.
 */
#include "cli/doctor.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "agent/repository.h"
#include "cli/connection_checks.h"
#include "core/engine/native_plan.h"
#include "core/sync/credential.h"
#include "core/sync/pem.h"
#include "filesecurity/filesecurity.h"
#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "macagent/host.h"
#include "store/store.h"
#include "strictjson/record.h"

namespace tavmin::cli {

namespace {

constexpr std::string_view kUsageDoctor = "tavmin doctor [--root ABSOLUTE_STAGING_DIR] [--json]";

constexpr std::string_view kPass = "pass";
constexpr std::string_view kWarn = "warn";
constexpr std::string_view kFail = "fail";
constexpr std::string_view kUnknown = "unknown";

constexpr std::array<std::string_view, 4> kPairingRecoveryCodes = {
    "enrollment_revoked", "agent_state_regression", "controller_recovery_required", "native_release_unverified"};

// These ids come from the command's own platform checks, so loadDoctorProbes skips them in a
// daemon's report and emitDoctor does not mark them permission_required.
bool isPackageCheck(std::string_view id) { return id == "package_signature" || id == "package_layout"; }

// Replaces a probe already held for id, where emplace would keep the old one. serviceDoctorAs
// needs this to turn a passed capsule_permissions into a storage failure, and loadDoctorProbes to
// override the folded package_signature.
void setFixed(core::DoctorProbes& probes, std::string_view id, std::string_view status, std::string_view code = {},
              std::string_view command = {}) {
  probes.insert_or_assign(std::string(id), fixedProbe(diagnostic(status, code, command)));
}

// The fold of the statuses of ids: a failure outranks a warning, a warning outranks anything not
// known to pass, and that outranks a pass.
std::string fold(const std::map<std::string, std::string, std::less<>>& status_by_id,
                 std::initializer_list<std::string_view> ids) {
  // Starting at pass means an empty list folds to pass; an id missing from the map counts like an
  // unknown status. With core pass, helper absent and team warn, the fold goes pass, unknown,
  // warn; a fail anywhere stays to the end.
  std::string folded(kPass);
  for (std::string_view id : ids) {
    const auto found = status_by_id.find(id);
    const std::string_view status = found == status_by_id.end() ? std::string_view() : std::string_view(found->second);
    if (status == kFail) {
      folded = kFail;
    } else if (status == kPass) {
      // no change
    } else if (status == kWarn) {
      if (folded != kFail) folded = kWarn;
    } else if (folded == kPass) {
      folded = kUnknown;
    }
  }
  return folded;
}

// The first PEM block holds a PKCS #8 private key, whatever its label says, and nothing after it.
bool pkcs8Key(std::string_view pem) {
  const core::PemBlocks blocks = core::ReadPemBlocks(pem);
  if (blocks.blocks.empty()) return false;
  const std::string& der = blocks.blocks.front().bytes;
  // The parser advances p past the bytes it consumed, so p is a separate pointer to the start;
  // comparing it with the end of the block then shows whether bytes follow the key.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  bool usable = false;
  if (info != nullptr) {
    const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    usable = whole && key != nullptr;
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later caller could
  // take them for its own failure.
  ERR_clear_error();
  return usable;
}

wire::DoctorCheck certificateCheck(std::string_view chain_pem, const base::Time& now) {
  base::Result<core::Certificate> cert = core::credentialCertificate(chain_pem);
  if (!cert.ok()) return diagnostic(kFail, "certificate_unavailable");
  // The window includes its first instant and excludes its last: with validity from 10:00 to
  // 11:00, 10:00 passes and 11:00 is already certificate_expired.
  if (now.Before(core::NotBefore(cert->get()))) return diagnostic(kFail, "certificate_not_yet_valid");
  if (!now.Before(core::NotAfter(cert->get()))) return diagnostic(kFail, "certificate_expired");
  return diagnostic(kPass);
}

// Step 5 of loading: the state could not be opened (or the daemon said it cannot use it).
std::string unusableState(const std::string& directory, core::DoctorProbes& probes, std::string message) {
  // A directory that was never set up is no failure: identity gets no probe here and the message
  // passed in, perhaps the package sentence, is kept. Otherwise the start-over sentence takes its
  // place.
  if (!neverSetUp(directory)) {
    setFixed(probes, "identity", kFail, "state_unavailable");
    return std::string(kStartOverMessage);
  }
  return message;
}

}  // namespace

wire::DoctorCheck diagnostic(std::string_view status, std::string_view code, std::string_view command) {
  wire::DoctorCheck check;
  check.status = std::string(status);
  if (!code.empty()) check.code = std::string(code);
  if (!command.empty()) check.recovery_command = std::string(command);
  return check;
}

core::DoctorProbe fixedProbe(wire::DoctorCheck check) {
  // The check is captured by value and copied out on each call, so the probe can run more than
  // once; serviceDoctorAs reads capsule_permissions this way before it hands the same probes to
  // Doctor.
  return [check = std::move(check)](const base::Context&) { return check; };
}

core::DoctorProbes doctorPackageProbes(const std::vector<macos::Check>& checks, std::string_view platform) {
  core::DoctorProbes probes;
  if (platform != "darwin") return probes;
  std::map<std::string, std::string, std::less<>> status_by_id;
  // If an id occurs twice, the later status wins.
  for (const macos::Check& c : checks) status_by_id.insert_or_assign(c.id, c.status);
  auto coded = [](const std::string& status, std::string_view code) {
    return diagnostic(status, status == kPass || status == kUnknown ? std::string_view() : code);
  };
  probes.emplace("package_signature",
                 fixedProbe(coded(fold(status_by_id, {"core", "helper", "team"}), "invalid_signature")));
  probes.emplace("package_layout", fixedProbe(coded(fold(status_by_id, {"install_layout"}), "invalid_layout")));
  return probes;
}

bool pairingRecoveryCode(std::string_view code) {
  return std::find(kPairingRecoveryCodes.begin(), kPairingRecoveryCodes.end(), code) != kPairingRecoveryCodes.end();
}

base::Result<int64_t> journalSize(const core::Capsule& state) {
  base::Result<core::CapsuleBody> body = core::CapsuleBody::Encode(state);
  if (!body.ok()) return body.error();
  return body->DiskSize();
}

wire::DoctorCheck journalCheck(const base::Result<int64_t>& size, bool overflow) {
  // The limits differ at their edges: 26,843,545 bytes still passes, 26,843,546 and 33,554,431
  // warn, and 33,554,432 fails. An overflow marker or a failed encoding fails whatever the size.
  if (size.ok() && !overflow && *size <= kJournalWarnAbove) return diagnostic(kPass);
  if (size.ok() && !overflow && *size < kJournalFailFrom) return diagnostic(kWarn, "journal_full", "tavmin doctor");
  return diagnostic(kFail, "journal_full", "tavmin doctor");
}

void probeCapsule(core::DoctorProbes& probes, const base::Error& permissions, const base::Time& now,
                  const core::Capsule& state) {
  // An empty error means the permission check passed. ENOENT is told apart so that a missing
  // record reads as state_unavailable and not as bad permissions.
  if (!permissions) {
    setFixed(probes, "capsule_permissions", kPass);
  } else if (base::IsErrno(permissions, ENOENT)) {
    setFixed(probes, "capsule_permissions", kFail, "state_unavailable");
  } else {
    setFixed(probes, "capsule_permissions", kFail, "unsafe_permissions");
  }
  // Without an enrollment id, key_access and certificate_validity get no probe, so a device that
  // is not enrolled does not fail them.
  if (!state.enrollment.enrollment_id.empty()) {
    if (pkcs8Key(state.key_pem)) {
      setFixed(probes, "key_access", kPass);
    } else {
      setFixed(probes, "key_access", kFail, "key_unavailable");
    }
    probes.insert_or_assign("certificate_validity", fixedProbe(certificateCheck(state.certificate_chain_pem, now)));
  }
  probes.insert_or_assign("journal_pressure", fixedProbe(journalCheck(journalSize(state), state.overflow.has_value())));
}

void probeSync(core::DoctorProbes& probes, const base::Time& now, const core::Capsule& state, bool clockRefused) {
  const std::string& recovery = state.recovery_code;
  // The first match wins, so the order ranks the causes: a needed pairing or client update, then a
  // rejected sync, then a refused clock, and age last. client_update_required fails only while no
  // recovery code is set; beside a recovery code that needs no pairing it falls to the
  // sync_rejected warning.
  if (pairingRecoveryCode(recovery)) {
    setFixed(probes, "sync_age", kFail, recovery);
  } else if (recovery.empty() && state.sync_rejection == "client_update_required") {
    setFixed(probes, "sync_age", kFail, "client_update_required");
  } else if (!state.sync_rejection.empty()) {
    setFixed(probes, "sync_age", kWarn, "sync_rejected");
  } else if (clockRefused) {
    setFixed(probes, "sync_age", kWarn, "clock_uncertain");
  } else if (state.last_sync.IsZero()) {
    setFixed(probes, "sync_age", kUnknown, "sync_stale");
  } else if (now.Before(state.last_sync)) {
    // Without this branch a last sync in the future would give a negative age and pass as fresh.
    setFixed(probes, "sync_age", kUnknown, "clock_uncertain");
  } else if (now.Sub(state.last_sync) <= kSyncFresh) {
    // Exactly 120 seconds still passes; 121 seconds is stale.
    setFixed(probes, "sync_age", kPass);
  } else {
    setFixed(probes, "sync_age", kWarn, "sync_stale");
  }
}

std::optional<core::DoctorResult> decodeDoctorAnswer(const localcontrol::Response& response) {
  if (response.status != localcontrol::kCompleted) return std::nullopt;
  core::DoctorResult report;
  if (strictjson::UnmarshalRecord(response.data.text, report)) return std::nullopt;
  // loadDoctorProbes treats null as no usable answer and goes on to the record, so a short report
  // is never mixed with offline checks.
  if (report.checks.size() != core::DoctorIDs.size()) return std::nullopt;
  return report;
}

localcontrol::Response serviceDoctorAs(const base::Context& ctx, const base::Result<localcontrol::Actor>& actor,
                                       const base::Time& system_now, std::string_view directory,
                                       std::string_view native_code, bool installed, const core::Capsule& state,
                                       const core::LocalEvidence& evidence) {
  core::DoctorProbes probes;
  // 1. Who runs the daemon.
  if (actor.ok() && actor->id == "uid:0") {
    setFixed(probes, "service_privilege", kPass);
  } else if (installed) {
    setFixed(probes, "service_privilege", kFail, "service_unprivileged", "tavmin service restart");
  }
  // 2. The record, at the trusted time when there is one.
  const base::Time now = evidence.trusted_now.IsZero() ? system_now : evidence.trusted_now;
  probeCapsule(probes, agent::CheckPermissions(std::string(directory)), now, state);
  // Only a pass is lowered, so a missing record or bad permissions keeps its own code. A storage
  // failure outranks a missing reserve when both are set.
  if (probes.contains("capsule_permissions") && probes.at("capsule_permissions")(ctx).status == kPass) {
    // The files are sound; whether the volume still takes them is the running engine's to say.
    if (evidence.storage_failed) {
      setFixed(probes, "capsule_permissions", kFail, "state_unavailable", "tavmin doctor");
    } else if (evidence.reserve_missing) {
      setFixed(probes, "capsule_permissions", kWarn, "state_unavailable", "tavmin doctor");
    }
  }
  probeSync(probes, now, state, evidence.clock_refused);
  // 3. The managed identity.
  if (evidence.identity_checked) {
    if (evidence.identity_code.empty()) {
      setFixed(probes, "identity", kPass);
      setFixed(probes, "account_protection", kPass);
    } else if (evidence.identity_code == "protected_account") {
      setFixed(probes, "identity", kPass);
      setFixed(probes, "account_protection", kFail, "protected_account", "tavmin setup");
    } else {
      setFixed(probes, "identity", kFail, evidence.identity_code);
    }
  }
  // 4. The clock: a device that synced before and is not waiting for a new pairing should trust it.
  const bool synced = !state.last_sync.IsZero() && !pairingRecoveryCode(state.recovery_code);
  if (!evidence.trusted_now.IsZero()) {
    setFixed(probes, "clock", kPass);
  } else if (synced) {
    setFixed(probes, "clock", kFail, "clock_uncertain");
  }
  // 5. Usage observation.
  if (evidence.observer_checked) {
    if (evidence.observer_covered) {
      setFixed(probes, "observer_coverage", kPass);
    } else {
      setFixed(probes, "observer_coverage", kWarn, "observation_unavailable");
    }
  }
  // 6. The event stream.
  if (evidence.event_recent) {
    setFixed(probes, "sse_age", kPass);
  } else if (evidence.event_seen || synced) {
    setFixed(probes, "sse_age", kWarn, "sse_stale");
  }
  // 7. A native operation still to settle.
  if (state.native_plan.has_value()) {
    setFixed(probes, "native_settlement", kWarn, "native_operation_pending");
  } else {
    setFixed(probes, "native_settlement", kPass);
  }
  // 8. Native enforcement.
  if (!native_code.empty()) {
    // clock_uncertain is held back here and set below only for a record that has synced before, so
    // a device that never synced does not fail enforcement for want of a clock.
    if (native_code != "clock_uncertain") setFixed(probes, "enforcement_verified", kFail, native_code);
    // Ownership is read from the evidence's own code, so a conflict shows even when native_code
    // names another failure. Without a conflict, native_ownership gets no probe in this branch.
    if (evidence.native_code == "native_ownership_conflict") {
      setFixed(probes, "native_ownership", kFail, "native_ownership_conflict");
    }
    if (native_code == "clock_uncertain" && !state.last_sync.IsZero()) {
      setFixed(probes, "enforcement_verified", kFail, "clock_uncertain");
    }
  } else {
    setFixed(probes, "native_ownership", kPass);
    setFixed(probes, "enforcement_verified", kPass);
  }
  // 9. The report.
  const core::DoctorResult report{.checks = core::Doctor(ctx, probes)};
  base::Result<std::string> data = strictjson::MarshalChecked(report);
  if (!data.ok()) return localcontrol::Failed(localcontrol::ErrInvalidResponse.text());
  localcontrol::Response answer;
  answer.status = std::string(localcontrol::kCompleted);
  answer.data.text = std::move(*data);
  return answer;
}

localcontrol::Response serviceDoctor(const base::Context& ctx, std::string_view directory,
                                     std::string_view native_code, bool installed, const core::Capsule& state,
                                     const core::LocalEvidence& evidence) {
  return serviceDoctorAs(ctx, localcontrol::CurrentActor(), base::SystemClock().Now(), directory, native_code,
                         installed, state, evidence);
}

std::vector<macos::Check> nativeChecks(const base::Context& ctx, const std::string& root) {
  return macos::Evaluate(macos::CollectDoctorFacts(ctx, root));
}

std::string loadDoctorProbes(cli& c, const base::Context& ctx, core::DoctorProbes& probes, std::string* diagnostic) {
  // 1. The state directory.
  std::string directory = c.Env("TAVMIN_STATE_DIR");
  if (directory.empty()) directory = installedStateDirectory();
  if (directory.empty()) return {};

  // 2. A failed package verification outlives the derived signature check.
  std::string message;
  if (macagent::MacPackageRecoveryRequired(directory)) {
    setFixed(probes, "package_signature", kFail, "invalid_signature");
    // This message is provisional: the start-over, lock or pairing sentence can still replace it.
    message = kDoctorPackageMessage;
  }

  // 3. The daemon's own answer.
  base::Result<localcontrol::Response> answer = localcontrol::Call(ctx, directory, localcontrol::kDoctor);
  // Handled before the report is decoded and before the record is opened: a daemon that says it
  // cannot use the state settles the matter.
  if (answer.ok() && answer->code == "state_unavailable") return unusableState(directory, probes, std::move(message));
  if (answer.ok()) {
    if (std::optional<core::DoctorResult> report = decodeDoctorAnswer(*answer)) {
      if (diagnostic != nullptr && answer->code == "storage_failed") *diagnostic = answer->code;
      for (wire::DoctorCheck& check : report->checks) {
        if (isPackageCheck(check.id)) continue;
        // Copied first because moving check may empty its id, and the order in which the two
        // arguments are evaluated is not fixed.
        std::string id = check.id;
        probes.insert_or_assign(std::move(id), fixedProbe(std::move(check)));
      }
      return message;
    }
  }

  // 4. Offline: the record itself, under its lock.
  base::Result<std::unique_ptr<agent::CoreRepository>> opened = agent::OpenCore(directory);
  if (opened.ok()) {
    agent::CoreRepository& repository = **opened;
    const core::Capsule snapshot = repository.Snapshot();
    const base::Time now = base::SystemClock().Now();
    // These probes hold finished checks, so they stay valid after Close. Checks that rest on a
    // running daemon's evidence, such as clock and sse_age, get no probe offline.
    probeCapsule(probes, repository.CheckPermissions(), now, snapshot);
    probeSync(probes, now, snapshot);
    const std::string code = core::LocalEnforcementCode(snapshot, core::LocalEvidence{});
    // No daemon supplied evidence here, so clock_uncertain is not held against enforcement. An
    // empty code sets no pass either: offline, enforcement_verified can fail but is never
    // confirmed.
    if (!code.empty() && code != "clock_uncertain") setFixed(probes, "enforcement_verified", kFail, code);
    repository.Close();
    return message;
  }

  // 5. The record cannot be opened.
  if (base::Is(opened.error(), store::ErrLocked)) return std::string(kDoctorLockedMessage);
  return unusableState(directory, probes, std::move(message));
}

int emitDoctor(cli& c, const base::Context& ctx, const std::vector<macos::Check>& checks, std::string_view root,
               bool elevated) {
  core::DoctorProbes probes = doctorPackageProbes(checks, "darwin");
  std::string message;
  std::string diagnostic_code;
  if (root != "/") {
    // A staging folder has no live state.
  } else if (elevated) {
    message = loadDoctorProbes(c, ctx, probes, &diagnostic_code);
  } else {
    for (std::string_view id : core::DoctorIDs) {
      // Set explicitly so that a caller without the rights learns why a check is unknown, instead
      // of seeing the bare status of a missing probe.
      if (!isPackageCheck(id)) setFixed(probes, id, kUnknown, "permission_required");
    }
    message = kDoctorSudoMessage;
  }

  core::DoctorResult report{.checks = core::Doctor(ctx, probes)};
  result r{.status = std::string(kCompleted)};
  for (const wire::DoctorCheck& check : report.checks) {
    // One failure fails the command; warnings and unknown checks leave it completed.
    if (check.status == kFail) {
      r.status = std::string(kFailed);
      r.code = "prerequisites_missing";
    }
    // Runs after the message was chosen above, so the pairing sentence overrides it. The code may
    // be null and has to be tested before it is read.
    if (check.id == "sync_age" && check.status == kFail && check.code && pairingRecoveryCode(*check.code)) {
      message = kDoctorPairingMessage;
    }
  }
  r.message = std::move(message);
  r.diagnostic_code = std::move(diagnostic_code);
  r.doctor = std::move(report);
  return c.o.emit(r);
}

int doctor(cli& c, const base::Context& ctx, const std::vector<std::string>& args) {
  std::string root = "/";
  auto define = [&](FlagSet& f) { f.String("root", &root, "installed layout root, or a staging directory"); };
  if (!flags(c, "doctor", args, false, define).ok || !root.starts_with("/")) return c.o.usage(kUsageDoctor);

  base::Result<std::string> cleaned = filesecurity::Absolute(root);
  // If the path cannot be cleaned, the platform checks get the root as typed.
  std::vector<macos::Check> checks = nativeChecks(ctx, cleaned.ok() ? *cleaned : root);
  // Only the installed layout typed as such: they are handed over with the platform checks, and
  // the package derivation reads none of their ids.
  if (root == "/") {
    for (macos::Check& check : connectionChecks(ctx, c.env)) checks.push_back(std::move(check));
    if (std::optional<macos::Check> update = updateCheck(c, ctx)) checks.push_back(std::move(*update));
  }
  const base::Result<localcontrol::Actor> actor = localcontrol::CurrentActor();
  // A caller whose identity cannot be read counts as not elevated and sees permission_required.
  const bool elevated = actor.ok() && actor->administrator;
  return emitDoctor(c, ctx, checks, root, elevated);
}

}  // namespace tavmin::cli
