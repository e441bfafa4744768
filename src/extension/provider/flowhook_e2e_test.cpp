// The signed extension judging real connections: the extension runs as root in a network namespace
// of the test's own with the flow hook set, beside the daemon's policy server; servers and clients
// are sockets of this process made inside that namespace, the clients owned by the test accounts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "sim/codesign.h"
#include "sim/ne/flowhook.h"
#include "sim/netext.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/local_directory.h"
#include "testing/pki/test_pki.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"
#include "testing/wire_builder.h"

namespace tavmin::extension {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The two ids are used both for the directory entries and in the published policies, so an account
// and its policy agree on them.
constexpr const char* kGuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
constexpr const char* kOtherGuid = "1B2C3D4E-5F60-7182-93A4-B5C6D7E8F90A";
// The number of the netfilter queue, passed to the extension in the hook's file.
constexpr uint16_t kQueue = 4242;

// Runs fn on a thread of its own inside the namespace, as fsuid uid when given: sockets made there
// belong to the namespace and to that account, wherever they are used afterwards.
void InNamespace(int ns, std::optional<uid_t> uid, const std::function<void()>& fn) {
  // setns moves just the calling thread, so the test's own threads keep their namespace. The join
  // makes the call synchronous, and fn may therefore capture locals by reference.
  std::thread([&] {
    if (::setns(ns, CLONE_NEWNET) != 0) std::abort();
    // The raw call changes the uid of this thread alone, and it needs no undoing because the
    // thread ends. Linux takes a new socket's owner from this uid.
    if (uid) ::syscall(SYS_setfsuid, *uid);
    fn();
  }).join();
}

base::UniqueFd Socket(int ns, std::optional<uid_t> uid, int type) {
  base::UniqueFd fd;
  // Close-on-exec keeps the descriptor out of the daemon, the extension and the nft processes
  // started later.
  InNamespace(ns, uid, [&] { fd = base::UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)); });
  return fd;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool Connect(int fd, uint16_t port) {
  const sockaddr_in a = Loopback(port);
  // Without Nagle's delay, small writes leave at once, so the two halves of a split ClientHello
  // travel as separate segments.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A packet the filter holds or drops for good would leave a blocking call waiting. After 5 s the
  // call fails instead, and the outcome is kFailed rather than a test that hangs.
  const timeval tv{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// Continues after partial sends. On failure errno is left as send set it, because the callers read
// it to tell a reset from other errors; MSG_NOSIGNAL makes a closed peer an EPIPE instead of a
// signal.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A TCP server on loopback in the namespace; each connection is served on a thread of its own.
class Server {
 public:
  Server(int ns, uint16_t port, std::function<void(int)> serve) : serve_(std::move(serve)) {
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns.
    listener_ = Socket(ns, std::nullopt, SOCK_STREAM);
    const int one = 1;
    (void)::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = Loopback(port);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 64) != 0) {
      std::abort();
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        {
          // The destructor reads open_ as well, hence the lock. connections_ needs none: the
          // accepting thread alone touches it until it has been joined.
          std::lock_guard lock(mu_);
          open_.push_back(c);
        }
        connections_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~Server() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Shutting the listener down makes accept4 fail and ends its loop. After this join neither
    // list can grow, so the steps below reach all connections.
    thread_.join();
    {
      // Connections whose client was reset wait for bytes that never come.
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    // Closed after the joins and not before, or a descriptor number could be reused while a
    // serving thread still works with it. The serving functions leave closing to this loop.
    for (int c : open_) ::close(c);
  }

 private:
  std::function<void(int)> serve_;
  std::mutex mu_;
  std::vector<int> open_;
  base::UniqueFd listener_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

// A UDP port that counts what reaches it.
class Sink {
 public:
  Sink(int ns, uint16_t port) {
    fd_ = Socket(ns, std::nullopt, SOCK_DGRAM);
    const sockaddr_in a = Loopback(port);
    // Bound in the constructor, so a datagram sent after it returns finds the port open.
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) std::abort();
    thread_ = std::thread([this] {
      char buf[2048];
      while (::recv(fd_.get(), buf, sizeof buf, 0) > 0) ++received;
    });
  }
  ~Sink() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    // The shutdown above wakes the blocked recv, which ends the loop; without it this join would
    // wait for ever.
    thread_.join();
  }
  std::atomic<int> received{0};

 private:
  base::UniqueFd fd_;
  std::thread thread_;
};

// kReset is a connection torn down by the other side or the filter (ECONNRESET or EPIPE). kFailed
// is all the rest: a timeout, an orderly close or a TLS error. A mere timeout therefore can't pass
// for the filter's verdict.
enum class Outcome { kCompleted, kReset, kFailed };

// The tests compare these words rather than the enum, so a failure reads as text.
std::string Name(Outcome o) {
  return o == Outcome::kCompleted ? "completed" : o == Outcome::kReset ? "reset" : "failed";
}

// A TLS handshake as the client, over the socket: the client's bytes go through a memory pair, so
// that its first flight can be written in two parts (the second after `pause`).
Outcome Handshake(int fd, const std::string& name, std::optional<milliseconds> pause = std::nullopt,
                  std::function<void()> between = {}) {
  // Each round runs the handshake as far as it goes, writes to the socket what the client
  // produced, stops on success or error, and otherwise feeds the next received bytes back in.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO *inner = nullptr, *outer = nullptr;
  BIO_new_bio_pair(&inner, 0, &outer, 0);
  // The SSL object takes over inner, for reading and for writing. That leaves just outer to be
  // freed at the end.
  SSL_set_bio(ssl, inner, inner);
  // This name goes into the ClientHello and is what the filter judges.
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set_connect_state(ssl);
  Outcome outcome = Outcome::kFailed;
  bool first = true;
  for (;;) {
    // The result is kept, not acted on, until the output is written: the round that completes the
    // handshake can still produce the client's last message.
    const int r = SSL_do_handshake(ssl);
    std::string out;
    char buf[16384];
    for (int n; (n = BIO_read(outer, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    if (!out.empty()) {
      if (first && pause) {
        first = false;
        // A flight of 517 bytes would be split into 258 and 259. The first part alone is an
        // unfinished ClientHello, and `between` looks at the world after the pause, before the
        // rest is sent.
        const size_t half = out.size() / 2;
        if (!WriteAll(fd, out.substr(0, half))) break;
        std::this_thread::sleep_for(*pause);
        if (between) between();
        out.erase(0, half);
      }
      if (!WriteAll(fd, out)) {
        outcome = errno == ECONNRESET || errno == EPIPE ? Outcome::kReset : Outcome::kFailed;
        break;
      }
    }
    if (r == 1) {
      outcome = Outcome::kCompleted;
      break;
    }
    // More input is the one thing worth going on for; a TLS alert or another error ends the loop
    // with kFailed.
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      outcome = n < 0 && errno == ECONNRESET ? Outcome::kReset : Outcome::kFailed;
      break;
    }
    BIO_write(outer, buf, static_cast<int>(n));
  }
  SSL_free(ssl);
  BIO_free(outer);
  SSL_CTX_free(ctx);
  return outcome;
}

// One HTTP request and its answer on an open connection.
Outcome Request(int fd, const std::string& host) {
  if (!WriteAll(fd, "GET / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n")) {
    return errno == ECONNRESET || errno == EPIPE ? Outcome::kReset : Outcome::kFailed;
  }
  std::string got;
  char buf[4096];
  // Reads on until the body's "ok" follows the blank line, so the answer is used up and the
  // connection can carry another request.
  while (got.find("\r\n\r\nok") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return n < 0 && errno == ECONNRESET ? Outcome::kReset : Outcome::kFailed;
    got.append(buf, static_cast<size_t>(n));
  }
  return Outcome::kCompleted;
}

class FlowHookTest : public ::testing::Test {
 protected:
  // A skip leaves SetUp early but TearDown still runs, so the processes and servers are optional
  // and TearDown checks what exists.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "NOTICE: the flow hook's tests need root (a network namespace, nftables)";
    // Tries to load the module once. How modprobe ended is ignored, since the second look at the
    // same path decides.
    if (::access("/proc/net/netfilter/nfnetlink_queue", F_OK) != 0) {
      sim::Command modprobe;
      modprobe.path = "/sbin/modprobe";
      modprobe.args = {"nfnetlink_queue"};
      if (auto p = sim::Subprocess::Start(modprobe); p.ok()) (void)p->Wait(base::Context::Background());
    }
    if (::access("/proc/net/netfilter/nfnetlink_queue", F_OK) != 0) {
      GTEST_SKIP() << "NOTICE: the kernel has no netfilter queue (nfnetlink_queue)";
    }
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "NOTICE: nft is not installed";
    // The TLS server writes to connections whose client was reset.
    ::signal(SIGPIPE, SIG_IGN);
    uid_ = testing::TestAccount("tvmtest1");
    other_ = testing::TestAccount("tvmtest2");
    if (!uid_ || !other_) GTEST_SKIP() << "no test accounts tvmtest1 and tvmtest2";

    // Made after the last check that can skip the test. The signer's anchor goes in before the
    // product it signs.
    root_.emplace();
    signer_.InstallAnchor(*root_);
    testing::ProductSigning signing;
    signing.extension_executable = TAVMIN_NETWORK_FILTER;
    signing.extension_entitlements = testing::ReadFileOrDie(TAVMIN_NETWORK_ENTITLEMENTS);
    testing::InstallProduct(*root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_TESTDRIVER, signing);
    testing::AddUser("tvmtest1", std::to_string(*uid_), kGuid);
    testing::AddUser("tvmtest2", std::to_string(*other_), kOtherGuid);

    // The namespace: a thread's own, kept by its descriptor, its loopback up.
    std::thread([this] {
      // unshare gives the new namespace to this thread alone. The open descriptor keeps it alive
      // after the thread has ended.
      if (::unshare(CLONE_NEWNET) != 0) return;
      // thread-self and not self: the latter would name the main thread's namespace, which has not
      // changed.
      ns_ = base::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
      base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ifreq ifr{};
      std::memcpy(ifr.ifr_name, "lo", 3);
      // The loopback of a new namespace starts down. The present flags are read first so that
      // IFF_UP is added to them.
      if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        (void)::ioctl(s.get(), SIOCSIFFLAGS, &ifr);
      }
    }).join();
    ASSERT_GE(ns_.get(), 0);

    StartServer();
    // The policy is published before the extension starts, so there is one to fetch from its first
    // poll on.
    Publish(*uid_, "tvmtest1", R"(["blocked.test"])");
    const std::string dir = root_->Path(std::string(sim::netext::kDirectory));
    std::filesystem::create_directories(dir);
    // Has to be there before the extension starts, as this is where it learns which queue to use.
    testing::WriteFileOrDie(dir + "/" + std::string(sim::ne::kFlowHookFile), "{\"queue\": " + std::to_string(kQueue) + "}");
    StartExtension();
    // Printed by the daemon's server, not the extension: the extension has fetched the policy and
    // acknowledged it. With the table checked next, traffic is judged from here on.
    ASSERT_EQ(reader_.Next(out_.get(), milliseconds(10000)), "verified");
    ASSERT_TRUE(TableIs(true)) << "the hook installed its table";

    tls_.emplace(ns_.get(), 443, [this](int c) {
      pollfd p{c, POLLIN, 0};
      // Counts a connection once something can be read from it, before SSL_accept takes any bytes.
      // A first part that the filter holds therefore leaves the counter unchanged.
      if (::poll(&p, 1, 5000) == 1) ++tls_arrived_;
      SSL* ssl = SSL_new(server_ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
    });
    http_.emplace(ns_.get(), 80, [](int c) {
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
        // Answers each complete head and keeps an unfinished one for the next read. The connection
        // stays open, so a test can send a second request on it.
        for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
          got.erase(0, end + 4);
          if (!WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
        }
      }
    });
  }

  void TearDown() override {
    // The servers stop first, since their threads use server_ctx_, which is freed last.
    tls_.reset();
    http_.reset();
    if (extension_) {
      (void)extension_->Signal(SIGTERM);
      (void)extension_->Wait(base::Context::Background());
    }
    if (server_) {
      // Closing the daemon's standard input is what ends it; waiting with the pipe still open
      // would not return.
      in_.reset();
      (void)server_->Wait(base::Context::Background());
    }
    if (server_ctx_ != nullptr) SSL_CTX_free(server_ctx_);
  }

  void StartServer() {
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server_ctx_, pki_.server_cert());
    SSL_CTX_use_PrivateKey(server_ctx_, pki_.server_key());
    sim::Command c;
    // In the namespace as well: a Unix connection's accepting end belongs to the connecting
    // socket's namespace, where the server's peer check looks for it.
    c.path = "/usr/bin/nsenter";
    // Descriptor 3 of the child is the namespace, which nsenter opens through /proc/self/fd. The
    // extension and nft are started in the same way.
    c.args = {"--net=/proc/self/fd/3", "--", root_->Path(sim::kInstalledDaemon), "serve-network"};
    c.fds[3] = sim::Descriptor::Parent(ns_.get());
    c.fds[0] = sim::Descriptor::Pipe();
    c.fds[2] = sim::Descriptor::Parent(2);
    c.on_deadline = sim::DeadlineAction::kNever;
    auto p = sim::Subprocess::Start(c);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    server_.emplace(std::move(*p));
    in_ = server_->TakePipe(0);
    out_ = server_->TakePipe(1);
    // The server is ready before the extension is started, so its polls find somebody listening.
    ASSERT_EQ(reader_.Next(out_.get(), milliseconds(10000)), "listening");
  }

  // The policy of an account with these blocked domains.
  void Publish(uid_t uid, const std::string& record, const std::string& domains) {
    // One policy is one line of JSON. The id is chosen by the uid: kGuid for the first account and
    // kOtherGuid for any other.
    const std::string line = R"({"uid":)" + std::to_string(uid) + R"(,"generated_uid":")" +
                             (uid == *uid_ ? kGuid : kOtherGuid) + R"(","record_name":")" + record +
                             R"(","domains":)" + domains + R"(,"categories":[]})" + "\n";
    ASSERT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Taking this answer off the output here means that the next line read is about the extension.
    ASSERT_EQ(reader_.Next(out_.get(), milliseconds(10000)), "published");
  }

  // Publishes and waits until the extension acknowledged the policy (two polls at most).
  void Change(uid_t uid, const std::string& record, const std::string& domains) {
    Publish(uid, record, domains);
    std::string line = reader_.Next(out_.get(), milliseconds(10000));
    // An "unverified" line may come first, from a poll that still reported the old policy. One is
    // put up with; a second fails the test.
    if (line == "unverified") line = reader_.Next(out_.get(), milliseconds(10000));
    ASSERT_EQ(line, "verified");
  }

  void StartExtension() {
    // The last value is whether the filter is enabled. The stop test writes the same configuration
    // with false and then with true.
    ASSERT_FALSE(sim::netext::WriteFilter(sim::netext::FilterConfiguration{
        sim::netext::FilterProvider{true, false, "com.quorvane.tavmin.macos.dnsproxy", "Tavmin"}, true}));
    sim::Command c;
    c.path = "/usr/bin/nsenter";
    c.args = {"--net=/proc/self/fd/3", "--", root_->Path(sim::kNetworkExtensionExecutable)};
    // Nothing is read from the extension's output: its state is known from the daemon's lines and
    // from the nft table.
    c.fds[1] = sim::Descriptor::Null();
    c.fds[2] = sim::Descriptor::Parent(2);
    c.fds[3] = sim::Descriptor::Parent(ns_.get());
    c.on_deadline = sim::DeadlineAction::kNever;
    auto p = sim::Subprocess::Start(c);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    extension_.emplace(std::move(*p));
  }

  // Whether the hook's table is in the namespace, waiting up to 10 s for it to become so.
  bool TableIs(bool present) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      sim::Command c;
      c.path = "/usr/bin/nsenter";
      c.args = {"--net=/proc/self/fd/3", "--", "/usr/sbin/nft", "list", "tables"};
      c.fds[3] = sim::Descriptor::Parent(ns_.get());
      auto p = sim::Subprocess::Start(c);
      if (!p.ok()) return false;
      auto done = p->Wait(base::Context::Background());
      // If waiting for nft fails, that counts as neither present nor absent and is tried again.
      // The time is checked after the attempt, so at least one is made.
      if (done.ok() && (done->out.find("tavmin_flowhook") != std::string::npos) == present) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  Outcome Tls(uid_t uid, const std::string& name) {
    base::UniqueFd fd = Socket(ns_.get(), uid, SOCK_STREAM);
    // The filter judges first bytes, so connecting itself should work. A refused or timed-out
    // connect is kFailed and never mistaken for a reset.
    if (!Connect(fd.get(), 443)) return Outcome::kFailed;
    return Handshake(fd.get(), name);
  }

  Outcome Http(uid_t uid, const std::string& host) {
    base::UniqueFd fd = Socket(ns_.get(), uid, SOCK_STREAM);
    if (!Connect(fd.get(), 80)) return Outcome::kFailed;
    return Request(fd.get(), host);
  }

  // A datagram from the account to a port; whether it arrived.
  bool Datagram(uid_t uid, uint16_t port, const std::vector<uint8_t>& bytes) {
    // The receiving port is open before the datagram is sent, so one that does not arrive was
    // stopped on the way.
    Sink sink(ns_.get(), port);
    base::UniqueFd fd = Socket(ns_.get(), uid, SOCK_DGRAM);
    const sockaddr_in a = Loopback(port);
    (void)::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // An arrival ends the wait early; a dropped datagram costs the full second.
    const auto until = Clock::now() + milliseconds(1000);
    while (sink.received == 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    return sink.received > 0;
  }

  std::optional<uid_t> uid_, other_;
  std::optional<testing::FakeRoot> root_;
  testing::Signer signer_;
  testing::TestPki pki_;
  SSL_CTX* server_ctx_ = nullptr;
  base::UniqueFd ns_;
  std::optional<sim::Subprocess> server_, extension_;
  base::UniqueFd in_, out_;
  testing::LineReader reader_;
  std::atomic<int> tls_arrived_{0};
  std::optional<Server> tls_, http_;
};

TEST_F(FlowHookTest, JudgesTheAccountsConnectionsByTheirFirstBytes) {
  // Blocked and allowed names in turn, over TLS and HTTP, show that the name decides and not the
  // port or the account.
  EXPECT_EQ(Name(Tls(*uid_, "blocked.test")), "reset");
  EXPECT_EQ(Name(Tls(*uid_, "allowed.test")), "completed");
  EXPECT_EQ(Name(Http(*uid_, "blocked.test")), "reset");
  EXPECT_EQ(Name(Http(*uid_, "allowed.test")), "completed");
  EXPECT_EQ(Name(Tls(*other_, "blocked.test")), "completed") << "another account has no policy";
  EXPECT_EQ(Name(Tls(0, "blocked.test")), "completed") << "root's connections are not queued";

  // A ClientHello written in two parts is held until it is whole, then judged.
  for (const auto& [name, want] : {std::pair{"allowed.test", "completed"}, std::pair{"blocked.test", "reset"}}) {
    SCOPED_TRACE(name);
    base::UniqueFd fd = Socket(ns_.get(), *uid_, SOCK_STREAM);
    ASSERT_TRUE(Connect(fd.get(), 443));
    // The connections above have already raised the counter, so it is compared with its value now
    // and not with zero.
    const int before = tls_arrived_;
    // Stays -1 if the callback never runs, which makes the comparison below fail instead of
    // passing unnoticed.
    int between = -1;
    const Outcome o = Handshake(fd.get(), name, milliseconds(300), [&] { between = tls_arrived_; });
    EXPECT_EQ(between, before) << "the first part never reached the server";
    EXPECT_EQ(Name(o), want);
  }

  EXPECT_FALSE(Datagram(*uid_, 443, {1, 2, 3})) << "QUIC is dropped";
  // The same datagram from the other account arrives, so the loss above is the filter's doing and
  // not the port's.
  EXPECT_TRUE(Datagram(*other_, 443, {1, 2, 3}));
  testing::wire::DnsQuery query;
  EXPECT_TRUE(Datagram(*uid_, 53, query.bytes())) << "the DNS of a program other than the browser passes";
}

TEST_F(FlowHookTest, APolicyChangeReachesTheNextChunkOfAnOpenConnection) {
  // Two connections, because a change of policy is to be seen by one of them while the other stays
  // idle.
  base::UniqueFd kept = Socket(ns_.get(), *uid_, SOCK_STREAM), judged = Socket(ns_.get(), *uid_, SOCK_STREAM);
  ASSERT_TRUE(Connect(kept.get(), 80));
  ASSERT_TRUE(Connect(judged.get(), 80));
  // The first request of each gives the filter the name other.test while it is still allowed.
  EXPECT_EQ(Name(Request(kept.get(), "other.test")), "completed");
  EXPECT_EQ(Name(Request(judged.get(), "other.test")), "completed");

  // Published: the name judged's first bytes gave is blocked at its next chunk.
  ASSERT_NO_FATAL_FAILURE(Change(*uid_, "tvmtest1", R"(["other.test"])"));
  // Nothing was sent on kept under this policy, so kept has not been judged by it and is still
  // open.
  EXPECT_EQ(Name(Request(judged.get(), "other.test")), "reset");

  // Withdrawn (the policy names another account now): kept's next chunk passes, and with it the
  // connection, for good.
  ASSERT_NO_FATAL_FAILURE(Change(*other_, "tvmtest2", R"(["other.test"])"));
  EXPECT_EQ(Name(Request(kept.get(), "other.test")), "completed");
  ASSERT_NO_FATAL_FAILURE(Change(*uid_, "tvmtest1", R"(["other.test"])"));
  EXPECT_EQ(Name(Request(kept.get(), "other.test")), "completed") << "a connection let go is not judged again";
  // The same name on a new connection is reset. The policy is in force, then, and kept passes just
  // because it was let go earlier.
  EXPECT_EQ(Name(Http(*uid_, "other.test")), "reset");
}

TEST_F(FlowHookTest, StopRemovesTheTableAndAKilledExtensionLetsTrafficPass) {
  ASSERT_FALSE(sim::netext::WriteFilter(sim::netext::FilterConfiguration{
      sim::netext::FilterProvider{true, false, "com.quorvane.tavmin.macos.dnsproxy", "Tavmin"}, false}));
  // With no table in the namespace, packets no longer go to the queue.
  EXPECT_TRUE(TableIs(false)) << "the filter stopped: the table went with it";
  EXPECT_EQ(Name(Tls(*uid_, "blocked.test")), "completed");

  ASSERT_FALSE(sim::netext::WriteFilter(sim::netext::FilterConfiguration{
      sim::netext::FilterProvider{true, false, "com.quorvane.tavmin.macos.dnsproxy", "Tavmin"}, true}));
  ASSERT_TRUE(TableIs(true));
  // The table can be back before the extension has its policy, and until then a blocked name still
  // completes. Attempts go on for up to 10 s, and the expectation below makes the decision.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Name(Tls(*uid_, "blocked.test")) != "reset" && Clock::now() < until) std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Name(Tls(*uid_, "blocked.test")), "reset") << "judged again once the filter has its policy";

  // SIGKILL can't be caught, so the extension has no chance to remove its table.
  ASSERT_FALSE(extension_->Signal(SIGKILL));
  (void)extension_->Wait(base::Context::Background());
  // Emptied after the wait, so TearDown does not signal or wait for a process that has already
  // ended.
  extension_.reset();
  EXPECT_TRUE(TableIs(true)) << "a killed extension removes nothing";
  EXPECT_EQ(Name(Tls(*uid_, "blocked.test")), "completed") << "the queue lets packets pass with no one reading it";
  EXPECT_EQ(Name(Http(*uid_, "allowed.test")), "completed");
}

}  // namespace
}  // namespace tavmin::extension
