/*
 * Drives the access client against a fake root directory and checks what each call leaves behind:
 * its answer, the journal records, the lock and the child process. Most tests write a plan for a
 * scripted role standing at the helper's path, make the call, then read the files that role wrote
 * beside itself. A plan has to be in place before the call that starts a child, and a child told
 * to linger ends only once the release file appears. The last fixture installs the real role
 * instead and reaches it through the daemon's path.
 */
#include "macos/access_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "failure/failure.h"
#include "macos/accounts.h"
#include "macos/frame.h"
#include "macos/helper/access.h"
#include "macos/helper/policies.h"
#include "macos/helper/records.h"
#include "macos/network_removal.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "strictjson/record.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";
const std::string kR1 = "0123456789abcdef0123456789abcdef";

// Reduces an error to one string the tests can compare. A null error gives "ok", and a failure
// reported by the helper gets the prefix "failed:".
std::string Code(const base::Error& err) {
  if (!err) return "ok";
  // Tested first so that the origin stays visible: native_ownership_conflict from a helper's reply
  // reads "failed:native_ownership_conflict", while the same code raised by the client reads
  // without the prefix.
  if (auto native = failure::NativeFailureCode(err)) return "failed:" + *native;
  const failure::Code code = failure::Of(err);
  return code.empty() ? err.Message() : code.text();
}

template <class T>
std::string Code(const base::Result<T>& r) {
  // The value is not looked at, so "ok" says only that there is one. A Quiescent answer of false
  // also reads "ok" and needs its own check.
  return r.ok() ? "ok" : Code(r.error());
}

// Builds the body for a plan's reply instruction. Authentication is allowed exactly when the
// account is not held, and the fixed observation time lets a test recognise this reply in the
// decoded state.
std::string CompletedReply(bool held) {
  helper::AccessResponse r = helper::CompletedResponse();
  r.AuthenticationAllowed = !held;
  r.ConsoleSession = false;
  r.Held = held;
  r.SSHDenied = false;
  r.ObservedAt = 1763629200;
  return strictjson::Marshal(r);
}

// A file that cannot be opened gives no lines rather than an error, so an empty result may also
// mean that no child ever wrote it.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The client over a state directory of a fake root, with the installation gates bound to the
// test's answers and the stand-in role at the helper's path.
class AccessClientTest : public ::testing::Test {
 protected:
  // The skip returns before role_ is set, and TearDown still runs after it; the empty role_ is how
  // TearDown knows there is nothing to release.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the lock file must be root's";
    // Both gates read the fixture's members at each question, so a test can open or shut them
    // halfway through by assigning gate_ or root_core_.
    bindInstallGate([this] { return gate_; });
    bindRootCoreGate([this] { return root_core_; });
    root_.Install(TAVMIN_FAKEROLE, kInstalledHelper, 0755);
    const std::string helper = root_.Path(kInstalledHelper);
    // The role cuts its own argv[0] at the last slash in the same way, so test and child meet in
    // one directory for plan, log, request and release.
    role_ = helper.substr(0, helper.rfind('/'));
    state_ = root_.Path("/private/var/db/tavmin");
    // The mode matters: with 0755 on this directory the constructors refuse, as
    // ConstructorsAndTheirGates shows.
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    testing::AddUser("alice", "501", kAlice);
  }
  void TearDown() override {
    // A child still at linger polls for this file without limit, so it must exist before the
    // children are awaited.
    if (!role_.empty()) testing::WriteFileOrDie(role_ + "/release", "");
    awaitAccessChildren();
    awaitDirectoryReads();
    // The bound lambdas capture this fixture and must not outlive it.
    bindInstallGate({});
    bindRootCoreGate({});
  }

  // Sets the script for the next child and clears what the last one left. A leftover release file
  // would let the next linger pass at once, and a leftover log would look like a new start.
  void Plan(const std::string& plan) {
    testing::WriteFileOrDie(role_ + "/plan", plan);
    ::unlink((role_ + "/release").c_str());
    ::unlink((role_ + "/log").c_str());
    ::unlink((role_ + "/request").c_str());
  }
  // The file stays until the next Plan, so later children that follow the same plan pass their
  // linger without stopping.
  void Release() { testing::WriteFileOrDie(role_ + "/release", ""); }
  // Drops the process id from each entry, so "start 4711" becomes "start" and whole sequences can
  // be compared.
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    for (const std::string& line : Lines(role_ + "/log")) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }
  // Waits (generously) until the role has logged what.
  void AwaitLog(const std::string& what) {
    // 6000 rounds of 5 ms allow at least 30 seconds, while a role that is quick costs only a round
    // or two.
    for (int i = 0; i < 6000; ++i) {
      for (const std::string& line : Log()) {
        if (line == what) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    // This returns from the helper alone; the calling test records the failure and carries on.
    FAIL() << "the role never logged " << what;
  }

  // Gives null after a recorded failure, so callers assert the pointer before using it. Two
  // clients opened in one test share the state directory and with it the lock file and journal.
  std::unique_ptr<AccessClient> Open(AccessTiming timing = {}) {
    auto client = NewAccessClient(state_, timing);
    EXPECT_TRUE(client.ok()) << Code(client);
    return client.ok() ? std::move(*client) : nullptr;
  }
  // Fills the fields directly, without the argument checks of NewAccessRequest. Resource and
  // release time keep their defaults, so a test of "install" has to add both.
  static AccessRequest Request(const std::string& op) {
    AccessRequest r;
    r.operation = op;
    r.account = Account{kAlice, 501, "alice"};
    return r;
  }
  std::string Fence(const std::string& name) { return state_ + "/native-fence/" + name; }

  testing::FakeRoot root_;
  // A null error means the gate is open; assigning ErrPrivileged shuts it.
  base::Error gate_;
  // Answers the second gate, which OpenServiceAccessClient depends on even when it tolerates a
  // shut gate_.
  bool root_core_ = true;
  std::string role_;
  std::string state_;
};

// Puts something different at the lock's path in each case and expects both constructors to agree.
// A file with the wrong mode, owner, link count or type is refused, not repaired.
TEST_F(AccessClientTest, TheLockFileMustBeRootsPrivateFile) {
  const std::string lock = state_ + "/native-call.lock";
  struct Case {
    const char* name;
    // Prepares the lock's path. The first case does nothing, which leaves the constructor to
    // create the file itself.
    std::function<void()> make;
    std::string code;
  };
  const Case cases[] = {
      {"created", [] {}, "ok"},
      {"mode 0644", [&] { testing::WriteFileOrDie(lock, ""), ::chmod(lock.c_str(), 0644); }, "macos_native_unavailable"},
      {"another owner",
       [&] { testing::WriteFileOrDie(lock, ""), ::chmod(lock.c_str(), 0600), (void)::chown(lock.c_str(), 1, 1); },
       "macos_native_unavailable"},
      {"two links",
       [&] {
         // Mode and owner are right here, so the second name, which raises the link count to 2, is
         // the only thing wrong.
         testing::WriteFileOrDie(lock, ""), ::chmod(lock.c_str(), 0600);
         ASSERT_EQ(::link(lock.c_str(), (state_ + "/other").c_str()), 0);
       },
       "macos_native_unavailable"},
      {"a link", [&] { ASSERT_EQ(::symlink("/dev/null", lock.c_str()), 0); }, "macos_native_unavailable"},
      {"a directory", [&] { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }, "macos_native_unavailable"},
  };
  for (const Case& c : cases) {
    // Unlink takes away a file or a link and rmdir a directory, so whatever the previous case left
    // is gone before the next is made.
    SCOPED_TRACE(c.name);
    ::unlink(lock.c_str()), ::rmdir(lock.c_str()), ::unlink((state_ + "/other").c_str());
    c.make();
    EXPECT_EQ(Code(NewAccessClient(state_)), c.code);
    // In the first case this opens the file that the line before created, so an existing good lock
    // is covered too.
    EXPECT_EQ(Code(OpenServiceAccessClient(state_)), c.code);
    if (c.code == "ok") {
      // The mask keeps the set-id and sticky bits as well, so the mode has to be 0600 and nothing
      // more.
      struct ::stat st {};
      ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

TEST_F(AccessClientTest, ConstructorsAndTheirGates) {
  gate_ = ErrPrivileged;
  EXPECT_EQ(Code(NewAccessClient(state_)), "macos_privileged_helper_unavailable");
  EXPECT_EQ(Code(NewWebsiteAccessClient(state_)), "macos_privileged_helper_unavailable");
  // The refusal comes before anything is made on disk.
  EXPECT_FALSE(Exists(state_ + "/websites"));
  // Package recovery: an unverified helper is expected, the installed root daemon is not.
  EXPECT_EQ(Code(OpenServiceAccessClient(state_)), "ok");
  root_core_ = false;
  EXPECT_EQ(Code(OpenServiceAccessClient(state_)), "macos_privileged_helper_unavailable");
  root_core_ = true;
  // The recovery client is lenient about the helper only; a state directory open to others still
  // stops it.
  ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
  EXPECT_EQ(Code(OpenServiceAccessClient(state_)), "macos_native_unavailable");
  ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);

  gate_ = {};
  auto websites = NewWebsiteAccessClient(state_);
  ASSERT_EQ(Code(websites), "ok");
  // The website client has its own lock and fence one level down, so its calls do not contend for
  // the lock of the main client.
  EXPECT_EQ((*websites)->lockPath(), state_ + "/websites/native-call.lock");
  struct ::stat st {};
  ASSERT_EQ(::lstat((state_ + "/websites").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(Exists(state_ + "/websites/native-fence"));
  // A directory that already exists is checked as it stands: 0750 is refused, not tightened to
  // 0700.
  ASSERT_EQ(::chmod((state_ + "/websites").c_str(), 0750), 0);
  EXPECT_EQ(Code(NewWebsiteAccessClient(state_)), "macos_native_unavailable");
  ASSERT_EQ(::rename((state_ + "/websites").c_str(), (state_ + "/elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (state_ + "/websites").c_str()), 0);
  EXPECT_EQ(Code(NewWebsiteAccessClient(state_)), "macos_native_unavailable");
}

// Follows one successful call all the way through: what the child is handed, what it is asked, and
// what the journal holds afterwards.
TEST_F(AccessClientTest, AMutatingCallRunsTheRoleWithItsDescriptorsAndTheJournal) {
  auto client = Open();
  ASSERT_TRUE(client);
  // The proof comes after the reply, so finding proof.json below also shows that Perform did not
  // return before the child had got past replying.
  Plan("started\nreply " + CompletedReply(true) + "\nproof completed\n");
  base::Result<AccessState> state = client->Perform({}, "call_1", Request("hold"));
  ASSERT_EQ(Code(state), "ok");
  EXPECT_TRUE(state->held);
  EXPECT_EQ(state->observed_at, 1763629200);

  // The list is compared whole: the caller's other variables must not reach a role that runs as
  // root.
  EXPECT_EQ(Lines(role_ + "/env"), (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"}));
  const std::vector<std::string> fds = Lines(role_ + "/fds");
  ASSERT_EQ(fds.size(), 5u) << testing::ReadFileOrDie(role_ + "/fds");
  // A pipe's target ends in a number that differs from run to run, so only the start of the line
  // is compared.
  EXPECT_EQ(fds[0].rfind("0 pipe:", 0), 0u);
  EXPECT_EQ(fds[1].rfind("1 pipe:", 0), 0u);
  EXPECT_EQ(fds[2], "2 /dev/null");
  // An flock belongs to the open file and not to a process, so a child holding this descriptor
  // keeps the lock even after the client has stopped waiting for it.
  EXPECT_EQ(fds[3], "3 " + state_ + "/native-call.lock");
  // The role writes its started and proof records through this descriptor.
  EXPECT_EQ(fds[4], "4 " + state_ + "/native-fence");

  // The journal holds the call, and the request carries the journal's nonce.
  auto request = strictjson::Decode(testing::ReadFileOrDie(role_ + "/request"));
  auto pending = strictjson::Decode(testing::ReadFileOrDie(Fence("pending.json")));
  ASSERT_TRUE(request.ok() && pending.ok());
  EXPECT_EQ(request->Find("operation")->text(), "hold");
  EXPECT_EQ(request->Find("fence_nonce")->text(), pending->Find("call_nonce")->text());
  EXPECT_EQ(pending->Find("call_id")->text(), "call_1");
  EXPECT_EQ(pending->Find("operation")->text(), "hold");
  EXPECT_TRUE(Exists(Fence("proof.json")));
  EXPECT_EQ(Code(client->Quiescent({})), "ok");
}

// No plan here writes a started or proof record. Each later case still gets its child, so a call
// that never began a change does not block the next one.
TEST_F(AccessClientTest, TheReplyAloneDecides) {
  auto client = Open();
  ASSERT_TRUE(client);
  helper::AccessResponse failed = helper::FailedResponse("native_ownership_conflict", 1763629200);
  struct Case {
    const char* name;
    std::string plan;
    std::string code;
  };
  const Case cases[] = {
      {"a helper failure", "reply " + strictjson::Marshal(failed) + "\n", "failed:native_ownership_conflict"},
      {"a broken reply", "reply {\"status\":\"completed\"}\n", "macos_access_protocol"},
      {"no reply at all", "", "macos_native_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan(c.plan);
    EXPECT_EQ(Code(client->Perform({}, "call_2", Request("release"))), c.code);
    // Plan removed the log, so this entry comes from the child of the present case, which did run
    // and was judged by what it said.
    EXPECT_EQ(Log().front(), "start");
  }
}

// Each refusal has to come before the journal and before the child. Log and pending record are
// therefore checked after the whole series, not only the codes.
TEST_F(AccessClientTest, RefusalsStartNoChild) {
  auto client = Open();
  ASSERT_TRUE(client);
  Plan("reply " + CompletedReply(true) + "\n");
  AccessRequest nonce = Request("hold");
  // The nonce is for the client to choose, so a request that already carries one is turned away.
  nonce.fence_nonce = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(Code(client->Perform({}, "call_1", nonce)), "macos_access_protocol");
  EXPECT_EQ(Code(client->Perform({}, "call-1", Request("hold"))), "native_fence_invalid");
  // One byte past the frame's bound, nonce included, is refused before the journal records anything.
  AccessRequest large = Request("hold");
  {
    // The probe has the nonce that the client will add later, so its size is that of the final
    // body. Were the bound 1000 bytes and the probe 200, 801 letters would be added to make 1001.
    AccessRequest probe = large;
    probe.fence_nonce = "00112233445566778899aabbccddeeff";
    large.account.record_name.append(kMaxFrameBody + 1 - strictjson::Marshal(probe).size(), 'a');
    probe.account = large.account;
    ASSERT_EQ(strictjson::Marshal(probe).size(), kMaxFrameBody + 1);
  }
  EXPECT_EQ(Code(client->Perform({}, "call_1", large)), "macos_broker_protocol");
  // The client was built with the gate open, so these refusals show that the gate is asked again
  // at each call.
  gate_ = ErrPrivileged;
  EXPECT_EQ(Code(client->Perform({}, "call_1", Request("hold"))), "macos_privileged_helper_unavailable");
  EXPECT_EQ(Code(client->VerifyInstall()), "macos_privileged_helper_unavailable");
  gate_ = {};
  EXPECT_FALSE(Exists(role_ + "/log"));
  EXPECT_FALSE(Exists(Fence("pending.json")));

  // "network_enable" while another process removes the extension.
  {
    auto lease = openNetworkRemovalLock(true);
    ASSERT_EQ(Code(lease), "ok");
    int held[2], done[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    // The first pipe brings the child's answer and the second keeps it alive until the parent
    // closes its end. Close-on-exec keeps a role started meanwhile from holding either open.
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t remover = ::fork();
    if (remover == 0) {
      ::close(done[1]);
      char c = AcquireLease(lease->get()) ? 'n' : 'y';
      (void)!::write(held[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(held[1]), ::close(done[0]);
    // The read blocks until the child has tried for the lease, so the call below cannot run ahead
    // of it.
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(Code(client->Perform({}, "call_1", Request("network_enable"))), "macos_native_unavailable");
    ::close(done[1]), ::close(held[0]);
    // Closing the second pipe ended the child's read. It has to be gone, and the block's own
    // descriptor closed, before the operation is tried again.
    ASSERT_EQ(::waitpid(remover, nullptr, 0), remover);
  }
  EXPECT_FALSE(Exists(role_ + "/log"));
  EXPECT_EQ(Code(client->Perform({}, "call_1", Request("network_enable"))), "ok");
}

TEST_F(AccessClientTest, StatusIsReadBesideAnUnresolvedCall) {
  auto client = Open();
  ASSERT_TRUE(client);
  // The role began to change something and never proved it was over.
  Plan("started\nreply " + strictjson::Marshal(helper::FailedResponse("native_access_unavailable", 1)) + "\n");
  EXPECT_EQ(Code(client->Perform({}, "call_1", Request("hold"))), "failed:native_access_unavailable");
  EXPECT_EQ(Code(client->Quiescent({})), "ok");
  // An unresolved call is an answer and not an error: the result is ok and holds false.
  EXPECT_FALSE(*client->Quiescent({}));

  // Placed straight in the fake directory without the client, so the status below can only have
  // found it by reading the directory.
  ASSERT_EQ(Code(helper::changePolicy("alice", true, kR1, 32503679999)), "ok");
  base::Result<AccessState> status = client->Perform({}, "call_2", Request("status"));
  ASSERT_EQ(Code(status), "ok");
  EXPECT_EQ(status->policies, (std::vector<AccessPolicy>{{kR1, 32503679999}}));
  EXPECT_FALSE(status->authentication_allowed);

  AccessRequest install = Request("install");
  install.resource_id = kR1;
  install.release_at = std::time(nullptr) + 3600;
  ::unlink((role_ + "/log").c_str());
  // The same journal that let "status" through stops a call that would change something, and the
  // log removed just before shows that no child was started.
  EXPECT_EQ(Code(client->Perform({}, "call_3", install)), "native_call_unresolved");
  EXPECT_FALSE(Exists(role_ + "/log"));
}

TEST_F(AccessClientTest, AReplyWithinTheReadLimitIsAcceptedALaterOneIsNot) {
  // A slow reply within the limit counts.
  auto patient = Open(AccessTiming{50ms, 5000ms, 20000ms});
  ASSERT_TRUE(patient);
  // Half a second of delay against a limit of 20 seconds leaves ample room on a slow machine.
  Plan("delay 500\nreply " + CompletedReply(false) + "\n");
  EXPECT_EQ(Code(patient->Perform({}, "call_1", Request("release"))), "ok");

  // No reply before the limit: the caller is told at the limit, and the child is left to finish.
  auto client = Open(AccessTiming{50ms, 5000ms, 1500ms});
  ASSERT_TRUE(client);
  // The role stops before its reply, so the limit of 1500 ms passes while its started record has
  // no proof yet.
  Plan("started\nlinger\nreply " + CompletedReply(false) + "\nproof completed\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Code(client->Perform({}, "call_2", Request("release"))), "macos_native_unavailable");
  // Only a lower bound is checked; an upper one would fail on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  // The child still holds the lock: the next call waits for it and then resolves it by its proof.
  auto next = std::async(std::launch::async, [&] { return client->Perform({}, "call_3", Request("release")); });
  // The lingering child now writes its proof and ends. The child of call_3 follows the same plan
  // and passes its linger because the file is still there.
  Release();
  EXPECT_EQ(Code(next.get()), "ok");
}

TEST_F(AccessClientTest, ACancelledCallAnswersItsContextAndTheNextOneWaitsForTheChild) {
  auto client = Open();
  ASSERT_TRUE(client);
  Plan("started\nreply " + CompletedReply(true) + "\nlinger\nproof completed\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto first = std::async(std::launch::async, [&, c = ctx] { return client->Perform(c, "call_1", Request("hold")); });
  // Waiting for this entry puts the cancellation after the reply and before the child's end, where
  // the reply is already written but the call is not over.
  AwaitLog("replied");
  cancel();
  EXPECT_EQ(Code(first.get()), base::Canceled().Message());
  // There is no "end" yet, so the caller was answered while the child was still running.
  EXPECT_EQ(Log(), (std::vector<std::string>{"start", "replied"}));

  // The child lives on with the lock: a call of limited patience gives up, as does Quiescent.
  auto [short_ctx, short_cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_EQ(Code(client->Perform(short_ctx, "call_2", Request("hold"))), base::DeadlineExceeded().Message());
  auto [quiet_ctx, quiet_cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_EQ(Code(client->Quiescent(quiet_ctx)), base::DeadlineExceeded().Message());

  // A patient one waits for the child's end and finds the call proven over.
  testing::WriteFileOrDie(role_ + "/plan", "reply " + CompletedReply(true) + "\n");
  auto next = std::async(std::launch::async, [&] { return client->Perform({}, "call_3", Request("hold")); });
  Release();
  EXPECT_EQ(Code(next.get()), "ok");
  // The plan was rewritten by hand because Plan would have cleared this log. The first child's end
  // stands before the second's start, so the two never overlapped.
  EXPECT_EQ(Log(), (std::vector<std::string>{"start", "replied", "end", "start", "replied", "end"}));
}

TEST_F(AccessClientTest, CallsOfOneClientAndOfOthersTakeTurns) {
  auto client = Open();
  auto other = Open();
  ASSERT_TRUE(client && other);
  // All three children follow this plan, but only the first stops at linger; the release file is
  // there by the time the others run.
  Plan("reply " + CompletedReply(true) + "\nlinger\n");
  auto first = std::async(std::launch::async, [&] { return client->Perform({}, "call_1", Request("hold")); });
  AwaitLog("replied");
  // One waits on the client's mu, the other on the file lock; neither starts while the first runs.
  auto second = std::async(std::launch::async, [&] { return client->Perform({}, "call_2", Request("hold")); });
  auto third = std::async(std::launch::async, [&] { return other->Perform({}, "call_3", Request("hold")); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  // The wait before has already given this call the same 300 ms, so it is only looked at here.
  EXPECT_EQ(third.wait_for(0ms), std::future_status::timeout);
  Release();
  EXPECT_EQ(Code(first.get()), "ok");
  EXPECT_EQ(Code(second.get()), "ok");
  EXPECT_EQ(Code(third.get()), "ok");
  // Three unbroken triples mean no overlap. Whether call_2 or call_3 went first is left open,
  // since the entries carry no process id.
  EXPECT_EQ(Log(), (std::vector<std::string>{"start", "replied", "end", "start", "replied", "end", "start", "replied",
                                             "end"}));
}

TEST_F(AccessClientTest, TheFileLockIsTriedAgainUntilTheContextEnds) {
  const std::string lock = state_ + "/native-call.lock";
  auto client = Open();
  ASSERT_TRUE(client);
  // A separate open has its own flock, which shuts out the client even though both are in one
  // process.
  base::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 250ms);
  EXPECT_EQ(Code(client->Perform(ctx, "call_1", Request("hold"))), base::DeadlineExceeded().Message());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // The journal is written under the lock, so a call that never got it leaves no pending record.
  EXPECT_FALSE(Exists(Fence("pending.json")));

  // Freed while a caller waits: the next try takes it.
  auto waiting = std::async(std::launch::async, [&] { return lockNative({}, lock, O_RDWR); });
  EXPECT_EQ(waiting.wait_for(120ms), std::future_status::timeout);
  held.reset();
  EXPECT_EQ(Code(waiting.get()), "ok");
  // The context here has no end, so coming back at all shows that a missing directory is not
  // retried as a busy lock is.
  EXPECT_EQ(Code(lockNative({}, state_ + "/absent/native-call.lock", O_RDWR)), "macos_native_unavailable");
}

TEST_F(AccessClientTest, QuiescentAnswersFromTheQuietVerdictWithoutTheLock) {
  auto client = Open();
  ASSERT_TRUE(client);
  auto first = client->Quiescent({});
  ASSERT_EQ(Code(first), "ok");
  EXPECT_TRUE(*first);
  base::UniqueFd held(::open((state_ + "/native-call.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // The test holds the lock and this context never ends: had the answer needed the lock, the call
  // would hang.
  auto again = client->Quiescent({});
  ASSERT_EQ(Code(again), "ok");
  EXPECT_TRUE(*again);
  // A record that changes voids the verdict, and then the lock is needed.
  testing::WriteFileOrDie(Fence("proof.json"), "{}");
  // The deadline is what makes the need for the lock visible, as the lock is still held by the
  // test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  EXPECT_EQ(Code(client->Quiescent(ctx)), base::DeadlineExceeded().Message());
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  EXPECT_EQ(Code(client->Quiescent(ended)), base::Canceled().Message());
}

// Walks through the denial that the client places in the directory itself: when it is permitted,
// what it leaves behind, and which accounts and existing policies stop it.
TEST_F(AccessClientTest, PackageRecoveryDenial) {
  auto client = Open();
  ASSERT_TRUE(client);
  const Account alice{kAlice, 501, "alice"};
  auto policies = [] {
    auto p = helper::recordPolicies("alice");
    // A failed read becomes an entry no test expects, so it cannot pass for an account without
    // policies.
    return p.ok() ? p->policies : std::vector<helper::OwnedPolicy>{{"error", 0}};
  };
  // Only while the installed root daemon's helper fails verification.
  EXPECT_EQ(Code(client->EnforcePackageRecovery({}, alice)), "macos_privileged_helper_unavailable");
  gate_ = ErrPrivileged;
  root_core_ = false;
  EXPECT_EQ(Code(client->EnforcePackageRecovery({}, alice)), "macos_privileged_helper_unavailable");
  root_core_ = true;
  // Neither refusal above touched the account.
  EXPECT_TRUE(policies().empty());

  // Still allowed after the denial was placed: refused.
  testing::SetDirectoryFaults(R"({"tavmin_od_authentication_allowed":{"status":1}})");
  // The call fails because the directory, made to do so by the fault, still allows authentication.
  // The policy it placed stays, as the next check finds.
  EXPECT_EQ(Code(client->EnforcePackageRecovery({}, alice)), "native_reentry_not_denied");
  testing::SetDirectoryFaults("{}");
  EXPECT_EQ(policies(), (std::vector<helper::OwnedPolicy>{{std::string(helper::kPackageRecoveryResource), 32503679999}}));
  EXPECT_EQ(Code(client->EnforcePackageRecovery({}, alice)), "ok");
  // The second call recognised its own policy and added no other.
  EXPECT_EQ(policies().size(), 1u);
  EXPECT_FALSE(Exists(role_ + "/log"));
  EXPECT_FALSE(Exists(Fence("pending.json")));

  // The reserved id at another time is not ours to overwrite; another account is refused.
  ASSERT_EQ(Code(helper::changePolicy("alice", false, helper::kPackageRecoveryResource, 32503679999)), "ok");
  // One second short of the time the client uses, which is enough to make the policy someone
  // else's.
  ASSERT_EQ(Code(helper::changePolicy("alice", true, helper::kPackageRecoveryResource, 32503679998)), "ok");
  EXPECT_EQ(Code(client->EnforcePackageRecovery({}, alice)), "native_ownership_conflict");
  // The directory has alice under 501, so the differing number alone makes this another account.
  EXPECT_EQ(Code(client->EnforcePackageRecovery({}, Account{kAlice, 502, "alice"})), "identity_changed");
  testing::AddUser("root2", "502", "7D2E1B3C-4A5F-4C6D-9E8F-112233445566", true);
  EXPECT_EQ(Code(client->EnforcePackageRecovery({}, Account{"7D2E1B3C-4A5F-4C6D-9E8F-112233445566", 502, "root2"})),
            "protected_account");

  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  EXPECT_EQ(Code(client->EnforcePackageRecovery(ended, alice)), base::Canceled().Message());
}

// The daemon as it is installed, with the real account-access role: the helper trusts only the
// signed daemon as its parent, so the calls are made by the test driver installed as the daemon.
class InstalledAccessClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed product is root's";
    signer_.InstallAnchor(root_);
    testing::InstallProduct(root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_APP);
    testing::AddUser("alice", "501", kAlice);
    state_ = root_.Path("/private/var/db/tavmin");
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  }

  // Runs the installed daemon once for a single call and returns what it printed, or nothing if it
  // could not be run. The extra arguments are the resource and release time that "install" needs.
  std::string Perform(const std::string& call, const std::string& op, std::vector<std::string> rest = {}) {
    sim::Command c;
    c.path = root_.Path(kInstalledDaemon);
    c.args = {"perform", state_, call, op, kAlice, "501", "alice"};
    c.args.insert(c.args.end(), rest.begin(), rest.end());
    auto out = sim::Run({}, c);
    EXPECT_TRUE(out.ok());
    return out.ok() ? out->out : "";
  }
  // Returns the nonce that ties a record to its call, or "-" when the record does not decode or
  // has none.
  std::string Record(const std::string& name) {
    auto v = strictjson::Decode(testing::ReadFileOrDie(state_ + "/native-fence/" + name));
    return v.ok() && v->Find("call_nonce") ? v->Find("call_nonce")->text() : "-";
  }

  testing::FakeRoot root_;
  testing::Signer signer_;
  std::string state_;
};

TEST_F(InstalledAccessClient, TheRoleChangesTheAccountAndProvesItsCall) {
  const std::string at = std::to_string(std::time(nullptr) + 3600);
  const std::string installed = Perform("call_1", "install", {kR1, at});
  EXPECT_NE(installed.find(R"("policies":[{"resource_id":")" + kR1 + R"(","release_at":)" + at + "}]"),
            std::string::npos)
      << installed;
  EXPECT_NE(installed.find(R"("authentication_allowed":false)"), std::string::npos) << installed;
  // The call's three records name the same call.
  const std::string nonce = Record("pending.json");
  // Without the length check three unreadable records would all give "-" and pass as equal.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(Record("started.json"), nonce);
  EXPECT_EQ(Record("proof.json"), nonce);
  EXPECT_NE(testing::ReadFileOrDie(state_ + "/native-fence/proof.json").find(R"("outcome":"completed")"),
            std::string::npos);

  // "status" is read in the daemon: it starts no child and leaves the journal as it was.
  const std::string pending = testing::ReadFileOrDie(state_ + "/native-fence/pending.json");
  // The observation time differs between two runs, so the comparison stops before it. That works
  // because observed_at is the last key written.
  auto upto_time = [](const std::string& state) { return state.substr(0, state.find(R"("observed_at")")); };
  EXPECT_EQ(upto_time(Perform("call_2", "status")), upto_time(installed));
  EXPECT_EQ(testing::ReadFileOrDie(state_ + "/native-fence/pending.json"), pending);

  EXPECT_NE(Perform("call_3", "hold").find(R"("held":true)"), std::string::npos);
  // The time 1 is positive but long past, and here it comes back as a failure line instead of a
  // state.
  EXPECT_EQ(Perform("call_4", "install", {kR1, "1"}), "failed invalid_invocation\n");
}

}  // namespace
}  // namespace tavmin::macos
