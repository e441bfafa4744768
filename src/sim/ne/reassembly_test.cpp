/*
 * Checks how segments are placed, how a direction ends or is given up, and in what order held
 * packets leave. The reassembler tests feed hand-numbered segments to one object in turn, so each
 * expectation depends on the segments added before it. With a SYN at sequence n, offset 0 is
 * sequence n + 1.
 */
#include "sim/ne/reassembly.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavmin::sim::ne {
namespace {

using Kind = SegmentReassembler::Kind;

// The span only views the characters, so the string behind it must outlive the segment and any
// result taken from it.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

SegmentReassembler::Segment Data(uint32_t seq, std::string_view payload, bool fin = false) {
  return {seq, false, fin, false, Bytes(payload)};
}

TEST(SegmentReassembler, PlacesSegmentsBySequenceAcrossTheWrap) {
  // Offset 0 is 0xfffffff1 and offset 15 is sequence 0, so the second ten bytes, offsets 10 to 19,
  // straddle the wrap.
  constexpr uint32_t isn = 0xfffffff0;  // the stream wraps after 15 bytes
  struct Step {
    const char* name;
    SegmentReassembler::Segment segment;
    Kind kind;
    uint64_t offset;
    std::string bytes;
    uint64_t end;
  };
  const std::string a = "0123456789", b = "abcdefghij", c = "KLMNO", bc = "fghij" + c;
  // Order matters, as each row relies on the state left by those above. The middle copy starts at
  // offset 5 and ends at 9, though 20 bytes are in. The gap starts at 24 and changes no offset, so
  // the overlap from 15 still drops five bytes and delivers 20 to 24.
  const Step steps[] = {
      {"syn", {isn, true, false, false, {}}, Kind::kControl, 0, "", 0},
      {"syn again", {isn, true, false, false, {}}, Kind::kControl, 0, "", 0},
      {"first", Data(isn + 1, a), Kind::kData, 0, a, 10},
      {"bare ack", Data(isn + 11, ""), Kind::kControl, 0, "", 0},
      {"over the wrap", Data(isn + 11, b), Kind::kData, 10, b, 20},
      {"whole copy", Data(isn + 1, a), Kind::kCopy, 0, "", 10},
      {"copy of the middle", Data(isn + 6, "5678"), Kind::kCopy, 0, "", 9},
      {"gap", Data(isn + 25, c), Kind::kGap, 0, "", 0},
      {"overlap brings only its new part", Data(isn + 16, bc), Kind::kData, 20, c, 25},
  };
  SegmentReassembler r;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const auto got = r.add(s.segment);
    EXPECT_EQ(got.kind, s.kind);
    if (s.kind == Kind::kData) {
      EXPECT_EQ(got.offset, s.offset);
      EXPECT_EQ(Text(got.bytes), s.bytes);
    }
    if (s.kind == Kind::kData || s.kind == Kind::kCopy) {
      EXPECT_EQ(got.end, s.end);
    }
    EXPECT_FALSE(got.ended);
  }
  EXPECT_EQ(r.next(), 25u);
}

TEST(SegmentReassembler, EndsAtTheFinOrAnRst) {
  {
    SegmentReassembler r;
    r.add({100, true, false, false, {}});
    // The next byte is 101, so this FIN lies five bytes ahead and must not end the direction.
    EXPECT_EQ(r.add(Data(106, "", true)).kind, Kind::kGap) << "a FIN past a gap waits for the bytes before it";
    auto got = r.add(Data(101, "hello", true));
    EXPECT_EQ(got.kind, Kind::kData);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(r.add(Data(101, "hello", true)).kind, Kind::kCopy) << "the retransmitted last segment";
  }
  {
    SegmentReassembler r;
    r.add({100, true, false, false, {}});
    r.add(Data(101, "hello"));
    auto fin = r.add(Data(106, "", true));
    EXPECT_EQ(fin.kind, Kind::kControl);
    EXPECT_TRUE(fin.ended);
  }
  {
    SegmentReassembler r;
    r.add(Data(7, "abc"));  // no SYN seen: the first segment starts the direction
    EXPECT_EQ(r.next(), 3u);
    // An RST is handled before its sequence number is placed, so 5000 ends the direction instead
    // of counting as a gap.
    auto rst = r.add({5000, false, false, true, {}});
    EXPECT_TRUE(rst.ended);
    EXPECT_TRUE(r.ended());
    EXPECT_EQ(r.add(Data(10, "def")).kind, Kind::kCopy) << "nothing is delivered after the end";
  }
}

TEST(SegmentReassembler, AGapThatPersistsGivesTheDirectionUp) {
  SegmentReassembler r;
  r.add({0, true, false, false, {}});
  r.add(Data(1, "ab"));
  // Seven refusals stay gaps; the eighth in a row, below, reaches kMaxGaps.
  for (int i = 1; i < SegmentReassembler::kMaxGaps; ++i) EXPECT_EQ(r.add(Data(10, "late")).kind, Kind::kGap);
  EXPECT_EQ(r.add(Data(10, "late")).kind, Kind::kUnjudged);
  EXPECT_TRUE(r.givenUp());
  // Sequence 3 is exactly the next byte, yet giving up is final.
  EXPECT_EQ(r.add(Data(3, "cd")).kind, Kind::kUnjudged);

  SegmentReassembler in_order;
  in_order.add({0, true, false, false, {}});
  // There are 24 refusals in all, but never more than four in a row.
  for (int i = 0; i < 3 * SegmentReassembler::kMaxGaps; ++i) {
    EXPECT_EQ(in_order.add(Data(100, "x")).kind, Kind::kGap);
    // The missing byte arriving resets the count.
    if (i % 4 == 3) in_order.add(Data(1 + static_cast<uint32_t>(in_order.next()), "y"));
  }
  EXPECT_FALSE(in_order.givenUp());
}

TEST(HeldPackets, ReleasesInOrderOfTheirEnds) {
  HeldPackets h;
  h.hold(1, 10);
  h.hold(2, 20);
  h.hold(3, 25);
  // A packet leaves only when its whole payload is passed: 9 is one short of the first end, while
  // 20 meets the second exactly.
  EXPECT_EQ(h.release(9), std::vector<uint32_t>{});
  EXPECT_EQ(h.release(20), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(h.lastEnd(), 25u);
  h.hold(4, 30);
  EXPECT_EQ(h.releaseAll(), (std::vector<uint32_t>{3, 4}));
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace tavmin::sim::ne
