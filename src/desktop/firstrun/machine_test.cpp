/*
 * Checks the setup machine from three sides: daemon events, session failures and user answers,
 * then the JSON the view turns into. The tests do not walk a machine through a whole setup; a
 * helper places one directly in the wanted state with its fields filled in, and a single call is
 * judged from there. Refused events and answers are compared with the untouched starting view,
 * while accepted ones are checked for the new state and for the fields that must be kept or
 * cleared. A fixed clock keeps expiry checks repeatable.
 */
#include "desktop/firstrun/machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "strictjson/record.h"

namespace tavmin::desktop::firstrun {
namespace {

constexpr std::string_view kOrigin = "https://tavmin.example";

// This instant is 2027-01-15T08:00:00Z, which the literal expiry strings in the event table rely
// on.
base::Time now() { return base::Time::Unix(1'800'000'000); }
// Ten minutes after now, so a code with this expiry is still valid.
std::string later() { return base::Time::Unix(1'800'000'600).Format(); }

// A machine in state with a view as full as that state can be.
Machine at(std::string_view state, bool connected = true) {
  Machine m;
  m.Origin = kOrigin;
  m.snapshot.state = state;
  // Connected by default, since Event refuses everything on an unconnected view and a refusal
  // would then prove nothing about the state.
  m.snapshot.connected = connected;
  m.snapshot.accounts = {"ann", "bob"};
  // No account is chosen yet in the accounts state; Select is what fills this in.
  m.snapshot.selected = state == kAccounts ? "" : "ann";
  // Matched and approving get a code and expiry as well, so that a row can show the fields being
  // cleared on the way to activating.
  if (state == kWaiting || state == kMatched || state == kApproving) {
    m.snapshot.user_code = "ABCD-1234";
    m.snapshot.expires_at = later();
  }
  if (state == kMatched || state == kApproving) {
    m.snapshot.group = "Family";
    m.snapshot.manager = "Pat";
    m.snapshot.approval_prompt = true;
    // Approval and attempt are members of the machine, not of the snapshot, so comparing snapshots
    // does not cover them.
    m.approval = "/private/var/run/approval";
    m.attempt = 3;
  }
  if (state == kError) m.snapshot.code = "controller_unreachable";
  return m;
}

Event code(std::string c, std::string renewed = {}) {
  // Without a renewal reason this is a plain code, which starting and waiting take but matched and
  // approving refuse.
  Event e{.event = "code", .code = std::move(c), .expires_at = later()};
  e.renewed = std::move(renewed);
  return e;
}

// Each row feeds one event to a copy of its machine. Rows come in pairs where a limit matters,
// such as nine against ten fraction digits, or an offer with and without an approval.
TEST(Machine, EventsByStateTable) {
  struct row {
    std::string name;
    Machine from;
    Event event;
    std::string want_state;  // empty: refused, nothing changes
    std::function<void(const Machine&)> check = nullptr;
  };
  Event expired = code("ABCD-1234");
  // Exactly now, not a moment before it: the expiry has to be strictly later, so this is the
  // nearest refused value.
  expired.expires_at = now().Format();
  Event linked = code("ABCD-1234");
  // The link must equal the one built from the machine's own origin and the same code.
  linked.verification_uri_complete = ScanLink(kOrigin, "ABCD-1234");
  Event foreign_link = code("ABCD-1234");
  // Same code but another origin, so the comparison with the built link fails and the whole event
  // is refused.
  foreign_link.verification_uri_complete = "https://elsewhere.example/add?code=ABCD-1234";
  Event fraction = code("ABCD-1234");
  // About 0.12 seconds after now, so it passes the expiry check and the row turns on the nine
  // digits being parsed.
  fraction.expires_at = "2027-01-15T08:00:00.123456789Z";
  Event too_fine = code("ABCD-1234");
  // Also later than now, so the tenth digit is what gets it refused.
  too_fine.expires_at = "2027-01-15T08:00:00.1234567891Z";
  Event matched{.event = "matched", .group = "Family", .manager = "Pat", .attempt = 4, .approval = "/a"};
  // With no approval the offer is still valid, but the view must not announce a prompt.
  Event rejoin{.event = "matched", .group = "Family", .manager = "Pat", .attempt = 5};
  Event long_approval = matched;
  // One byte over the limit of 260.
  long_approval.approval = std::string(261, 'a');
  // One name over the limit of 64, each name being valid by itself.
  std::vector<std::string> many(65, "x");

  const std::vector<row> rows = {
      {"event before the connection", at(kAuthorizing, false), Event{.event = "accounts", .accounts = {"a"}}, ""},
      {"unknown kind", at(kWaiting), Event{.event = "hello"}, ""},
      {"accounts while authorizing", at(kAuthorizing), Event{.event = "accounts", .accounts = {"cy", "di"}},
       std::string(kAccounts),
       [](const Machine& m) {
         EXPECT_EQ(m.snapshot.accounts, (std::vector<std::string>{"cy", "di"}));
         // The helper had chosen "ann"; a new list drops that choice.
         EXPECT_TRUE(m.snapshot.selected.empty());
         EXPECT_TRUE(m.snapshot.connected);
       }},
      {"accounts after a failure", at(kError), Event{.event = "accounts", .accounts = {}}, std::string(kAccounts)},
      {"accounts while waiting", at(kWaiting), Event{.event = "accounts", .accounts = {"a"}}, ""},
      {"65 accounts", at(kAuthorizing), Event{.event = "accounts", .accounts = many}, ""},
      {"empty account name", at(kAuthorizing), Event{.event = "accounts", .accounts = {""}}, ""},
      {"129-byte account name", at(kAuthorizing), Event{.event = "accounts", .accounts = {std::string(129, 'a')}},
       ""},
      {"code while starting", at(kStarting), linked, std::string(kWaiting),
       [](const Machine& m) {
         EXPECT_EQ(m.snapshot.user_code, "ABCD-1234");
         EXPECT_EQ(m.snapshot.verification_uri_complete, "https://tavmin.example/add?code=ABCD-1234");
         // The account chosen earlier survives the code event, unlike the accounts event, which
         // resets the view.
         EXPECT_EQ(m.snapshot.selected, "ann");
       }},
      {"code with nine fraction digits", at(kStarting), fraction, std::string(kWaiting)},
      {"code with ten fraction digits", at(kStarting), too_fine, ""},
      {"code that expired", at(kStarting), expired, ""},
      {"lower-case code", at(kStarting), code("abcd-1234"), ""},
      {"code renewed later", at(kWaiting), code("EFGH-5678", "later"), ""},
      {"scan link of another origin", at(kStarting), foreign_link, ""},
      {"unrenewed code while matched", at(kMatched), code("EFGH-5678"), ""},
      {"renewed code while matched", at(kMatched), code("EFGH-5678", "declined"), std::string(kWaiting),
       [](const Machine& m) {
         EXPECT_TRUE(m.snapshot.group.empty());
         EXPECT_TRUE(m.snapshot.manager.empty());
         EXPECT_FALSE(m.snapshot.approval_prompt);
         // The approval must go together with the offer it belonged to, though it lies outside the
         // snapshot.
         EXPECT_TRUE(m.approval.empty());
         EXPECT_EQ(m.snapshot.renewed, "declined");
       }},
      {"renewed code while approving", at(kApproving), code("EFGH-5678", "review"), std::string(kWaiting)},
      {"offline while waiting", at(kWaiting), Event{.event = "offline", .offline = true}, std::string(kWaiting),
       [](const Machine& m) { EXPECT_TRUE(m.snapshot.offline); }},
      {"offline while matched", at(kMatched), Event{.event = "offline", .offline = true}, ""},
      {"matched while waiting", at(kWaiting), matched, std::string(kMatched),
       [](const Machine& m) {
         EXPECT_TRUE(m.snapshot.user_code.empty());
         EXPECT_TRUE(m.snapshot.expires_at.empty());
         EXPECT_TRUE(m.snapshot.approval_prompt);
         EXPECT_EQ(m.approval, "/a");
         // The helper does not set an attempt for a waiting machine, so 4 can only come from the
         // event.
         EXPECT_EQ(m.attempt, 4);
       }},
      {"rejoin offer", at(kWaiting), rejoin, std::string(kMatched),
       [](const Machine& m) { EXPECT_FALSE(m.snapshot.approval_prompt); }},
      {"matched without attempt", at(kWaiting), Event{.event = "matched", .group = "G", .manager = "M"}, ""},
      {"matched with a long approval", at(kWaiting), long_approval, ""},
      {"matched while starting", at(kStarting), matched, ""},
      {"activating while approving", at(kApproving), Event{.event = "activating"}, std::string(kActivating),
       [](const Machine& m) {
         EXPECT_TRUE(m.snapshot.user_code.empty());
         // The group is kept through activating because the later "done" event carries it into the
         // active view.
         EXPECT_EQ(m.snapshot.group, "Family");
       }},
      {"activating while matched", at(kMatched), Event{.event = "activating"}, ""},
      {"done", at(kActivating), Event{.event = "done", .group = "ignored", .account = "ann"}, std::string(kActive),
       [](const Machine& m) {
         // Being done ends the need for the daemon, so the view no longer counts as connected, and
         // the account list goes too.
         EXPECT_FALSE(m.snapshot.connected);
         EXPECT_EQ(m.snapshot.selected, "ann");
         EXPECT_TRUE(m.snapshot.accounts.empty());
       }},
      {"done while waiting", at(kWaiting), Event{.event = "done"}, ""},
      {"failed", at(kWaiting), Event{.event = "failed", .code = "protected_scope"}, std::string(kError),
       [](const Machine& m) {
         EXPECT_EQ(m.snapshot.code, "protected_scope");
         // Accounts and selection outlive the failure, which lets Retry resume with the same
         // account.
         EXPECT_EQ(m.snapshot.accounts, (std::vector<std::string>{"ann", "bob"}));
         EXPECT_EQ(m.snapshot.selected, "ann");
         EXPECT_TRUE(m.snapshot.user_code.empty());
         EXPECT_TRUE(m.snapshot.connected);
       }},
      {"failed with a bad code", at(kWaiting), Event{.event = "failed", .code = "Bad"}, ""},
      {"failed while active", at(kActive), Event{.event = "failed", .code = "x"}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Work on a copy, so that r.from stays as the reference for refused events.
    Machine m = r.from;
    base::Error err = m.Event(now(), r.event);
    if (r.want_state.empty()) {
      EXPECT_TRUE(failure::Is(err, ErrSetupProtocol)) << err.Message();
      EXPECT_EQ(m.snapshot, r.from.snapshot);
      // Compared separately because the snapshot does not contain the approval.
      EXPECT_EQ(m.approval, r.from.approval);
      continue;
    }
    // A wrongly refused event ends the test here, since the checks below would only report its
    // after-effects.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(m.snapshot.state, r.want_state);
    if (r.check) r.check(m);
  }
}

TEST(Machine, Failures) {
  Machine active = at(kActive, false);
  // A finished setup stays finished even when the connection ends afterwards.
  active.Fail("setup_stopped");
  EXPECT_EQ(active.snapshot, at(kActive, false).snapshot);

  Machine daemon_failed = at(kError, true);
  // The daemon's own failure code wins over the later stop; only connected changes.
  daemon_failed.Fail("setup_stopped");
  EXPECT_FALSE(daemon_failed.snapshot.connected);
  EXPECT_EQ(daemon_failed.snapshot.code, "controller_unreachable");

  Machine cancelled = at(kAuthorizing, false);
  // Still unconnected, so this counts as a return to the start and not as an error.
  cancelled.Fail("authorization_cancelled");
  Snapshot intro;
  intro.state = kIntro;
  intro.code = "authorization_cancelled";
  EXPECT_EQ(cancelled.snapshot, intro);

  // Once the daemon connected, a cancellation is a failure like any other.
  Machine connected = at(kAuthorizing, true);
  connected.Fail("authorization_cancelled");
  EXPECT_EQ(connected.snapshot.state, kError);
  EXPECT_FALSE(connected.snapshot.connected);

  Machine waiting = at(kWaiting);
  // Capitals and spaces are outside the allowed characters, so the general code replaces this one.
  waiting.Fail("Not A Code");
  EXPECT_EQ(waiting.snapshot.state, kError);
  EXPECT_EQ(waiting.snapshot.code, kSetupFailed);
  EXPECT_EQ(waiting.snapshot.selected, "ann");
  EXPECT_EQ(waiting.snapshot.accounts.size(), 2u);
  EXPECT_TRUE(waiting.snapshot.user_code.empty());
  EXPECT_FALSE(waiting.snapshot.connected);
}

TEST(Machine, Answers) {
  Machine accounts = at(kAccounts);
  // Names are compared byte for byte, so "Ann" does not find "ann".
  EXPECT_FALSE(accounts.Select("Ann"));
  EXPECT_FALSE(accounts.Select(""));
  EXPECT_EQ(accounts.snapshot, at(kAccounts).snapshot);
  EXPECT_TRUE(accounts.Select("bob"));
  EXPECT_EQ(accounts.snapshot.state, kStarting);
  EXPECT_EQ(accounts.snapshot.selected, "bob");
  EXPECT_FALSE(at(kWaiting).Join());

  Machine matched = at(kMatched);
  // Stands for the code ApprovalFailed leaves on the offer; joining again has to clear it.
  matched.snapshot.code = "administrator_required";
  EXPECT_TRUE(matched.Join());
  EXPECT_EQ(matched.snapshot.state, kApproving);
  EXPECT_TRUE(matched.snapshot.code.empty());
  EXPECT_TRUE(matched.Decline());  // the approval prompt is still open
  EXPECT_EQ(matched.snapshot.state, kStarting);

  Machine rejoined = at(kApproving);
  // An approving view with no prompt has nothing left to take back, so Decline is refused and the
  // state stays.
  rejoined.snapshot.approval_prompt = false;
  EXPECT_FALSE(rejoined.Decline());
  EXPECT_EQ(rejoined.snapshot.state, kApproving);

  struct retry_row {
    std::string code;
    std::string selected;
    std::string_view want;
  };
  // The first two rows go back to authorizing because of the code although an account is chosen,
  // the third because none is chosen. The last has an account and another code, so it resumes at
  // starting.
  for (const retry_row& r : std::vector<retry_row>{{"protected_scope", "ann", kAuthorizing},
                                                   {"no_standard_account", "ann", kAuthorizing},
                                                   {"controller_unreachable", "", kAuthorizing},
                                                   {"controller_unreachable", "ann", kStarting}}) {
    SCOPED_TRACE(r.code + "/" + r.selected);
    Machine m = at(kError);
    m.snapshot.code = r.code;
    m.snapshot.selected = r.selected;
    ASSERT_TRUE(m.Retry());
    EXPECT_EQ(m.snapshot.state, r.want);
    EXPECT_TRUE(m.snapshot.connected);
    EXPECT_TRUE(m.snapshot.code.empty());
    EXPECT_TRUE(m.snapshot.accounts.empty());
    // The choice is kept only when resuming; going back to authorizing drops it.
    EXPECT_EQ(m.snapshot.selected, r.want == kStarting ? "ann" : "");
  }
  // Without a connection there is no daemon to retry with.
  EXPECT_FALSE(at(kError, false).Retry());
}

TEST(Machine, SnapshotJson) {
  Machine fresh;
  // A fresh machine has an empty state that reads as "intro". Both flags appear although false,
  // because they are not marked to be omitted when empty.
  EXPECT_EQ(*strictjson::MarshalChecked(fresh.Snapshot()), R"({"state":"intro","offline":false,"connected":false})");
  Machine m = at(kMatched);
  // The whole text is compared, so the key order of JsonFields matters. The approval path and
  // attempt set by the helper do not appear, as they are not part of the view.
  EXPECT_EQ(*strictjson::MarshalChecked(m.Snapshot()),
            R"({"state":"matched","user_code":"ABCD-1234","expires_at":")" + later() +
                R"(","accounts":["ann","bob"],"selected":"ann","group":"Family","manager":"Pat",)"
                R"("approval_prompt":true,"offline":false,"connected":true})");
}

}  // namespace
}  // namespace tavmin::desktop::firstrun
