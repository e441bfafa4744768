/*
 * Checks that errors are matched by node identity and not by text, through wraps, annotations,
 * joins and path notes, and that successes vanish when combined. A few expected messages contain
 * the system's own English text for ENOENT.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace tavmin::base {
namespace {

const Error kJournalFull = New("journal full");
const Error kOther = New("journal full");  // same text, different identity

TEST(Error, SentinelsMatchByIdentityThroughWrapsAndJoins) {
  const Error cause = Errno(ENOENT, "open", "/x/capsule.json");
  const Error wrapped = Wrap(kJournalFull, cause);
  EXPECT_EQ(wrapped.Message(), "journal full: open /x/capsule.json: No such file or directory");
  EXPECT_TRUE(Is(wrapped, kJournalFull));
  EXPECT_TRUE(Is(wrapped, cause));
  EXPECT_FALSE(Is(wrapped, kOther));
  EXPECT_TRUE(IsErrno(wrapped, ENOENT));
  EXPECT_FALSE(IsErrno(wrapped, EACCES));

  // The leading success must leave no blank line, and the sentinel now sits three levels down:
  // join, annotation, wrap.
  const Error joined = Join({Error(), Annotate("step two", wrapped), Canceled()});
  EXPECT_EQ(joined.Message(),
            "step two: journal full: open /x/capsule.json: No such file or directory\ncontext canceled");
  EXPECT_TRUE(Is(joined, kJournalFull));
  EXPECT_TRUE(Is(joined, Canceled()));
  EXPECT_FALSE(Is(joined, DeadlineExceeded()));
  // The system error is reached through the join, the annotation and the cause side of the wrap,
  // which shows that As searches the whole tree and not just the top node.
  ASSERT_NE(As<SystemError>(joined), nullptr);
  EXPECT_EQ(As<SystemError>(joined)->path(), "/x/capsule.json");
}

TEST(Error, NotedPathStaysOutOfTheText) {
  const Error noted = NotePath("/x/commit.json", kJournalFull);
  EXPECT_EQ(noted.Message(), "journal full");
  EXPECT_TRUE(Is(noted, kJournalFull));
  ASSERT_NE(As<PathNote>(noted), nullptr);
  EXPECT_EQ(As<PathNote>(noted)->path(), "/x/commit.json");
  EXPECT_TRUE(NotePath("/x", Error()).ok());

  // A system error without operation and path reads as the system's text alone.
  EXPECT_EQ(Wrap(kJournalFull, Errno(ENOENT, "")).Message(), "journal full: No such file or directory");
  EXPECT_EQ(Errno(ENOENT, "", "/x").Message(), "/x: No such file or directory");
}

TEST(Error, EmptyErrorIsSuccess) {
  EXPECT_TRUE(Join({}).ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  EXPECT_TRUE(Annotate("x", Error()).ok());
  EXPECT_TRUE(Is(Error(), Error()));
  // A failure never matches success, although success matches itself.
  EXPECT_FALSE(Is(kJournalFull, Error()));
  EXPECT_EQ(As<SystemError>(Error()), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // A Result takes a failure directly from an Error, just as it takes a value above.
  Result<int> bad = kJournalFull;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kJournalFull));
  EXPECT_EQ(bad.value_or(3), 3);
}

}  // namespace
}  // namespace tavmin::base
