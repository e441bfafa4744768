/*
 * Exercises the lock, the bounded read, the atomic write, the private write and the JSON reading
 * and writing on real files in temporary directories. Many tests run a table of cases, with a
 * fresh directory per case where files are involved. Beyond the returned error they check what is
 * left behind: the target's contents and mode, stray ".tavmin-*" files and the number of open
 * descriptors. Failures in the middle of a write come from a ScopedFaultHook or from a producer
 * that gives up. Lock conflicts are tried both within this process and from a forked child.
 */
#include "store/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filesecurity/filesecurity.h"
#include "strictjson/record.h"
#include "testing/temp_dir.h"

namespace tavmin::store {
namespace {

using detail::WriteStep;

// A record with a plain string, a number, an optional list and raw JSON. The last two are left out
// of the output when empty, so a Sample with only a name still makes a short valid file.
struct Sample {
  std::string name;
  int64_t count = 0;
  std::optional<std::vector<std::string>> tags;
  strictjson::RawJSON extra;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("name", &Sample::name), strictjson::Field("count", &Sample::count),
                      strictjson::Field("tags", &Sample::tags, strictjson::kOmitEmpty),
                      strictjson::Field("extra", &Sample::extra, strictjson::kOmitEmpty)};
  }
};

// Names in dir starting with prefix.
std::vector<std::string> Entries(const std::string& dir, const std::string& prefix = "") {
  // A directory that cannot be opened gives an empty list, so a check for no entries proves
  // something only where the directory is known to exist.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // rfind with position 0 can match only at the start, so this is a prefix test. The empty
    // default prefix matches every name.
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// The listing holds a descriptor of its own while it runs and counts it too. The number is
// therefore good only for comparison with another OpenFds call, where that extra one cancels out.
size_t OpenFds() { return Entries("/proc/self/fd").size(); }

// lstat looks at path itself, so a symbolic link would show its own mode and not its target's. The
// mask drops the file type and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs Lock(path) in a child process; true when the child got the lock.
bool LockInChild(const std::string& path) {
  pid_t pid = ::fork();
  // The child answers through its exit status: 0 for a lock taken, 1 for ErrLocked, 2 for another
  // failure. It inherits the parent's descriptors, but Lock opens path anew, so flock sees a
  // different open file description and can refuse it. A lock the child does get ends with the
  // child, which leaves path free for the next call.
  if (pid == 0) {
    auto release = Lock(path);
    ::_exit(release.ok() ? 0 : base::Is(release.error(), ErrLocked) ? 1 : 2);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "child failed for another reason";
  return WEXITSTATUS(status) == 0;
}

TEST(LockTest, SecondLockFailsAtOnceUntilReleased) {
  testing::TempDir dir;
  const std::string path = dir.Join("agent.lock");
  auto first = Lock(path);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(ModeOf(path), 0600u);

  // flock conflicts between open file descriptions, so a second Lock in this process is refused
  // exactly as another process's is.
  const size_t fds = OpenFds();
  // The first lock is still held by first, so this call goes as far as flock and fails there,
  // after the open and the privacy checks have passed.
  auto second = Lock(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrLocked));
  EXPECT_TRUE(base::IsErrno(second.error(), EWOULDBLOCK));
  // Byte for byte the sentinel's text and the system's, no more; the path is kept aside.
  EXPECT_EQ(second.error().Message(),
            std::string("state directory is locked by another process: ") + std::strerror(EWOULDBLOCK));
  ASSERT_NE(base::As<base::PathNote>(second.error()), nullptr);
  EXPECT_EQ(base::As<base::PathNote>(second.error())->path(), path);
  EXPECT_EQ(OpenFds(), fds) << "a failed Lock keeps no descriptor";
  EXPECT_FALSE(LockInChild(path));

  // Copies share the lock; the first call ends it and later calls do nothing.
  Release copy = *first;
  EXPECT_TRUE(copy.held());
  (*first)();
  EXPECT_FALSE(copy.held());
  // The shared descriptor is already -1, so this call finds nothing to close.
  copy();
  EXPECT_TRUE(LockInChild(path));

  {
    auto again = Lock(path);
    ASSERT_TRUE(again.ok());
    // Only again holds the lock here, and the end of the block destroys it without an explicit
    // release.
    EXPECT_FALSE(LockInChild(path));
  }
  EXPECT_TRUE(LockInChild(path)) << "destroying the last copy ends the lock";
}

// Tries Lock on paths that it must refuse before it ever reaches flock, which is why none of the
// errors may match ErrLocked: a caller must be able to tell a busy directory from an unsuitable
// file.
TEST(LockTest, OpensOnlyPrivateRegularFiles) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> setup;
    base::Error sentinel;  // else errnum
    int errnum = 0;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"symbolic link", [](const std::string& p) {
         // The link's target is itself a private regular file, so the refusal can come only from
         // the link: O_NOFOLLOW makes open fail with ELOOP.
         testing::WriteFileOrDie(p + ".real", "{}");
         ::chmod((p + ".real").c_str(), 0600);
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       }, {}, ELOOP},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, {}, EISDIR},
      {"readable by others", [](const std::string& p) {
         testing::WriteFileOrDie(p, "{}");
         // chmod sets 0644 whatever the umask is, so the group's and others' read bits are certain
         // to be there.
         ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
       }, filesecurity::ErrNotPrivate},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, filesecurity::ErrNotPrivate},
      {"owned by another user", [](const std::string& p) {
         testing::WriteFileOrDie(p, "{}");
         ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }, filesecurity::ErrNotPrivate, 0, true},
  };
  for (const Case& c : cases) {
    // Giving a file to another user takes root, so this case is left out for an ordinary user.
    if (c.needs_root && ::geteuid() != 0) continue;
    testing::TempDir dir;
    const std::string path = dir.Join("agent.lock");
    c.setup(path);
    // Counted after the setup, so that a difference can come only from Lock.
    const size_t fds = OpenFds();
    auto got = Lock(path);
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.errnum != 0) {
      EXPECT_TRUE(base::IsErrno(got.error(), c.errnum)) << c.name << ": " << got.error().Message();
    } else {
      EXPECT_TRUE(base::Is(got.error(), c.sentinel)) << c.name << ": " << got.error().Message();
    }
    EXPECT_FALSE(base::Is(got.error(), ErrLocked)) << c.name;
    EXPECT_EQ(OpenFds(), fds) << c.name;
  }
}

TEST(ReadFileTest, LimitIsInclusive) {
  struct Case {
    std::string name;
    size_t size;
    size_t limit;
    bool too_large;
  };
  // The sizes sit on both sides of the limit, since ReadFile tells the two apart by asking for
  // limit + 1 bytes. With 300,000 bytes allowed, full reads of 65,536 and 131,072 bytes are
  // followed by a request for the remaining 103,393. A file of 300,001 bytes fills that request
  // and is refused; one of 300,000 falls a byte short and passes. SIZE_MAX takes the branch that
  // adds nothing, as the sum would wrap to 0.
  const Case cases[] = {
      {"empty file, zero limit", 0, 0, false},
      {"one byte over a zero limit", 1, 0, true},
      {"exactly the limit", 10, 10, false},
      {"one byte over", 11, 10, true},
      {"far over", 5000, 10, true},
      {"exactly the limit across read chunks", 300'000, 300'000, false},
      {"one byte over across read chunks", 300'001, 300'000, true},
      {"no practical limit", 1234, SIZE_MAX, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    std::string data(c.size, 'x');
    // The cycling letters show a chunk that is lost, repeated or misplaced. The first chunk of
    // 65,536 bytes is no multiple of 26, so the next does not begin with 'a' again.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    testing::WriteFileOrDie(dir.Join("f"), data);
    const size_t fds = OpenFds();
    auto got = ReadFile(dir.Join("f"), c.limit);
    EXPECT_EQ(OpenFds(), fds) << c.name;
    if (c.too_large) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), ErrTooLarge)) << c.name;
      EXPECT_EQ(got.error().Message(), "file exceeds size limit");
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, data) << c.name;
    }
  }

  testing::TempDir dir;
  auto missing = ReadFile(dir.Join("missing"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));
}

TEST(WriteFileTest, ReplacesAtomicallyWithTheGivenMode) {
  testing::TempDir dir;
  const std::string path = dir.Join("deny.conf");
  ASSERT_TRUE(WriteFile(path, "first", 0600).ok());
  EXPECT_EQ(testing::ReadFileOrDie(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);

  // The mode is set on the descriptor, so the umask does not narrow it.
  ASSERT_TRUE(WriteFile(path, "second", 0644).ok());
  EXPECT_EQ(testing::ReadFileOrDie(path), "second");
  EXPECT_EQ(ModeOf(path), 0644u);

  // Empty data is a valid write: the result is a file of length zero, not a failure or the old
  // contents.
  ASSERT_TRUE(WriteFile(path, "", 0600).ok());
  EXPECT_EQ(testing::ReadFileOrDie(path), "");
  // The whole directory is listed, so a temporary file left by one of the three writes would show
  // up here.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"deny.conf"});

  // A bare name lands in the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  base::Error bare = WriteFile("bare.json", "{}", 0600);
  // The working directory belongs to the whole process, so it is put back before the write's
  // result is asserted. A failed assertion would otherwise leave later tests in a directory that
  // is about to be removed.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(bare.ok()) << bare.Message();
  EXPECT_EQ(testing::ReadFileOrDie(dir.Join("bare.json")), "{}");
}

// Makes each step of the write fail in turn and checks what remains. Up to and including the
// rename, the old file must be untouched; a failed directory flush comes too late for that and
// leaves the new contents in place, although the error is still returned.
TEST(WriteFileTest, FailureMidwayLeavesTargetAndNoTemporaryFile) {
  const base::Error injected = base::New("disk on fire");
  struct Case {
    WriteStep step;
    bool target_replaced;  // only a failed directory flush comes after the rename
  };
  const Case cases[] = {
      {WriteStep::kMode, false},  {WriteStep::kWrite, false},  {WriteStep::kSync, false},
      {WriteStep::kClose, false}, {WriteStep::kRename, false}, {WriteStep::kSyncDir, true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.Join("capsule.json");
    testing::WriteFileOrDie(path, "old contents");
    // Taken before the write, to show later that the target is still the same file and not a new
    // one with equal contents.
    auto before = filesecurity::Lstat(path);
    ASSERT_TRUE(before.ok());
    const size_t fds = OpenFds();
    base::Error err;
    {
      detail::ScopedFaultHook hook([&](WriteStep step, int fd) -> base::Error {
        if (step != c.step) return {};
        // Leave half a file behind in the temporary file, as a crash mid-write would.
        if (fd >= 0) {
          EXPECT_EQ(::write(fd, "{\"half\":", 8), 8);
        }
        return injected;
      });
      // The hook is destroyed at the end of this block, so the checks below run without it.
      err = WriteFile(path, "{\"new\":true}\n", 0600);
    }
    const int step = static_cast<int>(c.step);
    EXPECT_TRUE(base::Is(err, injected)) << "step " << step << ": " << err.Message();
    EXPECT_TRUE(Entries(dir.path(), ".tavmin-").empty()) << "step " << step;
    EXPECT_EQ(OpenFds(), fds) << "step " << step;
    if (c.target_replaced) {
      EXPECT_EQ(testing::ReadFileOrDie(path), "{\"new\":true}\n");
    } else {
      EXPECT_EQ(testing::ReadFileOrDie(path), "old contents") << "step " << step;
      // Equal contents alone would not notice a target that was replaced by a copy of itself.
      EXPECT_TRUE(filesecurity::SameVersion(*before, *filesecurity::Lstat(path))) << "step " << step;
    }
  }
}

// A streamed write puts the pieces in order; a producer that fails midway (its own error or the
// sink's) leaves the target as it was and no temporary file.
TEST(WriteFileTest, StreamedWriteIsAtomicToo) {
  const base::Error injected = base::New("producer gave up");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int fail_after;  // pieces handed over before the producer fails; -1: never
  };
  // A fail_after of 2 hands over pieces 0 and 1, more than 100,000 bytes, and fails before the
  // third, so the temporary file already has data in it. The case without pieces replaces the old
  // contents with an empty file.
  const Case cases[] = {
      {"nothing", {}, -1},
      {"pieces in order", {"{", "\"a\":", std::string(200'000, 'x'), "}\n"}, -1},
      {"fails before any piece", {"{", "}"}, 0},
      {"fails midway", {"{\"half\":", std::string(100'000, 'y'), "}"}, 2},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.Join("capsule.json");
    testing::WriteFileOrDie(path, "old contents");
    const size_t fds = OpenFds();
    base::Error err = WriteFileFrom(
        path,
        [&](const Sink& sink) -> base::Error {
          for (size_t i = 0; i < c.pieces.size(); ++i) {
            // The test comes before the sink call, so 0 fails without a single byte handed over.
            if (static_cast<int>(i) == c.fail_after) return injected;
            // A sink error must be passed on, since the producer's result is what tells
            // WriteFileFrom whether to go on to the rename.
            if (base::Error e = sink(c.pieces[i])) return e;
          }
          return {};
        },
        0600);
    EXPECT_EQ(OpenFds(), fds) << c.name;
    EXPECT_TRUE(Entries(dir.path(), ".tavmin-").empty()) << c.name;
    if (c.fail_after >= 0) {
      EXPECT_TRUE(base::Is(err, injected)) << c.name << ": " << err.Message();
      EXPECT_EQ(testing::ReadFileOrDie(path), "old contents") << c.name;
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      std::string want;
      for (const std::string& piece : c.pieces) want += piece;
      EXPECT_EQ(testing::ReadFileOrDie(path), want) << c.name;
      EXPECT_EQ(ModeOf(path), 0600u) << c.name;
    }
  }
}

TEST(WriteFileTest, RealFailuresCleanUp) {
  testing::TempDir dir;
  // A rename cannot replace a directory: the write fails after the data was flushed.
  ASSERT_EQ(::mkdir(dir.Join("target").c_str(), 0700), 0);
  // The entry inside shows that the directory survives with its contents. It also makes the
  // directory non-empty, so the rename may be refused with either of the two errors accepted
  // below.
  testing::WriteFileOrDie(dir.Join("target/keep"), "x");
  base::Error err = WriteFile(dir.Join("target"), "data", 0600);
  EXPECT_TRUE(base::IsErrno(err, EISDIR) || base::IsErrno(err, ENOTEMPTY)) << err.Message();
  EXPECT_TRUE(Entries(dir.path(), ".tavmin-").empty());
  EXPECT_EQ(testing::ReadFileOrDie(dir.Join("target/keep")), "x");

  // No directory to create the temporary file in.
  err = WriteFile(dir.Join("missing/f"), "data", 0600);
  EXPECT_TRUE(base::IsErrno(err, ENOENT)) << err.Message();
}

TEST(WriteFileTest, ConcurrentWritersNeverShareATemporaryFile) {
  testing::TempDir dir;
  const std::string path = dir.Join("f");
  std::vector<std::string> bodies;
  // Each body is one letter repeated to the same length, so a file with bytes from two writers
  // would equal none of the four.
  for (int i = 0; i < 4; ++i) bodies.push_back(std::string(20'000, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const std::string& body : bodies) {
    writers.emplace_back([&, body] {
      for (int n = 0; n < 10; ++n) {
        // An Error converts to true when it holds a failure, so this counts failed writes.
        if (WriteFile(path, body, 0600)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = testing::ReadFileOrDie(path);
  // Which writer renames last is left open; the file need only be one whole body.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), got), bodies.end()) << "a torn or mixed file";
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"f"});
}

// Writing the same bytes again must still count as a change, so a comparison of versions notices
// the write even when the size and contents are equal.
TEST(WriteFileTest, AtomicReplaceIsANewVersion) {
  testing::TempDir dir;
  const std::string path = dir.Join("capsule.json");
  ASSERT_TRUE(WriteFile(path, "same bytes", 0600).ok());
  auto before = filesecurity::Lstat(path);
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(filesecurity::SameVersion(*before, *filesecurity::Lstat(path)));
  ASSERT_TRUE(WriteFile(path, "same bytes", 0600).ok());
  auto after = filesecurity::Lstat(path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(before->st_size, after->st_size);
  // The old file still exists while the temporary one is created beside it, so the two cannot have
  // the same inode number.
  EXPECT_NE(before->st_ino, after->st_ino);
  EXPECT_FALSE(filesecurity::SameVersion(*before, *after));
}

TEST(SyncDirTest, FlushesAndReportsOpenErrors) {
  testing::TempDir dir;
  EXPECT_TRUE(SyncDir(dir.path()).ok());
  EXPECT_TRUE(base::IsErrno(SyncDir(dir.Join("missing")), ENOENT));
}

TEST(WritePrivateFileTest, ChecksDirectoryAndExistingFileFirst) {
  // The table has three kinds of outcome: errnum set means that system error, sentinel set means
  // that error, and neither means the write must succeed.
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> setup;  // the target is "s/f"
    base::Error sentinel;
    int errnum = 0;
  };
  const auto private_dir = [](const testing::TempDir& d) { ASSERT_EQ(::mkdir(d.Join("s").c_str(), 0700), 0); };
  const Case cases[] = {
      {"new file in a private directory", private_dir, {}},
      {"existing private file", [&](const testing::TempDir& d) {
         private_dir(d);
         testing::WriteFileOrDie(d.Join("s/f"), "old");
         ASSERT_EQ(::chmod(d.Join("s/f").c_str(), 0600), 0);
       }, {}},
      {"directory readable by others", [](const testing::TempDir& d) {
         ASSERT_EQ(::mkdir(d.Join("s").c_str(), 0700), 0);
         // mkdir's mode is subject to the umask, while chmod sets 0755 exactly, so the directory
         // really is readable by others.
         ASSERT_EQ(::chmod(d.Join("s").c_str(), 0755), 0);
       }, filesecurity::ErrNotPrivate},
      {"existing file readable by the group", [&](const testing::TempDir& d) {
         private_dir(d);
         testing::WriteFileOrDie(d.Join("s/f"), "old");
         ASSERT_EQ(::chmod(d.Join("s/f").c_str(), 0640), 0);
       }, filesecurity::ErrNotPrivate},
      {"existing symbolic link", [&](const testing::TempDir& d) {
         private_dir(d);
         testing::WriteFileOrDie(d.Join("elsewhere"), "old");
         // The file behind the link is private, so the refusal is about the link itself. Writing
         // through path must not be allowed just because its target would pass.
         ASSERT_EQ(::chmod(d.Join("elsewhere").c_str(), 0600), 0);
         ASSERT_EQ(::symlink(d.Join("elsewhere").c_str(), d.Join("s/f").c_str()), 0);
       }, filesecurity::ErrNotPrivate},
      {"missing directory", [](const testing::TempDir&) {}, {}, ENOENT},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    c.setup(dir);
    // Decides what unchanged means after a refusal: an existing target keeps "old", a missing one
    // stays missing. access follows the link, so the symbolic link case counts as existing and is
    // read through to the file behind it.
    const bool existed = ::access(dir.Join("s/f").c_str(), F_OK) == 0;
    base::Error err = writePrivateFile(dir.Join("s/f"), "new");
    if (c.errnum != 0) {
      EXPECT_TRUE(base::IsErrno(err, c.errnum)) << c.name << ": " << err.Message();
    } else if (c.sentinel) {
      // The checks come before any temporary file is created, so a refused write has not touched
      // the target.
      EXPECT_TRUE(base::Is(err, c.sentinel)) << c.name << ": " << err.Message();
      if (existed) {
        EXPECT_EQ(testing::ReadFileOrDie(dir.Join("s/f")), "old") << c.name;
      } else {
        EXPECT_NE(::access(dir.Join("s/f").c_str(), F_OK), 0) << c.name;
      }
    } else {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.Message();
      EXPECT_EQ(testing::ReadFileOrDie(dir.Join("s/f")), "new") << c.name;
      EXPECT_EQ(ModeOf(dir.Join("s/f")), 0600u) << c.name;
    }
  }
}

TEST(DecodeTest, FirstValueUnknownKeysAndTrailingData) {
  // A reader that recursed once per bracket without a bound could run out of stack here; it must
  // return a decode error instead.
  const std::string deep(200'000, '[');
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: decodes to "a"
  };
  const Case cases[] = {
      {"object", R"({"name":"a","count":2})", ""},
      {"trailing white space", "{\"name\":\"a\"} \n\t\r\n", ""},
      {"repeated key: the later one counts", R"({"name":"x","name":"a"})", ""},
      {"second object", R"({"name":"a"}{"name":"b"})", "trailing JSON data"},
      {"second value after white space", R"({"name":"a"} 1)", "trailing JSON data"},
      {"garbage after the value", R"({"name":"a"}x)", "trailing JSON data"},
      {"unknown key", R"({"name":"a","unknown":1})", "unknown"},
      {"wrong type", R"({"name":"a","count":"2"})", "count"},
      {"empty input", "", "unexpected end of JSON input"},
      {"unbounded nesting", deep, "JSON nesting limit"},
      {"unbounded nesting inside a member", R"({"extra":)" + deep, "JSON nesting limit"},
  };
  for (const Case& c : cases) {
    Sample got;
    // A value that no case decodes to, so that a partial change to the target would be seen after
    // an error.
    got.name = "untouched";
    base::Error err = Decode(c.input, got);
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.Message();
      EXPECT_EQ(got.name, "a") << c.name;
    } else {
      ASSERT_FALSE(err.ok()) << c.name;
      // Looks for a part of the message only, as the reader may add other words around it.
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.name << ": " << err.Message();
      EXPECT_EQ(got.name, "untouched") << c.name << ": a refused file changes nothing";
    }
  }
}

TEST(DecodeTest, StoredFilesHaveNoSizeBound) {
  // The state file may grow to tens of megabytes; the strict gate's bound for peers' input does
  // not apply to what this process wrote itself.
  Sample big;
  // Three MiB in a single string puts both the whole text and one member well above a small input
  // limit.
  big.name = std::string(3 * 1024 * 1024, 'n');
  Sample got;
  ASSERT_TRUE(Decode(strictjson::Marshal(big), got).ok());
  EXPECT_EQ(got.name.size(), big.name.size());
}

TEST(ReadWriteTest, RoundTripAndErrors) {
  testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  // The list is present but empty, which differs from an absent one for an optional member, and
  // extra carries nested JSON as raw text.
  Sample value{"agent", 7, std::vector<std::string>{}, {R"({"k":[1,2]})"}};
  ASSERT_TRUE(Write(path, value).ok());
  const std::string text = testing::ReadFileOrDie(path);
  EXPECT_EQ(text, strictjson::Indent(strictjson::Marshal(value)) + "\n");
  // The line begins with two spaces, the indent of a top-level member.
  EXPECT_NE(text.find("\n  \"count\": 7"), std::string::npos) << text;
  EXPECT_EQ(ModeOf(path), 0600u);

  Sample back;
  ASSERT_TRUE(Read(path, back).ok());
  // Sample has no equality operator, so the two values are compared by their compact JSON.
  EXPECT_EQ(strictjson::Marshal(back), strictjson::Marshal(value));

  // A decode failure names the file and still matches the decode error.
  const std::string bad = R"({"name":"a"}{"name":"b"})";
  testing::WriteFileOrDie(path, bad);
  Sample scratch;
  // Decoding the same text directly gives the error that Read is expected to wrap. The path in
  // front must change the message without hiding that error from base::Is.
  const base::Error decode_err = Decode(bad, scratch);
  base::Error err = Read(path, scratch);
  EXPECT_EQ(err.Message(), path + ": trailing JSON data");
  EXPECT_TRUE(base::Is(err, decode_err));

  err = Read(dir.Join("missing.json"), scratch);
  EXPECT_TRUE(base::IsErrno(err, ENOENT)) << err.Message();

  // A value that cannot be written as JSON writes nothing.
  Sample broken;
  broken.extra.text = "{not json";
  // The raw text is refused while the value is turned into JSON, before WriteFile is called, so
  // neither the target nor a temporary file comes into being.
  EXPECT_FALSE(Write(dir.Join("broken.json"), broken).ok());
  EXPECT_NE(::access(dir.Join("broken.json").c_str(), F_OK), 0);
  EXPECT_TRUE(Entries(dir.path(), ".tavmin-").empty());
}

}  // namespace
}  // namespace tavmin::store
