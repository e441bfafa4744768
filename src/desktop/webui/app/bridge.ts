// The page's side of the bridge to the desktop application: the shell's page binding (page
// events, closing the window, the platform and the appearance preferences) and POST requests to
// the application's routes. Outside the application there is no binding and every use of it fails
// or falls back at once.

export interface Preferences {
  accent?: unknown;
  highContrast?: unknown;
  reducedTransparency?: unknown;
  textScale?: unknown;
}

export interface ShellBinding {
  platform?: string;
  on(event: string, cb: (data: unknown) => void): () => void;
  close(): Promise<unknown>;
  appearance(): Promise<Preferences>;
  onAppearanceChanged?(cb: (prefs: Preferences) => void): () => void;
  ready?(): Promise<unknown>;
  openExternal(url: string): Promise<unknown>;
}

declare global {
  interface Window {
    tavminShell?: ShellBinding;
    tavminMaterial?: unknown;
    tavminNotice?: unknown;
    tavminRemoved?: unknown;
    tavminWebsiteFilter?: unknown;
  }
}

export class NoShellError extends Error {
  constructor() {
    super("the page runs outside the application");
  }
}

function binding(): ShellBinding {
  const shell = typeof window === "undefined" ? undefined : window.tavminShell;
  if (!shell || typeof shell.on !== "function") throw new NoShellError();
  return shell;
}

/** Listens to a page event; throws outside the application. */
export function on(event: string, cb: (data: unknown) => void): () => void {
  return binding().on(event, cb);
}

/** Closes the page's own window; a failure is ignored. */
export function close(): void {
  try {
    binding()
      .close()
      .catch(() => {});
  } catch {
    // outside the application there is no window to close
  }
}

/**
 * Tells the shell the page has painted: a native shell raises its window's ready-to-show on its
 * own, this build's shell learns it from the page. Failures and the absence of the shell are
 * ignored.
 */
export function ready(): void {
  try {
    const r = binding().ready?.();
    r?.catch(() => {});
  } catch {
    // outside the application nothing waits for the page
  }
}

/** The platform the application reports ("darwin"), or "" outside it. */
export function platform(): string {
  try {
    return String(binding().platform ?? "");
  } catch {
    return "";
  }
}

/** The system's appearance preferences; an empty record when they cannot be had. */
export async function appearance(): Promise<Preferences> {
  try {
    const prefs = await binding().appearance();
    return prefs && typeof prefs === "object" ? prefs : {};
  } catch {
    return {};
  }
}

/** Calls cb on every change of the preferences; does nothing outside the application. */
export function onAppearanceChanged(cb: (prefs: Preferences) => void): () => void {
  try {
    const shell = binding();
    if (typeof shell.onAppearanceChanged !== "function") return () => {};
    return shell.onAppearanceChanged(cb);
  } catch {
    return () => {};
  }
}

/** Opens an address in the user's browser; false when the application refused or is absent. */
export async function openExternal(url: string): Promise<boolean> {
  try {
    const res = await binding().openExternal(url);
    return !(res instanceof Response) || res.ok;
  } catch {
    return false;
  }
}

/**
 * The outcome of a request: ok with the answer's JSON value (undefined for none), or a failure
 * with the answer's status (undefined when there was no answer).
 */
export type Outcome<T = unknown> = { ok: true; status: number; value: T | undefined } | { ok: false; status?: number };

/** POSTs to a route: no body, or the value as JSON. */
export async function request<T = unknown>(path: string, body?: unknown): Promise<Outcome<T>> {
  const init: RequestInit = { method: "POST", cache: "no-store" };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch {
    return { ok: false };
  }
  if (!res.ok) return { ok: false, status: res.status };
  let value: T | undefined;
  if (res.status !== 204 && (res.headers.get("Content-Type") ?? "").startsWith("application/json")) {
    try {
      value = (await res.json()) as T;
    } catch {
      return { ok: false, status: res.status };
    }
  }
  return { ok: true, status: res.status, value };
}

/**
 * Follows a feed: the listener is in place before the current value is asked for, so the answer's
 * value cannot be missed. The fallback runs at once outside the application, or when the request
 * fails, unless the caller has unsubscribed by then.
 */
export function subscribe<T>(event: string, route: string, onValue: (value: T) => void, onFallback: () => void): () => void {
  let off: () => void;
  try {
    off = on(event, (data) => onValue(data as T));
  } catch {
    onFallback();
    return () => {};
  }
  let active = true;
  request(route).then(
    (outcome) => {
      if (!outcome.ok && active) onFallback();
    },
    () => {
      if (active) onFallback();
    },
  );
  return () => {
    active = false;
    off();
  };
}
