/*
 * Pins down how pass numbers nest and stay on one thread, that a memo's answer lives no longer
 * than its pass, and that the effective uid reads the same before and after it is fixed.
 */
#include "base/pass.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace tavmin::base {
namespace {

TEST(Pass, NumbersPassesAndNestsOnItsThreadOnly) {
  EXPECT_EQ(Pass::Current(), 0u);
  uint64_t first = 0;
  {
    const Pass pass;
    first = Pass::Current();
    EXPECT_NE(first, 0u);
    {
      const Pass inner;
      EXPECT_EQ(Pass::Current(), first) << "an inner pass is part of the outer one";
    }
    EXPECT_EQ(Pass::Current(), first) << "the inner pass's end leaves the outer one open";
    // Starts at 1 so that the 0 expected below can only come from the other thread's read.
    uint64_t elsewhere = 1;
    std::thread([&] { elsewhere = Pass::Current(); }).join();
    EXPECT_EQ(elsewhere, 0u) << "another thread is outside this pass";
  }
  EXPECT_EQ(Pass::Current(), 0u);
  const Pass next;
  EXPECT_NE(Pass::Current(), 0u);
  EXPECT_NE(Pass::Current(), first);
}

TEST(PassMemo, KeepsAnAnswerForItsPassAlone) {
  PassMemo<int> memo;
  memo.Keep(1);
  EXPECT_FALSE(memo.Get()) << "outside a pass nothing is kept";
  {
    const Pass pass;
    EXPECT_FALSE(memo.Get());
    memo.Keep(2);
    EXPECT_EQ(memo.Get(), 2);
    // Starts holding a value (0, not empty), so the check fails unless the thread really stored
    // nullopt.
    std::optional<int> elsewhere = 0;
    std::thread([&] { elsewhere = memo.Get(); }).join();
    EXPECT_FALSE(elsewhere) << "a thread outside the pass looks for itself";
    memo.Forget();
    EXPECT_FALSE(memo.Get());
    // Nothing forgets this 3, so the two checks below rest on the pass number alone.
    memo.Keep(3);
  }
  EXPECT_FALSE(memo.Get());
  const Pass next;
  EXPECT_FALSE(memo.Get()) << "the next pass looks again";
}

TEST(EffectiveUid, AnswersTheProcesssId) {
  EXPECT_EQ(EffectiveUid(), ::geteuid());
  FixEffectiveUid();
  EXPECT_EQ(EffectiveUid(), ::geteuid());
}

}  // namespace
}  // namespace tavmin::base
