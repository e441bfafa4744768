#pragma once
// ssh denial: a denied account must not reach the machine over ssh either. One drop-in file of the
// ssh server's configuration names the account in a "DenyUsers" line, and it is written only where
// the server is known to read it: the main configuration must include the drop-in directory before
// its first conditional block. Nothing is ever written into the main configuration.
//
// Every failure is native_access_unavailable. Deny and Allow run through Settled and read their
// result back, so a failed change never leaves the ledger indeterminate.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "macos/helper/fence.h"

namespace tavmin::macos::helper {

// The line that must stand before any "Match" block, compared after its white space is normalised.
// "/etc" links to "/private/etc" on the target system, so it names systemSSH's drop-in directory.
inline constexpr std::string_view kSSHInclusion = "Include /etc/ssh/sshd_config.d/*";
inline constexpr std::string_view kSSHDenyFile = "000-tavmin.conf";
inline constexpr std::string_view kSSHDenyComment = "# Managed by Tavmin while it manages this account. Do not edit.";
// The longest line the inclusion scan reads; a longer one ends it with no.
inline constexpr size_t kSSHMaxLine = 64 * 1024;
// Neither file the scan or the check reads is larger on any sane system; a larger one reads as
// unreadable rather than being taken in whole.
inline constexpr size_t kSSHFileLimit = 1 << 20;

// An account name that may be written into the deny file: ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,254}$.
bool sshUserName(std::string_view name);

// The deny file's exact bytes for an account.
std::string sshDenyContent(std::string_view name);

// Whether a main configuration's text includes the drop-in directory before its first
// conditional block.
bool includesDropIns(std::string_view text);

// How the main configuration and the deny file are read: whole, following symbolic links, at most
// kSSHFileLimit bytes. Replaceable so that tests can fail a read.
using SSHFileReader = base::Result<std::string> (*)(const std::string& path);
base::Result<std::string> readWholeSSHFile(const std::string& path);
extern SSHFileReader readSSHFile;

struct sshConfig {
  std::string main;  // the main configuration
  std::string dir;   // the drop-in directory

  std::string denyPath() const { return dir + "/" + std::string(kSSHDenyFile); }

  bool included() const;
  // The drop-in directory, not followed if it is a link: it must be a directory that its group and
  // others cannot write.
  base::Error directory() const;
  // Whether anything stands under the deny file's name.
  base::Result<bool> present() const;
  // Whether the deny file is in force for name: the directory sound, the inclusion in place, and
  // the file's bytes exactly the content for name.
  bool Denied(std::string_view name) const;
  base::Error Deny(std::string_view name, MutationLedger& ledger) const;
  base::Error Allow(MutationLedger& ledger) const;
  // The atomic write of the deny file, mode 0644.
  base::Error write(std::string_view content) const;
};

// "/private/etc/ssh/sshd_config" and "/private/etc/ssh/sshd_config.d" under the platform's root.
sshConfig systemSSH();

}  // namespace tavmin::macos::helper
