// The browser harness: Chromium through playwright-core, the shell under test (tavmin-shell-testhost)
// and a window driver that shows each of the shell's windows as a page of its own size.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const chromiumPath = "/usr/bin/chromium";
export const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * Chromium on a fresh user-data folder of its own (the launcher makes one per launch and removes
 * it on close), so no profile state carries from one run to the next.
 */
export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
}

/** The shell under a script: one command a line, one answer a line. */
export class TestHost {
  static async start(binary, extraArgs = []) {
    // not named after the product: the end-to-end run, which may run meanwhile, checks that nothing
    // so named appears outside its fake root
    const runtime = mkdtempSync(join(tmpdir(), "tvshell-"));
    const child = spawn(binary, ["--runtime-dir", runtime, ...extraArgs], { stdio: ["pipe", "pipe", "inherit"] });
    const host = new TestHost(child, runtime);
    const first = await host.next();
    const m = /^ready (\S+) (\S+)$/.exec(first);
    if (!m) throw new Error(`test host did not start: ${first}`);
    host.tokenFile = m[2];
    return host;
  }

  constructor(child, runtime) {
    this.child = child;
    this.runtime = runtime;
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => child.on("exit", resolve));
    createInterface({ input: child.stdout }).on("line", (line) => {
      const i = this.waiters.findIndex((w) => w.match(line));
      if (i >= 0) this.waiters.splice(i, 1)[0].resolve(line);
      else this.lines.push(line);
    });
  }

  /** The next line that matches (any line by default), waiting up to ms. */
  next(match = () => true, ms = 10000) {
    const i = this.lines.findIndex(match);
    if (i >= 0) return Promise.resolve(this.lines.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      this.waiters.push(w);
      setTimeout(() => {
        const k = this.waiters.indexOf(w);
        if (k >= 0) {
          this.waiters.splice(k, 1);
          reject(new Error("test host: no answer in time"));
        }
      }, ms);
    });
  }

  async command(line) {
    this.child.stdin.write(line + "\n");
    // "answer ..." and "event ..." lines come on their own, not as a command's answer
    const answer = await this.next((l) => !l.startsWith("answer ") && !l.startsWith("event "));
    if (answer.startsWith("error ")) throw new Error(`test host: ${line}: ${answer}`);
    return answer;
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.runtime, { recursive: true, force: true });
  }
}

/** What a browser launcher does to the shell, through the driver endpoints. */
export class WindowDriver {
  constructor(tokenFile, browser) {
    const endpoint = JSON.parse(readFileSync(tokenFile, "utf8"));
    this.origin = endpoint.origin;
    this.token = endpoint.token;
    this.browser = browser;
    this.shown = new Map(); // window id → { context, page }
  }

  async call(method, path, query = {}) {
    const url = new URL(`/__shell/driver/${path}`, this.origin);
    for (const [k, v] of Object.entries(query)) url.searchParams.append(k, String(v));
    const res = await fetch(url, { method, headers: { "X-Tavmin-Driver": this.token } });
    if (!res.ok) throw new Error(`driver ${method} ${path}: ${res.status} ${await res.text()}`);
    return res.status === 204 ? undefined : res.json();
  }

  windows() {
    return this.call("GET", "windows");
  }

  /**
   * Opens every visible window not shown yet as a page of the window's size, each in a browser
   * context of its own (with contextOptions: time zone, locale); returns the pages by window id.
   */
  async showWindows({ beforeLoad, contextOptions = {}, hidden = false } = {}) {
    const opened = new Map();
    for (const w of await this.windows()) {
      // hidden: also the windows that wait for their page before they show themselves
      if ((!w.visible && !hidden) || this.shown.has(w.id)) continue;
      const context = await this.browser.newContext({
        ...contextOptions,
        viewport: { width: w.bounds.width, height: w.bounds.height },
      });
      const page = await context.newPage();
      if (beforeLoad) await beforeLoad(page);
      await page.goto(new URL(w.open, this.origin).href);
      this.shown.set(w.id, { context, page, window: w });
      opened.set(w.id, page);
    }
    return opened;
  }

  async clickTray() {
    await this.call("POST", "tray/click");
  }

  async dialogs() {
    return this.call("GET", "dialogs");
  }

  async answerDialog(id, response, checkbox = false) {
    await this.call("POST", "dialog/answer", { id, response, checkbox: checkbox ? 1 : 0 });
  }

  async setAppearance(prefs) {
    await this.call("POST", "appearance", prefs);
  }

  /** Screenshots of every shown page into dir, named by test and window. */
  async screenshots(dir, name) {
    for (const [id, { page }] of this.shown) {
      if (page.isClosed()) continue;
      await page.screenshot({ path: join(dir, `${name}-window-${id}.png`) }).catch(() => {});
    }
  }

  async close() {
    for (const { context } of this.shown.values()) await context.close().catch(() => {});
    this.shown.clear();
  }
}

export function chromiumInstalled() {
  return existsSync(chromiumPath);
}

/**
 * Collects what the page reports before any of its scripts run: policy violations, and the time
 * from navigation start to the first frame with content in "#root".
 */
export async function instrument(page) {
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
    const watch = () => {
      const root = document.getElementById("root");
      if (root && root.childElementCount > 0 && window.__firstRender === undefined) {
        window.__firstRender = null;
        requestAnimationFrame(() => requestAnimationFrame(() => (window.__firstRender = performance.now())));
        return true;
      }
      return false;
    };
    new MutationObserver((_, obs) => {
      if (watch()) obs.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  const consoleErrors = [];
  page.on("console", (m) => {
    // the browser asks for a site icon of its own accord; the pages have none
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  return consoleErrors;
}
