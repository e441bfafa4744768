/*
 * Runs the policy functions against a simulated directory. A test that touches an account first
 * creates a FakeRoot, then has WritePolicies store alice's record with a chosen list of
 * authentication policies, calls the function under test, and reads the result back through
 * recordPolicies or as the raw record file. The raw file shows what recordPolicies leaves out,
 * such as foreign policies. Tests of writing functions also inspect the MutationLedger, which
 * tells an attempted change from a call that found nothing to do.
 */
#include "macos/helper/policies.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "macos/helper/directory.h"
#include "sim/dirsvc.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

using sim::Plist;

constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";
// Both ids are 32 lower-case hexadecimal digits, the form ParsePolicy accepts; a shorter or
// upper-case id after the owned prefix is a conflict.
const std::string kR1 = "0123456789abcdef0123456789abcdef";
const std::string kR2 = "fedcba9876543210fedcba9876543210";

// An empty error reads as "ok", so success and failure can be compared as plain text in one table
// column.
std::string Code(const base::Error& err) { return err ? CodeOf(err, "?") : "ok"; }

// One entry in the shape the directory stores. Neither text is checked, so foreign and malformed
// entries can be built as easily as owned ones.
Plist Policy(std::string_view identifier, std::string_view content) {
  return Plist::MakeDict({{Plist::String("identifier"), Plist::String(std::string(identifier))},
                          {Plist::String("content"), Plist::String(std::string(content))}});
}
std::string Access(const std::string& id) { return std::string(kAccessPolicyPrefix) + id; }
// Unlike PolicyContent this checks no range and returns plain text, so it can also build contents
// that are wrong for their identifier, such as a hold with time 100.
std::string At(int64_t t) { return std::string(kReleaseTimePrefix) + std::to_string(t); }

// alice with these authentication policies (nullopt: no policies at all).
void WritePolicies(std::optional<Plist::Array> policies) {
  auto r = testing::UserRecord("alice", "501", kAlice);
  // The list sits under the "authentication" key. With nullopt the key is not written at all,
  // which is a different record from one with an empty list.
  if (policies) r.policies = Plist::MakeDict({{Plist::String("authentication"), Plist::MakeArray(*policies)}});
  testing::WriteRecord(r);
}

// The stored bytes of alice's record. Comparing them before and after a call catches a write of
// any kind, including one to a foreign policy.
std::string RecordFile() {
  return testing::ReadFileOrDie(sim::Path(sim::dirsvc::kStoreDir) + "/Local/Default/users/alice.json");
}

// Tries both ends of the range from each side: 0 and 32503680000 lie one step outside, 1 and
// 32503679999 are the first and last accepted.
TEST(PolicyContent, Range) {
  EXPECT_EQ(Code(PolicyContent(0).error()), "invalid_invocation");
  EXPECT_EQ(PolicyContent(1).value_or(""), "policyAttributeCurrentTime >= 1");
  // The latest release time gives the same text as the hold's content, so only the identifier
  // tells such an access policy from the hold.
  EXPECT_EQ(PolicyContent(32503679999).value_or(""), kHoldContent);
  EXPECT_EQ(Code(PolicyContent(32503680000).error()), "invalid_invocation");
}

TEST(ParsePolicy, Table) {
  struct Case {
    const char* name;
    const char* identifier;  // JSON
    const char* content;     // JSON
    std::string want;        // "foreign", "conflict" or the release time
  };
  // The quotes belong to the text because the cases hold JSON. The string must outlive the table,
  // which keeps only its c_str() pointer.
  const std::string id = "\"com.quorvane.tavmin.access." + kR1 + "\"";
  // Once the identifier has the full owned prefix, every deviation is a conflict; without the
  // prefix, or when it is no text, the entry is foreign whatever its content. "0100" is refused
  // although it means 100, because PolicyContent(100) writes "100" and only that exact text counts
  // as owned.
  const Case cases[] = {
      {"owned", id.c_str(), "\"policyAttributeCurrentTime >= 100\"", "100"},
      {"leading zero", id.c_str(), "\"policyAttributeCurrentTime >= 0100\"", "conflict"},
      {"plus sign", id.c_str(), "\"policyAttributeCurrentTime >= +100\"", "conflict"},
      {"minus sign", id.c_str(), "\"policyAttributeCurrentTime >= -100\"", "conflict"},
      {"zero", id.c_str(), "\"policyAttributeCurrentTime >= 0\"", "conflict"},
      {"past the year 2999", id.c_str(), "\"policyAttributeCurrentTime >= 32503680000\"", "conflict"},
      {"past 64 bits", id.c_str(), "\"policyAttributeCurrentTime >= 99999999999999999999\"", "conflict"},
      {"latest time", id.c_str(), "\"policyAttributeCurrentTime >= 32503679999\"", "32503679999"},
      {"trailing space", id.c_str(), "\"policyAttributeCurrentTime >= 100 \"", "conflict"},
      {"another attribute", id.c_str(), "\"policyAttributeFailedAuthentications < 3\"", "conflict"},
      {"content that is no text", id.c_str(), "100", "conflict"},
      {"no content", id.c_str(), nullptr, "conflict"},
      {"upper-case resource id", "\"com.quorvane.tavmin.access.0123456789ABCDEF0123456789ABCDEF\"",
       "\"policyAttributeCurrentTime >= 100\"", "conflict"},
      {"short resource id", "\"com.quorvane.tavmin.access.0123\"", "\"policyAttributeCurrentTime >= 100\"",
       "conflict"},
      {"foreign prefix", "\"com.example.access.0123456789abcdef0123456789abcdef\"", "\"anything\"", "foreign"},
      {"prefix without its dot", "\"com.quorvane.tavmin.access\"", "\"x\"", "foreign"},
      {"identifier that is no text", "17", "\"policyAttributeCurrentTime >= 100\"", "foreign"},
      {"no identifier", nullptr, "\"policyAttributeCurrentTime >= 100\"", "foreign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<strictjson::Value> identifier, content;
    // A null case pointer stands for a missing member and reaches ParsePolicy as a null pointer,
    // which is not the same as a JSON null.
    if (c.identifier != nullptr) identifier = *strictjson::Decode(c.identifier);
    if (c.content != nullptr) content = *strictjson::Decode(c.content);
    auto got = ParsePolicy(identifier ? &*identifier : nullptr, content ? &*content : nullptr);
    std::string text;
    if (!got.ok()) {
      EXPECT_EQ(Code(got.error()), "native_ownership_conflict");
      text = "conflict";
    } else if (!got->has_value()) {
      text = "foreign";
    } else {
      // The id comes back without its prefix.
      EXPECT_EQ((*got)->ResourceID, kR1);
      text = std::to_string((*got)->ReleaseAt);
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(RecordPolicies, Table) {
  // Builds n owned policies with distinct ids: %032x pads to 32 lower-case digits, so 255 becomes
  // thirty zeros and "ff". The ids must differ, or the duplicate rule would refuse the list before
  // its length mattered. The buffer has 33 bytes for the digits and the terminating NUL.
  auto many = [](int n) {
    Plist::Array list;
    for (int i = 0; i < n; ++i) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", i);
      list.push_back(Policy(Access(id), At(1000 + i)));
    }
    return list;
  };
  struct Case {
    const char* name;
    std::optional<Plist::Array> policies;
    std::string code;
    size_t owned = 0;
    bool held = false;
  };
  // The hold is reported through held and not counted among the policies, so the "held" case has
  // one owned policy. 256 is kMaxOwnedPolicies, still accepted; one more makes the whole read
  // fail. An entry that is no dictionary counts as an unreadable directory and not as an ownership
  // conflict.
  const Case cases[] = {
      {"no policies", std::nullopt, "ok"},
      {"foreign policies only", Plist::Array{Policy("com.example.curfew", "policyAttributeCurrentTime >= 5")}, "ok"},
      {"owned and foreign", Plist::Array{Policy("com.example.curfew", "x"), Policy(Access(kR1), At(100))}, "ok", 1},
      {"held", Plist::Array{Policy(kHoldIdentifier, kHoldContent), Policy(Access(kR2), At(7))}, "ok", 1, true},
      {"duplicate resource id", Plist::Array{Policy(Access(kR1), At(100)), Policy(Access(kR1), At(200))},
       "native_ownership_conflict"},
      {"second hold", Plist::Array{Policy(kHoldIdentifier, kHoldContent), Policy(kHoldIdentifier, kHoldContent)},
       "native_ownership_conflict"},
      {"hold with another time", Plist::Array{Policy(kHoldIdentifier, At(100))}, "native_ownership_conflict"},
      {"256 owned", many(256), "ok", 256},
      {"257 owned", many(257), "native_ownership_conflict"},
      {"an entry that is no dictionary", Plist::Array{Plist::String("x")}, "native_access_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps one case's record from reaching the next.
    testing::FakeRoot root;
    WritePolicies(c.policies);
    auto got = recordPolicies("alice");
    ASSERT_EQ(got.ok() ? "ok" : Code(got.error()), c.code);
    if (!got.ok()) continue;
    EXPECT_EQ(got->policies.size(), c.owned);
    EXPECT_EQ(got->held, c.held);
  }
}

TEST(RecordPolicies, DirectoryFailures) {
  testing::FakeRoot root;
  // No record has been written yet, so this is the missing-account answer. The later calls have a
  // record and fail only through the injected faults.
  EXPECT_EQ(Code(recordPolicies("alice").error()), "account_unavailable");
  WritePolicies(std::nullopt);
  testing::SetDirectoryFaults(R"({"tavmin_od_account_policies":{"status":2}})");
  EXPECT_EQ(Code(recordPolicies("alice").error()), "native_access_unavailable");
  testing::SetDirectoryFaults(R"({"tavmin_od_account_policies":{"status":3}})");
  EXPECT_EQ(Code(recordPolicies("alice").error()), "native_access_unavailable");
}

TEST(ChangePolicy, AddsAndRemovesByIdentifierAndContent) {
  testing::FakeRoot root;
  WritePolicies(Plist::Array{Policy("com.example.curfew", "policyAttributeCurrentTime >= 5")});
  EXPECT_EQ(Code(changePolicy("alice", true, kR1, 100)), "ok");
  auto got = recordPolicies("alice");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->policies, (std::vector<OwnedPolicy>{{kR1, 100}}));
  // A removal must carry the stored release time.
  EXPECT_EQ(Code(changePolicy("alice", false, kR1, 101)), "native_access_unavailable");
  EXPECT_EQ(Code(changePolicy("alice", false, kR1, 100)), "ok");
  EXPECT_TRUE(recordPolicies("alice")->policies.empty());
  EXPECT_NE(RecordFile().find("com.example.curfew"), std::string::npos);  // foreign stays

  EXPECT_EQ(Code(changePolicy("alice", true, "0123", 100)), "invalid_invocation");
  EXPECT_EQ(Code(changePolicy("alice", true, kR1, 0)), "invalid_invocation");
  // changePolicy reports a missing account as native_access_unavailable, while recordPolicies
  // answers account_unavailable for the same situation.
  EXPECT_EQ(Code(changePolicy("bob", true, kR1, 100)), "native_access_unavailable");
}

TEST(SetHold, ChangesOnlyWhatDiffers) {
  testing::FakeRoot root;
  WritePolicies(Plist::Array{Policy("com.example.curfew", "x")});
  MutationLedger place;
  EXPECT_EQ(Code(setHold("alice", true, place)), "ok");
  EXPECT_TRUE(place.attempted);
  EXPECT_EQ(place.Outcome(), std::optional<std::string_view>("completed"));
  EXPECT_TRUE(recordPolicies("alice")->held);

  // Already held: nothing is written and the ledger is not touched.
  const std::string before = RecordFile();
  int hooks = 0;
  MutationLedger again;
  // The hook returns no error, so it would not stop a change by itself; the count alone shows
  // whether setHold got as far as calling it.
  again.BeforeFirst = [&] {
    ++hooks;
    return base::Error();
  };
  EXPECT_EQ(Code(setHold("alice", true, again)), "ok");
  EXPECT_FALSE(again.begun || again.attempted || again.indeterminate);
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(RecordFile(), before);

  MutationLedger lift;
  EXPECT_EQ(Code(setHold("alice", false, lift)), "ok");
  EXPECT_FALSE(recordPolicies("alice")->held);
  EXPECT_NE(RecordFile().find("com.example.curfew"), std::string::npos);
}

TEST(SetHold, AFailedChangeLeavesTheLedgerIndeterminate) {
  testing::FakeRoot root;
  WritePolicies(std::nullopt);
  // The fault names only the change call, so setHold can still read the record and fails when it
  // writes. The ledger then has no outcome, and a caller cannot take the hold for placed.
  testing::SetDirectoryFaults(R"({"tavmin_od_change_policy":{"status":1}})");
  MutationLedger ledger;
  EXPECT_EQ(Code(setHold("alice", true, ledger)), "native_access_unavailable");
  EXPECT_TRUE(ledger.indeterminate);
  EXPECT_FALSE(ledger.Outcome().has_value());
}

TEST(SetHold, AConflictIsNeverRepaired) {
  testing::FakeRoot root;
  WritePolicies(Plist::Array{Policy(kHoldIdentifier, At(100))});
  const std::string before = RecordFile();
  MutationLedger ledger;
  EXPECT_EQ(Code(setHold("alice", false, ledger)), "native_ownership_conflict");
  // The malformed entry is the hold, not a policy of kR1, yet withdraw is refused too: one
  // conflict blocks every change that first reads the record. Both calls share the ledger, so the
  // check below covers both.
  EXPECT_EQ(Code(withdraw("alice", kR1, ledger)), "native_ownership_conflict");
  EXPECT_FALSE(ledger.attempted);
  EXPECT_EQ(RecordFile(), before);
}

TEST(Withdraw, RemovesOnlyTheOwnedPolicyOfThatId) {
  testing::FakeRoot root;
  // The third entry has the same resource id under a foreign prefix and must survive the
  // withdrawal of kR1.
  WritePolicies(Plist::Array{Policy(Access(kR1), At(100)), Policy(Access(kR2), At(200)),
                             Policy("com.example.access." + kR1, At(100))});
  const std::string before = RecordFile();
  MutationLedger unknown;
  EXPECT_EQ(Code(withdraw("alice", "00000000000000000000000000000000", unknown)), "ok");
  // An empty id matches no policy and succeeds like any unknown id, whereas changePolicy refuses a
  // malformed id as invalid_invocation.
  EXPECT_EQ(Code(withdraw("alice", "", unknown)), "ok");
  EXPECT_FALSE(unknown.attempted);
  EXPECT_EQ(RecordFile(), before);

  MutationLedger ledger;
  EXPECT_EQ(Code(withdraw("alice", kR1, ledger)), "ok");
  EXPECT_TRUE(ledger.attempted);
  EXPECT_EQ(recordPolicies("alice")->policies, (std::vector<OwnedPolicy>{{kR2, 200}}));
  EXPECT_NE(RecordFile().find("com.example.access." + kR1), std::string::npos);
}

TEST(AuthenticationAllowed, FollowsThePoliciesTime) {
  testing::FakeRoot root;
  const int64_t now = ::time(nullptr);
  WritePolicies(std::nullopt);
  // The value_or fallback is the opposite of the expected answer here and below, so an error fails
  // the check and cannot pass for a result.
  EXPECT_EQ(authenticationAllowed("alice").value_or(false), true);
  ASSERT_EQ(Code(changePolicy("alice", true, kR1, now + 3600)), "ok");
  EXPECT_EQ(authenticationAllowed("alice").value_or(true), false);
  // The removal repeats the stored time. It also has to come before the next add, since two
  // policies with one resource id would turn reads into a conflict.
  ASSERT_EQ(Code(changePolicy("alice", false, kR1, now + 3600)), "ok");
  ASSERT_EQ(Code(changePolicy("alice", true, kR1, now - 1)), "ok");
  EXPECT_EQ(authenticationAllowed("alice").value_or(false), true);

  // The directory's own test flips exactly at the release time.
  auto record = sim::dirsvc::Find(sim::dirsvc::kLocalNode, "users", "alice");
  ASSERT_TRUE(record.ok() && record->has_value());
  // The stored release time is now - 1: one second earlier is denied, the second itself is
  // allowed, as ">=" demands.
  EXPECT_FALSE(sim::dirsvc::AuthenticationAllowed(**record, now - 2).allowed);
  EXPECT_TRUE(sim::dirsvc::AuthenticationAllowed(**record, now - 1).allowed);

  // This content does not compare the current time, and the answer is an error, neither allowed
  // nor denied.
  WritePolicies(Plist::Array{Policy("com.example.odd", "policyAttributePasswordAge < 3")});
  EXPECT_EQ(Code(authenticationAllowed("alice").error()), "native_access_unavailable");
  EXPECT_EQ(Code(authenticationAllowed("bob").error()), "account_unavailable");
}

}  // namespace
}  // namespace tavmin::macos::helper
