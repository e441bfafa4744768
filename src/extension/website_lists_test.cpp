/*
 * Checks the reader of the website list file from both sides: parsing bytes held in memory, and
 * opening a path together with the SHA-256 its content must have. A Fixture starts out as a file
 * that parses and becomes bytes in a fixed order: place the sections, write the header JSON, edit
 * that JSON, lay out the values, edit the bytes. The table cases turn the result into text and
 * compare it, so the wording of the reasons is itself under test. The look-up tests then query
 * listed and unlisted names, and the open tests share one good file in a temporary directory.
 */
#include "extension/website_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "extension/website_lists_writer.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"
#include "testing/temp_dir.h"

namespace tavmin::extension {
namespace {

using strictjson::Value;

// The limit is spelled out as a number, 24 * 1024 * 1024, because the tests compare whole
// messages: a change of WebsiteLists::maxFile has to be matched here.
const std::string kNotRegular = "not a regular file within 25165824 bytes";

// Gives provenance that parsing accepts: an https URL, 40 hex digits of commit in mixed case, 64
// hex digits of SHA-256 and two known licences. The refusal cases each spoil one of these fields.
WebsiteLists::Source source(std::string category) {
  WebsiteLists::Source s;
  s.name = "test names (" + category + ")";
  s.url = "https://lists.example/" + category + ".txt";
  s.commit = "0123456789abcdefABCDEF0123456789abcdef01";
  s.sha256 = std::string(64, 'e');
  // The move comes after the name and URL have been built, since both still read category.
  s.category = std::move(category);
  s.licences = {"MIT", "CC-BY-4.0"};
  return s;
}

// Sorted because parsing refuses a section whose values do not strictly ascend, and hash order has
// nothing to do with the order of the names. Repeats are kept, so the names passed in must differ.
std::vector<uint64_t> keysOf(std::initializer_list<const char*> names) {
  std::vector<uint64_t> keys;
  for (const char* n : names) keys.push_back(WebsiteLists::key(n));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A good file, and the knobs to break it one way at a time: the header record, its generic JSON
// (for what the record cannot express), the values, and the bytes themselves.
struct Fixture {
  WebsiteLists::Header header;
  std::vector<uint64_t> adult = keysOf({"example.com", "adult.test"});
  std::vector<uint64_t> gambling = keysOf({"casino.example", "poker.test", "dice.test"});
  bool place = true;  // recompute the sections' offsets and counts from the values
  // Runs on the decoded header after the sections were placed. An edit that changes the text's
  // length leaves the offsets stale, so it suits refusals that come before the section bounds are
  // judged.
  std::function<void(Value&)> json;
  // Runs last, on the finished file, and may resize it; nothing is recomputed afterwards.
  std::function<void(std::vector<uint8_t>&)> bytes_edit;

  // Leaves header.sections unset, because bytes() fills them in while place is true. A case that
  // wants to falsify them has to place them itself first and then clear place.
  Fixture() {
    header.format = std::string(WebsiteLists::format);
    header.sequence = 7;
    header.built_at = "2026-01-01T00:00:00Z";
    header.sources = {source("adult"), source("gambling")};
  }

  std::vector<uint8_t> bytes() const {
    // Works on a copy, so the fixture keeps its own header and bytes() can be called again with
    // the same result.
    WebsiteLists::Header h = header;
    if (place) h = placeWebsiteListSections(h, adult.size(), gambling.size());
    std::string text = websiteListsHeaderJSON(h);
    if (json) {
      // Dereferenced without a check because the text was written by the JSON writer two steps
      // earlier.
      Value v = *strictjson::Decode(text);
      json(v);
      text = strictjson::WriteValue(v);
    }
    // The length field is taken from the final text, so a header changed by json still has the
    // right length in front of it.
    std::vector<uint8_t> out = layOutWebsiteLists(text, adult, gambling);
    if (bytes_edit) bytes_edit(out);
    return out;
  }
};

// Returns a pointer into object, so that a case can change or replace the value in place. It is
// null for an absent key, and the cases dereference it at once: they may only name keys that the
// written header has.
Value* member(Value& object, std::string_view key) {
  for (auto& m : object.object()) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// An absent key is passed over silently. The file would then still parse, and the case would fail
// by reporting "(parsed)".
void erase(Value& object, std::string_view key) {
  std::erase_if(object.object(), [&](const Value::Member& m) { return m.first == key; });
}

// Overwrites the big-endian header length at bytes 8 to 11, after the eight bytes of magic, so b
// must hold at least 12 bytes. For 65537 it writes 0, 1, 0, 1.
void setLength(std::vector<uint8_t>& b, uint32_t length) {
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
}

// Folds a result into one string: "(parsed)" for success, "code" or "code: reason" for a
// WebsiteListsError, and a marked text for an error of another type. The marker keeps a foreign
// error from passing as an expected refusal.
std::string reasonOf(const base::Result<WebsiteLists>& r) {
  if (r.ok()) return "(parsed)";
  const auto* e = base::As<WebsiteListsError>(r.error());
  if (e == nullptr) return "(other error) " + r.error().Message();
  return e->reason().empty() ? std::string(e->code()) : std::string(e->code()) + ": " + e->reason();
}

// The reason is written without its "lists_invalid: " prefix, which the test adds, except for
// "(parsed)". The name labels failures and also serves as the name of a seed file.
struct Case {
  std::string name;
  std::string reason;
  std::function<void(Fixture&)> edit;
};

// The helpers below wrap a small edit as an edit of the whole Fixture. They capture it by value,
// because the returned cases outlive the helpers and their arguments.
std::vector<Case> reasonCases() {
  const auto source0 = [](std::function<void(WebsiteLists::Source&)> f) {
    return [f](Fixture& x) { f(x.header.sources[0]); };
  };
  // Stores the edit instead of running it: bytes() applies it once the header has been placed and
  // written as JSON.
  const auto headerJSON = [](std::function<void(Value&)> f) { return [f](Fixture& x) { x.json = f; }; };
  // Stored as well, and applied to the complete file, so these cases can break the magic, the
  // length field or the file's size.
  const auto raw = [](std::function<void(std::vector<uint8_t>&)> f) { return [f](Fixture& x) { x.bytes_edit = f; }; };
  const auto time = [](std::string t) { return [t](Fixture& x) { x.header.built_at = t; }; };
  return {
      {"good", "(parsed)", [](Fixture&) {}},
      {"good_mixed_case_hex_and_offset", "(parsed)",
       [](Fixture& x) {
         // Half past nine at an offset of +09:30 is midnight UTC, the same instant as the default
         // build time.
         x.header.built_at = "2026-01-01T09:30:00+09:30";
         // 32 plus 32 characters give the 64 digits required, with upper-case letters among them.
         x.header.sources[0].sha256 = std::string(32, 'A') + std::string(32, '9');
       }},
      // Magic and header bounds.
      {"empty", "magic or size", raw([](auto& b) { b.clear(); })},
      {"eleven_bytes", "magic or size", raw([](auto& b) { b.resize(11); })},
      {"other_magic", "magic or size", raw([](auto& b) { b[7] = '2'; })},
      {"twelve_bytes_length_0", "header bounds", raw([](auto& b) { b.resize(12), setLength(b, 0); })},
      {"twelve_bytes_length_1", "header bounds", raw([](auto& b) { b.resize(12), setLength(b, 1); })},
      {"length_0", "header bounds", raw([](auto& b) { setLength(b, 0); })},
      {"length_65537", "header bounds",
       raw([](auto& b) { b.resize(12 + 70'000, ' '), setLength(b, 65'537); })},
      {"length_past_end", "header bounds",
       raw([](auto& b) { setLength(b, static_cast<uint32_t>(b.size() - 11)); })},
      // The header as a record: every key, with its type.
      {"no_sequence", "header JSON", headerJSON([](Value& v) { erase(v, "sequence"); })},
      {"null_sequence", "header JSON", headerJSON([](Value& v) { *member(v, "sequence") = Value::Null(); })},
      {"string_sequence", "header JSON", headerJSON([](Value& v) { *member(v, "sequence") = Value::String("7"); })},
      {"sequence_beyond_int64", "header JSON",
       headerJSON([](Value& v) { *member(v, "sequence") = Value::Number("9223372036854775808"); })},
      {"no_licences", "header JSON",
       headerJSON([](Value& v) { erase(member(v, "sources")->array()[1], "licences"); })},
      {"null_licence", "header JSON",
       headerJSON([](Value& v) {
         // Goes into the list of the first source, which already holds two good licences: one null
         // element is enough for the refusal.
         member(member(v, "sources")->array()[0], "licences")->array().push_back(Value::Null());
       })},
      {"null_source", "header JSON", headerJSON([](Value& v) { member(v, "sources")->array().push_back(Value()); })},
      {"no_gambling_section", "header JSON",
       headerJSON([](Value& v) { erase(*member(v, "sections"), "gambling"); })},
      {"no_count", "header JSON",
       headerJSON([](Value& v) { erase(*member(*member(v, "sections"), "adult"), "count"); })},
      {"negative_offset", "header JSON",
       headerJSON([](Value& v) {
         *member(*member(*member(v, "sections"), "gambling"), "offset") = Value::Number("-1");
       })},
      {"header_array", "header JSON", headerJSON([](Value& v) { v = Value::MakeArray(); })},
      {"repeated_key", "header JSON",
       raw([](auto& b) {
         // "format" written twice: same length as the first key it replaces.
         const std::string from = "\"sequence\":7";
         // The two spaces at the end are JSON white space that brings 10 characters up to the 12
         // of the original, so the length field and the offsets still fit the file.
         const std::string to = "\"format\":7  ";
         std::string s(b.begin(), b.end());
         // Relies on the compact form of the writer and on the fixture's sequence of 7. If the
         // text were not found, replace would throw std::out_of_range.
         s.replace(s.find(from), from.size(), to);
         b.assign(s.begin(), s.end());
       })},
      // Unknown keys at every level.
      {"extra_top_key", "unknown header field",
       headerJSON([](Value& v) { v.object().emplace_back("comment", Value::String("x")); })},
      {"extra_source_key", "unknown header field",
       headerJSON([](Value& v) {
         member(v, "sources")->array()[1].object().emplace_back("mirror", Value::String("https://x"));
       })},
      {"extra_sections_key", "unknown header field",
       headerJSON([](Value& v) { member(v, "sections")->object().emplace_back("malware", Value::MakeObject()); })},
      {"extra_section_key", "unknown header field",
       headerJSON([](Value& v) {
         member(*member(v, "sections"), "gambling")->object().emplace_back("bytes", Value::Number("8"));
       })},
      // Format, sequence, build time.
      {"other_format", "format, sequence or build time", [](Fixture& x) { x.header.format = "tavmin web lists 2"; }},
      {"sequence_0", "format, sequence or build time", [](Fixture& x) { x.header.sequence = 0; }},
      {"sequence_negative", "format, sequence or build time", [](Fixture& x) { x.header.sequence = -1; }},
      {"fractional_time", "format, sequence or build time", time("2026-01-01T00:00:00.5Z")},
      {"zoneless_time", "format, sequence or build time", time("2026-01-01T00:00:00")},
      {"date_only", "format, sequence or build time", time("2026-01-01")},
      {"epoch_time", "format, sequence or build time", time("1970-01-01T00:00:00Z")},
      {"epoch_time_offset", "format, sequence or build time", time("1970-01-01T01:00:00+01:00")},
      // Sources.
      {"no_sources", "source count", [](Fixture& x) { x.header.sources.clear(); }},
      {"33_sources", "source count", [](Fixture& x) { x.header.sources.resize(33, source("adult")); }},
      {"empty_name", "source provenance", source0([](auto& s) { s.name.clear(); })},
      {"http_url", "source provenance", source0([](auto& s) { s.url = "http://lists.example/adult.txt"; })},
      {"commit_39_digits", "source provenance", source0([](auto& s) { s.commit.pop_back(); })},
      {"commit_not_hex", "source provenance", source0([](auto& s) { s.commit[3] = 'g'; })},
      {"sha256_65_digits", "source provenance", source0([](auto& s) { s.sha256 += "0"; })},
      {"empty_licences", "source provenance", source0([](auto& s) { s.licences.clear(); })},
      {"unknown_licence", "source provenance", source0([](auto& s) { s.licences.push_back("BSD-3-Clause"); })},
      {"licence_case", "source provenance", source0([](auto& s) { s.licences = {"mit"}; })},
      {"other_category", "source provenance", source0([](auto& s) { s.category = "malware"; })},
      // Sections.
      {"adult_count_0", "section bounds",
       [](Fixture& x) {
         x.header = placeWebsiteListSections(x.header, x.adult.size(), x.gambling.size());
         // Set after placing, which would otherwise write the real count. Both 2 and 0 take one
         // digit, so the header's length and the offsets stay right and the count alone is wrong.
         x.header.sections.adult.count = 0;
         // Without this bytes() would place the sections again and undo the edit.
         x.place = false;
       }},
      {"no_gambling_values", "section bounds", [](Fixture& x) { x.gambling.clear(); }},
      {"count_2_pow_61", "section bounds",
       [](Fixture& x) {
         // 2^61 values of 8 bytes are 2^64 bytes, which wraps to 0 in 64 bits. The gambling offset
         // then comes out equal to the adult one, so a bounds check that multiplies first would
         // see a section of no bytes.
         x.header = placeWebsiteListSections(x.header, uint64_t{1} << 61, x.gambling.size());
         x.place = false;
       }},
      {"count_max", "section bounds",
       [](Fixture& x) {
         // Here the product wraps to 2^64 - 8. The gambling offset depends on the adult count and
         // is therefore still correct, which leaves the count as the one wrong figure.
         x.header = placeWebsiteListSections(x.header, x.adult.size(), std::numeric_limits<uint64_t>::max());
         x.place = false;
       }},
      {"adult_misplaced", "section bounds",
       [](Fixture& x) {
         x.header = placeWebsiteListSections(x.header, x.adult.size(), x.gambling.size());
         // Moves the adult section on by one value: it no longer starts right behind the header,
         // and its last value would be the first gambling value.
         x.header.sections.adult.offset += 8;
         x.place = false;
       }},
      {"gambling_misplaced", "section bounds",
       [](Fixture& x) {
         x.header = placeWebsiteListSections(x.header, x.adult.size(), x.gambling.size());
         // Moves the gambling section back by one value, so that it would begin with the last
         // adult value.
         x.header.sections.gambling.offset -= 8;
         x.place = false;
       }},
      {"gambling_past_end", "section bounds",
       [](Fixture& x) {
         // Claims four gambling values where three are written, so the section would end 8 bytes
         // past the end of the file.
         x.header = placeWebsiteListSections(x.header, x.adult.size(), x.gambling.size() + 1);
         x.place = false;
       }},
      {"adult_equal_neighbours", "unsorted section", [](Fixture& x) { x.adult = {5, 9, 9}; }},
      {"gambling_equal_neighbours", "unsorted section", [](Fixture& x) { x.gambling = {1, 1}; }},
      {"gambling_descending", "unsorted section", [](Fixture& x) { x.gambling = {2, 1}; }},
      {"unsigned_order", "(parsed)", [](Fixture& x) { x.adult = {1, uint64_t{1} << 63, ~uint64_t{0}}; }},
      {"trailing_byte", "trailing bytes", raw([](auto& b) { b.push_back(0); })},
      {"short_gambling", "trailing bytes",
       [](Fixture& x) {
         // The sections claim one value less than the file holds.
         x.header = placeWebsiteListSections(x.header, x.adult.size(), x.gambling.size() - 1);
         // Keeps the claim of two gambling values while three are written: 8 bytes are left over
         // after the last section.
         x.place = false;
       }},
  };
}

// Runs each case through bytes() and parsing, and compares the reason exactly. The order of the
// reader's checks matters too, since a file with several defects must report the expected one.
TEST(WebsiteListsParsing, ReasonTable) {
  const char* seeds = std::getenv("WEBLISTS_SEED_DIR");  // refreshes the fuzz target's seeds
  for (const Case& c : reasonCases()) {
    Fixture x;
    c.edit(x);
    const std::vector<uint8_t> bytes = x.bytes();
    const base::Result<WebsiteLists> r = WebsiteLists::parsing(bytes);
    const std::string want = c.reason == "(parsed)" ? c.reason : "lists_invalid: " + c.reason;
    EXPECT_EQ(reasonOf(r), want) << c.name;
    if (!r.ok()) {
      // Compares the error as a value besides its text: Is must match on the reason, not just on
      // the type.
      EXPECT_TRUE(base::Is(r.error(), WebsiteListsError::invalid(c.reason))) << c.name;
      EXPECT_EQ(r.error().Message(), want) << c.name;
    }
    if (seeds != nullptr) {
      // One file per case, named after it, so case names must be unique and usable as file names.
      // Accepted files are written as well as refused ones.
      std::ofstream(std::string(seeds) + "/" + c.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
}

TEST(WebsiteListsParsing, GoodFileKeepsHeaderTimeAndBytes) {
  Fixture x;
  const std::vector<uint8_t> bytes = x.bytes();
  base::Result<WebsiteLists> r = WebsiteLists::parsing(bytes);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const WebsiteLists& lists = *r;
  EXPECT_EQ(lists.sequence(), 7);
  EXPECT_EQ(lists.header().format, "tavmin web lists 1");
  EXPECT_EQ(lists.header().sources, x.header.sources);
  // 1767225600 is 2026-01-01T00:00:00Z in Unix seconds, the fixture's build time.
  EXPECT_TRUE(lists.builtAt().Equal(base::Time::Unix(1767225600)));
  EXPECT_EQ(*lists.data(), bytes);
  EXPECT_EQ(lists.section(WebsiteCategory::adult), lists.header().sections.adult);
  EXPECT_EQ(lists.section(WebsiteCategory::gambling), lists.header().sections.gambling);
  EXPECT_EQ(lists.section(WebsiteCategory::adult).count, 2u);
  // The adult section holds two values of 8 bytes, so gambling starts 16 bytes after it.
  EXPECT_EQ(lists.section(WebsiteCategory::gambling).offset, lists.section(WebsiteCategory::adult).offset + 16);

  // Copies share the bytes.
  const WebsiteLists copy = lists;
  // Compares the pointers, not the content: a copy must refer to the same buffer.
  EXPECT_EQ(copy.data().get(), lists.data().get());
  EXPECT_TRUE(copy.contains(copy.section(WebsiteCategory::adult), "example.com"));
}

// Two errors are equal when both the code and the reason agree. A different reason under the same
// code is a different error, and so is a different code without any reason.
TEST(WebsiteListsError, CasesCodesAndEquality) {
  const base::Error invalid = WebsiteListsError::invalid("size");
  EXPECT_EQ(invalid.Message(), "lists_invalid: size");
  EXPECT_EQ(WebsiteListsError::missing().Message(), "lists_missing");
  EXPECT_EQ(WebsiteListsError::mismatch().Message(), "lists_mismatch");
  EXPECT_EQ(base::As<WebsiteListsError>(invalid)->code(), "lists_invalid");
  EXPECT_TRUE(base::Is(invalid, WebsiteListsError::invalid("size")));
  EXPECT_FALSE(base::Is(invalid, WebsiteListsError::invalid("header JSON")));
  EXPECT_FALSE(base::Is(invalid, WebsiteListsError::mismatch()));
  EXPECT_TRUE(base::Is(WebsiteListsError::missing(), WebsiteListsError::missing()));
  EXPECT_FALSE(base::Is(WebsiteListsError::missing(), WebsiteListsError::mismatch()));
}

// For fixtures that are meant to parse. It uses EXPECT because gtest's ASSERT macros return
// without a value and so do not fit a function that returns one.
WebsiteLists parsed(const Fixture& x) {
  base::Result<WebsiteLists> r = WebsiteLists::parsing(x.bytes());
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *std::move(r);
}

// A name matches when it, or a parent domain reached by dropping labels from the left, is listed.
// The match never runs the other way, from a listed name up to its parents.
TEST(WebsiteListsContains, NameAndParentDomains) {
  Fixture x;
  x.adult = keysOf({"example.com", "deep.sub.example.org"});
  x.gambling = keysOf({"casino.example"});
  const WebsiteLists lists = parsed(x);
  const auto adult = lists.section(WebsiteCategory::adult);
  const auto gambling = lists.section(WebsiteCategory::gambling);
  // "a.b.example.com" is found two steps up, at "example.com"; "deep.sub.example.org" is found as
  // it stands.
  for (const char* yes : {"example.com", "shop.example.com", "a.b.example.com", "deep.sub.example.org",
                          "x.deep.sub.example.org"}) {
    EXPECT_TRUE(lists.contains(adult, yes)) << yes;
  }
  // "notexample.com" ends in the same letters but not at a label boundary, "sub.example.org" is
  // merely the parent of a listed name, and "casino.example" is listed in the other section.
  for (const char* no : {"notexample.com", "com", "example.co", "sub.example.org", "example.org", "casino.example"}) {
    EXPECT_FALSE(lists.contains(adult, no)) << no;
  }
  EXPECT_TRUE(lists.contains(gambling, "www.casino.example"));
  EXPECT_FALSE(lists.contains(gambling, "example.com"));
  // A section this file does not have holds nothing, whatever its bounds.
  EXPECT_FALSE(lists.contains(WebsiteLists::Section{0, 1000}, "example.com"));
}

// Sections large enough for the look-up's index: every listed value found, the values around the
// ends of the key space included, and nothing else.
TEST(WebsiteListsContains, LargeSectionsFindExactlyTheirKeys) {
  // A fixed seed, so each run tests the same values and a failure can be repeated.
  std::mt19937_64 rng(7);
  // Four fixed values are added to each count, so 15 random values make a section of at most 19.
  for (size_t count : {15u, 16u, 17u, 1000u, 40'000u}) {
    std::vector<uint64_t> listed;
    std::vector<uint64_t> absent;
    for (size_t i = 0; i < count; ++i) listed.push_back(rng());
    listed.push_back(0);
    listed.push_back(1);
    listed.push_back(~uint64_t{0});
    listed.push_back(uint64_t{1} << 63);
    std::sort(listed.begin(), listed.end());
    // Equal neighbours would make parsing refuse the file.
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    for (uint64_t v : listed) {
      // Collects the direct neighbours of listed values that are not listed themselves, the
      // likeliest ones to be found by mistake. With 0 and 1 listed, 1 contributes 2 but not 0. The
      // tests against the largest value and 0 keep v + 1 and v - 1 from wrapping round.
      if (v != ~uint64_t{0} && !std::binary_search(listed.begin(), listed.end(), v + 1)) absent.push_back(v + 1);
      if (v != 0 && !std::binary_search(listed.begin(), listed.end(), v - 1)) absent.push_back(v - 1);
    }
    Fixture x;
    x.adult = listed;
    x.gambling = {42};
    const WebsiteLists lists = parsed(x);
    const auto adult = lists.section(WebsiteCategory::adult);
    // Counted and checked once per size, so a broken look-up gives one message instead of
    // thousands.
    size_t found = 0, wrong = 0;
    for (uint64_t v : listed) found += lists.containsKey(adult, v) ? 1 : 0;
    for (uint64_t v : absent) wrong += lists.containsKey(adult, v) ? 1 : 0;
    EXPECT_EQ(found, listed.size()) << count;
    EXPECT_EQ(wrong, 0u) << count;
    // 42 is stored directly behind the adult values, in the gambling section. A search that runs
    // past the end of its own section would find it.
    EXPECT_FALSE(lists.containsKey(adult, 42)) << count;
    EXPECT_TRUE(lists.containsKey(lists.section(WebsiteCategory::gambling), 42)) << count;
  }
}

// Each thread hashes with its own context: lookups from several threads at once keep their answers.
TEST(WebsiteListsContains, ThreadsLookUpAtOnce) {
  Fixture x;
  std::vector<std::string> listed;
  for (int i = 0; i < 500; ++i) listed.push_back("site" + std::to_string(i) + ".example");
  x.adult.clear();
  for (const auto& n : listed) x.adult.push_back(WebsiteLists::key(n));
  // The keys are hashes, so their order differs from that of the names and they need sorting
  // before parsing.
  std::sort(x.adult.begin(), x.adult.end());
  const WebsiteLists lists = parsed(x);
  const auto adult = lists.section(WebsiteCategory::adult);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the threads are joined.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Steps of 4 from t divide the 500 names into four disjoint sets of 125, so the threads
        // hash different names at the same time.
        for (size_t i = t; i < listed.size(); i += 4) {
          if (!lists.contains(adult, "www." + listed[i])) ++wrong;
          // The listed "site0.example" is the front of "site0.example.org", not a parent domain of
          // it, so this must not match.
          if (lists.contains(adult, "site" + std::to_string(i) + ".example.org")) ++wrong;
        }
      }
    });
  }
  // Joining first makes the count final before it is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WebsiteListsKey, FirstEightBytesOfSha256BigEndian) {
  for (const char* name : {"", "example.com", "a.b.example.com"}) {
    const std::array<uint8_t, 32> sum = base::Sha256(name);
    uint64_t want = 0;
    // The first hash byte ends up as the most significant one. Keys stored big-endian therefore
    // sort as numbers in the same order as their bytes.
    for (int i = 0; i < 8; ++i) want = (want << 8) | sum[i];
    EXPECT_EQ(WebsiteLists::key(name), want) << name;
  }
}

// 60 days are 5,184,000 seconds. Exactly that age is still fresh and one second more is stale; a
// clock set a year before the build time does not make the lists stale.
TEST(WebsiteListsStale, SixtyDays) {
  const WebsiteLists lists = parsed(Fixture());
  const base::Time built = lists.builtAt();
  EXPECT_FALSE(lists.stale(built));
  EXPECT_FALSE(lists.stale(built.Add(std::chrono::seconds(5'184'000))));
  EXPECT_TRUE(lists.stale(built.Add(std::chrono::seconds(5'184'001))));
  EXPECT_FALSE(lists.stale(built.Add(-std::chrono::hours(24 * 365))));
}

// Gives each test a good file on disk with its matching digest, so that a refusal comes from the
// one thing the test changes.
class WebsiteListsOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = Fixture().bytes();
    path_ = dir_.Join("website-lists.bin");
    write(path_, bytes_);
    // The digest covers the whole file, magic and header included.
    digest_ = base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
  }

  static void write(const std::string& path, const std::vector<uint8_t>& bytes) {
    testing::WriteFileOrDie(path, std::string(bytes.begin(), bytes.end()));
  }

  static std::string reasonOfOpen(const std::string& path, const std::string& digest) {
    return reasonOf(WebsiteLists::open(path, digest));
  }

  testing::TempDir dir_;
  std::vector<uint8_t> bytes_;
  std::string path_;
  std::string digest_;
};

TEST_F(WebsiteListsOpen, DigestInEitherCase) {
  base::Result<WebsiteLists> r = WebsiteLists::open(path_, digest_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r->data(), bytes_);
  std::string upper = digest_;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(WebsiteLists::open(path_, upper).ok());
}

TEST_F(WebsiteListsOpen, Mismatch) {
  std::string changed = digest_;
  // Picks a digit that differs from the present one whatever that is, so the digest is sure to
  // change.
  changed[10] = changed[10] == '0' ? '1' : '0';
  EXPECT_EQ(reasonOfOpen(path_, changed), "lists_mismatch");
  // An empty digest does not switch the check off, and one digit too many is not cut away: both
  // count as a mismatch.
  EXPECT_EQ(reasonOfOpen(path_, ""), "lists_mismatch");
  EXPECT_EQ(reasonOfOpen(path_, digest_ + "0"), "lists_mismatch");
}

TEST_F(WebsiteListsOpen, MissingAndNotRegular) {
  EXPECT_EQ(reasonOfOpen(dir_.Join("absent.bin"), digest_), "lists_missing");
  // A directory absent from the path is reported in the same way as an absent file.
  EXPECT_EQ(reasonOfOpen(dir_.Join("absent/website-lists.bin"), digest_), "lists_missing");

  const std::string link = dir_.Join("link.bin");
  // The link leads to the good file and the digest is right, yet it is refused: the path itself
  // must be a regular file, and links are not followed.
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_EQ(reasonOfOpen(link, digest_), "lists_invalid: " + kNotRegular);
  const std::string dangling = dir_.Join("dangling.bin");
  ASSERT_EQ(::symlink(dir_.Join("nowhere").c_str(), dangling.c_str()), 0);
  // The link exists although its target does not, so the answer is "not a regular file" and not
  // lists_missing.
  EXPECT_EQ(reasonOfOpen(dangling, digest_), "lists_invalid: " + kNotRegular);

  EXPECT_EQ(reasonOfOpen(dir_.path(), digest_), "lists_invalid: " + kNotRegular);

  // A pipe is refused from its attributes, before an open that could wait for a writer.
  const std::string fifo = dir_.Join("fifo.bin");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(reasonOfOpen(fifo, digest_), "lists_invalid: " + kNotRegular);

  // One byte over the limit, sparse.
  const std::string big = dir_.Join("big.bin");
  write(big, bytes_);
  // truncate extends the file with zeros. Its digest no longer matches either, so the expected
  // message also shows that the size is judged before the digest.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(WebsiteLists::maxFile) + 1), 0);
  EXPECT_EQ(reasonOfOpen(big, digest_), "lists_invalid: " + kNotRegular);
}

TEST_F(WebsiteListsOpen, SizeAndParseErrorsAfterTheDigest) {
  const std::string empty = dir_.Join("empty.bin");
  write(empty, {});
  // The digest fits the empty content, so the size is what gets refused. The reason is "size",
  // unlike the "magic or size" that parsing gives for empty bytes.
  EXPECT_EQ(reasonOfOpen(empty, base::Sha256Hex("")), "lists_invalid: size");

  // Exactly at the limit the file is read and judged by its content.
  const std::string full = dir_.Join("full.bin");
  std::vector<uint8_t> padded = bytes_;
  padded.resize(WebsiteLists::maxFile, 0);
  write(full, padded);
  const std::string padded_digest =
      base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(padded.data()), padded.size()));
  // The padded file would also fail to parse, but a wrong digest is reported first: content is
  // parsed after its digest has matched.
  EXPECT_EQ(reasonOfOpen(full, digest_), "lists_mismatch");
  EXPECT_EQ(reasonOfOpen(full, padded_digest), "lists_invalid: trailing bytes");
}

// A failed read is neither missing nor invalid lists, so the caller must get the system's error
// itself. The path used needs Linux and its /proc.
TEST_F(WebsiteListsOpen, ReadErrorPassedOnUnchanged) {
  // A regular file to lstat and fstat whose first read fails: the process's own memory at address 0.
  const base::Result<WebsiteLists> r = WebsiteLists::open("/proc/self/mem", digest_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<WebsiteListsError>(r.error()), nullptr) << r.error().Message();
  EXPECT_TRUE(base::IsErrno(r.error(), EIO)) << r.error().Message();
}

}  // namespace
}  // namespace tavmin::extension
