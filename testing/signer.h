#pragma once
// Signer: a signing anchor for one test with leaves for any team, to sign programs copied into a
// FakeRoot and to install the anchor there.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/codesign.h"
#include "testing/fake_root.h"

namespace tavmin::testing {

class Signer {
 public:
  Signer();

  // Writes the anchor as the root's "/System/Library/Security/sim-anchor.pem" (0644 root).
  void InstallAnchor(const FakeRoot& root) const;

  // Signs path for identifier with a leaf of team; an empty team signs ad hoc.
  void Sign(const std::string& path, const std::string& identifier, const std::string& team,
            uint32_t flags = sim::codesign::kFlagRuntime,
            std::optional<std::string> entitlements = std::nullopt);

  const sim::codesign::Identity& Leaf(const std::string& team);

 private:
  sim::codesign::Anchor anchor_;
  std::map<std::string, sim::codesign::Identity> leaves_;
};

// The installed product in a root: daemon at "/Library/PrivilegedHelperTools/tavmind" and the
// application bundle "/Library/PrivilegedHelperTools/Tavmin.app", both signed by default as the
// real ones are (the built-in team, hardened runtime). The extension, when given, is signed before
// the application, as a bundle's nested code is.
struct ProductSigning {
  std::string daemon_team = "QJ4RT7WK2M";
  uint32_t daemon_flags = sim::codesign::kFlagRuntime;
  std::string app_team = "QJ4RT7WK2M";
  uint32_t app_flags = sim::codesign::kFlagRuntime;
  std::optional<std::string> app_entitlements;
  // The network extension's executable as built, with its "Info.plist" and "Resources/" beside
  // it; empty: no extension. It is placed in the application bundle and signed by app_team.
  std::string extension_executable;
  std::optional<std::string> extension_entitlements;
};
void InstallProduct(const FakeRoot& root, Signer& signer, const std::string& daemon_binary,
                    const std::string& app_binary, const ProductSigning& signing = {});

// The application's copy for the user, "/Applications/Tavmin.app", signed as the installed one.
void InstallApplicationsCopy(const FakeRoot& root, Signer& signer, const std::string& app_binary,
                             const ProductSigning& signing = {});

// The installed product signed once for a whole suite: the daemon and the application bundle copied
// into a folder of its own and signed there as the real ones are (signing hashes the whole
// sanitizer-sized program; a signature does not depend on where the signed copy lies). Each test
// then installs the signed copies into its root. The folder goes with the object.
class SignedProduct {
 public:
  SignedProduct(const std::string& daemon_binary, const std::string& app_binary);
  SignedProduct(const SignedProduct&) = delete;
  SignedProduct& operator=(const SignedProduct&) = delete;
  ~SignedProduct();

  // The anchor, the daemon and the application bundle at their installed paths in root.
  void Install(const FakeRoot& root) const;
  // The signer, for the anchor and for more programs a test signs itself.
  Signer& signer() { return signer_; }

 private:
  Signer signer_;
  std::string dir_;
};

}  // namespace tavmin::testing
