/*
 * Tests the doctor from its judging of facts through to the decoders and the collector that supply
 * them. The evaluation tests start from one healthy set of facts, change a little of it and
 * compare the resulting checks, so they need neither root nor files. The decoder tests pass probe
 * replies and signed profiles straight in and look at the facts or the error that comes back. The
 * last tests install a signed product in a fake root, collect its facts and judge them, or run the
 * installed daemon and read its printed lines. Tests on the root fixture are skipped unless run as
 * root.
 */
#include "macos/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/bytes.h"
#include "macos/trust.h"
#include "sim/cms.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/writer.h"
#include "testing/fake_root.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Shared by the code facts, the profile content and the signing leaves, which must agree for the
// team checks to pass. Several expected texts below spell the same value out, so a change here has
// to be made there too.
constexpr const char* kTeam = "QJ4RT7WK2M";

// EndpointSecurity and UnsafeEntitlement stay false, which suits the core; Healthy turns the first
// on for the helper alone.
CodeFacts Signed(std::string identifier) {
  CodeFacts c;
  c.Present = c.Signed = c.AppleAnchored = c.HardenedRuntime = true;
  c.Identifier = std::move(identifier);
  c.TeamID = kTeam;
  c.LeafSHA256 = std::string(64, 'a');
  return c;
}

// An installed, signed system with a current profile, run as root, whose probe succeeded.
DoctorFacts Healthy() {
  DoctorFacts f;
  // A fixed clock keeps expiry results independent of the day the tests run; cases set ExpiresAt
  // relative to this value.
  f.Now = base::Time::Unix(1'780'000'000);
  f.OSVersion = "26.1";
  f.Architecture = "arm64";
  f.Root = true;
  f.InstalledLayout = true;
  f.LayoutTrusted = true;
  f.Core = Signed("com.quorvane.tavmind");
  f.Helper = Signed("com.quorvane.tavmin.macos");
  f.Helper.EndpointSecurity = true;
  f.Profile.Present = f.Profile.Decoded = f.Profile.SignerValid = true;
  // 300 days is far enough ahead that no expiry check is added; the tables below show one
  // appearing at 10 and 13 days.
  f.Profile.ExpiresAt = f.Now.Add(24h * 300);
  f.Profile.TeamID = kTeam;
  f.Profile.ApplicationID = std::string(kTeam) + ".com.quorvane.tavmin.macos";
  // ProvisionsAllDevice matters here: without it the profile check becomes a development_profile
  // warning instead of a pass.
  f.Profile.EndpointSecurity = f.Profile.SignerCertListed = f.Profile.ProvisionsAllDevice = true;
  f.ProbeRan = true;
  f.ProbeResult = "success";
  f.CLILink = CLILink{"already", "", ""};
  return f;
}

// "id status code" for each check, which is how a table reads best.
std::vector<std::string> Lines(const std::vector<Check>& checks) {
  // A check without a code gives just two words, as in "core pass", with no trailing space, so the
  // expected strings must match that form.
  std::vector<std::string> out;
  for (const Check& c : checks) out.push_back(c.id + " " + c.status + (c.code.empty() ? "" : " " + c.code));
  return out;
}

// Matches the whole id, so "provisioning_profile" does not find "provisioning_profile_expiry". The
// pointer refers into the given vector: with a temporary from Evaluate it may be used only within
// the same full expression. An absent id gives nullptr, which callers that dereference at once do
// not check.
const Check* Find(const std::vector<Check>& checks, std::string_view id) {
  for (const Check& c : checks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

TEST(DoctorEvaluateTest, AHealthySystemPassesEightChecks) {
  const auto checks = Evaluate(Healthy());
  // ElementsAre fixes the number and the order of the checks as well as their text, so an added or
  // moved check fails here.
  EXPECT_THAT(Lines(checks), ElementsAre("platform pass", "core pass", "helper pass", "team pass",
                                         "provisioning_profile pass", "install_layout pass", "cli_link pass",
                                         "endpoint_security_client pass"));
  // A passing check carries no advice, which also lets the JSON form omit the action.
  for (const Check& c : checks) EXPECT_TRUE(c.action.empty()) << c.id;
}

TEST(DoctorEvaluateTest, PlatformVersions) {
  // One to three numeric parts are accepted, and the major is compared as a number: as text,
  // "100.0" would sort before "26".
  for (const char* good : {"26", "26.1", "26.1.2", "100.0"}) {
    DoctorFacts f = Healthy();
    f.OSVersion = good;
    EXPECT_EQ(Evaluate(f)[0].status, "pass") << good;
  }
  // In turn: four parts, a major that is too old, a part that is not a number, an unreadable
  // version, an empty last part, an empty first part and a sign.
  for (const char* bad : {"26.1.2.3", "25.9", "26.a", "", "26.", ".26", "-26"}) {
    DoctorFacts f = Healthy();
    f.OSVersion = bad;
    EXPECT_EQ(Evaluate(f)[0],
              (Check{"platform", "fail", "unsupported_platform",
                     "Tavmin requires macOS 26 or later on Apple silicon and a local standard account."}))
        << bad;
  }
  DoctorFacts f = Healthy();
  // The version is still good here, so the failure comes from the architecture alone.
  f.Architecture = "x86_64";
  EXPECT_EQ(Evaluate(f)[0].status, "fail");
}

TEST(DoctorEvaluateTest, CodeChecksInOrder) {
  struct Case {
    const char* name;
    // Applied to the helper's facts of a fresh healthy system, so each row fails only for what it
    // changes.
    std::function<void(CodeFacts&)> change;
    const char* code;
    std::string action;
  };
  const Case cases[] = {
      {"missing", [](CodeFacts& c) { c = CodeFacts{}; }, "missing",
       "Stage or install the helper binary (see docs/macos-development.md)."},
      {"unsigned", [](CodeFacts& c) { c.Signed = false; }, "unsigned",
       "Sign helper with an Apple Development (testing) or Developer ID (release) identity and the hardened runtime."},
      // Identifier is judged before the anchor: another identifier of anchored code, or of code that is not.
      {"another identifier", [](CodeFacts& c) { c.Identifier = "com.example.other"; }, "wrong_identifier",
       "Sign with identifier com.quorvane.tavmin.macos."},
      {"another identifier, not anchored",
       [](CodeFacts& c) {
         // Two faults at once show the precedence: were the anchor judged first, this row would
         // report not_apple_anchored.
         c.Identifier = "com.example.other";
         c.AppleAnchored = false;
       },
       "wrong_identifier", "Sign with identifier com.quorvane.tavmin.macos."},
      {"not anchored", [](CodeFacts& c) { c.AppleAnchored = false; }, "not_apple_anchored",
       "Use an Apple-issued signing certificate; ad-hoc or self-signed code is refused."},
      {"no hardened runtime", [](CodeFacts& c) { c.HardenedRuntime = false; }, "hardened_runtime_missing",
       "Sign with --options runtime."},
      {"unsafe entitlement", [](CodeFacts& c) { c.UnsafeEntitlement = true; }, "unsafe_entitlement",
       "Remove get-task-allow, disable-library-validation and allow-dyld-environment-variables entitlements."},
  };
  for (const Case& c : cases) {
    DoctorFacts f = Healthy();
    c.change(f.Helper);
    const auto checks = Evaluate(f);
    // Guards the dereference below; an absent check stops the test here.
    ASSERT_NE(Find(checks, "helper"), nullptr);
    // Compares the whole record, so the status, the code and the exact advice are all fixed.
    EXPECT_EQ(*Find(checks, "helper"), (Check{"helper", "fail", c.code, c.action})) << c.name;
  }
  DoctorFacts f = Healthy();
  // The helper's identifier is valid in the product but wrong for the core, and the advice must
  // name the one expected of the core.
  f.Core.Identifier = "com.quorvane.tavmin.macos";
  EXPECT_EQ(Find(Evaluate(f), "core")->action, "Sign with identifier com.quorvane.tavmind.");
}

TEST(DoctorEvaluateTest, Teams) {
  DoctorFacts f = Healthy();
  // Only the core's team changes. The helper and the profile still agree, so the team check fails
  // while the profile check passes.
  f.Core.TeamID = "AAAAAAAAAA";
  auto checks = Evaluate(f);
  EXPECT_EQ(*Find(checks, "team"),
            (Check{"team", "fail", "team_mismatch", "Sign core and helper with identities from the same team."}));
  EXPECT_EQ(Find(checks, "provisioning_profile")->status, "pass") << "the profile is judged against the helper";

  f = Healthy();
  // The reverse case: both executables agree and the profile is the odd one out, so the same code
  // now appears on the profile check.
  f.Profile.TeamID = "AAAAAAAAAA";
  checks = Evaluate(f);
  EXPECT_EQ(*Find(checks, "provisioning_profile"),
            (Check{"provisioning_profile", "fail", "team_mismatch", "Use a profile issued to the helper signing team."}));

  f = Healthy();
  // An empty team means unknown, which is skipped rather than reported as a mismatch with the
  // helper's team.
  f.Core.TeamID.clear();
  EXPECT_EQ(*Find(Evaluate(f), "team"), (Check{"team", "skip", "team_unknown", ""}));
}

TEST(DoctorEvaluateTest, ProfileChecks) {
  const std::string expected = std::string(kTeam) + ".com.quorvane.tavmin.macos";
  struct Case {
    const char* name;
    // Takes the whole facts rather than the profile alone, because expiry is set relative to Now
    // and one row also clears the helper's team.
    std::function<void(DoctorFacts&)> change;
    std::vector<std::string> lines;  // the profile's checks
    std::string action;              // of the first
  };
  const Case cases[] = {
      {"not decoded", [](DoctorFacts& f) { f.Profile.Decoded = false; }, {"provisioning_profile fail undecodable"},
       "Download the profile again from the Apple Developer portal; it must be an Apple-signed CMS profile."},
      {"signer not valid", [](DoctorFacts& f) { f.Profile.SignerValid = false; },
       {"provisioning_profile fail undecodable", "provisioning_profile_expiry warn expires_soon"}, ""},
      {"expired", [](DoctorFacts& f) { f.Profile.ExpiresAt = f.Now; }, {"provisioning_profile fail expired"},
       "Regenerate the provisioning profile."},
      {"expiring in 10 days", [](DoctorFacts& f) { f.Profile.ExpiresAt = f.Now.Add(24h * 10); },
       {"provisioning_profile pass", "provisioning_profile_expiry warn expires_soon"}, ""},
      {"another application", [](DoctorFacts& f) { f.Profile.ApplicationID = "QJ4RT7WK2M.com.example"; },
       {"provisioning_profile fail application_mismatch"},
       "Use a profile for application identifier QJ4RT7WK2M.com.quorvane.tavmin.macos."},
      {"no endpoint security", [](DoctorFacts& f) { f.Profile.EndpointSecurity = false; },
       {"provisioning_profile fail endpoint_security_not_provisioned"},
       "Request the Endpoint Security entitlement for the team and regenerate the profile."},
      {"signer not listed", [](DoctorFacts& f) { f.Profile.SignerCertListed = false; },
       {"provisioning_profile fail signer_not_in_profile"},
       "Sign with a certificate included in the profile, or regenerate the profile with this certificate."},
      {"development profile",
       [](DoctorFacts& f) {
         // The count is set as well because the advice quotes it: 3 here becomes "3 device(s)" in
         // the expected text.
         f.Profile.ProvisionsAllDevice = false;
         f.Profile.DeviceCount = 3;
       },
       {"provisioning_profile warn development_profile"},
       "Development profile for 3 device(s); AMFI accepts it only on a listed device, so register this Mac (or VM) in "
       "the portal."},
      {"none", [](DoctorFacts& f) { f.Profile = ProfileFacts{}; }, {"provisioning_profile fail missing"},
       "Embed a provisioning profile for QJ4RT7WK2M.com.quorvane.tavmin.macos that includes the Endpoint Security "
       "entitlement at Tavmin.app/Contents/embedded.provisionprofile."},
      {"none, helper of unknown team",
       [](DoctorFacts& f) {
         // Dropping the profile and the helper's team together shows that the advice falls back to
         // <TEAMID> when there is no team to name.
         f.Profile = ProfileFacts{};
         f.Helper.TeamID.clear();
       },
       {"provisioning_profile fail missing"},
       "Embed a provisioning profile for <TEAMID>.com.quorvane.tavmin.macos that includes the Endpoint Security "
       "entitlement at Tavmin.app/Contents/embedded.provisionprofile."},
  };
  for (const Case& c : cases) {
    DoctorFacts f = Healthy();
    // Brings the expiry down to 13 days for this row, whose expected lines include the expiry
    // warning; at the healthy 300 days no such line appears. The row is chosen by its name, so
    // renaming it must be matched here.
    if (std::string_view(c.name) == "signer not valid") f.Profile.ExpiresAt = f.Now.Add(24h * 13);
    c.change(f);
    const auto checks = Evaluate(f);
    std::vector<std::string> lines;
    for (const std::string& l : Lines(checks)) {
      // The prefix takes in provisioning_profile_expiry too, so an unexpected expiry line breaks
      // the comparison as surely as a missing one.
      if (l.starts_with("provisioning_profile")) lines.push_back(l);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    // An empty action in a row means that the advice is not compared, not that it must be empty.
    if (!c.action.empty()) {
      EXPECT_EQ(Find(checks, "provisioning_profile")->action, c.action) << c.name;
    }
  }
}

TEST(DoctorEvaluateTest, AHelperWithoutEndpointSecurityNeedsNoProfileNorProbe) {
  DoctorFacts f = Healthy();
  f.Helper.EndpointSecurity = false;
  f.Profile = ProfileFacts{};
  // With the entitlement this result would be a warning, as the probe table shows. Without it the
  // check is skipped as not_built_in even though ProbeRan is still true, so the entitlement is
  // judged before the result.
  f.ProbeResult = "not_entitled";
  const auto checks = Evaluate(f);
  EXPECT_EQ(*Find(checks, "provisioning_profile"), (Check{"provisioning_profile", "skip", "not_required", ""}));
  EXPECT_EQ(*Find(checks, "endpoint_security_client"),
            (Check{"endpoint_security_client", "skip", "not_built_in",
                   "This helper is built without Endpoint Security; Tavmin uses the console session registry, which "
                   "needs no extra permission."}));
  // A profile without the entitlement is then no fault either.
  f = Healthy();
  // Here the profile is present and otherwise good. With an entitled helper, the missing
  // entitlement in the profile would fail as endpoint_security_not_provisioned.
  f.Helper.EndpointSecurity = false;
  f.Profile.EndpointSecurity = false;
  EXPECT_EQ(Find(Evaluate(f), "provisioning_profile")->status, "pass");
}

TEST(DoctorEvaluateTest, StagingRootAndLayout) {
  DoctorFacts f = Healthy();
  // For a staging root the layout check is skipped and the cli_link check is left out altogether,
  // so seven checks remain instead of eight.
  f.InstalledLayout = false;
  f.ProbeRan = false;
  f.Root = false;
  auto checks = Evaluate(f);
  EXPECT_THAT(Lines(checks), ElementsAre("platform pass", "core pass", "helper pass", "team pass",
                                         "provisioning_profile pass", "install_layout skip staging_root",
                                         "endpoint_security_client skip root_required"));
  EXPECT_EQ(Find(checks, "install_layout")->action,
            "Staged artifacts are not root-owned; install inside the VM to complete these checks.");
  // Being root removes the first obstacle, and the reason for skipping the probe moves on from
  // root_required to install_required.
  f.Root = true;
  EXPECT_EQ(Evaluate(f).back(), (Check{"endpoint_security_client", "skip", "install_required",
                                       "Install the signed core and helper at the fixed paths to probe the ES client."}));

  f = Healthy();
  // An installed layout that is not trusted fails its own check and, with no probe run, leaves the
  // client check asking for an installation.
  f.LayoutTrusted = false;
  f.ProbeRan = false;
  checks = Evaluate(f);
  EXPECT_EQ(Find(checks, "install_layout")->code, "untrusted_layout");
  EXPECT_EQ(Find(checks, "endpoint_security_client")->code, "install_required");
  // LayoutTrusted is still false, so this shows that an absent core is reported as not_installed
  // ahead of untrusted_layout.
  f.Core.Present = false;
  EXPECT_EQ(Find(Evaluate(f), "install_layout")->code, "not_installed");

  f = Healthy();
  // The code and action of a skipped link are carried into the check unchanged, and the status is
  // only a warning.
  f.CLILink = CLILink{"skipped", "cli_link_skipped", "Do this."};
  EXPECT_EQ(*Find(Evaluate(f), "cli_link"), (Check{"cli_link", "warn", "cli_link_skipped", "Do this."}));
  // A link with no state and no advice of its own still yields usable advice: the full path of the
  // command.
  f.CLILink = CLILink{};
  EXPECT_EQ(Find(Evaluate(f), "cli_link")->action,
            "Run Tavmin commands with the full path /Library/PrivilegedHelperTools/tavmind.");
}

TEST(DoctorEvaluateTest, ProbeResults) {
  // Ends the advice of the warnings below but not of not_privileged, which is a failure and has
  // its own remedy.
  const std::string optional =
      " Optional: without it Tavmin uses the console session registry, which needs no extra permission.";
  struct Case {
    const char* result;
    Check check;
  };
  // Results with advice of their own have their own codes; the last two rows share a general text,
  // and their code is the result with "probe_" in front, so too_many_clients becomes
  // probe_too_many_clients.
  const Case cases[] = {
      {"success", {"endpoint_security_client", "pass", "", ""}},
      {"not_permitted",
       {"endpoint_security_client", "warn", "full_disk_access_missing",
        "Grant Full Disk Access to /Library/PrivilegedHelperTools/Tavmin.app (System Settings > Privacy & Security), "
        "or deploy a PPPC profile via MDM." +
            optional}},
      {"not_entitled",
       {"endpoint_security_client", "warn", "not_entitled",
        "macOS did not accept the ES entitlement: check the embedded profile, device registration and signing "
        "certificate." +
            optional}},
      {"not_privileged", {"endpoint_security_client", "fail", "not_privileged", "Run the service as root."}},
      {"too_many_clients",
       {"endpoint_security_client", "warn", "probe_too_many_clients",
        "The Endpoint Security client could not be created." + optional}},
      {"helper_unavailable",
       {"endpoint_security_client", "warn", "probe_helper_unavailable",
        "The Endpoint Security client could not be created." + optional}},
  };
  for (const Case& c : cases) {
    DoctorFacts f = Healthy();
    f.ProbeResult = c.result;
    // The client check comes last in the fixed order, so back() reaches it without a search.
    EXPECT_EQ(Evaluate(f).back(), c.check) << c.result;
  }
}

TEST(DecodeProbeTest, OnlyTheRecordOfTheRole) {
  // Decoding judges the form of the reply, not the outcome: a result that reports a failure is
  // still decoded successfully.
  for (const char* result : {"success", "internal", "not_entitled", "not_permitted", "not_privileged",
                             "invalid_argument", "too_many_clients", "signature_untrusted"}) {
    auto decoded = DecodeProbe(std::string(R"({"probe_version":"1.0","result":")") + result + "\"}");
    ASSERT_TRUE(decoded.ok()) << result;
    EXPECT_EQ(*decoded, result);
  }
  // The order of the keys does not matter.
  EXPECT_EQ(*DecodeProbe(R"({"result":"success","probe_version":"1.0"})"), "success");
  // The record is 42 bytes, so 990 spaces make 1032, just over the limit of 1024. Trailing spaces
  // are legal JSON, which leaves the size as the reason for refusal.
  const std::string padded = R"({"probe_version":"1.0","result":"success"})" + std::string(990, ' ');
  ASSERT_GT(padded.size(), kProbeReplyLimit);
  // Besides the empty and oversized replies, these cover another version, an unknown result, a
  // missing, extra or repeated key, a number where text is expected, an array and text after the
  // record.
  for (const std::string& bad : std::vector<std::string>{
           "",
           R"({"probe_version":"1.1","result":"success"})",
           R"({"probe_version":"1.0","result":"maybe"})",
           R"({"probe_version":"1.0"})",
           R"({"probe_version":"1.0","result":"success","extra":1})",
           R"({"probe_version":"1.0","result":"success","result":"success"})",
           R"({"probe_version":1.0,"result":"success"})",
           R"(["1.0","success"])",
           R"({"probe_version":"1.0","result":"success"} x)",
           padded,
       }) {
    auto decoded = DecodeProbe(bad);
    ASSERT_FALSE(decoded.ok()) << bad;
    // Every malformed reply gives the same error, so callers cannot tell the cases apart by
    // message.
    EXPECT_EQ(decoded.error().Message(), "macos_observation_protocol");
  }
}

// A profile as the portal issues it: the JSON content under the profile's keys, signed as CMS.
std::string ProfileContent(const std::string& expires, const std::string& leaf_der, bool es = true) {
  strictjson::Writer w;
  w.BeginObject();
  w.Key("ExpirationDate"), w.String(expires);
  // The team is a list in the profile, while the facts hold a single text.
  w.Key("TeamIdentifier"), w.BeginArray(), w.String(kTeam), w.EndArray();
  w.Key("Entitlements"), w.BeginObject();
  w.Key("com.apple.application-identifier"), w.String(std::string(kTeam) + ".com.quorvane.tavmin.macos");
  w.Key("com.apple.developer.endpoint-security.client"), w.Bool(es);
  w.EndObject();
  w.Key("ProvisionsAllDevices"), w.Bool(true);
  // Two devices are listed beside the all-devices flag, so the count and the flag can be checked
  // independently.
  w.Key("ProvisionedDevices"), w.BeginArray(), w.String("00008103-1"), w.String("00008103-2"), w.EndArray();
  // The wanted certificate is second, so a decoder that looked only at the first entry would
  // report the signer as not listed.
  w.Key("DeveloperCertificates"), w.BeginArray(), w.String(base::Base64("not this one")),
      w.String(base::Base64(leaf_der)), w.EndArray();
  w.EndObject();
  return std::move(w.out());
}

class DoctorRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so root_ is never used while null.
    if (::geteuid() != 0) GTEST_SKIP() << "the signature anchor and the layout must be root's";
    root_ = std::make_unique<testing::FakeRoot>();
    // The anchor goes into the fake root, which makes leaves of signer_ valid there, while those
    // of any other Signer are not.
    signer_.InstallAnchor(*root_);
  }
  std::unique_ptr<testing::FakeRoot> root_;
  testing::Signer signer_;
};

TEST_F(DoctorRootTest, DecodeProfile) {
  // Listed certificates are matched by the SHA-256 of their bytes, so this text does not need to
  // be a real certificate.
  const std::string leaf = "leaf certificate bytes";
  const auto hash = base::Sha256(leaf);
  auto der = sim::cms::Sign(signer_.Leaf(kTeam), ProfileContent("2030-01-02T03:04:05.5Z", leaf));
  ASSERT_TRUE(der.ok()) << der.error().Message();

  ProfileFacts p = DecodeProfile(*der, hash, true);
  EXPECT_TRUE(p.Present && p.Decoded && p.SignerValid && p.EndpointSecurity && p.SignerCertListed &&
              p.ProvisionsAllDevice);
  // The fraction of a second survives the double in the native record and formats back to the same
  // text.
  EXPECT_EQ(p.ExpiresAt.Format(), "2030-01-02T03:04:05.5Z");
  EXPECT_EQ(p.TeamID, kTeam);
  EXPECT_EQ(p.ApplicationID, "QJ4RT7WK2M.com.quorvane.tavmin.macos");
  EXPECT_EQ(p.DeviceCount, 2);
  // The hash itself would match; the hash_known flag alone decides here.
  EXPECT_FALSE(DecodeProfile(*der, hash, false).SignerCertListed) << "an unknown signer is never listed";
  EXPECT_FALSE(DecodeProfile(*der, base::Sha256("another"), true).SignerCertListed);

  // Signed under another anchor: decoded, but its signer is not valid.
  testing::Signer stranger;
  // The content and the listed leaf are as before; only the anchor behind the signer differs, so
  // decoding and signer validity are shown to be separate facts.
  auto foreign = sim::cms::Sign(stranger.Leaf(kTeam), ProfileContent("2030-01-02T03:04:05Z", leaf));
  ASSERT_TRUE(foreign.ok());
  p = DecodeProfile(*foreign, hash, true);
  EXPECT_TRUE(p.Decoded);
  EXPECT_FALSE(p.SignerValid);

  // A changed content breaks the signature.
  std::string tampered = *der;
  const size_t at = tampered.find("2030-01-02");
  ASSERT_NE(at, std::string::npos);
  // Turns 2030 into 2031. The length and the JSON stay well formed, so the content still decodes
  // and only the signature fails.
  tampered[at + 3] = '1';
  p = DecodeProfile(tampered, hash, true);
  EXPECT_TRUE(p.Decoded);
  EXPECT_FALSE(p.SignerValid);

  // No bytes means no profile: even Present stays false, unlike the unreadable inputs that follow.
  EXPECT_EQ(DecodeProfile("", hash, true), ProfileFacts{});
  // The second input is one byte over the limit: present, but not decoded.
  for (const std::string& bad : {std::string("not a profile"), std::string(kProfileLimit + 1, '\x30')}) {
    p = DecodeProfile(bad, hash, true);
    EXPECT_TRUE(p.Present);
    EXPECT_FALSE(p.Decoded);
  }
  // The signature is good and the content is valid JSON, so only its being an array can stop the
  // decoding.
  auto list = sim::cms::Sign(signer_.Leaf(kTeam), "[1,2]");
  ASSERT_TRUE(list.ok());
  p = DecodeProfile(*list, hash, true);
  EXPECT_TRUE(p.SignerValid);
  EXPECT_FALSE(p.Decoded) << "only an object is a profile";
}

TEST_F(DoctorRootTest, CollectsTheFactsOfASignedRoot) {
  testing::ProductSigning signing;
  signing.app_entitlements = R"({"com.apple.developer.endpoint-security.client":true})";
  testing::InstallProduct(*root_, signer_, testing::SimToolBinary(), testing::SimToolBinary(), signing);
  // The profile names the helper's own certificate and is sealed into its signature.
  auto code = sim::codesign::StaticCodeForPath(root_->Path(kInstalledBundle));
  ASSERT_TRUE(code.ok());
  // The certificate is read from the installed signature, so the product has to be signed before
  // the profile that lists it can be made.
  auto leaf = sim::cms::LeafCertificate(*code);
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();
  // This is in the year 2096, far enough off that no expiry check joins the expected lines.
  const std::string expires = base::Time::Unix(4'000'000'000).Format();
  auto profile = sim::cms::Sign(signer_.Leaf(kTeam), ProfileContent(expires, *leaf));
  ASSERT_TRUE(profile.ok());
  const std::string profile_path = root_->Path(std::string(kInstalledBundle) + "/Contents/embedded.provisionprofile");
  testing::WriteFileOrDie(profile_path, *profile);
  ::chmod(profile_path.c_str(), 0644);
  // Signing again must come after the profile is written, because the earlier signature does not
  // cover the new file. The signer and team are the same, and the leaf must remain the one the
  // profile lists, as the LeafSHA256 check below confirms.
  signer_.Sign(root_->Path(kInstalledHelper), "com.quorvane.tavmin.macos", kTeam, sim::codesign::kFlagRuntime,
               signing.app_entitlements);

  // "/" counts as the live system, but its files come from the fake root.
  DoctorFacts f = CollectDoctorFacts({}, "/");
  EXPECT_TRUE(f.Root);
  EXPECT_TRUE(f.InstalledLayout);
  EXPECT_TRUE(f.LayoutTrusted);
  EXPECT_EQ(f.OSVersion, "26.0");
  EXPECT_EQ(f.Architecture, "arm64");
  EXPECT_EQ(f.Core.Identifier, "com.quorvane.tavmind");
  EXPECT_TRUE(f.Core.Signed && f.Core.AppleAnchored && f.Core.HardenedRuntime);
  EXPECT_FALSE(f.Core.EndpointSecurity);
  EXPECT_TRUE(f.Helper.Signed && f.Helper.AppleAnchored && f.Helper.EndpointSecurity);
  // Ties the hash in the code facts to the certificate placed in the profile; SignerCertListed
  // depends on this match.
  EXPECT_EQ(f.Helper.LeafSHA256, base::Sha256Hex(*leaf));
  EXPECT_TRUE(f.Profile.SignerValid && f.Profile.SignerCertListed);
  // This test is not the installed daemon: the probe is not run.
  EXPECT_FALSE(f.ProbeRan);
  // Although the layout is trusted and the process is root, the client check is skipped because
  // ProbeRan is false.
  EXPECT_THAT(Lines(Evaluate(f)), ElementsAre("platform pass", "core pass", "helper pass", "team pass",
                                              "provisioning_profile pass", "install_layout pass",
                                              "cli_link warn cli_link_skipped",
                                              "endpoint_security_client skip install_required"));

  // The same files as a staging root: joined below it, with no layout facts.
  sim::ScopedRoot elsewhere("/nonexistent-root");
  // The root is given with a trailing slash, which must not spoil the joined paths. With the
  // simulated system root pointing elsewhere, the files are still found, but the anchor and the OS
  // version are not.
  f = CollectDoctorFacts({}, root_->path() + "/");
  EXPECT_FALSE(f.InstalledLayout);
  EXPECT_FALSE(f.LayoutTrusted);
  EXPECT_TRUE(f.Helper.Signed) << "validity needs no anchor";
  EXPECT_FALSE(f.Helper.AppleAnchored);
  EXPECT_TRUE(f.Profile.Present);
  EXPECT_EQ(f.CLILink, CLILink{});
  EXPECT_EQ(f.OSVersion, "");
  // The empty version collected above is judged as a failure rather than skipped.
  EXPECT_EQ(Evaluate(f)[0].code, "unsupported_platform");
}

// The installed daemon runs the probe role; the system refuses the client for want of Full Disk
// Access, which the doctor reports as a warning.
TEST_F(DoctorRootTest, TheInstalledDaemonProbesTheClient) {
  testing::ProductSigning signing;
  signing.app_entitlements = R"({"com.apple.developer.endpoint-security.client":true})";
  // Real program files are installed here because the daemon is started below and has to run its
  // helper.
  testing::InstallProduct(*root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_APP, signing);
  ASSERT_EQ(::mkdir(root_->Path("/private/var/db/sim/es").c_str(), 0755), 0);
  // Sets the outcome of the simulated client; it must be in place before the daemon starts the
  // probe.
  testing::WriteFileOrDie(root_->Path("/private/var/db/sim/es/config.json"), R"({"result":4})");
  sim::Command doctor;
  // Started from its installed path, the process is the installed daemon, which is the condition
  // for probing that the previous test does not meet.
  doctor.path = root_->Path(kInstalledDaemon);
  doctor.args = {"doctor"};
  auto out = sim::Run({}, doctor);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // No profile is embedded in this product, hence the missing failure. The probe runs all the
  // same, so a failed profile check does not hold it back.
  EXPECT_EQ(out->out,
            "platform pass\ncore pass\nhelper pass\nteam pass\nprovisioning_profile fail missing\n"
            "install_layout pass\ncli_link warn cli_link_skipped\n"
            "endpoint_security_client warn full_disk_access_missing\n");
}

}  // namespace
}  // namespace tavmin::macos
