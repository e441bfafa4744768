#pragma once
// The start-over commit: the staged replacement takes the installed state directory's place in
// one journalled swap. A crash at any moment leaves the old or the new setup in place, never
// neither; the moved-aside old directory is erased afterwards. The journal ("commit.json") and the
// commit lock ("commit.lock") live in the recovery directory; commit, resume and finish run in
// different processes and exclude each other through that lock only.
//
// Lock order: the commit lock, then the staged directory's lock, then the installed one's.

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tavmin::agent {

inline const base::Error ErrReplacementPending = base::New("replacement commit pending");
inline const base::Error ErrReplacementNotStaged = base::New("replacement pairing not staged");
inline const base::Error ErrReplacementRearm = base::New("replacement re-arm failed");
inline const base::Error ErrReplacementRelease = base::New("replacement release unverified");
inline const base::Error errReplacementUnresolved = base::New("replacement left for startup");
// A journal whose phase or aside is not one a commit writes; reading it gives the sentinel with
// the journal's path noted beside it (base::PathNote), so the text stays exactly this.
inline const base::Error ErrUnknownCommitPhase = base::New("unknown commit phase");
inline const base::Error ErrInvalidCommitAside = base::New("invalid commit aside");

inline constexpr std::string_view kCommitLockFile = "commit.lock";
inline constexpr std::string_view kCommitJournalFile = "commit.json";

// What the daemon host does around the swap. Release must be given; Rearm and Restore may be
// left empty.
struct CommitSteps {
  std::function<base::Error(const base::Context&)> Rearm;
  std::function<base::Error(const base::Context&)> Release;
  std::function<base::Error(const base::Context&)> Restore;
};

enum class CommitState : uint8_t {
  kNone = 0,        // no journal
  kInProgress = 1,  // a commit is running in another process
  kResumable = 2,   // a journal that can be resumed
};

// Replaces installed by its staged replacement; success means the replacement is installed.
base::Error CommitReplacement(const base::Context& ctx, const std::string& installed, const CommitSteps& steps,
                              base::Clock& clock = base::SystemClock());
// Finishes or rolls back whatever an interrupted commit left; run before the state is opened.
base::Error ResumeReplacement(const std::string& installed);
// Finishes, forward only, a commit whose swap is done; run by a daemon that holds the new state.
base::Error FinishReplacement(const std::string& installed);
// Resumes, then removes every staged replacement and recovery directory.
base::Error DiscardReplacement(const std::string& installed);

CommitState ReplacementCommit(const std::string& installed);
// A commit was interrupted.
bool ReplacementInterrupted(const std::string& installed);
// An interrupted commit has swapped already and only its erase is left.
bool ReplacementSwapped(const std::string& installed);

namespace startover {
// The journal record, and its reading from the bytes of "commit.json" for the state directory
// named base: "unknown commit phase", "invalid commit aside", or a strict-reading failure.
struct CommitJournal {
  std::string id;
  std::string phase;
  std::string aside;
};
base::Result<CommitJournal> DecodeCommitJournal(std::string_view bytes, std::string_view base);

// Renames one entry of the parent to another name there, never replacing an existing entry.
extern std::function<base::Error(const std::string& from, const std::string& to)> renameEntry;
// Tests stop a commit after a numbered step, as a crash would, by returning true here.
extern std::function<bool(int step)> commitInterruptAfter;
}  // namespace startover

}  // namespace tavmin::agent
