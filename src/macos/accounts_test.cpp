#include "macos/accounts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/pass.h"
#include "failure/failure.h"
#include "macos/helper/policies.h"
#include "macos/helper/ssh.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/record.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";
constexpr const char* kBob = "7D2E1B3C-4A5F-4C6D-9E8F-112233445566";
constexpr const char* kCarol = "11111111-2222-3333-4444-555555555555";

std::string Code(const base::Error& err) {
  const failure::Code code = failure::Of(err);
  return code.empty() ? err.Message() : code.text();
}

template <class T>
std::string Code(const base::Result<T>& r) {
  return r.ok() ? "ok" : Code(r.error());
}

Inspection Unchanged(const char* guid, uint32_t uid, const char* name, bool admin = false) {
  return Inspection{"1.0", "unchanged", "", Identity{guid, uid, name, admin, false}};
}

// The in-process reads with the install gate bound to an answer of the test's choosing; every read
// they started has returned before the root goes away.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    bindInstallGate([this] {
      ++gate_calls_;
      return gate_;
    });
  }
  void TearDown() override {
    awaitDirectoryReads();
    bindInstallGate({});
  }

  testing::FakeRoot root_;
  base::Error gate_;
  std::atomic<int> gate_calls_{0};
};

TEST(LoginListing, Lines) {
  struct Case {
    const char* listing;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"alice 501\n", {"alice"}},
      {"alice 501", {"alice"}},
      {"_mbsetupuser 248\nroot 0\nnobody -2\n_svc 600\nbob 499\ncarol 500\n", {"carol"}},
      {"alice 501 502\nbob\nbob 502\n", {"bob"}},  // a record of two uids is not listed
      {"  alice\t 501  \r\n\n\nbob 4294967295\ncarol 4294967296\n", {"alice", "bob"}},
      {"alice +501\nbob 0x1F5\ncarol 5e2\ndan 0501\n", {"dan"}},
      {"1alice 501\nal/ice 501\nAl.i-ce_ 501\n", {"Al.i-ce_"}},
      {"zed 501\nann 502\n", {"zed", "ann"}},  // listing order kept
      {"", {}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<std::string>> got = parseLoginListing(c.listing);
    ASSERT_TRUE(got.ok()) << c.listing;
    EXPECT_EQ(*got, c.names) << c.listing;
  }
  const std::string longest(kMaxListingLine, 'a');
  EXPECT_EQ(Code(parseLoginListing("alice 501\n" + longest + "\n")), "ok");
  EXPECT_EQ(Code(parseLoginListing("alice 501\n" + longest + "a\n")), "macos_native_unavailable");
}

TEST(InspectEach, AnAccountThatCannotBeInspectedTakesThePlaceholder) {
  const std::vector<std::string> names{"alice", "slow", "noaccount", "bob"};
  auto inspect = [](const base::Context&, const std::string& name) -> base::Result<Inspection> {
    if (name == "slow") return base::DeadlineExceeded();  // its own deadline, not the caller's
    if (name == "noaccount") return Inspection{"1.0", "unchanged", "", std::nullopt};
    return Unchanged(kAlice, 501, name.c_str());
  };
  base::Result<std::vector<Inspection>> got = inspectEach({}, names, inspect);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<Inspection>{Unchanged(kAlice, 501, "alice"), unavailableInspection(),
                                           unavailableInspection(), Unchanged(kAlice, 501, "bob")}));
  EXPECT_EQ(unavailableInspection(), (Inspection{"1.0", "failed", "account_unavailable", std::nullopt}));

  // Once the caller's context has ended, a failure fails the whole listing.
  auto ended = base::WithCancel(base::Context::Background());
  const base::Context& ctx = ended.first;
  const base::CancelFunc& cancel = ended.second;
  int asked = 0;
  got = inspectEach(ctx, names, [&](const base::Context& c, const std::string& name) -> base::Result<Inspection> {
    ++asked;
    if (name == "slow") {
      cancel();
      return c.Err();
    }
    return Unchanged(kAlice, 501, name.c_str());
  });
  EXPECT_EQ(Code(got), base::Canceled().Message());
  EXPECT_EQ(asked, 2);
}

TEST(ReadDirectory, OneReadAtATimeAndTheSlotIsHeldUntilTheReadReturns) {
  directoryGate gate;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto blocking = [&](const base::Context&) -> base::Result<int> {
    started.set_value();
    released.wait();
    return 7;
  };

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::future<base::Result<int>> first =
      std::async(std::launch::async, [&, c = ctx] { return readDirectory<int>(c, gate, blocking); });
  started.get_future().wait();
  // A second read is refused at once rather than queued.
  EXPECT_EQ(Code(readDirectory<int>({}, gate, [](const base::Context&) -> base::Result<int> { return 1; })),
            "macos_native_unavailable");
  // The caller stops waiting: it gets its context's error, the read keeps the slot.
  cancel();
  EXPECT_EQ(Code(first.get()), base::Canceled().Message());
  EXPECT_FALSE(gate.take());
  release.set_value();
  gate.await();
  EXPECT_TRUE(gate.take());
  gate.release();

  EXPECT_EQ(Code(readDirectory<int>(ctx, gate, [](const base::Context&) -> base::Result<int> { return 1; })),
            base::Canceled().Message());  // ended before: nothing starts
  EXPECT_TRUE(gate.take());
  gate.release();
  base::Result<int> got = readDirectory<int>({}, gate, [](const base::Context&) -> base::Result<int> { return 5; });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 5);
  EXPECT_EQ(Code(readDirectory<int>({}, gate, [](const base::Context&) -> base::Result<int> {
              return ErrIdentity.error();
            })),
            "macos_identity_uncertain");
  // A read that ends while its caller's context ends answers the context's error.
  auto late_pair = base::WithCancel(base::Context::Background());
  const base::Context& late = late_pair.first;
  const base::CancelFunc& stop = late_pair.second;
  EXPECT_EQ(Code(readDirectory<int>(late, gate, [&stop](const base::Context&) -> base::Result<int> {
              stop();
              return 5;
            })),
            base::Canceled().Message());
}

TEST_F(InProcess, PrivilegedInspection) {
  testing::AddUser("alice", "501", kAlice);
  testing::AddUser("bob", "502", kBob, /*admin=*/true);
  struct Case {
    const char* name;
    std::string code;
    std::optional<Inspection> want;
  };
  const Case cases[] = {
      {"alice", "ok", Unchanged(kAlice, 501, "alice")},
      {"bob", "ok", Unchanged(kBob, 502, "bob", true)},
      {"carol", "macos_native_unavailable", std::nullopt},
      {"1alice", "macos_identity_uncertain", std::nullopt},
      {"", "macos_identity_uncertain", std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<Inspection> got = InspectAccountPrivileged({}, c.name);
    EXPECT_EQ(Code(got), c.code) << c.name;
    if (c.want && got.ok()) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
  EXPECT_EQ(gate_calls_, 3) << "an invalid name is refused before anything else";

  gate_ = ErrPrivileged.error();
  EXPECT_EQ(Code(InspectAccountPrivileged({}, "alice")), "macos_privileged_helper_unavailable");
  gate_ = {};

  // While another read holds the directory, the inspection is refused at once.
  ASSERT_TRUE(directoryReads().take());
  EXPECT_EQ(Code(InspectAccountPrivileged({}, "alice")), "macos_native_unavailable");
  directoryReads().release();
}

TEST_F(InProcess, AStalledDirectoryEndsTheInspectionAtItsDeadline) {
  testing::AddUser("alice", "501", kAlice);
  // The stall outlasts everything up to the second call by far, however slow the machine.
  testing::SetDirectoryFaults(R"({"tavmin_od_record":{"hang_ms":4000}})");
  AccountTiming quick;
  quick.read = 50ms;
  EXPECT_EQ(Code(InspectAccountPrivileged({}, "alice", quick)), base::DeadlineExceeded().Message());
  // The stalled read still holds the slot: refused at once, long before any deadline.
  EXPECT_EQ(Code(InspectAccountPrivileged({}, "alice")), "macos_native_unavailable");
  awaitDirectoryReads();
  testing::SetDirectoryFaults("{}");
  EXPECT_EQ(Code(InspectAccountPrivileged({}, "alice")), "ok");
}

TEST_F(InProcess, AnotherAccountIsNeverTakenForTheOneAskedFor) {
  // A record found under the name but carrying another as its own.
  auto alias = testing::UserRecord("alice2", "501", kAlice);
  alias.attrs["name"].push_back("alice");
  testing::WriteRecord(alias);
  testing::WriteAdminGroup({});
  EXPECT_EQ(Code(inspectLocalAccount("alice")), "macos_native_unavailable");
  EXPECT_EQ(Code(inspectLocalAccount("alice2")), "ok");
}

TEST_F(InProcess, LoginAccountsListedAndInspectedInProcess) {
  root_.InstallTool("dscl");
  testing::AddUser("zed", "503", kCarol);
  testing::AddUser("alice", "501", kAlice);
  testing::AddUser("bob", "502", kBob, /*admin=*/true);
  testing::AddUser("_svc", "600", "33333333-2222-3333-4444-555555555555");
  testing::AddUser("daemon", "1", "44444444-2222-3333-4444-555555555555");
  // Listed by the tool, but its identity cannot be settled: the placeholder stands in.
  testing::AddUser("twin", "504", "55555555-2222-3333-4444-555555555555");
  auto copy = testing::UserRecord("twin2", "504", "66666666-2222-3333-4444-555555555555");
  copy.node = "/LDAPv3/ldap.example.test";
  testing::WriteRecord(copy);

  base::Result<std::vector<Inspection>> got = LoginAccounts({}, /*privileged=*/true);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Inspection>{Unchanged(kAlice, 501, "alice"), Unchanged(kBob, 502, "bob", true),
                                           unavailableInspection(), Unchanged(kCarol, 503, "zed")}));
  base::Result<std::vector<std::string>> standard = StandardAccounts({}, /*privileged=*/true);
  ASSERT_TRUE(standard.ok());
  EXPECT_EQ(*standard, (std::vector<std::string>{"alice", "zed"}));

  // The listing tool fails, says more than the bound, or is not there: no listing at all.
  root_.SetToolFaults("dscl", R"({".":{"stdout":"alice 501\n","exit":1}})");
  EXPECT_EQ(Code(LoginAccounts({}, true)), "macos_native_unavailable");
  std::string flood;
  for (size_t listed = 0; listed <= sim::kOutputLimit; listed += 10) flood += "alice 501\\n";  // 10 bytes each
  root_.SetToolFaults("dscl", R"({".":{"stdout":")" + flood + R"("}})");
  EXPECT_EQ(Code(LoginAccounts({}, true)), "macos_native_unavailable");
  root_.SetToolFaults("dscl", "{}");
  ASSERT_EQ(::unlink(root_.Path(kDirectoryTool).c_str()), 0);
  EXPECT_EQ(Code(StandardAccounts({}, true)), "macos_native_unavailable");
}

TEST_F(InProcess, AuditListsEveryLocalLoginAccount) {
  testing::AddUser("alice", "501", kAlice);
  testing::AddUser("bob", "502", kBob, /*admin=*/true);
  testing::AddUser("_svc", "600", kCarol);
  testing::AddUser("root", "0", "44444444-2222-3333-4444-555555555555");
  testing::AddUser("weird", "abc", "55555555-2222-3333-4444-555555555555");  // listed, not resolvable

  base::Result<std::vector<Inspection>> got = AuditLoginAccounts({});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Inspection>{Unchanged(kAlice, 501, "alice"), Unchanged(kBob, 502, "bob", true),
                                           unavailableInspection()}));

  ASSERT_TRUE(directoryAudits().take());
  EXPECT_EQ(Code(AuditLoginAccounts({})), "macos_native_unavailable");
  directoryAudits().release();
  // The audit has a slot of its own: a privileged inspection does not hold it up.
  ASSERT_TRUE(directoryReads().take());
  EXPECT_EQ(Code(AuditLoginAccounts({})), "ok");
  directoryReads().release();

  gate_ = ErrPrivileged.error();
  EXPECT_EQ(Code(AuditLoginAccounts({})), "macos_privileged_helper_unavailable");
  gate_ = {};
  testing::SetDirectoryFaults(R"({"tavmin_od_query":{"status":2}})");
  EXPECT_EQ(Code(AuditLoginAccounts({})), "account_unavailable");
}

TEST_F(InProcess, AccessStatusReadLikeAChildsReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "the directory's sign-in test runs as root";
  testing::AddUser("alice", "501", kAlice);
  ASSERT_FALSE(helper::changePolicy("alice", true, "0123456789abcdef0123456789abcdef", 32503679999));
  AccessRequest status;
  status.operation = "status";
  status.account = Account{kAlice, 501, "alice"};
  base::Result<AccessState> state = readAccessStatus({}, status);
  ASSERT_EQ(Code(state), "ok");
  EXPECT_EQ(state->policies, (std::vector<AccessPolicy>{{"0123456789abcdef0123456789abcdef", 32503679999}}));
  EXPECT_FALSE(state->authentication_allowed);
  EXPECT_FALSE(state->record_absent);

  // Only what the helper itself would take as a status request is read.
  AccessRequest install = status;
  install.operation = "install";
  AccessRequest extra = status;
  extra.resource_id = "0123456789abcdef0123456789abcdef";
  AccessRequest lower = status;
  lower.account.generated_uid = "2f1c7e4a-93d0-4b6e-8a51-0c3d9e7f1a22";
  for (const AccessRequest& r : {install, extra, lower}) EXPECT_EQ(Code(readAccessStatus({}, r)), "macos_access_protocol");

  // The helper's failures keep their code; a busy directory refuses at once.
  testing::SetDirectoryFaults(R"({"tavmin_od_record":{"status":2}})");
  EXPECT_EQ(Code(readAccessStatus({}, status)), "account_unavailable");
  testing::SetDirectoryFaults("{}");
  ASSERT_TRUE(directoryReads().take());
  EXPECT_EQ(Code(readAccessStatus({}, status)), "macos_native_unavailable");
  directoryReads().release();
}

// The deny file's bytes for alice under a configuration that includes the drop-ins; the reads of
// the deny file counted through the helper's reader hook.
class SSHDenialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.main = dir_.Join("sshd_config");
    config_.dir = dir_.Join("sshd_config.d");
    ASSERT_EQ(::mkdir(config_.dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(config_.dir.c_str(), 0755), 0);
    testing::WriteFileOrDie(config_.main, "Include /etc/ssh/sshd_config.d/*\n");
    testing::WriteFileOrDie(config_.denyPath(), helper::sshDenyContent("alice"));
    reads = 0;
    saved_ = helper::readSSHFile;
    helper::readSSHFile = [](const std::string& path) {
      ++reads;
      return helper::readWholeSSHFile(path);
    };
  }
  void TearDown() override { helper::readSSHFile = saved_; }

  static inline std::atomic<int> reads{0};
  testing::TempDir dir_;
  helper::sshConfig config_;
  helper::SSHFileReader saved_ = nullptr;
  testing::FakeClock clock_;
};

TEST_F(SSHDenialTest, AYesIsRememberedForAMinuteWhileTheFilesStayTheSame) {
  sshDenial denial(config_, clock_);
  EXPECT_TRUE(denial.Denied("alice"));
  const int first = reads;
  ASSERT_GT(first, 0);
  clock_.Advance(59s);
  EXPECT_TRUE(denial.Denied("alice"));
  EXPECT_EQ(reads, first);
  clock_.Advance(1s);
  EXPECT_TRUE(denial.Denied("alice"));
  EXPECT_EQ(reads, 2 * first);

  // Touched: the same bytes, yet read again.
  const timespec later[2] = {{0, UTIME_OMIT}, {clock_.Now().UnixSeconds() + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, config_.denyPath().c_str(), later, 0), 0);
  EXPECT_TRUE(denial.Denied("alice"));
  EXPECT_EQ(reads, 3 * first);
  EXPECT_TRUE(denial.Denied("alice"));
  EXPECT_EQ(reads, 3 * first);

  // Another name, and every "no", is asked each time.
  EXPECT_FALSE(denial.Denied("bob"));
  const int after_bob = reads;
  EXPECT_FALSE(denial.Denied("bob"));
  EXPECT_GT(reads, after_bob);
  // Replaced by a file for bob: alice is no longer denied, at once.
  testing::WriteFileOrDie(config_.denyPath() + ".new", helper::sshDenyContent("bob"));
  ASSERT_EQ(::rename((config_.denyPath() + ".new").c_str(), config_.denyPath().c_str()), 0);
  EXPECT_FALSE(denial.Denied("alice"));
  EXPECT_TRUE(denial.Denied("bob"));
  // Gone: no identity, no answer from memory.
  ASSERT_EQ(::unlink(config_.denyPath().c_str()), 0);
  EXPECT_FALSE(denial.Denied("bob"));
}

TEST_F(SSHDenialTest, OnePassLooksAtTheFilesOnce) {
  sshDenial denial(config_, clock_);
  {
    const base::Pass pass;
    EXPECT_TRUE(denial.Denied("alice"));
    const int first = reads;
    // Replaced within the pass: the pass's later questions take its first look.
    testing::WriteFileOrDie(config_.denyPath() + ".new", helper::sshDenyContent("bob"));
    ASSERT_EQ(::rename((config_.denyPath() + ".new").c_str(), config_.denyPath().c_str()), 0);
    EXPECT_TRUE(denial.Denied("alice"));
    EXPECT_EQ(reads, first);
    EXPECT_FALSE(denial.Denied("carol")) << "another name is read in any pass";
  }
  const base::Pass next;
  EXPECT_FALSE(denial.Denied("alice")) << "the next pass sees the replacement";
  EXPECT_TRUE(denial.Denied("bob"));
  const int after = reads;
  EXPECT_TRUE(denial.Denied("bob"));
  EXPECT_EQ(reads, after);
  clock_.Advance(60s);
  EXPECT_TRUE(denial.Denied("bob"));
  EXPECT_GT(reads, after) << "a remembered yes still lapses after a minute, pass or not";
}

TEST(InspectAccount, RefusedAsRootBeforeAnythingRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // No helper is installed in this root: a refusal that depended on one would say otherwise.
  testing::FakeRoot root;
  EXPECT_EQ(Code(InspectAccount({}, "alice")), "macos_privileged_helper_unavailable");
  EXPECT_EQ(Code(InspectAccount({}, "1alice")), "macos_identity_uncertain");
}

// The daemon as it is installed: signed, with the signed helper beside it.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed product is root's";
    signer_.InstallAnchor(root_);
    testing::InstallProduct(root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_APP);
    root_.InstallTool("dscl");
    testing::AddUser("alice", "501", kAlice);
    testing::AddUser("bob", "502", kBob, /*admin=*/true);
    testing::AddUser("_svc", "600", kCarol);
  }

  std::string Run(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
    sim::Command c;
    c.path = root_.Path(kInstalledDaemon);
    c.args = std::move(args);
    c.uid = uid;
    if (uid) c.gid = *uid;
    auto out = sim::Run({}, c);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? out->out : "";
  }

  testing::FakeRoot root_;
  testing::Signer signer_;
};

constexpr const char* kAliceLine =
    R"({"native_version":"1.0","status":"unchanged","account":{"generated_uid":"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22",)"
    R"("uid":501,"record_name":"alice","is_administrator":false,"is_system_account":false}})"
    "\n";
constexpr const char* kBobLine =
    R"({"native_version":"1.0","status":"unchanged","account":{"generated_uid":"7D2E1B3C-4A5F-4C6D-9E8F-112233445566",)"
    R"("uid":502,"record_name":"bob","is_administrator":true,"is_system_account":false}})"
    "\n";

TEST_F(Installed, RootReadsTheDirectoryItself) {
  EXPECT_EQ(Run({"accounts", "privileged"}), std::string(kAliceLine) + kBobLine);
  EXPECT_EQ(Run({"audit"}), std::string(kAliceLine) + kBobLine);
  EXPECT_EQ(Run({"inspect", "alice"}), "macos_privileged_helper_unavailable\n");
}

TEST_F(Installed, AnUnprivilegedDaemonAsksTheHelper) {
  const std::optional<uid_t> user = testing::TestAccount("tvmtest1");
  if (!user) GTEST_SKIP() << "no test account on this machine";
  // The stand-in tool keeps its call record where this user may write; the platform's tool keeps none.
  const std::string trace = root_.Path("/private/var/db/sim/dscl");
  ASSERT_EQ(::mkdir(trace.c_str(), 0755), 0);
  ASSERT_EQ(::chown(trace.c_str(), *user, *user), 0);
  EXPECT_EQ(Run({"inspect", "alice"}, user), kAliceLine);
  EXPECT_EQ(Run({"inspect", "carol"}, user), "macos_native_unavailable\n");
  EXPECT_EQ(Run({"inspect", "_bad name"}, user), "macos_identity_uncertain\n");
  EXPECT_EQ(Run({"accounts"}, user), std::string(kAliceLine) + kBobLine);
  // Only root reads the directory in process.
  EXPECT_EQ(Run({"audit"}, user), "macos_privileged_helper_unavailable\n");
}

}  // namespace
}  // namespace tavmin::macos
