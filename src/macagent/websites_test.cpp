/*
 * Drives Websites against fake system functions, a fake host, an in-memory repository and a fake
 * clock, to check when website rules are published, when the approval hold opens and closes, and
 * how filter saves start, end and are retried. A plan goes in through Offer, which hands it to the
 * worker, or straight through Reconcile on the test's own thread. From there the host selects an
 * account and the policy server takes the rules, calling back into Configure to have the filter
 * switched on. Ask plays the extension that fetches the policy and acknowledges it by fingerprint.
 * Deadlines run on the fake clock, while waits for other threads run in real time.
 */
#include "macagent/websites.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/holds.h"
#include "macos/trust.h"
#include "testing/fake_clock.h"
#include "testing/memory_repository.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;

// The uid is not below 500 and the UUID uses upper-case hex digits, as NewAccessRequest demands of
// an account it builds a request for.
const macos::Account kRobin{"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3", 501, "robin"};

WebsitePlan Rules(std::vector<std::string> domains, std::vector<std::string> categories = {}) {
  return WebsitePlan{std::move(domains), std::move(categories)};
}

// Waits in real time (up to a minute, for a loaded machine) until done() holds.
template <class F>
bool Eventually(F done) {
  // The limit uses the real clock, not the fake one, because worker and save threads need real
  // time to run however far a test advances clock_.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The website side with fake system functions and a fake host, beside a policy server without a
// socket on the same fake clock; the extension's requests come over socket pairs.
class WebsitesTest : public ::testing::Test {
 protected:
  // Make passes background_ into the options, so the context has to exist before a test body calls
  // it.
  void SetUp() override { std::tie(background_, stop_) = base::WithCancel(base::Context::Background()); }
  // Cancelling comes first: it lets Run return, so that the join can finish, and wakes a save that
  // blocks on its context. Websites is destroyed only after the worker that runs it has been
  // joined.
  void TearDown() override {
    stop_();
    if (worker_.joinable()) worker_.join();
    // Every save has been cancelled with the workers' context and ends; the fake clock never
    // reaches the limit.
    if (websites_) {
      EXPECT_TRUE(websites_->AwaitSaves(1h));
    }
    websites_.reset();
    if (filter_) filter_->Close();
  }
  void Start() {
    // The thread runs the object websites_ points to at this moment, so Make must come first, and
    // the worker must be joined before websites_ is reset or replaced.
    worker_ = std::jthread([w = websites_.get()] { w->Run(); });
  }

  // Builds websites_ and, unless told otherwise, a filter attached to it. The fakes read the
  // fixture's flags at the time of each call, so a test may change them after Make. Without
  // with_save the save function stays null, and Configure then has to go through access.
  void Make(bool with_filter = true, bool with_save = true, std::unique_ptr<AccessPort> access = nullptr) {
    WebsiteSystem system{
        .extensionActive = [this](const base::Context&) -> base::Result<bool> { return active_.load(); },
        .filterEnabled = [this](const base::Context&) -> base::Result<bool> { return enabled_.load(); },
        .saveFilter = nullptr,
        .removing = [this] { return removing_.load(); },
        .saveRunning = [this] { return helper_saving_.load(); },
        .removeOrphan = nullptr,
        .reactivateWebsites = nullptr,
    };
    if (with_save) {
      system.saveFilter = [this](const base::Context& ctx) {
        // Counted before blocking, so a test that sees the count rise knows that the save function
        // has been entered, not that it has finished.
        ++saves_;
        if (save_blocks_) {
          std::unique_lock lock(mu_);
          // The predicate is constantly false, so no notification can end this wait; a stop
          // request on the save's context does. The wait gives up mu_ meanwhile, which the log
          // handler needs.
          save_cv_.wait(lock, ctx.StopToken(), [] { return false; });
          return ctx.Err();
        }
        // Not guarded by a lock: tests assign save_error_ only while no save is running.
        return save_error_;
      };
    }
    WebsiteHost host{
        .setFailed =
            [this](bool failed) {
              // Stored before marked_ is raised, so a test that has waited for the count reads the
              // value that belongs to it.
              failed_ = failed;
              ++marked_;
            },
        .select = [this](const base::Context& ctx, bool required) -> base::Result<macos::Account> {
          // Counts selections begun, not finished: it rises before the gate and before an injected
          // error. A test that waits for this count must still wait separately for the publish
          // that follows.
          ++selects_;
          last_required_ = required;
          if (select_gate_) select_gate_(ctx);
          if (select_error_) return select_error_;
          return kRobin;
        },
        .selected = [this](const base::Context&) -> base::Result<macos::Account> { return kRobin; },
    };
    websites_ = std::make_unique<Websites>(Websites::Options{
        .host = std::move(host),
        .system = std::move(system),
        .repo = &repo_,
        .clock = &clock_,
        .logger = Logger(),
        .background = background_,
        .access = std::move(access),
    });
    if (!with_filter) return;
    Websites* w = websites_.get();
    // With listen off, requests reach the server through Ask alone. The configure callback is the
    // server's way back into Websites, and configures_ counts just these calls, not the ones a
    // test makes to Configure directly.
    auto f = macos::openNetworkFilter(macos::NetworkFilter::Options{
        .configure =
            [this, w](const base::Context& ctx, bool enable) {
              ++configures_;
              return w->Configure(ctx, enable);
            },
        .changed = [] {},
        .logger = Logger(),
        .clock = &clock_,
        .flush = [](const base::Context&) { return base::Error(); },
        .own_code = std::nullopt,
        .listen = false});
    ASSERT_TRUE(f.ok()) << f.error().Message();
    filter_ = *f;
    websites_->Attach(filter_);
  }

  logfmt::Logger Logger() {
    return logfmt::Logger(logfmt::Handler(
                              [this](std::string_view line) {
                                // The worker and the saves log from their own threads while the
                                // test reads, so log_ is touched under mu_.
                                std::lock_guard lock(mu_);
                                log_ += line;
                                return base::Error();
                              },
                              logfmt::Level::kDebug),
                          clock_);
  }
  int Logged(std::string_view event) {
    std::lock_guard lock(mu_);
    int n = 0;
    // The quotes make the event name match whole, so a longer name that merely contains it is not
    // counted.
    const std::string needle = "\"" + std::string(event) + "\"";
    for (size_t at = log_.find(needle); at != std::string::npos; at = log_.find(needle, at + 1)) ++n;
    return n;
  }
  // Reads the stored record rather than asking Websites, so it shows whether a hold or its release
  // really reached the repository.
  bool ApprovalHeld() { return core::HoldSince(repo_.Snapshot(), kApprovalHoldCode, kApprovalHoldSource).has_value(); }

  // The extension's request with line, answered by the server.
  std::string Ask(const std::string& line) {
    // The whole exchange runs on the calling thread. The request is written and the writing side
    // shut down before the server reads, so the server finds the complete line and then the end of
    // input. An empty line fetches the policy without acknowledging it; a fingerprint acknowledges
    // it. The reply is empty when nothing has been published.
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::string request = line + "\n";
    EXPECT_EQ(::write(sv[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(sv[0], SHUT_WR);
    filter_->serveRequest(sv[1]);
    ::close(sv[1]);
    std::string reply;
    char buf[512];
    // Reads up to the end of the stream, which arrives because the server's end has been closed
    // above; with that end open this loop would block.
    for (ssize_t n; (n = ::read(sv[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(sv[0]);
    return reply;
  }
  // Computes what the extension would send back for this plan and kRobin. Should the fingerprint
  // fail, the result is an empty string, which Ask would send as a request without an
  // acknowledgement.
  static std::string Fingerprint(const WebsitePlan& plan) {
    macos::networkPolicy p{{kRobin.generated_uid, kRobin.uid, kRobin.record_name}, plan.domains, plan.categories, ""};
    return macos::policyFingerprint(p).value_or("");
  }
  base::Error Reconcile(const WebsitePlan& plan) { return websites_->Reconcile(base::Context::Background(), plan); }

  // The clock and the repository are handed to Websites as plain pointers, so they are declared
  // before websites_ and thereby outlive it.
  testing::FakeClock clock_;
  testing::MemoryRepository repo_;
  base::Context background_;
  base::CancelFunc stop_;
  // Guards log_ and also serves as the lock of a blocked save.
  std::mutex mu_;
  std::condition_variable_any save_cv_;
  std::string log_;
  // Atomic because tests change them while worker and save threads read them. The starting state
  // is an extension that runs with its filter still off, in which publishing rules leads to a
  // save.
  std::atomic<bool> active_{true}, enabled_{false}, removing_{false}, helper_saving_{false}, failed_{false};
  std::atomic<bool> save_blocks_{false}, last_required_{false};
  std::atomic<int> saves_{0}, configures_{0}, selects_{0}, marked_{0};
  base::Error save_error_, select_error_;
  // Read by the worker without a lock, so it must be set before Start.
  std::function<void(const base::Context&)> select_gate_;
  std::shared_ptr<macos::NetworkFilter> filter_;
  std::unique_ptr<Websites> websites_;
  // Declared last and so destroyed first, before the Websites object its thread uses.
  std::jthread worker_;
};

// The gate stops the worker inside the first plan's account selection, while three more plans
// arrive. Just the last of them may remain, so opening the gate brings the selections to two (zero
// and three), not four.
TEST_F(WebsitesTest, OnlyTheNewestPlanWaitingDuringAReconciliationIsNext) {
  Make();
  enabled_ = true;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false, open = false;
  select_gate_ = [&](const base::Context&) {
    std::unique_lock lock(gate_mu);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
  };
  Start();
  websites_->Offer(std::make_shared<WebsitePlan>(Rules({"zero.example"})));
  {
    std::unique_lock lock(gate_mu);
    // The first plan must have left the waiting place before the others are offered; otherwise one
    // of them could replace it and the counts below would be off.
    ASSERT_TRUE(gate_cv.wait_for(lock, 60s, [&] { return entered; }));
  }
  for (const char* d : {"one.example", "two.example", "three.example"}) {
    websites_->Offer(std::make_shared<WebsitePlan>(Rules({d})));
  }
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return selects_ == 2; }));
  // A sentinel shows that nothing else was queued: had an older plan survived, it would be next.
  websites_->Offer(std::make_shared<WebsitePlan>(Rules({"four.example"})));
  ASSERT_TRUE(Eventually([&] { return selects_ == 3; }));
  // The selection is counted before the publish, so the policy itself has to be polled for.
  ASSERT_TRUE(Eventually([&] { return Ask("").find("four.example") != std::string::npos; }));
  // Gives an unwanted further reconciliation some real time to show itself before the count is
  // checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(selects_, 3);
}

TEST_F(WebsitesTest, OfferNeverWaitsForAReconciliation) {
  Make();
  // The worker is stuck behind webMu; offers still return at once and keep only the newest.
  std::unique_lock held(websites_->mu());
  Start();
  // The loop completes while this thread still holds the mutex, which shows that an offer does not
  // wait for the reconciliation that needs it.
  for (int i = 0; i < 100; ++i) websites_->Offer(std::make_shared<WebsitePlan>(Rules({"a.example"})));
  held.unlock();
  // How many of the hundred plans the worker picks up depends on thread timing, so the test asks
  // for at least one selection.
  ASSERT_TRUE(Eventually([&] { return selects_ >= 1; }));
}

TEST_F(WebsitesTest, ChangedRulesAreANewPlanAndUnchangedOnesTheSame) {
  Make();
  enabled_ = true;
  wire::DesiredState a;
  a.website_blocks = {"one.example", "two.example"};
  wire::DesiredState b = a;
  b.website_blocks.back() = "three.example";
  wire::DesiredState c = b;
  c.website_categories = {"adult"};
  Start();
  // The first state is offered twice to show that a repeat leaves its policy in place. The second
  // swaps two.example for three.example, and the third adds a category to the second.
  for (const wire::DesiredState* d : {&a, &a, &b, &c}) {
    websites_->Offer(*d);
    EXPECT_TRUE(Eventually([&] {
      const std::string policy = Ask("");
      for (const std::string& domain : d->website_blocks) {
        if (policy.find(domain) == std::string::npos) return false;
      }
      // The category must be present for the last state and absent for the others. Comparing both
      // ways keeps a policy that is still the previous one from passing.
      return (policy.find("adult") != std::string::npos) == (d == &c);
    }));
  }
  // Publishing replaces the whole policy: a domain dropped from the rules must not linger from an
  // earlier plan.
  EXPECT_EQ(Ask("").find("two.example"), std::string::npos);
}

// With a filter every tick's rules are reconciled: published, and their acknowledgement judged
// afresh. Without one a reconciliation only releases the approval hold and marks the websites
// failed, so the same rules are reconciled once, and again only while the record still holds the
// hold (its release did not land) or when they change.
TEST_F(WebsitesTest, UnchangedRulesWithoutAFilterAreReconciledOnce) {
  const wire::DesiredState none;
  wire::DesiredState a;
  a.website_blocks = {"one.example"};

  Make();
  enabled_ = true;
  Start();
  websites_->Offer(a);
  ASSERT_TRUE(Eventually([&] { return selects_ == 1; }));
  websites_->Offer(a);
  ASSERT_TRUE(Eventually([&] { return selects_ == 2; })) << "the same rules are published on every tick";
  // The first half is taken down in the order TearDown uses, so that Make can build a second
  // Websites without a filter on the same repository.
  stop_();
  worker_.join();
  websites_.reset();
  filter_->Close();
  filter_.reset();

  // A cancelled context cannot be revived, so the second half needs a new one, and stop_ must now
  // cancel that one at teardown.
  std::tie(background_, stop_) = base::WithCancel(base::Context::Background());
  marked_ = 0;
  selects_ = 0;
  Make(/*with_filter=*/false);
  // Puts a hold in the record beforehand, so that its disappearance proves the reconciliation
  // released it.
  ASSERT_TRUE(core::SetHold(base::Context::Background(), repo_, kApprovalHoldCode, kApprovalHoldSource, true,
                            clock_.Now())
                  .ok());
  Start();
  websites_->Offer(none);
  ASSERT_TRUE(Eventually([&] { return marked_ == 1 && !ApprovalHeld(); }));
  // The rules are the same and the hold is gone, so these five offers must leave the count at one.
  for (int i = 0; i < 5; ++i) websites_->Offer(none);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(marked_, 1);
  EXPECT_TRUE(failed_);

  // A hold back in the record (a release that did not land) has the same rules reconciled again.
  ASSERT_TRUE(core::SetHold(base::Context::Background(), repo_, kApprovalHoldCode, kApprovalHoldSource, true,
                            clock_.Now())
                  .ok());
  websites_->Offer(none);
  ASSERT_TRUE(Eventually([&] { return marked_ == 2 && !ApprovalHeld(); }));

  websites_->Offer(a);
  ASSERT_TRUE(Eventually([&] { return marked_ == 3; })) << "changed rules are a new plan";
  websites_->Offer(a);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(marked_, 3);
  EXPECT_EQ(selects_, 0) << "without a filter no account is selected";
}

TEST_F(WebsitesTest, RulesPublishedAndAcknowledgedClearTheFailure) {
  Make();
  enabled_ = true;
  const WebsitePlan plan = Rules({"example.com"}, {"gambling"});
  // Publishing alone is not success. The rules reach the server, but until the extension
  // acknowledges them the reconciliation reports a failure and the websites stay marked as failed.
  EXPECT_EQ(Reconcile(plan).Message(), "macos_native_unavailable") << "not acknowledged yet";
  EXPECT_TRUE(failed_);
  EXPECT_TRUE(last_required_);
  EXPECT_EQ(configures_, 1);
  EXPECT_FALSE(ApprovalHeld()) << "the filter was found enabled";
  EXPECT_EQ(Logged("macos.website_publish_failed"), 0) << "a verification failure is no publish failure";

  // The extension fetches the policy and names its fingerprint in one request; the next
  // reconciliation finds that acknowledgement and clears the failure.
  EXPECT_NE(Ask(Fingerprint(plan)), "");
  EXPECT_TRUE(Reconcile(plan).ok());
  EXPECT_FALSE(failed_);

  // No rules: a recent inspection will do, but a filter that was switched on must still
  // acknowledge what it holds.
  EXPECT_EQ(Reconcile(Rules({})).Message(), "macos_native_unavailable");
  EXPECT_FALSE(last_required_);
  // The empty plan has a fingerprint of its own. The acknowledgement of the earlier rules does not
  // count for it, which is why the reconciliation above failed.
  EXPECT_NE(Ask(Fingerprint(Rules({}))), "");
  EXPECT_TRUE(Reconcile(Rules({})).ok());
  EXPECT_EQ(configures_, 1);
}

TEST_F(WebsitesTest, WithoutAFilterTheReconciliationFailsBeforeAnyAccountCheck) {
  Make(/*with_filter=*/false);
  EXPECT_EQ(Reconcile(Rules({"example.com"})).Message(), "macos_native_unavailable");
  EXPECT_TRUE(failed_);
  EXPECT_EQ(selects_, 0);
}

TEST_F(WebsitesTest, AnAccountCheckFailureStopsBeforeThePublish) {
  Make();
  // The injected error must come back unchanged and end the reconciliation there: the server is
  // not asked to configure anything and holds no policy to hand out.
  select_error_ = macos::ErrChanged;
  EXPECT_EQ(Reconcile(Rules({"example.com"})).Message(), "macos_identity_changed");
  EXPECT_TRUE(failed_);
  EXPECT_EQ(configures_, 0);
  EXPECT_EQ(Ask(""), "") << "nothing was published";
}

TEST_F(WebsitesTest, AnInactiveExtensionHoldsForApprovalAndIsLoggedOnce) {
  Make();
  active_ = false;
  const WebsitePlan plan = Rules({"example.com"});
  // One reconciliation for each second from 0 to 29. The server asks for the filter at 0, 10 and
  // 20, which gives three Configure calls; on those ticks the error must be the missing approval,
  // while on the others just the failure mark is checked.
  for (int second = 0; second < 30; ++second) {
    const base::Error err = Reconcile(plan);
    if (second % 10 == 0) {
      EXPECT_EQ(err.Message(), "system_approval_required") << second;
    }
    EXPECT_TRUE(failed_);
    clock_.Advance(1s);
  }
  EXPECT_EQ(configures_, 3) << "the server asks every 10 s";
  EXPECT_TRUE(ApprovalHeld());
  EXPECT_TRUE(websites_->ApprovalPending());
  EXPECT_EQ(saves_, 0) << "no save before the extension runs";
  EXPECT_EQ(Logged("macos.website_publish_failed"), 1);

  // The user approves: the extension runs, the filter is on and acknowledges the policy.
  active_ = true;
  enabled_ = true;
  EXPECT_NE(Ask(Fingerprint(plan)), "");
  EXPECT_TRUE(Reconcile(plan).ok());
  EXPECT_FALSE(ApprovalHeld());
  EXPECT_FALSE(websites_->ApprovalPending());
  EXPECT_FALSE(failed_);

  // The same failure after a success is news again.
  active_ = false;
  // Moves past the server's 10 s interval, so that this reconciliation really asks again and meets
  // the inactive extension.
  clock_.Advance(10s);
  EXPECT_EQ(Reconcile(plan).Message(), "system_approval_required");
  EXPECT_EQ(Logged("macos.website_publish_failed"), 2);
}

TEST_F(WebsitesTest, TheSamePublishErrorEverySecondIsOneWarning) {
  Make();
  // Twenty equal failures in a row must leave one warning, so the log is not filled by a fault
  // that lasts.
  for (int second = 0; second < 20; ++second) {
    EXPECT_EQ(Reconcile(Rules({"example.com"}, {"social"})).Message(), "invalid website categories");
    clock_.Advance(1s);
  }
  EXPECT_EQ(Logged("macos.website_publish_failed"), 1);
  EXPECT_NE(log_.find("Cannot publish website rules"), std::string::npos);
  // An account failure between two equal publish failures does not make the second one news. It
  // takes a success in between, as the inactive extension test shows.
  select_error_ = macos::ErrChanged;
  EXPECT_EQ(Reconcile(Rules({"example.com"})).Message(), "macos_identity_changed");
  select_error_ = {};
  EXPECT_EQ(Reconcile(Rules({"example.com"}, {"cults"})).Message(), "invalid website categories");
  EXPECT_EQ(Logged("macos.website_publish_failed"), 1) << "an account failure is not a publish failure";
}

TEST_F(WebsitesTest, RulesRemovedDuringASaveCancelItAndReleaseTheHold) {
  Make();
  save_blocks_ = true;
  // The reconciliation returns without waiting for the save, which goes on in the background and
  // keeps the approval hold open.
  EXPECT_EQ(Reconcile(Rules({"example.com"})).Message(), "system_approval_required");
  ASSERT_TRUE(Eventually([&] { return saves_ == 1; }));
  EXPECT_TRUE(websites_->SaveRunning());
  EXPECT_TRUE(ApprovalHeld());

  // Succeeds without an acknowledgement, unlike the empty plan after an enabled filter, because
  // here the filter was never switched on.
  EXPECT_TRUE(Reconcile(Rules({})).ok());
  EXPECT_FALSE(ApprovalHeld());
  ASSERT_TRUE(Eventually([&] { return !websites_->SaveRunning(); }));
  EXPECT_TRUE(websites_->AwaitSaves(1s));
  EXPECT_EQ(Logged("macos.website_filter_save_failed"), 1) << "a cancelled save that did not succeed failed";
}

TEST_F(WebsitesTest, AFailedSaveWaitsSixHundredSecondsWhileEveryTickPublishes) {
  Make();
  save_error_ = macos::ErrUnavailable;
  const WebsitePlan plan = Rules({"example.com"});
  EXPECT_EQ(Reconcile(plan).Message(), "system_approval_required");
  // The failure has to be complete before the clock moves, since the 600 s wait counts from it.
  ASSERT_TRUE(Eventually([&] { return !websites_->SaveRunning(); }));
  ASSERT_TRUE(websites_->AwaitSaves(1s));
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(Logged("macos.website_filter_save_failed"), 1);

  // Runs the seconds 1 to 599. The server asks at 10, 20 and so on up to 590, which is 59 times,
  // and the request at second 0 makes the 60 expected below. None of them may start a save.
  for (int second = 1; second < 600; ++second) {
    clock_.Advance(1s);
    (void)Reconcile(plan);
    ASSERT_FALSE(websites_->SaveRunning()) << second;
  }
  EXPECT_EQ(configures_, 60) << "the server kept asking";
  EXPECT_EQ(saves_, 1);
  EXPECT_TRUE(ApprovalHeld());

  clock_.Advance(1s);  // 600 s after the failure, a tick on which the server asks again
  EXPECT_EQ(Reconcile(plan).Message(), "system_approval_required");
  ASSERT_TRUE(Eventually([&] { return saves_ == 2; }));
  ASSERT_TRUE(Eventually([&] { return !websites_->SaveRunning(); }));

  // A save that succeeds clears the wait: the next request may save again at once.
  save_error_ = {};
  // The second save failed too, so another full wait must pass before the third, which succeeds.
  clock_.Advance(600s);
  ASSERT_EQ(Reconcile(plan).Message(), "system_approval_required");
  ASSERT_TRUE(Eventually([&] { return saves_ == 3 && !websites_->SaveRunning(); }));
  // Ten seconds are enough now, where a failed save would have needed 600. The fake filter still
  // reports itself off after the successful save, so the server's next request leads to a fourth.
  clock_.Advance(10s);
  ASSERT_EQ(Reconcile(plan).Message(), "system_approval_required");
  EXPECT_TRUE(Eventually([&] { return saves_ == 4; }));
}

TEST_F(WebsitesTest, NoSaveBesideAHelperSaveOrDuringARemoval) {
  Make(/*with_filter=*/false);
  const base::Context ctx;
  // A save already running in the helper counts as waiting for approval: the hold opens, but no
  // second save starts beside it.
  helper_saving_ = true;
  EXPECT_EQ(websites_->Configure(ctx, true).Message(), "system_approval_required");
  EXPECT_TRUE(ApprovalHeld());
  helper_saving_ = false;
  // A removal gives a different error from a missing approval, and it too starts no save.
  removing_ = true;
  EXPECT_EQ(websites_->Configure(ctx, true).Message(), "macos_native_unavailable");
  removing_ = false;
  // A filter found enabled needs no save, and finding it so releases the hold that the first call
  // opened.
  enabled_ = true;
  EXPECT_TRUE(websites_->Configure(ctx, true).ok());
  EXPECT_FALSE(ApprovalHeld());
  EXPECT_EQ(saves_, 0);

  // Without a save function the helper is asked directly, which needs the website access client.
  Make(/*with_filter=*/false, /*with_save=*/false);
  EXPECT_EQ(websites_->Configure(ctx, true).Message(), "macos_native_unavailable");
  EXPECT_EQ(websites_->Quiescent(ctx).Message(), "macos_native_unavailable");
}

// The website access client as the helper would answer it.
class RecordingAccess final : public AccessPort {
 public:
  std::vector<std::pair<std::string, macos::AccessRequest>> calls;
  base::Error fail;
  bool quiet = true;
  base::Result<macos::AccessState> Perform(const base::Context&, std::string_view call_id,
                                          macos::AccessRequest request) override {
    // Recorded before the injected failure is returned, so refused calls are counted as well.
    calls.emplace_back(std::string(call_id), std::move(request));
    if (fail) return fail;
    return macos::AccessState{};
  }
  base::Result<bool> Quiescent(const base::Context&) override { return quiet; }
  base::Error EnforcePackageRecovery(const base::Context&, const macos::Account&) override { return {}; }
  base::Error VerifyInstall() const override { return {}; }
};

TEST_F(WebsitesTest, WithoutASaveFunctionTheHelperSwitchesTheFilter) {
  auto owned = std::make_unique<RecordingAccess>();
  // Make takes over the ownership; this pointer stays usable for as long as websites_ lives.
  RecordingAccess* access = owned.get();
  Make(/*with_filter=*/false, /*with_save=*/false, std::move(owned));
  const base::Context ctx;
  // Opens the hold by hand, so that its release by the successful switch can be seen.
  websites_->SetApproval(ctx, true);
  ASSERT_TRUE(websites_->Configure(ctx, true).ok());
  EXPECT_FALSE(ApprovalHeld()) << "switched on";
  ASSERT_TRUE(websites_->Configure(ctx, false).ok());
  ASSERT_EQ(access->calls.size(), 2u);
  EXPECT_EQ(access->calls[0].second.operation, "network_enable");
  EXPECT_EQ(access->calls[1].second.operation, "network_disable");
  for (const auto& [id, request] : access->calls) {
    // A call id is 32 characters without dashes and differs from one call to the next. The account
    // is the selected one, and resource and release time stay empty and zero, as the operation
    // table in access.cpp requires of both network operations.
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find('-'), std::string::npos) << id;
    EXPECT_EQ(request.account, kRobin);
    EXPECT_TRUE(request.resource_id.empty());
    EXPECT_EQ(request.release_at, 0);
  }
  EXPECT_NE(access->calls[0].first, access->calls[1].first);

  websites_->SetApproval(ctx, true);
  access->fail = failure::AccessFailed("network_enable_failed");
  EXPECT_EQ(websites_->Configure(ctx, true).Message(), "network_enable_failed");
  EXPECT_TRUE(ApprovalHeld()) << "still waiting";
  base::CancelFunc cancel;
  base::Context ended;
  std::tie(ended, cancel) = base::WithCancel(ctx);
  cancel();
  EXPECT_EQ(websites_->Configure(ended, false).Message(), base::Canceled().Message());
  // Two successful switches and the refused one make three; the cancelled call must not have
  // reached the client.
  EXPECT_EQ(access->calls.size(), 3u) << "a cancelled context asks nothing";

  EXPECT_TRUE(websites_->Quiescent(ctx).ok());
  access->quiet = false;
  EXPECT_EQ(websites_->Quiescent(ctx).Message(), "native_call_unresolved");
}

TEST_F(WebsitesTest, ARemovalThatBeginsDuringASaveCancelsItWithin250ms) {
  Make(/*with_filter=*/false);
  save_blocks_ = true;
  // Timers that exist already are counted first, so the wait below covers just the two that this
  // save adds.
  const size_t timers = clock_.PendingTimers();
  EXPECT_EQ(websites_->Configure({}, true).Message(), "system_approval_required");
  clock_.AwaitTimers(timers + 2);  // the save's deadline and the watcher's first wait
  ASSERT_TRUE(Eventually([&] { return saves_ == 1; }));

  removing_ = true;
  // The watcher looks for a removal at 250 ms intervals of the fake clock. At 249 ms the save must
  // still run, and one more millisecond triggers the look that cancels it.
  clock_.Advance(249ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(websites_->SaveRunning());
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return !websites_->SaveRunning(); }));
  EXPECT_TRUE(websites_->AwaitSaves(1s));
}

TEST_F(WebsitesTest, ClosingTheWorkersEndsASaveWithoutAWarning) {
  Make(/*with_filter=*/false);
  save_blocks_ = true;
  EXPECT_EQ(websites_->Configure({}, true).Message(), "system_approval_required");
  ASSERT_TRUE(Eventually([&] { return saves_ == 1; }));
  // Ending the background context stops the save like a cancellation by changed rules, but here it
  // is part of shutting down and must not be logged as a failed save.
  stop_();
  ASSERT_TRUE(Eventually([&] { return !websites_->SaveRunning(); }));
  EXPECT_TRUE(websites_->AwaitSaves(1s));
  EXPECT_EQ(Logged("macos.website_filter_save_failed"), 0);
}

TEST_F(WebsitesTest, AwaitingASaveThatNeverEndsGivesUp) {
  Make(/*with_filter=*/false);
  save_blocks_ = true;
  const size_t timers = clock_.PendingTimers();
  EXPECT_EQ(websites_->Configure({}, true).Message(), "system_approval_required");
  clock_.AwaitTimers(timers + 2);  // the save's deadline and the watcher's first wait
  ASSERT_TRUE(Eventually([&] { return saves_ == 1; }));
  // Starts as true, so that the final check can pass only if AwaitSaves really returned false.
  bool ended = true;
  std::thread waiter([&] { ended = websites_->AwaitSaves(5s); });
  // The third timer is the waiter's own limit. Advancing before it is set would leave the waiter
  // with a full 5 s still ahead and the join would hang.
  clock_.AwaitTimers(timers + 3);
  clock_.Advance(5s);
  waiter.join();
  EXPECT_FALSE(ended);
  // Giving up does not cancel the save; the cancelled context in TearDown ends it.
  EXPECT_TRUE(websites_->SaveRunning());
}

TEST_F(WebsitesTest, TheWorkerStartsWithTheOrphanAndTheReactivation) {
  std::vector<std::string> calls;
  std::mutex calls_mu;
  // Used for the filter; the object under test is the local one below. Its unused system functions
  // can stay null because no plan is offered to it.
  Make();
  Websites::Options o{.host = {.setFailed = [](bool) {},
                               .select = [](const base::Context&, bool) -> base::Result<macos::Account> { return kRobin; },
                               .selected = [](const base::Context&) -> base::Result<macos::Account> { return kRobin; }},
                      .system = {.extensionActive = nullptr,
                                 .filterEnabled = nullptr,
                                 .saveFilter = nullptr,
                                 .removing = nullptr,
                                 .saveRunning = nullptr,
                                 .removeOrphan =
                                     [&](const base::Context&) {
                                       std::lock_guard lock(calls_mu);
                                       calls.push_back("orphan");
                                       // Both start steps fail on purpose: the second must still
                                       // run after the first has failed, and each failure must be
                                       // logged once.
                                       return base::Error(macos::ErrUnavailable);
                                     },
                                 .reactivateWebsites =
                                     [&](const base::Context&) {
                                       std::lock_guard lock(calls_mu);
                                       calls.push_back("reactivate");
                                       return base::Error(macos::ErrUnavailable);
                                     }},
                      .repo = &repo_,
                      .clock = &clock_,
                      .logger = Logger(),
                      .background = background_,
                      .access = nullptr};
  Websites w(std::move(o));
  w.Attach(filter_);
  std::jthread run([&w] { w.Run(); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(calls_mu);
    return calls.size() == 2;
  }));
  // The worker is stopped and joined before calls is read without its lock and before w goes out
  // of scope.
  stop_();
  run.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"orphan", "reactivate"}));
  EXPECT_EQ(Logged("macos.website_orphan_removal_failed"), 1);
  EXPECT_EQ(Logged("macos.network_reactivation_failed"), 1);
}

// A hold this process opened is timed on the monotonic clock: a wall clock set forward does not
// make a fresh prompt overdue, nor one set back keep an old one quiet.
TEST_F(WebsitesTest, AnApprovalHoldOpenedHereIsTimedOnTheMonotonicClock) {
  Make(/*with_filter=*/false, /*with_save=*/true, nullptr);
  const base::Context ctx;
  const base::Time start = clock_.Now();
  websites_->SetApproval(ctx, true);
  ASSERT_TRUE(ApprovalHeld());
  clock_.Advance(10s);
  // The wall clock now stands 30 minutes and 10 seconds after the hold opened, while 10 seconds
  // have passed on the monotonic clock, which is the one that counts.
  clock_.SetWall(clock_.Now().Add(30min));
  EXPECT_FALSE(websites_->ApprovalOverdue(repo_.Snapshot(), clock_.Now())) << "ten seconds old";
  websites_->SetApproval(ctx, true);  // asked again: the same hold, the same anchor
  clock_.Advance(589s);
  EXPECT_FALSE(websites_->ApprovalOverdue(repo_.Snapshot(), clock_.Now()));
  clock_.SetWall(start);
  // The monotonic age is 10 + 589 + 1 = 600 s, which is overdue, although the wall clock shows one
  // second since the start.
  clock_.Advance(1s);
  EXPECT_TRUE(websites_->ApprovalOverdue(repo_.Snapshot(), clock_.Now())) << "600 s, the wall clock set back";

  // Released and opened again: a new anchor.
  websites_->SetApproval(ctx, false);
  // Without a hold in the record nothing can be overdue, whatever the old anchor says.
  EXPECT_FALSE(websites_->ApprovalOverdue(repo_.Snapshot(), clock_.Now()));
  websites_->SetApproval(ctx, true);
  clock_.Advance(599s);
  EXPECT_FALSE(websites_->ApprovalOverdue(repo_.Snapshot(), clock_.Now()));
  clock_.Advance(1s);
  EXPECT_TRUE(websites_->ApprovalOverdue(repo_.Snapshot(), clock_.Now()));
}

// A hold an earlier process opened has only its stored instant: wall time judges it, and asking
// for the approval again keeps that hold and that judgement.
TEST_F(WebsitesTest, AnApprovalHoldSeededFromTheRecordIsTimedOnTheWallClock) {
  // The monotonic part is stripped because a stored instant from an earlier process has none. It
  // is committed before Make, so that Websites finds it in the record when it is built.
  const base::Time opened = clock_.Now().Add(-590s).UTC().StripMonotonic();
  ASSERT_FALSE(repo_.Commit(base::Context(), [&](core::Capsule& c) {
    c.holds.push_back(core::Hold{std::string(kApprovalHoldCode), std::string(kApprovalHoldSource), opened});
    return base::Error();
  }));
  Make(/*with_filter=*/false, /*with_save=*/true, nullptr);
  const base::Context ctx;
  websites_->SetApproval(ctx, true);
  EXPECT_FALSE(websites_->ApprovalOverdue(repo_.Snapshot(), clock_.Now()));
  // Makes 590 + 10 = 600 s since the stored instant. Had the request above restarted the hold, it
  // would be just 10 s old and not overdue.
  clock_.Advance(10s);
  EXPECT_TRUE(websites_->ApprovalOverdue(repo_.Snapshot(), clock_.Now()));
  EXPECT_FALSE(websites_->ApprovalOverdue(repo_.Snapshot(), opened.Add(-1h))) << "a clock set back";
}

TEST(ApprovalOverdueTest, SixHundredSecondsAfterTheHoldOpened) {
  core::Capsule c;
  const base::Time opened = base::Time::UnixNano(1'767'603'600'000'000'000);
  c.holds.push_back(core::Hold{std::string(kApprovalHoldCode), std::string(kApprovalHoldSource), opened});
  // The limit is inclusive: 599 s is still in time and 600 s is overdue. A now before the opening
  // gives a negative age, which is not overdue.
  EXPECT_FALSE(approvalOverdue(c, opened.Add(599s)));
  EXPECT_TRUE(approvalOverdue(c, opened.Add(600s)));
  EXPECT_FALSE(approvalOverdue(c, opened.Add(-1h))) << "a clock set back";
  // The code is unchanged, so this shows that a hold has to match in its source as well.
  c.holds[0].source = "macos.filter";
  EXPECT_FALSE(approvalOverdue(c, opened.Add(1h))) << "another hold";
}

TEST(WebsitePlanTest, CarriesOnlyTheWebsiteRules) {
  wire::DesiredState d;
  // Deliberately not in alphabetical order, so that a plan which sorted its lists would be
  // noticed.
  d.website_blocks = {"b.example", "a.example"};
  d.website_categories = {"gambling", "adult"};
  d.revision = 7;
  PlanPtr p = websitePlan(d);
  EXPECT_EQ(p->domains, d.website_blocks) << "the policy's order";
  EXPECT_EQ(p->categories, d.website_categories);
  EXPECT_TRUE(p->Required());
  // Either list alone makes a plan required; a plan with both lists empty is not.
  EXPECT_FALSE(WebsitePlan{}.Required());
  EXPECT_TRUE(Rules({}, {"adult"}).Required());
}

}  // namespace
}  // namespace tavmin::macagent
