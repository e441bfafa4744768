/*
 * Simulates a directory service on plain files, one JSON file per record at store, node, type and
 * name. A read turns the node name into a list of nodes and goes through readRecord, which tries a
 * cache by file version, then one by content, before it parses; lookups, queries and membership
 * checks all build on that. Readers take no lock. Writers hold the store's lock file from before
 * their read until the new file is renamed into place, so a reader finds either the old record or
 * the new one, whole. Calls can also be made to fail or hang through a faults file.
 */
#include "sim/dirsvc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/unique_fd.h"
#include "filesecurity/filesecurity.h"
#include "sim/files.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::sim::dirsvc {
namespace {

using strictjson::Value;

constexpr size_t kFaultsLimit = 64 << 10;
// Ten minutes. A longer hang is not cut down to this: FaultFor ignores the value.
constexpr int64_t kMaxHangMs = 600'000;
// The only policy content that AuthenticationAllowed understands. The trailing space belongs to
// it, so the number must follow directly.
constexpr std::string_view kTimePrefix = "policyAttributeCurrentTime >= ";

std::string storeDir() { return Path(kStoreDir); }

// A node name: "/" and path elements of letters, digits, " ", ".", "_" and "-", never "." or "..".
bool validNodeName(std::string_view node) {
  if (node.size() < 2 || node.size() > 255 || node[0] != '/' || node.back() == '/') return false;
  size_t start = 1;
  // For "/Local/Default" (14 characters) the elements are [1, 6) and [7, 14), after which start is
  // 15 and the loop ends. A doubled slash gives an empty element and is refused. Refusing ".."
  // keeps the paths built from a node name below the store.
  while (start <= node.size()) {
    size_t end = node.find('/', start);
    if (end == std::string_view::npos) end = node.size();
    const std::string_view element = node.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    for (char c : element) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '.' || c == '_' || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// A record name that can name a file of its folder.
bool fileName(std::string_view name) {
  // The limit of 250 leaves room for what is added to the name: ".json" for the record and "."
  // with ".tmp" for the temporary file both reach 255, the usual limit for a file name. A leading
  // dot is kept for the store's own files, which listings skip.
  return !name.empty() && name.size() <= 250 && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Uses lstat, so a symbolic link does not count as a folder, even if it leads to one.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Allocated once and never destroyed, so that code still running at process exit can use it.
VersionCache<std::vector<std::string>>& listingCache() {
  static auto* cache = new VersionCache<std::vector<std::string>>;
  return *cache;
}

// The folder's names but those starting with ".", sorted; none when it cannot be read. A folder
// whose version is the one last listed is not listed again.
std::vector<std::string> listDir(const std::string& path) {
  // Clock and status come before the names. If the folder changes in between, the names are filed
  // under the older version and the next call lists again; the other way round, old names would
  // pass as current.
  const int64_t read_at = filesecurity::WallNanos();
  struct ::stat version {};
  const bool known = ::stat(path.c_str(), &version) == 0;
  if (known) {
    if (auto names = listingCache().find(path, version)) return std::move(*names);
  }
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  // A folder that could not be opened has returned already, so a failure is never cached.
  if (known && S_ISDIR(version.st_mode)) listingCache().keep(path, version, read_at, names);
  return names;
}

// Every node, "/Local/Default" first.
std::vector<std::string> searchNodes() {
  // The local node goes in unconditionally, even without a folder, and is skipped in the loop so
  // that it appears once.
  std::vector<std::string> nodes{std::string(kLocalNode)};
  const std::string store = storeDir();
  for (const std::string& kind : listDir(store)) {
    // The store's top level also holds plain files such as faults.json, which are not nodes.
    if (!isDir(store + "/" + kind)) continue;
    for (const std::string& name : listDir(store + "/" + kind)) {
      std::string node = "/" + kind + "/" + name;
      if (node != kLocalNode && validNodeName(node) && isDir(store + node)) nodes.push_back(std::move(node));
    }
  }
  return nodes;
}

// The nodes a name stands for: "/Search" every node, the local node always (a machine without
// records is empty, not missing), any other an existing folder.
base::Result<std::vector<std::string>> nodesOf(std::string_view node) {
  if (node == kSearchNode) return searchNodes();
  // The check comes before a path is built, so a malformed name never reaches the file system.
  if (!validNodeName(node)) return ErrNoSuchNode;
  if (node != kLocalNode && !isDir(storeDir() + std::string(node))) return ErrNoSuchNode;
  return std::vector<std::string>{std::string(node)};
}

// Parsed records by path, each with the bytes it was parsed from: a file that still holds the same
// bytes gives the same record, whoever rewrote it and however.
struct RecordCache {
  struct Entry {
    std::string bytes;
    std::shared_ptr<const Record> record;
  };
  // Guards entries only. The records are const and shared, so a caller can go on using one after
  // its entry has been dropped.
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};
// At this size the next new record empties the whole map and then enters itself. The cost is some
// parsing again, never a wrong answer.
constexpr size_t kCachedRecords = 64;

RecordCache& recordCache() {
  static RecordCache* cache = new RecordCache;
  return *cache;
}

// Records by the version of their file: one whose version is unchanged is not read again.
VersionCache<std::shared_ptr<const Record>>& recordVersions() {
  static auto* cache = new VersionCache<std::shared_ptr<const Record>>;
  return *cache;
}

// Counts reads of record files, not lookups: an answer from the version cache or a missing file
// adds nothing. It orders no other memory, so relaxed access is enough.
std::atomic<uint64_t> recordFileReads{0};

// A null pointer means that there is no such record; an error means that it exists but could not
// be read or parsed. Node, type and name go into the path unchecked, so callers validate them
// first or take the name from a folder listing.
base::Result<std::shared_ptr<const Record>> readRecord(const std::string& node, std::string_view type,
                                                       std::string_view name) {
  const std::string path = storeDir() + node + "/" + std::string(type) + "/" + std::string(name) + ".json";
  const int64_t read_at = filesecurity::WallNanos();
  struct ::stat version {};
  bool known = false;
  if (::lstat(path.c_str(), &version) == 0) {
    // Only regular files are cached by version. Anything else, and a status that failed for a
    // reason other than absence, goes on to ReadStateFile, which decides the outcome.
    known = S_ISREG(version.st_mode);
    if (known) {
      if (auto record = recordVersions().find(path, version)) return std::move(*record);
    }
  } else if (errno == ENOENT) {
    return std::shared_ptr<const Record>();
  }
  recordFileReads.fetch_add(1, std::memory_order_relaxed);
  auto bytes = ReadStateFile(path, kRecordLimit);
  if (!bytes.ok()) return base::Annotate(path, base::Wrap(ErrDirectory, bytes.error()));
  // Covers a file removed between the status and the read.
  if (!bytes->has_value()) return std::shared_ptr<const Record>();
  RecordCache& cache = recordCache();
  std::shared_ptr<const Record> shared;
  {
    // The lock is not held while parsing, so two threads may parse the same bytes at once. Both
    // results are equal and the later one simply takes the entry.
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.bytes == **bytes) shared = it->second.record;
  }
  if (shared == nullptr) {
    auto record = ParseRecord(**bytes, type);
    if (!record.ok()) return base::Annotate(path, record.error());
    // The file does not name its node, so it is filled in from the path, before the record becomes
    // const and shared.
    record->node = node;
    shared = std::make_shared<const Record>(std::move(*record));
    std::lock_guard lock(cache.mu);
    if (cache.entries.size() >= kCachedRecords) cache.entries.clear();
    cache.entries[path] = RecordCache::Entry{std::move(**bytes), shared};
  }
  // The bytes were read after the status: they are at least as new as its version.
  if (known) recordVersions().keep(path, version, read_at, shared);
  return shared;
}

}  // namespace

uint64_t detail::RecordFileReads() { return recordFileReads.load(std::memory_order_relaxed); }

namespace {

// Appends as it goes, so after false the output may hold part of the list. Callers give up the
// whole record then.
bool stringList(const Value& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  for (const Value& item : v.array()) {
    if (!item.is_string()) return false;
    out->push_back(item.text());
  }
  return true;
}

// Writes the form that PlistFromJSON reads back. Data and dates have no JSON type, so each becomes
// an object with a single marker key.
void writePlist(strictjson::Writer& w, const Plist& p) {
  switch (p.kind()) {
    case Plist::Kind::kBool: w.Bool(p.boolean()); break;
    case Plist::Kind::kInteger: w.Int(p.integer()); break;
    case Plist::Kind::kReal: {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, p.real());
      std::string text(buf, end);
      // The shortest text for 3.0 is "3", which would read back as an integer; it becomes "3.0".
      // Text such as "0.5" or "1e+30" is already recognisable as real and stays.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      w.NumberText(text);
      break;
    }
    case Plist::Kind::kString: w.String(p.bytes()); break;
    case Plist::Kind::kData:
      w.BeginObject();
      w.Key("$data");
      w.String(p.bytes());
      w.EndObject();
      break;
    case Plist::Kind::kDate: {
      w.BeginObject();
      w.Key("$date");
      char buf[32];
      // -0 is the epoch too: written as "-0" it would read back as the integer 0.
      const double at = p.real() == 0 ? 0.0 : p.real();
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, at);
      w.NumberText(std::string_view(buf, static_cast<size_t>(end - buf)));
      w.EndObject();
      break;
    }
    case Plist::Kind::kArray:
      w.BeginArray();
      for (const Plist& item : p.array()) writePlist(w, item);
      w.EndArray();
      break;
    case Plist::Kind::kDict:
      w.BeginObject();
      for (const auto& [key, value] : p.dict()) {
        // A file can only say string keys; the others are dropped with their values.
        if (key.kind() != Plist::Kind::kString) continue;
        w.Key(key.bytes());
        writePlist(w, value);
      }
      w.EndObject();
      break;
  }
}

// The argument must be a dictionary, which callers check first. The result points into it and is
// valid only until it is changed or destroyed.
const Plist* dictFind(const Plist& dict, std::string_view key) {
  for (const auto& [k, v] : dict.dict()) {
    if (k.kind() == Plist::Kind::kString && k.bytes() == key) return &v;
  }
  return nullptr;
}

// Ignores case for ASCII letters only, whatever the locale. It checks no format; uuidText does
// that.
bool sameUUID(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
           return up(x) == up(y);
         });
}

bool uuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The dashes divide the 36 characters into groups of 8, 4, 4, 4 and 12.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// The store's writer lock, held for as long as the descriptor lives.
base::Result<base::UniqueFd> lockStore() {
  const std::string dir = storeDir();
  // Creates the folders from the top down: for "/a/b" it makes "/a" at i = 2 and "/a/b" at i = 4.
  // One that exists already is fine, since another process may be doing the same.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) < 0 && errno != EEXIST) return base::Errno(errno, "mkdir", prefix);
  }
  const std::string path = dir + "/.lock";
  // Each call opens the file anew, and flock belongs to that opening, so threads of one process
  // exclude each other too. The same thread taking it twice would wait forever. Close-on-exec
  // drops the descriptor when a child runs another program, which would otherwise prolong the
  // lock. The file itself is left in place, so writers keep locking the same one.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return base::Errno(errno, "open", path);
  while (::flock(fd.get(), LOCK_EX) < 0) {
    if (errno != EINTR) return base::Errno(errno, "flock", path);
  }
  return fd;
}

// The caller must hold the store's lock: the temporary name is fixed per record, so two writers at
// once would disturb each other's file.
base::Error writeLocked(const Record& record) {
  // These three fields become parts of a path. The search node is refused as well, because it
  // stands for a set of nodes and has no folder of its own.
  if (!ValidType(record.type) || !fileName(record.name) || !validNodeName(record.node) ||
      record.node == kSearchNode) {
    return base::Annotate("record " + record.name, ErrDirectory);
  }
  const std::string dir = storeDir() + record.node + "/" + record.type;
  // Starts behind the store's folder, which lockStore has already created.
  for (size_t i = storeDir().size() + 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) < 0 && errno != EEXIST) return base::Errno(errno, "mkdir", prefix);
  }
  const std::string path = dir + "/" + record.name + ".json";
  // The leading dot hides a half-written file from listings, and the shared folder keeps the
  // rename within one file system, where it replaces the target in one step.
  const std::string tmp = dir + "/." + record.name + ".tmp";
  std::string bytes = EncodeRecord(record);
  bytes.push_back('\n');
  ::unlink(tmp.c_str());
  // O_EXCL insists on a new file, which is why a leftover from an interrupted writer is removed
  // just before.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return base::Errno(errno, "open", tmp);
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, so off moves on by what was taken. Zero progress
    // counts as an I/O error, since retrying could loop forever.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return base::Errno(e, "write", tmp);
    }
    off += static_cast<size_t>(n);
  }
  // The contents are synced before the rename; otherwise a crash could leave the final name on a
  // file whose data never reached the disk.
  if (::fsync(fd.get()) < 0 || ::rename(tmp.c_str(), path.c_str()) < 0) {
    // Saved first because the unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errno(e, "replace", path);
  }
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncs the folder entry that the rename changed. A failure is not reported, as the new record
  // is already in place by then.
  if (d.get() >= 0) ::fsync(d.get());
  return {};
}

}  // namespace

// Further names in the "name" attribute count as much as the main one. Query uses this, while
// Lookup goes by file name alone and does not find a record by such an alias.
bool Record::HasName(std::string_view n) const {
  if (name == n) return true;
  auto it = attrs.find("name");
  return it != attrs.end() && std::find(it->second.begin(), it->second.end(), n) != it->second.end();
}

// Types also serve as folder names, so this short list decides which folders can be reached.
bool ValidType(std::string_view type) { return type == "users" || type == "groups"; }
bool ValidAttribute(std::string_view attribute) {
  return attribute == "guid" || attribute == "uid" || attribute == "name";
}

// The type comes from the caller and decides which members are allowed: "policies" in a group or
// "members" in a user is an error, as is an unknown member. Only the name is required. The node
// stays empty for readRecord to fill in.
base::Result<Record> ParseRecord(std::string_view bytes, std::string_view type) {
  auto v = strictjson::Decode(bytes);
  if (!v.ok()) return base::Wrap(ErrDirectory, v.error());
  auto bad = [](std::string_view what) { return base::Annotate(what, ErrDirectory); };
  if (!v->is_object()) return bad("record is not an object");
  Record r;
  r.type = std::string(type);
  bool have_name = false;
  for (const auto& [key, member] : v->object()) {
    if (key == "name") {
      if (!member.is_string()) return bad("record name");
      r.name = member.text();
      have_name = true;
    } else if (key == "attrs") {
      if (!member.is_object()) return bad("record attributes");
      for (const auto& [attr, values] : member.object()) {
        if (!ValidAttribute(attr) || !stringList(values, &r.attrs[attr])) return bad("record attribute " + attr);
      }
    } else if (key == "policies" && type == "users") {
      // Null means no policies, the same as leaving the member out; EncodeRecord writes null for
      // that case.
      if (member.is_null()) continue;
      auto p = PlistFromJSON(member);
      if (!p.ok()) return bad("record policies");
      r.policies = std::move(*p);
    } else if (key == "members" && type == "groups") {
      if (!stringList(member, &r.members)) return bad("group members");
    } else {
      return bad("record member " + key);
    }
  }
  if (!have_name) return bad("record without a name");
  return r;
}

// Node and type are left out because the file's path carries them. A member added here must be
// added to ParseRecord too, which refuses what it does not know.
std::string EncodeRecord(const Record& record) {
  strictjson::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(record.name);
  w.Key("attrs");
  w.BeginObject();
  for (const auto& [attr, values] : record.attrs) {
    w.Key(attr);
    w.BeginArray();
    for (const std::string& value : values) w.String(value);
    w.EndArray();
  }
  w.EndObject();
  if (record.type == "users") {
    w.Key("policies");
    if (record.policies) {
      writePlist(w, *record.policies);
    } else {
      w.Null();
    }
  } else {
    w.Key("members");
    w.BeginArray();
    for (const std::string& m : record.members) w.String(m);
    w.EndArray();
  }
  w.EndObject();
  return std::move(w.out());
}

bool NodeExists(std::string_view node) { return nodesOf(node).ok(); }

// The first node that has the record wins, with the local node ahead of the rest in a search. A
// bad type or unknown node is an error, but a name that could not be a file name is merely not
// found.
base::Result<std::shared_ptr<const Record>> Lookup(std::string_view node, std::string_view type,
                                                   std::string_view name) {
  if (!ValidType(type)) return base::Annotate(type, ErrDirectory);
  auto nodes = nodesOf(node);
  if (!nodes.ok()) return nodes.error();
  if (!fileName(name)) return std::shared_ptr<const Record>();
  for (const std::string& n : *nodes) {
    auto record = readRecord(n, type, name);
    // An unreadable record ends the search with its error, instead of letting a later node answer
    // in its place.
    if (!record.ok() || *record != nullptr) return record;
  }
  return std::shared_ptr<const Record>();
}

// Gives the caller a copy of its own to change, where Lookup hands out the shared, cached record.
base::Result<std::optional<Record>> Find(std::string_view node, std::string_view type, std::string_view name) {
  auto record = Lookup(node, type, name);
  if (!record.ok()) return record.error();
  if (*record == nullptr) return std::optional<Record>();
  return std::optional<Record>(**record);
}

// An empty value matches each record, even one without the attribute. One unreadable record fails
// the whole query, so a caller never mistakes a partial list for a full one.
base::Result<std::vector<Record>> Query(std::string_view node, std::string_view type, std::string_view attribute,
                                        std::string_view value, size_t maximum) {
  if (!ValidType(type) || !ValidAttribute(attribute)) return base::Annotate(attribute, ErrDirectory);
  auto nodes = nodesOf(node);
  if (!nodes.ok()) return nodes.error();
  std::vector<Record> out;
  for (const std::string& n : *nodes) {
    const std::string dir = storeDir() + n + "/" + std::string(type);
    for (const std::string& file : listDir(dir)) {
      // Tested before the next read, so a maximum of 0 returns an empty list without opening a
      // record.
      if (out.size() >= maximum) return out;
      // A bare ".json" or a file with another ending is no record. "alice.json" has 10 characters,
      // and the first 5 are the name.
      if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
      auto record = readRecord(n, type, std::string_view(file).substr(0, file.size() - 5));
      if (!record.ok()) return record.error();
      if (*record == nullptr) continue;  // removed while we listed
      const Record& r = **record;
      bool match = value.empty();
      if (!match && attribute == "name") {
        match = r.HasName(value);
      } else if (!match) {
        // Compares exactly, including case. CheckMembership therefore does not search by guid here
        // but compares the groups itself.
        auto it = r.attrs.find(std::string(attribute));
        match = it != r.attrs.end() && std::find(it->second.begin(), it->second.end(), value) != it->second.end();
      }
      if (match) out.push_back(r);
    }
  }
  return out;
}

base::Error Write(const Record& record) {
  auto lock = lockStore();
  if (!lock.ok()) return lock.error();
  return writeLocked(record);
}

// The lock is taken before the record is read, so two changes made at once cannot overwrite each
// other. It ends with writeLocked, because Write would wait for the lock already held here. Only
// records of the local node can be changed.
base::Error ChangePolicy(std::string_view user, bool add, std::string_view identifier, std::string_view content) {
  auto lock = lockStore();
  if (!lock.ok()) return lock.error();
  auto found = Find(kLocalNode, "users", user);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return base::Annotate(user, ErrNoSuchRecord);
  // This is a copy, so the edits below never touch the cached record, and a failure on the way
  // leaves the stored one unchanged.
  Record record = std::move(**found);
  if (!record.policies) record.policies = Plist::MakeDict();
  if (record.policies->kind() != Plist::Kind::kDict) return base::Annotate("policies", ErrDirectory);
  Plist* category = nullptr;
  for (auto& [k, v] : record.policies->dict()) {
    if (k.kind() == Plist::Kind::kString && k.bytes() == "authentication") category = &v;
  }
  if (category == nullptr) {
    record.policies->dict().emplace_back(Plist::String("authentication"), Plist::MakeArray());
    // Taken after the insertion, which may move the dictionary's elements and leave earlier
    // pointers dangling.
    category = &record.policies->dict().back().second;
  }
  if (category->kind() != Plist::Kind::kArray) return base::Annotate("authentication policies", ErrDirectory);
  auto& list = category->array();
  auto field = [](const Plist& entry, std::string_view key) -> const Plist* {
    return entry.kind() == Plist::Kind::kDict ? dictFind(entry, key) : nullptr;
  };
  auto is = [&](const Plist& entry, std::string_view key, std::string_view text) {
    const Plist* f = field(entry, key);
    return f != nullptr && f->kind() == Plist::Kind::kString && f->bytes() == text;
  };
  // Adding replaces the entry with the same identifier, so an identifier added twice with
  // different content leaves one entry, holding the second. Removing needs identifier and content
  // to match, and otherwise changes nothing.
  if (add) {
    Plist entry = Plist::MakeDict({{Plist::String("identifier"), Plist::String(std::string(identifier))},
                                   {Plist::String("content"), Plist::String(std::string(content))}});
    auto same = std::find_if(list.begin(), list.end(), [&](const Plist& e) { return is(e, "identifier", identifier); });
    if (same != list.end()) {
      *same = std::move(entry);
    } else {
      list.push_back(std::move(entry));
    }
  } else {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Plist& e) { return is(e, "identifier", identifier) && is(e, "content", content); });
    if (it == list.end()) return base::Annotate(identifier, ErrNoSuchPolicy);
    list.erase(it);
  }
  return writeLocked(record);
}

// No policies, or none for authentication, means allowed. Beyond that, anything that cannot be
// understood is refused, and each entry must permit the time given.
AuthAnswer AuthenticationAllowed(const Record& user, int64_t now) {
  if (!user.policies) return {true, 0};
  if (user.policies->kind() != Plist::Kind::kDict) return {false, kCodePolicyUnreadable};
  const Plist* category = dictFind(*user.policies, "authentication");
  if (category == nullptr) return {true, 0};
  if (category->kind() != Plist::Kind::kArray) return {false, kCodePolicyUnreadable};
  // A refusal does not end the loop: a later entry that cannot be read still has to turn the
  // answer into the unreadable code.
  bool allowed = true;
  for (const Plist& entry : category->array()) {
    const Plist* content = entry.kind() == Plist::Kind::kDict ? dictFind(entry, "content") : nullptr;
    if (content == nullptr || content->kind() != Plist::Kind::kString) return {false, kCodePolicyUnreadable};
    std::string_view text = content->bytes();
    if (text.substr(0, kTimePrefix.size()) != kTimePrefix) return {false, kCodePolicyUnreadable};
    text.remove_prefix(kTimePrefix.size());
    int64_t at = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), at);
    // The number must fill the rest of the text, so an empty rest, trailing characters or a value
    // beyond 64 bits make the policy unreadable.
    if (ec != std::errc() || p != text.data() + text.size()) return {false, kCodePolicyUnreadable};
    // The bound itself is allowed: with "policyAttributeCurrentTime >= 100", 99 is refused and 100
    // passes.
    if (now < at) allowed = false;
  }
  return allowed ? AuthAnswer{true, 0} : AuthAnswer{false, kCodePolicyRefused};
}

// Returns 0 or an errno value, and sets the result only when it returns 0. The first group with
// this guid decides, and only its direct members count; a group nested in it is not followed.
int CheckMembership(std::string_view member, std::string_view group, int* result) {
  if (!uuidText(member) || !uuidText(group)) return EINVAL;
  // The empty value asks for each group in each node, so that the guids can be compared without
  // regard to case.
  auto groups = Query(kSearchNode, "groups", "guid", "", SIZE_MAX);
  if (!groups.ok()) return EIO;
  for (const Record& g : *groups) {
    auto it = g.attrs.find("guid");
    if (it == g.attrs.end() ||
        std::none_of(it->second.begin(), it->second.end(), [&](const std::string& u) { return sameUUID(u, group); })) {
      continue;
    }
    *result = std::any_of(g.members.begin(), g.members.end(), [&](const std::string& m) { return sameUUID(m, member); })
                  ? 1
                  : 0;
    return 0;
  }
  return ENOENT;
}

// Matches the uid as plain decimal text, so a record holding "0501" is not found for 501. The
// first match in node order is used.
int UidToUUID(uint32_t uid, std::string* uuid) {
  auto users = Query(kSearchNode, "users", "uid", std::to_string(uid), 1);
  if (!users.ok()) return EIO;
  if (users->empty()) return ENOENT;
  auto it = users->front().attrs.find("guid");
  // A user with no guid, with several or with a malformed one gives EINVAL, and the output stays
  // untouched.
  if (it == users->front().attrs.end() || it->second.size() != 1 || !uuidText(it->second.front())) return EINVAL;
  *uuid = it->second.front();
  for (char& c : *uuid) {
    // The text has passed uuidText, so a to f are the only letters left to raise.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return 0;
}

// Reads the file at each call, so an edit takes effect with the next one. A missing or malformed
// file, or no object for this call, simply means no fault.
std::optional<Fault> FaultFor(std::string_view call) {
  auto bytes = ReadStateFile(storeDir() + "/faults.json", kFaultsLimit);
  if (!bytes.ok() || !bytes->has_value()) return std::nullopt;
  auto v = strictjson::Decode(**bytes);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const Value* entry = v->Find(call);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  Fault fault;
  auto integer = [](const Value* n, int64_t lo, int64_t hi) -> std::optional<int64_t> {
    if (n == nullptr || !n->is_number()) return std::nullopt;
    int64_t i = 0;
    const std::string& t = n->text();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
    // Text such as "5.5" stops the parse at the point and is rejected, as are values out of range.
    if (ec != std::errc() || p != t.data() + t.size() || i < lo || i > hi) return std::nullopt;
    return i;
  };
  // The two fields stand alone: an invalid one keeps its default while the other still applies.
  if (auto s = integer(entry->Find("status"), INT32_MIN, INT32_MAX)) fault.status = static_cast<int>(*s);
  if (auto h = integer(entry->Find("hang_ms"), 0, kMaxHangMs)) fault.hang_ms = *h;
  return fault;
}

// Nothing returned means that the call should go ahead as usual. Otherwise the status comes back
// after the hang, which blocks the calling thread.
std::optional<int> Inject(std::string_view call) {
  std::optional<Fault> fault = FaultFor(call);
  if (!fault) return std::nullopt;
  if (fault->hang_ms > 0) {
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns.
    timespec ts{static_cast<time_t>(fault->hang_ms / 1000), static_cast<long>(fault->hang_ms % 1000) * 1'000'000};
    // An interrupted sleep stores the time left in ts, so the retry sleeps only for the remainder.
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
  }
  return fault->status;
}

}  // namespace tavmin::sim::dirsvc
