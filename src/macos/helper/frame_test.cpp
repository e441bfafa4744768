/*
 * Runs the frame pipe against real kernel pipes, with the test playing the daemon on the far ends.
 * Channel holds both pipes and opens a Pipe over the helper's ends, while WriteAll and Header feed
 * it raw bytes, including frames that are malformed or cut short. The timing tests set one
 * deadline short and the others at 30 s, so the elapsed time shows which one ended the call.
 */
#include "macos/helper/frame.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

using std::chrono::milliseconds;

// Each end can be reset alone, which is how a test makes the peer vanish.
struct PipeEnds {
  base::UniqueFd read, write;
};

PipeEnds NewOSPipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Built by hand and not with encodeFrame, so that a test can announce a length that is out of
// range or does not match the bytes that follow.
std::string Header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

void WriteAll(int fd, const std::string& bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    // A fatal assertion returns only from this function; the calling test goes on.
    ASSERT_GT(n, 0);
    put += static_cast<size_t>(n);
  }
}

// Whether fd has bytes to read right now.
bool Readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  // The zero timeout makes this a snapshot: it never waits for bytes still to come.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The helper's two pipes and the daemon's ends of them.
struct Channel {
  PipeEnds in = NewOSPipe();   // daemon writes in.write, helper reads in.read
  PipeEnds out = NewOSPipe();  // helper writes out.write, daemon reads out.read

  // The Pipe borrows the channel's descriptors, so the Channel must outlive it.
  Pipe Open(FrameTiming timing = {}) {
    base::Result<Pipe> p = NewPipe(in.read.get(), out.write.get(), ::geteuid(), timing);
    EXPECT_TRUE(p.ok());
    return *p;
  }
};

int64_t ElapsedMS(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST(NewPipe, AcceptsOnlyPrivateAnonymousPipes) {
  Channel ch;
  // The good pair is accepted first, so that each refusal below can be put down to the one thing
  // its row changes.
  ASSERT_TRUE(NewPipe(ch.in.read.get(), ch.out.write.get(), ::geteuid()).ok());
  EXPECT_NE(::fcntl(ch.in.read.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(ch.out.write.get(), F_GETFL) & O_NONBLOCK, 0);

  testing::TempDir dir;
  testing::WriteFileOrDie(dir.Join("file"), "{}");
  base::UniqueFd file(::open(dir.Join("file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // Opened for reading and writing because opening a FIFO for one direction would block until
  // another process opened the other.
  base::UniqueFd fifo(::open(dir.Join("fifo").c_str(), O_RDWR | O_CLOEXEC));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd sock0(sv[0]), sock1(sv[1]);

  struct Case {
    const char* name;
    int input, output;
    uid_t owner;
  };
  const Case cases[] = {
      {"a regular file as input", file.get(), ch.out.write.get(), ::geteuid()},
      {"a named FIFO as input", fifo.get(), ch.out.write.get(), ::geteuid()},
      {"a named FIFO as output", ch.in.read.get(), fifo.get(), ::geteuid()},
      {"a socket as input", sock0.get(), ch.out.write.get(), ::geteuid()},
      {"no descriptor", -1, ch.out.write.get(), ::geteuid()},
      {"pipes of another owner", ch.in.read.get(), ch.out.write.get(), ::geteuid() + 1},
  };
  for (const Case& c : cases) {
    base::Result<Pipe> p = NewPipe(c.input, c.output, c.owner);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().Message(), "invalid_invocation") << c.name;
  }
}

TEST(Frame, LengthEdges) {
  {
    Channel ch;
    Pipe p = ch.Open();
    const std::string body(262144, 'x');
    // The frame is larger than a pipe's default buffer, so writing it from this thread would block
    // before ReadFrame could start to drain it.
    std::thread peer([&] { WriteAll(ch.in.write.get(), Header(262144) + body); });
    base::Result<std::string> got = p.ReadFrame();
    peer.join();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, body);
  }
  // The value just below the range, the one just above it, and the largest a header can hold.
  for (uint32_t bad : {0u, 262145u, 0xFFFFFFFFu}) {
    Channel ch;
    Pipe p = ch.Open();
    WriteAll(ch.in.write.get(), Header(bad) + "rest");
    base::Result<std::string> got = p.ReadFrame();
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), "invalid_invocation") << bad;
    // Refused unread: what followed the header is still in the pipe.
    char rest[8];
    // Had ReadFrame taken these 4 bytes, the non-blocking read would return -1 at once and not
    // hang the test.
    EXPECT_EQ(::read(ch.in.read.get(), rest, sizeof rest), 4) << bad;
  }
}

TEST(Frame, WriteFrameBoundsAndBytes) {
  Channel ch;
  Pipe p = ch.Open();
  for (size_t bad : {size_t{0}, size_t{262145}}) {
    EXPECT_EQ(p.WriteFrame(std::string(bad, 'x')).Message(), "invalid_invocation") << bad;
    // A refused body must not leave even a header in the pipe, or the peer would wait for a body
    // that never comes.
    EXPECT_FALSE(Readable(ch.out.read.get())) << bad;
  }
  const std::string body = R"({"status":"completed"})";
  ASSERT_TRUE(p.WriteFrame(body).ok());
  char got[64];
  // The body is 22 bytes, so one read returns the whole 26-byte frame, whose header is 00 00 00
  // 16.
  ASSERT_EQ(::read(ch.out.read.get(), got, sizeof got), static_cast<ssize_t>(4 + body.size()));
  EXPECT_EQ(std::string(got, 4 + body.size()), Header(static_cast<uint32_t>(body.size())) + body);

  // A body larger than the pipe's buffer goes out as the peer drains it.
  const std::string big(262144, 'y');
  // Only the peer thread touches this until the join, so it needs no lock.
  std::string drained;
  std::thread peer([&] {
    char buf[65536];
    while (drained.size() < 4 + big.size()) {
      const ssize_t n = ::read(ch.out.read.get(), buf, sizeof buf);
      if (n > 0) {
        drained.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        struct pollfd pf = {ch.out.read.get(), POLLIN, 0};
        ::poll(&pf, 1, 1000);
      } else {
        return;
      }
    }
  });
  // This must not be a fatal assertion: returning with the thread still joinable would end the
  // process.
  EXPECT_TRUE(p.WriteFrame(big).ok());
  peer.join();
  EXPECT_EQ(drained, Header(262144) + big);
}

TEST(Frame, BodyDeadlineStartsWithTheHeader) {
  // The header arrives and then nothing: the body's deadline ends the read, not the header's.
  Channel ch;
  Pipe p = ch.Open({.header = milliseconds(30000), .body = milliseconds(200), .poll = milliseconds(30000)});
  // The header promises 10 bytes and 3 come, so ReadFrame gets past the header and waits for the
  // other 7 until about 200 ms.
  WriteAll(ch.in.write.get(), Header(10) + "abc");
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> got = p.ReadFrame();
  const int64_t took = ElapsedMS(start);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "native_execution_unavailable");
  // A little under 200 ms, to leave room for the time between the two clocks' first readings.
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 15000);  // far from the header's 30 s, however loaded the machine
}

TEST(Frame, LateHeaderLeavesOnlyTheHeaderDeadline) {
  // A header that comes late gets only what is left of the header's deadline for its body.
  Channel ch;
  // The header comes at about 500 ms, so the body's deadline is the smaller of 30500 and 800,
  // which leaves some 300 ms.
  Pipe p = ch.Open({.header = milliseconds(800), .body = milliseconds(30000), .poll = milliseconds(30000)});
  std::thread peer([&] {
    std::this_thread::sleep_for(milliseconds(500));
    WriteAll(ch.in.write.get(), Header(10));
  });
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> got = p.ReadFrame();
  const int64_t took = ElapsedMS(start);
  // Joined before the first fatal assertion, which would otherwise return while the thread is
  // still joinable.
  peer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "native_execution_unavailable");
  // Later than the header's arrival at 500 ms, so the call did wait for the body and did not fail
  // on the header.
  EXPECT_GE(took, 750);
  EXPECT_LT(took, 15000);  // far from the body's 30 s after the header
}

// Covers a peer that closes its end in the middle of a frame, on the reading and on the writing
// side. SIGPIPE is ignored because the second half writes to a pipe without a reader, and the
// signal would otherwise kill the test.
TEST(Frame, VanishedPeer) {
  ::signal(SIGPIPE, SIG_IGN);
  {
    Channel ch;
    Pipe p = ch.Open({.header = milliseconds(30000), .body = milliseconds(30000), .poll = milliseconds(30000)});
    WriteAll(ch.in.write.get(), Header(10) + "abc");
    // This closes the only write end, so once "abc" is read the next read reports the end of the
    // pipe.
    ch.in.write.reset();
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::string> got = p.ReadFrame();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "native_execution_unavailable");
    EXPECT_LT(ElapsedMS(start), 15000);  // at once, not at a 30 s deadline
  }
  {
    Channel ch;
    Pipe p = ch.Open();
    ch.out.read.reset();
    EXPECT_EQ(p.WriteFrame("{}").Message(), "native_execution_unavailable");
  }
}

}  // namespace
}  // namespace tavmin::macos::helper
