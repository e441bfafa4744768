/*
 * Checks the fence records byte for byte, the ledger's choice of proof, and the writing of records
 * into a real directory. The encoding and ledger tests work in memory. The write tests share a
 * fixture that makes a private directory and holds one descriptor on it; each changes the
 * directory by path, writes through the descriptor and then lists the entries, so a stray
 * temporary file shows up as well as a wrong result.
 */
#include "macos/helper/fence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

const std::string kNonce = "00112233445566778899aabbccddeeff";
// 64 digits as Digest returns them, so substr(1) below gives a digest of 63.
const std::string kDigest = Digest("{}");

using testing::Entries;

TEST(FenceRecords, Digest) {
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FenceRecords, GoldenBytesAndRefusals) {
  base::Result<std::string> started = EncodeStarted(kNonce, kDigest);
  ASSERT_TRUE(started.ok());
  // Compared as whole text, so the order of the keys and the lack of spaces are part of the
  // format. The proof puts outcome between fence_version and request_digest.
  EXPECT_EQ(*started, R"({"call_nonce":")" + kNonce + R"(","fence_version":"1.1","request_digest":")" + kDigest + "\"}");
  base::Result<std::string> proof = EncodeProof(kNonce, kDigest, "no_mutation");
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(*proof, R"({"call_nonce":")" + kNonce + R"(","fence_version":"1.1","outcome":"no_mutation","request_digest":")" +
                        kDigest + "\"}");
  EXPECT_TRUE(EncodeProof(kNonce, kDigest, "completed").ok());

  struct Case {
    const char* name;
    std::string nonce, digest, outcome;
  };
  // Each row spoils one argument and keeps the other two valid, so a refusal can only come from
  // that argument.
  const Case cases[] = {
      {"upper-case nonce", "00112233445566778899AABBCCDDEEFF", kDigest, "completed"},
      {"short nonce", kNonce.substr(1), kDigest, "completed"},
      {"digest of 63", kNonce, kDigest.substr(1), "completed"},
      {"digest not hexadecimal", kNonce, std::string(64, 'z'), "completed"},
      {"unknown outcome", kNonce, kDigest, "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeProof(c.nonce, c.digest, c.outcome).error().Message(), "invalid_invocation") << c.name;
    // EncodeStarted takes no outcome, so the nonce and digest of that row are valid for it and it
    // would succeed.
    if (std::string_view(c.name) != "unknown outcome") {
      EXPECT_EQ(EncodeStarted(c.nonce, c.digest).error().Message(), "invalid_invocation") << c.name;
    }
  }
}

TEST(MutationLedger, DecidesTheProof) {
  const base::Error boom = base::New("boom");
  auto ok = [] { return base::Error(); };
  auto fail = [&] { return boom; };

  {
    MutationLedger l;
    // A fresh ledger has attempted nothing, and that alone already gives a proof.
    EXPECT_EQ(l.Outcome(), "no_mutation");
    EXPECT_TRUE(l.Settled(ok).ok());
    EXPECT_EQ(l.Outcome(), "completed");
  }
  {
    MutationLedger l;
    EXPECT_TRUE(base::Is(l.Settled(fail), boom));  // a settled failure is not indeterminate
    EXPECT_EQ(l.Outcome(), "completed");
    // The same ledger goes on from "completed": one indeterminate failure withdraws the proof
    // although an earlier change was attempted.
    EXPECT_TRUE(base::Is(l.Mutate(fail), boom));
    EXPECT_EQ(l.Outcome(), std::nullopt);  // no proof after a half-done change
  }
  {
    // A failing hook: not begun, not attempted, the call never runs; the next Begin tries again.
    int hook_runs = 0, calls = 0;
    MutationLedger l;
    l.BeforeFirst = [&] {
      ++hook_runs;
      return hook_runs == 1 ? base::New("no client") : base::Error();
    };
    // The hook's own "no client" is not passed on; the caller sees the ledger's error instead.
    EXPECT_EQ(l.Mutate([&] { ++calls; return base::Error(); }).Message(), "native_access_unavailable");
    EXPECT_FALSE(l.begun);
    EXPECT_FALSE(l.attempted);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(l.Outcome(), "no_mutation");
    EXPECT_TRUE(l.Mutate([&] { ++calls; return base::Error(); }).ok());
    EXPECT_TRUE(l.Mutate([&] { ++calls; return base::Error(); }).ok());
    // Three Mutate calls: the first runs the hook and fails, the second runs it again and
    // succeeds, the third finds the ledger begun. So the hook ran twice, and the calls of the last
    // two ran.
    EXPECT_EQ(hook_runs, 2);  // once more, then never again
    EXPECT_EQ(calls, 2);
  }
}

class FenceWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fence_ = dir_.Join("native-fence");
    ASSERT_EQ(::mkdir(fence_.c_str(), 0700), 0);
    // The tests later chmod the directory by path. The descriptor refers to the same directory, so
    // the write sees the new mode without a reopen.
    fd_ = base::UniqueFd(::open(fence_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(fd_.get(), 0);
  }

  testing::TempDir dir_;
  std::string fence_;
  base::UniqueFd fd_;
};

TEST_F(FenceWriteTest, WritesAPrivateRecordOverALeftover) {
  testing::WriteFileOrDie(fence_ + "/proof.tmp", "half a rec");
  ASSERT_TRUE(fenceWrite(fd_.get(), "proof", "{\"a\":1}", ::geteuid()).ok());
  EXPECT_EQ(testing::ReadFileOrDie(fence_ + "/proof.json"), "{\"a\":1}");
  // The leftover proof.tmp is gone too: it neither blocks the write nor stays beside the record.
  EXPECT_EQ(Entries(fence_), std::set<std::string>{"proof.json"});
  struct stat st;
  ASSERT_EQ(::stat((fence_ + "/proof.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second write replaces the record whole.
  ASSERT_TRUE(fenceWrite(fd_.get(), "proof", "{}", ::geteuid()).ok());
  // The new body has 2 bytes and the old one 7, so writing over the old file without truncating it
  // would leave a visible tail.
  EXPECT_EQ(testing::ReadFileOrDie(fence_ + "/proof.json"), "{}");
}

TEST_F(FenceWriteTest, RefusesBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::string record, body;
    mode_t mode;
    uid_t euid;
    std::string want;
  };
  // Each row breaks one condition. The next uid stands in for another owner, which needs no root,
  // and 59 bytes plus ".json" and the terminator make 65, one more than the longest name that
  // fits.
  const Case cases[] = {
      {"empty body", "proof", "", 0700, ::geteuid(), "invalid_invocation"},
      {"directory 0750", "proof", "{}", 0750, ::geteuid(), "invalid_invocation"},
      {"directory 0701", "proof", "{}", 0701, ::geteuid(), "invalid_invocation"},
      {"directory of another user", "proof", "{}", 0700, ::geteuid() + 1, "invalid_invocation"},
      {"name of 59 bytes", std::string(59, 'n'), "{}", 0700, ::geteuid(), "invalid_invocation"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(fence_.c_str(), c.mode), 0);
    EXPECT_EQ(fenceWrite(fd_.get(), c.record, c.body, c.euid).Message(), c.want) << c.name;
    EXPECT_TRUE(Entries(fence_).empty()) << c.name;
  }
  ASSERT_EQ(::chmod(fence_.c_str(), 0700), 0);
  // The longest name that fits: 58 bytes plus ".json" and the terminator.
  EXPECT_TRUE(fenceWrite(fd_.get(), std::string(58, 'n'), "{}", ::geteuid()).ok());
}

TEST_F(FenceWriteTest, FailureLeavesNoTemporaryAndNoPartialRecord) {
  // The temporary name is taken by something that is not a leftover file.
  ASSERT_EQ(::mkdir((fence_ + "/started.tmp").c_str(), 0700), 0);
  EXPECT_EQ(fenceWrite(fd_.get(), "started", "{}", ::geteuid()).Message(), "native_access_unavailable");
  // The directory in the way is still there: clearing a leftover must not remove something else of
  // that name.
  EXPECT_EQ(Entries(fence_), std::set<std::string>{"started.tmp"});

  // The final name cannot be replaced: the written temporary file is removed again.
  ASSERT_EQ(::mkdir((fence_ + "/proof.json").c_str(), 0700), 0);
  testing::WriteFileOrDie(fence_ + "/proof.json/x", "");
  // A file cannot be renamed over a directory, so this failure comes after the temporary file was
  // written.
  EXPECT_EQ(fenceWrite(fd_.get(), "proof", "{}", ::geteuid()).Message(), "native_access_unavailable");
  EXPECT_EQ(Entries(fence_), (std::set<std::string>{"proof.json", "started.tmp"}));
}

}  // namespace
}  // namespace tavmin::macos::helper
