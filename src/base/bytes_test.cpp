#include "base/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace tavmin::base {
namespace {

TEST(Bytes, WritesEveryByteAsTwoLowerCaseDigits) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
  EXPECT_EQ(LowerHex(bytes, sizeof bytes), "000fa0ff7e");
  EXPECT_EQ(LowerHex(bytes, 0), "");
}

TEST(Bytes, Sha256OfKnownTexts) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc")[31], 0xad);
}

TEST(Bytes, Base64RoundTripsTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : rows) {
    EXPECT_EQ(Base64(bytes), text);
    std::string back = "stale";
    ASSERT_TRUE(DecodeBase64(text, back)) << text;
    EXPECT_EQ(back, bytes);
  }
}

TEST(Bytes, Base64DecodingRefusesEveryOtherSpelling) {
  for (std::string_view text : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zh==", "Zm9=", "Z===",
                                "====", "Zm-v", "Zm_v", "=m9v"}) {
    std::string out = "kept";
    EXPECT_FALSE(DecodeBase64(text, out)) << text;
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace tavmin::base
