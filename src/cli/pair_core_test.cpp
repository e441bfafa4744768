// The pairing engine in process: temporary state directories, the loopback test controller with
// its pairing model, a fake clock for the redeem pauses and hooks that record what they were asked.

#include "cli/pair_core.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/repository.h"
#include "agent/test_support.h"
#include "core/sync/transport.h"
#include "failure/failure.h"
#include "macos/launchd.h"
#include "macos/trust.h"
#include "pairing/pairing.h"
#include "store/store.h"
#include "testing/controller/controller.h"
#include "testing/controller/model.h"
#include "testing/fake_clock.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using namespace std::chrono_literals;
using tavmin::testing::Action;

constexpr std::string_view kCode = "ABCD-EFGH";  // every pairing of the model shows it

// Standard logins "kid" and "kid2", the administrator "root"; anyone else is unknown.
class Logins final : public core::Identity {
 public:
  // The empty login fails here like any unknown name, so pairCore meets a failed lookup for it and
  // not a fact with an empty record_name.
  base::Result<core::IdentityFact> Inspect(const base::Context&, std::string_view login) override {
    if (login != "kid" && login != "kid2" && login != "root") return base::New("no such login");
    // The uids are 0 for root, 501 for kid and 502 for kid2. The generated_uid below is the same
    // for all three, so only uid and record_name tell their facts apart.
    const std::string uid = login == "root" ? "0" : login == "kid" ? "501" : "502";
    // root gets a fact marked "protected" and not an error. That way the tests reach both grounds
    // for refusing a login: a lookup that fails and a login of the wrong kind.
    return core::IdentityFact{
        strictjson::RawJSON{R"({"platform":"macos","generated_uid":"5B1E2A9C-3D4F-4A6B-8C7D-9E0F1A2B3C4D","uid":)" +
                            uid + R"(,"record_name":")" + std::string(login) + R"("})"},
        3, std::string(login == "root" ? "protected" : "standard"), true, {}};
  }
};

// Lines recorded from the run's thread, waited for by the test's.
class EventLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // n counts the lines since the fixture was built, not new ones, so a test with several runs adds
  // the count it had before. The predicate also covers lines added before the wait began. The 60 s
  // are real time: a run that hangs makes this return false.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return lines_.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can go through the lines while the run's thread
  // is still adding more.
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The fixture keeps one cli for the whole test, and its callbacks capture this. Tests change c_,
// env_, hooks_ or start_error_ between runs and the next run sees the change. None of these may be
// changed while a run on another thread could be reading them.
class PairCoreTest : public ::testing::Test {
 protected:
  // The fake clock starts at the real time because the controller does not follow it. An attempt
  // the controller dates now must look unexpired to the run until the test advances the clock.
  PairCoreTest() : controller_(pki_), model_(pki_), clock_(base::SystemClock().Now(), 1000s) {}

  // A base::Error is true when it holds a failure, so ASSERT_FALSE on Start means that the
  // controller is up.
  void SetUp() override {
    model_.Install(controller_);
    ASSERT_FALSE(controller_.Start());
    tavmin::testing::WriteFileOrDie(dir_.Join("client.pem"), pki_.client_ca_pem());
    tavmin::testing::WriteFileOrDie(dir_.Join("server.pem"), pki_.server_ca_pem());
    // A first setup takes its connection from these three variables. Tests that begin with
    // Existing have the origin and both certificate sets in the stored record instead.
    env_ = {{"TAVMIN_CONTROLLER_URL", controller_.origin()},
            {"TAVMIN_CLIENT_CA_FILE", dir_.Join("client.pem")},
            {"TAVMIN_SERVER_CA_FILE", dir_.Join("server.pem")}};
    // Only the path is set and nothing is created, so a run is a first setup unless the test calls
    // Existing beforehand.
    c_.state = dir_.Join("state");
    // Looks in env_ at each call, so a test can change a variable after SetUp. An unset variable
    // reads as an empty string.
    c_.env = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    // c_ points at hooks_, so a hook that a test assigns later is in force without setting this
    // again.
    c_.hooks = &hooks_;
    c_.clock = &clock_;
    c_.o.err = err_;
    // Returning no error confirms the join. The recorded line carries the offer's group and
    // manager, which shows that the offer reached the confirmation intact.
    c_.confirm_pairing = [this](const base::Context&, const core::PairingOffer& offer) {
      events_.Add("confirm " + offer.Group + " " + offer.Manager);
      return base::Error();
    };
    hooks_.startAgentService = [this](const base::Context& ctx, std::string_view directory) {
      // The daemon must be able to take the state the moment it starts.
      auto opened = agent::OpenCore(std::string(directory));
      // "unlocked" shows that the run had released the state before it asked for the start. "live"
      // shows that the context passed in had not ended, which matters when the run itself was
      // cancelled.
      events_.Add(std::string("start ") + (opened.ok() ? "unlocked" : "locked") +
                  (ctx.Done() ? " ended" : " live"));
      // Gives the lock back before returning, so that Stored() can open the state after the run.
      if (opened.ok()) (*opened)->Close();
      return start_error_;
    };
    hooks_.activateInstalledRuntime = [this](const base::Context&, std::string_view directory) {
      events_.Add("activate " + std::string(directory));
    };
  }

  // A record with a connection but no login, attempt or enrollment. A run on it pairs as usual,
  // but the state existed before the run, so a failure does not erase it.
  core::Capsule Connection() const {
    core::Capsule c;
    c.origin = controller_.origin();
    c.server_ca_pem = pki_.server_ca_pem();
    c.client_ca_pem = pki_.client_ca_pem();
    return c;
  }

  // An enrolled record whose enrollment the controller revoked: a replacement pairing may run.
  core::Capsule Revoked() const {
    // The test record supplies the enrollment, and the connection is then pointed at the live
    // controller. The recovery_code makes the difference: without it the same record is refused
    // with replacement_pairing_required.
    core::Capsule c = agent::testsupport::Record();
    c.origin = controller_.origin();
    c.server_ca_pem = pki_.server_ca_pem();
    c.client_ca_pem = pki_.client_ca_pem();
    c.recovery_code = "enrollment_revoked";
    return c;
  }

  // The state must be free again when this returns, because the tests open it straight afterwards.
  // A failed ASSERT leaves only this helper and not the test that called it.
  void Existing(const core::Capsule& record) {
    base::Error err = agent::InitializeCore(c_.state, record);
    ASSERT_FALSE(err) << err.Message();
  }

  // Until this is called installedState is an empty function, which is a case of its own: no
  // installed state at all, as opposed to an installed path that is empty.
  void Installed(std::string path) {
    hooks_.installedState = [path] { return path; };
  }

  // Needed wherever the run reaches a redeem pause, since the test's thread has to advance the
  // clock meanwhile. The arguments are copied into the task, but hooks is only a pointer: the
  // setupHooks must outlive the run. The future's destructor waits for the task, so a run that
  // never ends blocks the test there.
  std::future<pairingOutcome> Run(std::string user = "kid", bool no_start = false, const setupHooks* hooks = nullptr,
                                  base::Context ctx = {}) {
    return std::async(std::launch::async, [=, this] { return pairCore(c_, ctx, user, no_start, logins_, hooks); });
  }
  // Runs on the test's own thread. Use it only for outcomes that come before the first redeem
  // pause, because nobody would advance the clock for a later one.
  pairingOutcome RunNow(std::string user = "kid", const setupHooks* hooks = nullptr) {
    return pairCore(c_, base::Context(), user, false, logins_, hooks);
  }

  // Hooks that record each code shown and each failed round.
  setupHooks Recording() {
    // confirm is the same callback the terminal uses, so a confirmation leaves the same line
    // whether or not a run has hooks.
    setupHooks h;
    h.code = [this](const wire::PairingResponse& r) { events_.Add("code " + r.pairing_id); };
    h.offline = [this](bool offline) { events_.Add(offline ? "offline" : "online"); };
    h.confirm = c_.confirm_pairing;
    h.activating = [this] { events_.Add("activating"); };
    return h;
  }

  // Waits for the event count n and the redeem pause behind it, then lets 5 s pass.
  void NextRound(size_t n) {
    // The order matters. The event comes before the pause, so advancing on the event alone could
    // move the clock before the timer is set, and the run would then wait for 5 s that nobody lets
    // pass.
    ASSERT_TRUE(events_.WaitFor(n));
    clock_.AwaitTimers(1);
    clock_.Advance(5s);
  }

  bool Missing() const {
    // lstat does not follow links, so even a dangling link at this path counts as something left
    // behind.
    struct ::stat st {};
    return ::lstat(c_.state.c_str(), &st) != 0;
  }
  core::Capsule Stored() const {
    // Opening takes the exclusive lock, so call this only after the run has ended. EXPECT is used
    // because ASSERT cannot return from a function with a result; the empty record then makes the
    // caller's checks fail as well.
    auto opened = agent::OpenCore(c_.state);
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return {};
    core::Capsule record = (*opened)->Snapshot();
    (*opened)->Close();
    return record;
  }
  // Counts only requests to start an attempt. Polls and redeems go to longer paths that include
  // the pairing id, so a resumed attempt leaves the number as it was.
  size_t Starts() const { return controller_.RequestsTo("/agent/pairings").size(); }
  std::vector<std::string> Events() const { return events_.All(); }

  // pki_ must stay before controller_ and model_, because both are constructed from it and members
  // are built in the order they are declared.
  tavmin::testing::TestPki pki_;
  tavmin::testing::TestController controller_;
  tavmin::testing::ControllerModel model_;
  tavmin::testing::FakeClock clock_;
  tavmin::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  CliHooks hooks_;
  cli c_;
  Logins logins_;
  EventLog events_;
  // Empty by default, so the service start succeeds unless a test sets an error.
  base::Error start_error_;
};

pairingOutcome Outcome(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// ---- Steps 1 to 8: the outcomes that end a run before any pairing request.

TEST_F(PairCoreTest, OnlyAStandardLoginIsPaired) {
  // root is found but protected, while "ghost" and the empty name are not found. All three get the
  // same outcome, so the answer does not tell whether a login exists.
  for (const char* user : {"root", "ghost", ""}) {
    EXPECT_EQ(RunNow(user), Outcome("protected_scope", "Choose an available standard login.")) << user;
  }
  EXPECT_TRUE(Missing());
  EXPECT_EQ(Starts(), 0u);
}

TEST_F(PairCoreTest, AFirstSetupThatCannotBeginLeavesNothing) {
  env_["TAVMIN_CONTROLLER_URL"] = "http://127.0.0.1:1";
  EXPECT_EQ(RunNow(), Outcome("invalid_config",
                              "Install a package with a device endpoint or set TAVMIN_CONTROLLER_URL."));
  EXPECT_TRUE(Missing());

  // The good origin is put back so that only the path is wrong now. Its parent "absent" does not
  // exist, and setup does not create missing parents.
  env_["TAVMIN_CONTROLLER_URL"] = controller_.origin();
  c_.state = dir_.Join("absent/state");
  EXPECT_EQ(RunNow(), Outcome("state_unavailable",
                              "Use a new protected state directory; old capsules require deliberate replacement "
                              "pairing."));
  EXPECT_EQ(Starts(), 0u);
}

TEST_F(PairCoreTest, AnUnreadableRecordStartsOverOnlyForTheWindowWhenAllowed) {
  Existing(Connection());
  // The directory stays a valid state and only its record becomes unreadable, so the run meets an
  // existing state it cannot use and not a first setup.
  agent::testsupport::WritePrivate(c_.state + "/capsule.json", "{not json");
  const pairingOutcome start_over = Outcome("state_unavailable", std::string(kStartOverMessage));
  std::vector<std::string> asked;
  bool allowed = true;
  // Reads allowed by reference, so the same hook first permits Start over and later refuses it.
  hooks_.startOverAllowed = [&](const cli&) { return allowed; };
  hooks_.startOver = [&](cli&, const base::Context&, std::string_view user, bool no_start, core::Identity&,
                         const setupHooks& h) {
    // Writes down what was handed over. "kid no-start managed" shows that the login, no_start and
    // the window's own hooks reach startOver unchanged.
    asked.push_back(std::string(user) + (no_start ? " no-start" : "") + (h.serviceManaged ? " managed" : ""));
    return Outcome("", "");
  };

  EXPECT_EQ(RunNow(), start_over);  // the terminal has no Start over
  setupHooks window;
  window.serviceManaged = true;
  EXPECT_EQ(pairCore(c_, base::Context(), "kid", true, logins_, &window), Outcome("", ""));
  EXPECT_EQ(asked, std::vector<std::string>{"kid no-start managed"});
  setupHooks staging;
  // Permission is still granted here, so it is staging alone that rules out Start over, even
  // though hooks are present.
  staging.stage = true;
  EXPECT_EQ(RunNow("kid", &staging), start_over);
  allowed = false;
  EXPECT_EQ(RunNow("kid", &window), start_over);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(Missing());  // not this run's to discard
}

TEST_F(PairCoreTest, AnEnrolledLoginIsNotChangedWhetherTheStateIsFreeOrHeld) {
  Existing(agent::testsupport::Record());
  const pairingOutcome refused =
      Outcome("replacement_pairing_required",
              "An enrolled login cannot be changed by setup. Reconcile native ownership and explicitly re-pair.");
  EXPECT_EQ(RunNow(), refused);
  // With the lock taken, the run cannot open the state and must still find out that it is
  // enrolled. No stopService hook is set, and the refusal is the same, so it does not depend on
  // stopping the service first.
  auto held = agent::OpenCore(c_.state);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(RunNow(), refused);
}

TEST_F(PairCoreTest, AHeldStateIsFreedOnlyByStoppingTheInstalledService) {
  Existing(Connection());
  auto held = agent::OpenCore(c_.state);
  ASSERT_TRUE(held.ok());
  int stops = 0;
  base::Error stop_error;
  hooks_.stopService = [&](const base::Context&) {
    ++stops;
    return std::pair{macos::ServiceReport{}, stop_error};
  };

  // With serviceManaged set, a held state is reported as another running setup and the service is
  // not stopped; the stops count of 0 further down covers this run too.
  setupHooks managed;
  managed.serviceManaged = true;
  EXPECT_EQ(RunNow("kid", &managed),
            Outcome("setup_running", "Another process holds the protected state. Finish or close it, then try again."));
  const pairingOutcome in_use =
      Outcome("state_unavailable", "This capsule is in use. Automatic service stop requires the installed machine state.");
  EXPECT_EQ(RunNow(), in_use);  // no installed state at all
  Installed("");
  EXPECT_EQ(RunNow(), in_use);
  // This path begins with the whole state path, so comparing only a prefix would wrongly take it
  // for the installed state.
  Installed(c_.state + "-other");
  EXPECT_EQ(RunNow(), in_use);
  EXPECT_EQ(stops, 0);

  // The same directory, written another way.
  Installed(dir_.path() + "/./state/");
  // Getting service_stop_failed and not the in-use message proves that the two spellings of the
  // path were matched, since the stop is reached only for the installed state.
  stop_error = failure::Code("service_bootout_failed");
  EXPECT_EQ(RunNow(), Outcome("service_stop_failed", "Tavmin\u2019s service could not be stopped for pairing, so "
                                                     "nothing changed. Retry setup."));
  // The stop now succeeds, but held keeps the lock, so the service was not the holder. The run
  // then names another setup as the cause. stops is 2 because each of the last two runs asked
  // once.
  stop_error = {};
  EXPECT_EQ(RunNow(), Outcome("setup_running", "Another Tavmin setup is running on this computer. Finish or close it, "
                                               "then try again."));
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(Starts(), 0u);
  EXPECT_TRUE(Events().empty());  // nothing to restore: the record needs no replacement
}

TEST_F(PairCoreTest, AReplacementNeedsTheInstalledStateAndARecordWithUsableTrust) {
  Existing(Revoked());
  // The state is free and revoked, so neither the lock nor the enrollment stands in the way; what
  // is missing is an installedState hook.
  EXPECT_EQ(RunNow(), Outcome("state_unavailable", "Replacement pairing requires the installed machine state."));

  tavmin::testing::TempDir other;
  c_.state = other.Join("state");
  core::Capsule broken = Connection();
  // Framed like a certificate but not usable as one. The environment still names good files, so
  // the failure shows that an existing state is judged by the trust in its own record.
  broken.server_ca_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  Existing(broken);
  EXPECT_EQ(RunNow(), Outcome("invalid_config", "Check the persisted HTTPS origin and trust."));
  EXPECT_EQ(Starts(), 0u);
}

// ---- A whole run against the controller.

TEST_F(PairCoreTest, TheTerminalRunShowsTheCodeConfirmsAndStartsTheService) {
  // With approval automatic, the run finishes although nothing advances the clock: the first round
  // already finds the approval, so there is no pause.
  model_.AutoApprove(true);
  EXPECT_EQ(Run().get(), Outcome("", ""));
  EXPECT_EQ(err_->text(), "The code is " + std::string(kCode) + ". Enter it in the Tavmin app on your iPhone.\n");
  EXPECT_EQ(Events(), (std::vector<std::string>{"confirm The Family parent@example.com", "start unlocked live",
                                                "activate " + c_.state}));
  const core::Capsule record = Stored();
  EXPECT_EQ(record.selected_login, "kid");
  EXPECT_FALSE(record.enrollment.enrollment_id.empty());
  // The attempt is cleared once the enrollment is stored, so a later run has nothing to resume.
  EXPECT_FALSE(record.pairing);
  const auto starts = controller_.RequestsTo("/agent/pairings");
  ASSERT_EQ(starts.size(), 1u);
  wire::PairingRequest sent;
  ASSERT_FALSE(wire::Decode("PairingRequest", starts[0].body, sent));
  EXPECT_EQ(sent.platform, "macos");
  EXPECT_EQ(sent.os_version, "darwin");
  EXPECT_EQ(sent.agent_version, "2026.12.1-beta.2");
}

TEST_F(PairCoreTest, NoStartAndStagingStartNothing) {
  model_.AutoApprove(true);
  EXPECT_EQ(Run("kid", true).get(), Outcome("", ""));
  EXPECT_EQ(Events(), std::vector<std::string>{"confirm The Family parent@example.com"});
  EXPECT_FALSE(Stored().enrollment.enrollment_id.empty());

  tavmin::testing::TempDir other;
  // The first state is now enrolled for kid, and a second run on it would be refused, so staging
  // needs a fresh directory.
  c_.state = other.Join("state");
  setupHooks staging = Recording();
  staging.stage = true;
  EXPECT_EQ(Run("kid", false, &staging).get(), Outcome("", ""));
  const std::vector<std::string> events = Events();
  // The log still holds the confirmation of the first run at index 0, so the staging run's own
  // lines are at 1 and 2.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[1].starts_with("code "));
  EXPECT_EQ(events[2], "confirm The Family parent@example.com");  // no activation, no start
  EXPECT_FALSE(Stored().enrollment.enrollment_id.empty());
}

TEST_F(PairCoreTest, NetworkFailuresAndPendingApprovalsAreAskedAgainEveryFiveSeconds) {
  setupHooks h = Recording();
  std::vector<base::nanoseconds> rounds;
  // The code hook is called before the first poll and is the first to learn the pairing id, so the
  // scripted answers are in place in time.
  h.code = [&](const wire::PairingResponse& r) {
    // The first two polls get no answer from the controller: a redirect is the transport's
    // connection failure, like a refused connection or a lost one, and no client retries it.
    for (int i = 0; i < 2; ++i) {
      controller_.Script("POST", "/agent/pairings/" + r.pairing_id + "/poll",
                         Action::Redirect(302, "https://127.0.0.1:1/elsewhere"));
    }
    events_.Add("code");
  };
  h.offline = [&](bool offline) {
    // rounds is filled on the run's thread without a lock. The test reads it only after run.get(),
    // which orders the two.
    rounds.push_back(clock_.Monotonic());
    events_.Add(offline ? "offline" : "online");
  };
  auto run = Run("kid", false, &h);
  // The counts include the code line: 2 is the code and the first failed round, 3 the second
  // failure, 4 the first pending answer. The fifth line below is the second pending answer.
  NextRound(2);
  NextRound(3);
  NextRound(4);
  ASSERT_TRUE(events_.WaitFor(5));
  clock_.AwaitTimers(1);
  // Approved only once the fourth round's pause is set, so the fifth round is sure to be the one
  // that finds it. That round goes straight to the confirmation and adds no "online" line, which
  // is why there are four rounds and three gaps.
  ASSERT_TRUE(model_.Approve());
  clock_.Advance(5s);
  EXPECT_EQ(run.get(), Outcome("", ""));
  EXPECT_EQ(Events(), (std::vector<std::string>{"code", "offline", "offline", "online", "online",
                                                "confirm The Family parent@example.com", "activating",
                                                "start unlocked live", "activate " + c_.state}));
  ASSERT_EQ(rounds.size(), 4u);
  for (size_t i = 1; i < rounds.size(); ++i) EXPECT_EQ(rounds[i] - rounds[i - 1], base::nanoseconds(5s));
}

TEST_F(PairCoreTest, AnyOtherFailureEndsTheRoundsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string& pairing_id)> script;
    pairingOutcome want;
  } cases[] = {
      {"declined", [&](const std::string& id) { model_.Decline(id); },
       Outcome("pairing_declined", "The request was declined in the Tavmin app. Run setup again for a new code.")},
      {"review", [&](const std::string& id) { model_.RequireReview(id); },
       Outcome("pairing_review_required",
               "The approval no longer matched what was reviewed, so nothing was added. Run setup again and approve "
               "the new code.")},
      {"expired", [&](const std::string& id) { model_.Expire(id); },
       Outcome("pairing_expired", "The approval expired. Run setup again and approve the new code.")},
      {"update",
       [&](const std::string& id) {
         // A problem is an answer from the controller, so the round counts as online and ends the
         // run. Only a failed connection or a pending approval is asked again.
         controller_.Script("POST", "/agent/pairings/" + id + "/poll", Action::Problem("client_update_required"));
       },
       Outcome("client_update_required", "Update Tavmin to continue. Install the latest version from " +
                                             std::string(pairing::DefaultURL) + "/install, then run setup again.")},
      {"unavailable",
       [&](const std::string& id) {
         // Despite its name this code is not retried either: it ends the run with the general
         // pairing_failed.
         controller_.Script("POST", "/agent/pairings/" + id + "/poll", Action::Problem("temporarily_unavailable"));
       },
       Outcome("pairing_failed", "Pairing could not complete; no native protection is claimed.")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tavmin::testing::TempDir fresh;
    c_.state = fresh.Join("state");
    // Events pile up over the cases, so each case compares only the lines added after this count.
    size_t before = Events().size();
    setupHooks h = Recording();
    // Replaces the recording hook, so no "code" line appears and the single "online" is the one
    // round that ended the run.
    h.code = [&](const wire::PairingResponse& r) { k.script(r.pairing_id); };
    EXPECT_EQ(Run("kid", false, &h).get(), k.want);
    const std::vector<std::string> events = Events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<ptrdiff_t>(before), events.end()),
              std::vector<std::string>{"online"});
    EXPECT_TRUE(Missing());  // a failed first setup leaves no state
  }
}

TEST_F(PairCoreTest, ControllerUnreachableWhenTheAttemptStarts) {
  // A lost connection is retried only in the redeem rounds. When the attempt cannot even be
  // started there is no code to wait on, so the run ends at once.
  controller_.Script("POST", "/agent/pairings", Action::CloseWithoutResponse());
  EXPECT_EQ(RunNow(), Outcome("server_unreachable",
                              "Tavmin could not be reached. Check the internet connection and retry setup."));
  EXPECT_EQ(err_->text(), "");  // no code to show
  EXPECT_TRUE(Missing());
}

TEST_F(PairCoreTest, CancellingTheWaitCancelsAndDiscardsTheFirstSetup) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  setupHooks h = Recording();
  auto run = Run("kid", false, &h, ctx);
  ASSERT_TRUE(events_.WaitFor(2));  // the code, then one pending round
  // Makes sure that the cancellation meets the pause between two rounds and not a request under
  // way.
  clock_.AwaitTimers(1);
  cancel();
  EXPECT_EQ(run.get(), Outcome("cancelled", ""));
  EXPECT_TRUE(Missing());
}

TEST_F(PairCoreTest, AStoredRedeemRequestKeepsTheFirstSetup) {
  model_.AutoApprove(true);
  setupHooks h = Recording();
  h.code = [&](const wire::PairingResponse& r) {
    // Polling and approval go through and only the redeem itself fails, which leaves the run at
    // the point where its redeem request is already stored.
    controller_.Script("POST", "/agent/pairings/" + r.pairing_id + "/redeem", Action::Problem("temporarily_unavailable"));
  };
  EXPECT_EQ(Run("kid", false, &h).get(),
            Outcome("pairing_failed", "Pairing could not complete; no native protection is claimed."));
  const core::Capsule record = Stored();
  ASSERT_TRUE(record.pairing);
  // The request was stored before the controller answered it. discardFirstSetup therefore keeps
  // this state, although it has no enrollment id yet.
  EXPECT_TRUE(record.pairing->redeem);
  EXPECT_TRUE(record.enrollment.enrollment_id.empty());
}

TEST_F(PairCoreTest, ARerunForTheSameLoginShowsTheSameCodeUntilItExpires) {
  // The state has to exist before the first run. A cancelled first setup would be erased together
  // with its attempt, and the second run would have nothing to resume.
  Existing(Connection());
  // One run up to its first pending round, then cancelled; the pairing id it showed.
  auto shown = [&](const std::string& user) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // A promise can be set only once, so this also relies on the code being shown once in each
    // run; a second set_value would throw.
    std::promise<std::string> code;
    setupHooks h;
    h.code = [&](const wire::PairingResponse& r) { code.set_value(r.pairing_id); };
    h.offline = [&](bool) { events_.Add("round"); };
    const size_t before = Events().size();
    auto run = Run(user, false, &h, ctx);
    EXPECT_TRUE(events_.WaitFor(before + 1));
    clock_.AwaitTimers(1);
    cancel();
    EXPECT_EQ(run.get(), Outcome("cancelled", ""));
    return code.get_future().get();
  };
  const std::string first = shown("kid");
  // For the same login the stored attempt is resumed without a new request, so Starts() stays at
  // 1. Choosing kid2 below replaces the attempt and makes it 2.
  EXPECT_EQ(shown("kid"), first);
  EXPECT_EQ(Starts(), 1u);
  const std::string other = shown("kid2");
  EXPECT_NE(other, first);
  EXPECT_EQ(Starts(), 2u);
  // Past the attempt's ten minutes a new one is selected. (Its first redeem round finds the new
  // attempt expired as well: the controller's clock stayed behind.)
  clock_.Advance(11min);
  std::string renewed;
  setupHooks h;
  h.code = [&](const wire::PairingResponse& r) { renewed = r.pairing_id; };
  EXPECT_EQ(Run("kid2", false, &h).get(),
            Outcome("pairing_expired", "The approval expired. Run setup again and approve the new code."));
  EXPECT_NE(renewed, other);
  EXPECT_FALSE(renewed.empty());
  EXPECT_EQ(Starts(), 3u);
  EXPECT_FALSE(Missing());  // an existing state is never discarded
}

// ---- Replacement pairing.

TEST_F(PairCoreTest, AServiceStoppedForAReplacementThatDoesNotHappenIsStartedAgain) {
  // Both passes cancel the same way; they differ in whether the service can be started again,
  // which decides the outcome.
  for (const bool restart_fails : {false, true}) {
    SCOPED_TRACE(restart_fails);
    tavmin::testing::TempDir fresh;
    c_.state = fresh.Join("state");
    Existing(Revoked());
    Installed(c_.state);
    // Stands in for the service's hold on the state. The run cannot open it until stopService
    // closes it, so the stop has to come first.
    auto held = agent::OpenCore(c_.state);
    ASSERT_TRUE(held.ok());
    hooks_.stopService = [&](const base::Context&) {
      events_.Add("stop");
      (*held)->Close();  // the service lets go of the state
      return std::pair{macos::ServiceReport{}, base::Error()};
    };
    start_error_ = restart_fails ? base::Error(failure::Code("service_start_failed")) : base::Error();
    const size_t before = Events().size();

    auto [ctx, cancel] = base::WithCancel(base::Context());
    setupHooks h = Recording();
    auto run = Run("kid", false, &h, ctx);
    ASSERT_TRUE(events_.WaitFor(before + 3));  // stop, code, one pending round
    clock_.AwaitTimers(1);
    cancel();
    // A restart that fails outranks the cancellation, because the user is then left without a
    // running service and needs the command that restores it.
    EXPECT_EQ(run.get(), restart_fails ? Outcome("service_failed",
                                                 "The pairing was not replaced, and Tavmin\u2019s service did not "
                                                 "restart. Run tavmin service start as an administrator to restore "
                                                 "recovery status.")
                                       : Outcome("cancelled", ""));
    const std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), before + 4);
    EXPECT_EQ(events[before], "stop");
    EXPECT_EQ(events[before + 2], "online");
    EXPECT_EQ(events[before + 3], "start unlocked live");  // after the cancellation, on its own deadline
    EXPECT_EQ(Stored().enrollment.enrollment_id, agent::testsupport::kEnrollment);
  }
}

TEST_F(PairCoreTest, AnUnverifiedReleaseLeavesTheOldEnrollment) {
  Existing(Revoked());
  Installed(c_.state);
  model_.AutoApprove(true);
  // An error from this hook means that the release could not be verified, and the new enrollment
  // must then not replace the old one.
  hooks_.releaseRemovedCore = [&](const base::Context&, core::Repository&,
                                  std::string_view) -> base::Result<std::string> {
    events_.Add("release");
    return base::New("native release failed");
  };
  EXPECT_EQ(Run().get(),
            Outcome("native_release_unverified",
                    "Tavmin couldn\u2019t verify release of the previous pairing\u2019s restrictions. Retry setup "
                    "within 15 minutes; after that, set it up again with a new code."));
  // The release comes after the confirmation. No start follows: the state was free, so this run
  // stopped no service and has none to restore.
  EXPECT_EQ(Events(), (std::vector<std::string>{"confirm The Family parent@example.com", "release"}));
  const core::Capsule record = Stored();
  EXPECT_EQ(record.enrollment.enrollment_id, agent::testsupport::kEnrollment);
  EXPECT_EQ(record.recovery_code, "enrollment_revoked");
  EXPECT_FALSE(Missing());
}

TEST_F(PairCoreTest, AReplacementKeepsTheOldAccountingAndTheReleaseHint) {
  Existing(Revoked());
  Installed(c_.state);
  model_.AutoApprove(true);
  const std::string hint =
      "Tavmin couldn\u2019t restore all Firefox settings. Firefox may still have Encrypted Client Hello turned off "
      "for this account.";
  hooks_.releaseRemovedCore = [&](const base::Context&, core::Repository& repository,
                                  std::string_view directory) -> base::Result<std::string> {
    // Records the enrollment that the repository holds during the release. It is still the old
    // one, so the new enrollment is stored only afterwards.
    events_.Add("release " + std::string(directory) + " " + repository.Snapshot().enrollment.enrollment_id);
    // Text returned without an error does not fail the pairing; it goes to setup_hints for the
    // user to read.
    return hint;
  };
  EXPECT_EQ(Run().get(), Outcome("", ""));
  EXPECT_EQ(c_.setup_hints, std::vector<std::string>{hint});
  const core::Capsule record = Stored();
  EXPECT_NE(record.enrollment.enrollment_id, agent::testsupport::kEnrollment);
  EXPECT_EQ(record.recovery_code, "");
  EXPECT_EQ(record.selected_login, "kid");
  // The old accounting is kept under the id of the old enrollment, so the replacement does not
  // overwrite it.
  EXPECT_TRUE(tavmin::testing::Entries(c_.state).contains(std::string("revoked-accounting-") +
                                                          agent::testsupport::kEnrollment + ".json"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"confirm The Family parent@example.com",
                                                "release " + c_.state + " " + agent::testsupport::kEnrollment,
                                                "start unlocked live", "activate " + c_.state}));
}

// ---- Activation.

TEST(ActivatePairing, TheFailureNamesItsCauseAndTheCommandThatRepairsIt) {
  // Builds the launchctl error that the cases wrap in a service error, so the cause has to be
  // found inside the chain. An exit by signal is not given by its number: signaled with 9 is
  // reported as status -1.
  auto launchctl = [](std::string verb, bool signaled, int value) {
    return base::Error(std::make_shared<macos::LaunchctlExit>(std::move(verb), signaled, value));
  };
  struct Case {
    base::Error err;
    std::string cause;
    std::string command;
  } cases[] = {
      {macos::ErrServiceNotInstalled, "service_not_installed", "install"},
      {failure::Wrap(macos::ErrServiceStartFailed, launchctl("kickstart", false, 5)),
       "service_start_failed, launchctl exit status 5", "start"},
      {failure::Wrap(macos::ErrServiceBootstrapFailed, launchctl("bootstrap", true, 9)),
       "service_bootstrap_failed, launchctl exit status -1", "start"},
      {failure::Wrap(macos::ErrServiceEnableFailed, base::DeadlineExceeded()),
       "service_enable_failed, launchctl timed out", "start"},
      {failure::Wrap(macos::ErrPrivileged, base::New("not root")), "privileged_install_required", "start"},
      {base::New("something else"), "service_failed", "start"},
      {macos::ErrServiceStateDirectoryMismatch, "service_state_directory_mismatch", "start"},
  };
  // Only service_not_installed leads to "install", and the other cases to "start". An error
  // without a code of its own is reported as service_failed.
  for (const Case& k : cases) {
    CliHooks hooks;
    int activated = 0;
    hooks.startAgentService = [&](const base::Context&, std::string_view) { return k.err; };
    hooks.activateInstalledRuntime = [&](const base::Context&, std::string_view) { ++activated; };
    cli c;
    c.hooks = &hooks;
    std::vector<std::string> order;
    setupHooks h;
    h.activating = [&] { order.push_back("activating"); };
    EXPECT_EQ(activatePairing(c, base::Context(), false, &h),
              Outcome("service_failed", "Pairing was saved. Starting the installed service failed (" + k.cause +
                                            "). Run sudo tavmin service " + k.command + "."))
        << k.cause;
    // activating is called before the start is tried, so it is seen even when the start fails. The
    // runtime is not activated after a failed start.
    EXPECT_EQ(order, std::vector<std::string>{"activating"});
    EXPECT_EQ(activated, 0);
  }
  EXPECT_EQ(base::Error(std::make_shared<macos::LaunchctlExit>("kickstart", false, 5)).Message(),
            "launchctl kickstart exited with status 5");
}

TEST(ActivatePairing, WithoutAServiceHookNothingCanStart) {
  CliHooks hooks;
  cli c;
  c.hooks = &hooks;
  // With no_start set, the missing start hook does not matter. Without it, the same empty hook is
  // reported as unsupported_capability.
  EXPECT_EQ(activatePairing(c, base::Context(), true, nullptr), Outcome("", ""));
  EXPECT_EQ(activatePairing(c, base::Context(), false, nullptr).message,
            "Pairing was saved. Starting the installed service failed (unsupported_capability). Run sudo tavmin "
            "service start.");
}

// ---- The state a setup leaves.

TEST(DiscardFirstSetup, ErasesOnlyWhatHoldsNoEnrollmentAndNoRedeemRequest) {
  core::Capsule bare;
  bare.origin = "https://controller.example.invalid";
  core::Capsule selected = bare;
  selected.pairing.emplace();
  // An attempt that has only been selected can be requested again, so it does not protect the
  // directory.
  selected.pairing->selection = "kid";
  core::Capsule redeeming = selected;
  // The request is present but its fields are empty: its presence alone keeps the state.
  redeeming.pairing->redeem.emplace();
  struct Case {
    const char* name;
    core::Capsule record;
    bool kept;
  } cases[] = {{"bare", bare, false},
               {"selected", selected, false},
               {"redeem stored", redeeming, true},
               {"enrolled", agent::testsupport::Record(), true}};
  for (const Case& k : cases) {
    tavmin::testing::TempDir dir;
    const std::string state = dir.Join("state");
    ASSERT_FALSE(agent::InitializeCore(state, k.record)) << k.name;
    discardFirstSetup(state);
    struct ::stat st {};
    EXPECT_EQ(::lstat(state.c_str(), &st) == 0, k.kept) << k.name;
    if (k.kept) {
      EXPECT_TRUE(agent::OpenCore(state).ok()) << k.name;  // closed again, not held
    }
  }

  // A state that does not open is left alone.
  tavmin::testing::TempDir dir;
  const std::string state = dir.Join("state");
  ASSERT_FALSE(agent::InitializeCore(state, bare));
  // Holding the lock is what makes the state fail to open here. Its record is bare and would
  // otherwise be erased, as the first case shows.
  auto held = agent::OpenCore(state);
  ASSERT_TRUE(held.ok());
  discardFirstSetup(state);
  EXPECT_EQ((*held)->Snapshot().origin, bare.origin);
  EXPECT_TRUE(tavmin::testing::Entries(state).contains("capsule.json"));
}

TEST(EnrolledLogin, FromTheOpenRecordOrFromTheRecordOfTheServiceThatHoldsIt) {
  core::Capsule revoked = agent::testsupport::Record();
  // The enrollment id is still there, but the recovery_code makes the login changeable, so the
  // second value of the pair is false.
  revoked.recovery_code = "enrollment_revoked";
  core::Capsule unenrolled;
  unenrolled.origin = "https://controller.example.invalid";
  struct Case {
    const char* name;
    core::Capsule record;
    // Expected results with the state free and with it held. A held state still tells whether it
    // is enrolled but gives no login, hence "robin" in one and an empty string in the other.
    std::pair<std::string, bool> open, held;
  } cases[] = {
      {"enrolled", agent::testsupport::Record(), {"robin", true}, {"", true}},
      {"revoked", revoked, {"robin", false}, {"", false}},
      {"unenrolled", unenrolled, {"", false}, {"", false}},
  };
  for (const Case& k : cases) {
    tavmin::testing::TempDir dir;
    cli c;
    c.state = dir.Join("state");
    EXPECT_EQ(enrolledLogin(c), (std::pair<std::string, bool>{"", false})) << k.name;  // no state yet
    ASSERT_FALSE(agent::InitializeCore(c.state, k.record)) << k.name;
    // The call must let go of the state again, since the next line opens it.
    EXPECT_EQ(enrolledLogin(c), k.open) << k.name;
    auto held = agent::OpenCore(c.state);
    ASSERT_TRUE(held.ok()) << k.name;
    EXPECT_EQ(enrolledLogin(c), k.held) << k.name;
  }
}

}  // namespace
}  // namespace tavmin::cli
