#pragma once
// `tavmin doctor`: whether the installation and the enforcement prerequisites are in order, as the
// engine's sixteen doctor checks. The two package checks are folded from the platform checks of the
// installed layout (or of a staging folder); the other fourteen come from the running daemon's own
// answer to "doctor" (serviceDoctor, which the daemon calls), or, when no daemon gives a complete
// answer, from the state record read under its lock. Only root sees those fourteen; any other
// caller sees them "unknown" with "permission_required".
//
// Most checks are fixed probes: the check is worked out before Doctor runs and the probe only hands
// it back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/frame.h"
#include "core/engine/capsule.h"
#include "core/engine/doctor.h"
#include "localcontrol/protocol.h"
#include "macos/doctor.h"
#include "wire/events.h"

namespace tavmin::cli {

inline constexpr std::string_view kDoctorSudoMessage =
    "Run sudo tavmin doctor to evaluate the checks marked permission_required.";
inline constexpr std::string_view kDoctorPackageMessage =
    "Package verification failed during the last install. Reinstall the signed Tavmin package.";
inline constexpr std::string_view kDoctorLockedMessage =
    "Live checks are unavailable while another Tavmin process holds the state lock. Run tavmin doctor again when "
    "the service is ready.";
inline constexpr std::string_view kDoctorPairingMessage =
    "Pair this computer again from the Tavmin app. The controller requires a new pairing before sync can resume.";
// The start-over sentence is kStartOverMessage (result.h).

// The journal limits of journal_pressure: 80 % of 32 MiB (rounded down) and 32 MiB.
inline constexpr int64_t kJournalWarnAbove = 26'843'545;
inline constexpr int64_t kJournalFailFrom = 33'554'432;
// The most a last sync may lie behind now for sync_age to pass.
inline constexpr auto kSyncFresh = std::chrono::seconds(120);

// A check with empty code and command as null.
wire::DoctorCheck diagnostic(std::string_view status, std::string_view code = {}, std::string_view command = {});
// A probe that hands check back.
core::DoctorProbe fixedProbe(wire::DoctorCheck check);

// package_signature and package_layout folded from the platform checks of platform ("darwin").
core::DoctorProbes doctorPackageProbes(const std::vector<macos::Check>& checks, std::string_view platform);

// The recovery codes after which only a new pairing lets sync resume.
bool pairingRecoveryCode(std::string_view code);

// capsule_permissions from the permission check's error, and, for an enrolled record, key_access
// and certificate_validity at now; then journal_pressure.
void probeCapsule(core::DoctorProbes& probes, const base::Error& permissions, const base::Time& now,
                  const core::Capsule& state);
// sync_age at now; clockRefused: the daemon's trusted clock refuses the controller's time, so
// syncs that reach the controller do not count.
void probeSync(core::DoctorProbes& probes, const base::Time& now, const core::Capsule& state,
               bool clockRefused = false);

// The length of the record's disk form (two-space JSON and the final newline), counted from its
// canonical encoding without making the indented text.
base::Result<int64_t> journalSize(const core::Capsule& state);
// journal_pressure for a size (or the failure to encode) and the record's overflow marker.
wire::DoctorCheck journalCheck(const base::Result<int64_t>& size, bool overflow);

// The report of a daemon's answer to "doctor": only a completed answer whose data reads as a report
// of exactly sixteen checks counts.
std::optional<core::DoctorResult> decodeDoctorAnswer(const localcontrol::Response& response);

// The daemon's answer to "doctor" for its state directory: its snapshot with the runtime's
// evidence, its enforcement code for that evidence, and whether directory is the installed one.
localcontrol::Response serviceDoctor(const base::Context& ctx, std::string_view directory,
                                     std::string_view native_code, bool installed, const core::Capsule& state,
                                     const core::LocalEvidence& evidence);
// serviceDoctor for a given caller and system time.
localcontrol::Response serviceDoctorAs(const base::Context& ctx, const base::Result<localcontrol::Actor>& actor,
                                       const base::Time& system_now, std::string_view directory,
                                       std::string_view native_code, bool installed, const core::Capsule& state,
                                       const core::LocalEvidence& evidence);

// The platform checks of a layout root (on this platform the macOS checks).
std::vector<macos::Check> nativeChecks(const base::Context& ctx, const std::string& root);

// Adds the live or offline probes of root's state directory; the message to show. diagnostic,
// when given, gets "storage_failed" when the running daemon cannot store its record.
std::string loadDoctorProbes(cli& c, const base::Context& ctx, core::DoctorProbes& probes,
                             std::string* diagnostic = nullptr);

// Runs Doctor over the package probes and, for the root typed as "/", the rest, and emits it.
int emitDoctor(cli& c, const base::Context& ctx, const std::vector<macos::Check>& checks, std::string_view root,
               bool elevated);

// The command: `doctor [--root ABSOLUTE_STAGING_DIR]`.
int doctor(cli& c, const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace tavmin::cli
