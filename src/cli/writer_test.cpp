#include "cli/writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tavmin::cli {
namespace {

TEST(FdWriter, WritesEverythingThroughAFullNonBlockingPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(p[0], F_SETFL, 0), 0);  // the reader blocks, the writer does not
  // More than a pipe holds, so the writer meets partial writes and EAGAIN.
  const std::string data(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(FdWriter(p[1]).Write(data).ok());
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, data);
}

TEST(FdWriter, AClosedReaderIsAFailedWrite) {
  // The program ignores SIGPIPE; so does this test, for the same reason.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  const base::Error err = FdWriter(p[1]).Write("hello\n");
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(base::IsErrno(err, EPIPE)) << err.Message();
  ::close(p[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(FdWriter, AFullDeviceAndABadDescriptorFail) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_TRUE(base::IsErrno(FdWriter(full).Write("x"), ENOSPC));
  ::close(full);
  EXPECT_FALSE(FdWriter(-1).Write("x").ok());
  EXPECT_TRUE(FdWriter(-1).Write("").ok());  // nothing to write touches nothing
}

TEST(Writers, StringDiscardAndFailing) {
  StringWriter s;
  EXPECT_TRUE(s.Write("a").ok());
  EXPECT_TRUE(s.Write("b").ok());
  EXPECT_EQ(s.text(), "ab");
  EXPECT_TRUE(DiscardWriter().Write("x").ok());
  EXPECT_FALSE(FailingWriter().Write("x").ok());
}

}  // namespace
}  // namespace tavmin::cli
