#include "macos/helper/ssh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "macos/helper/entry.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

std::string Code(const base::Error& err) { return err ? CodeOf(err, "?") : "ok"; }

// A main configuration and its drop-in directory in a private folder.
class SSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.main = dir_.Join("sshd_config");
    config_.dir = dir_.Join("sshd_config.d");
    ASSERT_EQ(::mkdir(config_.dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(config_.dir.c_str(), 0755), 0);  // whatever the umask
    testing::WriteFileOrDie(config_.main, "Port 22\nInclude /etc/ssh/sshd_config.d/*\nMatch User guest\n");
  }
  std::string DenyFile() const { return testing::ReadFileOrDie(config_.denyPath()); }
  bool Exists(const std::string& path) const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  testing::TempDir dir_;
  sshConfig config_;
};

TEST(SSHInclusion, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"exact", "Include /etc/ssh/sshd_config.d/*\n", true},
      {"spaces and tabs around and between", " \tInclude \t  /etc/ssh/sshd_config.d/*\t \r\n", true},
      {"last line without a newline", "Port 22\nInclude /etc/ssh/sshd_config.d/*", true},
      {"after a Match block", "Match User guest\n  X11Forwarding no\nInclude /etc/ssh/sshd_config.d/*\n", false},
      {"after a lower-case match", "match all\nInclude /etc/ssh/sshd_config.d/*\n", false},
      {"before a Match block", "Include /etc/ssh/sshd_config.d/*\nMatch User guest\n", true},
      {"Match without arguments is no block", "Match\nInclude /etc/ssh/sshd_config.d/*\n", true},
      {"lower-case first word", "include /etc/ssh/sshd_config.d/*\n", false},
      {"trailing comment", "Include /etc/ssh/sshd_config.d/* # drop-ins\n", false},
      {"commented out", "#Include /etc/ssh/sshd_config.d/*\n", false},
      {"another directory", "Include /etc/ssh/other.d/*\n", false},
      {"a named file of the directory", "Include /etc/ssh/sshd_config.d/000-tavmin.conf\n", false},
      {"a second argument", "Include /etc/ssh/sshd_config.d/* /etc/ssh/x\n", false},
      {"empty", "", false},
      {"a line past 64 KiB first", std::string(kSSHMaxLine + 1, '#') + "\nInclude /etc/ssh/sshd_config.d/*\n", false},
      {"a line of exactly 64 KiB first", std::string(kSSHMaxLine, '#') + "\nInclude /etc/ssh/sshd_config.d/*\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(includesDropIns(c.text), c.want) << c.name;
}

TEST(SSHUserName, Table) {
  for (const char* name : {"alice", "_x", "9lives", "a.b-c_d", "A"}) EXPECT_TRUE(sshUserName(name)) << name;
  for (const char* name : {"", ".hidden", "-opt", "a b", "a,b", "a*", "a\nDenyUsers root", "ä"}) {
    EXPECT_FALSE(sshUserName(name)) << name;
  }
  EXPECT_TRUE(sshUserName(std::string(255, 'a')));
  EXPECT_FALSE(sshUserName(std::string(256, 'a')));
}

TEST_F(SSHTest, DenyWritesTheExactFileAndIsIdempotent) {
  EXPECT_FALSE(config_.Denied("alice"));
  MutationLedger ledger;
  ASSERT_EQ(Code(config_.Deny("alice", ledger)), "ok");
  EXPECT_TRUE(ledger.attempted);
  EXPECT_EQ(DenyFile(), "# Managed by Tavmin while it manages this account. Do not edit.\nDenyUsers alice\n");
  struct stat st;
  ASSERT_EQ(::stat(config_.denyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(config_.Denied("alice"));
  EXPECT_FALSE(config_.Denied("bob"));

  MutationLedger again;
  ASSERT_EQ(Code(config_.Deny("alice", again)), "ok");
  EXPECT_FALSE(again.begun);
  EXPECT_EQ(again.Outcome(), "no_mutation");

  // The file names one account: denying another replaces it.
  MutationLedger other;
  ASSERT_EQ(Code(config_.Deny("bob", other)), "ok");
  EXPECT_TRUE(config_.Denied("bob"));
  EXPECT_FALSE(config_.Denied("alice"));
}

TEST_F(SSHTest, AFileOfAnyOtherBytesIsNotADenialAndIsRewritten) {
  const std::string exact = sshDenyContent("alice");
  const std::string variants[] = {exact + "\n", exact.substr(0, exact.size() - 1), "DenyUsers alice\n",
                                  std::string("\xEF\xBB\xBF") + exact};
  for (const std::string& bytes : variants) {
    testing::WriteFileOrDie(config_.denyPath(), bytes);
    EXPECT_FALSE(config_.Denied("alice"));
    MutationLedger ledger;
    ASSERT_EQ(Code(config_.Deny("alice", ledger)), "ok");
    EXPECT_EQ(ledger.Outcome(), "completed");
    EXPECT_EQ(DenyFile(), exact);
  }
}

// Each case spoils a sound configuration in a folder of its own.
TEST_F(SSHTest, AConfigurationTheServerWouldNotReadIsNeverWritten) {
  struct Case {
    const char* name;
    std::function<void(const sshConfig&, const std::string& folder)> spoil;
  };
  const Case cases[] = {
      {"inclusion after a Match block",
       [](const sshConfig& c, const std::string&) {
         testing::WriteFileOrDie(c.main, "Match User x\nInclude /etc/ssh/sshd_config.d/*\n");
       }},
      {"no main configuration", [](const sshConfig& c, const std::string&) { ::unlink(c.main.c_str()); }},
      {"group-writable directory", [](const sshConfig& c, const std::string&) { ::chmod(c.dir.c_str(), 0775); }},
      {"directory writable by others", [](const sshConfig& c, const std::string&) { ::chmod(c.dir.c_str(), 0757); }},
      {"directory is a link to a directory",
       [](const sshConfig& c, const std::string& folder) {
         const std::string real = folder + "/real.d";
         ASSERT_EQ(::rename(c.dir.c_str(), real.c_str()), 0);
         ASSERT_EQ(::symlink(real.c_str(), c.dir.c_str()), 0);
       }},
      {"no directory",
       [](const sshConfig& c, const std::string&) {
         ASSERT_EQ(::unlink(c.denyPath().c_str()), 0);
         ASSERT_EQ(::rmdir(c.dir.c_str()), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.Join(std::to_string(n++));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    sshConfig config{folder + "/sshd_config", folder + "/sshd_config.d"};
    ASSERT_EQ(::mkdir(config.dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(config.dir.c_str(), 0755), 0);
    testing::WriteFileOrDie(config.main, std::string(kSSHInclusion) + "\n");
    {
      MutationLedger sound;
      ASSERT_EQ(Code(config.Deny("alice", sound)), "ok");
      ASSERT_TRUE(config.Denied("alice"));
    }
    c.spoil(config, folder);
    // The exact file, yet no denial: the server would not read it.
    EXPECT_FALSE(config.Denied("alice"));
    if (Exists(config.denyPath())) {
      ASSERT_EQ(::unlink(config.denyPath().c_str()), 0);
    }
    MutationLedger ledger;
    EXPECT_EQ(Code(config.Deny("alice", ledger)), "native_access_unavailable");
    EXPECT_FALSE(ledger.begun);
    EXPECT_FALSE(Exists(config.denyPath()));
  }
}

TEST_F(SSHTest, ANameThatCouldChangeTheConfigurationIsRefusedUnwritten) {
  MutationLedger ledger;
  EXPECT_EQ(Code(config_.Deny("alice\nDenyUsers root", ledger)), "native_access_unavailable");
  EXPECT_EQ(Code(config_.Deny("alice bob", ledger)), "native_access_unavailable");
  EXPECT_FALSE(ledger.begun);
  EXPECT_FALSE(Exists(config_.denyPath()));
}

TEST_F(SSHTest, AllowRemovesWhateverStandsThere) {
  MutationLedger none;
  ASSERT_EQ(Code(config_.Allow(none)), "ok");
  EXPECT_EQ(none.Outcome(), "no_mutation");

  testing::WriteFileOrDie(config_.denyPath(), sshDenyContent("someone-else"));
  MutationLedger other;
  ASSERT_EQ(Code(config_.Allow(other)), "ok");
  EXPECT_EQ(other.Outcome(), "completed");
  EXPECT_FALSE(Exists(config_.denyPath()));

  // A link is removed as the link, not followed.
  const std::string target = dir_.Join("target");
  testing::WriteFileOrDie(target, "x");
  ASSERT_EQ(::symlink(target.c_str(), config_.denyPath().c_str()), 0);
  MutationLedger link;
  ASSERT_EQ(Code(config_.Allow(link)), "ok");
  EXPECT_FALSE(Exists(config_.denyPath()));
  EXPECT_TRUE(Exists(target));

  // A non-empty directory under the name cannot go: a failure, but a settled one.
  ASSERT_EQ(::mkdir(config_.denyPath().c_str(), 0755), 0);
  testing::WriteFileOrDie(config_.denyPath() + "/x", "x");
  MutationLedger dir;
  EXPECT_EQ(Code(config_.Allow(dir)), "native_access_unavailable");
  EXPECT_EQ(dir.Outcome(), "completed");
  EXPECT_TRUE(Exists(config_.denyPath() + "/x"));
}

TEST_F(SSHTest, AFailedWriteIsSettledAndReported) {
  // The deny file's name is taken by a non-empty directory, which the write cannot replace.
  ASSERT_EQ(::mkdir(config_.denyPath().c_str(), 0755), 0);
  testing::WriteFileOrDie(config_.denyPath() + "/x", "x");
  MutationLedger ledger;
  EXPECT_EQ(Code(config_.Deny("alice", ledger)), "native_access_unavailable");
  EXPECT_EQ(ledger.Outcome(), "completed");
  EXPECT_TRUE(Exists(config_.denyPath() + "/x"));
}

TEST_F(SSHTest, AnUnreadableMainConfigurationIsNoInclusion) {
  SSHFileReader saved = readSSHFile;
  readSSHFile = [](const std::string&) -> base::Result<std::string> { return base::Errno(EIO, "read"); };
  EXPECT_FALSE(config_.included());
  readSSHFile = saved;
  EXPECT_TRUE(config_.included());
  testing::WriteFileOrDie(config_.main, std::string(kSSHFileLimit + 1, '\n') + std::string(kSSHInclusion));
  EXPECT_FALSE(config_.included());
}

}  // namespace
}  // namespace tavmin::macos::helper
