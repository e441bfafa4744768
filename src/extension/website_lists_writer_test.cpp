/*
 * Tests the builder of website list files by reading back what it makes. A sample build goes
 * through buildWebsiteLists, onto disk and through WebsiteLists::open, and is then queried by
 * name; variations of the same sample must be refused with the right error. Section placement is
 * tested by itself, and the last test opens the file made by the build and compares it with the
 * name files it came from.
 */
#include "extension/website_lists_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "testing/temp_dir.h"

namespace tavmin::extension {
namespace {

// A build that succeeds and holds repeats on purpose; the refusal tests start from it and spoil
// one thing.
WebsiteListsBuild sampleBuild() {
  WebsiteListsBuild b;
  b.sequence = 3;
  b.built_at = "2026-02-03T04:05:06Z";
  b.sources = {{"adult names", "https://lists.example/a", std::string(40, '1'), std::string(64, 'a'), "adult",
                {"CC-BY-SA-4.0"}},
               {"gambling names", "https://lists.example/g", std::string(40, '2'), std::string(64, 'b'), "gambling",
                {"Unlicense", "GPL-3.0"}}};
  // Four names but three keys: "Adult.Test." normalises to "adult.test".
  b.adult = {"Adult.Test.", "videos.adult.example", "adult.test", "x.y.z.adult.example"};
  for (int i = 0; i < 200; ++i) b.gambling.push_back("casino" + std::to_string(i) + ".example");
  // Repeats casino7.example in capitals, so 201 names give 200 keys.
  b.gambling.push_back("CASINO7.example");
  return b;
}

TEST(BuildWebsiteLists, RoundTrip) {
  const WebsiteListsBuild build = sampleBuild();
  base::Result<std::vector<uint8_t>> bytes = buildWebsiteLists(build);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();

  testing::TempDir dir;
  const std::string path = dir.Join("website-lists.bin");
  testing::WriteFileOrDie(path, std::string(bytes->begin(), bytes->end()));
  const std::string digest =
      base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  base::Result<WebsiteLists> lists = WebsiteLists::open(path, digest);
  ASSERT_TRUE(lists.ok()) << lists.error().Message();

  EXPECT_EQ(lists->sequence(), 3);
  EXPECT_EQ(lists->header().built_at, build.built_at);
  EXPECT_EQ(lists->header().sources, build.sources);
  // Repeats (after normalisation) are listed once.
  EXPECT_EQ(lists->section(WebsiteCategory::adult).count, 3u);
  EXPECT_EQ(lists->section(WebsiteCategory::gambling).count, 200u);

  const auto adult = lists->section(WebsiteCategory::adult);
  const auto gambling = lists->section(WebsiteCategory::gambling);
  for (const std::string& name : build.adult) {
    // Look-ups are given the normalised name, as the keys were made from that form.
    const std::string normal = *normalizeWebsiteName(name);
    EXPECT_TRUE(lists->contains(adult, normal)) << name;
    EXPECT_FALSE(lists->contains(gambling, normal)) << name;
  }
  for (const std::string& name : build.gambling) {
    EXPECT_TRUE(lists->contains(gambling, *normalizeWebsiteName(name))) << name;
  }
  EXPECT_TRUE(lists->contains(adult, "www.adult.test"));
  // The parent of two listed names is not listed itself.
  EXPECT_FALSE(lists->contains(adult, "adult.example"));
  // The loop in sampleBuild stops at 199.
  EXPECT_FALSE(lists->contains(gambling, "casino200.example"));

  // The same input gives the same bytes.
  EXPECT_EQ(*buildWebsiteLists(build), *bytes);
}

// The expected messages quote the name as it was given, before normalisation, so that it can be
// found in its file. They say "gambling" because the bad name is added to that category.
TEST(BuildWebsiteLists, RefusesWhatItCannotListSafely) {
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"com", "gambling name \"com\": a single label would match every name below it"},
      {"COM.", "gambling name \"COM.\": a single label would match every name below it"},
      {"a..b", "gambling name \"a..b\": not a host name"},
      {"1.2.3.4", "gambling name \"1.2.3.4\": not a host name"},
      {"", "gambling name \"\": not a host name"},
  };
  for (const auto& c : cases) {
    WebsiteListsBuild build = sampleBuild();
    build.gambling.push_back(c.name);
    base::Result<std::vector<uint8_t>> bytes = buildWebsiteLists(build);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().Message(), c.message);
  }

  WebsiteListsBuild no_adult = sampleBuild();
  no_adult.adult.clear();
  EXPECT_FALSE(buildWebsiteLists(no_adult).ok());

  // The header is checked by reading the result back.
  WebsiteListsBuild bad_source = sampleBuild();
  bad_source.sources[1].url = "ftp://lists.example/g";
  base::Result<std::vector<uint8_t>> refused = buildWebsiteLists(bad_source);
  ASSERT_FALSE(refused.ok());
  // The keys are fine here, so the refusal comes from parsing the finished bytes and is passed on
  // as the reader's own error.
  EXPECT_TRUE(base::Is(refused.error(), WebsiteListsError::invalid("source provenance")));
}

// The header has no sources and would not parse, which does not matter: placing reads nothing but
// the length of its text.
TEST(PlaceWebsiteListSections, OffsetsFollowTheHeaderWhateverItsLength) {
  WebsiteLists::Header header;
  header.format = std::string(WebsiteLists::format);
  header.built_at = "2026-01-01T00:00:00Z";
  // Counts whose digits move the header's length across a power of ten of the offsets.
  for (uint64_t adult : {1u, 9u, 10u, 99'999u, 3'000'000u}) {
    const WebsiteLists::Header placed = placeWebsiteListSections(header, adult, 5);
    // Measured on the returned header, whose text already contains the final offsets.
    const size_t length = websiteListsHeaderJSON(placed).size();
    EXPECT_EQ(placed.sections.adult.offset, 12 + length);
    EXPECT_EQ(placed.sections.gambling.offset, 12 + length + 8 * adult);
  }
}

// Skips empty lines and lines starting with '#'. A file that cannot be opened gives an empty list,
// which the caller has to check for.
std::vector<std::string> namesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

// The file this build ships, made by the builder program from the project's name files: it opens
// with the digest the program printed, and lists every name of its files in its own section.
TEST(BuiltWebsiteLists, OpensWithItsDigestAndListsEveryName) {
  std::string digest = testing::ReadFileOrDie(TAVMIN_WEBLISTS_DIGEST);
  // 64 hex digits and a newline, which is removed before the digest is used.
  ASSERT_EQ(digest.size(), 65u);
  ASSERT_EQ(digest.back(), '\n');
  digest.pop_back();
  base::Result<WebsiteLists> lists = WebsiteLists::open(TAVMIN_WEBLISTS_BIN, digest);
  ASSERT_TRUE(lists.ok()) << lists.error().Message();
  for (WebsiteCategory category : kWebsiteCategories) {
    const std::string file = std::string(TAVMIN_WEBLISTS_DIR) + "/" + std::string(websiteCategoryText(category)) + ".txt";
    const std::vector<std::string> names = namesOf(file);
    ASSERT_FALSE(names.empty()) << file;
    for (const std::string& name : names) {
      const std::optional<std::string> normal = normalizeWebsiteName(name);
      ASSERT_TRUE(normal) << name;
      EXPECT_TRUE(lists->contains(lists->section(category), *normal)) << name;
      // Both endings are reserved for testing and examples, so no real site can be on the lists.
      EXPECT_TRUE(normal->ends_with(".test") || normal->ends_with(".example")) << "not a reserved name: " << name;
    }
  }
  for (const auto& source : lists->header().sources) {
    // The hash covers the name file as it stands, comment lines included, so any edit to that file
    // requires a new list file.
    EXPECT_EQ(source.sha256, base::Sha256Hex(testing::ReadFileOrDie(std::string(TAVMIN_WEBLISTS_DIR) + "/" +
                                                                    source.category + ".txt")));
  }
}

}  // namespace
}  // namespace tavmin::extension
