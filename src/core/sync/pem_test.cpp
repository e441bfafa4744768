#include "core/sync/pem.h"

#include <gtest/gtest.h>

namespace tavmin::core {
namespace {

// "hello" and "world!" in Base64.
constexpr std::string_view kA = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
constexpr std::string_view kB = "-----BEGIN PRIVATE KEY-----\r\nd29y\r\nbGQh\r\n-----END PRIVATE KEY-----";

TEST(Pem, ReadsBlocksAndReportsResidue) {
  const std::string a(kA), b(kB);
  struct Row {
    const char* name;
    std::string text;
    size_t blocks;
    bool residue;
  } rows[] = {
      {"one", a, 1, false},
      {"two with blanks between and after", a + "\n \t\n" + b + "\n\n", 2, false},
      {"text before is skipped", "bundle of roots\n" + a, 1, false},
      {"nothing", "just words", 0, false},
      {"empty", "", 0, false},
      {"text after", a + "trailing words\n", 1, true},
      {"text between is skipped and reported", a + "x\n" + b, 2, true},
      {"BEGIN mid-line after a block", a + "x-----BEGIN CERTIFICATE-----\n", 1, true},
      {"END glued to text", a.substr(0, a.size() - 1) + "x", 1, true},
      {"unterminated", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n", 0, true},
      {"mismatched END", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END KEY-----\n", 0, true},
      {"bad base64", "-----BEGIN CERTIFICATE-----\naGVsb*8=\n-----END CERTIFICATE-----\n", 0, true},
      {"data after padding", "-----BEGIN CERTIFICATE-----\naGVsbG8=aa==\n-----END CERTIFICATE-----\n", 0, true},
      {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", 0, true},
      {"BEGIN mid-line is not a block", "x-----BEGIN CERTIFICATE-----\n", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PemBlocks got = ReadPemBlocks(row.text);
    EXPECT_EQ(got.blocks.size(), row.blocks);
    EXPECT_EQ(got.residue, row.residue);
  }
  PemBlocks two = ReadPemBlocks(a + b);
  ASSERT_EQ(two.blocks.size(), 2u);
  EXPECT_EQ(two.blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(two.blocks[0].bytes, "hello");
  EXPECT_EQ(two.blocks[1].type, "PRIVATE KEY");
  EXPECT_EQ(two.blocks[1].bytes, "world!");
}

// A trust bundle names each certificate in a comment line before it; all of them are taken.
TEST(Pem, CommentedBundleYieldsEveryBlockInOrder) {
  const std::string a(kA), b(kB);
  const std::string bundle = "# Root one\n" + a + "\n# Root two\nIssuer: somebody\n" + b + "\n# Root three\n" + a;
  PemBlocks got = ReadPemBlocks(bundle);
  ASSERT_EQ(got.blocks.size(), 3u);
  EXPECT_EQ(got.blocks[0].bytes, "hello");
  EXPECT_EQ(got.blocks[1].bytes, "world!");
  EXPECT_EQ(got.blocks[2].bytes, "hello");
  EXPECT_TRUE(got.residue) << "a chain must still see that something else was in it";

  // A block that does not read still ends the reading.
  PemBlocks broken = ReadPemBlocks(a + "# next\n-----BEGIN CERTIFICATE-----\naGVsb*8=\n-----END CERTIFICATE-----\n" + a);
  EXPECT_EQ(broken.blocks.size(), 1u);
  EXPECT_TRUE(broken.residue);
}

TEST(Pem, HeaderLinesAreResidueUnlessKept) {
  const std::string headed =
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nd29ybGQh\n"
      "-----END CERTIFICATE-----\n";
  const std::string plain(kA);
  PemBlocks strict = ReadPemBlocks(headed + plain);
  EXPECT_TRUE(strict.blocks.empty());
  EXPECT_TRUE(strict.residue);

  PemBlocks kept = ReadPemBlocks(headed + plain, true);
  ASSERT_EQ(kept.blocks.size(), 2u);
  EXPECT_FALSE(kept.residue);
  EXPECT_TRUE(kept.blocks[0].headers);
  EXPECT_EQ(kept.blocks[0].bytes, "world!");
  EXPECT_FALSE(kept.blocks[1].headers);
  EXPECT_EQ(kept.blocks[1].bytes, "hello");

  // Headers and no contents is no block.
  PemBlocks bare = ReadPemBlocks("-----BEGIN CERTIFICATE-----\nA: b\n-----END CERTIFICATE-----\n", true);
  EXPECT_TRUE(bare.blocks.empty());
  EXPECT_TRUE(bare.residue);
}

}  // namespace
}  // namespace tavmin::core
