/*
 * Swaps a staged state directory into the installed one's place and settles a swap that stopped
 * halfway. CommitReplacement writes a "committing" journal, renames the installed directory aside
 * and the staged one into place, then rewrites the journal as "erase" and erases the aside.
 * ResumeReplacement and FinishReplacement compare that journal with the directories present to
 * choose between rolling back and erasing. Since they learn of the commit from disk, the journal
 * must be written before the first rename and removed only once the directories are settled.
 */
#include "agent/commit_journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/repository.h"
#include "agent/startover.h"
#include "core/engine/capsule.h"
#include "core/sync/newid.h"
#include "filesecurity/filesecurity.h"
#include "store/store.h"
#include "strictjson/record.h"

namespace tavmin::agent {
namespace startover {

std::function<base::Error(const std::string&, const std::string&)> renameEntry =
    [](const std::string& from, const std::string& to) -> base::Error {
  // With RENAME_NOREPLACE the call fails with EEXIST when the target is present, whereas a plain
  // rename would replace an empty directory. NextFreeName picks a name some time before it is
  // used, so this flag is what protects an entry that appeared in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Errno(errno, "rename " + from + " to", to);
  }
  return {};
};

std::function<bool(int)> commitInterruptAfter;

namespace {
struct JournalFile {
  std::string id;
  std::string phase;
  std::string aside;
  static constexpr auto JsonFields() {
    namespace sj = strictjson;
    return std::tuple{sj::Field("id", &JournalFile::id), sj::Field("phase", &JournalFile::phase),
                      sj::Field("aside", &JournalFile::aside)};
  }
};
}  // namespace

base::Result<CommitJournal> DecodeCommitJournal(std::string_view bytes, std::string_view base) {
  JournalFile j;
  if (base::Error err = store::Decode(bytes, j)) return err;
  // These literals must stay equal to kCommitting and kErasePhase below, which writeJournal puts
  // in the file.
  if (j.phase != "committing" && j.phase != "erase") return ErrUnknownCommitPhase;
  // Recovery renames or erases whatever this names, so only a bare sibling name of the old kind
  // passes. For base "B", "B.old" is accepted, while "../B.old" and "B.old/x" fail on the slash
  // and "B.old-01" fails in SiblingIndex.
  if (j.aside.empty() || j.aside.find('/') != std::string::npos || !SiblingIndex(base, kOldKind, j.aside)) {
    return ErrInvalidCommitAside;
  }
  return CommitJournal{std::move(j.id), std::move(j.phase), std::move(j.aside)};
}

}  // namespace startover

namespace {

namespace sj = strictjson;

constexpr std::string_view kCommitting = "committing";
constexpr std::string_view kErasePhase = "erase";
constexpr base::nanoseconds kLockWait = std::chrono::seconds(20);
constexpr base::nanoseconds kLockRetry = std::chrono::milliseconds(100);

const base::Error errInterrupted = base::New("commit interrupted");
// The JSON names here must match those of JournalFile: writeJournal marshals this type, and
// DecodeCommitJournal reads the same bytes back strictly through the other one.
struct Journal {
  std::string id;
  std::string phase;
  std::string aside;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("id", &Journal::id), sj::Field("phase", &Journal::phase),
                      sj::Field("aside", &Journal::aside)};
  }
};

struct Names {
  std::string installed;  // D, cleaned
  std::string base;       // B
  std::string parent;     // P
};

Names namesOf(const std::string& installed) {
  Names n;
  n.installed = startover::CleanPath(installed);
  n.base = startover::BaseName(n.installed);
  n.parent = startover::ParentDir(n.installed);
  return n;
}

// Root is handled apart so that its own slash is not doubled: parent "/" and name "B.old" give
// "/B.old", while parent "/srv" gives "/srv/B.old".
std::string inParent(const Names& n, const std::string& name) {
  return n.parent == "/" ? "/" + name : n.parent + "/" + name;
}

// lstat does not follow links, so a dangling symlink counts as present. Where absence must be told
// apart from another failure, the callers run lstat themselves and look at errno.
bool exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// With no hook set this is false and the commit runs straight through. Only CommitReplacement asks
// it, so resume and finish are not stopped by a hook.
bool interrupted(int step) { return startover::commitInterruptAfter && startover::commitInterruptAfter(step); }

std::string journalPath(const std::string& installed) {
  return startover::RecoveryDirectory(installed) + "/" + std::string(kCommitJournalFile);
}

// nullopt: there is no journal.
base::Result<std::optional<Journal>> readJournalFile(const std::string& installed) {
  const Names n = namesOf(installed);
  const std::string dir = startover::RecoveryDirectory(installed);
  const std::string path = dir + "/" + std::string(kCommitJournalFile);
  // A missing recovery directory or a missing journal is the ordinary idle case and gives nullopt.
  // Other failures of the private checks are returned as errors, so that a journal that cannot be
  // used is not mistaken for none.
  if (!exists(dir)) return std::optional<Journal>();
  if (base::Error err = filesecurity::CheckPrivate(dir, true)) return err;
  if (base::Error err = filesecurity::CheckPrivate(path, false)) {
    if (base::IsErrno(err, ENOENT)) return std::optional<Journal>();
    return err;
  }
  // The journal is three short texts; anything near this size is not one.
  base::Result<std::string> bytes = store::ReadFile(path, 1 << 16);
  if (!bytes.ok()) return bytes.error();
  base::Result<startover::CommitJournal> j = startover::DecodeCommitJournal(*bytes, n.base);
  if (!j.ok()) {
    // A damaged file reads as "<path>: <decode error>", like any strictly read file; the two
    // journal texts stay exact, with the path noted beside them.
    const base::Error& err = j.error();
    if (base::Is(err, ErrUnknownCommitPhase) || base::Is(err, ErrInvalidCommitAside)) return base::NotePath(path, err);
    return base::Annotate(path, err);
  }
  return std::optional<Journal>(Journal{j->id, j->phase, j->aside});
}

base::Error removeJournal(const std::string& installed) {
  const std::string path = journalPath(installed);
  // A journal that is already gone counts as removed, so cleanup paths can call this without
  // checking first.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errno(errno, "remove", path);
  return {};
}

base::Error writeJournal(const std::string& installed, std::string_view phase, const std::string& aside) {
  base::Result<std::string> dir = startover::EnsureRecoveryDirectory(installed);
  if (!dir.ok()) return dir.error();
  Journal j;
  j.phase = std::string(phase);
  // Only the name is stored; readers rebuild the full path with inParent, and the decoder rejects
  // anything with a slash.
  j.aside = startover::BaseName(startover::CleanPath(aside));
  // The erase entry keeps the id of the committing entry, so one commit has one id through both
  // phases. A new commit gets a new id even when it reuses the aside name "B.old", and that lets
  // FinishReplacement tell the two apart.
  if (phase == kErasePhase) {
    if (base::Result<std::optional<Journal>> current = readJournalFile(installed); current.ok() && *current) {
      j.id = (*current)->id;
    }
  }
  if (j.id.empty()) {
    base::Result<std::string> id = core::NewID();
    if (!id.ok()) return id.error();
    j.id = *id;
  }
  base::Result<std::string> compact = sj::MarshalChecked(j);
  if (!compact.ok()) return compact.error();
  return writePrivateFile(*dir + "/" + std::string(kCommitJournalFile), *compact);
}

base::Result<store::Release> lockCommit(const std::string& installed) {
  base::Result<std::string> dir = startover::EnsureRecoveryDirectory(installed);
  if (!dir.ok()) return dir.error();
  const std::string path = *dir + "/" + std::string(kCommitLockFile);
  // The lock file is created on first use and is not removed after a commit; its content carries
  // no state.
  if (!exists(path)) {
    if (base::Error err = writePrivateFile(path, "{}")) return err;
  }
  if (base::Error err = filesecurity::CheckPrivate(path, false)) return err;
  return store::Lock(path);
}

// An empty Restore counts as success and adds no error to the joined result.
base::Error restoreOn(const base::Context& ctx, const CommitSteps& steps) {
  // Restoring the old setup's enforcement must finish even when the caller gave up.
  return steps.Restore ? steps.Restore(base::WithoutCancel(ctx)) : base::Error();
}

// Erases the aside, then drops the journal, then the lock, in that order, so the next holder of
// the lock does not find a journal for work already done. The callers may call the same release
// again afterwards, as ResumeReplacement and FinishReplacement do.
base::Error finishErase(const std::string& installed, const std::string& aside, const store::Release& release) {
  base::Error erased = EraseState(aside, aside);
  if (erased) {
    // An aside that cannot be erased moves to an erase name, for instance "B.old" to "B.erase".
    // The journal can then go, because resolveStaleAsides retries erase siblings without one. If
    // the rename fails too, the journal stays as the only record of the work.
    if (base::Error moved = startover::renameEntry(aside, startover::NextFreeName(installed, kEraseKind))) {
      return base::Join({erased, moved});
    }
  }
  base::Error removed = removeJournal(installed);
  release();
  return base::Join({erased, removed});
}

// Handles leftovers that no journal explains. Erase siblings were already given up by a commit, so
// they are erased whatever else is present.
base::Error resolveStaleAsides(const std::string& installed) {
  const Names n = namesOf(installed);
  std::vector<base::Error> failures;
  for (const std::string& sibling : startover::Listing(installed, kEraseKind)) {
    failures.push_back(EraseState(sibling, sibling));
  }
  for (const std::string& sibling : startover::Listing(installed, kOldKind)) {
    // Checked anew for each sibling: with no installed directory the first old one listed is
    // renamed into place, and from then on the rest are erased. If that rename fails, the next
    // sibling is tried.
    if (!exists(n.installed)) {
      failures.push_back(startover::renameEntry(sibling, n.installed));
    } else {
      failures.push_back(EraseState(sibling, sibling));
    }
  }
  return base::Join(std::move(failures));
}

// The caller must hold the commit lock. The release is passed in only so that finishErase can drop
// it after an erase; the rollback paths leave it to the caller.
base::Error resumeLocked(const std::string& installed, const store::Release& release) {
  const Names n = namesOf(installed);
  base::Result<std::optional<Journal>> read = readJournalFile(installed);
  if (!read.ok()) return read.error();
  if (!*read) return resolveStaleAsides(installed);
  const Journal& j = **read;
  const std::string aside = inParent(n, j.aside);
  if (j.phase == kErasePhase) return finishErase(installed, aside, release);

  // "committing"
  if (!exists(aside)) return removeJournal(installed);  // the renames never began
  const std::string staged = ReplacementDirectory(installed);
  struct ::stat st {};
  // Only ENOENT proves that the staged directory was moved. Any other lstat failure counts as
  // still staged, which keeps the old setup from being erased on a guess.
  const bool staged_gone = ::lstat(staged.c_str(), &st) != 0 && errno == ENOENT;
  if (staged_gone && exists(n.installed)) return finishErase(installed, aside, release);  // roll forward
  if (!staged_gone && exists(n.installed)) {
    // No crash of the commit leaves all three behind; the present installed directory may hold
    // state nobody else has, so it is kept as a fresh staged replacement instead of erased.
    if (base::Error err = startover::renameEntry(n.installed, startover::NextFreeName(installed, kReplacementKind))) {
      return err;
    }
  }
  // Here the installed name is free: either the crash fell between the two renames, or the
  // directory found there has just been moved to a replacement name.
  if (base::Error err = startover::renameEntry(aside, n.installed)) return err;  // roll back
  return removeJournal(installed);
}

// Lets ResumeReplacement return early when there is nothing to settle, before lockCommit would
// create a recovery directory. Staged replacements are left out because they alone do not mean a
// commit began.
bool anySibling(const std::string& installed) {
  for (std::string_view kind : {kRecoveryKind, kOldKind, kEraseKind}) {
    if (!startover::Listing(installed, kind).empty()) return true;
  }
  return false;
}

// Waits up to kLockWait for the installed directory's lock, which its open repository holds.
base::Result<store::Release> waitLockState(const base::Context& ctx, const std::string& dir, base::Clock& clock) {
  const base::nanoseconds start = clock.Monotonic();
  for (;;) {
    base::Result<store::Release> lock = LockState(dir);
    // The lock is tried before the time is checked, so a free lock is taken even when the context
    // is cancelled. The limit is strict: if tries cost no time, the one at 20.0 s still sleeps
    // again, and the one at 20.1 s returns ErrLocked.
    if (lock.ok() || !base::Is(lock.error(), store::ErrLocked) || clock.Monotonic() - start > kLockWait) {
      return lock;
    }
    if (base::Error err = clock.Sleep(ctx, kLockRetry)) return err;
  }
}

}  // namespace

base::Error CommitReplacement(const base::Context& ctx, const std::string& installed, const CommitSteps& steps,
                              base::Clock& clock) {
  if (!steps.Release) return base::Wrap(ErrReplacementRelease, base::New("no release step"));
  const Names n = namesOf(installed);
  (void)ClearForeignReplacement(installed);
  base::Result<store::Release> commit_lock = lockCommit(installed);
  if (!commit_lock.ok()) return commit_lock.error();
  if (interrupted(2)) return errInterrupted;

  if (base::Result<std::optional<Journal>> journal = readJournalFile(installed); !journal.ok() || *journal) {
    // An empty Release is passed so that finishErase does not drop the commit lock, which the rest
    // of this function still needs. An unreadable journal also comes here; resumeLocked reads it
    // again and returns its error.
    if (base::Error err = resumeLocked(installed, store::Release())) return base::Join({ErrReplacementPending, err});
    // If the resume left a usable installed directory, this commit stops rather than swap over
    // what was just settled. It goes on only when that directory is missing or unavailable.
    if (exists(n.installed) && !StateUnavailable(n.installed)) return ErrReplacementPending;
  }
  if (interrupted(3)) return errInterrupted;

  const std::string staged = ReplacementDirectory(installed);
  base::Result<store::Release> staged_lock = LockState(staged);
  if (!staged_lock.ok()) return staged_lock.error();
  if (interrupted(4)) return errInterrupted;
  base::Result<core::Capsule> record = readCoreCapsule(staged);
  if (!record.ok()) return base::Join({ErrReplacementNotStaged, record.error()});
  // A record that still allows pairing was never paired, and must not replace a working setup.
  if (record->PairingAllowed()) return ErrReplacementNotStaged;
  if (interrupted(5)) return errInterrupted;

  const std::string aside = startover::NextFreeName(installed, kOldKind);
  if (interrupted(6)) return errInterrupted;
  struct ::stat st {};
  bool had_installed = false;
  if (::lstat(n.installed.c_str(), &st) == 0) {
    had_installed = true;
    // These checks come before Rearm and the journal, so an old directory that could not be erased
    // later is refused while nothing has changed.
    if (base::Error err = startover::CheckErasable(n.installed)) return err;
    if (base::Error err = filesecurity::CheckPrivate(n.installed, true)) return err;
    const std::string lock_file = n.installed + "/" + std::string(kLockFile);
    if (!exists(lock_file)) {
      if (base::Error err = writePrivateFile(lock_file, "{}")) return err;
    }
  } else if (errno != ENOENT) {
    return base::Errno(errno, "lstat", n.installed);
  }
  if (interrupted(7)) return errInterrupted;

  if (steps.Rearm) {
    // Nothing is journalled or released yet, so a failure here has nothing to undo and Restore is
    // not called.
    if (base::Error err = steps.Rearm(ctx)) return base::Wrap(ErrReplacementRearm, err);
  }
  if (interrupted(8)) return errInterrupted;

  // The aside name must be on disk before the first rename; otherwise a crash between the renames
  // would leave no record of where the old setup went.
  if (base::Error err = writeJournal(installed, kCommitting, aside)) return err;
  if (interrupted(9)) return errInterrupted;

  store::Release installed_lock;
  if (had_installed) {
    base::Result<store::Release> lock = waitLockState(ctx, n.installed, clock);
    // Release has not run yet, so only the journal is taken back and Restore is skipped.
    if (!lock.ok()) return base::Join({lock.error(), removeJournal(installed)});
    installed_lock = *lock;
  }
  if (interrupted(10)) return errInterrupted;

  if (base::Error err = steps.Release(ctx)) {
    return base::Join({base::Wrap(ErrReplacementRelease, err), restoreOn(ctx, steps), removeJournal(installed)});
  }
  if (interrupted(11)) return errInterrupted;

  // Both directory locks are dropped before the renames; from here the commit lock alone guards
  // the swap. With nothing installed the first release is a default one.
  installed_lock();
  (*staged_lock)();
  if (interrupted(12)) return errInterrupted;

  if (had_installed) {
    if (base::Error err = startover::renameEntry(n.installed, aside)) {
      return base::Join({err, restoreOn(ctx, steps), removeJournal(installed)});
    }
  }
  if (interrupted(13)) return errInterrupted;

  // Between the two renames nothing has the installed name. If this one fails, the old directory
  // is renamed back before Restore runs.
  if (base::Error err = startover::renameEntry(staged, n.installed)) {
    if (had_installed) {
      if (base::Error undo = startover::renameEntry(aside, n.installed)) {
        // Neither setup is in place: the journal stays for the next resume.
        return base::Join({err, undo, restoreOn(ctx, steps)});
      }
    }
    return base::Join({err, restoreOn(ctx, steps), removeJournal(installed)});
  }
  if (interrupted(14)) return errInterrupted;

  bool journal_erase = false;
  // The old setup may be erased only once the renames are synced to disk, since a power loss could
  // otherwise undo them after the erase. If the sync or the journal write fails, the entry stays
  // "committing" and the commit still succeeds.
  if (!store::SyncDir(n.parent)) journal_erase = !writeJournal(installed, kErasePhase, aside);
  if (interrupted(15)) return errInterrupted;
  // The swap is done; an unfinished erase is completed by a later finish or resume.
  if (journal_erase) (void)finishErase(installed, aside, *commit_lock);
  if (interrupted(16)) return errInterrupted;
  return {};
}

base::Error ResumeReplacement(const std::string& installed) {
  if (installed.empty()) return {};
  base::Error cleared = ClearForeignReplacement(installed);
  if (!anySibling(installed)) return cleared;
  base::Result<store::Release> lock = lockCommit(installed);
  if (!lock.ok()) return lock.error();
  base::Error result = resumeLocked(installed, *lock);
  (*lock)();
  return result;
}

base::Error FinishReplacement(const std::string& installed) {
  const Names n = namesOf(installed);
  base::Result<std::optional<Journal>> first = readJournalFile(installed);
  if (!first.ok()) return first.error();
  if (!*first) return {};
  // Without a usable installed directory the swap is not complete, and choosing a direction is
  // left to ResumeReplacement.
  if (!exists(n.installed) || StateUnavailable(n.installed)) return {};
  const Journal j1 = **first;
  // While a replacement is still staged, a "committing" journal does not prove that the second
  // rename happened, so the aside must not be erased here.
  if (j1.phase != kErasePhase && !startover::Listing(installed, kReplacementKind).empty()) {
    return errReplacementUnresolved;
  }
  base::Result<store::Release> lock = lockCommit(installed);
  if (!lock.ok()) return lock.error();
  base::Result<std::optional<Journal>> second = readJournalFile(installed);
  if (!second.ok()) return second.error();
  if (!*second) return {};
  const Journal& j2 = **second;
  // The first read was made without the lock, so another process may have finished that commit and
  // begun a new one before lockCommit returned. Only an unchanged entry is acted on.
  if (j2.id != j1.id || j2.phase != j1.phase || j2.aside != j1.aside) return {};  // another process moved on
  base::Error result = finishErase(installed, inParent(n, j1.aside), *lock);
  (*lock)();
  return result;
}

base::Error DiscardReplacement(const std::string& installed) {
  // Any interrupted commit is settled first, because its aside may be the only copy of the old
  // setup and the journal naming it is removed below.
  if (base::Error err = ResumeReplacement(installed)) return err;
  for (const std::string& sibling : startover::Listing(installed, kReplacementKind)) {
    base::Result<store::Release> lock = LockState(sibling);
    // The lock only tests whether the staged directory is in use. A held one stops the discard;
    // other lock failures do not, so a damaged directory can still be erased.
    if (!lock.ok() && base::Is(lock.error(), store::ErrLocked)) return lock.error();
    if (lock.ok()) (*lock)();
    if (base::Error err = EraseState(sibling, sibling)) return err;
  }
  for (const std::string& sibling : startover::Listing(installed, kRecoveryKind)) {
    if (base::Error err = startover::RemoveForeign(sibling)) return err;
  }
  return {};
}

CommitState ReplacementCommit(const std::string& installed) {
  const std::string dir = startover::RecoveryDirectory(installed);
  // The journal is checked but not decoded, so a damaged one still reads as resumable. A commit
  // that holds the lock but has not yet written its journal reads as kNone.
  if (filesecurity::CheckPrivate(dir, true) ||
      filesecurity::CheckPrivate(dir + "/" + std::string(kCommitJournalFile), false)) {
    return CommitState::kNone;
  }
  const std::string lock_path = dir + "/" + std::string(kCommitLockFile);
  if (filesecurity::CheckPrivate(lock_path, false)) return CommitState::kResumable;
  base::Result<store::Release> lock = store::Lock(lock_path);
  if (!lock.ok()) return base::Is(lock.error(), store::ErrLocked) ? CommitState::kInProgress : CommitState::kResumable;
  (*lock)();
  return CommitState::kResumable;
}

bool ReplacementInterrupted(const std::string& installed) {
  // A journal that cannot be read does not count. The second test covers a lost journal: an old
  // directory is there while the installed one is missing.
  if (base::Result<std::optional<Journal>> j = readJournalFile(installed); j.ok() && *j) return true;
  return !startover::Listing(installed, kOldKind).empty() && !exists(namesOf(installed).installed);
}

bool ReplacementSwapped(const std::string& installed) {
  const Names n = namesOf(installed);
  base::Result<std::optional<Journal>> j = readJournalFile(installed);
  if (!j.ok() || !*j) return false;
  // Before the first rename there is no aside, and between the renames there is no installed
  // directory, so finding both means the swap went through, whichever phase the journal names.
  return filesecurity::CheckPrivate(inParent(n, (*j)->aside), true).ok() && exists(n.installed) &&
         !StateUnavailable(n.installed);
}

}  // namespace tavmin::agent
