/*
 * Answers a few named system values from a small JSON file under the root. Sysctl reads the file
 * afresh on each call and hands its bytes to SysctlFrom, which turns the name into a member key
 * and looks it up.
 */
#include "sim/sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "sim/root.h"
#include "strictjson/reader.h"

namespace tavmin::sim {
namespace {

constexpr size_t kSystemFileLimit = 4096;

}  // namespace

base::Result<std::string> SysctlFrom(std::string_view file, std::string_view name) {
  std::string_view key;
  if (name == "kern.osproductversion") {
    key = "os_version";
  } else if (name == "kern.osversion") {
    key = "os_build";
  } else if (name == "hw.machine") {
    key = "arch";
  } else {
    return base::Annotate(name, ErrNoSystemValue);
  }
  auto value = strictjson::Decode(file);
  if (!value.ok()) return base::Annotate("system values", value.error());
  // A member of another type counts as missing: {"os_version":26} has no string to give.
  const strictjson::Value* v = value->Find(key);
  if (v == nullptr || !v->is_string()) return base::Annotate(name, ErrNoSystemValue);
  return v->text();
}

base::Result<std::string> Sysctl(std::string_view name) {
  const std::string path = Path(kSystemFile);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Annotate(name, base::Wrap(ErrNoSystemValue, base::Errno(errno, "open", path)));
  // One byte of room past the limit tells a full file from one too large: 4096 bytes read are
  // accepted, 4097 are refused.
  std::string bytes(kSystemFileLimit + 1, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Errno(errno, "read", path);
  if (static_cast<size_t>(n) > kSystemFileLimit) return base::Annotate(path + " is too large", ErrNoSystemValue);
  bytes.resize(static_cast<size_t>(n));
  return SysctlFrom(bytes, name);
}

}  // namespace tavmin::sim
