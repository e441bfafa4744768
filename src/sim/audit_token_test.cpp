/*
 * Checks the eight words of an audit token against what the system reports for the test's own
 * process, that a token is tied to one process start, and which login uid texts are accepted. The
 * token tests both begin with selfToken, which describes the running test as a peer.
 */
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "sim/process.h"

namespace tavmin::sim {
namespace {

PeerToken selfToken() {
  auto stat = ReadStat(::getpid());
  auto status = ReadStatus(::getpid());
  EXPECT_TRUE(stat.ok() && status.ok());
  return PeerToken{::getpid(), ::geteuid(), ::getegid(), status->ruid, status->rgid, stat->starttime};
}

TEST(AuditTokenTest, WordsOfThisProcessInThePlatformsOrder) {
  const PeerToken peer = selfToken();
  auto token = AuditTokenOf(peer);
  ASSERT_TRUE(token.ok()) << token.error().Message();

  // The expected login uid comes straight from the kernel's file, so this check does not lean on
  // ParseLoginUID.
  std::ifstream in("/proc/self/loginuid");
  uint32_t loginuid = 0;
  in >> loginuid;
  EXPECT_EQ(token->val[0], loginuid);
  EXPECT_EQ(token->val[1], ::geteuid());
  EXPECT_EQ(token->val[2], ::getegid());
  EXPECT_EQ(token->val[3], ::getuid());
  EXPECT_EQ(token->val[4], ::getgid());
  EXPECT_EQ(token->val[5], static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(token->val[6], static_cast<uint32_t>(::getsid(0)));
  EXPECT_EQ(token->val[7], static_cast<uint32_t>(peer.starttime));

  // As bytes: word after word in host order, the real uid at bytes 12 to 15.
  const auto bytes = token->bytes();
  uint32_t ruid = 0;
  std::memcpy(&ruid, bytes.data() + 12, 4);
  EXPECT_EQ(ruid, ::getuid());
}

// The pid is alive but its start time is off by one, just as it would look had the pid been
// reused.
TEST(AuditTokenTest, AnotherStartTimeIsAnotherProcess) {
  PeerToken peer = selfToken();
  peer.starttime += 1;
  auto token = AuditTokenOf(peer);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(base::Is(token.error(), ErrProcessGone)) << token.error().Message();
}

TEST(AuditTokenTest, LoginUIDText) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t uid;
  };
  // 4294967295 is the largest 32-bit value and passes, while 4294967296 must fail rather than wrap
  // to 0. One final newline is optional; a second one, a space or a sign is refused.
  for (const Case& c : {Case{"501\n", true, 501}, Case{"4294967295", true, 4294967295u}, Case{"0\n", true, 0},
                        Case{"", false, 0}, Case{"\n", false, 0}, Case{"-1\n", false, 0}, Case{"4294967296\n", false, 0},
                        Case{"12 \n", false, 0}, Case{"12\n\n", false, 0}}) {
    auto uid = ParseLoginUID(c.text);
    EXPECT_EQ(uid.ok(), c.ok) << c.text;
    if (c.ok && uid.ok()) {
      EXPECT_EQ(*uid, c.uid) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavmin::sim
