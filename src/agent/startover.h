#pragma once
// Start-over siblings: the directories that live beside the installed state directory D (same
// parent P, names built from D's last element B) while a fresh setup is staged to replace it.
// A sibling of kind K is named B.K (index 0) or B.K-n (index n, a canonical positive decimal).
// Only private siblings are ever used; entries that merely carry a sibling name but belong to
// someone else keep their name reserved (never reused) and are removed only by the clearing
// operations.
//
// Every removal here goes through directory handles and never follows a symbolic link, so a tree
// that someone changes underneath cannot redirect the erasure outside itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/engine/capsule.h"
#include "store/store.h"

namespace tavmin::agent {

inline const base::Error ErrEraseRefused = base::New("state erase refused");

// Sibling kinds, as they appear in names.
inline constexpr std::string_view kReplacementKind = "replacement";
inline constexpr std::string_view kRecoveryKind = "recovery";
inline constexpr std::string_view kOldKind = "old";
inline constexpr std::string_view kEraseKind = "erase";

namespace startover {

// The lexically cleaned path: repeated and trailing separators, "." and resolvable ".." removed.
std::string CleanPath(std::string_view path);
// The last element and the parent of a cleaned path.
std::string BaseName(std::string_view clean);
std::string ParentDir(std::string_view clean);

// The index of name as a sibling of kind for base; nullopt when it is none.
std::optional<uint64_t> SiblingIndex(std::string_view base, std::string_view kind, std::string_view name);
// The sibling name of that index.
std::string SiblingName(std::string_view base, std::string_view kind, uint64_t index);

// The entry names of dir (without "." and ".."), sorted.
base::Result<std::vector<std::string>> Entries(const std::string& dir);

// The private siblings of kind, as paths, in ascending index order; empty when P cannot be read.
std::vector<std::string> Listing(const std::string& installed, std::string_view kind);
// The path with the lowest index that no entry of P of that kind uses, private or not.
std::string NextFreeName(const std::string& installed, std::string_view kind);

// The first listed recovery sibling or the next free recovery name.
std::string RecoveryDirectory(const std::string& installed);
// Creates the recovery directory when missing and requires it private; its path.
base::Result<std::string> EnsureRecoveryDirectory(const std::string& installed);

// A real directory whose whole tree holds only directories and regular files, checked through a
// confined handle; ErrEraseRefused otherwise. Removes nothing.
base::Error CheckErasable(const std::string& path);

// Removes target, which need not be private: a non-directory entry itself (a link is removed, not
// followed), a directory with its whole subtree through a confined handle.
base::Error RemoveForeign(const std::string& target);

// The name of the recovery target file.
inline constexpr std::string_view kRecoveryTargetFile = "target.json";

// The recovery target from the bytes of "target.json", strictly read: the partial record (empty
// without login or identity) and the website filter flag; nullopt when the bytes are refused.
std::optional<std::pair<core::Capsule, bool>> DecodeRecoveryTarget(std::string_view bytes);

// The removal the clearing operations use; tests replace it to observe or fail removals.
extern std::function<base::Error(const std::string&)> removeForeignEntry;

}  // namespace startover

// Creates dir with mode 0700 (an existing entry is accepted), requires it to be private and
// flushes its parent directory, so that the directory and what is flushed into it survive a
// power cut.
base::Error PrivateDirectory(const std::string& dir);

// Equal after lexical cleaning; no file system access.
bool SamePath(std::string_view a, std::string_view b);

// The directory exists but its state record cannot be used: it needs recovery or lacks a file.
bool StateUnavailable(const std::string& dir);

// The exclusive lock on dir's "agent.lock", taken without waiting; dir must be private and the
// lock file a private regular file. A lock held elsewhere matches store::ErrLocked.
base::Result<store::Release> LockState(const std::string& dir);

// The staged replacement of installed, or the name it will get.
std::string ReplacementDirectory(const std::string& installed);

// Clears every earlier staged replacement (refusing, with store::ErrLocked, one that another
// process still holds) and creates a fresh one holding initial.
base::Error PrepareReplacement(const std::string& installed, const core::Capsule& initial);

// Whether the staged replacement holds a completed pairing for login.
bool ReplacementStaged(const std::string& installed, std::string_view login);

// The recovery target: whom the old setup limited, kept as "target.json" in the recovery
// directory so that recovery mode still knows it when the state record can no longer be read.
base::Error SaveRecoveryTarget(const std::string& installed, const core::Capsule& target, bool website_filter);
// A record holding only store_incarnation, selected_login, selected_identity and the enrollment
// id of the saved target; the empty record when none can be read or it names no login and identity.
core::Capsule RecoveryTarget(const std::string& installed);
// The saved target's website filter flag; false when none can be read.
bool RecoveryWebsiteFilter(const std::string& installed);
// Removes "target.json" and flushes its directory; a missing one is success.
base::Error ClearRecoveryTarget(const std::string& installed);

// Erases the private state tree at target, which must be the path fixed by the caller. A missing
// target is success; a tree that is not private or holds links or special files is refused as a
// whole with ErrEraseRefused and left untouched.
base::Error EraseState(const std::string& target, const std::string& fixed);

// Removes the non-private entries beside installed that carry a start-over sibling name;
// removal failures are ignored. When the directories above installed cannot be trusted nothing
// is removed and that failure is returned.
base::Error ClearForeignReplacement(const std::string& installed);

// Removes every non-private entry beside installed named exactly B or B followed by "."; every
// entry is tried and the failures are joined. When the directories above installed cannot be
// trusted nothing is removed and that failure is returned.
base::Error ClearForeignEntries(const std::string& installed);

}  // namespace tavmin::agent
