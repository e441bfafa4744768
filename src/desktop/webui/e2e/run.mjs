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
    assert.match(await page.locator(".callout.error").textContent(), /Install Tavmin again from \S+\/install, then try again\.$/);
    assert.equal(await page.locator("footer button.primary").textContent(), "Set up");
    assert.equal(await page.title(), "Set up Tavmin");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// ---- the setup page, against the test host's setup routes ----

const setupTest = (name, fn) => test(name, fn, { args: ["--setup"] });

// Opens the first-run window on a view (none: the feed has no value yet); with clock, the page
// runs on a fake clock installed at that instant.
async function openSetup(host, driver, view, { clock } = {}) {
  if (view) await host.command(`set setup ${JSON.stringify(view)}`);
  await host.command("window /first-run 480 600");
  let errors;
  const pages = await driver.showWindows({
    beforeLoad: async (page) => {
      errors = await instrument(page);
      if (clock !== undefined) await page.clock.install({ time: clock });
    },
  });
  const page = [...pages.values()][0];
  // under the fake clock the page's effects wait for frames: let them run
  const settle = clock === undefined ? async () => {} : () => page.clock.runFor(50);
  await until("the setup page", async () => {
    await settle();
    return (await page.locator("main.setup h1").count()) > 0;
  });
  return { page, errors, settle };
}

// The next request the page sent to the host's action routes, as [path, content type, body].
async function nextRequest(host) {
  const line = await host.next((l) => l.startsWith("event request "), 5000);
  const [, , path, type, ...body] = line.split(" ");
  return [path, type, body.join(" ")];
}
const noMoreRequests = async (host) => {
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(host.lines.filter((l) => l.startsWith("event request ")), []);
};

// On the scripted feed of the test host and (firstRun) through the first-run window's own feed.
const countdownTest = (firstRun) => async ({ host, driver }) => {
  const start = Date.parse("2026-03-01T10:00:00Z");
  const link = "https://tavmin.example/pair#ABCD2345";
  const view = {
    state: "waiting",
    user_code: "ABCD2345",
    expires_at: new Date(start + 65_000).toISOString(),
    verification_uri_complete: link,
    offline: false,
    connected: true,
  };
  if (firstRun) await host.command(`view ${JSON.stringify(view)}`);
  const { page, errors, settle } = await openSetup(host, driver, firstRun ? null : view, { clock: start });
  await until("the code", async () => (await settle(), (await page.locator("main.setup h1").textContent()) === "Add this computer from your iPhone"));
  const h1 = page.locator("main.setup h1");
  assert.equal(await h1.textContent(), "Add this computer from your iPhone");
  assert.equal(await page.title(), "Set up Tavmin");
  assert.equal(await page.getByRole("group", { name: "Setup code ABCD-2345" }).textContent(), "ABCD-2345");
  const qr = page.getByRole("img", { name: "QR code to add this computer" });
  assert.deepEqual(await qr.evaluate((svg) => [svg.getAttribute("width"), svg.getAttribute("height"), svg.getAttribute("shape-rendering")]), ["196", "196", "crispEdges"]);
  assert.deepEqual(await qr.boundingBox().then((b) => [b.width, b.height]), [196, 196]);
  const left = () => page.locator(".countdown .row-value").textContent();
  assert.match(await left(), /^1:0[45]$/);
  // close to the end at once, then in steps: the page's own clock ticks each second
  await page.clock.runFor(start + 62_000 - (await page.evaluate(() => Date.now())));
  const step = () => page.clock.runFor(200);
  await until("the last second", async () => (await step(), (await left()) === "0:01"));
  await until("a new code asked for", async () => (await step(), (await h1.textContent()) === "Getting a new code…"));
  assert.equal(await page.locator("[data-announce=title]").textContent(), "Getting a new code…");
  assert.equal(await page.locator(".countdown").count(), 0);
  assert.deepEqual(errors, []);
};
setupTest("the setup countdown reaches the end and asks for a new code without a new view", countdownTest(false));

setupTest("Return twice sends one setup action and Escape declines an offer", async ({ host, driver }) => {
  await host.command("hold");
  const { page, errors } = await openSetup(host, driver, { state: "matched", group: "Rivera", selected: "kid", offline: false, connected: true });
  assert.equal(await page.locator("main.setup h1").textContent(), "Set up this computer for Rivera?");
  await page.keyboard.press("Enter");
  assert.deepEqual(await nextRequest(host), ["/api/setup/join", "application/json", "{}"]);
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("footer button.primary").isDisabled(), true);
  // Escape does nothing while an action runs
  await page.keyboard.press("Escape");
  await host.command("release");
  await until("the action to end", async () => (await viewAttr(page, "data-pending")) === "");
  await noMoreRequests(host);
  await page.keyboard.press("Escape");
  assert.deepEqual(await nextRequest(host), ["/api/setup/decline", "application/json", "{}"]);
  assert.deepEqual(errors, []);
});

setupTest("a removed computer offers the uninstall and setting it up again", async ({ host, driver }) => {
  const { page, errors } = await openSetup(host, driver, { state: "intro", removed_at: "2026-02-28T09:00:00Z", offline: false, connected: false });
  await firstRender(page, "/first-run in the shell");
  assert.equal(await page.title(), "Tavmin");
  assert.equal(await page.locator("main.setup h1").textContent(), "Removed from the group");
  assert.deepEqual(await page.locator(".row").first().locator("span").allTextContents(), ["Limits on this computer", "Off"]);
  const uninstall = page.locator("footer .action-control button");
  assert.equal(await uninstall.textContent(), "Uninstall Tavmin…");
  assert.equal(await page.locator("footer button.primary").textContent(), "Set up again");
  await uninstall.click();
  assert.deepEqual(await nextRequest(host), ["/api/setup/removal/uninstall", "-", ""]);
  await page.locator("footer button.primary").click();
  assert.deepEqual(await nextRequest(host), ["/api/setup/start", "application/json", "{}"]);
  assert.deepEqual(errors, []);
});

setupTest("the account list enables Continue only after a choice", async ({ host, driver }) => {
  const view = { state: "accounts", accounts: ["kid", "teen"], offline: false, connected: true };
  const { page, errors } = await openSetup(host, driver, view);
  const next = page.locator("footer button.primary");
  assert.equal(await next.textContent(), "Continue");
  assert.equal(await next.isDisabled(), true);
  await page.keyboard.press("Enter");
  await page.getByRole("radio", { name: "teen" }).check();
  assert.equal(await next.isEnabled(), true);
  // Return on the chosen entry runs Continue
  await page.keyboard.press("Enter");
  assert.deepEqual(await nextRequest(host), ["/api/setup/select", "application/json", '{"account":"teen"}']);
  await until("the action to end", async () => (await viewAttr(page, "data-pending")) === "");
  // a changed list clears the choice
  await host.command(`set setup ${JSON.stringify({ ...view, accounts: ["kid", "teen", "guest"] })}`);
  await until("the choice cleared", () => next.isDisabled());
  assert.equal(await page.getByRole("radio", { name: "teen" }).isChecked(), false);
  await noMoreRequests(host);
  assert.deepEqual(errors, []);
});

setupTest("a failing setup feed offers Set up, and a refused action says why", async ({ host, driver }) => {
  await host.command("fail /api/setup/subscribe");
  await host.command("respond 429");
  const { page, errors } = await openSetup(host, driver, { state: "active", offline: false, connected: true });
  assert.equal(await viewAttr(page, "data-code"), "setup_unavailable");
  assert.equal(await page.locator("main.setup h1").textContent(), "Let’s try that again");
  assert.match(await page.locator(".setup-body .callout.error").textContent(), /^Tavmin couldn’t start setup\. Install Tavmin again from \S+\/install, then try again\.$/);
  const primary = page.locator("footer button.primary");
  assert.equal(await primary.textContent(), "Set up");
  await primary.click();
  assert.deepEqual(await nextRequest(host), ["/api/setup/start", "application/json", "{}"]);
  const feedback = page.getByRole("region", { name: "Setup feedback" });
  await until("the feedback", async () => (await feedback.textContent()) !== "");
  assert.equal(await feedback.textContent(), "Another setup action is in progress. Wait for it to finish, then try again.");
  // the failing answer shows in the page, not as a console error of the page's own
  assert.deepEqual(errors.filter((e) => !/status of 429|status of 503/.test(e)), []);
});

setupTest("sign out to finish runs the sign-out action and shows why it could not", async ({ host, driver }) => {
  await host.command("respond 501");
  const { page, errors } = await openSetup(host, driver, { state: "active", selected: "kid", sign_out_to_finish: true, offline: false, connected: true });
  assert.equal(await page.locator(".done").textContent(), "Tavmin is on for kid.");
  assert.equal(await page.locator("footer button.secondary").textContent(), "Later");
  assert.equal(await page.locator("footer .help").count(), 0);
  await page.locator("footer button.primary").click();
  assert.deepEqual(await nextRequest(host), ["/api/session/open-device-action", "application/json", '{"action":"signout"}']);
  const feedback = page.getByRole("region", { name: "Setup feedback" });
  await until("the feedback", async () => (await feedback.textContent()) !== "");
  assert.equal(await feedback.textContent(), "Tavmin can’t sign you out here. Sign out from the system menu, then sign back in.");
  assert.deepEqual(errors.filter((e) => !/status of 501/.test(e)), []);
});
sessionTests({ test, until });

// ---- the setup page against the first-run window's own routes and setup feed ----

const firstRunTest = (name, fn) => test(name, fn, { args: ["--firstrun"] });
const nextSetupCall = (host) => host.next((l) => l.startsWith("event setup "), 5000).then((l) => l.slice("event setup ".length));
const noMoreSetupCalls = async (host) => {
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(host.lines.filter((l) => l.startsWith("event setup ")), []);
};

firstRunTest("the first-run routes take one answer for Return twice and a decline for Escape", async ({ host, driver }) => {
  await host.command(`view ${JSON.stringify({ state: "matched", group: "Rivera", selected: "kid", offline: false, connected: true })}`);
  await host.command("hold");
  const { page, errors } = await openSetup(host, driver, null);
  await until("the offer", async () => (await page.locator("main.setup h1").textContent()) === "Set up this computer for Rivera?");
  await page.keyboard.press("Enter");
  assert.equal(await nextSetupCall(host), "join");
  await page.keyboard.press("Enter");
  await host.command("release");
  await until("the action to end", async () => (await viewAttr(page, "data-pending")) === "");
  await noMoreSetupCalls(host);
  await page.keyboard.press("Escape");
  assert.equal(await nextSetupCall(host), "decline");
  assert.deepEqual(errors, []);
});

firstRunTest("the first-run feed's new views reach the page and Continue sends the chosen account", async ({ host, driver }) => {
  const { page, errors } = await openSetup(host, driver, null);
  await until("the intro", async () => (await page.locator("main.setup h1").textContent()) === "Set up this computer");
  await firstRender(page, "/first-run, first-run routes");
  await page.locator("footer button.primary").click();
  assert.equal(await nextSetupCall(host), "start");
  await host.command(`view ${JSON.stringify({ state: "accounts", accounts: ["kid", "teen"], offline: false, connected: true })}`);
  const next = page.locator("footer button.primary");
  await until("the account list", async () => (await next.textContent()) === "Continue");
  assert.equal(await next.isDisabled(), true);
  await page.getByRole("radio", { name: "kid" }).check();
  await next.click();
  assert.equal(await nextSetupCall(host), "select kid");
  assert.deepEqual(errors, []);
});

firstRunTest("a removed computer, as the first-run feed reports it, offers the uninstall and setting up again", async ({ host, driver }) => {
  await host.command("removed 2026-02-28T09:00:00Z");
  const { page, errors } = await openSetup(host, driver, null);
  await until("the removal", async () => (await page.locator("main.setup h1").textContent()) === "Removed from the group");
  assert.equal(await page.title(), "Tavmin");
  const uninstall = page.locator("footer .action-control button");
  assert.equal(await uninstall.textContent(), "Uninstall Tavmin…");
  // the confirmation is cancelled: nothing to show
  await uninstall.click();
  await until("the uninstall request to end", async () => (await page.locator("footer .action-control").getAttribute("data-pending")) === "false");
  assert.deepEqual(await page.locator("footer .action-control .callout").allTextContents(), []);
  assert.match(await host.next((l) => l.startsWith("event dialog ")), /^event dialog Uninstall/);
  // setting up again is confirmed in a dialog of the window's own
  await host.command("confirm 0");
  assert.equal(await page.locator("footer button.primary").textContent(), "Set up again");
  await page.locator("footer button.primary").click();
  assert.match(await host.next((l) => l.startsWith("event dialog ")), /^event dialog \S/);
  assert.equal(await nextSetupCall(host), "start");
  assert.deepEqual(errors, []);
});

firstRunTest("the first-run feed's code counts down to a new one without a new view", countdownTest(true));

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
