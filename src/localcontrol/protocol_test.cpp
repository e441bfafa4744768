/*
 * Exercises request validation, JSON encoding and decoding, framing and operation time limits
 * without opening a socket. Validation cases start from a request that passes and edit a copy, so
 * each verdict can be traced to the edit. Framing runs against small in-memory readers and writers
 * that split, cut short or fail the transfer on purpose and record what passed through them. Time
 * limits are read from a fake clock, which lets them be compared exactly.
 */
#include "localcontrol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace tavmin::localcontrol {
namespace {

using namespace std::chrono_literals;

// Sixteen digits in lower case and sixteen in upper case: exactly 32 characters, reaching both
// letter ranges of the hex check.
const std::string kId = "0123456789abcdef0123456789ABCDEF";

// Passes Valid as it stands for a plain operation; an administrator action still needs an
// endpoint.
Request Make(std::string op) {
  Request r;
  r.version = "1.0";
  r.request_id = kId;
  r.operation = std::move(op);
  return r;
}

TEST(RequestTest, Validity) {
  struct Case {
    const char* name;
    Request request;
    bool valid;
  };
  // Takes the request by value, so editing one case leaves the shared setup request untouched for
  // the next.
  auto with = [](Request r, auto edit) {
    edit(r);
    return r;
  };
  // Satisfies the rules of all three administrator actions, so later cases can swap the operation
  // and change one more field.
  const Request setup = with(Make("mac_setup"), [](Request& r) {
    r.endpoint = "/private/tmp/w/s";
    r.authorization.assign(32, 7);
  });
  const std::vector<Case> cases = {
      {"status", Make("status"), true},
      {"each plain operation", Make("network_deactivation_status"), true},
      {"mac_activate_runtime", Make("mac_activate_runtime"), true},
      {"unknown operation", Make("shutdown"), false},
      {"version 1.1", with(Make("status"), [](Request& r) { r.version = "1.1"; }), false},
      {"31-character id", with(Make("status"), [](Request& r) { r.request_id.pop_back(); }), false},
      {"non-hex id", with(Make("status"), [](Request& r) { r.request_id[0] = 'g'; }), false},
      {"status with endpoint", with(Make("status"), [](Request& r) { r.endpoint = "x"; }), false},
      {"status with authorization", with(Make("status"), [](Request& r) { r.authorization = {1}; }), false},
      {"status with prepare", with(Make("status"), [](Request& r) { r.prepare_authorization = true; }), false},
      {"doctor with erase", with(Make("doctor"), [](Request& r) { r.erase_data = true; }), false},
      {"mac_setup", setup, true},
      {"mac_setup preparing", with(setup, [](Request& r) { r.prepare_authorization = true; }), true},
      {"mac_setup without authorization", with(setup, [](Request& r) { r.authorization.clear(); }), true},
      {"mac_setup without endpoint", with(setup, [](Request& r) { r.endpoint.clear(); }), false},
      {"mac_setup with erase", with(setup, [](Request& r) { r.erase_data = true; }), false},
      {"mac_approve_setup with erase",
       with(setup, [](Request& r) {
         // The same edit passes in the next case, where only the operation differs: erase_data
         // belongs to mac_uninstall alone.
         r.operation = "mac_approve_setup";
         r.erase_data = true;
       }),
       false},
      {"mac_uninstall with erase",
       with(setup, [](Request& r) {
         r.operation = "mac_uninstall";
         r.erase_data = true;
       }),
       true},
      {"128-byte endpoint", with(setup, [](Request& r) { r.endpoint.assign(128, 'e'); }), true},
      {"129-byte endpoint",
       with(setup, [](Request& r) {
         // One byte past the endpoint limit, and on another action than the 128-byte case, as the
         // bound is common to all three.
         r.operation = "mac_uninstall";
         r.endpoint.assign(129, 'e');
       }),
       false},
      {"64-byte authorization", with(setup, [](Request& r) { r.authorization.assign(64, 1); }), true},
      {"65-byte authorization", with(setup, [](Request& r) { r.authorization.assign(65, 1); }), false},
  };
  // The case name is printed on a mismatch, and EXPECT lets the remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(c.request.Valid(), c.valid) << c.name;
}

TEST(RequestTest, KeysInOrderAndEmptyOnesLeftOut) {
  Request r = Make("mac_uninstall");
  r.request_id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(strictjson::Marshal(r),
            R"({"version":"1.0","request_id":"0123456789abcdef0123456789abcdef","operation":"mac_uninstall"})");
  r.endpoint = "/e";
  // These two bytes encode to both '+' and '/', which tells the standard base64 alphabet from the
  // URL-safe one; the single '=' shows that padding is kept.
  r.authorization = {0xfb, 0xff};
  r.prepare_authorization = true;
  r.erase_data = true;
  EXPECT_EQ(strictjson::Marshal(r),
            R"({"version":"1.0","request_id":"0123456789abcdef0123456789abcdef","operation":"mac_uninstall",)"
            R"("endpoint":"/e","authorization":"+/8=","prepare_authorization":true,"erase_data":true})");

  Response resp;
  resp.version = "1.0";
  resp.request_id = "ab";
  resp.status = "completed";
  EXPECT_EQ(strictjson::Marshal(resp), R"({"version":"1.0","request_id":"ab","status":"completed"})");
  resp.code = "x";
  // The spaces inside this value are gone from the expected output: raw data is compacted when it
  // is embedded.
  resp.data.text = R"({ "b" : [1, 2] })";
  EXPECT_EQ(strictjson::Marshal(resp),
            R"({"version":"1.0","request_id":"ab","status":"completed","code":"x","data":{"b":[1,2]}})");
}

TEST(RequestTest, DecodeIsStrict) {
  const std::string ok = R"({"version":"1.0","request_id":")" + kId + R"(","operation":"status"})";
  Request r;
  ASSERT_TRUE(decode(ok, r).ok());
  EXPECT_TRUE(r.Valid());
  // In order: an undeclared key, a repeated key, a second value after the object, a number where a
  // string belongs, broken base64, a byte order mark and an enclosing array. Each must fail in
  // decode itself, before Valid is asked.
  for (const std::string& bad : {
           R"({"version":"1.0","request_id":")" + kId + R"(","operation":"status","extra":1})",
           R"({"version":"1.0","version":"1.0","request_id":")" + kId + R"(","operation":"status"})",
           ok + " {}",
           R"({"version":1,"request_id":")" + kId + R"(","operation":"status"})",
           R"({"version":"1.0","request_id":")" + kId + R"(","operation":"status","authorization":"***"})",
           std::string("\xef\xbb\xbf") + ok,
           std::string("[") + ok + "]",
       }) {
    // A fresh record each time, so nothing from an earlier attempt can affect the result.
    Request out;
    EXPECT_FALSE(decode(bad, out).ok()) << bad;
  }
}

TEST(PairingStateTest, LenientDataStrictNowhereElse) {
  // Lenient mode skips later_key, which strict decoding would refuse, so a reply with added keys
  // can still be read.
  PairingState s;
  ASSERT_TRUE(strictjson::UnmarshalRecord(R"({"needs_setup":true,"later_key":{"x":1},"removed_at":"2026-01-05T09:00:00Z"})",
                                          s, strictjson::Mode::kLenient)
                  .ok());
  EXPECT_TRUE(s.needs_setup);
  EXPECT_EQ(s.removed_at.Format(), "2026-01-05T09:00:00Z");
  EXPECT_FALSE(s.answered);
  EXPECT_EQ(strictjson::Marshal(PairingState{}), "{}");
  // Neither this field nor recovery is listed in JsonFields, so setting them must leave the
  // encoded text without a trace of either.
  s.answered = true;
  s.recovery = "state_unavailable";
  EXPECT_EQ(strictjson::Marshal(s), R"({"removed_at":"2026-01-05T09:00:00Z","needs_setup":true})");
}

// Hands out its bytes in the chunks given, then the end of the stream; counts what was taken.
class ChunkReader final : public Reader {
 public:
  // Chunks must not be empty: Read would return 0 for one, which frame takes as the end of the
  // stream.
  explicit ChunkReader(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (next_ == chunks_.size()) return size_t{0};
    std::string& c = chunks_[next_];
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    // A chunk larger than the buffer keeps its remainder for the next call; next_ moves on only
    // once the chunk is used up.
    c.erase(0, n);
    if (c.empty()) ++next_;
    taken += n;
    return n;
  }
  size_t taken = 0;

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

TEST(FrameTest, LimitCountsTheNewline) {
  // 4095 bytes and the newline make 4096, exactly kRequestLimit.
  const std::string fits(4095, 'a');
  ChunkReader exact({fits + "\n"});
  auto line = frame(exact, kRequestLimit);
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, fits);

  // Now the line has 4096 bytes before its newline. frame fills its first 4096 bytes, grows to
  // 4097, reads the newline there and refuses, since 4096 + 1 is over the limit.
  ChunkReader over({fits + "a\n"});
  EXPECT_TRUE(failure::Is(frame(over, kRequestLimit).error(), ErrInvalidFrame));
  EXPECT_LE(over.taken, kRequestLimit + 1);

  // A peer that streams forever is read no further than the limit allows.
  ChunkReader endless(std::vector<std::string>(300, std::string(1000, 'x')));
  // The reader holds 300000 bytes, more than the 262145 frame may take, so the refusal comes from
  // the limit and not from the stream running out.
  EXPECT_TRUE(failure::Is(frame(endless, kResponseLimit).error(), ErrInvalidFrame));
  EXPECT_EQ(endless.taken, kResponseLimit + 1);

  // The newline arrives at the start of the third chunk, and the text after it must not show up in
  // the line.
  ChunkReader split({"{\"a\"", ":1}", "\nafter"});
  EXPECT_EQ(*frame(split, 64), "{\"a\":1}");

  // Complete JSON is still no frame without its newline: the second read returns 0 and the two
  // bytes are discarded.
  ChunkReader unterminated({"{}"});
  EXPECT_TRUE(failure::Is(frame(unterminated, 64).error(), ErrInvalidFrame));
  ChunkReader empty({});
  EXPECT_TRUE(failure::Is(frame(empty, 64).error(), ErrInvalidFrame));
}

class FailingReader final : public Reader {
 public:
  // frame does not pass this error on; its caller sees the same code as for a line that is too
  // long.
  base::Result<size_t> Read(std::span<char>) override { return base::Errno(ECONNRESET, "read"); }
};

TEST(FrameTest, AStreamErrorIsAnInvalidFrame) {
  FailingReader r;
  EXPECT_TRUE(failure::Is(frame(r, 64).error(), ErrInvalidFrame));
}

// Takes at most step bytes a call; a step of 0 takes nothing and reports nothing.
class StepWriter final : public Writer {
 public:
  explicit StepWriter(size_t step) : step_(step) {}
  base::Result<size_t> Write(std::span<const char> buf) override {
    const size_t n = std::min(step_, buf.size());
    out.append(buf.data(), n);
    return n;
  }
  std::string out;

 private:
  size_t step_;
};

TEST(FrameTest, WriteFrameWritesEverythingOrFails) {
  // The line is 8 bytes with its newline, so it goes out in writes of 3, 3 and 2.
  StepWriter slow(3);
  ASSERT_TRUE(writeFrame(slow, R"({"a":1})").ok());
  EXPECT_EQ(slow.out, "{\"a\":1}\n");
  // The first write takes 0 bytes without an error, which writeFrame must turn into one instead of
  // trying again.
  StepWriter stuck(0);
  EXPECT_TRUE(base::Is(writeFrame(stuck, "{}"), ErrShortWrite));
}

TEST(RequestContextTest, AdministratorActionsGetSixMinutes) {
  testing::FakeClock clock;
  // Both plain operations expect the short limit and all three administrator actions the long one.
  for (const auto& [op, limit] : std::vector<std::pair<std::string, base::nanoseconds>>{
           {"status", 5s}, {"operator_stop", 5s}, {"mac_setup", 360s}, {"mac_approve_setup", 360s},
           {"mac_uninstall", 360s}}) {
    auto [ctx, cancel] = requestContext(base::Context::Background(), op, clock);
    // Without a deadline there would be no value to dereference below, so this check has to end
    // the test.
    ASSERT_TRUE(ctx.Remaining().has_value()) << op;
    EXPECT_EQ(*ctx.Remaining(), limit) << op;
  }
}

}  // namespace
}  // namespace tavmin::localcontrol
