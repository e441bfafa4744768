// The segment reassembler on arbitrary segment sequences: offsets never go back, no byte is
// delivered twice, the bytes delivered are the segments' own, and every held packet is answered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "sim/ne/reassembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Each step: 1 byte of flags and length, 2 bytes of sequence offset from the first, then the
// payload's bytes; a flag asks for the passed offset to move.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavmin::sim::ne::HeldPackets;
  using tavmin::sim::ne::SegmentReassembler;
  if (size < 4) return 0;
  uint32_t isn;
  std::memcpy(&isn, data, 4);
  data += 4;
  size -= 4;
  SegmentReassembler r;
  HeldPackets held;
  std::set<uint32_t> waiting;
  std::vector<uint8_t> stream;  // what was delivered, by offset
  uint64_t delivered = 0, passed = 0;
  uint32_t packet = 0;
  while (size >= 3) {
    const uint8_t flags = data[0];
    const uint16_t at = static_cast<uint16_t>(data[1] | data[2] << 8);
    data += 3;
    size -= 3;
    const size_t len = std::min<size_t>(flags & 0x1f, size);
    SegmentReassembler::Segment s{isn + at, (flags & 0x20) != 0, (flags & 0x40) != 0, (flags & 0x80) != 0 && at % 7 == 0,
                                  {data, len}};
    data += len;
    size -= len;
    const auto got = r.add(s);
    ++packet;
    switch (got.kind) {
      case SegmentReassembler::Kind::kData:
        Check(got.offset == delivered);
        Check(!got.bytes.empty() && got.end == got.offset + got.bytes.size());
        Check(got.bytes.data() >= s.payload.data() && got.bytes.data() + got.bytes.size() == s.payload.data() + len);
        stream.insert(stream.end(), got.bytes.begin(), got.bytes.end());
        delivered = got.end;
        held.hold(packet, got.end);
        waiting.insert(packet);
        break;
      case SegmentReassembler::Kind::kCopy:
        Check(got.end <= delivered);
        break;
      default:
        break;
    }
    Check(r.next() == delivered);
    if ((flags & 0x10) != 0) {
      passed = std::min<uint64_t>(delivered, passed + at % 97);
      for (uint32_t p : held.release(passed)) Check(waiting.erase(p) == 1);
    }
  }
  for (uint32_t p : held.releaseAll()) Check(waiting.erase(p) == 1);
  Check(waiting.empty());
  Check(stream.size() == delivered);
  return 0;
}
