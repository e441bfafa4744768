#include "macagent/identity_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/fake_clock.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;

// Counts the directory reads and answers with the current fact.
struct Directory : core::Identity {
  int asked = 0;
  base::Result<core::IdentityFact> answer = Standard();
  std::function<void()> during;
  base::Result<core::IdentityFact> Inspect(const base::Context&, std::string_view) override {
    ++asked;
    if (during) during();
    return answer;
  }
  static core::IdentityFact Standard() {
    core::IdentityFact f;
    f.native = strictjson::RawJSON(R"({"generated_uid":"A","record_name":"kid","uid":501})");
    f.protection = std::string(core::kProtectionStandard);
    f.available = true;
    return f;
  }
};

struct Fixture {
  testing::FakeClock clock;
  Directory directory;
  IdentityCache cache{[this] { return clock.Now(); }};
  base::Result<core::IdentityFact> ask(nanoseconds maxAge, std::string_view name = "kid") {
    return cache.inspect(base::Context::Background(), name, maxAge, directory);
  }
};

TEST(IdentityCache, AStandardAccountIsKeptForItsAge) {
  Fixture f;
  auto first = f.ask(directoryAge(5s, false));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->observed_at, f.clock.Now().StripMonotonic());
  f.clock.Advance(4900ms);
  auto again = f.ask(directoryAge(5s, false));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->observed_at, first->observed_at);
  EXPECT_EQ(f.directory.asked, 1);
  f.clock.Advance(100ms);
  ASSERT_TRUE(f.ask(directoryAge(5s, false)).ok());
  EXPECT_EQ(f.directory.asked, 2);

  // With directory events flowing the fact lasts a minute.
  f.clock.Advance(59s);
  ASSERT_TRUE(f.ask(directoryAge(5s, true)).ok());
  EXPECT_EQ(f.directory.asked, 2);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.ask(directoryAge(5s, true)).ok());
  EXPECT_EQ(f.directory.asked, 3);

  // Another login, or an age of zero, always asks.
  ASSERT_TRUE(f.ask(5s, "other").ok());
  EXPECT_EQ(f.directory.asked, 4);
  ASSERT_TRUE(f.ask(5s, "kid").ok());
  EXPECT_EQ(f.directory.asked, 5);
  ASSERT_TRUE(f.ask(0s).ok());
  EXPECT_EQ(f.directory.asked, 6);

  // Forgotten evidence is read again.
  f.cache.forget();
  ASSERT_TRUE(f.ask(5s).ok());
  EXPECT_EQ(f.directory.asked, 7);
}

TEST(IdentityCache, AWallClockSetBackDoesNotStretchTheAge) {
  Fixture f;
  ASSERT_TRUE(f.ask(5s).ok());
  f.clock.SetWall(f.clock.Now().Add(-1h));
  f.clock.Advance(5s);
  ASSERT_TRUE(f.ask(5s).ok());
  EXPECT_EQ(f.directory.asked, 2);
}

TEST(IdentityCache, OnlyStandardAvailableAnswersAreKept) {
  core::IdentityFact protectedFact = Directory::Standard();
  protectedFact.protection = std::string(core::kProtectionProtected);
  core::IdentityFact missing = Directory::Standard();
  missing.available = false;
  const std::vector<std::pair<const char*, base::Result<core::IdentityFact>>> cases = {
      {"protected", protectedFact}, {"unavailable", missing}, {"failed", base::New("directory down")}};
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    ASSERT_TRUE(f.ask(5s).ok());
    f.cache.forget();
    f.directory.answer = answer;
    auto first = f.ask(5s);
    EXPECT_EQ(first.ok(), answer.ok());
    if (first.ok()) {
      EXPECT_TRUE(first->observed_at.IsZero());  // passed on as received
    }
    f.clock.Advance(1s);
    (void)f.ask(5s);
    EXPECT_EQ(f.directory.asked, 3);
    // A later standard answer is cached again.
    f.directory.answer = Directory::Standard();
    (void)f.ask(5s);
    (void)f.ask(5s);
    EXPECT_EQ(f.directory.asked, 4);
  }

  // An answer that turns protected replaces the cached standard one.
  Fixture f;
  ASSERT_TRUE(f.ask(5s).ok());
  f.directory.answer = protectedFact;
  auto now = f.ask(0s);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->protection, core::kProtectionProtected);
  f.directory.answer = Directory::Standard();
  ASSERT_TRUE(f.ask(5s).ok());
  EXPECT_EQ(f.directory.asked, 3);
}

TEST(IdentityCache, ACancelledContextAnswersItsError) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(f.cache.inspect(ctx, "kid", 5s, f.directory).ok());
  // Cancelled while the directory is read: the answer is dropped and the cache with it.
  f.directory.during = [&cancel] { cancel(); };
  auto during = f.cache.inspect(ctx, "kid", 0s, f.directory);
  ASSERT_FALSE(during.ok());
  EXPECT_TRUE(base::Is(during.error(), base::Canceled()));
  // Already cancelled: the directory is not asked, not even for a cached fact.
  auto after = f.cache.inspect(ctx, "kid", 5s, f.directory);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(f.directory.asked, 2);
}

}  // namespace
}  // namespace tavmin::macagent
