/*
 * Mints a test certificate chain and signs copies of the built programs with it. A Signer owns one
 * anchor and makes a leaf per team from it, so its signatures lead back to its own anchor and not
 * to another Signer's. InstallProduct and InstallApplicationsCopy sign after copying into the root
 * and leave InstallAnchor to the caller. SignedProduct signs once in a temporary directory, and
 * its Install then copies the results, anchor included, into as many roots as needed.
 */
#include "testing/signer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testing/temp_dir.h"

namespace tavmin::testing {
namespace {

// Aborts instead of failing an expectation, so callers can use a minted value right after the
// check without an error path.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "Signer: %s\n", message.c_str());
  std::abort();
}

constexpr char kInfoPlist[] =
    "<plist><dict><key>CFBundleIdentifier</key><string>com.quorvane.tavmin.macos</string></dict></plist>\n";

}  // namespace

Signer::Signer() {
  auto anchor = sim::codesign::MintAnchor("Test Root CA");
  if (!anchor.ok()) Die(anchor.error().Message());
  anchor_ = std::move(anchor).value();
}

void Signer::InstallAnchor(const FakeRoot& root) const {
  const std::string path = root.Path(sim::codesign::kAnchorPath);
  WriteFileOrDie(path, anchor_.cert_pem);
  ::chmod(path.c_str(), 0644);
  // Only root can give a file to root; under another user the anchor keeps the owner that wrote
  // it.
  if (::geteuid() == 0 && ::chown(path.c_str(), 0, 0) < 0) Die("chown " + path);
}

// The leaf is minted at the first request for a team and reused after that, so programs signed for
// one team by this Signer share one identity.
const sim::codesign::Identity& Signer::Leaf(const std::string& team) {
  auto it = leaves_.find(team);
  if (it == leaves_.end()) {
    auto leaf = sim::codesign::MintLeaf(anchor_, team, "Developer ID Application (" + team + ")");
    if (!leaf.ok()) Die(leaf.error().Message());
    it = leaves_.emplace(team, std::move(leaf).value()).first;
  }
  return it->second;
}

void Signer::Sign(const std::string& path, const std::string& identifier, const std::string& team, uint32_t flags,
                  std::optional<std::string> entitlements) {
  sim::codesign::SignOptions options;
  options.identifier = identifier;
  options.flags = flags;
  options.entitlements = std::move(entitlements);
  // An empty team leaves the identity unset and mints no leaf.
  if (!team.empty()) options.identity = Leaf(team);
  if (auto err = sim::codesign::Sign(path, options)) Die("sign " + path + ": " + err.Message());
}

namespace {

// The plist path comes from bundle and the program path from executable, with no check that they
// agree, so the caller must pass an executable inside that bundle.
void InstallBundle(const FakeRoot& root, Signer& signer, const std::string& app_binary, std::string_view bundle,
                   std::string_view executable, const ProductSigning& signing) {
  root.Install(app_binary, executable, 0755);
  const std::string plist = root.Path(std::string(bundle) + "/Contents/Info.plist");
  WriteFileOrDie(plist, kInfoPlist);
  ::chmod(plist.c_str(), 0644);
  signer.Sign(root.Path(executable), "com.quorvane.tavmin.macos", signing.app_team, signing.app_flags,
              signing.app_entitlements);
}

}  // namespace

// Signing works on the installed copies, so the binaries passed in stay as built. App and daemon
// have separate teams and flags, which lets a test make just one of them differ.
void InstallProduct(const FakeRoot& root, Signer& signer, const std::string& daemon_binary,
                    const std::string& app_binary, const ProductSigning& signing) {
  root.Install(daemon_binary, sim::kInstalledDaemon, 0755);
  root.Install(app_binary, sim::kInstalledHelper, 0755);
  const std::string plist = root.Path(std::string(sim::kInstalledBundle) + "/Contents/Info.plist");
  WriteFileOrDie(plist, kInfoPlist);
  ::chmod(plist.c_str(), 0644);
  if (!signing.extension_executable.empty()) {
    // For "/b/ext/tool" this is "/b/ext", where Info.plist and Resources/website-lists.bin must
    // also lie. The path needs a slash: without one, rfind finds nothing and the whole name is
    // kept.
    const std::string built = signing.extension_executable.substr(0, signing.extension_executable.rfind('/'));
    const std::string exe(sim::kNetworkExtensionExecutable);
    // Cuts "X/Contents/MacOS/name" down to "X/Contents".
    const std::string contents = exe.substr(0, exe.rfind("/MacOS/"));
    root.Install(signing.extension_executable, exe, 0755);
    root.Install(built + "/Info.plist", contents + "/Info.plist", 0644);
    root.Install(built + "/Resources/website-lists.bin", contents + "/Resources/website-lists.bin", 0644);
    // The extension shares the app's team but has a fixed flag, so a test that changes app_flags
    // does not affect it.
    signer.Sign(root.Path(exe), "com.quorvane.tavmin.macos.dnsproxy", signing.app_team, sim::codesign::kFlagRuntime,
                signing.extension_entitlements);
  }
  signer.Sign(root.Path(sim::kInstalledHelper), "com.quorvane.tavmin.macos", signing.app_team, signing.app_flags,
              signing.app_entitlements);
  signer.Sign(root.Path(sim::kInstalledDaemon), "com.quorvane.tavmind", signing.daemon_team, signing.daemon_flags);
}

SignedProduct::SignedProduct(const std::string& daemon_binary, const std::string& app_binary) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tvproductXXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and dir_ takes the name
  // only after success.
  if (::mkdtemp(dir.data()) == nullptr) Die("mkdtemp " + dir);
  dir_ = dir;
  std::filesystem::copy_file(daemon_binary, dir_ + "/tavmind");
  signer_.Sign(dir_ + "/tavmind", "com.quorvane.tavmind", "QJ4RT7WK2M");
  std::filesystem::create_directories(dir_ + "/Tavmin.app/Contents/MacOS");
  std::filesystem::copy_file(app_binary, dir_ + "/Tavmin.app/Contents/MacOS/Tavmin");
  WriteFileOrDie(dir_ + "/Tavmin.app/Contents/Info.plist", kInfoPlist);
  signer_.Sign(dir_ + "/Tavmin.app/Contents/MacOS/Tavmin", "com.quorvane.tavmin.macos", "QJ4RT7WK2M");
}

SignedProduct::~SignedProduct() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void SignedProduct::Install(const FakeRoot& root) const {
  signer_.InstallAnchor(root);
  root.Install(dir_ + "/tavmind", sim::kInstalledDaemon, 0755);
  root.Install(dir_ + "/Tavmin.app/Contents/MacOS/Tavmin", sim::kInstalledHelper, 0755);
  root.Install(dir_ + "/Tavmin.app/Contents/Info.plist", std::string(sim::kInstalledBundle) + "/Contents/Info.plist",
               0644);
}

// Places only the app and its plist; the daemon, the extension and the anchor are not part of it.
void InstallApplicationsCopy(const FakeRoot& root, Signer& signer, const std::string& app_binary,
                             const ProductSigning& signing) {
  InstallBundle(root, signer, app_binary, sim::kApplicationsBundle, sim::kApplicationsExecutable, signing);
}

}  // namespace tavmin::testing
