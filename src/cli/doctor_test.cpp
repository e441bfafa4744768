#include "cli/doctor.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/repository.h"
#include "agent/startover.h"
#include "agent/test_support.h"
#include "filesecurity/filesecurity.h"
#include "strictjson/record.h"
#include "testing/fake_root.h"
#include "testing/pki/test_pki.h"

namespace tavmin::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = agent::testsupport;

// A check as one short line: "status", then " code" and " [command]" when set.
std::string Line(const wire::DoctorCheck& c) {
  std::string line = c.status;
  if (c.code) line += " " + *c.code;
  if (c.recovery_command) line += " [" + *c.recovery_command + "]";
  return line;
}

// Every check Doctor reports for probes, by id.
std::map<std::string, std::string> Report(const core::DoctorProbes& probes) {
  std::map<std::string, std::string> lines;
  for (const wire::DoctorCheck& c : core::Doctor(base::Context::Background(), probes)) lines[c.id] = Line(c);
  return lines;
}

const base::Time kNow = base::Time::Unix(1'767'600'000);

// ---- The package checks.

TEST(DoctorPackageProbes, TheFoldOfThePlatformChecks) {
  using C = macos::Check;
  struct Case {
    const char* name;
    std::vector<C> checks;
    std::string signature, layout;
  } cases[] = {
      {"all pass", {{"core", "pass"}, {"helper", "pass"}, {"team", "pass"}, {"install_layout", "pass"}}, "pass", "pass"},
      {"a skipped core is unknown",
       {{"core", "skip"}, {"helper", "pass"}, {"team", "pass"}, {"install_layout", "skip", "staging_root"}},
       "unknown",
       "unknown"},
      {"a team warning after a core failure stays a failure",
       {{"core", "fail", "missing"}, {"helper", "pass"}, {"team", "warn"}, {"install_layout", "fail"}},
       "fail invalid_signature",
       "fail invalid_layout"},
      {"a warning outranks an earlier unknown",
       {{"core", "skip"}, {"helper", "pass"}, {"team", "warn"}, {"install_layout", "warn"}},
       "warn invalid_signature",
       "warn invalid_layout"},
      {"an unknown after a warning leaves the warning",
       {{"core", "warn"}, {"helper", "unknown"}, {"team", "pass"}, {"install_layout", "pass"}},
       "warn invalid_signature",
       "pass"},
      {"absent ids are unknown", {{"core", "pass"}, {"helper", "pass"}}, "unknown", "unknown"},
      {"any other word is unknown",
       {{"core", "pass"}, {"helper", "ok"}, {"team", "PASS"}, {"install_layout", ""}},
       "unknown",
       "unknown"},
      {"a later check of the same id wins",
       {{"core", "fail"}, {"helper", "pass"}, {"team", "pass"}, {"core", "pass"}, {"install_layout", "pass"},
        {"install_layout", "fail"}},
       "pass",
       "fail invalid_layout"},
      // The connection and update checks come along at the installed root and change nothing.
      {"connection and update checks are not read",
       {{"core", "pass"}, {"helper", "pass"}, {"team", "pass"}, {"install_layout", "pass"},
        {"pairing_origin", "fail", "invalid_config"}, {"device_tls", "fail", "server_unreachable"},
        {"software_update", "warn"}, {"provisioning_profile", "fail"}, {"platform", "fail"}},
       "pass",
       "pass"},
  };
  for (const Case& c : cases) {
    const core::DoctorProbes probes = doctorPackageProbes(c.checks, "darwin");
    EXPECT_EQ(probes.size(), 2u) << c.name;
    std::map<std::string, std::string> report = Report(probes);
    EXPECT_EQ(report["package_signature"], c.signature) << c.name;
    EXPECT_EQ(report["package_layout"], c.layout) << c.name;
    EXPECT_EQ(report["identity"], "unknown") << c.name;
  }
  EXPECT_TRUE(doctorPackageProbes({{"core", "pass"}}, "linux").empty());
}

TEST(Diagnostic, EmptyCodeAndCommandAreNull) {
  const wire::DoctorCheck bare = diagnostic("warn");
  EXPECT_FALSE(bare.code.has_value());
  EXPECT_FALSE(bare.recovery_command.has_value());
  const wire::DoctorCheck full = diagnostic("fail", "journal_full", "tavmin doctor");
  EXPECT_EQ(full.code, "journal_full");
  EXPECT_EQ(full.recovery_command, "tavmin doctor");
  EXPECT_EQ(Line(fixedProbe(full)(base::Context::Background())), "fail journal_full [tavmin doctor]");
}

// ---- sync_age.

TEST(ProbeSync, FirstMatchingRuleWins) {
  struct Case {
    std::string recovery, rejection;
    base::Time last_sync;
    std::string want;
  } cases[] = {
      {"enrollment_revoked", "client_update_required", kNow, "fail enrollment_revoked"},
      {"agent_state_regression", "", kNow, "fail agent_state_regression"},
      {"controller_recovery_required", "", kNow, "fail controller_recovery_required"},
      {"native_release_unverified", "rate_limited", {}, "fail native_release_unverified"},
      // Another recovery code does not let the update requirement through.
      {"identity_mismatch", "client_update_required", kNow, "warn sync_rejected"},
      {"", "client_update_required", kNow, "fail client_update_required"},
      {"", "rate_limited", kNow, "warn sync_rejected"},
      {"identity_mismatch", "", {}, "unknown sync_stale"},
      {"", "", {}, "unknown sync_stale"},
      {"", "", kNow.Add(1ns), "unknown clock_uncertain"},
      {"", "", kNow.Add(1h), "unknown clock_uncertain"},
      {"", "", kNow, "pass"},
      {"", "", kNow.Add(-120s), "pass"},
      {"", "", kNow.Add(-120s - 1ns), "warn sync_stale"},
      {"", "", kNow.Add(-121s), "warn sync_stale"},
      {"", "", kNow.Add(-24h * 400), "warn sync_stale"},
  };
  for (const Case& c : cases) {
    core::Capsule state;
    state.recovery_code = c.recovery;
    state.sync_rejection = c.rejection;
    state.last_sync = c.last_sync;
    core::DoctorProbes probes;
    probeSync(probes, kNow, state);
    EXPECT_EQ(probes.size(), 1u);
    EXPECT_EQ(Report(probes)["sync_age"], c.want) << c.recovery << "/" << c.rejection << "/" << c.last_sync.Format();
  }

  // Syncs that reach a controller whose time the daemon refuses are fresh but do not count.
  struct Refused {
    std::string recovery, rejection, want;
  } refused[] = {
      {"", "", "warn clock_uncertain"},
      {"", "rate_limited", "warn sync_rejected"},
      {"enrollment_revoked", "", "fail enrollment_revoked"},
  };
  for (const Refused& c : refused) {
    core::Capsule state;
    state.recovery_code = c.recovery;
    state.sync_rejection = c.rejection;
    state.last_sync = kNow;
    core::DoctorProbes probes;
    probeSync(probes, kNow, state, true);
    EXPECT_EQ(Report(probes)["sync_age"], c.want) << c.recovery << "/" << c.rejection;
  }
}

// ---- journal_pressure.

TEST(JournalPressure, EachLimitAndTheOverflowMarker) {
  struct Case {
    base::Result<int64_t> size;
    bool overflow;
    std::string want;
  } cases[] = {
      {int64_t{3}, false, "pass"},
      {int64_t{26'843'544}, false, "pass"},
      {int64_t{26'843'545}, false, "pass"},
      {int64_t{26'843'546}, false, "warn journal_full [tavmin doctor]"},
      {int64_t{33'554'431}, false, "warn journal_full [tavmin doctor]"},
      {int64_t{33'554'432}, false, "fail journal_full [tavmin doctor]"},
      {int64_t{33'554'433}, false, "fail journal_full [tavmin doctor]"},
      {int64_t{3}, true, "fail journal_full [tavmin doctor]"},
      {int64_t{26'843'546}, true, "fail journal_full [tavmin doctor]"},
      {base::New("unencodable"), false, "fail journal_full [tavmin doctor]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Line(journalCheck(c.size, c.overflow)), c.want)
        << (c.size.ok() ? std::to_string(*c.size) : "error") << " overflow " << c.overflow;
  }
}

TEST(JournalPressure, TheSizeIsTheStoredFormsLength) {
  for (const core::Capsule& record : {core::Capsule{}, ts::Record()}) {
    base::Result<int64_t> size = journalSize(record);
    ASSERT_TRUE(size.ok()) << size.error().Message();
    EXPECT_EQ(*size, static_cast<int64_t>(ts::DiskOf(record).size()));
  }
  // As the repository writes it.
  ts::StateDir dir;
  struct ::stat st {};
  ASSERT_EQ(::stat(dir.File(agent::kCapsuleFile).c_str(), &st), 0);
  EXPECT_EQ(journalSize(ts::Record()).value_or(-1), st.st_size);

  // A record that cannot be encoded fails, and so does one that overflowed.
  core::Capsule broken = ts::Record();
  broken.selected_identity.text = "{";
  EXPECT_FALSE(journalSize(broken).ok());
  core::DoctorProbes probes;
  probeCapsule(probes, {}, kNow, broken);
  EXPECT_EQ(Report(probes)["journal_pressure"], "fail journal_full [tavmin doctor]");
  core::Capsule overflowed;
  overflowed.overflow.emplace();
  probeCapsule(probes, {}, kNow, overflowed);
  EXPECT_EQ(Report(probes)["journal_pressure"], "fail journal_full [tavmin doctor]");
  probeCapsule(probes, {}, kNow, core::Capsule{});
  EXPECT_EQ(Report(probes)["journal_pressure"], "pass");
}

// ---- capsule_permissions, key_access, certificate_validity.

TEST(ProbeCapsule, PermissionsAndAnUnenrolledRecord) {
  struct Case {
    base::Error permissions;
    std::string want;
  } cases[] = {
      {{}, "pass"},
      {base::Errno(ENOENT, "lstat", "/s/identity.json"), "fail state_unavailable"},
      {base::Annotate("state", base::Errno(ENOENT, "lstat", "/s")), "fail state_unavailable"},
      {base::Errno(EACCES, "lstat", "/s"), "fail unsafe_permissions"},
      {filesecurity::ErrNotPrivate, "fail unsafe_permissions"},
  };
  for (const Case& c : cases) {
    core::DoctorProbes probes;
    probeCapsule(probes, c.permissions, kNow, core::Capsule{});
    std::map<std::string, std::string> report = Report(probes);
    EXPECT_EQ(report["capsule_permissions"], c.want) << c.permissions.Message();
    // Without an enrollment there is no key or certificate to check.
    EXPECT_EQ(report["key_access"], "unknown");
    EXPECT_EQ(report["certificate_validity"], "unknown");
    EXPECT_EQ(probes.size(), 2u);
  }
}

std::string Sec1Pem(std::string_view pkcs8_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pkcs8_pem.data(), static_cast<int>(pkcs8_pem.size())),
                                               BIO_free);
  testing::PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  EXPECT_NE(key, nullptr);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

TEST(ProbeCapsule, KeyAndCertificateOfAnEnrolledRecord) {
  const base::Time not_before = base::Time::Unix(1'767'000'000);
  const base::Time not_after = not_before.Add(24h * 90);
  testing::TestPki pki;
  const testing::TestCredential credential = pki.ReadyCredential(not_before, not_after);
  const std::string sec1 = Sec1Pem(credential.key_pem);
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);

  struct Case {
    const char* name;
    std::string key, chain;
    base::Time now;
    std::string key_access, certificate;
  } cases[] = {
      {"valid", credential.key_pem, credential.chain_pem, kNow, "pass", "pass"},
      {"at not-before", credential.key_pem, credential.chain_pem, not_before, "pass", "pass"},
      {"before not-before", credential.key_pem, credential.chain_pem, not_before.Add(-1ns), "pass",
       "fail certificate_not_yet_valid"},
      {"one second before not-after", credential.key_pem, credential.chain_pem, not_after.Add(-1s), "pass", "pass"},
      {"at not-after", credential.key_pem, credential.chain_pem, not_after, "pass", "fail certificate_expired"},
      {"after not-after", credential.key_pem, credential.chain_pem, not_after.Add(1h), "pass",
       "fail certificate_expired"},
      {"a SEC1 key", sec1, credential.chain_pem, kNow, "fail key_unavailable", "pass"},
      {"a key with text after it", credential.key_pem + "trailing words\n", credential.chain_pem, kNow, "pass", "pass"},
      {"the certificate where the key belongs", credential.chain_pem, credential.key_pem, kNow,
       "fail key_unavailable", "fail certificate_unavailable"},
      {"missing", "", "", kNow, "fail key_unavailable", "fail certificate_unavailable"},
      {"not PEM", "KEY", "CERTIFICATE", kNow, "fail key_unavailable", "fail certificate_unavailable"},
      {"a damaged block", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", kNow, "fail key_unavailable",
       "fail certificate_unavailable"},
  };
  for (const Case& c : cases) {
    core::Capsule state;
    state.enrollment.enrollment_id = ts::kEnrollment;
    state.key_pem = c.key;
    state.certificate_chain_pem = c.chain;
    core::DoctorProbes probes;
    probeCapsule(probes, {}, c.now, state);
    std::map<std::string, std::string> report = Report(probes);
    EXPECT_EQ(report["key_access"], c.key_access) << c.name;
    EXPECT_EQ(report["certificate_validity"], c.certificate) << c.name;
  }
}

// ---- The daemon's answer.

localcontrol::Response Answer(std::string status, std::string code, std::string data) {
  localcontrol::Response r;
  r.version = "1.0";
  r.status = std::move(status);
  r.code = std::move(code);
  r.data.text = std::move(data);
  return r;
}

std::string Checks(size_t n, std::string_view extra = {}) {
  std::string data = R"({"checks":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) data += ',';
    data += R"({"id":")" + std::string(core::DoctorIDs[i % core::DoctorIDs.size()]) +
            R"(","status":"warn","code":"sync_stale","recovery_command":null})";
  }
  return data + "]" + std::string(extra) + "}";
}

TEST(DecodeDoctorAnswer, OnlyACompletedReportOfSixteenChecks) {
  std::optional<core::DoctorResult> report = decodeDoctorAnswer(Answer("completed", "", Checks(16)));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->checks.size(), 16u);
  EXPECT_EQ(report->checks[3].id, "capsule_permissions");
  EXPECT_EQ(report->checks[3].code, "sync_stale");
  // A recovery code beside a complete report still counts.
  EXPECT_TRUE(decodeDoctorAnswer(Answer("completed", "x", Checks(16))).has_value());

  for (const localcontrol::Response& r :
       {Answer("completed", "", Checks(15)), Answer("completed", "", Checks(17)), Answer("completed", "", Checks(0)),
        Answer("failed", "state_unavailable", Checks(16)), Answer("unchanged", "", Checks(16)),
        Answer("completed", "", Checks(16, R"(,"extra":1)")), Answer("completed", "", ""),
        Answer("completed", "", "null"), Answer("completed", "", R"({"checks":null})"),
        Answer("completed", "", R"([])"), Answer("completed", "", Checks(16).substr(1))}) {
    EXPECT_FALSE(decodeDoctorAnswer(r).has_value()) << r.status << " " << r.data.text;
  }
}

// ---- serviceDoctor.

struct Evidence {
  core::LocalEvidence evidence;
  std::string native_code;
  bool installed = true;
  std::string actor = "uid:0";
};

std::map<std::string, std::string> ServiceReport(const core::Capsule& state, const Evidence& e,
                                                 const std::string& directory = "/nonexistent/state") {
  base::Result<localcontrol::Actor> actor = localcontrol::Actor{.id = e.actor, .administrator = e.actor == "uid:0"};
  if (e.actor.empty()) actor = base::New("no actor");
  const localcontrol::Response r = serviceDoctorAs(base::Context::Background(), actor, kNow, directory, e.native_code,
                                                   e.installed, state, e.evidence);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.code, "");
  std::optional<core::DoctorResult> report = decodeDoctorAnswer(r);
  EXPECT_TRUE(report.has_value()) << r.data.text;
  std::map<std::string, std::string> lines;
  if (report) {
    for (const wire::DoctorCheck& c : report->checks) lines[c.id] = Line(c);
  }
  return lines;
}

TEST(ServiceDoctor, IdentityAndAccountProtection) {
  struct Case {
    bool checked;
    std::string code;
    std::string identity, protection;
  } cases[] = {
      {true, "", "pass", "pass"},
      {true, "protected_account", "pass", "fail protected_account [tavmin setup]"},
      {true, "identity_mismatch", "fail identity_mismatch", "unknown"},
      {true, "identity_lookup_failed", "fail identity_lookup_failed", "unknown"},
      // A code the contract does not know is no answer at all.
      {true, "made_up", "unknown", "unknown"},
      {false, "", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    Evidence e;
    e.evidence.identity_checked = c.checked;
    e.evidence.identity_code = c.code;
    std::map<std::string, std::string> report = ServiceReport(core::Capsule{}, e);
    EXPECT_EQ(report["identity"], c.identity) << c.checked << " " << c.code;
    EXPECT_EQ(report["account_protection"], c.protection) << c.checked << " " << c.code;
  }
}

TEST(ServiceDoctor, ClockEventStreamAndSyncAgeFollowTheTrustedTime) {
  struct Case {
    const char* name;
    bool trusted, synced;
    std::string recovery;
    bool seen, recent;
    std::string clock, sse, sync;
  } cases[] = {
      {"trusted, synced, stream live", true, true, "", true, true, "pass", "pass", "pass"},
      {"untrusted after a sync", false, true, "", false, false, "fail clock_uncertain", "warn sse_stale",
       "warn sync_stale"},
      {"untrusted before any sync", false, false, "", false, false, "unknown", "unknown", "unknown sync_stale"},
      {"untrusted, awaiting a new pairing", false, true, "enrollment_revoked", false, false, "unknown", "unknown",
       "fail enrollment_revoked"},
      {"untrusted, another recovery code", false, true, "identity_mismatch", false, false, "fail clock_uncertain",
       "warn sse_stale", "warn sync_stale"},
      {"stream seen but quiet, never synced", true, false, "", true, false, "pass", "warn sse_stale",
       "unknown sync_stale"},
      {"stream seen, awaiting a new pairing", false, true, "controller_recovery_required", true, false, "unknown",
       "warn sse_stale", "fail controller_recovery_required"},
  };
  for (const Case& c : cases) {
    core::Capsule state;
    state.recovery_code = c.recovery;
    // An hour behind the system clock, but 60 s behind the trusted time.
    if (c.synced) state.last_sync = kNow.Add(-1h);
    Evidence e;
    if (c.trusted) e.evidence.trusted_now = kNow.Add(-1h + 60s);
    e.evidence.event_seen = c.seen;
    e.evidence.event_recent = c.recent;
    std::map<std::string, std::string> report = ServiceReport(state, e);
    EXPECT_EQ(report["clock"], c.clock) << c.name;
    EXPECT_EQ(report["sse_age"], c.sse) << c.name;
    EXPECT_EQ(report["sync_age"], c.sync) << c.name;
  }

  // A sync a moment ago, whose controller time the daemon refused.
  core::Capsule state;
  state.last_sync = kNow.Add(-5s);
  Evidence e;
  e.evidence.clock_refused = true;
  std::map<std::string, std::string> report = ServiceReport(state, e);
  EXPECT_EQ(report["clock"], "fail clock_uncertain");
  EXPECT_EQ(report["sync_age"], "warn clock_uncertain");
}

TEST(ServiceDoctor, ObserverSettlementAndNativeEnforcement) {
  struct Case {
    const char* name;
    bool observer_checked, observer_covered, pending_plan, synced;
    std::string native_code, evidence_native;
    std::string observer, settlement, ownership, enforcement;
  } cases[] = {
      {"all well", true, true, false, false, "", "", "pass", "pass", "pass", "pass"},
      {"observer missing, plan pending", true, false, true, false, "", "", "warn observation_unavailable",
       "warn native_operation_pending", "pass", "pass"},
      {"observer never checked", false, false, false, false, "native_denial_unverified", "", "unknown", "pass",
       "unknown", "fail native_denial_unverified"},
      {"ownership conflict", true, true, false, false, "native_ownership_conflict", "native_ownership_conflict",
       "pass", "pass", "fail native_ownership_conflict", "fail native_ownership_conflict"},
      {"a conflict the evidence no longer shows", true, true, false, false, "native_ownership_conflict", "", "pass",
       "pass", "unknown", "fail native_ownership_conflict"},
      {"an uncertain clock after a sync", true, true, false, true, "clock_uncertain", "", "pass", "pass", "unknown",
       "fail clock_uncertain"},
      {"an uncertain clock before any sync", true, true, false, false, "clock_uncertain", "", "pass", "pass",
       "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    core::Capsule state;
    if (c.pending_plan) state.native_plan = core::NativePlan{};
    if (c.synced) state.last_sync = kNow.Add(-10s);
    Evidence e;
    e.evidence.observer_checked = c.observer_checked;
    e.evidence.observer_covered = c.observer_covered;
    e.evidence.native_code = c.evidence_native;
    e.native_code = c.native_code;
    std::map<std::string, std::string> report = ServiceReport(state, e);
    EXPECT_EQ(report["observer_coverage"], c.observer) << c.name;
    EXPECT_EQ(report["native_settlement"], c.settlement) << c.name;
    EXPECT_EQ(report["native_ownership"], c.ownership) << c.name;
    EXPECT_EQ(report["enforcement_verified"], c.enforcement) << c.name;
  }
}

TEST(ServiceDoctor, PrivilegeAndTheStateDirectorysPermissions) {
  struct Case {
    std::string actor;
    bool installed;
    std::string want;
  } cases[] = {
      {"uid:0", true, "pass"},
      {"uid:0", false, "pass"},
      {"uid:501", true, "fail service_unprivileged [tavmin service restart]"},
      {"uid:501", false, "unknown"},
      {"", true, "fail service_unprivileged [tavmin service restart]"},
  };
  for (const Case& c : cases) {
    Evidence e;
    e.actor = c.actor;
    e.installed = c.installed;
    EXPECT_EQ(ServiceReport(core::Capsule{}, e)["service_privilege"], c.want) << c.actor << " " << c.installed;
  }

  EXPECT_EQ(ServiceReport(core::Capsule{}, {})["capsule_permissions"], "fail state_unavailable");
  ts::StateDir dir;
  EXPECT_EQ(ServiceReport(ts::Record(), {}, dir.path())["capsule_permissions"], "pass");
  ASSERT_EQ(::chmod(dir.File(agent::kIdentityFile).c_str(), 0644), 0);
  EXPECT_EQ(ServiceReport(ts::Record(), {}, dir.path())["capsule_permissions"], "fail unsafe_permissions");
  ASSERT_EQ(::unlink(dir.File(agent::kIdentityFile).c_str()), 0);
  EXPECT_EQ(ServiceReport(ts::Record(), {}, dir.path())["capsule_permissions"], "fail state_unavailable");
}

TEST(ServiceDoctor, AVolumeThatRefusesTheRecordAndAMissingReserve) {
  ts::StateDir dir;
  Evidence e;
  e.evidence.reserve_missing = true;
  EXPECT_EQ(ServiceReport(ts::Record(), e, dir.path())["capsule_permissions"],
            "warn state_unavailable [tavmin doctor]");
  e.evidence.storage_failed = true;
  EXPECT_EQ(ServiceReport(ts::Record(), e, dir.path())["capsule_permissions"],
            "fail state_unavailable [tavmin doctor]");
  // Unsafe files are named as such, whatever the volume does.
  ASSERT_EQ(::chmod(dir.File(agent::kIdentityFile).c_str(), 0644), 0);
  EXPECT_EQ(ServiceReport(ts::Record(), e, dir.path())["capsule_permissions"], "fail unsafe_permissions");
}

// ---- The command in this process, as root in a fake root.

struct Invocation {
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  CliHooks hooks;
  cli c;

  explicit Invocation(std::string state_dir) {
    c.o.json = true;
    c.o.out = out;
    c.o.err = err;
    c.hooks = &hooks;
    c.env = [state_dir](std::string_view name) { return name == "TAVMIN_STATE_DIR" ? state_dir : std::string(); };
  }
};

// What a run showed: its exit status, code, message and each check as a line.
struct Shown {
  int status = -1;
  std::string code, message;
  std::map<std::string, std::string> checks;
};

Shown Emit(const std::string& state_dir, std::string_view root, bool elevated,
           const std::vector<macos::Check>& platform = {{"core", "pass"}, {"helper", "pass"}, {"team", "pass"},
                                                        {"install_layout", "pass"}}) {
  Invocation inv(state_dir);
  Shown shown;
  shown.status = emitDoctor(inv.c, base::Context::Background(), platform, root, elevated);
  base::Result<strictjson::Value> v = strictjson::Decode(inv.out->text());
  EXPECT_TRUE(v.ok()) << inv.out->text();
  if (!v.ok()) return shown;
  if (const strictjson::Value* code = v->Find("code")) shown.code = code->text();
  if (const strictjson::Value* message = v->Find("message")) shown.message = message->text();
  const strictjson::Value* result = v->Find("result");
  EXPECT_NE(result, nullptr) << inv.out->text();
  if (result == nullptr) return shown;
  core::DoctorResult report;
  EXPECT_FALSE(strictjson::UnmarshalRecord(strictjson::WriteValue(*result), report));
  EXPECT_EQ(report.checks.size(), 16u);
  for (const wire::DoctorCheck& c : report.checks) shown.checks[c.id] = Line(c);
  return shown;
}

class DoctorCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the state's trust checks and the socket folders are root's";
    root_ = std::make_unique<testing::FakeRoot>();
    parent_ = root_->Path("/Library/Application Support/Quorvane");
    fs::create_directories(parent_);
    state_ = parent_ + "/Tavmin";
  }

  void MakeState(const core::Capsule& capsule) {
    base::Error err = agent::InitializeCore(state_, capsule);
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  void Mark() {
    const std::string marker = state_ + "/package-recovery";
    ts::WritePrivate(marker, "");
  }

  std::unique_ptr<testing::FakeRoot> root_;
  std::string parent_;
  std::string state_;
};

TEST_F(DoctorCommand, WithoutPrivilegeOnlyThePackageChecksAreEvaluated) {
  MakeState(ts::Record());
  for (const auto& [platform, status] :
       std::vector<std::pair<std::vector<macos::Check>, int>>{
           {{{"core", "pass"}, {"helper", "pass"}, {"team", "pass"}, {"install_layout", "pass"}}, 0},
           {{{"core", "skip"}, {"helper", "warn"}, {"team", "pass"}}, 0},
           {{{"core", "pass"}, {"helper", "pass"}, {"team", "pass"}, {"install_layout", "fail"}}, 1}}) {
    Shown shown = Emit(state_, "/", false, platform);
    EXPECT_EQ(shown.status, status);
    EXPECT_EQ(shown.code, status == 0 ? "" : "prerequisites_missing");
    EXPECT_EQ(shown.message, kDoctorSudoMessage);
    int unevaluated = 0;
    for (const auto& [id, line] : shown.checks) unevaluated += line == "unknown permission_required";
    EXPECT_EQ(unevaluated, 14);
    EXPECT_NE(shown.checks["package_signature"], "unknown permission_required");
    EXPECT_NE(shown.checks["package_layout"], "unknown permission_required");
  }
}

TEST_F(DoctorCommand, AStagingRootHasNoLiveState) {
  core::Capsule revoked = ts::Record();
  revoked.recovery_code = "enrollment_revoked";
  MakeState(revoked);
  Mark();
  // "//" cleans to "/", but only "/" typed as such is the installed layout's live state.
  for (std::string_view root : {"/stage", "//", "/."}) {
    Shown shown = Emit(state_, root, true);
    EXPECT_EQ(shown.status, 0) << root;
    EXPECT_EQ(shown.message, "") << root;
    EXPECT_EQ(shown.checks["package_signature"], "pass") << root;
    EXPECT_EQ(shown.checks["sync_age"], "unknown") << root;
    EXPECT_EQ(shown.checks["identity"], "unknown") << root;
  }
}

TEST_F(DoctorCommand, TheOfflineReadOfTheRecord) {
  core::Capsule revoked = ts::Record();
  revoked.recovery_code = "enrollment_revoked";
  revoked.native_plan = std::nullopt;
  MakeState(revoked);
  Shown shown = Emit(state_, "/", true);
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.code, "prerequisites_missing");
  EXPECT_EQ(shown.message, kDoctorPairingMessage);
  EXPECT_EQ(shown.checks["capsule_permissions"], "pass");
  EXPECT_EQ(shown.checks["key_access"], "fail key_unavailable");  // the fixture's key is no key
  EXPECT_EQ(shown.checks["certificate_validity"], "fail certificate_unavailable");
  EXPECT_EQ(shown.checks["sync_age"], "fail enrollment_revoked");
  EXPECT_EQ(shown.checks["journal_pressure"], "pass");
  EXPECT_EQ(shown.checks["enforcement_verified"], "fail enrollment_revoked");
  // The daemon's live checks are not made offline.
  for (const char* id : {"service_privilege", "identity", "account_protection", "native_ownership",
                         "native_settlement", "observer_coverage", "clock", "sse_age"}) {
    EXPECT_EQ(shown.checks[id], "unknown") << id;
  }

  // The package marker fails the signature; the pairing sentence replaces its own.
  Mark();
  shown = Emit(state_, "/", true);
  EXPECT_EQ(shown.checks["package_signature"], "fail invalid_signature");
  EXPECT_EQ(shown.message, kDoctorPairingMessage);
  ASSERT_EQ(::unlink((state_ + "/package-recovery").c_str()), 0);

  // A state without a sync and without a recovery: nothing to say.
  core::Capsule fresh = ts::Record();
  fresh.native_plan = std::nullopt;
  fs::remove_all(state_);
  MakeState(fresh);
  shown = Emit(state_, "/", true);
  EXPECT_EQ(shown.message, "");
  EXPECT_EQ(shown.checks["sync_age"], "unknown sync_stale");
  // The lock is free again: the read closed the repository.
  base::Result<std::unique_ptr<agent::CoreRepository>> reopened = agent::OpenCore(state_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  (*reopened)->Close();
}

TEST_F(DoctorCommand, ALockedUnusableOrMissingState) {
  MakeState(ts::Record());
  Mark();
  // The package sentence stands while nothing replaces it.
  {
    base::Result<std::unique_ptr<agent::CoreRepository>> held = agent::OpenCore(state_);
    ASSERT_TRUE(held.ok()) << held.error().Message();
    Shown shown = Emit(state_, "/", true);
    EXPECT_EQ(shown.message, kDoctorLockedMessage);
    EXPECT_EQ(shown.checks["package_signature"], "fail invalid_signature");
    EXPECT_EQ(shown.checks["identity"], "unknown");
    EXPECT_EQ(shown.checks["capsule_permissions"], "unknown");
    EXPECT_EQ(shown.status, 1);
    (*held)->Close();
  }

  // A record that cannot be read: start over.
  ts::WritePrivate(state_ + "/capsule.json", "{}\n");
  Shown shown = Emit(state_, "/", true);
  EXPECT_EQ(shown.message, kStartOverMessage);
  EXPECT_EQ(shown.checks["identity"], "fail state_unavailable");
  EXPECT_EQ(shown.status, 1);

  // Never set up (the marker went with the folder): nothing to say, nothing else known.
  fs::remove_all(state_);
  shown = Emit(state_, "/", true);
  EXPECT_EQ(shown.message, "");
  EXPECT_EQ(shown.status, 0);
  for (const auto& [id, line] : shown.checks) {
    if (id != "package_signature" && id != "package_layout") {
      EXPECT_EQ(line, "unknown") << id;
    }
  }

  // No state directory at all (none named, not the installed program).
  shown = Emit("", "/", true);
  EXPECT_EQ(shown.message, "");
  EXPECT_EQ(shown.checks["identity"], "unknown");
}

TEST(DoctorCommandLine, TheRootMustBeAbsolute) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"doctor", "--root", "stage"}, {"doctor", "--root", ""}, {"doctor", "--root=./x"},
        {"doctor", "--state", "/s"}, {"doctor", "extra"}, {"doctor", "--root"}}) {
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    CliHooks hooks;
    EXPECT_EQ(run(base::Context::Background(), args, -1, out, err, [](std::string_view) { return std::string(); },
                  {}, hooks),
              2);
    EXPECT_EQ(out->text(), "");
    EXPECT_EQ(err->text(), "Error: tavmin doctor [--root ABSOLUTE_STAGING_DIR] [--json] (invalid_arguments)\n");
  }
}

}  // namespace
}  // namespace tavmin::cli
