/*
 * Checks the frame codec at its length bounds and over awkward streams, with no real descriptor
 * involved. An in-memory reader and writer take the place of the two stream interfaces, each
 * limited to a chunk size so that the codec has to loop. Their counters show how much was read or
 * how many writes were made, which is how the tests prove that a refused length leaves the rest
 * untouched.
 */
#include "macos/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tavmin::macos {
namespace {

// Hands out its bytes at most chunk at a time and counts what was taken.
class MemoryReader : public FrameReader {
 public:
  MemoryReader(std::string bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Once all bytes are taken the minimum is 0, which the codec reads as the end of the stream.
    const size_t n = std::min({buf.size(), chunk_, bytes_.size() - taken_});
    std::copy_n(bytes_.data() + taken_, n, buf.data());
    taken_ += n;
    return n;
  }
  size_t taken() const { return taken_; }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t taken_ = 0;
};

class MemoryWriter : public FrameWriter {
 public:
  explicit MemoryWriter(size_t chunk, size_t reported_extra = 0) : chunk_(chunk), extra_(reported_extra) {}
  base::Result<size_t> Write(std::span<const char> buf) override {
    const size_t n = std::min(buf.size(), chunk_);
    out_.append(buf.data(), n);
    ++writes_;
    // A nonzero extra_ reports more than was stored, to imitate a writer whose count cannot be
    // believed.
    return n + extra_;
  }
  const std::string& out() const { return out_; }
  int writes() const { return writes_; }

 private:
  std::string out_;
  size_t chunk_;
  size_t extra_;
  int writes_ = 0;
};

std::string Header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(NativeFrame, ReadEdges) {
  {
    const std::string body(262144, 'b');
    MemoryReader r(Header(262144) + body + "next", 1000);
    base::Result<std::string> got = readNativeFrame(r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, body);
    EXPECT_EQ(r.taken(), 4 + body.size());  // not a byte of the next frame
  }
  for (uint32_t bad : {0u, 262145u}) {
    MemoryReader r(Header(bad) + std::string(300000, 'b'), 1 << 20);
    base::Result<std::string> got = readNativeFrame(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "macos_broker_protocol");
    EXPECT_EQ(r.taken(), 4u) << bad;  // refused unread
  }
  // The first input stops two bytes into the header, the second three bytes into a body of five.
  for (const std::string& cut : {std::string("\0\0", 2), Header(5) + "abc"}) {
    MemoryReader r(cut, 1);
    base::Result<std::string> got = readNativeFrame(r);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrShortFrame));
  }
}

TEST(NativeFrame, WriteIsOneBufferWithPartialWritesRepeated) {
  MemoryWriter whole(1 << 20);
  ASSERT_TRUE(writeNativeFrame(whole, "{}").ok());
  EXPECT_EQ(whole.out(), Header(2) + "{}");
  EXPECT_EQ(whole.writes(), 1);

  // The 1,028 bytes go out three at a time, so the frame takes 343 writes, the last of one byte.
  MemoryWriter trickle(3);
  const std::string body(1024, 'x');
  ASSERT_TRUE(writeNativeFrame(trickle, body).ok());
  EXPECT_EQ(trickle.out(), Header(1024) + body);

  for (size_t bad : {size_t{0}, size_t{262145}}) {
    MemoryWriter w(1 << 20);
    EXPECT_EQ(writeNativeFrame(w, std::string(bad, 'x')).Message(), "macos_broker_protocol");
    EXPECT_EQ(w.writes(), 0);  // nothing written
  }
  MemoryWriter stalled(0);
  EXPECT_TRUE(base::Is(writeNativeFrame(stalled, "{}"), ErrShortWrite));
  // The frame has 6 bytes; 2 are taken but 7 are reported, more than was offered.
  MemoryWriter overclaims(2, 5);
  EXPECT_TRUE(base::Is(writeNativeFrame(overclaims, "{}"), ErrShortWrite));
}

}  // namespace
}  // namespace tavmin::macos
