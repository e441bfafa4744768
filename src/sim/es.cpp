/*
 * Connects to a Unix socket, turns each received line into a checked message and hands subscribed
 * ones to a handler on a reader thread. Creation reads the configured outcome, connects, checks
 * the peer and starts that thread, which loops over poll, read, line splitting, parsing and the
 * subscription test. Answers go back over the same socket from the calling thread, under a lock
 * separate from the subscription list's. The destructor wakes the loop through an eventfd and
 * joins it.
 */
#include "sim/es.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "sim/files.h"
#include "sim/root.h"
#include "strictjson/reader.h"

namespace tavmin::sim::es {
namespace {

const base::Error ErrMessage = base::New("malformed endpoint-security message");

// The whole text must be decimal digits that fit T: "12" passes, while "-1", "1.5" and "1e3" fail,
// as does 4294967296 for a uint32_t.
template <class T>
bool unsignedValue(const strictjson::Value& v, T* out) {
  if (!v.is_number()) return false;
  const std::string& t = v.text();
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && p == t.data() + t.size();
}

}  // namespace

base::Result<Message> ParseMessage(std::string_view line) {
  if (line.empty() || line.size() > kMaxMessage) return ErrMessage;
  auto v = strictjson::Decode(line);
  if (!v.ok() || !v->is_object()) return ErrMessage;
  Message m;
  bool have_id = false, have_event = false, have_version = false, have_seq = false, have_time = false;
  for (const auto& [key, member] : v->object()) {
    bool ok = true;
    if (key == "msg_id") {
      ok = have_id = unsignedValue(member, &m.msg_id);
    } else if (key == "event") {
      uint32_t e = 0;
      // The bound is tested before the cast, so an accepted event is 0 to 1024; the fuzz target
      // traps on anything else.
      ok = have_event = unsignedValue(member, &e) && e <= 1024;
      m.event = static_cast<int>(e);
    } else if (key == "version") {
      ok = have_version = unsignedValue(member, &m.version);
    } else if (key == "global_seq") {
      ok = have_seq = unsignedValue(member, &m.global_seq);
    } else if (key == "mach_time_ns") {
      ok = have_time = unsignedValue(member, &m.mach_time_ns);
    } else if (key == "user" || key == "cdhash") {
      ok = member.is_string();
      if (ok) (key == "user" ? m.user : m.cdhash) = member.text();
    } else if (key == "euid") {
      uint32_t euid = 0;
      ok = unsignedValue(member, &euid);
      m.euid = euid;
    } else if (key == "auth" || key == "refuse_answer") {
      ok = member.is_bool();
      (key == "auth" ? m.auth : m.refuse_answer) = ok && member.as_bool();
    } else {
      ok = false;
    }
    if (!ok) return ErrMessage;
  }
  // Presence is tracked apart from the values because a missing number would otherwise pass as a
  // real 0.
  if (!have_id || !have_event || !have_version || !have_seq || !have_time) return ErrMessage;
  return m;
}

int Client::New(Handler handler, std::unique_ptr<Client>* out) {
  int result = kSuccess;
  bool subscribe_fails = false;
  auto config = ReadStateFile(Path(kConfigFile), 4096);
  if (!config.ok()) return kInternal;
  if (config->has_value()) {
    auto v = strictjson::Decode(**config);
    if (!v.ok() || !v->is_object()) return kInternal;
    if (const strictjson::Value* r = v->Find("result")) {
      uint32_t n = 0;
      if (!unsignedValue(*r, &n) || n > 1000) return kInternal;
      result = static_cast<int>(n);
    }
    if (const strictjson::Value* f = v->Find("subscribe_fails")) {
      if (!f->is_bool()) return kInternal;
      subscribe_fails = f->as_bool();
    }
  }
  // A configured failure returns before the socket is touched and leaves *out as it was.
  if (result != kSuccess) return result;

  const std::string path = Path(kSocket);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which keeps a zero byte after the path: with Linux's 108-byte
  // sun_path, 107 characters fit.
  if (fd.get() < 0 || path.size() >= sizeof addr.sun_path) return kInternal;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return kInternal;
  // The kernel side is root; anyone else serving the socket is not the kernel.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.uid != 0) {
    return kInternal;
  }
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) return kInternal;

  std::unique_ptr<Client> client(new Client);
  client->handler_ = std::move(handler);
  client->socket_ = std::move(fd);
  client->stop_ = std::move(stop);
  client->subscribe_fails_ = subscribe_fails;
  // Started last, since run() uses the handler and both descriptors at once; a message may reach
  // the handler before New returns.
  client->reader_ = std::jthread([c = client.get()] { c->run(); });
  *out = std::move(client);
  return kSuccess;
}

Client::~Client() {
  const uint64_t one = 1;
  // Nothing reads the counter back, so poll keeps reporting it. The loop looks at it only between
  // reads, so complete lines already buffered are still handled before the join returns. The
  // destructor must run on another thread than the reader, which cannot join itself.
  if (stop_.get() >= 0) (void)::write(stop_.get(), &one, sizeof one);
  if (reader_.joinable()) reader_.join();
}

int Client::UnmuteAllPaths() { return subscribe_fails_ ? 1 : 0; }
int Client::UnmuteAllTargetPaths() { return subscribe_fails_ ? 1 : 0; }

int Client::Subscribe(const std::vector<int>& events) {
  if (subscribe_fails_) return 1;
  // The reader may be searching the list meanwhile. Duplicates do no harm, as the search only asks
  // whether an event is present.
  std::lock_guard lock(mu_);
  subscribed_.insert(subscribed_.end(), events.begin(), events.end());
  return 0;
}

int Client::Respond(const Message& message, bool allow) {
  if (!message.auth || message.refuse_answer) return 1;
  const std::string line =
      "{\"msg_id\":" + std::to_string(message.msg_id) + ",\"allow\":" + (allow ? "true" : "false") + "}\n";
  std::lock_guard lock(write_mu_);
  ssize_t n;
  do {
    // A closed peer gives an error instead of SIGPIPE, and a full send buffer fails at once; both
    // return 1.
    n = ::send(socket_.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A line the socket took only in part is no answer either.
  return n == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

void Client::run() {
  std::string pending;
  bool skipping = false;  // inside a line that grew past the bound: dropped up to its end
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(socket_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the kernel side went away: no more messages
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // This newline ends an oversized line whose start was already dropped, so its tail is
      // discarded and normal parsing resumes with the next line.
      if (std::exchange(skipping, false)) continue;
      auto m = ParseMessage(line);
      if (!m.ok()) continue;  // not a message the platform would deliver
      bool wanted;
      {
        // The lock is released before the handler runs, so a handler can call Subscribe without
        // deadlocking.
        std::lock_guard lock(mu_);
        wanted = std::find(subscribed_.begin(), subscribed_.end(), m->event) != subscribed_.end();
      }
      if (wanted) handler_(*this, *m);
    }
    // Only an unfinished line is left here. At 4096 bytes it may still end with the next read; at
    // 4097 it can no longer be valid, so dropping it keeps memory bounded.
    if (pending.size() > kMaxMessage) {
      pending.clear();
      skipping = true;
    }
  }
}

}  // namespace tavmin::sim::es
