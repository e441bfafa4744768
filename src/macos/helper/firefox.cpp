/*
 * Carries out one preference request from decoding to reply. runFirefoxPreferences fixes the
 * order: decode the request, become the account's user if started as root, check the ids and the
 * account, find the home, open and synchronise the domain, and only then read both keys or write
 * one. The native calls share one process-wide domain without a lock, so openFirefoxDomain must
 * come before them; until then they report failure. The reply is built whole before its first byte
 * is written.
 */
#include "macos/helper/firefox.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/unique_fd.h"
#include "macos/helper/directory.h"
#include "macos/helper/frame.h"
#include "sim/prefs.h"
#include "store/store.h"

namespace tavmin::macos::helper {
namespace {

// Null until openFirefoxDomain fills it, which is why each native call tests it first.
std::unique_ptr<sim::prefs::Domain>& domainSlot() {
  static std::unique_ptr<sim::prefs::Domain> domain;
  return domain;
}

// The kind is tested before the value, so a stored number 1 is not taken for the true that the
// daemon sets. An absent value is not true either.
bool isTrue(const std::optional<sim::Plist>& value) {
  return value && value->kind() == sim::Plist::Kind::kBool && value->boolean();
}

// A pipe may take only part of the bytes, so the loop drops what was written and goes on. An
// interrupted write is repeated; any other error, or a write of nothing, is a failure.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// HOME names a directory of the uid, links followed.
bool homeOf(uid_t uid, std::string* home) {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value == '\0') return false;
  struct ::stat st {};
  if (::stat(value, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
  *home = value;
  return true;
}

}  // namespace

base::Result<FirefoxRequest> DecodeFirefoxRequest(std::string_view bytes) {
  base::Result<strictjson::Value> v = strictObject(bytes);
  if (!v.ok()) return v.error();
  FirefoxRequest request;
  if (strictjson::Bind(*v, request, strictjson::Mode::kStrict)) return ErrInvalidInvocation;
  // Checked at full width, before the key is narrowed to int for the native calls. A request
  // without a key keeps the default 0.
  if (request.Key != 0 && request.Key != 1) return ErrInvalidInvocation;
  if (request.Account.UID < 500) return ErrInvalidInvocation;
  return request;
}

base::Result<std::string> EncodeFirefoxReply(const std::array<FirefoxValue, 2>& values) {
  base::Result<std::string> reply = strictjson::MarshalChecked(std::vector<FirefoxValue>(values.begin(), values.end()));
  if (!reply.ok()) return reply.error();
  reply->push_back('\n');
  return reply;
}

base::Error ValidateFirefoxAccount(const helper::Account& account, bool restore) {
  base::Result<Identity> identity = ResolveLocalAccount(account.RecordName);
  if (!identity.ok()) {
    // For a restore, a record that is really gone counts as a changed identity. Only a second
    // query that succeeds and finds nothing proves that; if it fails too, the first error stands.
    if (restore && base::Is(identity.error(), ErrAccountUnavailable)) {
      base::Result<bool> present = localRecordPresence(account.RecordName);
      if (present.ok() && !*present) return ErrFirefoxIdentityChanged;
    }
    return identity.error();
  }
  if (identity->UID != account.UID || identity->GeneratedUID != account.GeneratedUID ||
      identity->RecordName != account.RecordName) {
    return ErrFirefoxIdentityChanged;
  }
  // A user who became an administrator after a value was forced can still have it put back; a
  // system account is refused either way.
  if (identity->IsSystemAccount || (identity->IsAdministrator && !restore)) return ErrFirefoxProtectedAccount;
  return {};
}

std::optional<firefoxUser> lookupFirefoxUser(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for no fixed limit, hence the fallback. ERANGE doubles the buffer until it
  // reaches 1 MiB, so from 16384 it grows at most six times before the lookup fails.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  for (;;) {
    struct ::passwd pw {};
    struct ::passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_name == nullptr || pw.pw_dir == nullptr) return std::nullopt;
    // The passwd fields point into buffer, so they are copied into strings before it goes away.
    return firefoxUser{pw.pw_name, pw.pw_dir, pw.pw_gid};
  }
}

int firefoxDropPrivileges(const char* name, uid_t uid, gid_t gid) {
  // The user id goes last: once root is given up, the groups could no longer be set.
  if (::initgroups(name, gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 1;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return 1;
  // The saved ids too: no way back to root may remain.
  if (ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) return 1;
  return 0;
}

bool dropFirefoxPrivileges(const std::string& name, uid_t uid, gid_t gid) {
  return firefoxDropPrivileges(name.c_str(), uid, gid) == 0;
}

base::Result<std::string> becomeFirefoxUser(const helper::Account& account, const firefoxLookup& lookup,
                                            const firefoxDrop& drop) {
  std::optional<firefoxUser> user = lookup(account.UID);
  // The uid may belong to another name by now; then nothing is dropped and the role ends.
  if (!user || user->name != account.RecordName) return ErrAccountUnavailable;
  if (user->home.empty() || user->home.front() != '/' || user->home == "/") return ErrAccountUnavailable;
  if (!drop(user->name, account.UID, user->gid)) return ErrRootRequired;
  return user->home;
}

void openFirefoxDomain(std::string home) {
  domainSlot() = std::make_unique<sim::prefs::Domain>(std::move(home), std::string(kFirefoxDomain));
}

// at() throws for a number outside the table, a negative one included, since it becomes a huge
// index.
std::string_view firefoxKey(int key) { return kFirefoxKeys.at(static_cast<size_t>(key)); }

base::Result<std::optional<sim::Plist>> firefoxCopy(int key) {
  if (!domainSlot()) return ErrInvalidInvocation;
  return domainSlot()->Copy(firefoxKey(key));
}

bool firefoxSync() { return domainSlot() && !domainSlot()->Synchronize(); }

bool firefoxWrite(int key, bool restore, const std::optional<sim::Plist>& value) {
  if (!domainSlot()) return false;
  sim::prefs::Domain& domain = *domainSlot();
  const std::string_view name = firefoxKey(key);
  if (restore) {
    base::Result<std::optional<sim::Plist>> current = domain.Copy(name);
    // An absent preference also ends here, so a restore never brings back what the user removed.
    // Skipping counts as success.
    if (!current.ok()) return false;
    // Only the true this system set is ours to put back.
    if (!isTrue(*current)) return true;
  }
  domain.Set(name, value);
  if (domain.Synchronize()) return false;
  // Reads the value back, since a set and a synchronise without error do not prove that it holds.
  // If either side is absent, both must be.
  base::Result<std::optional<sim::Plist>> back = domain.Copy(name);
  if (!back.ok()) return false;
  if (!value || !*back) return !value && !*back;
  return sim::prefs::Equal(**back, *value);
}

std::optional<FirefoxValue> readFirefoxPreference(int key) {
  base::Result<std::optional<sim::Plist>> value = firefoxCopy(key);
  if (!value.ok()) return std::nullopt;
  FirefoxValue out;
  if (!*value) return out;
  if (isTrue(*value)) {
    out.True = true;
    return out;
  }
  base::Result<std::string> bytes = sim::prefs::Serialize(**value);
  // An empty serialisation would look like an absent preference in the reply, so it is refused.
  // One over the limit fails the read instead of being cut.
  if (!bytes.ok() || bytes->empty() || bytes->size() > kFirefoxPlistLimit) return std::nullopt;
  out.Plist.assign(bytes->begin(), bytes->end());
  return out;
}

bool writeFirefoxPreference(const FirefoxRequest& request) {
  std::optional<sim::Plist> value;
  // True wins over a plist; with neither, value stays nullopt and the write removes the key.
  if (request.Value.True) {
    value = sim::Plist::Bool(true);
  } else if (!request.Value.Plist.empty()) {
    if (request.Value.Plist.size() > kFirefoxPlistLimit) return false;
    const std::string_view bytes(reinterpret_cast<const char*>(request.Value.Plist.data()), request.Value.Plist.size());
    base::Result<sim::Plist> parsed = sim::prefs::Deserialize(bytes);
    if (!parsed.ok()) return false;
    value = std::move(*parsed);
  }
  return firefoxWrite(static_cast<int>(request.Key), request.Restore, value);
}

int runFirefoxPreferences() {
  base::Result<std::string> input = base::ReadUpTo(0, kFirefoxRequestLimit, "standard input");
  if (!input.ok() || input->size() > kFirefoxRequestLimit) return 1;
  base::Result<FirefoxRequest> request = DecodeFirefoxRequest(*input);
  if (!request.ok()) return 1;
  const helper::Account& account = request->Account;

  if (::getuid() == 0 && ::geteuid() == 0) {
    base::Result<std::string> home = becomeFirefoxUser(account, lookupFirefoxUser, dropFirefoxPrivileges);
    if (!home.ok() || ::setenv("HOME", home->c_str(), 1) != 0) return 1;
  }
  // Holds for both ways in: after the drop, and for a role started directly as some user.
  if (::getuid() != account.UID || ::geteuid() != account.UID) return 1;
  if (ValidateFirefoxAccount(account, request->Restore)) return 1;
  std::string home;
  if (!homeOf(account.UID, &home)) return 1;
  openFirefoxDomain(home);
  if (!firefoxSync()) return 1;

  // A write leaves both values empty, so its reply is "[{},{}]" whatever was stored.
  std::array<FirefoxValue, 2> values;
  if (request->Write) {
    if (!writeFirefoxPreference(*request)) return 1;
  } else {
    for (int key = 0; key < 2; ++key) {
      std::optional<FirefoxValue> value = readFirefoxPreference(key);
      if (!value) return 1;
      values[static_cast<size_t>(key)] = std::move(*value);
    }
  }
  base::Result<std::string> reply = EncodeFirefoxReply(values);
  if (!reply.ok()) return 1;
  // A reader that went away fails the write instead of ending the process unseen.
  ::signal(SIGPIPE, SIG_IGN);
  return writeAll(1, *reply) ? 0 : 1;
}

}  // namespace tavmin::macos::helper
