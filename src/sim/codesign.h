#pragma once
// Code signatures of this build. A signature is appended to the signed executable:
//
//   [manifest JSON][CMS DER][u32 manifest length][u32 CMS length]"TVSIG001"   (lengths little-endian)
//
// The manifest is {"identifier","team_id","flags","entitlements","exec_sha256","resources"}:
// exec_sha256 is the SHA-256 of the executable's bytes before the signature, and resources seal the
// enclosing ".app" or ".systemextension" bundle (every other entry: path relative to the bundle → lower-case hex SHA-256,
// or "link:" and the target of a symbolic link, or "dir" for a directory). The CMS is a detached
// signature over the manifest bytes whose leaf certificate names the team in its subject's OU; a
// signature is anchored when that leaf chains to "/System/Library/Security/sim-anchor.pem" under the
// platform root, read only when root owns it and nobody else can change it. An ad-hoc signature
// has flag 0x2, no team and no CMS.
//
// Validation is strict: a missing, changed, added or unsealed file of the bundle fails it.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sim/process.h"

namespace tavmin::sim::codesign {

inline constexpr uint32_t kFlagAdhoc = 0x2;
inline constexpr uint32_t kFlagRuntime = 0x10000;  // the hardened runtime

inline constexpr std::string_view kTrailerMagic = "TVSIG001";
inline constexpr std::string_view kAnchorPath = "/System/Library/Security/sim-anchor.pem";
// Larger manifests and CMS blobs are not ours; refused before anything is allocated for them.
inline constexpr uint32_t kManifestLimit = 4 << 20;
inline constexpr uint32_t kCmsLimit = 64 << 10;

inline const base::Error ErrUnsigned = base::New("code object is not signed at all");
inline const base::Error ErrInvalid = base::New("invalid signature");
inline const base::Error ErrRequirement = base::New("code failed to satisfy specified code requirement(s)");
inline const base::Error ErrRequirementSyntax = base::New("invalid requirement text");

struct SigningInfo;

// The code of a program: its executable and, when it lies at "X.app/Contents/MacOS/<name>" or
// "X.systemextension/Contents/MacOS/<name>", the bundle that the signature seals.
struct StaticCode {
  std::string executable;
  std::string bundle;  // empty for a lone executable
  // For the code of a running process: what the signature of the image it runs says, read from
  // that image (ReadSigningInfo answers it instead of reading the executable's path again).
  std::shared_ptr<const SigningInfo> running{};
};

// The static code for a path: an executable file, or a bundle directory "X.app" whose executable
// is "Contents/MacOS/X".
base::Result<StaticCode> StaticCodeForPath(const std::string& path);
// The running program's own code (/proc/self/exe).
base::Result<StaticCode> SelfCode();

// A compiled requirement. Only the clauses this system writes are understood, joined by "and", each
// at most once, the anchor and the identifier always present:
//   anchor apple generic                     the signature is anchored
//   identifier "<identifier>"                it carries that identifier
//   (identifier "<a>" or identifier "<b>")   it carries one of these identifiers
//   certificate leaf[subject.OU] = "<team>"  its leaf certificate names that team
// for example: anchor apple generic and identifier "<identifier>".
struct Requirement {
  std::vector<std::string> identifiers;  // any one of them satisfies the requirement
  std::optional<std::string> leaf_team;
};
base::Result<Requirement> CompileRequirement(std::string_view text);

struct SigningInfo {
  std::string identifier;
  std::optional<std::string> team;  // absent for ad-hoc signatures
  uint32_t flags = 0;
  // The entitlements exactly as signed (JSON text), if the signature has any; the value need not
  // be an object.
  std::optional<std::string> entitlements;
  // The code directory hash, 20 bytes as the platform has it: SHA-1 of the manifest, in 40
  // upper-case hexadecimal digits.
  std::string cdhash;
};

// What the signature says, without validating it.
base::Result<SigningInfo> ReadSigningInfo(const StaticCode& code);

// Validates the signature strictly: the executable's and every sealed file's hash, no unsealed
// file, the CMS over the manifest and its team; with a requirement, also the anchor and identifier.
base::Error CheckValidity(const StaticCode& code, const Requirement* requirement);

// --- The code a process runs.
//
// What the platform reads from a peer's audit token, proven here from the kernel's own records:
// the image is the file the process executes (a descriptor of /proc/<pid>/exe, never the name it
// shows), that file is one of the executables the requirement stands for (same device and inode),
// its signature holds over the descriptor's bytes and satisfies the requirement, and the process
// maps no executable code but that image's and root-owned system libraries'. A positive verdict is
// kept per image (device, inode, size, change time, with its bundle's and the anchor's) and
// dropped on any change of them.

// pid's code, checked as above; its start time is read first and must be unchanged at the end.
// executables are the installed or bundled paths of the code the requirement names.
base::Result<StaticCode> CodeOfProcess(pid_t pid, const Requirement& requirement,
                                       std::span<const std::string> executables);

// The code at the other end of a connected Unix stream socket. Every process that holds the peer's
// end runs the accepted image (each checked as by CodeOfProcess: a program that connected and then
// handed its socket on or replaced itself by exec is refused), and the pid that connected keeps its
// start time until the search is over. On the connecting side the server's end is waited for
// until the server accepted the connection (sim::PeerEndHolders), as no process holds it before.
struct PeerCode {
  PeerToken token;
  StaticCode code;
};
base::Result<PeerCode> CodeOfConnection(int socket_fd, const Requirement& requirement,
                                        std::span<const std::string> executables);

// --- Signing, for the signing tool and tests.

struct Identity {
  std::string key_pem;   // the leaf's private key
  std::string cert_pem;  // the leaf certificate, then any intermediates
};

// A new P-256 anchor (self-signed CA) and a leaf for team under it.
struct Anchor {
  std::string key_pem;
  std::string cert_pem;
};
base::Result<Anchor> MintAnchor(std::string_view common_name);
base::Result<Identity> MintLeaf(const Anchor& anchor, std::string_view team, std::string_view common_name);

struct SignOptions {
  std::string identifier;
  uint32_t flags = kFlagRuntime;
  std::optional<std::string> entitlements;  // JSON text
  std::optional<Identity> identity;         // absent: ad hoc (flag 0x2 is added)
};

// Signs the executable at path (replacing any signature it carries), sealing its bundle if it lies
// in one. Sign a bundle's other files first: the seal records them as they are now.
base::Error Sign(const std::string& path, const SignOptions& options);

// The fixed-size end of a signed file: where the executable ends and how long the manifest and the
// CMS are. A file without one is ErrUnsigned; lengths that do not fit the file are ErrInvalid.
inline constexpr size_t kFooterSize = 16;
struct Footer {
  uint64_t exec_size = 0;
  uint32_t manifest_size = 0;
  uint32_t cms_size = 0;
};
base::Result<Footer> ParseFooter(std::string_view last16, uint64_t file_size);

struct Manifest {
  std::string identifier;
  std::optional<std::string> team_id;
  uint32_t flags = 0;
  std::optional<std::string> entitlements;
  std::string exec_sha256;
  std::vector<std::pair<std::string, std::string>> resources;  // sorted by path
};
base::Result<Manifest> ParseManifest(std::string_view bytes);

}  // namespace tavmin::sim::codesign
