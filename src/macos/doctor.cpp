/*
 * Gathers facts about an installation (signatures, provisioning profile, file layout, a live probe
 * of the helper) and turns them into a list of pass, warn, fail or skip checks with advice.
 * Collection and judgement are separate: CollectDoctorFacts does the reading and process work, and
 * Evaluate decides from the resulting struct alone. The tavmin_ routines fill flat, zeroed
 * structs, which codeFacts and DecodeProfile convert to the richer fact types, so a step that
 * fails simply leaves its fact unset. The hash of the helper's signing certificate flows from
 * codeFacts into DecodeProfile, so the bundle has to be examined before its profile. Only the root
 * "/" gets the layout, link and probe facts.
 */
#include "macos/doctor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/bytes.h"
#include "macos/frame.h"
#include "macos/observer.h"
#include "macos/trust.h"
#include "sim/cms.h"
#include "sim/codesign.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "sim/sysctl.h"
#include "strictjson/reader.h"

namespace tavmin::macos {

using base::Error;
using namespace std::chrono_literals;

namespace {

namespace codesign = sim::codesign;
using strictjson::Value;

// One budget for the whole probe: reading the reply and waiting for the child share it, since both
// use the same bounded context.
constexpr auto kProbeDeadline = 10s;
// Evaluate's advice text says "within two weeks"; change the two together.
constexpr auto kExpiryWarning = std::chrono::hours(24 * 14);

// The closed set of words a helper may answer. DecodeProbe rejects anything else, and a word
// without a branch of its own in Evaluate ends up in a check code, for example
// "probe_too_many_clients".
constexpr std::string_view kProbeResults[] = {"success",        "internal",         "not_entitled",
                                              "not_permitted",  "not_privileged",   "invalid_argument",
                                              "too_many_clients", "signature_untrusted"};

// A path of the layout: the platform's own for the live system, else below the staging root.
std::string Join(const std::string& root, std::string_view path) {
  // Compared literally, as in CollectDoctorFacts, so that "/" means the live system in both
  // places.
  if (root == "/") return sim::Path(path);
  // Trailing slashes are dropped because the layout paths bring their own leading one:
  // "/tmp/stage/" and "/Library/x" give "/tmp/stage/Library/x".
  std::string joined = root;
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined + std::string(path);
}

// The file's bytes, at most limit + 1 of them, so that a larger file is known to be larger.
base::Result<std::string> ReadBounded(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before the type check below can reject it.
  // O_NOFOLLOW refuses a symlink only as the last component of the path.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return base::Errno(errno, "open", path);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Errno(errno, "stat", path);
  // Checked on the open descriptor, so the type belongs to the very file that is read next.
  if (!S_ISREG(st.st_mode)) return base::Errno(EINVAL, "read", path);
  return base::ReadUpTo(fd.get(), limit, path);
}

// Returns a reference to a static because Evaluate stores the string's address in a tuple; a
// temporary would not outlive that expression.
const std::string& daemonIdentifier() {
  static const std::string id(kDaemonIdentifier);
  return id;
}

// A passing check carries neither a code nor advice.
Check pass(std::string id) { return Check{std::move(id), "pass", "", ""}; }

}  // namespace

// --- Native routines

void tavmin_copy_string(char* buffer, size_t cap, std::string_view text) {
  // With no room even for the terminator nothing is written; otherwise cap - 1 below would wrap
  // around. Longer text is cut: cap 4 and "abcdef" leave "abc" plus the terminator.
  if (cap == 0) return;
  const size_t n = std::min(text.size(), cap - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Only a JSON boolean true counts. A missing key, the string "true", the number 1 or a non-object
// all read as false.
bool tavmin_true(const Value& object, std::string_view key) {
  if (!object.is_object()) return false;
  const Value* v = object.Find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Each fact is settled on its own after the code object is found, so code can be present yet
// unsigned, or signed yet not anchored. If the path yields no code object, everything stays zero.
void tavmin_code(const char* path, const char* identifier, tavmin_code_facts* out) {
  std::memset(out, 0, sizeof *out);
  auto code = codesign::StaticCodeForPath(path);
  if (!code.ok()) return;
  out->present = 1;
  // Without a requirement this asks only whether the signature itself is valid; who signed it is
  // the next question.
  out->signed_ok = codesign::CheckValidity(*code, nullptr).ok() ? 1 : 0;
  // The requirement is built for the identifier passed in, so the same file can be anchored for
  // one identifier and not for another. A requirement that does not compile counts as not
  // anchored.
  auto requirement = codesign::CompileRequirement(RequirementFor(identifier));
  out->anchored = requirement.ok() && codesign::CheckValidity(*code, &*requirement).ok() ? 1 : 0;
  auto info = codesign::ReadSigningInfo(*code);
  if (info.ok()) {
    tavmin_copy_string(out->identifier, sizeof out->identifier, info->identifier);
    tavmin_copy_string(out->team, sizeof out->team, info->team.value_or(""));
    out->hardened = (info->flags & codesign::kFlagRuntime) != 0 ? 1 : 0;
    if (info->entitlements) {
      auto entitlements = strictjson::Decode(*info->entitlements);
      if (entitlements.ok()) {
        out->es = tavmin_true(*entitlements, kEndpointSecurityEntitlement) ? 1 : 0;
        // One listed entitlement set to true is enough; the flag does not tell which.
        for (std::string_view name : kUnsafeEntitlements) out->unsafe |= tavmin_true(*entitlements, name) ? 1 : 0;
      }
    }
  }
  auto leaf = sim::cms::LeafCertificate(*code);
  if (leaf.ok()) {
    // The digest of the signing certificate, later compared with the certificates listed in the
    // profile. has_leaf is set only together with it, and readers go by that flag rather than by
    // the bytes.
    const auto hash = base::Sha256(*leaf);
    std::memcpy(out->leaf, hash.data(), hash.size());
    out->has_leaf = 1;
  }
}

// signer_hash must point to a full SHA-256 digest whenever hash_known is nonzero; otherwise it is
// not read. The profile is a CMS message whose content is decoded as a JSON object.
void tavmin_profile(const unsigned char* bytes, size_t length, const unsigned char* signer_hash, int hash_known,
                    tavmin_profile_facts* out) {
  std::memset(out, 0, sizeof *out);
  auto message = sim::cms::Decode(std::string_view(reinterpret_cast<const char*>(bytes), length));
  if (!message.ok()) return;
  // Recorded before the content is decoded, so a validly signed message with unreadable content
  // has signer_valid set and decoded clear. Evaluate demands both.
  out->signer_valid = message->has_signer && message->signer_valid ? 1 : 0;
  auto content = strictjson::Decode(message->content);
  if (!content.ok() || !content->is_object()) return;
  // From here on a missing or mistyped field only leaves its own fact at zero; the profile still
  // counts as decoded.
  out->decoded = 1;
  const Value& profile = *content;
  // A date that is absent or does not parse leaves expires at 0, which DecodeProfile takes to mean
  // "no date".
  if (const Value* date = profile.Find("ExpirationDate"); date != nullptr && date->is_string()) {
    auto t = base::Time::Parse(date->text());
    if (t.ok()) out->expires = static_cast<double>(t->UnixSeconds()) + static_cast<double>(t->Nanosecond()) / 1e9;
  }
  // Exactly one team is accepted. With none or several the team stays empty, and Evaluate then
  // reports team_mismatch.
  if (const Value* team = profile.Find("TeamIdentifier");
      team != nullptr && team->is_array() && team->array().size() == 1 && team->array()[0].is_string()) {
    tavmin_copy_string(out->team, sizeof out->team, team->array()[0].text());
  }
  if (const Value* entitlements = profile.Find("Entitlements"); entitlements != nullptr && entitlements->is_object()) {
    out->es = tavmin_true(*entitlements, kEndpointSecurityEntitlement) ? 1 : 0;
    std::string application;
    // The prefixed key wins; the plain one is tried when the first is missing, not a string or
    // empty.
    for (std::string_view key : {"com.apple.application-identifier", "application-identifier"}) {
      const Value* v = entitlements->Find(key);
      if (v != nullptr && v->is_string() && !v->text().empty()) {
        application = v->text();
        break;
      }
    }
    tavmin_copy_string(out->application, sizeof out->application, application);
  }
  out->all_devices = tavmin_true(profile, "ProvisionsAllDevices") ? 1 : 0;
  if (const Value* devices = profile.Find("ProvisionedDevices"); devices != nullptr && devices->is_array()) {
    // Clamped before the cast, because the count is a size_t and the field an int.
    out->devices = static_cast<int>(std::min<size_t>(devices->array().size(), INT32_MAX));
  }
  // Without the signer's hash there is nothing to compare, so signer_listed stays 0 even if the
  // profile lists certificates.
  if (hash_known != 0) {
    const Value* certificates = profile.Find("DeveloperCertificates");
    if (certificates != nullptr && certificates->is_array()) {
      for (const Value& c : certificates->array()) {
        std::string der;
        // An entry that is not valid base64 is passed over, so it cannot hide a matching
        // certificate later in the list.
        if (!c.is_string() || !base::DecodeBase64(c.text(), der)) continue;
        const auto hash = base::Sha256(der);
        if (std::memcmp(hash.data(), signer_hash, hash.size()) == 0) {
          out->signer_listed = 1;
          break;
        }
      }
    }
  }
}

// --- Facts

std::pair<CodeFacts, leafHash> codeFacts(const std::string& path, std::string_view identifier) {
  // Turns the native struct into CodeFacts and returns the leaf digest beside it: as hex in the
  // facts for display, as raw bytes in leafHash for DecodeProfile.
  tavmin_code_facts native{};
  // The temporary string supplies the terminator that a string_view does not promise, and it lives
  // until the call has returned.
  tavmin_code(path.c_str(), std::string(identifier).c_str(), &native);
  CodeFacts facts;
  leafHash leaf;
  facts.Present = native.present == 1;
  facts.Signed = native.signed_ok == 1;
  facts.AppleAnchored = native.anchored == 1;
  facts.Identifier = native.identifier;
  facts.TeamID = native.team;
  facts.HardenedRuntime = native.hardened == 1;
  facts.EndpointSecurity = native.es == 1;
  facts.UnsafeEntitlement = native.unsafe == 1;
  if (native.has_leaf == 1) {
    std::memcpy(leaf.bytes.data(), native.leaf, leaf.bytes.size());
    leaf.known = true;
    facts.LeafSHA256 = base::LowerHex(leaf.bytes.data(), leaf.bytes.size());
  }
  return {facts, leaf};
}

// Present means only that there were bytes. An oversized profile returns as present but not
// decoded, so Evaluate calls it "undecodable" rather than "missing".
ProfileFacts DecodeProfile(std::string_view bytes, const std::array<uint8_t, 32>& signer_hash, bool hash_known) {
  ProfileFacts facts;
  if (bytes.empty()) return facts;
  facts.Present = true;
  if (bytes.size() > kProfileLimit) return facts;
  tavmin_profile_facts native{};
  tavmin_profile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), signer_hash.data(),
                 hash_known ? 1 : 0, &native);
  facts.Decoded = native.decoded == 1;
  facts.SignerValid = native.signer_valid == 1;
  // The finiteness test guards the cast to an integer, which is undefined for infinities and NaN.
  if (native.expires != 0 && std::isfinite(native.expires)) {
    // Rounding down keeps the nanoseconds from going negative: 1000.25 becomes 1000 s and
    // 250000000 ns, and -1.5 becomes -2 s and 500000000 ns.
    const double seconds = std::floor(native.expires);
    facts.ExpiresAt = base::Time::Unix(static_cast<int64_t>(seconds),
                                       static_cast<int64_t>(std::llround((native.expires - seconds) * 1e9)));
  }
  facts.TeamID = native.team;
  facts.ApplicationID = native.application;
  facts.EndpointSecurity = native.es == 1;
  facts.SignerCertListed = native.signer_listed == 1;
  facts.ProvisionsAllDevice = native.all_devices == 1;
  facts.DeviceCount = native.devices;
  return facts;
}

// --- The probe

base::Result<std::string> DecodeProbe(std::string_view reply) {
  // Every rejection gives the same error, whatever was wrong with the reply.
  if (reply.empty() || reply.size() > kProbeReplyLimit) return ErrObservationProtocol;
  auto value = strictjson::Decode(reply);
  // Exactly two members: together with the two lookups below, this refuses a reply that carries
  // any extra field.
  if (!value.ok() || !value->is_object() || value->object().size() != 2) return ErrObservationProtocol;
  const Value* version = value->Find("probe_version");
  const Value* result = value->Find("result");
  if (version == nullptr || result == nullptr || !version->is_string() || !result->is_string() ||
      version->text() != "1.0") {
    return ErrObservationProtocol;
  }
  // Past this point the word is one of kProbeResults, so the caller can use it as part of a check
  // code.
  if (std::find(std::begin(kProbeResults), std::end(kProbeResults), result->text()) == std::end(kProbeResults)) {
    return ErrObservationProtocol;
  }
  return result->text();
}

// Always answers with a word, never an error: the helper's own on success, else "internal",
// "helper_unavailable", "helper_refused" or "protocol" depending on how far the exchange got.
std::string probeEndpointSecurity(const base::Context& ctx) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kProbeDeadline);
  sim::Command command;
  command.path = sim::Path(kInstalledHelper);
  command.args = {"es-probe"};
  command.fds[0] = sim::Descriptor::Pipe();
  command.fds[1] = sim::Descriptor::Pipe();
  command.fds[2] = sim::Descriptor::Null();
  command.on_deadline = sim::DeadlineAction::kKill;
  command.pipe_grace = 1s;
  base::Result<sim::Subprocess> child = sim::Subprocess::Start(command);
  // Running out of descriptors, in this process or system-wide, says nothing about the helper, so
  // it is kept apart from a helper that cannot be started.
  if (!child.ok()) return base::IsErrno(child.error(), EMFILE) || base::IsErrno(child.error(), ENFILE)
                              ? "internal"
                              : "helper_unavailable";
  // The role refuses a closed input: it stays open until the probe has ended.
  base::UniqueFd input = child->TakePipe(0);
  base::UniqueFd output = child->TakePipe(1);
  PipeFrameReader reader(output.get(), bounded);
  base::Result<std::string> frame = readNativeFrame(reader);
  // With no usable frame the child is killed first, so that the wait below need not last until the
  // deadline. After a good frame it is left to end by itself.
  if (!frame.ok()) (void)child->Signal(SIGKILL);
  (void)child->Wait(bounded);
  // The frame decides the outcome; the result of the wait is deliberately dropped.
  if (!frame.ok()) return "helper_refused";
  base::Result<std::string> result = DecodeProbe(*frame);
  if (!result.ok()) return "protocol";
  return *result;
}

// --- Collecting and judging

DoctorFacts CollectDoctorFacts(const base::Context& ctx, const std::string& root) {
  DoctorFacts facts;
  facts.Now = base::SystemClock().Now();
  // A value that cannot be read becomes an empty string, and SupportedPlatform judges it like any
  // other.
  facts.Architecture = sim::Sysctl("hw.machine").value_or("");
  facts.Root = ::geteuid() == 0;
  facts.OSVersion = OSVersion().value_or("");
  facts.InstalledLayout = root == "/";

  const std::string daemon = Join(root, kInstalledDaemon);
  const std::string bundle = Join(root, kInstalledBundle);
  const std::string helper = Join(root, kInstalledHelper);
  // The daemon's leaf digest is discarded; the profile is compared with the helper's signer alone.
  facts.Core = codeFacts(daemon, kDaemonIdentifier).first;
  // The bundle is examined here, not the executable inside it; the executable's path is used for
  // the layout check below.
  auto [helper_facts, leaf] = codeFacts(bundle, kApplicationIdentifier);
  facts.Helper = std::move(helper_facts);
  auto profile = ReadBounded(bundle + "/" + std::string(kProfilePath), kProfileLimit);
  // Any read failure, whether the file is absent, a symlink or not a regular file, leaves the
  // profile not present.
  if (profile.ok()) facts.Profile = DecodeProfile(*profile, leaf.bytes, leaf.known);

  // Under a staging root these facts keep their defaults, and Evaluate answers with a skip for the
  // layout and the probe and with no cli_link check at all.
  if (facts.InstalledLayout) {
    facts.LayoutTrusted = trustedHelper(daemon).ok() && trustedHelper(helper).ok();
    facts.CLILink = InspectCLILink();
    // The helper is executed only when this process is root and the privileged install has been
    // accepted.
    if (facts.Root && RequirePrivilegedInstall().ok()) {
      // Set even if the child then fails to start, so that such a failure shows up as
      // "probe_helper_unavailable" and not as a probe that was skipped.
      facts.ProbeRan = true;
      facts.ProbeResult = probeEndpointSecurity(ctx);
    }
  }
  return facts;
}

// Reads nothing but the facts, so equal facts give equal checks. Checks come out in a fixed order;
// cli_link and provisioning_profile_expiry appear only when they apply.
std::vector<Check> Evaluate(const DoctorFacts& facts) {
  std::vector<Check> checks;
  if (SupportedPlatform(facts.OSVersion, facts.Architecture)) {
    checks.push_back(pass("platform"));
  } else {
    checks.push_back({"platform", "fail", "unsupported_platform",
                      "Tavmin requires macOS 26 or later on Apple silicon and a local standard account."});
  }

  const std::string application_identifier(kApplicationIdentifier);
  for (const auto& [id, code, identifier] : {std::tuple{"core", &facts.Core, &daemonIdentifier()},
                                             std::tuple{"helper", &facts.Helper, &application_identifier}}) {
    // Each binary gets one check, naming the first problem in an order from basic to specific: an
    // absent binary is reported as missing, not also as unsigned.
    const std::string name = id;
    if (!code->Present) {
      checks.push_back({name, "fail", "missing", "Stage or install the " + name + " binary (see docs/macos-development.md)."});
    } else if (!code->Signed) {
      checks.push_back({name, "fail", "unsigned",
                        "Sign " + name + " with an Apple Development (testing) or Developer ID (release) identity and "
                                         "the hardened runtime."});
    } else if (code->Identifier != *identifier) {
      // Tested before the anchor, because the anchored fact was itself judged against a
      // requirement for this identifier; a wrong one is thus named as such.
      checks.push_back({name, "fail", "wrong_identifier", "Sign with identifier " + *identifier + "."});
    } else if (!code->AppleAnchored) {
      checks.push_back({name, "fail", "not_apple_anchored",
                        "Use an Apple-issued signing certificate; ad-hoc or self-signed code is refused."});
    } else if (!code->HardenedRuntime) {
      checks.push_back({name, "fail", "hardened_runtime_missing", "Sign with --options runtime."});
    } else if (code->UnsafeEntitlement) {
      checks.push_back({name, "fail", "unsafe_entitlement",
                        "Remove get-task-allow, disable-library-validation and allow-dyld-environment-variables "
                        "entitlements."});
    } else {
      checks.push_back(pass(name));
    }
  }

  // With either team unknown there is nothing to compare. A missing helper therefore gives a
  // failed helper check and a skipped team check, not a second failure.
  if (facts.Core.TeamID.empty() || facts.Helper.TeamID.empty()) {
    checks.push_back({"team", "skip", "team_unknown", ""});
  } else if (facts.Core.TeamID == facts.Helper.TeamID) {
    checks.push_back(pass("team"));
  } else {
    checks.push_back({"team", "fail", "team_mismatch", "Sign core and helper with identities from the same team."});
  }

  // The placeholder can surface only in the advice for a missing profile: the application
  // comparison is reached only after the profile's nonempty team has matched the helper's.
  const std::string expected =
      (facts.Helper.TeamID.empty() ? std::string("<TEAMID>") : facts.Helper.TeamID) + "." + application_identifier;
  // Holds only for a helper that is present and signed. A missing or unsigned one shows no
  // entitlement either, but that must not excuse it from needing a profile.
  const bool without_es = facts.Helper.Present && facts.Helper.Signed && !facts.Helper.EndpointSecurity;
  const ProfileFacts& p = facts.Profile;
  const std::string profile = "provisioning_profile";
  // An embedded profile is judged even when the helper has no Endpoint Security entitlement; only
  // the test for that entitlement in the profile is waived.
  if (p.Present) {
    if (!p.Decoded || !p.SignerValid) {
      checks.push_back({profile, "fail", "undecodable",
                        "Download the profile again from the Apple Developer portal; it must be an Apple-signed CMS "
                        "profile."});
    } else if (!p.ExpiresAt.After(facts.Now)) {
      // An expiry equal to the current time already counts as expired.
      checks.push_back({profile, "fail", "expired", "Regenerate the provisioning profile."});
    } else if (p.TeamID.empty() || p.TeamID != facts.Helper.TeamID) {
      checks.push_back({profile, "fail", "team_mismatch", "Use a profile issued to the helper signing team."});
    } else if (p.ApplicationID != expected) {
      checks.push_back({profile, "fail", "application_mismatch", "Use a profile for application identifier " + expected + "."});
    } else if (!p.EndpointSecurity && !without_es) {
      checks.push_back({profile, "fail", "endpoint_security_not_provisioned",
                        "Request the Endpoint Security entitlement for the team and regenerate the profile."});
    } else if (!p.SignerCertListed) {
      checks.push_back({profile, "fail", "signer_not_in_profile",
                        "Sign with a certificate included in the profile, or regenerate the profile with this "
                        "certificate."});
    } else if (!p.ProvisionsAllDevice) {
      // Only a warning, since such a profile does work on the devices it lists; whether this
      // machine is among them is not checked here.
      checks.push_back({profile, "warn", "development_profile",
                        "Development profile for " + std::to_string(p.DeviceCount) +
                            " device(s); AMFI accepts it only on a listed device, so register this Mac (or VM) in the "
                            "portal."});
    } else {
      checks.push_back(pass(profile));
    }
  } else if (without_es) {
    checks.push_back({profile, "skip", "not_required", ""});
  } else {
    checks.push_back({profile, "fail", "missing",
                      "Embed a provisioning profile for " + expected +
                          " that includes the Endpoint Security entitlement at "
                          "Tavmin.app/Contents/embedded.provisionprofile."});
  }
  // The facts are collected just before they are judged: their time is the moment of evaluation.
  if (p.Present && p.Decoded && p.ExpiresAt.After(facts.Now) && p.ExpiresAt.Before(facts.Now.Add(kExpiryWarning))) {
    // Independent of the verdict above, so it can accompany, say, a team mismatch, but never
    // "expired". Both bounds are strict: 13 days left warns, exactly 14 does not.
    checks.push_back({"provisioning_profile_expiry", "warn", "expires_soon",
                      "Regenerate the provisioning profile within two weeks."});
  }

  if (!facts.InstalledLayout) {
    // A staging root is skipped before the presence tests, so missing staged binaries are reported
    // by their own checks alone.
    checks.push_back({"install_layout", "skip", "staging_root",
                      "Staged artifacts are not root-owned; install inside the VM to complete these checks."});
  } else if (!facts.Core.Present || !facts.Helper.Present) {
    checks.push_back({"install_layout", "fail", "not_installed",
                      "Install the signed daemon at /Library/PrivilegedHelperTools/tavmind and Tavmin.app beside it "
                      "(inside the VM)."});
  } else if (!facts.LayoutTrusted) {
    checks.push_back({"install_layout", "fail", "untrusted_layout",
                      "Install as root:wheel, not group/other writable, with no symlinks or permissive ACLs on every "
                      "ancestor."});
  } else {
    checks.push_back(pass("install_layout"));
  }

  if (facts.InstalledLayout) {
    if (facts.CLILink.status == "already" || facts.CLILink.status == "done") {
      checks.push_back(pass("cli_link"));
    } else {
      // A missing link is never a failure, as the full path still works. Advice from the link
      // inspection takes precedence over the general hint.
      checks.push_back({"cli_link", "warn", "cli_link_skipped",
                        facts.CLILink.action.empty()
                            ? "Run Tavmin commands with the full path /Library/PrivilegedHelperTools/tavmind."
                            : facts.CLILink.action});
    }
  }

  const std::string es = "endpoint_security_client";
  // Begins with a space because it is appended straight after a finished sentence.
  constexpr std::string_view kOptional =
      " Optional: without it Tavmin uses the console session registry, which needs no extra permission.";
  // Comes before any look at the probe: collection runs the probe without asking about the
  // entitlement, and for such a helper the result is ignored.
  if (without_es) {
    checks.push_back({es, "skip", "not_built_in",
                      "This helper is built without Endpoint Security; Tavmin uses the console session registry, "
                      "which needs no extra permission."});
  } else if (!facts.ProbeRan && !facts.Root) {
    // Lack of root is named first. The next branch is then reached only as root, with a staging
    // root or an install that was not accepted.
    checks.push_back({es, "skip", "root_required", "Run `sudo tavmin doctor` from the installed core to probe the ES client."});
  } else if (!facts.ProbeRan) {
    checks.push_back({es, "skip", "install_required",
                      "Install the signed core and helper at the fixed paths to probe the ES client."});
  } else if (facts.ProbeResult == "success") {
    checks.push_back(pass(es));
  } else if (facts.ProbeResult == "not_permitted") {
    checks.push_back({es, "warn", "full_disk_access_missing",
                      "Grant Full Disk Access to /Library/PrivilegedHelperTools/Tavmin.app (System Settings > Privacy "
                      "& Security), or deploy a PPPC profile via MDM." +
                          std::string(kOptional)});
  } else if (facts.ProbeResult == "not_entitled") {
    checks.push_back({es, "warn", "not_entitled",
                      "macOS did not accept the ES entitlement: check the embedded profile, device registration and "
                      "signing certificate." +
                          std::string(kOptional)});
  } else if (facts.ProbeResult == "not_privileged") {
    // The only probe outcome that fails; the other unsuccessful ones warn, because the console
    // session registry can stand in.
    checks.push_back({es, "fail", "not_privileged", "Run the service as root."});
  } else {
    // Takes the remaining words, both the helper's and those probeEndpointSecurity makes up
    // itself, for example "probe_internal" or "probe_protocol".
    checks.push_back({es, "warn", "probe_" + facts.ProbeResult,
                      "The Endpoint Security client could not be created." + std::string(kOptional)});
  }
  return checks;
}

}  // namespace tavmin::macos
