/*
 * Drives the fence journal in a temporary directory, with a fake clock and a boot identifier that
 * a test can change. BeginCall plays the daemon and keeps the nonce and digest; Started and Proof
 * play the helper child by writing through a directory descriptor with the helper's own functions.
 * The tests then compare the verdict of Quiescent, the remembered answer of Unchanged and the
 * files left in the directory. The last two tests use the real boot identifier and check the
 * directory rules without the fixture.
 */
#include "macos/fence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "base/pass.h"
#include "base/unique_fd.h"
#include "macos/helper/fence.h"
#include "strictjson/record.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBody = R"({"operation":"install"})";

using testing::Entries;

// Public: the tables' cases act on the fixture.
class FenceTest : public ::testing::Test {
 public:
  // Also called by Fresh in the middle of a test. The lambda reads boot_ at each call, so
  // assigning boot_ later is enough to simulate a restart or an unreadable identifier.
  void SetUp() override {
    base::Result<Fence> f = openFence(dir_.path(), [this] { return boot_; }, clock_);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fence_.emplace(std::move(*f));
    fd_ = base::UniqueFd(::open(fence_->Directory().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(fd_.get(), 0);
  }

  // Begins a call and keeps its nonce and digest, as the helper child will see them.
  void BeginCall(const std::string& id = "call_1") {
    // Begin returns only the body, so the nonce has to be caught inside the build callback.
    base::Result<std::string> body = fence_->Begin(id, "install", [&](const std::string& nonce) {
      nonce_ = nonce;
      return base::Result<std::string>(kBody);
    });
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, kBody);
    digest_ = helper::Digest(kBody);
  }

  // What the child writes: through the inherited directory descriptor.
  void ChildWrites(std::string_view name, std::string_view body) {
    ASSERT_TRUE(helper::fenceWrite(fd_.get(), name, body, ::geteuid()).ok());
  }
  // The helper takes the bare name "started"; the file that appears is "started.json".
  void Started() { ChildWrites("started", *helper::EncodeStarted(nonce_, digest_)); }
  void Proof(std::string_view outcome = "completed") {
    ChildWrites("proof", *helper::EncodeProof(nonce_, digest_, outcome));
  }

  // An empty journal and a new Fence, for the next case of a table.
  void Fresh() {
    for (const std::string& name : Entries(fence_->Directory())) {
      // The case that puts a directory in place of a record leaves something unlink cannot remove,
      // hence the rmdir.
      if (::unlink(File(name).c_str()) != 0) ::rmdir(File(name).c_str());
    }
    ::unlink(dir_.Join("second").c_str());
    ::unlink(dir_.Join("real").c_str());
    boot_ = std::string("boot-a");
    SetUp();
  }

  std::string File(std::string_view name) const { return fence_->Directory() + "/" + std::string(name); }

  // The answer of Quiescent as text: "quiet", "busy" or the error.
  std::string Verdict() {
    // Turns three kinds of answer into one string, so a table can name the expected verdict
    // whether it is a value or an error.
    base::Result<bool> q = fence_->Quiescent();
    if (!q.ok()) return q.error().Message();
    return *q ? "quiet" : "busy";
  }

  // The directory and the clock are declared before fence_ and so outlive it; the fence keeps a
  // pointer to the clock.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  // A Result and not a string, so that a test can also make reading the identifier fail.
  base::Result<std::string> boot_ = std::string("boot-a");
  std::optional<Fence> fence_;
  base::UniqueFd fd_;
  std::string nonce_, digest_;
};

// With no pending record there is nothing that could still run, but also nothing that Abort could
// match.
TEST_F(FenceTest, EmptyJournalIsQuietAndHasNothingToAbort) {
  EXPECT_EQ(Verdict(), "quiet");
  EXPECT_EQ(fence_->Abort("call_1").Message(), "native_fence_invalid");
}

TEST_F(FenceTest, BeginWritesThePendingRecord) {
  nonce_ = std::string(32, 'a');  // records left over from an earlier call: cleared
  digest_ = helper::Digest("earlier");
  Started();
  Proof();
  BeginCall();
  // Had Begin kept the leftovers, their foreign nonce would contradict the new pending record.
  EXPECT_EQ(Entries(fence_->Directory()), std::set<std::string>{"pending.json"});
  pendingRecord p;
  base::Result<bool> found = readPrivate(fence_->Directory(), "pending.json", p);
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ(strictjson::Marshal(p), R"({"fence_version":"1.1","call_id":"call_1","call_nonce":")" + nonce_ +
                                        R"(","request_digest":")" + digest_ +
                                        R"(","operation":"install","boot_session":"boot-a"})");
  // The file holds the marshalled bytes and nothing more, without even a final newline.
  EXPECT_EQ(testing::ReadFileOrDie(File("pending.json")), strictjson::Marshal(p));
  struct stat st;
  ASSERT_EQ(::stat(File("pending.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(nonce_.size(), 32u);
}

// Each refusal must leave the directory empty. The id of 129 characters is one over the limit; the
// accepted one of 128 at the end shows the other side of it.
TEST_F(FenceTest, RefusedCallsWriteNothing) {
  struct Case {
    const char* name;
    std::string id, operation;
    base::Error build_error;
    std::string want;
  };
  const Case cases[] = {
      {"call id of 129 characters", std::string(129, 'c'), "install", {}, "native_fence_invalid"},
      {"call id with a hyphen", "0190-abcd", "install", {}, "native_fence_invalid"},
      {"empty call id", "", "install", {}, "native_fence_invalid"},
      {"status is not fenced", "call_1", "status", {}, "native_fence_invalid"},
      {"build fails", "call_1", "install", base::New("encode failed"), "encode failed"},
  };
  for (const Case& c : cases) {
    bool built = false;
    base::Result<std::string> got = fence_->Begin(c.id, c.operation, [&](const std::string&) {
      built = true;
      return c.build_error ? base::Result<std::string>(c.build_error) : base::Result<std::string>(kBody);
    });
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_TRUE(Entries(fence_->Directory()).empty()) << c.name;
    // A bad call id is refused before build runs. The operation is judged only with the finished
    // record, after build, so the "status" case is left out here.
    if (c.want == "native_fence_invalid" && c.operation != "status") {
      EXPECT_FALSE(built) << c.name;
    }
  }
  base::Result<std::string> longest = fence_->Begin(std::string(128, 'c'), "hold", [](const std::string&) {
    return base::Result<std::string>(kBody);
  });
  EXPECT_TRUE(longest.ok());
}

// Each case starts from a valid pending record and differs only in what the child left behind. The
// verdict of Quiescent is compared first, then whether a second Begin agrees with it.
TEST_F(FenceTest, ResolvesThePendingCall) {
  struct Case {
    const char* name;
    std::function<void(FenceTest&)> child;  // what the child left behind
    std::string want;                        // verdict of Quiescent
  };
  const Case cases[] = {
      {"never started", [](FenceTest&) {}, "quiet"},
      {"started, no proof", [](FenceTest& t) { t.Started(); }, "busy"},
      {"started and proved", [](FenceTest& t) { t.Started(); t.Proof(); }, "quiet"},
      {"proof of no mutation", [](FenceTest& t) { t.Proof("no_mutation"); }, "quiet"},
      {"proof with another digest",
       [](FenceTest& t) { t.ChildWrites("proof", *helper::EncodeProof(t.nonce_, std::string(64, 'a'), "completed")); },
       "native_fence_invalid"},
      {"started with another nonce",
       [](FenceTest& t) { t.ChildWrites("started", *helper::EncodeStarted(std::string(32, 'a'), t.digest_)); },
       "native_fence_invalid"},
      {"started with a foreign key",
       [](FenceTest& t) {
         // Version, nonce and digest are all right, so only the extra key "x" can cause the
         // refusal.
         t.ChildWrites("started", R"({"call_nonce":")" + t.nonce_ + R"(","fence_version":"1.1","request_digest":")" +
                                      t.digest_ + R"(","x":1})");
       },
       "native_fence_invalid"},
      {"proof of version 1.0",
       [](FenceTest& t) {
         // Nonce, digest and outcome match the call; the version alone is wrong.
         t.ChildWrites("proof", R"({"call_nonce":")" + t.nonce_ + R"(","fence_version":"1.0","outcome":"completed",)"
                                    R"("request_digest":")" + t.digest_ + "\"}");
       },
       "native_fence_invalid"},
  };
  for (const Case& c : cases) {
    Fresh();
    BeginCall();
    c.child(*this);
    EXPECT_EQ(Verdict(), c.want) << c.name;
    base::Result<std::string> next = fence_->Begin("call_2", "remove", [](const std::string&) {
      return base::Result<std::string>(kBody);
    });
    EXPECT_EQ(next.ok(), c.want == "quiet") << c.name;
    if (!next.ok()) {
      // Begin gives this one error for a busy journal and for contradictory records alike,
      // although Verdict tells them apart.
      EXPECT_EQ(next.error().Message(), "native_call_unresolved") << c.name;
    }
  }
}

TEST_F(FenceTest, UnresolvedUntilANewBoot) {
  BeginCall();
  Started();
  EXPECT_EQ(Verdict(), "busy");
  boot_ = base::New("no boot id");  // an unreadable identifier proves nothing
  EXPECT_EQ(Verdict(), "busy");
  boot_ = std::string("boot-b");
  // The started record still has no proof; the different boot identifier alone settles the call.
  EXPECT_EQ(Verdict(), "quiet");
  BeginCall("call_2");  // the resolved record is replaced
  pendingRecord p;
  ASSERT_TRUE(*readPrivate(fence_->Directory(), "pending.json", p));
  EXPECT_EQ(p.call_id, "call_2");
  EXPECT_EQ(p.boot_session, "boot-b");
}

// Each case spoils a valid pending record in one respect, so that the refusal can be traced to
// that one rule. Quiescent, Abort and Begin must all refuse it.
TEST_F(FenceTest, RecordFilesMustBePrivate) {
  struct Case {
    const char* name;
    std::function<void(FenceTest&)> spoil;
  };
  const Case cases[] = {
      {"mode 0644", [](FenceTest& t) { ASSERT_EQ(::chmod(t.File("pending.json").c_str(), 0644), 0); }},
      {"two links",
       [](FenceTest& t) { ASSERT_EQ(::link(t.File("pending.json").c_str(), t.dir_.Join("second").c_str()), 0); }},
      {"4,097 bytes",
       [](FenceTest& t) {
         std::string body = testing::ReadFileOrDie(t.File("pending.json"));
         // Padded with blanks to one byte over 4096. Blanks after a JSON value are allowed, so the
         // size is the only thing wrong.
         body.append(4097 - body.size(), ' ');
         testing::WriteFileOrDie(t.File("pending.json"), body);
         // Sets the mode again after the rewrite, so that it cannot be the reason for the refusal.
         ASSERT_EQ(::chmod(t.File("pending.json").c_str(), 0600), 0);
       }},
      {"a symbolic link",
       [](FenceTest& t) {
         ASSERT_EQ(::rename(t.File("pending.json").c_str(), t.dir_.Join("real").c_str()), 0);
         // The link leads to the intact record, which would pass if links were followed.
         ASSERT_EQ(::symlink(t.dir_.Join("real").c_str(), t.File("pending.json").c_str()), 0);
       }},
      {"a directory", [](FenceTest& t) {
         ASSERT_EQ(::unlink(t.File("pending.json").c_str()), 0);
         ASSERT_EQ(::mkdir(t.File("pending.json").c_str(), 0700), 0);
       }},
      {"operation status",
       [](FenceTest& t) {
         std::string body = testing::ReadFileOrDie(t.File("pending.json"));
         // The text stays valid JSON with the right fields; only the operation is not one that a
         // pending record may name.
         body.replace(body.find("install"), 7, "status");
         testing::WriteFileOrDie(t.File("pending.json"), body);
         ASSERT_EQ(::chmod(t.File("pending.json").c_str(), 0600), 0);
       }},
      {"not JSON", [](FenceTest& t) {
         testing::WriteFileOrDie(t.File("pending.json"), "{");
         ASSERT_EQ(::chmod(t.File("pending.json").c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    Fresh();
    BeginCall();
    c.spoil(*this);
    EXPECT_EQ(Verdict(), "native_fence_invalid") << c.name;
    EXPECT_EQ(fence_->Abort("call_1").Message(), "native_fence_invalid") << c.name;
    base::Result<std::string> next = fence_->Begin("call_2", "remove", [](const std::string&) {
      return base::Result<std::string>(kBody);
    });
    ASSERT_FALSE(next.ok()) << c.name;
    // Unlike a contradiction in the child's records, an unusable pending record is reported by
    // Begin as it is, not as unresolved.
    EXPECT_EQ(next.error().Message(), "native_fence_invalid") << c.name;
  }
}

// A wrong id must leave the record where it is, since it may belong to a call still running.
TEST_F(FenceTest, AbortWithdrawsOnlyItsOwnCall) {
  BeginCall();
  EXPECT_EQ(fence_->Abort("call_2").Message(), "native_fence_invalid");
  EXPECT_EQ(Entries(fence_->Directory()), std::set<std::string>{"pending.json"});
  EXPECT_TRUE(fence_->Abort("call_1").ok());
  EXPECT_TRUE(Entries(fence_->Directory()).empty());
}

TEST_F(FenceTest, QuietVerdictHoldsWhileNothingChanges) {
  EXPECT_FALSE(fence_->Unchanged());  // no verdict yet
  BeginCall();
  Started();
  Proof();
  EXPECT_EQ(Verdict(), "quiet");
  EXPECT_TRUE(fence_->Unchanged());
  // The verdict is now 59.999 s old and holds; one millisecond more makes it exactly 60 s, which
  // is already too old.
  clock_.Advance(seconds(59) + milliseconds(999));
  EXPECT_TRUE(fence_->Unchanged());
  clock_.Advance(milliseconds(1));
  EXPECT_FALSE(fence_->Unchanged());

  // A touch that keeps the content ends the verdict.
  EXPECT_EQ(Verdict(), "quiet");
  ASSERT_TRUE(fence_->Unchanged());
  // The access time becomes now and the modification time one second after the epoch. The bytes
  // stay the same, but the status no longer equals the remembered one.
  struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, File("proof.json").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_FALSE(fence_->Unchanged());

  // So does a monotonic reading before the verdict, and any Begin, Abort or busy answer.
  EXPECT_EQ(Verdict(), "quiet");
  // The age becomes minus one second. The files have not changed, so only the clock can end the
  // verdict.
  clock_.SetMonotonic(clock_.Monotonic() - seconds(1));
  EXPECT_FALSE(fence_->Unchanged());
  EXPECT_EQ(Verdict(), "quiet");
  BeginCall("call_2");
  EXPECT_FALSE(fence_->Unchanged());
  Started();
  // The new call has started without proof, so this answer must not be remembered either.
  EXPECT_EQ(Verdict(), "busy");
  EXPECT_FALSE(fence_->Unchanged());
}

TEST_F(FenceTest, ForkedChildWritesThroughTheInheritedDirectory) {
  BeginCall();
  // The helper child gets the fence directory as a descriptor and nothing else of the daemon's.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status and leaves by _exit, so the fixture's destructors do
  // not run in it and remove the directory under the parent.
  if (pid == 0) {
    base::Result<std::string> started = helper::EncodeStarted(nonce_, digest_);
    base::Result<std::string> proof = helper::EncodeProof(nonce_, digest_, "completed");
    // fenceWrite returns an error that is empty on success, hence the negation.
    const bool ok = started.ok() && proof.ok() && !helper::fenceWrite(fd_.get(), "started", *started, ::geteuid()) &&
                    !helper::fenceWrite(fd_.get(), "proof", *proof, ::geteuid());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Verdict(), "quiet");
  // All three records remain and no temporary file is left beside them.
  EXPECT_EQ(Entries(fence_->Directory()), (std::set<std::string>{"pending.json", "proof.json", "started.json"}));
}

// Unchanged may reuse a look at the files only inside one pass. Removing the proof shows the
// difference: the started record then stands alone, and a new look would find the journal changed.
TEST_F(FenceTest, OnePassLooksAtTheRecordsOnce) {
  BeginCall();
  Started();
  Proof();
  {
    const base::Pass pass;
    // This verdict already counts as the pass's look at the files.
    ASSERT_EQ(Verdict(), "quiet");
    EXPECT_TRUE(fence_->Unchanged());
    // Another process's change within the pass: the pass keeps its look.
    ASSERT_EQ(::unlink(File("proof.json").c_str()), 0);
    EXPECT_TRUE(fence_->Unchanged());
  }
  {
    const base::Pass next;
    EXPECT_FALSE(fence_->Unchanged()) << "the next pass sees the change";
    EXPECT_EQ(Verdict(), "busy");
  }
  // The proof is written again so that a new quiet verdict can be taken, this time with no pass
  // open.
  Proof();
  ASSERT_EQ(Verdict(), "quiet");
  ASSERT_EQ(::unlink(File("proof.json").c_str()), 0);
  EXPECT_FALSE(fence_->Unchanged()) << "outside a pass every question looks";
}

TEST(OpenFence, DirectoryMustBePrivate) {
  testing::TempDir dir;
  const std::string fence = dir.Join("native-fence");
  ASSERT_TRUE(OpenFence(dir.path()).ok());
  struct stat st;
  ASSERT_EQ(::lstat(fence.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(OpenFence(dir.path()).ok());  // an existing one is fine

  // Read and search rights for the group are enough to have the directory refused.
  ASSERT_EQ(::chmod(fence.c_str(), 0750), 0);
  EXPECT_EQ(OpenFence(dir.path()).error().Message(), "native_fence_invalid");
  ASSERT_EQ(::rmdir(fence.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("elsewhere").c_str(), 0700), 0);
  // The target is itself a private directory with mode 0700, so the link is the only reason for
  // refusal.
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), fence.c_str()), 0);
  EXPECT_EQ(OpenFence(dir.path()).error().Message(), "native_fence_invalid");
  // mkdir makes only the last directory of a path, so a missing parent is a file system failure
  // and not an invalid fence.
  EXPECT_EQ(OpenFence(dir.Join("missing")).error().Message(), "macos_native_unavailable");
}

// Within one boot two readings must agree, or resolvedPending would take a running call for one of
// an earlier boot.
TEST(BootSession, ReadsThisBoot) {
  base::Result<std::string> a = BootSession();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_FALSE(a->empty());
  EXPECT_LE(a->size(), 64u);
  EXPECT_EQ(*BootSession(), *a);
}

}  // namespace
}  // namespace tavmin::macos
