/*
 * Feeds literal heads to ParseRequestHead and checks the parsed fields or the refusal. No server
 * or socket is involved, so a failure here points at the parser alone.
 */
#include "testing/controller/http_head.h"

#include <gtest/gtest.h>

namespace tavmin::testing {
namespace {

TEST(RequestHead, KeepsHeadersInArrivalOrderAndSplitsTheQuery) {
  // "alpha:2 " has no blank after the colon and one at the end; both spellings must give the bare
  // value "2".
  auto head = ParseRequestHead(
      "GET /agent/events?protocol_version=1.0&x=y HTTP/1.1\r\nZeta: 1\r\nalpha:2 \r\n"
      "Host: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->path, "/agent/events");
  EXPECT_EQ(head->query, "protocol_version=1.0&x=y");
  Headers want = {{"Zeta", "1"}, {"alpha", "2"}, {"Host", "127.0.0.1"}};
  EXPECT_EQ(head->headers, want);
  EXPECT_TRUE(head->keep_alive);
  EXPECT_EQ(head->content_length, 0u);
}

TEST(RequestHead, ReadsLengthAndConnection) {
  // Repeats the same length under another spelling and writes "Close" with a capital, so names and
  // the close value must ignore case and equal duplicates must pass.
  auto head = ParseRequestHead(
      "POST /a HTTP/1.1\r\nContent-Length: 12\r\ncontent-length: 12\r\nConnection: Close\r\n\r\n");
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->content_length, 12u);
  EXPECT_FALSE(head->keep_alive);
  // HTTP/1.0 turns keep_alive off without any Connection header.
  auto old = ParseRequestHead("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->keep_alive);
}

TEST(RequestHead, RefusesWhatACarefulServerRefuses) {
  // Apart from the empty string, each entry is meant to break one rule, so a case that parses
  // points at the check that was lost.
  const char* cases[] = {
      "",
      "GET / HTTP/1.1\r\n",                               // no blank line
      "\r\n\r\n",                                         // no request line
      "GET  / HTTP/1.1\r\n\r\n",                          // two blanks
      "GET / HTTP/1.1 \r\n\r\n",                          // trailing blank
      "GET a HTTP/1.1\r\n\r\n",                           // target not absolute path
      "GET / HTTP/2\r\n\r\n",                             // version
      "G(T / HTTP/1.1\r\n\r\n",                           // method token
      "GET / HTTP/1.1\r\nNo-Colon\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nA: x\ry\r\n\r\n",                // bare CR in a value
      "GET / HTTP/1.1\nA: 1\r\n\r\n",                     // bare LF
      "GET / HTTP/1.1\r\nA: \x01\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n",  // over 2 MiB
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseRequestHead(c).ok()) << c;
  }
  // 2097152 is 2 * 1024 * 1024, exactly the limit, which is still accepted. The parser sees only
  // the head, so no body is needed.
  EXPECT_TRUE(ParseRequestHead("POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n").ok());
  // The value alone fills the limit; the request line, the name and the line ends bring it to
  // 65559 bytes against 65536.
  std::string huge = "GET / HTTP/1.1\r\nA: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n";
  EXPECT_FALSE(ParseRequestHead(huge).ok());
}

}  // namespace
}  // namespace tavmin::testing
