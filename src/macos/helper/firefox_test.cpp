/*
 * Tests the firefox-preferences role from its parts up to the whole process. The first tests take
 * decoding, the reply, the change of user and the account check one by one, with a fake directory
 * or passed-in functions in place of the system. FirefoxPreferences then runs the native calls in
 * this process on a temporary home, and FirefoxRole starts the installed helper and looks at its
 * exit status, output and stored file. The process tests that change user need root and real test
 * accounts, and skip themselves otherwise.
 */
#include "macos/helper/firefox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/prefs.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

// Upper-case, as the accounts are added below; the account check compares byte for byte, so the
// case matters.
constexpr const char* kGuid1 = "5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C01";
constexpr const char* kGuid2 = "5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C02";

// Gives success a name of its own, so one table column can hold both outcomes.
std::string Code(const base::Error& err) { return err ? CodeOf(err, "?") : "ok"; }

// The arguments are pasted in without escaping, so they must not contain quotes or backslashes.
std::string AccountJSON(const char* guid, const char* name, uint32_t uid) {
  return std::string(R"({"generated_uid":")") + guid + R"(","record_name":")" + name + R"(","uid":)" +
         std::to_string(uid) + "}";
}

// Leaves out key, write and restore, which then decode as key 0 and false.
std::string ReadRequest(const char* guid, const char* name, uint32_t uid) {
  return R"({"account":)" + AccountJSON(guid, name, uid) + R"(,"value":{}})";
}

// Builds the request with default fields left out, as the record's own encoding does. The value is
// raw JSON: "{}" asks for removal.
std::string WriteRequest(const char* guid, const char* name, uint32_t uid, int key, bool restore,
                         const std::string& value) {
  std::string r = R"({"account":)" + AccountJSON(guid, name, uid);
  if (key != 0) r += R"(,"key":)" + std::to_string(key);
  r += R"(,"write":true)";
  if (restore) r += R"(,"restore":true)";
  return r + R"(,"value":)" + value + "}";
}

TEST(FirefoxRequestDecoding, TakesOnlyTheRequestsShape) {
  const std::string account = AccountJSON(kGuid1, "kid", 501);
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  // The refused rows cover unknown keys at each of the three levels, numbers just outside the
  // ranges (key 2 and -1, uid 499) and input that is not exactly one object.
  const Case cases[] = {
      {"read", R"({"account":)" + account + R"(,"value":{}})", true},
      {"restore", R"({"account":)" + account + R"(,"key":1,"write":true,"restore":true,"value":{"plist":"ZmFsc2U="}})",
       true},
      {"trailing white space", R"({"account":)" + account + R"(,"value":{}} )" + "\n", true},
      {"unknown key", R"({"account":)" + account + R"(,"value":{},"extra":1})", false},
      {"unknown account key", R"({"account":{"generated_uid":"x","record_name":"kid","uid":501,"home":"/"},"value":{}})",
       false},
      {"unknown value key", R"({"account":)" + account + R"(,"value":{"false":true}})", false},
      {"key 2", R"({"account":)" + account + R"(,"key":2,"value":{}})", false},
      {"key -1", R"({"account":)" + account + R"(,"key":-1,"value":{}})", false},
      {"key 1.0", R"({"account":)" + account + R"(,"key":1.0,"value":{}})", false},
      {"uid 499", R"({"account":)" + AccountJSON(kGuid1, "kid", 499) + R"(,"value":{}})", false},
      {"no account", R"({"value":{}})", false},
      {"trailing data", R"({"account":)" + account + R"(,"value":{}}{})", false},
      {"plist not Base64", R"({"account":)" + account + R"(,"write":true,"value":{"plist":"*"}})", false},
      {"array", "[]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFirefoxRequest(c.bytes).ok(), c.ok) << c.what;

  // Takes the "restore" row by its index, so that row must stay second in the table.
  auto restore = DecodeFirefoxRequest(cases[1].bytes);
  ASSERT_TRUE(restore.ok());
  EXPECT_EQ(restore->Account, (Account{kGuid1, "kid", 501}));
  EXPECT_EQ(restore->Key, 1);
  EXPECT_TRUE(restore->Write && restore->Restore);
  // The plist field is Base64 in JSON and plain bytes once decoded: "ZmFsc2U=" is the five bytes
  // of false.
  EXPECT_EQ(std::string(restore->Value.Plist.begin(), restore->Value.Plist.end()), "false");
}

TEST(FirefoxReply, TwoValuesAndANewline) {
  FirefoxValue on;
  on.True = true;
  FirefoxValue off;
  off.Plist = {'f', 'a', 'l', 's', 'e'};
  // The position in the array is the key number, so an absent value still takes its place as {}.
  EXPECT_EQ(*EncodeFirefoxReply({on, FirefoxValue{}}), "[{\"true\":true},{}]\n");
  EXPECT_EQ(*EncodeFirefoxReply({FirefoxValue{}, off}), "[{},{\"plist\":\"ZmFsc2U=\"}]\n");
  // The bound on a reply holds the longest two values there can be.
  FirefoxValue longest;
  longest.Plist.assign(kFirefoxPlistLimit, 'x');
  // 32768 bytes make 43692 Base64 characters; with the 12 of {"plist":""} that is 43704 for each
  // value, and twice that plus the brackets, comma and newline is 87412.
  EXPECT_EQ(EncodeFirefoxReply({longest, longest})->size(), kFirefoxReplyLimit);
}

TEST(FirefoxBecomeUser, EveryCheckComesBeforeTheDrop) {
  const Account account{kGuid1, "kid", 501};
  struct Case {
    const char* what;
    std::optional<firefoxUser> user;
    // Whether drop may be called at all, kept apart from the result: a check made after the drop
    // would give the same error but show up here.
    bool drops;
    bool ok;
  };
  const Case cases[] = {
      {"the user", firefoxUser{"kid", "/home/kid", 20}, true, true},
      {"a home of /", firefoxUser{"kid", "/", 20}, false, false},
      {"an empty home", firefoxUser{"kid", "", 20}, false, false},
      {"a relative home", firefoxUser{"kid", "home/kid", 20}, false, false},
      {"another name", firefoxUser{"kid2", "/home/kid", 20}, false, false},
      {"no such uid", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    // Records each drop with its arguments. The group 20 comes from the looked-up user, as the
    // account in the request has none.
    std::vector<std::string> drops;
    auto home = becomeFirefoxUser(
        account, [&](uid_t uid) { return uid == 501 ? c.user : std::nullopt; },
        [&](const std::string& name, uid_t uid, gid_t gid) {
          drops.push_back(name + ":" + std::to_string(uid) + ":" + std::to_string(gid));
          return true;
        });
    EXPECT_EQ(home.ok(), c.ok) << c.what;
    EXPECT_EQ(drops, c.drops ? std::vector<std::string>{"kid:501:20"} : std::vector<std::string>{}) << c.what;
    if (home.ok()) {
      EXPECT_EQ(*home, "/home/kid");
    }
  }
  // A failed drop fails.
  EXPECT_FALSE(becomeFirefoxUser(
                   account, [](uid_t) { return firefoxUser{"kid", "/home/kid", 20}; },
                   [](const std::string&, uid_t, gid_t) { return false; })
                   .ok());
}

TEST(FirefoxAccountCheck, SameAccountNoSystemAccountAndNoAdministratorUnlessRestoring) {
  testing::FakeRoot root;
  testing::AddUser("kid", "501", kGuid1);
  testing::AddUser("boss", "502", kGuid2, /*admin=*/true);
  // Its uid is below 500, which the decoder would refuse; here the account goes straight to the
  // check, so the refusal comes from the check itself.
  testing::AddUser("daemon", "400", "5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C03");
  struct Case {
    Account account;
    bool restore;
    const char* code;
  };
  // The two "gone" rows differ only in restore and show the two meanings of a lost record. "9bad"
  // stays invalid_account_name even for a restore, since only an unavailable account is looked at
  // again.
  const Case cases[] = {
      {{kGuid1, "kid", 501}, false, "ok"},
      {{kGuid1, "kid", 501}, true, "ok"},
      {{kGuid2, "boss", 502}, false, "protected_account"},
      {{kGuid2, "boss", 502}, true, "ok"},
      {{"5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C03", "daemon", 400}, true, "protected_account"},
      {{kGuid1, "kid", 777}, false, "identity_changed"},
      {{kGuid2, "kid", 501}, true, "identity_changed"},
      {{"5a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c01", "kid", 501}, false, "identity_changed"},  // byte for byte
      {{kGuid1, "gone", 501}, false, "account_unavailable"},
      {{kGuid1, "gone", 501}, true, "identity_changed"},
      {{kGuid1, "9bad", 501}, true, "invalid_account_name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(ValidateFirefoxAccount(c.account, c.restore)), c.code)
        << c.account.RecordName << " " << c.account.UID << " " << c.restore;
  }
  // A directory that cannot say whether the record is gone is no proof that it is.
  testing::SetDirectoryFaults(R"({"tavmin_od_query":{"status":2}})");
  // The same account and restore flag as the "gone" row that gave identity_changed; only the
  // failing query makes the difference.
  EXPECT_EQ(Code(ValidateFirefoxAccount({kGuid1, "gone", 501}, true)), "account_unavailable");
}

// The preference calls on a home of the test's own.
class FirefoxPreferences : public ::testing::Test {
 protected:
  // Replaces the domain an earlier test left in the process-wide slot, so each test works on its
  // own home.
  void SetUp() override { openFirefoxDomain(home_.path()); }

  std::string File() const { return sim::prefs::DomainFile(home_.path(), kFirefoxDomain); }
  // Writes the file behind the domain's back, as another program would. The mkdir results are
  // ignored because a test may store more than once.
  void Store(const std::string& json) const {
    ::mkdir(home_.Join("Library").c_str(), 0700);
    ::mkdir(home_.Join("Library/Preferences").c_str(), 0700);
    testing::WriteFileOrDie(File(), json);
  }
  std::string Stored() const { return testing::ReadFileOrDie(File()); }
  // Follows the role's read path: synchronise first, to pick up what Store wrote, then read both
  // keys. The two kinds of failure get different texts, so a test can tell which step failed.
  std::string Read() {
    if (!firefoxSync()) return "sync failed";
    std::array<FirefoxValue, 2> values;
    for (int key = 0; key < 2; ++key) {
      auto v = readFirefoxPreference(key);
      if (!v) return "read failed";
      values[static_cast<size_t>(key)] = *v;
    }
    return *EncodeFirefoxReply(values);
  }
  // Goes through the real decoder, so false can mean a refused request, a failed synchronise or a
  // write that did not hold.
  bool Write(int key, bool restore, const std::string& value) {
    auto request = DecodeFirefoxRequest(WriteRequest(kGuid1, "kid", 501, key, restore, value));
    return request.ok() && firefoxSync() && writeFirefoxPreference(*request);
  }

  testing::TempDir home_;
};

TEST_F(FirefoxPreferences, ReadGivesTrueAsItselfAndEveryOtherValueSerialised) {
  // No file exists yet; that reads as two absent preferences, not as a failure.
  EXPECT_EQ(Read(), "[{},{}]\n");
  Store(R"({"EnterprisePoliciesEnabled":true})");
  EXPECT_EQ(Read(), "[{\"true\":true},{}]\n");
  // A stored false is a value of its own, not an absent preference; so is a number 1.
  Store(R"({"EnterprisePoliciesEnabled":1,"DisableEncryptedClientHello":false})");
  // "MQ==" is 1 and "ZmFsc2U=" is false. The number is not folded into true, so a restore can put
  // back exactly the 1.
  EXPECT_EQ(Read(), "[{\"plist\":\"MQ==\"},{\"plist\":\"ZmFsc2U=\"}]\n");
  // A value past the bound of a serialised property list cannot be carried.
  Store(R"({"DisableEncryptedClientHello":")" + std::string(kFirefoxPlistLimit, 'x') + "\"}");
  // The quotes count: 32768 letters serialise to 32770 bytes, over the limit. One value that
  // cannot be carried fails the whole read, although the other key is only absent.
  EXPECT_EQ(Read(), "read failed");
  Store(R"({"DisableEncryptedClientHello":")" + std::string(kFirefoxPlistLimit - 2, 'x') + "\"}");
  // Two letters fewer make exactly 32768 bytes, which still fits.
  EXPECT_NE(Read(), "read failed");
  // A file the service cannot read fails the synchronisation.
  Store("{");
  EXPECT_EQ(Read(), "sync failed");
}

TEST_F(FirefoxPreferences, WritingForcesTheValueAndPutsBackWhatWasThere) {
  Store(R"({"DisableEncryptedClientHello":{"$date":5},"Other":"kept"})");
  ASSERT_TRUE(Write(1, false, R"({"true":true})"));
  // Only the named key changes; the unrelated one survives the write.
  EXPECT_EQ(Stored(), R"({"DisableEncryptedClientHello":true,"Other":"kept"})");
  // Putting back the earlier value while the system's true is still there.
  ASSERT_TRUE(Write(1, true, R"({"plist":"eyIkZGF0ZSI6NS4wfQ=="})"));  // {"$date":5.0}
  EXPECT_EQ(Stored(), R"({"DisableEncryptedClientHello":{"$date":5.0},"Other":"kept"})");
  // An empty earlier value removes the preference.
  ASSERT_TRUE(Write(0, false, R"({"true":true})"));
  ASSERT_TRUE(Write(0, true, "{}"));
  // Key 0 is gone entirely instead of being stored as false, and the value restored for key 1 is
  // untouched.
  EXPECT_EQ(Stored(), R"({"DisableEncryptedClientHello":{"$date":5.0},"Other":"kept"})");
}

TEST_F(FirefoxPreferences, ARestoreLeavesAValueTheUserChoseSince) {
  Store(R"({"EnterprisePoliciesEnabled":true,"DisableEncryptedClientHello":false})");
  // Key 1 holds false, so the restore is skipped and still reports success. That key 0 holds true
  // does not matter, as only the key asked for is looked at.
  EXPECT_TRUE(Write(1, true, "{}"));
  // Not even a true is written by a restore while the current value is something else.
  EXPECT_TRUE(Write(1, true, R"({"true":true})"));
  EXPECT_EQ(Stored(), R"({"EnterprisePoliciesEnabled":true,"DisableEncryptedClientHello":false})");
  // Nor does it bring back a preference the user removed.
  Store("{}");
  EXPECT_TRUE(Write(0, true, R"({"plist":"ZmFsc2U="})"));
  EXPECT_EQ(Stored(), "{}");
}

TEST_F(FirefoxPreferences, AValueThatCannotBeStoredFailsTheWrite) {
  Store("{}");
  // Valid Base64 in both rows, so the decoder lets the request through and it is the write that
  // refuses the bytes.
  EXPECT_FALSE(Write(1, false, R"({"plist":"bnVsbA=="})"));  // null is no property list
  EXPECT_FALSE(Write(1, false, R"({"plist":"eyI="})"));      // not JSON
  EXPECT_EQ(Stored(), "{}");
  const std::string too_long(kFirefoxPlistLimit + 1, ' ');
  // Filled in by hand to test the limit in writeFirefoxPreference itself, without the decoder
  // before it.
  FirefoxRequest request;
  request.Account = {kGuid1, "kid", 501};
  request.Key = 1;
  request.Write = true;
  // 32768 spaces and a 1 make 32769 bytes, one too many. Without its first space the text has
  // 32768 and parses as the number 1, so the length was the only thing wrong with it.
  request.Value.Plist.assign(too_long.begin(), too_long.end() - 1);
  request.Value.Plist.push_back('1');
  EXPECT_FALSE(writeFirefoxPreference(request));
  request.Value.Plist.erase(request.Value.Plist.begin());  // the same, at the bound
  EXPECT_TRUE(writeFirefoxPreference(request));
  EXPECT_EQ(Stored(), R"({"DisableEncryptedClientHello":1})");
}

// The role as a process, from a product installed in a root.
class FirefoxRole : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper must be in the root before Run can start it, and the directory needs the accounts
    // because the role checks the request against it.
    root_.Install(TAVMIN_APP, sim::kInstalledHelper, 0755);
    testing::AddUser("tvmtest1", "4501", kGuid1);
    testing::AddUser("tvmtest2", "4502", kGuid2, /*admin=*/true);
  }

  // Without a uid the process is not told to change user, so under root it starts as root. The
  // default environment has no HOME, so a role that succeeds with it must have found the home
  // itself.
  sim::Outcome Run(const std::string& request, std::optional<uid_t> uid = std::nullopt,
                   std::vector<std::string> env = {"LANG=C"}) {
    sim::Command c;
    c.path = root_.Path(sim::kInstalledHelper);
    c.args = {"firefox-preferences"};
    c.env = std::move(env);
    c.fds[0] = sim::Descriptor::Pipe();
    c.input = request;
    c.uid = uid;
    c.gid = uid;
    // Bounds the run, so a helper that hangs fails the test instead of blocking it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto out = sim::Run(ctx, c);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
    // here and an empty outcome returned.
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : sim::Outcome{};
  }

  testing::FakeRoot root_;
};

TEST_F(FirefoxRole, ABadRequestExitsOneWritingNothing) {
  const std::string account = AccountJSON(kGuid1, "tvmtest1", 4501);
  // Each of these is turned down before the role looks at its user ids, so the test gives the same
  // result with or without root. The last one is longer than the role will read.
  for (const std::string& bytes :
       {R"({"account":)" + account + R"(,"key":2,"value":{}})", R"({"account":)" + account + R"(,"key":-1,"value":{}})",
        R"({"account":)" + account + R"(,"value":{},"user":"root"})",
        R"({"account":)" + AccountJSON(kGuid1, "tvmtest1", 499) + R"(,"value":{}})",
        std::string(kFirefoxRequestLimit + 1, ' ') + "{}"}) {
    sim::Outcome out = Run(bytes);
    // Only the start of the request is printed, as the last one has more than 262144 characters.
    EXPECT_EQ(out.status, (sim::ExitStatus{false, 1})) << bytes.substr(0, 80);
    EXPECT_EQ(out.out, "");
  }
}

TEST_F(FirefoxRole, StartedAsTheUserWorksInItsHome) {
  // The ids must match exactly, because the requests and the chown below use the numbers 4501 and
  // 4502 directly.
  if (::geteuid() != 0 || testing::TestAccount("tvmtest1") != 4501u || testing::TestAccount("tvmtest2") != 4502u) {
    GTEST_SKIP() << "needs root and the test accounts";
  }
  // A home under the root rather than the account's own: nothing here touches the real one.
  const std::string home = root_.Path("/Users/tvmtest1");
  ::mkdir(root_.Path("/Users").c_str(), 0755);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // The role accepts a HOME only if the account's uid owns it, and the test made the directory as
  // root.
  ASSERT_EQ(::chown(home.c_str(), 4501, 4501), 0);
  const std::vector<std::string> env{"HOME=" + home, "LANG=C"};
  const std::string file = sim::prefs::DomainFile(home, kFirefoxDomain);

  sim::Outcome read = Run(ReadRequest(kGuid1, "tvmtest1", 4501), 4501, env);
  EXPECT_EQ(read.status, (sim::ExitStatus{false, 0}));
  EXPECT_EQ(read.out, "[{},{}]\n");

  sim::Outcome write = Run(WriteRequest(kGuid1, "tvmtest1", 4501, 1, false, R"({"true":true})"), 4501, env);
  EXPECT_EQ(write.status, (sim::ExitStatus{false, 0}));
  // The reply to a write does not show the new value; that is checked in the file, and by the read
  // below.
  EXPECT_EQ(write.out, "[{},{}]\n");
  EXPECT_EQ(testing::ReadFileOrDie(file), R"({"DisableEncryptedClientHello":true})");
  struct ::stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4501u);

  read = Run(ReadRequest(kGuid1, "tvmtest1", 4501), 4501, env);
  EXPECT_EQ(read.out, "[{},{\"true\":true}]\n");

  // Another user, a home of someone else, or no home: nothing is read.
  for (const auto& [uid, environment] :
       std::vector<std::pair<uid_t, std::vector<std::string>>>{{4502, env},
                                                               {4501, {"HOME=" + root_.Path("/Users"), "LANG=C"}},
                                                               {4501, {"LANG=C"}}}) {
    // The three refusals in turn: a process uid that is not the account's, a HOME owned by root,
    // and no HOME at all. The request is the one that succeeded above, so only the surroundings
    // differ.
    sim::Outcome refused = Run(ReadRequest(kGuid1, "tvmtest1", 4501), uid, environment);
    EXPECT_EQ(refused.status, (sim::ExitStatus{false, 1})) << uid;
    EXPECT_EQ(refused.out, "");
  }
}

// Started as root the role takes the account's home from the user database: the real home of
// tvmtest1, which only this test uses.
TEST_F(FirefoxRole, StartedAsRootBecomesTheUserBeforeTouchingAnything) {
  // tvmtest2 is not needed here: the role is started as root each time and becomes tvmtest1.
  if (::geteuid() != 0 || testing::TestAccount("tvmtest1") != 4501u) GTEST_SKIP() << "needs root and tvmtest1";
  const std::string home = "/home/tvmtest1";
  struct ::stat st {};
  if (::stat(home.c_str(), &st) != 0 || st.st_uid != 4501) GTEST_SKIP() << "tvmtest1 has no home of its own";
  const std::string file = sim::prefs::DomainFile(home, kFirefoxDomain);
  ::unlink(file.c_str());
  // A failed ASSERT returns from the test at once, so the file is removed by a destructor and not
  // by a last statement.
  struct Cleanup {
    std::string file;
    ~Cleanup() { ::unlink(file.c_str()); }
  } cleanup{file};

  // No uid and no HOME are passed, so this read works only if the role dropped to the account and
  // set HOME from the user database.
  sim::Outcome read = Run(ReadRequest(kGuid1, "tvmtest1", 4501));
  EXPECT_EQ(read.status, (sim::ExitStatus{false, 0}));
  EXPECT_EQ(read.out, "[{},{}]\n");
  sim::Outcome write = Run(WriteRequest(kGuid1, "tvmtest1", 4501, 0, false, R"({"true":true})"));
  EXPECT_EQ(write.status, (sim::ExitStatus{false, 0}));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A role that wrote before the drop, or never dropped, would leave a file owned by uid 0.
  EXPECT_EQ(st.st_uid, 4501u) << "written as root";
  EXPECT_EQ(testing::ReadFileOrDie(file), R"({"EnterprisePoliciesEnabled":true})");

  // An administrator's preferences are never forced, and are still put back.
  testing::AddUser("tvmtest1", "4501", kGuid1, /*admin=*/true);
  EXPECT_EQ(Run(WriteRequest(kGuid1, "tvmtest1", 4501, 1, false, R"({"true":true})")).status,
            (sim::ExitStatus{false, 1}));
  // Key 0 still holds the true written above, so this restore really removes it and is not just
  // skipped.
  EXPECT_EQ(Run(WriteRequest(kGuid1, "tvmtest1", 4501, 0, true, "{}")).status, (sim::ExitStatus{false, 0}));
  EXPECT_EQ(testing::ReadFileOrDie(file), "{}");

  // A record the directory no longer has: nothing is put back.
  testing::WriteFileOrDie(file, R"({"EnterprisePoliciesEnabled":true})");
  // Takes the record away behind the directory's back, while the system's own user database still
  // knows tvmtest1. So the role still becomes the user and it is the account check that stops it.
  ASSERT_EQ(::unlink(root_.Path("/private/var/db/sim/dirsvc/Local/Default/users/tvmtest1.json").c_str()), 0);
  sim::Outcome gone = Run(WriteRequest(kGuid1, "tvmtest1", 4501, 0, true, "{}"));
  EXPECT_EQ(gone.status, (sim::ExitStatus{false, 1}));
  EXPECT_EQ(gone.out, "");
  // The value is the true that a restore would normally remove, so finding it unchanged shows that
  // the role stopped before writing.
  EXPECT_EQ(testing::ReadFileOrDie(file), R"({"EnterprisePoliciesEnabled":true})");
}

}  // namespace
}  // namespace tavmin::macos::helper
