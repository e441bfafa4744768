#include "cli/connection_checks.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "cli/connection.h"
#include "core/sync/pem.h"
#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "pairing/pairing.h"
#include "strictjson/strictjson.h"

namespace tavmin::cli {

namespace {

const base::Error ErrProbeFailed = base::New("controller TLS probe failed");

constexpr std::string_view kSkipAction = "Device origin and trust arrive in the approved bootstrap.";
constexpr std::string_view kProbePassed = "Server certificate chain and hostname verified; no enrollment requested.";
constexpr std::string_view kProbeFailed = "Check internet access and the device server certificate.";

// Waits until fd is ready for events or ctx ends (its error).
base::Error Await(const base::Context& ctx, int fd, short events) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    std::array<pollfd, 2> fds{pollfd{.fd = fd, .events = events, .revents = 0},
                              pollfd{.fd = ctx.WaitFd(), .events = POLLIN, .revents = 0}};
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno, "poll");
    if (fds[1].revents != 0 || ctx.Done()) return ctx.Err();
    if (fds[0].revents != 0) return {};
  }
}

// One asynchronous name lookup. glibc finishes it on a thread of its own, which may outlive the
// waiter (a deadline, a cancel), so the lookup is shared between the two: the waiter and the
// completion notice each hold one reference, and the last one frees it.
struct Lookup {
  std::atomic<int> refs{2};
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};
  base::UniqueFd done;
};

void Release(Lookup* lookup) {
  if (lookup->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (lookup->request.ar_result != nullptr) ::freeaddrinfo(lookup->request.ar_result);
  delete lookup;
}

void LookupFinished(sigval value) {
  auto* lookup = static_cast<Lookup*>(value.sival_ptr);
  const uint64_t one = 1;
  static_cast<void>(!::write(lookup->done.get(), &one, sizeof one));
  Release(lookup);
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

base::Result<std::vector<Address>> Resolve(const base::Context& ctx, const std::string& host, const std::string& port) {
  auto* lookup = new Lookup;
  lookup->host = host;
  lookup->port = port;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_flags = AI_NUMERICSERV;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  lookup->done = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (lookup->done.get() < 0) {
    const int err = errno;
    delete lookup;
    return base::Errno(err, "eventfd");
  }
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = LookupFinished;
  notice.sigev_value.sival_ptr = lookup;
  gaicb* list[] = {&lookup->request};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &notice); rc != 0) {
    delete lookup;  // never queued: no notice follows
    return base::New(std::string("getaddrinfo_a: ") + ::gai_strerror(rc));
  }
  if (base::Error err = Await(ctx, lookup->done.get(), POLLIN)) {
    // A lookup taken off the queue before it started sends no notice; one that started or ended
    // still does, and its notice lets go of the rest.
    if (::gai_cancel(&lookup->request) == EAI_CANCELED) Release(lookup);
    Release(lookup);
    return err;
  }
  std::vector<Address> out;
  const int rc = ::gai_error(&lookup->request);
  if (rc == 0) {
    for (const addrinfo* ai = lookup->request.ar_result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address a;
      std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      out.push_back(a);
    }
  }
  Release(lookup);
  if (rc != 0) return base::New(std::string("getaddrinfo: ") + ::gai_strerror(rc));
  if (out.empty()) return base::New("no address");
  return out;
}

// The first address that takes a connection.
base::Result<base::UniqueFd> Dial(const base::Context& ctx, const std::vector<Address>& addresses) {
  base::Error last = base::New("no address");
  for (const Address& a : addresses) {
    base::UniqueFd fd(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = base::Errno(errno, "socket");
      continue;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = base::Errno(errno, "connect");
      continue;
    }
    if (base::Error err = Await(ctx, fd.get(), POLLOUT)) return err;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error == 0) return fd;
    last = base::Errno(so_error, "connect");
  }
  return last;
}

// SIGPIPE is held back while the handshake writes to a peer that may be gone; one it raised is
// taken back, so the write fails with EPIPE instead of ending the process.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;
  ~QuietPipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_only_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

base::Error Handshake(const base::Context& ctx, int fd, const pairing::URL& url, const TrustPool* roots) {
  std::unique_ptr<SSL_CTX, SslCtxFree> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return ErrProbeFailed;
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
  if (roots != nullptr) {
    SSL_CTX_set1_cert_store(tls.get(), roots->store());
  } else if (SSL_CTX_set_default_verify_paths(tls.get()) != 1) {
    return ErrProbeFailed;
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls.get()));
  if (!ssl) return ErrProbeFailed;
  in_addr v4{};
  const bool ip_literal = url.ipv6 || ::inet_pton(AF_INET, url.hostname.c_str(), &v4) == 1;
  if (ip_literal) {
    // An address is verified against the certificate's IP entries and never sent as a name.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), url.hostname.c_str()) != 1) return ErrProbeFailed;
  } else if (SSL_set_tlsext_host_name(ssl.get(), url.hostname.c_str()) != 1 ||
             SSL_set1_host(ssl.get(), url.hostname.c_str()) != 1) {
    return ErrProbeFailed;
  }
  if (SSL_set_fd(ssl.get(), fd) != 1) return ErrProbeFailed;
  QuietPipe quiet;
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    base::Error err;
    if (e == SSL_ERROR_WANT_READ) {
      err = Await(ctx, fd, POLLIN);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      err = Await(ctx, fd, POLLOUT);
    } else {
      err = ErrProbeFailed;
    }
    if (err) {
      ERR_clear_error();
      return err;
    }
  }
  const long verified = SSL_get_verify_result(ssl.get());
  ERR_clear_error();
  if (verified != X509_V_OK) return ErrProbeFailed;
  return {};
}

macos::Check Fail(std::string id, std::string code, std::string action = {}) {
  return {.id = std::move(id), .status = "fail", .code = std::move(code), .action = std::move(action)};
}

// The update status the daemon's updater reports; read leniently, as the daemon may add to it.
struct updateStatus {
  std::string state;
  std::string version;
  std::string code;
  base::Time checked_at;
  base::Time started_at;

  static constexpr auto JsonFields() {
    using strictjson::Field;
    return std::tuple{Field("state", &updateStatus::state), Field("version", &updateStatus::version),
                      Field("code", &updateStatus::code), Field("checked_at", &updateStatus::checked_at),
                      Field("started_at", &updateStatus::started_at)};
  }
};

struct statusData {
  std::optional<updateStatus> update;

  static constexpr auto JsonFields() { return std::tuple{strictjson::Field("update", &statusData::update)}; }
};

}  // namespace

std::optional<TrustPool> TrustPool::FromPEM(std::string_view pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::nullopt;
  size_t added = 0;
  for (const auto& block : core::ReadPemBlocks(pem, true).blocks) {
    if (block.type != "CERTIFICATE" || block.headers) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size()));
    if (cert == nullptr) continue;
    if (p == reinterpret_cast<const unsigned char*>(block.bytes.data()) + block.bytes.size() &&
        X509_STORE_add_cert(store.get(), cert) == 1) {
      ++added;
    }
    X509_free(cert);
  }
  ERR_clear_error();
  if (added == 0) return std::nullopt;
  TrustPool pool;
  pool.store_ = std::move(store);
  return pool;
}

base::Error probeDeviceTLS(const base::Context& ctx, std::string_view origin, const TrustPool* roots,
                           base::Clock& clock) {
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit, clock);
  auto url = pairing::ValidateOrigin(origin);
  if (!url.ok()) return url.error();
  const std::string port = url->port.empty() ? "443" : url->port;
  auto addresses = Resolve(limited, url->hostname, port);
  if (!addresses.ok()) return addresses.error();
  auto fd = Dial(limited, *addresses);
  if (!fd.ok()) return fd.error();
  return Handshake(limited, fd->get(), *url, roots);
}

std::vector<macos::Check> connectionChecks(const base::Context& ctx, const EnvLookup& env, base::Clock& clock) {
  auto get = [&](std::string_view name) { return env ? env(name) : std::string(); };
  std::vector<macos::Check> checks;
  std::string pairing_origin = get("TAVMIN_PAIRING_URL");
  if (pairing_origin.empty()) pairing_origin = std::string(pairing::DefaultURL);
  if (!pairing::ValidateBaseURL(pairing_origin).ok()) {
    checks.push_back(Fail("pairing_origin", "invalid_config"));
    return checks;
  }
  checks.push_back({.id = "pairing_origin", .status = "pass", .action = pairing_origin});

  trustOverrides overrides = pairingOverrides(env);
  if (overrides.failed) {
    checks.push_back(Fail("device_origin", overrides.failed->code, overrides.failed->action));
    return checks;
  }
  std::string controller = overrides.controller;
  if (controller.empty()) controller = std::string(pairing::ControllerURL);
  if (controller.empty()) {
    checks.push_back({.id = "device_tls", .status = "skip", .code = "not_configured", .action = std::string(kSkipAction)});
    return checks;
  }
  if (!pairing::ValidateOrigin(controller).ok()) {
    checks.push_back(Fail("device_origin", "invalid_config"));
    return checks;
  }
  checks.push_back({.id = "device_origin", .status = "pass", .action = controller});

  std::string server_trust = overrides.server_ca;
  if (server_trust.empty()) {
    base::Result<std::string> package = pairing::PackageCA();
    if (!package.ok()) {
      checks.push_back(Fail("package_trust", "invalid_config"));
      return checks;
    }
    server_trust = std::move(*package);
  }
  issuerPins pins = pairingPins(env);
  if (pins.failed) {
    checks.push_back(Fail("package_trust", pins.failed->code));
    return checks;
  }
  std::optional<TrustPool> pool;
  if (!server_trust.empty()) {
    pool = TrustPool::FromPEM(server_trust);
    if (!pool) {
      checks.push_back(Fail("package_trust", "invalid_config"));
      return checks;
    }
  }
  checks.push_back({.id = "package_trust", .status = "pass", .action = "Bootstrap issuer pin: " + pins.pins.front()});

  if (probeDeviceTLS(ctx, controller, pool ? &*pool : nullptr, clock)) {
    checks.push_back(Fail("device_tls", "server_unreachable", std::string(kProbeFailed)));
  } else {
    checks.push_back({.id = "device_tls", .status = "pass", .action = std::string(kProbePassed)});
  }
  return checks;
}

updateCalls localUpdateCalls() {
  return {.call = [](const base::Context& ctx,
                     std::string_view directory) { return localcontrol::Call(ctx, directory, localcontrol::kStatus); },
          .callStatus = [](const base::Context& ctx,
                           std::string_view directory) { return localcontrol::CallStatus(ctx, directory); },
          .administrator = [] { return localcontrol::CurrentAdministrator(); }};
}

std::optional<macos::Check> updateCheck(const cli& c, const base::Context& ctx, const updateCalls& calls) {
  std::string directory = c.Env("TAVMIN_STATE_DIR");
  if (directory.empty()) directory = installedStateDirectory();
  if (directory.empty()) return std::nullopt;
  base::Result<localcontrol::Response> response = calls.call(ctx, directory);
  if (!response.ok() && calls.administrator()) response = calls.callStatus(ctx, directory);
  if (!response.ok()) return std::nullopt;
  statusData data;
  if (strictjson::UnmarshalRecord(response->data.text, data, strictjson::Mode::kLenient) || !data.update) {
    return std::nullopt;
  }
  const updateStatus& update = *data.update;
  macos::Check check{.id = "software_update", .status = "pass", .code = update.code};
  if (update.state == "failed") {
    check.status = "warn";
    check.action = "Tavmin could not update itself and tries again within a day. Keep this computer online.";
  } else if (update.state == "unavailable" && update.code == "no_repository") {
    const auto web = pairing::ValidateOrigin(pairing::DefaultURL);
    const std::string site = web.ok() ? web->Host() : std::string();
    check.status = "warn";
    check.action = "This installation has no Tavmin package repository. Install Tavmin from " + site +
                   " to get automatic updates.";
  } else if (update.state == "unavailable") {
    check.status = "warn";
    check.action = "No signed package for this computer is published yet; automatic updates start with the first one.";
  }
  return check;
}

}  // namespace tavmin::cli
