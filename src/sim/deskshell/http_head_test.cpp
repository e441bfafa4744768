/*
 * Checks the head parser, path decoding and the chunked reader on literal inputs. The reader is
 * fed a body whole and then one byte at a time, because its state has to survive a split at each
 * point. Refusals are tested only as failures, without comparing the error text, so messages can
 * be reworded freely.
 */
#include "sim/deskshell/http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmin::sim::deskshell {
namespace {

TEST(RequestHead, KeepsTheFieldsAndFraming) {
  // "Chunked" is capitalized to show that the coding's name is compared without case, and the
  // blanks around "v" must be trimmed.
  auto h = ParseRequestHead(
      "POST /a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nTransfer-Encoding: Chunked\r\nX-A:  v \r\n\r\n");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->method, "POST");
  EXPECT_EQ(h->target_path, "/a%20b");
  EXPECT_EQ(h->query, "x=1");
  EXPECT_TRUE(h->chunked);
  EXPECT_FALSE(h->content_length);
  ASSERT_EQ(h->headers.size(), 3u);
  EXPECT_EQ(h->headers[2].second, "v");
  EXPECT_EQ(*DecodePath(h->target_path), "/a b");

  // HTTP/1.0 alone turns keep_alive off, with no Connection field. The leading zeros of "0012" are
  // read as decimal, giving 12.
  auto old = ParseRequestHead("GET / HTTP/1.0\r\nContent-Length: 0012\r\n\r\n");
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->keep_alive);
  EXPECT_EQ(old->content_length, 12u);
}

TEST(RequestHead, RefusesWhatACarefulServerWould) {
  // Well formed apart from its length, so only the size limit can refuse it.
  const std::string big = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHead, 'a') + "\r\n\r\n";
  for (std::string head : {
           std::string("GET / HTTP/1.1\r\n"),                                   // unterminated
           std::string("GET / HTTP/1.1\n\r\n\r\n"),                             // bare line feed
           std::string("GET  / HTTP/1.1\r\n\r\n"),                              // request line
           std::string("GET http://x/ HTTP/1.1\r\n\r\n"),                       // absolute target
           std::string("GET / HTTP/2\r\n\r\n"),                                 // version
           std::string("GET / HTTP/1.1\r\n folded\r\n\r\n"),                   // folding
           std::string("GET / HTTP/1.1\r\nNo colon\r\n\r\n"),                   // header name
           std::string("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"),                   // control in value
           std::string("GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),         // length
           std::string("GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"),
           big,
       }) {
    EXPECT_FALSE(ParseRequestHead(head).ok()) << head.substr(0, 80);
  }
  // In order: no digits, one digit, digits that are not hexadecimal, and an escape that decodes to
  // NUL.
  for (const char* path : {"/%", "/%2", "/%zz", "/a%00b"}) EXPECT_FALSE(DecodePath(path).ok()) << path;
}

// One body fed in a single call. The used field is compared only when end is kDone, where it marks
// the start of the next request.
struct ChunkCase {
  const char* name;
  std::string in;
  size_t limit;
  ChunkedReader::State end;
  std::string body;
  size_t used;
};

TEST(ChunkedReader, DecodesAndRefusesFedWhole) {
  using S = ChunkedReader::State;
  // In the first row the body takes 3 + 7 bytes for "hello", 7 + 5 for "abc", 3 for the zero size,
  // 6 for the trailer field and 2 for the blank line: 33 in all, leaving "GET" unread. The row one
  // past the limit stops after the size line, so its body is empty.
  const ChunkCase cases[] = {
      {"two chunks, extension, trailer, next request after", "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\nGET", 100,
       S::kDone, "helloabc", 33},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", 100, S::kDone, "0123456789", 20},
      {"exactly the limit", "4\r\nabcd\r\n0\r\n\r\n", 4, S::kDone, "abcd", 14},
      {"one past the limit", "5\r\nabcde\r\n0\r\n\r\n", 4, S::kTooLarge, "", 3},
      {"huge size", "ffffffffffffffff\r\n", 100, S::kTooLarge, "", 18},
      {"size too long", "00000000000000001\r\n", 100, S::kBad, "", 19},
      {"not hex", "g\r\n", 100, S::kBad, "", 2},
      {"negative", "-1\r\n", 100, S::kBad, "", 3},
      {"empty size", "\r\n", 100, S::kBad, "", 2},
      {"bare line feed", "3\nabc\r\n", 100, S::kBad, "", 2},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", 100, S::kBad, "abc", 9},
      {"unfinished", "3\r\nab", 100, S::kMore, "ab", 5},
  };
  for (const auto& c : cases) {
    ChunkedReader r(c.limit);
    size_t used = 0;
    EXPECT_EQ(r.Feed(c.in, used), c.end) << c.name;
    EXPECT_EQ(r.Body(), c.body) << c.name;
    if (c.end == S::kDone) {
      EXPECT_EQ(used, c.used) << c.name;
    }
  }
}

TEST(ChunkedReader, SameResultByteByByte) {
  const std::string in = "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n";
  ChunkedReader r;
  ChunkedReader::State st = ChunkedReader::State::kMore;
  for (size_t i = 0; i < in.size(); ++i) {
    // Asserted before each byte, so finishing early fails the test: kDone may come only with the
    // last line feed.
    ASSERT_EQ(st, ChunkedReader::State::kMore) << i;
    size_t used = 0;
    st = r.Feed(std::string_view(in).substr(i, 1), used);
    ASSERT_EQ(used, 1u);
  }
  EXPECT_EQ(st, ChunkedReader::State::kDone);
  EXPECT_EQ(r.Body(), "helloabc");
}

TEST(ChunkedReader, EndlessTrailerIsRefused) {
  ChunkedReader r;
  size_t used = 0;
  // The zero size alone does not end the body; the reader still waits for the trailer's blank
  // line.
  ASSERT_EQ(r.Feed("0\r\n", used), ChunkedReader::State::kMore);
  std::string trailer;
  // Each line counts 28 bytes without its line feed, far below the limit for one line. The total
  // passes 16384 in the 586th line, so it is the sum over the trailer that refuses this input.
  for (int i = 0; i < 2000; ++i) trailer += "X-Pad: " + std::string(20, 'a') + "\r\n";
  EXPECT_EQ(r.Feed(trailer, used), ChunkedReader::State::kBad);
}

}  // namespace
}  // namespace tavmin::sim::deskshell
