/*
 * Checks that a code and its cause can still be found after wrapping, annotating and joining. Each
 * test builds a small chain, then asks for its message, its first code or its native failure code.
 */
#include "failure/failure.h"

#include <gtest/gtest.h>

namespace tavmin::failure {
namespace {

const Code kUnverified{"native_denial_unverified"};

TEST(Failure, CodeIsItsOwnMessageAndComparesByText) {
  const base::Error err = kUnverified;
  EXPECT_EQ(err.Message(), "native_denial_unverified");
  EXPECT_TRUE(Is(err, Code("native_denial_unverified")));
  EXPECT_FALSE(Is(err, Code("other")));
  EXPECT_EQ(Of(err), kUnverified);
  EXPECT_TRUE(Code().error().ok());
}

TEST(Failure, WrapperMatchesCodeAndCauseAndHidesTheCauseText) {
  const base::Error cause = base::New("disk gone");
  // The message loses "disk gone", yet the cause still matches because the wrapper lists it as a
  // child.
  const base::Error wrapped = Wrap(kUnverified, cause);
  EXPECT_EQ(wrapped.Message(), "native_denial_unverified");
  EXPECT_TRUE(Is(wrapped, kUnverified));
  EXPECT_TRUE(base::Is(wrapped, cause));
}

TEST(Failure, OfFindsTheFirstCodeDepthFirst) {
  // The cause "x" has no code, so rows that reach this error can only yield "inner".
  const base::Error inner = Wrap(Code("inner"), base::New("x"));
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"none", base::New("plain"), ""},
      {"wrapper code before its cause", Wrap(Code("outer"), inner), "outer"},
      {"annotated", base::Annotate("step", inner), "inner"},
      {"join order", base::Join({base::New("a"), Code("first"), Code("second")}), "first"},
      {"code inside a sentinel wrap", base::Wrap(base::New("journal full"), inner), "inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(c.err).text(), c.want) << c.name;
}

TEST(Failure, NativeFailureCodeIsFoundAnywhereInTheChain) {
  const base::Error access = AccessFailed("protected_account");
  EXPECT_EQ(access.Message(), "protected_account");
  // The search passes "other" and the "native_apply_failed" code, neither of them a NativeFailure,
  // and finds access as the wrapper's second child.
  const base::Error chain = base::Join({base::New("other"), Wrap(Code("native_apply_failed"), access)});
  EXPECT_EQ(NativeFailureCode(chain), std::optional<std::string>("protected_account"));
  EXPECT_EQ(NativeFailureCode(base::New("x")), std::nullopt);
  ASSERT_NE(base::As<ErrAccessFailed>(chain), nullptr);
}

}  // namespace
}  // namespace tavmin::failure
