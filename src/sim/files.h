#pragma once
// Bounded reads of the files that stand for platform state. A file that tests write is still read
// with a bound: a size is never taken from the file itself.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "filesecurity/filesecurity.h"

namespace tavmin::sim {

// The file's bytes, nullopt when it does not exist; an error when it cannot be read, is not a
// regular file (links are not followed) or holds more than limit bytes.
base::Result<std::optional<std::string>> ReadStateFile(const std::string& path, size_t limit);

// What was read last from files or folders, by path, each with the version of the file it was read
// from (filesecurity::SameVersion). An entry is kept only when that version had settled when it was
// read (filesecurity::Settled, read_at taken before the status call), so an equal version later
// means the same content and nothing needs reading again. At most kEntries paths: a full table
// starts again empty.
template <class T>
class VersionCache {
 public:
  static constexpr size_t kEntries = 64;

  std::optional<T> find(const std::string& path, const struct ::stat& now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !filesecurity::SameVersion(it->second.version, now)) return std::nullopt;
    return it->second.value;
  }
  void keep(const std::string& path, const struct ::stat& version, int64_t read_at, T value) {
    std::lock_guard lock(mu_);
    if (!filesecurity::Settled(version, read_at)) {
      entries_.erase(path);
      return;
    }
    if (entries_.size() >= kEntries) entries_.clear();
    entries_.insert_or_assign(path, Entry{version, std::move(value)});
  }

 private:
  struct Entry {
    struct ::stat version;
    T value;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// ReadStateFile of a file asked for often: while the file keeps the version it had when last read
// (and had settled by then), the answer is that read's, for one status call and no open.
base::Result<std::optional<std::string>> ReadStateFileVersioned(const std::string& path, size_t limit);

}  // namespace tavmin::sim
