/*
 * Checks that both failing hooks carry the windows_native_unavailable code, once by comparing
 * codes and once by message text, and that IsLocalSystem is false.
 */
#include "windows/windows.h"

#include <gtest/gtest.h>

namespace tavmin::windows {
namespace {

TEST(WindowsStubs, AnswerUnavailable) {
  const auto ctx = base::Context::Background();
  EXPECT_EQ(failure::Of(StopSessionApps(ctx)), ErrUnavailable);
  auto setup = OpenSetup(ctx);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().Message(), "windows_native_unavailable");
  EXPECT_FALSE(IsLocalSystem());
}

}  // namespace
}  // namespace tavmin::windows
