#pragma once
// One direction of a TCP connection rebuilt from the packets that carry it, for the flow hook
// (flowhook.h): which bytes of a segment are new, at which offset of the direction they start, and
// which of the segments held for judgement may go once the provider has passed a given offset.
//
// Offsets count the direction's payload bytes from 0, the byte after the SYN. Sequence numbers
// wrap; a segment is placed relative to the next byte expected, so a direction may carry any
// number of bytes. Segments are taken in sequence order only:
// - a segment that starts at or before the next byte and ends after it brings new bytes (those
//   after the next byte only, so no byte is delivered twice);
// - a segment wholly before the next byte is a copy (a retransmission, or a late duplicate);
// - a segment that starts after the next byte leaves a gap: it is refused, and its sender sends
//   it again in order. A gap that persists through kMaxGaps refusals in a row means the missing
//   bytes went by unseen (a full queue lets packets pass); the direction is then given up: every
//   later segment goes without judgement and nothing more is delivered;
// - a FIN ends the direction once the bytes before it are in; an RST ends it at once.
// Pure computation, no I/O, no lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tavmin::sim::ne {

class SegmentReassembler {
 public:
  static constexpr int kMaxGaps = 8;

  struct Segment {
    uint32_t seq = 0;
    bool syn = false;
    bool fin = false;
    bool rst = false;
    std::span<const uint8_t> payload;
  };

  enum class Kind {
    kData,     // new bytes: offset and bytes; the segment may go once end is passed
    kCopy,     // nothing new; the segment may go once end is passed
    kGap,      // refused: it starts after the next byte expected
    kControl,  // no payload in sequence space worth judging (SYN, a bare ACK, FIN, RST): it goes now
    kUnjudged, // the direction was given up: it goes now
  };

  struct Result {
    Kind kind = Kind::kControl;
    uint64_t offset = 0;              // kData: where bytes start
    std::span<const uint8_t> bytes;   // kData: the new bytes only (a view into the segment)
    uint64_t end = 0;                 // kData, kCopy: the offset just past the segment's payload
    bool ended = false;               // the direction ended with this segment
  };

  Result add(const Segment& segment);

  uint64_t next() const { return next_; }
  bool ended() const { return ended_; }
  bool givenUp() const { return given_up_; }

 private:
  bool started_ = false;
  uint32_t base_seq_ = 0;  // the sequence number of offset next_
  uint64_t next_ = 0;
  bool ended_ = false;
  bool given_up_ = false;
  int gaps_ = 0;
};

// The packets of one direction held for judgement, each waiting for the offset just past its
// payload to be passed. Ends arrive in order (a direction's new bytes come in sequence), so the
// packets leave from the front.
class HeldPackets {
 public:
  void hold(uint32_t packet, uint64_t end) { held_.push_back({packet, end}); }
  // The packets whose bytes are all passed once [0, passed) is.
  std::vector<uint32_t> release(uint64_t passed);
  // Every held packet, for a direction that is decided or gone.
  std::vector<uint32_t> releaseAll();
  size_t size() const { return held_.size(); }
  bool empty() const { return held_.empty(); }
  // The end of the last held packet, when any.
  std::optional<uint64_t> lastEnd() const {
    if (held_.empty()) return std::nullopt;
    return held_.back().end;
  }

 private:
  struct Held {
    uint32_t packet;
    uint64_t end;
  };
  std::deque<Held> held_;
};

}  // namespace tavmin::sim::ne
