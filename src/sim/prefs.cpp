/*
 * Keeps each preference domain as one JSON object in a file and converts property lists to JSON
 * text and back. Domain reads its file on first use and records changes in pending_, which it lays
 * over the loaded values. Synchronize merges those changes into a fresh read of the file under a
 * lock, writes it, and loads it again. What is written must read back as the same value, so
 * writeValue refuses anything that PlistFromJSON would turn into something else.
 */
#include "sim/prefs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/unique_fd.h"
#include "sim/files.h"
#include "store/store.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::sim::prefs {
namespace {

const base::Error ErrUnserialisable = base::New("property list cannot be serialised");
const base::Error ErrDomainShape = base::New("preferences file is not a dictionary of property lists");

// The lead byte gives the number of trailing bytes and the top bits of the code point, and each
// trailing byte adds six bits. E2 98 BA starts with 2, becomes 0x98 and ends as 0x263A.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      // Refuses a trailing byte in the lead position, C0 and C1, which could only begin overlong
      // forms, and F5 and above, which lie past U+10FFFF.
      return false;
    }
    // The sequence takes n + 1 bytes, so a text cut off inside it is refused before the loop reads
    // past the end.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A real as number text that reads back as a real: the shortest text of the same double, with a
// fraction when it has neither one nor an exponent.
bool realText(double d, std::string& out) {
  // JSON has no text for infinity or NaN.
  if (!std::isfinite(d)) return false;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return false;
  std::string text(buf, end);
  // 5.0 is formatted as "5", which would read back as an integer, so it becomes "5.0". "1e+30"
  // already has its exponent.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  out = std::move(text);
  return true;
}

// Writes value; false for what would not read back as the same value. depth counts the JSON
// containers around value.
bool writeValue(strictjson::Writer& w, const Plist& value, int depth) {
  using K = Plist::Kind;
  // Dates and data count as containers because each is written as an object of one member.
  const bool container = value.kind() == K::kArray || value.kind() == K::kDict || value.kind() == K::kDate ||
                         value.kind() == K::kData;
  if (container && depth >= strictjson::kMaxDepth) return false;
  std::string number;
  switch (value.kind()) {
    case K::kBool:
      w.Bool(value.boolean());
      return true;
    case K::kInteger:
      w.Int(value.integer());
      return true;
    case K::kReal:
      if (!realText(value.real(), number)) return false;
      w.NumberText(number);
      return true;
    case K::kString:
      if (!validUTF8(value.bytes())) return false;
      w.String(value.bytes());
      return true;
    case K::kData:
      // Data is written as its plain bytes in a JSON string, with no further encoding, so only
      // bytes that are valid UTF-8 can be stored.
      if (!validUTF8(value.bytes())) return false;
      w.BeginObject();
      w.Key("$data");
      w.String(value.bytes());
      w.EndObject();
      return true;
    case K::kDate:
      if (!realText(value.real(), number)) return false;
      w.BeginObject();
      w.Key("$date");
      w.NumberText(number);
      w.EndObject();
      return true;
    case K::kArray:
      w.BeginArray();
      for (const Plist& item : value.array()) {
        // A refusal leaves the writer with half a document; both callers then return an error and
        // drop its output.
        if (!writeValue(w, item, depth + 1)) return false;
      }
      w.EndArray();
      return true;
    case K::kDict: {
      const Plist::Dict& entries = value.dict();
      // Only an object of exactly one member is read specially, so these keys are accepted beside
      // other entries.
      if (entries.size() == 1 && entries.front().first.kind() == K::kString &&
          (entries.front().first.bytes() == "$date" || entries.front().first.bytes() == "$data")) {
        return false;  // it would read back as a date or data
      }
      std::vector<std::string_view> keys;
      w.BeginObject();
      for (const auto& [key, member] : entries) {
        // A property list may have keys of any kind, but JSON names are only strings.
        if (key.kind() != K::kString || !validUTF8(key.bytes())) return false;
        keys.push_back(key.bytes());
        w.Key(key.bytes());
        if (!writeValue(w, member, depth + 1)) return false;
      }
      w.EndObject();
      // A repeated key would be refused by the reader.
      std::sort(keys.begin(), keys.end());
      // After sorting, equal keys are neighbours.
      return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
    }
  }
  return false;
}

// Compares without regard to order: the sizes match, so it is enough to find each distinct key of
// a in b with an equal value. Keys may be of any kind, hence the search with Equal.
bool equalDicts(const Plist::Dict& a, const Plist::Dict& b) {
  if (a.size() != b.size()) return false;
  for (const auto& pair : a) {
    // Not a structured binding: clang before 16 cannot capture one in a lambda.
    const auto& key = pair.first;
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& entry) { return Equal(entry.first, key); });
    if (it == b.end() || !Equal(it->second, pair.second)) return false;
  }
  return true;
}

// The domain as its file holds it. A missing file is an empty domain.
base::Result<std::map<std::string, Plist>> readDomain(const std::string& file) {
  base::Result<std::optional<std::string>> bytes = ReadStateFile(file, kDomainFileLimit);
  if (!bytes.ok()) return bytes.error();
  if (!*bytes) return std::map<std::string, Plist>();
  base::Result<std::map<std::string, Plist>> values = ParseDomain(**bytes);
  if (!values.ok()) return base::Annotate(file, values.error());
  return values;
}

// Creates a missing folder of the user's library, private as the service makes it.
base::Error ensureDirectory(const std::string& path) {
  // Creating first and accepting EEXIST also covers another process making the folder at the same
  // moment.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return base::Errno(errno, "mkdir", path);
}

}  // namespace

// Home "/Users/a" and domain "com.example.app" give
// "/Users/a/Library/Preferences/com.example.app.json".
std::string DomainFile(std::string_view home, std::string_view domain) {
  std::string path(home);
  path.append("/Library/Preferences/").append(domain).append(".json");
  return path;
}

base::Result<std::map<std::string, Plist>> ParseDomain(std::string_view bytes) {
  std::map<std::string, Plist> values;
  if (bytes.empty()) return values;
  if (bytes.size() > kDomainFileLimit) return ErrDomainShape;
  base::Result<strictjson::Value> v = strictjson::Decode(bytes);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return ErrDomainShape;
  for (const auto& [name, member] : v->object()) {
    base::Result<Plist> p = PlistFromJSON(member);
    // One member without a property-list form, such as null, refuses the whole domain.
    if (!p.ok()) return ErrDomainShape;
    values.emplace(name, std::move(*p));
  }
  return values;
}

base::Result<std::string> Serialize(const Plist& value) {
  strictjson::Writer w;
  // Depth 0, as no container surrounds the value. The writer's own error is checked as well.
  if (!writeValue(w, value, 0) || !w.error().ok()) return ErrUnserialisable;
  return std::move(w.out());
}

base::Result<Plist> Deserialize(std::string_view bytes) {
  base::Result<strictjson::Value> v = strictjson::Decode(bytes);
  if (!v.ok()) return v.error();
  return PlistFromJSON(*v);
}

bool Equal(const Plist& a, const Plist& b) {
  using K = Plist::Kind;
  // Kinds must match first, so the integer 1 and the real 1.0 are different values.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kBool:
      return a.boolean() == b.boolean();
    case K::kInteger:
      return a.integer() == b.integer();
    case K::kReal:
    case K::kDate:
      return a.real() == b.real();
    case K::kString:
    case K::kData:
      return a.bytes() == b.bytes();
    case K::kArray:
      // The form with both end iterators also compares the lengths, so a shorter array never
      // equals a longer one.
      return std::equal(a.array().begin(), a.array().end(), b.array().begin(), b.array().end(), Equal);
    case K::kDict:
      return equalDicts(a.dict(), b.dict());
  }
  return false;
}

// The parameter home has been moved from by the time file_ is built, so the path is made from
// home_. This needs home_ to be declared before file_ in the class.
Domain::Domain(std::string home, std::string domain) : home_(std::move(home)), file_(DomainFile(home_, domain)) {}

// Replaces the cached values with the file's and applies the pending changes on top. If reading
// fails, it returns before touching values_ or loaded_.
base::Error Domain::load() {
  base::Result<std::map<std::string, Plist>> values = readDomain(file_);
  if (!values.ok()) return values.error();
  values_ = std::move(*values);
  // What was set and not yet stored stays what this process sees.
  for (const auto& [key, value] : pending_) {
    if (value) {
      values_.insert_or_assign(key, *value);
    } else {
      values_.erase(key);
    }
  }
  loaded_ = true;
  return {};
}

// Loads the file on first use; after a failure loaded_ stays false, so the next call tries again.
// An absent key gives an empty optional, not an error. Later changes by other processes show only
// after Synchronize.
base::Result<std::optional<Plist>> Domain::Copy(std::string_view key) {
  if (!loaded_) {
    if (base::Error err = load()) return err;
  }
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::optional<Plist>();
  return std::optional<Plist>(it->second);
}

// Changes memory only; nullopt removes the key. Before the first load only pending_ is updated,
// and load applies it later.
void Domain::Set(std::string_view key, std::optional<Plist> value) {
  if (loaded_) {
    if (value) {
      values_.insert_or_assign(std::string(key), *value);
    } else {
      values_.erase(std::string(key));
    }
  }
  // This comes last because it moves value, which the cache above still copies from. A later Set
  // of the same key replaces the earlier one.
  pending_.insert_or_assign(std::string(key), std::move(value));
}

base::Error Domain::store() {
  const std::string library = home_ + "/Library";
  const std::string folder = library + "/Preferences";
  if (base::Error err = ensureDirectory(library)) return err;
  if (base::Error err = ensureDirectory(folder)) return err;
  // The folder's lock keeps two writers from each writing back a domain without the other's change.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::Errno(errno, "open", folder);
  // A signal can interrupt the wait, which is then resumed. The lock belongs to the open folder
  // and covers the read, the merge and the write below.
  while (::flock(dir.get(), LOCK_EX) < 0) {
    if (errno != EINTR) return base::Errno(errno, "flock", folder);
  }
  // The merge starts from the file and not from values_, which may be older than another writer's
  // change. A file that cannot be read or parsed ends the store here and is not overwritten.
  base::Result<std::map<std::string, Plist>> current = readDomain(file_);
  if (!current.ok()) return current.error();
  for (const auto& [key, value] : pending_) {
    if (value) {
      current->insert_or_assign(key, *value);
    } else {
      current->erase(key);
    }
  }
  strictjson::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : *current) {
    // Set accepts any key, so this is where one that is not UTF-8 is refused.
    if (!validUTF8(key)) return ErrUnserialisable;
    w.Key(key);
    // Depth 1, because the domain's own object already surrounds each value.
    if (!writeValue(w, value, 1)) return ErrUnserialisable;
  }
  w.EndObject();
  if (!w.error().ok()) return w.error();
  // ParseDomain refuses a larger file, so writing one would leave a domain that could not be
  // loaded again.
  if (w.out().size() > kDomainFileLimit) return store::ErrTooLarge;
  return store::WriteFile(file_, w.out(), 0600);
}

// Pending changes are cleared only once they are stored, so after a failure they stay visible and
// the next call tries them again. The load runs even with nothing pending, to pick up what others
// wrote.
base::Error Domain::Synchronize() {
  if (!pending_.empty()) {
    if (base::Error err = store()) return err;
    pending_.clear();
  }
  return load();
}

}  // namespace tavmin::sim::prefs
