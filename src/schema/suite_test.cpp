// Runs the shared JSON Schema test suite's draft-7 cases for the keywords whose meaning draft
// 2020-12 kept. The suite comes from the json-schema-test-suite package (scripts/bootstrap).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "schema/schema.h"
#include "strictjson/reader.h"

namespace tavmin::schema {
namespace {

const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

// Groups whose schema uses one of these keywords are skipped: the contract schema does not use
// them, so the compiler refuses them as unknown.
const std::set<std::string> kNotCompiled = {"exclusiveMaximum", "patternProperties"};

struct Tally {
  int cases = 0;
  int skipped_groups = 0;
};

void RunFile(const std::filesystem::path& file, Tally& tally) {
  SCOPED_TRACE(file.string());
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << file;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto groups = strictjson::Decode(bytes);
  ASSERT_TRUE(groups.ok()) << groups.error().Message();
  ASSERT_TRUE(groups->is_array());
  for (const auto& group : groups->array()) {
    const std::string& description = group.Find("description")->text();
    SCOPED_TRACE(description);
    auto doc = Document::Compile(*group.Find("schema"));
    if (!doc.ok()) {
      const std::string message = doc.error().Message();
      const std::string marker = "unknown keyword \"";
      size_t at = message.find(marker);
      std::string keyword;
      if (at != std::string::npos) {
        keyword = message.substr(at + marker.size());
        keyword = keyword.substr(0, keyword.find('"'));
      }
      EXPECT_TRUE(kNotCompiled.count(keyword)) << "compile error: " << message;
      ++tally.skipped_groups;
      continue;
    }
    for (const auto& test : group.Find("tests")->array()) {
      const bool expected = test.Find("valid")->as_bool();
      const strictjson::Value& data = *test.Find("data");
      EXPECT_EQ((*doc)->Root().Valid(data), expected) << test.Find("description")->text();
      EXPECT_EQ((*doc)->Root().Explain(data).empty(), expected) << test.Find("description")->text();
      ++tally.cases;
    }
  }
}

TEST(Suite, Draft7KeywordsWithUnchangedMeaning) {
  if (!std::filesystem::is_directory(kSuite)) GTEST_SKIP() << kSuite << " missing: run scripts/bootstrap";
  Tally tally;
  for (std::string_view name : {"type", "enum", "const", "allOf", "anyOf", "oneOf", "if-then-else", "minLength",
                                "maxLength", "minimum", "maximum", "multipleOf", "minItems", "maxItems",
                                "uniqueItems", "required", "properties", "additionalProperties", "pattern",
                                "contains"}) {
    RunFile(kSuite / (std::string(name) + ".json"), tally);
  }
  for (std::string_view name : {"date-time", "date", "email", "uri"}) {
    RunFile(kSuite / "optional" / "format" / (std::string(name) + ".json"), tally);
  }
  // A shrinking suite must not make this test pass vacuously.
  EXPECT_GT(tally.cases, 200);
  RecordProperty("cases", tally.cases);
  RecordProperty("skipped_groups", tally.skipped_groups);
}

}  // namespace
}  // namespace tavmin::schema
