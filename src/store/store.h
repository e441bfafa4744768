#pragma once
// Private state files: the exclusive lock file that keeps a second process out of a state
// directory, strict reading of stored JSON, a bounded read, and the atomic write (a private
// temporary file beside the target, flushed, renamed over it, the directory flushed), so that a
// reader sees the old file or the complete new one and a crash leaves at most a stray ".tavmin-*"
// file behind.
//
// Nothing here holds a lock of its own: the repository serialises its writes, and two writers of
// one target never share a temporary file because each creates its own exclusively.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "strictjson/record.h"
#include "strictjson/strictjson.h"
#include "strictjson/writer.h"

namespace tavmin::store {

inline const base::Error ErrLocked = base::New("state directory is locked by another process");
inline const base::Error ErrTooLarge = base::New("file exceeds size limit");

// Unlocks and closes a lock file. Copies share the one lock: the first call ends it and every
// later call, from any copy or thread, does nothing. The lock also ends when the last copy is
// destroyed, so a lock nobody can release any more is never left behind.
class Release {
 public:
  Release() = default;
  void operator()() const;
  // Whether this still holds a lock.
  bool held() const;

 private:
  friend base::Result<Release> Lock(const std::string& path);
  struct File;
  explicit Release(std::shared_ptr<File> file) : file_(std::move(file)) {}
  std::shared_ptr<File> file_;
};

// Opens path for reading and writing (created with mode 0600 when missing, never through a final
// symbolic link) and takes an exclusive advisory lock on it without waiting. The opened file must
// be a private regular file of the effective user that the path still names once locked, else
// filesecurity::ErrNotPrivate. A lock held by another open file description fails at once with an
// error matching ErrLocked and the system's would-block error; any other lock failure is "cannot
// lock state directory: " and the cause.
base::Result<Release> Lock(const std::string& path);

// The whole file, read-only, reading at most limit + 1 bytes: more than limit bytes is
// ErrTooLarge. Open and read errors are returned as they are (ENOENT for a missing file).
base::Result<std::string> ReadFile(const std::string& path, size_t limit);

// The atomic write: a new ".tavmin-*" file in the directory of path, created exclusively with mode
// 0600, given mode, written, flushed and closed, renamed over path, then the directory flushed. On
// a failure before the rename the temporary file is removed and path is left as it was.
base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Takes the next bytes of a streamed write; an error it returns ends the write.
using Sink = std::function<base::Error(std::string_view bytes)>;
// Hands a file's contents to the sink, in order, and returns the sink's error or its own.
using Producer = std::function<base::Error(const Sink& sink)>;

// WriteFile of the bytes produce hands to its sink, so that a large file is never made whole in
// memory first. The steps, their order and what a failure leaves are WriteFile's; a failure of
// produce is a failed write.
base::Error WriteFileFrom(const std::string& path, const Producer& produce, mode_t mode);

// Whether name has the form of WriteFile's temporary files (".tavmin-" and a suffix): a crash or
// a killed writer leaves one behind, which the owner of the directory removes under its lock.
bool IsTempName(std::string_view name);

// Flushes a directory's entries to disk; the flush error wins over the close error.
base::Error SyncDir(const std::string& path);

// Whether a write failed because the volume or the user's quota has no room left (ENOSPC, EDQUOT).
bool OutOfSpace(const base::Error& err);
// Whether a write failed for a reason of the storage itself, which may pass without anyone acting
// on this process: no room left, or an I/O error (EIO).
bool StorageFault(const base::Error& err);

// Makes path a private file (mode 0600, never through a final symbolic link) with at least size
// bytes allocated on the volume, so that deleting it gives that room back at once. A file that
// already holds the room is left alone; one the room cannot be given to is removed again.
base::Error Preallocate(const std::string& path, int64_t size);

// The first JSON value of bytes bound into target; an object key that names no member of the
// record is refused, and anything but white space after the value is "trailing JSON data". The
// reader bounds nesting, so a damaged file is a decode error, never a crash. target is changed
// only on success.
template <class T>
base::Error Decode(std::string_view bytes, T& target) {
  return strictjson::DecodeStored(bytes, target, strictjson::Mode::kStrict);
}

namespace detail {
// The whole file, however long.
base::Result<std::string> ReadAll(const std::string& path);
}  // namespace detail

// The whole file (a read error as it is) through Decode; a decode error reads "<path>: <error>"
// and still matches the decode error.
template <class T>
base::Error Read(const std::string& path, T& target) {
  base::Result<std::string> bytes = detail::ReadAll(path);
  if (!bytes.ok()) return bytes.error();
  return base::Annotate(path, Decode(*bytes, target));
}

// value as JSON indented by two spaces with one final newline, written by WriteFile with mode 0600.
template <class T>
base::Error Write(const std::string& path, const T& value) {
  base::Result<std::string> compact = strictjson::MarshalChecked(value);
  if (!compact.ok()) return compact.error();
  std::string text = strictjson::Indent(*compact);
  text.push_back('\n');
  return WriteFile(path, text, 0600);
}

// The checks of the private write: the directory of path must be private, and so must path when
// it exists (a status error other than ENOENT is returned as it is).
base::Error checkPrivateTarget(const std::string& path);
// The private write: checkPrivateTarget, then WriteFile with mode 0600.
base::Error writePrivateFile(const std::string& path, std::string_view data);
// The same checks, then WriteFileFrom with mode 0600.
base::Error writePrivateFileFrom(const std::string& path, const Producer& produce);

namespace detail {

// The steps of WriteFile, for the fault hook.
enum class WriteStep { kMode, kWrite, kSync, kClose, kRename, kSyncDir };

// Runs before each step of WriteFile with the temporary file's descriptor (-1 from the rename on);
// an error it returns becomes that step's failure and the step itself is skipped (the descriptor
// is still closed). Lets tests fail a write midway; never set outside tests.
using FaultHook = std::function<base::Error(WriteStep step, int fd)>;

// Installs hook for its lifetime; one at a time.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook);
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
  ~ScopedFaultHook();
};

}  // namespace detail

}  // namespace tavmin::store
