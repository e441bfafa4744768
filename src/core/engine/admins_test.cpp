/*
 * Checks the administrator rules through their public functions, mostly with tables of cases.
 * Allowing builds a policy from a list of ids, and Names flattens a report into one string, so
 * that a single comparison covers ids, names, order and count. The last baseline check feeds the
 * result of AdminBaseline into ExtraAdmins, as successive audits would.
 */
#include "core/engine/admins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavmin::core {
namespace {

std::optional<wire::DesiredState> Allowing(AdminIDs ids) {
  wire::DesiredState d;
  d.allowed_admins = std::move(ids);
  return d;
}

// Two accounts read as "root=root;eve=eve;", and an empty report is the empty string.
std::string Names(const std::vector<wire::AdminAccount>& accounts) {
  std::string out;
  for (const wire::AdminAccount& a : accounts) out += a.id + "=" + a.name + ";";
  return out;
}

TEST(ExtraAdmins, WhoIsReported) {
  struct Case {
    const char* name;
    std::optional<AdminIDs> baseline;
    AdminIDs current;
    std::optional<wire::DesiredState> policy;
    std::string want;
  };
  // The two lengths sit on either side of the identifier limit: 129 characters are refused and 128
  // accepted. The accepted id also shows that the name is cut to 64 while the id stays whole.
  const std::string long_id(129, 'x');
  const std::string max_id(128, 'y');
  const Case cases[] = {
      {"no baseline yet", std::nullopt, {"root", "eve"}, std::nullopt, ""},
      {"an empty baseline is a baseline", AdminIDs{}, {"root", "eve"}, std::nullopt, "root=root;eve=eve;"},
      {"in the baseline, even when the policy does not allow it", AdminIDs{"root"}, {"root", "eve"}, Allowing({"bob"}),
       "eve=eve;"},
      {"allowed by the policy", AdminIDs{"root"}, {"root", "eve", "bob"}, Allowing({"bob"}), "eve=eve;"},
      {"allowed needs a policy", AdminIDs{}, {"bob"}, std::nullopt, "bob=bob;"},
      {"identifiers outside the rule are never reported", AdminIDs{},
       {"ad min", long_id, "", "caf\xc3\xa9", "tab\tbed", max_id}, std::nullopt, max_id + "=" + max_id.substr(0, 64) + ";"},
      {"ten extra give the first eight", AdminIDs{}, {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"},
       std::nullopt, "a0=a0;a1=a1;a2=a2;a3=a3;a4=a4;a5=a5;a6=a6;a7=a7;"},
      {"skipped ids do not count towards eight", AdminIDs{"b0", "b1"},
       {"b0", "b1", "a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}, std::nullopt,
       "a0=a0;a1=a1;a2=a2;a3=a3;a4=a4;a5=a5;a6=a6;a7=a7;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing name is the id, cut like any name.
    EXPECT_EQ(Names(ExtraAdmins(c.baseline, c.current, {}, c.policy)), c.want);
  }
}

TEST(ExtraAdmins, DisplayNames) {
  struct Case {
    const char* name;
    std::string given;
    std::string want;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: without
  // the break, the e after \x7f would become part of the escape. In the control character row,
  // U+0085 is white space too, but U+009F after it stops the trimming, so both go as controls.
  const Case cases[] = {
      {"plain", "Eve Example", "Eve Example"},
      {"trimmed", " \t Eve \n", "Eve"},
      {"Unicode spaces trimmed", "\xe3\x80\x80" "Eve\xc2\xa0", "Eve"},
      {"control characters removed", "E\x01v\x7f" "e\xc2\x85\xc2\x9f", "Eve"},
      {"spaces and controls fall back to the id", "  \x01\x02\x1b  ", "eve"},
      {"empty falls back to the id", "", "eve"},
      {"cut to 64 code points", std::string(70, 'n'), std::string(64, 'n')},
      {"cut counts code points, not bytes", [] {
         std::string s;
         // Each é is two bytes, so the input has 140 bytes and the expected name 128. A cut at 64
         // bytes would leave only 32 characters.
         for (int i = 0; i < 70; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"controls removed before the cut", std::string(10, '\x01') + std::string(64, 'n') + "X", std::string(64, 'n')},
      {"invalid bytes shown as replacement characters", "Ev\xff" "e", "Ev\xef\xbf\xbd" "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty baseline and missing policy make eve extra in every row, so only the name varies.
    const auto accounts = ExtraAdmins(AdminIDs{}, {"eve"}, {{"eve", c.given}}, std::nullopt);
    // ASSERT ends the test here on a wrong count, before accounts[0] is read; later rows then
    // don't run.
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].id, "eve");
    EXPECT_EQ(accounts[0].name, c.want);
  }
}

TEST(ExtraAdmins, MissingNameIsTheId) {
  // The names map has an entry for bob only, so eve shows the fallback beside a found name.
  const auto accounts = ExtraAdmins(AdminIDs{}, {"eve", "bob"}, {{"bob", "Bob"}}, std::nullopt);
  EXPECT_EQ(Names(accounts), "eve=eve;bob=Bob;");
}

TEST(AdminBaseline, FirstAuditAndLaterAudits) {
  struct Case {
    const char* name;
    std::optional<AdminIDs> previous;
    AdminIDs current;
    AdminIDs want;
  };
  // In the third row x is dropped because the previous baseline lacks it, b because it is no
  // longer present, and c comes before a as in current.
  const Case cases[] = {
      {"first audit copies", std::nullopt, {"root", "eve"}, {"root", "eve"}},
      {"first audit of none is an empty baseline", std::nullopt, {}, {}},
      {"later audits keep those still present, in current order", AdminIDs{"a", "b", "c"}, {"c", "x", "a"},
       {"c", "a"}},
      {"never grows", AdminIDs{}, {"x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdminBaseline(c.previous, c.current), c.want);
  }
  // A removed administrator added again counts as extra.
  const AdminIDs after_removal = AdminBaseline(AdminIDs{"root", "eve"}, {"root"});
  // The audit that saw only root shrank the baseline to root, so eve is reported on her return
  // although the first baseline held her.
  EXPECT_EQ(Names(ExtraAdmins(after_removal, {"root", "eve"}, {}, std::nullopt)), "eve=eve;");
}

TEST(AdminAllowed, NeedsPolicyListingTheId) {
  EXPECT_FALSE(AdminAllowed(std::nullopt, "bob"));
  EXPECT_FALSE(AdminAllowed(Allowing({}), "bob"));
  // Ids are compared exactly, so a difference in case is a different administrator.
  EXPECT_FALSE(AdminAllowed(Allowing({"Bob"}), "bob"));
  EXPECT_TRUE(AdminAllowed(Allowing({"eve", "bob"}), "bob"));
}

}  // namespace
}  // namespace tavmin::core
