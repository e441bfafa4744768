/*
 * Checks the rendered status against fixed instants and small case tables. Limited supplies a
 * connected session at kNow, and the tests change single fields of it before building a ledger and
 * rendering, directly or through StatusOf. Encodes and wire::Encode serve as the contract check on
 * the result. The last test takes the longer path, from a random capsule and facts through
 * sessionInput, ledger and Soon to both ways of rendering, and needs only that each result
 * encodes.
 */
#include "core/engine/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/engine/accounting.h"
#include "core/engine/verdict.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// For literals known to parse, as the result is taken without a check; parse, which is itself
// under test, would turn a typo into the zero instant.
base::Time T(std::string_view text) { return base::Time::Parse(text).value(); }

const base::Time kNow = T("2026-03-02T12:00:00Z");

// A limited, connected session with credit_ms left; the basis names the allowance key.
SessionInput Limited(int64_t credit_ms) {
  SessionInput input;
  input.now = kNow;
  input.connected = true;
  input.state = "limited";
  input.date = "2026-03-02";
  input.credit_ms = credit_ms;
  input.allowance_basis = "2026-03-02/member/daily/3600000";
  // Eleven hours after kNow. It shows up as a deadline only when no end of the session is
  // projected.
  input.reset_at = T("2026-03-02T23:00:00Z");
  // Filled in so that render keeps it; an empty value would be replaced by "unknown" and marked
  // stale.
  input.status.health.health = "healthy";
  input.status.health.as_of = instant(kNow);
  return input;
}

// Encoding doubles as validation and the text is dropped. A missing ending message counts as
// passing, since it exists in the grace period only.
bool Encodes(const RenderedStatus& rendered) {
  wire::SessionStatusMessage message;
  message.payload = rendered.status;
  if (!wire::Encode("SessionStatusMessage", message).ok()) return false;
  return !rendered.ending || wire::Encode("SessionEndingMessage", *rendered.ending).ok();
}

// Remaining time is the distance to the end less the 60 s grace. The rows sit on the edges: 11
// minutes leaves exactly 600,000 ms, the first value that warns; 61 s leaves 1,000 ms; 30 s would
// be negative and is held at 0.
TEST(RenderStatus, ProjectionThresholds) {
  struct Case {
    nanoseconds ahead;
    const char* phase;
    int64_t remaining_ms;
    int threshold;
  } cases[] = {
      {minutes(12), "normal", 660'000, 0},
      {minutes(11), "warning", 600'000, 10},
      {minutes(6), "warning", 300'000, 5},
      {seconds(61), "warning", 1'000, 1},
      {seconds(30), "warning", 0, 1},
  };
  for (const Case& c : cases) {
    // Nanoseconds to milliseconds: 12 minutes becomes a credit of 720,000 ms.
    const SessionInput input = Limited(c.ahead.count() / 1'000'000);
    // The renderer is judged on its own here: no verdict within the minute.
    const RenderedStatus r = renderStatus(input, input.ledger({}, false), Verdict{}, Notice{});
    EXPECT_EQ(r.status.phase, c.phase) << c.remaining_ms;
    EXPECT_EQ(r.status.remaining_ms, c.remaining_ms);
    EXPECT_EQ(r.threshold, c.threshold) << c.remaining_ms;
    ASSERT_TRUE(r.status.deadline);
    EXPECT_EQ(r.status.deadline->kind, "sign_out");
    // The deadline is the end itself, without the grace minute taken off, unlike remaining_ms.
    EXPECT_EQ(r.status.deadline->at, instant(kNow.Add(c.ahead)));
    // One value for all the rows, because the key is made from the allowance basis and contains
    // neither the credit nor the time.
    EXPECT_EQ(r.status.warning_period, "9335ac34aeb0536571933dc8341a2d76859265bde3ef920d8f7775867cbcc834");
    EXPECT_FALSE(r.ending);
    EXPECT_TRUE(r.status.lower_bound);
    EXPECT_TRUE(Encodes(r)) << c.remaining_ms;
  }
}

// Both credits are far above the 9,223,372,036,854 ms that fit in 64-bit nanoseconds, so a plain
// conversion would overflow.
TEST(RenderStatus, ControllerSizedCreditSaturates) {
  // Credit beyond what nanoseconds hold puts the end at the far edge of time, never before now.
  for (const int64_t credit : {(int64_t{1} << 53) - 1, std::numeric_limits<int64_t>::max()}) {
    const SessionInput input = Limited(credit);
    // The real verdict is used here, so a credit that wrapped round to the past would also show up
    // as a grace phase.
    const RenderedStatus r = renderStatus(input, input.ledger({}, false), Soon(input.ledger({}, false)), Notice{});
    EXPECT_EQ(r.status.phase, "normal");
    ASSERT_TRUE(r.status.remaining_ms);
    // Just under the largest duration that nanoseconds hold. An end before now would have been
    // clamped to 0 and fail here.
    EXPECT_GT(*r.status.remaining_ms, int64_t{9'000'000'000'000});
    EXPECT_EQ(r.threshold, 0);
    EXPECT_TRUE(Encodes(r)) << credit;
  }
}

// With no credit left the verdict is already due, so render takes the grace path and the end
// depends on how long the notice has been present.
TEST(RenderStatus, GracePeriodCountsDownTheNoticeMinute) {
  const SessionInput input = Limited(0);
  const Ledger ledger = input.ledger({}, false);
  const Verdict soon = Soon(ledger);
  // Pinned because the second row needs a key that differs from it, here by the date alone.
  ASSERT_EQ(soon.key, "exhausted/2026-03-02");
  // The time left is 60 s less the time the matching notice was present. A notice for another key
  // counts as not shown and leaves the full minute; 75 s is cut to 60, so the end is now and not
  // 15 s ago.
  struct Case {
    const char* name;
    Notice notice;
    nanoseconds left;
  } cases[] = {
      {"notice present for 45 s", {soon.key, seconds(45)}, seconds(15)},
      {"notice of another key", {"exhausted/2026-03-01", seconds(45)}, seconds(60)},
      {"notice beyond its minute", {soon.key, seconds(75)}, seconds(0)},
  };
  for (const Case& c : cases) {
    const RenderedStatus r = renderStatus(input, ledger, soon, c.notice);
    EXPECT_EQ(r.status.phase, "grace") << c.name;
    // Zero even with a full minute left, since remaining_ms counts to the start of the grace
    // period; the countdown itself is in the deadline.
    EXPECT_EQ(r.status.remaining_ms, 0) << c.name;
    EXPECT_EQ(r.threshold, -1) << c.name;
    ASSERT_TRUE(r.status.deadline && r.ending) << c.name;
    EXPECT_EQ(r.status.deadline->kind, "sign_out") << c.name;
    EXPECT_EQ(r.status.deadline->at, instant(kNow.Add(c.left))) << c.name;
    // Both texts come from the same instant, so the status and the ending message cannot disagree.
    EXPECT_EQ(r.ending->payload.sign_out_at, r.status.deadline->at) << c.name;
    EXPECT_EQ(r.ending->payload.reason, "allowance") << c.name;
    EXPECT_EQ(r.ending->payload.action, "lock") << c.name;
    EXPECT_TRUE(Encodes(r)) << c.name;
  }
}

TEST(RenderStatus, OfflineLeaseProjection) {
  // Builds a disconnected session and its ledger from a lease and the grace already used. Four
  // hours of credit keep the allowance end well behind the lease end, so the lease decides the
  // projection.
  auto offline = [](int64_t granted, int64_t spent, bool closed, nanoseconds no_credit) {
    SessionInput input = Limited(4 * 3'600'000);
    input.state = "offline";
    input.connected = false;
    input.lease = Lease{"01890a5d-ac96-7010-8000-0000000000a1", granted, spent, kNow.Add(hours(2)), closed};
    SessionClock clock;
    clock.no_credit = no_credit;
    // Dated with the input's own day, so the time without credit belongs to the day being
    // rendered.
    clock.no_credit_date = input.date;
    return std::pair{input, input.ledger(clock, false)};
  };
  // Row one: 15 minutes of lease plus 5 of grace make 20, and 19 remaining is above 10, hence
  // "lease_expiry". Row two: 120 s unspent plus 180 s of grace make 5 minutes, near enough for
  // "sign_out". Row three: the closed lease's unspent time does not count, which leaves 300 - 100
  // = 200 s.
  struct Case {
    const char* name;
    std::pair<SessionInput, Ledger> session;
    const char* kind;
    nanoseconds ahead;
  } cases[] = {
      {"20 minutes of lease and grace", offline(900'000, 0, false, {}), "lease_expiry", minutes(20)},
      {"5 minutes left", offline(900'000, 780'000, false, seconds(120)), "sign_out", minutes(5)},
      {"closed lease: only the grace", offline(900'000, 0, true, seconds(100)), "sign_out", seconds(200)},
  };
  for (const Case& c : cases) {
    const auto& [input, ledger] = c.session;
    const RenderedStatus r = renderStatus(input, ledger, Soon(ledger), Notice{});
    ASSERT_TRUE(r.status.deadline) << c.name;
    EXPECT_EQ(r.status.deadline->kind, c.kind) << c.name;
    EXPECT_EQ(r.status.deadline->at, instant(kNow.Add(c.ahead))) << c.name;
    EXPECT_EQ(r.status.state, "offline") << c.name;
    EXPECT_EQ(r.status.ask.reason_code, "offline") << c.name;
    ASSERT_TRUE(r.status.lease) << c.name;
    EXPECT_EQ(r.status.lease->expires_at, "2026-03-02T14:00:00Z") << c.name;
    // The key follows the lease's id and not the time left, so the warning period stays the same
    // while the lease runs down.
    EXPECT_EQ(projectVerdict(input, ledger).key, "lease/01890a5d-ac96-7010-8000-0000000000a1") << c.name;
  }
}

// Covers sessions with no projected end, where the deadline falls back to the end of the state,
// then to the day's reset, then to nothing.
TEST(RenderStatus, StatesAndDeadlinesWithoutAnEnd) {
  SessionInput unavailable = Limited(0);
  // Emptied, not left at 0: a credit of 0 is an allowance that ends now, while no credit value
  // gives nothing to project.
  unavailable.credit_ms.reset();
  unavailable.state = unavailable.unavailable = "policy_unavailable";
  unavailable.reset_at.reset();  // an unusable policy has no local day
  SessionInput blocked = Limited(0);
  blocked.credit_ms.reset();
  blocked.state = "blocked";
  blocked.state_end = T("2026-03-02T13:00:00Z");
  // Copied after the end was set and then cleared, so it differs from blocked in that alone and
  // its deadline falls back to reset_at.
  SessionInput open_block = blocked;
  open_block.state_end.reset();
  SessionInput downtime = blocked;
  downtime.state = "downtime";
  SessionInput no_limit = Limited(0);
  no_limit.credit_ms.reset();
  no_limit.state = "no_limit";
  // It still has a reset_at, yet no deadline is expected, because render returns early for a state
  // shown as "unknown".
  SessionInput strange = no_limit;
  strange.state = "sideways";

  struct Case {
    const char* name;
    // A reference to one of the inputs above, which outlive the table.
    const SessionInput& input;
    const char* state;
    std::optional<std::string> deadline_kind;
    std::optional<std::string> state_ends_at;
  } cases[] = {
      {"policy unavailable shows as blocked", unavailable, "blocked", std::nullopt, std::nullopt},
      {"block with an end", blocked, "blocked", "block_end", "2026-03-02T13:00:00Z"},
      {"open block: the day resets", open_block, "blocked", "resets", std::nullopt},
      {"downtime", downtime, "downtime", "downtime_end", "2026-03-02T13:00:00Z"},
      {"no limit: the day resets", no_limit, "no_limit", "resets", std::nullopt},
      {"an unknown state", strange, "unknown", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const wire::SessionStatus s = StatusOf(c.input);
    EXPECT_EQ(s.state, c.state) << c.name;
    // Reduced to an optional kind, so a missing deadline and a wrong one are caught by the same
    // comparison.
    EXPECT_EQ(s.deadline ? std::optional<std::string>(s.deadline->kind) : std::nullopt, c.deadline_kind) << c.name;
    EXPECT_EQ(s.state_ends_at, c.state_ends_at) << c.name;
    EXPECT_EQ(s.phase, "normal") << c.name;
    EXPECT_FALSE(s.remaining_ms) << c.name;
  }
  // The status shows "blocked", a state that may ask for time; the refusal shows that askFor still
  // looks at the input's own state.
  EXPECT_EQ(StatusOf(unavailable).ask.reason_code, "unknown");
}

// The health shown depends on whether there is anything to enforce, not on the report alone. With
// nothing to enforce it is "healthy" whatever was reported, while enforcement keeps its value.
// With rules present, only "active" without a code is healthy; a reported "healthy" drops to
// "degraded" otherwise, and an empty report becomes "unknown" and stays so.
TEST(RenderStatus, WebsiteHealth) {
  struct Case {
    const char* name;
    bool blocks;
    bool categories;
    wire::WebsiteStatus reported;
    std::string health;
    std::string enforcement;
  } cases[] = {
      {"nothing to enforce", false, false, {"degraded", "unavailable", "rules_out_of_date", {}}, "healthy", "unavailable"},
      {"nothing reported, nothing to enforce", false, false, {}, "healthy", "unavailable"},
      {"blocks, filter unavailable", true, false, {"healthy", "unavailable", {}, {}}, "degraded", "unavailable"},
      {"categories, active with a code", false, true, {"healthy", "active", "rules_out_of_date", {}}, "degraded",
       "active"},
      {"blocks, active", true, false, {"degraded", "active", {}, {}}, "healthy", "active"},
      {"blocks, unknown stays", true, false, {"unknown", "unavailable", {}, {}}, "unknown", "unavailable"},
      {"blocks, nothing reported", true, false, {}, "unknown", "unavailable"},
  };
  for (const Case& c : cases) {
    SessionInput input = Limited(3'600'000);
    // Placed in the input's status because render starts from that and corrects it.
    input.status.websites = c.reported;
    // Either a block list or the categories flag is enough to make enforcement required, so the
    // rows set them separately.
    if (c.blocks) input.status.website_blocks = {"example.com"};
    input.website_categories = c.categories;
    const wire::SessionStatus s = StatusOf(input);
    EXPECT_EQ(s.websites.health, c.health) << c.name;
    EXPECT_EQ(s.websites.enforcement, c.enforcement) << c.name;
  }
}

// Goes through the reasons for refusing in askFor, then uses the resulting statuses to admit or
// refuse a request.
TEST(RenderStatus, AskingForTime) {
  // Puts an earlier request into the status, so its answer and retry time alone decide whether a
  // new one is allowed.
  auto with_request = [](const char* status, std::optional<std::string> retry_after) {
    SessionInput input = Limited(3'600'000);
    wire::StatusRequest request;
    request.request_id = "01890a5d-ac96-7010-8000-0000000000b1";
    request.status = status;
    request.requested_ms = 600'000;
    request.retry_after = std::move(retry_after);
    input.status.request = request;
    return input;
  };
  SessionInput unknown = Limited(0);
  unknown.state = "unknown";
  SessionInput no_limit = Limited(0);
  no_limit.state = "no_limit";
  SessionInput disconnected = Limited(3'600'000);
  // The state stays "limited", so the refusal can come only from the connection flag.
  disconnected.connected = false;
  SessionInput queued = Limited(3'600'000);
  // A request still queued on the input's side; the "an answer pending" row reaches the same
  // reason through the status of the request.
  queued.pending = true;
  SessionInput blocked = Limited(3'600'000);
  blocked.state = "blocked";

  // The throttle rows lie around kNow: one second later still refuses, the same instant allows.
  // "soon" parses to the zero instant and so allows too. A declined request does not prevent a new
  // one by itself.
  struct Case {
    const char* name;
    SessionInput input;
    bool allowed;
    std::optional<std::string> reason;
  } cases[] = {
      {"unknown", unknown, false, "unknown"},
      {"no limit", no_limit, false, "no_limit"},
      {"not connected", disconnected, false, "offline"},
      {"a request queued", queued, false, "pending"},
      {"an answer pending", with_request("pending", std::nullopt), false, "pending"},
      {"throttled", with_request("declined", "2026-03-02T12:00:01Z"), false, "throttled"},
      {"throttle over", with_request("declined", "2026-03-02T12:00:00Z"), true, std::nullopt},
      {"retry_after not valid text", with_request("declined", "soon"), true, std::nullopt},
      {"blocked may ask", blocked, true, std::nullopt},
      {"limited may ask", Limited(3'600'000), true, std::nullopt},
  };
  for (const Case& c : cases) {
    const wire::SessionStatus s = StatusOf(c.input);
    EXPECT_EQ(s.ask.allowed, c.allowed) << c.name;
    EXPECT_EQ(s.ask.reason_code, c.reason) << c.name;
  }

  wire::SessionRequestTimeMessage request;
  request.payload.request_id = "01890a5d-ac96-7010-8000-0000000000b2";
  request.payload.requested_ms = 600'000;
  EXPECT_TRUE(CheckRequest(StatusOf(Limited(3'600'000)), request).ok());
  EXPECT_TRUE(base::Is(CheckRequest(StatusOf(queued), request), ErrRequestUnavailable()));
  wire::SessionRequestTimeMessage bad = request;
  // Breaks the message contract, whereas the 600,000 ms above passes it.
  bad.payload.requested_ms = 30'000;
  // Refused for asking first, before the request is looked at.
  EXPECT_TRUE(base::Is(CheckRequest(StatusOf(queued), bad), ErrRequestUnavailable()));
  // Asking is allowed here, so the same bad request gets as far as the encoder and returns its
  // error, not the shared one.
  const base::Error refused = CheckRequest(StatusOf(Limited(3'600'000)), bad);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(base::Is(refused, ErrRequestUnavailable()));
}

// A minute later with a minute less credit, the end is still 12:10 and the basis is unchanged, so
// both renderings must carry one period.
TEST(RenderStatus, SameKeySameWarningPeriod) {
  const RenderedStatus a = renderStatus(Limited(600'000), Limited(600'000).ledger({}, false), Verdict{}, Notice{});
  SessionInput later = Limited(540'000);
  later.now = kNow.Add(seconds(60));
  const RenderedStatus b = renderStatus(later, later.ledger({}, false), Verdict{}, Notice{});
  ASSERT_TRUE(a.status.warning_period && b.status.warning_period);
  EXPECT_EQ(*a.status.warning_period, *b.status.warning_period);
  SessionInput other = Limited(600'000);
  // Only the basis changes, which changes the key. The period kept for the former key must not be
  // given out for this one.
  other.allowance_basis = "2026-03-02/member/weekly/3600000";
  EXPECT_NE(renderStatus(other, other.ledger({}, false), Verdict{}, Notice{}).status.warning_period,
            a.status.warning_period);
}

// Covers an offset turned into UTC (13:00+01:00 is 12:00Z), a trailing zero dropped (.120 becomes
// .12), a monotonic reading left out, and the ninth fraction digit kept.
TEST(Instants, WireTextBothWays) {
  struct Case {
    base::Time t;
    const char* text;
  } cases[] = {
      {T("2026-03-02T13:00:00+01:00"), "2026-03-02T12:00:00Z"},
      {T("2026-03-02T12:00:00.120+00:00").WithMonotonic(77), "2026-03-02T12:00:00.12Z"},
      {T("2026-03-02T12:00:00.000000001Z"), "2026-03-02T12:00:00.000000001Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instant(c.t), c.text);
    EXPECT_TRUE(parse(c.text).Equal(c.t)) << c.text;
  }
  // Empty text, a word, a date without a time and an hour out of range must all give the zero
  // instant.
  for (const char* bad : {"", "soon", "2026-03-02", "2026-03-02T25:00:00Z"}) {
    EXPECT_TRUE(parse(bad).IsZero()) << bad;
  }
}

// Every status rendered from a record, whatever the record holds, passes the session channel's
// contract, so the agent always has something to show.
TEST(RenderStatus, EveryRenderedStatusPassesTheContract) {
  // The seed is fixed, so a round number in a failure leads back to the same record. Adding or
  // removing a draw shifts every later one.
  std::mt19937_64 rng(16122026);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // Fills the last twelve hex digits with 48 random bits and keeps the rest constant, so the text
  // keeps the shape of a UUID.
  auto id = [&] {
    char text[64];
    std::snprintf(text, sizeof text, "01890a5d-ac96-7010-8000-%012llx",
                  static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
    return std::string(text);
  };
  // Includes offsets that are not whole hours and different daylight saving rules; several of the
  // instants below lie at or near a clock change in Berlin or New York.
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Asia/Kathmandu", "Australia/Lord_Howe", "UTC"};
  const char* nows[] = {"2026-03-29T01:30:00Z", "2026-10-25T00:30:00Z", "2026-03-02T21:59:30Z",
                        "2026-11-01T06:00:00Z", "2026-06-15T10:20:30.5Z"};
  int rendered = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string zone_name = zones[rng() % std::size(zones)];
    const calendar::Zone zone = calendar::Location(zone_name).value();
    // Moves the instant by -1,500 to +1,499 minutes, about 25 hours either way, so local dates on
    // both sides come up.
    const base::Time now = T(nows[rng() % std::size(nows)]).Add(minutes(static_cast<int64_t>(rng() % 3000)) - hours(25));
    const std::string today = calendar::LocalDate(zone, now).String();

    wire::DesiredState policy;
    policy.state_id = id();
    policy.revision = 3;
    policy.timezone = zone_name;
    policy.account.member_id = id();
    for (auto& budget : policy.daily_ms) {
      if (chance(60)) budget = static_cast<int64_t>(rng() % 241) * 60'000;
    }
    if (chance(30)) policy.weekly_ms = static_cast<int64_t>(rng() % 3000) * 60'000;
    for (auto& budget : policy.account_limits.daily_ms) {
      if (chance(30)) budget = static_cast<int64_t>(rng() % 241) * 60'000;
    }
    if (chance(10)) policy.account_limits.weekly_ms = (int64_t{1} << 53) - 1;
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
      // The last two values are drawn independently from 0 to 1,440, so the second may equal the
      // first or come before it.
      policy.downtime.push_back({static_cast<int64_t>(rng() % 7), static_cast<int64_t>(rng() % 1441),
                                 static_cast<int64_t>(rng() % 1441)});
    }
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
      wire::Block block{id(), instant(now.Add(minutes(static_cast<int64_t>(rng() % 600)) - hours(5))), std::nullopt};
      // Counted from the block's own start and at least one minute long, so an end never precedes
      // its start; the other blocks stay open.
      if (chance(60)) block.ends_at = instant(parse(block.starts_at).Add(minutes(1 + static_cast<int64_t>(rng() % 600))));
      policy.blocks.push_back(block);
    }
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
      // Expiry runs from 60 minutes ago to 179 minutes ahead, so some grants are already over.
      policy.extra.push_back({id(), today, chance(10) ? (int64_t{1} << 53) - 1 : 600'000,
                              instant(now.Add(minutes(static_cast<int64_t>(rng() % 240)) - hours(1)))});
    }
    if (chance(30)) policy.website_blocks = {"example.com", "*.example.org"};
    if (chance(20)) policy.website_categories = {"adult"};

    Capsule capsule;
    if (chance(90)) capsule.selected_login = "robin";
    if (chance(92)) capsule.desired_state = policy;
    // Leaves a daily list of five entries, to check that a policy with an odd shape still renders.
    if (chance(5) && capsule.desired_state) capsule.desired_state.edit().daily_ms.resize(5);
    if (chance(8) && capsule.desired_state) {
      capsule.desired_state.edit().protection_off_until = instant(now.Add(hours(1)));
      capsule.desired_state.edit().protection_resume_rules.emplace();
      // Read back from the policy's text, so the session and the policy hold the same instant.
      capsule.session.protection_active_until = parse(*capsule.desired_state->protection_off_until);
    }
    // The repeated empty entries are weights: three draws in five carry no recovery code.
    const char* recovery[] = {"", "", "", "enrollment_revoked", "agent_state_regression"};
    capsule.recovery_code = recovery[rng() % std::size(recovery)];
    const char* rejection[] = {"", "", "client_update_required", "rate_limited"};
    capsule.sync_rejection = rejection[rng() % std::size(rejection)];
    if (chance(70)) capsule.last_sync = now.Add(-seconds(static_cast<int64_t>(rng() % 400)));
    if (chance(70)) {
      capsule.accounting.days.emplace();
      DayTotal day;
      day.date = today;
      day.reported_ms = static_cast<int64_t>(rng() % 20'000'000);
      day.uncharged_ms = static_cast<int64_t>(rng() % 1'000);
      day.synced_reported_ms = day.reported_ms / 2;
      if (chance(80)) day.hours = Hours(now, zone);
      capsule.accounting.days.edit()[today] = day;
    }
    if (chance(50)) {
      capsule.usage_summary.local_date = today;
      capsule.usage_summary.member_reported_ms = static_cast<int64_t>(rng() % 10'000'000);
      // Drawn independently of the reported time, so either figure may be the larger.
      capsule.usage_summary.member_charged_ms = static_cast<int64_t>(rng() % 10'000'000);
      capsule.usage_summary.account_extra_remaining_ms = static_cast<int64_t>(rng() % 10'000'000);
      capsule.usage_summary.as_of = instant(now);
      if (chance(50)) capsule.usage_summary.budget_days = {{today, 1'000'000, 900'000}};
    }
    if (chance(50)) {
      capsule.lease_grants.emplace();
      for (int i = 1 + static_cast<int>(rng() % 2); i > 0; --i) {
        // Dividing and multiplying by 1,000 rounds down to whole seconds: 123,456 becomes 123,000,
        // and the largest grant is 900,000 ms.
        wire::Credit grant{id(), today, static_cast<int64_t>(rng() % 901'000) / 1000 * 1000,
                           instant(now.Add(minutes(static_cast<int64_t>(rng() % 120)) - minutes(30)))};
        capsule.lease_grants.edit().push_back(grant);
        // Created only once; a second emplace would drop the amount recorded for the first grant.
        if (!capsule.lease_spent) capsule.lease_spent.emplace();
        capsule.lease_spent.edit()[grant.id] = grant.granted_ms / 2;
      }
    }
    if (chance(10)) capsule.renewing = wire::Credit{id(), today, 300'000, instant(now.Add(minutes(10)))};
    if (chance(40)) {
      wire::TimeRequestResult result;
      result.request_id = id();
      const char* statuses[] = {"pending", "approved", "declined", "expired", "rejected"};
      result.status = statuses[rng() % std::size(statuses)];
      result.requested_ms = chance(30) ? 0 : 600'000;
      if (chance(50)) result.retry_after = instant(now.Add(minutes(5)));
      capsule.time_request_results = std::vector<wire::TimeRequestResult>{result};
      if (chance(50)) capsule.request_amounts = Table<wire::RequestedTime>{{result.request_id, 1'200'000}};
    }
    if (chance(15)) capsule.time_requests = std::vector<wire::TimeRequest>(1);
    if (chance(10)) {
      capsule.assignment_transition.emplace();
      capsule.assignment_transition->id = id();
      // Comes to 30 minutes before now, so the transition's time has passed while its status is
      // still "pending".
      capsule.assignment_transition->effective_at = instant(now.Add(minutes(30) - hours(1)));
      capsule.assignment_transition->status = "pending";
    }
    if (chance(20)) capsule.session.exhausted = today;
    // Up to 599 s, so that the 300 s grace is often already used up.
    capsule.session.no_credit = seconds(static_cast<int64_t>(rng() % 600));
    capsule.session.no_credit_date = today;

    SessionFacts facts;
    facts.now = now;
    // One record in ten has the zero instant as its local time.
    facts.local_now = chance(90) ? now : base::Time();
    facts.clock_trusted = chance(80);
    facts.connected = chance(70);
    facts.package_recovery = chance(5);
    if (chance(70)) facts.local_evidence = now.Add(-seconds(static_cast<int64_t>(rng() % 30)));
    facts.native_health = chance(80) ? "healthy" : "degraded";
    if (chance(60)) {
      facts.websites.health = chance(50) ? "healthy" : "degraded";
      facts.websites.enforcement = chance(50) ? "active" : "unavailable";
      if (chance(20)) facts.websites.code = "rules_out_of_date";
    }

    base::Result<SessionInput> input = sessionInput(capsule, facts);
    ASSERT_TRUE(input.ok()) << input.error().Message();
    const Ledger ledger = input->ledger(capsule.session, capsule.recovery_code == "agent_state_regression");
    const Verdict soon = Soon(ledger);
    // Up to 89 s under the matching key, so notices longer than the grace minute occur as well.
    const Notice notice{soon.key, seconds(static_cast<int64_t>(rng() % 90))};
    const RenderedStatus r = renderStatus(*input, ledger, soon, notice);
    wire::SessionStatusMessage message;
    message.payload = r.status;
    // 0 means no threshold and -1 marks the grace period; neither is a number of minutes to send.
    if (r.threshold > 0) message.warning_minutes = r.threshold;
    base::Result<std::string> encoded = wire::Encode("SessionStatusMessage", message);
    ASSERT_TRUE(encoded.ok()) << "round " << round << ": " << encoded.error().Message();
    if (r.ending) {
      base::Result<std::string> ending = wire::Encode("SessionEndingMessage", *r.ending);
      ASSERT_TRUE(ending.ok()) << "round " << round << ": " << ending.error().Message();
    }
    // Renders the same input with an empty clock, no notice and a false ledger flag, so the result
    // can differ from the one above and is checked separately.
    message.payload = StatusOf(*input);
    ASSERT_TRUE(wire::Encode("SessionStatusMessage", message).ok()) << "round " << round;
    ++rendered;
  }
  EXPECT_EQ(rendered, 400);
}

}  // namespace
}  // namespace tavmin::core
