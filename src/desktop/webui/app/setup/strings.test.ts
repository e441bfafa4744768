import { describe, expect, it } from "vitest";
import golden from "./strings.golden.json";
import * as strings from "./strings";

// Every text of the page, the composed ones with sample values, flattened to "path": "text".
function flatten(value: unknown, path: string, out: Record<string, string>): void {
  if (typeof value === "string") {
    out[path] = value;
  } else if (typeof value === "function") {
    const samples = ["tavmin.example/install", "«a»", "«b»"];
    out[path] = (value as (...a: string[]) => string)(...samples.slice(0, value.length));
    if (value.length === 3) out[path + "(bare)"] = (value as (...a: unknown[]) => string)("«a»", undefined, undefined);
    else if (value.length === 1 && !out[path].includes("tavmin.example")) out[path + "(bare)"] = (value as (a?: string) => string)(undefined);
  } else if (Array.isArray(value)) {
    value.forEach((v, i) => flatten(v, `${path}[${i}]`, out));
  } else if (value !== null && typeof value === "object") {
    for (const [k, v] of Object.entries(value)) flatten(v, path ? `${path}.${k}` : k, out);
  }
}

describe("setup page texts", () => {
  it("match the golden file byte for byte", () => {
    const actual: Record<string, string> = {};
    flatten(strings, "", actual);
    expect(actual).toEqual(golden);
  });

  it("use typographic apostrophes and ellipses only", () => {
    const actual: Record<string, string> = {};
    flatten(strings, "", actual);
    for (const [key, text] of Object.entries(actual)) {
      expect(text, key).not.toMatch(/'|\.\.\./);
    }
  });
});
