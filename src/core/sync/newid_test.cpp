/*
 * Checks both identifier kinds in two ways: exact text from the detail functions for fixed input,
 * and shape, uniqueness and time range for identifiers made from live randomness and the system
 * clock. MillisOf and ExpectShape serve the live version 7 loop. The ordering test uses fixed
 * times, so it doesn't depend on how fast the clock moves.
 */
#include "core/sync/newid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace tavmin::core {
namespace {

// The 48-bit millisecond time at the front of an identifier.
int64_t MillisOf(const std::string& id) {
  // The twelve time digits are split 8 and 4 by the dash at index 8, which is skipped.
  const std::string hex = id.substr(0, 8) + id.substr(9, 4);
  return static_cast<int64_t>(std::stoull(hex, nullptr, 16));
}

void ExpectShape(const std::string& id) {
  // A failed ASSERT_EQ leaves this helper only, not the calling test; here it keeps the fixed
  // indexes 14 and 19 within the string.
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '7') << id;                             // version
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant 10xx
}

TEST(NewID, LayoutOfTheTextForm) {
  struct Case {
    int64_t ms;
    std::array<uint8_t, 10> random;
    const char* want;
  };
  // The last two rows cover the clamp: -5 becomes time zero, and 2^50 becomes 48 one bits. The
  // all-0xFF row shows the masks, with byte 6 turning into 0x7f and byte 8 into 0xbf.
  const Case cases[] = {
      // The example of the UUID standard: 2022-02-22T19:22:22Z with its random bits.
      {0x017F22E279B0, {0xCC, 0xC3, 0x98, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F},
       "017f22e2-79b0-7cc3-98c4-dc0c0c07398f"},
      {0, {}, "00000000-0000-7000-8000-000000000000"},
      {-5, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "00000000-0000-7fff-bfff-ffffffffffff"},
      {int64_t{1} << 50, {}, "ffffffff-ffff-7000-8000-000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::FormatID(c.ms, c.random), c.want);
  }
}

TEST(NewID, FreshIdentifiersAreUniqueAndCarryTheTime) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto before = duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::set<std::string> seen;
  std::string previous;
  for (int i = 0; i < 2000; ++i) {
    auto id = NewID();
    ASSERT_TRUE(id.ok()) << id.error().Message();
    ExpectShape(*id);
    EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
    if (!previous.empty()) {
      // Equality is allowed because many identifiers can fall in one millisecond, where random
      // bits decide their order.
      EXPECT_GE(MillisOf(*id), MillisOf(previous));
    }
    previous = *id;
  }
  const auto after = duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The set is ordered by text, so its first and last elements carry the smallest and largest
  // times.
  EXPECT_GE(MillisOf(*seen.begin()), before);
  EXPECT_LE(MillisOf(*seen.rbegin()), after);
}

TEST(NewID, LaterMillisecondsSortLater) {
  // Whatever the random bits, an identifier of a later millisecond sorts after an earlier one, as
  // text and hence in any table keyed by it.
  const std::array<uint8_t, 10> high{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::array<uint8_t, 10> low{};
  const int64_t times[] = {1, 0xFF, 0x100, 1767603600000, 1767603600001, 0xFFFFFFFFFFFF};
  for (size_t i = 1; i < std::size(times); ++i) {
    // The earlier time gets the highest random bits and the later one the lowest, the hardest case
    // for the order. The step from 0xFF to 0x100 also checks a carry between bytes.
    EXPECT_LT(detail::FormatID(times[i - 1], high), detail::FormatID(times[i], low)) << times[i];
  }
}

TEST(NewRandomUUID, VersionFourLayoutAndFreshBits) {
  std::array<uint8_t, 16> all{};
  all.fill(0xFF);
  EXPECT_EQ(detail::FormatRandomUUID(all), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(detail::FormatRandomUUID({}), "00000000-0000-4000-8000-000000000000");

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    base::Result<std::string> id = NewRandomUUID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  // Repeats are ignored by insert, so a single duplicate would leave the set at 99.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tavmin::core
