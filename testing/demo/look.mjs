// How the demo and its end-to-end test look at the application's desktop: through the page
// server's viewer in headless Chromium. The viewer's address, with its token after "#", comes in
// the environment as TAVMIN_VIEW (never on the command line, which every local user can read).
//
//   node look.mjs watch DIR        saves DIR/NNN.png, and DIR/NNN.txt with the text of each shown
//                                  window, at each new state of the desktop; prints "saved
//                                  DIR/NNN.png" for each; runs until SIGTERM or its input closes
//   node look.mjs click            clicks the menu-bar item, as a person does
//   node look.mjs text PATTERN     waits up to a minute for a shown window whose page text matches
//                                  PATTERN (a regular expression) and prints "URL: text" on one line
//
// Exits 77 when Chromium is not installed, 1 on any failure.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromiumInstalled, launchBrowser } from "../../src/desktop/webui/e2e/harness.mjs";

const [mode, arg] = process.argv.slice(2);
const view = process.env.TAVMIN_VIEW ?? "";
const hash = view.indexOf("#");
if (!mode || hash < 0) {
  console.error("usage: TAVMIN_VIEW=<viewer address> node look.mjs watch DIR | click | text PATTERN");
  process.exit(2);
}
const origin = new URL(view).origin;
const token = decodeURIComponent(view.slice(hash + 1));

async function driver(method, path) {
  const res = await fetch(new URL(`/__shell/driver/${path}`, origin), { method, headers: { "X-Tavmin-Driver": token } });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${(await res.text()).trim()}`);
}

// What the viewer shows: the menu-bar item, its menu, the dialogs and each shown window with the
// text of its page. A countdown's seconds ("0:42") are left out of the key, so that a ticking
// banner is one state and not sixty.
function describe() {
  const shown = [];
  for (const box of document.querySelectorAll("#screen .window:not([hidden])")) {
    const doc = box.querySelector("iframe")?.contentDocument;
    const text = (doc?.body?.innerText ?? "").replace(/\s+/g, " ").trim();
    shown.push({ url: box.dataset.url, place: box.getAttribute("style"), text });
  }
  return {
    item: document.getElementById("item").hidden ? null : document.getElementById("item").textContent,
    tip: document.getElementById("tip").textContent,
    menu: document.getElementById("menu").innerText,
    dialogs: document.getElementById("dialogs").innerText,
    note: document.getElementById("note").textContent,
    shown,
  };
}
const keyOf = (state) => JSON.stringify(state).replace(/\d+:\d\d/g, "#:##");

async function openViewer(browser) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "en-US" });
  const page = await context.newPage();
  await page.goto(view);
  return page;
}

// Set once watching is to end; the browser may close under a look then.
let stopping = false;

async function watch(dir) {
  mkdirSync(dir, { recursive: true });
  const browser = await launchBrowser();
  const stop = () => (stopping = true);
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  process.stdin.on("end", stop);
  process.stdin.resume();
  try {
    const page = await openViewer(browser);
    let last = "";
    let n = 0;
    while (!stopping) {
      await new Promise((r) => setTimeout(r, 250));
      const key = keyOf(await page.evaluate(describe));
      if (key === last) continue;
      // Let the new state draw before it is taken.
      await new Promise((r) => setTimeout(r, 400));
      const state = await page.evaluate(describe);
      last = keyOf(state);
      const name = String(++n).padStart(3, "0");
      await page.screenshot({ path: join(dir, `${name}.png`) });
      const lines = [`menu-bar item: ${state.item ?? "(none)"} · ${state.tip}`];
      if (state.menu) lines.push(`menu: ${state.menu.replace(/\s+/g, " ")}`);
      if (state.dialogs) lines.push(`dialogs: ${state.dialogs.replace(/\s+/g, " ")}`);
      for (const w of state.shown) lines.push(`${w.url}: ${w.text}`);
      writeFileSync(join(dir, `${name}.txt`), lines.join("\n") + "\n");
      console.log(`saved ${join(dir, `${name}.png`)}`);
    }
  } finally {
    await browser.close();
  }
}

async function text(pattern) {
  const re = new RegExp(pattern);
  const browser = await launchBrowser();
  try {
    const page = await openViewer(browser);
    const end = Date.now() + 60000;
    for (;;) {
      const match = (await page.evaluate(describe)).shown.find((w) => re.test(w.text));
      if (match) {
        console.log(`${match.url}: ${match.text}`);
        return;
      }
      if (Date.now() > end) throw new Error(`no shown window's text matches ${re}`);
      await new Promise((r) => setTimeout(r, 250));
    }
  } finally {
    await browser.close();
  }
}

if (!chromiumInstalled()) {
  console.log("SKIPPED: chromium not installed");
  process.exit(77);
}
try {
  if (mode === "watch" && arg) await watch(arg);
  else if (mode === "click") await driver("POST", "tray/click");
  else if (mode === "text" && arg) await text(arg);
  else {
    console.error(`look.mjs: unknown mode ${mode}`);
    process.exit(2);
  }
  process.exit(0);
} catch (e) {
  if (stopping) process.exit(0);
  console.error(`look.mjs: ${e.message}`);
  process.exit(1);
}
