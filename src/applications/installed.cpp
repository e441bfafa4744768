// The installed-application listing: a walk of a folder that never follows a link, never descends
// into a bundle and stops at its bounds, written as one JSON array that the caller reads back as
// it would read the platform's answer.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "applications/applications.h"
#include "base/unique_fd.h"
#include "sim/applications.h"
#include "sim/root.h"
#include "strictjson/strictjson.h"

namespace tavmin::applications {
namespace {

constexpr int64_t kMaxID = 256;
constexpr int64_t kMaxName = 128;
constexpr int64_t kMaxPath = 1024;

// State of one listing, passed by reference down the recursion so that the bounds hold for the
// whole tree and not per folder. Once stopped is set, no further name is visited at any depth, but
// what was kept is still returned.
struct Walk {
  std::map<std::string, wire::InventoryApplication> kept;  // by identifier
  size_t examined = 0;
  bool stopped = false;
};

// The names in a folder, read to the walk's remaining budget, in byte order; false when the
// folder cannot be read.
struct Entry {
  std::string name;
  unsigned char type;  // as readdir reports it; DT_UNKNOWN where the file system does not say
  friend bool operator<(const Entry& a, const Entry& b) { return a.name < b.name; }
};

bool readNames(const std::string& real, size_t budget, std::vector<Entry>& names) {
  base::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // On success the stream owns the descriptor, so the guard releases it and closedir closes it;
  // when fdopendir fails, the guard still closes it.
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return false;
  (void)fd.release();
  bool ok = true;
  for (;;) {
    // readdir answers null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Reaching the budget is not a failure. The names are sorted only afterwards, so which ones
    // make the cut follows the directory's own order.
    if (names.size() == budget) break;
    names.push_back(Entry{e->d_name, e->d_type});
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return ok;
}

void keepBundle(Walk& walk, const std::string& real, const std::string& path, const std::string& file) {
  auto info = sim::ReadBundleInfo(real);
  if (!info.ok()) return;
  // The caller passes only names ending in ".app", so dropping four characters is in range:
  // "Beta.app" gives "Beta" when the dictionary holds neither name.
  std::string name = !info->display_name.empty() ? info->display_name
                     : !info->name.empty()       ? info->name
                                                 : file.substr(0, file.size() - 4);
  const int64_t id_len = utf16Length(info->identifier);
  const int64_t name_len = utf16Length(name);
  const int64_t path_len = utf16Length(path);
  // A bundle that breaks a limit is left out without stopping the walk; invalid UTF-8 counts as -1
  // and so fails the same tests.
  if (id_len < 1 || id_len > kMaxID || name_len < 1 || name_len > kMaxName || path_len < 0 || path_len > kMaxPath) {
    return;
  }
  wire::InventoryApplication app;
  app.native_id = info->identifier;
  app.name = std::move(name);
  app.bundle_id = info->identifier;
  app.path = path;
  walk.kept.insert_or_assign(info->identifier, std::move(app));
  // A repeated identifier replaces its record and leaves the size alone, so it takes 512 distinct
  // ones to stop the walk.
  if (walk.kept.size() >= kMaxInstalled) walk.stopped = true;
}

// Depth first in byte order of names, so a later bundle with an identifier already seen is the one
// met later in this order.
void walkFolder(Walk& walk, const std::string& real, const std::string& path) {
  std::vector<Entry> names;
  // The subtraction cannot wrap, because the walk stops as soon as examined reaches the limit.
  // When a read fails partway, the names it did get are still visited below before the walk is
  // stopped.
  const bool read = readNames(real, kMaxWalkEntries - walk.examined, names);
  for (const auto& [file, type] : names) {
    if (walk.stopped) return;
    if (++walk.examined >= kMaxWalkEntries) walk.stopped = true;
    if (file.front() == '.') continue;
    const std::string child_real = real + "/" + file;
    const std::string child_path = path == "/" ? "/" + file : path + "/" + file;
    bool directory = type == DT_DIR;
    // Without a type from readdir, lstat looks at the entry itself, so a link is still recognised
    // and skipped rather than followed.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(child_real.c_str(), &st) < 0) {
        walk.stopped = true;
        return;
      }
      if (S_ISLNK(st.st_mode)) continue;
      directory = S_ISDIR(st.st_mode);
    } else if (type == DT_LNK) {
      continue;
    }
    const size_t dot = file.rfind('.');
    // Only the last extension counts, in exact case: "Foo.app.old" is walked like any other folder
    // if it is one.
    if (dot != std::string::npos && dot > 0 && file.compare(dot, std::string::npos, ".app") == 0) {
      keepBundle(walk, child_real, child_path, file);
      continue;
    }
    if (directory) walkFolder(walk, child_real, child_path);
  }
  if (!read) walk.stopped = true;
}

}  // namespace

int64_t utf16Length(std::string_view text) {
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return -1;
    }
    if (i + n > text.size()) return -1;
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point allowed for each sequence length, indexed by n. C0 AF decodes to 0x2F,
    // below 0x80, and is refused as overlong; C3 A9 gives 3 << 6 | 0x29 = 0xE9 and counts as one
    // unit.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

char* tavmin_installed_apps_in(const char* directory) {
  if (directory == nullptr || directory[0] != '/') return nullptr;
  std::string path(directory);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Walk walk;
  // The real path serves the system calls and the platform path goes into the records, so the two
  // are carried side by side through the walk.
  walkFolder(walk, sim::Path(path), path);
  std::vector<wire::InventoryApplication> list;
  list.reserve(walk.kept.size());
  for (auto& [id, app] : walk.kept) list.push_back(std::move(app));
  const std::string json = strictjson::Marshal(list);
  if (json.size() > kMaxInstalledJSON) return nullptr;
  char* out = static_cast<char*>(std::malloc(json.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, json.c_str(), json.size() + 1);
  return out;
}

base::Result<std::vector<wire::InventoryApplication>> decodeInstalled(std::string_view json) {
  if (json.size() > kMaxInstalledJSON) return ErrUnavailable.error();
  std::vector<wire::InventoryApplication> list;
  if (auto v = strictjson::Unmarshal(json, list); !v.ok()) return ErrUnavailable.error();
  if (list.size() > kMaxInstalled) return ErrUnavailable.error();
  return list;
}

base::Result<std::vector<wire::InventoryApplication>> installedIn(std::string_view directory) {
  const std::string dir(directory);
  char* text = tavmin_installed_apps_in(dir.c_str());
  if (text == nullptr) return ErrUnavailable.error();
  // The view points into the allocated text, so decoding has to finish before the free.
  auto list = decodeInstalled(text);
  std::free(text);
  return list;
}

base::Result<std::vector<wire::InventoryApplication>> Installed(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  return installedIn("/Applications");
}

}  // namespace tavmin::applications
