/*
 * Serves the application's pages over HTTP on the loopback address, with one accepting thread and
 * a thread per connection. A one-use ticket path opens a window's page; the page comes back with a
 * script tag holding a one-use nonce, and that script carries the page's token for its API and
 * shell calls. Page events pass from a sink through a bounded queue to the connection's thread,
 * while driver routes play the user's side under a separate token. State shared by the threads is
 * guarded by impl::mu, and Close stops and joins the threads.
 */
#include "sim/deskshell/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "sim/deskshell/driver.h"
#include "sim/deskshell/http_head.h"
#include "sim/deskshell/notification_center.h"
#include "sim/deskshell/viewer.h"

namespace tavmin::sim::deskshell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kShellPrefix = "/__shell";
constexpr std::string_view kPageHeader = "X-Tavmin-Page";
constexpr std::string_view kDriverHeader = "X-Tavmin-Driver";
// Tickets and preload nonces not yet used; the oldest go first beyond this.
constexpr size_t kKeptTickets = 256;
// Connections served at once; more are closed unanswered, so no local user can pile up threads.
constexpr size_t kMaxConnections = 128;

// 32 random bytes become 64 lowercase hex digits, which need no escaping in a path, a header or
// JSON. Without randomness the process ends rather than hand out a weaker secret.
std::string RandomHex() {
  unsigned char b[32];
  if (base::RandomBytes(b, sizeof b)) std::abort();  // getrandom waits rather than fail
  return base::LowerHex(b, sizeof b);
}

// Differences are gathered over the whole length instead of returning at the first one, so the
// time taken does not tell how many leading characters matched. Lengths are compared openly; the
// secrets made here have a fixed length of 64.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes of 0x80 and above pass through unchanged instead of
  // looking negative and falling under the control-character test.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Kept out of script text: they would end a script element or a line in older engines.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  // U+2028 and U+2029 end lines in script text.
  for (size_t at = 0; (at = out.find("\xE2\x80\xA8", at)) != std::string::npos;) out.replace(at, 3, "\\u2028");
  for (size_t at = 0; (at = out.find("\xE2\x80\xA9", at)) != std::string::npos;) out.replace(at, 3, "\\u2029");
  return out + "\"";
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

Response Json(std::string body, int status = 200) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.SetHeader("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

// "a=1&b=x%20y" into its pairs, "+" as a blank; a broken escape leaves the value as sent.
std::multimap<std::string, std::string> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // Pluses become blanks before the escapes are decoded, so "a+b%2Bc" gives "a b+c"; the other
    // order would turn the escaped plus into a blank too.
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    auto d = DecodePath(plus);
    return d.ok() ? *d : plus;
  };
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // q shrinks by one pair per turn and becomes empty after the last, which ends the loop. Empty
    // pairs, as in "a=1&&b=2", are skipped, and a name without "=" gets an empty value.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    out.emplace(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> QueryValue(const std::multimap<std::string, std::string>& q, const std::string& k) {
  auto it = q.find(k);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> ParseId(std::string_view s) {
  // Nineteen digits at most: 9999999999999999999 still fits 64 bits, so the multiplication below
  // cannot overflow. Signs, blanks and an empty text give no value, and neither does the 20-digit
  // UINT64_MAX, which stands for an absent since.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string AppearanceJson(const Appearance& a) {
  char scale[32];
  // Three significant digits: 1.25 prints as 1.25 and 1.0 as 1.
  std::snprintf(scale, sizeof scale, "%.3g", a.text_scale);
  return std::string("{\"accent\":") + JsonString(a.accent) +
         ",\"highContrast\":" + (a.high_contrast ? "true" : "false") +
         ",\"reducedTransparency\":" + (a.reduced_transparency ? "true" : "false") + ",\"textScale\":" + scale + "}";
}

// The rows of a menu as the viewer draws them.
std::string MenuJson(const Menu& menu) {
  // The list starts as "[", so a size above 1 means a row is already there and a comma is due.
  std::string out = "[";
  for (const MenuItem& row : menu) {
    if (out.size() > 1) out += ",";
    out += "{\"label\":" + JsonString(row.label) + ",\"enabled\":" + (row.enabled ? "true" : "false") +
           ",\"separator\":" + (row.separator ? "true" : "false") + ",\"submenu\":" + MenuJson(row.submenu) + "}";
  }
  return out + "]";
}

// json is pasted in as it is, so it must already be valid JSON without a raw line break: the
// page's reader splits the stream at newlines. An empty json becomes null, giving
// {"event":"x","data":null} and a newline for event x.
std::string EventLine(std::string_view event, std::string_view json) {
  return "{\"event\":" + JsonString(event) + ",\"data\":" + (json.empty() ? std::string("null") : std::string(json)) +
         "}\n";
}

// The binding, run before any script of the page. It takes the page's token out of the preload
// and keeps it in a closure: the page's own scripts reach the token only through the requests the
// binding makes for them.
// view and since name this load of the page for its event stream (see Page::addSink).
std::string Shim(std::string_view page_header, std::string_view window_path, uint64_t view, uint64_t since) {
  std::string s;
  s += "(() => {\n\"use strict\";\n";
  // Text values are written through JsonString as script literals, so a quote or a "<" in a window
  // path cannot end the literal or the script.
  s += "const pageHeader = " + JsonString(page_header) + ";\n";
  s += "const eventsPath = \"/__shell/events?view=" + std::to_string(view) + "&since=" + std::to_string(since) + "\";\n";
  s += "const windowPath = " + JsonString(window_path) + ";\n";
  s += "const platform = " + JsonString(Platform::PlatformName()) + ";\n";
  // replaceState swaps the spent ticket address for the window's own path, so relative links
  // resolve against that path. The wrapped fetch adds the page header to same-origin calls under
  // /api and /__shell/ and passes other requests on as they are. The event stream opens with the
  // first listener; text holds the tail of a line cut between two reads until its newline arrives.
  // When the stream ends, streaming is reset, so the next listener added opens it again.
  s += R"JS(history.replaceState(history.state, "", windowPath);
const ownOrigin = location.origin;
const nativeFetch = window.fetch.bind(window);
const needsPage = (url) => {
  const u = new URL(url, location.href);
  return u.origin === ownOrigin &&
      (u.pathname === "/api" || u.pathname.startsWith("/api/") || u.pathname.startsWith("/__shell/"));
};
window.fetch = (input, init) => {
  const url = input instanceof Request ? input.url : String(input);
  if (!needsPage(url)) return nativeFetch(input, init);
  const headers = new Headers((init && init.headers) || (input instanceof Request ? input.headers : undefined));
  headers.set("X-Tavmin-Page", pageHeader);
  return nativeFetch(input, Object.assign({}, init, { headers }));
};
const listeners = new Map();
const appearanceListeners = new Set();
let streaming = false;
const dispatch = (msg) => {
  if (msg.event === "tavmin:appearance") {
    for (const cb of [...appearanceListeners]) cb(msg.data);
    return;
  }
  const set = listeners.get(msg.event);
  if (set) for (const cb of [...set]) cb(msg.data);
};
const startStream = async () => {
  if (streaming) return;
  streaming = true;
  try {
    const res = await window.fetch(eventsPath, { cache: "no-store" });
    if (!res.ok || !res.body) return;
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let text = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = text.indexOf("\n")) >= 0) {
        const line = text.slice(0, nl);
        text = text.slice(nl + 1);
        if (line) dispatch(JSON.parse(line));
      }
    }
  } finally {
    streaming = false;
  }
};
const post = (path, body) => window.fetch(path, { method: "POST", body: body === undefined ? "" : body });
Object.defineProperty(window, "tavminShell", { enumerable: true, value: Object.freeze({
  platform,
  on(event, cb) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(cb);
    startStream();
    return () => listeners.get(event).delete(cb);
  },
  close() { return post("/__shell/close"); },
  async appearance() { return (await window.fetch("/__shell/appearance", { cache: "no-store" })).json(); },
  onAppearanceChanged(cb) {
    appearanceListeners.add(cb);
    startStream();
    return () => appearanceListeners.delete(cb);
  },
  ready() { return post("/__shell/ready"); },
  openExternal(url) { return post("/__shell/open-external", String(url)); },
}) });
})();
)JS";
  return s;
}

// A page's event stream: lines waiting for a reader that may be slow, bounded.
struct Stream {
  // Guards the fields below. It may be taken while impl::mu is held, as the appearance listener
  // does, so code holding it must not go on to take impl::mu.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  size_t bound = 0;
  int fd = -1;         // shut down, not closed, from other threads
  bool finished = false;  // no more lines; those queued still go
  bool aborted = false;   // ends now, queued lines dropped

  // False when the line was not taken: the stream has ended, or ends now because its reader fell
  // too far behind.
  bool push(std::string line) {
    std::lock_guard lock(mu);
    if (finished || aborted) return false;
    // With a bound of 3, a fourth line that finds three unwritten ends the stream. Dropping single
    // lines instead would leave the reader a gap it could not notice.
    if (lines.size() >= bound) {
      abortLocked();
      return false;
    }
    lines.push_back(std::move(line));
    cv.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
  void abort() {
    std::lock_guard lock(mu);
    abortLocked();
  }
  void abortLocked() {
    if (aborted) return;
    aborted = true;
    lines.clear();
    // Wakes a writer held by a reader that stopped reading.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    cv.notify_all();
  }
};

// One accepted connection. The thread holds its own reference and sets done as its last step; reap
// or Close joins it and then closes fd, so the descriptor number is not reused while the thread
// still works with it.
struct Conn {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

// What a handler hands back to serve: an ordinary answer when stream is null, otherwise the head
// of an event stream that runStream goes on to feed.
struct Outcome {
  Response response;
  std::shared_ptr<Stream> stream;
  uint64_t stream_page = 0;
  // The load of the page the stream is for, and the first send it wants (see Page::addSink).
  uint64_t stream_view = 0;
  uint64_t stream_since = UINT64_MAX;
};

// Must run before another call changes errno, such as the close that follows it in Start's error
// paths.
base::Error Errno(const char* what) { return base::New(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

// The server's state and its handlers. It has no destructor of its own for the descriptors and
// threads: Start closes what it opened when it fails, and Close takes care of them afterwards.
struct PageServer::impl {
  impl(Platform& p, PageServerOptions o) : platform(p), driver(p), options(std::move(o)) {}

  Platform& platform;
  Driver driver;
  PageServerOptions options;
  int listen_fd = -1;
  // An eventfd that Close writes once and nobody reads, so it stays readable and wakes each thread
  // polling it, not just the first.
  int stop_fd = -1;
  uint16_t port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string driver_token;
  base::Context ctx;
  base::CancelFunc cancel;
  uint64_t appearance_listener = 0;
  std::thread acceptor;

  std::mutex mu;  // guards what follows; taken after the Platform's and pages' locks, never before
  bool closed = false;
  // Page id to the page's token, created on first need and then kept, so several loads of a page
  // share it.
  std::map<uint64_t, std::string> page_tokens;
  struct ticket {
    std::string secret;
    uint64_t page = 0;
    std::string path;     // the window's page path and query
    std::string preload;  // the window's preload
    uint64_t view = 0;    // a nonce's: its load of the page and the page's sends before it
    uint64_t since = 0;
  };
  // A ticket opens the page and a nonce fetches its preload script. Both are removed on use, and a
  // successful load turns one ticket into one nonce.
  std::deque<ticket> tickets, nonces;
  // One stream for each load of a page (by page id and view): browsers side by side each have
  // theirs; a newer stream of the same load takes over from the older.
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<Stream>> streams;
  // Counting starts at 1, leaving view 0 to event streams that name no view.
  uint64_t next_view = 1;
  std::list<std::shared_ptr<Conn>> conns;

  // ---- I/O with deadlines ----

  // Waits until fd is ready for events, the deadline passes or the server stops.
  bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
      // The remaining time was cut down to whole milliseconds, so one is added to avoid waking
      // just short of the deadline: 4.7 ms left waits 5. Longer waits are capped at a minute,
      // after which the loop looks again.
      int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left + 1, 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return false;
      // Errors and hang-ups count as ready as well; the recv or send that follows then reports
      // them.
      if (p[0].revents) return true;
    }
  }

  // Appends what one recv delivers and returns; callers loop until they have enough. The receive
  // is tried before waiting, so data already there costs no poll. False means the peer closed, an
  // error, the deadline or the server stopping, and serve then drops the connection without an
  // answer.
  bool readMore(int fd, std::string& buf, Clock::time_point deadline) {
    char chunk[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!waitFor(fd, POLLIN, deadline)) return false;
    }
  }

  bool writeAll(int fd, std::string_view data) {
    // One deadline covers the whole of data, so a peer that takes a few bytes at a time cannot
    // stretch it.
    auto deadline = Clock::now() + options.io_deadline;
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  static std::string Serialize(const Response& r, bool head_only, bool keep_alive, bool stream) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(Reason(r.status)) + "\r\n";
    for (const auto& [k, v] : r.headers) {
      // Framing is ours to set, and no answer ever opens the page to another origin.
      if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Connection") ||
          EqualsIgnoreCase(k, "Transfer-Encoding") || (k.size() >= 15 && EqualsIgnoreCase(k.substr(0, 15), "Access-Control-"))) {
        continue;
      }
      // A line break inside a name or value would start a new header line or end the head early,
      // so such a header is left out.
      if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k + ": " + v + "\r\n";
    }
    // A HEAD answer states the length its GET would have, without the body. A stream has no known
    // length, so closing the connection marks its end.
    if (!stream) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (!keep_alive || stream) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_only && !stream) out += r.body;
    return out;
  }

  // ---- tickets and tokens ----

  std::string pageTokenLocked(uint64_t page) {
    // Needs mu held. operator[] adds an empty entry for a new page, which the next line fills;
    // later calls find the same token.
    auto& t = page_tokens[page];
    if (t.empty()) t = RandomHex();
    return t;
  }

  static void keep(std::deque<ticket>& q, ticket t) {
    if (q.size() >= kKeptTickets) q.pop_front();
    q.push_back(std::move(t));
  }

  // Needs mu held. The match is removed on the way out, so a second use of the same secret finds
  // nothing. The page id must match as well, so a secret made for page 7 does not open page 8.
  static std::optional<ticket> take(std::deque<ticket>& q, uint64_t page, std::string_view secret) {
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (it->page == page && SameSecret(it->secret, secret)) {
        ticket t = std::move(*it);
        q.erase(it);
        return t;
      }
    }
    return std::nullopt;
  }

  base::Result<std::string> mint(const std::shared_ptr<Window>& w) {
    // The page's end is readable from any thread; the window's own state is the main thread's.
    auto page = w ? w->WebPage() : nullptr;
    if (!page || page->Gone()) return ErrNoWindow();
    // The page path and preload are set when the window is built and never change, so reading them
    // here does not race the main thread.
    ticket t{RandomHex(), page->Id(), w->Options().page, w->Options().preload};
    std::string path = std::string(kShellPrefix) + "/open/" + std::to_string(t.page) + "/" + t.secret;
    std::lock_guard lock(mu);
    pageTokenLocked(t.page);
    keep(tickets, std::move(t));
    return path;
  }

  // The page named by a valid page header; null when the header is absent. Error: present but
  // not valid (or its page gone).
  base::Result<std::shared_ptr<Page>> pageOf(const RequestHead& head) {
    std::optional<std::string> value;
    for (const auto& [k, v] : head.headers) {
      if (!EqualsIgnoreCase(k, kPageHeader)) continue;
      if (value) return base::New("page header twice");
      value = v;
    }
    if (!value) return std::shared_ptr<Page>();
    // The value is the page id, a dot and the token: in "7.ab12" the dot is at 1, the id is 7 and
    // the token ab12.
    size_t dot = value->find('.');
    if (dot == std::string::npos) return base::New("page header");
    auto id = ParseId(std::string_view(*value).substr(0, dot));
    if (!id) return base::New("page header");
    {
      std::lock_guard lock(mu);
      auto it = page_tokens.find(*id);
      if (it == page_tokens.end() || !SameSecret(it->second, std::string_view(*value).substr(dot + 1))) {
        return base::New("page token");
      }
    }
    // Looked up after mu is released: the platform has locks of its own, which must not be taken
    // while mu is held.
    auto page = platform.FindPage(*id);
    if (!page || page->Gone()) return base::New("page gone");
    return page;
  }

  // ---- requests ----

  Outcome dispatch(const RequestHead& head, std::string path, std::string body, const base::Context& conn_ctx) {
    // Only a request addressed to our own address and port: a name that resolves here is another
    // site's page talking to us.
    int hosts = 0;
    bool host_ok = false;
    for (const auto& [k, v] : head.headers) {
      if (!EqualsIgnoreCase(k, "Host")) continue;
      ++hosts;
      host_ok = v == host;
    }
    if (hosts != 1 || !host_ok) return {TextError(403, "403 forbidden"), nullptr};
    for (const auto& [k, v] : head.headers) {
      // An absent Origin passes, as on plain navigations; a present one must equal ours character
      // for character.
      if (EqualsIgnoreCase(k, "Origin") && v != origin) return {TextError(403, "403 forbidden"), nullptr};
    }
    if (head.method == "OPTIONS") {
      Response r = TextError(405, "405 method not allowed");
      r.SetHeader("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE");
      return {std::move(r), nullptr};
    }

    // Either "/__shell" itself or something below it; "/__shellfish" is not ours and goes to the
    // platform's routes.
    const bool shell = path == kShellPrefix || StartsWith(path, std::string(kShellPrefix) + "/");
    if (shell) return shellRoute(head, path, std::move(body));

    Request req;
    req.method = head.method;
    req.query = head.query;
    for (const auto& [k, v] : head.headers) {
      // The token stays here: routes see the page it names, never the secret.
      if (!EqualsIgnoreCase(k, kPageHeader)) req.headers.emplace_back(k, v);
    }
    // Null for a chunked body even though it has been read in full, so a route sees that the
    // client sent no length.
    req.content_length = head.chunked ? std::nullopt : std::optional<uint64_t>(body.size());
    req.body = std::move(body);
    req.ctx = conn_ctx;
    if (path == "/api" || StartsWith(path, "/api/")) {
      auto page = pageOf(head);
      if (!page.ok()) return {TextError(403, "403 forbidden"), nullptr};
      req.page = *page;
      if (req.page) req.window = req.page->Owner();
    }
    req.path = std::move(path);
    return {platform.Handle(req), nullptr};
  }

  Outcome shellRoute(const RequestHead& head, const std::string& path, std::string body) {
    std::string_view rest = std::string_view(path).substr(kShellPrefix.size());
    // Loading a page: the secrets are in the path, since a navigation and a script element cannot
    // send a header.
    if (StartsWith(rest, "/open/") || StartsWith(rest, "/preload/")) return loadRoute(head, rest);
    if (std::optional<Response> file = ViewerFile(rest)) {
      if (head.method != "GET" && head.method != "HEAD") return {TextError(405, "405 method not allowed"), nullptr};
      return {std::move(*file), nullptr};
    }
    if (StartsWith(rest, "/driver/")) {
      bool ok = false;
      for (const auto& [k, v] : head.headers) {
        if (EqualsIgnoreCase(k, kDriverHeader)) ok = SameSecret(v, driver_token);
      }
      if (!ok) return {TextError(403, "403 forbidden"), nullptr};
      // Cuts "/driver/" off, so "/driver/tray/click" arrives as "tray/click".
      return {driverRoute(head, rest.substr(8), body), nullptr};
    }
    auto page = pageOf(head);
    // Here a page is required: pageOf succeeds with null when the header is absent, so both cases
    // are tested.
    if (!page.ok() || !*page) return {TextError(403, "403 forbidden"), nullptr};
    const std::shared_ptr<Page>& p = *page;
    auto method = [&](std::string_view m) { return head.method == m; };
    auto wrong = [] { return Outcome{TextError(405, "405 method not allowed"), nullptr}; };
    if (rest == "/events") {
      if (!method("GET")) return wrong();
      Response r;
      r.SetHeader("Content-Type", "application/x-ndjson");
      r.SetHeader("Cache-Control", "no-store");
      auto s = std::make_shared<Stream>();
      s->bound = options.stream_queue;
      // Without them (a client of its own): the page's only load, and only what no stream took.
      auto q = ParseQuery(head.query);
      auto view = QueryValue(q, "view");
      auto since = QueryValue(q, "since");
      return {std::move(r), s, p->Id(), view ? ParseId(*view).value_or(0) : 0,
              since ? ParseId(*since).value_or(UINT64_MAX) : UINT64_MAX};
    }
    if (rest == "/appearance") {
      if (!method("GET")) return wrong();
      return {Json(AppearanceJson(platform.CurrentAppearance())), nullptr};
    }
    auto window = p->Owner();
    if (rest == "/close" || rest == "/ready") {
      if (!method("POST")) return wrong();
      if (!window) return {TextError(404, "404 page not found"), nullptr};
      base::Error err = rest == "/close" ? driver.RequestClose(window->Id()) : driver.Ready(window->Id());
      return {errorOr(err, NoContent()), nullptr};
    }
    if (rest == "/open-external") {
      if (!method("POST")) return wrong();
      base::Error err = platform.OpenExternal(body);
      if (err) return {TextError(500, err.Message()), nullptr};
      return {NoContent(), nullptr};
    }
    return {TextError(404, "404 page not found"), nullptr};
  }

  Outcome loadRoute(const RequestHead& head, std::string_view rest) {
    const bool open = StartsWith(rest, "/open/");
    // Strips the 6 characters of "/open/" or the 9 of "/preload/", leaving the page id, a slash
    // and the secret, with ".js" at the end for a preload.
    rest.remove_prefix(open ? 6 : 9);
    size_t slash = rest.find('/');
    auto id = ParseId(rest.substr(0, slash));
    if (slash == std::string_view::npos || !id) return {TextError(404, "404 page not found"), nullptr};
    std::string_view secret = rest.substr(slash + 1);
    if (!open) {
      if (secret.size() < 3 || secret.substr(secret.size() - 3) != ".js") return {TextError(404, "404 page not found"), nullptr};
      secret.remove_suffix(3);
    }
    // Tested before take, so a request with a wrong method does not use up the ticket.
    if (head.method != "GET" && head.method != "HEAD") return {TextError(405, "405 method not allowed"), nullptr};
    std::optional<ticket> t;
    std::string page_token;
    {
      std::lock_guard lock(mu);
      t = take(open ? tickets : nonces, *id, secret);
      if (t) page_token = pageTokenLocked(*id);
    }
    if (!t) return {TextError(404, "404 page not found"), nullptr};
    auto page = platform.FindPage(*id);
    if (!page || page->Gone()) return {TextError(404, "404 page not found"), nullptr};
    if (!open) {
      Response r;
      r.SetHeader("Content-Type", "text/javascript; charset=utf-8");
      r.SetHeader("Cache-Control", "no-store");
      r.body = Shim(std::to_string(*id) + "." + page_token, t->path, t->view, t->since);
      // The window's own preload follows the binding in the same script, so it can already use
      // tavminShell.
      if (!t->preload.empty()) r.body += "\n" + t->preload + "\n";
      return {std::move(r), nullptr};
    }
    Request req;
    req.method = "GET";
    size_t q = t->path.find('?');
    // "/list?x=1" splits at 5 into path "/list" and query "x=1"; without a question mark q is npos
    // and substr takes the whole path.
    req.path = t->path.substr(0, q);
    if (q != std::string::npos) req.query = t->path.substr(q + 1);
    for (const auto& [k, v] : head.headers) req.headers.emplace_back(k, v);
    req.page = page;
    req.window = page->Owner();
    req.ctx = ctx;
    // What the page is sent from here on is for this load of it too.
    const uint64_t since = page->Sequence();
    Response r = platform.Handle(req);
    // Redirects and error pages go out unchanged, with no binding; the ticket is spent all the
    // same.
    if (r.status == 200) {
      ticket nonce{RandomHex(), *id, t->path, t->preload, 0, since};
      std::string tag = "<script src=\"" + std::string(kShellPrefix) + "/preload/" + std::to_string(*id) + "/" +
                        nonce.secret + ".js\"></script>";
      {
        std::lock_guard lock(mu);
        // Each load gets its own view number, so the same page open in two browsers has two
        // streams that do not take over from each other.
        nonce.view = next_view++;
        keep(nonces, std::move(nonce));
      }
      // Before any script of the page: right after the head's start tag when there is one.
      size_t at = 0;
      // In "<html><head><title>" the match is at 6 and its ">" at 11, so the tag goes in at 12.
      // With no match, or no ">" after it, at stays 0 and the tag leads the body.
      for (size_t i = 0; i + 5 <= r.body.size(); ++i) {
        if (EqualsIgnoreCase(std::string_view(r.body).substr(i, 5), "<head")) {
          size_t gt = r.body.find('>', i);
          if (gt != std::string::npos) at = gt + 1;
          break;
        }
      }
      r.body.insert(at, tag);
      // A cached copy would carry a nonce that has already been used, and its script would get
      // 404.
      r.SetHeader("Cache-Control", "no-store");
    }
    return {std::move(r), nullptr};
  }

  // Turns a driver error into a status: a closed main loop is 503, a missing window, dialog,
  // button, menu, menu row, tray or notification is 404, and other errors are 409. Without an
  // error, ok is passed through.
  static Response errorOr(const base::Error& err, Response ok) {
    if (!err) return ok;
    if (base::Is(err, ErrLoopClosed())) return TextError(503, err.Message());
    for (const base::Error* e : {&ErrNoWindow(), &ErrNoDialog(), &ErrNoButton(), &ErrNoMenu(), &ErrNoMenuRow(),
                                 &ErrNoTray(), &ErrNoNotification()}) {
      if (base::Is(err, *e)) return TextError(404, err.Message());
    }
    return TextError(409, err.Message());
  }

  Response driverRoute(const RequestHead& head, std::string_view what, const std::string& body) {
    (void)body;
    auto q = ParseQuery(head.query);
    const bool get = head.method == "GET";
    const bool post = head.method == "POST";
    auto needId = [&]() -> std::optional<uint64_t> {
      auto v = QueryValue(q, "id");
      return v ? ParseId(*v) : std::nullopt;
    };
    auto rows = [&] {
      std::vector<std::string> out;
      // Equal keys keep their order of insertion in a multimap, so "row=File&row=Open" gives File,
      // then Open.
      auto [b, e] = q.equal_range("row");
      for (auto it = b; it != e; ++it) out.push_back(it->second);
      return out;
    };
    auto bad = [] { return TextError(400, "400 bad request"); };

    if (what == "windows" && get) {
      std::vector<std::shared_ptr<Window>> live = platform.Windows();
      std::string out = "[";
      for (const auto& w : live) {
        // Each listing makes a new ticket per window, and beyond the kept number these push out
        // older unused ones, including those from OpenPath. A window whose page is gone is left
        // out of the list.
        auto path = mint(w);
        if (!path.ok()) continue;
        struct view {
          bool visible, focused, ready;
          Rect bounds;
        } v{};
        // Window state belongs to the main thread, so it is copied there in one call; if that call
        // fails, v holds no real values and the whole listing becomes a 503.
        if (platform.RunOnMain([&] { v = {w->IsVisible(), w->IsFocused(), w->IsReady(), w->Bounds()}; })) {
          return TextError(503, ErrLoopClosed().Message());
        }
        const WindowOptions& o = w->Options();
        if (out.size() > 1) out += ",";
        out += "{\"id\":" + std::to_string(w->Id()) + ",\"page\":" + std::to_string(w->WebPage()->Id()) +
               ",\"title\":" + JsonString(o.title) + ",\"url\":" + JsonString(o.page) +
               ",\"panel\":" + (o.panel ? "true" : "false") + ",\"frame\":" + (o.frame ? "true" : "false") +
               ",\"closable\":" + (o.closable ? "true" : "false") + ",\"visible\":" + (v.visible ? "true" : "false") +
               ",\"focused\":" + (v.focused ? "true" : "false") + ",\"ready\":" + (v.ready ? "true" : "false") +
               ",\"bounds\":{\"x\":" + std::to_string(v.bounds.x) + ",\"y\":" + std::to_string(v.bounds.y) +
               ",\"width\":" + std::to_string(v.bounds.width) + ",\"height\":" + std::to_string(v.bounds.height) +
               "},\"open\":" + JsonString(*path) + "}";
      }
      return Json(out + "]");
    }
    if (StartsWith(what, "window/") && post) {
      auto id = needId();
      if (!id) return bad();
      std::string_view act = what.substr(7);
      if (act == "ready") return errorOr(driver.Ready(*id), NoContent());
      if (act == "shown") return errorOr(driver.Shown(*id), NoContent());
      if (act == "close") return errorOr(driver.RequestClose(*id), NoContent());
      if (act == "blur") return errorOr(driver.Blur(*id), NoContent());
      if (act == "renderer-gone") {
        return errorOr(driver.RendererGone(*id, QueryValue(q, "reason").value_or("crashed")), NoContent());
      }
      return TextError(404, "404 page not found");
    }
    if (what == "tray" && get) {
      std::string out;
      // The tray is read and turned into text inside one main-thread call, so title and menu
      // belong to the same moment. If the call fails, 503 is sent instead of the empty text.
      if (platform.RunOnMain([&] {
            auto t = platform.CurrentTray();
            if (!t || t->IsDestroyed()) {
              out = "null";
              return;
            }
            out = "{\"title\":" + JsonString(t->Title()) + ",\"tooltip\":" + JsonString(t->Tooltip()) +
                  ",\"menuOpen\":" + (t->MenuOpen() ? "true" : "false") +
                  ",\"menu\":" + (t->MenuOpen() ? MenuJson(t->OpenMenu().value_or(Menu{})) : "null") + "}";
          })) {
        return TextError(503, ErrLoopClosed().Message());
      }
      return Json(out);
    }
    if (what == "tray/click" && post) return errorOr(driver.ClickTray(), NoContent());
    if (what == "tray/right-click" && post) return errorOr(driver.RightClickTray(), NoContent());
    if (what == "menu/choose" && post) return errorOr(driver.ChooseMenuRow(rows()), NoContent());
    if (what == "menu/dismiss" && post) return errorOr(driver.DismissMenu(), NoContent());
    if (what == "app-menu/choose" && post) return errorOr(driver.ChooseAppMenuRow(rows()), NoContent());
    if (what == "dialogs" && get) {
      std::string out = "[";
      for (const auto& d : platform.Dialogs()) {
        if (out.size() > 1) out += ",";
        std::string buttons = "[";
        for (const auto& b : d.options.buttons) buttons += (buttons.size() > 1 ? "," : "") + JsonString(b);
        out += "{\"id\":" + std::to_string(d.id) + ",\"parent\":" + std::to_string(d.parent) +
               ",\"kind\":" + JsonString(d.options.kind) + ",\"title\":" + JsonString(d.options.title) +
               ",\"message\":" + JsonString(d.options.message) + ",\"detail\":" + JsonString(d.options.detail) +
               ",\"buttons\":" + buttons + "],\"defaultId\":" + std::to_string(d.options.default_id) +
               ",\"cancelId\":" + std::to_string(d.options.cancel_id) +
               ",\"checkboxLabel\":" + JsonString(d.options.checkbox_label) + "}";
      }
      return Json(out + "]");
    }
    if (StartsWith(what, "dialog/") && post) {
      auto id = needId();
      if (!id) return bad();
      std::string_view act = what.substr(7);
      if (act == "return") return errorOr(driver.PressReturn(*id), NoContent());
      if (act == "escape") return errorOr(driver.PressEscape(*id), NoContent());
      if (act == "answer") {
        auto response = QueryValue(q, "response");
        auto n = response ? ParseId(*response) : std::nullopt;
        // The limit keeps the cast to int below in range; whether the dialog has such a button is
        // not looked at here.
        if (!n || *n > 1000) return bad();
        MessageAnswer a{static_cast<int>(*n), QueryValue(q, "checkbox").value_or("") == "1"};
        return errorOr(driver.AnswerDialog(*id, a), NoContent());
      }
      return TextError(404, "404 page not found");
    }
    if (what == "appearance" && post) {
      Appearance a = platform.CurrentAppearance();
      if (auto v = QueryValue(q, "accent")) a.accent = *v;
      if (auto v = QueryValue(q, "high-contrast")) a.high_contrast = *v == "1";
      if (auto v = QueryValue(q, "reduced-transparency")) a.reduced_transparency = *v == "1";
      if (auto v = QueryValue(q, "text-scale")) {
        char* end = nullptr;
        double d = std::strtod(v->c_str(), &end);
        // The whole text must be a number between 0 and 10, both excluded: "1.25x" stops at the x
        // and is refused. The range is written negated so that NaN, which fails both comparisons,
        // is refused too.
        if (v->empty() || *end != '\0' || !(d > 0 && d < 10)) return bad();
        a.text_scale = d;
      }
      return errorOr(driver.SetAppearance(a), NoContent());
    }
    if (what == "notifications" && get) {
      std::string out = "[";
      for (const auto& n : NotificationCenter::Current().Delivered()) {
        if (out.size() > 1) out += ",";
        out += "{\"identifier\":" + JsonString(n.request.identifier) + ",\"title\":" +
               JsonString(n.request.content.title) + ",\"body\":" + JsonString(n.request.content.body) +
               ",\"category\":" + JsonString(n.request.content.category_identifier) + "}";
      }
      return Json(out + "]");
    }
    if (StartsWith(what, "notification/") && post) {
      auto id = QueryValue(q, "identifier");
      if (!id) return bad();
      std::string_view act = what.substr(13);
      if (act == "click") {
        auto action = QueryValue(q, "action");
        if (!action) return bad();
        return errorOr(driver.ClickNotificationButton(*id, *action), NoContent());
      }
      if (act == "body") return errorOr(driver.ClickNotificationBody(*id), NoContent());
      if (act == "dismiss") return errorOr(driver.DismissNotification(*id), NoContent());
      return TextError(404, "404 page not found");
    }
    // Unknown names and known names with the wrong method both end here as 404.
    return TextError(404, "404 page not found");
  }

  // ---- connections ----

  void refuse(int fd, int status, std::string_view text) {
    (void)writeAll(fd, Serialize(TextError(status, text), false, false, false));
  }

  // Runs on the connection's thread until the peer is done, an error occurs or the server stops.
  // buf keeps bytes read past the current request, so requests sent back to back are answered one
  // after another in their order.
  void serve(int fd) {
    auto [conn_ctx, conn_cancel] = base::WithCancel(ctx);
    std::string buf;
    for (;;) {
      // One deadline covers the head and the body together, and it also ends a kept connection on
      // which no new request arrives in time.
      auto deadline = Clock::now() + options.io_deadline;
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) return refuse(fd, 400, "400 bad request");
        if (!readMore(fd, buf, deadline)) return;
      }
      // The blank line can turn up in a read that went past the limit, so the full length, with
      // its four end bytes, is tested again.
      if (end + 4 > kMaxHead) return refuse(fd, 400, "400 bad request");
      auto head = ParseRequestHead(std::string_view(buf).substr(0, end + 4));
      buf.erase(0, end + 4);
      if (!head.ok()) return refuse(fd, 400, "400 bad request");
      auto path = DecodePath(head->target_path);
      if (!path.ok()) return refuse(fd, 400, "400 bad request");
      std::string body;
      if (head->content_length) {
        // Tested before reading, so an announced body that is too large is refused without being
        // held in memory.
        if (*head->content_length > kMaxBody) return refuse(fd, 413, "413 request body too large");
        size_t n = static_cast<size_t>(*head->content_length);
        while (buf.size() < n) {
          if (!readMore(fd, buf, deadline)) return;
        }
        body = buf.substr(0, n);
        buf.erase(0, n);
      } else if (head->chunked) {
        ChunkedReader reader;
        for (;;) {
          size_t used = 0;
          auto st = reader.Feed(buf, used);
          // Consumed bytes go before the state is looked at: on kDone buf must hold just what
          // follows the body, which is the start of the next request.
          buf.erase(0, used);
          if (st == ChunkedReader::State::kDone) break;
          if (st == ChunkedReader::State::kBad) return refuse(fd, 400, "400 bad request");
          if (st == ChunkedReader::State::kTooLarge) return refuse(fd, 413, "413 request body too large");
          if (!readMore(fd, buf, deadline)) return;
        }
        body = reader.TakeBody();
      }
      Outcome out = dispatch(*head, std::move(*path), std::move(body), conn_ctx);
      const bool head_only = head->method == "HEAD";
      if (out.stream) return runStream(fd, out, head_only);
      if (!writeAll(fd, Serialize(out.response, head_only, head->keep_alive, false))) return;
      if (!head->keep_alive) return;
    }
  }

  void runStream(int fd, Outcome& out, bool head_only) {
    auto s = out.stream;
    {
      std::lock_guard lock(s->mu);
      s->fd = fd;
    }
    auto page = platform.FindPage(out.stream_page);
    const std::pair<uint64_t, uint64_t> key{out.stream_page, out.stream_view};
    std::shared_ptr<Stream> old;
    {
      std::lock_guard lock(mu);
      // Close sets closed under the same lock before it collects streams, so a stream is either
      // refused here or found by Close.
      if (closed) return;
      // One stream per load of a page: a newer one takes over.
      auto& slot = streams[key];
      old = std::move(slot);
      slot = s;
    }
    if (old) old->abort();
    std::weak_ptr<Stream> weak = s;
    uint64_t sink = 0;
    if (page) {
      // Registered before the head is written, so events sent in the meantime queue up. The sink
      // holds the stream weakly and returns false once it is gone. A null event finishes the
      // stream, and lines already queued still go out.
      sink = page->addSink(
          [weak](const PageEvent* e) {
            auto st = weak.lock();
            if (!st) return false;
            if (e) return st->push(EventLine(e->event, e->json));
            st->finish();
            return true;
          },
          out.stream_since);
    } else {
      s->finish();
    }
    if (writeAll(fd, Serialize(out.response, head_only, false, true)) && !head_only) {
      for (;;) {
        std::string batch;
        {
          // The lines are gathered under the lock and written after it is released, so a slow
          // reader does not block push. Each batch gets a deadline of its own in writeAll.
          std::unique_lock lock(s->mu);
          s->cv.wait(lock, [&] { return s->aborted || s->finished || !s->lines.empty(); });
          if (s->aborted) break;
          if (s->lines.empty()) break;  // finished and drained
          while (!s->lines.empty()) {
            batch += s->lines.front();
            s->lines.pop_front();
          }
        }
        if (!writeAll(fd, batch)) break;
      }
    }
    {
      std::lock_guard lock(s->mu);
      s->aborted = true;
      // The descriptor is closed later and its number may be given to a new connection; clearing
      // fd keeps a late abort from shutting that one down.
      s->fd = -1;
    }
    if (page && sink != 0) page->removeSink(sink);
    std::lock_guard lock(mu);
    auto it = streams.find(key);
    // A newer stream of the same load may have taken the slot; erasing by key alone would
    // unregister that one.
    if (it != streams.end() && it->second == s) streams.erase(it);
  }

  void acceptLoop() {
    for (;;) {
      // No timeout: an idle server never wakes. The connections that ended are joined at the next
      // one's arrival (each is a finished thread until then) or at Close.
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno != EINTR) return;
      if (p[1].revents & POLLIN) return;
      reap();
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      if (closed || conns.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      c->thread = std::thread([this, c] {
        serve(c->fd);
        // The peer sees the end now; the descriptor itself is closed when the thread is joined.
        ::shutdown(c->fd, SHUT_RDWR);
        c->done = true;
      });
      conns.push_back(std::move(c));
    }
  }

  // Joins the connections that have ended.
  void reap() {
    // Ended connections are moved out under mu and joined after it is released, so the other
    // threads do not wait on a join.
    std::vector<std::shared_ptr<Conn>> ended;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          ended.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : ended) {
      c->thread.join();
      ::close(c->fd);
    }
  }

  // ---- driver-token file ----

  // A folder that is ours alone: made 0700 when missing, refused when anyone else owns it or can
  // reach into it, or when it is a link.
  static base::Error OwnFolder(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno(("mkdir " + dir).c_str());
    struct stat st {};
    // lstat looks at the name itself, so a link fails S_ISDIR. The mask 077 covers group and
    // others: 0700 passes, while 0750 leaves 050 and is refused.
    if (::lstat(dir.c_str(), &st) != 0) return Errno(("stat " + dir).c_str());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return base::New(dir + " is not a folder of this user's own");
    }
    return {};
  }

  base::Result<std::string> writeTokenFile() {
    std::string base_dir = options.runtime_dir;
    if (base_dir.empty()) {
      const char* xdg = std::getenv("XDG_RUNTIME_DIR");
      // Relative values are ignored, since they would depend on the current folder.
      // XDG_RUNTIME_DIR is used as found; under a temporary folder, which users may share, a
      // folder named after the user id is made first.
      if (xdg && *xdg == '/') {
        base_dir = xdg;
      } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = tmp && *tmp == '/' ? tmp : "/tmp";
        base_dir = t + "/tavmin-" + std::to_string(::geteuid());
        if (auto err = OwnFolder(base_dir)) return err;
      }
    }
    std::string dir = base_dir + "/tavmin-shell";
    if (auto err = OwnFolder(dir)) return err;
    // The role becomes a file name, so a slash or a dot is refused and the name cannot lead out of
    // dir.
    for (char c : options.role) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) {
        return base::New("role name " + options.role);
      }
    }
    if (options.role.empty()) return base::New("role name is empty");
    std::string file = dir + "/" + options.role + ".json";
    // Written under a temporary name in the same folder and then renamed, so a reader finds the
    // old file or the complete new one, not a part.
    std::string tmp = file + ".tmp-" + RandomHex().substr(0, 16);
    std::string text = "{\"origin\":" + JsonString(origin) + ",\"port\":" + std::to_string(port) +
                       ",\"token\":" + JsonString(driver_token) + ",\"header\":" + JsonString(kDriverHeader) + "}\n";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Errno(("create " + tmp).c_str());
    // fchmod sets the mode whatever the umask is, and a short write counts as a failure.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
      auto err = Errno(("write " + file).c_str());
      ::unlink(tmp.c_str());
      return err;
    }
    return file;
  }
};

// The order matters: the port is known after bind, the token file names that port, and the
// accepting thread starts once the listener and the file are in place. On an error the descriptors
// opened so far are closed here.
base::Result<std::unique_ptr<PageServer>> PageServer::Start(Platform& platform, PageServerOptions options) {
  auto im = std::make_shared<impl>(platform, std::move(options));
  im->driver_token = RandomHex();
  im->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (im->listen_fd < 0) return Errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free one; getsockname below reads it back into addr.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(im->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(im->listen_fd, 64) != 0 || ::getsockname(im->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto err = Errno("listen on 127.0.0.1");
    ::close(im->listen_fd);
    return err;
  }
  im->port = ntohs(addr.sin_port);
  im->host = "127.0.0.1:" + std::to_string(im->port);
  im->origin = "http://" + im->host;
  im->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (im->stop_fd < 0) {
    auto err = Errno("eventfd");
    ::close(im->listen_fd);
    return err;
  }
  auto file = im->writeTokenFile();
  if (!file.ok()) {
    ::close(im->listen_fd);
    ::close(im->stop_fd);
    return file.error();
  }
  std::tie(im->ctx, im->cancel) = base::WithCancel(base::Context::Background());
  impl* raw = im.get();
  // The platform keeps this listener, so it holds impl weakly and does nothing once the server is
  // gone.
  std::weak_ptr<impl> weak = im;
  im->appearance_listener = platform.OnAppearanceChanged([weak](const Appearance& a) {
    auto live = weak.lock();
    if (!live) return;
    std::string line = EventLine("tavmin:appearance", AppearanceJson(a));
    std::lock_guard lock(live->mu);
    // push does not wait for a reader, so mu is held briefly; the stream's lock is taken after mu,
    // the order other code must keep.
    for (auto& [id, s] : live->streams) s->push(line);
  });
  im->acceptor = std::thread([raw] { raw->acceptLoop(); });
  std::unique_ptr<PageServer> server(new PageServer());
  server->impl_ = std::move(im);
  server->port_ = server->impl_->port;
  server->token_file_ = *file;
  return server;
}

PageServer::~PageServer() { Close(); }

// Works once: later calls, such as the destructor's after an explicit Close, return at the closed
// test. Connection threads are joined here, so it must not be called from one of them.
void PageServer::Close() {
  if (!impl_) return;
  auto& im = *impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return;
    im.closed = true;
  }
  // Called without mu, since the platform's locks come before it.
  im.platform.RemoveAppearanceListener(im.appearance_listener);
  uint64_t one = 1;
  (void)!::write(im.stop_fd, &one, sizeof one);
  im.cancel();
  // Joined before conns is copied: after this no thread adds a connection, so none is missed.
  if (im.acceptor.joinable()) im.acceptor.join();
  {
    std::lock_guard lock(im.mu);
    for (auto& [id, s] : im.streams) streams.push_back(s);
    conns.assign(im.conns.begin(), im.conns.end());
    im.conns.clear();
  }
  // Threads asleep on a stream's condition variable do not see stop_fd; abort wakes them, and
  // without it the joins below might not end.
  for (auto& s : streams) s->abort();
  for (auto& c : conns) {
    c->thread.join();
    ::close(c->fd);
  }
  ::close(im.listen_fd);
  ::close(im.stop_fd);
  ::unlink(token_file_.c_str());
}

std::string PageServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The path works for one load; a null window or one whose page is gone comes back as ErrNoWindow.
base::Result<std::string> PageServer::OpenPath(uint64_t window) { return impl_->mint(impl_->platform.FindWindow(window)); }

}  // namespace tavmin::sim::deskshell
