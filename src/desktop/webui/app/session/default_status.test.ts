import { expect, it } from "vitest";
import { defaultStatus } from "../feeds";

// The shell renders its unknown status into this file; the pages must start from the same status.
const fixture = Object.values(
  import.meta.glob("../../../shell/testdata/unknown_status.json", { eager: true, query: "?raw", import: "default" }),
)[0];

it("the default status is the shell's unknown status", () => {
  expect(fixture, "src/desktop/shell/testdata/unknown_status.json").toBeDefined();
  const shared = JSON.parse(fixture!);
  const payload = shared && typeof shared === "object" && "payload" in shared ? shared.payload : shared;
  expect(defaultStatus()).toEqual(payload);
});

it("the default status has the fields the pages read, with the unknown values", () => {
  expect(defaultStatus()).toMatchObject({
    state: "unknown",
    phase: "normal",
    remaining_ms: null,
    deadline: null,
    state_ends_at: null,
    request: null,
    lower_bound: true,
    connected: false,
    ask: { allowed: false, reason_code: "unknown" },
    usage: { reported_ms: 0, hours: [] },
    website_blocks: [],
    websites: { health: "healthy", enforcement: "unavailable", code: null, observed_at: null },
    health: { health: "unknown", as_of: null, stale: true },
    update_required: false,
  });
});
