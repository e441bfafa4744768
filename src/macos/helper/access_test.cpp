/*
 * Checks an account-access role at three depths: the decoder on raw request bodies, Perform called
 * in-process, and the role as a started process. The in-process tests share a fixture holding a
 * simulated root, directory and clock, and send requests through one helper that notes the failure
 * code, the reply, the ledger's outcome and how often the started hook fired. State is prepared by
 * calling the policy, hold and ssh functions directly, so the setup does not count towards the
 * request under test. The process tests build on the same fixture, run as root, and compare the
 * order of fence files, record changes, reply and exit.
 */
#include "macos/helper/access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "macos/helper/frame.h"
#include "macos/helper/policies.h"
#include "macos/helper/ssh.h"
#include "sim/dirsvc.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "strictjson/record.h"
#include "strictjson/writer.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

using std::chrono::seconds;

// The same value is spelled out again in the decoder table and in Body, because raw JSON literals
// can't use the constant. A change here has to be made in those places too.
constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";
constexpr const char* kOtherUUID = "7D2E1B3C-4A5F-4C6D-9E8F-112233445566";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";
const std::string kR1 = "0123456789abcdef0123456789abcdef";
const std::string kR2 = "fedcba9876543210fedcba9876543210";

// An error object that converts to false means success, so setup calls and refusals can both be
// compared as plain text, with "ok" for no error.
std::string Code(const base::Error& err) { return err ? CodeOf(err, "?") : "ok"; }

// Each rejected body differs from an acceptable one in as little as possible, so a failing row
// points at one rule. The rows pass only the varying part, which has to begin with a comma because
// it is pasted straight after the account object.
TEST(DecodeAccessRequest, Table) {
  const std::string account = R"("account":{"generated_uid":"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22","uid":501,"record_name":"alice"})";
  auto req = [&](const std::string& rest) { return R"({"access_version":"1.0",)" + account + rest + "}"; };
  const std::string nonce = R"(,"fence_nonce":"00112233445566778899aabbccddeeff")";
  const std::string rid = R"(,"resource_id":"0123456789abcdef0123456789abcdef")";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"status", req(R"(,"operation":"status")"), true},
      {"status with a nonce", req(R"(,"operation":"status")" + nonce), false},
      {"status with a resource id", req(R"(,"operation":"status")" + rid), false},
      {"install", req(R"(,"operation":"install")" + rid + R"(,"release_at":1767700000)" + nonce), true},
      {"install with the time as 1.7677e9", req(R"(,"operation":"install")" + rid + R"(,"release_at":1.7677e9)" + nonce),
       true},
      {"install without a nonce", req(R"(,"operation":"install")" + rid + R"(,"release_at":1767700000)"), false},
      {"install without a release time", req(R"(,"operation":"install")" + rid + nonce), false},
      {"install without a resource id", req(R"(,"operation":"install","release_at":1767700000)" + nonce), false},
      {"install at a fraction", req(R"(,"operation":"install")" + rid + R"(,"release_at":17677000.5)" + nonce), false},
      {"install at a text time", req(R"(,"operation":"install")" + rid + R"(,"release_at":"1767700000")" + nonce),
       false},
      {"renew", req(R"(,"operation":"renew")" + rid + R"(,"release_at":1767700000)" + nonce), true},
      {"remove", req(R"(,"operation":"remove")" + rid + nonce), true},
      {"remove with a release time", req(R"(,"operation":"remove")" + rid + R"(,"release_at":1)" + nonce), false},
      {"hold without a resource id", req(R"(,"operation":"hold")" + nonce), true},
      {"hold with one", req(R"(,"operation":"hold")" + rid + nonce), true},
      {"release with an empty resource id", req(R"(,"operation":"release","resource_id":"")" + nonce), false},
      {"upper-case resource id",
       req(R"(,"operation":"remove","resource_id":"0123456789ABCDEF0123456789ABCDEF")" + nonce), false},
      {"short nonce", req(R"(,"operation":"ssh_deny","fence_nonce":"0011")"), false},
      {"upper-case nonce", req(R"(,"operation":"ssh_deny","fence_nonce":"00112233445566778899AABBCCDDEEFF")"), false},
      {"nonce that is no text", req(R"(,"operation":"ssh_deny","fence_nonce":1)"), false},
      {"ssh_allow", req(R"(,"operation":"ssh_allow")" + nonce), true},
      {"end_session", req(R"(,"operation":"end_session")" + nonce), true},
      {"end_session with a resource id", req(R"(,"operation":"end_session")" + rid + nonce), false},
      {"network_off", req(R"(,"operation":"network_off")" + nonce), true},
      {"an unknown operation", req(R"(,"operation":"lock")" + nonce), false},
      {"operation in another case", req(R"(,"operation":"Status")"), false},
      {"an extra member", req(R"(,"operation":"status","extra":true)"), false},
      {"no access version", R"({"operation":"status",)" + account + "}", false},
      {"another access version", R"({"access_version":"1.1","operation":"status",)" + account + "}", false},
      {"no account", R"({"access_version":"1.0","operation":"status"})", false},
      {"lower-case UUID",
       R"({"access_version":"1.0","operation":"status","account":{"generated_uid":"2f1c7e4a-93d0-4b6e-8a51-0c3d9e7f1a22","uid":501,"record_name":"alice"}})",
       false},
      {"a duplicate member", req(R"(,"operation":"status","operation":"status")"), false},
      {"an array", "[]", false},
  };
  // Acceptance alone is not enough: whatever the breach, from a duplicate member to a body that is
  // an array, the error must carry the same code.
  for (const Case& c : cases) {
    base::Result<AccessRequest> got = DecodeAccessRequest(c.body);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!got.ok()) {
      EXPECT_EQ(Code(got.error()), "invalid_invocation") << c.name;
    }
  }
  // The table only shows that a body is accepted, so one install is decoded again to check the
  // fields. The exponent form 1.7677e9 must come out as the whole number 1767700000, while the
  // table refuses 17677000.5 for its fraction.
  base::Result<AccessRequest> install =
      DecodeAccessRequest(req(R"(,"operation":"install")" + rid + R"(,"release_at":1.7677e9)" + nonce));
  ASSERT_TRUE(install.ok());
  EXPECT_EQ(install->Operation, "install");
  EXPECT_EQ(install->Account, (Account{kAlice, "alice", 501}));
  EXPECT_EQ(install->ResourceID, kR1);
  EXPECT_EQ(install->ReleaseAt, 1767700000);
  EXPECT_EQ(install->FenceNonce, kNonce);
}

// Perform on the simulated directory with a ledger that records when the started record would be
// written and what the account's policies were at that moment.
class PerformTest : public ::testing::Test {
 protected:
  // Alice is the ordinary account that requests name by default; the administrator exists for the
  // protected-account rules. The uids and UUIDs must agree with the Account values in the
  // requests, or Perform answers identity_changed.
  void SetUp() override {
    testing::AddUser("alice", "501", kAlice);
    testing::AddUser("admin", "502", kOtherUUID, /*admin=*/true);
    // No console session, and the ssh server reads its drop-ins.
    ::mkdir(root_.Path("/private/var/db/sim/console").c_str(), 0755);
    testing::WriteFileOrDie(root_.Path("/private/var/db/sim/console/IOConsoleUsers.json"), "[]");
    ::mkdir(root_.Path("/private/etc/ssh").c_str(), 0755);
    ::mkdir(root_.Path("/private/etc/ssh/sshd_config.d").c_str(), 0755);
    ::chmod(root_.Path("/private/etc/ssh/sshd_config.d").c_str(), 0755);
    // The Include stands before any Match block here. SSHDenyAndAllow later rewrites this file
    // with a Match line first to get a configuration in which a deny cannot take effect.
    testing::WriteFileOrDie(root_.Path("/private/etc/ssh/sshd_config"), "Include /etc/ssh/sshd_config.d/*\n");
  }

  int64_t Now() const { return clock_.Now().UnixSeconds(); }

  // Builds the struct directly, so the decoder's rules are not applied and a test must pass a
  // sensible combination itself. The nonce follows the decoder's rule: "status" has none, the
  // other operations carry one.
  AccessRequest Request(std::string op, std::string resource = {}, std::optional<int64_t> release = std::nullopt,
                        Account account = {kAlice, "alice", 501}) {
    AccessRequest r;
    r.Operation = std::move(op);
    r.Account = std::move(account);
    r.ResourceID = std::move(resource);
    r.ReleaseAt = release;
    if (r.Operation != "status") r.FenceNonce = kNonce;
    return r;
  }

  struct Ran {
    std::string code;  // "ok" or the failure code
    AccessResponse reply;
    // Read after Run has returned and its ledger is gone, so the text it refers to has to outlive
    // the ledger.
    std::optional<std::string_view> outcome;
    int started = 0;
    std::vector<OwnedPolicy> before_first;  // the policies when the started record was written
  };
  // A new ledger for each call keeps the counts and the outcome to this one request. On failure
  // the reply stays default-constructed, so a test should look at the code before it trusts the
  // reply's fields.
  Ran Run(const AccessRequest& request) {
    Ran ran;
    MutationLedger ledger;
    // Returning no error lets the change go ahead. The policies are read inside the hook because
    // that is the only moment that shows the state just before the first change; after Perform
    // returns, the old policy may be gone.
    ledger.BeforeFirst = [&]() -> base::Error {
      ++ran.started;
      if (auto p = recordPolicies(request.Account.RecordName); p.ok()) ran.before_first = p->policies;
      return {};
    };
    base::Result<AccessResponse> reply = Perform(request, ledger, clock_);
    ran.code = reply.ok() ? "ok" : Code(reply.error());
    if (reply.ok()) ran.reply = *reply;
    ran.outcome = ledger.Outcome();
    return ran;
  }

  // Goes past Perform, so the release window does not apply. That lets tests place denials Perform
  // would refuse, such as one that ended a second ago or one at kMaxReleaseAt. A failed ASSERT
  // here leaves only this helper, and the test goes on.
  void Place(const std::string& resource, int64_t release_at) {
    ASSERT_EQ(Code(changePolicy("alice", true, resource, release_at)), "ok");
  }
  void Hold(const std::string& name = "alice") {
    MutationLedger ledger;
    ASSERT_EQ(Code(setHold(name, true, ledger)), "ok");
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed read is
  // reported and then looks like an account without policies or hold.
  RecordPolicies Policies(const std::string& name = "alice") {
    auto p = recordPolicies(name);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : RecordPolicies{};
  }

  testing::FakeRoot root_;
  // The directory's sign-in test reads the machine's clock, so this one starts at its time.
  testing::FakeClock clock_{base::Time::Unix(std::time(nullptr)), seconds(1000)};
};

// Both ends of the window are probed. With now as 0, the release times 1 to 691200 are accepted,
// and 0, -1 and 691201 are refused before the started hook fires.
TEST_F(PerformTest, TheReleaseWindowIsEightDaysAhead) {
  struct Case {
    int64_t offset;
    std::string code;
  };
  const Case cases[] = {{691200, "ok"}, {691201, "invalid_invocation"}, {0, "invalid_invocation"},
                        {-1, "invalid_invocation"}, {1, "ok"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const Ran ran = Run(Request("install", kR1, Now() + c.offset));
    EXPECT_EQ(ran.code, c.code);
    if (c.code == "ok") {
      EXPECT_EQ(ran.outcome, "completed");
      // Now() is asked a second time here, so the comparison relies on the fake clock standing
      // still since the request was built.
      EXPECT_EQ(ran.reply.Policies, (std::vector<OwnedPolicy>{{kR1, Now() + c.offset}}));
      // The directory judges by the machine's clock, which moved on: a denial of one second may be over.
      if (c.offset > 60) {
        EXPECT_EQ(ran.reply.AuthenticationAllowed, false);
      }
      // Leaves the account without policies for the next row. Otherwise the denial placed at
      // 691200 would still be there when the 691201 row expects an empty list.
      MutationLedger clean;
      ASSERT_EQ(Code(withdraw("alice", kR1, clean)), "ok");
    } else {
      EXPECT_EQ(ran.outcome, "no_mutation");
      EXPECT_EQ(ran.started, 0);
      EXPECT_TRUE(Policies().policies.empty());
    }
  }
}

TEST_F(PerformTest, InstallChangesOnlyWhatDiffers) {
  const int64_t at = Now() + 3600;
  Place(kR1, at);
  // Resource and time equal what is already placed and there is no hold, so the request succeeds
  // with "no_mutation" and the started hook never fires. This is what makes repeating a request
  // harmless.
  const Ran same = Run(Request("install", kR1, at));
  EXPECT_EQ(same.code, "ok");
  EXPECT_EQ(same.reply.Status, "completed");
  EXPECT_EQ(same.outcome, "no_mutation");
  EXPECT_EQ(same.started, 0);

  // A new time for the same resource: the old policy goes, the new one comes, the hold is lifted;
  // the started record comes before the first of these changes.
  Hold();
  const Ran moved = Run(Request("install", kR1, at + 60));
  EXPECT_EQ(moved.code, "ok");
  EXPECT_EQ(moved.outcome, "completed");
  EXPECT_EQ(moved.started, 1);
  // The list still holds only the old time, at, and not at + 60. So the hook ran before the old
  // policy was withdrawn and before the new one was placed, and it ran once for the several
  // changes together.
  EXPECT_EQ(moved.before_first, (std::vector<OwnedPolicy>{{kR1, at}}));
  EXPECT_EQ(moved.reply.Policies, (std::vector<OwnedPolicy>{{kR1, at + 60}}));
  EXPECT_EQ(moved.reply.Held, false);
  EXPECT_FALSE(Policies().held);
}

TEST_F(PerformTest, RenewalRules) {
  const int64_t at = Now() + 3600;
  struct Case {
    const char* name;
    std::function<void()> setup;
    int64_t release_at;
    std::string code;
    std::string_view outcome;
  };
  // A renewal needs the resource's own denial to be in force, alone, and the account not held. A
  // denial ending exactly now already counts as over, as the last row shows. Moving the time back
  // is the one refusal with invalid_invocation: with a denial at 3600 seconds ahead, 3660 extends
  // it, 3600 changes nothing and 3540 is refused.
  const Case cases[] = {
      {"later", [&] { Place(kR1, at); }, at + 60, "ok", "completed"},
      {"the same time", [&] { Place(kR1, at); }, at, "ok", "no_mutation"},
      {"earlier", [&] { Place(kR1, at); }, at - 60, "invalid_invocation", "no_mutation"},
      {"while held",
       [&] {
         Place(kR1, at);
         Hold();
       },
       at + 60, "native_reentry_not_denied", "no_mutation"},
      {"beside another policy",
       [&] {
         Place(kR1, at);
         Place(kR2, at);
       },
       at + 60, "native_reentry_not_denied", "no_mutation"},
      {"of another resource only", [&] { Place(kR2, at); }, at + 60, "native_reentry_not_denied", "no_mutation"},
      {"with nothing placed", [] {}, at + 60, "native_reentry_not_denied", "no_mutation"},
      {"of an expired denial", [&] { Place(kR1, Now() - 1); }, at, "native_reentry_not_denied", "no_mutation"},
      {"of a denial that ends now", [&] { Place(kR1, Now()); }, at, "native_reentry_not_denied", "no_mutation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AddUser("alice", "501", kAlice);  // a fresh record, without policies
    c.setup();
    // Taken before the request and compared after it, so a renewal that is refused because of a
    // hold must also leave that hold in place.
    const bool held = Policies().held;
    const Ran ran = Run(Request("renew", kR1, c.release_at));
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.outcome, c.outcome);
    if (c.code == "ok") {
      EXPECT_EQ(ran.reply.Policies, (std::vector<OwnedPolicy>{{kR1, c.release_at}}));
    }
    EXPECT_EQ(Policies().held, held);
  }
}

TEST_F(PerformTest, RemoveHoldAndRelease) {
  const int64_t at = Now() + 3600;
  // A resource this system never placed: nothing to do.
  Place(kR2, at);
  Ran ran = Run(Request("remove", kR1));
  EXPECT_EQ(ran.code, "ok");
  EXPECT_EQ(ran.outcome, "no_mutation");
  EXPECT_EQ(ran.reply.Policies, (std::vector<OwnedPolicy>{{kR2, at}}));

  // This was the account's only denial, so removing it must also make sign-in possible again, not
  // just empty the list.
  ran = Run(Request("remove", kR2));
  EXPECT_EQ(ran.outcome, "completed");
  EXPECT_TRUE(ran.reply.Policies.empty());
  EXPECT_EQ(ran.reply.AuthenticationAllowed, true);

  // A hold withdraws the resource's denial and holds the account indefinitely.
  Place(kR1, at);
  // One request does two things, and the reply shows both: the denial with its release time is
  // gone, yet sign-in stays refused because the hold has taken over.
  ran = Run(Request("hold", kR1));
  EXPECT_EQ(ran.code, "ok");
  EXPECT_TRUE(ran.reply.Policies.empty());
  EXPECT_EQ(ran.reply.Held, true);
  EXPECT_EQ(ran.reply.AuthenticationAllowed, false);

  // Needs no resource id, since the hold is not tied to one. The first call lifts it; the second
  // finds nothing to lift and reports no change.
  ran = Run(Request("release"));
  EXPECT_EQ(ran.outcome, "completed");
  EXPECT_EQ(ran.reply.Held, false);
  ran = Run(Request("release"));
  EXPECT_EQ(ran.outcome, "no_mutation");
}

TEST_F(PerformTest, AnAdministratorIsNeverHeld) {
  const Account admin{kOtherUUID, "admin", 502};
  // Puts a hold on the administrator by the direct route, which Perform would not do. The "hold"
  // request then lifts it and reports "completed" with Held false; sent again, it finds no hold
  // and changes nothing.
  Hold("admin");
  Ran ran = Run(Request("hold", "", std::nullopt, admin));
  EXPECT_EQ(ran.code, "ok");
  EXPECT_EQ(ran.outcome, "completed");
  EXPECT_EQ(ran.reply.Held, false);
  ran = Run(Request("hold", "", std::nullopt, admin));
  EXPECT_EQ(ran.outcome, "no_mutation");
  EXPECT_FALSE(Policies("admin").held);

  // Only install takes a resource and a release time, so the other operations get empty ones. Each
  // is refused before the started hook fires, whichever part of the system it would have changed.
  for (const char* op : {"install", "ssh_deny", "end_session", "network_enable"}) {
    ran = Run(Request(op, op == std::string("install") ? kR1 : "",
                      op == std::string("install") ? std::optional<int64_t>(Now() + 60) : std::nullopt, admin));
    EXPECT_EQ(ran.code, "protected_account") << op;
    EXPECT_EQ(ran.started, 0) << op;
  }
}

TEST_F(PerformTest, AVanishedAccount) {
  // The deny file still names the account.
  MutationLedger deny;
  ASSERT_EQ(Code(systemSSH().Deny("alice", deny)), "ok");
  // Deleting the record's file makes the account vanish from the simulated directory while the ssh
  // deny file stays behind. The deny has to be placed first, while the account still exists.
  ASSERT_EQ(::unlink((sim::Path(sim::dirsvc::kStoreDir) + "/Local/Default/users/alice.json").c_str()), 0);
  for (const char* op : {"status", "release", "ssh_allow"}) {
    SCOPED_TRACE(op);
    const Ran ran = Run(Request(op));
    ASSERT_EQ(ran.code, "ok");
    EXPECT_EQ(ran.started, 0);
    const std::string json = *strictjson::MarshalChecked(ran.reply);
    // The whole text is compared, which also pins the member order and the absence of an
    // authentication error. The account can't sign in because it doesn't exist, and ssh_denied
    // stays true even after "ssh_allow", which changes nothing here.
    EXPECT_EQ(json, R"({"record_absent":true,"access_version":"1.0","authentication_allowed":false,)"
                    R"("console_session":false,"held":false,"observed_at":)" +
                        std::to_string(Now()) + R"(,"policies":[],"ssh_denied":true,"status":"completed"})");
  }
  // Operations that would restrict the account, or take back one resource's denial, need the
  // record and fail without it. Install is checked separately below because it also needs a
  // release time.
  for (const char* op : {"hold", "ssh_deny", "remove"}) {
    const Ran ran = Run(Request(op, op == std::string("remove") ? kR1 : ""));
    EXPECT_EQ(ran.code, "account_unavailable") << op;
    EXPECT_EQ(ran.outcome, "no_mutation") << op;
  }
  EXPECT_EQ(Run(Request("install", kR1, Now() + 60)).code, "account_unavailable");
}

TEST_F(PerformTest, AChangedIdentityStopsAllButTheIdentityFreeOperations) {
  Hold();
  // Name and uid match but the UUID is another one, as when a record is deleted and created anew
  // under the same name. Further down a wrong uid, 777 instead of 501, is refused just the same.
  const Account stale{kOtherUUID, "alice", 501};
  Ran ran = Run(Request("install", kR1, Now() + 60, stale));
  EXPECT_EQ(ran.code, "identity_changed");
  EXPECT_EQ(ran.started, 0);
  EXPECT_TRUE(Policies().policies.empty());
  EXPECT_EQ(Run(Request("ssh_deny", "", std::nullopt, Account{kAlice, "alice", 777})).code, "identity_changed");

  // The same stale identity is accepted for "release", and the hold on the present record of that
  // name is lifted.
  ran = Run(Request("release", "", std::nullopt, stale));
  EXPECT_EQ(ran.code, "ok");
  EXPECT_EQ(ran.reply.Held, false);
}

TEST_F(PerformTest, AFailingSignInCheckStillCompletes) {
  struct Case {
    int status;
    const char* code;
  };
  for (const Case& c : {Case{-1, "native_access_unavailable"}, Case{-2, "account_unavailable"}}) {
    testing::SetDirectoryFaults(R"({"tavmin_od_authentication_allowed":{"status":)" + std::to_string(c.status) + "}}");
    // In the second round the denial from the first is still placed with the same time, as nothing
    // withdraws it in between. Only the sign-in check's result is under test, so the outcome is
    // not compared.
    const Ran ran = Run(Request("install", kR1, Now() + 60));
    ASSERT_EQ(ran.code, "ok");
    EXPECT_EQ(ran.reply.Status, "completed");
    EXPECT_EQ(ran.reply.AuthenticationError, c.code);
    // Unknown is kept apart from denied: the optional is empty and the member is missing from the
    // JSON, so a reader can't mistake a failed check for "false". The failure's code goes into
    // AuthenticationError instead.
    EXPECT_FALSE(ran.reply.AuthenticationAllowed.has_value());
    EXPECT_EQ(strictjson::MarshalChecked(ran.reply)->find("authentication_allowed"), std::string::npos);
  }
}

TEST_F(PerformTest, StatusReportsTheWholeState) {
  const int64_t at = Now() + 3600;
  Place(kR2, at);
  Place(kR1, at + 5);
  Place(kPackageRecoveryResource.data(), kMaxReleaseAt);
  MutationLedger deny;
  ASSERT_EQ(Code(systemSSH().Deny("alice", deny)), "ok");
  testing::WriteFileOrDie(root_.Path("/private/var/db/sim/console/IOConsoleUsers.json"),
                          R"([{"kCGSSessionUserIDKey":501,"kCGSSessionUserNameKey":"alice"}])");
  const Ran ran = Run(Request("status"));
  ASSERT_EQ(ran.code, "ok");
  EXPECT_EQ(ran.outcome, "no_mutation");
  // Placed as kR2, kR1, package recovery, but expected as kR1, package recovery, kR2. The reply
  // therefore follows neither the order of placement nor the release times, and a change to the
  // ordering breaks this comparison.
  EXPECT_EQ(ran.reply.Policies, (std::vector<OwnedPolicy>{{kR1, at + 5},
                                                          {std::string(kPackageRecoveryResource), kMaxReleaseAt},
                                                          {kR2, at}}));
  EXPECT_EQ(ran.reply.Held, false);
  EXPECT_EQ(ran.reply.AuthenticationAllowed, false);
  EXPECT_EQ(ran.reply.ConsoleSession, true);
  EXPECT_EQ(ran.reply.SSHDenied, true);
  EXPECT_EQ(ran.reply.ObservedAt, Now());
}

TEST_F(PerformTest, SSHDenyAndAllow) {
  Ran ran = Run(Request("ssh_deny"));
  EXPECT_EQ(ran.code, "ok");
  EXPECT_EQ(ran.outcome, "completed");
  EXPECT_EQ(ran.reply.SSHDenied, true);
  ran = Run(Request("ssh_deny"));
  EXPECT_EQ(ran.outcome, "no_mutation");
  ran = Run(Request("ssh_allow"));
  EXPECT_EQ(ran.outcome, "completed");
  EXPECT_EQ(ran.reply.SSHDenied, false);

  // A configuration the server would not read: the deny fails settled, the status says no.
  testing::WriteFileOrDie(root_.Path("/private/etc/ssh/sshd_config"), "Match all\nInclude /etc/ssh/sshd_config.d/*\n");
  // The "ssh_allow" above left no denial behind, so this request starts from a clean state.
  // "no_mutation" beside the failure tells the daemon that nothing of the attempt remains.
  ran = Run(Request("ssh_deny"));
  EXPECT_EQ(ran.code, "native_access_unavailable");
  EXPECT_EQ(ran.outcome, "no_mutation");
  EXPECT_EQ(Run(Request("status")).reply.SSHDenied, false);
}

// The role as the daemon runs it: started by the signed daemon with the frame pipes, the locked
// lock file and the fence directory. What the daemon sees, in order: the started record, the
// change, the proof, the reply, the exit.
class AccessRoleTest : public PerformTest {
 protected:
  void SetUp() override {
    // GoogleTest does not run the body of a test skipped in SetUp, so the early return leaves
    // nothing half-built for a test to trip over.
    if (::geteuid() != 0) GTEST_SKIP() << "the role needs root";
    PerformTest::SetUp();
    signer_.InstallAnchor(root_);
    testing::InstallProduct(root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_APP);
    fence_ = root_.Path("/private/var/db/tavmin-fence");
    ASSERT_EQ(::mkdir(fence_.c_str(), 0700), 0);
  }

  struct Seen {
    std::vector<std::string> lines;  // everything but the reply's body
    std::string reply;
  };
  // The started program gets the body on its input and prints one line per event it sees, such as
  // "moved proof.json" or "exit 0". The folders and the lock file it works with are passed as
  // arguments.
  Seen Call(const std::string& body) {
    sim::Command c;
    c.path = root_.Path("/Library/PrivilegedHelperTools/tavmind");
    c.args = {"access", fence_, root_.Path("/private/var/db/native-call.lock"),
              sim::Path(sim::dirsvc::kStoreDir) + "/Local/Default/users"};
    c.fds[0] = sim::Descriptor::Pipe();
    c.input = body;
    auto out = sim::Run({}, c);
    EXPECT_TRUE(out.ok());
    Seen seen;
    if (!out.ok()) return seen;
    std::string_view text = out->out;
    while (!text.empty()) {
      // A last line without a newline is kept too: find returns npos, substr takes the rest, and
      // the view is emptied so the loop ends.
      const size_t nl = text.find('\n');
      std::string line(text.substr(0, nl));
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      // The body is split off because it varies with times and policies. "reply {...}" is stored
      // as "{...}" and listed as plain "reply", which lets tests compare the whole sequence of
      // events at once.
      if (line.rfind("reply ", 0) == 0) {
        seen.reply = line.substr(6);
        line = "reply";
      }
      seen.lines.push_back(line);
    }
    return seen;
  }
  // Adds no nonce itself, so a test can send a request that lacks one. The rest must be empty or
  // begin with a comma.
  std::string Body(const std::string& op, const std::string& rest = {}) {
    return R"({"access_version":"1.0","operation":")" + op +
           R"(","account":{"generated_uid":"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22","uid":501,"record_name":"alice"})" +
           rest + "}";
  }
  std::string Nonce() const { return std::string(R"(,"fence_nonce":")") + kNonce + "\""; }
  // Gives "-" both for a reply that can't be decoded and for a missing member, which is how a
  // successful reply shows that it has no "code". Arrays and other values come back as JSON text,
  // so an empty policy list reads "[]".
  static std::string Member(const std::string& reply, std::string_view key) {
    auto v = strictjson::Decode(reply);
    if (!v.ok() || v->Find(key) == nullptr) return "-";
    const strictjson::Value& m = *v->Find(key);
    return m.is_string() || m.is_number() ? m.text() : strictjson::WriteValue(m);
  }

  testing::Signer signer_;
  std::string fence_;
};

TEST_F(AccessRoleTest, StartedChangeProofReplyExit) {
  // The role runs in its own process and can't see the fixture's fake clock, so the release time
  // is counted from the machine's time.
  const int64_t at = std::time(nullptr) + 3600;
  const std::string body =
      Body("install", R"(,"resource_id":")" + kR1 + R"(","release_at":)" + std::to_string(at) + Nonce());
  const Seen seen = Call(body);
  // The order is the point of the test. The started record must be in place before alice's record
  // changes, and the proof before the reply; otherwise a crash in between could leave a change
  // without a trace.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"moved started.json", "moved alice.json", "moved proof.json", "reply",
                                                  "exit 0"}));
  EXPECT_EQ(Member(seen.reply, "status"), "completed");
  EXPECT_EQ(Member(seen.reply, "policies"), R"([{"resource_id":")" + kR1 + R"(","release_at":)" + std::to_string(at) + "}]");
  // Taken over the exact text that was sent, so both fence records can be matched to this one
  // request and its nonce.
  const std::string digest = Digest(body);
  EXPECT_EQ(testing::ReadFileOrDie(fence_ + "/started.json"),
            std::string(R"({"call_nonce":")") + kNonce + R"(","fence_version":"1.1","request_digest":")" + digest + "\"}");
  EXPECT_EQ(testing::ReadFileOrDie(fence_ + "/proof.json"),
            std::string(R"({"call_nonce":")") + kNonce + R"(","fence_version":"1.1","outcome":"completed","request_digest":")" +
                digest + "\"}");

  // The same request again changes nothing: a proof without a started record.
  ::unlink((fence_ + "/started.json").c_str());
  ::unlink((fence_ + "/proof.json").c_str());
  // Both files were removed first, so what is found afterwards comes from this second call alone.
  // The proof still appears although nothing changed.
  EXPECT_EQ(Call(body).lines, (std::vector<std::string>{"moved proof.json", "reply", "exit 0"}));
  EXPECT_EQ(testing::Entries(fence_), (std::set<std::string>{"proof.json"}));
}

TEST_F(AccessRoleTest, RequestsThatNeverReachTheSystem) {
  struct Case {
    const char* name;
    std::string body;
    std::string code;
    int exit;
  };
  const Case cases[] = {
      {"status", Body("status"), "-", 0},
      {"status with a nonce", Body("status", Nonce()), "invalid_invocation", 1},
      {"an extra member", Body("ssh_allow", Nonce() + R"(,"x":1)"), "invalid_invocation", 1},
      {"install without a nonce", Body("install", R"(,"resource_id":")" + kR1 + R"(","release_at":1)"),
       "invalid_invocation", 1},
      {"not JSON", "{", "invalid_invocation", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen seen = Call(c.body);
    // No "moved" line at all: neither a status request nor a body the decoder refuses leaves a
    // fence record, even when the refused body carries a valid nonce.
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"reply", "exit " + std::to_string(c.exit)}));
    EXPECT_EQ(Member(seen.reply, "code"), c.code);
    EXPECT_TRUE(testing::Entries(fence_).empty());
  }
  // Outside the window: refused before any change, and proven so.
  const Seen late = Call(Body("install", R"(,"resource_id":")" + kR1 + R"(","release_at":1)" + Nonce()));
  // This request is well formed and passes the decoder; it is refused later because release time 1
  // lies far in the past. That is why a proof is written here, unlike for the rows above, and why
  // the failed reply still lists the account's policies.
  EXPECT_EQ(late.lines, (std::vector<std::string>{"moved proof.json", "reply", "exit 1"}));
  EXPECT_EQ(Member(late.reply, "code"), "invalid_invocation");
  EXPECT_EQ(Member(late.reply, "policies"), "[]");
  EXPECT_NE(testing::ReadFileOrDie(fence_ + "/proof.json").find(R"("outcome":"no_mutation")"), std::string::npos);
}

TEST_F(AccessRoleTest, AProofThatCannotBeWrittenFailsTheCall) {
  // A directory with a file in it can't be replaced by renaming a file onto it. File permissions
  // would not do for this, since the role runs as root and would pass them.
  ASSERT_EQ(::mkdir((fence_ + "/proof.json").c_str(), 0700), 0);
  testing::WriteFileOrDie(fence_ + "/proof.json/x", "x");
  const Seen seen = Call(Body("hold", Nonce()));
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"moved started.json", "moved alice.json", "reply", "exit 1"}));
  EXPECT_EQ(Member(seen.reply, "status"), "failed");
  EXPECT_EQ(Member(seen.reply, "code"), "native_access_unavailable");
  EXPECT_TRUE(Policies().held);  // the change stands; the daemon sees a started record without a proof
}

TEST_F(AccessRoleTest, AnUntrustedCallerGetsNothing) {
  sim::Command c;
  c.path = root_.Path("/Library/PrivilegedHelperTools/Tavmin.app/Contents/MacOS/Tavmin");
  // The test starts the app's program itself, not through the daemon's place, and hands over
  // neither a lock file nor a fence directory. It therefore has to frame the body on its own.
  c.args = {"account-access"};
  c.fds[0] = sim::Descriptor::Pipe();
  c.fds[2] = sim::Descriptor::Pipe();
  c.input = encodeFrame(Body("hold", Nonce()));
  auto out = sim::Run({}, c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, (sim::ExitStatus{false, 1}));
  // Not even a failed reply is written: the caller sees only exit status 1 and an empty output,
  // and the requested hold is not placed.
  EXPECT_EQ(out->out, "");
  EXPECT_FALSE(Policies().held);
}

}  // namespace
}  // namespace tavmin::macos::helper
