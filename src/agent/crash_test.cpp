// A writer killed at any moment leaves a state directory that opens and holds either the record
// before its last commit or the one after it, never a mixture, and never loses a commit that
// returned.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "agent/repository.h"
#include "agent/test_support.h"
#include "testing/fake_clock.h"

namespace tavmin::agent {
namespace {

using namespace testsupport;

// The members of commit number n: a size that changes from one commit to the next, so that a file
// mixed from two writes cannot read as either.
void Fill(core::Capsule& c, int64_t n) {
  c.request_sequence = n;
  c.selected_login = "login-" + std::to_string(n);
  c.sync_rejection.assign(static_cast<size_t>(1 + (n * 7919) % 20'000), static_cast<char>('a' + n % 26));
}

bool Consistent(const core::Capsule& c) {
  core::Capsule want = c;
  Fill(want, c.request_sequence);
  return want.selected_login == c.selected_login && want.sync_rejection == c.sync_rejection;
}

// Opens dir, reports 0 on fd, then commits forever, reporting each returned commit's number.
[[noreturn]] void Writer(const std::string& dir, int fd) {
  tavmin::testing::FakeClock clock;
  base::Result<std::unique_ptr<CoreRepository>> repo = OpenCore(dir, clock);
  if (!repo.ok()) ::_exit(2);
  const int64_t ready = 0;
  if (::write(fd, &ready, sizeof ready) != sizeof ready) ::_exit(4);
  for (;;) {
    const int64_t n = (*repo)->Snapshot().request_sequence + 1;
    base::Error err = (*repo)->Commit(base::Context(), [n](core::Capsule& c) {
      Fill(c, n);
      return base::Error();
    });
    if (err) ::_exit(3);
    if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(4);
  }
}

TEST(CrashSafety, KilledWriterLeavesTheOldOrTheNewRecord) {
  core::Capsule initial = Record();
  Fill(initial, 0);
  StateDir state(initial);

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::chrono::steady_clock::duration commit_time = std::chrono::milliseconds(2);

  const auto started = std::chrono::steady_clock::now();
  int64_t acknowledged = 0;
  int64_t commits = 0;
  int rounds = 0;
  for (; rounds < 300 && std::chrono::steady_clock::now() - started < std::chrono::seconds(15); ++rounds) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      Writer(state.path(), fds[1]);
    }
    ::close(fds[1]);
    // Kill once the writer has opened the directory and, every other time, made two commits, at
    // a moment spread over the time one commit takes on this machine. The rounds alternate rather
    // than draw lots: on a loaded machine few rounds fit in the time, and the count of kills that
    // came after commits must not depend on luck.
    int64_t last = acknowledged;
    int64_t n = -1;
    ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    ASSERT_EQ(n, 0);
    const int wait_for = rounds % 2 == 0 ? 2 : 0;
    const auto waiting = std::chrono::steady_clock::now();
    for (int i = 0; i < wait_for; ++i) {
      ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
      last = n;
    }
    if (wait_for > 0) {
      const auto per_commit = (std::chrono::steady_clock::now() - waiting) / wait_for;
      commit_time = (commit_time * 3 + per_commit) / 4;
    }
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(commit_time).count();
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int64_t>(0, span * 3 / 2)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself with " << WEXITSTATUS(status);

    while (::read(fds[0], &n, sizeof n) == sizeof n) last = n;
    ::close(fds[0]);
    commits += last - acknowledged;

    // The directory opens (the dead writer's lock is gone), and its record reads back whole.
    tavmin::testing::FakeClock clock;
    base::Result<std::unique_ptr<CoreRepository>> repo = OpenCore(state.path(), clock);
    ASSERT_TRUE(repo.ok()) << "round " << rounds << ": " << repo.error().Message();
    const core::Capsule stored = (*repo)->Snapshot();
    ASSERT_TRUE(Consistent(stored)) << "round " << rounds << ": torn record " << stored.request_sequence;
    // Every commit that returned is there; the one in flight may or may not be.
    ASSERT_GE(stored.request_sequence, last) << "round " << rounds;
    ASSERT_LE(stored.request_sequence, last + 1) << "round " << rounds;
    acknowledged = stored.request_sequence;
  }
  // The kills landed among commits, not only before the first one.
  EXPECT_GT(commits, rounds / 2);
  RecordProperty("rounds", rounds);
  RecordProperty("commits", static_cast<int>(commits));
}

}  // namespace
}  // namespace tavmin::agent
