// Every cut of every store's workload, a few disks per cut: each must open as a state the store
// acknowledged, no older than the last acknowledgement before the cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>

#include "testing/crashcheck/crashcheck.h"
#include "testing/crashcheck/workloads.h"
#include "testing/temp_dir.h"

namespace tavmin::crashcheck {
namespace {

std::string Samples(const Tally& t) {
  std::string text;
  for (const std::string& s : t.samples) text += "\n  " + s;
  return text;
}

TEST(CrashCheck, EveryCutOfEveryStoreOpensAsAnAcknowledgedState) {
  Mode mode;
  mode.combinations = 4;
  for (const Workload& w : Workloads()) {
    Tally t = Check(w, mode);
    EXPECT_GT(t.cuts, 1u) << w.name;
    EXPECT_EQ(t.sound, t.disks) << w.name;
    EXPECT_EQ(t.faults, 0u) << w.name << Samples(t);
  }
}

// The checker can fail: without the directory flush after the rename, a power cut may take back
// a commit that had returned.
TEST(CrashCheck, AStateWriteWithoutItsDirectoryFlushLosesAcknowledgedStates) {
  Mode mode;
  mode.combinations = 4;
  mode.record.drop_dir_sync_after_rename = true;
  for (const Workload& w : Workloads()) {
    if (w.name != "repository") continue;
    Tally t = Check(w, mode);
    EXPECT_GT(t.faults, 0u);
    ASSERT_FALSE(t.samples.empty());
    EXPECT_NE(t.samples.front().find("lost an acknowledged state"), std::string::npos) << Samples(t);
  }
}

std::set<std::string> Disks(const Recording& rec, size_t cut, const std::string& root, const std::string& name) {
  std::set<std::string> seen;
  Mode mode;
  BuildDisks(rec, cut, mode, root, [&](const std::string& disk) {
    std::string text;
    int fd = ::open((disk + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      seen.insert("missing");
      return;
    }
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    seen.insert(text);
  });
  return seen;
}

// The replayer's model on a recording made by hand: unflushed data and unflushed entries may each
// be lost; a flushed one never is.
TEST(CrashCheck, ReplayerKeepsOnlyWhatWasFlushed) {
  testing::TempDir temp;
  Recording rec;
  rec.initial.push_back({"f", Entry::kFile, 0600, "old"});
  auto add = [&](Op op) { rec.ops.push_back(std::move(op)); };
  add({OpKind::kOpen, 3, "t", "", O_WRONLY | O_CREAT | O_EXCL, 0600, 0, ""});
  add({OpKind::kWrite, 3, "", "", 0, 0, 0, "new"});
  add({OpKind::kSync, 3, "", "", 0, 0, 0, ""});
  add({OpKind::kClose, 3, "", "", 0, 0, 0, ""});
  add({OpKind::kRename, -1, "t", "f", 0, 0, 0, ""});
  add({OpKind::kOpen, 4, "", "", O_RDONLY, 0, 0, ""});
  add({OpKind::kSync, 4, "", "", 0, 0, 0, ""});
  add({OpKind::kOpen, 5, "f", "", O_WRONLY, 0, 0, ""});
  add({OpKind::kWrite, 5, "", "", 3, 0, 3, "!"});
  const std::string root = temp.Join("disk");
  const struct {
    size_t cut;
    std::set<std::string> want;
  } cases[] = {
      {0, {"old"}},
      {2, {"old"}},             // the new file's data and entry are both unflushed
      {5, {"old", "new"}},      // renamed, the directory not yet flushed
      {7, {"new"}},             // the directory flushed
      {9, {"new", "new!"}},     // an unflushed write in place
  };
  for (const auto& c : cases) EXPECT_EQ(Disks(rec, c.cut, root, "f"), c.want) << "cut " << c.cut;
}

}  // namespace
}  // namespace tavmin::crashcheck
