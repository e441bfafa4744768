/*
 * Checks system values against a fake root's file, then against handmade bytes, and last with the
 * file removed, since the earlier lookups need it.
 */
#include "sim/sysctl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fake_root.h"

namespace tavmin::sim {
namespace {

TEST(SysctlTest, ValuesOfTheRootsSystemFile) {
  testing::FakeRoot root;
  EXPECT_EQ(Sysctl("kern.osproductversion").value_or(""), "26.0");
  EXPECT_EQ(Sysctl("hw.machine").value_or(""), "arm64");
  EXPECT_TRUE(Sysctl("kern.osversion").ok());
  EXPECT_TRUE(base::Is(Sysctl("kern.bogus").error(), ErrNoSystemValue));
  EXPECT_TRUE(base::Is(SysctlFrom(R"({"os_version":26})", "kern.osproductversion").error(), ErrNoSystemValue));
  // A repeated key makes the whole file invalid, so neither value is picked.
  EXPECT_FALSE(SysctlFrom(R"({"os_version":"1","os_version":"2"})", "kern.osproductversion").ok());
  std::filesystem::remove(root.Path(std::string(kSystemFile)));
  EXPECT_TRUE(base::Is(Sysctl("kern.osproductversion").error(), ErrNoSystemValue));
}

}  // namespace
}  // namespace tavmin::sim
