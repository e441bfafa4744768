// Desktop actions as the pages offer them: each action's control label, its request, and the texts
// the control shows for the application's answers.

import { request, type Outcome } from "../bridge";

export type ActionName = "uninstall" | "activatefilter" | "opensettings" | "signout";

export const actionNames: readonly ActionName[] = ["uninstall", "activatefilter", "opensettings", "signout"];

interface ActionTexts {
  label: string;
  noun: string;
  unavailable: string;
}

export const actionTexts: Readonly<Record<ActionName, ActionTexts>> = {
  uninstall: {
    label: "Uninstall Tavmin…",
    noun: "uninstall",
    unavailable: "Uninstall is unavailable in Tavmin. Open this computer’s app manager to uninstall it, or contact support.",
  },
  activatefilter: {
    label: "Turn on website filtering…",
    noun: "website filtering",
    unavailable: "Website filtering is unavailable on this computer. Open the Tavmin app to check this computer.",
  },
  opensettings: {
    label: "Open System Settings",
    noun: "System Settings",
    unavailable: "Open System Settings, then go to General > Login Items & Extensions > Network Extensions.",
  },
  signout: {
    label: "Sign out…",
    noun: "sign-out",
    unavailable: "Tavmin can’t sign you out here. Sign out from the system menu, then sign back in.",
  },
};

export const actionFailureTexts = {
  unreachable: "Couldn’t reach Tavmin on this computer.",
  reopen: "Quit and reopen Tavmin, then try again.",
  tryAgain: "Try again.",
  busy: "Another Tavmin action is in progress. Wait for it to finish, then try again.",
  openSettings: "Couldn’t open System Settings.",
  confirmation: (noun: string) => `Couldn’t open the ${noun} confirmation.`,
} as const;

export const deviceActionRoute = "/api/session/open-device-action";
export const removalUninstallRoute = "/api/setup/removal/uninstall";

/** The route and body of an action's request: uninstall goes to the setup window's removal route. */
export function actionRequest(name: ActionName): { path: string; body?: { action: string } } {
  if (name === "uninstall") return { path: removalUninstallRoute };
  return { path: deviceActionRoute, body: { action: name } };
}

/** What the control shows when the request failed: status undefined means no answer at all. */
export function failureText(name: ActionName, status: number | undefined): string {
  const t = actionFailureTexts;
  const base = name === "opensettings" ? t.openSettings : t.confirmation(actionTexts[name].noun);
  if (status === undefined) return `${t.unreachable} ${t.reopen}`;
  if (status === 501) return actionTexts[name].unavailable;
  if (status === 409 || status === 503) return `${base} ${t.tryAgain}`;
  if (status === 429) return t.busy;
  return `${base} ${t.reopen}`;
}

export type ActionResult =
  | { kind: "outcome"; heading: string; detail: string }
  | { kind: "none" }
  | { kind: "failure"; status: number | undefined; text: string };

/** Reads an answer: 200 carries the outcome record, 204 nothing; anything else is a failure. */
export function actionResult(name: ActionName, outcome: Outcome): ActionResult {
  if (!outcome.ok) return { kind: "failure", status: outcome.status, text: failureText(name, outcome.status) };
  if (outcome.status === 200) {
    const v = outcome.value as Record<string, unknown> | undefined;
    if (v && typeof v === "object" && typeof v.heading === "string" && typeof v.detail === "string") {
      return { kind: "outcome", heading: v.heading, detail: v.detail };
    }
    return { kind: "failure", status: 200, text: failureText(name, 200) };
  }
  return { kind: "none" };
}

/** Starts an action in the application and waits for its answer. */
export async function runAction(name: ActionName): Promise<ActionResult> {
  const r = actionRequest(name);
  return actionResult(name, await request(r.path, r.body));
}
