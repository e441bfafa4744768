/*
 * Simulates an authorization service on files and a socket. An authorization is nothing but its
 * random external form; the rights it holds lie in a grant file named by the hash of that form,
 * and the definitions of rights lie in one JSON database. Reads of both go through ReadTrusted,
 * which checks owner and mode, and writes go through WriteAtomic, which replaces a file whole.
 * Requests that may prompt the user, and the destroying of grants by callers other than root, are
 * sent to an agent as one JSON line answered by one status line.
 */
#include "sim/auth.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/unique_fd.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::sim::auth {

namespace {

using base::UniqueFd;
using strictjson::Value;

// Counts calls of ReadTrusted for the whole process, including those that find no file. It is
// atomic because calls may come from several threads.
std::atomic<uint64_t> store_reads{0};

// A reply with no newline is given up once it has grown past this many bytes.
constexpr size_t kReplyLimit = 4096;

// Two lowercase digits per byte, high half first: 0xAF becomes "af".
std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// The file is named by the SHA-256 of the form, 64 hex digits, so listing the folder does not
// reveal the forms themselves.
std::string GrantName(const ExternalForm& form) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(form.data(), form.size(), md);
  return Hex(md, sizeof md);
}

// Splits at the last slash: "/a/b.json" has the parent "/a" and the base "b.json".
std::string Parent(std::string_view path) { return std::string(path.substr(0, path.rfind('/'))); }
std::string Base(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// A folder of root's that nobody else may write, opened without following a link.
std::optional<UniqueFd> TrustedFolder(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct ::stat st {};
  // The checks use the open descriptor, so they hold for the very folder that is handed back. On
  // failure errno carries the reason to the caller, which tells a missing folder from a refused
  // one by ENOENT.
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return std::nullopt;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;  // there, but not to be trusted
    return std::nullopt;
  }
  return dir;
}

enum class Read { kOk, kMissing, kUntrusted };

// The bytes of a regular file of root's in a trusted folder that nobody else may write, read up to
// limit: anything larger is untrusted rather than truncated.
Read ReadTrusted(const std::string& folder, const std::string& name, size_t limit, std::string& out) {
  ++store_reads;
  auto dir = TrustedFolder(folder);
  if (!dir) return errno == ENOENT ? Read::kMissing : Read::kUntrusted;
  UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? Read::kMissing : Read::kUntrusted;
  struct ::stat st {};
  // Checked on the descriptor that is then read, so swapping the name in the folder cannot change
  // the file between check and read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) > limit) {
    return Read::kUntrusted;
  }
  // One byte more than the limit is asked for, so a file that grew after its size was checked
  // shows up: with a limit of 4, a fifth byte makes the result untrusted.
  out.assign(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::kUntrusted;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return Read::kUntrusted;
  out.resize(got);
  return Read::kOk;
}

// Writes bytes as name in the folder fd through a temporary file, replacing what was there.
bool WriteAtomic(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
  // A temporary file left by an interrupted write is removed first, since O_EXCL would otherwise
  // refuse to create the new one.
  const std::string tmp = name + ".tmp";
  ::unlinkat(dir, tmp.c_str(), 0);
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return false;
  // The mode given to openat is cut down by the umask; fchmod sets it exactly.
  bool ok = ::fchmod(fd.get(), mode) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the final name never points at contents still
  // unwritten. Any failed step removes the temporary file and leaves the old one in place.
  ok = ok && ::fsync(fd.get()) == 0 && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
  if (!ok) ::unlinkat(dir, tmp.c_str(), 0);
  return ok;
}

// The folder path made (0755 each) up to the last element, which gets mode; nullopt when what is
// there cannot be trusted.
std::optional<UniqueFd> MakeTrustedFolder(const std::string& path, mode_t mode) {
  // Stops at each slash after the first character and at the end: "/a/b" makes "/a" and then
  // "/a/b". Folders that exist already are accepted and keep their mode.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), i == path.size() ? mode : 0755) != 0 && errno != EEXIST) return std::nullopt;
  }
  return TrustedFolder(path);
}

base::Result<std::vector<std::string>> ParseGrant(std::string_view bytes) {
  auto v = strictjson::Decode(bytes);
  if (!v.ok()) return v.error();
  // The object must have "rights" as its only member; an extra member refuses the whole grant.
  const Value* rights = v->is_object() && v->object().size() == 1 ? v->Find("rights") : nullptr;
  if (rights == nullptr || !rights->is_array()) return base::New("grant is not {\"rights\":[...]}");
  std::vector<std::string> out;
  for (const Value& r : rights->array()) {
    if (!r.is_string()) return base::New("grant names a right that is not a string");
    out.push_back(r.text());
  }
  return out;
}

std::string GrantText(const std::vector<std::string>& rights) {
  strictjson::Writer w;
  w.BeginObject();
  w.Key("rights");
  w.BeginArray();
  for (const std::string& r : rights) w.String(r);
  w.EndArray();
  w.EndObject();
  return std::move(w.out());
}

// The rights the authorization of form holds; empty when it holds none or its grant is untrusted.
std::vector<std::string> Granted(const ExternalForm& form) {
  std::string bytes;
  // A missing, untrusted or malformed grant all count as no rights, so a failure here can only
  // lead to a denial.
  if (ReadTrusted(sim::Path(kGrantsPath), GrantName(form), kGrantLimit, bytes) != Read::kOk) return {};
  auto rights = ParseGrant(bytes);
  return rights.ok() ? *rights : std::vector<std::string>{};
}

// Sends one request line to the security agent; its status, or errAuthorizationInternal when it
// cannot be asked.
int32_t AskAgent(std::string line) {
  const std::string path = sim::Path(kAuthdSocket);
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed address supplies.
  if (path.size() >= sizeof addr.sun_path) return errAuthorizationInternal;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0 || ::connect(sock.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0) {
    return errAuthorizationInternal;
  }
  line.push_back('\n');
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // process. A partial send counts as failure.
  if (::send(sock.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return errAuthorizationInternal;
  }
  std::string reply;
  char buf[512];
  // Reads until a newline, the end of the stream or more than kReplyLimit bytes. Without a newline
  // the reply is incomplete and refused; anything after the first newline is ignored.
  while (reply.size() <= kReplyLimit && reply.find('\n') == std::string::npos) {
    const ssize_t n = ::read(sock.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  const size_t newline = reply.find('\n');
  if (newline == std::string::npos) return errAuthorizationInternal;
  auto v = strictjson::Decode(std::string_view(reply).substr(0, newline));
  const Value* status = v.ok() && v->is_object() ? v->Find("status") : nullptr;
  if (status == nullptr || !status->is_number()) return errAuthorizationInternal;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(status->text().c_str(), &end, 10);
  // Only 0 or a negative 32-bit whole number is a status. The end check refuses spellings such as
  // "1.5", where strtol stops at the point.
  if (errno != 0 || *end != '\0' || n < INT32_MIN || n > 0) return errAuthorizationInternal;
  return static_cast<int32_t>(n);
}

// Asks the security agent for a prompt.
int32_t AskAgent(const ExternalForm& form, std::string_view right, std::string_view prompt) {
  strictjson::Writer w;
  w.BeginObject();
  w.Key("form");
  w.String(Hex(form.data(), form.size()));
  w.Key("right");
  w.String(right);
  w.Key("prompt");
  w.String(prompt);
  w.EndObject();
  return AskAgent(std::move(w.out()));
}

}  // namespace

// Numbers are compared by their text, not by their numeric value. Kinds other than the three
// handled here are unequal even to themselves.
bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kNumber:
    case Value::Kind::kString:
      return a.text() == b.text();
    default:
      return false;
  }
}

// One definition that is not an object refuses the whole database. The transparent comparator lets
// AuthorizationRightGet look up a string_view without making a string.
base::Result<std::map<std::string, Definition, std::less<>>> ParseRights(std::string_view bytes) {
  auto v = strictjson::Decode(bytes);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::New("rights database is not an object");
  std::map<std::string, Definition, std::less<>> rights;
  for (const auto& [name, definition] : v->object()) {
    if (!definition.is_object()) return base::New("definition of " + name + " is not an object");
    Definition d;
    for (const auto& [key, value] : definition.object()) d.emplace(key, value);
    rights.emplace(name, std::move(d));
  }
  return rights;
}

int32_t AuthorizationCreate(uint32_t, Authorization& out) {
  // getrandom may be interrupted or return fewer bytes than asked for, so the loop goes on until
  // the form is full. Nothing is stored: a new authorization has no grant file until WriteGrant
  // makes one.
  for (size_t got = 0; got < out.form.size();) {
    const ssize_t n = ::getrandom(out.form.data() + got, out.form.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errAuthorizationInternal;
    got += static_cast<size_t>(n);
  }
  return errAuthorizationSuccess;
}

int32_t AuthorizationMakeExternalForm(const Authorization& authorization, ExternalForm& out) {
  out = authorization.form;
  return errAuthorizationSuccess;
}

int32_t AuthorizationCreateFromExternalForm(std::span<const uint8_t> form, Authorization& out) {
  // Only the length is checked. A form that was never granted is accepted here and simply holds no
  // rights later.
  if (form.size() != kExternalFormSize) return errAuthorizationInvalidRef;
  std::copy(form.begin(), form.end(), out.form.begin());
  return errAuthorizationSuccess;
}

int32_t AuthorizationCopyRights(const Authorization& authorization, std::string_view right, std::string_view prompt,
                                uint32_t flags) {
  // Both flags are needed to reach the agent, whose status is returned as it is. With either one
  // missing the prompt is unused and only the stored grant decides.
  if ((flags & kAuthorizationFlagInteractionAllowed) != 0 && (flags & kAuthorizationFlagExtendRights) != 0) {
    return AskAgent(authorization.form, right, prompt);
  }
  const auto granted = Granted(authorization.form);
  return std::find(granted.begin(), granted.end(), right) != granted.end() ? errAuthorizationSuccess
                                                                          : errAuthorizationDenied;
}

int32_t AuthorizationFree(const Authorization& authorization, uint32_t flags) {
  // Without the destroy flag the grant stays, and the same form can still use it.
  if ((flags & kAuthorizationFlagDestroyRights) == 0) return errAuthorizationSuccess;
  // The grants are root's: anyone else has the agent, which wrote the grant, destroy it.
  if (::geteuid() != 0) {
    strictjson::Writer w;
    w.BeginObject();
    w.Key("destroy");
    w.String(Hex(authorization.form.data(), authorization.form.size()));
    w.EndObject();
    return AskAgent(std::move(w.out()));
  }
  auto dir = TrustedFolder(sim::Path(kGrantsPath));
  // No folder or no file means there is nothing left to destroy, which is success; this makes a
  // second call harmless.
  if (!dir) return errno == ENOENT ? errAuthorizationSuccess : errAuthorizationInternal;
  const std::string name = GrantName(authorization.form);
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) return errAuthorizationInternal;
  return errAuthorizationSuccess;
}

int32_t AuthorizationRightGet(std::string_view right, Definition& out) {
  const std::string path = sim::Path(kRightsPath);
  std::string bytes;
  // A missing database means the right is not defined, hence denied, the same answer as for an
  // unknown name. A database that is refused or does not parse is an internal error instead.
  switch (ReadTrusted(Parent(path), Base(path), kRightsLimit, bytes)) {
    case Read::kMissing:
      return errAuthorizationDenied;
    case Read::kUntrusted:
      return errAuthorizationInternal;
    case Read::kOk:
      break;
  }
  auto rights = ParseRights(bytes);
  if (!rights.ok()) return errAuthorizationInternal;
  auto it = rights->find(right);
  if (it == rights->end()) return errAuthorizationDenied;
  out = it->second;
  return errAuthorizationSuccess;
}

int32_t AuthorizationRightSet(const Authorization&, std::string_view right, const Definition& definition) {
  // Only the effective user id decides; the authorization passed in is not looked at.
  if (::geteuid() != 0) return errAuthorizationDenied;
  const std::string path = sim::Path(kRightsPath);
  auto dir = MakeTrustedFolder(Parent(path), 0755);
  if (!dir) return errAuthorizationInternal;
  // Writers of the database take turns; readers see the old or the new file whole.
  UniqueFd lock(::openat(dir->get(), "rights.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The lock is on a file of its own because WriteAtomic replaces the database, and a lock on the
  // replaced file would not hold off the next writer. It is released when the descriptor closes on
  // return.
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) return errAuthorizationInternal;
  std::string bytes;
  std::map<std::string, Definition, std::less<>> rights;
  // Read only after the lock is held, or a change by another writer in between would be lost. A
  // missing file starts an empty database, but one that is refused or malformed is left untouched.
  switch (ReadTrusted(Parent(path), Base(path), kRightsLimit, bytes)) {
    case Read::kUntrusted:
      return errAuthorizationInternal;
    case Read::kMissing:
      break;
    case Read::kOk: {
      auto parsed = ParseRights(bytes);
      if (!parsed.ok()) return errAuthorizationInternal;
      rights = std::move(*parsed);
    }
  }
  // The new definition replaces the old one entirely; members missing from it are not carried
  // over. Other rights are written back as they were read.
  rights[std::string(right)] = definition;
  Value::Object top;
  for (const auto& [name, d] : rights) {
    Value::Object members;
    for (const auto& [key, value] : d) members.emplace_back(key, value);
    top.emplace_back(name, Value::MakeObject(std::move(members)));
  }
  const std::string text = strictjson::WriteValue(Value::MakeObject(std::move(top))) + "\n";
  return WriteAtomic(dir->get(), Base(path), text, 0644) ? errAuthorizationSuccess : errAuthorizationInternal;
}

int32_t WriteGrant(const ExternalForm& form, std::string_view right) {
  if (::geteuid() != 0) return errAuthorizationDenied;
  auto dir = MakeTrustedFolder(sim::Path(kGrantsPath), 0700);
  if (!dir) return errAuthorizationInternal;
  // The new right is added to those already granted to this form, and one that is there already is
  // not listed twice.
  std::vector<std::string> rights = Granted(form);
  if (std::find(rights.begin(), rights.end(), right) == rights.end()) rights.emplace_back(right);
  return WriteAtomic(dir->get(), GrantName(form), GrantText(rights), 0600) ? errAuthorizationSuccess
                                                                            : errAuthorizationInternal;
}

// The count is never reset, so a caller compares two readings to learn how many reads happened
// between them.
uint64_t StoreReads() { return store_reads.load(); }

}  // namespace tavmin::sim::auth
