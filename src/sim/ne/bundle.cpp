/*
 * Finds a bundle's "Contents" folder, from a given path or from an executable's location, and
 * loads its Info.plist once into a shared dictionary. Key lookups then use that dictionary, while
 * resource lookups go to the disk on each call. An unreadable dictionary leaves the bundle usable,
 * just without values.
 */
#include "sim/ne/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/unique_fd.h"
#include "sim/process.h"

namespace tavmin::sim::ne {
namespace {

// The dictionary of path, or null. The bundle's folder may be writable by whoever installed it:
// the open does not follow a link, does not wait on a FIFO, and reads no more than a dictionary
// may hold.
std::shared_ptr<const Plist> ReadInfo(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return nullptr;
  struct ::stat st {};
  // The status comes from the open descriptor, so it describes the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto bytes = base::ReadUpTo(fd.get(), kMaxPlistXML, path);
  if (!bytes.ok() || bytes->size() > kMaxPlistXML) return nullptr;
  auto plist = ParsePlistXML(*bytes);
  if (!plist.ok() || plist->kind() != Plist::Kind::kDict) return nullptr;
  // Copies of a Bundle share this one parsed dictionary, which is const and so cannot change under
  // any of them.
  return std::make_shared<const Plist>(std::move(*plist));
}

}  // namespace

Bundle Bundle::AtContents(std::string contents) {
  while (contents.size() > 1 && contents.back() == '/') contents.pop_back();
  Bundle b;
  b.contents_ = std::move(contents);
  b.info_ = ReadInfo(b.contents_ + "/Info.plist");
  return b;
}

Bundle Bundle::OfExecutable(std::string_view executable) {
  const size_t slash = executable.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : executable.substr(0, slash);
  constexpr std::string_view kMacOS = "/MacOS";
  // "/a/Contents/MacOS/x" gives the folder "/a/Contents/MacOS" and then "/a/Contents"; a bare "x"
  // gives ".". The strict comparison keeps a folder that is just "/MacOS" from becoming empty.
  if (dir.size() > kMacOS.size() && dir.substr(dir.size() - kMacOS.size()) == kMacOS) {
    dir.remove_suffix(kMacOS.size());
  }
  return AtContents(std::string(dir));
}

const Plist* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  return info_ ? PlistMember(*info_, key) : nullptr;
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view ext) const {
  // With slashes refused, neither part can name a file in another folder.
  if (contents_.empty() || name.empty() || name.find('/') != std::string_view::npos ||
      ext.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path = contents_ + "/Resources/" + std::string(name);
  if (!ext.empty()) path.append(".").append(ext);
  struct ::stat st {};
  // lstat does not follow a link in the last component, so a linked resource counts as absent.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

// Each call reads the dictionary afresh, so a caller that needs stable values keeps the result.
Bundle MainBundle() {
  auto exe = ExecutablePath(::getpid());
  if (!exe.ok()) return Bundle();
  return Bundle::OfExecutable(*exe);
}

}  // namespace tavmin::sim::ne
