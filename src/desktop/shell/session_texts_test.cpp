/*
 * Checks the texts of the session menu against tables of statuses and flags, down to the order of
 * the rows. One large table runs each status through the title, the summary and the whole menu
 * together, so a rule changed in one of them but not in the others fails here. Smaller tests cover
 * rounding of durations, the choice of time zone and the JSON form of a row. Tests that format
 * clock times pin the computer's own zone to Tokyo, to tell it apart from the zone a status names.
 */
#include "desktop/shell/session_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/shell/session_status.h"
#include "strictjson/record.h"

namespace tavmin::desktop::shell {
namespace {

}  // namespace

// Declared in the namespace of sessionMenuItem, outside the unnamed one, so that GoogleTest finds
// it by argument-dependent lookup and prints rows readably when a comparison fails.
void PrintTo(const sessionMenuItem& item, std::ostream* os);
void PrintTo(const sessionMenuItem& item, std::ostream* os) {
  *os << "{" << item.label << "|" << item.action << (item.disabled ? "|disabled" : "") << "}";
}

namespace {

// Sets the computer's own zone for one test.
class localZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // environment belongs to the whole process, so no other thread may read the zone while this
  // object is being set up or destroyed.
  explicit localZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set is removed again, since an empty TZ does not mean the same as an
  // absent one.
  ~localZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The cases sit on the edges of the rounding: 60000 is one minute, 60001 already two.
// 9007199254740991 is 2^53 - 1 and gives 150119987580 minutes, exactly 2501999793 hours. INT64_MAX
// takes the capped branch: 153722867280912 minutes, which leaves 12 over the full hours.
TEST(SessionTextsTest, DurationRoundsStartedMinutesUp) {
  struct Case {
    int64_t ms;
    std::string want;
  } cases[] = {
      {1, "1 min"},          {60000, "1 min"},    {60001, "2 min"},           {3600000, "1 hr"},
      {3660000, "1 hr 1 min"}, {0, "0 min"},      {-5, "0 min"},              {-60000, "0 min"},
      {1500000, "25 min"},   {7200000, "2 hr"},   {3599999, "1 hr"},          {3900000, "1 hr 5 min"},
      {9007199254740991, "2501999793 hr"}, {INT64_MAX, "2562047788015 hr 12 min"},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionDuration(c.ms), c.want) << c.ms;
}

sessionMenuItem sep() { return {}; }
sessionMenuItem off(std::string label) { return {std::move(label), "", true}; }
sessionMenuItem on(std::string label, std::string action) { return {std::move(label), std::move(action), false}; }
// A refused ask row keeps its action although it is disabled, unlike the rows made by off, which
// carry none.
sessionMenuItem askOff(std::string label) { return {std::move(label), "ask", true}; }

// The base that the cases below vary: asking is allowed and the zone is New York, five hours
// behind UTC on the December dates used here.
wire::SessionStatus limited(std::optional<int64_t> remaining) {
  wire::SessionStatus s;
  s.state = "limited";
  s.phase = "normal";
  s.connected = true;
  s.remaining_ms = remaining;
  s.ask.allowed = true;
  s.timezone = "America/New_York";
  return s;
}

TEST(SessionTextsTest, StatusAndFlagsChooseTitleSummaryAndRows) {
  // With the computer in Tokyo and the statuses in New York, a time written in the wrong zone
  // shows up: 20:04 UTC would read 5:04 AM instead of 3:04 PM.
  localZone tz("Asia/Tokyo");
  const sessionMenuItem open = on("Open Tavmin\u2026", "details");
  const sessionMenuItem ask = on("Ask for +15 min", "ask");

  struct Case {
    std::string name;
    wire::SessionStatus status;
    menuFlags flags;
    std::string title;
    std::string summary;
    std::vector<sessionMenuItem> rows;
  };
  std::vector<Case> cases;

  // The expected ask text comes from the refusal code "unknown", so this case also pins the code
  // that unknownStatus gives.
  cases.push_back({"unknown status", unknownStatus(), {}, "\u2014", "Unknown",
                   {off("Unknown"), askOff("Ask for +15 min \u00b7 Time is not known yet"), sep(), open}});

  {
    wire::SessionStatus s = limited(1500000);
    s.deadline = wire::StatusDeadline{"sign_out", "2026-12-17T20:04:00Z"};
    cases.push_back({"limited with a sign-out deadline", s, {}, "25 min", "25 min left \u00b7 until 3:04 PM",
                     {off("25 min left \u00b7 until 3:04 PM"), ask, sep(), open}});
  }
  {
    wire::SessionStatus s = limited(1500000);
    // Same instant as above, but not a sign-out, so no clock time may appear.
    s.deadline = wire::StatusDeadline{"resets", "2026-12-17T20:04:00Z"};
    cases.push_back({"limited with another deadline", s, {}, "25 min", "25 min left",
                     {off("25 min left"), ask, sep(), open}});
  }
  {
    wire::SessionStatus s = limited(std::nullopt);
    cases.push_back({"limited without remaining time", s, {}, "\u2014", "Unknown", {off("Unknown"), ask, sep(), open}});
  }
  {
    wire::SessionStatus s = limited(1500000);
    // The half second checks that a fraction parses. The remaining 25 minutes must not show while
    // protection is off.
    s.protection_off_until = "2026-12-17T20:04:00.5Z";
    s.ask = {false, "no_limit"};
    cases.push_back({"protection off", s, {}, "Protection off", "Protection off until 3:04 PM",
                     {off("Protection off until 3:04 PM"), sep(), open}});
  }
  {
    wire::SessionStatus s = limited(1500000);
    // Asking is allowed here, so the missing ask row is due to protection being off and not to a
    // refusal code. The unreadable instant costs only the "until" part.
    s.protection_off_until = "soon";
    cases.push_back({"protection off until an unreadable instant", s, {}, "Protection off", "Protection off",
                     {off("Protection off"), sep(), open}});
  }
  {
    wire::SessionStatus s = limited(60001);
    s.ask = {false, "pending"};
    cases.push_back({"asking pending", s, {}, "2 min", "2 min left",
                     {off("2 min left"), askOff("Ask for +15 min \u00b7 Waiting for approval in the Tavmin app"), sep(), open}});
  }
  {
    wire::SessionStatus s = limited(60001);
    s.ask = {false, "out_of_grants"};
    cases.push_back({"asking refused for an unlisted code", s, {}, "2 min", "2 min left",
                     {off("2 min left"), askOff("Ask for +15 min"), sep(), open}});
  }
  {
    wire::SessionStatus s = limited(60001);
    s.ask = {false, std::nullopt};
    cases.push_back({"asking refused without a code", s, {}, "2 min", "2 min left",
                     {off("2 min left"), askOff("Ask for +15 min"), sep(), open}});
  }
  {
    wire::SessionStatus s = limited(60001);
    s.ask = {false, "throttled"};
    // All three flags at once: starting over wins over setup, and setup suppresses the sign-out
    // rows. The separator above the ask row comes from the setup flag.
    cases.push_back({"start over and setup", s, {.setup = true, .startOver = true, .signOut = true}, "Set up",
                     "Needs to be set up again",
                     {off("Tavmin needs to be set up again"), on("Start over\u2026", "setup"), sep(),
                      askOff("Ask for +15 min \u00b7 You can ask again later"), sep(), open}});
  }
  {
    wire::SessionStatus s = limited(60001);
    s.ask = {false, "offline"};
    // Setup alone changes the rows but neither title nor summary, which still tell the time left.
    cases.push_back({"setup only", s, {.setup = true}, "2 min", "2 min left",
                     {on("Set up Tavmin\u2026", "setup"), sep(), askOff("Ask for +15 min \u00b7 Asking needs a connection"),
                      sep(), open}});
  }
  {
    wire::SessionStatus s = limited(60001);
    cases.push_back({"sign out to finish", s, {.signOut = true}, "2 min", "2 min left",
                     {off("Sign out and back in to finish setting up Tavmin"), on("Sign out\u2026", "signout"), sep(),
                      off("2 min left"), ask, sep(), open}});
  }
  {
    wire::SessionStatus s = limited(60001);
    // The update text replaces title and summary, yet the time left stays among the rows.
    s.update_required = true;
    cases.push_back({"update required", s, {}, "Update Tavmin to continue", "Update Tavmin to continue",
                     {off("Update Tavmin to continue"), on("Download Tavmin\u2026", "download"), sep(), off("2 min left"),
                      ask, sep(), open}});
  }
  {
    wire::SessionStatus s = limited(std::nullopt);
    s.state = "no_limit";
    s.ask = {false, "no_limit"};
    cases.push_back({"no limit", s, {}, "No limit", "No limit", {off("No limit"), sep(), open}});
  }
  {
    wire::SessionStatus s = limited(300000);
    s.state = "offline";
    cases.push_back({"offline with time", s, {}, "5 min", "Offline \u00b7 5 min left",
                     {off("Offline \u00b7 5 min left"), ask, sep(), open}});
    // The case above holds its own copy of s, so s can be altered for the next one.
    s.remaining_ms.reset();
    cases.push_back({"offline without time", s, {}, "\u2014", "Offline", {off("Offline"), ask, sep(), open}});
  }
  {
    wire::SessionStatus s = limited(std::nullopt);
    s.state = "downtime";
    // 12:00 UTC less five hours is 7:00 AM. No remaining time is set, so the title is a dash while
    // the summary names the state.
    s.state_ends_at = "2026-12-18T12:00:00Z";
    cases.push_back({"downtime until", s, {}, "\u2014", "Downtime until 7:00 AM",
                     {off("Downtime until 7:00 AM"), ask, sep(), open}});
    s.state = "blocked";
    s.state_ends_at = "2026-12-18T05:00:00Z";  // midnight in New York
    cases.push_back({"blocked until midnight", s, {}, "\u2014", "Blocked until 12:00 AM",
                     {off("Blocked until 12:00 AM"), ask, sep(), open}});
    s.state_ends_at.reset();
    cases.push_back({"blocked", s, {}, "\u2014", "Blocked", {off("Blocked"), ask, sep(), open}});
  }
  {
    wire::SessionStatus s = limited(60000);
    // Title and summary part ways here: the title needs only the remaining time, the summary needs
    // a state it knows.
    s.state = "policy_unavailable";
    cases.push_back({"an unlisted state", s, {}, "1 min", "Unknown", {off("Unknown"), ask, sep(), open}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(panelTitle(c.status, c.flags), c.title);
    EXPECT_EQ(summary(c.status, c.flags), c.summary);
    const sessionMenuDisplay d = menuDisplay(c.status, c.flags);
    EXPECT_EQ(d.panelTitle, c.title);
    EXPECT_EQ(d.items, c.rows);
  }
}

TEST(SessionTextsTest, ClockTimesUseTheStatusZoneOrTheLocalOne) {
  localZone tz("Asia/Tokyo");
  wire::SessionStatus s;
  s.timezone = "America/Los_Angeles";
  const clockZone named = statusZone(s);
  EXPECT_FALSE(named.local());
  // One nanosecond short of 3:05 PM still reads 3:04 PM, because seconds are cut off.
  EXPECT_EQ(clockTime("2026-12-17T23:04:59.999999999Z", named), "3:04 PM");
  // In July the offset is -7 hours and not -8, so 19:04 becomes 12:04. The case also covers the
  // noon hour, which stays 12 and reads PM.
  EXPECT_EQ(clockTime("2026-07-17T19:04:00+00:00", named), "12:04 PM");  // daylight saving time
  EXPECT_EQ(clockTime("2026-12-17T15:04:00", named), std::nullopt);       // no offset
  EXPECT_EQ(clockTime("", named), std::nullopt);

  // A name of no zone, a name shaped like a path, an empty name and an absent one must all end at
  // the computer's zone, where 06:04 UTC is 15:04.
  for (std::optional<std::string> name : {std::optional<std::string>("Europe/Nowhere"),
                                          std::optional<std::string>("../etc/passwd"),
                                          std::optional<std::string>(""), std::optional<std::string>()}) {
    s.timezone = name;
    const clockZone fallback = statusZone(s);
    EXPECT_TRUE(fallback.local()) << name.value_or("(absent)");
    EXPECT_EQ(clockTime("2026-12-17T06:04:00Z", fallback), "3:04 PM");  // Tokyo
  }
}

// The label is written even when empty, because an empty label is what marks a separator; action
// and disabled are dropped at their default values.
TEST(SessionTextsTest, MenuItemsLeaveOutEmptyMembers) {
  EXPECT_EQ(*strictjson::MarshalChecked(sessionMenuItem{}), R"({"label":""})");
  EXPECT_EQ(*strictjson::MarshalChecked(sessionMenuItem{"Ask for +15 min", "ask", true}),
            R"({"label":"Ask for +15 min","action":"ask","disabled":true})");
}

}  // namespace
}  // namespace tavmin::desktop::shell
