// The page texts against the golden file, byte for byte: a change of a text shows up here and in
// review.

import { expect, it } from "vitest";
import { actionFailureTexts, actionTexts } from "../actions/actions";
import golden from "./strings.golden?raw";
import * as strings from "./strings";

function lines(): string {
  const out: string[] = [];
  const add = (prefix: string, v: unknown) => {
    if (typeof v === "string") out.push(`${prefix}\t${v}`);
    else if (typeof v === "function") out.push(`${prefix}\t${(v as (s: string) => string)("<noun>")}`);
    else for (const [k, x] of Object.entries(v as object)) add(`${prefix}.${k}`, x);
  };
  for (const [name, group] of Object.entries(strings)) add(name, group);
  add("actionTexts", actionTexts);
  add("actionFailureTexts", actionFailureTexts);
  return out.join("\n") + "\n";
}

it("keeps every page text as the golden file has it", () => {
  expect(lines()).toBe(golden);
});
