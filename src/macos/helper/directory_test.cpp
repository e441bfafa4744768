/*
 * Runs the directory lookups against a simulated record store. Apart from the JSON test, a test
 * first creates a FakeRoot, then writes user and group records into it, and only then calls the
 * function under test. A failing directory or membership service is imitated by a fault keyed by
 * the name of the native call, laid over records that would otherwise resolve. Results are
 * compared as plain values or as failure codes, so the expectations also record which code belongs
 * to which kind of doubt.
 */
#include "macos/helper/directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

namespace dirsvc = sim::dirsvc;
using testing::AddUser;
using testing::UserRecord;
using testing::WriteRecord;

// Both are canonical upper-case UUIDs, the form in which a resolved identity reports its UUID even
// when the record holds lower case.
constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";
constexpr const char* kOther = "7D2E1B3C-4A5F-4C6D-9E8F-112233445566";

// Folds success and failure into one string so that a table row needs a single comparison. An
// error that is no NativeError becomes "?", which equals no expected code.
std::string CodeOfResult(const base::Result<Identity>& r) { return r.ok() ? "ok" : CodeOf(r.error(), "?"); }

TEST(ResolveLocalAccount, Table) {
  struct Case {
    // The label of the row in failure traces; the name that is looked up is account.
    const char* name;
    std::function<void()> setup;
    const char* account;
    std::string code;                 // "ok" or the failure code
    // The two flags are told apart by the rows below: the first is true for the administrator, the
    // second for a name beginning with "_" or a uid below 500, as with 600 for "_svc" and 499 for
    // "daemonish".
    Identity want{};                  // when ok
  };
  // Returns the setup instead of running it, because the row's root does not exist yet when the
  // table is built. The closure copies only the pointers, so the arguments must outlive the table,
  // as string literals do.
  auto alice = [](const char* uid, const char* guid) {
    return [=] {
      AddUser("alice", uid, guid);
      // The administrators' group has to exist even without members: the row that writes a user
      // record and no group ends in account_unavailable.
      testing::WriteAdminGroup({});
    };
  };
  // A uid is accepted only in its plain decimal form: "0501" and "+501" are refused, not read as
  // 501. 4294967296 is 2^32, one more than a 32-bit uid can hold, so a truncating parser would
  // turn it into 0, which is root.
  const Case cases[] = {
      {"plain uid", alice("501", kAlice), "alice", "ok", {kAlice, false, false, "alice", 501}},
      {"uid with a leading zero", alice("0501", kAlice), "alice", "identity_uncertain"},
      {"uid with a plus sign", alice("+501", kAlice), "alice", "identity_uncertain"},
      {"uid that is no number", alice("abc", kAlice), "alice", "identity_uncertain"},
      {"uid past 32 bits", alice("4294967296", kAlice), "alice", "identity_uncertain"},
      {"nil UUID", alice("501", "00000000-0000-0000-0000-000000000000"), "alice", "identity_uncertain"},
      {"UUID that is no UUID", alice("501", "2F1C7E4A93D04B6E8A510C3D9E7F1A22"), "alice", "identity_uncertain"},
      {"lower-case UUID is reported in upper case", alice("501", "2f1c7e4a-93d0-4b6e-8a51-0c3d9e7f1a22"), "alice",
       "ok", {kAlice, false, false, "alice", 501}},
      {"two UUIDs",
       [] {
         auto r = UserRecord("alice", "501", kAlice);
         // Both values are well formed, so the refusal comes from their number alone.
         r.attrs["guid"].push_back(kOther);
         WriteRecord(r);
         testing::WriteAdminGroup({});
       },
       "alice", "identity_uncertain"},
      {"two uids",
       [] {
         auto r = UserRecord("alice", "501", kAlice);
         r.attrs["uid"].push_back("502");
         WriteRecord(r);
         testing::WriteAdminGroup({});
       },
       "alice", "identity_uncertain"},
      {"the same uid in another directory",
       [] {
         AddUser("alice", "501", kAlice);
         auto r = UserRecord("bob", "501", kOther);
         // Bob lives outside the local node, so a search of "/Local/Default" alone would still
         // find one holder of 501. The row passes only if the other configured directories are
         // asked too.
         r.node = "/LDAPv3/ldap.example.test";
         WriteRecord(r);
       },
       "alice", "identity_uncertain"},
      {"a record name that is not an account name",
       [] {
         // Found under the requested name, reported under another.
         auto r = UserRecord("alice", "501", kAlice);
         // The file is then replaced by path, not through WriteRecord, so that the name it is
         // stored under and the name in its content can differ.
         AddUser("alice", "501", kAlice);
         r.name = "al ice";
         testing::WriteFileOrDie(sim::Path(dirsvc::kStoreDir) + "/Local/Default/users/alice.json",
                                 dirsvc::EncodeRecord(r));
       },
       "alice", "identity_uncertain"},
      {"administrator", [] { AddUser("alice", "501", kAlice, true); }, "alice", "ok",
       {kAlice, true, false, "alice", 501}},
      {"administrators' group with two UUIDs",
       [] {
         AddUser("alice", "501", kAlice);
         testing::WriteAdminGroup({}, {std::string(testing::kAdminGroupGUID), kOther});
       },
       "alice", "identity_uncertain"},
      {"no administrators' group", [] { WriteRecord(UserRecord("alice", "501", kAlice)); }, "alice",
       "account_unavailable"},
      {"underscore name with uid 600", [] { AddUser("_svc", "600", kAlice); }, "_svc", "ok",
       {kAlice, false, true, "_svc", 600}},
      {"uid below 500", [] { AddUser("daemonish", "499", kAlice); }, "daemonish", "ok",
       {kAlice, false, true, "daemonish", 499}},
      {"invalid name", [] {}, "1alice", "invalid_account_name"},
      {"name with a slash", [] {}, "../alice", "invalid_account_name"},
      {"no such record", [] { testing::WriteAdminGroup({}); }, "alice", "account_unavailable"},
      {"a record that does not parse",
       [] {
         AddUser("alice", "501", kAlice);
         testing::WriteFileOrDie(sim::Path(dirsvc::kStoreDir) + "/Local/Default/users/alice.json", "{\"name\":");
       },
       "alice", "account_unavailable"},
      {"the membership service maps the uid elsewhere",
       [] {
         AddUser("alice", "501", kAlice);
         // The record itself is consistent here; the fault alters only the cross-check between uid
         // and UUID, and that disagreement is enough to refuse the account.
         testing::SetDirectoryFaults(R"({"tavmin_uid_matches_uuid":{"status":70}})");
       },
       "alice", "identity_uncertain"},
      {"the membership service cannot decide",
       [] {
         AddUser("alice", "501", kAlice);
         // Compare the row above: a membership call that cannot answer has its own code, and is
         // not taken to mean that the user is no administrator.
         testing::SetDirectoryFaults(R"({"tavmin_group_membership":{"status":5}})");
       },
       "alice", "membership_uncertain"},
      {"the search query fails",
       [] {
         AddUser("alice", "501", kAlice);
         testing::SetDirectoryFaults(R"({"tavmin_od_query":{"status":2}})");
       },
       "alice", "account_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row and before its setup, so the records of one row are not found by
    // the next.
    testing::FakeRoot root;
    c.setup();
    base::Result<Identity> got = ResolveLocalAccount(c.account);
    EXPECT_EQ(CodeOfResult(got), c.code);
    // EXPECT_EQ does not stop the test on a mismatch, so the result is dereferenced only when it
    // holds an identity and the row describes one.
    if (got.ok() && c.code == "ok") {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The bridge has no deadline of its own: a stalled directory holds the caller, whose own deadline
// (the daemon's gate, the role's child deadline) decides.
TEST(ResolveLocalAccount, AHangingCallStallsAndThenAnswers) {
  testing::FakeRoot root;
  AddUser("alice", "501", kAlice);
  testing::SetDirectoryFaults(R"({"tavmin_od_query":{"hang_ms":300}})");
  // Taken after the setup, so the time spent writing records cannot count towards the 300 ms. Only
  // a lower bound is checked, since a lookup may query more than once and a busy machine adds time
  // of its own.
  const auto start = std::chrono::steady_clock::now();
  base::Result<Identity> got = ResolveLocalAccount("alice");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->UID, 501u);
}

TEST(ResolveLocalUID, FindsTheOneLocalRecord) {
  testing::FakeRoot root;
  AddUser("alice", "501", kAlice);
  AddUser("bob", "502", kOther);
  base::Result<Identity> got = ResolveLocalUID(502);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->RecordName, "bob");
  // A uid that nobody has is identity_uncertain, whereas a name that nobody has is
  // account_unavailable.
  EXPECT_EQ(CodeOfResult(ResolveLocalUID(503)), "identity_uncertain");
  // Carol has a name and UUID of her own and shares only the uid. The lookup that has just
  // answered bob must now refuse to choose between the two.
  auto twin = UserRecord("carol", "502", "11111111-2222-3333-4444-555555555555");
  WriteRecord(twin);
  EXPECT_EQ(CodeOfResult(ResolveLocalUID(502)), "identity_uncertain");
}

TEST(LocalLoginNames, KeepsEveryRecordThatMayBeALoginAccount) {
  testing::FakeRoot root;
  AddUser("zoe", "501", kAlice);
  AddUser("alice", "4294967296", kOther);  // past 32 bits, still a number of 500 or more
  // Leading zeros are tolerated here, unlike when an account is resolved: this reads as 600 and is
  // kept, while "0499" below reads as 499 and is left out.
  AddUser("Bob", "00000600", kOther);
  AddUser("root", "0", kOther);
  AddUser("daemonish", "0499", kOther);
  AddUser("_svc", "600", kOther);
  AddUser("weird", "abc", kOther);   // not a number: kept in view
  AddUser("signed", "-5", kOther);   // not a decimal number either
  // Both uids are below 500 and either one alone would hide the record; having two keeps it in
  // view.
  auto twice = UserRecord("twice", "100", kOther);
  twice.attrs["uid"].push_back("200");
  WriteRecord(twice);
  auto without = UserRecord("without", "1", kOther);
  // A record with no uid at all is kept as well, as nothing shows it to be below 500.
  without.attrs.erase("uid");
  WriteRecord(without);
  auto remote = UserRecord("remote", "700", kOther);
  // Its uid of 700 would qualify, so only the node keeps it out of the list.
  remote.node = "/LDAPv3/ldap.example.test";
  WriteRecord(remote);
  base::Result<std::vector<std::string>> names = LocalLoginNames();
  ASSERT_TRUE(names.ok()) << names.error().Message();
  // The order is by byte, not by alphabet: "B" is 0x42 and "a" is 0x61, so "Bob" comes before
  // "alice".
  EXPECT_EQ(*names, (std::vector<std::string>{"Bob", "alice", "signed", "twice", "weird", "without", "zoe"}));

  // The records are still in place, so a failed query must surface as an error and not as an empty
  // or shortened list.
  testing::SetDirectoryFaults(R"({"tavmin_od_query":{"status":2}})");
  names = LocalLoginNames();
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(CodeOf(names.error(), "?"), "account_unavailable");
}

TEST(LocalRecordPresence, OneRecordOrNone) {
  testing::FakeRoot root;
  AddUser("alice", "501", kAlice);
  // The fallback is the opposite of the expected answer in both checks, so an error cannot pass
  // for a result.
  EXPECT_EQ(localRecordPresence("alice").value_or(false), true);
  EXPECT_EQ(localRecordPresence("bob").value_or(true), false);
  // Two records answering to one name leave the account's presence open.
  auto alias = UserRecord("alice2", "502", kOther);
  // The record keeps its own name, alice2, and gains alice as a second value of the name
  // attribute, which is enough for it to match.
  alias.attrs["name"].push_back("alice");
  WriteRecord(alias);
  EXPECT_EQ(CodeOf(localRecordPresence("alice").error(), "?"), "account_unavailable");
}

TEST(DirectoryCalls, StatusesAndShapes) {
  testing::FakeRoot root;
  AddUser("alice", "501", kAlice);
  DirectoryAnswer found = odRecord("/Local/Default", "users", "alice", {"guid", "uid"});
  ASSERT_EQ(found.status, 0);
  EXPECT_EQ(found.value.Find("name")->text(), "alice");
  EXPECT_EQ(found.value.Find("values")->Find("uid")->array().front().text(), "501");
  EXPECT_EQ(found.value.Find("values")->Find("name"), nullptr);  // not asked for
  // Status 1 is a definite absence. The unknown attribute, record type and node below give 2,
  // which says nothing about whether the record exists.
  EXPECT_EQ(odRecord("/Local/Default", "users", "bob", {"guid"}).status, 1);
  EXPECT_EQ(odRecord("/Local/Default", "users", "alice", {"shell"}).status, 2);
  EXPECT_EQ(odRecord("/Local/Default", "computers", "alice", {"guid"}).status, 2);
  EXPECT_EQ(odRecord("/Nowhere/Node", "users", "alice", {"guid"}).status, 2);

  // The maximum of 10 is well above the one stored user, so the single result reflects the store
  // and not the limit.
  DirectoryAnswer all = odQuery("/Local/Default", "users", "uid", "", 10, "name");
  ASSERT_EQ(all.status, 0);
  ASSERT_EQ(all.value.array().size(), 1u);
  EXPECT_EQ(all.value.array().front().Find("values")->Find("guid"), nullptr);

  // A user without policies reads as an empty list.
  DirectoryAnswer none = odPolicies("alice");
  ASSERT_EQ(none.status, 0);
  EXPECT_TRUE(none.value.is_array() && none.value.array().empty());
  EXPECT_EQ(odPolicies("bob").status, 4);
  auto odd = UserRecord("alice", "501", kAlice);
  // Valid policy data of the wrong shape, a string where a list belongs, which is kept apart from
  // the missing user's status 4.
  odd.policies = sim::Plist::MakeDict({{sim::Plist::String("authentication"), sim::Plist::String("x")}});
  WriteRecord(odd);
  EXPECT_EQ(odPolicies("alice").status, 3);

  // The two calls report a missing user by different numbers, so their results cannot share one
  // check.
  EXPECT_EQ(odChangePolicy("bob", true, "a", "b"), 4);
  EXPECT_EQ(odAuthenticationAllowed("bob"), -2);
}

TEST(FromJSON, NoTextAndTrailingBytes) {
  EXPECT_EQ(CodeOf(fromJSON(nullptr).error(), "?"), "native_json_unavailable");
  // fromJSON frees its argument, so the text must come from malloc; passing a literal or freeing
  // it again here would corrupt the heap. The 16 bytes are 15 characters and the terminator.
  char* text = static_cast<char*>(std::malloc(16));
  std::memcpy(text, "[1.50] trailing", 16);
  auto v = fromJSON(text);
  ASSERT_TRUE(v.ok());
  // A trip through a floating-point number would lose the final zero.
  EXPECT_EQ(v->array().front().text(), "1.50");  // numbers keep their text
}

}  // namespace
}  // namespace tavmin::macos::helper
