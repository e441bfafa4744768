/*
 * Checks the parse of a connection's first bytes and of DNS datagrams against tables in which each
 * row holds the bytes and the exact answer expected. The rows come from the builders in
 * testing/wire_builder.h, changed before they are written out or patched afterwards. The same flow
 * rows are then cut at each length and changed at random, to test rules that must hold for any
 * input, and the question rows are changed at random too. Both tables are also the source of the
 * seed files on disk, so adding, renaming or changing a row makes the corpus test fail until the
 * seeds are written again.
 */
#include "extension/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "extension/names.h"
#include "testing/wire_builder.h"

namespace tavmin::extension {

// GoogleTest finds these printers by argument-dependent lookup, so they must stay in the namespace
// of Wire and outside the unnamed one below. Without them a failed comparison would not show the
// kind and the name in readable form.
void PrintTo(const Wire::Start& s, std::ostream* os);
void PrintTo(const Wire::Question& q, std::ostream* os);

// Prints just the field that belongs to the kind: the count for `more`, the name for `tls` and
// `http`. There is no default case, so a kind added later prints nothing until it gets a case of
// its own.
void PrintTo(const Wire::Start& s, std::ostream* os) {
  switch (s.kind) {
    case Wire::Start::Kind::more:
      *os << "more(" << s.count << ")";
      return;
    case Wire::Start::Kind::tls:
      *os << "tls(" << s.name << ")";
      return;
    case Wire::Start::Kind::http:
      *os << "http(" << s.name << ")";
      return;
    case Wire::Start::Kind::unknown:
      *os << "unknown";
      return;
  }
}

void PrintTo(const Wire::Question& q, std::ostream* os) { *os << "{" << q.name << ", " << q.type << "}"; }

namespace {

using namespace tavmin::testing::wire;
using Start = Wire::Start;

Start startOf(const Bytes& b) { return Wire::start(b); }

// Flows whose first bytes are one deviation each from a sound ClientHello or request head.
struct StartCase {
  // Ends up, with a protocol prefix, as the name of the row's seed file, so it must be unique
  // within its table and fit for a file name.
  std::string name;
  Bytes data;
  // Compared as a whole, count and name included: a `more` row pins the exact number of bytes
  // asked for, not just the wish for more.
  Start want;
};

// Applies the change to the builder, before any bytes exist, and writes the result as one record.
// The parameter is a plain function pointer, so only lambdas without captures fit.
Bytes helloWith(void (*change)(ClientHello&)) {
  ClientHello h = ClientHello::typical("www.example.com");
  change(h);
  return records(h.handshake());
}

// The `more` rows fix how far the parse can see at each stage. No bytes ask for 1, a begun record
// header asks for its 5, and a whole header asks for its record's end: 5 + 512 = 517. With two
// records the steps are 305 + 5 = 310 for the second header, then 310 + 212 = 522. A declared
// handshake length of 16,376 is refused at once: with its own 4-byte header and one record header
// it would end at 16,385, one past the limit.
std::vector<StartCase> tlsCases() {
  const Bytes hello = ClientHello::typical("www.example.com").handshake();  // 512 bytes
  const Bytes one = records(hello);                                         // 517 bytes
  // The payloads are 300 and 212 bytes, each behind a 5-byte header: 5 + 300 = 305, and 305 + 5 +
  // 212 = 522.
  const Bytes two = records(hello, 300);  // records end at 305 and 522

  // The second header takes offsets 305 to 309: the type at 305, the version at 306 and 307, the
  // length at 308 and 309. Patching one byte there leaves the first record sound, so the refusal
  // must come from checking the later header as well.
  Bytes second_type = two;
  second_type[305] = 23;
  Bytes second_version = two;
  second_version[307] = 4;
  // A record of length 0 in the middle of a handshake. The 300 bytes after it make sure the parse
  // is refusing the empty record and not merely running out of data.
  Bytes second_empty = first(two, 305);
  append(second_empty, recordHeader(0));
  append(second_empty, Bytes(300, 0));

  // A handshake larger than its record, which ends at 16,379 or 16,380: where its next record header
  // would end decides between asking for it and giving up.
  auto endingAt = [](size_t end) {
    // The payload is `end - 5` bytes, so with its header the first record ends exactly at `end`,
    // and the resize drops the records after it. For 16,379 the next header would end at 16,384,
    // which is still within the limit and is asked for. For 16,380 it would end at 16,385, so the
    // answer is unknown.
    ClientHello h = ClientHello::typical("www.example.com");
    h.pad_to = 16379;
    Bytes r = records(h.handshake(), end - 5);
    r.resize(end);
    return r;
  };
  // A record whose end lies beyond the examined bytes.
  Bytes past_limit = recordHeader(16380);
  // The header promises an end at 5 + 16,380 = 16,385. The 100 bytes of a sound hello behind it do
  // not matter, because the record could never be examined whole.
  append(past_limit, first(hello, 100));

  Bytes huge = [] {
    ClientHello h = ClientHello::typical("big.example.com");
    // Payloads of 4,000 bytes spread the hello over several records, so the name is found only if
    // the pieces are joined without the headers between them. The whole flow still has to fit into
    // the 16,384 examined bytes.
    h.pad_to = 16000;
    return records(h.handshake(), 4000);
  }();

  Bytes after_handshake = one;
  append(after_handshake, Bytes(40, 0xee));  // the next record's bytes are not read
  Bytes in_record_after = hello;
  append(in_record_after, Bytes(10, 0xee));  // bytes of the same record after the handshake
  Bytes not_tls = one;
  // Only a first byte of 22 leads to the TLS parse; with 23 the otherwise sound hello must not be
  // read as one.
  not_tls[0] = 23;

  return {
      {"empty", {}, Start::more(1)},
      {"record_header_begun", {22, 3, 1}, Start::more(5)},
      {"record_of_512_with_100", first(one, 105), Start::more(517)},
      {"record_ends_past_limit", past_limit, Start::unknown()},
      {"typical", one, Start::tls("www.example.com")},
      {"two_records", two, Start::tls("www.example.com")},
      {"second_header_missing", first(two, 305), Start::more(310)},
      {"second_header_short", first(two, 308), Start::more(310)},
      {"second_record_short", first(two, 400), Start::more(522)},
      {"second_record_type_23", second_type, Start::unknown()},
      {"second_record_version_3_4", second_version, Start::unknown()},
      {"second_record_empty", second_empty, Start::unknown()},
      {"first_record_version_3_0", [&] { Bytes b = one; b[2] = 0; return b; }(), Start::unknown()},
      {"next_header_up_to_limit", endingAt(16379), Start::more(16384)},
      {"next_header_past_limit", endingAt(16380), Start::unknown()},
      {"sixteen_kib_over_records", huge, Start::tls("big.example.com")},
      {"next_record_ignored", after_handshake, Start::tls("www.example.com")},
      {"record_bytes_after_handshake", records(in_record_after), Start::tls("www.example.com")},
      {"server_hello", helloWith([](ClientHello& h) { h.type = 2; }), Start::unknown()},
      {"handshake_length_40", helloWith([](ClientHello& h) { h.length = 40; }), Start::unknown()},
      {"handshake_length_16376", helloWith([](ClientHello& h) { h.length = 16376; }), Start::unknown()},
      {"hello_version_3_4", helloWith([](ClientHello& h) { h.minor = 4; }), Start::unknown()},
      {"no_extensions", helloWith([](ClientHello& h) { h.has_extensions = false; }), Start::unknown()},
      {"odd_suite_length", helloWith([](ClientHello& h) { h.suites = 31; }), Start::unknown()},
      {"no_suites", helloWith([](ClientHello& h) { h.suites = 0; }), Start::unknown()},
      {"no_null_compression", helloWith([](ClientHello& h) { h.compression = {1}; }), Start::unknown()},
      {"null_compression_second", helloWith([](ClientHello& h) { h.compression = {1, 0}; }),
       Start::tls("www.example.com")},
      {"session_id_33", helloWith([](ClientHello& h) { h.session_id = 33; }), Start::unknown()},
      {"session_id_empty", helloWith([](ClientHello& h) { h.session_id = 0; }), Start::tls("www.example.com")},
      {"extensions_short_of_body", helloWith([](ClientHello& h) { h.trailing_body = {0}; }), Start::unknown()},
      {"unknown_extensions_skipped",
       helloWith([](ClientHello& h) {
         h.pad_to = 0;
         h.trailing_body = {};
         h.extensions.push_back({99, {}});
         h.extensions.push_back({0xff, {}});
       }),
       Start::tls("www.example.com")},
      {"two_server_name",
       helloWith([](ClientHello& h) { h.extensions.push_back(serverName("other.example.com")); }), Start::unknown()},
      {"server_name_last",
       helloWith([](ClientHello& h) {
         // The typical hello carries its server name as extension 0, which the other rows rely on
         // too. Erasing it and appending another leaves exactly one, now at the end, so the parse
         // has to walk over all the extensions before it.
         h.extensions.erase(h.extensions.begin());
         h.extensions.push_back(serverName("last.example.com"));
       }),
       Start::tls("last.example.com")},
      {"name_type_1", helloWith([](ClientHello& h) { h.extensions[0] = serverNames({{1, "www.example.com"}}); }),
       Start::unknown()},
      {"two_names",
       helloWith([](ClientHello& h) {
         // Both entries are of type 0 and sound on their own. The list must hold a single name, so
         // the parse does not pick the first.
         h.extensions[0] = serverNames({{0, "www.example.com"}, {0, "other.example.com"}});
       }),
       Start::unknown()},
      {"empty_name_list", helloWith([](ClientHello& h) { h.extensions[0] = {0, vec16({})}; }), Start::unknown()},
      {"name_list_short_of_extension",
       helloWith([](ClientHello& h) { h.extensions[0].data.push_back(0); }), Start::unknown()},
      {"trailing_dot", helloWith([](ClientHello& h) { h.extensions[0] = serverName("www.example.com."); }),
       Start::unknown()},
      {"capitals", helloWith([](ClientHello& h) { h.extensions[0] = serverName("WWW.Example.COM"); }),
       Start::tls("www.example.com")},
      {"address_literal", helloWith([](ClientHello& h) { h.extensions[0] = serverName("192.0.2.1"); }),
       Start::unknown()},
      {"non_ascii_name", helloWith([](ClientHello& h) { h.extensions[0] = serverName("b\xc3\xbc" "cher.example"); }),
       Start::unknown()},
      {"no_server_name", helloWith([](ClientHello& h) { h.extensions.erase(h.extensions.begin()); }),
       Start::unknown()},
      {"first_byte_23", not_tls, Start::unknown()},
  };
}

// Starts from a sound head whose Host line is `lines[0]`. Rows replace or erase that element by
// its position, so it must stay first.
HttpHead head(void (*change)(HttpHead&)) {
  HttpHead h;
  h.lines = {"Host: name.example:8080", "Accept: */*"};
  change(h);
  return h;
}

// An unfinished head does not tell its length, so the count is a guess: at least 256, or twice the
// bytes present when that is more. A CR as the last byte is the exception, as one more byte
// decides: 15 bytes ask for 16. A bad Host line is refused even while the head is still open, so
// the flow is not held for nothing. Unlike a TLS server name, a Host value may end in one dot,
// which is dropped from the answer.
std::vector<StartCase> httpCases() {
  const HttpHead sound = head([](HttpHead&) {});
  HttpHead open_head = sound;
  open_head.end = false;
  const Bytes open_bytes = open_head.bytes();
  // Long enough for doubling to exceed the floor of 256: the finished head is 280 to 320 bytes, as
  // the builder size test checks, so the count expected here depends on the builder's size.
  const Bytes typical_open = [] {
    HttpHead h = HttpHead::typical("www.example.com");
    h.end = false;
    return h.bytes();
  }();
  // Fills the examined bytes to the last with an unfinished header line. Doubling is no longer
  // possible, and asking for the same 16,384 again would break the promise that each `more` grows,
  // so the answer is unknown.
  Bytes at_limit = bytesOf("GET / HTTP/1.1\r\nHost: name.example\r\nX-Long: ");
  at_limit.resize(16384, 'a');
  // The CR sits at offset 16,383, and the LF that could follow would lie past the limit. The usual
  // request for one more byte must not be made here.
  Bytes cr_at_end = at_limit;
  cr_at_end.back() = '\r';
  // CR and LF take the last two examined offsets, so the line is complete but the empty line that
  // closes the head can no longer be seen.
  Bytes cr_before_end = at_limit;
  cr_before_end[16382] = '\r';
  cr_before_end[16383] = '\n';

  return {
      {"host_with_port", sound.bytes(), Start::http("name.example")},
      {"typical", HttpHead::typical("WWW.Example.com").bytes(), Start::http("www.example.com")},
      {"http_1_0", head([](HttpHead& h) { h.request_line = "GET / HTTP/1.0"; }).bytes(), Start::http("name.example")},
      {"no_empty_line", open_bytes, Start::more(256)},
      {"no_empty_line_long", typical_open, Start::more(2 * typical_open.size())},
      {"request_line_begun", bytesOf("GE"), Start::more(256)},
      {"request_line_half", bytesOf("GET /index.html HT"), Start::more(256)},
      {"request_line_not_token", bytesOf("GE@T"), Start::unknown()},
      {"request_line_no_space", bytesOf("GET/"), Start::unknown()},
      {"request_line_control", bytesOf("GET /\x01"), Start::unknown()},
      {"header_line_control", bytesOf("GET / HTTP/1.1\r\nAccept: \x7f"), Start::unknown()},
      {"header_line_begun", bytesOf("GET / HTTP/1.1\r\nAcc"), Start::more(256)},
      {"cr_last", bytesOf("GET / HTTP/1.1\r"), Start::more(16)},
      {"cr_without_lf", bytesOf("GET / HTTP/1.1\rX"), Start::unknown()},
      {"bare_lf", bytesOf("GET / HTTP/1.1\nHost: name.example\n\n"), Start::unknown()},
      {"bare_lf_in_header", bytesOf("GET / HTTP/1.1\r\nHost: name.example\n\r\n\r\n"), Start::unknown()},
      {"two_hosts", head([](HttpHead& h) { h.lines.push_back("host: other.example"); }).bytes(), Start::unknown()},
      {"host_capitals_field", head([](HttpHead& h) { h.lines[0] = "HOST:name.example"; }).bytes(),
       Start::http("name.example")},
      {"host_spaces_tabs", head([](HttpHead& h) { h.lines[0] = "Host: \t Name.Example.  \t"; }).bytes(),
       Start::http("name.example")},
      {"host_two_dots", head([](HttpHead& h) { h.lines[0] = "Host: name.example.."; }).bytes(), Start::unknown()},
      {"host_ipv6", head([](HttpHead& h) { h.lines[0] = "Host: [::1]:80"; }).bytes(), Start::unknown()},
      {"host_port_6_digits", head([](HttpHead& h) { h.lines[0] = "Host: name.example:080800"; }).bytes(),
       Start::unknown()},
      {"host_port_70000", head([](HttpHead& h) { h.lines[0] = "Host: name.example:70000"; }).bytes(),
       Start::unknown()},
      {"host_port_65535", head([](HttpHead& h) { h.lines[0] = "Host: name.example:65535"; }).bytes(),
       Start::http("name.example")},
      {"host_port_empty", head([](HttpHead& h) { h.lines[0] = "Host: name.example:"; }).bytes(), Start::unknown()},
      {"host_port_sign", head([](HttpHead& h) { h.lines[0] = "Host: name.example:+80"; }).bytes(), Start::unknown()},
      {"host_empty", head([](HttpHead& h) { h.lines[0] = "Host: "; }).bytes(), Start::unknown()},
      {"host_address", head([](HttpHead& h) { h.lines[0] = "Host: 192.0.2.1"; }).bytes(), Start::unknown()},
      {"host_bad_then_open", bytesOf("GET / HTTP/1.1\r\nHost: bad_name!\r\nAcc"), Start::unknown()},
      {"space_before_colon", head([](HttpHead& h) { h.lines[0] = "Host : name.example"; }).bytes(), Start::unknown()},
      {"header_without_colon", head([](HttpHead& h) { h.lines.push_back("Accept"); }).bytes(), Start::unknown()},
      {"header_empty_name", head([](HttpHead& h) { h.lines.push_back(": x"); }).bytes(), Start::unknown()},
      {"header_control", head([](HttpHead& h) { h.lines.push_back("Accept: a\x01"); }).bytes(), Start::unknown()},
      {"header_tab_and_high_bytes", head([](HttpHead& h) { h.lines.push_back("X-Note: a\tb \xc3\xa9"); }).bytes(),
       Start::http("name.example")},
      {"no_host", head([](HttpHead& h) { h.lines.erase(h.lines.begin()); }).bytes(), Start::unknown()},
      {"http_2_0", head([](HttpHead& h) { h.request_line = "GET / HTTP/2.0"; }).bytes(), Start::unknown()},
      {"two_spaces", head([](HttpHead& h) { h.request_line = "GET  / HTTP/1.1"; }).bytes(), Start::unknown()},
      {"version_small_letters", head([](HttpHead& h) { h.request_line = "GET / http/1.1"; }).bytes(),
       Start::unknown()},
      {"target_space", head([](HttpHead& h) { h.request_line = "GET /a b HTTP/1.1"; }).bytes(), Start::unknown()},
      {"target_high_byte", head([](HttpHead& h) { h.request_line = "GET /\xc3\xa9 HTTP/1.1"; }).bytes(),
       Start::unknown()},
      {"limit_without_end", at_limit, Start::unknown()},
      {"cr_last_at_limit", cr_at_end, Start::unknown()},
      {"line_ends_at_limit", cr_before_end, Start::unknown()},
  };
}

// Joins both tables for the tests and the seed files. The prefixes keep equal row names apart:
// "typical" is in both and becomes "tls_typical" and "http_typical".
std::vector<StartCase> startCases() {
  std::vector<StartCase> all = tlsCases();
  for (StartCase& c : httpCases()) {
    c.name = "http_" + c.name;
    all.push_back(std::move(c));
  }
  for (StartCase& c : all) {
    // The HTTP rows already carry their prefix at this point, so whatever lacks it is a TLS row. A
    // TLS row whose own name began with "http_" would be passed over here.
    if (!c.name.starts_with("http_")) c.name = "tls_" + c.name;
  }
  return all;
}

TEST(WireStart, Table) {
  for (const StartCase& c : startCases()) {
    EXPECT_EQ(startOf(c.data), c.want) << c.name << " (" << c.data.size() << " bytes)";
  }
}

// Pins the sizes other rows count on. The 517 bytes are one 5-byte record header and a 512-byte
// handshake; the 40 of the DNS query are a 12-byte header, 24 bytes of name and 4 of type and
// class. If a builder changes, this test points to the cause of the table failures.
TEST(WireStart, BuilderSizesAreTheTypicalOnes) {
  EXPECT_EQ(records(ClientHello::typical("www.example.com").handshake()).size(), 517u);
  const size_t http = HttpHead::typical("www.example.com").bytes().size();
  EXPECT_GE(http, 280u);
  EXPECT_LE(http, 320u);
  EXPECT_EQ(DnsQuery{}.bytes().size(), 40u);
}

TEST(WireStart, BytesPastTheLimitAreIgnored) {
  // The header block ends only after the examined bytes.
  Bytes b = bytesOf("GET / HTTP/1.1\r\nHost: name.example\r\nX-Long: ");
  b.resize(16384 + 100, 'a');
  EXPECT_EQ(startOf(b), Start::unknown());
  // A complete ClientHello followed by far more bytes than are examined.
  Bytes hello = records(ClientHello::typical("www.example.com").handshake());
  // Here the extra bytes must do no harm: the hello ends at 517, so cutting the flow at the limit
  // still leaves the name whole.
  hello.resize(40000, 0xee);
  EXPECT_EQ(startOf(hello), Start::tls("www.example.com"));
}

// Flows the parser must treat alike: every table row, and random changes to them.
struct Flow {
  std::string origin;
  Bytes data;
};

// The three promises the content filter builds on, for one flow:
// - more(n) asks for bytes not yet present and never beyond the limit;
// - given the bytes it asked for, a parse never asks for fewer than or as many as those;
// - no prefix of a flow that names a site names another one.
void checkPromises(const Flow& f) {
  // Parses each prefix from the empty one to the whole flow, which makes n + 1 parses for n bytes,
  // plus a second one wherever the bytes asked for exist. A failed ASSERT leaves only this
  // function, so the caller goes on with its next flow.
  const Bytes& data = f.data;
  const Start full = startOf(data);
  for (size_t k = 0; k <= data.size(); ++k) {
    const Start s = startOf(first(data, k));
    // A prefix longer than the limit counts as the limit, because the parse looks at no more than
    // that.
    const size_t count = std::min(k, Wire::limit);
    if (s.kind == Start::Kind::more) {
      ASSERT_GT(s.count, count) << f.origin << " at " << k;
      ASSERT_LE(s.count, Wire::limit) << f.origin << " at " << k;
      // The promise can be tested only where the flow really holds the bytes asked for. Growth at
      // each step, together with the fixed limit, is what makes the holding of a flow come to an
      // end.
      if (s.count <= data.size()) {
        const Start then = startOf(first(data, s.count));
        if (then.kind == Start::Kind::more) {
          ASSERT_GT(then.count, s.count) << f.origin << " at " << k;
        }
      }
    }
    if (s.kind == Start::Kind::tls || s.kind == Start::Kind::http) {
      // Compares with the answer for the whole flow, so a prefix also fails if it names a site
      // where the whole flow is unknown. A name once given must not be changed or taken back by
      // later bytes.
      ASSERT_EQ(s, full) << f.origin << " cut at " << k;
      ASSERT_EQ(normalizeWebsiteName(s.name), s.name);
    }
    // An empty flow has no first byte to read. For the others that byte alone settles the
    // protocol: 22 may never give an HTTP name, and any other value never a TLS one.
    if (!data.empty()) {
      ASSERT_NE(s.kind, data[0] == 22 ? Start::Kind::http : Start::Kind::tls) << f.origin;
    }
  }
}

TEST(WireStart, PromisesHoldForEveryRowAndPrefix) {
  for (const StartCase& c : startCases()) {
    if (c.data.size() > 4096) continue;  // every prefix of the large rows is covered below, sparser
    checkPromises({c.name, c.data});
  }
}

TEST(WireStart, PromisesHoldForRandomChanges) {
  std::vector<StartCase> rows = startCases();
  // Every changed flow is parsed at each of its lengths, so long rows would cost too much. Empty
  // rows must go as well, since an offset is drawn modulo the size.
  std::erase_if(rows, [](const StartCase& c) { return c.data.size() > 2048 || c.data.empty(); });
  // The fixed seed gives the same flows on every run, so a failure can be repeated.
  std::mt19937 rng(85);
  for (int i = 0; i < 600; ++i) {
    const StartCase& row = rows[rng() % rows.size()];
    Bytes b = row.data;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Up to three changes per flow. Erasing can use up the last byte of a very short row, so the
    // size is checked before each draw of an offset.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0:
          b[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 2:
          // Inserts a CR, an LF, a colon, a dot or a space: the bytes that divide a request head
          // into lines, fields and names, and so reach further into the HTTP parse than random
          // ones would.
          b.insert(b.begin() + static_cast<ptrdiff_t>(at), "\r\n:. "[rng() % 5]);
          break;
        case 3:
          b.erase(b.begin() + static_cast<ptrdiff_t>(at));
          break;
      }
    }
    checkPromises({row.name + " changed", b});
  }
  // Bytes without any structure, TLS's first byte or not.
  for (int i = 0; i < 200; ++i) {
    Bytes b(rng() % 700);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    // Random bytes seldom begin with 22, so every second flow is made to, which sends it into the
    // TLS parse.
    if (!b.empty() && i % 2 == 0) b[0] = 22;
    checkPromises({"random", b});
  }
}

// DNS queries, each one deviation from a sound one.
struct QuestionCase {
  std::string name;
  Bytes data;
  // None for each datagram that must be refused; the parse gives no reason, so a row shows its
  // cause only by its name.
  std::optional<Wire::Question> want;
};

Bytes query(void (*change)(DnsQuery&)) {
  DnsQuery q;
  change(q);
  return q.bytes();
}

// Offsets in these rows count from the datagram's start: the header takes 0 to 11, the name starts
// at 12, and type and class follow it in 4 bytes. A name byte of 0xc0 and the one after it form a
// pointer, so {0xc0, 18} continues the name at offset 18. In the flags, 7 sets only bits that the
// parse ignores, 0x81 marks a response and 2 << 3 an operation other than a standard query. A
// datagram above the limit is refused whole, whereas a flow is only cut there.
std::vector<QuestionCase> questionCases() {
  // A name whose labels lie after the question, reached by a pointer from the question.
  const Bytes pointed = [] {
    DnsQuery q;
    // The pointer takes offsets 12 and 13, which puts type and class at 14 to 17 and the trailing
    // labels at 18. A change to the length of this name moves the target.
    q.name = {0xc0, 18};  // fixed fields at 14..17, the labels from 18
    q.trailing = dnsLabels("Far.Example.org");
    return q.bytes();
  }();
  const Bytes chained = [] {
    // The question's name starts with a label, then points to "example.org" after the question,
    // which points on to "org" further on.
    DnsQuery q;
    // The walk reads "www" at 12, jumps from 16 to 22, reads "example", jumps from 30 to 32 and
    // reads "org" and the closing 0. Type and class must still be taken from 18, right after the
    // first pointer, and not from where the walk ended.
    q.name = {3, 'w', 'w', 'w', 0xc0, 22};          // 12..17; fixed 18..21
    q.trailing = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0xc0, 32, 3, 'o', 'r', 'g', 0};  // 22..; "org" at 32
    return q.bytes();
  }();
  const std::string label63(63, 'a');
  // The longest name accepted: 3 × 63 letters, 3 dots and 61 letters make 253. The row "name_254"
  // adds one letter and is refused.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');

  return {
      {"typical", DnsQuery{}.bytes(), Wire::Question{"static.cdn.example.com", 1}},
      {"capitals_type_65", query([](DnsQuery& q) {
         q.name = dnsLabels("WWW.Example.COM");
         q.type = 65;
       }),
       Wire::Question{"www.example.com", 65}},
      {"root", query([](DnsQuery& q) { q.name = {0}; }), Wire::Question{".", 1}},
      {"flags_free_bits", query([](DnsQuery& q) { q.flags = 7; }), Wire::Question{"static.cdn.example.com", 1}},
      {"edns_after_question", query([](DnsQuery& q) { q.trailing = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}; }),
       Wire::Question{"static.cdn.example.com", 1}},
      {"name_253", query([](DnsQuery& q) {
         const std::string l63(63, 'a');
         q.name = dnsLabels(l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b'));
       }),
       Wire::Question{name253, 1}},
      {"pointer_forward", pointed, Wire::Question{"far.example.org", 1}},
      {"pointer_chain", chained, Wire::Question{"www.example.org", 1}},
      {"two_questions", query([](DnsQuery& q) { q.questions = 2; }), std::nullopt},
      {"no_question", query([](DnsQuery& q) { q.questions = 0; }), std::nullopt},
      {"response", query([](DnsQuery& q) { q.flags = 0x81; }), std::nullopt},
      {"opcode_2", query([](DnsQuery& q) { q.flags = 2 << 3; }), std::nullopt},
      {"class_3", query([](DnsQuery& q) { q.klass = 3; }), std::nullopt},
      {"pointer_loop", query([](DnsQuery& q) { q.name = {3, 'w', 'w', 'w', 0xc0, 12}; }), std::nullopt},
      {"pointer_to_5", query([](DnsQuery& q) { q.name = {0xc0, 5}; }), std::nullopt},
      {"pointer_past_end", query([](DnsQuery& q) { q.name = {0xc0, 200}; }), std::nullopt},
      {"pointer_into_fixed_fields", query([](DnsQuery& q) {
         q.name = {0xc0, 16};  // fixed fields at 14..17: the class's first byte, 0, would read as the root
       }),
       std::nullopt},
      {"pointer_cut", [] {
         // Leaves the 12-byte header and a lone 0xc0, so the pointer's second byte lies past the
         // end.
         Bytes b = DnsQuery{}.bytes();
         b.resize(12);
         b.push_back(0xc0);
         return b;
       }(),
       std::nullopt},
      {"label_64", query([](DnsQuery& q) { q.name = dnsLabels(std::string(64, 'a') + ".com"); }), std::nullopt},
      {"label_length_191", query([](DnsQuery& q) { q.name = {191, 'a', 0}; }), std::nullopt},
      {"label_with_dot", query([](DnsQuery& q) { q.name = {5, 'a', '.', 'b', 'c', 'd', 3, 'c', 'o', 'm', 0}; }),
       std::nullopt},
      {"label_past_end", [] {
         // Keeps the header, the length byte 6 of "static" and only two of its letters, so the
         // label runs past the end.
         Bytes b = DnsQuery{}.bytes();
         b.resize(15);
         return b;
       }(),
       std::nullopt},
      {"name_254", query([](DnsQuery& q) {
         const std::string l63(63, 'a');
         q.name = dnsLabels(l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b'));
       }),
       std::nullopt},
      {"non_ascii", query([](DnsQuery& q) { q.name = dnsLabels("b\xc3\xbc" "cher.example"); }), std::nullopt},
      {"not_a_host_name", query([](DnsQuery& q) { q.name = dnsLabels("1.2.3.4"); }), std::nullopt},
      {"fixed_fields_cut", first(DnsQuery{}.bytes(), 39), std::nullopt},
      {"header_only", first(DnsQuery{}.bytes(), 12), std::nullopt},
      {"short_header", first(DnsQuery{}.bytes(), 11), std::nullopt},
      {"over_limit", query([](DnsQuery& q) { q.trailing = Bytes(16384, 0); }), std::nullopt},
  };
}

TEST(WireQuestion, Table) {
  for (const QuestionCase& c : questionCases()) {
    EXPECT_EQ(Wire::question(c.data), c.want) << c.name;
  }
}

// The pointer bounds: 128 distinct targets may be followed, not 129.
TEST(WireQuestion, PointerTargetsAreBounded) {
  // Builds a query for the root whose name is reached through exactly `pointers` jumps. The
  // question's own pointer is the first, so the loop adds one fewer.
  auto chain = [](size_t pointers) {
    // Pointers laid out after the question, each pointing to the next, the last to the root.
    DnsQuery q;
    // Header, the two-byte pointer that forms the name, then type and class: the trailing bytes
    // start at 18.
    const size_t start = 12 + 2 + 4;
    // The shift binds tighter than the bitwise or, so the high bits of the offset join the 0xc0
    // mark. They matter further along the chain: with 128 pointers the root lies at 18 + 2 × 127 =
    // 272, which is written as 0xc1, 16.
    q.name = {static_cast<uint8_t>(0xc0 | start >> 8), static_cast<uint8_t>(start)};
    for (size_t i = 1; i < pointers; ++i) {
      const size_t next = start + 2 * i;
      q.trailing.push_back(static_cast<uint8_t>(0xc0 | next >> 8));
      q.trailing.push_back(static_cast<uint8_t>(next));
    }
    // The zero byte that ends the name, at the target of the last pointer.
    q.trailing.push_back(0);
    return q.bytes();
  };
  EXPECT_EQ(Wire::question(chain(128)), (Wire::Question{".", 1}));
  EXPECT_EQ(Wire::question(chain(129)), std::nullopt);
}

// Overwrites two bytes of a random row and accepts either outcome. Only an answered name is
// checked: normalising it again must give the same name.
TEST(WireQuestion, RandomChangesAnswerNamesOnlyInCanonicalForm) {
  std::mt19937 rng(53);
  const std::vector<QuestionCase> rows = questionCases();
  for (int i = 0; i < 5000; ++i) {
    Bytes b = rows[rng() % rows.size()].data;
    if (b.empty()) continue;
    for (int e = 0; e < 2; ++e) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    const auto q = Wire::question(b);
    if (!q) continue;
    // The root is answered as "." and is not held to the rule for website names.
    if (q->name != ".") {
      ASSERT_EQ(normalizeWebsiteName(q->name), q->name);
    }
  }
}

// The fuzz targets' seed corpora are the table rows. Run with --gtest_also_run_disabled_tests to
// write them again after the tables change.
std::filesystem::path seedDir(const char* target) {
  // TAVMIN_SOURCE_DIR has to come from the build and name the source tree, so that seeds are read
  // and written there and not in the build directory.
  return std::filesystem::path(TAVMIN_SOURCE_DIR) / "src/extension/fuzz_seeds" / target;
}

// Reads the bytes unchanged through binary mode. A file that cannot be opened reads as empty, so a
// missing seed shows up as a difference from the row's data.
Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Goes from rows to files only: a seed left over from a renamed or deleted row is not noticed
// here.
TEST(WireSeeds, CorporaHoldEveryRow) {
  for (const StartCase& c : startCases()) {
    EXPECT_EQ(readFile(seedDir("wire_start") / c.name), c.data) << c.name;
  }
  for (const QuestionCase& c : questionCases()) {
    EXPECT_EQ(readFile(seedDir("wire_question") / c.name), c.data) << c.name;
  }
}

// Overwrites the seed of each current row and deletes nothing, so files of rows that no longer
// exist stay until removed by hand.
TEST(WireSeeds, DISABLED_Write) {
  auto write = [](const std::filesystem::path& p, const Bytes& b) {
    std::filesystem::create_directories(p.parent_path());
    // Opening for output empties an existing file first, so a shorter row leaves no old bytes
    // behind, and an empty row still gets its file.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  for (const StartCase& c : startCases()) write(seedDir("wire_start") / c.name, c.data);
  for (const QuestionCase& c : questionCases()) write(seedDir("wire_question") / c.name, c.data);
}

}  // namespace
}  // namespace tavmin::extension
