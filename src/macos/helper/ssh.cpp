/*
 * Keeps one account out of ssh through a single drop-in file whose exact bytes name that account.
 * No state is cached: each check reads the disk again, so the answer follows whatever stands there
 * now. Denied joins the directory check, the inclusion scan and the byte comparison. Deny and
 * Allow make their change inside the ledger's Settled and ignore the result of the write or
 * removal itself, judging by a fresh look instead.
 */
#include "macos/helper/ssh.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "macos/helper/frame.h"
#include "sim/root.h"
#include "store/store.h"

namespace tavmin::macos::helper {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool nameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The line's fields joined by single spaces.
std::string normalised(std::string_view line) {
  // The separator goes in before a field, not after it, so the result has no space at either end:
  // " \tInclude \t x\r" becomes "Include x". A carriage return counts as white space, so CRLF
  // lines compare equal too.
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(line.substr(start, i - start));
    }
  }
  return out;
}

bool startsMatch(std::string_view joined) {
  // The space at the end demands an argument: a normalised line that holds just "Match" is shorter
  // than this and does not count.
  constexpr std::string_view kMatch = "match ";
  if (joined.size() < kMatch.size()) return false;
  for (size_t i = 0; i < kMatch.size(); ++i) {
    char c = joined[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kMatch[i]) return false;
  }
  return true;
}

}  // namespace

bool sshUserName(std::string_view name) {
  // The first byte is held to a narrower set, so a name cannot start with '-' or '.'. White space
  // is refused throughout, since it would add a pattern or a line to the deny file.
  if (name.empty() || name.size() > 255 || !nameByte(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!nameByte(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string sshDenyContent(std::string_view name) {
  std::string content(kSSHDenyComment);
  content.append("\nDenyUsers ").append(name).push_back('\n');
  return content;
}

bool includesDropIns(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the rest, so an unterminated last line is
    // still compared.
    const std::string_view line = text.substr(0, nl);
    if (line.size() > kSSHMaxLine) return false;
    const std::string joined = normalised(line);
    if (startsMatch(joined)) return false;
    if (joined == kSSHInclusion) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

base::Result<std::string> readWholeSSHFile(const std::string& path) { return store::ReadFile(path, kSSHFileLimit); }

SSHFileReader readSSHFile = readWholeSSHFile;

bool sshConfig::included() const {
  base::Result<std::string> text = readSSHFile(main);
  return text.ok() && includesDropIns(*text);
}

base::Error sshConfig::directory() const {
  struct stat st;
  // lstat describes a link itself, which fails S_ISDIR. Mode 0775 & 022 leaves 020 and is refused,
  // while 0755 leaves 0.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) return ErrAccessUnavailable;
  return {};
}

base::Result<bool> sshConfig::present() const {
  struct stat st;
  const std::string path = denyPath();
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOENT alone proves absence; another failure stays an error, so Allow cannot take it for
  // success.
  if (errno == ENOENT) return false;
  return base::Errno(errno, "lstat", path);
}

bool sshConfig::Denied(std::string_view name) const {
  if (directory() || !included()) return false;
  base::Result<std::string> bytes = readSSHFile(denyPath());
  return bytes.ok() && *bytes == sshDenyContent(name);
}

base::Error sshConfig::Deny(std::string_view name, MutationLedger& ledger) const {
  if (!sshUserName(name)) return ErrAccessUnavailable;
  if (Denied(name)) return {};
  // Denied also says no when the configuration is unusable, so that case is sorted out here,
  // before the ledger is touched.
  if (directory() || !included()) return ErrAccessUnavailable;
  return ledger.Settled([&]() -> base::Error {
    // The read-back decides; a deny file written for another account is replaced here.
    (void)write(sshDenyContent(name));
    return Denied(name) ? base::Error() : ErrAccessUnavailable;
  });
}

base::Error sshConfig::Allow(MutationLedger& ledger) const {
  base::Result<bool> exists = present();
  if (!exists.ok()) return ErrAccessUnavailable;
  if (!*exists) return {};
  return ledger.Settled([&]() -> base::Error {
    // Whatever stands there goes, whoever it names; the read-back decides.
    (void)std::remove(denyPath().c_str());
    base::Result<bool> after = present();
    return after.ok() && !*after ? base::Error() : ErrAccessUnavailable;
  });
}

base::Error sshConfig::write(std::string_view content) const { return store::WriteFile(denyPath(), content, 0644); }

sshConfig systemSSH() {
  return {sim::Path("/private/etc/ssh/sshd_config"), sim::Path("/private/etc/ssh/sshd_config.d")};
}

}  // namespace tavmin::macos::helper
