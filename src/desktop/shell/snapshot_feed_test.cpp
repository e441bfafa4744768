/*
 * Exercises the feed against a simulated platform by opening hidden windows and reading back what
 * their pages were sent. The single-threaded tests drive set, emitTo, subscribe and
 * subscribeHandler in different orders, because a set before emitTo stores without broadcasting
 * and a subscription needs the binding. The last test runs one setter against several subscribers
 * and checks that each page's sequence of values never decreases.
 */
#include "desktop/shell/snapshot_feed.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "desktop/shell/routes.h"

namespace tavmin::desktop::shell {
namespace {

using sim::deskshell::Page;
using sim::deskshell::PageEvent;
using sim::deskshell::Platform;
using sim::deskshell::Request;
using sim::deskshell::Window;
using sim::deskshell::WindowOptions;

// A view with a member that pages ignore: its changes still count as changes.
struct View {
  std::string state;
  std::string note;
  // Left out of the JSON while empty, so the expected payloads carry two keys. Text that is not
  // valid JSON makes the encoding of the whole view fail.
  strictjson::RawJSON extra;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("state", &View::state), strictjson::Field("note", &View::note),
                      strictjson::Field("extra", &View::extra, strictjson::kOmitEmpty)};
  }
};

View view(std::string state, std::string note = "") { return View{std::move(state), std::move(note), {}}; }

class FeedTest : public ::testing::Test {
 protected:
  std::shared_ptr<Window> open(const std::string& page) {
    WindowOptions o;
    o.page = page;
    o.show = false;
    return platform.NewWindow(o);
  }
  static std::vector<std::string> payloads(const std::shared_ptr<Window>& w) {
    std::vector<std::string> out;
    // Sent holds broadcasts and subscription replies alike, in order of delivery, so one list
    // checks both what arrived and its sequence.
    for (const PageEvent& e : w->WebPage()->Sent()) {
      EXPECT_EQ(e.event, "tavmin:setup");
      out.push_back(e.json);
    }
    return out;
  }

  Platform platform;
  snapshotFeed<View> feed;
};

TEST_F(FeedTest, BroadcastsOnlyChangesOfTheEncoding) {
  auto a = open("/first-run");
  auto b = open("/session?surface=window");
  // True although no page hears of it: the first encoding counts as a change, but the feed has no
  // broadcast yet. That is why "intro" with an empty note is missing from the expected list.
  EXPECT_TRUE(feed.set(view("intro")));
  feed.emitTo(platform, std::string(kSetupEvent));
  EXPECT_FALSE(feed.set(view("intro")));
  // Only the note differs here, yet the encoding differs with it, so this counts as a change and
  // is broadcast.
  EXPECT_TRUE(feed.set(view("intro", "ignored by the page")));
  EXPECT_FALSE(feed.set(view("intro", "ignored by the page")));
  EXPECT_TRUE(feed.set(view("active", "ignored by the page")));
  std::vector<std::string> want = {R"({"state":"intro","note":"ignored by the page"})",
                                   R"({"state":"active","note":"ignored by the page"})"};
  EXPECT_EQ(payloads(a), want);
  EXPECT_EQ(payloads(b), want);
}

TEST_F(FeedTest, EverySubscriptionSendsTheCurrentValueToThatPageOnly) {
  auto a = open("/first-run");
  auto b = open("/first-run");
  feed.set(view("intro"));
  feed.emitTo(platform, std::string(kSetupEvent));
  // An error converts to true when it holds a failure, so ASSERT_FALSE means the send succeeded.
  // The second call repeats the value on purpose: a subscription is answered even when nothing has
  // changed.
  ASSERT_FALSE(feed.subscribe(a->WebPage()));
  ASSERT_FALSE(feed.subscribe(a->WebPage()));
  EXPECT_EQ(payloads(a), (std::vector<std::string>{R"({"state":"intro","note":""})", R"({"state":"intro","note":""})"}));
  EXPECT_TRUE(payloads(b).empty());
}

TEST_F(FeedTest, BeforeEmitToSetOnlyStoresAndSubscriptionsAnswer503) {
  auto a = open("/first-run");
  EXPECT_TRUE(feed.set(view("intro")));
  EXPECT_TRUE(feed.set(view("active")));
  EXPECT_TRUE(payloads(a).empty());
  EXPECT_TRUE(base::Is(feed.subscribe(a->WebPage()), errSubscriberUnavailable()));
  EXPECT_EQ(errSubscriberUnavailable().Message(), "snapshot subscriber unavailable");
  // The request carries neither body nor length beyond the defaults, so it passes the handler's
  // body check and reaches subscribe, whose unbound error becomes the 503.
  Request req;
  req.method = "POST";
  req.page = a->WebPage();
  auto r = feed.subscribeHandler(req);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Snapshots unavailable\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  feed.emitTo(platform, std::string(kSetupEvent));
  EXPECT_TRUE(payloads(a).empty());  // binding sends nothing by itself
  EXPECT_EQ(feed.subscribeHandler(req).status, 204);
  // The reply holds "active", the second of the two values stored before the binding; the earlier
  // "intro" was overwritten and is not replayed.
  EXPECT_EQ(payloads(a), std::vector<std::string>{R"({"state":"active","note":""})"});
  // The stored encoding counts: the same value again is no change.
  EXPECT_FALSE(feed.set(view("active")));
}

TEST_F(FeedTest, AValueThatCannotBeEncodedIsNeitherStoredNorSent) {
  auto a = open("/first-run");
  feed.set(view("intro"));
  feed.emitTo(platform, std::string(kSetupEvent));
  View bad = view("active");
  bad.extra.text = "{not json";
  // Encoding comes first in set, before the lock and before either stored field changes, so the
  // old value and its JSON stay paired and the later subscription still sends "intro".
  EXPECT_FALSE(feed.set(bad));
  EXPECT_TRUE(payloads(a).empty());
  EXPECT_EQ(feed.get().state, "intro");
  ASSERT_FALSE(feed.subscribe(a->WebPage()));
  EXPECT_EQ(payloads(a), std::vector<std::string>{R"({"state":"intro","note":""})"});
}

TEST_F(FeedTest, SubscriptionRequestsWithABodyOrWithoutAReachablePage) {
  auto a = open("/first-run");
  auto gone = open("/first-run");
  feed.set(view("intro"));
  feed.emitTo(platform, std::string(kSetupEvent));
  // The page is taken before its window is destroyed, so the request holds a pointer that is not
  // null but whose Send fails. That is a different path from the null page, which the feed answers
  // with errNoPage; both end in 503.
  auto gone_page = gone->WebPage();
  gone->Destroy();
  struct Case {
    const char* name;
    std::string body;
    // No value stands for an unknown length. Comparing an empty optional with 0 gives "not equal",
    // so the handler answers 400 even though the body is empty.
    std::optional<uint64_t> length;
    std::shared_ptr<Page> page;
    int status;
    std::string text;
  } cases[] = {
      {"an empty JSON object", "{}", 2, a->WebPage(), 400, "The subscription has no body\n"},
      {"an unknown length", "", std::nullopt, a->WebPage(), 400, "The subscription has no body\n"},
      {"a declared length without bytes", "", 5, a->WebPage(), 400, "The subscription has no body\n"},
      {"no page", "", 0, nullptr, 503, "Snapshots unavailable\n"},
      {"a page whose window is gone", "", 0, gone_page, 503, "Snapshots unavailable\n"},
      {"no body", "", 0, a->WebPage(), 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "POST";
    req.path = std::string(kSetupSubscribePath);
    req.body = c.body;
    req.content_length = c.length;
    req.page = c.page;
    auto r = feed.subscribeHandler(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  // Six requests were made: three stopped at the body check, two failed for want of a reachable
  // page, and one was sent.
  EXPECT_EQ(payloads(a).size(), 1u);  // only the request without a body was served
}

// The session status feed's value is set by one task while pages subscribe from request tasks:
// what a page receives never goes back to an older value. Each round stays within what a page
// keeps, so every delivery is checked.
TEST(FeedConcurrency, SetAndSubscribeNeverDeliverAnOlderValueAfterANewerOne) {
  constexpr int kRounds = 150;
  constexpr int64_t kLast = 80;
  constexpr int kPages = 3;
  constexpr int kSubscriptions = 40;  // per subscriber; kLast + 2 * kSubscriptions per page at most
  static_assert(kLast + 2 * kSubscriptions < static_cast<int64_t>(Page::kKeptEvents));
  Platform platform;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<Window>> windows;
    for (int i = 0; i < kPages; ++i) {
      WindowOptions o;
      o.page = "/session?surface=window";
      o.show = false;
      windows.push_back(platform.NewWindow(o));
    }
    snapshotFeed<int64_t> feed;
    // Set before the binding, so 0 is not broadcast and can reach a page only through an early
    // subscription. The broadcasts are then exactly the values 1 to 80.
    feed.set(0);
    feed.emitTo(platform, std::string(kSessionEvent));
    {
      // The threads join when this vector leaves its block, so the pages are read only after the
      // last send.
      std::vector<std::jthread> tasks;
      // Six subscribers for three pages: t % 3 gives tasks 0 and 3 the first page, 1 and 4 the
      // second, 2 and 5 the third.
      for (int t = 0; t < 2 * kPages; ++t) {
        tasks.emplace_back([&, t] {
          for (int i = 0; i < kSubscriptions; ++i) ASSERT_FALSE(feed.subscribe(windows[t % kPages]->WebPage()));
        });
      }
      tasks.emplace_back([&] {
        for (int64_t v = 1; v <= kLast; ++v) feed.set(v);
      });
    }
    for (const auto& w : windows) {
      auto sent = w->WebPage()->Sent();
      // 80 broadcasts plus two subscribers with 40 replies each make 160 events, so a lost or
      // doubled delivery fails here.
      ASSERT_EQ(sent.size(), static_cast<size_t>(kLast + 2 * kSubscriptions));
      int64_t last = -1;
      for (const PageEvent& e : sent) {
        int64_t v = std::stoll(e.json);
        // Equal neighbours are allowed, since a subscription repeats the value that was last
        // broadcast; only a step back is an error.
        ASSERT_GE(v, last) << "round " << round << ": a page went back from " << last << " to " << v;
        last = v;
      }
      EXPECT_EQ(last, kLast);
      // The platform outlives the round, so the windows are destroyed here rather than left to
      // receive the broadcasts of later rounds.
      w->Destroy();
    }
  }
}

}  // namespace
}  // namespace tavmin::desktop::shell
