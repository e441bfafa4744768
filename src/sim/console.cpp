#include "sim/console.h"

#include <charconv>

#include "sim/files.h"
#include "sim/root.h"
#include "strictjson/reader.h"

namespace tavmin::sim::console {
namespace {

std::string file(std::string_view name) { return Path(kConsoleDir) + "/" + std::string(name); }

}  // namespace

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

base::Result<std::optional<Plist>> ConsoleUsersProperty() {
  auto bytes = ReadStateFileVersioned(file("IOConsoleUsers.json"), kConsoleFileLimit);
  if (!bytes.ok()) return base::Wrap(ErrUnreadable, bytes.error());
  if (!bytes->has_value()) return std::optional<Plist>();
  return ConsoleUsersFrom(**bytes);
}

base::Result<std::optional<ConsoleUser>> CurrentConsoleUser() {
  auto bytes = ReadStateFileVersioned(file("ConsoleUser.json"), kConsoleFileLimit);
  if (!bytes.ok()) return base::Wrap(ErrUnreadable, bytes.error());
  if (!bytes->has_value()) return ErrUnreadable;
  auto v = strictjson::Decode(**bytes);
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
