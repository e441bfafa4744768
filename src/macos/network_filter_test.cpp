/*
 * Checks the policy server from its parts up to real peers. The record encoding and the
 * fingerprint are compared with fixed text and digests; then a server without a socket is driven
 * by direct calls, with requests passed over socket pairs; at the end the real socket is opened
 * and signed helper processes connect to it. Deadlines, acknowledgement ages and retry spacing run
 * on a fake clock where the fixtures are used, so a test steps exactly onto a limit. Real waiting
 * remains where a worker thread or a child process has to catch up. The tests that open the real
 * socket are skipped unless run as root.
 */
#include "macos/network_filter.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "macos/session_channel.h"
#include "macos/trust.h"
#include "sim/subprocess.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

using namespace std::chrono_literals;

// The digests written out in the tests below cover these values, so changing the account or the
// domains means computing those digests anew.
const NetworkAccount kRobin{"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3", 501, "robin"};
const std::vector<std::string> kDomains{"example.com", "*.ads.example"};

TEST(NetworkPolicyTest, FingerprintIsTheDigestOfTheCompactRecord) {
  networkPolicy p{kRobin, kDomains, {"adult", "gambling"}, ""};
  // The fingerprint field is empty here, so this text is also the exact input of the digest
  // expected next. Key order and the absence of spaces matter: another layout gives another
  // digest.
  EXPECT_EQ(encodePolicy(p).value_or(""),
            R"({"version":2,"account":{"generated_uid":"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3","uid":501,)"
            R"("record_name":"robin"},"domains":["example.com","*.ads.example"],"categories":["adult","gambling"],)"
            R"("fingerprint":""})");
  EXPECT_EQ(policyFingerprint(p).value_or(""), "d00b377af7822a2438c8eb65c755d2308447c1e67bcded4508c061a47a48ee7e");
  // The policy carries a fingerprint already, yet the expected digest is that of the record with
  // the field emptied.
  EXPECT_EQ(policyFingerprint(networkPolicy{kRobin, {}, {}, "ignored"}).value_or(""),
            "f241e4ba7283b176655b17ab4d1b0c03ee6a8111317241e473b7503cbf93cc14");
  networkPolicy same = p;
  same.fingerprint = "x";
  // The two fallbacks differ on purpose: if both calls failed, equal fallbacks would let the
  // comparison pass.
  EXPECT_EQ(policyFingerprint(same).value_or("a"), policyFingerprint(p).value_or("b"));
}

// A server without a socket, driven by a fake clock; requests are answered over socket pairs.
class NetworkFilterTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and count into it. The flush callback runs on the server's
  // worker thread while a test reads the results, which is why the counters are atomic and the log
  // has a mutex.
  void SetUp() override {
    NetworkFilter::Options o{.configure =
                                 [this](const base::Context&, bool enable) {
                                   EXPECT_TRUE(enable);
                                   ++configures_;
                                   return configure_error_;
                                 },
                             .changed = [this] { ++changed_; },
                             .logger = logfmt::Logger(logfmt::Handler(
                                 [this](std::string_view line) {
                                   std::lock_guard lock(log_mu_);
                                   log_ += line;
                                   return base::Error();
                                 },
                                 logfmt::Level::kDebug)),
                             .clock = &clock_,
                             .flush =
                                 [this](const base::Context&) {
                                   ++flushes_;
                                   return flush_error_;
                                 },
                             .own_code = std::nullopt,
                             .listen = false};
    auto f = openNetworkFilter(std::move(o));
    ASSERT_TRUE(f.ok()) << f.error().Message();
    filter_ = std::move(*f);
  }
  void TearDown() override {
    if (filter_) filter_->Close();
  }

  // The reply to one request of raw bytes.
  std::string Ask(const std::string& request) {
    // Client and server side run one after the other on this thread. The request therefore has to
    // fit the socket buffer before anyone reads it, and so does the reply. Shutting down the write
    // side gives the server an end of input, so a request without a newline ends there instead of
    // waiting on a deadline that the fake clock would not reach.
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(::write(sv[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(sv[0], SHUT_WR);
    // The descriptor is still the caller's afterwards. Closing it below is what ends the read
    // loop, since read returns 0 once the other end is gone.
    filter_->serveRequest(sv[1]);
    ::close(sv[1]);
    std::string reply;
    char buf[512];
    for (ssize_t n; (n = ::read(sv[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(sv[0]);
    return reply;
  }
  base::Error Publish(const std::vector<std::string>& domains, const std::vector<std::string>& categories) {
    return filter_->Publish({}, kRobin, domains, categories);
  }
  // Waits (in real time, up to a minute) for the flush worker to reach a count.
  bool FlushesReach(int n) {
    // The worker is a real thread, so its progress is awaited on the real clock and not on the
    // fake one.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (flushes_ < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    // Equality, not "at least": a flush too many fails as well. A target of 0 returns at once and
    // tells only that no flush has run so far.
    return flushes_ == n;
  }

  // Declared before filter_ and so destroyed after it: the server holds a reference to this clock.
  testing::FakeClock clock_;
  std::atomic<int> configures_{0}, changed_{0}, flushes_{0};
  // Plain values without a lock. A test may change flush_error_ only while the flush worker is
  // idle or waiting on its timer.
  base::Error configure_error_, flush_error_;
  std::mutex log_mu_;
  std::string log_;
  std::shared_ptr<NetworkFilter> filter_;
};

TEST_F(NetworkFilterTest, AnswersRequestsAndCountsAcknowledgements) {
  // Before anything is published the peer is noted but hears nothing.
  EXPECT_EQ(Ask("\n"), "");
  // The first request turns the peer from inactive to active, and that change is reported even
  // though there was no policy to send.
  EXPECT_EQ(changed_, 1);
  // Nothing has been switched on yet, so an optional filter passes while a required one lacks its
  // acknowledgement.
  EXPECT_TRUE(filter_->Verify(false).ok());
  EXPECT_FALSE(filter_->Verify(true).ok());

  // The categories are given unsorted and with a duplicate; the record below holds them sorted and
  // once each. That is why the digest equals the one of the first test, which passed "adult",
  // "gambling".
  ASSERT_TRUE(Publish(kDomains, {"gambling", "adult", "adult"}).ok());
  const std::string fp = "d00b377af7822a2438c8eb65c755d2308447c1e67bcded4508c061a47a48ee7e";
  const std::string record = R"({"version":2,"account":{"generated_uid":"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3","uid":501,)"
                             R"("record_name":"robin"},"domains":["example.com","*.ads.example"],)"
                             R"("categories":["adult","gambling"],"fingerprint":")" + fp + "\"}\n";
  EXPECT_EQ(Ask("\n"), record);
  EXPECT_FALSE(filter_->Verify(true).ok()) << "an empty line acknowledges nothing";
  EXPECT_EQ(Ask(fp + "\n"), record);
  EXPECT_TRUE(filter_->Verify(true).ok());
  // The limit is inclusive: at an age of exactly 5 s the acknowledgement still counts, and one
  // second later it does not.
  clock_.Advance(5s);
  EXPECT_TRUE(filter_->Verify(true).ok());
  clock_.Advance(1s);
  EXPECT_FALSE(filter_->Verify(true).ok()) << "a 6 s old acknowledgement";
  EXPECT_FALSE(filter_->Verify(false).ok()) << "once enabled, health is always asked";

  // An unknown category fails the whole call before the stored policy is touched, so the next
  // request still gets the former record.
  EXPECT_EQ(Publish(kDomains, {"social"}).Message(), "invalid website categories");
  EXPECT_EQ(Ask(fp + "\n"), record) << "the old policy stays";
}

TEST_F(NetworkFilterTest, RequestLineLimits) {
  ASSERT_TRUE(Publish(kDomains, {}).ok());
  // Taken after Publish, because switching the filter on has already counted as a change.
  const int changed = changed_;
  struct Case {
    std::string request;
    bool answered;
  };
  // A line may hold up to 64 characters, the length of a SHA-256 in hex, and must end in a
  // newline. The 64 letters match no policy and are answered all the same: a wrong fingerprint
  // gets the policy but acknowledges nothing. Bytes after the newline are ignored.
  const Case cases[] = {
      {std::string(64, 'a') + "\n", true},
      {std::string(65, 'a') + "\n", false},
      {std::string(64, 'a'), false},
      {"", false},
      {std::string(128, 'a') + "\n", false},
      {"\nmore after the line", true},
  };
  for (const Case& c : cases) EXPECT_EQ(!Ask(c.request).empty(), c.answered) << c.request.size();
  // The clock stands still through the loop, so the peer cannot expire between two requests and
  // become active a second time.
  EXPECT_EQ(changed_, changed + 1) << "only the answered requests note the peer, and it stays active";
}

TEST_F(NetworkFilterTest, PeerActivityEndsFiveSecondsAfterTheLastRequest) {
  Ask("\n");
  EXPECT_EQ(changed_, 1);
  // Traced in seconds: requests at 0 and 3 put the expiry at 3 + 5 = 8. At 6 the first request
  // alone would have run out, at 8 the peer goes inactive, and at 18 there is nothing more to
  // report.
  clock_.Advance(3s);
  Ask("\n");
  clock_.Advance(3s);
  EXPECT_EQ(changed_, 1) << "the second request kept the peer active";
  clock_.Advance(2s);
  EXPECT_EQ(changed_, 2);
  clock_.Advance(10s);
  EXPECT_EQ(changed_, 2);
  // After an expiry the next request counts as a new activation and is reported again.
  Ask("\n");
  EXPECT_EQ(changed_, 3);
}

TEST_F(NetworkFilterTest, SwitchesTheFilterOnWhenDue) {
  // An empty policy has nothing to filter, so publishing it neither switches the filter on nor
  // flushes the resolver.
  ASSERT_TRUE(Publish({}, {}).ok());
  EXPECT_EQ(configures_, 0);
  EXPECT_TRUE(FlushesReach(0));

  // The failed attempt at 0 s starts the spacing too: a publish at 5 s succeeds without trying,
  // and the one at 10 s tries again.
  configure_error_ = base::New("configure failed");
  EXPECT_EQ(Publish(kDomains, {}).Message(), "configure failed");
  EXPECT_EQ(configures_, 1);
  clock_.Advance(5s);
  EXPECT_TRUE(Publish(kDomains, {}).ok()) << "within the 10 s spacing nothing is tried";
  EXPECT_EQ(configures_, 1);
  configure_error_ = {};
  clock_.Advance(5s);
  const int changed = changed_;
  ASSERT_TRUE(Publish(kDomains, {}).ok());
  EXPECT_EQ(configures_, 2);
  EXPECT_EQ(changed_, changed + 1) << "switched on";

  // Acknowledged and fresh: the same content again costs nothing.
  const std::string fp = policyFingerprint(networkPolicy{kRobin, kDomains, {}, ""}).value_or("");
  Ask(fp + "\n");
  // The first acknowledgement came at 10 s, so at 21 s it would be 11 s old. Asking again renews
  // it, which shows that a fresh acknowledgement, and not the 10 s spacing, holds back the
  // configure call.
  clock_.Advance(11s);
  Ask(fp + "\n");
  ASSERT_TRUE(Publish(kDomains, {}).ok());
  EXPECT_EQ(configures_, 2);
  // Now at 27 s the last acknowledgement is 6 s old, past the 5 s limit, and the spacing since the
  // attempt at 10 s is over as well.
  clock_.Advance(6s);
  ASSERT_TRUE(Publish(kDomains, {}).ok());
  EXPECT_EQ(configures_, 3) << "the acknowledgement is stale";
}

TEST_F(NetworkFilterTest, FlushesAreCoalescedAndFailuresLogged) {
  // The first flush runs without a wait. It must be done before the next requests come, or they
  // could be absorbed into it.
  ASSERT_TRUE(Publish(kDomains, {}).ok());
  ASSERT_TRUE(FlushesReach(1));
  ASSERT_TRUE(Publish({"a.example"}, {}).ok());
  filter_->MemberConsoleChanged();
  ASSERT_TRUE(Publish({"b.example"}, {}).ok());
  // Without this the clock could be advanced before the worker has set its timer, and the timer
  // would then fall due a second later than the test expects.
  clock_.AwaitTimers(1);  // the worker waits out the second
  EXPECT_EQ(flushes_, 1);
  // Set while the worker is waiting, so the change cannot collide with a flush that reads it.
  flush_error_ = base::New("tool failed");
  clock_.Advance(1s);
  ASSERT_TRUE(FlushesReach(2));
  // Gives a wrongly queued third flush real time to show up. The failure can be logged only after
  // the callback has returned, hence after the counter rose, so the pause also lets that line
  // arrive.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(flushes_, 2) << "three requests during the wait cost one flush";
  ASSERT_TRUE(Publish({"b.example"}, {}).ok());
  clock_.Advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(flushes_, 2) << "the same content again flushes nothing";
  std::lock_guard lock(log_mu_);
  EXPECT_NE(log_.find("macos.resolver_flush_failed"), std::string::npos) << log_;
  EXPECT_NE(log_.find("Cannot flush the system resolver cache"), std::string::npos) << log_;
}

TEST(ResolverFlushTest, RunsBothToolsAndJoinsTheirFailures) {
  testing::FakeRoot root;
  root.InstallTools();
  EXPECT_TRUE(flushResolver({}).ok());
  EXPECT_NE(root.ToolCalls("dscacheutil").find(R"("argv":["-flushcache"])"), std::string::npos);
  EXPECT_NE(root.ToolCalls("launchctl").find(R"("argv":["kill","SIGHUP","system/com.apple.mDNSResponder"])"),
            std::string::npos);

  // Faults are keyed by the tool's first argument. Both tools fail here, so that the joined
  // message has to name both.
  root.SetToolFaults("dscacheutil", R"({"-flushcache":{"exit":1}})");
  root.SetToolFaults("launchctl", R"({"kill":{"exit":3}})");
  const base::Error err = flushResolver({});
  EXPECT_NE(err.Message().find("dscacheutil"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("launchctl"), std::string::npos) << err.Message();
  const std::string calls = root.ToolCalls("launchctl");
  // One line is recorded per call: one from the successful run above and one from this run.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << "the second tool runs although the first failed";
}

TEST(NetworkSocketTest, TrustsOnlyRootsDirectoryAndStaleSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the policy socket needs root";
  testing::FakeRoot root;
  const std::string dir = root.Path(kSessionDirectory);
  const std::string sock = dir + "/network.sock";
  auto open = [] {
    // Built anew for each attempt because the options are consumed by the call. The null clock is
    // accepted: the last attempt opens with it.
    return openNetworkFilter(NetworkFilter::Options{.configure = [](const base::Context&, bool) { return base::Error(); },
                                                    .changed = {},
                                                    .logger = logfmt::Logger(logfmt::Handler(
                                                        [](std::string_view) { return base::Error(); }, logfmt::Level::kWarn)),
                                                    .clock = nullptr,
                                                    .flush = [](const base::Context&) { return base::Error(); },
                                                    .own_code = std::nullopt,
                                                    .listen = true});
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Each entry prepares a directory that must be refused. The chmod after mkdir is needed since
  // the umask, commonly 022, would turn 0775 into 0755. An ASSERT inside these lambdas leaves only
  // the lambda, not the test.
  const Case cases[] = {
      {"group-writable directory", [&] { ASSERT_EQ(::mkdir(dir.c_str(), 0775), 0); ::chmod(dir.c_str(), 0775); }},
      {"a stale file that is no socket",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
         testing::WriteFileOrDie(sock, "");
       }},
      {"a stale socket of another user",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
         // Makes a socket node with no process behind it, as a daemon that ended without cleaning
         // up would leave it.
         ASSERT_EQ(::mknod(sock.c_str(), S_IFSOCK | 0600, 0), 0);
         ASSERT_EQ(::chown(sock.c_str(), 4501, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    c.make();
    auto f = open();
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().Message(), "macos_native_unavailable") << c.name;
    // The next case calls mkdir on the same path, which fails if anything is left there.
    std::filesystem::remove_all(dir);
  }

  // A stale socket of root's is replaced; the new one is root's and 0600, and gone after Close.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mknod(sock.c_str(), S_IFSOCK | 0644, 0), 0);
  auto f = open();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  struct ::stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory was made with 0700, so opening the server also widens its mode to 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // This test is no signed extension: it is closed without a byte, and no peer is noted.
  ASSERT_TRUE((*f)->Publish({}, kRobin, kDomains, {}).ok());
  base::UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The terminating zero comes from the zeroed structure, so the path must stay shorter than
  // sun_path.
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::connect(conn.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr), 0);
  char buf[16];
  // Blocks until the server closes the connection; 0 means end of stream with no byte received,
  // although a policy is published.
  EXPECT_EQ(::read(conn.get(), buf, sizeof buf), 0);

  (*f)->Close();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
}

// The server on its socket, reached by copies of the test driver signed as the extension would be.
class NetworkPeerTest : public ::testing::Test {
 protected:
  // A skip here also skips the test body, but TearDown still runs, hence its check for a null
  // filter.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the policy socket needs root";
    signer_.InstallAnchor(root_);
    testing::InstallProduct(root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_TESTDRIVER);
    // The installed daemon supplies the team that peers are compared with. This test process is
    // not signed, so the server could not take the team from it.
    own_ = *sim::codesign::StaticCodeForPath(root_.Path(kInstalledDaemon));
    extension_ = Copy(std::string(sim::kNetworkExtensionExecutable), std::string(kNetworkExtensionIdentifier));
    socket_ = root_.Path(kSessionDirectory) + "/network.sock";
    auto f = openNetworkFilter(NetworkFilter::Options{
        .configure = [](const base::Context&, bool) { return base::Error(); },
        .changed = [this] { ++changed_; },
        .logger = logfmt::Logger(logfmt::Handler([](std::string_view) { return base::Error(); }, logfmt::Level::kWarn)),
        .clock = &clock_,
        .flush = [](const base::Context&) { return base::Error(); },
        .own_code = own_,
        .listen = true});
    ASSERT_TRUE(f.ok()) << f.error().Message();
    filter_ = std::move(*f);
    ASSERT_TRUE(filter_->Publish({}, kRobin, kDomains, {}).ok());
    // Computed the way the server does it, with an empty fingerprint first; the record the peers
    // should receive then carries the result and a closing newline.
    fingerprint_ = policyFingerprint(networkPolicy{kRobin, kDomains, {}, ""}).value_or("");
    record_ = *encodePolicy(networkPolicy{kRobin, kDomains, {}, fingerprint_}) + "\n";
    changed_ = 0;  // switching the filter on was a change
  }
  void TearDown() override {
    if (filter_) filter_->Close();
  }

  // A copy of the driver at a platform path, signed as identifier by team (unsigned when empty).
  std::string Copy(const std::string& system_path, const std::string& identifier, const std::string& team = "QJ4RT7WK2M",
                   uint32_t flags = sim::codesign::kFlagRuntime, std::optional<std::string> entitlements = std::nullopt) {
    // Replaces whatever stands at the path, so a copy installed later takes the place of an
    // earlier one.
    root_.Install(TAVMIN_TESTDRIVER, system_path, 0755);
    const std::string path = root_.Path(system_path);
    if (!identifier.empty()) signer_.Sign(path, identifier, team, flags, std::move(entitlements));
    return path;
  }

  // A peer that has connected (and sent line, when given) by the time this returns.
  sim::Subprocess Connect(const std::string& program, std::optional<std::string> line = std::nullopt,
                          std::optional<uid_t> uid = std::nullopt, std::string path = "") {
    sim::Command c;
    c.path = program;
    c.args = {"connect", path.empty() ? socket_ : path};
    if (line) c.args.push_back(*line);
    // The driver reports "connected" on its standard error. Waiting for that line lets a test rely
    // on the order in which peers connected.
    c.fds[2] = sim::Descriptor::Pipe();
    c.uid = uid;
    auto p = sim::Subprocess::Start(c);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    base::UniqueFd err = p->TakePipe(2);
    std::string said;
    char buf[64];
    struct ::pollfd pfd = {err.get(), POLLIN, 0};
    // The line may arrive in pieces, so it is collected until complete. Silence for 10 s of real
    // time, an end of stream or an error leaves the loop and fails the check below.
    while (said.find("connected\n") == std::string::npos && ::poll(&pfd, 1, 10000) == 1) {
      const ssize_t n = ::read(err.get(), buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(said.find("connected\n"), std::string::npos) << said;
    return std::move(*p);
  }
  static std::string Output(sim::Subprocess& p) {
    auto out = p.Wait({});
    // The fallback text equals neither an empty reply nor the record, so a failed wait cannot pass
    // for either.
    return out.ok() ? out->out : "wait failed";
  }
  static bool Exited(const sim::Subprocess& p) {
    // A process descriptor becomes readable when the process ends; with a timeout of 0 this asks
    // without waiting.
    struct ::pollfd pfd = {p.pidfd(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  }

  testing::FakeRoot root_;
  testing::Signer signer_;
  testing::FakeClock clock_;
  sim::codesign::StaticCode own_;
  std::string extension_, socket_, fingerprint_, record_;
  std::atomic<int> changed_{0};
  std::shared_ptr<NetworkFilter> filter_;
};

TEST_F(NetworkPeerTest, OnlyTheSignedExtensionAsRootIsAnswered) {
  const std::string id(kNetworkExtensionIdentifier);
  const std::string at(sim::kNetworkExtensionExecutable);
  struct Case {
    const char* name;
    std::function<std::string()> install;
  };
  // Each stands at the extension's installed path but the last, which is the extension elsewhere.
  const Case refused[] = {
      {"another identifier", [&] { return Copy(at, "com.quorvane.tavmin.macos"); }},
      {"another team", [&] { return Copy(at, id, "ZZ9ZZ9ZZ9Z"); }},
      {"unsigned", [&] { return Copy(at, ""); }},
      {"without the hardened runtime", [&] { return Copy(at, id, "QJ4RT7WK2M", 0); }},
      {"open to a debugger",
       [&] {
         // The runtime flag stays set, so the entitlement is the one thing that differs from an
         // accepted extension.
         return Copy(at, id, "QJ4RT7WK2M", sim::codesign::kFlagRuntime, R"({"com.apple.security.get-task-allow":true})");
       }},
      {"the signed extension run from elsewhere", [&] { return Copy("/usr/local/bin/extension", id); }},
  };
  // The copies are made inside the loop because five of them share one path; made beforehand, just
  // the last would remain. Each peer sends the right fingerprint, so a refusal can come only from
  // its identity.
  for (const Case& c : refused) {
    sim::Subprocess peer = Connect(c.install(), fingerprint_);
    EXPECT_EQ(Output(peer), "") << c.name;
    EXPECT_EQ(changed_, 0) << c.name;
  }
  EXPECT_EQ(changed_, 0) << "no refused peer is noted";
  EXPECT_FALSE(filter_->Verify(true).ok());

  // The refused cases have overwritten the installed extension, so it is put back before the
  // accepted connection.
  extension_ = Copy(at, id);
  sim::Subprocess peer = Connect(extension_, fingerprint_);
  EXPECT_EQ(Output(peer), record_);
  EXPECT_EQ(changed_, 1);
  EXPECT_TRUE(filter_->Verify(true).ok()) << "the extension acknowledged the policy it holds";
}

TEST_F(NetworkPeerTest, TheExtensionMustRunAsRoot) {
  // The policy socket is root's alone, so another user is met on a socket of the test's own.
  const std::string path = root_.Path("/private/tmp/peer.sock");
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr), 0);
  // Connecting needs write permission on the socket file, and uid 65534 is not its owner.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  // The connection completes in the listen backlog, so Connect can return before this thread
  // accepts.
  sim::Subprocess peer = Connect(extension_, std::nullopt, 65534, path);
  base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.get(), 0);
  // The same connection is judged three times. Requiring root refuses it, dropping that demand
  // accepts it, so the uid alone made the difference.
  EXPECT_EQ(tavmin_network_peer(conn.get(), kNetworkExtensionIdentifier, true, &own_), 0);
  EXPECT_EQ(tavmin_network_peer(conn.get(), kNetworkExtensionIdentifier, false, &own_), 1);
  EXPECT_EQ(tavmin_network_peer(conn.get(), kNetworkExtensionIdentifier, false, nullptr), 0) << "no own code, no team";
  // Closing the connection lets the peer finish, so the wait that follows can end.
  conn.reset();
  Output(peer);
}

TEST_F(NetworkPeerTest, ANinthSimultaneousConnectionIsClosedAtOnce) {
  // Eight proven peers that never send their line hold every slot until the 3 s deadline, which
  // runs on the test's clock: however slowly the peers start, none is let go before the ninth.
  std::vector<sim::Subprocess> holders;
  for (int i = 0; i < 8; ++i) holders.push_back(Connect(extension_));
  // This peer would be answered if a slot were free: it is the signed extension and sends the
  // current fingerprint.
  sim::Subprocess ninth = Connect(extension_, fingerprint_);
  EXPECT_EQ(Output(ninth), "");
  for (const sim::Subprocess& h : holders) EXPECT_FALSE(Exited(h)) << "the ninth was turned away before any deadline";
  // Handlers set their deadlines on their own threads. Advancing before all eight are set would
  // leave some with a later deadline.
  clock_.AwaitTimers(8);  // every holder's request deadline
  // Stops one nanosecond short of 3 s to show that the deadline does not come early; the next step
  // lands exactly on it.
  clock_.Advance(3s - 1ns);
  for (const sim::Subprocess& h : holders) EXPECT_FALSE(Exited(h)) << "let go before its deadline";
  clock_.Advance(1ns);
  for (sim::Subprocess& h : holders) EXPECT_EQ(Output(h), "");
  EXPECT_FALSE(filter_->Verify(true).ok());

  // The deadline freed the slots.
  sim::Subprocess later = Connect(extension_, fingerprint_);
  EXPECT_EQ(Output(later), record_);
}

}  // namespace
}  // namespace tavmin::macos
