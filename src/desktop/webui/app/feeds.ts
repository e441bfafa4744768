// The page events and subscription routes of the application, and what a page shows when a feed
// cannot be followed.

import { subscribe } from "./bridge";

export const events = {
  session: "tavmin:session",
  setup: "tavmin:setup",
  signOut: "tavmin:sign-out",
  startOver: "tavmin:start-over",
  flyoutShown: "tavmin:flyout-shown",
} as const;

export const routes = {
  session: "/api/session/subscribe",
  signOut: "/api/session/sign-out/subscribe",
  startOver: "/api/session/start-over/subscribe",
  setup: "/api/setup/subscribe",
} as const;

// The session status as the application sends it; the views read the fields they show.
export type SessionStatus = Record<string, unknown> & { state: string; phase: string };

/**
 * The status the pages show before the first status arrives and whenever the status feed fails:
 * the shell's unknown status, as the engine renders it for an input that knows nothing.
 */
export function defaultStatus(): SessionStatus {
  return {
    state: "unknown",
    phase: "normal",
    warning_period: null,
    remaining_ms: null,
    lower_bound: true,
    deadline: null,
    state_ends_at: null,
    timezone: null,
    lease: null,
    connected: false,
    ask: { allowed: false, reason_code: "unknown" },
    request: null,
    usage: { reported_ms: 0, hours: [] },
    usage_summary: { local_date: null, member_reported_ms: null, member_charged_ms: null, as_of: null },
    website_blocks: [],
    // the engine renders the website block of a status that knows nothing as "healthy" with
    // enforcement "unavailable"; the pages show it only beside blocked websites, of which there are none
    websites: { health: "healthy", enforcement: "unavailable", code: null, observed_at: null },
    health: { reason_code: null, health: "unknown", as_of: null, stale: true },
    update_required: false,
  };
}

export type SetupView = Record<string, unknown> & { state: string };

export function unavailableSetup(): SetupView {
  return { state: "error", code: "setup_unavailable", offline: false, connected: false };
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A status that is not a status record (a feed that never had a value sends null) shows as the default. */
export function subscribeSession(onStatus: (s: SessionStatus) => void): () => void {
  return subscribe<unknown>(
    events.session,
    routes.session,
    (v) => onStatus(isRecord(v) && typeof v.state === "string" ? (v as SessionStatus) : defaultStatus()),
    () => onStatus(defaultStatus()),
  );
}

export function subscribeFlag(which: "signOut" | "startOver", onFlag: (v: boolean) => void): () => void {
  return subscribe<unknown>(events[which], routes[which], (v) => onFlag(v === true), () => onFlag(false));
}

/** The setup view keeps its last value when the feed fails; with none it shows "setup_unavailable". */
export function subscribeSetup(last: () => SetupView | null, onView: (v: SetupView) => void): () => void {
  return subscribe<unknown>(
    events.setup,
    routes.setup,
    (v) => {
      if (isRecord(v) && typeof v.state === "string") onView(v as SetupView);
    },
    () => onView(last() ?? unavailableSetup()),
  );
}
