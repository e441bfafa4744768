/*
 * Checks the dialog table, the option sets and the behaviour of built windows against the
 * simulated desktop. Tests that need a running application put their steps in a DeskScript, which
 * plays the user and the system: it answers dialogs, changes the appearance or work area and
 * closes windows. Within a script, windows are built and read through RunOnMain, while
 * showNativeMessage gets a thread of its own because it blocks until the script answers. Results
 * are read only after that thread has been joined.
 */
#include "desktop/shell/native.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "sim/deskshell/driver.h"
#include "testing/desk_script.h"

namespace tavmin::desktop::shell {
namespace {

using sim::deskshell::Appearance;
using sim::deskshell::Platform;
using sim::deskshell::Rect;
using sim::deskshell::Window;
using testing::DeskScript;

// Sets no material, so followTransparency leaves such a window alone.
WindowOptions pageWindow(std::string page, bool devtools = false) {
  WindowOptions o;
  o.page = std::move(page);
  o.devtools = devtools;
  return o;
}

Appearance look(bool reduced_transparency, bool high_contrast, double text_scale = 1, std::string accent = "") {
  Appearance a;
  a.reduced_transparency = reduced_transparency;
  a.high_contrast = high_contrast;
  a.text_scale = text_scale;
  a.accent = std::move(accent);
  return a;
}

// Writes out the dialog's fields in the golden file's layout. A change to a label, a separator or
// the order here changes the text of all entries, so the golden file has to change with it.
std::string render(std::string_view key, const MessageOptions& o) {
  std::ostringstream out;
  out << "key: " << key << "\nkind: " << o.kind << "\ntitle: " << o.title << "\nmessage: " << o.message
      << "\ndetail: " << o.detail << "\nbuttons: ";
  for (size_t i = 0; i < o.buttons.size(); ++i) out << (i ? " | " : "") << o.buttons[i];
  out << "\ndefault: " << o.default_id << "\ncancel: " << o.cancel_id << "\ndestructive: ";
  for (size_t i = 0; i < o.destructive.size(); ++i) out << (i ? "," : "") << o.destructive[i];
  out << "\ncheckbox: " << o.checkbox_label << "\nchecked: " << (o.checkbox_checked ? "true" : "false") << "\n";
  return out.str();
}

// Compares the whole table as one text, so wording, button ids and the order of entries are all
// fixed by the golden file.
TEST(NativeMessages, TableMatchesGolden) {
  // Opened as binary so that line ends are compared as they are stored.
  std::ifstream in(TAVMIN_SHELL_TESTDATA "/native_messages.golden", std::ios::binary);
  ASSERT_TRUE(in) << "golden file missing";
  std::stringstream want;
  want << in.rdbuf();
  std::string got;
  for (const auto& [key, options] : nativeMessages()) {
    // Each entry already ends with a line break, so one more leaves an empty line between entries
    // and none before the first.
    if (!got.empty()) got += "\n";
    got += render(key, options);
  }
  EXPECT_EQ(got, want.str());
  // Each entry is reachable by its key, and only by it.
  for (const auto& [key, options] : nativeMessages()) EXPECT_EQ(render(key, messageOptionsForOS(key)), render(key, options));
}

// The keys include a wrong case and a trailing space, to show that the lookup is exact and does
// not trim.
TEST(NativeMessages, UnknownKeyGivesEmptyOptions) {
  for (std::string_view key : {"", "Uninstall", "uninstall ", "no-such-dialog"}) {
    MessageOptions o = messageOptionsForOS(key);
    EXPECT_TRUE(o.kind.empty() && o.message.empty() && o.detail.empty() && o.buttons.empty()) << key;
  }
}

// Both keys must lead to Cancel, so that a stray key press cannot start an uninstall.
TEST(NativeMessages, UninstallAnswersCancelOnReturnAndEscape) {
  Platform platform;
  std::optional<base::Result<nativeAnswer>> on_return, on_escape;
  ASSERT_FALSE(DeskScript::RunWith(platform, [&](DeskScript& ds) {
    // One dialog per pass. The jthread joins at the end of each pass, so the first answer is
    // stored before the second dialog is asked for.
    for (auto* slot : {&on_return, &on_escape}) {
      std::jthread task([&] { *slot = showNativeMessage(platform, base::Context::Background(), nullptr,
                                                        messageOptionsForOS("uninstall")); });
      // The dialog appears from the other thread at some later moment, so the script has to wait
      // for it before it can read or answer it.
      ASSERT_TRUE(ds.WaitFor([&] { return ds.Dialog().has_value(); }));
      auto d = ds.Dialog();
      EXPECT_EQ(d->options.checkbox_label, "Also erase this computer’s data");
      EXPECT_FALSE(d->options.checkbox_checked);
      ASSERT_FALSE(slot == &on_return ? ds.PressReturn(d->id) : ds.PressEscape(d->id));
    }
  }));
  // An ASSERT inside the script's lambda leaves only the lambda, not the test, so the results are
  // checked for presence before they are read.
  for (auto* slot : {&on_return, &on_escape}) {
    ASSERT_TRUE(slot->has_value() && slot->value().ok());
    EXPECT_EQ(slot->value()->button, 1);
    // Ties the number 1 to its label: swapping the two buttons without changing the ids would fail
    // here.
    EXPECT_EQ(messageOptionsForOS("uninstall").buttons[1], "Cancel");
    EXPECT_FALSE(slot->value()->checked);
  }
}

// Gives the opposite answer to the test above, button 0 with the box ticked, so a result left at
// its defaults of 0 and false would not pass.
TEST(NativeMessages, CheckboxAndParentReachTheShell) {
  Platform platform;
  std::optional<base::Result<nativeAnswer>> got;
  ASSERT_FALSE(DeskScript::RunWith(platform, [&](DeskScript& ds) {
    std::shared_ptr<Window> parent;
    // The parent is built on the main thread, as the platform requires; the dialog is then asked
    // for from a task.
    ASSERT_FALSE(platform.RunOnMain([&] { parent = desktopWindow(platform, pageWindow("/uninstall")); }));
    std::jthread task([&] {
      got = showNativeMessage(platform, base::Context::Background(), parent, messageOptionsForOS("uninstall"));
    });
    ASSERT_TRUE(ds.WaitFor([&] { return ds.Dialog().has_value(); }));
    EXPECT_EQ(ds.Dialog()->parent, parent->Id());
    ASSERT_FALSE(ds.AnswerDialog(ds.Dialog()->id, {0, true}));
  }));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->button, 0);
  EXPECT_TRUE((*got)->checked);
}

// Covers both ways to fail: a dialog that was put up and then fails while its answer is awaited,
// and one asked for after the loop has closed, which stops at RunOnMain.
TEST(NativeMessages, DialogTheShellCannotShowGivesItsError) {
  Platform platform;
  std::optional<base::Result<nativeAnswer>> failed, ended;
  ASSERT_FALSE(DeskScript::RunWith(platform, [&](DeskScript& ds) {
    std::jthread task([&] {
      failed = showNativeMessage(platform, base::Context::Background(), nullptr, messageOptionsForOS("filter-failed"));
    });
    ASSERT_TRUE(ds.WaitFor([&] { return ds.Dialog().has_value(); }));
    ASSERT_FALSE(ds.FailDialog(ds.Dialog()->id, sim::deskshell::ErrDialogUnavailable()));
  }));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(base::Is(failed->error(), sim::deskshell::ErrDialogUnavailable()));
  // Once the application has gone, the dialog is never shown.
  std::jthread late([&] {
    ended = showNativeMessage(platform, base::Context::Background(), nullptr, messageOptionsForOS("filter-failed"));
  });
  // This thread would otherwise be joined only at the end of the test, after its result had been
  // read.
  late.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(base::Is(ended->error(), sim::deskshell::ErrLoopClosed()));
}

TEST(DesktopWindow, DevtoolsOffAndContextMenuTrimmed) {
  Platform platform;
  // Asks for developer tools on purpose, to show that desktopWindow turns them off regardless.
  auto w = desktopWindow(platform, pageWindow("/setup", true));
  EXPECT_FALSE(w->Options().devtools);
  EXPECT_EQ(w->ContextMenuRemoved(),
            (std::vector<std::string>{"reload", "inspect", "back", "forward", "stop", "print"}));
  w->Destroy();
}

// Drives one window with a material and one without through the same appearance changes, then
// closes the first and checks that it no longer reacts.
TEST(FollowTransparency, MaterialFollowsAppearanceUntilClosed) {
  Platform platform;
  ASSERT_FALSE(DeskScript::RunWith(platform, [&](DeskScript& ds) {
    std::shared_ptr<Window> banner, plain;
    ASSERT_FALSE(platform.RunOnMain([&] {
      banner = desktopWindow(platform, bannerOptions("Tavmin", "/notice"));
      plain = desktopWindow(platform, pageWindow("/setup"));
    }));
    // Reads the material on the main thread, where the appearance listener also changes it, so the
    // two cannot overlap.
    auto material = [&](const std::shared_ptr<Window>& w) {
      std::string m;
      EXPECT_FALSE(platform.RunOnMain([&] { m = w->Material(); }));
      return m;
    };
    EXPECT_EQ(material(banner), "hud");
    struct step {
      Appearance a;
      std::string want;
    };
    // Each setting alone clears the material, and clearing it brings "hud" back. The fourth step
    // changes only the text scale while contrast is still high, so the material must stay off; the
    // last one also changes the accent, which must not matter.
    for (const step& s : {step{look(true, false), ""}, step{look(false, false), "hud"},
                          step{look(false, true), ""}, step{look(false, true, 2), ""},
                          step{look(false, false, 1, "#007aff"), "hud"}}) {
      ASSERT_FALSE(ds.SetAppearance(s.a));
      EXPECT_EQ(material(banner), s.want);
      // A window without a material never gains one.
      EXPECT_EQ(material(plain), "");
    }
    // Once closed, the window keeps the "hud" it had, even though transparency is reduced again.
    // The test's own pointer keeps the object readable after the close.
    ASSERT_FALSE(ds.RequestClose(banner->Id()));
    ASSERT_FALSE(ds.SetAppearance(look(true, false)));
    EXPECT_EQ(material(banner), "hud");
  }));
}

// Here the setting is on before the window exists, so no change event announces it.
TEST(FollowTransparency, OpensWithoutMaterialWhileReduced) {
  Platform platform;
  ASSERT_FALSE(DeskScript::RunWith(platform, [&](DeskScript& ds) {
    ASSERT_FALSE(ds.SetAppearance(look(true, false)));
    std::shared_ptr<Window> flyout;
    std::string before, after;
    ASSERT_FALSE(platform.RunOnMain([&] {
      flyout = desktopWindow(platform, sessionFlyoutOptions({}, nullptr).window);
      // Read in the same main-thread call as the build, so the empty value can only come from the
      // material being applied at once, not from a later event.
      before = flyout->Material();
    }));
    // Turning the setting off must bring back a material the window has not shown so far, which
    // shows that the wanted name is kept apart from the applied one.
    ASSERT_FALSE(ds.SetAppearance(look(false, false)));
    ASSERT_FALSE(platform.RunOnMain([&] { after = flyout->Material(); }));
    EXPECT_EQ(before, "");
    EXPECT_EQ(after, "popover");
  }));
}

TEST(PanelOptions, BannerAndFlyout) {
  WindowOptions b = bannerOptions("Your screen will lock", "/session?surface=grace");
  EXPECT_EQ(b.title, "Your screen will lock");
  EXPECT_EQ(b.page, "/session?surface=grace");
  EXPECT_EQ(std::tie(b.width, b.min_width, b.max_width, b.height, b.min_height, b.max_height),
            std::make_tuple(360, 360, 360, 96, 96, 320));
  EXPECT_TRUE(b.use_content_size && b.fit_to_content && b.transparent && b.panel && b.always_on_top);
  EXPECT_FALSE(b.frame || b.resizable || b.maximizable || b.fullscreenable || b.show);
  EXPECT_EQ(b.corner_radius, 20);
  EXPECT_EQ(b.material, "hud");
  EXPECT_EQ(b.background_color, "light-dark(#eeecf0, #2c2a30)");
  // With no page script to join, the assignment stands alone, without a leading line break.
  EXPECT_EQ(b.preload, "globalThis.tavminMaterial = true;");

  // The page asks for developer tools and brings its own script: the flag must be dropped, and the
  // script must come first, on its own line.
  auto f = sessionFlyoutOptions(pageOptions{"globalThis.tavminNotice = null;", true}, nullptr);
  EXPECT_EQ(f.window.page, "/session?surface=flyout");
  EXPECT_EQ(f.window.preload, "globalThis.tavminNotice = null;\nglobalThis.tavminMaterial = true;");
  EXPECT_FALSE(f.window.devtools);
  EXPECT_EQ(std::tie(f.window.width, f.window.min_width, f.window.max_width, f.window.height, f.window.max_height),
            std::make_tuple(320, 320, 320, 240, 600));
  EXPECT_TRUE(f.window.anchor_to_tray && f.window.has_shadow && f.window.focusable && f.window.fit_to_content);
  EXPECT_FALSE(f.window.show);
  EXPECT_EQ(f.window.anchor_position, "bottom");
  EXPECT_EQ(f.window.anchor_gap, 6);
  EXPECT_EQ(f.window.corner_radius, 16);
  EXPECT_EQ(f.window.material, "popover");
}

// The scale affects the three widths and max_height; height and min_height must stay at 96 in each
// row.
TEST(PanelOptions, ScalePanel) {
  struct row {
    double scale;
    int width, max_height;
  };
  // A scale of 0.8 counts as 1. At 1.1 the width factor is 1.05, giving 378, and the height limit
  // is 352; at 1.15 they are 387 and 368. These products are whole numbers, so a rounding error in
  // the factor that pushed one upwards would show as one point too many.
  for (const row& r : {row{0.8, 360, 320}, row{1, 360, 320}, row{1.5, 450, 480}, row{2, 540, 640},
                       row{1.1, 378, 352}, row{1.15, 387, 368}, row{1.25, 405, 400}}) {
    WindowOptions o = scalePanel(r.scale, bannerOptions("Tavmin", "/notice"));
    EXPECT_EQ(std::tie(o.width, o.min_width, o.max_width), std::make_tuple(r.width, r.width, r.width)) << r.scale;
    EXPECT_EQ(o.max_height, r.max_height) << r.scale;
    EXPECT_EQ(o.height, 96) << r.scale;
    EXPECT_EQ(o.min_height, 96) << r.scale;
  }
}

TEST(BannerWindow, Placement) {
  Platform platform;
  ASSERT_FALSE(DeskScript::RunWith(platform, [&](DeskScript& ds) {
    struct row {
      Rect area;
      int width;
      int x, y;
    };
    // The first row is the plain case: (1440 - 360) / 2 = 540, and 25 + 12 = 37. In the third, 639
    // / 2 gives 319, and -1001 + 319 = -682. In the last, centring would give 50 - 30 = 20, so x
    // is held at the area's left edge, 50.
    for (const row& r : {
             row{{0, 25, 1440, 875}, 360, 540, 37},
             row{{100, 30, 1001, 800}, 360, 420, 42},     // 320.5 rounds down
             row{{-1001, 0, 1000, 800}, 361, -682, 12},  // left of the origin
             row{{50, 25, 300, 600}, 360, 50, 37},       // narrower than the banner
         }) {
      ASSERT_FALSE(ds.SetWorkArea(r.area));
      ASSERT_FALSE(platform.RunOnMain([&] {
        WindowOptions o = bannerOptions("Tavmin", "/notice");
        o.width = r.width;
        auto w = bannerWindow(platform, nullptr, o);
        EXPECT_EQ(w->Bounds().x, r.x) << r.area.x << "," << r.area.width;
        EXPECT_EQ(w->Bounds().y, r.y);
        w->Destroy();
      }));
    }
  }));
}

// Uses one lock banner in three states: in the way, far above the area, and destroyed.
TEST(BannerWindow, NoticeBelowLockBanner) {
  Platform platform;
  ASSERT_FALSE(DeskScript::RunWith(platform, [&](DeskScript& ds) {
    ASSERT_FALSE(ds.SetWorkArea({0, 25, 1440, 875}));
    ASSERT_FALSE(platform.RunOnMain([&] {
      auto lock = bannerWindow(platform, nullptr, bannerOptions("Your screen will lock", "/session?surface=grace"));
      // Sets a height of 150 rather than the 96 it was built with, so the notice must follow the
      // panel's present bounds and not its options.
      lock->SetBounds({540, 37, 360, 150});
      auto notice = bannerWindow(platform, lock, bannerOptions("Tavmin", "/notice"));
      EXPECT_EQ(notice->Bounds().y, 37 + 150 + 12);
      // A panel high above the work area's top leaves the banner at the top.
      lock->SetBounds({540, -500, 360, 100});
      // The panel would allow -500 + 100 + 12 = -388, which is above the area, so the area's own
      // 37 wins.
      auto high = bannerWindow(platform, lock, bannerOptions("Tavmin", "/notice"));
      EXPECT_EQ(high->Bounds().y, 37);
      // Moved back to where it would push a banner down to 199, so that a result of 37 can only
      // come from the panel being destroyed. The pointer itself is still set.
      lock->SetBounds({540, 37, 360, 150});
      lock->Destroy();
      auto alone = bannerWindow(platform, lock, bannerOptions("Tavmin", "/notice"));
      EXPECT_EQ(alone->Bounds().y, 37);
    }));
  }));
}

// Checks the level at three moments: after the build, after the application shows the window, and
// after the system does.
TEST(BannerWindow, RaisedAtBuildAndEachShow) {
  Platform platform;
  ASSERT_FALSE(DeskScript::RunWith(platform, [&](DeskScript& ds) {
    std::shared_ptr<Window> w;
    ASSERT_FALSE(platform.RunOnMain([&] {
      w = bannerWindow(platform, nullptr, bannerOptions("Tavmin", "/notice"));
      // Read before any Show, so these values come from the raise at build time.
      EXPECT_EQ(w->Level(), 101);
      EXPECT_EQ(w->CollectionBehavior(), 329u);
      EXPECT_FALSE(w->HidesOnDeactivate());
      EXPECT_FALSE(w->Options().devtools);
      EXPECT_EQ(w->ContextMenuRemoved().size(), 6u);
      // Something else lowered it; showing raises it again.
      w->SetLevel(0);
      w->SetCollectionBehavior(0);
      w->SetHidesOnDeactivate(true);
      // The show handler runs as part of this call, so the values can be checked right after it.
      w->Show();
      EXPECT_EQ(w->Level(), 101);
      EXPECT_EQ(w->CollectionBehavior(), 329u);
      EXPECT_FALSE(w->HidesOnDeactivate());
      w->Hide();
      // Lowered while hidden, so only the next show can bring the level back to 101.
      w->SetLevel(3);
    }));
    // Shown by the system rather than the application.
    ASSERT_FALSE(ds.Shown(w->Id()));
    ASSERT_FALSE(platform.RunOnMain([&] { EXPECT_EQ(w->Level(), 101); }));
  }));
}

}  // namespace
}  // namespace tavmin::desktop::shell
