/*
 * Keeps up to three small JSON records in a private directory and decides from them whether an
 * earlier call can still be changing something. Begin clears what the last call left and writes a
 * new pending record, the helper child adds a started and a proof record, and resolvedPending
 * compares nonce and digest across them. Quiescent answers the same question for a caller and
 * remembers a quiet answer with the status of the record files, which Unchanged later compares
 * without reading any content. Begin, Abort and Quiescent drop that remembered answer before
 * anything else.
 */
#include "macos/fence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/bytes.h"
#include "base/pass.h"
#include "clock/clock.h"
#include "macos/access.h"
#include "macos/helper/fence.h"
#include "store/store.h"
#include "strictjson/strictjson.h"

namespace tavmin::macos {

namespace {

constexpr std::string_view kPending = "pending.json";
constexpr std::string_view kStarted = "started.json";
constexpr std::string_view kProof = "proof.json";

// The operations a pending record may name: every mutating one.
constexpr std::array<std::string_view, 11> kFencedOperations = {
    "hold",        "release",     "install",        "renew",          "remove",          "ssh_deny",
    "ssh_allow",   "end_session", "network_off",    "network_enable", "network_disable"};

// Length and alphabet are both fixed, so a value has one spelling and plain string comparison is
// enough to match records.
bool lowerHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ErrFenceInvalid is returned without this wrapping, so a caller can tell a record it must not
// believe from a file system that failed.
base::Error unavailable(base::Error cause) { return failure::Wrap(ErrUnavailable, std::move(cause)); }

// Widened before the multiplication: 3 s and 5 ns give 3000000005, more than a signed 32-bit
// integer holds.
int64_t nanos(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// The identity of path; an examination error other than absence is passed on as it is.
base::Result<fileIdentity> identityOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence is a value here, so a record file that appears or vanishes makes two identities
    // differ.
    if (errno == ENOENT) return fileIdentity{};
    return base::Errno(errno, "lstat", path);
  }
  fileIdentity id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mode = st.st_mode;
  id.mtime = nanos(st.st_mtim);
  // The change time also moves when the mode is altered or the modification time is set back, so
  // such edits show even where size and mtime agree.
  id.ctime = nanos(st.st_ctim);
  id.uid = st.st_uid;
  id.nlink = st.st_nlink;
  return id;
}

// A private record file: regular, exactly 0600, one link, the effective user's, not too large.
bool privateRecord(const struct stat& st) {
  // The mask 07777 takes in the set-id and sticky bits, so mode 04600 is refused like 0644. The
  // sign of the size is tested before the cast, which would turn a negative size into a huge one.
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 && st.st_nlink == 1 && st.st_uid == base::EffectiveUid() &&
         st.st_size >= 0 && static_cast<uint64_t>(st.st_size) <= kMaxFenceRecord;
}

// The content of a private record file, or nothing when it is absent.
base::Result<std::optional<std::string>> readRecordFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return unavailable(base::Errno(errno, "lstat", path));
  }
  if (!privateRecord(st)) return ErrFenceInvalid;
  // Opened without following a link and without waiting on a FIFO swapped in since; the open
  // file must still be the file examined.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW a symbolic link at the end of the path gives ELOOP: a broken record, not a
    // system failure.
    if (errno == ELOOP) return ErrFenceInvalid;
    return unavailable(base::Errno(errno, "open", path));
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      !privateRecord(opened)) {
    ::close(fd);
    return ErrFenceInvalid;
  }
  // One byte more than the bound tells a file that grew since from one that fits.
  std::string content(kMaxFenceRecord + 1, '\0');
  size_t got = 0;
  // A read may give fewer bytes than asked, so the loop runs to the end of the file or a full
  // buffer. A file of 4096 bytes passes; a 4097th byte fills the buffer and is refused below.
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int read_errno = errno;
      ::close(fd);
      return unavailable(base::Errno(read_errno, "read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMaxFenceRecord) return ErrFenceInvalid;
  content.resize(got);
  return std::optional<std::string>(std::move(content));
}

// Joins the file checks, the strict parse and the record's field rules. The caller's record is
// assigned only after all three pass, so it is untouched when the answer is false or an error.
template <class T, class Valid>
base::Result<bool> readRecord(const std::string& dir, std::string_view name, T& out, Valid valid) {
  base::Result<std::optional<std::string>> content = readRecordFile(dir + "/" + std::string(name));
  if (!content.ok()) return content.error();
  if (!content->has_value()) return false;
  T record;
  if (!strictjson::Unmarshal(**content, record).ok() || !valid(record)) return ErrFenceInvalid;
  out = std::move(record);
  return true;
}

base::Error removeRecord(const std::string& path) {
  // A record that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unavailable(base::Errno(errno, "unlink", path));
  return {};
}

}  // namespace

bool validCallID(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Begin applies these rules before writing and readPrivate applies them after reading, so a change
// here also decides whether records already on disk can still be read.
bool validPending(const pendingRecord& r) {
  return r.fence_version == kFenceVersion && validCallID(r.call_id) && lowerHex(r.call_nonce, 32) &&
         lowerHex(r.request_digest, 64) &&
         std::find(kFencedOperations.begin(), kFencedOperations.end(), r.operation) != kFencedOperations.end() &&
         !r.boot_session.empty() && r.boot_session.size() <= 64;
}

bool validStarted(const startedRecord& r) {
  return r.fence_version == kFenceVersion && lowerHex(r.call_nonce, 32) && lowerHex(r.request_digest, 64);
}

// Either outcome ends the call: resolvedPending does not ask which one was recorded.
bool validProof(const proofRecord& r) {
  return r.fence_version == kFenceVersion && lowerHex(r.call_nonce, 32) && lowerHex(r.request_digest, 64) &&
         (r.outcome == "completed" || r.outcome == "no_mutation");
}

// The type of out selects the field rules, not the name, so the two must belong together.
base::Result<bool> readPrivate(const std::string& dir, std::string_view name, pendingRecord& out) {
  return readRecord(dir, name, out, validPending);
}
base::Result<bool> readPrivate(const std::string& dir, std::string_view name, startedRecord& out) {
  return readRecord(dir, name, out, validStarted);
}
base::Result<bool> readPrivate(const std::string& dir, std::string_view name, proofRecord& out) {
  return readRecord(dir, name, out, validProof);
}

// The new bytes get the target's name only after the writes, the flush and the close have
// succeeded. Until then an earlier record of that name stays as it was.
base::Error writeDurable(const std::string& dir, std::string_view name, std::string_view body) {
  const std::string target = dir + "/" + std::string(name);
  const std::string tmp = target + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on a file made here: anything that turns up at the temporary name after the
  // unlink makes the open fail instead of being written to. Mode 0600 is what privateRecord
  // demands on reading.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errno(errno, "open", tmp);
  base::Error err;
  size_t put = 0;
  while (put < body.size()) {
    const ssize_t n = ::write(fd, body.data() + put, body.size() - put);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as EIO; trying again could loop
    // without end.
    if (n <= 0) {
      err = base::Errno(n < 0 ? errno : EIO, "write", tmp);
      break;
    }
    put += static_cast<size_t>(n);
  }
  // The first failure is the one kept. Later steps are skipped after it, except close, which must
  // still give the descriptor back.
  if (!err && ::fsync(fd) != 0) err = base::Errno(errno, "fsync", tmp);
  if (::close(fd) != 0 && !err) err = base::Errno(errno, "close", tmp);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = base::Errno(errno, "rename", target);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return store::SyncDir(dir);
}

base::Result<std::string> newNonce() {
  unsigned char random[16];
  if (base::Error err = base::RandomBytes(random, sizeof random)) return err;
  return base::LowerHex(random, sizeof random);
}

base::Result<std::string> BootSession() {
  base::Result<std::string> id = clock::ReadBootID();
  if (!id.ok()) return unavailable(id.error());
  // validPending would refuse a longer or empty identifier, so it is turned away here already.
  if (id->empty() || id->size() > 64) return ErrUnavailable.error();
  return id;
}

base::Result<Fence> OpenFence(const std::string& dir) { return openFence(dir, BootSession); }

base::Result<Fence> openFence(const std::string& dir, BootFunc boot, base::Clock& clock) {
  const std::string path = dir + "/" + std::string(kFenceDirectory);
  // An existing entry of whatever kind passes this step; the checks after lstat decide. Since
  // lstat examines a symbolic link itself, a link to a suitable directory is refused too.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return unavailable(base::Errno(errno, "mkdir", path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return unavailable(base::Errno(errno, "lstat", path));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != base::EffectiveUid()) return ErrFenceInvalid;
  return Fence(path, std::move(boot), clock);
}

std::string Fence::path(std::string_view name) const { return dir_ + "/" + std::string(name); }

base::Result<std::array<fileIdentity, 3>> Fence::identities() const {
  std::array<fileIdentity, 3> ids;
  // The fixed order lets two results be compared place by place.
  const std::string_view names[] = {kPending, kStarted, kProof};
  for (size_t i = 0; i < ids.size(); ++i) {
    base::Result<fileIdentity> id = identityOf(path(names[i]));
    if (!id.ok()) return id.error();
    ids[i] = *id;
  }
  return ids;
}

// True means the call is over, false that it may still run. Within one boot the proof is examined
// first, so a matching one is enough without a started record. For a pending nonce A, a proof for
// A gives true and a started record for A alone gives false; a proof for B, or a started record
// for B alone, gives ErrFenceInvalid.
base::Result<bool> Fence::resolvedPending(const pendingRecord& pending) const {
  // A new boot ends every child of the old one. An unreadable boot identifier proves nothing.
  if (base::Result<std::string> boot = boot_(); boot.ok() && *boot != pending.boot_session) return true;

  proofRecord proof;
  base::Result<bool> has_proof = readPrivate(dir_, kProof, proof);
  if (!has_proof.ok()) return has_proof.error();
  if (*has_proof) {
    if (proof.fence_version == pending.fence_version && proof.call_nonce == pending.call_nonce &&
        proof.request_digest == pending.request_digest) {
      return true;
    }
    return ErrFenceInvalid;
  }

  startedRecord started;
  base::Result<bool> has_started = readPrivate(dir_, kStarted, started);
  if (!has_started.ok()) return has_started.error();
  if (!*has_started) return true;  // the child never began to change anything
  if (started.call_nonce == pending.call_nonce && started.request_digest == pending.request_digest) return false;
  return ErrFenceInvalid;
}

// The checks, the nonce, the build and the boot identifier all come before the first change to the
// directory, so a refusal at any of them leaves the earlier records in place. The body is returned
// only after the pending record is written and flushed, which puts the call on record before its
// child can be given that body.
base::Result<std::string> Fence::Begin(std::string_view call_id, std::string_view operation, const BuildFunc& build) {
  quiet_.reset();
  if (!validCallID(call_id)) return ErrFenceInvalid;

  pendingRecord earlier;
  base::Result<bool> has_earlier = readPrivate(dir_, kPending, earlier);
  if (!has_earlier.ok()) return has_earlier.error();
  if (*has_earlier) {
    base::Result<bool> resolved = resolvedPending(earlier);
    // Contradictory records and a call still running both become ErrUnresolved here, whereas
    // Quiescent passes the two on separately.
    if (!resolved.ok() || !*resolved) return ErrUnresolved;
  }

  base::Result<std::string> nonce = newNonce();
  if (!nonce.ok()) return unavailable(nonce.error());
  base::Result<std::string> body = build(*nonce);
  if (!body.ok()) return body.error();
  base::Result<std::string> boot = boot_();
  if (!boot.ok()) return unavailable(boot.error());

  pendingRecord pending;
  pending.fence_version = std::string(kFenceVersion);
  pending.call_id = std::string(call_id);
  pending.call_nonce = *nonce;
  // Covers exactly the bytes returned to the caller; a body altered afterwards would no longer
  // match.
  pending.request_digest = helper::Digest(*body);
  pending.operation = std::string(operation);
  pending.boot_session = *boot;
  // A record the journal would refuse to read back would leave every later call refused; such a
  // call does not start.
  if (!validPending(pending)) return ErrFenceInvalid;

  // The old companions go, and their removal is flushed, before the new pending record appears. A
  // started record with the old nonce beside the new one would make resolvedPending answer
  // ErrFenceInvalid.
  if (base::Error err = removeRecord(path(kProof))) return err;
  if (base::Error err = removeRecord(path(kStarted))) return err;
  if (base::Error err = store::SyncDir(dir_)) return unavailable(err);
  if (base::Error err = writeDurable(dir_, kPending, strictjson::Marshal(pending))) return unavailable(err);
  return body;
}

// The caller must know that the child never started: no started or proof record is looked at here.
// An absent or unreadable pending record is refused like another call's.
base::Error Fence::Abort(std::string_view call_id) {
  quiet_.reset();
  pendingRecord pending;
  base::Result<bool> found = readPrivate(dir_, kPending, pending);
  if (!found.ok() || !*found || pending.call_id != call_id) return ErrFenceInvalid;
  if (base::Error err = removeRecord(path(kPending))) return err;
  if (base::Error err = store::SyncDir(dir_)) return unavailable(err);
  return {};
}

base::Result<bool> Fence::Quiescent() {
  quiet_.reset();
  base::Result<std::array<fileIdentity, 3>> before = identities();
  if (!before.ok()) return before.error();
  pendingRecord pending;
  base::Result<bool> found = readPrivate(dir_, kPending, pending);
  if (!found.ok()) return found.error();
  if (*found) {
    base::Result<bool> resolved = resolvedPending(pending);
    // Busy and error answers leave quiet_ empty, so Unchanged stays false after them.
    if (!resolved.ok() || !*resolved) return resolved;
  }
  // Remembered only when nothing changed while the records were read: a verdict taken across a
  // change may describe neither state.
  base::Result<std::array<fileIdentity, 3>> after = identities();
  // If a file did change, the answer is still true for the records that were read, but the next
  // question has to read them again.
  if (after.ok() && *after == *before) {
    quiet_ = *after;
    quietAt_ = clock_->Monotonic();
    quietPass_.Mark();
  }
  return true;
}

bool Fence::Unchanged() const {
  if (!quiet_) return false;
  const std::chrono::nanoseconds age = clock_->Monotonic() - quietAt_;
  // Age is tested before the pass mark, so a long pass cannot stretch the verdict: 59.999 s still
  // holds, 60 s does not. A negative age means that the clock reads earlier than at the verdict.
  if (age < std::chrono::nanoseconds(0) || age >= kQuietFor) return false;
  if (quietPass_.Seen()) return true;
  base::Result<std::array<fileIdentity, 3>> now = identities();
  // A status that cannot be read counts as a change.
  if (!now.ok() || *now != *quiet_) return false;
  quietPass_.Mark();
  return true;
}

}  // namespace tavmin::macos
