import jsQR from "jsqr";
import { describe, expect, it } from "vitest";
import { byteCapacity, encode, minimalVersion, quietZone, svgPath } from "./qr";

// The error-correction level in the format bits beside the top-left finder pattern.
function formatLevel(m: boolean[][]): string {
  const at = [[8, 0], [8, 1], [8, 2], [8, 3], [8, 4], [8, 5], [8, 7], [8, 8], [7, 8], [5, 8], [4, 8], [3, 8], [2, 8], [1, 8], [0, 8]];
  const bits = at.reduce((acc, [x, y], i) => acc | (Number(m[y][x]) << i), 0) ^ 0x5412;
  return ["M", "L", "H", "Q"][(bits >>> 13) & 3];
}

// Draws the path's unit squares, scale pixels each, black on white, and reads the symbol back.
function decode(text: string, scale = 3) {
  const symbol = encode(text);
  expect(formatLevel(symbol.modules)).toBe("M");
  const { side, path } = svgPath(symbol);
  const px = side * scale;
  const rgba = new Uint8ClampedArray(px * px * 4).fill(255);
  const square = /M(\d+) (\d+)h1v1h-1z/y;
  let drawn = 0;
  for (let m; (m = square.exec(path)); drawn++) {
    const [x, y] = [Number(m[1]), Number(m[2])];
    expect(x).toBeGreaterThanOrEqual(quietZone);
    expect(y).toBeGreaterThanOrEqual(quietZone);
    expect(x).toBeLessThan(side - quietZone);
    expect(y).toBeLessThan(side - quietZone);
    for (let dy = 0; dy < scale; dy++)
      for (let dx = 0; dx < scale; dx++) {
        const i = ((y * scale + dy) * px + x * scale + dx) * 4;
        rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
      }
  }
  // nothing but unit squares
  expect(path.replace(/M\d+ \d+h1v1h-1z/g, "")).toBe("");
  expect(drawn).toBeGreaterThan(0);
  const found = jsQR(rgba, px, px, { inversionAttempts: "dontInvert" });
  return found;
}

describe("QR code", () => {
  it.each([
    ["a short scan link", "https://tavmin.example/p#ABCD2345"],
    ["a typical scan link", "https://tavmin.example/pair?code=ABCD2345&device=9f2c4e0a-1b3d-4c5e-8f70-112233445566"],
    ["text beyond one byte a character", "https://tavmin.example/pair?group=Familie%20M%C3%BCller&name=Zoë’s Mac"],
    ["a version with version information", "https://tavmin.example/pair?" + "x".repeat(150)],
    ["a long link over many blocks", "https://tavmin.example/pair?" + "0123456789abcdef".repeat(40)],
  ])("%s decodes to the link at level M", (_name, link) => {
    const found = decode(link);
    expect(found, "jsQR found no code").not.toBeNull();
    expect(found!.data).toBe(link);
    expect(found!.version).toBe(encode(link).version);
  });

  it("takes the smallest version that holds the link", () => {
    // level M byte capacities of the first versions, and of a version past the 16-bit count
    expect([1, 2, 3, 4, 5, 6, 7, 10, 40].map(byteCapacity)).toEqual([14, 26, 42, 62, 84, 106, 122, 213, 2331]);
    for (const v of [1, 2, 6, 7, 9, 10, 27]) {
      const full = byteCapacity(v);
      expect(encode("h".repeat(full)).version).toBe(v);
      expect(encode("h".repeat(full + 1)).version).toBe(v + 1);
      expect(minimalVersion(full + 1)).toBe(v + 1);
    }
    // the length counts UTF-8 bytes: 7 three-byte characters are 21 bytes, past version 1
    expect(encode("’".repeat(7)).version).toBe(2);
    expect(decode("’".repeat(7))!.data).toBe("’".repeat(7));
  });

  it("draws the quiet zone around the symbol and refuses text no version holds", () => {
    const symbol = encode("https://tavmin.example/p");
    expect(symbol.size).toBe(symbol.version * 4 + 17);
    expect(svgPath(symbol).side).toBe(symbol.size + 8);
    expect(() => encode("x".repeat(2332))).toThrow(RangeError);
  });
});
