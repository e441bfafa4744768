/*
 * Exercises the page server over real loopback sockets, from refused requests through page loading
 * and event streams to shutdown. Each test registers Routes with a Platform and runs its body
 * inside DeskScript::RunWith; most let a Rig start the server in a temporary directory. Requests
 * are raw text, so a test can also send a broken one: Rig::Get or Post builds the text, Exchange
 * sends it through a Client, and Parse splits the bytes into an Answer. Rig::LoadPage has to come
 * before whatever needs a page header, because that value is handed out in the preload script of a
 * loaded page.
 */
#include "sim/deskshell/page_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "sim/deskshell/http_head.h"
#include "testing/desk_script.h"
#include "testing/temp_dir.h"

namespace tavmin::sim::deskshell {
namespace {

using testing::DeskScript;
using namespace std::chrono_literals;

// A bare client of our own on loopback: whole requests in, whole answers out.
class Client {
 public:
  // Port and address go in network byte order, hence htons and htonl. A failed connect is recorded
  // as a test failure but the object still exists, so later reads then end or time out.
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // One send may take only part of the text, so the loop drops what was taken and goes on.
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test process.
  void Send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may answer and close before it has read everything
      raw.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Bytes until the text holds want or the connection ends; false when limit passes first.
  bool ReadUntil(std::string_view want, std::chrono::milliseconds limit = 5s) {
    // The deadline covers the whole call, not each read, so a server that trickles bytes cannot
    // stretch the wait. Text received by earlier calls counts too: a want that is already in the
    // buffer returns true without touching the socket.
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(want) == std::string::npos) {
      if (!readSome(end)) return buf_.find(want) != std::string::npos;
    }
    return true;
  }
  // Everything until the server closes; false when limit passes first.
  bool ReadToEnd(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      // readSome returns false both on timeout and at the end of the connection; closed_ tells the
      // two apart, and only the timeout is a failure here.
      if (!readSome(end) && !closed_) return false;
    }
    return true;
  }
  const std::string& Text() const { return buf_; }
  bool Closed() const { return closed_; }

 private:
  // Waits for at most one batch of bytes and appends it. False means that nothing was added: the
  // time is up, poll failed, or the connection has ended, and only the last of these sets closed_.
  bool readSome(std::chrono::steady_clock::time_point end) {
    // The cast drops fractions, so less than one millisecond left counts as expired. That also
    // keeps a negative timeout, which would make poll wait forever, from reaching it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative result an error such as a reset. Both count as the
    // end, since a server that closes with input still unread may cause a reset.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  base::UniqueFd fd_;
  // Everything received since the connection was made. Nothing is ever taken out, so Text() is the
  // full transcript and can be compared exactly.
  std::string buf_;
  bool closed_ = false;
};

// A status of 0 means that the text held no complete head, so a comparison with a real status
// fails plainly.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool HasHeader(std::string_view name) const {
    return head.find("\r\n" + std::string(name) + ":") != std::string::npos;
  }
};

Answer Parse(const std::string& text) {
  Answer a;
  size_t end = text.find("\r\n\r\n");
  // The shortest usable status line is "HTTP/1.1 200": nine characters up to the code and three
  // digits make 12.
  if (text.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(text.substr(9, 3));
  // Keeps the line end of the last header, so each header line in head ends the same way, and
  // leaves out the blank line.
  a.head = text.substr(0, end + 2);
  // The rest is taken as it came, with no length check and no chunk decoding. The exact body
  // comparisons in the stream tests therefore also show that events arrive without chunk framing.
  a.body = text.substr(end + 4);
  return a;
}

// The answer is complete only when the server closes, so raw should ask for Connection: close or
// provoke a closing error. On a connection kept open this waits out the five seconds and parses
// what has arrived.
Answer Exchange(uint16_t port, const std::string& raw) {
  Client c(port);
  c.Send(raw);
  c.ReadToEnd();
  return Parse(c.Text());
}

// Owns one server for one test. The platform and the script are borrowed by reference and must
// outlive it, which is why tests build it inside the RunWith body.
class Rig {
 public:
  Rig(Platform& p, DeskScript& ds, PageServerOptions o = {}) : p_(p), ds_(ds) {
    // Replaces whatever runtime directory the caller passed, so that token files of different
    // tests never meet. The other options go through untouched.
    o.runtime_dir = dir_.path();
    auto s = PageServer::Start(p, o);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
    // Requests must name this exact host and port; the server refuses "localhost" with the same
    // port.
    host = "127.0.0.1:" + std::to_string(server->Port());
  }

  std::shared_ptr<Window> NewWindow(std::string page, std::string preload = "") {
    std::shared_ptr<Window> w;
    WindowOptions o;
    o.page = std::move(page);
    o.preload = std::move(preload);
    o.show = false;
    // Windows are created on the main thread. The closure writes to a local by reference and the
    // result is used right after, so this depends on RunOnMain returning only when the closure has
    // run. A false result means no error.
    EXPECT_FALSE(p_.RunOnMain([&] { w = p_.NewWindow(o); }));
    return w;
  }

  // extra is pasted in as it is, so it must be empty or whole header lines, each with its own
  // \r\n. A missing line end would merge it with the Connection header, and Exchange would then
  // wait for a close nobody asked for.
  std::string Get(std::string_view path, std::string_view extra = "") const {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n" + std::string(extra) +
           "Connection: close\r\n\r\n";
  }
  // The length is computed from body, so an empty body still sends Content-Length: 0. Tests that
  // need a wrong or missing length write their request by hand.
  std::string Post(std::string_view path, std::string_view extra = "", std::string_view body = "") const {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }
  Answer Do(const std::string& raw) const { return Exchange(server->Port(), raw); }

  // Loads the window's page the way the browser engine does and returns its page header.
  std::string LoadPage(const std::shared_ptr<Window>& w, std::string* start_page = nullptr, std::string* script = nullptr) {
    // Follows the chain a browser would: a ticket path opens the page, the page names its preload
    // script, and the script holds the header value. Tickets and script addresses work once, so
    // each call asks for a new ticket, and a window can be loaded again and again.
    auto open = server->OpenPath(w->Id());
    EXPECT_TRUE(open.ok());
    Answer page = Do(Get(*open));
    EXPECT_EQ(page.status, 200) << page.body;
    if (start_page) *start_page = page.body;
    size_t src = page.body.find("<script src=\"");
    EXPECT_NE(src, std::string::npos) << page.body;
    if (src == std::string::npos) return "";
    size_t end = page.body.find('"', src + 13);
    // 13 is the length of <script src=" and so the distance from the tag to the first character of
    // the address. The address runs up to the next quote.
    std::string preload = page.body.substr(src + 13, end - src - 13);
    Answer js = Do(Get(preload));
    EXPECT_EQ(js.status, 200);
    if (script) *script = js.body;
    const std::string mark = "const pageHeader = \"";
    size_t at = js.body.find(mark);
    EXPECT_NE(at, std::string::npos);
    // An empty string tells the caller that no header was found; the failure is already recorded,
    // and the requests that follow will be refused or see no page.
    if (at == std::string::npos) return "";
    return js.body.substr(at + mark.size(), js.body.find('"', at + mark.size()) - at - mark.size());
  }

  std::unique_ptr<PageServer> server;
  std::string host;
  testing::TempDir dir_;

 private:
  Platform& p_;
  DeskScript& ds_;
};

// The application's routes, as the scheme handler of the desktop application answers them.
Response Routes(const Request& r) {
  Response out;
  if (r.path == "/index.html") {
    out.SetHeader("Content-Type", "text/html");
    // This policy allows no inline script, so the preload can only run if the server delivers it
    // as a file from the page's own origin.
    out.SetHeader("Content-Security-Policy", "script-src 'self'");
    // The odd upper and lower case and the attribute on the head tag are deliberate input: the
    // server has to find the end of this tag to insert its script there.
    out.body = "<!doctype html><HTML><Head lang=\"en\"><title>t</title></head><body></body></html>";
  } else if (r.path == "/api/subscribe") {
    // Makes it visible from outside whether the server tied the request to a page: 503 without
    // one, 200 with one.
    if (!r.page) return TextError(503, "no page");
    out.body = "subscribed";
  } else if (r.path == "/api/who") {
    out.body = r.page ? "page " + std::to_string(r.page->Id()) + " window " +
                            std::to_string(r.window ? r.window->Id() : 0)
                      : "nobody";
    // The token is for the server alone. If it were passed on to the application, this suffix
    // would break the exact comparison in the token test.
    if (r.Header("X-Tavmin-Page")) out.body += " saw the token";
  } else if (r.path == "/api/size") {
    // Reports the size after the server has taken the body apart, so chunks of 3 and 2 bytes give
    // "5" and not the length of the framing.
    out.body = std::to_string(r.body.size());
  } else if (r.path == "/open.js") {
    // Set so that the test can check that the server removes it: no answer may carry an
    // Access-Control- header, even when the application asks for one.
    out.SetHeader("Access-Control-Allow-Origin", "*");
    out.body = "1";
  } else {
    return TextError(404, "404 page not found");
  }
  return out;
}

TEST(PageServer, RefusesForeignHostsOriginsAndPreflights) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  // A failed ASSERT in the body leaves only the lambda, not the test function. The outer
  // ASSERT_FALSE checks the error that RunWith itself returns.
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    Rig rig(p, ds);
    const std::string port = std::to_string(rig.server->Port());
    const std::string own = "Origin: " + rig.server->Origin() + "\r\n";
    struct Case {
      std::string raw;
      int status;
    } cases[] = {
        {"GET /open.js HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n", 403},
        {"GET /open.js HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n", 403},
        {"GET /open.js HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n", 403},
        {"GET /open.js HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
        {"GET /open.js HTTP/1.1\r\nHost: " + rig.host + "\r\nHost: " + rig.host + "\r\nConnection: close\r\n\r\n", 403},
        {rig.Get("/open.js", "Origin: http://evil.test\r\n"), 403},
        {rig.Get("/open.js", "Origin: null\r\n"), 403},
        {rig.Get("/open.js", "Origin: http://localhost:" + port + "\r\n"), 403},
        {rig.Get("/open.js", own), 200},
        {rig.Get("/open.js"), 200},
        {"OPTIONS /api/who HTTP/1.1\r\nHost: " + rig.host + "\r\n" + own +
             "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n",
         405},
        {rig.Get("/missing"), 404},
    };
    for (const auto& c : cases) {
      Answer a = rig.Do(c.raw);
      EXPECT_EQ(a.status, c.status) << c.raw;
      // Checked for refusals too, so that no error answer opens the server to other origins.
      EXPECT_EQ(a.head.find("Access-Control-"), std::string::npos) << a.head;
    }
  }));
}

TEST(PageServer, PageTokensTicketsAndNonces) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    Rig rig(p, ds);
    auto w = rig.NewWindow("/index.html?surface=window", "window.preloaded = true;");
    // A second live page, needed to show that tickets and headers of one page do not work for
    // another.
    auto other = rig.NewWindow("/index.html");

    // Without a page header: the route sees no page, the shell refuses.
    EXPECT_EQ(rig.Do(rig.Get("/api/subscribe")).status, 503);
    EXPECT_EQ(rig.Do(rig.Post("/__shell/close")).status, 403);
    // Without a page header an unknown shell path is refused like a known one. Only a request with
    // a valid header learns that it does not exist, as the 404 further down shows.
    EXPECT_EQ(rig.Do(rig.Get("/__shell/nothing")).status, 403);

    auto open = rig.server->OpenPath(w->Id());
    ASSERT_TRUE(open.ok());
    Answer first = rig.Do(rig.Get(*open));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(rig.Do(rig.Get(*open)).status, 404) << "a ticket works once";
    // The preload runs first, from our own origin; the page's own policy comes along unchanged.
    const std::string& html = first.body;
    size_t tag = html.find("<script src=\"/__shell/preload/" + std::to_string(w->WebPage()->Id()) + "/");
    // The opening head tag is 16 characters long, so the script must stand directly behind it,
    // before the title and anything else the page loads.
    EXPECT_EQ(tag, html.find("<Head lang=\"en\">") + 16) << html;
    EXPECT_NE(first.head.find("Content-Security-Policy: script-src 'self'"), std::string::npos);
    std::string src = html.substr(tag + 13, html.find('"', tag + 13) - tag - 13);
    Answer js = rig.Do(rig.Get(src));
    ASSERT_EQ(js.status, 200);
    EXPECT_EQ(rig.Do(rig.Get(src)).status, 404) << "a nonce works once";
    // The page was opened under its ticket path. The script puts the window's own path and query
    // in the address, so page code that reads its location sees those.
    EXPECT_NE(js.body.find("history.replaceState(history.state, \"\", windowPath)"), std::string::npos);
    EXPECT_NE(js.body.find("const windowPath = \"/index.html?surface=window\";"), std::string::npos);
    EXPECT_NE(js.body.find("const platform = \"darwin\";"), std::string::npos);
    EXPECT_GT(js.body.find("window.preloaded = true;"), js.body.find("tavminShell")) << "the shim comes first";

    // A ticket of one page does not open another.
    auto other_open = rig.server->OpenPath(other->Id());
    ASSERT_TRUE(other_open.ok());
    std::string swapped = *other_open;
    // "/open/" has 6 characters, and the page id starts right after it. Only the id is exchanged;
    // the rest of the other page's ticket stays as issued.
    swapped.replace(swapped.find("/open/") + 6, std::to_string(other->WebPage()->Id()).size(),
                    std::to_string(w->WebPage()->Id()));
    EXPECT_EQ(rig.Do(rig.Get(swapped)).status, 404);

    const std::string mark = "const pageHeader = \"";
    size_t at = js.body.find(mark) + mark.size();
    const std::string header = js.body.substr(at, js.body.find('"', at) - at);
    const std::string good = "X-Tavmin-Page: " + header + "\r\n";
    Answer who = rig.Do(rig.Get("/api/who", good));
    // The whole body is compared, which covers the page, its window, and the absence of the token
    // note that Routes would add.
    EXPECT_EQ(who.body, "page " + std::to_string(w->WebPage()->Id()) + " window " + std::to_string(w->Id()));
    EXPECT_EQ(rig.Do(rig.Get("/api/subscribe", good)).status, 200);

    std::string forged = header;
    // Picks a last character that surely differs from the real one, so the value keeps its length
    // and form but is wrong.
    forged.back() = forged.back() == '0' ? '1' : '0';
    // The header has the form of a page id, a dot and a remainder. This joins the other page's
    // existing id to the remainder issued for this page.
    const std::string other_id = std::to_string(other->WebPage()->Id()) + header.substr(header.find('.'));
    // A wrong header is refused outright, also on application routes, whereas a missing one lets
    // the request through as coming from no page. The list covers a changed end, a foreign id, no
    // dot, an empty id and one character too many.
    for (const std::string& bad : {forged, other_id, std::string("1"), std::string(".") + header, header + "0"}) {
      EXPECT_EQ(rig.Do(rig.Get("/api/who", "X-Tavmin-Page: " + bad + "\r\n")).status, 403) << bad;
      EXPECT_EQ(rig.Do(rig.Post("/__shell/ready", "X-Tavmin-Page: " + bad + "\r\n")).status, 403) << bad;
    }
    EXPECT_EQ(rig.Do(rig.Get("/__shell/nothing", good)).status, 404);

    // The binding's signals reach the window.
    EXPECT_EQ(rig.Do(rig.Post("/__shell/ready", good)).status, 204);
    // The answer may arrive before the window's state has changed, so the test waits for the
    // change and does not read it once.
    EXPECT_TRUE(ds.WaitFor([&] { return w->IsReady(); }));
    EXPECT_EQ(rig.Do(rig.Post("/__shell/open-external", good, "https://example.org/help")).status, 204);
    // Read without waiting, so the address must be recorded by the time the 204 is sent.
    EXPECT_EQ(p.OpenedExternal(), std::vector<std::string>{"https://example.org/help"});
    Answer look = rig.Do(rig.Get("/__shell/appearance", good));
    EXPECT_EQ(look.body, "{\"accent\":\"\",\"highContrast\":false,\"reducedTransparency\":false,\"textScale\":1}");
    EXPECT_EQ(rig.Do(rig.Post("/__shell/close", good)).status, 204);
    // Waiting here matters for the next line: the header stops working when the page is gone, not
    // when the close request is answered.
    EXPECT_TRUE(ds.WaitFor([&] { return w->IsDestroyed(); }));
    EXPECT_EQ(rig.Do(rig.Get("/api/who", good)).status, 403) << "the page has gone";
  }));
}

TEST(PageServer, EventStreamDeliversInOrderAndEndsWithTheWindow) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    Rig rig(p, ds);
    auto w = rig.NewWindow("/index.html");
    const std::string header = rig.LoadPage(w);
    Client stream(rig.server->Port());
    stream.Send(rig.Get("/__shell/events", "X-Tavmin-Page: " + header + "\r\n"));
    ASSERT_TRUE(stream.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(Parse(stream.Text()).status, 200);
    EXPECT_NE(stream.Text().find("Content-Type: application/x-ndjson"), std::string::npos);
    // The stream is registered once its head is out; a send from now on is delivered.
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(w->WebPage()->Send("tick", "{\"n\":" + std::to_string(i) + "}"));
    ASSERT_FALSE(ds.SetAppearance(Appearance{"#007aff", true, false, 1.5}));
    // The appearance change is sent last and travels in the same stream, so its name marks the end
    // of the ticks. The rest of its line may still be on the way, hence the second ReadUntil with
    // the full text.
    ASSERT_TRUE(stream.ReadUntil("tavmin:appearance"));
    std::string expect;
    for (int i = 0; i < 50; ++i) expect += "{\"event\":\"tick\",\"data\":{\"n\":" + std::to_string(i) + "}}\n";
    expect += "{\"event\":\"tavmin:appearance\",\"data\":{\"accent\":\"#007aff\",\"highContrast\":true,"
              "\"reducedTransparency\":false,\"textScale\":1.5}}\n";
    ASSERT_TRUE(stream.ReadUntil(expect));
    EXPECT_EQ(Parse(stream.Text()).body, expect);

    // Sent directly before the window is destroyed: the stream must deliver what is queued before
    // it ends. Empty data is written as null so that the line stays valid JSON.
    ASSERT_FALSE(w->WebPage()->Send("last", ""));
    ASSERT_FALSE(p.RunOnMain([&] { w->Destroy(); }));
    ASSERT_TRUE(stream.ReadToEnd());
    EXPECT_EQ(Parse(stream.Text()).body, expect + "{\"event\":\"last\",\"data\":null}\n");
  }));
}

// What a page was sent before its stream opened (its subscription's first value) reaches it when
// the stream opens; a reloaded page's new stream takes over from the old one without repeats.
TEST(PageServer, SendsBeforeTheStreamAndAfterAReloadAreDeliveredOnce) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    Rig rig(p, ds);
    auto w = rig.NewWindow("/index.html");
    const std::string header = rig.LoadPage(w);
    // No stream is open yet, so the page has to keep this event until one is.
    ASSERT_FALSE(w->WebPage()->Send("early", "1"));
    Client first(rig.server->Port());
    first.Send(rig.Get("/__shell/events", "X-Tavmin-Page: " + header + "\r\n"));
    ASSERT_TRUE(first.ReadUntil("{\"event\":\"early\",\"data\":1}\n"));
    ASSERT_FALSE(w->WebPage()->Send("second", "2"));
    // The second event must have reached the first stream before the reload. Were it still
    // undelivered, the new stream could rightly receive it, and the final comparison would fail.
    ASSERT_TRUE(first.ReadUntil("\"second\""));

    Client reload(rig.server->Port());
    reload.Send(rig.Get("/__shell/events", "X-Tavmin-Page: " + header + "\r\n"));
    ASSERT_TRUE(reload.ReadUntil("\r\n\r\n"));
    // Both requests use the same plain events path, so the newer one replaces the older, which is
    // closed.
    EXPECT_TRUE(first.ReadToEnd()) << "one stream per page";
    ASSERT_FALSE(w->WebPage()->Send("third", "3"));
    ASSERT_TRUE(reload.ReadUntil("\"third\""));
    // The new stream holds only the third event: the first two were delivered before and are not
    // sent again.
    EXPECT_EQ(Parse(reload.Text()).body, "{\"event\":\"third\",\"data\":3}\n");
  }));
}

// Two browsers showing one window (the viewer and a screenshot taker, say) each have a stream of
// their own: each gets what was sent from its own load on, and neither ends the other's.
TEST(PageServer, EachLoadOfAPageHasAStreamOfItsOwn) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    Rig rig(p, ds);
    auto w = rig.NewWindow("/index.html");
    // Reads the events path that belongs to one load from its preload script. If the script names
    // none, the failure is recorded and the plain path is used, so the test can go on.
    auto eventsPath = [](const std::string& script) {
      const std::string mark = "const eventsPath = \"";
      const size_t at = script.find(mark);
      EXPECT_NE(at, std::string::npos) << script;
      if (at == std::string::npos) return std::string("/__shell/events");
      return script.substr(at + mark.size(), script.find('"', at + mark.size()) - at - mark.size());
    };
    auto line = [](const std::string& event) { return "{\"event\":\"" + event + "\",\"data\":1}\n"; };
    std::string script_a, script_b;
    const std::string header = rig.LoadPage(w, nullptr, &script_a);
    ASSERT_FALSE(w->WebPage()->Send("before-any-stream", "1"));
    Client a(rig.server->Port());
    a.Send(rig.Get(eventsPath(script_a), "X-Tavmin-Page: " + header + "\r\n"));
    ASSERT_TRUE(a.ReadUntil(line("before-any-stream")));
    ASSERT_FALSE(w->WebPage()->Send("a-alone", "1"));
    ASSERT_TRUE(a.ReadUntil(line("a-alone")));

    // The second load; what is sent for it before its stream opens (its subscription's first
    // value) still reaches it, though the first stream took it.
    EXPECT_EQ(rig.LoadPage(w, nullptr, &script_b), header);
    EXPECT_NE(eventsPath(script_a), eventsPath(script_b));
    // Sent between the second load and the opening of its stream. The first stream gets it at
    // once, while the second load must have it kept until its stream opens.
    ASSERT_FALSE(w->WebPage()->Send("for-both", "1"));
    ASSERT_TRUE(a.ReadUntil(line("for-both")));
    {
      // The block ends this client's life, and its destructor closes the connection. That is how
      // the second browser goes away.
      Client b(rig.server->Port());
      b.Send(rig.Get(eventsPath(script_b), "X-Tavmin-Page: " + header + "\r\n"));
      ASSERT_TRUE(b.ReadUntil(line("for-both")));
      ASSERT_FALSE(w->WebPage()->Send("both-streams", "1"));
      ASSERT_TRUE(b.ReadUntil(line("both-streams")));
      // Starts at the event sent after the second load; the two events from before that load must
      // not appear.
      EXPECT_EQ(Parse(b.Text()).body, line("for-both") + line("both-streams"));
      ASSERT_TRUE(a.ReadUntil(line("both-streams")));
    }
    // The second browser went away; the first reads on.
    ASSERT_FALSE(w->WebPage()->Send("after-b", "1"));
    ASSERT_TRUE(a.ReadUntil(line("after-b")));
    // Closed() reports only what a read has met, so it is asked after the last ReadUntil.
    EXPECT_FALSE(a.Closed());
    EXPECT_EQ(Parse(a.Text()).body, line("before-any-stream") + line("a-alone") + line("for-both") +
                                        line("both-streams") + line("after-b"));
  }));
}

// The application's own server: started with the platform, closed once the loop has closed, even
// with a client stalled in the middle of its request.
TEST(PageServer, ThePlatformClosesItsServerAtTheEnd) {
  testing::TempDir dir;
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  PageServerOptions o;
  o.runtime_dir = dir.path();
  auto started = p.StartPageServer(o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  // A borrowed pointer: the platform owns this server and closes it. The port and the token file
  // path are copied now because they are needed after the loop has ended.
  PageServer* server = *started;
  EXPECT_FALSE(p.StartPageServer(o).ok()) << "one per process";
  const uint16_t port = server->Port();
  const std::string file = server->DriverTokenFile();
  // Declared outside the body so that the connection is still open on the client's side when the
  // loop closes.
  std::unique_ptr<Client> stalled;
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript&) {
    std::shared_ptr<Window> w;
    WindowOptions wo;
    wo.page = "/index.html";
    ASSERT_FALSE(p.RunOnMain([&] { w = p.NewWindow(wo); }));
    auto open = server->OpenPath(w->Id());
    ASSERT_TRUE(open.ok());
    Answer page = Exchange(port, "GET " + *open + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    stalled = std::make_unique<Client>(port);
    // The head is never finished, so the server is left waiting for the rest of the line and has
    // to give up on this client by itself.
    stalled->Send("GET /index.html HTTP/1.1\r\nHost: ");
  }));
  struct stat st {};
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  // Succeeds only if the server drops the stalled connection; the client has not closed anything.
  EXPECT_TRUE(stalled->ReadToEnd(1s));
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "nobody listens any more";
}

TEST(PageServer, StalledReaderDelaysNoOtherPage) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    PageServerOptions o;
    // A short queue lets 200 large events overflow it, whatever the socket buffers take in first.
    o.stream_queue = 8;
    Rig rig(p, ds, o);
    auto slow = rig.NewWindow("/index.html");
    auto fast = rig.NewWindow("/index.html");
    const std::string slow_header = rig.LoadPage(slow);
    const std::string fast_header = rig.LoadPage(fast);
    Client stalled(rig.server->Port());
    stalled.Send(rig.Get("/__shell/events", "X-Tavmin-Page: " + slow_header + "\r\n"));
    ASSERT_TRUE(stalled.ReadUntil("\r\n\r\n"));
    Client reader(rig.server->Port());
    reader.Send(rig.Get("/__shell/events", "X-Tavmin-Page: " + fast_header + "\r\n"));
    ASSERT_TRUE(reader.ReadUntil("\r\n\r\n"));

    // More than the socket buffers hold, to a reader that stopped reading: the sends return at
    // once and the stream ends when its queue overflows.
    const std::string big = "\"" + std::string(256 * 1024, 'x') + "\"";
    // Each event carries 256 KiB and two quotes, 262146 bytes, which makes over 50 MB in all. None
    // of the sends may report an error, not even those after the stream has overflowed.
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(slow->WebPage()->Send("bulk", big));
    ASSERT_FALSE(fast->WebPage()->Send("hello", "1"));
    EXPECT_TRUE(reader.ReadUntil("{\"event\":\"hello\",\"data\":1}\n"));
    EXPECT_TRUE(stalled.ReadToEnd(10s)) << "the overflowed stream ends";
    // Shows that the stream was really cut off: the client got what was already on its way, not
    // the full 200 events.
    EXPECT_LT(stalled.Text().size(), 200 * big.size());
    EXPECT_FALSE(reader.Closed());
  }));
}

TEST(PageServer, CloseReturnsPromptlyWithOpenStreamsAndStalledClients) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    Rig rig(p, ds);
    auto w = rig.NewWindow("/index.html");
    const std::string header = rig.LoadPage(w);
    // Taken before Close, since the path is needed to check that the file has gone.
    const std::string token_file = rig.server->DriverTokenFile();
    Client stream(rig.server->Port());
    stream.Send(rig.Get("/__shell/events", "X-Tavmin-Page: " + header + "\r\n"));
    ASSERT_TRUE(stream.ReadUntil("\r\n\r\n"));
    // One stuck in the middle of a head, one in the middle of a body, one idle.
    Client half_head(rig.server->Port());
    half_head.Send("GET /index.html HTTP/1.1\r\nHost: ");
    Client half_body(rig.server->Port());
    // Promises 100 bytes and sends 3, so the server stays in the middle of the body.
    half_body.Send("POST /api/size HTTP/1.1\r\nHost: " + rig.host + "\r\nContent-Length: 100\r\n\r\nabc");
    Client idle(rig.server->Port());
    std::this_thread::sleep_for(50ms);  // lets the server accept them; Close must not depend on it

    auto start = std::chrono::steady_clock::now();
    rig.server->Close();
    // The bound holds for all the waiting clients together, so Close cannot wait for any of them
    // to finish or time out slowly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(stream.ReadToEnd(1s));
    EXPECT_TRUE(half_head.ReadToEnd(1s));
    struct stat st {};
    EXPECT_NE(::stat(token_file.c_str(), &st), 0) << "the token file goes with the server";
  }));
}

TEST(PageServer, DriverEndpointsNeedTheDriverToken) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    Rig rig(p, ds);
    auto w = rig.NewWindow("/index.html?x=1");
    const std::string file = rig.server->DriverTokenFile();
    EXPECT_EQ(file, rig.dir_.Join("tavmin-shell/app.json"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves only the permission bits: owner may read and write, nobody else anything.
    // The directory needs the execute bit as well to be entered, hence 0700 below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(rig.dir_.Join("tavmin-shell").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string text = testing::ReadFileOrDie(file);
    const std::string mark = "\"token\":\"";
    size_t at = text.find(mark);
    ASSERT_NE(at, std::string::npos) << text;
    // The token is 64 characters long and is cut out by that length, without looking for the
    // closing quote.
    const std::string token = text.substr(at + mark.size(), 64);
    EXPECT_NE(text.find("\"origin\":\"" + rig.server->Origin() + "\""), std::string::npos);

    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    // No header, a wrong token of the right length and an empty token must all be refused, for
    // reading and for changing. The %23 is an encoded #, which would otherwise begin a fragment.
    for (const std::string& extra : {std::string(), "X-Tavmin-Driver: " + wrong + "\r\n", std::string("X-Tavmin-Driver: \r\n")}) {
      EXPECT_EQ(rig.Do(rig.Get("/__shell/driver/windows", extra)).status, 403) << extra;
      EXPECT_EQ(rig.Do(rig.Post("/__shell/driver/appearance?accent=%23ff0000", extra)).status, 403) << extra;
    }
    const std::string good = "X-Tavmin-Driver: " + token + "\r\n";
    Answer list = rig.Do(rig.Get("/__shell/driver/windows", good));
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("\"url\":\"/index.html?x=1\""), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("\"panel\":false,\"frame\":true,\"closable\":true,"), std::string::npos) << list.body;
    const std::string open_mark = "\"open\":\"";
    size_t o = list.body.find(open_mark);
    ASSERT_NE(o, std::string::npos);
    // The listing hands out a ready ticket path, so a driver can open a window without going
    // through OpenPath.
    std::string open = list.body.substr(o + open_mark.size(), list.body.find('"', o + open_mark.size()) - o - open_mark.size());
    EXPECT_EQ(rig.Do(rig.Get(open)).status, 200) << "a listed ticket opens the page";

    EXPECT_EQ(rig.Do(rig.Post("/__shell/driver/appearance?accent=%23ff0000&text-scale=1.25", good)).status, 204);
    EXPECT_EQ(p.CurrentAppearance().accent, "#ff0000");
    // 1.25 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(p.CurrentAppearance().text_scale, 1.25);
    EXPECT_EQ(rig.Do(rig.Post("/__shell/driver/window/ready?id=" + std::to_string(w->Id()), good)).status, 204);
    EXPECT_TRUE(ds.WaitFor([&] { return w->IsReady(); }));
    // With a valid token, what does not exist is answered with 404, not 403: an unknown window, a
    // missing menu-bar item, an unknown path.
    EXPECT_EQ(rig.Do(rig.Post("/__shell/driver/window/ready?id=99999", good)).status, 404);
    EXPECT_EQ(rig.Do(rig.Post("/__shell/driver/tray/click", good)).status, 404) << "no menu-bar item";
    EXPECT_EQ(rig.Do(rig.Get("/__shell/driver/nothing", good)).status, 404);
  }));
}

TEST(PageServer, TheViewerNeedsNoTokenToLoadAndSeesTheOpenMenuThroughTheDriver) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    Rig rig(p, ds);
    // Its files carry no secret: anyone may load them, only by GET or HEAD, and nothing may frame
    // them or run a script of another origin in them.
    for (const char* file : {"/__shell/view", "/__shell/view.js", "/__shell/view.css"}) {
      Answer a = rig.Do(rig.Get(file));
      EXPECT_EQ(a.status, 200) << file;
      EXPECT_NE(a.head.find("frame-ancestors 'none'"), std::string::npos) << a.head;
      EXPECT_NE(a.head.find("script-src 'self';"), std::string::npos) << a.head;
      EXPECT_NE(a.head.find("X-Frame-Options: DENY"), std::string::npos) << a.head;
      EXPECT_EQ(rig.Do(rig.Post(file)).status, 405) << file;
    }
    EXPECT_EQ(rig.Do(rig.Get("/__shell/view/x")).status, 403) << "not a viewer file: a page's route";
    const std::string page = rig.Do(rig.Get("/__shell/view")).body;
    // The policy checked above allows scripts from the own origin only, so an inline one would not
    // run.
    EXPECT_EQ(page.find("<script>"), std::string::npos) << "no inline script: " << page;
    EXPECT_EQ(page.find("style="), std::string::npos) << "no inline style: " << page;

    // The menu-bar item's open menu is listed, submenus included, for the viewer to draw and
    // choose from; a closed menu is not.
    const std::string token = [&] {
      const std::string text = testing::ReadFileOrDie(rig.server->DriverTokenFile());
      // 9 is the length of "token":" with its quotes, so at points to the first character of the
      // token.
      const size_t at = text.find("\"token\":\"") + 9;
      return text.substr(at, 64);
    }();
    const std::string good = "X-Tavmin-Driver: " + token + "\r\n";
    // Atomic because the click callbacks and the waiting test body may touch it from different
    // threads.
    std::atomic<int> chosen{0};
    ASSERT_FALSE(p.RunOnMain([&] {
      auto tray = p.NewTray({});
      ASSERT_TRUE(tray.ok());
      auto row = [](std::string label, std::function<void()> click = nullptr) {
        MenuItem r;
        r.label = std::move(label);
        r.click = std::move(click);
        return r;
      };
      MenuItem off = row("Off");
      off.enabled = false;
      // A separator keeps the default label and enabled state, which is why the listing below
      // shows it as empty and enabled.
      MenuItem line;
      line.separator = true;
      // The quotes in the label test the escaping twice: as \" in the JSON listing and as %22 in
      // the query that chooses the row.
      MenuItem more = row("More \"x\"");
      more.submenu = {row("Deep", [&] { chosen = 2; })};
      (*tray)->SetContextMenu(Menu{off, line, row("On", [&] { chosen = 1; }), more});
    }));
    Answer closed = rig.Do(rig.Get("/__shell/driver/tray", good));
    ASSERT_EQ(closed.status, 200);
    EXPECT_NE(closed.body.find("\"menuOpen\":false,\"menu\":null"), std::string::npos) << closed.body;
    // The click opens the menu. Before it the listing gives null for the menu, afterwards the full
    // tree.
    ASSERT_EQ(rig.Do(rig.Post("/__shell/driver/tray/click", good)).status, 204);
    Answer open = rig.Do(rig.Get("/__shell/driver/tray", good));
    EXPECT_NE(open.body.find(R"("menu":[{"label":"Off","enabled":false,"separator":false,"submenu":[]},)"
                             R"({"label":"","enabled":true,"separator":true,"submenu":[]},)"
                             R"({"label":"On","enabled":true,"separator":false,"submenu":[]},)"
                             R"({"label":"More \"x\"","enabled":true,"separator":false,"submenu":[)"
                             R"({"label":"Deep","enabled":true,"separator":false,"submenu":[]}]}])"),
              std::string::npos)
        << open.body;
    // The row parameters are read as a path from the outer menu inwards, so this picks "Deep"
    // inside the submenu. The value 2 proves that this row's callback ran and not that of "On",
    // which sets 1.
    EXPECT_EQ(rig.Do(rig.Post("/__shell/driver/menu/choose?row=More%20%22x%22&row=Deep", good)).status, 204);
    EXPECT_TRUE(ds.WaitFor([&] { return chosen == 2; }));
  }));
}

TEST(PageServer, BrokenHeadsAndBodiesOverTheBound) {
  Platform p;
  ASSERT_FALSE(p.RegisterScheme(Routes));
  ASSERT_FALSE(DeskScript::RunWith(p, [&](DeskScript& ds) {
    Rig rig(p, ds);
    const std::string start = "POST /api/size HTTP/1.1\r\nHost: " + rig.host + "\r\nConnection: close\r\n";
    std::string head_at_limit = rig.Get("/api/size");
    // Inserted before the final blank line. "X-Pad: " and its line end take 9 bytes: a head of 80
    // bytes gets kMaxHead - 89 letters, and 80 + 7 + (kMaxHead - 89) + 2 is exactly kMaxHead. The
    // bound thus includes the blank line.
    head_at_limit.insert(head_at_limit.size() - 2, "X-Pad: " + std::string(kMaxHead - head_at_limit.size() - 9, 'a') + "\r\n");
    ASSERT_EQ(head_at_limit.size(), kMaxHead);
    std::string head_over = head_at_limit;
    // Four from the end is just before the last header's line end, so the padding grows by one
    // letter and the head stays well formed but one byte too long.
    head_over.insert(head_over.size() - 4, "a");
    const std::string chunked = start + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string mib(kMaxBody, 'b');
    // The overflowing size is 2^64 + 3 in hex; wrapped to 64 bits it would be 3 and match "abc",
    // so it must be rejected while parsing. The short chunk claims 5 bytes, which swallow "abc"
    // and its line end, and then "0" stands where a line end is due. For chunks the sum counts:
    // 1048576 bytes plus 2 more give 413. A length over the bound is refused from the head, with
    // no body sent.
    struct Case {
      const char* name;
      std::string raw;
      int status;
      std::string body;
    } cases[] = {
        {"head at the bound", head_at_limit, 200, "0"},
        {"head one over", head_over, 400, ""},
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400, ""},
        {"chunked", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "5"},
        {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400, ""},
        {"chunk size negative", chunked + "-3\r\nabc\r\n0\r\n\r\n", 400, ""},
        {"chunk size overflowing", chunked + "10000000000000003\r\nabc\r\n0\r\n\r\n", 400, ""},
        {"chunk shorter than its size", chunked + "5\r\nabc\r\n0\r\n\r\n", 400, ""},
        {"chunks over the bound", chunked + "100000\r\n" + std::string(0x100000, 'c') + "\r\n2\r\nxy\r\n0\r\n\r\n", 413, ""},
        {"length over the bound", start + "Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n", 413, ""},
        {"length at the bound", start + "Content-Length: " + std::to_string(kMaxBody) + "\r\n\r\n" + mib, 200,
         std::to_string(kMaxBody)},
        {"length and coding", start + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400, ""},
    };
    for (const auto& c : cases) {
      Answer a = rig.Do(c.raw);
      EXPECT_EQ(a.status, c.status) << c.name;
      // Only successful answers have a fixed body; the wording of errors is left open.
      if (c.status == 200) {
        EXPECT_EQ(a.body, c.body) << c.name;
      }
    }
    // Requests follow one another on a kept-alive connection, pipelined bodies included.
    Client c(rig.server->Port());
    const std::string keep = "POST /api/size HTTP/1.1\r\nHost: " + rig.host + "\r\nContent-Length: 2\r\n\r\nab";
    // Three requests go out in one write, so each body must end exactly where its length says or
    // the next request would be misread. Only the last asks for a close, which lets ReadToEnd
    // finish.
    c.Send(keep + keep + rig.Get("/api/size"));
    ASSERT_TRUE(c.ReadToEnd());
    EXPECT_EQ(c.Text().find("HTTP/1.1", 1) != std::string::npos, true);
    size_t answers = 0;
    // Stepping one character past each match finds the next status line, so this counts the
    // answers in the transcript.
    for (size_t at = 0; (at = c.Text().find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, 3u);
  }));
}

}  // namespace
}  // namespace tavmin::sim::deskshell
