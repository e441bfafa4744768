/*
 * Checks the notice functions and the tray glyph. The notice tests build notices from parsed
 * instants and pin the texts, action lists, banner decisions and JSON that come out. The glyph
 * test walks the PNG chunk by chunk, joins and inflates its pixel data with zlib, then looks at
 * the colour and alpha of each pixel.
 */
#include "desktop/shell/notice.h"

#include <gtest/gtest.h>

#include <string>
#include <zlib.h>

#include "desktop/shell/tray_glyph.h"

namespace tavmin::desktop::shell {
namespace {

// The parsed time must keep the offset written in text, as the clock expectations depend on it:
// 01:15+14:00 has to read 1:15 AM although it is 11:15 AM of the day before in UTC.
base::Time at(std::string_view text) {
  auto t = base::Time::Parse(text);
  EXPECT_TRUE(t.ok()) << text;
  return *t;
}

TEST(Notice, EndingNoticeShowsTheLockTimeInTheStatusZone) {
  struct row {
    std::string_view instant;
    std::string_view body;
  };
  // The rows cover both twelves, the last minute before noon, and seconds that are dropped and not
  // rounded: 15:04:59 stays 3:04 PM.
  const row rows[] = {
      {"2026-03-01T15:04:59Z", "Locking at 3:04 PM"},
      {"2026-03-01T00:05:00Z", "Locking at 12:05 AM"},
      {"2026-03-01T12:00:00Z", "Locking at 12:00 PM"},
      {"2026-03-01T11:59:00Z", "Locking at 11:59 AM"},
      // The offset the instant carries is the zone's: 23:30 UTC is 6:30 PM five hours behind.
      {"2026-03-01T18:30:00-05:00", "Locking at 6:30 PM"},
      {"2026-03-01T01:15:00+14:00", "Locking at 1:15 AM"},
  };
  for (const row& r : rows) {
    Notice n = endingNotice(at(r.instant), true);
    EXPECT_EQ(n.body, r.body) << r.instant;
  }
  // The same instant read in another offset shows that zone's clock.
  EXPECT_EQ(endingNotice(at("2026-03-01T23:30:00Z").In(-5 * 3600), false).body, "Locking at 6:30 PM");
}

TEST(Notice, EndingNoticeOffersAskOnlyWhenAllowed) {
  Notice asking = endingNotice(at("2026-03-01T15:04:00Z"), true);
  EXPECT_EQ(asking.id, "tavmin.session.ending");
  EXPECT_EQ(asking.title, "Your screen will lock");
  // ASSERT stops the test on a wrong count, since the lines after it index both actions.
  ASSERT_EQ(asking.actions.size(), 2u);
  EXPECT_EQ(asking.actions[0].id, "ask");
  EXPECT_EQ(asking.actions[0].label, "Ask for +15 min");
  EXPECT_EQ(asking.actions[1].id, "details");
  EXPECT_EQ(asking.actions[1].label, "Open Tavmin");

  Notice refused = endingNotice(at("2026-03-01T15:04:00Z"), false);
  ASSERT_EQ(refused.actions.size(), 1u);
  EXPECT_EQ(refused.actions[0].id, "details");

  Notice start = startOverNotice();
  EXPECT_EQ(start.id, "tavmin.start_over");
  EXPECT_EQ(start.title, "Tavmin needs to be set up again");
  EXPECT_EQ(start.body,
            "Someone needs to sign in to an administrator account on this computer, open Tavmin there and choose "
            "Start over.");
  EXPECT_TRUE(start.actions.empty());
}

TEST(Notice, SameNoticeComparesEveryVisiblePart) {
  const Notice base = endingNotice(at("2026-03-01T15:04:00Z"), true);
  EXPECT_TRUE(sameNotice(base, base));
  // Seconds do not show: the same minute is the same notice.
  EXPECT_TRUE(sameNotice(base, endingNotice(at("2026-03-01T15:04:59Z"), true)));

  // Each entry differs from base in one respect, so a comparison that skipped that part would fail
  // here under the entry's name.
  std::vector<std::pair<std::string, Notice>> changed;
  Notice n = base;
  n.id = "other";
  changed.emplace_back("id", n);
  changed.emplace_back("minute", endingNotice(at("2026-03-01T15:05:00Z"), true));
  changed.emplace_back("ask availability", endingNotice(at("2026-03-01T15:04:00Z"), false));
  n = base;
  // Swapping keeps the count and the set of actions, so only a comparison position by position can
  // tell these two apart.
  std::swap(n.actions[0], n.actions[1]);
  changed.emplace_back("action order", n);
  n = base;
  n.actions[1].label = "Open";
  changed.emplace_back("action label", n);
  n = base;
  n.title += " ";
  changed.emplace_back("title", n);
  for (const auto& [what, other] : changed) {
    EXPECT_FALSE(sameNotice(base, other)) << what;
    EXPECT_FALSE(sameNotice(other, base)) << what;
  }
}

TEST(Notice, GraceBannerStandsForEndingAndPendingStartOver) {
  const Notice ending = endingNotice(at("2026-03-01T15:04:00Z"), true);
  const Notice start = startOverNotice();
  Notice other{"tavmin.other", "t", "b", {}};
  struct row {
    std::string_view phase;
    bool startOver;
    const Notice* notice;
    bool in;
  };
  // The start-over notice needs both the grace phase and the pending flag, so each is taken away
  // once. The ending notice needs the phase alone, and another id is refused even when both hold.
  const row rows[] = {
      {"grace", false, &ending, true},  {"grace", true, &ending, true},   {"warning", true, &ending, false},
      {"grace", true, &start, true},    {"grace", false, &start, false},  {"normal", true, &start, false},
      {"grace", true, &other, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(inBanner(r.phase, r.startOver, *r.notice), r.in) << r.phase << " " << r.startOver << " " << r.notice->id;
  }
}

TEST(Notice, JSONEscapesWhatCouldEndTheScript) {
  // The body would close a script element if written as it stands, and U+2028 and U+2029 are line
  // terminators to JavaScript.
  Notice n{"x", "a <b> & c", "</script><script>alert(1)</script>\u2028\u2029", {{"ask", "Ask"}}};
  auto json = noticeJSON(n);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"id":"x","title":"a \u003cb\u003e \u0026 c","body":"\u003c/script\u003e\u003cscript\u003ealert(1))"
            R"(\u003c/script\u003e\u2028\u2029","actions":[{"id":"ask","label":"Ask"}]})");
  // The body can be spliced in as it is because it holds no character that needs escaping. An
  // empty action list is still written, as [].
  EXPECT_EQ(*noticeJSON(startOverNotice()),
            std::string(R"({"id":"tavmin.start_over","title":"Tavmin needs to be set up again","body":")") +
                startOverNotice().body + R"(","actions":[]})");
}

// Reads a big-endian integer, the byte order of PNG. Each byte passes through uint8_t because
// plain char may be signed, and 0x89 would then widen to 0xFFFFFF89 and spoil the higher bits. The
// caller makes sure that four bytes are there.
uint32_t be32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

// The glyph is a real 36 x 36 RGBA PNG whose pixels are black and whose shape lives in the alpha
// channel, as a template image must be, with some of it drawn and some of it clear.
TEST(TrayGlyph, IsATemplatePNGWithAlpha) {
  std::string_view png = trayGlyph();
  // The signature takes 8 bytes, the IHDR chunk 25 (4 length, 4 type, 13 data, 4 CRC) and an empty
  // IEND 12.
  ASSERT_GT(png.size(), 8u + 25u + 12u);
  ASSERT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  size_t pos = 8;
  bool header = false, end = false;
  // A chunk has 12 bytes besides its data, so the length can be read whenever the loop goes on.
  // The ASSERT on len then has to pass before the data or the CRC is touched.
  while (pos + 12 <= png.size() && !end) {
    uint32_t len = be32(png, pos);
    ASSERT_LE(pos + 12 + len, png.size());
    std::string_view kind = png.substr(pos + 4, 4);
    std::string_view data = png.substr(pos + 8, len);
    // The CRC covers the type and the data but not the length field, hence the start at pos + 4
    // and the len + 4 bytes.
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + pos + 4), len + 4);
    EXPECT_EQ(crc, be32(png, pos + 8 + len)) << kind;
    if (kind == "IHDR") {
      ASSERT_EQ(len, 13u);
      EXPECT_EQ(be32(data, 0), uint32_t(kTrayGlyphSize));
      EXPECT_EQ(be32(data, 4), uint32_t(kTrayGlyphSize));
      EXPECT_EQ(uint8_t(data[8]), 8);  // bits per sample
      EXPECT_EQ(uint8_t(data[9]), 6);  // RGBA
      header = true;
    } else if (kind == "IDAT") {
      // A PNG may split one zlib stream over several IDAT chunks, so they are joined before
      // inflating.
      idat.append(data);
    } else if (kind == "IEND") {
      end = true;
    }
    pos += 12 + len;
  }
  ASSERT_TRUE(header && end);
  // A row is one filter byte and four bytes a pixel: 145 bytes for 36 pixels, 5220 for the whole
  // image.
  const size_t row = 1 + 4 * kTrayGlyphSize;
  std::string pixels(row * kTrayGlyphSize, '\0');
  // uncompress takes the buffer's capacity in size and leaves the written length there, so the
  // check after it proves a full image.
  uLongf size = pixels.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(pixels.data()), &size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  ASSERT_EQ(size, pixels.size());
  int opaque = 0, clear = 0;
  for (int y = 0; y < kTrayGlyphSize; ++y) {
    // Filter 0 means the bytes are the samples themselves; under other filters they would be
    // differences from neighbouring bytes.
    ASSERT_EQ(pixels[y * row], 0) << "row filter";
    for (int x = 0; x < kTrayGlyphSize; ++x) {
      const char* p = &pixels[y * row + 1 + 4 * x];
      EXPECT_EQ(p[0] | p[1] | p[2], 0);
      if (uint8_t(p[3]) == 255) ++opaque;
      if (p[3] == 0) ++clear;
    }
  }
  // Of the 1296 pixels, partly transparent ones count toward neither number.
  EXPECT_GT(opaque, 100);
  EXPECT_GT(clear, 400);
}

}  // namespace
}  // namespace tavmin::desktop::shell
