#include "sim/console.h"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <memory>

#include "sim/files.h"
#include "sim/root.h"
#include "strictjson/reader.h"

namespace tavmin::sim::console {
namespace {

std::string file(std::string_view name) { return Path(kConsoleDir) + "/" + std::string(name); }

std::atomic<uint64_t> decodes{0};

// A console fact as decoded from its file, kept by the file's version as ReadStateFileVersioned
// keeps bytes: while the file keeps the version it had when last read (and had settled by then),
// the answer is that read's, for one status call and no open or decode. A file changed in place or
// replaced has another version and is read again at once. decode is called with what
// ReadStateFile answers and turns it into the fact, errors included: the same bytes always give
// the same answer.
template <class T, class Decode>
std::shared_ptr<const T> decodeVersioned(VersionCache<std::shared_ptr<const T>>& cache, const std::string& path,
                                         Decode decode) {
  const int64_t read_at = filesecurity::WallNanos();
  struct ::stat version {};
  const bool regular = ::lstat(path.c_str(), &version) == 0 && S_ISREG(version.st_mode);
  if (regular) {
    if (auto kept = cache.find(path, version)) return std::move(*kept);
  }
  // Absent, not a regular file or unreadable: ReadStateFile gives the answer, which is not kept.
  base::Result<std::optional<std::string>> bytes = ReadStateFile(path, kConsoleFileLimit);
  decodes.fetch_add(1, std::memory_order_relaxed);
  auto value = std::make_shared<const T>(decode(bytes));
  // The bytes were read after the status: they are at least as new as its version.
  if (regular && bytes.ok() && bytes->has_value()) cache.keep(path, version, read_at, value);
  return value;
}

using UsersAnswer = base::Result<std::optional<Plist>>;
using UserAnswer = base::Result<std::optional<ConsoleUser>>;

UserAnswer userFrom(std::string_view bytes) {
  auto v = strictjson::Decode(bytes);
  if (!v.ok() || !v->is_object()) return ErrUnreadable;
  if (v->object().empty()) return std::optional<ConsoleUser>();
  const strictjson::Value* name = v->Find("name");
  const strictjson::Value* uid = v->Find("uid");
  if (v->object().size() != 2 || name == nullptr || !name->is_string() || uid == nullptr || !uid->is_number()) {
    return ErrUnreadable;
  }
  ConsoleUser user{name->text(), 0};
  const std::string& t = uid->text();
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), user.uid);
  if (ec != std::errc() || p != t.data() + t.size()) return ErrUnreadable;
  return std::optional<ConsoleUser>(std::move(user));
}

}  // namespace

uint64_t detail::ConsoleDecodes() { return decodes.load(std::memory_order_relaxed); }

base::Result<std::optional<Plist>> ConsoleUsersFrom(std::string_view bytes) {
  auto v = strictjson::Decode(bytes);
  if (!v.ok()) return base::Wrap(ErrUnreadable, v.error());
  if (v->is_object() && v->object().size() == 1) {
    const strictjson::Value* fault = v->Find("fault");
    if (fault != nullptr && fault->is_string() && fault->text() == "no_root") return ErrNoRegistryRoot;
  }
  auto p = PlistFromJSON(*v);
  if (!p.ok()) return base::Wrap(ErrUnreadable, p.error());
  return std::optional<Plist>(std::move(*p));
}

std::shared_ptr<const base::Result<std::optional<Plist>>> ConsoleUsersShared() {
  static auto* cache = new VersionCache<std::shared_ptr<const UsersAnswer>>;
  return decodeVersioned(*cache, file("IOConsoleUsers.json"),
                         [](const base::Result<std::optional<std::string>>& bytes) -> UsersAnswer {
                           if (!bytes.ok()) return base::Wrap(ErrUnreadable, bytes.error());
                           if (!bytes->has_value()) return std::optional<Plist>();
                           return ConsoleUsersFrom(**bytes);
                         });
}

base::Result<std::optional<Plist>> ConsoleUsersProperty() { return *ConsoleUsersShared(); }

base::Result<std::optional<ConsoleUser>> CurrentConsoleUser() {
  static auto* cache = new VersionCache<std::shared_ptr<const UserAnswer>>;
  return *decodeVersioned(*cache, file("ConsoleUser.json"),
                          [](const base::Result<std::optional<std::string>>& bytes) -> UserAnswer {
                            if (!bytes.ok()) return base::Wrap(ErrUnreadable, bytes.error());
                            if (!bytes->has_value()) return ErrUnreadable;
                            return userFrom(**bytes);
                          });
}

base::Result<uint64_t> HIDIdleTime() {
  auto bytes = ReadStateFileVersioned(file("HIDIdleTime"), 64);
  if (!bytes.ok()) return base::Wrap(ErrUnreadable, bytes.error());
  if (!bytes->has_value()) return ErrUnreadable;
  std::string_view text = **bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t ns = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ns);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return ErrUnreadable;
  return ns;
}

}  // namespace tavmin::sim::console
