#include "sim/ne/reassembly.h"

namespace tavmin::sim::ne {

SegmentReassembler::Result SegmentReassembler::add(const Segment& s) {
  Result r;
  if (given_up_) {
    r.kind = Kind::kUnjudged;
    return r;
  }
  if (ended_) {
    // After the end only copies can come; nothing is delivered.
    r.kind = s.payload.empty() ? Kind::kControl : Kind::kCopy;
    r.end = next_;
    return r;
  }
  if (!started_) {
    started_ = true;
    // The byte after the SYN is offset 0; without a SYN, the first segment seen starts there.
    base_seq_ = s.syn ? s.seq + 1 : s.seq;
  } else if (s.syn && next_ == 0 && s.payload.empty()) {
    r.kind = Kind::kControl;  // a SYN again before any byte: the sender's retry
    return r;
  }
  if (s.rst) {
    ended_ = true;
    r.kind = Kind::kControl;
    r.ended = true;
    return r;
  }
  // The segment's first payload byte, placed against the next byte expected (sequence numbers are
  // compared within half their space, as TCP does).
  const uint32_t first = s.syn ? s.seq + 1 : s.seq;
  const int64_t delta = static_cast<int32_t>(first - base_seq_);
  const uint64_t size = s.payload.size();
  if (delta > 0) {
    if (size == 0 && !s.fin) {
      r.kind = Kind::kControl;  // a bare ACK carries nothing to place
      return r;
    }
    if (++gaps_ >= kMaxGaps) {
      given_up_ = true;
      r.kind = Kind::kUnjudged;
      return r;
    }
    r.kind = Kind::kGap;
    return r;
  }
  gaps_ = 0;
  // delta <= 0: the segment starts at or before the next byte.
  const uint64_t behind = static_cast<uint64_t>(-delta);
  if (size > behind) {
    const uint64_t fresh = size - behind;
    r.kind = Kind::kData;
    r.offset = next_;
    r.bytes = s.payload.subspan(static_cast<size_t>(behind));
    next_ += fresh;
    base_seq_ += static_cast<uint32_t>(fresh);
    r.end = next_;
    if (s.fin) {
      ended_ = true;
      r.ended = true;
    }
    return r;
  }
  // Nothing new. A FIN right at the next byte ends the direction.
  if (s.fin && size == behind) {
    ended_ = true;
    r.ended = true;
    r.kind = size == 0 ? Kind::kControl : Kind::kCopy;
    r.end = next_;
    return r;
  }
  if (size == 0) {
    r.kind = Kind::kControl;
    return r;
  }
  r.kind = Kind::kCopy;
  // A copy ends where its payload ends, at most the next byte.
  r.end = behind - size > next_ ? 0 : next_ - (behind - size);
  return r;
}

std::vector<uint32_t> HeldPackets::release(uint64_t passed) {
  std::vector<uint32_t> out;
  while (!held_.empty() && held_.front().end <= passed) {
    out.push_back(held_.front().packet);
    held_.pop_front();
  }
  return out;
}

std::vector<uint32_t> HeldPackets::releaseAll() {
  std::vector<uint32_t> out;
  out.reserve(held_.size());
  for (const Held& h : held_) out.push_back(h.packet);
  held_.clear();
  return out;
}

}  // namespace tavmin::sim::ne
