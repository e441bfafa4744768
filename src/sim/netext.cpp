/*
 * Stores the simulated network configuration and system extension list as JSON files in one
 * folder, and reads them back. Readers go through ReadJson, which keeps a missing file apart from
 * a faulty one; writers go through WriteFile, which replaces a file in one step. The load, save
 * and request calls first consult faults.json, so a test can make them hang, fail or wait for a
 * reboot. In their results, nullopt stands for a call that does not complete, and Completion{true}
 * for one that ends in error.
 */
#include "sim/netext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/unique_fd.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::sim::netext {
namespace {

using base::Error;
using strictjson::Value;

// Larger files are a test's mistake, not something to load.
constexpr size_t kFileLimit = 1 << 20;

// Built on Path(kDirectory), the same folder the extension host watches.
std::string FilePath(std::string_view name) {
  std::string path = Path(kDirectory);
  path.append("/").append(name);
  return path;
}

// The file's bytes; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadOptional(std::string_view name) {
  const std::string path = FilePath(name);
  // With O_NOFOLLOW a symbolic link as the last path component makes open fail with an error other
  // than ENOENT, so it is reported and not taken for a missing file.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Errno(errno, "open", path);
  }
  base::Result<std::string> read = base::ReadUpTo(fd.get(), kFileLimit, path);
  if (!read.ok()) return read.error();
  std::string& bytes = *read;
  // The limit itself is allowed: 1048576 bytes pass this check, 1048577 do not.
  if (bytes.size() > kFileLimit) return base::New(path + ": larger than 1 MiB");
  return std::optional<std::string>(std::move(bytes));
}

// Three outcomes: an error for an unreadable or malformed file, an empty optional for a missing
// one, otherwise the value. Callers must check both layers before using it.
base::Result<std::optional<Value>> ReadJson(std::string_view name) {
  auto bytes = ReadOptional(name);
  if (!bytes.ok()) return bytes.error();
  if (!*bytes) return std::optional<Value>();
  auto value = strictjson::Decode(**bytes);
  if (!value.ok()) return base::Annotate(FilePath(name), value.error());
  return std::optional<Value>(std::move(*value));
}

// With nullopt it removes the file, and a file already gone counts as success. The folder is
// created first in either case.
Error WriteFile(std::string_view name, const std::optional<std::string>& bytes) {
  const std::string dir = Path(kDirectory);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    if (::mkdir(dir.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return base::Errno(errno, "mkdir", dir);
  }
  const std::string path = FilePath(name);
  if (!bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errno(errno, "unlink", path);
    return {};
  }
  // Writing beside the target and renaming means a reader sees the old contents or the new, not
  // half a file. The temporary file has to be in the same folder, since rename does not cross file
  // systems.
  const std::string tmp = path + ".tmp";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return base::Errno(errno, "open", tmp);
  std::string_view rest = *bytes;
  // write may take fewer bytes than asked, so the rest is retried; an interrupted call is repeated
  // without losing its place.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errno(errno, "write", tmp);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The mode given to open is cut by the umask and ignored if the temporary file already existed,
  // so it is set explicitly, before the file becomes visible under its final name.
  if (::fchmod(fd.get(), 0644) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) return base::Errno(errno, "rename", path);
  return {};
}

// A fault's text, empty when none is set or the file cannot be read.
std::string Fault(std::string_view key) {
  // Read again at each call, so a test can change faults while the program runs.
  auto faults = ReadJson("faults.json");
  if (!faults.ok() || !*faults || !(*faults)->is_object()) return {};
  const Value* v = (*faults)->Find(key);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

// A missing key and a value of another type both read as false, so the text "true" does not switch
// a flag on.
bool Flag(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string Text(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

std::string EncodeFilter(const FilterConfiguration& c) {
  strictjson::Writer w;
  w.BeginObject();
  w.Key("provider");
  if (c.provider) {
    w.BeginObject();
    w.Key("filter_sockets");
    w.Bool(c.provider->filter_sockets);
    w.Key("filter_packets");
    w.Bool(c.provider->filter_packets);
    w.Key("bundle");
    w.String(c.provider->bundle);
    w.Key("description");
    w.String(c.provider->description);
    w.EndObject();
  } else {
    // ReadFilter takes null as no provider, so a configuration without one survives the round trip
    // with its enabled flag.
    w.Null();
  }
  w.Key("enabled");
  w.Bool(c.enabled);
  w.EndObject();
  w.out().push_back('\n');
  return std::move(w.out());
}

// A save or a removal: the change is made only when it completes without error.
template <class Change>
Pending Store(Change change) {
  // Both faults return before change() runs, so the stored file stays as it was. Otherwise the
  // Error turned to bool becomes the completion: true when the write failed.
  const std::string fault = Fault("save");
  if (fault == "pending") return std::nullopt;
  if (fault == "error") return Completion{true};
  return Completion{static_cast<bool>(change())};
}

}  // namespace

// A missing file gives a default configuration and no error. A provider that is not an object is
// dropped, while a top level that is not an object is an error.
base::Result<FilterConfiguration> ReadFilter() {
  auto value = ReadJson("filter.json");
  if (!value.ok()) return value.error();
  FilterConfiguration c;
  if (!*value) return c;
  if (!(*value)->is_object()) return base::New(FilePath("filter.json") + ": not an object");
  const Value* provider = (*value)->Find("provider");
  if (provider != nullptr && provider->is_object()) {
    c.provider = FilterProvider{Flag(*provider, "filter_sockets"), Flag(*provider, "filter_packets"),
                                Text(*provider, "bundle"), Text(*provider, "description")};
  }
  c.enabled = Flag(**value, "enabled");
  return c;
}

// out is assigned only on success; with a fault or a failed read the caller's value is left alone.
Pending LoadFilter(FilterConfiguration& out) {
  const std::string fault = Fault("load");
  if (fault == "hang") return std::nullopt;
  if (fault == "fail") return Completion{true};
  auto c = ReadFilter();
  if (!c.ok()) return Completion{true};
  out = std::move(*c);
  return Completion{};
}

base::Result<std::optional<std::string>> ReadProxy() {
  auto value = ReadJson("dnsproxy.json");
  if (!value.ok()) return value.error();
  if (!*value) return std::optional<std::string>();
  // A file that is not an object, or lacks the key, still gives an engaged optional holding an
  // empty name; nullopt is kept for a missing file.
  return std::optional<std::string>((*value)->is_object() ? Text(**value, "provider_bundle") : std::string());
}

Pending LoadProxy(std::string& provider_bundle) {
  const std::string fault = Fault("load");
  if (fault == "hang") return std::nullopt;
  if (fault == "fail") return Completion{true};
  auto bundle = ReadProxy();
  if (!bundle.ok()) return Completion{true};
  // Here the distinction ends: a missing file also gives an empty name.
  provider_bundle = bundle->value_or(std::string());
  return Completion{};
}

Pending SaveFilter(const FilterConfiguration& configuration) {
  return Store([&] { return WriteFilter(configuration); });
}

Pending RemoveFilter() {
  return Store([] { return WriteFilter(std::nullopt); });
}

Pending RemoveProxy() {
  return Store([] { return WriteProxy(std::nullopt); });
}

// Looks the identifier up in the stored list, applies any fault, then changes the entry and writes
// the whole list back. A "pending" fault returns before anything is read.
std::optional<RequestResult> Request(bool activate, std::string_view identifier, std::string_view team) {
  const std::string fault = Fault("request");
  if (fault == "pending") return std::nullopt;
  auto listed = Extensions();
  if (!listed.ok()) return RequestResult::kFailed;
  std::vector<SystemExtension> extensions = std::move(*listed);
  auto it = extensions.begin();
  while (it != extensions.end() && it->id != identifier) ++it;
  // After this line a deactivation has a valid iterator, which the erase below relies on.
  if (fault == "not_found" || (!activate && it == extensions.end())) return RequestResult::kNotFound;
  // Activation leaves the list untouched here, while deactivation keeps the entry and marks it as
  // waiting for the reboot.
  if (fault == "reboot") {
    if (activate) return RequestResult::kWillCompleteAfterReboot;
    if (it != extensions.end()) it->state = "terminated waiting to uninstall on reboot";
    if (WriteExtensions(extensions)) return RequestResult::kFailed;
    return RequestResult::kWillCompleteAfterReboot;
  }
  if (activate) {
    // insert may move the vector's storage, so its result replaces the old iterator. An identifier
    // already listed is updated in place and not added twice.
    if (it == extensions.end()) it = extensions.insert(extensions.end(), SystemExtension{std::string(identifier), "", "", ""});
    it->team = std::string(team);
    it->version = "1.0/1";
    it->state = "activated enabled";
  } else {
    extensions.erase(it);
  }
  return WriteExtensions(extensions) ? RequestResult::kFailed : RequestResult::kCompleted;
}

// One entry that is not an object fails the whole list, but a missing field within an entry merely
// reads as empty text.
base::Result<std::vector<SystemExtension>> Extensions() {
  auto value = ReadJson("sysext.json");
  if (!value.ok()) return value.error();
  std::vector<SystemExtension> out;
  if (!*value) return out;
  if (!(*value)->is_array()) return base::New(FilePath("sysext.json") + ": not an array");
  for (const Value& e : (*value)->array()) {
    if (!e.is_object()) return base::New(FilePath("sysext.json") + ": an entry is not an object");
    out.push_back({Text(e, "id"), Text(e, "team"), Text(e, "version"), Text(e, "state")});
  }
  return out;
}

// Shortens a wait by the whole number in time_scale: 10 s with a scale of 100 becomes 100 ms. A
// scale of 1 or less, or an unusable faults file, leaves the wait unchanged, which also rules out
// division by zero.
std::chrono::nanoseconds Scaled(std::chrono::nanoseconds wait) {
  auto faults = ReadJson("faults.json");
  if (!faults.ok() || !*faults || !(*faults)->is_object()) return wait;
  const Value* v = (*faults)->Find("time_scale");
  if (v == nullptr || !v->is_number()) return wait;
  const long long scale = std::strtoll(v->text().c_str(), nullptr, 10);
  return scale > 1 ? std::chrono::nanoseconds(wait.count() / scale) : wait;
}

Error WriteFilter(const std::optional<FilterConfiguration>& configuration) {
  return WriteFile("filter.json", configuration ? std::optional<std::string>(EncodeFilter(*configuration)) : std::nullopt);
}

Error WriteProxy(const std::optional<std::string>& provider_bundle) {
  if (!provider_bundle) return WriteFile("dnsproxy.json", std::nullopt);
  strictjson::Writer w;
  w.BeginObject();
  w.Key("provider_bundle");
  w.String(*provider_bundle);
  w.EndObject();
  w.out().push_back('\n');
  return WriteFile("dnsproxy.json", w.out());
}

// An empty list is written as an empty array; the file is not removed.
Error WriteExtensions(const std::vector<SystemExtension>& extensions) {
  strictjson::Writer w;
  w.BeginArray();
  for (const SystemExtension& e : extensions) {
    w.BeginObject();
    w.Key("id");
    w.String(e.id);
    w.Key("team");
    w.String(e.team);
    w.Key("version");
    w.String(e.version);
    w.Key("state");
    w.String(e.state);
    w.EndObject();
  }
  w.EndArray();
  w.out().push_back('\n');
  return WriteFile("sysext.json", w.out());
}

// The text is stored unchecked. If it does not decode, the readers above act as though no fault
// were set.
Error WriteFaults(std::string_view json) { return WriteFile("faults.json", std::string(json)); }

}  // namespace tavmin::sim::netext
