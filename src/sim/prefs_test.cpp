/*
 * Exercises the preference code at two levels: single values through Serialize, Deserialize and
 * Equal, and a whole domain file through Domain. The domain tests write the JSON file directly
 * under a temporary home, standing in for the user or another process, then drive Copy, Set and
 * Synchronize and compare the file's exact bytes afterwards. Synchronize returns an Error that is
 * true on failure, so ASSERT_FALSE around it means the call succeeded.
 */
#include "sim/prefs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "testing/temp_dir.h"

namespace tavmin::sim::prefs {
namespace {

constexpr const char* kDomain = "org.mozilla.firefox";

// Wraps true in the given number of one-element arrays: Nested(0) is plain true, Nested(2) is
// [[true]]. The tests use it to probe the depth bound from both sides.
Plist Nested(int levels) {
  Plist p = Plist::Bool(true);
  for (int i = 0; i < levels; ++i) p = Plist::MakeArray({p});
  return p;
}

TEST(PreferenceValue, SerialisedFormReadsBackAsTheSameValue) {
  // The two-member dictionaries holding "$date" or "$data" belong here because only a one-member
  // dictionary of that name could be mistaken for a typed value.
  const Plist values[] = {
      Plist::Bool(false),
      Plist::Integer(-9223372036854775807 - 1),
      Plist::Real(1.0),  // must stay a real, not become the integer 1
      Plist::Real(-0.25e-300),
      Plist::String("h\xC3\xA9llo \"\\</tag>\xEF\xBF\xBD"),
      Plist::Data("raw"),
      Plist::Date(7.5),
      Plist::Date(0),
      Plist::MakeArray({Plist::Integer(1), Plist::MakeArray()}),
      Plist::MakeDict({{Plist::String("$date"), Plist::Integer(1)}, {Plist::String("b"), Plist::Bool(true)}}),
      Plist::MakeDict({{Plist::String("$data"), Plist::Integer(1)}, {Plist::String("$date"), Plist::Integer(2)}}),
      Plist::MakeDict(),
      Nested(63),
  };
  for (const Plist& v : values) {
    base::Result<std::string> bytes = Serialize(v);
    ASSERT_TRUE(bytes.ok()) << static_cast<int>(v.kind());
    base::Result<Plist> back = Deserialize(*bytes);
    ASSERT_TRUE(back.ok()) << *bytes;
    EXPECT_TRUE(Equal(*back, v)) << *bytes;
    EXPECT_EQ(back->kind(), v.kind()) << *bytes;
  }
  EXPECT_EQ(*Serialize(Plist::Real(1.0)), "1.0");
  EXPECT_EQ(*Serialize(Plist::Date(7)), R"({"$date":7.0})");
  EXPECT_EQ(*Serialize(Plist::MakeDict({{Plist::String("k"), Plist::Data("d")}})), R"({"k":{"$data":"d"}})");
}

TEST(PreferenceValue, WhatWouldNotReadBackDoesNotSerialise) {
  // Each entry fails for its own reason; the last is one level past the deepest value accepted,
  // 64.
  const Plist values[] = {
      Plist::String("\xFF"),
      Plist::String("\xED\xA0\x80"),  // a surrogate
      Plist::String("\xC0\xAF"),      // overlong
      Plist::Data("\x80"),
      Plist::Real(std::numeric_limits<double>::infinity()),
      Plist::Date(std::numeric_limits<double>::quiet_NaN()),
      Plist::MakeDict({{Plist::Integer(1), Plist::Bool(true)}}),
      Plist::MakeDict({{Plist::String("$date"), Plist::Real(1)}}),
      Plist::MakeDict({{Plist::String("$data"), Plist::String("x")}}),
      Plist::MakeDict({{Plist::String("a"), Plist::Bool(true)}, {Plist::String("a"), Plist::Bool(false)}}),
      Nested(65),
  };
  for (const Plist& v : values) EXPECT_FALSE(Serialize(v).ok()) << static_cast<int>(v.kind());
  // The deepest value that serialises is the deepest the reader takes.
  EXPECT_TRUE(Deserialize(*Serialize(Nested(64))).ok());
  // A property list has no null, and a second value after the first is an error rather than
  // ignored.
  EXPECT_FALSE(Deserialize("null").ok());
  EXPECT_FALSE(Deserialize("true false").ok());
}

TEST(PreferenceValue, DictionariesAreEqualInAnyOrder) {
  const Plist a = Plist::MakeDict({{Plist::String("x"), Plist::Integer(1)}, {Plist::String("y"), Plist::Bool(true)}});
  const Plist b = Plist::MakeDict({{Plist::String("y"), Plist::Bool(true)}, {Plist::String("x"), Plist::Integer(1)}});
  const Plist c = Plist::MakeDict({{Plist::String("y"), Plist::Bool(true)}, {Plist::String("x"), Plist::Integer(2)}});
  EXPECT_TRUE(Equal(a, b));
  EXPECT_FALSE(Equal(a, c));
  EXPECT_FALSE(Equal(Plist::Integer(1), Plist::Real(1)));
  EXPECT_FALSE(Equal(Plist::String("x"), Plist::Data("x")));
  EXPECT_FALSE(Equal(Plist::MakeArray({Plist::Integer(1)}), Plist::MakeArray()));
}

class PreferenceDomain : public ::testing::Test {
 protected:
  std::string File() const { return DomainFile(home_.path(), kDomain); }
  // The mkdir results are ignored because a test may call this repeatedly, when the folders
  // already exist.
  void WriteDomain(const std::string& json) const {
    ::mkdir(home_.Join("Library").c_str(), 0700);
    ::mkdir(home_.Join("Library/Preferences").c_str(), 0700);
    testing::WriteFileOrDie(File(), json);
  }

  testing::TempDir home_;
};

TEST_F(PreferenceDomain, ReadsTheUsersFileAndKeepsItsOtherPreferences) {
  WriteDomain(R"({"Other":{"$date":12},"Flag":false,"DisableEncryptedClientHello":"yes"})");
  Domain domain(home_.path(), kDomain);
  auto flag = domain.Copy("Flag");
  ASSERT_TRUE(flag.ok());
  ASSERT_TRUE(flag->has_value());
  EXPECT_TRUE(Equal(**flag, Plist::Bool(false)));
  // Copy yields a result around an optional: a missing key is a successful call with an empty
  // optional, not an error.
  EXPECT_FALSE(domain.Copy("Missing")->has_value());

  domain.Set("Flag", Plist::Bool(true));
  domain.Set("DisableEncryptedClientHello", std::nullopt);
  // Set is seen at once, and stored only by a synchronisation.
  EXPECT_TRUE(Equal(**domain.Copy("Flag"), Plist::Bool(true)));
  EXPECT_NE(testing::ReadFileOrDie(File()).find("\"Flag\":false"), std::string::npos);
  ASSERT_FALSE(domain.Synchronize());
  // Members come out sorted by key, the removed one is gone, and the untouched date is rewritten
  // from 12 to 12.0 because dates are written as reals.
  EXPECT_EQ(testing::ReadFileOrDie(File()), R"({"Flag":true,"Other":{"$date":12.0}})");
  struct ::stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PreferenceDomain, SynchronisingKeepsAnotherWritersChangesAndReloads) {
  WriteDomain(R"({"A":1})");
  Domain domain(home_.path(), kDomain);
  ASSERT_TRUE(domain.Copy("A").ok());
  domain.Set("Mine", Plist::String("x"));
  // The domain still holds A as 1 in memory. Only Mine was set, so the store must take A and
  // Theirs from the file as it is now.
  WriteDomain(R"({"A":2,"Theirs":true})");  // another process meanwhile
  ASSERT_FALSE(domain.Synchronize());
  EXPECT_EQ(testing::ReadFileOrDie(File()), R"({"A":2,"Mine":"x","Theirs":true})");
  EXPECT_TRUE(Equal(**domain.Copy("A"), Plist::Integer(2)));

  // With nothing set, a synchronisation only reads the file again.
  WriteDomain(R"({"A":3})");
  // Mine was stored by the earlier synchronisation and is no longer pending, so it must not be
  // written back into a file that now lacks it.
  ASSERT_FALSE(domain.Synchronize());
  EXPECT_TRUE(Equal(**domain.Copy("A"), Plist::Integer(3)));
  EXPECT_FALSE(domain.Copy("Mine")->has_value());
}

TEST_F(PreferenceDomain, AMissingFolderIsCreatedAndAMissingFileIsEmpty) {
  Domain domain(home_.path(), kDomain);
  EXPECT_FALSE(domain.Copy("A")->has_value());
  domain.Set("A", Plist::MakeArray({Plist::Real(2.5)}));
  ASSERT_FALSE(domain.Synchronize());
  EXPECT_EQ(testing::ReadFileOrDie(File()), R"({"A":[2.5]})");
  struct ::stat st {};
  ASSERT_EQ(::stat(home_.Join("Library/Preferences").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PreferenceDomain, AFileThatCannotBeReadIsNeverOverwritten) {
  // In order: cut short, not an object, a null member, a repeated key, a date that is not a
  // number.
  const char* broken[] = {R"({"A":1)", R"([1])", R"({"A":null})", R"({"A":1,"A":2})", R"({"A":{"$date":"x"}})"};
  for (const char* bytes : broken) {
    WriteDomain(bytes);
    Domain domain(home_.path(), kDomain);
    EXPECT_FALSE(domain.Copy("A").ok()) << bytes;
    domain.Set("B", Plist::Bool(true));
    EXPECT_TRUE(domain.Synchronize()) << bytes;
    EXPECT_EQ(testing::ReadFileOrDie(File()), bytes);
  }
  // Nor one past the size bound, or a link in its place.
  WriteDomain("{\"A\":\"" + std::string(kDomainFileLimit, 'x') + "\"}");
  Domain big(home_.path(), kDomain);
  EXPECT_FALSE(big.Copy("A").ok());
  ::unlink(File().c_str());
  // symlink fails when the name exists, hence the unlink before it.
  ASSERT_EQ(::symlink("/etc/passwd", File().c_str()), 0);
  Domain linked(home_.path(), kDomain);
  linked.Set("B", Plist::Bool(true));
  EXPECT_TRUE(linked.Synchronize());
}

TEST_F(PreferenceDomain, AValueTooDeepForTheFileFailsTheSynchronisation) {
  WriteDomain(R"({"A":1})");
  Domain domain(home_.path(), kDomain);
  domain.Set("Deep", Nested(64));  // serialises alone, but not one level down in the file
  EXPECT_TRUE(domain.Synchronize());
  EXPECT_EQ(testing::ReadFileOrDie(File()), R"({"A":1})");
  // The failed value is still pending; setting the same key replaces it. The file's object adds
  // one level, so 63 reaches exactly 64.
  domain.Set("Deep", Nested(63));
  EXPECT_FALSE(domain.Synchronize());
  EXPECT_TRUE(Equal(**domain.Copy("Deep"), Nested(63)));
}

}  // namespace
}  // namespace tavmin::sim::prefs
