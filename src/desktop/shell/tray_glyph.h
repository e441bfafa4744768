#pragma once
// The menu-bar item's icon: the mark as a 36 x 36 PNG with an alpha channel, drawn black so that the
// system tints it as a template image. tray_glyph.png is drawn by draw_tray_glyph.py and embedded
// at build time.

#include <string_view>

namespace tavmin::desktop::shell {

inline constexpr int kTrayGlyphSize = 36;

// The PNG bytes.
std::string_view trayGlyph();

}  // namespace tavmin::desktop::shell
