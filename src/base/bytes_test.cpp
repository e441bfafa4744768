/*
 * Checks the byte and text conversions against known vectors, including digests made on several
 * threads at once. The Base64 tests also pin down what happens to the output argument: replaced on
 * success, untouched on refusal.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavmin::base {
namespace {

// 0x00 and 0x0f would lose a digit if leading zeros were dropped.
TEST(Bytes, WritesEveryByteAsTwoLowerCaseDigits) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
  EXPECT_EQ(LowerHex(bytes, sizeof bytes), "000fa0ff7e");
  EXPECT_EQ(LowerHex(bytes, 0), "");
}

TEST(Bytes, Sha256OfKnownTexts) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The last byte of the array matches the last two digits of the hexadecimal text above.
  EXPECT_EQ(Sha256("abc")[31], 0xad);
}

// Each thread keeps its own digest context: digests made at once on several threads, of texts
// of different lengths one after another on each, never mix.
TEST(Bytes, Sha256OnSeveralThreadsAtOnce) {
  // Must outlive the threads, as the table below holds only a view of it.
  const std::string million(1'000'000, 'a');
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Adding t staggers the start, so threads 0, 1 and 2 begin on different texts and long and
        // short inputs overlap.
        const auto& [text, digest] = rows[(i + t) % 3];
        if (Sha256Hex(text) != digest) ++wrong;
      }
    });
  }
  // Joining first makes the count final and keeps the captured locals alive while threads use
  // them.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Bytes, Base64RoundTripsTheStandardVectors) {
  // The last row gives its length explicitly because it contains a zero byte.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : rows) {
    EXPECT_EQ(Base64(bytes), text);
    // Leftover text shows that decoding replaces the string and does not append to it.
    std::string back = "stale";
    ASSERT_TRUE(DecodeBase64(text, back)) << text;
    EXPECT_EQ(back, bytes);
  }
}

TEST(Bytes, Base64DecodingRefusesEveryOtherSpelling) {
  // Covers wrong lengths, padding too early, foreign characters and unused bits that are set, as
  // in "Zm9=".
  for (std::string_view text : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zh==", "Zm9=", "Z===",
                                "====", "Zm-v", "Zm_v", "=m9v"}) {
    std::string out = "kept";
    EXPECT_FALSE(DecodeBase64(text, out)) << text;
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace tavmin::base
