#include "desktop/applog/redact.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace tavmin::desktop::applog {
namespace {

using std::chrono::seconds;

TEST(Sensitive, Keys) {
  struct Case {
    const char* key;
    bool want;
  };
  const Case cases[] = {
      {"pairingCode", true},
      {"PairingCode", true},
      {"pairing_code", true},
      {"pairing-code", true},
      {"code", true},
      {"CODE", true},
      {"sessionID", true},
      {"apiKey", true},
      {"APIKey", true},
      {"x-session-token", true},
      {"signInCode", true},
      {"verification code", true},
      {"refreshTokens", true},
      {"key2", false},
      {"otp", true},
      {"error_code", false},
      {"keyboard", false},
      {"monkey", false},
      {"codes", false},
      {"tokenizer", false},
      {"my_pairing_code", false},
      {"", false},
      // A digit before an upper-case letter starts a word as a lower-case letter does.
      {"v2Token", true},
      {"v2token", false},
      // Unicode-aware: the Kelvin sign lower-cases to "k"; a letter outside ASCII joins its word.
      {"api\u212Aey", true},
      {"\u00fcberKey", true},
      {"schl\u00fcssel", false},
      {"\u00e9Code", false},
      // Bytes that are not UTF-8 separate words.
      {"x\xffsecret", true},
      {"pairing\xff" "code", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sensitive(c.key), c.want) << c.key;
  }
}

TEST(Scrub, Texts) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"got Bearer abc.def", "got Bearer [redacted]"},
      {"Authorization: Bearer abc.def", "Authorization: [redacted] [redacted]"},
      {"basic\tdXNlcjpw", "basic [redacted]"},
      {"BASIC  a, b", "BASIC [redacted], b"},
      {"bearer\n\"x\"", "bearer\n\"x\""},
      {"unbearer abc", "unbearer abc"},
      {"https://h/p?q#frag x", "https://h/p?q#[redacted] x"},
      {"see HTTP://h/#a#b'c", "see HTTP://h/#[redacted]'c"},
      {"ftp://h/#frag", "ftp://h/#frag"},
      {"https://h/p#", "https://h/p#"},
      {R"(pairing_code="AB CD")", R"(pairing_code=[redacted])"},
      {"token=abc&x=1", "token=[redacted]&x=1"},
      {R"("session": "v")", R"("session": [redacted])"},
      {"api-key: k;", "api-key: [redacted];"},
      {R"({"token":"t","n":1})", R"({"token":[redacted],"n":1})"},
      {"{otp=123}", "{otp=[redacted]}"},
      {"PASSWORD = hunter2 next", "PASSWORD = [redacted] next"},
      {"keyboard=qwerty", "keyboard=qwerty"},
      {"error_code=setup_state", "error_code=[redacted]"},
      {"no secrets here", "no secrets here"},
      {"", ""},
      // Left-most and without overlap: both pairs go, each keeping its name.
      {"a_token=1 b_secret=2", "a_token=[redacted] b_secret=[redacted]"},
      // Not idempotent: what a first pass leaves can match again.
      {R"(key:""x)", "key:[redacted]x"},
      {"key:[redacted]x", "key:[redacted]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub(c.in), c.want) << c.in;
  }
}

TEST(Redact, ByKind) {
  const base::Time at = base::Time::Unix(1767607200);
  {
    const logfmt::Attr a = redact({"pairingCode", "ABCD-1234"});
    EXPECT_EQ(a.key, "pairingCode");
    ASSERT_NE(a.value.get<std::string>(), nullptr);
    EXPECT_EQ(*a.value.get<std::string>(), "[redacted]");
  }
  // Under a sensitive key every kind becomes the text.
  for (const logfmt::Value& v : {logfmt::Value(int64_t{7}), logfmt::Value(true), logfmt::Value(at),
                                 logfmt::Value(seconds(3)), logfmt::Value(logfmt::Value::Group{{"a", 1}})}) {
    const logfmt::Attr a = redact({"token", v});
    ASSERT_NE(a.value.get<std::string>(), nullptr);
    EXPECT_EQ(*a.value.get<std::string>(), "[redacted]");
  }
  {
    const logfmt::Attr a = redact({"detail", "got Bearer x"});
    EXPECT_EQ(*a.value.get<std::string>(), "got Bearer [redacted]");
  }
  // Other kinds pass unchanged.
  EXPECT_EQ(*redact({"n", int64_t{-7}}).value.get<int64_t>(), -7);
  EXPECT_EQ(*redact({"n", uint64_t{7}}).value.get<uint64_t>(), 7u);
  EXPECT_EQ(*redact({"ok", true}).value.get<bool>(), true);
  EXPECT_TRUE(*redact({"at", at}).value.get<base::Time>() == at);
  EXPECT_EQ(*redact({"wait", seconds(3)}).value.get<base::nanoseconds>(), seconds(3));
  // Errors reach a logger as text and are scrubbed as text.
  EXPECT_EQ(*redact(logfmt::Err(base::New("refused token=abc"))).value.get<std::string>(), "refused token=[redacted]");
}

struct Lines {
  std::string text;
  logfmt::LineWriter writer() {
    return [this](std::string_view line) {
      text += line;
      return base::Error();
    };
  }
};

TEST(Redactor, RecordsAndBoundAttributes) {
  testing::FakeClock clock(base::Time::Unix(1767607200), seconds(5));
  Lines out;
  const logfmt::Logger root(logfmt::Handler(out.writer(), logfmt::Level::kInfo, std::make_shared<redactor>()), clock);
  // `key:""x` scrubs to `key:[redacted]x` and that again to `key:[redacted]`, so the text in the
  // line tells how often it was scrubbed: bound attributes once, at binding, not again per record.
  const logfmt::Logger log = root.With({{"service", "tavmin.desktop"}, {"role", R"(key:""x)"}, {"secret", "s"}});
  log.Info(R"(Got key:""x)", "test.event",
           {{"request", logfmt::Value::Group{{"host", "h"},
                                             {"inner", logfmt::Value::Group{{"secret", "s3"}, {"n", 2}}},
                                             {"url", "https://h/#f"}}},
            {"apiKey", int64_t{42}}});
  EXPECT_EQ(out.text,
            R"({"timestamp":"2026-01-05T10:00:00Z","level":"info","message":"Got key:[redacted]x",)"
            R"("service":"tavmin.desktop","role":"key:[redacted]x","secret":"[redacted]","event":"test.event",)"
            R"("request":{"host":"h","inner":{"secret":"[redacted]","n":2},"url":"https://h/#[redacted]"},)"
            R"("apiKey":"[redacted]"})"
            "\n");
}

}  // namespace
}  // namespace tavmin::desktop::applog
