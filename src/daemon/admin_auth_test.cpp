/*
 * Checks the two-phase approval rule by rule, comparing flattened answers of a real
 * macAuthorization with fixed strings. Rig joins it to a clock moved by hand and an in-memory
 * rights store, so a lifetime or a whole day passes in one call. Prepare and Confirm build a
 * request and send it through Run, whose action counts performed, while the store counts verified.
 * Those two counters show how far a refused request got. Confirm grants the right first unless
 * told otherwise, so a refusal after a plain Confirm does not come from a missing grant.
 */
#include "daemon/admin_auth.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/fake_clock.h"

namespace tavmin::daemon {
namespace {

using localcontrol::Actor;
using localcontrol::Request;
using localcontrol::Response;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The two differ only in id, the one part of an actor that macAuthorization reads.
const Actor kAdmin{"uid:501", true};
const Actor kOther{"uid:502", true};

// The rights store: a form holds a right once the administrator granted it, and a successful
// check consumes it.
struct FakeRights {
  // Keyed by operation and form together, so a right granted for "mac_setup" does not serve
  // "mac_uninstall" on the same form. The actor plays no part in it.
  std::set<std::pair<std::string, std::vector<uint8_t>>> granted;
  int verified = 0;

  void Grant(std::string_view operation, const std::vector<uint8_t>& form) {
    granted.emplace(std::string(operation), form);
  }
  bool Ungranted(std::string_view operation, std::span<const uint8_t> form) const {
    return !granted.contains({std::string(operation), std::vector<uint8_t>(form.begin(), form.end())});
  }
  base::Error Verify(std::string_view operation, std::span<const uint8_t> form) {
    // Counts attempts, failed ones included, so zero means that confirm refused before it came to
    // the right.
    ++verified;
    if (granted.erase({std::string(operation), std::vector<uint8_t>(form.begin(), form.end())}) == 0) {
      return base::New("administrator_required");
    }
    return {};
  }
};

// Different seeds give different forms and so different digests; size is there for the malformed
// cases.
std::vector<uint8_t> Form(uint8_t seed, size_t size = 32) { return std::vector<uint8_t>(size, seed); }

struct Rig {
  // clock and rights stand before auth because members are built in that order and auth keeps a
  // reference to the clock. Its callbacks reach rights through this, so a Rig has to stay where it
  // was built.
  testing::FakeClock clock;
  FakeRights rights;
  macAuthorization auth{
      clock, [this](std::string_view op, std::span<const uint8_t> f) { return rights.Ungranted(op, f); },
      [this](std::string_view op, std::span<const uint8_t> f) { return rights.Verify(op, f); }};
  int performed = 0;

  Request Make(std::string_view operation, const std::vector<uint8_t>& form, bool prepare,
               std::string_view endpoint = "/tmp/w/s", bool erase = false) {
    Request r;
    // macAuthorization reads neither the version nor the request id, so fixed values do for both
    // phases.
    r.version = "1.0";
    r.request_id = "00112233445566778899aabbccddeeff";
    r.operation = std::string(operation);
    r.endpoint = std::string(endpoint);
    r.authorization = form;
    r.prepare_authorization = prepare;
    r.erase_data = erase;
    return r;
  }
  // Joins status, code and data text with bars, so a single comparison also shows that a refusal
  // carries no text from the action.
  std::string Run(const Actor& actor, const Request& request) {
    const Response r = auth.handle(actor, request, [this] {
      ++performed;
      Response done;
      done.status = localcontrol::kCompleted;
      done.data.text = R"({"performed":true})";
      return done;
    });
    return r.status + "|" + r.code + "|" + r.data.text;
  }
  std::string Prepare(const Actor& actor, std::string_view operation, const std::vector<uint8_t>& form,
                      std::string_view endpoint = "/tmp/w/s", bool erase = false) {
    return Run(actor, Make(operation, form, true, endpoint, erase));
  }
  // Phase two, after the administrator granted the right when grant is set.
  std::string Confirm(const Actor& actor, std::string_view operation, const std::vector<uint8_t>& form,
                      std::string_view endpoint = "/tmp/w/s", bool erase = false, bool grant = true) {
    if (grant) rights.Grant(operation, form);
    return Run(actor, Make(operation, form, false, endpoint, erase));
  }
};

constexpr char kCompleted[] = "completed||";
constexpr char kPerformed[] = R"(completed||{"performed":true})";
constexpr char kRequired[] = "failed|administrator_required|";
constexpr char kExpired[] = "failed|approval_expired|";

TEST(MacAuthorization, AGrantedPromptPerformsOnceAndReturnsTheActionsAnswer) {
  Rig rig;
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_uninstall", Form(1), "/tmp/w/s", true), kCompleted);
  EXPECT_EQ(rig.performed, 0);
  // One millisecond short of the 300 s lifetime, the prompt must still be good.
  rig.clock.Advance(seconds(299) + milliseconds(999));
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_uninstall", Form(1), "/tmp/w/s", true), kPerformed);
  EXPECT_EQ(rig.performed, 1);
  // The prompt and the right were both used up.
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_uninstall", Form(1), "/tmp/w/s", true), kRequired);
  // The second Confirm granted the right anew, so it is the missing prompt alone that kept the
  // action from running again.
  EXPECT_EQ(rig.performed, 1);
}

TEST(MacAuthorization, MalformedRequestsAreRefusedInBothPhases) {
  struct Case {
    const char* name;
    Actor actor;
    std::vector<uint8_t> form;
  } cases[] = {
      {"empty actor", Actor{"", true}, Form(1)},
      {"31 bytes", kAdmin, Form(1, 31)},
      {"33 bytes", kAdmin, Form(1, 33)},
      {"no form", kAdmin, {}},
  };
  for (const Case& c : cases) {
    Rig rig;
    EXPECT_EQ(rig.Prepare(c.actor, "mac_setup", c.form), kRequired) << c.name;
    EXPECT_EQ(rig.Confirm(c.actor, "mac_setup", c.form), kRequired) << c.name;
    // Confirm did grant a right on the malformed form, yet the check in handle comes first and the
    // store is never asked.
    EXPECT_EQ(rig.rights.verified, 0) << c.name;
    EXPECT_EQ(rig.performed, 0) << c.name;
  }
}

TEST(MacAuthorization, PhaseTwoWithoutAPromptOrAfterItsLifetime) {
  Rig rig;
  // The right is granted here, but without a prompt and without a retired digest the answer is the
  // plain refusal.
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(1)), kRequired);

  // Exactly 300 s is past the prompt's life; the late answer is given once.
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(2)), kCompleted);
  rig.clock.Advance(seconds(300));
  // confirm itself finds the prompt out of time and erases it without retiring the digest, which
  // is why the next try gets the plain refusal.
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(2)), kExpired);
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(2)), kRequired);

  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(3)), kCompleted);
  rig.clock.Advance(seconds(301));
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(3)), kExpired);
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(3)), kRequired);
  // Expiry is tested before the right, so a late form does not spend the right granted on it.
  EXPECT_EQ(rig.rights.verified, 0);
  EXPECT_EQ(rig.performed, 0);
}

TEST(MacAuthorization, ASecondPrepareWithTheSameFormRenewsThePrompt) {
  Rig rig;
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(1)), kCompleted);
  rig.clock.Advance(seconds(200));
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(1)), kCompleted);
  rig.clock.Advance(seconds(200));
  // Now at 400 s: the first prompt would have ended at 300 s, but the second phase one at 200 s
  // moved the end to 500 s.
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(1)), kPerformed);
}

TEST(MacAuthorization, AReplacedFormIsAnsweredExpiredOnceAndTheNewOneStillWorks) {
  Rig rig;
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(1)), kCompleted);
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(2)), kCompleted);
  // Form 1 was retired when form 2 took its place under the same actor and operation, so this
  // answer comes from the retired digests.
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(1)), kExpired);
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(1)), kRequired);
  // Neither answer touched the pending prompt of the new form.
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(2)), kPerformed);
  EXPECT_EQ(rig.rights.verified, 1);
}

TEST(MacAuthorization, AFormWaitingForOneActionCannotStartAnother) {
  Rig rig;
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(1)), kCompleted);
  // The key differs but the digest is that of a live prompt, so the sweep in prepare refuses; the
  // next line does the same with another actor.
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_uninstall", Form(1)), kRequired);
  EXPECT_EQ(rig.Prepare(kOther, "mac_setup", Form(1)), kRequired);
  // Another actor with the form in phase two is not the prompt's actor.
  EXPECT_EQ(rig.Confirm(kOther, "mac_setup", Form(1)), kRequired);
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(1)), kPerformed);

  // Once the first prompt has lived out its life the form is free again.
  Rig late;
  EXPECT_EQ(late.Prepare(kAdmin, "mac_setup", Form(1)), kCompleted);
  late.clock.Advance(seconds(300));
  // The sweep at 300 s retires form 1 just before it is recorded anew. The form is then in both
  // maps, and confirm works because it looks at the waiting prompts first.
  EXPECT_EQ(late.Prepare(kAdmin, "mac_uninstall", Form(1)), kCompleted);
  EXPECT_EQ(late.Confirm(kAdmin, "mac_uninstall", Form(1)), kPerformed);
}

TEST(MacAuthorization, AChangedEndpointOrEraseFlagIsRefusedAndThePromptStays) {
  Rig rig;
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_uninstall", Form(1), "/tmp/w/s", false), kCompleted);
  // Granted once for the whole test; the calls below pass grant as false, so the last one succeeds
  // only if neither refusal spent the right.
  rig.rights.Grant("mac_uninstall", Form(1));
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_uninstall", Form(1), "/tmp/x/s", false, false), kRequired);
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_uninstall", Form(1), "/tmp/w/s", true, false), kRequired);
  EXPECT_EQ(rig.rights.verified, 0);
  rig.clock.Advance(seconds(299));
  // Still inside the lifetime counted from phase one, which the two refusals neither ended nor
  // renewed.
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_uninstall", Form(1), "/tmp/w/s", false, false), kPerformed);
}

TEST(MacAuthorization, GrantedFormsCannotPromptAndUngrantedOnesAreConsumedBySayingNo) {
  Rig rig;
  rig.rights.Grant("mac_setup", Form(1));
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(1)), kRequired);

  // The administrator never granted the right: refused, and the prompt is gone.
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(2)), kCompleted);
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(2), "/tmp/w/s", false, false), kRequired);
  EXPECT_EQ(rig.rights.verified, 1);
  // This time the right is granted, but the failed check before it had already used up the prompt,
  // so verified stays at 1.
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(2)), kRequired);
  EXPECT_EQ(rig.rights.verified, 1);
  EXPECT_EQ(rig.performed, 0);
}

TEST(MacAuthorization, RetiredDigestsAreKeptForADayAndAtMostSixtyFour) {
  // Forms 0 to 65 prepared one after another retire forms 0 to 64: the 65th retirement evicts
  // form 0, the oldest.
  Rig rig;
  for (uint8_t i = 0; i <= 65; ++i) {
    EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(i)), kCompleted);
    // Gives each retirement its own second, form 0 at 1 s up to form 64 at 65 s, so which digest
    // is the oldest does not hang on a tie.
    rig.clock.Advance(seconds(1));
  }
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(0)), kRequired);
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(1)), kExpired);
  EXPECT_EQ(rig.Confirm(kAdmin, "mac_setup", Form(64)), kExpired);

  // The day counts from the retirement and includes its last instant.
  struct Case {
    base::nanoseconds after;
    const char* answer;
  } cases[] = {
      {hours(24), kExpired},
      {hours(24) + seconds(1), kRequired},
  };
  for (const Case& c : cases) {
    Rig day;
    EXPECT_EQ(day.Prepare(kAdmin, "mac_setup", Form(1)), kCompleted);
    EXPECT_EQ(day.Prepare(kAdmin, "mac_setup", Form(2)), kCompleted);
    // Form 1 was retired at 0 s, when form 2 replaced it. confirm does not sweep, so form 2 still
    // sits in the waiting map, and its digest does not match.
    day.clock.Advance(c.after);
    EXPECT_EQ(day.Confirm(kAdmin, "mac_setup", Form(1)), c.answer) << c.after.count();
  }

  // A prompt that outlived its life is retired by the next phase one, at that moment.
  Rig swept;
  EXPECT_EQ(swept.Prepare(kAdmin, "mac_setup", Form(1)), kCompleted);
  swept.clock.Advance(hours(2));
  EXPECT_EQ(swept.Prepare(kOther, "mac_uninstall", Form(2)), kCompleted);
  swept.clock.Advance(hours(23));
  // Retired at 2 h and asked about at 25 h, form 1 is 23 h old and inside the window. Counted from
  // its expiry at 300 s it would be 24 h 55 min old and refused plainly.
  EXPECT_EQ(swept.Confirm(kAdmin, "mac_setup", Form(1)), kExpired);
}

TEST(MacAuthorization, TheActionRunsOutsideTheLock) {
  Rig rig;
  EXPECT_EQ(rig.Prepare(kAdmin, "mac_setup", Form(1)), kCompleted);
  rig.rights.Grant("mac_setup", Form(1));
  // An action that takes long must not hold up other windows' requests; here it makes one itself.
  std::string inner;
  const Response r = rig.auth.handle(kAdmin, rig.Make("mac_setup", Form(1), false), [&] {
    // prepare takes the same non-recursive mutex, so this call could not complete if confirm still
    // held it.
    inner = rig.Prepare(kOther, "mac_uninstall", Form(2));
    return localcontrol::Failed("window_unavailable");
  });
  EXPECT_EQ(inner, kCompleted);
  // The action's own failure comes back unchanged, not turned into an authorization refusal.
  EXPECT_EQ(r.status + "|" + r.code, "failed|window_unavailable");
}

}  // namespace
}  // namespace tavmin::daemon
