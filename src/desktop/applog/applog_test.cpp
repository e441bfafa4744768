/*
 * Runs the log file and the logger built on top of it against real files, links, locks and a
 * forked process. The LogFile tests drive Open, Write and Close directly, mostly with a limit of
 * 10 bytes so that each rotation can be worked out by hand. The Log tests go through New or Start,
 * feed them a made-up environment or a changed HOME, and compare the JSON lines that reach
 * standard error with those in the file. Some steps touch state of the whole process, namely the
 * umask, HOME, descriptor 2 and the default logger.
 */
#include "desktop/applog/applog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::desktop::applog {
namespace {

using std::chrono::seconds;
using testing::ReadFileOrDie;
using testing::WriteFileOrDie;

// lstat does not follow links, so a link whose target is missing still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask keeps the setuid, setgid and sticky bits, so a stray one fails the comparison too. If
// lstat fails, the expectation is recorded and the zeroed struct yields mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether another open of path could take its lock now.
bool Lockable(const std::string& path) {
  // There is no O_CREAT, so a missing lock file reads as not lockable instead of being made by the
  // probe. An flock belongs to the open file description, which is why this open conflicts with a
  // holder in the same process. The probe's own lock ends when fd closes on return.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// A name that is not in the map gives an empty string, so the code under test sees no difference
// between an unset variable and an empty one.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

struct Lines {
  // Writers share this string instead of pointing into the struct, so a logger that outlives its
  // Lines still appends to live memory.
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  logfmt::LineWriter writer() const {
    return [text = text](std::string_view line) {
      *text += line;
      // An empty Error reports success to the handler.
      return base::Error();
    };
  }
};

TEST(LogDir, FromHome) {
  struct Case {
    const char* home;
    const char* want;
  };
  // The home path is cleaned as text: "/Users//ada/./x/.." loses the double slash, the dot and the
  // x/.. pair although none of these folders exist. A relative home stays relative.
  const Case cases[] = {
      {"/Users/ada", "/Users/ada/Library/Logs/Tavmin"},
      {"/Users/ada/", "/Users/ada/Library/Logs/Tavmin"},
      {"/Users//ada/./x/..", "/Users/ada/Library/Logs/Tavmin"},
      {"/", "/Library/Logs/Tavmin"},
      {"home", "home/Library/Logs/Tavmin"},
  };
  for (const auto& c : cases) {
    auto dir = Dir(Env({{"HOME", c.home}}));
    ASSERT_TRUE(dir.ok()) << c.home;
    EXPECT_EQ(*dir, c.want);
  }
  auto unset = Dir(Env({}));
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().Message(), "HOME is not set");
}

TEST(LogFile, OpenMakesPrivateFoldersAndFiles) {
  testing::TempDir tmp;
  ::umask(022);
  const std::string path = tmp.Join("a/b/tavmin-session.log");
  auto file = Open(path, kLimit);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  // Under umask 022 a folder requested as 0777 would come out as 0755, and a file requested as
  // 0666 as 0644. These exact modes therefore come from what Open asks for. Both missing levels, a
  // and a/b, are private, not just the last.
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
  // The lock sits on a file beside the log, not on the log itself, so renaming the log during
  // rotation does not move it.
  EXPECT_FALSE(Lockable(path + ".lock"));
  // A second holder of the role, even in this process, is refused.
  auto second = Open(path, kLimit);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrLocked));
  EXPECT_EQ(second.error().Message(), "log file in use by another process");
  EXPECT_TRUE((*file)->Close().ok());
  // Close gives up the lock but leaves its file. If that were unlinked, one process could hold a
  // lock on the old inode while another locked a new file under the same name.
  EXPECT_TRUE(Lockable(path + ".lock"));
  // The lock file stays.
  EXPECT_TRUE(Exists(path + ".lock"));
}

TEST(LogFile, RefusesLinksAsLastElement) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("tavmin-window.log");
  const std::string elsewhere = tmp.Join("elsewhere");
  // The link stands in for the lock file first and for the log second. In the second round Open
  // gets past the lock before it fails, which is what the check after the loop relies on.
  for (const std::string& link : {path + ".lock", path}) {
    SCOPED_TRACE(link);
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    auto file = Open(path, kLimit);
    ASSERT_FALSE(file.ok());
    // ELOOP is what open reports for a link in the last element under O_NOFOLLOW. Had the dangling
    // link been followed with O_CREAT, its target would now exist.
    EXPECT_TRUE(base::IsErrno(file.error(), ELOOP)) << file.error().Message();
    EXPECT_FALSE(Exists(elsewhere));
    // The lock path must be free again, or the second round would fail on the first link and never
    // reach the log file.
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
  // A failure after the lock was taken let go of it.
  EXPECT_TRUE(Lockable(path + ".lock"));
}

TEST(LogFile, Rotation) {
  struct Case {
    const char* name;
    std::string existing;              // the file before Open
    std::vector<std::string> records;  // written in order
    std::string want_file;
    std::optional<std::string> want_previous;  // ".1", none when never rotated
  };
  const std::string ten(10, 'x');
  // With a limit of 10, 4 + 6 = 10 still fits while 4 + 7 = 11 moves the old content to ".1" and
  // starts a new file with the whole record. In the last case each record of 6 bytes rotates the
  // one before it, so the third pushes "aaaaaa" out for good.
  const Case cases[] = {
      {"size plus record equal to the threshold stays", "", {"aaaa", "bbbbbb"}, "aaaabbbbbb", std::nullopt},
      {"one byte more rotates", "", {"aaaa", "bbbbbbb"}, "bbbbbbb", "aaaa"},
      {"an empty file takes a record of the limit", "", {ten}, ten, std::nullopt},
      {"and the next record rotates", "", {ten, "y"}, "y", ten},
      {"a record over the limit is cut", "", {ten + "zz\n"}, ten, std::nullopt},
      {"the size found at open counts", "12345678", {"abc"}, "abc", "12345678"},
      {"a file already past the limit rotates at once", "12345678901", {"a"}, "a", "12345678901"},
      {"never split, at most two generations", "", {"aaaaaa", "bbbbbb", "cccccc"}, "cccccc", "bbbbbb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so no ".1" from an earlier case can be found here.
    testing::TempDir tmp;
    const std::string path = tmp.Join("tavmin-setup.log");
    // An empty value means no file at all before Open, not a file of size zero.
    if (!c.existing.empty()) WriteFileOrDie(path, c.existing);
    auto file = Open(path, 10);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    for (const std::string& r : c.records) {
      const Written w = (*file)->Write(r);
      EXPECT_TRUE(w.err.ok()) << w.err.Message();
      // The count is the length handed in, even when the record was cut: 13 bytes are reported for
      // the case that keeps only 10. A caller thus never takes the cut for a short write and sends
      // the rest again.
      EXPECT_EQ(w.count, r.size());
    }
    EXPECT_EQ(ReadFileOrDie(path), c.want_file);
    if (c.want_previous) {
      EXPECT_EQ(ReadFileOrDie(path + ".1"), *c.want_previous);
    } else {
      EXPECT_FALSE(Exists(path + ".1"));
    }
    EXPECT_TRUE((*file)->Close().ok());
  }
}

TEST(LogFile, RotationAtTheRealLimit) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("tavmin-session.log");
  // This older generation is a marker: it survives as long as no rotation has happened.
  WriteFileOrDie(path + ".1", "the generation before");
  auto file = Open(path, kLimit);
  ASSERT_TRUE(file.ok());
  const std::string full(1'048'576, 'a');
  // 0 + 1,048,576 equals the limit, so the record fits whole and the marker stays.
  Written w = (*file)->Write(full);
  ASSERT_TRUE(w.err.ok());
  EXPECT_EQ(w.count, full.size());
  EXPECT_EQ(ReadFileOrDie(path).size(), 1'048'576u);
  EXPECT_EQ(ReadFileOrDie(path + ".1"), "the generation before");

  // One byte more goes to a new file and replaces the previous generation.
  w = (*file)->Write("b\n");
  ASSERT_TRUE(w.err.ok());
  EXPECT_EQ(ReadFileOrDie(path), "b\n");
  EXPECT_EQ(ReadFileOrDie(path + ".1"), full);

  // A record over the limit rotates (the file is not empty) and keeps its first 1 MiB, without
  // its line end, while the whole length is reported.
  const std::string over = std::string(1'048'576, 'c') + "dd\n";
  // The file holds 2 bytes and the record has 1,048,579, so "b\n" moves to ".1" and the new file
  // takes the first 1,048,576 bytes. The three left out are "dd\n".
  w = (*file)->Write(over);
  ASSERT_TRUE(w.err.ok());
  EXPECT_EQ(w.count, over.size());
  EXPECT_EQ(ReadFileOrDie(path), over.substr(0, 1'048'576));
  EXPECT_EQ(ReadFileOrDie(path + ".1"), "b\n");
  EXPECT_TRUE((*file)->Close().ok());
}

TEST(LogFile, RenameFailureGrowsOneMoreGeneration) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("tavmin-window.log");
  // rename cannot replace a directory with a regular file, so this blocks rotation without any
  // change of permissions.
  ASSERT_EQ(::mkdir((path + ".1").c_str(), 0700), 0);
  auto file = Open(path, 10);
  ASSERT_TRUE(file.ok());
  // The first record brings the file to 6 bytes. The second would make 12, so a rotation is tried,
  // fails, and the record is appended anyway. The threshold has then moved from 10 to 16, and 12 +
  // 4 = 16 still fits without another attempt.
  for (const char* r : {"aaaaaa", "bbbbbb", "cccc"}) {
    const Written w = (*file)->Write(r);
    ASSERT_TRUE(w.err.ok()) << w.err.Message();
  }
  // The rename into the directory failed at the second record; the same file grew on to 6 + 10.
  EXPECT_EQ(ReadFileOrDie(path), "aaaaaabbbbbbcccc");
  ASSERT_EQ(::rmdir((path + ".1").c_str()), 0);
  // The next attempt comes one byte later, and succeeds.
  ASSERT_TRUE((*file)->Write("d").err.ok());
  // "d" would have been byte 17, one over the raised threshold, and with the directory gone the
  // rename works. The whole 16 bytes become the previous generation.
  EXPECT_EQ(ReadFileOrDie(path), "d");
  EXPECT_EQ(ReadFileOrDie(path + ".1"), "aaaaaabbbbbbcccc");
  EXPECT_TRUE((*file)->Close().ok());
}

TEST(LogFile, ReopenFailureLeavesTheFileClosed) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("tavmin-window.log");
  const std::string elsewhere = tmp.Join("elsewhere");
  auto file = Open(path, 10);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->Write("aaaaaa").err.ok());
  // The file is swapped for a link while a directory blocks the rename: the reopen refuses the link.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The open descriptor still refers to the unlinked file, so the link goes unnoticed until a
  // rotation opens the path again.
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  // Without this directory the rename would simply move the link to ".1", and the reopen would
  // create a fresh file instead of meeting the link.
  ASSERT_EQ(::mkdir((path + ".1").c_str(), 0700), 0);
  // 6 + 6 = 12 is over the limit of 10, so this write starts the rotation. The old file is given
  // up before the reopen fails, and nothing of the record is written.
  Written w = (*file)->Write("bbbbbb");
  EXPECT_EQ(w.count, 0u);
  EXPECT_TRUE(base::IsErrno(w.err, ELOOP)) << w.err.Message();
  // Only the write that met the failure reports its cause. Later ones find no open file and get
  // ErrClosed, without another try at the path.
  w = (*file)->Write("c");
  EXPECT_EQ(w.count, 0u);
  EXPECT_TRUE(base::Is(w.err, ErrClosed));
  EXPECT_FALSE(Exists(elsewhere));
  // Closing still lets go of the role's lock.
  EXPECT_TRUE((*file)->Close().ok());
  EXPECT_TRUE(Lockable(path + ".lock"));
}

TEST(LogFile, WriteAfterClose) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("tavmin-setup.log");
  auto file = Open(path, kLimit);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE((*file)->Write("one\n").err.ok());
  ASSERT_TRUE((*file)->Close().ok());
  const Written w = (*file)->Write("two\n");
  EXPECT_EQ(w.count, 0u);
  // The text is checked as well as the zero count, since callers may show it.
  EXPECT_EQ(w.err.Message(), "file already closed");
  EXPECT_EQ(ReadFileOrDie(path), "one\n");
  // A second Close is a success, not an error, so owners need not track whether it was called.
  EXPECT_TRUE((*file)->Close().ok());
}

// 2026-01-05T10:00:00.25Z
const base::Time kAt = base::Time::Unix(1767607200, 250'000'000);

TEST(Log, LinesOnStandardErrorAndInTheFile) {
  testing::TempDir tmp;
  testing::FakeClock clock(kAt, seconds(5));
  Lines err;
  Log log = New(Env({{"HOME", tmp.path()}}), err.writer(), kSession, clock);
  // The version passes unchanged while pairing_code is hidden because of its key, whatever the
  // value is.
  log.logger.Info("Started", "app.started", {{"version", "2026.12.1-beta.2"}, {"pairing_code", "K7"}});
  log.logger.Debug("Not at info", "app.debug");
  // One expected string serves both sinks, so they must receive the same bytes. As the comparison
  // is exact, it also proves that the debug record was dropped. The 250,000,000 ns print as ".25",
  // with no trailing zeros.
  const std::string want =
      R"({"timestamp":"2026-01-05T10:00:00.25Z","level":"info","message":"Started","service":"tavmin.desktop",)"
      R"("role":"session","event":"app.started","version":"2026.12.1-beta.2","pairing_code":"[redacted]"})"
      "\n";
  EXPECT_EQ(*err.text, want);
  const std::string path = tmp.Join("Library/Logs/Tavmin/tavmin-session.log");
  EXPECT_EQ(ReadFileOrDie(path), want);
  EXPECT_EQ(ModeOf(tmp.Join("Library/Logs/Tavmin")), 0700u);

  // Closed, the file stays as it was while standard error goes on.
  ASSERT_TRUE(log.closer->Close().ok());
  // The closer ends the file and its lock only; the logger itself stays usable.
  EXPECT_TRUE(Lockable(path + ".lock"));
  log.logger.Warn("After close", "app.after");
  EXPECT_NE(err.text->find(R"("message":"After close")"), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(path), want);
}

TEST(Log, LevelFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* want;  // the levels written, first letters
  };
  // Names match in any letter case but must match whole. "warning" and " debug" with its leading
  // space are not level names, so both fall back to info, as the empty value does.
  const Case cases[] = {
      {"WARN", "we"}, {"warning", "iwe"}, {"info", "iwe"}, {"", "iwe"}, {"DEBUG", "diwe"},
      {"Error", "e"}, {" debug", "iwe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Lines err;
    // No file: only standard error is looked at (the unavailable record is a warning).
    Log log = New(Env({{"TAVMIN_LOG_LEVEL", c.value}}), err.writer(), kWindow);
    *err.text = "";
    // The buffer was emptied after New, so only these four records decide the result.
    log.logger.Debug("m", "t.debug");
    log.logger.Info("m", "t.info");
    log.logger.Warn("m", "t.warn");
    log.logger.Error("m", "t.error");
    std::string got;
    // The fixed order of levels makes the letters comparable: with DEBUG all four are found and
    // got becomes "diwe".
    for (const char* level : {"debug", "info", "warn", "error"}) {
      if (err.text->find(std::string(R"("level":")") + level + "\"") != std::string::npos) got += level[0];
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Log, WithoutAFileStandardErrorSaysWhy) {
  testing::TempDir tmp;
  testing::FakeClock clock(kAt, seconds(5));
  {
    Lines err;
    // An empty HOME gives the same error as an unset one.
    Log log = New(Env({{"HOME", ""}}), err.writer(), kSetup, clock);
    EXPECT_EQ(*err.text,
              R"({"timestamp":"2026-01-05T10:00:00.25Z","level":"warn","message":"Desktop log file unavailable",)"
              R"("service":"tavmin.desktop","role":"setup","event":"desktop.log.unavailable","error":"HOME is not set"})"
              "\n");
    // There is still a closer to call when no file was opened, so callers need no null check.
    EXPECT_TRUE(log.closer->Close().ok());
    log.logger.Info("still", "t.still");
    EXPECT_NE(err.text->find(R"("message":"still")"), std::string::npos);
  }
  {
    // A home that is a file: the folder cannot be made.
    WriteFileOrDie(tmp.Join("home"), "");
    Lines err;
    Log log = New(Env({{"HOME", tmp.Join("home")}}), err.writer(), kSetup, clock);
    // The match stops after the path and colon, since the rest is the system's own error text. The
    // path shown is the element that could not be made, not the full log folder.
    EXPECT_NE(err.text->find(R"("level":"warn","message":"Desktop log file unavailable","service":"tavmin.desktop",)"
                             R"("role":"setup","event":"desktop.log.unavailable","error":"mkdir )" +
                             tmp.Join("home: ")),
              std::string::npos)
        << *err.text;
  }
}

TEST(Log, SecondProcessOfARoleUsesStandardErrorOnly) {
  testing::TempDir tmp;
  const EnvLookup env = Env({{"HOME", tmp.path()}});
  Lines err;
  Log first = New(env, err.writer(), kWindow);
  first.logger.Info("First", "t.first");
  const std::string path = tmp.Join("Library/Logs/Tavmin/tavmin-window.log");
  // Snapshot of the file before the child runs; it must be byte for byte the same afterwards.
  const std::string before = ReadFileOrDie(path);
  ASSERT_NE(before.find(R"("message":"First")"), std::string::npos);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child inherits the descriptors behind first, but New opens the lock file anew. That is a
  // separate open file description, so its flock is refused while the parent holds the lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips destructors and exit handlers. Its copies of tmp
  // and first are therefore not torn down while the parent still uses the real ones, and gtest
  // does not report twice.
  if (child == 0) {
    ::close(pipe_fds[0]);
    const int out = pipe_fds[1];
    Log second = New(env, [out](std::string_view line) {
      (void)!::write(out, line.data(), line.size());
      return base::Error();
    }, kWindow);
    second.logger.Info("Second", "t.second");
    (void)second.closer->Close();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string child_err;
  char buf[4096];
  // read returns 0 only when the last write end is closed. The parent gave up its own end above,
  // otherwise this loop would never finish.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    child_err.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reading to the end comes before the wait, so a child with more output than the pipe holds
  // cannot block on it forever.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // This record is at info and closes right after its event, with no error attribute: a busy role
  // is an expected state, unlike the warning for an unavailable file.
  EXPECT_NE(child_err.find(R"("level":"info","message":"Desktop log file in use; logging to stderr",)"
                           R"("service":"tavmin.desktop","role":"window","event":"desktop.log.in_use"})"),
            std::string::npos)
      << child_err;
  EXPECT_NE(child_err.find(R"("message":"Second")"), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(path), before);
  // The second process must not rotate a file that it does not own.
  EXPECT_FALSE(Exists(path + ".1"));
  // The first process's file is still its own.
  first.logger.Info("Third", "t.third");
  EXPECT_NE(ReadFileOrDie(path).find(R"("message":"Third")"), std::string::npos);
  EXPECT_TRUE(first.closer->Close().ok());
}

TEST(Log, DefaultIsStandardErrorUntilStarted) {
  testing::TempDir tmp;
  const std::string captured = tmp.Join("stderr");
  // Standard error into a file for the length of the test.
  base::UniqueFd saved(::dup(STDERR_FILENO));
  {
    // dup2 makes descriptor 2 a second reference to the same open file, so this one may close at
    // the end of the block.
    base::UniqueFd to(::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(to.get(), 0);
    ASSERT_EQ(::dup2(to.get(), STDERR_FILENO), STDERR_FILENO);
  }
  // Redaction is already active in the default logger before Start, though no role is known yet.
  Default().Info("Before the log, token=abc", "t.before");

  // Start takes no environment argument, so HOME is changed for the process itself.
  ASSERT_EQ(::setenv("HOME", tmp.path().c_str(), 1), 0);
  std::shared_ptr<Output> closer = Start(kSession);
  Default().Info("After start", "t.after");
  EXPECT_TRUE(closer->Close().ok());
  ::dup2(saved.get(), STDERR_FILENO);

  // Standard error is restored before any of these checks, so their failure messages appear on the
  // real one and not in the captured file.
  const std::string text = ReadFileOrDie(captured);
  // The service is followed directly by the event here. The role appears only in records written
  // after Start.
  EXPECT_NE(text.find(R"("message":"Before the log, token=[redacted]","service":"tavmin.desktop","event":"t.before"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("message":"After start","service":"tavmin.desktop","role":"session","event":"t.after"})"),
            std::string::npos)
      << text;
  const std::string file = ReadFileOrDie(tmp.Join("Library/Logs/Tavmin/tavmin-session.log"));
  // Earlier records are not replayed into the file once it opens.
  EXPECT_EQ(file.find("Before the log"), std::string::npos);
  EXPECT_NE(file.find(R"("message":"After start")"), std::string::npos);

  // Any logger can be made the default.
  Lines lines;
  // This logger stays the default after the test returns. Its writer holds a share of the string,
  // so later records still have somewhere to go.
  SetDefault(logfmt::Logger(logfmt::Handler(lines.writer(), logfmt::Level::kInfo)));
  Default().Info("m", "t.set");
  EXPECT_NE(lines.text->find(R"("event":"t.set")"), std::string::npos);
}

}  // namespace
}  // namespace tavmin::desktop::applog
