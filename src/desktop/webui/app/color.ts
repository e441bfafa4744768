// Colour arithmetic for the accent adaptation: contrast after WCAG, mixing and the search for a
// readable shade. Colours travel as "#rrggbb" in lower case.

export type RGB = [number, number, number];

const hex3 = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i;
const hex6 = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i;
const rgbFn = /^rgba?\(\s*(\d{1,3})[\s,]+(\d{1,3})[\s,]+(\d{1,3})\s*(?:[,/]\s*[\d.]+%?\s*)?\)$/i;

/** "#abc" or "#aabbcc" in any case → "#aabbcc"; anything else → null. */
export function normaliseHex(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const s = value.trim();
  let m = hex6.exec(s);
  if (m) return `#${m[1]}${m[2]}${m[3]}`.toLowerCase();
  m = hex3.exec(s);
  if (m) return `#${m[1]}${m[1]}${m[2]}${m[2]}${m[3]}${m[3]}`.toLowerCase();
  return null;
}

/** A colour as the stylesheet may hold it (hex or rgb()) → channels, else null. */
export function parseColor(value: string | null | undefined): RGB | null {
  if (!value) return null;
  const hex = normaliseHex(value);
  if (hex) return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)) as RGB;
  const m = rgbFn.exec(value.trim());
  if (!m) return null;
  const c = [m[1], m[2], m[3]].map(Number);
  return c.every((v) => v <= 255) ? (c as RGB) : null;
}

export function toHex(c: RGB): string {
  return "#" + c.map((v) => v.toString(16).padStart(2, "0")).join("");
}

const roundHalfUp = (v: number) => Math.floor(v + 0.5);

function linear(channel: number): number {
  const c = channel / 255;
  return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
}

export function luminance(c: RGB): number {
  return 0.2126 * linear(c[0]) + 0.7152 * linear(c[1]) + 0.0722 * linear(c[2]);
}

export function contrast(a: RGB, b: RGB): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

/** Per channel a × w + b × (1 − w), rounded half up. */
export function mix(a: RGB, b: RGB, w: number): RGB {
  return [0, 1, 2].map((i) => roundHalfUp(a[i] * w + b[i] * (1 - w))) as RGB;
}

const black: RGB = [0, 0, 0];
const white: RGB = [255, 255, 255];

/**
 * The colour itself when it reaches `minimum` against `against`; otherwise the least change toward
 * black or white (whichever contrasts more with `against`) found in ten bisection steps that does.
 */
export function adjust(color: RGB, against: RGB, minimum: number): RGB {
  if (contrast(color, against) >= minimum) return color;
  const target = contrast(against, black) > contrast(against, white) ? black : white;
  const at = (t: number) => [0, 1, 2].map((i) => roundHalfUp(color[i] + (target[i] - color[i]) * t)) as RGB;
  let lo = 0;
  let hi = 1;
  let found: RGB | null = null;
  for (let step = 0; step < 10; step++) {
    const t = (lo + hi) / 2;
    const candidate = at(t);
    if (contrast(candidate, against) >= minimum) {
      found = candidate;
      hi = t;
    } else {
      lo = t;
    }
  }
  return found ?? target;
}
