/*
 * Exercises the static handler and the choice between trees with small trees held in memory, then
 * checks the embedded trees against the placeholder page in the source directory. Requests go
 * through one helper that calls the handler directly, so no window or scheme is involved. The
 * tests change no shared state and can run in any order.
 */
#include "desktop/webui/webui.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tavmin::desktop::webui {
namespace {

using sim::deskshell::Request;
using sim::deskshell::Response;

const char kIndex[] = "<!doctype html><div id=\"root\"></div>";

// "assets" exists as a folder only because two names start with "assets/"; the expected 404 for
// "/assets" depends on that.
FileTree builtTree() {
  return FileTree::Owned({{"index.html", kIndex},
                          {"assets/index-4f2a.js", "console.log(1)"},
                          {"assets/index-9c1b.css", "body{}"},
                          {".keep", ""}});
}

Response get(const sim::deskshell::Handler& h, std::string path, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return h(r);
}

// The expected answers follow the cleaned path. "/x/../assets/index-9c1b.css" becomes the name of
// an asset and is served, while "/../../etc/passwd" becomes "etc/passwd", which the tree lacks.
// With no extension in its last part, that counts as a page and gets the start page.
// "/first-run.js" has an extension, so it is a missing file and gets 404.
TEST(StaticFiles, PathsGetTheStartPageAnAssetOrTheFileServers404) {
  auto h = HandlerFor(builtTree());
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"GET", "/", 200, kIndex, "text/html; charset=utf-8"},
      {"GET", "/first-run", 200, kIndex, "text/html; charset=utf-8"},
      {"GET", "/session", 200, kIndex, "text/html; charset=utf-8"},
      {"GET", "/notice", 200, kIndex, "text/html; charset=utf-8"},
      {"GET", "/no/such/page", 200, kIndex, "text/html; charset=utf-8"},
      // A route of the session window with another method is not a route: the start page.
      {"GET", "/api/session/subscribe", 200, kIndex, "text/html; charset=utf-8"},
      {"POST", "/api/unknown", 200, kIndex, "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, kIndex, "text/html; charset=utf-8"},
      {"GET", "/assets/index-4f2a.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "//assets/./index-9c1b.css", 200, "body{}", "text/css; charset=utf-8"},
      {"GET", "/x/../assets/index-9c1b.css", 200, "body{}", "text/css; charset=utf-8"},
      // Climbing above the root stays in the tree.
      {"GET", "/../../../index.html", 200, kIndex, "text/html; charset=utf-8"},
      {"GET", "/../../etc/passwd", 200, kIndex, "text/html; charset=utf-8"},
      {"GET", "/assets/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/missing.css", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/first-run.js", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      // A folder without an index is not listed.
      {"GET", "/assets", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = get(h, c.path, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    // Checked on every row, so a 404 must carry the policy too. The text is spelled out instead of
    // taken from SecurityPolicy(), so a change there has to be repeated here.
    EXPECT_EQ(r.Header("Content-Security-Policy"),
              "default-src 'self' tavmin:; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "connect-src 'self' tavmin:");
  }
}

TEST(StaticFiles, HeadHasTheHeadersWithoutTheBody) {
  auto h = HandlerFor(builtTree());
  Response r = get(h, "/assets/index-4f2a.js", "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // "console.log(1)" is 14 bytes: the length describes the body a GET would send, not the empty
  // one.
  EXPECT_EQ(r.Header("Content-Length"), "14");
}

TEST(StaticFiles, ThePlaceholderStandsInWhenDistHasNoStartPage) {
  FileTree placeholder = FileTree::Owned({{"index.html", "<p>not built</p>"}});
  // A tree with files but no "index.html" must lose to the placeholder just as an empty one does.
  FileTree without_index = FileTree::Owned({{".keep", ""}, {"assets/index.js", "x"}});
  FileTree empty;
  EXPECT_EQ(Choose(without_index, placeholder).File("index.html"), "<p>not built</p>");
  EXPECT_EQ(Choose(empty, placeholder).File("index.html"), "<p>not built</p>");
  FileTree built = builtTree();
  EXPECT_EQ(Choose(built, placeholder).File("index.html"), kIndex);

  // Every page path gets the placeholder then.
  auto h = HandlerFor(Choose(without_index, placeholder));
  for (const char* path : {"/", "/first-run", "/session"}) {
    Response r = get(h, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<p>not built</p>") << path;
  }
}

TEST(StaticFiles, TheEmbeddedTreesAreTheBuiltOnesOrTheCommittedPlaceholder) {
  std::ifstream in(std::string(TAVMIN_SOURCE_DIR) + "/src/desktop/webui/placeholder/index.html", std::ios::binary);
  std::stringstream committed;
  committed << in.rdbuf();
  // An unreadable file leaves the text empty; stopping here keeps the comparisons below from
  // running against nothing.
  ASSERT_FALSE(committed.str().empty());
  EXPECT_EQ(Placeholder().File("index.html"), committed.str());
  EXPECT_EQ(Placeholder().Names(), std::vector<std::string>{"index.html"});

  const FileTree& ui = UI();
  ASSERT_TRUE(ui.File("index.html"));
  // Whether Dist() holds a start page depends on the build, so the page text is compared with the
  // placeholder only when it does not.
  if (!Dist().File("index.html")) {
    EXPECT_EQ(ui.File("index.html"), committed.str());
  }
  Response r = get(Handler(), "/first-run");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, *ui.File("index.html"));
  EXPECT_TRUE(r.Header("Content-Security-Policy"));
}

}  // namespace
}  // namespace tavmin::desktop::webui
