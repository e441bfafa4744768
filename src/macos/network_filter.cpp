/*
 * Publishes a website policy for one account to a code-signed extension over a local socket, and
 * reports whether the extension holds that policy. Publish stores the policy under its SHA-256
 * fingerprint; an accept thread hands each connection to a handler thread, which checks the peer,
 * reads a fingerprint line and answers with the current record. A matching line is the
 * acknowledgement that Verify looks for. Policy, acknowledgement and peer state are shared under
 * mu_, and Close stops the threads in a fixed order. The free functions at the end run the helper
 * to save the filter configuration or read its state.
 */
#include "macos/network_filter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "failure/failure.h"
#include "macos/network_removal.h"
#include "macos/session_channel.h"
#include "macos/trust.h"
#include "sim/process.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/writer.h"

namespace tavmin::macos {

namespace codesign = sim::codesign;
using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestDeadline = 3s;
// A peer counts as present for this long after its last request line; notePeer restarts the
// window.
constexpr auto kPeerWindow = 5s;
// An acknowledgement older than this no longer satisfies Verify, and makes Publish try to enable
// the filter again.
constexpr auto kHealthWindow = 5s;
constexpr auto kEnableSpacing = 10s;
constexpr auto kFlushSpacing = 1s;
constexpr auto kFlushDeadline = 3s;
// Bounds the accept loop to about 20 connections a second, as it waits this long after each one.
constexpr auto kAcceptPace = 50ms;
// Larger than kLineLimit, so a line slightly too long is still read to its newline and then
// refused by length.
constexpr size_t kReadBuffer = 128;
constexpr size_t kLineLimit = 65;  // 64 hex digits and the newline

const Error ErrInvalidCategories = base::New("invalid website categories");

// The fingerprint is a hash of these bytes, so any change to key order, version or fields changes
// every fingerprint as well as the record the peer receives.
void WriteRecord(strictjson::Writer& w, const networkPolicy& p, std::string_view fingerprint) {
  w.BeginObject();
  w.Key("version");
  w.Int(2);
  w.Key("account");
  w.BeginObject();
  w.Key("generated_uid");
  w.String(p.account.generated_uid);
  w.Key("uid");
  w.Uint(p.account.uid);
  w.Key("record_name");
  w.String(p.account.record_name);
  w.EndObject();
  w.Key("domains");
  w.BeginArray();
  for (const std::string& d : p.domains) w.String(d);
  w.EndArray();
  w.Key("categories");
  w.BeginArray();
  for (const std::string& c : p.categories) w.String(c);
  w.EndArray();
  w.Key("fingerprint");
  w.String(fingerprint);
  w.EndObject();
}

// Writer errors are checked once, after the whole record is written, and no partial record is
// returned.
base::Result<std::string> Encode(const networkPolicy& p, std::string_view fingerprint) {
  strictjson::Writer w(256);
  WriteRecord(w, p, fingerprint);
  if (w.error()) return w.error();
  return std::move(w.out());
}

// Waits until fd is ready for events or ctx ends (its deadline included); true when ready.
bool WaitReady(int fd, short events, const base::Context& ctx) {
  // An ended context wins even when fd is ready too. Any returned event counts as ready, including
  // a hang-up or error, so the caller's next read or send meets the actual failure.
  for (;;) {
    struct ::pollfd fds[2] = {{fd, events, 0}, {ctx.WaitFd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ctx.Done()) return false;
    return fds[0].revents != 0;
  }
}

// A tool that runs but exits unsuccessfully is an error here, just like one that cannot be run.
base::Error RunTool(const base::Context& ctx, std::string_view tool, std::vector<std::string> args) {
  sim::Command c;
  c.path = sim::Path(tool);
  c.args = std::move(args);
  auto out = sim::Run(ctx, c);
  if (!out.ok()) return out.error();
  if (!out->status.Success()) return base::New(std::string(tool) + " failed");
  return {};
}

}  // namespace

base::Result<std::string> encodePolicy(const networkPolicy& policy) { return Encode(policy, policy.fingerprint); }

// Hashes the record with an empty fingerprint field, as a hash cannot cover itself. Whatever
// policy.fingerprint already holds has no effect on the result.
base::Result<std::string> policyFingerprint(const networkPolicy& policy) {
  auto bytes = Encode(policy, "");
  if (!bytes.ok()) return bytes.error();
  return base::Sha256Hex(*bytes);
}

// --- Resolver flush

resolverFlush::resolverFlush(base::Clock& clock, std::function<Error(const base::Context&)> flush)
    : clock_(clock), flush_(std::move(flush)) {
  // The context must exist before the thread starts, because run() waits on it at once.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  task_ = std::jthread([this] { run(); });
}

resolverFlush::~resolverFlush() { close(); }

// Cancelling first ends a wait in run(), so the join can return. The joinable check lets the
// destructor call this again after an explicit close.
void resolverFlush::close() {
  cancel_();
  if (task_.joinable()) task_.join();
}

// The first request flushes at once; later ones keep kFlushSpacing from the end of the previous
// flush. With a flush finished at 10.0 s, a request at 10.4 s waits 0.6 s, and others arriving
// meanwhile share that flush.
void resolverFlush::run() {
  std::optional<base::nanoseconds> next;
  while (!pending_.Wait(ctx_)) {
    if (next && clock_.Monotonic() < *next) {
      // Shared with the timer: a call already under way when the wait ends must not outlive it.
      auto due = std::make_shared<base::Signal>();
      auto timer = clock_.AfterFunc(*next - clock_.Monotonic(), [due] { due->Notify(); });
      const Error err = due->Wait(ctx_);
      timer->Stop();
      if (err) return;
    }
    pending_.TryReceive();  // a request during the wait is served by this flush
    // A failed flush is not retried here and still starts the spacing; reporting the error is left
    // to the callback.
    static_cast<void>(flush_(ctx_));
    next = clock_.Monotonic() + kFlushSpacing;
  }
}

Error flushResolver(const base::Context& ctx) {
  // One deadline covers both tools, so the second gets only what the first leaves of the 3 s.
  auto [deadline_ctx, cancel] = base::WithDeadline(ctx, base::SystemClock(), base::SystemClock().Monotonic() + kFlushDeadline);
  // The second tool runs even if the first fails; a single failure is returned as it is, two are
  // joined.
  Error first = RunTool(deadline_ctx, "/usr/bin/dscacheutil", {"-flushcache"});
  Error second = RunTool(deadline_ctx, "/bin/launchctl", {"kill", "SIGHUP", "system/com.apple.mDNSResponder"});
  if (first && second) return base::Join({first, second});
  return first ? first : second;
}

// --- Peer check

int tavmin_network_peer(int descriptor, std::string_view identifier, bool root, const codesign::StaticCode* own_code) {
  // Returns 1 for an accepted peer and 0 for every failure, so an error while checking counts as a
  // refusal.
  if (own_code == nullptr) return 0;
  auto requirement = codesign::CompileRequirement(RequirementFor(identifier));
  if (!requirement.ok()) return 0;
  // The daemon runs from its installed path; the extension from either application bundle.
  std::vector<std::string> executables;
  if (identifier == kDaemonIdentifier) {
    executables = {sim::Path(sim::kInstalledDaemon)};
  } else {
    executables = {sim::Path(sim::kNetworkExtensionExecutable), sim::Path(sim::kApplicationsNetworkExtensionExecutable)};
  }
  // The peer must meet the signing requirement and also run from one of the listed paths.
  auto peer = codesign::CodeOfConnection(descriptor, *requirement, executables);
  if (!peer.ok()) return 0;
  // Both ids must be 0: a set-uid root program started by uid 501 has euid 0 but ruid 501 and is
  // refused.
  if (root && (peer->token.euid != 0 || peer->token.ruid != 0)) return 0;
  auto peer_team = team(peer->code);
  auto own_team = team(*own_code);
  // A missing team on either side refuses the peer, so two programs without a team do not match
  // each other.
  return peer_team && own_team && *peer_team == *own_team ? 1 : 0;
}

// Looks up this process's own code on each call; if that fails, the null pointer makes the check
// return 0.
int tavmin_network_peer(int descriptor, std::string_view identifier, bool root) {
  auto self = codesign::SelfCode();
  return tavmin_network_peer(descriptor, identifier, root, self.ok() ? &*self : nullptr);
}

// Leaves the socket file to its owner alone. The first step that fails ends the call, with the
// path in the error.
Error networkSocketPermissions(const std::string& path, uid_t uid, gid_t gid) {
  int rc;
  do {
    rc = ::chown(path.c_str(), uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Errno(errno, "chown", path);
  if (::chmod(path.c_str(), 0600) != 0) return base::Errno(errno, "chmod", path);
  return {};
}

// --- Server

NetworkFilter::NetworkFilter(Options options)
    : opts_(std::move(options)), clock_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()) {}

// The threads use a raw pointer to this object, so they have to be joined before its members go.
NetworkFilter::~NetworkFilter() { Close(); }

// Both checks come before any socket or thread is created.
base::Result<std::shared_ptr<NetworkFilter>> NewNetworkFilter(NetworkFilter::Configure configure,
                                                              NetworkFilter::Changed changed, logfmt::Logger logger) {
  if (!configure) return Error(ErrUnavailable);
  if (Error err = RequirePrivilegedInstall()) return err;
  NetworkFilter::Options options{.configure = std::move(configure),
                                 .changed = std::move(changed),
                                 .logger = std::move(logger),
                                 .clock = nullptr,
                                 .flush = flushResolver,
                                 .own_code = std::nullopt,
                                 .listen = true};
  return openNetworkFilter(std::move(options));
}

namespace {

// The session directory, trusted when root's and writable by nobody else, then set to 0755; and
// the listening socket in it, replacing only a stale socket of root's.
base::Result<base::UniqueFd> ListenNetwork(std::optional<SocketDirectory>& dir_out) {
  const std::string dir_path = sim::Path(kSessionDirectory);
  if (Error err = SocketDirectory::Create(dir_path, 0755)) return err;
  auto dir = SocketDirectory::Open(dir_path);
  if (!dir.ok()) return Error(ErrUnavailable);
  const struct ::stat& st = dir->status();
  // Judges the directory that was opened, not the path again: it must belong to root, with no
  // write bit for group or others.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error(ErrUnavailable);
  if (Error err = dir->SetMode(0755)) return err;

  auto stale = dir->Entry(kNetworkSocketName);
  if (stale.ok()) {
    // Something other than a socket, or a socket of another owner, is left in place and stops the
    // start.
    if (!S_ISSOCK(stale->st_mode) || stale->st_uid != 0) return Error(ErrUnavailable);
    if (Error err = dir->Remove(kNetworkSocketName)) return err;
  } else if (!base::IsErrno(stale.error(), ENOENT)) {
    // A missing entry is the normal case and goes on to listen; another lookup error does not.
    return stale.error();
  }
  auto sock = dir->Listen(kNetworkSocketName, [](const std::string& path) { return networkSocketPermissions(path, 0, 0); });
  if (!sock.ok()) return sock.error();
  // Handed over only once listening has succeeded, so Close removes a socket only when this filter
  // made it.
  dir_out = std::move(*dir);
  return sock;
}

}  // namespace

base::Result<std::shared_ptr<NetworkFilter>> openNetworkFilter(NetworkFilter::Options options) {
  if (!options.configure) return Error(ErrUnavailable);
  std::shared_ptr<NetworkFilter> f(new NetworkFilter(std::move(options)));
  if (f->opts_.listen) {
    auto listener = ListenNetwork(f->directory_);
    if (!listener.ok()) return listener.error();
    f->listener_ = std::move(*listener);
  }
  if (!f->opts_.own_code) {
    // Read once and kept for all handlers. If it cannot be read, own_code stays empty and each
    // peer is refused.
    auto self = codesign::SelfCode();
    if (self.ok()) f->opts_.own_code = std::move(*self);
  }
  std::tie(f->ctx_, f->cancel_) = base::WithCancel(base::Context::Background());
  // A shared pointer held by the filter's own threads would keep it alive for ever; a raw one
  // works because Close joins them.
  NetworkFilter* raw = f.get();
  f->resolver_ = std::make_unique<resolverFlush>(f->clock_, [raw](const base::Context& ctx) {
    Error err = raw->opts_.flush(ctx);
    // An error caused by closing down is not worth a warning.
    if (err && !ctx.Done()) {
      raw->opts_.logger.Warn("Cannot flush the system resolver cache", "macos.resolver_flush_failed",
                             {logfmt::Err(err)});
    }
    return err;
  });
  // Started last, since the loop relies on the listener, the context and own_code being set.
  if (f->opts_.listen) f->acceptor_ = std::jthread([raw] { raw->acceptLoop(); });
  return f;
}

void NetworkFilter::acceptLoop() {
  for (;;) {
    // Watching the context beside the listener lets Close wake this thread while no client
    // connects.
    struct ::pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {ctx_.WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ctx_.Done()) return;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // One connection taken up per tick.
    struct ::pollfd wake = {ctx_.WaitFd(), POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(kAcceptPace.count()));
    if (ctx_.Done()) return;
    if (!gate_.try_acquire()) continue;  // all slots busy: conn closes here
    std::lock_guard lock(handlers_mu_);
    // Erasing a finished handler joins its thread. This happens only when a new connection gets a
    // slot, so finished records may stay in the list until then.
    std::erase_if(handlers_, [](const Handler& h) { return h.done.load(); });
    // The thread keeps a reference to its record, which relies on the list leaving elements in
    // place while others are added or erased.
    Handler& h = handlers_.emplace_back();
    // Set before the thread starts, as serve() reads it first.
    h.connection = std::move(conn);
    h.thread = std::jthread([this, &h] { serve(h); });
  }
}

// done is set last because the accept loop may erase the record once it sees it. The slot is given
// back on every path, accepted peer or not.
void NetworkFilter::serve(Handler& handler) {
  const int fd = handler.connection.get();
  if (tavmin_network_peer(fd, kNetworkExtensionIdentifier, true, opts_.own_code ? &*opts_.own_code : nullptr) == 1) {
    serveRequest(fd);
  }
  handler.connection.reset();
  gate_.release();
  handler.done = true;
}

void NetworkFilter::serveRequest(int connection) {
  // On the filter's clock, as every other interval here.
  const auto [request, cancel] = base::WithTimeout(ctx_, kRequestDeadline, clock_);
  char buf[kReadBuffer];
  size_t have = 0;
  const char* newline = nullptr;
  // A request may arrive in pieces, so reading goes on until a newline, a full buffer, end of
  // input or the deadline. Only the newly read bytes are searched.
  while (newline == nullptr && have < sizeof buf) {
    const ssize_t n = ::read(connection, buf + have, sizeof buf - have);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitReady(connection, POLLIN, request)) return;
      continue;
    }
    if (n <= 0) return;
    newline = static_cast<const char*>(std::memchr(buf + have, '\n', static_cast<size_t>(n)));
    have += static_cast<size_t>(n);
  }
  // With 64 digits the newline is at index 64, and 64 + 1 = 65 passes; one more digit gives 66 and
  // is refused.
  if (newline == nullptr || static_cast<size_t>(newline - buf) + 1 > kLineLimit) return;
  const std::string_view line(buf, static_cast<size_t>(newline - buf));

  std::lock_guard lock(mu_);
  // Any checked peer that sends a line of allowed length counts as present, even if the
  // fingerprint is old or no policy exists yet.
  notePeer();
  if (policy_.fingerprint.empty()) return;
  // Only the current fingerprint renews the acknowledgement. A peer with another one still gets
  // the policy below, and can acknowledge it in a later request.
  if (line == policy_.fingerprint) {
    ack_ = policy_.fingerprint;
    verified_ = clock_.Monotonic();
  }
  auto reply = encodePolicy(policy_);
  if (!reply.ok()) return;
  reply->push_back('\n');
  // Written under mu_, as a publisher must not change the policy mid-reply; the deadline bounds it.
  size_t sent = 0;
  while (sent < reply->size()) {
    const ssize_t n = ::send(connection, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitReady(connection, POLLOUT, request)) return;
      continue;
    }
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Needs mu_ held. The changed callback runs under that lock too, and only on the step from absent
// to present, so it must not wait for a thread that needs mu_.
void NetworkFilter::notePeer() {
  last_peer_ = clock_.Monotonic();
  if (!peer_active_ && opts_.changed) opts_.changed();
  peer_active_ = true;
  if (peer_expiry_) peer_expiry_->Stop();
  // The weak pointer keeps a pending timer from prolonging the filter's life; a late call finds
  // nothing to lock.
  std::weak_ptr<NetworkFilter> self = weak_from_this();
  peer_expiry_ = clock_.AfterFunc(kPeerWindow, [self] {
    if (auto f = self.lock()) f->expirePeer();
  });
}

void NetworkFilter::expirePeer() {
  std::lock_guard lock(mu_);
  // The time is checked again because an old timer's call may have waited for mu_ while a new
  // request came in. With requests at 10 s and 14.9 s, a call at 15 s sees 0.1 s and does nothing.
  // After Close the timer is null.
  if (!peer_expiry_ || !peer_active_ || clock_.Monotonic() - last_peer_ < kPeerWindow) return;
  peer_active_ = false;
  if (opts_.changed) opts_.changed();
}

Error NetworkFilter::Publish(const base::Context& ctx, const NetworkAccount& account,
                             const std::vector<std::string>& domains, const std::vector<std::string>& categories) {
  networkPolicy next;
  next.categories = categories;
  // Sorting and removing duplicates makes the fingerprint independent of how categories are
  // listed. Domains keep the caller's order, so reordering them gives a new fingerprint.
  std::sort(next.categories.begin(), next.categories.end());
  next.categories.erase(std::unique(next.categories.begin(), next.categories.end()), next.categories.end());
  for (const std::string& c : next.categories) {
    if (c != "adult" && c != "gambling") return ErrInvalidCategories;
  }
  next.domains = domains;
  next.account = account;
  const bool non_empty = !next.domains.empty() || !next.categories.empty();
  auto fingerprint = policyFingerprint(next);
  if (!fingerprint.ok()) return fingerprint.error();
  next.fingerprint = std::move(*fingerprint);

  bool enable = false;
  {
    std::lock_guard lock(mu_);
    const bool changed = next.fingerprint != policy_.fingerprint;
    const bool published_before = !policy_.fingerprint.empty();
    // ack_ keeps the old fingerprint, so after a change Verify fails until the peer sends the new
    // one.
    policy_ = std::move(next);
    // Replacing a published policy with an empty one also flushes, but a first policy that is
    // empty does not.
    if (changed && (non_empty || published_before) && resolver_) resolver_->request();
    const base::nanoseconds now = clock_.Monotonic();
    if (non_empty && now >= next_enable_) {
      enable = !enabled_ || !verified_ || now - *verified_ > kHealthWindow;
      // Set before the attempt, so a failed one also counts: after a try at 100 s, a Publish at
      // 105 s stores its policy and returns success without calling configure.
      if (enable) next_enable_ = now + kEnableSpacing;
    }
  }
  if (!enable) return {};
  // Called without mu_, so handlers and Verify can go on while the configuration is being changed.
  if (Error err = opts_.configure(ctx, true)) return err;
  std::lock_guard lock(mu_);
  if (!enabled_ && opts_.changed) opts_.changed();
  enabled_ = true;
  return {};
}

// Without a requirement, a filter that was never enabled or acknowledged passes. Otherwise the
// acknowledgement must name the current policy and be at most kHealthWindow old.
Error NetworkFilter::Verify(bool required) {
  std::lock_guard lock(mu_);
  if (!required && !enabled_ && !verified_) return {};
  if (!policy_.fingerprint.empty() && ack_ == policy_.fingerprint && verified_ &&
      clock_.Monotonic() - *verified_ <= kHealthWindow) {
    return {};
  }
  return ErrUnavailable;
}

void NetworkFilter::MemberConsoleChanged() {
  std::lock_guard lock(mu_);
  // An empty policy filters nothing, so a console change then needs no flush.
  if (!policy_.fingerprint.empty() && (!policy_.domains.empty() || !policy_.categories.empty()) && resolver_) {
    resolver_->request();
  }
}

void NetworkFilter::Close() {
  std::call_once(closed_, [this] {
    // The accept thread is joined before the handlers are collected, as it alone adds to the list.
    // The handlers are joined without either mutex held, because they may need mu_ to finish.
    if (resolver_) resolver_->close();
    cancel_();
    if (acceptor_.joinable()) acceptor_.join();
    std::list<Handler> handlers;
    {
      std::lock_guard lock(handlers_mu_);
      handlers.splice(handlers.end(), handlers_);
    }
    handlers.clear();  // joins each handler; their waits end with the context
    if (directory_) directory_->RemoveSocket();
    listener_.reset();
    directory_.reset();
    // Taken only after the handlers have ended, since notePeer could set a new timer. It is
    // destroyed after mu_ is released, so an expiry call waiting for the lock can get it.
    std::unique_ptr<base::Timer> timer;
    {
      std::lock_guard lock(mu_);
      timer = std::move(peer_expiry_);
      if (timer) timer->Stop();
    }
  });
}

// --- Helper roles

namespace {

constexpr auto kStatusDeadline = 8s;

}  // namespace

// trustedHelper returns an error when the check fails, so no error means available.
bool NetworkFilterAvailable() { return !trustedHelper(sim::Path(sim::kNetworkExtensionExecutable)); }

sim::Command saveCommand(const std::string& executable, std::vector<std::string> args) {
  sim::Command c;
  c.path = executable;
  c.args = std::move(args);
  c.fds[1] = sim::Descriptor::Null();
  // The helper is asked to terminate when its time ends, which gives it a chance to answer.
  c.on_deadline = sim::DeadlineAction::kTerminate;
  return c;
}

Error SaveNetworkFilter(const base::Context& ctx) {
  if (Error err = RequirePrivilegedInstall()) return err;
  auto helper = helperPath();
  if (!helper.ok()) return Error(ErrUnavailable);
  auto child = sim::Subprocess::Start(saveCommand(*helper, {"network-enable"}));
  if (!child.ok()) return failure::Wrap(ErrUnavailable, child.error());
  // No bound of its own: the caller's context ends it, and the role answers SIGTERM within 30 s.
  static_cast<void>(child->Wait(ctx));
  // The outcome comes from the exit status, not from Wait; without a status the result is
  // ErrUnavailable. Code 3 counts only for a normal exit and gets its own error, so callers can
  // tell it from other failures.
  const auto& status = child->exit_status();
  if (status && status->Success()) return {};
  if (status && !status->signaled && status->value == 3) return Error(ErrWebsiteSaveUnanswered);
  return Error(ErrUnavailable);
}

base::Result<int> readNetworkConfiguration(const base::Context& ctx) {
  if (Error err = RequirePrivilegedInstall()) return err;
  auto helper = helperPath();
  if (!helper.ok()) return Error(ErrUnavailable);
  sim::Command c;
  c.path = *helper;
  c.args = {"network-filter-status"};
  c.fds[1] = sim::Descriptor::Null();
  // Adds a limit of 8 s to whatever bound the caller's context has.
  auto [deadline_ctx, cancel] = base::WithDeadline(ctx, base::SystemClock(), base::SystemClock().Monotonic() + kStatusDeadline);
  auto out = sim::Run(deadline_ctx, c);
  if (!out.ok() || out->status.signaled) return Error(ErrUnavailable);
  // The exit code carries the state, so 1 means enabled rather than failed, and 0 means no
  // configuration. An unknown code is an error, never a guess at a state.
  switch (out->status.value) {
    case 0:
      return kNoConfiguration;
    case 3:
      return kConfigurationOff;
    case 1:
      return kConfigurationEnabled;
    case 4:
      return kProxyConfiguration;
    default:
      return Error(ErrUnavailable);
  }
}

base::Result<bool> NetworkConfigurationSaved(const base::Context& ctx) {
  auto state = readNetworkConfiguration(ctx);
  if (!state.ok()) return state.error();
  // A configuration that is off, or a proxy one, still counts as saved.
  return *state != kNoConfiguration;
}

Error VerifyNetworkFilterReleased(const base::Context& ctx) {
  auto state = readNetworkConfiguration(ctx);
  if (!state.ok()) return state.error();
  // Off is enough here, while an enabled or proxy configuration fails.
  return *state == kNoConfiguration || *state == kConfigurationOff ? Error() : Error(ErrUnavailable);
}

Error VerifyNetworkFilterRemoved(const base::Context& ctx) {
  auto state = readNetworkConfiguration(ctx);
  if (!state.ok()) return state.error();
  // Stricter than the released check: a configuration that is merely off still fails.
  return *state == kNoConfiguration ? Error() : Error(ErrUnavailable);
}

base::Result<bool> WebsiteFilterEnabled(const base::Context& ctx) {
  auto state = readNetworkConfiguration(ctx);
  if (!state.ok()) return state.error();
  // A proxy configuration gives false here, though NetworkConfigurationSaved reports it as saved.
  return *state == kConfigurationEnabled;
}

base::Result<bool> WebsiteFilterActive(const base::Context& ctx) {
  // An inactive extension settles the answer, so the helper is run only when the extension is
  // active.
  auto active = NetworkExtensionActive(ctx);
  if (!active.ok()) return active.error();
  if (!*active) return false;
  return WebsiteFilterEnabled(ctx);
}

}  // namespace tavmin::macos
