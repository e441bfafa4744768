// The pages in Chromium against the shell under test. Usage:
//   node e2e/run.mjs --testhost <tavmin-shell-testhost> [--artifacts <dir>] [--only <name>]
// Exits 77 (ctest's skip) when /usr/bin/chromium is not installed.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { chromiumInstalled, instrument, launchBrowser, TestHost, WindowDriver } from "./harness.mjs";
import { sessionTests } from "./session.mjs";

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const testhost = arg("--testhost");
const artifacts = arg("--artifacts") ?? "e2e-artifacts";
const only = arg("--only");

if (!chromiumInstalled()) {
  console.log("SKIPPED: chromium not installed");
  process.exit(77);
}
if (!testhost) {
  console.error("usage: run.mjs --testhost <tavmin-shell-testhost> [--artifacts <dir>]");
  process.exit(2);
}

const until = async (what, fn, ms = 5000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
};
const attr = (page, name) => page.evaluate((n) => document.documentElement.getAttribute(n), name);
const viewAttr = (page, name) => page.locator("main.view").getAttribute(name);

const firstRenders = [];
async function firstRender(page, label, key = "__firstRender") {
  const ms = await until(`first render of ${label}`, () => page.evaluate((k) => window[k] || 0, key));
  firstRenders.push({ label, ms });
  return ms;
}

// Opens the shell's visible windows with the harness's instrumentation; errors by window id.
async function show(driver) {
  const errors = new Map();
  const pages = await driver.showWindows({
    beforeLoad: async (page) => {
      errors.set(page, await instrument(page));
    },
  });
  return { pages, errors };
}

const tests = [];
// args: the test host's extra arguments ("--session": the session shell over a scripted daemon).
const test = (name, fn, { args = [] } = {}) => tests.push({ name, fn, args });

test("start pages render under the security policy", async ({ host, driver }) => {
  for (const [path, w, h] of [
    ["/session?surface=window", 420, 560],
    ["/notice", 360, 96],
    ["/session?surface=grace", 360, 96],
  ]) {
    await host.command(`window ${path} ${w} ${h}`);
  }
  const { pages, errors } = await show(driver);
  assert.equal(pages.size, 3);
  for (const page of pages.values()) {
    await page.waitForSelector("#root main.view");
    const path = new URL(page.url()).pathname + new URL(page.url()).search;
    await firstRender(page, path);
    assert.deepEqual(await page.evaluate(() => window.__violations), [], `policy violations on ${path}`);
    assert.deepEqual(errors.get(page), [], `console errors on ${path}`);
    assert.equal(await page.title(), "Tavmin");
    assert.equal(await attr(page, "lang"), "en");
    assert.equal(await attr(page, "data-os"), "darwin");
    assert.equal(await attr(page, "data-material"), "false");
  }
  // each page tells its window it has painted
  await until("ready-to-show", async () => (await driver.windows()).every((w) => w.ready));
  const surfaces = await Promise.all([...pages.values()].map((p) => attr(p, "data-surface")));
  assert.deepEqual(surfaces.sort(), ["grace", "notice", "window"]);
});

test("page events and feeds reach the page's listeners", async ({ host, driver }) => {
  await host.command(`set session {"state":"limited","phase":"normal"}`);
  await host.command("window /session?surface=window 420 560");
  const { pages } = await show(driver);
  const page = [...pages.values()][0];
  // the value set before the page loaded comes as the subscription's answer
  await until("the first status", async () => (await viewAttr(page, "data-state")) === "limited");
  assert.equal(await viewAttr(page, "data-sign-out"), "false");
  await host.command("set sign-out true");
  await until("sign-out flag", async () => (await viewAttr(page, "data-sign-out")) === "true");
  await host.command(`send tavmin:session {"state":"downtime","phase":"normal"}`);
  await until("a sent status", async () => (await viewAttr(page, "data-state")) === "downtime");
  assert.equal(await page.locator(".status-label").textContent(), "Downtime");
});

test("a failing subscription shows its fallback", async ({ host, driver }) => {
  await host.command(`set session {"state":"limited","phase":"normal"}`);
  await host.command("fail /api/session/subscribe");
  await host.command("window /session?surface=window 420 560");
  let refused;
  await driver.showWindows({
    beforeLoad: async (page) => {
      refused = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/session/subscribe");
    },
  });
  const answer = await refused;
  assert.equal(answer.status(), 503);
  const page = answer.frame().page();
  await page.waitForSelector("#root main.view");
  // the fallback runs as the answer is read; one frame later the view shows it
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await viewAttr(page, "data-state"), "unknown");
  assert.equal(await page.locator(".status-label").textContent(), "Unknown");
});

test("reduced transparency drops the translucent styling and brings it back", async ({ host, driver }) => {
  await host.command("tray");
  await driver.clickTray();
  const { pages } = await show(driver);
  assert.equal(pages.size, 1, "the tray click shows the flyout");
  const page = [...pages.values()][0];
  await page.waitForSelector("#root main.view");
  assert.equal(await attr(page, "data-surface"), "flyout");
  assert.equal(await attr(page, "data-material"), "true");
  const translucent = () =>
    page.evaluate(() => {
      const view = getComputedStyle(document.querySelector("main.view"));
      const page = getComputedStyle(document.documentElement).backgroundColor;
      return view.backdropFilter !== "none" || page === "rgba(0, 0, 0, 0)" || page === "transparent";
    });
  await until("reduce transparency off", async () => (await attr(page, "data-reduce-transparency")) === "false");
  assert.equal(await translucent(), true);

  await driver.setAppearance({ "reduced-transparency": 1 });
  await until("reduce transparency on", async () => (await attr(page, "data-reduce-transparency")) === "true");
  assert.equal(await translucent(), false);

  await driver.setAppearance({ "reduced-transparency": 0, "high-contrast": 1 });
  await until("high contrast on", async () => (await attr(page, "data-high-contrast")) === "true");
  assert.equal(await attr(page, "data-reduce-transparency"), "false");
  assert.equal(await translucent(), false);

  await driver.setAppearance({ "high-contrast": 0 });
  await until("back to translucent", async () => (await attr(page, "data-high-contrast")) === "false");
  assert.equal(await translucent(), true);
});

test("the accent is adapted and a text scale above 1 marks enlarged text", async ({ driver, host }) => {
  await driver.setAppearance({ accent: "#FFCC00", "text-scale": "1.5" });
  await host.command("window /session?surface=window 420 560");
  const { pages } = await show(driver);
  const page = [...pages.values()][0];
  await until("the accent", async () =>
    (await page.evaluate(() => document.documentElement.style.getPropertyValue("--desktop-native-accent"))) === "#907300",
  );
  assert.equal(await attr(page, "data-enlarged-text"), "true");
  await driver.setAppearance({ accent: "red", "text-scale": "1" });
  await until("no accent", async () =>
    (await page.evaluate(() => document.documentElement.style.getPropertyValue("--desktop-native-accent"))) === "",
  );
  assert.equal(await attr(page, "data-enlarged-text"), "false");
});

test("close() closes the page's window", async ({ host, driver }) => {
  const id = Number((await host.command("window /notice 360 96")).split(" ")[1]);
  const { pages } = await show(driver);
  const page = pages.get(id);
  await page.click("button.close");
  await until("the window to close", async () => !(await driver.windows()).some((w) => w.id === id));
});

test("dialogs are answered through the driver", async ({ host, driver }) => {
  await host.command("dialog uninstall");
  const [d] = await until("the dialog", async () => {
    const all = await driver.dialogs();
    return all.length ? all : null;
  });
  assert.equal(d.message, "Uninstall Tavmin?");
  assert.deepEqual(d.buttons, ["Uninstall", "Cancel"]);
  await driver.answerDialog(d.id, 0, true);
  assert.equal(await host.next((l) => l.startsWith("answer ")), "answer uninstall 0 true");
});

test("a page outside the shell shows the fallbacks", async ({ driver, browser }) => {
  const context = await browser.newContext({ viewport: { width: 420, height: 560 } });
  try {
    const page = await context.newPage();
    const errors = await instrument(page);
    await page.goto(new URL("/session?surface=flyout", driver.origin).href);
    await page.waitForSelector("#root main.view");
    await firstRender(page, "/session outside the shell");
    assert.equal(await attr(page, "data-surface"), "flyout");
    assert.equal(await viewAttr(page, "data-state"), "unknown");
    assert.equal(await viewAttr(page, "data-sign-out"), "false");
    assert.equal(await viewAttr(page, "data-start-over"), "false");
    assert.equal(await attr(page, "data-reduce-transparency"), "false");
    assert.deepEqual(await page.evaluate(() => window.__violations), []);

    await page.goto(new URL("/first-run", driver.origin).href);
    await page.waitForSelector("#root main.view");
    await firstRender(page, "/first-run outside the shell");
    assert.equal(await attr(page, "data-surface"), "setup");
    assert.equal(await viewAttr(page, "data-state"), "error");
    assert.equal(await viewAttr(page, "data-code"), "setup_unavailable");
    assert.match(await page.locator("p.failure").textContent(), /Install Tavmin again from \S+\/install, then try again\.$/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

sessionTests({ test, until });

// ---- the run ----

mkdirSync(artifacts, { recursive: true });
const browser = await launchBrowser();
let failed = 0;
let ran = 0;
try {
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    ran++;
    const host = await TestHost.start(testhost, t.args);
    const driver = new WindowDriver(host.tokenFile, browser);
    const started = Date.now();
    try {
      await t.fn({ host, driver, browser, firstRender });
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (err) {
      failed++;
      const name = t.name.replace(/[^a-z0-9]+/gi, "-");
      await driver.screenshots(artifacts, name);
      console.log(`FAIL ${t.name}\n     ${String(err.stack ?? err).split("\n").join("\n     ")}`);
      console.log(`     screenshots in ${artifacts}`);
    } finally {
      await driver.close();
      await host.stop();
    }
  }
} finally {
  await browser.close();
}

// First render against the 300 ms goal, and the bundle's size: reported, not asserted.
for (const { label, ms } of firstRenders) {
  console.log(`first render ${label}: ${ms.toFixed(1)} ms (goal 300 ms)`);
}
const dist = process.env.TAVMIN_WEBUI_DIST;
if (dist) {
  const assets = join(dist, "assets");
  for (const f of readdirSync(assets)) console.log(`bundle ${f}: ${statSync(join(assets, f)).size} bytes`);
  console.log(`bundle index.html: ${readFileSync(join(dist, "index.html")).length} bytes`);
}
console.log(`${ran - failed} of ${ran} browser tests passed`);
process.exit(failed ? 1 : 0);
