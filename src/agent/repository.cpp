#include "agent/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "agent/detail.h"
#include "base/pass.h"
#include "core/engine/progress.h"
#include "core/sync/newid.h"
#include "filesecurity/filesecurity.h"
#include "strictjson/record.h"

namespace tavmin::agent {
namespace {

namespace sj = strictjson;

// Clock progress alone reaches the disk at most this often.
constexpr base::nanoseconds kDeferral = std::chrono::seconds(60);

struct IdentityFile {
  std::string store_incarnation;
  static constexpr auto JsonFields() {
    return std::tuple{sj::Field("store_incarnation", &IdentityFile::store_incarnation)};
  }
};

// The members a commit may never change: who the controller is and which record this is.
bool sameTrust(const core::Capsule& a, const core::Capsule& b) {
  return a.origin == b.origin && a.server_ca_pem == b.server_ca_pem && a.client_ca_pem == b.client_ca_pem &&
         a.store_incarnation == b.store_incarnation;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parentOf(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::optional<struct ::stat> lstatOf(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Still the file last written: the change time is left out, since only a write of the contents
// or a replacement matters here.
bool sameWritten(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_mode == b.st_mode;
}

// The names in a directory other than "." and "..".
base::Result<std::vector<std::string>> listNames(int dirfd, const std::string& shown) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Errno(errno, "open", shown);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Errno(e, "opendir", shown);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Errno(e, "readdir", shown);
  return names;
}

// Removes name inside dirfd and, for a directory, everything below it, relative to open
// directories and never through a symbolic link. A name already gone is fine.
base::Error removeAll(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return base::Errno(errno, "remove", shown);
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errno(errno, "open", shown);
  base::Result<std::vector<std::string>> names = listNames(fd, shown);
  base::Error err = names.ok() ? base::Error() : names.error();
  if (names.ok()) {
    for (const std::string& child : *names) {
      err = removeAll(fd, child, shown + "/" + child);
      if (err) break;
    }
  }
  ::close(fd);
  if (err) return err;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Errno(errno, "remove", shown);
  }
  return {};
}

// Removes the temporary files that killed writers left in dir (regular files only; anything else
// is left for Erase). Best effort: a leftover that stays costs only space.
void removeLeftovers(const std::string& dir) {
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return;
  base::Result<std::vector<std::string>> names = listNames(dirfd, dir);
  if (names.ok()) {
    for (const std::string& name : *names) {
      struct ::stat st {};
      if (!store::IsTempName(name) || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) (void)::unlinkat(dirfd, name.c_str(), 0);
    }
  }
  ::close(dirfd);
}

base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errno(errno, "remove", path);
  return {};
}

}  // namespace

class CoreRepository::GateHold {
 public:
  explicit GateHold(CoreRepository& repository) : repository_(repository) {}
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { repository_.releaseGate(); }

 private:
  CoreRepository& repository_;
};

CoreRepository::CoreRepository(std::string dir, base::Clock& clock, store::Release release, CapsuleWriter writer)
    : dir_(std::move(dir)), capsule_path_(joinPath(dir_, kCapsuleFile)), clock_(clock), writer_(std::move(writer)),
      release_(std::move(release)) {}

CoreRepository::~CoreRepository() { Close(); }

bool CoreRepository::acquireGate(const base::Context* ctx) {
  std::unique_lock lock(gate_mu_);
  if (ctx == nullptr) {
    gate_cv_.wait(lock, [this] { return !gate_busy_; });
  } else {
    if (ctx->Done()) return false;
    if (!gate_cv_.wait(lock, ctx->StopToken(), [this] { return !gate_busy_; })) return false;
  }
  gate_busy_ = true;
  return true;
}

void CoreRepository::releaseGate() {
  {
    std::lock_guard lock(gate_mu_);
    gate_busy_ = false;
  }
  gate_cv_.notify_one();
}

core::Capsule CoreRepository::Snapshot() const {
  std::shared_lock lock(mu_);
  return *state_;
}

std::shared_ptr<const core::Capsule> CoreRepository::Current() const {
  std::shared_lock lock(mu_);
  return state_;
}

int64_t CoreRepository::JournalBytes() const {
  std::shared_lock lock(mu_);
  return disk_size_;
}

base::Error CoreRepository::Commit(const base::Context& ctx, const core::Change& change) {
  return commit(ctx, change, false);
}

base::Error CoreRepository::CommitReport(const base::Context& ctx, const core::Change& change) {
  return commit(ctx, change, true);
}

base::Error CoreRepository::commit(const base::Context& ctx, const core::Change& change, bool report) {
  if (!acquireGate(&ctx)) return ctx.Err();
  GateHold gate(*this);
  if (failed_) return ErrStorage;

  // Only the gate holder replaces state_, so it reads it here without mu_. The copy shares the
  // record's large members until the change replaces them.
  core::Capsule next = *state_;
  if (base::Error err = change(next)) return err;
  if (!sameTrust(next, *state_)) return ErrTrustImmutable;

  // Members the change left alone keep their pieces of the current body.
  base::Result<core::CapsuleBody> encoded = core::CapsuleBody::Encode(next, &body_, state_.get());
  if (!encoded.ok()) return encoded.error();
  core::CapsuleBody body = std::move(encoded).value();
  if (body == body_ && deferWrite(gate, body, next)) return {};

  const int64_t disk_size = body.DiskSize();
  if (disk_size > std::max(disk_size_, kJournalBaseLimit) &&
      disk_size > detail::JournalLimit(next, body_, body, disk_size_)) {
    return core::ErrJournalFull();
  }
  if (ctx.Done()) return ctx.Err();

  // What a reopening would read becomes the state, not the changed copy: members that live only
  // in memory start over here exactly as after a restart. Members whose pieces did not change
  // already are the reading of those pieces; only the others are read back.
  // It is made here whole and never changed once published: readers hold it while commits go on.
  auto read = std::make_shared<core::Capsule>(*state_);
  if (base::Error err = body.DecodeChanged(body_, *read)) return err;
  std::shared_ptr<const core::Capsule> state = std::move(read);

  bool unwritten = false;
  if (!deferWrite(gate, body, next)) {
    if (base::Error err = writeDisk(gate, body)) {
      if (!store::StorageFault(err)) {
        if (report) {
          // A lost report is retried; the next commit must write rather than trust the file.
          failed_ = false;
          written_.reset();
        }
        return err;
      }
      // A full or failing volume must not stop enforcement: the change stands in memory and the
      // file keeps the last record written until a later write lands.
      keepUnwritten(gate, err);
      unwritten = true;
    }
  }

  {
    std::unique_lock lock(mu_);
    std::swap(state_, state);
    std::swap(body_, body);
    disk_size_ = disk_size;
  }
  if (!unwritten) keepReserve(gate);
  // The old record is let go here, outside the lock, so readers never wait on it; a reader still
  // holding it frees it when done.
  return {};
}

bool CoreRepository::deferWrite(const GateHold&, const core::CapsuleBody& body, const core::Capsule& next) {
  if (unwritten_) return false;
  const bool same = body == body_;
  const bool pending = pending_ || !same;
  // The cheap tests first; the progress test encodes the members clock progress may move.
  if (pending && clock_.Monotonic() - written_at_ >= kDeferral) return false;
  if (!written_) return false;
  // The file is still the one written: looked at once a pass, whose later commits take that look.
  if (!written_seen_.Seen()) {
    std::optional<struct ::stat> now = lstatOf(capsule_path_);
    if (!now || !sameWritten(*now, *written_)) return false;
    written_seen_.Mark();
  }
  if (!same && !core::ProgressOnly(*state_, body_, next, body)) return false;
  pending_ = pending;
  return true;
}

base::Error CoreRepository::writeOnce(const core::CapsuleBody& body) {
  // The atomic write flushes the directory as its last step.
  return writer_ ? writer_(capsule_path_, body.Disk())
                 : store::writePrivateFileFrom(capsule_path_, [&body](const store::Sink& sink) {
                     return body.WriteDisk(sink);
                   });
}

base::Error CoreRepository::writeDisk(const GateHold&, const core::CapsuleBody& body) {
  base::Error err = writeOnce(body);
  if (err && store::OutOfSpace(err)) {
    // The room kept back for this moment: the record lands, and the reserve is made again once
    // the volume has room.
    const std::string reserve = joinPath(dir_, kReserveFile);
    const bool released = ::unlink(reserve.c_str()) == 0;
    reserve_kept_ = false;
    reserve_size_ = 0;
    if (released) err = writeOnce(body);
  }
  if (err) {
    failed_ = true;
    return err;
  }
  written_ = lstatOf(capsule_path_);
  written_seen_.Mark();
  written_at_ = clock_.Monotonic();
  pending_ = false;
  if (unwritten_) {
    unwritten_ = false;
    std::unique_lock lock(mu_);
    storage_err_ = base::Error();
  }
  return {};
}

void CoreRepository::keepUnwritten(const GateHold&, const base::Error& err) {
  failed_ = false;
  written_.reset();
  unwritten_ = true;
  std::unique_lock lock(mu_);
  storage_err_ = err;
}

void CoreRepository::keepReserve(const GateHold&) {
  if (!reserve_wanted_ || unwritten_ || failed_) return;
  const int64_t want = ReserveSize(disk_size_);
  const std::string reserve = joinPath(dir_, kReserveFile);
  if (reserve_kept_ && reserve_size_ >= want) {
    // Looked for once a pass; only a write that ran out of room removes it in this process.
    if (reserve_seen_.Seen()) return;
    if (lstatOf(reserve)) {
      reserve_seen_.Mark();
      return;
    }
  }
  // A volume without room keeps failing here until room returns; the record itself is written
  // regardless.
  const bool kept = !store::Preallocate(reserve, want);
  reserve_kept_ = kept;
  reserve_size_ = kept ? want : 0;
  if (kept) {
    reserve_seen_.Mark();
  } else {
    reserve_seen_.Clear();
  }
}

base::Error CoreRepository::StorageFailure() const {
  std::shared_lock lock(mu_);
  return storage_err_;
}

base::Error CoreRepository::Maintain(const base::Context& ctx) {
  if (!acquireGate(&ctx)) return ctx.Err();
  GateHold gate(*this);
  if (failed_) return ErrStorage;
  reserve_wanted_ = true;
  if (unwritten_) {
    // Only the gate holder changes body_, so it is read here without mu_.
    if (base::Error err = writeDisk(gate, body_)) {
      if (!store::StorageFault(err)) return err;
      keepUnwritten(gate, err);
      return err;
    }
  }
  keepReserve(gate);
  return {};
}

int64_t ReserveSize(int64_t disk_size) {
  constexpr int64_t kLeast = 1 << 20;
  return std::max(kLeast, 2 * disk_size);
}

base::Error CheckPermissions(const std::string& dir) {
  if (base::Error err = filesecurity::CheckPrivate(dir, true)) return err;
  for (std::string_view name : {kLockFile, kCapsuleFile, kIdentityFile}) {
    if (base::Error err = filesecurity::CheckPrivate(joinPath(dir, name), false)) return err;
  }
  return {};
}

base::Error CoreRepository::CheckPermissions() const { return agent::CheckPermissions(dir_); }

void CoreRepository::Close() {
  acquireGate(nullptr);
  GateHold gate(*this);
  if (closed_) return;
  // Only the gate holder changes body_, so it is read here without mu_.
  if ((pending_ || unwritten_) && !failed_) (void)writeDisk(gate, body_);
  // Without the lock another process may own the directory: nothing more is written.
  failed_ = true;
  closed_ = true;
  release_();
}

base::Error CoreRepository::Erase() {
  acquireGate(nullptr);
  GateHold gate(*this);
  pending_ = false;

  int dirfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return base::Errno(errno, "open", dir_);
  base::Result<std::vector<std::string>> names = listNames(dirfd, dir_);
  base::Error err = names.ok() ? base::Error() : names.error();
  if (names.ok()) {
    for (const std::string& name : *names) {
      if (name == kLockFile || name == kCapsuleFile || name == kIdentityFile) continue;
      err = removeAll(dirfd, name, joinPath(dir_, name));
      if (err) break;
    }
  }
  ::close(dirfd);
  if (err) return err;
  if (base::Error e = removeFile(capsule_path_)) return e;
  if (base::Error e = removeFile(joinPath(dir_, kIdentityFile))) return e;

  failed_ = true;
  closed_ = true;
  // The lock file goes while it is still locked: released first, it could be locked by another
  // process in the moment before it disappears, leaving that process a lock that keeps nobody out.
  base::Error lock_err = removeFile(joinPath(dir_, kLockFile));
  release_();
  if (lock_err) return lock_err;
  if (::rmdir(dir_.c_str()) != 0) return base::Errno(errno, "remove", dir_);
  return store::SyncDir(parentOf(dir_));
}

base::Error InitializeCore(const std::string& dir, const core::Capsule& initial) {
  if (!detail::ValidOrigin(initial.origin)) return ErrNotHTTPSOrigin;
  std::optional<core::Capsule> filled;
  const core::Capsule* record = &initial;
  if (initial.store_incarnation.empty()) {
    base::Result<std::string> id = core::NewID();
    if (!id.ok()) return id.error();
    filled = initial;
    filled->store_incarnation = std::move(id).value();
    record = &*filled;
  }
  // Encoded before anything exists, so a record that cannot be stored leaves no directory.
  base::Result<std::string> body = core::EncodeCapsule(*record);
  if (!body.ok()) return body.error();

  if (::mkdir(dir.c_str(), 0700) != 0) return base::Errno(errno, "mkdir", dir);
  if (base::Error err = writePrivateFile(joinPath(dir, kCapsuleFile), core::IndentCapsule(*body))) return err;
  if (base::Error err = writePrivateFile(joinPath(dir, kLockFile), "{}")) return err;
  const std::string identity = sj::Marshal(IdentityFile{record->store_incarnation});
  if (base::Error err = writePrivateFile(joinPath(dir, kIdentityFile), identity)) return err;
  return store::SyncDir(parentOf(dir));
}

OpenResult OpenCoreForRecovery(const std::string& dir, base::Clock& clock, CapsuleWriter writer) {
  OpenResult out;
  if (base::Error err = filesecurity::CheckPrivate(dir, true)) {
    out.error = err;
    return out;
  }
  const std::string lock_path = joinPath(dir, kLockFile);
  struct ::stat st {};
  if (::lstat(lock_path.c_str(), &st) != 0 && errno == ENOENT) {
    if (base::Error err = writePrivateFile(lock_path, "{}")) {
      out.error = err;
      return out;
    }
  }
  if (base::Error err = filesecurity::CheckPrivate(lock_path, false)) {
    out.error = err;
    return out;
  }
  base::Result<store::Release> release = store::Lock(lock_path);
  if (!release.ok()) {
    out.error = release.error();
    return out;
  }
  out.release = *release;
  // Under the lock no writer of ours is at work here, so every temporary file is a leftover.
  removeLeftovers(dir);

  std::array<size_t, core::CapsuleBody::kMembers> sizes{};
  base::Result<core::Capsule> record = detail::ReadCoreCapsule(dir, &sizes);
  if (!record.ok()) {
    out.error = record.error();
    return out;
  }
  // A protection deadline of a previous run is not carried into this one.
  record->session.protection_active_until = base::Time();
  base::Result<core::CapsuleBody> body = core::CapsuleBody::Encode(*record, nullptr, nullptr, &sizes);
  if (!body.ok()) {
    out.error = body.error();
    return out;
  }
  // The state is the reading of what would be written, read member by member in place of the
  // record so that a large record is not held twice.
  if (base::Error err = body->ReadBack(*record)) {
    out.error = err;
    return out;
  }

  std::unique_ptr<CoreRepository> repository(new CoreRepository(dir, clock, *release, std::move(writer)));
  repository->disk_size_ = body->DiskSize();
  repository->body_ = std::move(body).value();
  repository->state_ = std::make_shared<const core::Capsule>(std::move(record).value());
  repository->written_ = lstatOf(repository->capsule_path_);
  repository->written_at_ = clock.Monotonic();
  out.repository = std::move(repository);
  return out;
}

base::Result<std::unique_ptr<CoreRepository>> OpenCore(const std::string& dir, base::Clock& clock,
                                                       CapsuleWriter writer) {
  OpenResult opened = OpenCoreForRecovery(dir, clock, std::move(writer));
  if (opened.error) {
    opened.release();
    return opened.error;
  }
  return std::move(opened.repository);
}

}  // namespace tavmin::agent
