/*
 * Checks the setup lines at their length limit, the strictness of decoding, the difference between
 * a closed stream and a malformed line, the exact JSON text written, and the links ScanLink makes
 * or refuses. Pipe stands in for both ends of the connection: a LineReader pulls prepared bytes
 * from it, and Write leaves its output there for comparison. Read and Write return an error that
 * tests as true, so ASSERT_FALSE around them means success.
 */
#include "desktop/firstrun/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tavmin::desktop::firstrun {
namespace {

// A stream of fixed bytes handed out in pieces of at most chunk bytes; what is written collects
// in written, one entry per call.
class Pipe final : public localcontrol::Reader, public localcontrol::Writer {
 public:
  // The default chunk is far larger than the reader's buffer, so by default the buffer size alone
  // limits a read.
  explicit Pipe(std::string data = "", size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Once the data is used up this is 0, which LineReader takes as the end of the stream.
    const size_t n = std::min({buf.size(), data_.size() - at_, chunk_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const char> buf) override {
    // Written bytes are kept apart from data_, so they are not read back; one entry per call lets
    // a test see that a line went out in a single write.
    written.emplace_back(buf.data(), buf.size());
    return buf.size();
  }
  std::vector<std::string> written;

 private:
  std::string data_;
  size_t at_ = 0;
  size_t chunk_;
};

// An event whose JSON text is exactly size bytes: {"event":"failed","code":"xxx…"}.
std::string EventOfSize(size_t size) {
  // The frame is 28 bytes long, so a size of 4,095 gets 4,067 x's. A size below 28 would wrap
  // around in the subtraction.
  const std::string frame = R"({"event":"failed","code":""})";
  return R"({"event":"failed","code":")" + std::string(size - frame.size(), 'x') + R"("})";
}

TEST(SetupLines, ALineFillsTheBufferExactlyAndNoMore) {
  const std::string fits = EventOfSize(kSetupTextLimit);
  const std::string longer = EventOfSize(kSetupTextLimit + 1);
  ASSERT_EQ(fits.size(), 4095u);

  // Read: whole, and in small pieces after a short line that leaves bytes in the buffer.
  for (const size_t chunk : {size_t{1 << 20}, size_t{7}}) {
    // The first line takes 23 bytes with its line feed. In large pieces the first read fills all
    // 4,096 bytes, 4,073 of them from the long line, so the reader must move those to the front
    // before the last 23 fit. In pieces of 7 the short line is complete after four reads, with 5
    // bytes of the next one left over.
    Pipe in(R"({"event":"activating"})" "\n" + fits + "\n" + R"({"event":"done"})" "\n", chunk);
    LineReader lines(in);
    Event e;
    ASSERT_FALSE(Read(lines, e)) << chunk;
    EXPECT_EQ(e.event, "activating");
    ASSERT_FALSE(Read(lines, e)) << chunk;
    EXPECT_EQ(e.code.size(), 4095u - 28u);
    ASSERT_FALSE(Read(lines, e)) << chunk;
    EXPECT_EQ(e.event, "done");
    // The earlier lines used up all the data, so the next read finds a clean end and not a
    // malformed line.
    EXPECT_TRUE(base::Is(Read(lines, e), ErrEndOfStream));
  }
  {
    // The text alone fills the 4,096-byte buffer, so the reader gives up before it reaches the
    // line feed.
    Pipe in(longer + "\n");
    LineReader lines(in);
    Event e;
    EXPECT_TRUE(failure::Is(Read(lines, e), ErrSetupProtocol));
  }

  // Write: the text and its line feed in one write; a longer text writes nothing.
  Event e;
  {
    // Reading the line first gives a record whose text is known to be exactly 4,095 bytes, so
    // writing it must reproduce the same line.
    Pipe in(fits + "\n");
    LineReader lines(in);
    ASSERT_FALSE(Read(lines, e));
  }
  Pipe out;
  ASSERT_FALSE(Write(out, e));
  EXPECT_EQ(out.written, std::vector<std::string>{fits + "\n"});
  // One more character makes the text 4,096 bytes, the first length that is refused.
  e.code.push_back('x');
  EXPECT_TRUE(failure::Is(Write(out, e), ErrSetupProtocol));
  // The count stays at the one earlier write, so the refused record left no partial line behind.
  EXPECT_EQ(out.written.size(), 1u);
}

TEST(SetupLines, OnlyOneStrictObjectOfTheRecordPerLine) {
  // Each line breaks one rule and must come back as a protocol error, not as the end of the
  // stream. The spaced pair shows that the white space allowed after an object does not let a
  // second object follow.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"undeclared key", R"({"event":"code","code":"ABCD","foo":1})"},
      {"two objects", R"({"event":"done"}{"event":"done"})"},
      {"two objects spaced", R"({"event":"done"} {"event":"done"})"},
      {"an array", R"([{"event":"done"}])"},
      {"a text", R"("done")"},
      {"empty line", ""},
      {"wrong type", R"({"event":"offline","offline":"yes"})"},
      {"fractional attempt", R"({"event":"matched","attempt":1.5})"},
      {"duplicate key", R"({"event":"done","event":"failed"})"},
      {"unterminated", R"({"event":"done")"},
      {"invalid UTF-8", "{\"event\":\"done\",\"account\":\"\xff\"}"},
  };
  for (const auto& [name, line] : refused) {
    // A new pipe and reader for each case keep one refused line from affecting the next.
    Pipe in(line + "\n");
    LineReader lines(in);
    Event e;
    EXPECT_TRUE(failure::Is(Read(lines, e), ErrSetupProtocol)) << name;
  }

  // The first line ends in two spaces, which are accepted. The second would be a valid answer but
  // for its undeclared key, and it must not overwrite the answer already read.
  Pipe in(R"({"answer":"join","attempt":3}  )" "\n" R"({"answer":"select","account":"kid","foo":true})" "\n");
  LineReader lines(in);
  Answer a;
  ASSERT_FALSE(Read(lines, a));
  EXPECT_EQ(a, (Answer{.answer = "join", .attempt = 3}));
  EXPECT_TRUE(failure::Is(Read(lines, a), ErrSetupProtocol));
  EXPECT_EQ(a, (Answer{.answer = "join", .attempt = 3})) << "a refused line changes nothing";
}

TEST(SetupLines, TheStreamsEndIsNotAProtocolFault) {
  // The second text is a complete object without a line feed. The reader needs the line feed to
  // end a line, so it reports the end of the stream and the object is not delivered.
  for (const std::string data : {"", R"({"event":"done"})"}) {
    Pipe in(data);
    LineReader lines(in);
    Event e;
    const base::Error err = Read(lines, e);
    EXPECT_TRUE(base::Is(err, ErrEndOfStream)) << data;
    EXPECT_FALSE(failure::Is(err, ErrSetupProtocol)) << data;
  }
}

TEST(SetupLines, KeysInTheirOrderAndEmptyOnesLeftOut) {
  // The expected texts fix the key order, which is that of JsonFields. The first two differ only
  // in the flag: false leaves the key out, true writes it, whatever the event is called.
  const std::vector<std::pair<Event, std::string>> events = {
      {{.event = "offline"}, R"({"event":"offline"})"},
      {{.event = "offline", .offline = true}, R"({"event":"offline","offline":true})"},
      {{.event = "matched", .group = "Fam", .manager = "m@x.example", .attempt = 2, .approval = "/a"},
       R"({"event":"matched","group":"Fam","manager":"m@x.example","attempt":2,"approval":"/a"})"},
      {{.event = "code", .code = "AB-CD", .expires_at = "2026-01-05T09:10:00Z", .renewed = "expired"},
       R"({"event":"code","code":"AB-CD","expires_at":"2026-01-05T09:10:00Z","renewed":"expired"})"},
      {{.event = "accounts", .accounts = {"a", "b"}}, R"({"event":"accounts","accounts":["a","b"]})"},
  };
  for (const auto& [event, line] : events) {
    Pipe out;
    ASSERT_FALSE(Write(out, event));
    EXPECT_EQ(out.written, std::vector<std::string>{line + "\n"});
  }
  // Both answers go to one pipe, so the two entries also show that each record is its own write.
  // Neither sets attempt, and its 0 is left out.
  Pipe out;
  ASSERT_FALSE(Write(out, Answer{.answer = "retry"}));
  ASSERT_FALSE(Write(out, Answer{.answer = "select", .account = "kid"}));
  EXPECT_EQ(out.written, (std::vector<std::string>{R"({"answer":"retry"})" "\n",
                                                   R"({"answer":"select","account":"kid"})" "\n"}));
}

TEST(ScanLink, OnlyAPlainOriginAndAWellFormedCode) {
  struct Case {
    std::string origin;
    std::string code;
    std::string link;
  };
  // An empty link means refusal. Of two trailing slashes only one is removed, and the other then
  // counts as a path. The codes cover both ends of the length range: 4 and 16 characters pass, 3
  // and 17 fail. A bare colon after the host fails because a port needs at least one digit.
  const std::vector<Case> cases = {
      {"https://tavmin.example/", "AB12-C3", "https://tavmin.example/add?code=AB12-C3"},
      {"https://tavmin.example", "ABCD", "https://tavmin.example/add?code=ABCD"},
      {"http://127.0.0.1:8443", "0123456789ABCDEF", "http://127.0.0.1:8443/add?code=0123456789ABCDEF"},
      {"https://[::1]:8443/", "ABCD", "https://[::1]:8443/add?code=ABCD"},
      {"https://tavmin.example//", "ABCD", ""},
      {"https://tavmin.example/app", "ABCD", ""},
      {"https://tavmin.example?x=1", "ABCD", ""},
      {"https://tavmin.example#top", "ABCD", ""},
      {"https://user@tavmin.example", "ABCD", ""},
      {"https://tavmin .example", "ABCD", ""},
      {"https://tavm\xc3\xafn.example", "ABCD", ""},
      {"https://tavmin.example\n", "ABCD", ""},
      {"ftp://tavmin.example", "ABCD", ""},
      {"https://", "ABCD", ""},
      {"https:tavmin.example", "ABCD", ""},
      {"https://tavmin.example:", "ABCD", ""},
      {"https://tavmin.example:ab", "ABCD", ""},
      {"tavmin.example", "ABCD", ""},
      {"https://tavmin.example", "AB12-c3", ""},
      {"https://tavmin.example", "ABC", ""},
      {"https://tavmin.example", "0123456789ABCDEFG", ""},
      {"https://tavmin.example", "AB CD", ""},
      {"https://tavmin.example", "", ""},
  };
  for (const auto& [origin, code, link] : cases) {
    EXPECT_EQ(ScanLink(origin, code), link) << origin << " " << code;
  }
}

}  // namespace
}  // namespace tavmin::desktop::firstrun
