#include "desktop/shell/session_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "strictjson/record.h"
#include "wire/codec.h"

namespace tavmin::desktop::shell {
namespace {

// The web pages start from this file as their status until the first one arrives, so it must stay
// byte for byte the wire form of the shell's unknown status.
std::string readFixture() {
  std::ifstream in(TAVMIN_SHELL_TESTDATA "/unknown_status.json", std::ios::binary);
  EXPECT_TRUE(in) << "fixture missing";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(UnknownStatusTest, MatchesTheSharedFixture) {
  const wire::SessionStatus status = unknownStatus();
  base::Result<std::string> wireBytes = wire::Encode("SessionStatus", status);
  ASSERT_TRUE(wireBytes.ok()) << wireBytes.error().Message();
  EXPECT_EQ(*wireBytes, readFixture());
  // The page feed sends the record's own encoding; it must be the same bytes.
  base::Result<std::string> feedBytes = strictjson::MarshalChecked(status);
  ASSERT_TRUE(feedBytes.ok());
  EXPECT_EQ(*feedBytes, *wireBytes);
}

TEST(UnknownStatusTest, SaysNothingButUnknown) {
  const wire::SessionStatus s = unknownStatus();
  EXPECT_EQ(s.state, "unknown");
  EXPECT_EQ(s.phase, "normal");
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.ask.allowed);
  EXPECT_EQ(s.ask.reason_code, "unknown");
  EXPECT_FALSE(s.remaining_ms.has_value());
  EXPECT_FALSE(s.deadline.has_value());
  EXPECT_FALSE(s.state_ends_at.has_value());
  EXPECT_FALSE(s.protection_off_until.has_value());
  EXPECT_FALSE(s.update_required);
  // The fixture decodes back as a status message payload, so a page may treat it as one.
  wire::SessionStatusMessage message;
  message.payload = s;
  EXPECT_TRUE(wire::Encode("SessionStatusMessage", message).ok());
}

}  // namespace
}  // namespace tavmin::desktop::shell
