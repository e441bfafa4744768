/*
 * Checks how a policy reply is decoded, bounded, compared and turned into a website engine, and
 * when an account is accepted against the directory. sound() builds one record in code and reply()
 * gives the same record as JSON; the tests start from either and change one thing at a time,
 * through replaced() or an edit function. The account tests share a fixture that makes a new fake
 * root for each test. They must write the users and the administrators' group they need before
 * they ask, and a check that must give 1 often stands beside the refusals, to show what caused
 * them.
 */
#include "extension/filter_policy.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "extension/flow_memory.h"
#include "sim/process.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"

namespace tavmin::extension {
namespace {

// 64 bytes is the length validRules accepts; the cases below with 63 and 65 are refused.
const std::string kFingerprint(64, 'a');

// Built member by member and not decoded, so blocked_index stays null. EngineOfThePolicyAlone
// relies on this to reach the linear pass.
FilterPolicy sound() {
  FilterPolicy p;
  p.version = 2;
  p.account = {4501, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "tvmtest1"};
  p.domains = {"blocked.example", "*.wild.example"};
  p.categories = {WebsiteCategory::adult, WebsiteCategory::gambling};
  p.fingerprint = kFingerprint;
  return p;
}

// The reply as the daemon writes it, with the account's keys in its order.
std::string reply() {
  // Here generated_uid comes before uid, while encode writes uid first, so decoding this text also
  // shows that the order of keys does not matter.
  return R"({"version":2,"account":{"generated_uid":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","uid":4501,)"
         R"("record_name":"tvmtest1"},"domains":["blocked.example","*.wild.example"],)"
         R"("categories":["adult","gambling"],"fingerprint":")" +
         kFingerprint + R"("})";
}

// Changes the first occurrence alone. A text that is not found fails the test, so a case cannot go
// on unnoticed with an unedited reply. An empty from is found at position 0, and with an empty to
// it changes nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(FilterPolicyTest, DecodesTheDaemonsReply) {
  auto p = FilterPolicy::decode(reply());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const FilterPolicy want = sound();
  EXPECT_EQ(p->version, want.version);
  EXPECT_EQ(p->account, want.account);
  EXPECT_EQ(p->domains, want.domains);
  EXPECT_EQ(p->categories, want.categories);
  EXPECT_EQ(p->fingerprint, want.fingerprint);
  EXPECT_TRUE(p->validRules());
  ASSERT_NE(p->blocked_index, nullptr);
  EXPECT_EQ(p->blocked_index->entries(), 2u);

  // Written back in field order and read again, it is the same record.
  auto again = FilterPolicy::decode(p->encode());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Compared with the record's own encoding and not with reply(), whose account keys stand in
  // another order.
  EXPECT_EQ(again->encode(), p->encode());
  EXPECT_TRUE(p->encode().starts_with(R"({"version":2,"account":{"uid":4501,)"));
}

TEST(FilterPolicyTest, DecodeRefusals) {
  struct Case {
    const char* what;
    std::string json;
    // Whether decode accepts the text. Bounds such as the number of domains are not judged here
    // but by validRules.
    bool ok;
  };
  const std::string r = reply();
  // A uid must be a JSON integer that fits 32 bits: 4294967295 is read, while 4294967296, -1 and
  // 4501.0 are refused. Null does not stand for an empty list or text, and category names must
  // match in case. In the cases "account null" and "account a list" the old object moves under an
  // extra key, x or y, which is ignored as such, so the refusal comes from the account's new
  // value.
  const std::vector<Case> cases{
      {"extra keys at both levels", replaced(replaced(r, R"({"version")", R"({"x":[null],"version")"),
                                             R"("uid":)", R"("shell":"/bin/zsh","uid":)"),
       true},
      {"no categories", replaced(r, R"(,"categories":["adult","gambling"])", ""), false},
      {"categories null", replaced(r, R"(["adult","gambling"])", "null"), false},
      {"domains null", replaced(r, R"(["blocked.example","*.wild.example"])", "null"), false},
      {"a domain null", replaced(r, R"("*.wild.example")", "null"), false},
      {"a category null", replaced(r, R"("gambling")", "null"), false},
      {"category in another case", replaced(r, R"("adult")", R"("Adult")"), false},
      {"another category", replaced(r, R"("gambling")", R"("violence")"), false},
      {"uid -1", replaced(r, "4501", "-1"), false},
      {"uid 2^32", replaced(r, "4501", "4294967296"), false},
      {"uid 2^32 - 1", replaced(r, "4501", "4294967295"), true},
      {"uid 4501.0", replaced(r, "4501", "4501.0"), false},
      {"uid as text", replaced(r, "4501", R"("4501")"), false},
      {"version as text", replaced(r, R"("version":2)", R"("version":"2")"), false},
      {"version null", replaced(r, R"("version":2)", R"("version":null)"), false},
      {"no record_name", replaced(r, R"(,"record_name":"tvmtest1")", ""), false},
      {"generated_uid null", replaced(r, R"("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9")", "null"), false},
      {"account null", replaced(replaced(r, R"({"generated_uid")", R"(null,"x":{"generated_uid")"), "", ""), false},
      {"account a list", replaced(r, R"("account":{)", R"("account":[],"y":{)"), false},
      {"fingerprint a number", replaced(r, "\"" + kFingerprint + "\"", "64"), false},
      {"domains an object", replaced(r, R"(["blocked.example","*.wild.example"])", "{}"), false},
      {"top level a list", "[" + r + "]", false},
      {"two documents", r + r, false},
  };
  for (const Case& c : cases) {
    auto p = FilterPolicy::decode(c.json);
    // The error is read only when decode failed; a result that holds a record has no error to
    // show.
    EXPECT_EQ(p.ok(), c.ok) << c.what << ": " << c.json << (p.ok() ? "" : " " + p.error().Message());
  }
}

TEST(FilterPolicyTest, ValidRules) {
  struct Case {
    const char* what;
    std::function<void(FilterPolicy&)> edit;
    bool valid;
  };
  // The cases sit on both sides of each bound: 128 domains pass and 129 do not, 253 bytes in a
  // domain pass and 254 do not. Content is not judged, so a fingerprint of 'z' and the domain "not
  // a name!" pass, and so does a domain repeated 128 times. A repeated category is refused.
  const std::vector<Case> cases{
      {"sound", [](FilterPolicy&) {}, true},
      {"version 3", [](FilterPolicy& p) { p.version = 3; }, false},
      {"version 1", [](FilterPolicy& p) { p.version = 1; }, false},
      {"128 domains", [](FilterPolicy& p) { p.domains.assign(128, "a.example"); }, true},
      {"129 domains", [](FilterPolicy& p) { p.domains.assign(129, "a.example"); }, false},
      {"no domains, no categories", [](FilterPolicy& p) { p.domains.clear(), p.categories.clear(); }, true},
      {"three categories",
       [](FilterPolicy& p) { p.categories = {WebsiteCategory::adult, WebsiteCategory::gambling, WebsiteCategory::adult}; },
       false},
      {"adult twice", [](FilterPolicy& p) { p.categories = {WebsiteCategory::adult, WebsiteCategory::adult}; }, false},
      {"fingerprint of 63", [](FilterPolicy& p) { p.fingerprint.pop_back(); }, false},
      {"fingerprint of 65", [](FilterPolicy& p) { p.fingerprint.push_back('a'); }, false},
      {"fingerprint of 64 that is not hexadecimal", [](FilterPolicy& p) { p.fingerprint.assign(64, 'z'); }, true},
      {"fingerprint of 32 two-byte characters", [](FilterPolicy& p) {
         p.fingerprint.clear();
         // 32 characters of two bytes make 64 bytes. The case passes because the length is counted
         // in bytes; a count of characters would give 32.
         for (int i = 0; i < 32; ++i) p.fingerprint += "\xc3\xa9";
       }, true},
      {"empty domain", [](FilterPolicy& p) { p.domains.push_back(""); }, false},
      {"domain of 253 bytes", [](FilterPolicy& p) { p.domains.push_back(std::string(253, 'a')); }, true},
      {"domain of 254 bytes", [](FilterPolicy& p) { p.domains.push_back(std::string(254, 'a')); }, false},
      {"domain that is not a name", [](FilterPolicy& p) { p.domains.push_back("not a name!"); }, true},
  };
  for (const Case& c : cases) {
    // A new record for each case, so that one edit does not carry over into the next.
    FilterPolicy p = sound();
    c.edit(p);
    EXPECT_EQ(p.validRules(), c.valid) << c.what;
    // The same bounds hold for the record as it arrives.
    auto decoded = FilterPolicy::decode(p.encode());
    // Decoding must succeed even for a record out of bounds: 129 domains are read, and validRules
    // then refuses them.
    ASSERT_TRUE(decoded.ok()) << c.what << ": " << decoded.error().Message();
    EXPECT_EQ(decoded->validRules(), c.valid) << c.what << " (decoded)";
  }
}

// Each step starts again from a copy of a and changes one member, so each of the three is shown to
// count by itself.
TEST(FilterPolicyTest, AccountEquality) {
  const FilterPolicy::Account a = sound().account;
  FilterPolicy::Account b = a;
  EXPECT_EQ(a, b);
  b.uid = 4502;
  EXPECT_NE(a, b);
  b = a;
  // The same identifier in lower case is unequal: the comparison is of text, not of the UUID's
  // value.
  b.generated_uid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  EXPECT_NE(a, b);
  b = a;
  b.record_name = "tvmtest2";
  EXPECT_NE(a, b);
}

TEST(FilterPolicyTest, EngineOfThePolicyAlone) {
  auto decoded = FilterPolicy::decode(reply());
  ASSERT_TRUE(decoded.ok());
  const FilterPolicy built = sound();  // no index: the linear pass
  ASSERT_EQ(built.blocked_index, nullptr);
  const FilterPolicy* from_reply = &*decoded;
  // The decoded record answers through its index and the built one through the linear pass, and
  // both must give the same verdicts.
  for (const FilterPolicy* p : {from_reply, &built}) {
    const WebsiteEngine engine = p->engine(nullptr);
    EXPECT_EQ(engine.lists(), nullptr);
    EXPECT_EQ(engine.decide("blocked.example").reason, WebsiteReason::member_block);
    EXPECT_EQ(engine.decide("a.wild.example").reason, WebsiteReason::member_block);
    // A wildcard covers the names below it, such as a.wild.example, but not wild.example itself.
    EXPECT_EQ(engine.decide("wild.example").action, WebsiteAction::allow);
    // The categories are the policy's, but without the lists nothing matches them.
    EXPECT_EQ(engine.rules().categories.size(), 2u);
    EXPECT_EQ(engine.decide("www.google.com").action, WebsiteAction::allow);  // no search rewrite
    EXPECT_TRUE(engine.rules().always_allowed.empty());
    EXPECT_EQ(engine.rules().blocked.data(), p->domains.data());  // borrowed, not copied
  }
}

// A flow's owner read from the token this platform makes for a process.
TEST(FilterPolicyTest, FlowUIDOfAnAuditToken) {
  auto stat = sim::ReadStat(::getpid());
  auto status = sim::ReadStatus(::getpid());
  ASSERT_TRUE(stat.ok() && status.ok());
  // The effective ids go in before the real ones. When the two differ, a reader that takes the
  // wrong word gives the wrong user.
  auto token = sim::AuditTokenOf({::getpid(), ::geteuid(), ::getegid(), status->ruid, status->rgid, stat->starttime});
  ASSERT_TRUE(token.ok()) << token.error().Message();
  const auto bytes = token->bytes();
  EXPECT_EQ(flowUID(std::span<const uint8_t>(bytes)), ::getuid());
}

// ---- the account check against the directory ----

constexpr const char* kGuid1 = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Holds the uid of the test account and the fake root. Both are set up again for each test, so no
// test sees another's users, group or faults.
class NetworkAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    uid_ = testing::TestAccount("tvmtest1");
    // The skip leaves SetUp at once and the test body does not run, so the tests may dereference
    // uid_ without a check.
    if (!uid_) GTEST_SKIP() << "no test account tvmtest1";
    root_ = std::make_unique<testing::FakeRoot>();
  }

  // Puts the account's uid on this machine in place of the fixed 4501 of sound(), since
  // validAccount is asked about that account.
  FilterPolicy policy() const {
    FilterPolicy p = sound();
    p.account = {*uid_, kGuid1, "tvmtest1"};
    return p;
  }

  std::optional<uid_t> uid_;
  std::unique_ptr<testing::FakeRoot> root_;
};

TEST_F(NetworkAccount, AStandardAccountThatAgreesWithTheDirectory) {
  testing::AddUser("tvmtest1", std::to_string(*uid_), kGuid1);
  // Another account is the administrator, so the answer 1 shows that this account was looked for
  // in a group that has a member.
  testing::AddUser("other", "4999", "11111111-2222-3333-4444-555555555555", /*admin=*/true);
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 1);
  EXPECT_TRUE(policy().validAccount());
}

// Each call changes one argument of the triple accepted in the test above, so each refusal has one
// cause.
TEST_F(NetworkAccount, Refusals) {
  testing::AddUser("tvmtest1", std::to_string(*uid_), kGuid1);
  EXPECT_EQ(tavmin_network_account(499, kGuid1, "tvmtest1"), 0);
  // The identifier must agree in case as well as in value; the next call differs in its last digit
  // alone.
  EXPECT_EQ(tavmin_network_account(*uid_, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "tvmtest1"), 0);
  EXPECT_EQ(tavmin_network_account(*uid_, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F0", "tvmtest1"), 0);
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest2"), 0);
  // A name that is only the beginning of the account's name is refused too, so the whole name has
  // to agree.
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest"), 0);
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, nullptr), 0);
  // A uid the user database does not know.
  EXPECT_EQ(tavmin_network_account(4294967294u, kGuid1, "tvmtest1"), 0);

  // A name that only begins with the account's, cut at a NUL byte on its way to C.
  FilterPolicy cut = policy();
  // The length 10 is given because a string made from the bare literal would end at the NUL. It
  // counts the 8 bytes of "tvmtest1", the NUL and the x. Read as a C string, the name would equal
  // the account's.
  cut.account.record_name = std::string("tvmtest1\0x", 10);
  EXPECT_FALSE(cut.validAccount());
  EXPECT_TRUE(policy().validAccount());
}

TEST_F(NetworkAccount, AnAdministratorIsRefused) {
  testing::AddUser("tvmtest1", std::to_string(*uid_), kGuid1, /*admin=*/true);
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 0);
  // Its membership written in lower case is the same membership.
  testing::WriteAdminGroup({"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"});
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 0);
  testing::WriteAdminGroup({});
  // The same user with an empty group is accepted, so the refusals above came from membership
  // alone.
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 1);
}

TEST_F(NetworkAccount, WhatTheDirectoryCannotAnswerRefuses) {
  testing::AddUser("tvmtest1", std::to_string(*uid_), kGuid1);
  // Accepted before any fault is set, so each 0 in the loop comes from the fault.
  ASSERT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 1);
  for (const char* call : {"mbr_uid_to_uuid", "mbr_gid_to_uuid", "mbr_check_membership"}) {
    // For the first call this gives {"mbr_uid_to_uuid":{"status":5}}. One failing call is enough
    // to refuse the account.
    testing::SetDirectoryFaults(std::string(R"({")") + call + R"(":{"status":5}})");
    EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 0) << call;
  }
  testing::SetDirectoryFaults("{}");
  // Accepted again once the faults are cleared, so the group cases below are not refused by a
  // fault left over.
  ASSERT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 1);

  // No administrators' group, or one with two UUIDs: membership is not known.
  testing::WriteAdminGroup({}, {});
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 0);
  // The group has no members here or in the case above, so a 0 cannot mean that the account was
  // found in it.
  testing::WriteAdminGroup({}, {std::string(testing::kAdminGroupGUID), "11111111-2222-3333-4444-555555555555"});
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 0);
}

TEST_F(NetworkAccount, NoDirectoryRecordRefuses) {
  // The group exists and is empty, so what is lacking is the user's own record.
  testing::WriteAdminGroup({});
  EXPECT_EQ(tavmin_network_account(*uid_, kGuid1, "tvmtest1"), 0);
}

}  // namespace
}  // namespace tavmin::extension
