/*
 * Encodes the started and proof records of a call, tracks whether its mutations took effect, and
 * stores records durably in a private directory. MutationLedger runs a hook ahead of the first
 * mutation and sums up the attempts as "completed", "no_mutation" or no answer; the two words are
 * exactly the outcomes EncodeProof accepts. fenceWrite passes an encoded record to
 * tavmin_fence_write, which writes a temporary file, flushes it, renames it and then flushes the
 * directory.
 */
#include "macos/helper/fence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/bytes.h"
#include "macos/helper/frame.h"
#include "strictjson/record.h"

namespace tavmin::macos::helper {

namespace {

// Names inside the fence directory, terminator included.
constexpr size_t kMaxName = 64;

bool lowerHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The fixed-key records are written in sorted key order.
struct startedRecord {
  std::string call_nonce;
  std::string fence_version = "1.1";
  std::string request_digest;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("call_nonce", &startedRecord::call_nonce),
                      strictjson::Field("fence_version", &startedRecord::fence_version),
                      strictjson::Field("request_digest", &startedRecord::request_digest)};
  }
};

// The outcome sits between fence_version and request_digest because of the key order; a new field
// has to take its sorted place too.
struct proofRecord {
  std::string call_nonce;
  std::string fence_version = "1.1";
  std::string outcome;
  std::string request_digest;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("call_nonce", &proofRecord::call_nonce),
                      strictjson::Field("fence_version", &proofRecord::fence_version),
                      strictjson::Field("outcome", &proofRecord::outcome),
                      strictjson::Field("request_digest", &proofRecord::request_digest)};
  }
};

// A write that accepts nothing counts as failure, which also keeps the loop from spinning.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string Digest(std::string_view body) { return base::Sha256Hex(body); }

// The daemon's reader accepts only a lower-case hexadecimal digest, so nothing else is written:
// a record it refuses would leave the journal invalid.
base::Result<std::string> EncodeStarted(std::string_view nonce, std::string_view digest) {
  // The lengths count hexadecimal digits: a SHA-256 digest of 32 bytes gives 64.
  if (!lowerHex(nonce, 32) || !lowerHex(digest, 64)) return ErrInvalidInvocation;
  startedRecord r;
  r.call_nonce = std::string(nonce);
  r.request_digest = std::string(digest);
  return strictjson::MarshalChecked(r);
}

base::Result<std::string> EncodeProof(std::string_view nonce, std::string_view digest, std::string_view outcome) {
  if (!lowerHex(nonce, 32) || !lowerHex(digest, 64) || (outcome != "completed" && outcome != "no_mutation")) {
    return ErrInvalidInvocation;
  }
  proofRecord r;
  r.call_nonce = std::string(nonce);
  r.request_digest = std::string(digest);
  r.outcome = std::string(outcome);
  return strictjson::MarshalChecked(r);
}

// The hook's own error is replaced by ErrAccessUnavailable. begun is set only once the hook
// succeeds, so after a failure the next mutation tries the hook again.
base::Error MutationLedger::Begin() {
  if (begun) return {};
  if (BeforeFirst) {
    if (BeforeFirst()) return ErrAccessUnavailable;
  }
  begun = true;
  return {};
}

base::Error MutationLedger::Mutate(const Call& call) {
  if (base::Error err = Begin()) return err;
  // Set after Begin and before the call: a mutation stopped by the hook leaves "no_mutation"
  // standing, while one that was tried and failed does not.
  attempted = true;
  base::Error err = call();
  if (err) indeterminate = true;
  return err;
}

// Unlike Mutate, a failure here does not make the outcome uncertain: the error is returned, yet
// Outcome still says "completed".
base::Error MutationLedger::Settled(const Call& call) {
  if (base::Error err = Begin()) return err;
  attempted = true;
  return call();
}

std::optional<std::string_view> MutationLedger::Outcome() const {
  // Nothing resets this flag, so one failed Mutate withholds the outcome even if later calls
  // succeed.
  if (indeterminate) return std::nullopt;
  return attempted ? "completed" : "no_mutation";
}

extern "C" int tavmin_fence_write(int dir_fd, const char* name, const char* body, size_t length, uid_t euid) {
  if (length == 0) return 1;
  struct stat st;
  // The directory must belong to euid and grant nothing to group or others: mode 0700 passes,
  // while 0750 leaves 050 under the mask and is refused.
  if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != euid || (st.st_mode & 077) != 0) return 1;
  const size_t name_len = std::strlen(name);
  // ".json" is the longer suffix; with the terminator both names fit in kMaxName.
  if (name_len + sizeof ".json" > kMaxName) return 1;
  // The suffix with its terminator takes 6 bytes, so a name of 58 characters just fits in 64.
  char tmp[kMaxName];
  char final_name[kMaxName];
  std::memcpy(tmp, name, name_len);
  std::memcpy(tmp + name_len, ".tmp", sizeof ".tmp");
  std::memcpy(final_name, name, name_len);
  std::memcpy(final_name + name_len, ".json", sizeof ".json");

  // A leftover of an earlier crash must not block this write.
  ::unlinkat(dir_fd, tmp, 0);
  // O_EXCL guarantees a newly created file, so a file or link that reappears under this name makes
  // the open fail instead of being written through.
  const int fd = ::openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  // The flush must precede the rename, or a power loss could leave the final name on incomplete
  // content.
  bool ok = writeAll(fd, body, length) && ::fsync(fd) == 0;
  // The close stands first in the expression so that the descriptor is released even when the
  // write has failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::renameat(dir_fd, tmp, dir_fd, final_name) == 0;
  if (!ok) {
    ::unlinkat(dir_fd, tmp, 0);
    return 2;
  }
  // The record is in place; a directory that cannot be flushed leaves its survival of a power
  // loss unproven, which the caller must hear about.
  return ::fsync(dir_fd) == 0 ? 0 : 2;
}

base::Error fenceWrite(int dir_fd, std::string_view name, std::string_view body, uid_t euid) {
  if (body.empty()) return ErrInvalidInvocation;
  const std::string terminated(name);
  // Result 1 means the input or directory was refused before any file was touched. Result 2 can
  // also follow a completed rename, so ErrAccessUnavailable does not prove that the record is
  // absent.
  switch (tavmin_fence_write(dir_fd, terminated.c_str(), body.data(), body.size(), euid)) {
    case 0: return {};
    case 1: return ErrInvalidInvocation;
    default: return ErrAccessUnavailable;
  }
}

}  // namespace tavmin::macos::helper
