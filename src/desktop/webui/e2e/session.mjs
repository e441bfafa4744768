// The session pages in Chromium against the test host: scripted feeds, routes answered by the
// browser where a test needs a particular answer, a time zone of the browser's own and a fake clock.

import assert from "node:assert/strict";
import { instrument } from "./harness.mjs";

const T0 = Date.parse("2026-03-02T14:00:00Z");
const iso = (ms) => new Date(ms).toISOString();
const zone = "Asia/Tokyo"; // the status's zone; the browser runs in another
const browserZone = "America/New_York";

// A status of the engine's shape with the given fields.
export function status(over = {}) {
  return {
    state: "limited",
    phase: "normal",
    warning_period: null,
    remaining_ms: 3600000,
    lower_bound: false,
    deadline: null,
    state_ends_at: null,
    timezone: zone,
    lease: null,
    connected: true,
    ask: { allowed: true, reason_code: null },
    request: null,
    usage: { reported_ms: 1800000, hours: [] },
    usage_summary: { local_date: null, member_reported_ms: null, member_charged_ms: null, as_of: null },
    website_blocks: [],
    websites: { health: "healthy", enforcement: "active", code: null, observed_at: null },
    health: { reason_code: null, health: "healthy", as_of: "2026-03-02T13:59:00Z", stale: false },
    update_required: false,
    ...over,
  };
}

export function sessionTests({ test, until }) {
  // Opens one window of the host with the status set before it loads; returns its page and the
  // requests it posted to the routes the test answers.
  async function open(host, driver, path, { w = 420, h = 640, st, clock, init, answers = {}, pages = 1 } = {}) {
    if (st) await host.command(`set session ${JSON.stringify(st)}`);
    if (path) await host.command(`window ${path} ${w} ${h}`);
    const posted = [];
    const errors = [];
    const shown = await driver.showWindows({
      contextOptions: { timezoneId: browserZone, locale: "en-US" },
      beforeLoad: async (page) => {
        errors.push(...(await instrument(page)));
        // installed a minute early and paused at the instant once loaded, so that time moves only
        // when a test runs the clock, however long the page took to load
        if (clock !== undefined) await page.clock.install({ time: clock - 60000 });
        if (init) await page.addInitScript(init);
        for (const [route, answer] of Object.entries(answers)) {
          await page.route(`**${route}`, async (r) => {
            const raw = r.request().postData();
            let body;
            try {
              body = raw === null ? undefined : JSON.parse(raw);
            } catch {
              body = undefined;
            }
            posted.push({ route, body, raw });
            const a = typeof answer === "function" ? answer(posted.length) : answer;
            if (a === "abort") return r.abort();
            await r.fulfill({ status: a.status, contentType: a.json ? "application/json" : "text/plain", body: a.json ? JSON.stringify(a.json) : "x\n" });
          });
        }
      },
    });
    assert.equal(shown.size, pages);
    const page = [...shown.entries()].at(-1);
    await page[1].waitForSelector("#root main.view");
    if (clock !== undefined) await page[1].clock.pauseAt(clock);
    return { id: page[0], page: page[1], posted, errors };
  }
  const text = (page, sel) => page.locator(sel).first().textContent();
  const count = (page, sel) => page.locator(sel).count();
  const tokyo = (ms) => new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit", timeZone: zone }).format(ms);

  test("protection off: the information notice turns into the warning 5 minutes before the end, with no new status", async ({ host, driver }) => {
    const st = status({ protection_off_until: iso(T0 + 20 * 60000) });
    const { page } = await open(host, driver, "/session?surface=window", { st, clock: T0 });
    await until("the protection-off notice", async () => (await count(page, ".page-notice.protection-off")) === 1);
    assert.equal(await text(page, ".status-label"), "Protection off");
    assert.equal(await text(page, ".status-secondary"), `Until ${tokyo(T0 + 20 * 60000)}`);
    assert.equal(await text(page, "h1.title"), "Protection is off");
    assert.equal(await count(page, "section.ask"), 0, "no asking while protection is off");
    await page.clock.runFor(14 * 60000);
    assert.equal(await count(page, ".page-notice.protection-off"), 1, "still the information before the mark");
    await page.clock.runFor(61000);
    await until("the warning", async () => (await count(page, ".page-notice.protection-soon")) === 1);
    assert.equal(
      await text(page, ".page-notice .callout-text"),
      `Protection turns back on at ${tokyo(T0 + 20 * 60000)}. Save your work. The screen may lock if your time is used up.`,
    );
  });

  test("the lock banner is empty unless the phase is grace, and counts down once it is", async ({ host, driver }) => {
    const deadline = { kind: "sign_out", at: iso(T0 + 65000) };
    const { id, page } = await open(host, driver, "/session?surface=grace", { w: 360, h: 140, st: status({ deadline }), clock: T0 });
    assert.equal(await viewShown(page), "false");
    assert.equal(await page.locator("main.view *").count(), 0);
    await host.command(`set session ${JSON.stringify(status({ phase: "grace", remaining_ms: 0, deadline }))}`);
    await until("the banner", async () => (await viewShown(page)) === "true");
    assert.equal(await text(page, ".grace-title"), "Your screen will lock");
    assert.equal(await text(page, ".grace-text"), `Locking at ${tokyo(T0 + 65000)}`);
    // the banner's effects wait for frames, which a paused clock does not draw
    await page.clock.runFor(200);
    assert.equal(await text(page, ".countdown"), "1:05");
    assert.equal(await text(page, ".announcement"), "");
    assert.equal(await text(page, ".ask-submit"), "Ask for +15 min");
    await page.clock.runFor(10000);
    await until("the 60-second announcement", async () => (await text(page, ".announcement")) === "Locking in 60 seconds");
    assert.equal(await text(page, ".countdown"), "0:55");
    await page.clock.runFor(30000);
    await until("the 30-second announcement", async () => (await text(page, ".announcement")) === "Locking in 30 seconds");
    await page.clock.runFor(60000);
    assert.equal(await text(page, ".countdown"), "0:00");
    // Escape and the close keys leave the banner open
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+w");
    await page.waitForTimeout(200);
    assert.ok((await driver.windows()).some((w) => w.id === id), "the banner stays open");
    // the start-over flag replaces the texts and drops the form
    await host.command("set start-over true");
    await until("start over", async () => (await text(page, ".grace-title")) === "Tavmin needs to be set up again");
    assert.equal(await text(page, ".grace-text"), "Sign in to an administrator account and choose Start over.");
    assert.equal(await count(page, "form.ask-form"), 0);
    // the window surface shows the session view in the grace phase
    const win = await open(host, driver, "/session?surface=window", { pages: 1 });
    assert.equal(await text(win.page, ".status-secondary"), "Locks now");
  });

  test("a pending request hides the full form's inputs but not its summary", async ({ host, driver }) => {
    const st = status({
      ask: { allowed: false, reason_code: "pending" },
      request: { request_id: "0190a000-0000-7000-8000-000000000001", status: "pending", requested_ms: 900000, expires_at: iso(T0 + 600000) },
    });
    const { page } = await open(host, driver, "/session?surface=window", { st });
    await until("the summary", async () => (await count(page, ".ask-summary")) === 1);
    assert.equal(await text(page, "section.ask h2"), "Ask for more time");
    assert.equal(await text(page, ".ask-summary"), `Waiting for approval in the Tavmin app · expires ${tokyo(T0 + 600000)}`);
    assert.equal(await count(page, "button.amount"), 0);
    assert.equal(await count(page, "textarea.reason-input"), 0);
    assert.equal(await count(page, "button.ask-submit"), 0);
  });

  test("keys: Escape in a reason that holds text keeps the window; Control-3 and Control-Return ask", async ({ host, driver }) => {
    let failNext = true;
    const { id, page, posted } = await open(host, driver, "/session?surface=window", {
      st: status(),
      answers: { "/api/session/request": () => (failNext ? { status: 503 } : { status: 204 }) },
    });
    await page.locator("textarea.reason-input").fill("homework");
    await page.keyboard.press("Escape");
    await page.waitForTimeout(200);
    assert.ok((await driver.windows()).some((w) => w.id === id), "Escape in a reason with text keeps the window");
    await page.keyboard.press("Control+3");
    assert.equal(await page.locator('button.amount[aria-checked="true"]').getAttribute("data-minutes"), "60");
    assert.equal(await page.locator("button.ask-submit").getAttribute("aria-label"), "Ask for +1 hr");
    await page.keyboard.press("Alt+Control+1"); // ignored
    assert.equal(await page.locator('button.amount[aria-checked="true"]').getAttribute("data-minutes"), "60");
    await page.keyboard.press("Control+Enter");
    await until("the failure", async () => (await count(page, ".ask-failed")) === 1);
    assert.equal(await text(page, ".ask-failed .callout-text"), "Request not confirmed. Send again");
    assert.equal(posted.length, 1);
    const first = posted[0].body;
    assert.equal(first.schema, "tavmin.session/1");
    assert.equal(first.type, "request_time");
    assert.equal(first.payload.requested_ms, 3600000);
    assert.equal(first.payload.reason, "homework");
    assert.match(first.payload.request_id, /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    // while failed, the inputs are disabled and the amount keys do nothing
    assert.equal(await page.locator("textarea.reason-input").isDisabled(), true);
    await page.keyboard.press("Control+1");
    assert.equal(await page.locator('button.amount[aria-checked="true"]').getAttribute("data-minutes"), "60");
    // Send again repeats the same identifier
    failNext = false;
    await page.click("button.send-again");
    await until("sent", async () => (await count(page, ".ask-sent")) === 1);
    assert.equal(posted[1].body.payload.request_id, first.payload.request_id);
    assert.equal(await text(page, ".ask-sent"), "Waiting for approval in the Tavmin app");
    assert.equal(await page.locator("button.ask-submit").isDisabled(), true);
    // the status reports the request: from now on it drives the feedback
    const req = { request_id: first.payload.request_id, status: "approved", requested_ms: 3600000, answer_ms: 600000, answered_by: { name: "Sam" }, answer_note: "Dinner at 7" };
    await host.command(`send tavmin:session ${JSON.stringify(status({ request: req }))}`);
    await until("the answer", async () => (await count(page, ".ask-sent")) === 0);
    assert.equal(await text(page, ".ask-summary"), "+10 min · from Sam · you asked for 1 hour");
    assert.equal(await text(page, ".ask-note"), "Note from Sam: Dinner at 7");
    // a reason over 500 code points is refused and never sent
    await page.locator("textarea.reason-input").fill("😀".repeat(501));
    assert.equal(await text(page, ".field-error"), "Use 500 characters or fewer");
    await page.keyboard.press("Control+Enter");
    assert.equal(await page.locator("button.ask-submit").isDisabled(), true);
    await page.locator("textarea.reason-input").fill("😀".repeat(500));
    assert.equal(await count(page, ".field-error"), 0);
    // an empty reason: Escape closes the window
    await page.locator("textarea.reason-input").fill("");
    await page.keyboard.press("Escape");
    await until("the window to close", async () => !(await driver.windows()).some((w) => w.id === id));
    assert.equal(posted.length, 2, "nothing sent after the answer");
  });

  test("a flyout showing resets the ask form and the action outcomes", async ({ host, driver }) => {
    await host.command(`set session ${JSON.stringify(status({ website_blocks: ["games.example"] }))}`);
    await host.command("tray");
    await driver.clickTray();
    const { page, posted } = await open(host, driver, null, {
      init: () => (window.tavminWebsiteFilter = true),
      answers: { "/api/session/request": { status: 503 }, "/api/session/open-device-action": { status: 429 } },
    });
    await until("the filter control", async () => (await count(page, '.action-control[data-action="activatefilter"]')) === 1);
    assert.equal(await text(page, ".blocked-websites .domains"), "games.example");
    await page.click('.action-control[data-action="activatefilter"] button');
    await until("the action failure", async () => (await count(page, ".action-control .callout")) === 1);
    assert.equal(await text(page, ".action-control .callout-text"), "Another Tavmin action is in progress. Wait for it to finish, then try again.");
    assert.deepEqual(posted.at(-1).body, { action: "activatefilter" });
    await page.click('button.amount[data-minutes="30"]');
    await page.locator("textarea.reason-input").fill("project");
    await page.click("button.ask-submit");
    await until("the ask failure", async () => (await count(page, ".ask-failed")) === 1);
    const counter = await page.locator("main.view").getAttribute("data-counter");
    await driver.clickTray();
    await until("the next showing", async () => (await page.locator("main.view").getAttribute("data-counter")) !== counter);
    await until("the reset", async () => (await count(page, ".ask-failed, .action-control .callout")) === 0);
    assert.equal(await page.locator('button.amount[aria-checked="true"]').getAttribute("data-minutes"), "15");
    assert.equal(await page.locator("textarea.reason-input").inputValue(), "");
    // a new showing builds a new request
    await page.click("button.ask-submit");
    await until("the second ask", async () => posted.filter((p) => p.route === "/api/session/request").length === 2);
    const asks = posted.filter((p) => p.route === "/api/session/request");
    assert.notEqual(asks[1].body.payload.request_id, asks[0].body.payload.request_id);
    assert.equal(asks[1].body.payload.requested_ms, 900000);
    assert.equal(asks[1].body.payload.reason, null);
  });

  test("website controls only with the website-filter global and without start-over", async ({ host, driver }) => {
    const failing = status({ website_blocks: ["a.example", "b.example"], websites: { health: "degraded", enforcement: "unavailable", code: "system_approval_required", observed_at: null } });
    const without = await open(host, driver, "/session?surface=window", { st: failing });
    await until("the warning", async () => (await count(without.page, "section.websites .callout")) === 1);
    assert.equal(
      await text(without.page, "section.websites .callout-text"),
      "Website filtering isn’t set up yet. An administrator of this computer can finish it in the Tavmin window.",
    );
    assert.equal(await count(without.page, ".action-control"), 0);
    assert.equal(await text(without.page, ".blocked-websites .domains"), "a.example, b.example");

    const withFilter = await open(host, driver, "/session?surface=window", {
      init: () => (window.tavminWebsiteFilter = true),
      answers: { "/api/session/open-device-action": (n) => (n === 1 ? { status: 503 } : { status: 200, json: { detail: "Filtering starts in a moment.", heading: "Website filtering is on" } }) },
    });
    const page = withFilter.page;
    await until("the setup steps", async () => (await count(page, ".website-setup")) === 1);
    assert.equal(await text(page, ".website-setup h3"), "Finish website setup");
    await page.click("button.open-settings");
    await until("the settings failure", async () => (await count(page, ".website-setup > .callout")) === 1);
    assert.equal(
      await text(page, ".website-setup > .callout .callout-text"),
      "Couldn’t open System Settings. Open it, then go to General > Login Items & Extensions > Network Extensions.",
    );
    assert.deepEqual(withFilter.posted[0].body, { action: "opensettings" });
    await page.click('.action-control[data-action="activatefilter"] button');
    await until("the outcome", async () => (await count(page, '.action-control .callout[data-kind="information"]')) === 1);
    assert.equal(await text(page, ".action-control .callout-title"), "Website filtering is on");
    assert.equal(await text(page, ".action-control .callout-text"), "Filtering starts in a moment.");
    await host.command("set start-over true");
    await until("no controls", async () => (await count(page, ".action-control, .website-setup")) === 0);
    assert.equal(await count(page, "section.websites .callout"), 1, "the warning stays");
  });

  test("Download Tavmin opens the install page through the shell", async ({ host, driver }) => {
    const { page, posted } = await open(host, driver, "/session?surface=window", {
      st: status({ update_required: true }),
      answers: { "/__shell/open-external": { status: 204 } },
    });
    await until("the update notice", async () => (await count(page, ".page-notice.update")) === 1);
    assert.equal(await text(page, ".page-notice .callout-title"), "Update Tavmin to continue");
    await page.click("button.download");
    await until("the open", async () => posted.length === 1);
    assert.match(String(posted[0].raw), /^https?:\/\/[^/]+\/install$/);
  });

  test("the quick form repeats a failed request with the same identifier", async ({ host, driver }) => {
    const deadline = { kind: "sign_out", at: iso(Date.now() + 120000) };
    const { page, posted } = await open(host, driver, "/session?surface=grace", {
      w: 360,
      h: 140,
      st: status({ phase: "grace", remaining_ms: 0, deadline }),
      answers: { "/api/session/request": (n) => (n === 1 ? "abort" : { status: 204 }) },
    });
    await page.click("button.ask-submit");
    await until("the failure", async () => (await count(page, ".ask-failed")) === 1);
    assert.equal(await text(page, ".ask-failed .callout-text"), "Request not confirmed. Send again");
    await page.click("button.send-again");
    await until("sent", async () => (await count(page, ".ask-sent")) === 1);
    assert.equal(
      await text(page, ".ask-sent"),
      "Request sent · if time arrives before the screen locks, you keep working; otherwise unlock once it’s approved",
    );
    assert.equal(posted.length, 2);
    assert.deepEqual(posted[1].body, posted[0].body);
    assert.deepEqual(posted[0].body.payload.requested_ms, 900000);
    assert.equal(posted[0].body.payload.reason, null);
  });

  test("the sign-out notice's control shows the unavailable text", async ({ host, driver }) => {
    await host.command("set sign-out true");
    const { page, posted } = await open(host, driver, "/session?surface=window", {
      st: status(),
      answers: { "/api/session/open-device-action": { status: 501 } },
    });
    await until("the sign-out notice", async () => (await count(page, ".sign-out-notice")) === 1);
    assert.equal(await text(page, ".sign-out-notice .callout-text"), "Sign out and back in to finish setting up Tavmin.");
    await page.click('.action-control[data-action="signout"] button');
    await until("the failure", async () => (await count(page, ".action-control .callout")) === 1);
    assert.equal(await text(page, ".action-control .callout-text"), "Tavmin can’t sign you out here. Sign out from the system menu, then sign back in.");
    assert.deepEqual(posted[0].body, { action: "signout" });
  });

  test("the notice banner: the first action last and filled, a failed action, close", async ({ host, driver }) => {
    const notice = { id: "n1", title: "Time is almost up", body: "", actions: [{ id: "ask", label: "Ask" }, { id: "later", label: "Later" }, { id: "open", label: "Open" }] };
    const { id, page, posted } = await open(host, driver, "/notice", {
      w: 360,
      h: 96,
      init: `window.tavminNotice = ${JSON.stringify(notice)};`,
      answers: { "/api/notice/action": (n) => (n === 1 ? "abort" : { status: 204 }) },
    });
    assert.deepEqual(await page.locator(".notice-buttons button").allTextContents(), ["Later", "Open", "Ask"]);
    assert.deepEqual(await page.locator(".notice-buttons button").evaluateAll((b) => b.map((x) => x.className)), ["secondary", "secondary", "primary"]);
    assert.equal(await text(page, ".notice-title"), "Time is almost up");
    assert.equal(await text(page, ".notice-body"), "Open Tavmin to check your current time.");
    await page.click("button.primary");
    await until("the failure", async () => (await count(page, ".notice-text .callout")) === 1);
    assert.equal(await text(page, ".notice-text .callout-text"), "Open Tavmin to check whether the action completed.");
    await page.click('button[data-action="later"]');
    await until("cleared", async () => (await count(page, ".notice-text .callout")) === 0);
    assert.deepEqual(posted.map((p) => p.body), [{ id: "ask" }, { id: "later" }]);
    await page.keyboard.press("Control+w");
    await until("the window to close", async () => !(await driver.windows()).some((w) => w.id === id));
  });

  test("first render of the flyout and the lock banner", async ({ host, driver, firstRender }) => {
    await host.command(`set session ${JSON.stringify(status({ phase: "grace", remaining_ms: 0, deadline: { kind: "sign_out", at: iso(Date.now() + 60000) } }))}`);
    await host.command("window /session?surface=grace 360 140");
    await host.command("tray");
    await driver.clickTray();
    // The banner's content comes with the first status, one round trip after the empty page: its
    // figure is taken when the content is on screen (two frames after it enters the page).
    const shown = await driver.showWindows({
      beforeLoad: async (page) => {
        await instrument(page);
        await page.addInitScript(() => {
          new MutationObserver((_, obs) => {
            if (document.querySelector('main.view[data-shown="true"] .countdown')) {
              obs.disconnect();
              requestAnimationFrame(() => requestAnimationFrame(() => (window.__bannerRender = performance.now())));
            }
          }).observe(document, { childList: true, subtree: true, attributes: true });
        });
      },
    });
    assert.equal(shown.size, 2);
    for (const page of shown.values()) {
      await page.waitForSelector("#root main.view");
      const surface = new URL(page.url()).searchParams.get("surface");
      if (surface === "grace") await firstRender(page, "lock banner with its content", "__bannerRender");
      else await firstRender(page, "flyout (session view)");
    }
  });

  // ---- the session shell itself, over a scripted daemon connection ----

  const shellTest = (name, fn) => test(`session shell: ${name}`, fn, { args: ["--session"] });
  const daemonLine = (host, what) => host.next((l) => l.startsWith("event daemon ") && what(JSON.parse(l.slice(13))));
  const dialog = async (driver, message) => {
    const [d] = await until(`the dialog "${message}"`, async () => {
      const all = (await driver.dialogs()).filter((x) => x.message === message);
      return all.length ? all : null;
    });
    return d;
  };

  shellTest("the lock banner counts down from the daemon's status", async ({ host, driver }) => {
    const { page } = await open(host, driver, "/session?surface=grace", { w: 360, h: 140 });
    assert.equal(await viewShown(page), "false", "the unknown status shows no banner");
    const at = Date.now() + 90000;
    await host.command(`status ${JSON.stringify(status({ phase: "grace", remaining_ms: 0, deadline: { kind: "sign_out", at: iso(at) } }))}`);
    await until("the banner", async () => (await viewShown(page)) === "true");
    assert.equal(await text(page, ".grace-text"), `Locking at ${tokyo(at)}`);
    const first = Number(await page.locator(".countdown").getAttribute("data-seconds"));
    assert.ok(first > 60 && first <= 90, `seconds left: ${first}`);
    await until("the countdown to move", async () => Number(await page.locator(".countdown").getAttribute("data-seconds")) < first, 3000);
  });

  shellTest("a notice button reaches the shell's action, which asks the daemon for time", async ({ host, driver }) => {
    await host.command(`status ${JSON.stringify(status())}`);
    const notice = {
      id: "tavmin.session.ending",
      title: "Your screen will lock",
      body: "",
      actions: [
        { id: "ask", label: "Ask for +15 min" },
        { id: "details", label: "Open Tavmin" },
      ],
    };
    await host.command(`notice ${JSON.stringify(notice)}`);
    const { page } = await open(host, driver, "/notice", { w: 360, h: 96 });
    assert.deepEqual(await page.locator(".notice-buttons button").allTextContents(), ["Open Tavmin", "Ask for +15 min"]);
    await page.click("button.primary");
    const line = JSON.parse((await daemonLine(host, (m) => m.type === "request_time")).slice(13));
    assert.equal(line.payload.requested_ms, 900000);
    assert.equal(line.payload.reason, null);
    assert.equal(await count(page, ".notice-text .callout"), 0, "the action was confirmed");
  });

  shellTest("Turn on website filtering asks for confirmation, runs and shows its outcome", async ({ host, driver }) => {
    await host.command(`status ${JSON.stringify(status({ website_blocks: ["games.example"] }))}`);
    const { page } = await open(host, driver, "/session?surface=window");
    const control = page.locator('.action-control[data-action="activatefilter"]');
    await until("the control", async () => (await control.count()) === 1);
    await control.locator("button").click();
    const confirm = await dialog(driver, "Turn on website filtering?");
    assert.equal(await control.locator("button").isDisabled(), true, "disabled while the action runs");
    await driver.answerDialog(confirm.id, 0);
    await host.next((l) => l === "event action activatefilter");
    const outcome = await until("the outcome dialog", async () => {
      const all = (await driver.dialogs()).filter((d) => d.id !== confirm.id);
      return all.length ? all[0] : null;
    });
    await driver.answerDialog(outcome.id, 0);
    // the outcome was shown as a dialog: the page shows nothing more and the control is free again
    await until("the control to be free", async () => !(await control.locator("button").isDisabled()));
    assert.equal(await control.locator(".callout").count(), 0);
    // Cancel in the confirmation: nothing runs, nothing shown
    await control.locator("button").click();
    const again = await until("the second confirmation", async () => {
      const all = (await driver.dialogs()).filter((d) => d.id !== confirm.id && d.id !== outcome.id);
      return all.length ? all[0] : null;
    });
    await driver.answerDialog(again.id, 1);
    await until("the control to be free", async () => !(await control.locator("button").isDisabled()));
    assert.equal(await control.locator(".callout").count(), 0);
  });

  test(
    "session shell with its surfaces: the grace phase opens the lock banner, which counts down and is acknowledged",
    async ({ host, driver }) => {
      const at = Date.now() + 90000;
      const period = "a".repeat(64);
      await host.command(`status ${JSON.stringify(status({ phase: "grace", remaining_ms: 0, warning_period: period, deadline: { kind: "sign_out", at: iso(at) } }))}`);
      const banner = await until("the banner window", async () => (await driver.windows()).find((w) => w.url === "/session?surface=grace"));
      const shown = await driver.showWindows({ hidden: true, contextOptions: { timezoneId: browserZone, locale: "en-US" } });
      const page = shown.get(banner.id);
      assert.ok(page, "the banner's page");
      await until("the banner's content", async () => (await viewShown(page)) === "true");
      assert.equal(await text(page, ".grace-text"), `Locking at ${tokyo(at)}`);
      const first = Number(await page.locator(".countdown").getAttribute("data-seconds"));
      assert.ok(first > 60 && first <= 90, `seconds left: ${first}`);
      await until("the countdown to move", async () => Number(await page.locator(".countdown").getAttribute("data-seconds")) < first, 3000);
      // the page said it is ready, the banner showed itself, and the shell told the daemon
      await until("the banner to show", async () => (await driver.windows()).some((w) => w.id === banner.id && w.visible));
      const ack = JSON.parse((await daemonLine(host, (m) => m.type === "warning_shown")).slice(13));
      assert.equal(ack.payload.warning_period, period);
    },
    { args: ["--session", "--surfaces"] },
  );

  test(
    "session shell with its surfaces: the menu-bar item shows the flyout with the website-filter control",
    async ({ host, driver }) => {
      await host.command(`status ${JSON.stringify(status({ website_blocks: ["games.example"] }))}`);
      await until("the menu-bar item", async () => {
        try {
          await driver.clickTray();
          return true;
        } catch {
          return false;
        }
      });
      const flyout = await until("the flyout window", async () => (await driver.windows()).find((w) => w.url === "/session?surface=flyout"));
      const shown = await driver.showWindows({ hidden: true, contextOptions: { timezoneId: browserZone, locale: "en-US" } });
      const page = shown.get(flyout.id);
      assert.ok(page, "the flyout's page");
      await until("the status", async () => (await text(page, ".status-label")) === "Available");
      assert.equal(await page.locator(".action-control[data-action=\"activatefilter\"]").count(), 1);
      assert.equal(await text(page, ".blocked-websites .domains"), "games.example");
    },
    { args: ["--session", "--surfaces"] },
  );
}

const viewShown = (page) => page.locator("main.view").getAttribute("data-shown");
