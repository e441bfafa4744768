import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { request, subscribe, type ShellBinding } from "./bridge";
import { defaultStatus, subscribeFlag, subscribeSession, subscribeSetup, unavailableSetup } from "./feeds";

// A binding that records the order of what the page does and delivers events by hand.
function fakeShell(log: string[]) {
  const listeners = new Map<string, Set<(d: unknown) => void>>();
  const shell: ShellBinding = {
    platform: "darwin",
    on(event, cb) {
      log.push(`on ${event}`);
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(cb);
      return () => listeners.get(event)!.delete(cb);
    },
    close: async () => undefined,
    appearance: async () => ({}),
    openExternal: async () => undefined,
  };
  const emit = (event: string, data: unknown) => listeners.get(event)?.forEach((cb) => cb(data));
  return { shell, emit, listeners };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

let log: string[];
let fake: ReturnType<typeof fakeShell>;

beforeEach(() => {
  log = [];
  fake = fakeShell(log);
  vi.stubGlobal("window", { tavminShell: fake.shell });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

// fetch answering with the given status; the first value is emitted as the answer goes out, as
// the application does when a subscription is made.
function answer(status: number, emitOnPost?: [string, unknown]) {
  vi.stubGlobal(
    "fetch",
    vi.fn(async (path: string, init: RequestInit) => {
      log.push(`${init.method} ${path} body=${init.body === undefined ? "none" : String(init.body)}`);
      if (emitOnPost) fake.emit(...emitOnPost);
      return new Response(status === 204 ? null : "x\n", { status });
    }),
  );
}

describe("subscribe", () => {
  it("listens before it asks and receives the answer's value", async () => {
    answer(204, ["tavmin:session", { state: "limited", phase: "normal" }]);
    const got: unknown[] = [];
    const fallback = vi.fn();
    subscribeSession((s) => got.push(s));
    await flush();
    expect(log).toEqual(["on tavmin:session", "POST /api/session/subscribe body=none"]);
    expect(got).toEqual([{ state: "limited", phase: "normal" }]);
    expect(fallback).not.toHaveBeenCalled();
  });

  it.each([
    ["a failure status", () => answer(503)],
    ["a 400", () => answer(400)],
    ["no answer", () => vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("network"))))],
  ])("falls back on %s", async (_name, setup) => {
    setup();
    const status: unknown[] = [];
    const flags: boolean[] = [];
    subscribeSession((s) => status.push(s));
    subscribeFlag("signOut", (v) => flags.push(v));
    await flush();
    expect(status).toEqual([defaultStatus()]);
    expect(flags).toEqual([false]);
  });

  it("does not fall back after unsubscribing, and stops listening", async () => {
    let release!: (r: Response) => void;
    vi.stubGlobal("fetch", vi.fn(() => new Promise<Response>((r) => (release = r))));
    const fallback = vi.fn();
    const values: unknown[] = [];
    const off = subscribe("tavmin:start-over", "/api/session/start-over/subscribe", (v) => values.push(v), fallback);
    off();
    release(new Response("Snapshots unavailable\n", { status: 503 }));
    await flush();
    fake.emit("tavmin:start-over", true);
    expect(fallback).not.toHaveBeenCalled();
    expect(values).toEqual([]);
  });

  it("shows a status that is not a status record as the default, and ignores such a setup view", async () => {
    answer(204, ["tavmin:session", null]);
    const status: unknown[] = [];
    subscribeSession((s) => status.push(s));
    await flush();
    fake.emit("tavmin:session", [1]);
    expect(status).toEqual([defaultStatus(), defaultStatus()]);

    answer(204, ["tavmin:setup", null]);
    const setup: unknown[] = [];
    subscribeSetup(() => null, (v) => setup.push(v));
    await flush();
    fake.emit("tavmin:setup", { state: "waiting" });
    expect(setup).toEqual([{ state: "waiting" }]);
  });

  it("follows later events after the first value", async () => {
    answer(204);
    const flags: boolean[] = [];
    subscribeFlag("startOver", (v) => flags.push(v));
    await flush();
    fake.emit("tavmin:start-over", true);
    fake.emit("tavmin:start-over", false);
    fake.emit("tavmin:start-over", "yes"); // not a boolean: not set
    expect(flags).toEqual([true, false, false]);
  });

  it("falls back at once outside the application", () => {
    vi.stubGlobal("window", {});
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    const status: unknown[] = [];
    const setup: unknown[] = [];
    subscribeSession((s) => status.push(s));
    subscribeSetup(() => null, (v) => setup.push(v));
    expect(status).toEqual([defaultStatus()]);
    expect(setup).toEqual([unavailableSetup()]);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("keeps the last setup view when the setup feed fails", async () => {
    answer(503);
    const last = { state: "waiting", offline: false };
    const got: unknown[] = [];
    subscribeSetup(() => last, (v) => got.push(v));
    await flush();
    expect(got).toEqual([last]);
    expect(unavailableSetup()).toEqual({ state: "error", code: "setup_unavailable", offline: false, connected: false });
  });
});

describe("request", () => {
  it("carries a failure status to the caller and tells no answer apart", async () => {
    answer(409);
    expect(await request("/api/session/request", { a: 1 })).toEqual({ ok: false, status: 409 });
    expect(log).toEqual(['POST /api/session/request body={"a":1}']);
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("network"))));
    expect(await request("/api/session/request")).toEqual({ ok: false });
  });

  it("sends JSON with its content type and reads a JSON outcome", async () => {
    const seen: RequestInit[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_p: string, init: RequestInit) => {
        seen.push(init);
        return new Response('{"outcome":"opened"}', { status: 200, headers: { "Content-Type": "application/json" } });
      }),
    );
    expect(await request("/api/session/open-device-action", { action: "x" })).toEqual({
      ok: true,
      status: 200,
      value: { outcome: "opened" },
    });
    expect(seen[0].headers).toEqual({ "Content-Type": "application/json" });
  });

  it("takes a 204 as success even when it names a JSON type", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(null, { status: 204, headers: { "Content-Type": "application/json" } })));
    expect(await request("/api/session/open-device-action", { action: "x" })).toEqual({ ok: true, status: 204, value: undefined });
  });
});
