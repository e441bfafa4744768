/*
 * Drives the headless platform from two sides: Platform calls play the application, and DeskScript
 * plays the user and the system by pressing keys, clicking and injecting faults. Tests that need a
 * running main loop put their script in DeskScript::RunWith and hand window and tray calls to the
 * main thread with RunOnMain; the others call Platform directly on the test's own thread. An error
 * value converts to true when it holds a failure, so ASSERT_FALSE around a call means that the
 * call succeeded. State captured by reference is declared outside the callbacks that fill it, so
 * that it outlives them.
 */
#include "sim/deskshell/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sim/deskshell/driver.h"
#include "testing/desk_script.h"

namespace tavmin::sim::deskshell {
namespace {

using testing::DeskScript;

// Windows start hidden so that becoming visible is a separate step, which a test takes itself and
// can count events for.
WindowOptions hidden(std::string page) {
  WindowOptions o;
  o.page = std::move(page);
  o.show = false;
  return o;
}

// A dialog answered by a task never holds up the main thread: posted work keeps running while the
// task waits, and the task receives exactly the answer given.
TEST(Platform, PostsKeepRunningWhileADialogWaits) {
  Platform p;
  // Posted tasks add to it and the WaitFor predicate reads it, possibly on different threads,
  // hence atomic.
  std::atomic<int> ticks{0};
  // Starts as an error, so a task that never stores its answer fails the final check with this
  // text instead of passing on a default value.
  base::Result<MessageAnswer> answer = base::New("not answered");
  // Declared after answer on purpose: locals are destroyed in reverse, so the joining destructor
  // runs while answer, which the thread writes through a reference, still exists.
  std::jthread task;
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    DialogFuture future;
    ASSERT_FALSE(p.RunOnMain([&] {
      MessageOptions o;
      o.kind = "question";
      o.message = "Continue?";
      o.buttons = {"Continue", "Cancel"};
      o.cancel_id = 1;
      future = p.ShowMessage(nullptr, o);
    }));
    // The future is captured by copy because the local one ends with the script, while the thread
    // may still be waiting.
    task = std::jthread([&, future] { answer = future.Wait(base::Context::Background()); });
    // Nothing waits for a single post. The count can reach 50 only if the main loop keeps turning,
    // and the Ready check afterwards shows that the dialog was still unanswered at that point.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.Post([&] { ++ticks; }));
    ASSERT_TRUE(ds.WaitFor([&] { return ticks.load() == 50; }));
    EXPECT_FALSE(future.Ready());
    auto d = ds.Dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->options.message, "Continue?");
    EXPECT_EQ(d->parent, 0u);
    ASSERT_FALSE(ds.PressEscape(d->id));
    // Joining before the script ends means the last write to answer has happened before the test
    // reads it. Escape stands for cancel_id, so the response expected there is 1.
    task.join();
    EXPECT_TRUE(ds.Dialog() == std::nullopt);
  }));
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->response, 1);
}

TEST(Platform, DialogKeysAnswerWithTheirButtons) {
  Platform p;
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    // Each row gives the buttons, the two special indexes, the key and the index it must produce.
    // In the last row cancel_id is 1 but the only button has index 0, so no cancel button exists
    // and Escape must fall back to default_id, giving 0.
    struct Case {
      const char* name;
      std::vector<std::string> buttons;
      int default_id, cancel_id;
      bool escape;
      int want;
    } cases[] = {
        {"Return on a confirmation whose default is Cancel", {"Uninstall", "Cancel"}, 1, 1, false, 1},
        {"Return takes the default", {"Turn On", "Cancel"}, 0, 1, false, 0},
        {"Escape takes the cancel button", {"Set Up", "Cancel"}, 0, 1, true, 1},
        {"Escape without a cancel button takes the default", {"OK"}, 0, 1, true, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      DialogFuture f;
      ASSERT_FALSE(p.RunOnMain([&] {
        MessageOptions o;
        o.buttons = c.buttons;
        o.default_id = c.default_id;
        o.cancel_id = c.cancel_id;
        f = p.ShowMessage(nullptr, o);
      }));
      auto d = ds.Dialog();
      ASSERT_TRUE(d);
      // The button count is one past the last index: with two buttons, response 2 must be refused.
      // The refusal must also leave the dialog open, because the key press that follows answers
      // the same id.
      EXPECT_TRUE(base::Is(ds.AnswerDialog(d->id, MessageAnswer{static_cast<int>(c.buttons.size()), false}),
                           ErrNoButton()));
      ASSERT_FALSE(c.escape ? ds.PressEscape(d->id) : ds.PressReturn(d->id));
      auto r = f.Wait(base::Context::Background());
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->response, c.want);
    }
    // A dialog that fails reports through the same future as an answer: Wait must hand back the
    // very error given to FailDialog.
    DialogFuture failing;
    ASSERT_FALSE(p.RunOnMain([&] { failing = p.ShowMessage(nullptr, MessageOptions{}); }));
    base::Error shown_no_more = base::New("presenter failed");
    ASSERT_FALSE(ds.FailDialog(ds.Dialog()->id, shown_no_more));
    EXPECT_TRUE(base::Is(failing.Wait(base::Context::Background()).error(), shown_no_more));
    // An id that belongs to no dialog has to be reported, not silently ignored.
    EXPECT_TRUE(base::Is(ds.PressReturn(12345), ErrNoDialog()));
  }));
}

// The ready callback opens a window and its dialog and then quits, so Run returns without a script
// and nobody ever answers the dialog.
TEST(Platform, QuitEndsOpenDialogsAndDestroysWindows) {
  Platform p;
  DialogFuture future;
  // Held outside the callback so that the window object can still be asked about its state after
  // the platform has destroyed the window.
  std::shared_ptr<Window> w;
  bool closed_seen = false;
  p.OnReady([&] {
    w = p.NewWindow(hidden("/session?surface=window"));
    w->OnClosed([&] { closed_seen = true; });
    MessageOptions o;
    o.message = "Wait";
    future = p.ShowMessage(w, o);
    p.Quit();
  });
  ASSERT_FALSE(p.Run());
  EXPECT_TRUE(closed_seen);
  EXPECT_TRUE(w->IsDestroyed());
  // Waiting after Run has returned must not block: quitting has already settled the future with an
  // error.
  auto r = future.Wait(base::Context::Background());
  EXPECT_TRUE(base::Is(r.error(), ErrDialogUnavailable()));
  EXPECT_TRUE(p.Windows().empty());
}

// The loop never runs and nobody answers, so the context is the only thing that can end this wait.
// It is cancelled beforehand, which keeps the test free of timing.
TEST(Platform, DialogWaitEndsWithItsContext) {
  Platform p;
  DialogFuture future = p.ShowMessage(nullptr, MessageOptions{});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = future.Wait(ctx);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
}

TEST(Platform, RefusedCloseKeepsTheWindowAndTheApplication) {
  Platform p;
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    std::shared_ptr<Window> panel;
    int close_requests = 0, closed = 0, all_closed = 0, before_quit = 0;
    ASSERT_FALSE(p.RunOnMain([&] {
      p.OnAllWindowsClosed([&] { ++all_closed; });
      p.OnBeforeQuit([&] { ++before_quit; });
      panel = p.NewWindow(hidden("/session?surface=flyout"));
      panel->OnClose([&](CloseRequest& req) {
        // Refusing and hiding are separate steps of this handler. Together they explain the checks
        // after the first request: the window is invisible yet not destroyed. The handler refuses
        // each request it gets, so the quit raises the count from 1 to 2 and changes nothing else.
        ++close_requests;
        req.Refuse();
        panel->Hide();
      });
      panel->OnClosed([&] { ++closed; });
      panel->Show();
    }));
    ASSERT_FALSE(ds.RequestClose(panel->Id()));
    ASSERT_FALSE(p.RunOnMain([&] {
      EXPECT_EQ(close_requests, 1);
      EXPECT_FALSE(panel->IsDestroyed());
      EXPECT_FALSE(panel->IsVisible());
    }));
    // A quit asks every window to close; the refusal keeps the application running.
    ASSERT_FALSE(p.RunOnMain([&] { p.Quit(); }));
    // A separate turn on the main thread, so the checks run after the task that called Quit has
    // finished.
    ASSERT_FALSE(p.RunOnMain([&] {
      EXPECT_EQ(before_quit, 1);
      EXPECT_EQ(close_requests, 2);
      EXPECT_FALSE(p.Loop().Closed());
      // Destroy does not depend on the close handler's consent. The panel is the only window, so
      // its end also brings the single all-windows-closed event.
      panel->Destroy();  // what the shell does before it quits
      EXPECT_EQ(closed, 1);
      EXPECT_EQ(all_closed, 1);
    }));
  }));
}

TEST(Platform, WindowEventsFollowShowFocusAndThePage) {
  Platform p;
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    std::shared_ptr<Window> a, b;
    std::vector<std::string> events;
    ASSERT_FALSE(p.RunOnMain([&] {
      a = p.NewWindow(hidden("/first-run"));
      b = p.NewWindow(hidden("/notice"));
      // Only events of the first window are recorded. The second one matters just for taking the
      // focus, which shows up here as "a blur".
      a->OnReadyToShow([&] { events.push_back("a ready"); });
      a->OnShow([&] { events.push_back("a shown"); });
      a->OnBlur([&] { events.push_back("a blur"); });
      a->OnRendererGone([&](const std::string& why) { events.push_back("a gone " + why); });
    }));
    EXPECT_EQ(ds.WindowFor("/first-run"), a);
    ASSERT_FALSE(ds.Ready(a->Id()));
    ASSERT_FALSE(ds.Ready(a->Id()));  // once per page load
    ASSERT_FALSE(ds.Shown(a->Id()));
    ASSERT_FALSE(p.RunOnMain([&] {
      a->Show();  // already visible: no second shown event
      b->Show();  // takes the focus
    }));
    ASSERT_FALSE(ds.RendererGone(a->Id(), "crashed"));
    // Five steps on the first window and one on the second leave four entries: the repeated Ready
    // and the Show of an already visible window add none.
    EXPECT_EQ(events, (std::vector<std::string>{"a ready", "a shown", "a blur", "a gone crashed"}));
    EXPECT_TRUE(base::Is(ds.Ready(999), ErrNoWindow()));
  }));
}

TEST(Platform, WindowsKeepTheirOptionsAsDataAndProductionTurnsDevtoolsOff) {
  Platform p;
  WindowOptions o = hidden("/session?surface=window");
  o.title = "Tavmin";
  o.width = 360;
  o.height = 260;
  o.use_content_size = true;
  o.min_width = o.max_width = 360;
  o.max_height = 600;
  o.fit_to_content = true;
  o.resizable = o.maximizable = o.fullscreenable = false;
  o.background_color = "light-dark(#ececec, #1e1e1e)";
  o.material = "popover";
  o.preload = "globalThis.tavminWebsiteFilter = true;";
  o.devtools = true;
  // No loop is running: creating a window and changing its settings must work directly on this
  // thread.
  auto w = p.NewWindow(o);
  EXPECT_EQ(w->Options().title, "Tavmin");
  EXPECT_EQ(w->Options().max_height, 600);
  EXPECT_EQ(w->Options().preload, "globalThis.tavminWebsiteFilter = true;");
  EXPECT_EQ(w->Material(), "popover");
  // Devtools were asked for, so the expected value depends only on the build: true outside
  // production, false in it. The test therefore holds in both.
  EXPECT_EQ(w->Options().devtools, !Production());
  EXPECT_EQ(w->Bounds().width, 360);
  // An empty material removes the one set through the options, and the getter must report the new
  // value, not the original option.
  w->SetMaterial("");
  w->SetLevel(101);
  w->SetCollectionBehavior(329);
  w->SetHidesOnDeactivate(false);
  EXPECT_EQ(w->Material(), "");
  EXPECT_EQ(w->Level(), 101);
  EXPECT_EQ(w->CollectionBehavior(), 329u);
  EXPECT_FALSE(w->HidesOnDeactivate());
}

TEST(Platform, TrayClicksMenusAndFaults) {
  Platform p;
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    EXPECT_TRUE(base::Is(ds.ClickTray(), ErrNoTray()));
    base::Error refused = base::New("status item refused");
    // The fault stays in force until an empty error clears it. The refused attempt must not use up
    // the application's single tray place, since the next NewTray has to succeed.
    ASSERT_FALSE(ds.FailTray(refused));
    ASSERT_FALSE(p.RunOnMain([&] { EXPECT_TRUE(base::Is(p.NewTray({}).error(), refused)); }));
    ASSERT_FALSE(ds.FailTray({}));

    std::shared_ptr<Tray> tray;
    std::vector<std::string> events;
    ASSERT_FALSE(p.RunOnMain([&] {
      TrayOptions o;
      o.identifier = "tavmin";
      o.title = "—";
      o.tooltip = "Tavmin · Unknown";
      auto t = p.NewTray(o);
      ASSERT_TRUE(t.ok());
      tray = *t;
      EXPECT_FALSE(p.NewTray({}).ok());  // one menu-bar item per application
      tray->OnClick([&] { events.push_back("click"); });
      // The menu is built at the moment of the click, attached, popped up and detached again once
      // it closes. Leaving it attached would change what the next plain click does.
      tray->OnRightClick([&] {
        events.push_back("right");
        Menu menu(3);
        menu[0].label = "Ask for 15 more minutes";
        menu[0].click = [&] { events.push_back("ask"); };
        menu[1].separator = true;
        menu[2].label = "Quit";
        menu[2].enabled = false;
        tray->SetContextMenu(menu);
        tray->PopUpContextMenu([&] {
          events.push_back("dismissed");
          tray->SetContextMenu(std::nullopt);
        });
      });
    }));
    ASSERT_FALSE(ds.ClickTray());
    ASSERT_FALSE(ds.RightClickTray());
    // A refused row must leave the menu open, because the next step chooses from the same menu.
    // Choosing an enabled row closes it, so a later DismissMenu finds no menu.
    EXPECT_TRUE(base::Is(ds.ChooseMenuRow({"Quit"}), ErrNoMenuRow()));  // disabled
    ASSERT_FALSE(ds.ChooseMenuRow({"Ask for 15 more minutes"}));
    EXPECT_TRUE(base::Is(ds.DismissMenu(), ErrNoMenu()));
    ASSERT_FALSE(ds.RightClickTray());
    ASSERT_FALSE(ds.DismissMenu());
    ASSERT_FALSE(ds.ClickTray());  // the menu was detached: a plain click again
    // Choosing a row yields "ask" and then "dismissed", so the close callback runs after a choice
    // as well as after a plain dismissal.
    EXPECT_EQ(events, (std::vector<std::string>{"click", "right", "ask", "dismissed", "right", "dismissed", "click"}));
    ASSERT_FALSE(p.RunOnMain([&] { EXPECT_FALSE(tray->ContextMenu()); }));
  }));
}

TEST(Platform, AppearanceChangesReachListenersUntilRemoved) {
  Platform p;
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    std::vector<Appearance> seen;
    uint64_t id = 0;
    // The id is the only handle for removing the listener later, so it is carried out of the
    // callback.
    ASSERT_FALSE(p.RunOnMain([&] { id = p.OnAppearanceChanged([&](const Appearance& a) { seen.push_back(a); }); }));
    Appearance reduced;
    reduced.accent = "#007aff";
    reduced.reduced_transparency = true;
    ASSERT_FALSE(ds.SetAppearance(reduced));
    ASSERT_FALSE(ds.SetAppearance(reduced));  // no change, no event
    EXPECT_EQ(p.CurrentAppearance(), reduced);
    ASSERT_FALSE(p.RunOnMain([&] { p.RemoveAppearanceListener(id); }));
    Appearance larger;
    larger.text_scale = 1.5;
    ASSERT_FALSE(ds.SetAppearance(larger));
    // Three changes were requested but one is seen: the second equals the first, and the third
    // comes after the removal.
    ASSERT_FALSE(p.RunOnMain([&] { EXPECT_EQ(seen, std::vector<Appearance>{reduced}); }));
  }));
}

TEST(Platform, OpenExternalAndWorkArea) {
  Platform p;
  // Built directly on the platform, without RunWith, so the script's calls run on this thread with
  // no loop turning.
  DeskScript ds(p);
  ASSERT_FALSE(p.OpenExternal("https://example.test/help"));
  base::Error refused = base::New("no handler");
  ASSERT_FALSE(ds.FailOpenExternal(refused));
  EXPECT_TRUE(base::Is(p.OpenExternal("https://example.test/other"), refused));
  // Only addresses that were opened are recorded; the refused one leaves no trace in the list.
  EXPECT_EQ(p.OpenedExternal(), std::vector<std::string>{"https://example.test/help"});
  ASSERT_FALSE(ds.SetWorkArea(Rect{0, 25, 300, 700}));  // on main: inline
  EXPECT_EQ(p.WorkArea(), (Rect{0, 25, 300, 700}));
}

TEST(Platform, PagesReceiveEventsUntilTheirWindowGoes) {
  Platform p;
  auto a = p.NewWindow(hidden("/session?surface=window"));
  auto b = p.NewWindow(hidden("/first-run"));
  // Keeps the page object beyond its window, so that sending to a page that has gone can be
  // tested.
  auto page_a = a->WebPage();
  p.SendToAll("tavmin:session", "{\"state\":\"unknown\"}");
  ASSERT_FALSE(b->WebPage()->Send("tavmin:setup", "{}"));
  a->Destroy();
  EXPECT_TRUE(base::Is(page_a->Send("tavmin:session", "{}"), ErrPageGone()));
  EXPECT_EQ(p.FindPage(page_a->Id()), nullptr);
  EXPECT_EQ(p.FindPage(b->WebPage()->Id()), b->WebPage());
  p.SendToAll("tavmin:sign-out", "true");
  // The first page got the first broadcast only: neither the refused Send nor the later broadcast
  // was recorded. The second page got a broadcast, its own message and another broadcast, in that
  // order, hence three entries.
  ASSERT_EQ(page_a->Sent().size(), 1u);
  auto sent_b = b->WebPage()->Sent();
  ASSERT_EQ(sent_b.size(), 3u);
  EXPECT_EQ(sent_b[1].event, "tavmin:setup");
  EXPECT_EQ(sent_b[2].json, "true");
  EXPECT_EQ(b->WebPage()->Owner(), b);
}

TEST(Platform, SchemeHandlerIsRegisteredOnce) {
  Platform p;
  Request req;
  req.method = "GET";
  req.path = "/";
  EXPECT_EQ(p.Handle(req).status, 404);
  ASSERT_FALSE(p.RegisterScheme([](const Request& r) { return TextError(418, r.path); }));
  // The second registration must fail and leave the first handler in place, which the 418
  // afterwards confirms; an empty Response would mean that it had been replaced.
  EXPECT_TRUE(p.RegisterScheme([](const Request&) { return Response{}; }));
  Response r = p.Handle(req);
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "/\n");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Platform::Scheme(), "tavmin");
}

}  // namespace
}  // namespace tavmin::sim::deskshell
