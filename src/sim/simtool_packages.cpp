// The package tools of the stand-in platform: the signature check, the installation assessment,
// the archive tool's extraction of one member and the installer. A package of this build is a tar
// archive holding its "PackageInfo"; what signed it and whether the assessment accepts it are the
// tools' state:
// - pkgutil: {"signatures":{"<package file name>":{"status":"...","chain":["leaf","...","root"]}}};
//   a package without an entry has no signature;
// - spctl: {"rejected":["<package file name>",...]}.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "sim/simtool.h"

namespace tavmin::sim::simtool {
namespace {

constexpr size_t kBlock = 512;
// No PackageInfo is anywhere near this; a larger member is a broken package.
constexpr uint64_t kMemberLimit = 1 << 20;

int Usage(Call& call, std::string_view line) {
  call.err = line;
  return kExitUsage;
}

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

const strictjson::Value* StateMember(const Call& call, std::string_view key) { return call.state.Find(key); }

// "pkgutil --check-signature FILE".
int CheckSignature(Call& call) {
  if (call.args.size() != 2) return Usage(call, "usage: pkgutil --check-signature PACKAGE\n");
  const std::string& file = call.args[1];
  if (::access(file.c_str(), R_OK) != 0) {
    call.err = "Error: package '" + file + "' not found\n";
    return 1;
  }
  const std::string name = FileName(file);
  call.out = "Package \"" + name + "\":\n";
  const strictjson::Value* signatures = StateMember(call, "signatures");
  const strictjson::Value* entry = signatures != nullptr && signatures->is_object() ? signatures->Find(name) : nullptr;
  if (entry == nullptr || !entry->is_object()) {
    call.out += "   Status: no signature\n";
    return 1;
  }
  const strictjson::Value* status = entry->Find("status");
  call.out += "   Status: " + (status != nullptr && status->is_string() ? status->text() : std::string()) + "\n";
  const strictjson::Value* chain = entry->Find("chain");
  if (chain != nullptr && chain->is_array()) {
    call.out += "   Certificate Chain:\n";
    int n = 0;
    for (const strictjson::Value& cert : chain->array()) {
      call.out += "    " + std::to_string(++n) + ". " + (cert.is_string() ? cert.text() : std::string()) + "\n";
      call.out += "       Expires: 2031-01-01 00:00:00 +0000\n";
    }
  }
  return 0;
}

// "spctl --assess --type install FILE".
int Assess(Call& call) {
  const auto& a = call.args;
  if (a.size() != 4 || a[1] != "--type" || a[2] != "install") {
    return Usage(call, "usage: spctl --assess --type install PACKAGE\n");
  }
  if (::access(a[3].c_str(), R_OK) != 0) {
    call.err = a[3] + ": No such file or directory\n";
    return 1;
  }
  const strictjson::Value* rejected = StateMember(call, "rejected");
  if (rejected != nullptr && rejected->is_array()) {
    for (const strictjson::Value& name : rejected->array()) {
      if (name.is_string() && name.text() == FileName(a[3])) {
        call.err = a[3] + ": rejected\n";
        return 3;
      }
    }
  }
  call.err = a[3] + ": accepted\nsource=Notarized Developer ID\n";
  return 0;
}

bool ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<uint64_t> Octal(std::string_view field) {
  uint64_t n = 0;
  bool any = false;
  for (char c : field) {
    if (c == '\0' || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7' || n > (UINT64_MAX >> 3)) return std::nullopt;
    n = n * 8 + static_cast<uint64_t>(c - '0');
    any = true;
  }
  return any ? std::optional<uint64_t>(n) : std::nullopt;
}

std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The bytes of the regular member called name in the tar archive at path.
std::optional<std::string> TarMember(const std::string& path, std::string_view name, std::string& error) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::array<char, kBlock> header{};
  while (ReadFull(fd.get(), header.data(), header.size())) {
    if (header[0] == '\0') break;  // the end-of-archive blocks
    std::string member = Field(header.data(), 100);
    const std::string prefix = Field(header.data() + 345, 155);
    if (std::string_view(header.data() + 257, 5) == "ustar" && !prefix.empty()) member = prefix + "/" + member;
    if (member.starts_with("./")) member.erase(0, 2);
    const std::optional<uint64_t> size = Octal(std::string_view(header.data() + 124, 12));
    if (!size) break;
    const char type = header[156];
    const uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (member == name && (type == '0' || type == '\0')) {
      if (*size > kMemberLimit) {
        error = std::string(name) + " is too large";
        return std::nullopt;
      }
      std::string bytes(*size, '\0');
      if (!ReadFull(fd.get(), bytes.data(), bytes.size())) break;
      return bytes;
    }
    if (::lseek(fd.get(), static_cast<off_t>(padded), SEEK_CUR) < 0) break;
  }
  error = "cannot find " + std::string(name) + " in " + path;
  return std::nullopt;
}

// "xar -x -f ARCHIVE -C DIRECTORY MEMBER": one member of the package written into the directory.
int Extract(Call& call) {
  const auto& a = call.args;
  if (a.size() != 6 || a[1] != "-f" || a[3] != "-C" || a[5].empty() || a[5].find('/') != std::string::npos ||
      a[5] == "." || a[5] == "..") {
    return Usage(call, "usage: xar -x -f ARCHIVE -C DIRECTORY MEMBER\n");
  }
  std::string error;
  std::optional<std::string> bytes = TarMember(a[2], a[5], error);
  if (!bytes) {
    call.err = "xar: " + error + "\n";
    return 1;
  }
  const std::string out = a[4] + "/" + a[5];
  base::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0 || ::write(fd.get(), bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
    call.err = "xar: cannot write " + out + ": " + std::strerror(errno) + "\n";
    return 1;
  }
  return 0;
}

// "installer -pkg PACKAGE -target /": the installation itself is not simulated; the call is
// recorded, and the faults decide how long it takes and how it ends.
int Install(Call& call) {
  const auto& a = call.args;
  if (a.size() != 4 || a[2] != "-target" || a[3] != "/") {
    return Usage(call, "usage: installer -pkg PACKAGE -target /\n");
  }
  if (::access(a[1].c_str(), R_OK) != 0) {
    call.err = "installer: Error - the package path specified was invalid: '" + a[1] + "'.\n";
    return 1;
  }
  call.out = "installer: Package name is Tavmin\ninstaller: Installing at base path /\n"
             "installer: The install was successful.\n";
  return 0;
}

constexpr std::array kPackageSubcommands{
    Subcommand{"pkgutil", "--check-signature", CheckSignature},
    Subcommand{"spctl", "--assess", Assess},
    Subcommand{"xar", "-x", Extract},
    Subcommand{"installer", "-pkg", Install},
};

}  // namespace

std::span<const Subcommand> PackageSubcommands() { return kPackageSubcommands; }

}  // namespace tavmin::sim::simtool
