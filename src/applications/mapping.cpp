// The category table: platform, then native application id, then category. Built once; only the
// section of the running platform is ever consulted, the others keep the table whole for the
// mapping version it carries.

#include <map>
#include <string>
#include <utility>

#include "applications/applications.h"

namespace tavmin::applications {
namespace {

using Section = std::map<std::string, std::string, std::less<>>;

// Built on the first call and then only read, so lookups from several threads need no lock. A new
// application is one more row in its platform's section. A key repeated within a section would
// compile and keep just one of its rows.
const std::map<std::string, Section, std::less<>>& mapping() {
  // Allocated once and never deleted, so the table stays valid for code that runs during program
  // exit. The transparent std::less<> on both levels lets find take a string_view without building
  // a std::string. Windows keys are written in lower case and Linux keys end in ".desktop"; an id
  // has to come in the same form to match.
  static const auto* table = new std::map<std::string, Section, std::less<>>{
      {"macos",
       {
           {"com.mojang.minecraftlauncher", "games"},
           {"com.valvesoftware.steam", "games"},
           {"com.roblox.RobloxPlayer", "games"},
           {"com.epicgames.EpicGamesLauncher", "games"},
           {"com.google.Chrome", "browsers"},
           {"org.mozilla.firefox", "browsers"},
           {"com.apple.Safari", "browsers"},
           {"com.microsoft.edgemac", "browsers"},
           {"com.hnc.Discord", "social"},
           {"com.tinyspeck.slackmacgap", "social"},
           {"com.whatsapp.WhatsApp", "social"},
           {"ru.keepcoder.Telegram", "social"},
           {"org.videolan.vlc", "video"},
           {"com.apple.QuickTimePlayerX", "video"},
           {"org.blenderfoundation.blender", "creativity"},
           {"org.audacityteam.audacity", "creativity"},
           {"com.apple.garageband10", "creativity"},
           {"com.microsoft.VSCode", "education_productivity"},
           {"com.apple.iWork.Pages", "education_productivity"},
           {"com.microsoft.Word", "education_productivity"},
           {"com.apple.TextEdit", "education_productivity"},
       }},
      {"windows",
       {
           {"minecraftlauncher.exe", "games"},
           {"minecraft.windows.exe", "games"},
           {"steam.exe", "games"},
           {"robloxplayerbeta.exe", "games"},
           {"epicgameslauncher.exe", "games"},
           {"microsoft.minecraftuwp_8wekyb3d8bbwe!app", "games"},
           {"chrome.exe", "browsers"},
           {"firefox.exe", "browsers"},
           {"msedge.exe", "browsers"},
           {"brave.exe", "browsers"},
           {"discord.exe", "social"},
           {"slack.exe", "social"},
           {"telegram.exe", "social"},
           {"vlc.exe", "video"},
           {"blender.exe", "creativity"},
           {"audacity.exe", "creativity"},
           {"code.exe", "education_productivity"},
           {"winword.exe", "education_productivity"},
           {"excel.exe", "education_productivity"},
           {"notepad.exe", "education_productivity"},
       }},
      {"linux",
       {
           {"com.mojang.Minecraft.desktop", "games"},
           {"steam.desktop", "games"},
           {"com.valvesoftware.Steam.desktop", "games"},
           {"org.prismlauncher.PrismLauncher.desktop", "games"},
           {"firefox.desktop", "browsers"},
           {"org.mozilla.firefox.desktop", "browsers"},
           {"google-chrome.desktop", "browsers"},
           {"chromium.desktop", "browsers"},
           {"discord.desktop", "social"},
           {"com.discordapp.Discord.desktop", "social"},
           {"slack.desktop", "social"},
           {"org.telegram.desktop.desktop", "social"},
           {"vlc.desktop", "video"},
           {"org.videolan.VLC.desktop", "video"},
           {"org.blender.Blender.desktop", "creativity"},
           {"audacity.desktop", "creativity"},
           {"code.desktop", "education_productivity"},
           {"libreoffice-writer.desktop", "education_productivity"},
           {"org.gnome.TextEditor.desktop", "education_productivity"},
       }},
  };
  return *table;
}

}  // namespace

// Two exact lookups, section and then id, with no case folding and no fallback to another section:
// "com.apple.TextEdit" on macos gives "education_productivity", "com.apple.textedit" gives
// "other".
std::string Category(std::string_view platform, std::string_view id) {
  const auto& table = mapping();
  auto section = table.find(platform);
  // An unknown platform gets the same answer as an unknown id, so a caller cannot tell the two
  // apart. No row of the table uses "other" itself.
  if (section == table.end()) return "other";
  auto entry = section->second.find(id);
  // The answer is a copy, so the caller holds nothing that points into the table. An empty id also
  // ends here as "other", as no section has an empty key.
  return entry == section->second.end() ? "other" : entry->second;
}

}  // namespace tavmin::applications
