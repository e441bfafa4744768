/*
 * Tests the packet parser, the setting decoder and the generated firewall rules as pure functions,
 * so no kernel queue, privilege or installed table is involved. The packet tests build raw bytes
 * by wrapping a TCP or UDP segment in an IP header, then either check the parsed fields or break
 * one property and expect a refusal. The rule tests search the generated text for exact fragments,
 * so rewording a rule fails them even when its meaning stays the same.
 */
#include "sim/ne/flowhook.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavmin::sim::ne {
namespace {

// Writes the total length only after the segment is appended, so the header agrees with the buffer
// until a test alters it. The default 0x4000 is the don't-fragment bit with offset zero. The
// checksum stays zero, so these tests need a parser that doesn't verify it.
std::vector<uint8_t> IPv4(uint8_t protocol, std::vector<uint8_t> l4, uint16_t flags_fragment = 0x4000) {
  std::vector<uint8_t> p = {0x45, 0, 0, 0, 0, 1, static_cast<uint8_t>(flags_fragment >> 8),
                            static_cast<uint8_t>(flags_fragment), 64, protocol, 0, 0, 10, 0, 0, 1, 192, 0, 2, 7};
  p.insert(p.end(), l4.begin(), l4.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

std::vector<uint8_t> Tcp(uint8_t flags, std::string payload, uint8_t offset_words = 5) {
  std::vector<uint8_t> t = {0xc3, 0x50, 0x01, 0xbb, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0,
                            static_cast<uint8_t>(offset_words << 4), flags, 0xff, 0xff, 0, 0, 0, 0};
  // Fills the option space with 1, TCP's one-byte no-operation option. With 6 words the header
  // grows from 20 to 24 bytes; the maximum keeps it from shrinking below 20.
  t.resize(std::max<size_t>(t.size(), offset_words * 4u), 1);
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}

std::string Text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(ParsePacket, ReadsTcpAndUdpOverBothFamilies) {
  // Held in a named variable because the parsed payload is a span into these bytes and would
  // dangle after a temporary.
  const auto tcp_bytes = IPv4(6, Tcp(0x18, "hello", 6));
  auto tcp = ParsePacket(tcp_bytes);
  ASSERT_TRUE(tcp);
  EXPECT_FALSE(tcp->v6);
  EXPECT_EQ(tcp->protocol, 6);
  EXPECT_EQ(tcp->sourcePort, 50000);
  EXPECT_EQ(tcp->destinationPort, 443);
  EXPECT_EQ(tcp->seq, 0x12345678u);
  EXPECT_TRUE(tcp->ack);
  EXPECT_FALSE(tcp->syn || tcp->fin || tcp->rst);
  EXPECT_EQ(Text(tcp->payload), "hello") << "the options are skipped";
  EXPECT_EQ(tcp->destination[0], 192);

  // A packet longer than its IPv4 total length (padding) carries only what the length says.
  auto padded = IPv4(17, {0x00, 0x35, 0x01, 0xbb, 0, 11, 0, 0, 'a', 'b', 'c'});
  // Added after the length was written: the buffer holds 32 bytes while the header still says 31.
  padded.push_back(0xee);
  auto udp = ParsePacket(padded);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->protocol, 17);
  EXPECT_EQ(Text(udp->payload), "abc");

  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  v6[6] = 6;
  v6[8] = 0xfd;
  auto seg = Tcp(0x02, "");
  // IPv6 counts only what follows its 40-byte header, so this is 20, not 60.
  v6[5] = static_cast<uint8_t>(seg.size());
  v6.insert(v6.end(), seg.begin(), seg.end());
  auto six = ParsePacket(v6);
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->v6);
  EXPECT_TRUE(six->syn);
  EXPECT_EQ(six->source[0], 0xfd);
  EXPECT_TRUE(six->payload.empty());
}

TEST(ParsePacket, RefusesWhatItCannotReadWhole) {
  auto truncated_tcp = IPv4(6, Tcp(0x10, ""));
  truncated_tcp.resize(30);
  // Shortened along with the buffer, so the refusal must come from the 10 bytes left for TCP, not
  // from a length mismatch.
  truncated_tcp[3] = 30;
  auto long_total = IPv4(6, Tcp(0x10, "x"));
  long_total[3] = static_cast<uint8_t>(long_total[3] + 1);
  auto bad_offset = IPv4(6, Tcp(0x10, "", 5));
  bad_offset[20 + 12] = 0xf0;  // 60 bytes of header in a 20-byte segment
  auto small_offset = IPv4(6, Tcp(0x10, "", 5));
  // Four words make 16 bytes, below TCP's fixed 20.
  small_offset[20 + 12] = 0x40;
  std::vector<uint8_t> v6_ext(48, 0);
  v6_ext[0] = 0x60;
  v6_ext[5] = 8;
  v6_ext[6] = 0;  // hop-by-hop options first
  // Of the fragments, 0x0010 means an offset of 16 eight-byte units, so byte 128 onward without a
  // TCP header; 0x2000 is offset zero with more to follow, so the header is there but the payload
  // is incomplete.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"another version", {0x55, 0, 0, 20}},
      {"short IPv4 header", {0x45, 0, 0, 10, 0, 0}},
      {"header longer than the packet", {0x4f, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}},
      {"a later fragment", IPv4(6, Tcp(0x10, "x"), 0x0010)},
      {"a first fragment", IPv4(6, Tcp(0x10, "x"), 0x2000)},
      {"ICMP", IPv4(1, {8, 0, 0, 0, 0, 0, 0, 0})},
      {"truncated TCP", truncated_tcp},
      {"total length past the end", long_total},
      {"TCP header past the end", bad_offset},
      {"TCP header below its minimum", small_offset},
      {"short UDP", IPv4(17, {0, 53, 0})},
      {"IPv6 extension header", v6_ext},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(ParsePacket(bytes)) << name;
}

TEST(FlowHookSetting, IsExactlyAQueueNumber) {
  auto ok = DecodeFlowHookSetting(R"({"queue": 7})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, FlowHookSetting{7});
  EXPECT_TRUE(DecodeFlowHookSetting(R"({"queue":65535})").ok());
  // 65536 is one past the 16-bit range and would become queue 0 if narrowed unchecked.
  for (const char* bad : {R"({"queue":65536})", R"({"queue":-1})", R"({"queue":"7"})", R"({"queue":1.5})", "{}",
                          R"({"queue":7,"other":1})", "[7]", R"({"queue":7)", ""}) {
    EXPECT_FALSE(DecodeFlowHookSetting(bad).ok()) << bad;
  }
}

TEST(FlowHookRules, QueueOnlyWhatIsUnjudgedOrInspected) {
  const std::string with = FlowHookTable(7, true), without = FlowHookTable(7, false);
  EXPECT_NE(with.find("ct state new meta skuid >= 500 meta l4proto { tcp, udp } queue num 7 bypass"), std::string::npos);
  EXPECT_NE(with.find("ct mark & 0x0f000000 == 0x03000000 ct direction reply meta l4proto { tcp, udp } queue num 7"),
            std::string::npos);
  EXPECT_EQ(without.find("queue"), std::string::npos);
  EXPECT_NE(with.find("tcp option maxseg size > 65000 tcp option maxseg size set 65000"), std::string::npos)
      << "an inspected connection's segments fit the queue's copy";
  // Replacing the table is one transaction: an old table of ours goes first.
  EXPECT_EQ(with.rfind("table inet tavmin_flowhook {}\ndelete table inet tavmin_flowhook\n", 0), 0u);
  // The owner range ends at 4294967294 because 4294967295 is the reserved "no user" value,
  // (uid_t)-1.
  const std::string xt = FlowHookXtablesRules(7);
  EXPECT_NE(xt.find("-m owner --uid-owner 500-4294967294 -j NFQUEUE --queue-num 7 --queue-bypass"), std::string::npos);
}

}  // namespace
}  // namespace tavmin::sim::ne
