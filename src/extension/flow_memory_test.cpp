/*
 * Checks the flow cache, the held prefixes and the reading of a flow's user id. The cache is
 * tested step by step on small and full rings, then against a plain model under random operations,
 * with expectConsistent as the closing check of slots against entries. The held prefixes take the
 * time as an argument, so these tests pass instants counted from T and never wait.
 */
#include "extension/flow_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <map>
#include <random>
#include <set>

namespace tavmin::extension {
namespace {

using namespace std::chrono_literals;

// Equal numbers give equal identifiers and different numbers different ones. The fixed last byte
// keeps flow(0) from being all zeros.
FlowID flow(uint32_t n) {
  FlowID id{};
  std::memcpy(id.data(), &n, sizeof n);
  id[15] = 0x5a;
  return id;
}

// The ring's invariant: every entry's flow stands in its slot, every present slot names an entry.
void expectConsistent(const FlowCache& cache) {
  size_t present = 0;
  for (size_t i = 0; i < cache.slots().size(); ++i) {
    if (!cache.slots()[i]) continue;
    ++present;
    // The entry is looked up by identifier, so this also checks that the hash table still leads to
    // each present flow.
    const FlowCache::Entry* entry = cache.entry(*cache.slots()[i]);
    ASSERT_NE(entry, nullptr) << "slot " << i;
    EXPECT_EQ(entry->slot, i);
  }
  // With each present slot leading to its own entry, equal counts mean that size_ was kept right
  // through removals and replacements.
  EXPECT_EQ(present, cache.size());
}

TEST(FlowCacheTest, TheRingForgetsItsOldestFlow) {
  FlowCache cache;
  ASSERT_EQ(cache.slots().size(), 4096u);
  int evaluated = 0;
  auto yes = [&] {
    ++evaluated;
    return true;
  };
  cache.remember(flow(0), "first.example");
  // Flow 0 has an entry from its name, so the answer goes into it and no second slot is taken.
  EXPECT_TRUE(cache.directChrome(flow(0), yes));
  for (uint32_t i = 1; i < 4096; ++i) cache.remember(flow(i), "site.example");
  EXPECT_EQ(cache[flow(0)], "first.example");
  // 4096 flows have filled the slots 0 to 4095, and the position has come round to 0, where the
  // oldest flow stands.
  EXPECT_EQ(cache.next(), 0u);

  cache.remember(flow(4096), "new.example");
  EXPECT_EQ(cache[flow(0)], std::nullopt);
  EXPECT_EQ(cache[flow(1)], "site.example");
  EXPECT_EQ(cache[flow(4096)], "new.example");
  EXPECT_EQ(cache.size(), 4096u);
  // The forgotten flow's answer went with it.
  EXPECT_TRUE(cache.directChrome(flow(0), yes));
  // One run before flow 0 was forgotten and one after; the calls to remember do not evaluate
  // anything.
  EXPECT_EQ(evaluated, 2);
  expectConsistent(cache);
}

TEST(FlowCacheTest, ARemovedSlotWaitsForTheRing) {
  FlowCache cache(4);
  for (uint32_t i = 0; i < 3; ++i) cache.remember(flow(i), "a.example");
  cache.remove(flow(1));
  cache.remove(flow(9));  // not there: nothing changes
  EXPECT_FALSE(cache.slots()[1]);
  // Three flows took slots 0 to 2. The removal emptied slot 1 but did not bring the position back
  // to it.
  EXPECT_EQ(cache.next(), 3u);

  cache.remember(flow(3), "b.example");  // slot 3
  cache.remember(flow(4), "c.example");  // slot 0: flow 0 is forgotten
  EXPECT_EQ(cache[flow(0)], std::nullopt);
  EXPECT_EQ(cache[flow(2)], "a.example");
  cache.remember(flow(5), "d.example");  // slot 1, the removed one: no flow is forgotten
  // Flows 2, 3, 4 and 5 are left: flow 1 was removed and flow 0 gave way to flow 4.
  EXPECT_EQ(cache.size(), 4u);
  ASSERT_NE(cache.entry(flow(5)), nullptr);
  EXPECT_EQ(cache.entry(flow(5))->slot, 1u);
  EXPECT_EQ(cache[flow(2)], "a.example");
  expectConsistent(cache);
}

TEST(FlowCacheTest, FirstNameAndAnswerStay) {
  FlowCache cache(8);
  cache.remember(flow(1), "first.example");
  cache.remember(flow(1), "second.example");
  EXPECT_EQ(cache[flow(1)], "first.example");

  int evaluated = 0;
  // True on its first run alone, so a second true answer can only be the remembered one.
  auto once = [&] { return ++evaluated == 1; };
  EXPECT_TRUE(cache.directChrome(flow(1), once));
  EXPECT_TRUE(cache.directChrome(flow(1), once));
  EXPECT_EQ(evaluated, 1);
  // A name stored after the answer lands in the same entry, in the same slot.
  cache.directChrome(flow(2), once);
  cache.remember(flow(2), "later.example");
  EXPECT_EQ(cache.size(), 2u);
  // Two flows took two slots; the repeated names and answers did not move the position.
  EXPECT_EQ(cache.next(), 2u);

  cache.remove(flow(1));
  EXPECT_EQ(cache[flow(1)], std::nullopt);
  // The old answer for flow 1 was true. False shows that it was evaluated afresh, in the third run
  // after those for flows 1 and 2.
  EXPECT_FALSE(cache.directChrome(flow(1), once));
  EXPECT_EQ(evaluated, 3);
  expectConsistent(cache);
}

// The ring as written, with a plain dictionary: the cache must answer as it does under any mix of
// operations, here on a small ring whose table is crowded with colliding runs.
TEST(FlowCacheTest, AgreesWithThePlainRingUnderRandomUse) {
  // The model: each flow number maps to its slot and its name, if any. It has the ring's rules but
  // no hash table, so a difference points to the table or to the upkeep of the slots.
  struct Plain {
    std::vector<std::optional<uint32_t>> slots = std::vector<std::optional<uint32_t>>(8);
    std::map<uint32_t, std::pair<size_t, std::optional<std::string>>> entries;
    size_t next = 0;
    std::pair<size_t, std::optional<std::string>>& insert(uint32_t f) {
      if (auto it = entries.find(f); it != entries.end()) return it->second;
      // The oldest flow must leave the map before its slot is overwritten, since the slot is what
      // names it.
      if (slots[next]) entries.erase(*slots[next]);
      slots[next] = f;
      auto& e = entries[f] = {next, std::nullopt};
      next = (next + 1) % slots.size();
      return e;
    }
  } plain;
  FlowCache cache(8);
  // A fixed seed, so a failing step comes back at the same number in each run.
  std::mt19937 random(86);
  for (int step = 0; step < 200'000; ++step) {
    // 24 flows compete for 8 slots, so flows are often forgotten and often asked for again.
    const uint32_t f = random() % 24;
    const std::string name = "n" + std::to_string(step) + ".example";
    // Two cases in four remember, one removes and one looks up, so the ring fills faster than
    // removals empty it.
    switch (random() % 4) {
      case 0:
      case 1: {
        cache.remember(flow(f), name);
        auto& e = plain.insert(f);
        if (!e.second) e.second = name;
        break;
      }
      case 2:
        cache.remove(flow(f));
        if (auto it = plain.entries.find(f); it != plain.entries.end()) {
          // The slot is emptied and next is left alone, as in the cache.
          plain.slots[it->second.first].reset();
          plain.entries.erase(it);
        }
        break;
      case 3: {
        const auto it = plain.entries.find(f);
        const std::optional<std::string_view> want =
            it == plain.entries.end() || !it->second.second ? std::nullopt
                                                           : std::optional<std::string_view>(*it->second.second);
        ASSERT_EQ(cache[flow(f)], want) << "step " << step;
        break;
      }
    }
    // Compared after each step, so a failure names the step at which the two parted.
    ASSERT_EQ(cache.size(), plain.entries.size()) << "step " << step;
    ASSERT_EQ(cache.next(), plain.next) << "step " << step;
  }
  for (uint32_t f = 0; f < 24; ++f) {
    const FlowCache::Entry* entry = cache.entry(flow(f));
    const auto it = plain.entries.find(f);
    ASSERT_EQ(entry != nullptr, it != plain.entries.end()) << f;
    if (entry != nullptr) {
      // The same slot, and not just the same presence, so the order in which flows are forgotten
      // agrees too.
      EXPECT_EQ(entry->slot, it->second.first) << f;
    }
  }
  expectConsistent(cache);
}

using Held = HeldPrefixes<std::shared_ptr<int>>;
// An arbitrary start, far enough from zero for earlier and later instants.
constexpr DispatchTime T = 1'000'000'000'000ns;

TEST(HeldPrefixesTest, WhatIsHeldAndForHowMuch) {
  struct Case {
    const char* what;
    Wire::Start observed;
    size_t bytes;
    std::optional<size_t> want;
  };
  // A hold needs a count above the bytes present and within the limit: 200 with 100 present is
  // held, 100 with 100 is not. 16384 is still allowed and 16385 is not.
  const std::vector<Case> cases{
      {"tls", Wire::Start::tls("a.example"), 100, std::nullopt},
      {"http", Wire::Start::http("a.example"), 100, std::nullopt},
      {"unknown", Wire::Start::unknown(), 100, std::nullopt},
      {"more than present", Wire::Start::more(200), 100, 200},
      {"no more than present", Wire::Start::more(100), 100, std::nullopt},
      {"beyond the limit", Wire::Start::more(16385), 100, std::nullopt},
      {"up to the limit", Wire::Start::more(16384), 100, 16384},
  };
  for (const Case& c : cases) {
    Held held;
    // Held once already, so a refusal must also end the hold.
    ASSERT_EQ(held.peekBytes(Wire::Start::more(50), flow(1), std::make_shared<int>(1), 10, T), 50u);
    // One millisecond after the first hold the deadline is far off, so a refusal here comes from
    // the observed start or the byte count.
    EXPECT_EQ(held.peekBytes(c.observed, flow(1), std::make_shared<int>(1), c.bytes, T + 1ms), c.want) << c.what;
    EXPECT_EQ(held.isEmpty(), !c.want) << c.what;
    if (c.want) {
      EXPECT_EQ(held.entries().at(flow(1)).bytes, c.bytes) << c.what;
    }
  }
}

TEST(HeldPrefixesTest, TheDeadlineIsOneSecondAfterTheFirstHold) {
  Held held;
  auto f = std::make_shared<int>(7);
  ASSERT_EQ(held.peekBytes(Wire::Start::more(600), flow(1), f, 100, T), 600u);
  EXPECT_EQ(held.nextDeadline(), T + 1s);
  // One millisecond before the deadline the flow is held again with the new count, but keeps its
  // first deadline.
  ASSERT_EQ(held.peekBytes(Wire::Start::more(900), flow(1), f, 700, T + 999ms), 900u);
  EXPECT_EQ(held.entries().at(flow(1)).deadline, T + 1s);
  EXPECT_EQ(held.entries().at(flow(1)).flow, f);

  // The deadline itself is already too late, although 1200 bytes are wanted and 1000 are present.
  EXPECT_EQ(held.peekBytes(Wire::Start::more(1200), flow(1), f, 1000, T + 1s), std::nullopt);
  EXPECT_TRUE(held.isEmpty());
  EXPECT_EQ(held.nextDeadline(), std::nullopt);
  // Once let go, a later hold starts its own second.
  ASSERT_EQ(held.peekBytes(Wire::Start::more(1200), flow(1), f, 1000, T + 2s), 1200u);
  EXPECT_EQ(held.nextDeadline(), T + 3s);
}

TEST(HeldPrefixesTest, AtTheLimitOnlyHeldFlowsAreHeldAgain) {
  Held held;
  for (uint32_t i = 0; i < 4096; ++i) {
    // The flow objects play no part here, so they are null. Each hold starts a nanosecond after
    // the last, which makes flow 0's deadline the earliest.
    ASSERT_EQ(held.peekBytes(Wire::Start::more(10), flow(i), nullptr, 5, T + std::chrono::nanoseconds(i)), 10u);
  }
  EXPECT_EQ(held.peekBytes(Wire::Start::more(10), flow(5000), nullptr, 5, T + 1ms), std::nullopt);
  EXPECT_EQ(held.entries().count(flow(5000)), 0u);
  // Flow 17 is among the 4096, so holding it again adds no entry and the limit does not apply.
  EXPECT_EQ(held.peekBytes(Wire::Start::more(20), flow(17), nullptr, 15, T + 1ms), 20u);
  EXPECT_EQ(held.entries().size(), 4096u);
  EXPECT_EQ(held.nextDeadline(), T + 1s);

  held.remove(flow(0));
  // With flow 0 gone 4095 are held, which leaves room for the flow refused before.
  EXPECT_EQ(held.peekBytes(Wire::Start::more(10), flow(5000), nullptr, 5, T + 1ms), 10u);
}

TEST(HeldPrefixesTest, ExpireTakesEveryDeadlineUpToNow) {
  Held held;
  for (uint32_t i = 0; i < 4; ++i) {
    // The deadlines are T + 1s for flow 0 and one millisecond later for each flow after it.
    held.peekBytes(Wire::Start::more(10), flow(i), std::make_shared<int>(static_cast<int>(i)), 5, T + i * 1ms);
  }
  const auto expired = held.expire(T + 1s + 1ms);  // flow 1's deadline exactly
  std::set<int> flows;
  for (const auto& e : expired) flows.insert(*e.flow);
  EXPECT_EQ(flows, (std::set<int>{0, 1}));
  EXPECT_EQ(held.entries().size(), 2u);
  EXPECT_EQ(held.nextDeadline(), T + 1s + 2ms);
  // T lies before the deadlines of the two flows left, so neither is taken.
  EXPECT_TRUE(held.expire(T).empty());
}

TEST(FlowUIDTest, TheRealUserIdOfA32ByteToken) {
  // The second and fourth words differ, 501 and 4501, so reading the wrong one of the two would
  // show.
  std::array<uint32_t, 8> words{4294967295u, 501, 20, 4501, 20, 1234, 100, 777};
  std::array<uint8_t, 32> token{};
  std::memcpy(token.data(), words.data(), token.size());
  EXPECT_EQ(flowUID(std::span<const uint8_t>(token)), 4501u);
  // A token one byte short is refused as a whole, though the fourth word is there; so is one of 33
  // bytes.
  EXPECT_EQ(flowUID(std::span<const uint8_t>(token).first(31)), std::nullopt);
  const std::vector<uint8_t> longer(33, 0);
  EXPECT_EQ(flowUID(std::span<const uint8_t>(longer)), std::nullopt);
  EXPECT_EQ(flowUID(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tavmin::extension
