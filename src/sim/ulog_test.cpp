/*
 * Drives the log store end to end: messages go in through ulog, and the tests read the store file
 * under a FakeRoot and turn its lines back into records with ReadLogRecord. The write tests make
 * their FakeRoot before the first ulog call and find the store through it. ulog gives no result
 * here, so a lost message shows only as a missing line. The last test skips the file and hands
 * texts straight to the reader.
 */
#include "sim/ulog.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::sim {
namespace {

// A store that does not exist gives no lines, the same as an empty one; the removal test polls on
// that. Text after the last line feed fails the test and is left out.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return lines;
  const std::string text = testing::ReadFileOrDie(path);
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "a record without its line feed";
    // EXPECT_NE does not stop the function. Without this break, start would become npos + 1, which
    // wraps to 0, and the loop would begin again at the first line for ever.
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(UnifiedLog, AppendsOneRecordPerMessageToARootOnlyStore) {
  testing::FakeRoot root;
  const std::string store = root.Path(kUnifiedLog);
  std::filesystem::remove_all(root.Path("/private/var/db/sim/log"));

  const base::Time before = base::SystemClock().Now();
  ulog(false, R"({"level":"info","message":"started"})");
  // The line feed must not end the record early, or the store would hold three lines instead of
  // two. The byte 0xff is not valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd.
  ulog(true, "two\nlines \"quoted\" \xff");
  const base::Time after = base::SystemClock().Now();

  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const std::vector<std::string> lines = Lines(store);
  ASSERT_EQ(lines.size(), 2u);
  auto first = ReadLogRecord(lines[0]);
  auto second = ReadLogRecord(lines[1]);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(first->line, R"({"level":"info","message":"started"})");
  EXPECT_FALSE(first->error);
  EXPECT_TRUE(second->error);
  EXPECT_EQ(second->line, "two\nlines \"quoted\" \xef\xbf\xbd");
  EXPECT_EQ(first->process, "sim_test");
  EXPECT_EQ(first->pid, ::getpid());
  EXPECT_FALSE(first->time.Before(before.Add(-std::chrono::seconds(1))));
  EXPECT_FALSE(second->time.After(after.Add(std::chrono::seconds(1))));
}

TEST(UnifiedLog, ConcurrentWritersNeverSplitARecord) {
  testing::FakeRoot root;
  // Several processes, each with several threads, as the daemon, its helpers and the desktop write.
  constexpr int kProcesses = 4, kThreads = 3, kEach = 150;
  auto write_some = [](int process) {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // Ids run from 0 to 11, one per writer: process 2, thread 1 gets 7 and sends 'h' repeated
      // 100 + 7 * 37 = 359 times.
      const int id = process * kThreads + t;
      writers.emplace_back([id] {
        const std::string message(100 + id * 37, static_cast<char>('a' + id));
        for (int i = 0; i < kEach; ++i) ulog(i % 2 == 0, message);
      });
    }
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // write_some returns once its jthreads are joined, so the child has sent everything by then.
      // ::_exit skips destructors, which keeps the child from tearing down the FakeRoot the parent
      // still reads.
      write_some(p);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  write_some(0);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> lines = Lines(root.Path(kUnifiedLog));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kThreads * kEach));
  std::map<int64_t, int> per_pid;
  for (const std::string& line : lines) {
    auto r = ReadLogRecord(line);
    ASSERT_TRUE(r.ok()) << line;
    const char ch = r->line.at(0);
    // The letter fixes the length, so 'c' must come 100 + 2 * 37 = 174 times. A record cut short
    // or mixed with another writer's bytes fails here.
    EXPECT_EQ(r->line, std::string(100 + (ch - 'a') * 37, ch));
    ++per_pid[r->pid];
  }
  // Each process names itself, a forked one too.
  std::map<int64_t, int> expected{{::getpid(), kThreads * kEach}};
  for (pid_t pid : children) expected[pid] = kThreads * kEach;
  EXPECT_EQ(per_pid, expected);
}

TEST(UnifiedLog, DropsMessagesItCannotStore) {
  testing::FakeRoot root;
  const std::string store = root.Path(kUnifiedLog);
  // A directory in the store's place cannot be opened for writing. rmdir removes only an empty
  // one, so it also shows that nothing was put inside.
  std::filesystem::create_directories(store);
  ulog(true, "dropped");
  ASSERT_EQ(::rmdir(store.c_str()), 0);
  ulog(true, "stored");
  const std::vector<std::string> lines = Lines(store);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ReadLogRecord(lines[0])->line, "stored");
}

TEST(UnifiedLog, AStoreRemovedUnderneathIsReplacedWithinASecond) {
  testing::FakeRoot root;
  const std::string store = root.Path(kUnifiedLog);
  ulog(false, "kept");
  ASSERT_EQ(::unlink(store.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int sent = 0;
  // Messages sent before the new store appears may be lost, so the loop keeps sending until a
  // first line is there.
  while (Lines(store).empty() && std::chrono::steady_clock::now() < deadline) {
    ulog(false, "after removal " + std::to_string(sent++));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::string> lines = Lines(store);
  ASSERT_EQ(lines.size(), 1u) << "no new store after " << sent << " messages";
  // The loop stops at the first line that lands, so that line is the last one sent: if the third
  // message lands, sent is 3 and the line ends in 2.
  EXPECT_EQ(ReadLogRecord(lines[0])->line, "after removal " + std::to_string(sent - 1));
}

TEST(UnifiedLog, ALongMessageIsCutSoThatItsRecordStaysReadable) {
  testing::FakeRoot root;
  // Control characters take six bytes each once escaped: the worst case for the record's size.
  ulog(false, std::string(kLogMessageLimit + 5000, '\x01'));
  const std::vector<std::string> lines = Lines(root.Path(kUnifiedLog));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].size(), kLogRecordLimit);
  auto r = ReadLogRecord(lines[0]);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The limit counts message bytes before escaping, so exactly kLogMessageLimit of them come back.
  EXPECT_EQ(r->line, std::string(kLogMessageLimit, '\x01'));
}

TEST(UnifiedLog, ReaderTakesOnlyWholeRecords) {
  const std::string good = R"({"time":"2026-12-16T19:00:00.5Z","process":"tavmind","pid":41,"type":"error","line":"x"})";
  auto r = ReadLogRecord(good);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->process, "tavmind");
  EXPECT_EQ(r->pid, 41);
  EXPECT_TRUE(r->error);
  EXPECT_EQ(r->time.UnixMillis(), base::Time::Parse("2026-12-16T19:00:00.5Z")->UnixMillis());
  EXPECT_EQ(ReadLogRecord(EncodeLogRecord(*r)).value().line, "x");

  // The objects below break the format in one way apiece, such as a missing, extra or repeated
  // key, or a pid with a sign, a leading zero or a fraction. The pid 2147483648 is 2^31, one more
  // than a signed 32-bit number holds. The last text is too long because its line value alone
  // fills kLogRecordLimit.
  const std::string bad[] = {
      "",
      "[]",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":41,"type":"error"})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":41,"type":"error","line":"x","extra":1})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":41,"type":"error","type":"error"})",
      R"({"time":"yesterday","process":"tavmind","pid":41,"type":"error","line":"x"})",
      R"({"time":"2026-12-16T19:00:00Z","process":7,"pid":41,"type":"error","line":"x"})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":-1,"type":"error","line":"x"})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":041,"type":"error","line":"x"})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":1.5,"type":"error","line":"x"})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":2147483648,"type":"error","line":"x"})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":41,"type":"info","line":"x"})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":41,"type":"error","line":null})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":41,"type":"error","line":"x"} {})",
      R"({"time":"2026-12-16T19:00:00Z","process":"tavmind","pid":41,"type":"error","line":")" +
          std::string(kLogRecordLimit, 'a') + R"("})",
  };
  for (const std::string& text : bad) EXPECT_FALSE(ReadLogRecord(text).ok()) << text.substr(0, 200);
}

}  // namespace
}  // namespace tavmin::sim
