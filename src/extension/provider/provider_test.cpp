/*
 * Runs the network filter provider in a simulated NetworkExtension harness and checks how it polls
 * a Unix socket for a policy, holds it, acknowledges it and drops it. Build writes a bundle and
 * makes a filter on a fake clock, Start runs it, and Tick moves the clock and waits for the
 * filter's worker, so a poll is over before a test looks. A server thread supplies scripted
 * replies and records requests, while the peer and account checks are callbacks whose answers
 * tests can change. The last tests call the socket address, reply reading and DNS proxy code
 * directly, without the fixture.
 */
#include "extension/provider/provider.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "sim/ne/harness.h"
#include "sim/root.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::extension {
namespace {

namespace ne = sim::ne;
using std::chrono::seconds;
using testing::FakeClock;
using testing::TempDir;
using testing::WriteFileOrDie;

// A logical path: the server binds where sim::Path maps it under the fixture's root, while the
// bundle's Info.plist carries it unmapped, so the filter has to do the same mapping to reach the
// server.
constexpr std::string_view kSocket = "/s/policy.sock";

std::string Fingerprint(char c) { return std::string(64, c); }

// The fingerprint is one letter repeated 64 times, which lets a test tell policies apart by a
// letter. It is not computed from the contents, so two policies can differ in account or
// categories and still carry the same one.
FilterPolicy Policy(uint32_t uid, char fp, std::vector<WebsiteCategory> categories = {},
                    std::string record_name = "tvmtest1", std::string guid = "0A1B2C3D-0000-4000-8000-000000000001") {
  FilterPolicy p;
  p.version = 2;
  p.account = {uid, std::move(guid), std::move(record_name)};
  p.domains = {"example.com"};
  p.categories = std::move(categories);
  p.fingerprint = Fingerprint(fp);
  return p;
}

// The line feed is part of the protocol: the same encoding without it is among the replies that
// change nothing.
std::string Line(const FilterPolicy& p) { return p.encode() + "\n"; }

// The daemon's side as a script: each connection's request line is recorded, then the next
// scripted reply is written (the last one repeats), then the connection closes.
class PolicyServer {
 public:
  // Bind and listen finish before the thread starts, so a client can connect as soon as the
  // constructor returns, even if run() has not reached accept4 yet. Only the last directory of the
  // path is created; its parent must exist.
  explicit PolicyServer(const std::string& path) {
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  // Shutting down the listening socket makes the blocked accept4 fail, which is the only way run()
  // returns.
  ~PolicyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The join comes before the close, so the thread cannot call accept4 on a descriptor number
    // that has been closed and perhaps reused.
    thread_.join();
    ::close(fd_);
  }

  // Replaces whatever was scripted with this one reply. run() sends the front element without
  // removing it, so every later connection gets the same bytes until the next call. An empty
  // string means the connection is closed with nothing written.
  void reply(std::string bytes) {
    std::lock_guard lock(mu_);
    replies_.assign(1, std::move(bytes));
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Connections the client may close before the server has read them: waits until n are recorded.
  std::vector<std::string> awaitRequests(size_t n) {
    // On a timeout this returns what has been recorded so far, which may be fewer than n, so the
    // caller has to check the size.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
    return requests_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  // Serves one connection at a time. The lock is held only to record the request and copy the
  // reply, not during socket calls, so a slow client does not block a test that calls reply() or
  // requests().
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char ch;
      // Reading ends at the line feed or when the client closes. A client that connects and closes
      // without writing is therefore recorded as an empty string, which differs from the "\n" of a
      // client with nothing to acknowledge.
      while (::read(c, &ch, 1) == 1) {
        request.push_back(ch);
        if (ch == '\n') break;
      }
      std::string out;
      {
        // The request is recorded before any reply byte goes out. A client that has read its reply
        // to the end has its request in the list already, which is why most tests can look right
        // after Tick without waiting.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        cv_.notify_all();
        if (!replies_.empty()) out = replies_.front();
      }
      size_t done = 0;
      while (done < out.size()) {
        // A large reply may take several sends. MSG_NOSIGNAL turns a client that has gone away
        // into an error return, where SIGPIPE would end the whole test program.
        const ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
  std::vector<std::string> requests_;
};

// What Build puts into the bundle. The digest element is raw plist markup, so a test can supply a
// value of the wrong type as well as a different string.
struct BundleSpec {
  bool lists = true;
  std::string digest_element;  // empty: the right digest as a string
  std::string socket = std::string(kSocket);
};

class FilterTest : public ::testing::Test {
 protected:
  // The root has to be in force before sim::Path maps the socket path. That holds because root_ is
  // declared before server_, and members are initialised in declaration order.
  FilterTest() : root_(dir_.path()), server_(sim::Path(kSocket)) {}
  // The filter goes first, since its callbacks and its clock refer to the other members of this
  // fixture.
  ~FilterTest() override { harness_.reset(); }

  // May be called repeatedly in one test: the old filter is destroyed before the bundle is
  // rewritten, and the scripted reply goes back to empty so that the new filter does not pick up a
  // policy from the previous case. Account validity and the peer answer are left as they were.
  void Build(BundleSpec spec = {}, std::optional<ne::Error> refuse = std::nullopt) {
    harness_.reset();
    server_.reply("");
    const std::string contents = dir_.Join("Contents");
    ::mkdir(contents.c_str(), 0755);
    ::mkdir((contents + "/Resources").c_str(), 0755);
    const std::string bin = contents + "/Resources/website-lists.bin";
    ::unlink(bin.c_str());
    if (spec.lists) WriteFileOrDie(bin, testing::ReadFileOrDie(TAVMIN_WEBLISTS_BIN));
    std::string digest = testing::ReadFileOrDie(TAVMIN_WEBLISTS_DIGEST);
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
    // The digest file's trailing spaces and line feeds were stripped above, so the plist string
    // holds the bare digest.
    const std::string element = spec.digest_element.empty() ? "<string>" + digest + "</string>" : spec.digest_element;
    WriteFileOrDie(contents + "/Info.plist", "<plist><dict><key>TavminPolicySocket</key><string>" + spec.socket +
                                                 "</string><key>TavminWebsiteListsSHA256</key>" + element +
                                                 "</dict></plist>\n");
    ne::FilterHarness::Options options;
    options.environment = ne::Environment{ne::Clocks(clock_), ne::Bundle::AtContents(contents)};
    options.settingsError = std::move(refuse);
    options.fault = [](const std::string& f) { ADD_FAILURE() << f; };
    TavminNetworkFilter::Options filter_options;
    // Stands in for the code signature check and also asserts what the filter asks for: the
    // daemon's identifier and a root peer.
    filter_options.peer = [this](int, std::string_view identifier, bool root) {
      EXPECT_EQ(identifier, "com.quorvane.tavmind");
      EXPECT_TRUE(root);
      return peer_ok_.load() ? 1 : 0;
    };
    filter_options.account = [this](const FilterPolicy& p) {
      // The lock is needed because polls run on the filter's worker while SetValid is called from
      // the test's thread.
      std::lock_guard lock(accounts_mu_);
      return valid_uids_.count(p.account.uid) > 0;
    };
    harness_ = std::make_unique<ne::FilterHarness>(
        [filter_options](const ne::Environment& env) {
          return std::make_shared<TavminNetworkFilter>(env, filter_options);
        },
        std::move(options));
  }

  // The cast holds because the factories given to the harness in this fixture build nothing but
  // TavminNetworkFilter.
  TavminNetworkFilter& filter() { return static_cast<TavminNetworkFilter&>(harness_->provider()); }

  // Starts and lets the first tick finish; what it asked is forgotten.
  std::optional<ne::Error> Start() {
    // The empty task given to the worker returns only after the work queued before it, so the
    // requests of the first tick are in before they are cleared. A test that needs to see that
    // first request has to call harness_->start() itself.
    auto err = harness_->start();
    filter().worker().sync([] {});
    server_.forget();
    return err;
  }

  // One second passes once the poll is parked on the clock; returns once that tick's poll is done.
  void Tick(seconds d = seconds(1)) {
    // The order matters: work already queued is drained, the timer is waited for, and only then
    // does the clock move. If the clock moved before the timer was set, the timer would count from
    // the later time and this step would not reach it. The final sync waits for the poll that the
    // step set off.
    filter().worker().sync([] {});
    clock_.AwaitTimers(1);
    clock_.Advance(d);
    filter().worker().sync([] {});
  }

  // Asks for the policy that is current at the fake clock's time, so the result is null both when
  // nothing is held and when the held policy has gone stale.
  std::shared_ptr<const FilterPolicy> Held() {
    const auto now = clock_.Monotonic();
    return filter().withLocked([&](FilterState& s, FlowCache&, bool) { return s.current(now); });
  }
  bool Running() {
    return filter().withLocked([](FilterState&, FlowCache&, bool running) { return running; });
  }
  // Marks the flow cache so that a replacement shows.
  void Mark() {
    // Tests look for this one entry later: if it is gone, the cache was cleared or replaced, even
    // when the policy itself looks the same.
    filter().withLocked([](FilterState&, FlowCache& f, bool) { f.remember(FlowID{1}, "marked.example"); });
  }
  bool Marked() {
    return filter().withLocked([](FilterState&, FlowCache& f, bool) { return f[FlowID{1}].has_value(); });
  }
  void SetValid(std::set<uint32_t> uids) {
    std::lock_guard lock(accounts_mu_);
    valid_uids_ = std::move(uids);
  }
  // The placeholder keeps "no request at all" apart from a recorded empty request.
  std::string LastRequest() {
    auto r = server_.requests();
    return r.empty() ? "<none>" : r.back();
  }

  // Declaration order is also the reverse of destruction order: the directory and root outlive the
  // clock and server, and the harness, declared last, goes before everything it uses.
  TempDir dir_;
  sim::ScopedRoot root_;
  FakeClock clock_;
  PolicyServer server_;
  std::atomic<bool> peer_ok_{true};
  std::mutex accounts_mu_;
  std::set<uint32_t> valid_uids_{501, 502};
  std::unique_ptr<ne::FilterHarness> harness_;
};

TEST_F(FilterTest, PolicyIsHeldThenAcknowledgedOnTheNextPoll) {
  Build();
  ASSERT_EQ(Start(), std::nullopt);
  EXPECT_TRUE(Running());
  ASSERT_NE(filter().lists(), nullptr);
  ASSERT_EQ(harness_->settings(), ne::FilterSettings({}, ne::FilterAction::kFilterData));

  // The first poll carries an empty line because nothing is held yet; its reply is policy 'a'. The
  // second poll then sends the 64 letters 'a' and a line feed, which is the acknowledgement.
  server_.reply(Line(Policy(501, 'a', {WebsiteCategory::adult})));
  Tick();
  EXPECT_EQ(LastRequest(), "\n");
  ASSERT_NE(Held(), nullptr);
  EXPECT_EQ(Held()->fingerprint, Fingerprint('a'));
  Tick();
  EXPECT_EQ(LastRequest(), Fingerprint('a') + "\n");
}

TEST_F(FilterTest, WithoutListsAPolicyWithCategoriesIsNeverAcknowledged) {
  BundleSpec missing, numeric, wrong;
  missing.lists = false;
  // An integer where the digest string belongs: a value of the wrong type must leave the filter
  // without lists, just as the missing file does.
  numeric.digest_element = "<integer>7</integer>";
  wrong.digest_element = "<string>" + std::string(64, '0') + "</string>";
  for (const BundleSpec& spec : {missing, numeric, wrong}) {
    Build(spec);
    ASSERT_EQ(Start(), std::nullopt);
    EXPECT_EQ(filter().lists(), nullptr);
    server_.reply(Line(Policy(501, 'c', {WebsiteCategory::gambling})));
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_NE(Held(), nullptr) << "the policy is still held and used";
    // Four polls' worth of holding the policy would otherwise look like success to the daemon; the
    // empty request is how it learns that the categories are not being enforced.
    for (const auto& r : server_.requests()) EXPECT_EQ(r, "\n");
    // Without categories the same bundle acknowledges.
    server_.reply(Line(Policy(501, 'd')));
    // The first tick fetches policy 'd' and the second acknowledges it, so a single tick would
    // still show an empty line.
    Tick();
    Tick();
    EXPECT_EQ(LastRequest(), Fingerprint('d') + "\n");
    harness_->stop();
  }
}

TEST_F(FilterTest, RefusedSettingsAreForwardedAndNothingIsFetched) {
  Build({}, ne::Error{"NEFilterErrorDomain", 1});
  EXPECT_EQ(Start(), (ne::Error{"NEFilterErrorDomain", 1}));
  EXPECT_FALSE(Running());
  server_.reply(Line(Policy(501, 'a')));
  // The reply is a valid policy, so if any poll did run, it would show both as a request and as a
  // held policy.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(Held(), nullptr);
}

TEST_F(FilterTest, StopForgetsEverythingAndARestartFetchesAgain) {
  Build();
  ASSERT_EQ(Start(), std::nullopt);
  server_.reply(Line(Policy(501, 'a')));
  Tick();
  ASSERT_NE(Held(), nullptr);
  Mark();
  harness_->stop();
  EXPECT_FALSE(Running());
  EXPECT_EQ(Held(), nullptr);
  EXPECT_FALSE(Marked());
  server_.forget();
  clock_.Advance(seconds(5));
  filter().worker().sync([] {});
  EXPECT_TRUE(server_.requests().empty()) << "no tick after a stop";

  // Start() is avoided here because it forgets the first request, and that request is what shows
  // that the acknowledgement of 'a' did not survive the stop. The server still offers the same
  // policy.
  ASSERT_EQ(harness_->start(), std::nullopt);
  filter().worker().sync([] {});
  Tick();
  ASSERT_NE(Held(), nullptr);
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests().front(), "\n") << "the restarted filter holds nothing to acknowledge";
}

TEST_F(FilterTest, APollUnderWayAtStopStoresNothing) {
  Build();
  // The peer callback refers to these locals, while the harness is a fixture member that outlives
  // them. The filter has to be stopped and its worker drained before the test returns.
  std::mutex gate;
  std::condition_variable cv;
  bool in_check = false, release = false;
  // A peer check that waits, standing for a slow daemon.
  TavminNetworkFilter::Options options;
  options.peer = [&](int, std::string_view, bool) {
    std::unique_lock lock(gate);
    in_check = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return 1;
  };
  options.account = [](const FilterPolicy&) { return true; };
  ne::FilterHarness::Options hopts;
  hopts.environment = ne::Environment{ne::Clocks(clock_), ne::Bundle::AtContents(dir_.Join("Contents"))};
  // Replaces the harness from Build, which was needed only for the bundle it wrote, with one whose
  // peer check blocks.
  harness_ = std::make_unique<ne::FilterHarness>(
      [options](const ne::Environment& env) { return std::make_shared<TavminNetworkFilter>(env, options); },
      std::move(hopts));
  server_.reply(Line(Policy(501, 'a')));
  ASSERT_EQ(harness_->start(), std::nullopt);
  clock_.AwaitTimers(1);
  clock_.Advance(seconds(1));
  {
    // Waits until the poll is inside the peer check, so the stop below is certain to fall in the
    // middle of it.
    std::unique_lock lock(gate);
    cv.wait(lock, [&] { return in_check; });
  }
  // The check is released only after this returns, so stop() must not wait for the poll under way;
  // if it did, the test would hang.
  harness_->stop();
  {
    std::lock_guard lock(gate);
    release = true;
  }
  cv.notify_all();
  filter().worker().sync([] {});
  EXPECT_EQ(Held(), nullptr);
  // The count shows that the poll got past the check and sent its request, so the null policy
  // above comes from the stop and not from a failed exchange.
  EXPECT_EQ(server_.requests().size(), 1u) << "the exchange itself completes";
  clock_.Advance(seconds(3));
  filter().worker().sync([] {});
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(FilterTest, PolicyIsFreshFor120Seconds) {
  Build();
  ASSERT_EQ(Start(), std::nullopt);
  server_.reply(Line(Policy(501, 'a')));
  Tick();
  ASSERT_NE(Held(), nullptr);
  server_.reply("");  // the daemon has no policy now
  const auto received = filter().withLocked([](FilterState& s, FlowCache&, bool) { return *s.receivedAt; });
  // A copy, so the edges of the freshness window can be tried without moving the clock or touching
  // the filter's own state. The limit is inclusive: at exactly 120 s the policy is current, one
  // nanosecond later it is not.
  FilterState probe = filter().withLocked([](FilterState& s, FlowCache&, bool) { return s; });
  EXPECT_NE(probe.current(received + seconds(120)), nullptr);
  EXPECT_EQ(probe.current(received + seconds(120) + base::nanoseconds(1)), nullptr);
  // Selection also depends on the flow's uid: only the policy's own account, 501, gets it, and a
  // flow with no known uid gets none.
  EXPECT_NE(probe.selected(501, received), nullptr);
  EXPECT_EQ(probe.selected(502, received), nullptr);
  EXPECT_EQ(probe.selected(std::nullopt, received), nullptr);

  Mark();
  // The empty replies do not renew the time of receipt, so after 119 one-second ticks the policy
  // is 119 s old and still acknowledged. The two-second step then takes it to 121 s.
  for (int i = 0; i < 119; ++i) Tick();
  EXPECT_NE(Held(), nullptr);
  EXPECT_EQ(LastRequest(), Fingerprint('a') + "\n");
  Tick(seconds(2));  // 121 s since receipt: cleared before sending
  EXPECT_EQ(Held(), nullptr);
  EXPECT_EQ(LastRequest(), "\n");
  EXPECT_FALSE(Marked());
}

TEST_F(FilterTest, RepliesThatChangeNothing) {
  const FilterPolicy held = Policy(501, 'a');
  std::string big = held.encode();
  // The padding goes in just before the closing brace. It adds 9 fixed characters plus kReplyLimit
  // - size - 10, so the result is kReplyLimit - 1 long, and one more byte, a space or a line feed,
  // makes it exactly kReplyLimit.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kReplyLimit - big.size() - 10, 'x') + "\"");
  ASSERT_EQ(big.size() + 1, kReplyLimit);
  FilterPolicy many = Policy(501, 'm');
  many.domains.clear();
  for (int i = 0; i < 129; ++i) many.domains.push_back("d" + std::to_string(i) + ".example");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no reply", ""},
      {"no final line feed", Policy(501, 'b').encode()},
      {"line feed then more", Line(Policy(501, 'b')) + " "},
      {"131,072 bytes without a final line feed", big + " "},
      {"not a policy", "{\"version\":2}\n"},
      {"unknown category", std::string("{\"version\":2,\"account\":{\"uid\":501,\"generated_uid\":\"G\",\"record_"
                                       "name\":\"n\"},\"domains\":[],\"categories\":[\"news\"],\"fingerprint\":\"") +
                               Fingerprint('b') + "\"}\n"},
      {"129 domains", Line(many)},
      {"version 1", [] {
         FilterPolicy p = Policy(501, 'b');
         p.version = 1;
         return Line(p);
       }()},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    Build();
    ASSERT_EQ(Start(), std::nullopt);
    // Each case starts from policy 'a' held and a marked cache. A 'b' reply that was wrongly
    // accepted would show as a changed fingerprint.
    server_.reply(Line(held));
    Tick();
    Mark();
    server_.reply(reply);
    Tick();
    ASSERT_NE(Held(), nullptr);
    EXPECT_EQ(Held()->fingerprint, Fingerprint('a'));
    EXPECT_TRUE(Marked());
    harness_->stop();
  }
}

TEST_F(FilterTest, ReplyOfTheFullSizeEndingInLineFeedIsDecoded) {
  std::string big = Policy(501, 'b').encode();
  // Same padding sum as in the test above; with the line feed the reply is exactly kReplyLimit
  // bytes, which shows that the limit itself is allowed.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kReplyLimit - big.size() - 10, 'x') + "\"");
  big += "\n";
  ASSERT_EQ(big.size(), kReplyLimit);
  Build();
  ASSERT_EQ(Start(), std::nullopt);
  server_.reply(big);
  Tick();
  ASSERT_NE(Held(), nullptr);
  EXPECT_EQ(Held()->fingerprint, Fingerprint('b'));
}

TEST_F(FilterTest, FlowsAreKeptOnlyForTheSameValidAccount) {
  const std::string guid = "0A1B2C3D-0000-4000-8000-000000000001";
  // Every second policy has fingerprint 'b', so the policy changes in each case and only the
  // account decides whether the flows stay. Uid, generated_uid and record name must all match; a
  // change in one of them is enough to drop the cache.
  const std::vector<std::tuple<std::string, FilterPolicy, bool>> cases = {
      {"same account", Policy(501, 'b'), true},
      {"other uid", Policy(502, 'b'), false},
      {"other generated_uid", Policy(501, 'b', {}, "tvmtest1", "0A1B2C3D-0000-4000-8000-000000000002"), false},
      {"other record name", Policy(501, 'b', {}, "tvmtest2"), false},
      {"invalid account", Policy(503, 'b'), false},
  };
  for (const auto& [name, next, kept] : cases) {
    SCOPED_TRACE(name);
    Build();
    ASSERT_EQ(Start(), std::nullopt);
    server_.reply(Line(Policy(501, 'a')));
    Tick();
    Mark();
    server_.reply(Line(next));
    Tick();
    EXPECT_EQ(Marked(), kept);
    // 503 is not in valid_uids_. Its policy is not stored, and the earlier policy 'a' is not kept
    // in its place either.
    if (next.account.uid == 503) {
      EXPECT_EQ(Held(), nullptr);
    } else {
      ASSERT_NE(Held(), nullptr);
      EXPECT_EQ(Held()->fingerprint, Fingerprint('b'));
    }
    harness_->stop();
  }
}

TEST_F(FilterTest, AnAccountThatTurnsAdministratorIsClearedAtEveryPoll) {
  Build();
  ASSERT_EQ(Start(), std::nullopt);
  server_.reply(Line(Policy(501, 'a')));
  Tick();
  Tick();
  ASSERT_EQ(LastRequest(), Fingerprint('a') + "\n");
  // The server goes on offering policy 'a'. In each later poll the account check fails on the
  // reply, so nothing is held and the next request is again an empty line.
  SetValid({});  // joined "admin"
  Mark();
  Tick();
  EXPECT_EQ(LastRequest(), "\n") << "the held policy's account is checked before sending";
  EXPECT_EQ(Held(), nullptr) << "the reply for the account clears again";
  EXPECT_FALSE(Marked());
  for (int i = 0; i < 3; ++i) {
    Tick();
    EXPECT_EQ(LastRequest(), "\n");
    EXPECT_EQ(Held(), nullptr);
  }
}

TEST_F(FilterTest, UntrustedPeerIsSentNothing) {
  Build();
  ASSERT_EQ(Start(), std::nullopt);
  server_.reply(Line(Policy(501, 'a')));
  Tick();
  ASSERT_NE(Held(), nullptr);
  peer_ok_ = false;
  server_.reply(Line(Policy(501, 'b')));
  server_.forget();
  Tick();
  Tick();
  // The filter closes these connections without waiting for a reply, so a tick can end before the
  // server thread has recorded them. Reading requests() directly would be a race.
  const auto requests = server_.awaitRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r, "") << "connected, never written to";
  // A failed peer check leaves the earlier policy in place; it does not count as a withdrawal.
  EXPECT_EQ(Held()->fingerprint, Fingerprint('a'));
}

TEST_F(FilterTest, SocketPathThatIsTooLongIsNeverTried) {
  BundleSpec spec;
  // 105 characters with the slash, above the 103 that policySocketAddress accepts.
  spec.socket = "/" + std::string(104, 's');
  Build(spec);
  ASSERT_EQ(Start(), std::nullopt);
  server_.reply(Line(Policy(501, 'a')));
  Tick();
  EXPECT_EQ(Held(), nullptr);
}

TEST(PolicySocketAddress, TheLogicalPathIsLimitedThenMapped) {
  // 103 characters is the longest accepted path. On Linux sun_path has 108 bytes, so 104 would fit
  // as well; the refusal below shows that the limit is a rule on the logical path, not on the
  // buffer.
  const std::string p103 = "/" + std::string(102, 'p');
  const std::string p104 = "/" + std::string(103, 'p');
  {
    sim::ScopedRoot root("/");
    const auto s103 = sim::Plist::String(p103);
    const auto a = policySocketAddress(&s103);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(std::string(a->address.sun_path), p103);
    // The length counts the terminating zero: 103 characters and 1 byte.
    EXPECT_EQ(a->length, offsetof(sockaddr_un, sun_path) + 104);
    const auto s104 = sim::Plist::String(p104);
    EXPECT_FALSE(policySocketAddress(&s104).has_value());
    // The explicit length of 4 keeps the zero byte inside the string. Such a path would be cut to
    // "/a" by anything that reads it as a C string, so it is refused.
    const auto nul = sim::Plist::String(std::string("/a\0b", 4));
    EXPECT_FALSE(policySocketAddress(&nul).has_value());
    const auto number = sim::Plist::Integer(5);
    EXPECT_FALSE(policySocketAddress(&number).has_value());
    EXPECT_FALSE(policySocketAddress(nullptr).has_value());
  }
  // The prefix is 13 characters, so the 103-character path becomes 116 once mapped, more than
  // sun_path can hold. Passing the logical limit is therefore not enough.
  sim::ScopedRoot root("/tmp/fakeroot");
  const auto s103 = sim::Plist::String(p103);
  EXPECT_FALSE(policySocketAddress(&s103).has_value()) << "the mapped path no longer fits sun_path";
  const auto installed = sim::Plist::String("/var/run/com.quorvane.tavmin.session/network.sock");
  const auto a = policySocketAddress(&installed);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::string(a->address.sun_path), "/tmp/fakeroot/var/run/com.quorvane.tavmin.session/network.sock");
}

TEST(ReadReply, StopsOnlyWhenTheLastByteOfAReadIsALineFeed) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string first = "{\"a\":1}\n{";  // a line feed inside a read does not stop
  ASSERT_EQ(::write(sv[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The pauses let the reader take each write as a read of its own. The first ends in "{" and
  // reading goes on; the second ends in a line feed and reading stops, so "tail" is not part of
  // the result.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!::write(sv[1], "}\n", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!::write(sv[1], "tail", 4);
    ::close(sv[1]);
  });
  EXPECT_EQ(readReply(sv[0]), first + "}\n");
  later.join();
  ::close(sv[0]);
}

TEST(DNSProxy, RefusesEveryStartAndEveryFlow) {
  FakeClock clock;
  TavminDNSProxy proxy(ne::Environment{ne::Clocks(clock), ne::Bundle()});
  // The same error is expected with and without options, and the completion handler has to run
  // before startProxy returns, since the result is checked straight away.
  for (const auto& options : {std::optional<std::string>(), std::optional<std::string>("{\"a\":1}")}) {
    std::optional<ne::Error> got;
    bool called = false;
    proxy.startProxy(options, [&](std::optional<ne::Error> e) {
      called = true;
      got = e;
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(got, (ne::Error{"NEDNSProxyErrorDomain", 2}));
  }
  bool stopped = false;
  // Stopping has to call its completion handler even though no start ever succeeded.
  proxy.stopProxy(ne::StopReason::kUserInitiated, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(proxy.handleNewFlow(std::make_shared<ne::AppProxyFlow>()));
}

}  // namespace
}  // namespace tavmin::extension
