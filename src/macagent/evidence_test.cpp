/*
 * Pins down the audit record's exact JSON, its lenient reading, the local offset of its wall time,
 * the folding of accounts and the resulting codes. The last two are table tests that run
 * foldAccounts and auditCodes on small records built here. Because the record outlives the process
 * that wrote it, the key order, the null and empty forms and the fixed error code are compared
 * literally.
 */
#include "macagent/evidence.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tavmin::macagent {
namespace {

using IDs = std::vector<std::string>;

constexpr const char* kBob = "5A7B1C2D-3E4F-4A5B-8C9D-0E1F2A3B4C5D";
constexpr const char* kCarol = "6B8C2D3E-4F5A-4B6C-9D0E-1F2A3B4C5D6E";
constexpr const char* kDave = "7C9D3E4F-5A6B-4C7D-8E1F-2A3B4C5D6E7F";

// The accounts share uid 501 on purpose of simplicity only: foldAccounts tells them apart by
// generated UID and never looks at the uid.
macos::Inspection Account(const char* id, const char* name, bool admin) {
  macos::Inspection i;
  i.native_version = "1";
  i.status = "ok";
  i.account = macos::Identity{id, 501, name, admin, false};
  return i;
}

// What makes the audit incomplete is the unset account; foldAccounts does not read the status
// text.
macos::Inspection Unreadable() {
  macos::Inspection i;
  i.native_version = "1";
  i.status = "unavailable";
  return i;
}

// The evidence an audit starts from: the previous one with what the accounts decide cleared.
evidence Start(const evidence& previous) {
  // The baseline survives in the copy, but foldAccounts overwrites it from previous in both of its
  // branches, so its value here does not affect the result.
  evidence current = previous;
  current.administrators.reset();
  current.admin_names.clear();
  current.admin_audit_incomplete = false;
  return current;
}

TEST(Evidence, WritesItsKeysInOrderAndLeavesFalseAndEmptyOut) {
  evidence fresh;
  fresh.boot = "b-1";
  // The instant is 08:00 UTC, and an offset of 3600 seconds makes it 09:00+01:00 in the text
  // below.
  fresh.wall = base::Time::Unix(1'767'600'000).In(3600);
  fresh.zone = "/var/db/timezone/zoneinfo/Europe/Berlin";
  EXPECT_EQ(encodeEvidence(fresh),
            R"({"administrators":null,"admin_baseline":null,"admin_names":{},"boot":"b-1",)"
            R"("wall":"2026-01-05T09:00:00+01:00","zone":"/var/db/timezone/zoneinfo/Europe/Berlin"})");

  evidence full = fresh;
  full.administrators = IDs{kBob};
  // Empty is not unset: an empty baseline says that a complete audit found no administrators, and
  // it has to be written as [] where the unset one above is null.
  full.admin_baseline = IDs{};
  full.admin_names = {{kBob, "bob"}};
  full.website_filter_seen = full.website_filter_missing = full.application_missing = true;
  full.website_filter_status = "inactive";
  full.admin_audit_incomplete = true;
  const std::string text = encodeEvidence(full);
  EXPECT_EQ(text, std::string(R"({"administrators":[")") + kBob + R"("],"admin_baseline":[],"admin_names":{")" + kBob +
                      R"(":"bob"},"boot":"b-1","wall":"2026-01-05T09:00:00+01:00",)"
                      R"("zone":"/var/db/timezone/zoneinfo/Europe/Berlin","website_filter_seen":true,)"
                      R"("website_filter_missing":true,"application_missing":true,)"
                      R"("website_filter_status":"inactive","admin_audit_incomplete":true})");

  // What is written reads back the same, the wall's offset included; an empty baseline stays a
  // baseline.
  base::Result<evidence> back = decodeEvidence(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, full);
  // Checked apart from the record's equality, so that a reader which kept the instant but lost the
  // offset would still be noticed.
  EXPECT_EQ(back->wall.Offset(), 3600);
}

TEST(Evidence, ReadsLenientlyAndRefusesWhatIsNotARecord) {
  base::Result<evidence> empty = decodeEvidence("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, evidence{});
  EXPECT_TRUE(empty->wall.IsZero());

  // An unknown key is skipped even when its value is nested, and the known keys on both sides of
  // it are still read.
  base::Result<evidence> newer = decodeEvidence(R"({"zone":"z","future_key":{"a":[1]},"boot":"b"})");
  ASSERT_TRUE(newer.ok()) << newer.error().Message();
  EXPECT_EQ(newer->zone, "z");
  EXPECT_EQ(newer->boot, "b");

  // Leniency covers unknown keys, not wrong shapes: a root that is no object, a cut-off text, an
  // unreadable time and values of the wrong type are each refused with the same code.
  for (const char* bad : {"[]", R"("text")", "{", R"({"wall":"yesterday"})", R"({"administrators":"bob"})",
                          R"({"admin_names":{"x":1}})", R"({"application_missing":"yes"})"}) {
    base::Result<evidence> e = decodeEvidence(bad);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().Message(), "macos_native_unavailable") << bad;
  }
}

TEST(Evidence, TheWallCarriesTheComputersOwnOffset) {
  const char* saved = ::getenv("TZ");
  // The value is copied before setenv runs, since setenv may invalidate the pointer that getenv
  // returned. Unset is kept apart from empty so that the environment is put back exactly as it was
  // for later tests.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TZ", "XST-3", 1);
  ::tzset();
  const base::Time at = base::Time::Unix(1'767'600'000, 250'000'000);
  const base::Time local = inLocalZone(at);
  if (before) {
    ::setenv("TZ", before->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // POSIX zone strings count west of UTC as positive, so XST-3 lies three hours east: 08:00 UTC
  // becomes 11:00+03:00, and the 250 ms stay as .25.
  EXPECT_EQ(local.Format(), "2026-01-05T11:00:00.25+03:00");
  // Only the way the time is written changes; the instant is the same.
  EXPECT_TRUE(local.Equal(at));
}

TEST(Evidence, FoldingTheAccountsOfAnAudit) {
  // Two known administrators who are both in the baseline, so that a case can show one being lost,
  // joined by a third or carried over.
  evidence known;
  known.administrators = IDs{kBob, kCarol};
  known.admin_baseline = IDs{kBob, kCarol};
  known.admin_names = {{kBob, "bob"}, {kCarol, "carol"}};

  // The last case traced: the unreadable account marks the audit incomplete, dave is listed, and
  // carol is read without the role. Because the audit is incomplete, bob and carol are then
  // appended from the previous list in its order, giving dave, bob, carol, while the baseline is
  // copied unchanged.
  struct Case {
    const char* name;
    evidence previous;
    std::vector<macos::Inspection> accounts;
    std::optional<IDs> administrators, baseline;
    std::map<std::string, std::string> names;
    bool incomplete;
  } cases[] = {
      {"the first complete audit fixes the baseline",
       evidence{},
       {Account(kBob, "bob", true), Account("8D0E4F5A-6B7C-4D8E-9F2A-3B4C5D6E7F80", "alice", false)},
       IDs{kBob},
       IDs{kBob},
       {{kBob, "bob"}},
       false},
      {"no administrator at all: none, with an empty baseline", evidence{}, {Account(kDave, "dave", false)},
       std::nullopt, IDs{}, {}, false},
      {"a first incomplete audit leaves the baseline unset", evidence{}, {Account(kBob, "bob", true), Unreadable()},
       IDs{kBob}, std::nullopt, {{kBob, "bob"}}, true},
      {"an administrator who lost the role leaves the baseline", known, {Account(kBob, "bob", true),
       Account(kCarol, "carol", false)}, IDs{kBob}, IDs{kBob}, {{kBob, "bob"}}, false},
      {"a new administrator never joins the baseline", known,
       {Account(kDave, "dave", true), Account(kBob, "bob", true), Account(kCarol, "carol", true)},
       IDs{kDave, kBob, kCarol}, IDs{kBob, kCarol}, {{kBob, "bob"}, {kCarol, "carol"}, {kDave, "dave"}}, false},
      {"an unreadable account keeps the administrators not seen, with their names", known,
       {Unreadable(), Account(kDave, "dave", true), Account(kCarol, "carol", false)}, IDs{kDave, kBob, kCarol},
       IDs{kBob, kCarol}, {{kBob, "bob"}, {kCarol, "carol"}, {kDave, "dave"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    evidence current = Start(c.previous);
    foldAccounts(current, c.previous, c.accounts);
    EXPECT_EQ(current.administrators, c.administrators);
    EXPECT_EQ(current.admin_baseline, c.baseline);
    EXPECT_EQ(current.admin_names, c.names);
    EXPECT_EQ(current.admin_audit_incomplete, c.incomplete);
  }

  // Removed and added again: back among the administrators, never in the baseline.
  evidence removed = Start(known);
  // Carol is not among the accounts and nothing was unreadable, so this complete audit narrows the
  // baseline from bob and carol to bob.
  foldAccounts(removed, known, {Account(kBob, "bob", true)});
  evidence again = Start(removed);
  // The narrowed record is now the previous one; Carol's return changes the administrators but
  // cannot widen the baseline again.
  foldAccounts(again, removed, {Account(kBob, "bob", true), Account(kCarol, "carol", true)});
  EXPECT_EQ(again.administrators, (IDs{kBob, kCarol}));
  EXPECT_EQ(again.admin_baseline, IDs{kBob});
}

TEST(Evidence, TheCodesOfAnAudit) {
  evidence before;
  before.wall = base::Time::Unix(1'767'600'000);
  before.zone = "Europe/Berlin";
  before.administrators = IDs{kBob};
  wire::DesiredState allowing;
  allowing.allowed_admins = {kCarol, kDave};
  wire::DesiredState other;
  other.allowed_admins = {kDave};

  // Copies before, wall included, so a case differs from it only in the zone and the
  // administrators given.
  auto with = [&](std::string zone, std::optional<IDs> admins) {
    evidence e = before;
    e.zone = std::move(zone);
    e.administrators = std::move(admins);
    return e;
  };
  // Its zone differs from the one it is compared with, so only the zero wall keeps the first case
  // free of codes.
  evidence first = with("Europe/Paris", IDs{kBob, kCarol});
  first.wall = base::Time();

  // In the case with two new administrators, carol is not on the list of other, so she yields the
  // code and the loop stops before it reaches dave.
  struct Case {
    const char* name;
    evidence previous, current;
    std::optional<wire::DesiredState> policy;
    std::vector<std::string> want;
  } cases[] = {
      {"the first audit only records", first, with("Europe/Berlin", IDs{kCarol}), std::nullopt, {}},
      {"nothing changed", before, with("Europe/Berlin", IDs{kBob}), std::nullopt, {}},
      {"the zone changed", before, with("America/New_York", IDs{kBob}), std::nullopt, {"timezone_changed"}},
      {"a zone that cannot be read is no change", before, with("", IDs{kBob}), std::nullopt, {}},
      {"a new administrator the policy allows", before, with("Europe/Berlin", IDs{kBob, kCarol}), allowing, {}},
      {"a new administrator without a policy", before, with("Europe/Berlin", IDs{kBob, kCarol}), std::nullopt,
       {"extra_admin"}},
      {"two new administrators, one not allowed: one detection", before, with("Europe/Berlin", IDs{kCarol, kDave}),
       other, {"extra_admin"}},
      {"both at once, in order", before, with("UTC", IDs{kDave, kCarol}), std::nullopt,
       {"timezone_changed", "extra_admin"}},
      {"an administrator who went away", before, with("Europe/Berlin", std::nullopt), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors also checks the order and that no code appears twice.
    EXPECT_EQ(auditCodes(c.previous, c.current, c.policy), c.want);
  }
}

}  // namespace
}  // namespace tavmin::macagent
