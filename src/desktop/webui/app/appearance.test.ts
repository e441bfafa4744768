import { describe, expect, it } from "vitest";
import { accentStyle, marksOf } from "./appearance";
import { contrast, parseColor } from "./color";

const light: Record<string, string> = {
  "--desktop-label": "#1d2227",
  "--desktop-background": "#f3f5f7",
  "--desktop-help-background": "#e8ecf0",
  "--desktop-accent-section-background": "#ffffff",
  "--desktop-accent-segment-background": "#e3e7eb",
};

describe("marks", () => {
  it.each([
    [{ accent: "#FFF", highContrast: true, reducedTransparency: true, textScale: 1.5 }, { accent: "#ffffff", highContrast: true, reduceTransparency: true, enlargedText: true }],
    [{ accent: "red", textScale: 1 }, { accent: null, highContrast: false, reduceTransparency: false, enlargedText: false }],
    [{ accent: "#007AFF", highContrast: "true", textScale: "2" }, { accent: "#007aff", highContrast: false, reduceTransparency: false, enlargedText: false }],
    [null, { accent: null, highContrast: false, reduceTransparency: false, enlargedText: false }],
    [{}, { accent: null, highContrast: false, reduceTransparency: false, enlargedText: false }],
  ])("%j", (prefs, want) => {
    expect(marksOf(prefs)).toEqual(want);
  });
});

describe("accent variables", () => {
  it("are all empty without an accent", () => {
    const vars = accentStyle(null, (n) => light[n] ?? "", false);
    expect(Object.values(vars).every((v) => v === "")).toBe(true);
    expect(Object.keys(vars)).toHaveLength(9);
  });

  it("make the accent readable and keep it only where it contrasts enough", () => {
    const vars = accentStyle("#ffcc00", (n) => light[n] ?? "", false);
    expect(vars["--desktop-native-accent"]).toBe("#907300");
    expect(vars["--desktop-native-accent-ink"]).toBe("#ffffff");
    expect(vars["--desktop-native-selection-ink"]).toBe("");
    // yellow on near-white is below 3: no focus ring, link or segment mark in the accent
    expect(vars["--desktop-native-focus"]).toBe("");
    expect(vars["--desktop-native-link"]).toBe("");
    expect(vars["--desktop-native-segment-mark"]).toBe("");
    expect(vars["--desktop-native-selection"]).not.toBe("");

    const blue = accentStyle("#0a63c9", (n) => light[n] ?? "", false);
    expect(blue["--desktop-native-focus"]).toBe("#0a63c9");
    expect(blue["--desktop-native-link"]).toBe("#0a63c9");
    expect(blue["--desktop-native-help-link"]).toBe("#0a63c9");
  });

  it("mixes the selection by color scheme and leaves it unset without a label colour", () => {
    const read = (n: string) => light[n] ?? "";
    // light: 0.3 accent over white = #b3d7ff, readable enough against the dark label
    expect(accentStyle("#007aff", read, false)["--desktop-native-selection"]).toBe("#b3d7ff");
    // dark: 0.45 accent over #555555 = #2f66a2, readable under the light label as it is
    const dark = accentStyle("#007aff", (n) => (n === "--desktop-label" ? "#e8ecf0" : ""), true);
    expect(dark["--desktop-native-selection"]).toBe("#2f66a2");
    // under a mid-grey label it must move toward black until it reads
    const moved = accentStyle("#007aff", (n) => (n === "--desktop-label" ? "#a0a0a0" : ""), true)["--desktop-native-selection"];
    expect(moved).not.toBe("#2f66a2");
    expect(contrast(parseColor(moved)!, [0xa0, 0xa0, 0xa0])).toBeGreaterThanOrEqual(4.5);
    expect(accentStyle("#007aff", (n) => (n === "--desktop-label" ? "" : light[n] ?? ""), false)["--desktop-native-selection"]).toBe("");
    // a stylesheet colour that is not one: that variable stays empty
    expect(accentStyle("#0a63c9", (n) => (n === "--desktop-background" ? "var(--x)" : light[n] ?? ""), false)["--desktop-native-focus"]).toBe("");
  });
});
