/*
 * Exercises the macOS package checks at three levels. The signature and package information
 * readers get literal text; Verify and Install then run against fake tools in a fake root, steered
 * by JSON states and faults; the last test drives whole checks from a loopback download to a
 * refused package and a failed installation. Packages are small tar archives built in memory, and
 * exits that arrive on waiter threads are awaited by polling.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "sim/root.h"
#include "testing/controller/controller.h"
#include "testing/fake_root.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_dir.h"
#include "update/platform.h"
#include "update/update.h"

namespace tavmin::update {
namespace {

using std::chrono::seconds;
using testing::Action;

// The text must be a valid version, because the parse result is dereferenced without a test.
release::Version V(std::string_view text) { return *release::Parse(text); }

// A report that must pass. The cases below edit it by searching for exact pieces, so a change of
// its spacing or names has to be repeated there.
constexpr std::string_view kSigned =
    "Package \"tavmin-2026.12.3.pkg\":\n"
    "   Status: signed by a developer certificate issued by Apple for distribution\n"
    "   Notarization: trusted by the Apple notary service\n"
    "   Certificate Chain:\n"
    "    1. Developer ID Installer: Quorvane Ltd (QJ4RT7WK2M)\n"
    "       Expires: 2031-01-01 00:00:00 +0000\n"
    "    2. Developer ID Certification Authority\n"
    "    3. Apple Root CA\n";

TEST(CheckMacSignature, AcceptsOnlyThePublishersInstallerCertificate) {
  // An error converts to true when it is set, so EXPECT_FALSE means the output was accepted.
  EXPECT_FALSE(checkMacSignature(kSigned, "QJ4RT7WK2M"));
  const std::string signed_text(kSigned);
  // Works on a fresh copy and changes the first occurrence only. The piece must occur in the text,
  // since replacing at npos throws.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = signed_text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  EXPECT_FALSE(checkMacSignature(replaced("\n", "\r\n"), "QJ4RT7WK2M"));
  // Lines are trimmed before the number is compared, so a tab in front of it is as good as spaces.
  EXPECT_FALSE(checkMacSignature(replaced("    1. ", "\t1. "), "QJ4RT7WK2M"));
  // Each case spoils one property of the good report. With "4. " in place of "1. " no line
  // qualifies and the loop runs out of input; with two "1. " lines the first, of another team,
  // decides although the right one follows.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"another team", replaced("(QJ4RT7WK2M)", "(ZZ9XY8WV7U)")},
      {"asked for another team", std::string(kSigned)},
      {"an application certificate", replaced("Developer ID Installer: ", "Developer ID Application: ")},
      {"another status", replaced("issued by Apple for distribution", "issued by Apple for development")},
      {"no status", replaced("   Status: signed by a developer certificate issued by Apple for distribution\n", "")},
      {"no first certificate", replaced("    1. ", "    4. ")},
      {"the publisher second", replaced("    1. Developer ID Installer: Quorvane Ltd (QJ4RT7WK2M)",
                                        "    1. Developer ID Installer: Other (ZZ9XY8WV7U)\n    1. Developer ID "
                                        "Installer: Quorvane Ltd (QJ4RT7WK2M)")},
      {"a suffix after the team", replaced("(QJ4RT7WK2M)", "(QJ4RT7WK2M) x")},
      {"empty", ""},
  };
  for (const auto& [name, output] : refused) {
    // This case keeps the good report and asks for a different team, so the refusal can only come
    // from the team comparison.
    const std::string team = name == "asked for another team" ? "ZZ9XY8WV7U" : "QJ4RT7WK2M";
    // The refusals share one message, so the case name is printed to tell which one failed.
    EXPECT_EQ(checkMacSignature(output, team).Message(), "package is not signed by the Tavmin publisher") << name;
  }
}

TEST(CheckMacPackageInfo, ReadsTheRootElementsIdentifierAndVersion) {
  const auto target = V("2026.12.3");
  // Further attributes of the root and its nested elements must not disturb the result.
  EXPECT_FALSE(checkMacPackageInfo(
      R"(<?xml version="1.0" encoding="utf-8"?>
<pkg-info format-version="2" identifier="com.quorvane.tavmin.pkg" version="2026.12.3" install-location="/" auth="root">
  <payload numberOfFiles="10" installKBytes="2048"/>
  <scripts><postinstall file="./postinstall"/></scripts>
</pkg-info>)",
      target));
  // In the <x> case the right values sit on a nested element and the root has none, so the
  // identifier is refused. The unclosed root and the second root fail although the first tag is
  // right, because the parse result is tested before the attributes. The reasons after the prefix
  // for malformed XML are expat's own.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(<pkg-info identifier="com.quorvane.tavmin.pkg" version="2026.12.2"/>)", "package_version_mismatch"},
      {R"(<pkg-info identifier="com.quorvane.tavmin.pkg"/>)", "package_version_mismatch"},
      {R"(<pkg-info identifier="com.quorvane.tavmin.pkg" version="2026.12.3-beta.1"/>)", "package_version_mismatch"},
      {R"(<pkg-info identifier="com.example.other.pkg" version="2026.12.3"/>)", "package identifier is not Tavmin's"},
      {R"(<pkg-info version="2026.12.3"/>)", "package identifier is not Tavmin's"},
      {R"(<pkg-info><x identifier="com.quorvane.tavmin.pkg" version="2026.12.3"/></pkg-info>)",
       "package identifier is not Tavmin's"},
      {R"(<installer-gui-script identifier="com.quorvane.tavmin.pkg" version="2026.12.3"/>)",
       "read PackageInfo: expected element type <pkg-info> but have <installer-gui-script>"},
      {"", "read PackageInfo: no element found"},
      {R"(<pkg-info identifier="com.quorvane.tavmin.pkg" version="2026.12.3">)", "read PackageInfo: no element found"},
      {R"(<pkg-info identifier="a" identifier="b"/>)", "read PackageInfo: duplicate attribute"},
      {R"(<pkg-info identifier="com.quorvane.tavmin.pkg" version="2026.12.3"/><second/>)",
       "read PackageInfo: junk after document element"},
  };
  for (const auto& [xml, want] : cases) EXPECT_EQ(checkMacPackageInfo(xml, target).Message(), want) << xml;
  // Entities that expand without bound are refused, not expanded.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE pkg-info [<!ENTITY a0 \"aaaaaaaaaa\">";
  // Each entity from a1 to a9 names the one before it ten times. As a0 holds 10 characters, a1
  // stands for 100 and a9 for 10,000,000,000.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&a" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><pkg-info identifier=\"&a9;\" version=\"2026.12.3\"/>";
  // Only the prefix is compared, so the test does not depend on expat's wording of the refusal.
  EXPECT_TRUE(checkMacPackageInfo(laughs, target).Message().starts_with("read PackageInfo: ")) << laughs;
}

// The package of this build: a tar archive holding "PackageInfo".
std::string Package(const std::string& info) {
  // A tar header is one block of 512 bytes with fields at fixed offsets; the NUL fill ends each
  // text that is shorter than its field.
  std::string header(512, '\0');
  auto put = [&](size_t at, const std::string& s) { header.replace(at, s.size(), s); };
  char size[13];
  // The size is written in octal: 11 digits, with the NUL fill as the twelfth byte. An info of 300
  // bytes gives 00000000454.
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(info.size()));
  put(0, "PackageInfo");
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, size);
  put(136, "00000000000");
  // The checksum is defined with its own eight bytes read as spaces, so they are set before the
  // sum is taken and overwritten afterwards.
  put(148, "        ");
  header[156] = '0';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char check[8];
  std::snprintf(check, sizeof check, "%06o", sum);
  // Six octal digits, a NUL and a space. The sum is at most 512 * 255 = 130560, octal 377000, so
  // six digits are enough. The NUL is built as a string of length one because a literal would end
  // at it.
  put(148, std::string(check, 6) + std::string(1, '\0') + " ");
  std::string body = info;
  // Pads the content to whole blocks: 100 bytes become 512, 513 become 1024, and an empty info
  // stays empty.
  body.resize((info.size() + 511) / 512 * 512, '\0');
  // Two zero blocks end a tar archive.
  return header + body + std::string(1024, '\0');
}

// Both values are pasted in unescaped, so they must hold no quotes or other XML markup.
std::string Info(std::string_view version, std::string_view identifier = "com.quorvane.tavmin.pkg") {
  return R"(<?xml version="1.0"?><pkg-info identifier=")" + std::string(identifier) + R"(" version=")" +
         std::string(version) + R"("><payload/></pkg-info>)";
}

// State for the fake pkgutil, keyed by the package's file name, with the leaf first in the chain.
// The values go in unescaped, so a quote or backslash would break the JSON.
std::string Signatures(std::string_view name, std::string_view leaf) {
  return R"({"signatures":{")" + std::string(name) +
         R"(":{"status":"signed by a developer certificate issued by Apple for distribution","chain":[")" +
         std::string(leaf) + R"(","Developer ID Certification Authority","Apple Root CA"]}}})";
}

constexpr std::string_view kPublisherLeaf = "Developer ID Installer: Quorvane Ltd (QJ4RT7WK2M)";

class MacPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the fake root needs root";
    // Built only after the root check, which is why the member is optional: a skipped test leaves
    // it empty.
    root_.emplace();
    root_->InstallTools();
    dir_ = root_->Path("/private/var/db/tavmin/update");
    ASSERT_EQ(::mkdir(root_->Path("/private/var/db/tavmin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  std::string Put(const std::string& name, const std::string& bytes) {
    testing::WriteFileOrDie(dir_ + "/" + name, bytes);
    return dir_ + "/" + name;
  }

  std::optional<testing::FakeRoot> root_;
  std::string dir_;
  // Declared after root_ and so destroyed before it: dropping the last reference closes the set
  // and joins its threads while the fake root still exists.
  std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>();
  macPlatform platform_{waiters_};
};

TEST_F(MacPlatformTest, VerifiesSignatureAssessmentAndPackageInfo) {
  const std::string name = "tavmin-2026.12.3.pkg";
  const std::string file = Put(name, Package(Info("2026.12.3")));
  const auto target = V("2026.12.3"), current = V("2026.12.2");
  const base::Context ctx = base::Context::Background();

  root_->SetToolState("pkgutil", Signatures(name, kPublisherLeaf));
  EXPECT_FALSE(platform_.Verify(ctx, file, target, current));
  EXPECT_EQ(testing::Entries(dir_), std::set<std::string>{name});
  // Equal versions end in the first comparison, so the good signature does not matter here.
  EXPECT_EQ(platform_.Verify(ctx, file, target, target).Message(), "package_version_mismatch");

  root_->SetToolState("pkgutil", Signatures(name, "Developer ID Installer: Other Maker (ZZ9XY8WV7U)"));
  EXPECT_EQ(platform_.Verify(ctx, file, target, current).Message(), "package is not signed by the Tavmin publisher");
  // With no signature on record the fake pkgutil exits with 1, and the caller sees that status
  // instead of a verdict on the publisher.
  root_->SetToolState("pkgutil", "{}");
  EXPECT_EQ(platform_.Verify(ctx, file, target, current).Message(), "pkgutil: exit status 1");

  // The signature has to be good again, because the assessment is reached only after it passes.
  root_->SetToolState("pkgutil", Signatures(name, kPublisherLeaf));
  root_->SetToolState("spctl", R"({"rejected":["tavmin-2026.12.3.pkg"]})");
  EXPECT_EQ(platform_.Verify(ctx, file, target, current).Message(), "Gatekeeper refused the package");
  root_->SetToolState("spctl", "{}");

  const std::string other = "tavmin-2026.12.4.pkg";
  root_->SetToolState("pkgutil", Signatures(other, kPublisherLeaf));
  // Name, signature state and target all say 2026.12.4 and only the PackageInfo inside says
  // 2026.12.3, which shows that the inner version is compared.
  const std::string wrong = Put(other, Package(Info("2026.12.3")));
  EXPECT_EQ(platform_.Verify(ctx, wrong, V("2026.12.4"), current).Message(), "package_version_mismatch");
  Put(other, Package(Info("2026.12.4", "com.example.pkg")));
  EXPECT_EQ(platform_.Verify(ctx, wrong, V("2026.12.4"), current).Message(), "package identifier is not Tavmin's");
  // The state goes by file name, not content, so this file passes the signature and assessment
  // steps and fails at the extraction.
  Put(other, "not an archive");
  EXPECT_EQ(platform_.Verify(ctx, wrong, V("2026.12.4"), current).Message(), "xar: exit status 1");
  // No extraction folder is left behind, whatever the outcome.
  EXPECT_EQ(testing::Entries(dir_), (std::set<std::string>{name, other}));

  // The tools were asked exactly this, with the package's real path.
  const std::string calls = root_->ToolCalls("xar");
  // The match stops at ".info-" because mkdtemp picks the rest of the folder name.
  EXPECT_NE(calls.find(R"("argv":["-x","-f",")" + file + R"(","-C",")" + dir_ + "/.info-"), std::string::npos)
      << calls;
  EXPECT_NE(root_->ToolCalls("spctl").find(R"("argv":["--assess","--type","install",")" + file + "\"]"),
            std::string::npos);
}

// Waits up to a minute for done.
bool Eventually(const std::function<bool()>& done) {
  // The steady clock is not moved by changes of the system time. A condition that never holds
  // costs the full minute before false is returned.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(MacPlatformTest, TheInstallerRunsDetachedAndItsExitIsReported) {
  const std::string file = Put("tavmin-2026.12.3.pkg", Package(Info("2026.12.3")));
  std::mutex mu;
  std::vector<std::string> exits;
  // Runs on waiter threads while the test reads the list, hence the lock here and in count.
  auto record = [&](base::Error err) {
    std::lock_guard lock(mu);
    exits.push_back(err ? err.Message() : "ok");
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return exits.size();
  };
  // The check's context ending does not end the installer.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(platform_.Install(ctx, file, record));
  cancel();
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  // The fault concerns the exit, not the start: Install still succeeds and the status arrives
  // through the callback.
  root_->SetToolFaults("installer", R"({"-pkg":{"exit":1}})");
  ASSERT_FALSE(platform_.Install(base::Context::Background(), file, record));
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  // Both callbacks have finished writing and no installer is being waited for, so the list can be
  // read without the lock.
  EXPECT_EQ(exits, (std::vector<std::string>{"ok", "installer: exit status 1"}));
  EXPECT_NE(root_->ToolCalls("installer").find(R"("argv":["-pkg",")" + file + R"(","-target","/"])"),
            std::string::npos);

  // The daemon stopping lets a running installer go on without reporting it.
  root_->SetToolFaults("installer", R"({"-pkg":{"sleep_ms":20000,"exit":0}})");
  ASSERT_FALSE(platform_.Install(base::Context::Background(), file, record));
  // The log gains one line for each call, so a third line shows that the sleeping installer has
  // really begun before the set is closed.
  ASSERT_TRUE(Eventually([&] {
    const std::string calls = root_->ToolCalls("installer");
    return std::count(calls.begin(), calls.end(), '\n') == 3;
  }));
  const auto before = std::chrono::steady_clock::now();
  waiters_->Close();
  // The installer sleeps for 20 seconds, so a return within 15 shows that Close did not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
  EXPECT_EQ(count(), 2u);
  // A closed set starts no waiter; the installer still starts.
  root_->SetToolFaults("installer", "{}");
  EXPECT_FALSE(platform_.Install(base::Context::Background(), file, record));
  EXPECT_EQ(count(), 2u);

  // Without the executable the start itself fails, and the error comes straight from Install
  // instead of the callback.
  ASSERT_EQ(::unlink(root_->Path("/usr/sbin/installer").c_str()), 0);
  EXPECT_TRUE(platform_.Install(base::Context::Background(), file, record));
}

// The whole check against a loopback origin and the stand-in tools.
TEST_F(MacPlatformTest, ACheckDownloadsVerifiesAndInstalls) {
  testing::TestPki pki;
  testing::TestController controller(pki);
  ASSERT_FALSE(controller.Start());
  const std::string name = "tavmin-2026.12.3.pkg";
  const std::string package = Package(Info("2026.12.3"));
  // Scripts the two answers of one check. Size and hash are computed from the same bytes as the
  // body, so the download itself is sound and the failures below come from the later steps.
  auto serve = [&] {
    controller.Script("GET", "/desktop/2026.12.3/" + name, Action::Body(200, "application/octet-stream", package));
    controller.Script("GET", "/desktop/stable/latest.json",
                      Action::Body(200, "application/json",
                                   R"({"schema":"tavmin.downloads/1","channel":"stable","version":"2026.12.3","files":[{"path":"p","url":")" +
                                       controller.origin() + "/desktop/2026.12.3/" + name + R"(","size":)" +
                                       std::to_string(package.size()) + R"(,"sha256":")" + base::Sha256Hex(package) +
                                       R"("}]})"));
  };
  // The updater's platform shares the fixture's waiters, so the installer's exit is reported on
  // their threads.
  auto u = New(V("2026.12.2"), dir_, std::make_shared<macPlatform>(waiters_), nullptr);
  u->Origin = controller.origin() + "/desktop/";
  u->Client = std::make_shared<const Client>(pki.server_ca_pem());

  // Another team's certificate: unverified, and the package is gone.
  root_->SetToolState("pkgutil", Signatures(name, "Developer ID Installer: Other Maker (ZZ9XY8WV7U)"));
  serve();
  u->Check(base::Context::Background());
  // Verification runs inside Check, so the status can be read as soon as it returns.
  EXPECT_EQ(u->Status().state, "failed");
  EXPECT_EQ(u->Status().code, "package_unverified");
  EXPECT_EQ(testing::Entries(dir_), std::set<std::string>{"status.json"});

  root_->SetToolState("pkgutil", Signatures(name, kPublisherLeaf));
  root_->SetToolFaults("installer", R"({"-pkg":{"exit":1}})");
  serve();
  u->Check(base::Context::Background());
  // Here the failure comes from the installer's exit on a waiter thread, possibly after Check has
  // returned, so the status is polled.
  EXPECT_TRUE(Eventually([&] { return u->Status().state == "failed"; }));
  EXPECT_EQ(u->Status().code, "install_failed");
  EXPECT_EQ(u->Status().version, "2026.12.3");
}

}  // namespace
}  // namespace tavmin::update
