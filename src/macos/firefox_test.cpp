/*
 * Tests the reconciliation, the two decoders and the helper call, mostly without a real helper.
 * FakeFirefox keeps preferences in memory and logs preference calls and journal saves in one list,
 * so a test can compare their exact order. The FirefoxPolicy fixture puts the same fake behind a
 * pass over a temporary state directory, which adds the file, the lock and the checks made before
 * them. The last two tests build the helper's command and run the real role under a fake root.
 */
#include "macos/firefox.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "macos/trust.h"
#include "sim/prefs.h"
#include "sim/root.h"
#include "strictjson/writer.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

// The ids differ only in their last character, so kA sorts before kB and entries come in that
// order in the journal map.
constexpr const char* kA = "5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C0A";
constexpr const char* kB = "5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C0B";
const helper::Account kAliceAccount{kA, "alice", 501};
const helper::Account kBobAccount{kB, "bob", 502};

// Reduces an error to one word that a test can compare: ok for none, the failure code if the error
// carries one, and otherwise what helper::CodeOf makes of it.
std::string Code(const base::Error& err) {
  if (!err) return "ok";
  if (!failure::Of(err).empty()) return failure::Of(err).text();
  return helper::CodeOf(err, err.Message());
}

// A value other than true. The text goes into Plist byte for byte, so Text("false") holds five
// bytes and leaves True unset.
FirefoxValue Text(const std::string& typed) {
  FirefoxValue v;
  v.Plist.assign(typed.begin(), typed.end());
  return v;
}
FirefoxValue On() {
  FirefoxValue v;
  v.True = true;
  return v;
}

// The users' preferences as the role would find and change them, and a log of every call.
class FakeFirefox {
 public:
  // Per account and key: absent, "true", or another value's typed JSON.
  std::map<std::string, std::array<std::optional<std::string>, 2>> prefs;
  // A failure the role's account check gives for an account.
  std::map<std::string, base::Error> refusal;
  // A failure of one put-back, by "<name> <key>".
  std::map<std::string, base::Error> failing;
  // Saves are logged here as well as preference calls. Two separate lists could not show that a
  // save came before a write.
  std::vector<std::string> calls;

  // The callback keeps a pointer to this fake, which has to outlive it. Every call is logged
  // before a failure is looked up, so refused calls appear in the list too.
  firefoxPreferences op() {
    return [this](const base::Context&, const FirefoxRequest& r) -> base::Result<std::array<FirefoxValue, 2>> {
      const std::string& name = r.Account.RecordName;
      const std::string what = !r.Write ? "read " + name
                               : r.Restore ? "restore " + name + " " + std::to_string(r.Key)
                                           : "force " + name + " " + std::to_string(r.Key);
      calls.push_back(what);
      if (auto it = refusal.find(name); it != refusal.end()) return it->second;
      // Hits any write of that key, a forced one included, but no read. A refusal, checked just
      // before, stops reads as well.
      if (auto it = failing.find(name + " " + std::to_string(r.Key)); it != failing.end() && r.Write) return it->second;
      // Preferences go by generated_uid, while the two failure maps go by name. An account not
      // seen before starts here with both keys absent.
      auto& values = prefs[r.Account.GeneratedUID];
      if (!r.Write) {
        std::array<FirefoxValue, 2> out;
        for (size_t k = 0; k < 2; ++k) {
          if (values[k] == "true") out[k] = On();
          else if (values[k]) out[k] = Text(*values[k]);
        }
        return out;
      }
      auto& current = values[static_cast<size_t>(r.Key)];
      // A put-back acts only on a key that still holds true. A value the user has set since then
      // stays, and the call still succeeds.
      if (r.Restore && current != "true") return std::array<FirefoxValue, 2>{};
      // A value that is neither true nor text removes the key, which is how a preference that was
      // absent at first becomes absent again.
      if (r.Value.True) current = "true";
      else if (!r.Value.Plist.empty()) current = std::string(r.Value.Plist.begin(), r.Value.Plist.end());
      else current.reset();
      return std::array<FirefoxValue, 2>{};
    };
  }

  // Records the journal's entries and owned keys; fails the nth save (1-based) when told.
  firefoxSave save(int fail_at = 0) {
    // Each entry is logged as its name and one mark per key, so "save alice:-o" means key 0 is not
    // owned and key 1 is. An empty journal gives a bare "save". With fail_at 0 no save fails,
    // because the count is already 1 when it is compared.
    return [this, fail_at](const firefoxJournal& j) -> base::Error {
      std::string what = "save";
      for (const auto& [key, owner] : j) {
        what += " " + owner.account.RecordName + ":" + (owner.values[0].owned ? "o" : "-") +
                (owner.values[1].owned ? "o" : "-");
      }
      calls.push_back(what);
      ++saves_;
      return saves_ == fail_at ? base::New("disk full") : base::Error();
    };
  }

 private:
  // Counts over the fake's whole life. Clearing calls does not reset it, and callbacks from
  // several save() calls share it.
  int saves_ = 0;
};

// The handler captures this, so a Logged must stay where it was built. lines comes before logger
// so that it exists before the first line arrives and outlives the logger.
struct Logged {
  std::vector<std::string> lines;
  logfmt::Logger logger{logfmt::Handler(
      [this](std::string_view line) {
        lines.emplace_back(line);
        return base::Error();
      },
      logfmt::Level::kDebug)};
};

// The arguments go key by key: before and owned of key 0, then those of key 1.
firefoxOwner Owner(const helper::Account& account, FirefoxValue before0, bool owned0, FirefoxValue before1,
                   bool owned1) {
  return firefoxOwner{account, {firefoxPreference{std::move(before0), owned0}, firefoxPreference{std::move(before1), owned1}}};
}

// Static because the fixture's Pass uses the returned reference as a default argument and tests
// hand it on freely.
const base::Context& Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

TEST(FirefoxReconcile, AValueAlreadyTrueIsNeverOwnedWrittenOrPutBack) {
  FakeFirefox fx;
  Logged log;
  // Key 0 is true before this system does anything and key 1 holds false, so only key 1 may be
  // written.
  fx.prefs[kA] = {"true", "false"};
  firefoxJournal journal;
  FirefoxOutcome out = reconcileFirefox(Background(), journal, kAliceAccount, fx.op(), fx.save(), log.logger);
  EXPECT_FALSE(out.restore);
  EXPECT_FALSE(out.apply);
  // The entry is saved, then the key marked owned, before the preference is changed.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"read alice", "save alice:--", "save alice:-o", "force alice 1"}));
  // The true found in key 0 is remembered but not owned. Key 1 keeps the false it had, not the
  // true just written over it.
  EXPECT_EQ(journal.at(kA), Owner(kAliceAccount, On(), false, Text("false"), true));

  // The next pass finds both true and changes nothing.
  fx.calls.clear();
  out = reconcileFirefox(Background(), journal, kAliceAccount, fx.op(), fx.save(), log.logger);
  EXPECT_FALSE(out.apply);
  // No save either: the account is unchanged, and a true value is skipped before its owned flag is
  // looked at.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"read alice"}));

  // The release puts back only the key this system wrote.
  fx.calls.clear();
  out = reconcileFirefox(Background(), journal, std::nullopt, fx.op(), fx.save(), log.logger);
  EXPECT_FALSE(out.restore);
  // The bare save is the journal after its only entry was erased. Key 0 is not asked for at all,
  // because it was never owned.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"restore alice 1", "save"}));
  EXPECT_EQ(fx.prefs[kA][0], "true");
  EXPECT_EQ(fx.prefs[kA][1], "false");
  EXPECT_TRUE(journal.empty());
}

TEST(FirefoxReconcile, AnAccountSwitchPutsBackKeyOneThenKeyZeroAndDropsTheEntry) {
  FakeFirefox fx;
  Logged log;
  fx.prefs[kA] = {"true", "true"};
  // Both keys are owned, with different pasts: key 0 was absent and key 1 held false. The restore
  // has to tell these apart.
  firefoxJournal journal{{kA, Owner(kAliceAccount, FirefoxValue{}, true, Text("false"), true)}};
  FirefoxOutcome out = reconcileFirefox(Background(), journal, kBobAccount, fx.op(), fx.save(), log.logger);
  EXPECT_FALSE(out.restore);
  EXPECT_FALSE(out.apply);
  // Bob starts with both keys absent. His entry is saved with nothing owned, then each key has its
  // own save and write, so the journal does not claim key 1 while only key 0 is being changed.
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"restore alice 1", "restore alice 0", "save", "read bob",
                                                "save bob:--", "save bob:o-", "force bob 0", "save bob:oo",
                                                "force bob 1"}));
  // Absent again, which is not the same as false.
  EXPECT_FALSE(fx.prefs[kA][0]);
  EXPECT_EQ(fx.prefs[kA][1], "false");
  EXPECT_EQ(fx.prefs[kB][0], "true");
  EXPECT_EQ(fx.prefs[kB][1], "true");
  EXPECT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal.at(kB), Owner(kBobAccount, FirefoxValue{}, true, FirefoxValue{}, true));
}

TEST(FirefoxReconcile, AChangedAccountIsForgottenAndAProtectedOneKept) {
  struct Case {
    const char* what;
    base::Error refusal;
    bool selected;  // bob selected, or a release
    bool kept;
    const char* restore;
    bool warned;
  };
  // A changed identity drops the entry either way and counts as a success with a warning. A
  // protected account is reported either way, but its entry is kept only while bob is selected,
  // because a release keeps nothing.
  const Case cases[] = {
      {"changed, bob selected", helper::ErrFirefoxIdentityChanged, true, false, "ok", true},
      {"changed, release", helper::ErrFirefoxIdentityChanged, false, false, "ok", true},
      {"protected, bob selected", helper::ErrFirefoxProtectedAccount, true, true, "protected_account", false},
      {"protected, release", helper::ErrFirefoxProtectedAccount, false, false, "protected_account", false},
  };
  for (const Case& c : cases) {
    FakeFirefox fx;
    Logged log;
    // Refusals go by name, so bob's own calls still succeed.
    fx.refusal["alice"] = c.refusal;
    firefoxJournal journal{{kA, Owner(kAliceAccount, FirefoxValue{}, true, FirefoxValue{}, true)}};
    const std::optional<helper::Account> selected = c.selected ? std::optional(kBobAccount) : std::nullopt;
    FirefoxOutcome out = reconcileFirefox(Background(), journal, selected, fx.op(), fx.save(), log.logger);
    EXPECT_EQ(Code(out.restore), c.restore) << c.what;
    EXPECT_FALSE(out.apply) << c.what;  // an earlier account never keeps the selected one from being applied
    EXPECT_EQ(journal.count(kA), c.kept ? 1u : 0u) << c.what;
    // Bob's entry appears whenever he is selected, whatever became of alice's.
    EXPECT_EQ(journal.count(kB), c.selected ? 1u : 0u) << c.what;
    // A changed account ends its restore at once; any other failure still tries key 0.
    EXPECT_EQ(fx.calls[1], c.warned ? "save" : "restore alice 0") << c.what;
    ASSERT_EQ(log.lines.size(), c.warned ? 1u : 0u) << c.what;
    if (c.warned) {
      EXPECT_NE(log.lines[0].find(R"("level":"warn","message":"Skipped Firefox preference restore because the )"
                                  R"(account disappeared or changed","event":"macos.firefox_account_changed")"),
                std::string::npos)
          << log.lines[0];
    }
  }
}

TEST(FirefoxReconcile, OneFailedKeyStillPutsBackTheOther) {
  FakeFirefox fx;
  Logged log;
  fx.prefs[kA] = {"true", "true"};
  // Key 1 is tried first, so a restore that stopped at the first error would never reach key 0.
  fx.failing["alice 1"] = ErrUnavailable.error();
  firefoxJournal journal{{kA, Owner(kAliceAccount, FirefoxValue{}, true, FirefoxValue{}, true)}};
  FirefoxOutcome out = reconcileFirefox(Background(), journal, kBobAccount, fx.op(), fx.save(), log.logger);
  EXPECT_EQ(Code(out.restore), "macos_native_unavailable");
  EXPECT_EQ(fx.calls[0], "restore alice 1");
  EXPECT_EQ(fx.calls[1], "restore alice 0");
  EXPECT_FALSE(fx.prefs[kA][0]);
  // The kept entry still marks both keys as owned. The next pass asks for key 0 again, and the
  // fake leaves it alone because it no longer holds true.
  EXPECT_EQ(journal.count(kA), 1u) << "kept for the next pass";
}

TEST(FirefoxReconcile, NoPreferenceChangesBeforeTheJournalSaysSo) {
  // The first save stores the new entry and the second marks key 0 as owned. A failure of either
  // has to end the pass before any write.
  for (int fail_at : {1, 2}) {
    FakeFirefox fx;
    Logged log;
    firefoxJournal journal;
    FirefoxOutcome out = reconcileFirefox(Background(), journal, kAliceAccount, fx.op(), fx.save(fail_at), log.logger);
    EXPECT_EQ(out.apply.Message(), "disk full") << fail_at;
    for (const std::string& call : fx.calls) EXPECT_EQ(call.find("force"), std::string::npos) << fail_at;
  }
  // A failed save after a successful restore is a restore failure; the selected account still applies.
  FakeFirefox fx;
  Logged log;
  firefoxJournal journal{{kA, Owner(kAliceAccount, FirefoxValue{}, false, FirefoxValue{}, true)}};
  // Save number one is the one made after alice's entry was erased. Bob's saves come later in the
  // count and succeed, so only the restore outcome carries the error.
  FirefoxOutcome out = reconcileFirefox(Background(), journal, kBobAccount, fx.op(), fx.save(1), log.logger);
  EXPECT_EQ(out.restore.Message(), "disk full");
  EXPECT_FALSE(out.apply);
}

TEST(FirefoxReconcile, ACrashBetweenOwnedAndTheWriteIsRepairedOnTheNextPass) {
  // The journal owns key 1, but the crash came before the preference was written.
  const firefoxJournal crashed{{kA, Owner(kAliceAccount, FirefoxValue{}, false, Text("false"), true)}};
  {
    FakeFirefox fx;
    Logged log;
    fx.prefs[kA] = {"true", "false"};
    firefoxJournal journal = crashed;
    EXPECT_FALSE(reconcileFirefox(Background(), journal, kAliceAccount, fx.op(), fx.save(), log.logger).apply);
    // Key 1 is already marked as owned on disk, so the write is repeated without another save.
    EXPECT_EQ(fx.calls, (std::vector<std::string>{"read alice", "force alice 1"}));
    // The before value is still the first one found. Taking it anew on each pass could record this
    // system's own true as the user's value.
    EXPECT_EQ(journal, crashed);
  }
  {
    // At release the put-back meets the user's own value and leaves it.
    FakeFirefox fx;
    Logged log;
    fx.prefs[kA] = {"true", "false"};
    firefoxJournal journal = crashed;
    EXPECT_FALSE(reconcileFirefox(Background(), journal, std::nullopt, fx.op(), fx.save(), log.logger).restore);
    // The put-back is requested because the journal says the key is owned. The fake then finds
    // false instead of true and changes nothing.
    EXPECT_EQ(fx.calls, (std::vector<std::string>{"restore alice 1", "save"}));
    EXPECT_EQ(fx.prefs[kA][1], "false");
  }
  {
    // An entry whose account was renamed is stored again under the new name before anything changes.
    FakeFirefox fx;
    Logged log;
    firefoxJournal journal = crashed;
    // The same generated_uid finds the old entry, and the new name makes the account comparison
    // fail.
    const helper::Account renamed{kA, "alicia", 501};
    EXPECT_FALSE(reconcileFirefox(Background(), journal, renamed, fx.op(), fx.save(), log.logger).apply);
    // The first save stores the new name with the old flags. Key 0 then needs a save of its own
    // before its write, while key 1 was owned already and is written without one.
    EXPECT_EQ(fx.calls, (std::vector<std::string>{"read alicia", "save alicia:-o", "save alicia:oo", "force alicia 0",
                                                  "force alicia 1"}));
    EXPECT_EQ(journal.at(kA).account, renamed);
    EXPECT_EQ(journal.at(kA).values[1].before, Text("false")) << "what was found first stays";
  }
}

TEST(FirefoxJournalDecoding, AnythingButTheJournalsOwnShapeIsUnreadable) {
  // A well-formed entry for the key X. The cases below wrap it or break one rule of it at a time.
  const std::string entry =
      R"({"account":{"generated_uid":"X","record_name":"alice","uid":501},"values":[{"before":{},"owned":true},)"
      R"({"before":{"plist":"ZmFsc2U="},"owned":false}]})";
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  // For the unknown key, the last brace of the entry is cut off so that a member can be added
  // before the entry and the journal are closed again. An empty object is a valid journal with no
  // entries, unlike null.
  const Case cases[] = {
      {"one entry", R"({"X":)" + entry + "}\n", true},
      {"empty", "{}", true},
      {"filed under another key", R"({"Y":)" + entry + "}", false},
      {"null", "null", false},
      {"null entry", R"({"X":null})", false},
      {"trailing data", R"({"X":)" + entry + "}{}", false},
      {"unknown key", R"({"X":)" + entry.substr(0, entry.size() - 1) + R"(,"extra":1}})", false},
      {"one value", R"({"X":{"account":{"generated_uid":"X","record_name":"a","uid":501},"values":[{}]}})", false},
      {"three values",
       R"({"X":{"account":{"generated_uid":"X","record_name":"a","uid":501},"values":[{},{},{}]}})", false},
      {"an array", "[]", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeFirefoxJournal(c.bytes).has_value(), c.ok) << c.what;
  // Reads the first case again, so the valid entry has to stay at the head of the table.
  auto journal = decodeFirefoxJournal(cases[0].bytes);
  ASSERT_TRUE(journal);
  // The plist text is base64 in the file and comes back decoded, and an empty before object gives
  // a default value.
  EXPECT_EQ(journal->at("X"), Owner(helper::Account{"X", "alice", 501}, FirefoxValue{}, true, Text("false"), false));
}

TEST(FirefoxReplyDecoding, ExactlyTwoValuesOfTheRolesShape) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The last two cases sit on either side of the plist limit. Four base64 characters carry three
  // bytes, so with a limit of 10 the first would have 16 characters for 12 bytes and be refused,
  // and the second 12 characters for 9 bytes and be accepted.
  const Case cases[] = {
      {"[{\"true\":true},{}]\n", true},
      {R"([{},{"plist":"ZmFsc2U="}])", true},
      {"[{}]", false},
      {"[{},{},{}]", false},
      {R"([{},{"false":true}])", false},
      {"[{},{}]x", false},
      {"null", false},
      {R"([{},{"plist":"*"}])", false},
      {R"([{},{"plist":")" + std::string((helper::kFirefoxPlistLimit + 3) / 3 * 4, 'A') + "\"}]", false},
      {R"([{},{"plist":")" + std::string(helper::kFirefoxPlistLimit / 3 * 4, 'A') + "\"}]", true},
  };
  // Only the first 60 bytes are printed on a failure, because two of the inputs are very long.
  for (const Case& c : cases) EXPECT_EQ(decodeFirefoxReply(c.bytes).has_value(), c.ok) << c.bytes.substr(0, 60);
  EXPECT_EQ((*decodeFirefoxReply("[{\"true\":true},{}]"))[0], On());
}

// A pass over a state directory with the installation check and the role replaced.
class FirefoxPolicy : public ::testing::Test {
 protected:
  FirefoxOutcome Pass(const std::optional<Account>& account, const base::Context& ctx = Background()) {
    // The check reads install_ when it is called, so a test can change the result between passes.
    // The preferences stay in fx_ from one pass to the next, as a real user's would.
    firefoxSystem system{[this] {
                           ++install_checks_;
                           return install_;
                         },
                         fx_.op()};
    return reconcileFirefoxPolicy(ctx, dir_.path(), account, log_.logger, system);
  }
  std::string JournalPath() const { return dir_.Join("firefox-policy.json"); }
  bool Exists(const std::string& name) const { return ::access(dir_.Join(name).c_str(), F_OK) == 0; }

  testing::TempDir dir_;
  FakeFirefox fx_;
  Logged log_;
  base::Error install_;
  int install_checks_ = 0;
  const Account alice_{kA, 501, "alice"};
  const Account bob_{kB, 502, "bob"};
};

TEST_F(FirefoxPolicy, NothingToPutBackReturnsAtOnceWithoutTheInstallationCheck) {
  // A check that would fail makes the early return visible: if it ran, apply would carry this
  // error.
  install_ = base::New("untrusted");
  FirefoxOutcome out = Pass(std::nullopt);
  EXPECT_FALSE(out.restore);
  EXPECT_FALSE(out.apply);
  EXPECT_EQ(install_checks_, 0);
  EXPECT_TRUE(fx_.calls.empty());
  // With an account the check comes first and decides.
  out = Pass(alice_);
  EXPECT_EQ(out.apply.Message(), "untrusted");
  EXPECT_EQ(install_checks_, 1);
  EXPECT_TRUE(fx_.calls.empty());
  // The check comes before the lock is opened, so a refused installation leaves no file behind.
  EXPECT_FALSE(Exists("firefox-policy.lock"));
  // A lock file alone means a pass may have begun: a release then checks.
  testing::WriteFileOrDie(dir_.Join("firefox-policy.lock"), "");
  // The error is in apply although this is a release, because the pass ended before it had any
  // restore outcome.
  EXPECT_EQ(Pass(std::nullopt).apply.Message(), "untrusted");
}

TEST_F(FirefoxPolicy, TheJournalIsWrittenIndentedAndPrivateAndDeletedAtRelease) {
  // One key that is already true and one that is absent give an entry with both kinds of before
  // value and both owned states.
  fx_.prefs[kA] = {"true", std::nullopt};
  FirefoxOutcome out = Pass(alice_);
  EXPECT_FALSE(out.restore);
  EXPECT_FALSE(out.apply);
  // Comparing the whole text pins the field names, their order, the indentation and the final
  // newline. An absent value is stored as an empty object, with no false or empty member written
  // out.
  EXPECT_EQ(testing::ReadFileOrDie(JournalPath()),
            "{\n"
            "  \"5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C0A\": {\n"
            "    \"account\": {\n"
            "      \"generated_uid\": \"5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C0A\",\n"
            "      \"record_name\": \"alice\",\n"
            "      \"uid\": 501\n"
            "    },\n"
            "    \"values\": [\n"
            "      {\n"
            "        \"before\": {\n"
            "          \"true\": true\n"
            "        },\n"
            "        \"owned\": false\n"
            "      },\n"
            "      {\n"
            "        \"before\": {},\n"
            "        \"owned\": true\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");
  struct ::stat st {};
  ASSERT_EQ(::stat(JournalPath().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("firefox-policy.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Bob next: alice's entry goes, bob's comes.
  fx_.calls.clear();
  out = Pass(bob_);
  EXPECT_FALSE(out.restore);
  EXPECT_FALSE(out.apply);
  // Alice's key 1 was absent when first found, so the switch to bob removes it again.
  EXPECT_FALSE(fx_.prefs[kA][1]);
  auto journal = decodeFirefoxJournal(testing::ReadFileOrDie(JournalPath()));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->size(), 1u);
  EXPECT_EQ(journal->count(kB), 1u);

  // The release: everything put back and the journal gone, whatever failed.
  fx_.failing["bob 0"] = ErrUnavailable.error();
  out = Pass(std::nullopt);
  EXPECT_EQ(Code(out.restore), "macos_native_unavailable");
  EXPECT_FALSE(out.apply);
  EXPECT_FALSE(Exists("firefox-policy.json"));
  EXPECT_FALSE(fx_.prefs[kB][1]);
}

TEST_F(FirefoxPolicy, AnUnreadableJournalChangesNothingWithAnAccountAndIsDeletedWithout) {
  const std::string misfiled =
      R"({"5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C0B":{"account":{"generated_uid":"5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C0A",)"
      R"("record_name":"alice","uid":501},"values":[{"before":{},"owned":true},{"before":{},"owned":true}]}})";
  // One input parses but files alice's account under bob's id, one is null, and the last is 262150
  // bytes long, six more than the read bound.
  for (const std::string& bytes : {misfiled, std::string("null"), std::string("{\"x\":") + std::string(262144, ' ') + "}"}) {
    testing::WriteFileOrDie(JournalPath(), bytes);
    FirefoxOutcome out = Pass(alice_);
    EXPECT_FALSE(out.restore);
    EXPECT_EQ(Code(out.apply), "macos_native_unavailable");
    // The bytes have to survive unchanged: a pass that started over with an empty journal would
    // overwrite the values they may still hold.
    EXPECT_EQ(testing::ReadFileOrDie(JournalPath()), bytes);
    out = Pass(std::nullopt);
    EXPECT_EQ(Code(out.restore), "macos_native_unavailable");
    EXPECT_FALSE(out.apply);
    EXPECT_FALSE(Exists("firefox-policy.json"));
    // Neither pass reaches the preferences, since without a journal there is no telling which keys
    // are owned.
    EXPECT_TRUE(fx_.calls.empty());
  }
}

TEST_F(FirefoxPolicy, AJournalPastItsReadBoundIsNeverWritten) {
  // Two kept entries holding the longest values there are, and a third account with the same.
  const std::string longest(helper::kFirefoxPlistLimit, 'x');
  // The setup needs these two entries to fit within the read bound and a third of the same size to
  // go past it. If kFirefoxPlistLimit or kFirefoxJournalLimit changes, that has to be checked
  // again.
  firefoxJournal kept{{kA, Owner(kAliceAccount, Text(longest), true, Text(longest), true)},
                      {kB, Owner(kBobAccount, Text(longest), true, Text(longest), true)}};
  std::string text = strictjson::Indent(strictjson::Marshal(kept)) + "\n";
  testing::WriteFileOrDie(JournalPath(), text);
  // Protected accounts keep their entries while another account is selected, so the journal does
  // not shrink before carol's entry is added.
  fx_.refusal["alice"] = helper::ErrFirefoxProtectedAccount;
  fx_.refusal["bob"] = helper::ErrFirefoxProtectedAccount;
  constexpr const char* kC = "5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C0C";
  fx_.prefs[kC] = {longest, longest};
  FirefoxOutcome out = Pass(Account{kC, 503, "carol"});
  EXPECT_EQ(Code(out.restore), "protected_account");
  // The save of carol's new entry is the one refused, before either of her keys is marked as
  // owned.
  EXPECT_EQ(Code(out.apply), "macos_native_unavailable");
  // The size is checked before the file is opened for writing, so the earlier journal is still
  // whole.
  EXPECT_EQ(testing::ReadFileOrDie(JournalPath()), text);
  for (const std::string& call : fx_.calls) EXPECT_EQ(call.find("force"), std::string::npos) << call;
}

TEST_F(FirefoxPolicy, ADirectoryThatIsNotPrivateIsRefused) {
  // Opens the directory to group and others, which is enough for the private check to refuse it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_EQ(Code(Pass(alice_).apply), "macos_native_unavailable");
  EXPECT_TRUE(fx_.calls.empty());
  // The directory is checked before the lock file is created in it.
  EXPECT_FALSE(Exists("firefox-policy.lock"));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
}

TEST_F(FirefoxPolicy, APassWaitsForTheLockWithinItsDeadline) {
  testing::WriteFileOrDie(dir_.Join("firefox-policy.lock"), "");
  ASSERT_EQ(::chmod(dir_.Join("firefox-policy.lock").c_str(), 0600), 0);
  // A separate open of the same file has its own flock, so it blocks the pass even though both are
  // in one process.
  base::UniqueFd other(::open(dir_.Join("firefox-policy.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  // Much shorter than the 12 seconds of a pass. The caller's earlier deadline holds inside the
  // pass as well, so the wait ends after about 200 ms.
  auto [ctx, cancel] = base::WithTimeout(Background(), std::chrono::milliseconds(200));
  FirefoxOutcome out = Pass(alice_, ctx);
  // The deadline error comes through as it is, not turned into macos_native_unavailable.
  EXPECT_TRUE(base::Is(out.apply, base::DeadlineExceeded())) << out.apply.Message();
  EXPECT_TRUE(fx_.calls.empty());
  // Closing the descriptor gives up the lock, and the next pass can take it.
  other.reset();
  EXPECT_FALSE(Pass(alice_).apply);
  EXPECT_EQ(fx_.calls.front(), "read alice");
}

TEST(FirefoxCommand, AGraphicalSessionGoesThroughLaunchctlAndOtherwiseAsTheUser) {
  testing::FakeRoot root;
  auto graphical = firefoxPreferencesCommand(helper::Account{kA, "alice", 501}, true);
  ASSERT_TRUE(graphical.ok());
  EXPECT_EQ(graphical->path, root.Path("/bin/launchctl"));
  EXPECT_EQ(graphical->args, (std::vector<std::string>{"asuser", "501", root.Path(kInstalledHelper),
                                                       "firefox-preferences"}));
  EXPECT_EQ(graphical->env, (std::vector<std::string>{"LANG=C"}));
  // No uid is set on this route, because the role changes to the user by itself.
  EXPECT_FALSE(graphical->uid);
  EXPECT_EQ(graphical->on_deadline, sim::DeadlineAction::kKillGroup);
  EXPECT_EQ(graphical->pipe_grace, std::chrono::seconds(3));

  // This process's own user stands in for the account without a graphical session.
  const uid_t self = ::geteuid();
  std::optional<helper::firefoxUser> user = helper::lookupFirefoxUser(self);
  ASSERT_TRUE(user);
  if (user->home.empty() || user->home.front() != '/' || user->home == "/") GTEST_SKIP() << "no usable home";
  // The name comes from the user database, so the comparison with the account's record name
  // succeeds here.
  auto direct = firefoxPreferencesCommand(helper::Account{kA, user->name, self}, false);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->path, root.Path(kInstalledHelper));
  EXPECT_EQ(direct->args, (std::vector<std::string>{"firefox-preferences"}));
  EXPECT_EQ(direct->env, (std::vector<std::string>{"HOME=" + user->home, "LANG=C"}));
  EXPECT_EQ(direct->uid, self);
  EXPECT_EQ(direct->gid, user->gid);
  EXPECT_EQ(direct->on_deadline, sim::DeadlineAction::kKillGroup);

  // The uid exists but belongs to another name, so no command is built.
  EXPECT_EQ(Code(firefoxPreferencesCommand(helper::Account{kA, "someone-else", self}, false).error()),
            "account_unavailable");
  // Relies on the machine having no user with this very high uid.
  EXPECT_EQ(Code(firefoxPreferencesCommand(helper::Account{kA, "nobody-here", 4294967000u}, false).error()),
            "account_unavailable");
}

// The role run for real, as the daemon runs it, on the real home of tvmtest2 (which only this
// test uses).
TEST(FirefoxCall, RunsTheRoleWithAndWithoutAGraphicalSession) {
  // The role really changes user and writes to that user's home, so the test needs root and an
  // account with exactly this uid.
  if (::geteuid() != 0 || testing::TestAccount("tvmtest2") != 4502u) GTEST_SKIP() << "needs root and tvmtest2";
  const std::string home = "/home/tvmtest2";
  struct ::stat st {};
  if (::stat(home.c_str(), &st) != 0 || st.st_uid != 4502) GTEST_SKIP() << "tvmtest2 has no home of its own";
  const std::string file = sim::prefs::DomainFile(home, helper::kFirefoxDomain);
  ::unlink(file.c_str());
  // A destructor removes the file even when an ASSERT leaves the test early. It was also removed
  // above, so that an earlier run cannot decide the result.
  struct Cleanup {
    std::string file;
    ~Cleanup() { ::unlink(file.c_str()); }
  } cleanup{file};

  testing::FakeRoot root;
  root.Install(TAVMIN_APP, kInstalledHelper, 0755);
  root.InstallTool("launchctl");
  testing::AddUser("tvmtest2", "4502", kB);
  const helper::Account account{kB, "tvmtest2", 4502};
  // The list of console sessions under the fake root. The test rewrites it to choose between the
  // two ways of starting the role.
  const std::string registry = root.Path("/private/var/db/sim/console/IOConsoleUsers.json");

  // No graphical session: the role starts as the user.
  testing::WriteFileOrDie(registry, "[]");
  FirefoxRequest force;
  force.Account = account;
  force.Key = 1;
  force.Write = true;
  force.Value.True = true;
  auto done = callFirefoxPreferences(Background(), force);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // A write answers with two empty values. What it did can only be seen in the file or by a later
  // read.
  EXPECT_EQ(*done, (std::array<FirefoxValue, 2>{}));
  // Key 1 alone is in the file: a forced write leaves the other key absent.
  EXPECT_EQ(testing::ReadFileOrDie(file), R"({"DisableEncryptedClientHello":true})");
  // With no session listed, launchctl must not be called at all.
  EXPECT_EQ(root.ToolCalls("launchctl"), "");

  // A graphical session: through launchctl, and the role drops to the user itself.
  testing::WriteFileOrDie(registry, R"([{"kCGSSessionUserIDKey":4502,"kCGSSessionOnConsoleKey":true}])");
  FirefoxRequest read;
  read.Account = account;
  auto values = callFirefoxPreferences(Background(), read);
  ASSERT_TRUE(values.ok()) << values.error().Message();
  // The value written by the direct route is read back through the session route, so both reach
  // the same file. Key 0 was never written and is still absent.
  EXPECT_EQ(*values, (std::array<FirefoxValue, 2>{FirefoxValue{}, On()}));
  EXPECT_NE(root.ToolCalls("launchctl").find(R"("argv":["asuser","4502")"), std::string::npos);

  // The role's own failure, and the account check made before any start.
  testing::WriteFileOrDie(file, "{");
  // The preferences file is now a lone brace. The role fails on it, and the caller sees the
  // general code for a failed run.
  EXPECT_EQ(Code(callFirefoxPreferences(Background(), read).error()), "macos_native_unavailable");
  FirefoxRequest changed;
  // The directory lists this user under kB, so the id kA no longer matches the name and uid.
  changed.Account = helper::Account{kA, "tvmtest2", 4502};
  EXPECT_EQ(Code(callFirefoxPreferences(Background(), changed).error()), "identity_changed");
  // An ended context starts nothing.
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  // The cancellation is returned as it is, because the context is checked before the account and
  // before any process is started.
  EXPECT_TRUE(base::Is(callFirefoxPreferences(ctx, read).error(), base::Canceled()));
}

}  // namespace
}  // namespace tavmin::macos
