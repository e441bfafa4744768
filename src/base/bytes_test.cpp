#include "base/bytes.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavmin::base
