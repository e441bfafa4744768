// Mints signing identities and signs programs for this build's code signatures.
//   tavmin-simsign anchor DIR                      DIR/anchor.key, DIR/anchor.pem (a new P-256 anchor)
//   tavmin-simsign leaf ANCHOR_DIR TEAM DIR        DIR/leaf.key, DIR/leaf.pem (a leaf of team TEAM)
//   tavmin-simsign sign PATH IDENTIFIER [--identity DIR] [--flags N] [--entitlements JSON]
//   tavmin-simsign profile IDENTITY_DIR CONTENT OUT  OUT: an embedded provisioning profile, the file
//                                                  CONTENT (JSON under the profile's keys) signed as CMS
// Without --identity the signature is ad hoc. Install ANCHOR_DIR/anchor.pem as the platform's
// "System/Library/Security/sim-anchor.pem" to make signatures under it anchored.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/cms.h"
#include "sim/codesign.h"

namespace {

namespace codesign = tavmin::sim::codesign;

int Usage() {
  std::fputs(
      "usage: tavmin-simsign anchor DIR\n"
      "       tavmin-simsign leaf ANCHOR_DIR TEAM DIR\n"
      "       tavmin-simsign sign PATH IDENTIFIER [--identity DIR] [--flags N] [--entitlements JSON]\n"
      "       tavmin-simsign profile IDENTITY_DIR CONTENT OUT\n",
      stderr);
  return 64;
}

bool Read(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in);
}

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "tavmin-simsign: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "anchor" && argc == 3) {
    auto anchor = codesign::MintAnchor("Tavmin Simulated Root CA");
    if (!anchor.ok()) return Fail(anchor.error().Message());
    const std::string dir = argv[2];
    if (!Write(dir + "/anchor.key", anchor->key_pem) || !Write(dir + "/anchor.pem", anchor->cert_pem)) {
      return Fail("cannot write to " + dir);
    }
    return 0;
  }
  if (cmd == "leaf" && argc == 5) {
    const std::string anchor_dir = argv[2];
    codesign::Anchor anchor;
    if (!Read(anchor_dir + "/anchor.key", anchor.key_pem) || !Read(anchor_dir + "/anchor.pem", anchor.cert_pem)) {
      return Fail("cannot read the anchor in " + anchor_dir);
    }
    auto leaf = codesign::MintLeaf(anchor, argv[3], std::string("Developer ID Application (") + argv[3] + ")");
    if (!leaf.ok()) return Fail(leaf.error().Message());
    const std::string dir = argv[4];
    if (!Write(dir + "/leaf.key", leaf->key_pem) || !Write(dir + "/leaf.pem", leaf->cert_pem)) {
      return Fail("cannot write to " + dir);
    }
    return 0;
  }
  if (cmd == "profile" && argc == 5) {
    codesign::Identity id;
    const std::string dir = argv[2];
    if (!Read(dir + "/leaf.key", id.key_pem) || !Read(dir + "/leaf.pem", id.cert_pem)) {
      return Fail("cannot read the identity in " + dir);
    }
    std::string content;
    if (!Read(argv[3], content)) return Fail(std::string("cannot read ") + argv[3]);
    auto profile = tavmin::sim::cms::Sign(id, content);
    if (!profile.ok()) return Fail(profile.error().Message());
    if (!Write(argv[4], *profile)) return Fail(std::string("cannot write ") + argv[4]);
    return 0;
  }
  if (cmd == "sign" && argc >= 4) {
    codesign::SignOptions options;
    options.identifier = argv[3];
    for (int i = 4; i < argc; i += 2) {
      if (i + 1 >= argc) return Usage();
      const std::string opt = argv[i];
      if (opt == "--identity") {
        codesign::Identity id;
        const std::string dir = argv[i + 1];
        if (!Read(dir + "/leaf.key", id.key_pem) || !Read(dir + "/leaf.pem", id.cert_pem)) {
          return Fail("cannot read the identity in " + dir);
        }
        options.identity = id;
      } else if (opt == "--flags") {
        options.flags = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
      } else if (opt == "--entitlements") {
        options.entitlements = argv[i + 1];
      } else {
        return Usage();
      }
    }
    if (auto err = codesign::Sign(argv[2], options)) return Fail(err.Message());
    return 0;
  }
  return Usage();
}
