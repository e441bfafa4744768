import { describe, expect, it } from "vitest";
import {
  actionFailureText,
  codeShown,
  escapeAction,
  explain,
  newCodeLabel,
  returnAction,
  secondsLeft,
  setupPage,
  type BodyPart,
  type PageInput,
  type Snapshot,
} from "./model";

const page = "tavmin.example/install";
const now = Date.parse("2026-03-01T10:00:00Z");
const at = (seconds: number) => new Date(now + seconds * 1000).toISOString();

const input = (view: Partial<Snapshot> | null, over: Partial<PageInput> = {}): PageInput => ({
  view: view === null ? null : ({ offline: false, connected: false, ...view } as Snapshot),
  now,
  pending: null,
  chosen: "",
  feedback: null,
  globals: { websiteFilter: false, removed: false },
  installPage: page,
  ...over,
});
const model = (view: Partial<Snapshot> | null, over: Partial<PageInput> = {}) => setupPage(input(view, over));
// The body without the feedback region, which every view ends with.
const parts = (view: Partial<Snapshot>, over: Partial<PageInput> = {}): BodyPart[] => {
  const b = model(view, over).body;
  expect(b.at(-1)?.kind).toBe("feedback");
  return b.slice(0, -1);
};
const kinds = (view: Partial<Snapshot>, over: Partial<PageInput> = {}) => parts(view, over).map((p) => p.kind);

const removed = { state: "intro", removed_at: "2026-02-28T09:00:00Z" };
const lost = { state: "intro", recovery_code: "state_unavailable" };
const revoked = { state: "intro", recovery_code: "enrollment_revoked" };
const waiting = { state: "waiting", user_code: "ABCD2345", expires_at: at(125) };

describe("titles, descriptions and buttons by state", () => {
  const setUp = "Set up";
  it.each<[string, Partial<Snapshot>, string, string | null, string | null, string | null]>([
    ["removed", removed, "Removed from the group", "This computer’s limits are off. You can uninstall Tavmin or set it up again.", "Set up again", "uninstall"],
    ["state lost", lost, "Tavmin needs to be set up again", "Tavmin can’t read its saved setup on this computer, so the account it manages locks until Tavmin is set up again. To fix it, sign in to an administrator account on this computer, open Tavmin there and choose Start over.", "Start over", "Cancel"],
    ["re-enrolment", revoked, "Set up this computer again", "Tavmin no longer recognizes this computer. An administrator of this computer needs to approve setting it up again.", "Set up again", "Cancel"],
    ["controller recovery", { state: "intro", recovery_code: "controller_recovery_required" }, "Set up this computer again", "Tavmin no longer recognizes this computer. An administrator of this computer needs to approve setting it up again.", "Set up again", "Cancel"],
    ["intro", { state: "intro" }, "Set up this computer", "Tavmin runs on this computer, so limits keep working even when it’s offline.", setUp, "Cancel"],
    ["authorizing", { state: "authorizing" }, "Approve as an administrator", "In the window that opened, enter an administrator’s name and password for this computer.", null, "Cancel"],
    ["accounts", { state: "accounts", accounts: ["kid"] }, "Which account on this computer should Tavmin limit?", "Administrator accounts can’t be limited, so they aren’t listed.", "Continue", "Cancel"],
    ["starting", { state: "starting" }, "Getting a code…", "Connecting to Tavmin…", null, "Cancel"],
    ["code expired", { ...waiting, expires_at: at(0) }, "Getting a new code…", "The code expired. Getting ready for a new one…", null, "Cancel"],
    ["waiting with scan link", { ...waiting, verification_uri_complete: "https://tavmin.example/p#1" }, "Add this computer from your iPhone", "Scan the QR code, or enter the code in the Tavmin app.", null, "Cancel"],
    ["waiting", waiting, "Enter this code in the Tavmin app on your iPhone", "In the Tavmin app, tap Add a device, then Enter the code.", null, "Cancel"],
    ["matched", { state: "matched", group: "Rivera", manager: "Ana", selected: "kid" }, "Set up this computer for Rivera?", "This computer was approved in the Tavmin app by Ana. The managers of Rivera will set the limits for the account kid.", setUp, "Not now"],
    ["matched bare", { state: "matched" }, "Set up this computer for this group?", "This computer was approved in the Tavmin app. The managers of this group will set the limits for the selected account.", setUp, "Not now"],
    ["approval prompt", { state: "approving", approval_prompt: true }, "Approve setup", "In the window that opened, enter an administrator’s name and password for this computer.", null, "Not now"],
    ["approving", { state: "approving" }, "Setting up…", null, null, "Cancel"],
    ["activating", { state: "activating" }, "Setting up…", null, null, "Cancel"],
    ["sign out to finish", { state: "active", sign_out_to_finish: true }, "This computer is set up", "Sign out and back in to finish setting up Tavmin.", "Sign out…", "Later"],
    ["active", { state: "active" }, "This computer is set up", "Set limits in the Tavmin app on your iPhone. You can close this window.", "Done", null],
    ["update required", { state: "error", code: "client_update_required" }, "Update Tavmin to continue", "This version of Tavmin is out of date. Download the latest version, install it, then set up this computer again.", "Download Tavmin", "Cancel"],
    ["pairing expired offline", { state: "error", code: "pairing_expired" }, "Let’s try that again", "The code expired before it was entered. Choose Set up to get a new code.", setUp, "Cancel"],
    ["pairing expired connected", { state: "error", code: "pairing_expired", connected: true }, "Let’s try that again", "The code expired before it was entered. Get a new code and enter it in the Tavmin app on your iPhone.", "Get a new code", "Cancel"],
    ["error", { state: "error", code: "server_unreachable", connected: true }, "Let’s try that again", null, "Try again", "Cancel"],
    ["error, state lost", { state: "error", code: "setup_stopped", recovery_code: "state_unavailable" }, "Let’s try that again", null, "Start over", "Cancel"],
  ])("%s", (_name, view, title, description, primary, secondary) => {
    const m = model(view);
    expect(m.shown).toBe(true);
    expect(m.title).toBe(title);
    expect(m.description).toBe(description);
    expect(m.primary?.label ?? null).toBe(primary);
    const s = m.secondary;
    expect(s === null ? null : s.kind === "uninstall" ? "uninstall" : s.label).toBe(secondary);
    expect(m.help).toBe(view.state !== "active");
  });

  it("shows nothing before the first view, and titles the document by removal", () => {
    const none = model(null);
    expect(none).toMatchObject({ shown: false, documentTitle: "Set up Tavmin", body: [], primary: null, secondary: null });
    expect(model(null, { globals: { websiteFilter: false, removed: true } }).documentTitle).toBe("Tavmin");
    expect(model(removed).documentTitle).toBe("Tavmin");
    // the global counts only until a view arrives
    expect(model({ state: "intro" }, { globals: { websiteFilter: false, removed: true } }).documentTitle).toBe("Set up Tavmin");
    expect(model({ state: "error", removed_at: "2026-02-28T09:00:00Z" }).documentTitle).toBe("Set up Tavmin");
  });

  it("maps each primary button to its action", () => {
    const action = (view: Partial<Snapshot>, over: Partial<PageInput> = {}) => {
      const p = model(view, over).primary!;
      return p.kind === "action" ? [p.action, p.account ?? null, p.enabled] : [p.kind, p.enabled];
    };
    expect(action(removed)).toEqual(["start", null, true]);
    expect(action({ state: "matched" })).toEqual(["join", null, true]);
    expect(action({ state: "error", code: "declined", connected: true })).toEqual(["retry", null, true]);
    expect(action({ state: "error", code: "declined" })).toEqual(["start", null, true]);
    expect(action({ state: "error", code: "client_update_required" })).toEqual(["link", true]);
    expect(action({ state: "active", sign_out_to_finish: true })).toEqual(["signout", true]);
    expect(action({ state: "active" })).toEqual(["close", true]);
    // "Continue" only with a listed account chosen
    const accounts = { state: "accounts", accounts: ["kid", "teen"] };
    expect(action(accounts)).toEqual(["select", null, false]);
    expect(action(accounts, { chosen: "ghost" })).toEqual(["select", null, false]);
    expect(action(accounts, { chosen: "teen" })).toEqual(["select", "teen", true]);
  });

  it("makes the buttons inactive while an action runs", () => {
    const m = model({ state: "matched" }, { pending: "join" });
    expect(m.primary).toMatchObject({ label: "Set up", enabled: false, busy: true });
    expect(m.secondary).toMatchObject({ kind: "decline", enabled: false });
    expect(model({ state: "intro" }, { pending: "start" }).secondary).toMatchObject({ kind: "close", enabled: false });
    expect(model({ state: "active", sign_out_to_finish: true }, { pending: "signout" }).primary).toMatchObject({ enabled: false, busy: true });
  });
});

describe("body parts", () => {
  it("intro: removed row, state-lost warning, listed code notice, steps", () => {
    expect(parts(removed)).toEqual([{ kind: "row", label: "Limits on this computer", value: "Off" }]);
    expect(parts({ ...lost, code: "start_over_failed" })).toEqual([
      { kind: "notice", tone: "warning", text: "Start over from an administrator account, not the account Tavmin manages. Once this computer is added again, remove its old entry in the Tavmin app on your iPhone." },
      { kind: "notice", tone: "info", text: "Starting over didn’t finish, so the account Tavmin manages stays locked. Try again." },
    ]);
    expect(parts({ state: "intro", code: "authorization_cancelled" })).toEqual([
      { kind: "notice", tone: "info", text: "The approval window was closed, so nothing changed. Try again when you’re ready." },
      {
        kind: "steps",
        label: "Setup steps",
        items: [
          "Enter an administrator’s name and password for this computer.",
          "Choose the account Tavmin should limit.",
          "Scan the code shown here with your iPhone, then choose who uses this computer.",
        ],
      },
    ]);
    // an unlisted code in intro shows no notice
    expect(kinds({ state: "intro", code: "whatever" })).toEqual(["steps"]);
  });

  it("accounts: the choice list keeps only text entries", () => {
    expect(parts({ state: "accounts", accounts: ["kid", 3, "", "teen"] }, { chosen: "kid" })).toEqual([
      { kind: "accounts", label: "Choose the account to limit", accounts: ["kid", "teen"], chosen: "kid" },
    ]);
  });

  it("waiting: renewed notice, QR, code, countdown, status and offline warning", () => {
    const link = "https://tavmin.example/p#ABCD2345";
    expect(parts({ ...waiting, renewed: "declined", verification_uri_complete: link, offline: true })).toEqual([
      { kind: "notice", tone: "info", text: "The request was declined on the iPhone. Here’s a new code." },
      { kind: "qr", link, caption: "Scan with your iPhone’s Camera", name: "QR code to add this computer" },
      { kind: "code", text: "ABCD-2345", name: "Setup code ABCD-2345" },
      { kind: "countdown", label: "Expires in", value: "2:05" },
      { kind: "notice", tone: "warning", text: "This computer is offline. Tavmin keeps trying until the code expires." },
    ]);
    expect(parts(waiting)).toEqual([
      { kind: "code", text: "ABCD-2345", name: "Setup code ABCD-2345" },
      { kind: "countdown", label: "Expires in", value: "2:05" },
      { kind: "progress", label: "Status", text: " Waiting for the code to be entered…" },
    ]);
    // the countdown runs on the page's clock alone, and at 0 the code part goes
    expect(parts(waiting, { now: now + 124_001 })[1]).toMatchObject({ value: "0:01" });
    expect(parts(waiting, { now: now + 125_000 })).toEqual([]);
    expect(model(waiting, { now: now + 125_000 }).title).toBe("Getting a new code…");
  });

  it.each([
    ["expired", "The code expired. Here’s a new one."],
    ["review", "Something changed before this computer joined, so nothing was added. Enter this new code on the iPhone to choose again."],
  ])("renewed %s", (renewed, text) => {
    expect(parts({ ...waiting, renewed })[0]).toEqual({ kind: "notice", tone: "info", text });
  });

  it("matched: rows, approval notice and the code explained for Set up", () => {
    expect(parts({ state: "matched", group: "Rivera", selected: "kid", approval_prompt: true, code: "approval_expired" })).toEqual([
      { kind: "row", label: "Group", value: "Rivera" },
      { kind: "row", label: "Account", value: "kid" },
      { kind: "notice", tone: "info", text: "Click Set up, then enter an administrator’s name and password for this computer when asked." },
      { kind: "notice", tone: "warning", text: "The approval took longer than 5 minutes, so nothing changed. Choose Set up and approve it again." },
    ]);
    // matched counts as connected: no "Choose … to …" form
    expect(parts({ state: "matched", code: "start_over_failed" })[1]).toMatchObject({
      text: "Starting over didn’t finish, so the account Tavmin manages stays locked. Try again.",
    });
  });

  it.each<[Partial<Snapshot>, string]>([
    [{ state: "authorizing", selected: "kid" }, "Waiting…"],
    [{ state: "starting" }, "Waiting…"],
    [{ state: "approving", approval_prompt: true }, "Waiting…"],
    [{ state: "approving", selected: "kid" }, "Turning on Tavmin for kid…"],
    [{ state: "activating" }, "Turning on Tavmin for the chosen account…"],
  ])("status of %o", (view, text) => {
    expect(parts(view)).toEqual([{ kind: "progress", label: "Status", text }]);
  });

  it("active: the check mark text", () => {
    expect(parts({ state: "active", selected: "kid" })).toEqual([{ kind: "done", text: "Tavmin is on for kid." }]);
    expect(parts({ state: "active" })).toEqual([{ kind: "done", text: "Tavmin is on for this computer." }]);
  });

  it("error: expired code rows, explained failures, nothing for an update", () => {
    expect(parts({ state: "error", code: "pairing_expired", selected: "kid" })).toEqual([
      { kind: "row", label: "Code", value: "Expired" },
      { kind: "row", label: "Account", value: "kid" },
    ]);
    expect(parts({ state: "error", code: "start_over_release_unverified", recovery_code: "state_unavailable" })).toEqual([
      { kind: "notice", tone: "error", text: "Tavmin couldn’t confirm that the old setup’s limits were turned off, so the account Tavmin manages stays locked. Choose Start over to try again." },
    ]);
    expect(parts({ state: "error", code: "no_such_code", connected: true })).toEqual([
      { kind: "notice", tone: "error", text: "Setup didn’t finish. Quit and reopen Tavmin, then try again." },
    ]);
    expect(parts({ state: "error", code: "setup_unavailable" })).toEqual([
      { kind: "notice", tone: "error", text: "Tavmin couldn’t start setup. Install Tavmin again from tavmin.example/install, then try again." },
    ]);
    expect(parts({ state: "error", code: "client_update_required" })).toEqual([]);
  });

  it("offers website filtering only where it can help", () => {
    const on = { globals: { websiteFilter: true, removed: false } };
    const offered = (view: Partial<Snapshot>, over: Partial<PageInput> = on) => kinds(view, over).includes("control");
    expect(offered(revoked)).toBe(true);
    expect(offered(revoked, {})).toBe(false);
    expect(offered({ state: "intro" })).toBe(false);
    expect(offered({ ...revoked, removed_at: "2026-02-28T09:00:00Z" })).toBe(false);
    expect(offered({ state: "error", code: "server_unreachable" })).toBe(true);
    expect(offered({ state: "error", code: "server_unreachable", connected: true })).toBe(false);
    expect(offered({ state: "error", code: "setup_stopped", recovery_code: "state_unavailable" })).toBe(false);
    expect(offered({ state: "error", code: "setup_stopped", removed_at: "2026-02-28T09:00:00Z" })).toBe(false);
  });

  it("ends with the feedback region", () => {
    const feedback = { tone: "error" as const, text: "Couldn’t confirm setup. Quit and reopen Tavmin, then try again." };
    expect(model({ state: "matched" }, { feedback }).body.at(-1)).toEqual({ kind: "feedback", label: "Setup feedback", feedback });
  });
});

describe("derived values", () => {
  it.each([
    ["ABCD2345", "ABCD-2345"],
    ["23456789", "2345-6789"],
    ["ABCD23456", "ABCD23456"],
    ["abcd2345", "abcd2345"],
    ["ABC-2345", "ABC-2345"],
    ["ABCD234", "ABCD234"],
  ])("code %s is shown as %s", (code, shown) => expect(codeShown(code)).toBe(shown));

  it.each<[unknown, number, number]>([
    [at(90), now, 90],
    [at(90), now + 89_001, 1],
    [at(90), now + 90_000, 0],
    [at(90), now + 500_000, 0],
    ["2026-03-01T11:00:00.5+01:00", now, 1],
    [undefined, now, 0],
    ["soon", now, 0],
    ["March 1, 2026 10:05", now, 0],
    [1772359500000, now, 0],
  ])("seconds left of %o", (expires, t, seconds) => expect(secondsLeft(expires, t)).toBe(seconds));

  it("new-code and retry labels", () => {
    for (const code of ["pairing_expired", "pairing_declined", "pairing_review_required", "declined"]) expect(newCodeLabel(code)).toBe("Get a new code");
    for (const code of [undefined, "service_failed", "approval_expired"]) expect(newCodeLabel(code)).toBe("Try again");
    const retry = (view: Partial<Snapshot>) => model({ state: "error", ...view }).primary!.label;
    expect(retry({ code: "declined", connected: true })).toBe("Get a new code");
    expect(retry({ code: "service_failed", connected: true })).toBe("Try again");
    expect(retry({ code: "declined", recovery_code: "state_unavailable" })).toBe("Start over");
    expect(retry({ code: "declined" })).toBe("Set up");
  });

  it("explains a code with a button label", () => {
    expect(explain("approval_expired", true, "Set up", page)).toBe(
      "The approval took longer than 5 minutes, so nothing changed. Choose Set up and approve it again.",
    );
    expect(explain("pairing_expired", false, "Set up", page)).toBe("The code expired before it was entered. Choose Set up to get a new code.");
    expect(explain("start_over_failed", false, "Start over", page)).toBe(
      "Starting over didn’t finish, so the account Tavmin manages stays locked. Choose Start over to try again.",
    );
    expect(explain("pairing_expired", true, "Get a new code", page)).toBe(
      "The code expired before it was entered. Get a new code and enter it in the Tavmin app on your iPhone.",
    );
    expect(explain("native_ownership_conflict", false, "Set up", page)).toBe(
      "Tavmin’s sign-in files on this computer were changed by someone else, so Tavmin left them alone. Ask this computer’s administrator to uninstall Tavmin, then install it again from tavmin.example/install.",
    );
    // inherited object keys are not codes
    expect(explain("constructor", false, "Set up", page)).toBe("Setup didn’t finish. Quit and reopen Tavmin, then try again.");
    expect(explain(undefined, false, "Set up", page)).toBe("Setup didn’t finish. Quit and reopen Tavmin, then try again.");
  });
});

describe("actions and keys", () => {
  it.each<[Parameters<typeof actionFailureText>[0], number | undefined, string]>([
    ["start", undefined, "Couldn’t reach Tavmin on this computer. Quit and reopen Tavmin, then try again."],
    ["join", 429, "Another setup action is in progress. Wait for it to finish, then try again."],
    ["start", 500, "Couldn’t start setup. Quit and reopen Tavmin, then try again."],
    ["select", 400, "Couldn’t confirm the selected account. Quit and reopen Tavmin, then try again."],
    ["join", 503, "Couldn’t confirm setup. Quit and reopen Tavmin, then try again."],
    ["decline", 409, "Couldn’t cancel setup. Quit and reopen Tavmin, then try again."],
    ["retry", 404, "Couldn’t restart setup. Quit and reopen Tavmin, then try again."],
  ])("%s failing with %s", (action, status, text) => expect(actionFailureText(action, status)).toBe(text));

  it("Escape runs the secondary action unless an action runs", () => {
    expect(escapeAction(model({ state: "matched" }), null)).toBe("decline");
    expect(escapeAction(model({ state: "approving", approval_prompt: true }), null)).toBe("decline");
    expect(escapeAction(model({ state: "waiting" }), null)).toBe("close");
    expect(escapeAction(model(removed), null)).toBe("close");
    expect(escapeAction(model({ state: "matched" }, { pending: "join" }), "join")).toBeNull();
    expect(escapeAction(model(null), null)).toBeNull();
  });

  it("Return runs an enabled primary action that is not a link", () => {
    expect(returnAction(model({ state: "matched" }), null)).toMatchObject({ kind: "action", action: "join" });
    expect(returnAction(model({ state: "active" }), null)).toMatchObject({ kind: "close" });
    expect(returnAction(model({ state: "matched" }, { pending: "join" }), "join")).toBeNull();
    expect(returnAction(model({ state: "accounts", accounts: ["kid"] }), null)).toBeNull();
    expect(returnAction(model({ state: "error", code: "client_update_required" }), null)).toBeNull();
    expect(returnAction(model({ state: "waiting" }), null)).toBeNull();
  });
});
