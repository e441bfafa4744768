// The setup page as data: from the setup view, the time, the page's own state and its globals to
// the title, description, body parts, buttons and footer the components render.

import {
  actionFailures,
  approvalExpired,
  body,
  descriptions,
  disconnectedExplanations,
  documentTitles,
  failureTexts,
  labels,
  renewedNotices,
  thisGroup,
  titles,
  unlistedFailure,
  type SetupAction,
} from "./strings";

/** The setup view as the feed sends it; the page reads the fields below and ignores the rest. */
export type Snapshot = Record<string, unknown> & { state: string };

/** A running request: a setup action, or the sign-out desktop action. */
export type Pending = SetupAction | "signout" | null;

/** What the feedback region shows: the last action's failure, or the sign-out outcome. */
export interface Feedback {
  tone: "error" | "info";
  text: string;
}

export interface Globals {
  /** `tavminWebsiteFilter`: this computer can turn website filtering on. */
  websiteFilter: boolean;
  /** `tavminRemoved`: the title before the first view. */
  removed: boolean;
}

export interface PageInput {
  view: Snapshot | null;
  now: number;
  pending: Pending;
  chosen: string;
  feedback: Feedback | null;
  globals: Globals;
  /** The install page's address without its scheme. */
  installPage: string;
}

export type BodyPart =
  | { kind: "row"; label: string; value: string }
  | { kind: "notice"; tone: "info" | "warning" | "error"; text: string }
  | { kind: "steps"; label: string; items: readonly string[] }
  | { kind: "accounts"; label: string; accounts: string[]; chosen: string }
  | { kind: "qr"; link: string; caption: string; name: string }
  | { kind: "code"; text: string; name: string }
  | { kind: "countdown"; label: string; value: string }
  | { kind: "progress"; label: string; text: string }
  | { kind: "done"; text: string }
  | { kind: "control"; action: "activatefilter" }
  | { kind: "feedback"; label: string; feedback: Feedback | null };

export type Primary = { label: string; enabled: boolean; busy: boolean } & (
  | { kind: "link" }
  | { kind: "action"; action: SetupAction; account?: string }
  | { kind: "signout" }
  | { kind: "close" }
);

export type Secondary =
  | { kind: "uninstall" }
  | { kind: "close"; label: string; enabled: boolean }
  | { kind: "decline"; label: string; enabled: boolean };

export interface PageModel {
  documentTitle: string;
  /** False until the first view: nothing is shown. */
  shown: boolean;
  state: string;
  title: string;
  description: string | null;
  body: BodyPart[];
  primary: Primary | null;
  secondary: Secondary | null;
  /** The help link "?" to the install page. */
  help: boolean;
}

const text = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

/** The view's accounts: its text entries, in order. */
export function accountsOf(view: Snapshot | null): string[] {
  const a = view?.accounts;
  return Array.isArray(a) ? a.filter((x): x is string => typeof x === "string" && x !== "") : [];
}

// An RFC 3339 instant with a zone; anything else is unreadable.
const instant = /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

/** Whole seconds until "expires_at", rounded up, never below 0; 0 when it is missing or unreadable. */
export function secondsLeft(expiresAt: unknown, now: number): number {
  if (typeof expiresAt !== "string" || !instant.test(expiresAt)) return 0;
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at)) return 0;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

/** Seconds as minutes, ":" and two-digit seconds. */
export function countdown(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

/** An 8-character code of digits and capitals as "ABCD-2345"; any other code unchanged. */
export function codeShown(code: string): string {
  return /^[0-9A-Z]{8}$/.test(code) ? code.slice(0, 4) + "-" + code.slice(4) : code;
}

export function listed(code: string | undefined): boolean {
  return code !== undefined && Object.hasOwn(failureTexts, code);
}

/** The failure text of a code (the default for an unlisted or missing one). */
export function failureText(code: string | undefined, installPage: string): string {
  if (code === undefined || !listed(code)) return unlistedFailure;
  const t = failureTexts[code];
  return typeof t === "function" ? t(installPage) : t;
}

/** The explanation of a code for a button label. */
export function explain(code: string | undefined, connected: boolean, label: string, installPage: string): string {
  if (code === "approval_expired") return approvalExpired(label);
  if (!connected && code !== undefined && Object.hasOwn(disconnectedExplanations, code)) {
    const [failure, what] = disconnectedExplanations[code];
    return failure + " Choose " + label + " to " + what + ".";
  }
  return failureText(code, installPage);
}

const newCodeCodes = new Set(["pairing_expired", "pairing_declined", "pairing_review_required", "declined"]);

export function newCodeLabel(code: string | undefined): string {
  return code !== undefined && newCodeCodes.has(code) ? labels.getNewCode : labels.tryAgain;
}

/** The failure text of a setup action: undefined status for no answer. */
export function actionFailureText(action: SetupAction, status: number | undefined): string {
  if (status === undefined) return actionFailures.noAnswer;
  if (status === 429) return actionFailures.busy;
  return actionFailures.byAction[action] + " Quit and reopen Tavmin, then try again.";
}

/** The values the page derives from a view. */
export function derive(view: Snapshot, now: number) {
  const state = view.state;
  const recovery = text(view.recovery_code);
  const code = text(view.code);
  const connected = view.connected === true;
  const removed = state === "intro" && text(view.removed_at) !== undefined;
  const stateLost = recovery === "state_unavailable";
  const reEnrolment = recovery === "enrollment_revoked" || recovery === "controller_recovery_required";
  const updateRequired = state === "error" && code === "client_update_required";
  const signOutToFinish = state === "active" && view.sign_out_to_finish === true;
  const seconds = secondsLeft(view.expires_at, now);
  const codeExpired = state === "waiting" && seconds === 0;
  const newCode = newCodeLabel(code);
  const retryLabel = connected ? newCode : stateLost ? labels.startOver : labels.setUp;
  return {
    state,
    code,
    connected,
    removed,
    stateLost,
    reEnrolment,
    updateRequired,
    signOutToFinish,
    seconds,
    codeExpired,
    scanLink: text(view.verification_uri_complete),
    userCode: text(view.user_code),
    groupName: text(view.group) ?? thisGroup,
    manager: text(view.manager),
    selected: text(view.selected),
    approvalPrompt: view.approval_prompt === true,
    offline: view.offline === true,
    renewed: text(view.renewed),
    newCodeLabel: newCode,
    retryLabel,
  };
}

export type Derived = ReturnType<typeof derive>;

export function documentTitle(view: Snapshot | null, globals: Globals): string {
  if (view === null) return globals.removed ? documentTitles.removed : documentTitles.setup;
  return view.state === "intro" && text(view.removed_at) !== undefined ? documentTitles.removed : documentTitles.setup;
}

function heading(d: Derived, installPage: string): { title: string; description: string | null } {
  switch (d.state) {
    case "intro":
      if (d.removed) return { title: titles.removed, description: descriptions.removed };
      if (d.stateLost) return { title: titles.stateLost, description: descriptions.stateLost };
      if (d.reEnrolment) return { title: titles.reEnrolment, description: descriptions.reEnrolment };
      return { title: titles.intro, description: descriptions.intro };
    case "authorizing":
      return { title: titles.authorizing, description: descriptions.administrator };
    case "accounts":
      return { title: titles.accounts, description: descriptions.accounts };
    case "starting":
      return { title: titles.starting, description: descriptions.starting };
    case "waiting":
      if (d.codeExpired) return { title: titles.codeExpired, description: descriptions.codeExpired };
      if (d.scanLink !== undefined) return { title: titles.scan, description: descriptions.scan };
      return { title: titles.waiting, description: descriptions.waiting };
    case "matched":
      return { title: titles.matched(d.groupName), description: descriptions.matched(d.groupName, d.manager, d.selected) };
    case "approving":
      if (d.approvalPrompt) return { title: titles.approvalPrompt, description: descriptions.administrator };
      return { title: titles.settingUp, description: null };
    case "activating":
      return { title: titles.settingUp, description: null };
    case "active":
      return { title: titles.active, description: d.signOutToFinish ? descriptions.signOutToFinish : descriptions.active };
    case "error":
      if (d.updateRequired) return { title: titles.updateRequired, description: explain(d.code, d.connected, d.retryLabel, installPage) };
      if (d.code === "pairing_expired")
        return { title: titles.error, description: explain(d.code, d.connected, d.retryLabel, installPage) };
      return { title: titles.error, description: null };
    default:
      // A state this page does not know shows as a failed setup.
      return { title: titles.error, description: null };
  }
}

function bodyParts(d: Derived, input: PageInput, view: Snapshot): BodyPart[] {
  const parts: BodyPart[] = [];
  const { state } = d;
  if (d.removed) parts.push({ kind: "row", label: body.limitsRow, value: body.limitsOff });
  if (state === "intro" && d.stateLost) parts.push({ kind: "notice", tone: "warning", text: body.stateLostWarning });
  if (state === "intro" && listed(d.code)) parts.push({ kind: "notice", tone: "info", text: failureText(d.code, input.installPage) });
  if (state === "intro" && !d.stateLost && !d.removed) parts.push({ kind: "steps", label: body.stepsLabel, items: body.steps });
  if (state === "accounts")
    parts.push({ kind: "accounts", label: body.accountsLabel, accounts: accountsOf(view), chosen: input.chosen });
  if (state === "waiting" && !d.codeExpired) {
    if (d.renewed !== undefined && Object.hasOwn(renewedNotices, d.renewed))
      parts.push({ kind: "notice", tone: "info", text: renewedNotices[d.renewed] });
    if (d.scanLink !== undefined) parts.push({ kind: "qr", link: d.scanLink, caption: body.qrCaption, name: body.qrName });
    if (d.userCode !== undefined) {
      const shown = codeShown(d.userCode);
      parts.push({ kind: "code", text: shown, name: body.codeName(shown) });
    }
    parts.push({ kind: "countdown", label: body.expiresIn, value: countdown(d.seconds) });
    if (d.scanLink === undefined) parts.push({ kind: "progress", label: body.status, text: body.waitingForCode });
    if (d.offline) parts.push({ kind: "notice", tone: "warning", text: body.offline });
  }
  if (state === "matched") {
    parts.push({ kind: "row", label: body.groupRow, value: d.groupName });
    if (d.selected !== undefined) parts.push({ kind: "row", label: body.accountRow, value: d.selected });
    if (d.approvalPrompt) parts.push({ kind: "notice", tone: "info", text: body.approvalPrompt });
    if (d.code !== undefined) parts.push({ kind: "notice", tone: "warning", text: explain(d.code, true, labels.setUp, input.installPage) });
  }
  if (state === "authorizing" || state === "starting" || state === "approving" || state === "activating") {
    const turningOn = state === "activating" || (state === "approving" && !d.approvalPrompt);
    parts.push({ kind: "progress", label: body.status, text: turningOn ? body.turningOn(d.selected) : body.waitingStatus });
  }
  if (state === "active") parts.push({ kind: "done", text: body.activeFor(d.selected) });
  if (state === "error" && !d.updateRequired) {
    if (d.code === "pairing_expired") {
      parts.push({ kind: "row", label: body.codeRow, value: body.expired });
      if (d.selected !== undefined) parts.push({ kind: "row", label: body.accountRow, value: d.selected });
    } else {
      parts.push({ kind: "notice", tone: "error", text: explain(d.code, d.connected, d.retryLabel, input.installPage) });
    }
  }
  const filterOffered = input.globals.websiteFilter && text(view.removed_at) === undefined && !d.stateLost;
  if (filterOffered && ((state === "intro" && d.reEnrolment && !d.removed) || (state === "error" && !d.connected && !d.stateLost)))
    parts.push({ kind: "control", action: "activatefilter" });
  parts.push({ kind: "feedback", label: body.feedbackLabel, feedback: input.feedback });
  return parts;
}

function primaryButton(d: Derived, input: PageInput, view: Snapshot): Primary | null {
  const busy = input.pending !== null;
  const act = (label: string, action: SetupAction, enabled = true, account?: string): Primary => ({
    kind: "action",
    label,
    action,
    enabled: enabled && !busy,
    busy,
    ...(account !== undefined ? { account } : {}),
  });
  switch (d.state) {
    case "error":
      if (d.updateRequired) return { kind: "link", label: labels.downloadTavmin, enabled: true, busy: false };
      return act(d.retryLabel, d.connected ? "retry" : "start");
    case "intro":
      return act(d.stateLost ? labels.startOver : d.removed || d.reEnrolment ? labels.setUpAgain : labels.setUp, "start");
    case "accounts": {
      const chosen = accountsOf(view).includes(input.chosen) ? input.chosen : "";
      return act(labels.continue, "select", chosen !== "", chosen !== "" ? chosen : undefined);
    }
    case "matched":
      return act(labels.setUp, "join");
    case "active":
      if (d.signOutToFinish) return { kind: "signout", label: labels.signOut, enabled: !busy, busy };
      return { kind: "close", label: labels.done, enabled: !busy, busy };
    default:
      return null;
  }
}

function secondaryButton(d: Derived, input: PageInput): Secondary | null {
  const enabled = input.pending === null;
  if (d.removed) return { kind: "uninstall" };
  if (d.signOutToFinish) return { kind: "close", label: labels.later, enabled: true };
  if (d.state === "active") return null;
  if (d.state === "matched" || (d.state === "approving" && d.approvalPrompt))
    return { kind: "decline", label: labels.notNow, enabled };
  return { kind: "close", label: labels.cancel, enabled };
}

/** The whole page for one moment. */
export function setupPage(input: PageInput): PageModel {
  const { view } = input;
  const title = documentTitle(view, input.globals);
  if (view === null)
    return { documentTitle: title, shown: false, state: "", title: "", description: null, body: [], primary: null, secondary: null, help: false };
  const d = derive(view, input.now);
  const { title: pageTitle, description } = heading(d, input.installPage);
  return {
    documentTitle: title,
    shown: true,
    state: d.state,
    title: pageTitle,
    description,
    body: bodyParts(d, input, view),
    primary: primaryButton(d, input, view),
    secondary: secondaryButton(d, input),
    help: d.state !== "active",
  };
}

/** What Escape does: the secondary action, unless an action runs. */
export function escapeAction(model: PageModel, pending: Pending): "decline" | "close" | null {
  if (pending !== null || !model.shown) return null;
  return model.secondary?.kind === "decline" ? "decline" : "close";
}

/** What Return does (focus not on a link or button): the primary action when it can run. */
export function returnAction(model: PageModel, pending: Pending): Primary | null {
  const p = model.primary;
  if (pending !== null || p === null || !p.enabled || p.kind === "link") return null;
  return p;
}

