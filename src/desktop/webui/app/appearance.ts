// Follows the system's appearance inside a page: marks the document for the stylesheet and
// derives readable variants of the accent colour from the colours the stylesheet gives.

import * as bridge from "./bridge";
import { adjust, contrast, mix, normaliseHex, parseColor, toHex, type RGB } from "./color";

export interface Marks {
  highContrast: boolean;
  reduceTransparency: boolean;
  enlargedText: boolean;
  accent: string | null;
}

const white: RGB = [255, 255, 255];

export function marksOf(prefs: bridge.Preferences | null | undefined): Marks {
  const p = prefs ?? {};
  return {
    highContrast: p.highContrast === true,
    reduceTransparency: p.reducedTransparency === true,
    enlargedText: typeof p.textScale === "number" && p.textScale > 1,
    accent: normaliseHex(p.accent),
  };
}

export const accentVariables = [
  "--desktop-native-accent",
  "--desktop-native-accent-ink",
  "--desktop-native-selection",
  "--desktop-native-selection-ink",
  "--desktop-native-focus",
  "--desktop-native-section-focus",
  "--desktop-native-segment-mark",
  "--desktop-native-link",
  "--desktop-native-help-link",
] as const;

/**
 * The accent variables for an accent, given the stylesheet's colours by variable name and the
 * color scheme. Every variable is present; "" means unset.
 */
export function accentStyle(accent: string | null, read: (name: string) => string, dark: boolean): Record<string, string> {
  const out: Record<string, string> = Object.fromEntries(accentVariables.map((v) => [v, ""]));
  const a = parseColor(accent);
  if (!a) return out;
  out["--desktop-native-accent"] = toHex(adjust(a, white, 4.5));
  out["--desktop-native-accent-ink"] = "#ffffff";
  const label = parseColor(read("--desktop-label"));
  if (label) {
    const base = dark ? mix(a, [0x55, 0x55, 0x55], 0.45) : mix(a, white, 0.3);
    out["--desktop-native-selection"] = toHex(adjust(base, label, 4.5));
  }
  const against = (name: string, minimum: number) => {
    const c = parseColor(read(name));
    return c && contrast(a, c) >= minimum ? toHex(a) : "";
  };
  out["--desktop-native-focus"] = against("--desktop-background", 3);
  out["--desktop-native-section-focus"] = against("--desktop-accent-section-background", 3);
  out["--desktop-native-segment-mark"] = against("--desktop-accent-segment-background", 3);
  out["--desktop-native-link"] = against("--desktop-background", 4.5);
  out["--desktop-native-help-link"] = against("--desktop-help-background", 4.5);
  return out;
}

function isDark(root: HTMLElement): boolean {
  const scheme = root.getAttribute("data-color-scheme");
  if (scheme === "dark" || scheme === "light") return scheme === "dark";
  return window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
}

/** Marks the document element and keeps it current; returns the operation that stops following. */
export function followAppearance(root: HTMLElement): () => void {
  root.setAttribute("data-os", bridge.platform());
  root.setAttribute("data-material", window.tavminMaterial === true ? "true" : "false");

  let marks = marksOf(null);
  const applyStyle = () => {
    const computed = getComputedStyle(root);
    const vars = accentStyle(marks.accent, (n) => computed.getPropertyValue(n).trim(), isDark(root));
    for (const [name, value] of Object.entries(vars)) {
      if (value) root.style.setProperty(name, value);
      else root.style.removeProperty(name);
    }
  };
  const applyMarks = (prefs: bridge.Preferences | null) => {
    marks = marksOf(prefs);
    root.setAttribute("data-high-contrast", String(marks.highContrast));
    root.setAttribute("data-reduce-transparency", String(marks.reduceTransparency));
    root.setAttribute("data-enlarged-text", String(marks.enlargedText));
    applyStyle();
  };
  applyMarks(null);

  // A change that arrives before the first answer is newer than it.
  let stopped = false;
  let changed = false;
  bridge.appearance().then((prefs) => {
    if (!stopped && !changed) applyMarks(prefs);
  });
  const offPrefs = bridge.onAppearanceChanged((prefs) => {
    changed = true;
    applyMarks(prefs);
  });
  const observer = new MutationObserver(applyStyle);
  observer.observe(root, { attributes: true, attributeFilter: ["data-color-scheme", "data-surface"] });
  return () => {
    stopped = true;
    offPrefs();
    observer.disconnect();
  };
}
