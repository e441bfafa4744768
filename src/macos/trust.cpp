/*
 * Decides whether this process is the installed root daemon and whether files and bundles on disk
 * may be relied on, judging by location, ownership, mode and code signature. The privileged gates
 * check the process itself first, then hand the costlier file and signature checks to a
 * signatureCache as a callback. The cache reuses a success only while its signatureWatch, built
 * before the checks ran, reports no change. Refusals of the gates carry ErrPrivileged, while
 * trustedHelper and the system text readers answer with ErrUnavailable.
 */
#include "macos/trust.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/pass.h"
#include "filesecurity/filesecurity.h"
#include "sim/root.h"
#include "sim/sysctl.h"
#include "strictjson/reader.h"

#ifndef TAVMIN_UNSIGNED_BETA
// A build that sets nothing gets the strict gate, since RequireServiceInstall compares this text
// with "true".
#define TAVMIN_UNSIGNED_BETA "false"
#endif

namespace tavmin::macos {
namespace {

using base::Error;
namespace codesign = sim::codesign;

using filesecurity::Absolute;
using filesecurity::Parent;

// The running executable, absolute and with links resolved, as the program started.
base::Result<std::string> RunningExecutable() {
  const std::string& exe = sim::ProgramPath();
  if (exe.empty()) return base::Errno(ENOENT, "realpath", "/proc/self/exe");
  return exe;
}

// Both ids must be 0: a set-uid start from a user account has effective id 0 but keeps the user's
// real id, and does not count as root.
bool IsRoot() { return ::getuid() == 0 && base::EffectiveUid() == 0; }

std::string P(std::string_view platform_path) { return sim::Path(platform_path); }

}  // namespace

std::string_view UnsignedBeta() { return TAVMIN_UNSIGNED_BETA; }

// The identifier is inserted as it stands between the quotes, so it must not contain a quote
// itself.
std::string RequirementFor(std::string_view identifier) {
  std::string text = "anchor apple generic and identifier \"";
  text.append(identifier).push_back('"');
  return text;
}

// Walks from the file up to "/", because whoever can write to a directory on the way can swap what
// lies below it. Each element must be no link, belong to root or the effective user, and pass the
// mode and ACL checks; the first failure ends the walk. For /usr/local/bin/tool the elements are
// the tool, /usr/local/bin, /usr/local, /usr and "/".
base::Error trustedHelper(const std::string& path) {
  auto abs = Absolute(path);
  if (!abs.ok()) return failure::Wrap(ErrUnavailable, abs.error());
  const uid_t euid = base::EffectiveUid();
  std::string element = *abs;
  for (bool leaf = true;; leaf = false) {
    struct ::stat st {};
    // lstat rather than stat, so that a link is seen as a link and refused instead of being judged
    // by its target.
    if (::lstat(element.c_str(), &st) != 0) return failure::Wrap(ErrUnavailable, base::Errno(errno, "lstat", element));
    auto untrusted = [&](std::string_view why) {
      return failure::Wrap(ErrUnavailable, base::New(element + ": " + std::string(why)));
    };
    if (S_ISLNK(st.st_mode)) return untrusted("symbolic link");
    // Mode 0755 masked with 022 gives 0 and passes; 0775 gives 020 and is refused.
    if ((st.st_mode & 022) != 0) return untrusted("writable by group or others");
    if (st.st_uid != 0 && st.st_uid != euid) return untrusted("foreign owner");
    if (Error err = filesecurity::CheckACL(element, false)) return failure::Wrap(ErrUnavailable, err);
    if (leaf) {
      if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return untrusted("not an executable file");
      if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) return untrusted("set-id bit");
    } else if (!S_ISDIR(st.st_mode)) {
      return untrusted("not a directory");
    }
    if (element == "/") return {};
    element = Parent(element);
  }
}

base::Result<std::string> ReadTrustedRootFile(const std::string& path, size_t limit) {
  auto bytes = filesecurity::ReadRootOwned(path, limit);
  if (!bytes.ok()) return failure::Wrap(ErrUnavailable, bytes.error());
  return bytes;
}

bool runningInstalledCore() {
  const auto exe = RunningExecutable();
  return exe.ok() && *exe == P(kInstalledDaemon);
}

// Covers location, ownership and mode only; no signature is examined here, unlike in
// RequirePrivilegedInstall.
bool installedRootCore() { return IsRoot() && runningInstalledCore() && trustedHelper(P(kInstalledDaemon)).ok(); }

// The installed daemon and the installed helper both map to the installed helper. Any other
// executable gets the sibling in its own directory, so /usr/local/bin/copy/tavmind yields
// /usr/local/bin/copy/tavmin-app. The result is only a path: nothing here checks that it exists or
// is trusted.
std::string helperForExecutable(const std::string& executable) {
  if (executable == P(kInstalledDaemon) || executable == P(kInstalledHelper)) return P(kInstalledHelper);
  return Parent(executable) + "/" + std::string(kSiblingHelper);
}

base::Result<std::string> helperPath() {
  const auto exe = RunningExecutable();
  if (!exe.ok()) return failure::Wrap(ErrUnavailable, exe.error());
  return helperForExecutable(*exe);
}

// Absent entitlements pass, while entitlements that cannot be decoded fail in either mode. A
// listed entitlement is tolerated only as the boolean false: the text "yes", a number or null all
// refuse the signature.
bool hardenedSignature(const codesign::SigningInfo& info, bool entitlements_must_be_object) {
  if ((info.flags & codesign::kFlagRuntime) == 0) return false;
  if (!info.entitlements) return true;
  auto value = strictjson::Decode(*info.entitlements);
  if (!value.ok()) return false;
  if (!value->is_object()) return !entitlements_must_be_object;
  for (std::string_view name : kUnsafeEntitlements) {
    const strictjson::Value* v = value->Find(name);
    if (v != nullptr && !(v->is_bool() && !v->as_bool())) return false;
  }
  return true;
}

std::optional<std::string> tavmin_signing_team(const codesign::StaticCode& code) {
  auto info = codesign::ReadSigningInfo(code);
  if (!info.ok() || !info->team || info->team->empty() || !hardenedSignature(*info, true)) return std::nullopt;
  return info->team;
}

// Differs from tavmin_signing_team in accepting entitlements that decode to something other than
// an object.
std::optional<std::string> team(const codesign::StaticCode& code) {
  auto info = codesign::ReadSigningInfo(code);
  if (!info.ok() || !info->team || !hardenedSignature(*info, false)) return std::nullopt;
  return info->team;
}

// Reads the team without asking for the hardened runtime or looking at entitlements, so the answer
// identifies a signer but says nothing about how the code is restricted.
std::optional<std::string> tavmin_session_team(const codesign::StaticCode& code) {
  auto info = codesign::ReadSigningInfo(code);
  if (!info.ok() || !info->team || info->team->empty()) return std::nullopt;
  return info->team;
}

// Establishes the caller before the target: this process must satisfy the daemon requirement and
// carry the expected team, otherwise no target can pass. The target must then meet its own
// requirement and have the same team under the strict hardening rules. Any failure on the way
// yields 0, so callers cannot tell a missing bundle from a wrong signature.
int tavmin_trusted_app_signature(const char* path, const char* team_id, const char* requirement) {
  auto own_req = codesign::CompileRequirement(kDaemonRequirement);
  auto target_req = codesign::CompileRequirement(requirement);
  if (!own_req.ok() || !target_req.ok()) return 0;
  auto self = codesign::SelfCode();
  if (!self.ok() || codesign::CheckValidity(*self, &*own_req)) return 0;
  auto own_team = tavmin_signing_team(*self);
  if (!own_team || *own_team != team_id) return 0;
  auto target = codesign::StaticCodeForPath(path);
  if (!target.ok() || codesign::CheckValidity(*target, &*target_req)) return 0;
  auto target_team = tavmin_signing_team(*target);
  return target_team && *target_team == *own_team ? 1 : 0;
}

base::Error trustedAppSignature(const std::string& path, std::string_view identifier) {
  const std::string team_id(kTeamIdentifier);
  if (tavmin_trusted_app_signature(path.c_str(), team_id.c_str(), RequirementFor(identifier).c_str()) != 1) {
    return ErrPrivileged;
  }
  return {};
}

base::Error trustedBrokerSignature(const std::string& path) { return trustedAppSignature(path, kApplicationIdentifier); }

// Needs the ad hoc flag and no team together; a failure to read the own signature also answers 0,
// meaning not known to be ad hoc.
int tavmin_adhoc_self() {
  auto self = codesign::SelfCode();
  if (!self.ok()) return 0;
  auto info = codesign::ReadSigningInfo(*self);
  if (!info.ok()) return 0;
  return (info->flags & codesign::kFlagAdhoc) != 0 && (!info->team || info->team->empty()) ? 1 : 0;
}

bool AdhocSigned() { return tavmin_adhoc_self() == 1; }

// The user and executable tests run on every call, outside the cache, because a file watch says
// nothing about the process. Only the file and signature checks are cached, and they may be reused
// because the watch covers the daemon, the ancestors and the bundle.
base::Error RequirePrivilegedInstall() {
  if (!IsRoot()) return ErrPrivileged;
  if (!runningInstalledCore()) return ErrPrivileged;
  return installedSignature().check(P(kInstalledDaemon), P(kInstalledBundle), [] () -> Error {
    if (trustedHelper(P(kInstalledDaemon)) || trustedHelper(P(kInstalledHelper))) return ErrPrivileged;
    return trustedAppSignature(P(kInstalledBundle), kApplicationIdentifier);
  });
}

// An error converts to true, so the first line accepts whatever passes the full gate. The other
// route is open only to a beta build running as the installed root core, and only while the state
// directory does not exist yet; it checks file trust but no signature.
base::Error RequireServiceInstall() {
  if (!RequirePrivilegedInstall()) return {};
  if (UnsignedBeta() != "true" || !IsRoot() || !runningInstalledCore()) return ErrPrivileged;
  struct ::stat st {};
  const std::string state = P(kInstalledStateDirectory);
  // Anything at that path refuses, even a dangling link, and so does a failure other than ENOENT,
  // since absence is then unproven.
  if (::lstat(state.c_str(), &st) == 0 || errno != ENOENT) return ErrPrivileged;
  if (trustedHelper(P(kInstalledDaemon)) || trustedHelper(P(kInstalledHelper))) return ErrPrivileged;
  return {};
}

bool TrustedApplicationsBundle() {
  return applicationsSignature()
      .check(P(kApplicationsExecutable), P(kApplicationsBundle),
             [] { return trustedAppSignature(P(kApplicationsBundle), kApplicationIdentifier); })
      .ok();
}

std::pair<bool, base::Error> ApplicationsBundleExists() {
  struct ::stat st {};
  const std::string path = P(kApplicationsBundle);
  if (::lstat(path.c_str(), &st) == 0) return {true, {}};
  if (errno == ENOENT) return {false, {}};
  return {false, base::Errno(errno, "lstat", path)};
}

bool SupportedPlatform(std::string_view version, std::string_view architecture) {
  if (architecture != "arm64") return false;
  int parts = 0;
  uint64_t major = 0;
  while (true) {
    const size_t dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (++parts > 3) return false;
    if (parts == 1) {
      // Only "greater than 25" matters: a long run of digits is simply large.
      major = part.size() > 6 ? UINT64_MAX : std::strtoull(std::string(part).c_str(), nullptr, 10);
    }
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return major > 25;
}

namespace {

// Empty or overlong text is refused rather than cut: with a limit of 32, a value of 33 characters
// is an error.
base::Result<std::string> SystemText(std::string_view name, size_t max) {
  auto v = sim::Sysctl(name);
  if (!v.ok()) return failure::Wrap(ErrUnavailable, v.error());
  if (v->empty() || v->size() > max) return ErrUnavailable.error();
  return v;
}

}  // namespace

base::Result<std::string> OSVersion() { return SystemText("kern.osproductversion", 128); }
base::Result<std::string> OSBuild() { return SystemText("kern.osversion", 32); }

// --- Signature watch and cache.

namespace {

constexpr uint32_t kAllEvents = IN_DELETE_SELF | IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_UNMOUNT;
constexpr uint32_t kAncestorEvents = IN_DELETE_SELF | IN_ATTRIB | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

// The bundle is walked last on purpose. If the core lies inside the bundle, its parent directories
// were first registered as mere ancestors; the walk registers them again with the full mask and
// takes them off the ancestor list, so changes to their entries count.
base::Result<signatureWatch> signatureWatch::watchSignature(const std::string& core, const std::string& bundle) {
  signatureWatch w;
  w.queue_ = base::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (w.queue_.get() < 0) return failure::Wrap(ErrPrivileged, base::Errno(errno, "inotify_init1"));
  // Each registration counts as one opened file, as many times as a path is named.
  auto add = [&](const std::string& path, uint32_t mask, struct ::stat* info) -> Error {
    if (++w.files_ > kMaxFiles) return ErrPrivileged;
    struct ::stat st {};
    if (::stat(path.c_str(), &st) < 0) return failure::Wrap(ErrPrivileged, base::Errno(errno, "stat", path));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return ErrPrivileged;
    const int wd = ::inotify_add_watch(w.queue_.get(), path.c_str(), mask);
    if (wd < 0) return failure::Wrap(ErrPrivileged, base::Errno(errno, "inotify_add_watch", path));
    // A later registration of the same path replaces the mask, and so decides what it watches.
    std::erase(w.ancestors_, wd);
    if (mask == kAncestorEvents) w.ancestors_.push_back(wd);
    if (info != nullptr) *info = st;
    return {};
  };
  auto ancestors = [&](std::string dir) -> Error {
    for (;;) {
      if (Error err = add(dir, kAncestorEvents, nullptr)) return err;
      if (dir == "/") return {};
      dir = Parent(dir);
    }
  };
  // add follows links and so watches a link's target, but the lstat below keeps the walk from
  // descending through a link. Names are collected and the directory closed before recursing, so
  // nested levels do not hold directories open.
  std::function<Error(const std::string&, struct ::stat*)> walk = [&](const std::string& path,
                                                                       struct ::stat* info) -> Error {
    if (Error err = add(path, kAllEvents, info)) return err;
    struct ::stat lst {};
    if (::lstat(path.c_str(), &lst) < 0 || !S_ISDIR(lst.st_mode)) return {};
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return failure::Wrap(ErrPrivileged, base::Errno(errno, "opendir", path));
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
      if (Error err = walk(path + "/" + n, nullptr)) return err;
    }
    return {};
  };

  auto abs_core = Absolute(core);
  auto abs_bundle = Absolute(bundle);
  if (!abs_core.ok() || !abs_bundle.ok()) return ErrPrivileged.error();
  if (Error err = add(*abs_core, kAllEvents, &w.core_)) return err;
  if (Error err = ancestors(Parent(*abs_core))) return err;
  if (Error err = ancestors(Parent(*abs_bundle))) return err;
  if (Error err = walk(*abs_bundle, &w.bundle_)) return err;
  return w;
}

// Compares identity first, as a replaced path may now name a file that the old watch never
// covered. The stored core and bundle come from stat but are compared with lstat, so a path that
// is itself a link never matches and its verdict is not kept.
bool signatureWatch::unchanged(const std::string& core, const std::string& bundle) {
  struct ::stat c {}, b {};
  if (::lstat(core.c_str(), &c) < 0 || ::lstat(bundle.c_str(), &b) < 0) return false;
  if (c.st_dev != core_.st_dev || c.st_ino != core_.st_ino || b.st_dev != bundle_.st_dev ||
      b.st_ino != bundle_.st_ino) {
    return false;
  }
  pollfd p{queue_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  alignas(inotify_event) std::array<char, 4096> buf;
  bool same = true;
  // Drains the whole queue, so harmless sibling events do not come up again on the next call. An
  // event with a name on an ancestor's watch concerns another entry; one without a name concerns
  // the directory itself. A queue overflow arrives with no name and descriptor -1, and so counts
  // as a change.
  for (ssize_t n; (n = ::read(queue_.get(), buf.data(), buf.size())) > 0;) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
      const bool sibling = e->len > 0 && std::find(ancestors_.begin(), ancestors_.end(), e->wd) != ancestors_.end();
      if (!sibling) same = false;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return same;
}

// The watch is set up before verify runs, so a change made during verification leaves an event
// behind. In that case the verdict is discarded, verify runs again and its answer is returned
// without being cached. Failures are not cached either. The mutex is held throughout, so verify
// must not call check on the same cache.
base::Error signatureCache::check(const std::string& core, const std::string& bundle,
                                  const std::function<base::Error()>& verify) {
  std::lock_guard lock(mu_);
  if (watch_ && watch_->unchanged(core, bundle)) return {};
  watch_.reset();
  auto watch = signatureWatch::watchSignature(core, bundle);
  if (!watch.ok()) return verify();
  if (Error err = verify()) return err;
  if (!watch->unchanged(core, bundle)) return verify();
  watch_ = std::move(watch).value();
  return {};
}

signatureCache& installedSignature() {
  static signatureCache cache;
  return cache;
}

signatureCache& applicationsSignature() {
  static signatureCache cache;
  return cache;
}

}  // namespace tavmin::macos
