/*
 * Serves a browser front end for the headless desktop out of three string constants: a page, a
 * style sheet and a script. ViewerFile picks one by path and File wraps it in a response with
 * strict headers. In the browser, the script takes its token from the address, fetches windows,
 * tray and dialogs together every 500 ms and redraws from the answers. A click posts to a driver
 * endpoint and then asks for a fresh poll, so its effect need not wait for the timer. A poll that
 * starts while another is running returns at once, so answers are never drawn out of order.
 */
#include "sim/deskshell/viewer.h"

namespace tavmin::sim::deskshell {
namespace {

// The ids are a contract with the script, which looks up note, tip, item, menu, screen and dialogs
// once at its start; renaming one here makes that lookup null. The script is deferred, so the
// elements exist when it runs. The tray item and the menu start hidden because their state is
// unknown until the first poll. Script and style must stay in files of their own: the policy that
// File sends admits only 'self', so inline blocks would be refused. The addresses carry the
// "/__shell" prefix, which ViewerFile's paths lack.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<title>Tavmin desktop</title>
<link rel="stylesheet" href="/__shell/view.css">
<script src="/__shell/view.js" defer></script>
</head>
<body>
<div id="bar"><span id="note" role="status"></span><span id="tip"></span><button id="item" type="button" hidden></button></div>
<div id="menu" hidden></div>
<div id="screen"></div>
<div id="dialogs"></div>
</body>
</html>
)HTML";

// The script hides the tray item, the menu and windows through the hidden attribute, so #item,
// #menu and .window must not set display: an author's display value overrides the browser's rule
// for hidden and would show them. The screen starts at 0,0 without an offset for the bar, so
// window bounds serve unchanged as pixel positions; a window at y 25 begins just below the
// 24-pixel bar. Stacking rises from bar (3) through menu (4) to dialogs (5). The close button sits
// outside .frame because the frame clips its content.
constexpr std::string_view kStyle = R"CSS(html, body { margin: 0; height: 100%; }
body { background: #33475b; font: 13px system-ui, sans-serif; color: #111; overflow: auto; }
#bar { position: fixed; top: 0; left: 0; right: 0; height: 24px; z-index: 3; display: flex; align-items: center;
       justify-content: flex-end; gap: 12px; padding: 0 12px; background: rgba(236, 236, 236, 0.92); }
#note { margin-right: auto; color: #a00; }
#tip { color: #444; }
#item { font: inherit; border: 0; border-radius: 4px; background: transparent; padding: 2px 8px; }
#item:hover, #item.open { background: rgba(0, 0, 0, 0.12); }
#menu { position: fixed; top: 26px; right: 12px; z-index: 4; min-width: 240px; padding: 4px; border-radius: 6px;
        background: #f6f6f6; box-shadow: 0 6px 24px rgba(0, 0, 0, 0.35); }
.rows { display: flex; flex-direction: column; }
.rows .rows { padding-left: 14px; }
.rows hr { width: 100%; border: 0; border-top: 1px solid #ccc; margin: 3px 0; }
.row { font: inherit; text-align: left; border: 0; border-radius: 4px; background: transparent; padding: 4px 8px; }
.row:not(:disabled):hover { background: #2f6fde; color: #fff; }
#screen { position: absolute; top: 0; left: 0; width: 1440px; height: 900px; }
.window { position: absolute; }
.window .frame { width: 100%; height: 100%; overflow: hidden; border-radius: 10px; background: #fff;
                 box-shadow: 0 8px 30px rgba(0, 0, 0, 0.45); }
.window.focused .frame { outline: 2px solid rgba(47, 111, 222, 0.6); }
.window iframe { display: block; width: 100%; height: 100%; border: 0; }
.window .close { position: absolute; top: -20px; left: 0; font: 11px system-ui, sans-serif; border: 0;
                 border-radius: 4px 4px 0 0; padding: 2px 8px; background: rgba(236, 236, 236, 0.92); }
#dialogs { position: fixed; top: 30%; left: 50%; transform: translateX(-50%); z-index: 5; display: flex;
           flex-direction: column; gap: 12px; }
.dialog { width: 320px; padding: 16px; border-radius: 10px; background: #f6f6f6;
          box-shadow: 0 10px 40px rgba(0, 0, 0, 0.5); }
.dialog p { margin: 6px 0; }
.dialog .detail { color: #555; }
.dialog .buttons { display: flex; flex-wrap: wrap; gap: 8px; justify-content: flex-end; margin-top: 12px; }
.dialog button { font: inherit; padding: 4px 12px; border: 1px solid #bbb; border-radius: 6px; background: #fff; }
.dialog button.default { background: #2f6fde; border-color: #2f6fde; color: #fff; }
)CSS";

// Polls the driver endpoints twice a second and draws what they answer. Each window's page is
// loaded once, through the ticket of the listing that first showed the window, and stays loaded
// while the window is hidden (a page that waits to be ready before its window shows needs to run).
constexpr std::string_view kScript = R"JS("use strict";
(() => {
  const token = decodeURIComponent(location.hash.slice(1));
  const $ = (id) => document.getElementById(id);
  const note = $("note"), tip = $("tip"), item = $("item"), menu = $("menu"), screen = $("screen"), dialogs = $("dialogs");
  const frames = new Map();
  let drawnMenu = "", drawnDialogs = "", busy = false;

  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  async function call(method, path, query = []) {
    const url = new URL("/__shell/driver/" + path, location.origin);
    for (const [k, v] of query) url.searchParams.append(k, String(v));
    const res = await fetch(url, { method, cache: "no-store", headers: { "X-Tavmin-Driver": token } });
    if (!res.ok) throw new Error(`${res.status} ${(await res.text()).trim()}`);
    return res.status === 204 ? null : res.json();
  }
  const act = (method, path, query) =>
    call(method, path, query).then(tick, (e) => (note.textContent = e.message));

  function rows(list, path) {
    const box = el("div", "rows");
    for (const r of list) {
      if (r.separator) {
        box.append(el("hr"));
        continue;
      }
      const here = [...path, r.label];
      const b = el("button", "row", r.label);
      b.type = "button";
      box.append(b);
      if (r.submenu && r.submenu.length) {
        b.disabled = true;
        box.append(rows(r.submenu, here));
        continue;
      }
      b.disabled = !r.enabled;
      b.addEventListener("click", () => act("POST", "menu/choose", here.map((label) => ["row", label])));
    }
    return box;
  }

  function drawTray(t) {
    item.hidden = !t;
    tip.textContent = t ? t.tooltip : "";
    const open = t && t.menuOpen && t.menu ? JSON.stringify(t.menu) : "";
    if (open !== drawnMenu) {
      drawnMenu = open;
      menu.replaceChildren();
      if (open) menu.append(rows(t.menu, []));
    }
    menu.hidden = !open;
    item.classList.toggle("open", !!open);
    if (!t) return;
    item.textContent = t.title || "\u25cf";
    item.title = t.tooltip;
  }

  function drawWindows(list) {
    const live = new Set();
    for (const w of list) {
      live.add(w.id);
      let f = frames.get(w.id);
      if (!f) {
        const box = el("div", "window");
        const frame = el("div", "frame");
        const page = el("iframe");
        page.title = w.title || w.url;
        page.src = w.open;
        frame.append(page);
        box.append(frame);
        // A window with a frame has its close button there; panels and banners have none.
        if (w.frame && w.closable && !w.panel) {
          const close = el("button", "close", "\u00d7 " + (w.title || ""));
          close.type = "button";
          close.addEventListener("click", () => act("POST", "window/close", [["id", w.id]]));
          box.append(close);
        }
        screen.append(box);
        f = { box };
        frames.set(w.id, f);
      }
      f.box.dataset.id = String(w.id);
      f.box.dataset.url = w.url;
      f.box.hidden = !w.visible;
      f.box.classList.toggle("focused", w.focused);
      const b = w.bounds;
      Object.assign(f.box.style, { left: `${b.x}px`, top: `${b.y}px`, width: `${b.width}px`, height: `${b.height}px` });
    }
    for (const [id, f] of frames) {
      if (live.has(id)) continue;
      f.box.remove();
      frames.delete(id);
    }
  }

  function drawDialogs(list) {
    const text = JSON.stringify(list);
    if (text === drawnDialogs) return;
    drawnDialogs = text;
    dialogs.replaceChildren();
    for (const d of list) {
      const box = el("div", "dialog");
      box.append(el("strong", "", d.title || d.message));
      if (d.title) box.append(el("p", "", d.message));
      if (d.detail) box.append(el("p", "detail", d.detail));
      let check = null;
      if (d.checkboxLabel) {
        const label = el("label");
        check = el("input");
        check.type = "checkbox";
        label.append(check, " " + d.checkboxLabel);
        box.append(label);
      }
      const buttons = el("div", "buttons");
      d.buttons.forEach((text, i) => {
        const b = el("button", i === d.defaultId ? "default" : "", text);
        b.type = "button";
        b.addEventListener("click", () =>
          act("POST", "dialog/answer", [["id", d.id], ["response", i], ["checkbox", check && check.checked ? 1 : 0]]));
        buttons.append(b);
      });
      box.append(buttons);
      dialogs.append(box);
    }
  }

  async function tick() {
    if (busy) return;
    busy = true;
    try {
      const [windows, tray, pending] = await Promise.all([call("GET", "windows"), call("GET", "tray"), call("GET", "dialogs")]);
      drawTray(tray);
      drawWindows(windows);
      drawDialogs(pending);
      note.textContent = "";
    } catch (e) {
      note.textContent = "The application does not answer (" + e.message + ")";
    } finally {
      busy = false;
    }
  }

  item.addEventListener("click", () => act("POST", "tray/click"));
  item.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    act("POST", "tray/right-click");
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && drawnMenu) act("POST", "menu/dismiss");
  });
  // A click beside every window is a click on another application: the focused window loses focus.
  screen.addEventListener("click", (e) => {
    if (e.target !== screen) return;
    for (const [id, f] of frames) {
      if (f.box.classList.contains("focused")) act("POST", "window/blur", [["id", id]]);
    }
  });

  if (!token) {
    note.textContent = "This address lacks its token: open the whole address you were given, with the part after #.";
    return;
  }
  tick();
  setInterval(tick, 500);
})();
)JS";

// The one place where viewer responses are made, so page, script and style get identical headers.
// The script's positioning of windows still works under this policy, since it sets style
// properties from code; style attributes written in markup would be blocked. The body is a copy of
// the constant, so the response owns its bytes.
Response File(std::string_view type, std::string_view body) {
  Response r;
  r.SetHeader("Content-Type", std::string(type));
  // Nothing is kept by the browser, so a reload fetches the script that matches the endpoints of
  // the running program.
  r.SetHeader("Cache-Control", "no-store");
  // With sniffing off, a browser refuses a script or style sheet whose declared type is wrong, so
  // the types given in ViewerFile have to be exact.
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // Repeats the page's meta tag as a header, which takes effect before any markup is parsed and
  // also covers the script and the style sheet.
  r.SetHeader("Referrer-Policy", "no-referrer");
  // Its own files only; the windows' pages in frames of the same origin; never framed itself.
  r.SetHeader("Content-Security-Policy",
              "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-src 'self'; "
              "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // Says the same as frame-ancestors 'none', for browsers that know only this header.
  r.SetHeader("X-Frame-Options", "DENY");
  r.body = std::string(body);
  return r;
}

}  // namespace

// Paths are compared whole, with no trimming: "/view/" or "/view?x=1" yields nothing, so a query
// has to be cut off before the call.
std::optional<Response> ViewerFile(std::string_view path) {
  if (path == "/view") return File("text/html; charset=utf-8", kPage);
  // Menu and dialogs are rebuilt only when their JSON differs from what was last drawn. Without
  // that comparison each poll would replace the elements, and a ticked checkbox would be lost
  // within half a second. A menu row posts the labels on the path to it as repeated "row"
  // parameters, outermost first. A row with a submenu is disabled because its children are drawn
  // open beneath it.
  if (path == "/view.js") return File("text/javascript; charset=utf-8", kScript);
  if (path == "/view.css") return File("text/css; charset=utf-8", kStyle);
  return std::nullopt;
}

}  // namespace tavmin::sim::deskshell
