import { describe, expect, it } from "vitest";
import { adjust, contrast, mix, normaliseHex, parseColor, toHex } from "./color";

const rgb = (hex: string) => parseColor(hex)!;

describe("adjust against white for 4.5", () => {
  it.each([
    ["#ffffff", "#767676"],
    ["#007aff", "#0072ef"],
    ["#ffcc00", "#907300"],
    ["#0a63c9", "#0a63c9"], // already readable: unchanged
  ])("%s → %s", (from, to) => {
    const out = adjust(rgb(from), [255, 255, 255], 4.5);
    expect(toHex(out)).toBe(to);
    expect(contrast(out, [255, 255, 255])).toBeGreaterThanOrEqual(4.5);
  });

  it("moves toward white against a dark colour, and ends at the pole when nothing reaches the minimum", () => {
    const light = adjust(rgb("#333333"), rgb("#121820"), 4.5);
    expect(contrast(light, rgb("#121820"))).toBeGreaterThanOrEqual(4.5);
    expect(light[0]).toBeGreaterThan(0x33);
    expect(toHex(adjust(rgb("#777777"), rgb("#777777"), 21))).toBe("#000000");
  });
});

describe("normaliseHex", () => {
  it.each([
    ["fff", null], // a colour without "#" is not one
    ["#fff", "#ffffff"],
    ["#ABCDEF", "#abcdef"],
    [" #0a0B0c ", "#0a0b0c"],
    ["red", null],
    ["#ffff", null],
    ["#gggggg", null],
    [undefined, null],
    [42, null],
  ])("%j → %j", (input, want) => {
    expect(normaliseHex(input)).toBe(want);
  });
});

describe("contrast and mix", () => {
  it("follows the WCAG ratio", () => {
    expect(contrast([0, 0, 0], [255, 255, 255])).toBeCloseTo(21, 10);
    expect(contrast([255, 255, 255], [0, 0, 0])).toBeCloseTo(21, 10);
    expect(contrast(rgb("#767676"), [255, 255, 255])).toBeCloseTo(4.54, 2);
  });

  it("rounds halves up", () => {
    // 1 × 0.5 + 0 × 0.5 = 0.5 → 1; 3 × 0.5 = 1.5 → 2
    expect(mix([1, 3, 255], [0, 0, 0], 0.5)).toEqual([1, 2, 128]);
    expect(mix([0x00, 0x7a, 0xff], [0xff, 0xff, 0xff], 0.3)).toEqual([179, 215, 255]);
    expect(mix([0x00, 0x7a, 0xff], [0x55, 0x55, 0x55], 0.45)).toEqual([47, 102, 162]);
  });

  it("reads rgb() as the stylesheet may give it", () => {
    expect(parseColor("rgb(18, 24, 32)")).toEqual([18, 24, 32]);
    expect(parseColor("rgb(300, 0, 0)")).toBeNull();
    expect(parseColor("")).toBeNull();
  });
});
