/*
 * Exercises the certification of account access with no real account or helper involved. Native
 * supplies the system side: Bind hands certifyAccess lambdas that give scripted answers and record
 * what was inspected, opened and called. The tests pin an order as well as results: the arguments,
 * the refusal on a computer in use and the installation check come before the account is
 * inspected, the step's permission comes after that, and the access call is last. Counters that
 * stay at zero and empty call lists are the proof that a check stopped the run early enough.
 */
#include "cli/debug_certify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "failure/failure.h"
#include "macos/trust.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

constexpr char kStandardUUID[] = "5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3";

// Of the two flags after the name, the first marks an administrator and the second a system
// account. With both false and uid 4501, this identity may take all four steps.
macos::Identity Standard() { return {kStandardUUID, 4501, "tvmtest1", false, false}; }
macos::Identity Administrator() { return {kStandardUUID, 4502, "tvmadmin", true, false}; }
macos::Identity SystemAccount() { return {kStandardUUID, 200, "_tvmsys", false, true}; }
// Says "standard" of an account whose uid makes it a system account: not an exact identity.
macos::Identity Inexact() { return {kStandardUUID, 200, "tvmodd", false, false}; }

// A test computer where every native step is scripted and every call recorded.
struct Native {
  testing::FakeClock clock;
  testing::TempDir installed;
  // The defaults describe a run that succeeds: installation verified, a standard account found,
  // the client opening and an empty access state as the answer. A test changes just the part it is
  // about.
  bool install_verified = true;
  base::Result<macos::Inspection> inspection = macos::Inspection{"1.0", "unchanged", "", Standard()};
  bool client_opens = true;
  base::Result<macos::AccessState> answer = macos::AccessState{};

  int inspections = 0;
  // Holds the directory of each attempt to open a client, failed attempts included, because it is
  // filled before client_opens is looked at.
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, macos::AccessRequest>> calls;

  // The file's presence is what marks the computer as set up. Without this call the installed
  // directory has no capsule and changing steps are let through.
  void SetUp() { testing::WriteFileOrDie(installed.Join("capsule.json"), "{}"); }
  void Inspect(const macos::Identity& identity) { inspection = macos::Inspection{"1.0", "unchanged", "", identity}; }

  // The lambdas capture this and the clock is passed by address, so the Native must outlive the
  // returned value and stay where it is. Scripted fields are read when a lambda runs, so changes
  // made after Bind still count.
  certificationNative Bind() {
    certificationNative n;
    n.requirePrivilegedInstall = [this]() -> base::Error {
      return install_verified ? base::Error() : macos::ErrPrivileged.error();
    };
    n.inspectPrivileged = [this](const base::Context&, std::string_view) {
      ++inspections;
      return inspection;
    };
    n.newAccessClient = [this](const std::string& directory) -> base::Result<accessPerform> {
      opened.push_back(directory);
      if (!client_opens) return macos::ErrUnavailable.error();
      return accessPerform([this](const base::Context&, std::string_view call_id, macos::AccessRequest request) {
        // Recorded before the answer is given, so a call that fails is still counted.
        calls.emplace_back(std::string(call_id), std::move(request));
        return answer;
      });
    };
    n.installed_state = installed.path();
    n.clock = &clock;
    return n;
  }

  result Certify(std::string_view name, std::string_view step, int64_t seconds = 120) {
    return certifyAccess(base::Context::Background(), name, step, seconds, Bind());
  }
};

// The code the command shows, which is not the text of macos::ErrProtected that
// certificationStepAllowed returns.
constexpr std::string_view kProtected = "protected_or_unavailable_account";

// An allowed step gives an empty error, whose message is "". The function takes the protocol's
// spelling, so "end_session" passes while the command line's "end-session" is a protocol error.
// The identity is judged before the step: Inexact with "bogus" is protected, whereas Standard with
// "bogus" is a protocol error.
TEST(CertificationStepAllowed, SystemAndInexactIdentitiesAreProtectedAdministratorsOnlyReadAndRemove) {
  const std::string protocol = macos::ErrAccessProtocol.Message();
  const std::string protected_code = macos::ErrProtected.text();
  struct Case {
    macos::Identity identity;
    std::string step, code;
  } cases[] = {
      {Standard(), "status", ""},           {Standard(), "remove", ""},
      {Standard(), "install", ""},          {Standard(), "end_session", ""},
      {Standard(), "end-session", protocol}, {Standard(), "bogus", protocol},
      {Standard(), "", protocol},
      {Administrator(), "status", ""},      {Administrator(), "remove", ""},
      {Administrator(), "install", protected_code}, {Administrator(), "end_session", protected_code},
      {SystemAccount(), "status", protected_code}, {SystemAccount(), "remove", protected_code},
      {Inexact(), "status", protected_code}, {Inexact(), "bogus", protected_code},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certificationStepAllowed(c.step, c.identity).Message(), c.code)
        << c.identity.record_name << " " << c.step;
  }
}

TEST(CertificationRefusal, OnlyReadingAndRemovingRunOnAComputerThatWasSetUp) {
  testing::TempDir fresh, used;
  testing::WriteFileOrDie(used.Join("capsule.json"), "{}");
  // Both spellings of the session step are listed, and so are an unknown and an empty step: the
  // refusal exempts two names and does not check that the others exist.
  for (const std::string step : {"status", "remove", "install", "end-session", "end_session", "bogus", ""}) {
    EXPECT_FALSE(certificationRefusal(step, fresh.path()).first) << step;
    // A state directory that does not exist counts as never set up, just like an empty one.
    EXPECT_FALSE(certificationRefusal(step, fresh.Join("missing")).first) << step;
    const auto [refused, answer] = certificationRefusal(step, used.path());
    const bool expected = step != "status" && step != "remove";
    EXPECT_EQ(refused, expected) << step;
    if (expected) {
      EXPECT_EQ(answer.code, "set_up_device") << step;
    }
  }
}

TEST(CertificationCallID, CertifyAndTheNanosecondsSinceTheEpoch) {
  EXPECT_EQ(certificationCallID(base::Time::UnixNano(1'767'603'600'123'456'789)), "certify_1767603600123456789");
  // The number is not padded: 5 nanoseconds give a single digit.
  EXPECT_EQ(certificationCallID(base::Time::UnixNano(5)), "certify_5");
}

// Both ends of the range are allowed, so 30 and 3600 pass while 29 and 3601 fail. The range is
// enforced even for "status", which sends no release time.
TEST(CertifyAccess, ReleaseSecondsAndTheNameAreCheckedFirst) {
  struct Case {
    std::string name;
    int64_t seconds;
    bool usage;
  } cases[] = {{"tvmtest1", 29, true}, {"tvmtest1", 30, false}, {"tvmtest1", 3600, false},
               {"tvmtest1", 3601, true}, {"tvmtest1", -1, true},  {"", 120, true}};
  for (const Case& c : cases) {
    Native native;
    // "status" is exempt from the refusal, so the rows with valid arguments complete although the
    // capsule exists.
    native.SetUp();  // a usage failure wins even over the refusal
    const result r = native.Certify(c.name, "status", c.seconds);
    if (c.usage) {
      EXPECT_EQ(r.code, "invalid_arguments") << c.seconds;
      EXPECT_EQ(r.message, kCertificationUsage);
      EXPECT_EQ(native.inspections, 0);
    } else {
      EXPECT_EQ(r.status, "completed") << c.seconds << " " << r.code;
    }
  }
}

// A release_after_now of -1 stands for no release time, which the request carries as 0. For
// install the time is absolute: with 30 seconds the request holds now + 30. Only install and
// remove name a resource, and "end-session" becomes "end_session" on its way to the helper.
TEST(CertifyAccess, EachStepSendsItsRequest) {
  struct Case {
    std::string step, operation, resource;
    int64_t seconds, release_after_now;
  } cases[] = {
      {"status", "status", "", 120, -1},
      {"end-session", "end_session", "", 120, -1},
      {"remove", "remove", std::string(kCertificationResource), 120, -1},
      {"install", "install", std::string(kCertificationResource), 120, 120},
      {"install", "install", std::string(kCertificationResource), 30, 30},
      {"install", "install", std::string(kCertificationResource), 3600, 3600},
  };
  for (const Case& c : cases) {
    Native native;
    const int64_t now = native.clock.Now().UnixSeconds();
    const result r = native.Certify("tvmtest1", c.step, c.seconds);
    EXPECT_EQ(r.status, "completed") << c.step << " " << r.code;
    // Asserted, not expected, because calls[0] is read next and would be out of bounds on an empty
    // vector.
    ASSERT_EQ(native.calls.size(), 1u) << c.step;
    const auto& [call_id, request] = native.calls[0];
    // The clock is read again after the run, so this match depends on the fake clock standing
    // still during it.
    EXPECT_EQ(call_id, certificationCallID(native.clock.Now()));
    EXPECT_EQ(request.operation, c.operation);
    EXPECT_EQ(request.account, (macos::Account{kStandardUUID, 4501, "tvmtest1"}));
    EXPECT_EQ(request.resource_id, c.resource) << c.step;
    EXPECT_EQ(request.release_at, c.release_after_now < 0 ? 0 : now + c.release_after_now) << c.step;
    EXPECT_EQ(native.opened, std::vector<std::string>{native.installed.path()});
  }
}

// "bogus" gets the set-up answer here and not one about the step, because the refusal comes before
// the check that knows the valid steps.
TEST(CertifyAccess, AComputerThatWasSetUpRefusesChangesBeforeAnyAccountIsRead) {
  for (const std::string step : {"install", "end-session", "bogus"}) {
    Native native;
    native.SetUp();
    const result r = native.Certify("tvmtest1", step);
    EXPECT_EQ(r.code, "set_up_device") << step;
    EXPECT_EQ(r.message,
              "Certification changes accounts only on a test computer where Tavmin was never set up; run tavmin "
              "uninstall first.");
    EXPECT_EQ(native.inspections, 0);
    EXPECT_TRUE(native.calls.empty());
  }
  for (const std::string step : {"status", "remove"}) {
    Native native;
    native.SetUp();
    EXPECT_EQ(native.Certify("tvmtest1", step).status, "completed") << step;
    EXPECT_EQ(native.calls.size(), 1u);
  }
}

// One code and message cover a protected account, a failed inspection and an unknown step:
// Standard with "bogus" ends up in the same answer as a system account.
TEST(CertifyAccess, AccountsThatMayNotTakeTheStepAreRefusedWithoutACall) {
  struct Case {
    std::optional<macos::Identity> identity;  // none: the inspection fails
    std::string step;
    bool proceeds;
  } cases[] = {
      {Administrator(), "end-session", false},
      {Administrator(), "install", false},
      {Administrator(), "remove", true},
      {Administrator(), "status", true},
      {SystemAccount(), "status", false},
      {Inexact(), "remove", false},
      {Standard(), "bogus", false},
      {std::nullopt, "status", false},
  };
  for (const Case& c : cases) {
    Native native;
    if (c.identity) {
      native.Inspect(*c.identity);
    } else {
      native.inspection = macos::ErrIdentity.error();
    }
    const result r = native.Certify("tvmtest1", c.step);
    const std::string label = (c.identity ? c.identity->record_name : "none") + " " + c.step;
    if (c.proceeds) {
      EXPECT_EQ(r.status, "completed") << label;
      continue;
    }
    EXPECT_EQ(r.code, kProtected) << label;
    EXPECT_EQ(r.message,
              "install and end-session need an existing standard test account; status and remove also accept an "
              "exact-identity administrator after promotion.");
    EXPECT_TRUE(native.calls.empty()) << label;
  }
  // An inspection that answers without an account is no account either.
  Native empty;
  // The inspection itself succeeds here but carries no identity, so checking the result for an
  // error would not be enough.
  empty.inspection = macos::Inspection{"1.0", "failed", "macos_identity_uncertain", std::nullopt};
  EXPECT_EQ(empty.Certify("tvmtest1", "status").code, kProtected);
}

TEST(CertifyAccess, AnUnverifiedInstallationInspectsNothing) {
  Native native;
  native.install_verified = false;
  const result r = native.Certify("tvmtest1", "status");
  EXPECT_EQ(r.code, "macos_privileged_helper_unavailable");
  EXPECT_EQ(r.message, "Run from the signed root installation.");
  EXPECT_EQ(native.inspections, 0);
  EXPECT_TRUE(native.opened.empty());
}

// An access failure passes its own code on, even from inside a wrapped error. Other errors become
// macos_native_unavailable, including ErrPrivileged, which has a code of its own but is not an
// access failure. In the last row the client never opens, so its scripted answer goes unused.
TEST(CertifyAccess, TheHelpersAnswerIsTheResult) {
  macos::AccessState denied;
  // The release lies 120 seconds after observed_at: 1767603720 - 1767603600.
  denied.policies = {{std::string(kCertificationResource), 1'767'603'720}};
  denied.observed_at = 1'767'603'600;
  struct Case {
    std::string name;
    bool opens;
    base::Result<macos::AccessState> answer;
    result expected;
  } cases[] = {
      {"state", true, denied, result{.status = "completed", .access = denied}},
      {"access failure", true, failure::AccessFailed("macos_directory_write_failed"),
       result{.status = "failed", .code = "macos_directory_write_failed"}},
      {"wrapped access failure", true,
       base::Wrap(base::New("while removing"), failure::AccessFailed("macos_session_end_failed")),
       result{.status = "failed", .code = "macos_session_end_failed"}},
      {"coded but no access failure", true, macos::ErrPrivileged.error(),
       result{.status = "failed", .code = "macos_native_unavailable"}},
      {"plain error", true, base::New("broken pipe"), result{.status = "failed", .code = "macos_native_unavailable"}},
      {"no call lock", false, denied,
       result{.status = "failed", .code = "macos_native_unavailable", .message = "Cannot open the native call lock."}},
  };
  for (Case& c : cases) {
    Native native;
    native.client_opens = c.opens;
    native.answer = c.answer;
    const result r = native.Certify("tvmtest1", "install");
    EXPECT_EQ(r.status, c.expected.status) << c.name;
    EXPECT_EQ(r.code, c.expected.code) << c.name;
    EXPECT_EQ(r.message, c.expected.message) << c.name;
    // Failed rows expect the default access value, so no state is shown beside a failure.
    EXPECT_EQ(r.access, c.expected.access) << c.name;
  }
}

TEST(CertifyAccess, ARequestTheProtocolRefusesIsAnInvalidStep) {
  // An install without a release time cannot be built: nothing is performed.
  Native native;
  // Called directly because certifyAccess cannot lead here: it gives install a release time at
  // least 30 seconds ahead, never 0.
  const result r = macCertifyStep(base::Context::Background(), "install",
                                  macos::Account{kStandardUUID, 4501, "tvmtest1"}, kCertificationResource, 0,
                                  native.Bind());
  EXPECT_EQ(r.code, "invalid_arguments");
  EXPECT_EQ(r.message, "Invalid certification step.");
  EXPECT_TRUE(native.calls.empty());
}

}  // namespace
}  // namespace tavmin::cli
