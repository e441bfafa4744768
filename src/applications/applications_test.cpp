/*
 * Checks the two helpers that need no system at all, the category lookup and the UTF-16 length
 * count, against fixed inputs. Both depend only on their arguments and constant tables, so no fake
 * root or fixture is set up.
 */
#include <gtest/gtest.h>

#include <string>

#include "applications/applications.h"

namespace tavmin::applications {
namespace {

TEST(Category, LooksUpThePlatformsSection) {
  const struct {
    const char* platform;
    const char* id;
    const char* category;
  } cases[] = {
      {"macos", "com.valvesoftware.steam", "games"},
      {"macos", "org.mozilla.firefox", "browsers"},
      {"macos", "ru.keepcoder.Telegram", "social"},
      {"macos", "com.apple.QuickTimePlayerX", "video"},
      {"macos", "com.apple.garageband10", "creativity"},
      {"macos", "com.apple.TextEdit", "education_productivity"},
      {"macos", "com.apple.textedit", "other"},  // identifiers are case-sensitive
      {"macos", "steam.exe", "other"},           // another platform's section is never consulted
      {"macos", "", "other"},
      {"windows", "microsoft.minecraftuwp_8wekyb3d8bbwe!app", "games"},
      {"windows", "notepad.exe", "education_productivity"},
      {"linux", "org.telegram.desktop.desktop", "social"},
      {"linux", "org.gnome.TextEditor.desktop", "education_productivity"},
      {"plan9", "acme", "other"},
  };
  // The platform and identifier are printed on failure, since the loop gives every row the same
  // source line.
  for (const auto& c : cases) EXPECT_EQ(Category(c.platform, c.id), c.category) << c.platform << " " << c.id;
}

TEST(Utf16Length, CountsCodeUnitsAndRefusesBrokenText) {
  EXPECT_EQ(utf16Length(""), 0);
  EXPECT_EQ(utf16Length("abc"), 3);
  EXPECT_EQ(utf16Length("\xC3\xA9"), 1);          // é: two bytes, one unit
  EXPECT_EQ(utf16Length("\xE2\x98\xBA"), 1);      // three bytes, one unit
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2);  // outside the basic plane: a surrogate pair
  // In turn: a lead byte with nothing after it, a lone continuation byte, an overlong slash, the
  // surrogate U+D800, U+110000 just past the last code point, and a byte that starts no sequence.
  for (const char* bad : {"\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_EQ(utf16Length(bad), -1) << bad;
  }
}

}  // namespace
}  // namespace tavmin::applications
