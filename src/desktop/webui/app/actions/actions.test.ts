import { afterEach, describe, expect, it, vi } from "vitest";
import { actionRequest, actionTexts, failureText, runAction, type ActionName } from "./actions";

afterEach(() => vi.unstubAllGlobals());

const reopen = "Quit and reopen Tavmin, then try again.";

describe("failure texts", () => {
  // every action under every kind of answer: no answer, 501, 409/503, 429, anything else
  const bases: Record<ActionName, string> = {
    uninstall: "Couldn’t open the uninstall confirmation.",
    activatefilter: "Couldn’t open the website filtering confirmation.",
    opensettings: "Couldn’t open System Settings.",
    signout: "Couldn’t open the sign-out confirmation.",
  };
  const names = Object.keys(bases) as ActionName[];
  it.each(names)("%s", (name) => {
    const base = bases[name];
    expect(failureText(name, undefined)).toBe("Couldn’t reach Tavmin on this computer. Quit and reopen Tavmin, then try again.");
    expect(failureText(name, 501)).toBe(actionTexts[name].unavailable);
    expect(failureText(name, 409)).toBe(`${base} Try again.`);
    expect(failureText(name, 503)).toBe(`${base} Try again.`);
    expect(failureText(name, 429)).toBe("Another Tavmin action is in progress. Wait for it to finish, then try again.");
    for (const status of [400, 415, 500, 502, 200]) expect(failureText(name, status)).toBe(`${base} ${reopen}`);
  });

  it("says what to do where an action is unavailable", () => {
    expect(failureText("signout", 501)).toBe("Tavmin can’t sign you out here. Sign out from the system menu, then sign back in.");
    expect(failureText("opensettings", 501)).toBe(
      "Open System Settings, then go to General > Login Items & Extensions > Network Extensions.",
    );
  });
});

describe("requests and answers", () => {
  function answering(status: number | "none", body?: string, type = "application/json") {
    const calls: { path: string; init: RequestInit }[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (path: string, init: RequestInit) => {
        calls.push({ path, init });
        if (status === "none") throw new TypeError("Failed to fetch");
        return new Response(status === 204 ? null : (body ?? ""), { status, headers: { "Content-Type": type } });
      }),
    );
    return calls;
  }

  it("uninstall posts to the removal route without a body; the others post their name as JSON", async () => {
    expect(actionRequest("uninstall")).toEqual({ path: "/api/setup/removal/uninstall" });
    const calls = answering(204);
    await runAction("uninstall");
    await runAction("activatefilter");
    expect(calls[0].path).toBe("/api/setup/removal/uninstall");
    expect(calls[0].init.body).toBeUndefined();
    expect(calls[1].path).toBe("/api/session/open-device-action");
    expect(calls[1].init.method).toBe("POST");
    expect(calls[1].init.headers).toEqual({ "Content-Type": "application/json" });
    expect(calls[1].init.body).toBe('{"action":"activatefilter"}');
  });

  it("reads 200 as the outcome, 204 as nothing and the rest as failures", async () => {
    answering(200, '{"detail":"Website filtering is on.","heading":"Done"}\n');
    expect(await runAction("activatefilter")).toEqual({ kind: "outcome", heading: "Done", detail: "Website filtering is on." });
    answering(204);
    expect(await runAction("activatefilter")).toEqual({ kind: "none" });
    answering(501, "Action unavailable on this computer\n", "text/plain");
    expect(await runAction("signout")).toMatchObject({ kind: "failure", status: 501, text: actionTexts.signout.unavailable });
    answering("none");
    expect(await runAction("opensettings")).toMatchObject({ kind: "failure", status: undefined });
    // a 200 without the outcome record is no outcome the page can show
    answering(200, '{"heading":"Done"}');
    expect(await runAction("activatefilter")).toMatchObject({
      kind: "failure",
      text: `Couldn’t open the website filtering confirmation. ${reopen}`,
    });
  });
});
