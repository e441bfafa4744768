/*
 * Runs a real Host against a fake clock, a fake directory, an in-memory repository and a pipe that
 * plays the observer, and checks what it answers, stores and releases. Rig holds the settings and
 * counters; the callbacks it gives the host read them when called, so a test changes a field and
 * the host's next call sees it. HostProbe reaches the private steps and state, mostly under the
 * host's own mutex. For sampling, a test samples once to open the stream, advances the clock,
 * queues observer frames and samples again. Waits on real threads use the steady clock, since the
 * fake one moves only when told to.
 */
#include "macagent/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/pass.h"
#include "core/engine/detections.h"
#include "macagent/quiet_host_test.h"
#include "macos/fence.h"
#include "macos/frame.h"
#include "macos/trust.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {

// The host's internals, for these tests.
struct HostProbe {
  // Takes the mutex itself, as the other locking probes do, so a probe must not be called from
  // code that already holds it. A maxAge of zero makes the host ask the directory again instead of
  // taking a remembered answer.
  static base::Error selectAccount(Host& h, nanoseconds maxAge) {
    std::lock_guard lock(h.mu_);
    return h.selectAccount(base::Context::Background(), maxAge);
  }
  // The kind is fixed and only the code varies, because the once-only rule under test goes by
  // code. The caller passes the time, so repeats can carry different times.
  static base::Error detect(Host& h, std::string_view code, base::Time now) {
    std::lock_guard lock(h.mu_);
    return h.detect(base::Context::Background(), "tamper_detected", code, now);
  }
  // Drops the code from the host's record of reported codes, so the next detect with it stores a
  // new detection.
  static void forget(Host& h, std::string_view code) {
    std::lock_guard lock(h.mu_);
    h.detected_.erase(std::string(code));
  }
  static macos::Account account(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.account_;
  }
  static std::string resource(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.resource_;
  }
  static bool bypass(Host& h) { return h.holds_.bypass.Listed(); }
  static bool hasFilter(Host& h) { return h.web_ != nullptr; }
  // Needs both the wake signal and a joinable thread, so a worker that was only half set up does
  // not count.
  static bool hasFirefox(Host& h) { return h.firefoxWake_ != nullptr && h.firefoxThread_.joinable(); }
  // Switches how long a standard identity answer may be reused: five seconds without directory
  // events, a minute with them.
  static void setDirectoryEvents(Host& h, bool on) {
    std::lock_guard lock(h.mu_);
    h.observing_.directoryEvents = on;
  }
  // Sets both stamps to a nonzero time, so that a later check can tell whether a refused account
  // cleared them.
  static void stampVerified(Host& h, base::Time at) {
    std::lock_guard lock(h.mu_);
    h.verifiedAt_ = at;
    h.idleAccessAt_ = at;
  }
  // True if either stamp is left, so a false answer proves that both were cleared.
  static bool verified(Host& h) {
    std::lock_guard lock(h.mu_);
    return !h.verifiedAt_.IsZero() || !h.idleAccessAt_.IsZero();
  }
  // Starts a save of the filter configuration, as the server's callback does when it is off.
  static base::Error configure(Host& h) { return h.configureWebsites(base::Context::Background(), true); }
  // The Firefox worker has ended (its done signal is closed).
  static bool firefoxEnded(Host& h) {
    // The context is cancelled before the receive, which turns a blocking wait into a poll. The
    // error then tells the cases apart: closed means that the worker has ended, anything else that
    // it has not.
    auto [ended, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    base::Result<std::monostate> r = h.firefoxDone_->Receive(ended);
    return !r.ok() && base::Is(r.error(), base::ErrClosed());
  }
  // Counts events that the reader has queued and no sample has taken yet; without a stream the
  // answer is zero.
  static size_t queued(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.observing_.stream ? h.observing_.stream->Events().Size() : 0;
  }
  static base::Error ready(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.ready(base::Context::Background());
  }
  static base::Error enforcePackageRecovery(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.enforcePackageRecovery(base::Context::Background());
  }
  // Feeds one observation of the filter condition and passes on only the error. Unlike most probes
  // here it does not take the mutex.
  static base::Error observeFilterHold(Host& h, bool observed) {
    return h.observeHold(base::Context::Background(), h.conditions().filter, observed).err;
  }
  static std::string remote(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.remote_;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// The enrolled account. Its uid, 501, is the number that the tests look for when they check which
// account was pinned or denied.
constexpr std::string_view kAlice =
    R"({"generated_uid":"6F1E2A8C-3B4D-4E5F-8A9B-0C1D2E3F4A5B","uid":501,"record_name":"alice"})";
// Has the same record name as the enrolled account but another generated UID and uid, so a
// comparison by login name alone would wrongly accept it.
constexpr std::string_view kAliceAgain =
    R"({"generated_uid":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","uid":502,"record_name":"alice"})";

// A client double that counts its live instances in a counter owned by the rig. The counter must
// outlive the client, because the destructor still writes to it; a count of zero after the host is
// gone proves that each client was released.
class FakeAccess final : public AccessPort {
 public:
  // The verification result is kept by value, so a test that later changes its own variable
  // affects just the clients made afterwards.
  explicit FakeAccess(std::atomic<int>& live, base::Error verify = {}) : live_(live), verify_(std::move(verify)) {
    ++live_;
  }
  // What Quiescent answers, and the account of the last package-recovery denial.
  base::Result<bool> quiet = true;
  macos::Account denied;
  ~FakeAccess() override { --live_; }
  base::Result<macos::AccessState> Perform(const base::Context&, std::string_view, macos::AccessRequest) override {
    return macos::AccessState{};
  }
  base::Result<bool> Quiescent(const base::Context&) override { return quiet; }
  base::Error EnforcePackageRecovery(const base::Context&, const macos::Account& account) override {
    denied = account;
    return {};
  }
  // An empty error means that the installation verified.
  base::Error VerifyInstall() const override { return verify_; }

 private:
  std::atomic<int>& live_;
  base::Error verify_;
};

// The observer role's output, written into a pipe that the host's stream reads.
struct Pipe {
  // The stream gets the write end of in and the read end of out. This struct keeps the other two:
  // out[1] to send frames, and in[0] held open so that a write by the stream does not fail with a
  // broken pipe.
  int in[2]{-1, -1};
  int out[2]{-1, -1};
  uint64_t sequence = 0;
  Pipe() {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  }
  // Closes just the two ends kept here; the other two belong to the stream once Stream has run.
  // End leaves -1 in out[1], which keeps it from being closed twice.
  ~Pipe() {
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
  }
  // Hands two descriptors over for good, so it may be called once per Pipe; a second call would
  // give the same descriptors a second owner.
  std::unique_ptr<macos::ObserverStream> Stream() {
    return macos::ObserverStream::Over(base::Context::Background(), base::UniqueFd(in[1]), base::UniqueFd(out[0]),
                                       std::nullopt);
  }
  void Write(const std::string& body) {
    // Lets the framing code write straight to a descriptor. A short write is reported as its
    // count, not as an error.
    struct fdWriter : macos::FrameWriter {
      int fd = -1;
      base::Result<size_t> Write(std::span<const char> b) override {
        const ssize_t n = ::write(fd, b.data(), b.size());
        if (n < 0) return base::Errno(errno, "write");
        return static_cast<size_t>(n);
      }
    } w;
    w.fd = out[1];
    // A fatal assertion in a helper leaves only the helper; the test that called it runs on with
    // the failure recorded.
    ASSERT_FALSE(macos::writeNativeFrame(w, body));
  }
  // Builds one event body. The extra text goes in front of the fixed fields, so it must end with a
  // comma. At time 0, a started event with console true and locked false gives
  // {"console":true,"locked":false,"continuous_ms":0,"kind":"started","observe_version":"1.2","sequence":1,"source":"endpoint_security"}.
  std::string Event(const std::string& kind, uint64_t continuous, const std::string& extra = "") {
    // A started event begins a new count, so it carries 1 and the next event 2. The number is
    // given when the text is built, not when it is sent, so events must be written in the order
    // they were built; a braced list keeps that order because it is evaluated left to right.
    if (kind == "started") sequence = 0;
    return "{" + extra + R"("continuous_ms":)" + std::to_string(continuous) + R"(,"kind":")" + kind +
           R"(","observe_version":"1.2","sequence":)" + std::to_string(++sequence) +
           (kind == "started" ? R"(,"source":"endpoint_security"})" : "}");
  }
  // Closing the write end gives the stream's reader an end of file, which is how a test makes the
  // observer stop.
  void End() {
    ::close(out[1]);
    out[1] = -1;
  }
};

// Builds an answer the directory could give; a test that needs an unavailable one clears the flag
// afterwards.
core::IdentityFact Fact(std::string_view native, std::string_view protection = core::kProtectionStandard) {
  core::IdentityFact f;
  f.native.text = std::string(native);
  f.protection = std::string(protection);
  f.available = true;
  return f;
}

// The stored state that each rig starts from. The verification stamp is deliberately nonzero, or a
// test could not see that a new host zeroes it.
core::Capsule Enrolled() {
  core::Capsule c;
  c.enrollment.enrollment_id = "enr-7";
  c.selected_login = "alice";
  c.selected_identity.text = std::string(kAlice);
  c.native_verified_at = base::Time::UnixMilli(1'700'000'000'000);
  return c;
}

// Stamps events from the fake monotonic clock, so they agree with the time that the host reads:
// 1.5 s on the clock gives 1500.
uint64_t ms(const FakeClock& clock) { return static_cast<uint64_t>(clock.Monotonic().count() / 1'000'000); }

// Owns what the host's dependencies reach. The callbacks capture this object by pointer, so a rig
// must stay in place and outlive its hosts; the tests declare it first, and locals are destroyed
// in reverse order.
struct Rig {
  testing::TempDir dir;
  FakeClock clock;
  testing::MemoryRepository repo{Enrolled()};
  std::shared_ptr<testing::FakePlatform> fallback = std::make_shared<testing::FakePlatform>();
  std::atomic<int> live{0};
  // Count calls of the rig's own callbacks, failed opens included. A test that replaces a callback
  // bypasses its counter.
  int opened = 0, serviceOpened = 0, observers = 0;
  std::string version = "26.1", machine = "arm64", zone = "/usr/share/zoneinfo/Europe/Berlin";
  base::Error openError;
  base::Result<macos::Graphical> graphical = macos::Graphical{.OnConsole = true};
  nanoseconds idle{0};
  base::Error idleError;
  bool filterTrusted = false;
  std::unique_ptr<Pipe> pipe;

  // The directory starts out agreeing with the stored identity, so account selection succeeds
  // unless a test changes one side.
  Rig() { fallback->SetIdentity("alice", Fact(kAlice)); }

  HostDeps Deps() {
    HostDeps d = QuietHostDeps(clock);
    d.sysctl = [this](std::string_view name) -> base::Result<std::string> {
      // Any name other than the product version is answered with the machine. An empty field
      // stands for a value that cannot be read and becomes an error.
      const std::string& v = name == "kern.osproductversion" ? version : machine;
      if (v.empty()) return base::New("no system value");
      return v;
    };
    d.zoneLink = [this] { return zone; };
    d.inputState = [this]() -> base::Result<macos::InputIdle> {
      if (idleError) return idleError;
      return macos::InputIdle{.idle = idle};
    };
    d.graphical = [this](uint32_t) { return graphical; };
    d.startObserver = [this](const base::Context&, const macos::Account&)
        -> base::Result<std::unique_ptr<macos::ObserverStream>> {
      // Each start makes a new pipe and drops the previous one, which closes the old test ends. A
      // pointer or reference to the earlier pipe is therefore invalid after a restart.
      ++observers;
      pipe = std::make_unique<Pipe>();
      return pipe->Stream();
    };
    d.newAccessClient = [this](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
      // Counted before the failure is returned, so a test can tell a failed open from one that was
      // never tried.
      ++opened;
      if (openError) return openError;
      return std::unique_ptr<AccessPort>(std::make_unique<FakeAccess>(live));
    };
    d.openServiceAccessClient = [this](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
      ++serviceOpened;
      return std::unique_ptr<AccessPort>(std::make_unique<FakeAccess>(live));
    };
    d.newWebsiteAccessClient = [this](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
      return std::unique_ptr<AccessPort>(std::make_unique<FakeAccess>(live));
    };
    d.networkFilterAvailable = [this] { return filterTrusted; };
    d.newNetworkFilter = [](macos::NetworkFilter::Configure configure, macos::NetworkFilter::Changed changed,
                            logfmt::Logger logger) {
      // The filter object is the real one. Its flush is replaced by a stub that succeeds, and
      // listening is turned off.
      macos::NetworkFilter::Options options{.configure = std::move(configure),
                                            .changed = std::move(changed),
                                            .logger = std::move(logger),
                                            .clock = nullptr,
                                            .flush = nullptr,
                                            .own_code = std::nullopt,
                                            .listen = false};
      options.flush = [](const base::Context&) { return base::Error(); };
      return macos::openNetworkFilter(std::move(options));
    };
    d.firefoxPolicy = [](const base::Context&, const std::string&, const std::optional<macos::Account>&,
                         const logfmt::Logger&) { return macos::FirefoxOutcome{}; };
    return d;
  }

  // Shared with the log handler, so a copy of the logger that outlives the rig still writes into a
  // live vector.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  logfmt::Logger Logger() {
    return logfmt::Logger(logfmt::Handler(
        [lines = lines](std::string_view line) {
          lines->emplace_back(line);
          return base::Error();
        },
        logfmt::Level::kDebug));
  }

  base::Result<std::unique_ptr<Host>> New(HostDeps deps) {
    return Host::New(base::Context::Background(), repo, fallback, dir.path(), Logger(), std::move(deps));
  }
  // For tests that expect construction to work: a failure is recorded and null returned. Tests of
  // a failing construction use the overload that returns the result.
  std::unique_ptr<Host> New() {
    auto h = New(Deps());
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  // Queues frames on the running stream and waits until its reader has them all.
  void Send(Host& h, std::initializer_list<std::string> frames) {
    // The count is taken before writing, so events already waiting are not mistaken for the new
    // ones: with 2 queued and 1 sent, the loop waits for 3. No sample may run meanwhile, since it
    // could take events off the queue and the target would not be reached.
    const size_t before = HostProbe::queued(h);
    for (const std::string& f : frames) pipe->Write(f);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (HostProbe::queued(h) < before + frames.size()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader did not queue the events";
      std::this_thread::sleep_for(1ms);
    }
  }
  int Detections(std::string_view code) const {
    int n = 0;
    for (const wire::Detection& d : *repo.Snapshot().detections) n += d.code == code ? 1 : 0;
    return n;
  }
  // Looks at the stored record, whereas the bypass probe looks at the host's memory; the tests
  // compare both, as the two have to agree.
  bool Held(std::string_view code, std::string_view source) const {
    return core::HoldSince(repo.Snapshot(), code, source).has_value();
  }
};

// ---- Construction.

TEST(HostNew, AnUnsupportedSystemOpensNothing) {
  // Covers a wrong machine, versions below 26 with and without a minor part, and each of the two
  // values unreadable. The count of opened clients must stay zero, so the platform check has to
  // come before the first client is opened.
  struct Case {
    std::string version, machine;
  } cases[] = {{"26.0", "x86_64"}, {"25.9", "arm64"}, {"25", "arm64"}, {"", "arm64"}, {"26.0", ""}};
  for (const Case& c : cases) {
    Rig rig;
    rig.version = c.version;
    rig.machine = c.machine;
    auto h = rig.New(rig.Deps());
    ASSERT_FALSE(h.ok()) << c.version << " " << c.machine;
    EXPECT_EQ(h.error().Message(), "unsupported_platform");
    EXPECT_EQ(rig.opened + rig.serviceOpened, 0);
  }
}

// The live count of 1 also shows that no website client is held when the filter is not trusted,
// since that client would count too.
TEST(HostNew, ZeroesTheVerificationStampAndStartsWithoutAFilterWhenUntrusted) {
  Rig rig;
  auto h = rig.New();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(rig.repo.Snapshot().native_verified_at.IsZero());
  EXPECT_FALSE(HostProbe::hasFilter(*h));
  EXPECT_FALSE(HostProbe::hasFirefox(*h));
  EXPECT_FALSE(MacPackageRecoveryRequired(rig.dir.path()));
  EXPECT_EQ(rig.live.load(), 1);
  h->Close();
  h.reset();
  EXPECT_EQ(rig.live.load(), 0);
}

// Destroys the host without calling Close first, so the destructor alone has to stop the worker
// and release each client.
TEST(HostNew, ATrustedFilterBringsTheFirefoxWorker) {
  Rig rig;
  rig.filterTrusted = true;
  auto h = rig.New();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(HostProbe::hasFilter(*h));
  EXPECT_TRUE(HostProbe::hasFirefox(*h));
  h.reset();
  EXPECT_EQ(rig.live.load(), 0);
}

// Only the privileged error leads to the service client and the recovery marker. Another error
// ends construction and is passed on, without the service being tried.
TEST(HostNew, AnUnverifiableHelperFallsBackToTheServiceAndLeavesTheMarker) {
  Rig rig;
  rig.openError = macos::ErrPrivileged.error();
  auto h = rig.New();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(rig.serviceOpened, 1);
  EXPECT_TRUE(MacPackageRecoveryRequired(rig.dir.path()));

  // Any other failure of the client is the host's.
  Rig other;
  other.openError = macos::ErrUnavailable.error();
  auto failed = other.New(other.Deps());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), macos::ErrUnavailable));
  EXPECT_EQ(other.serviceOpened, 0);
}

// The client is opened before the commit fails, so one open and no live client shows that the
// error path gives it back.
TEST(HostNew, AFailedCommitReleasesTheClient) {
  Rig rig;
  rig.repo.FailNextWrite(base::New("disk full"));
  auto h = rig.New(rig.Deps());
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(rig.opened, 1);
  EXPECT_EQ(rig.live.load(), 0);
}

// ---- Identity and account selection.

TEST(HostInspect, CachesAStandardAnswerForFiveSecondsOrAMinuteWithDirectoryEvents) {
  Rig rig;
  auto h = rig.New();
  const base::Context ctx;
  ASSERT_TRUE(h->Inspect(ctx, "alice").ok());
  // The answer is 4.9 s old here and is reused. The next step brings it to 5.1 s, past the
  // five-second limit, so the directory is asked a second time.
  rig.clock.Advance(4900ms);
  ASSERT_TRUE(h->Inspect(ctx, "alice").ok());
  EXPECT_EQ(rig.fallback->Calls("Inspect"), 1);
  rig.clock.Advance(200ms);
  ASSERT_TRUE(h->Inspect(ctx, "alice").ok());
  EXPECT_EQ(rig.fallback->Calls("Inspect"), 2);

  // The answer from the second call now lasts a minute, so at an age of 59 s it is still used and
  // the count stays at 2.
  HostProbe::setDirectoryEvents(*h, true);
  rig.clock.Advance(59s);
  ASSERT_TRUE(h->Inspect(ctx, "alice").ok());
  EXPECT_EQ(rig.fallback->Calls("Inspect"), 2);

  // A protected answer is asked for every time.
  rig.fallback->SetIdentity("alice", Fact(kAlice, core::kProtectionProtected));
  // Brings the remembered standard answer to 61 s, past its minute, so the new protected answer is
  // fetched. That one is not reused, so both calls in the loop reach the directory and the count
  // goes from 2 to 4.
  rig.clock.Advance(2s);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(h->Inspect(ctx, "alice").ok());
  EXPECT_EQ(rig.fallback->Calls("Inspect"), 4);
}

// Identity is judged before protection: a different account that is also protected is reported as
// changed, not as protected. An administrator with the right identity is refused but still pinned.
// An unavailable answer proves nothing about the account, so it sets no bypass hold.
TEST(HostSelectAccount, TheAnswersOfTheAccountCheck) {
  core::IdentityFact unavailable = Fact(kAlice);
  unavailable.available = false;
  struct Case {
    const char* name;
    core::IdentityFact fact;
    std::string want;  // error text; empty: success
    bool bypass;
    bool selected;  // the account is pinned afterwards
  } cases[] = {
      {"standard", Fact(kAlice), "", false, true},
      {"administrator", Fact(kAlice, core::kProtectionProtected), "macos_account_protected", true, true},
      {"another identity", Fact(kAliceAgain), "macos_identity_changed", true, false},
      {"another protected identity", Fact(kAliceAgain, core::kProtectionProtected), "macos_identity_changed", true,
       false},
      {"unavailable", unavailable, "macos_identity_changed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fallback->SetIdentity("alice", c.fact);
    auto h = rig.New();
    // Stamped first, so the check below can see that a refusal clears both stamps and a success
    // leaves them.
    HostProbe::stampVerified(*h, rig.clock.Now());
    base::Error err = HostProbe::selectAccount(*h, 5s);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_EQ(HostProbe::bypass(*h), c.bypass);
    EXPECT_EQ(rig.Held("protected_bypass", "macos.account"), c.bypass);
    EXPECT_EQ(HostProbe::verified(*h), c.want.empty());
    EXPECT_EQ(HostProbe::account(*h).record_name, c.selected ? "alice" : "");
    if (c.selected) {
      EXPECT_EQ(HostProbe::account(*h).uid, 501u);
      // The resource name is the first 32 of the 64 hex digits of a SHA-256 over a fixed prefix
      // and the enrollment id, so it stays the same for one enrollment and differs between
      // enrollments.
      EXPECT_EQ(HostProbe::resource(*h), base::Sha256Hex("tavmin.macos/1/enr-7").substr(0, 32));
    }
  }
}

TEST(HostSelectAccount, AFailedInspectionIsAChangedIdentity) {
  Rig rig;
  auto h = rig.New();
  // Set after construction, so that just the selection meets the failure. The directory's own
  // message does not reach the caller, who sees the same error as for a changed identity.
  rig.fallback->OnInspect([](const base::Context&, std::string_view) -> base::Result<core::IdentityFact> {
    return base::New("directory unavailable");
  });
  base::Error err = HostProbe::selectAccount(*h, 0s);
  EXPECT_EQ(err.Message(), "macos_identity_changed");
}

TEST(HostSelectAccount, TheBypassHoldIsReleasedWhenTheAccountIsStandardAgain) {
  Rig rig;
  rig.fallback->SetIdentity("alice", Fact(kAlice, core::kProtectionProtected));
  auto h = rig.New();
  EXPECT_TRUE(HostProbe::selectAccount(*h, 0s));
  EXPECT_TRUE(rig.Held("protected_bypass", "macos.account"));
  rig.fallback->SetIdentity("alice", Fact(kAlice));
  // Success here must release the hold in the repository as well as in memory; the checks that
  // follow look at each.
  EXPECT_FALSE(HostProbe::selectAccount(*h, 0s));
  EXPECT_FALSE(rig.Held("protected_bypass", "macos.account"));
  EXPECT_FALSE(HostProbe::bypass(*h));
  // A new host starts from the stored hold.
  rig.fallback->SetIdentity("alice", Fact(kAlice, core::kProtectionProtected));
  EXPECT_TRUE(HostProbe::selectAccount(*h, 0s));
  h.reset();
  // Uses the same repository and selects no account, so the bypass it reports can only come from
  // the stored hold.
  auto again = rig.New();
  EXPECT_TRUE(HostProbe::bypass(*again));
}

// The first selection pins the account for the life of the host. Later ones are compared with that
// pin too, so a stored record and a directory that agree on someone else are not enough.
TEST(HostSelectAccount, TheAccountCannotChangeWithinOneHost) {
  Rig rig;
  auto h = rig.New();
  ASSERT_FALSE(HostProbe::selectAccount(*h, 0s));
  // The record now names another account under the same login (a new pairing), and the
  // directory agrees: this host still refuses it.
  ASSERT_FALSE(rig.repo.Commit(base::Context(), [](core::Capsule& c) {
    c.selected_identity.text = std::string(kAliceAgain);
    return base::Error();
  }));
  rig.fallback->SetIdentity("alice", Fact(kAliceAgain));
  EXPECT_EQ(HostProbe::selectAccount(*h, 0s).Message(), "macos_identity_changed");
  EXPECT_EQ(HostProbe::account(*h).uid, 501u);

  // A record whose identity is not an account cannot be selected.
  Rig odd;
  ASSERT_FALSE(odd.repo.Commit(base::Context(), [](core::Capsule& c) {
    c.selected_identity.text = R"({"uid":"five"})";
    return base::Error();
  }));
  // Record and directory hold the same text, so the comparison finds no change. What fails is
  // reading an account from it, hence uncertain instead of changed.
  odd.fallback->SetIdentity("alice", Fact(R"({"uid":"five"})"));
  auto h2 = odd.New();
  EXPECT_EQ(HostProbe::selectAccount(*h2, 0s).Message(), "macos_identity_uncertain");
}

TEST(HostReady, AnUnresolvedEarlierCallIsNotReady) {
  Rig rig;
  // Borrowed from the client that the host owns, so it can be used only while the host lives. It
  // lets the test change the client's answer after construction.
  FakeAccess* access = nullptr;
  HostDeps deps = rig.Deps();
  deps.newAccessClient = [&](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
    auto a = std::make_unique<FakeAccess>(rig.live);
    access = a.get();
    return std::unique_ptr<AccessPort>(std::move(a));
  };
  auto h = rig.New(std::move(deps));
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(HostProbe::ready(**h));
  access->quiet = false;
  EXPECT_EQ(HostProbe::ready(**h).Message(), "native_call_unresolved");
  // An error from the client is passed on as it is and not turned into the unresolved answer.
  access->quiet = base::Error(macos::ErrUnavailable);
  EXPECT_EQ(HostProbe::ready(**h).Message(), "macos_native_unavailable");

  // The recovery denial goes to the stored account, and only when it is the selected login's.
  EXPECT_FALSE(HostProbe::enforcePackageRecovery(**h));
  // No account has been selected in this test, so the uid comes from the stored identity.
  EXPECT_EQ(access->denied.uid, 501u);
  ASSERT_FALSE(rig.repo.Commit(base::Context(), [](core::Capsule& c) {
    // The stored identity still names alice, so the login no longer matches it and the denial is
    // refused instead of going to the wrong account.
    c.selected_login = "bob";
    return base::Error();
  }));
  EXPECT_EQ(HostProbe::enforcePackageRecovery(**h).Message(), "macos_identity_uncertain");
}

TEST(HostHolds, AHoldThatCannotBeStoredIsLogged) {
  Rig rig;
  auto h = rig.New();
  // Armed after construction, because a new host commits too and would use up the single failure.
  // The exact count of one line also shows that construction logged nothing.
  rig.repo.FailNextWrite(base::New("disk full"));
  EXPECT_TRUE(HostProbe::observeFilterHold(*h, true));
  ASSERT_EQ(rig.lines->size(), 1u);
  EXPECT_NE(rig.lines->front().find("Cannot persist a held condition; retrying"), std::string::npos);
  EXPECT_NE(rig.lines->front().find("agent.hold_commit_failed"), std::string::npos);
  EXPECT_NE(rig.lines->front().find("macos.filter"), std::string::npos);
  EXPECT_FALSE(rig.Held("enforcement_not_applied", "macos.filter"));
}

// ---- Package recovery.

TEST(PackageRecoveryMarker, CreatedOnceAndPrivate) {
  testing::TempDir dir;
  const std::string marker = dir.Join("package-recovery");
  ASSERT_FALSE(RecordMacPackageVerification(dir.path(), true));
  // Recording a second time must succeed and leave the existing marker valid.
  ASSERT_FALSE(RecordMacPackageVerification(dir.path(), true));
  struct ::stat st {};
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
  // an unexpected special bit fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(MacPackageRecoveryRequired(dir.path()));

  // With group read added, the file no longer counts as a marker: recording reports an error and
  // the question is answered no.
  ASSERT_EQ(::chmod(marker.c_str(), 0640), 0);
  EXPECT_TRUE(RecordMacPackageVerification(dir.path(), true));
  EXPECT_FALSE(MacPackageRecoveryRequired(dir.path()));

  // Clearing works despite the changed mode, and clearing again when nothing is there is a
  // success, so callers need not check first.
  ASSERT_FALSE(RecordMacPackageVerification(dir.path(), false));
  EXPECT_NE(::lstat(marker.c_str(), &st), 0);
  EXPECT_FALSE(RecordMacPackageVerification(dir.path(), false));

  // A directory that does not exist is left alone; one that others may write is refused.
  EXPECT_FALSE(RecordMacPackageVerification(dir.Join("gone"), true));
  EXPECT_NE(::lstat(dir.Join("gone").c_str(), &st), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0770), 0);
  EXPECT_TRUE(RecordMacPackageVerification(dir.path(), true));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

TEST(PackageRecoveryMarker, AVerifiedInstallationClearsIt) {
  Rig rig;
  // Captured by reference and copied into each client when it is opened. Changing it between two
  // constructions gives the second host a different verdict and leaves the first host's alone.
  base::Error verify = macos::ErrPrivileged.error();
  HostDeps deps = rig.Deps();
  deps.newAccessClient = [&](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
    return std::unique_ptr<AccessPort>(std::make_unique<FakeAccess>(rig.live, verify));
  };
  // Still unverifiable: the marker stays and the engine enforces recovery.
  ASSERT_FALSE(RecordMacPackageVerification(rig.dir.path(), true));
  auto h = rig.New(deps);
  ASSERT_TRUE(h.ok());
  // The question itself tries the verification; while that fails, the marker stays on disk and the
  // answer is yes.
  EXPECT_TRUE((*h)->PackageRecoveryRequired());
  EXPECT_TRUE(MacPackageRecoveryRequired(rig.dir.path()));
  h->reset();

  verify = base::Error();
  auto verified = rig.New(deps);
  ASSERT_TRUE(verified.ok());
  EXPECT_FALSE((*verified)->PackageRecoveryRequired());
  EXPECT_FALSE(MacPackageRecoveryRequired(rig.dir.path()));
  EXPECT_FALSE((*verified)->PackageRecoveryRequired());
}

// The marker is looked at once a pass (the engine's step with what rides it) and the answer shared
// by the pass's readers; a marker made meanwhile is seen by the next pass, and outside any pass by
// the next question.
TEST(PackageRecoveryMarker, LookedAtOnceAPassAndSeenByTheNext) {
  // Two hosts share one directory. The first holds a client that cannot verify, the second one
  // that can, because the verdict changes between the two constructions.
  Rig rig;
  HostDeps deps = rig.Deps();
  base::Error verify = macos::ErrPrivileged.error();
  deps.newAccessClient = [&](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
    return std::unique_ptr<AccessPort>(std::make_unique<FakeAccess>(rig.live, verify));
  };
  auto h = rig.New(deps);
  ASSERT_TRUE(h.ok());
  verify = base::Error();
  auto verified = rig.New(deps);
  ASSERT_TRUE(verified.ok());
  // Starts from a healthy status each time, so recovery can only come from the update.
  auto status = [&] {
    wire::AgentStatus s;
    s.health = "healthy";
    (*h)->UpdateStatus(s);
    return s.health;
  };
  {
    // The pass lasts as long as this object, so the braces mark where one pass ends and the next
    // can begin.
    const base::Pass pass;
    EXPECT_FALSE((*h)->PackageRecoveryRequired());
    ASSERT_FALSE(RecordMacPackageVerification(rig.dir.path(), true));
    EXPECT_FALSE((*h)->PackageRecoveryRequired()) << "the pass's first look answers its later readers";
    // The marker is on disk by now, yet the status still uses the earlier answer: both readers
    // have to agree within a pass.
    EXPECT_NE(status(), "recovery");
  }
  {
    const base::Pass pass;
    EXPECT_TRUE((*h)->PackageRecoveryRequired());
    EXPECT_EQ(status(), "recovery");
    // A host that verifies the installation clears the marker and knows it for the rest of the pass.
    EXPECT_FALSE((*verified)->PackageRecoveryRequired());
    EXPECT_FALSE(MacPackageRecoveryRequired(rig.dir.path()));
    EXPECT_FALSE((*verified)->PackageRecoveryRequired());
  }
  // Made again because the verifying host removed the marker in the pass before.
  ASSERT_FALSE(RecordMacPackageVerification(rig.dir.path(), true));
  EXPECT_TRUE((*h)->PackageRecoveryRequired()) << "outside a pass every question looks";
  EXPECT_EQ(status(), "recovery");
}

// ---- Detections.

TEST(HostDetect, OncePerCodeUntilTheCodeIsForgotten) {
  Rig rig;
  auto h = rig.New();
  const base::Time t = rig.clock.Now();
  ASSERT_FALSE(HostProbe::detect(*h, "clock_changed", t));
  // A repeat is not an error: the call succeeds and stores nothing, which is why the count below
  // stays at 1.
  ASSERT_FALSE(HostProbe::detect(*h, "clock_changed", t.Add(1s)));
  EXPECT_EQ(rig.Detections("clock_changed"), 1);
  HostProbe::forget(*h, "clock_changed");
  ASSERT_FALSE(HostProbe::detect(*h, "clock_changed", t.Add(2s)));
  EXPECT_EQ(rig.Detections("clock_changed"), 2);

  // A detection that cannot be stored stays unrecorded and is tried again.
  rig.repo.FailNextWrite(base::New("disk full"));
  EXPECT_TRUE(HostProbe::detect(*h, "timezone_changed", t));
}

// ---- Close.

TEST(HostClose, WaitsFiveSecondsForASaveThatNeverEnds) {
  Rig rig;
  rig.filterTrusted = true;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  // A token held by the save callback. The weak pointer expires when the last copy of the callback
  // is destroyed, which shows that the late save has finished and let go of what it held.
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> alive = marker;
  HostDeps deps = rig.Deps();
  // An active extension with a filter that is not yet enabled, and no save running, is the state
  // in which configuring starts a save.
  deps.extensionActive = [](const base::Context&) -> base::Result<bool> { return true; };
  deps.filterEnabled = [](const base::Context&) -> base::Result<bool> { return false; };
  deps.saveRunning = [] { return false; };
  deps.removing = nullptr;  // no removal watcher, so the save's only timer is its deadline
  deps.saveFilter = [released, &entered, marker](const base::Context&) {
    // A promise can be fulfilled once, so a second save in this test would throw here.
    entered.set_value();
    released.wait();  // ignores its cancellation
    return base::Error();
  };
  // Drops the test's own reference; otherwise the weak pointer could not expire.
  marker.reset();
  auto h = rig.New(std::move(deps));
  ASSERT_TRUE(h.ok());
  // Returns while the save is still blocked, so the save runs on another thread and the caller
  // does not wait for it.
  EXPECT_EQ(HostProbe::configure(**h).Message(), "system_approval_required");
  // Makes sure that the save is inside its callback before Close starts; otherwise Close might
  // find nothing to wait for.
  entered.get_future().wait();

  std::atomic<bool> closed{false};
  // Close blocks until the fake clock reaches its bound, so it needs a thread of its own while
  // this one moves the clock.
  std::thread closer([&] {
    (*h)->Close();
    closed = true;
  });
  // The workers end at once, and every timer of their context with them (the Firefox worker's
  // period, the save's deadline); then only the bound on the save is left.
  const auto ended = std::chrono::steady_clock::now() + 30s;
  while (!HostProbe::firefoxEnded(**h)) {
    ASSERT_LT(std::chrono::steady_clock::now(), ended);
    std::this_thread::sleep_for(1ms);
  }
  // The clock must not move before Close has set its timer, or the five seconds would be counted
  // from a later start. 4999 ms then leaves it waiting, and 1 ms more makes the full 5000.
  rig.clock.AwaitTimers(1);
  rig.clock.Advance(4999ms);
  EXPECT_FALSE(closed.load());
  rig.clock.Advance(1ms);
  closer.join();
  EXPECT_TRUE(closed.load());
  // The host is destroyed while the save is still blocked, so the save must not depend on the host
  // when it goes on.
  h->reset();

  // The late save ends after the host is gone and touches only what it co-owns.
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!alive.expired()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
}

// ---- Sampling.

TEST(HostSample, MetersFromTheSecondSampleOfAStreamAndReadsPresence) {
  Rig rig;
  auto h = rig.New();
  const base::Context ctx;
  auto first = h->Sample(ctx);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The first sample opens the stream and has no events to judge by yet, so it cannot be metered.
  EXPECT_FALSE(first->known);
  EXPECT_EQ(rig.observers, 1);

  rig.Send(*h, {rig.pipe->Event("started", ms(rig.clock), R"("console":true,"locked":false,)")});
  rig.clock.Advance(1s);
  rig.Send(*h, {rig.pipe->Event("heartbeat", ms(rig.clock))});
  auto second = h->Sample(ctx);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->known);  // the tracker just started
  rig.clock.Advance(1s);
  rig.Send(*h, {rig.pipe->Event("heartbeat", ms(rig.clock))});
  auto third = h->Sample(ctx);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->known);
  EXPECT_TRUE(third->session_active);
  EXPECT_EQ(third->presence, core::Presence::kPresent);
  // Metered intervals join end to start, so no time is lost or counted twice between samples.
  EXPECT_EQ(third->start, second->end);

  // Screen sharing on the console: remote, presence still from the tracker.
  rig.graphical = macos::Graphical{.OnConsole = true, .ScreenSharing = true};
  rig.clock.Advance(1s);
  rig.Send(*h, {rig.pipe->Event("heartbeat", ms(rig.clock))});
  auto shared = h->Sample(ctx);
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(shared->remote);
  EXPECT_EQ(shared->presence, core::Presence::kPresent);
  EXPECT_EQ(HostProbe::remote(*h), "screen_sharing");

  // A stale heartbeat: not active, presence unknown.
  rig.graphical = macos::Graphical{.OnConsole = true};
  // No heartbeat is sent with this step, so the last one is 6 s old when the sample is taken.
  rig.clock.Advance(6s);
  auto stale = h->Sample(ctx);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->session_active);
  EXPECT_EQ(stale->presence, core::Presence::kUnknown);

  // The stream ends: the sample fails, the next one starts a new stream and is not known.
  rig.pipe->End();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  base::Result<core::Observation> ended = core::Observation{};
  // The reader notices the end of the pipe on its own thread, so samples may still succeed for a
  // moment; the loop repeats until one fails.
  while ((ended = h->Sample(ctx)).ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ended.error().Message(), "macos_native_unavailable");
  auto restarted = h->Sample(ctx);
  ASSERT_TRUE(restarted.ok());
  EXPECT_EQ(rig.observers, 2);
  EXPECT_FALSE(restarted->known);
}

// One idle time that cannot be read costs one interval, not the stream: the tracker keeps the
// running stream's state, so later events are still taken and metering goes on.
TEST(HostSample, AFailedIdleReadKeepsTheStreamsTracker) {
  Rig rig;
  auto h = rig.New();
  const base::Context ctx;
  ASSERT_TRUE(h->Sample(ctx).ok());
  rig.Send(*h, {rig.pipe->Event("started", ms(rig.clock), R"("console":true,"locked":false,)")});
  auto tick = [&] {
    rig.clock.Advance(1s);
    rig.Send(*h, {rig.pipe->Event("heartbeat", ms(rig.clock))});
    return h->Sample(ctx);
  };
  // The first tick only starts the tracker. The second has a starting point and is the first that
  // can be metered, so it serves as the baseline before the failure.
  ASSERT_TRUE(tick().ok());
  auto before = tick();
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(before->known);

  rig.idleError = base::New("idle unreadable");
  // The heartbeat arrives as usual and just the idle read fails, so the tracker has to keep its
  // place in the event sequence through a failed sample.
  auto failed = tick();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "idle unreadable");
  rig.idleError = base::Error();

  auto resumed = tick();
  ASSERT_TRUE(resumed.ok());
  EXPECT_FALSE(resumed->known) << "the failed second is not metered";
  EXPECT_TRUE(resumed->session_active);
  for (int i = 0; i < 3; ++i) {
    auto later = tick();
    ASSERT_TRUE(later.ok());
    EXPECT_TRUE(later->known) << "sample " << i;
    EXPECT_TRUE(later->session_active);
    EXPECT_EQ(later->presence, core::Presence::kPresent);
  }
  // Still one stream, so metering resumed without starting a new observer.
  EXPECT_EQ(rig.observers, 1);
}

TEST(HostSample, ClockAndZoneChangesAreDetectedEveryTime) {
  Rig rig;
  auto h = rig.New();
  const base::Context ctx;
  ASSERT_TRUE(h->Sample(ctx).ok());
  rig.Send(*h, {rig.pipe->Event("started", ms(rig.clock), R"("console":true,"locked":false,)")});

  auto tick = [&](nanoseconds wallExtra = 0s) {
    rig.clock.Advance(1s);
    // Advance moves both clocks by a second and this moves the wall clock alone. With an extra of
    // 2 minutes the wall gains 121 s while the monotonic clock gains 1 s, and that difference is
    // what gets detected.
    if (wallExtra != 0s) rig.clock.SetWall(rig.clock.Now().Add(wallExtra));
    rig.Send(*h, {rig.pipe->Event("heartbeat", ms(rig.clock))});
    auto o = h->Sample(ctx);
    EXPECT_TRUE(o.ok());
    return o.ok() ? *o : core::Observation{};
  };
  tick();
  EXPECT_TRUE(tick().known);

  // The wall clock moved 2 minutes within a second: one detection, and that interval is not metered.
  core::Observation jumped = tick(2min);
  EXPECT_EQ(rig.Detections("clock_changed"), 1);
  EXPECT_TRUE(jumped.start.IsZero());
  EXPECT_FALSE(jumped.known);
  // The new wall time has become the baseline, so an ordinary second after the jump adds no
  // detection.
  tick();
  EXPECT_EQ(rig.Detections("clock_changed"), 1);
  tick(-10min);
  // A code is stored once until it is forgotten, so a second detection shows that sampling makes
  // the code reportable again after the first jump.
  EXPECT_EQ(rig.Detections("clock_changed"), 2);

  // No judgement across sleep: the continuous clock moved on, the wall clock jumped.
  rig.Send(*h, {rig.pipe->Event("sleep", ms(rig.clock)), rig.pipe->Event("wake", ms(rig.clock))});
  // The wall clock gains 3601 s against 1 s of monotonic time, far more than the jumps above, but
  // the sleep and wake events rule out a judgement for this interval.
  tick(1h);
  EXPECT_EQ(rig.Detections("clock_changed"), 2);

  // A zone change is one detection each; an unreadable link in between is none.
  rig.zone = "/usr/share/zoneinfo/Asia/Tokyo";
  tick();
  EXPECT_EQ(rig.Detections("timezone_changed"), 1);
  // An empty link is not taken as a zone. The last known one is kept, so Tokyo after it is no
  // change and the count stays at 1.
  rig.zone = "";
  tick();
  rig.zone = "/usr/share/zoneinfo/Asia/Tokyo";
  tick();
  EXPECT_EQ(rig.Detections("timezone_changed"), 1);
  // Going back to the first zone is a change from the last known one, so it counts like any other.
  rig.zone = "/usr/share/zoneinfo/Europe/Berlin";
  tick();
  EXPECT_EQ(rig.Detections("timezone_changed"), 2);
}

TEST(HostSample, AnAccountCheckFailureIsTheSamplesError) {
  Rig rig;
  rig.fallback->SetIdentity("alice", Fact(kAliceAgain));
  auto h = rig.New();
  auto o = h->Sample(base::Context());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(), "macos_identity_changed");
  // The account check comes before the stream is opened, so no observer is started for a refused
  // account.
  EXPECT_EQ(rig.observers, 0);
}

}  // namespace
}  // namespace tavmin::macagent
