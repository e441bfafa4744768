// Formatting shared by the session pages and the ask form: durations and times of day in the
// status's time zone.

import { durationUnits as u } from "./strings";

type Rounding = "up" | "down";

function split(ms: number, rounding: Rounding): [number, number] {
  const m = Math.max(0, Number.isFinite(ms) ? ms : 0) / 60000;
  const minutes = rounding === "down" ? Math.floor(m) : Math.ceil(m);
  return [Math.floor(minutes / 60), minutes % 60];
}

/** "1 hr 30 min", "1 hr", "2 min", "0 min"; rounded up unless asked otherwise. */
export function shortDuration(ms: number, rounding: Rounding = "up"): string {
  const [h, r] = split(ms, rounding);
  if (h === 0) return `${r}${u.min}`;
  if (r === 0) return `${h}${u.hr}`;
  return `${h}${u.hr} ${r}${u.min}`;
}

/** "1 hour 30 minutes", "2 hours", "1 minute", "0 minutes". */
export function longDuration(ms: number, rounding: Rounding = "up"): string {
  const [h, r] = split(ms, rounding);
  const mins = `${r}${r === 1 ? u.minute : u.minutes}`;
  if (h === 0) return mins;
  const hours = `${h}${h === 1 ? u.hour : u.hours}`;
  return r === 0 ? hours : `${hours} ${mins}`;
}

// Whether the platform's date formatter accepts a zone name, asked once per name.
const zoneAccepted = new Map<string, boolean>();

/** The zone to format in: the status's zone when the formatter accepts it, else the system's (undefined). */
export function usableZone(zone: unknown): string | undefined {
  if (typeof zone !== "string" || zone === "") return undefined;
  let ok = zoneAccepted.get(zone);
  if (ok === undefined) {
    try {
      new Intl.DateTimeFormat("en-US", { timeZone: zone });
      ok = true;
    } catch {
      ok = false;
    }
    zoneAccepted.set(zone, ok);
  }
  return ok ? zone : undefined;
}

const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(locale: string | undefined, zone: string | undefined, hourOnly: boolean): Intl.DateTimeFormat {
  const key = `${locale ?? ""}|${zone ?? ""}|${hourOnly}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, hourOnly ? { hour: "numeric", timeZone: zone } : { hour: "numeric", minute: "2-digit", timeZone: zone });
    formatters.set(key, f);
  }
  return f;
}

/** An instant (RFC 3339 text or milliseconds) as a time of day; "" for a text that is not an instant. */
export function timeOfDay(at: string | number, zone?: unknown, locale?: string): string {
  const ms = typeof at === "number" ? at : Date.parse(at);
  if (!Number.isFinite(ms)) return "";
  return formatter(locale, usableZone(zone), false).format(ms);
}

/** The hour alone ("7 AM"). */
export function hourOfDay(at: number, zone?: unknown, locale?: string): string {
  return formatter(locale, usableZone(zone), true).format(at);
}

/** Milliseconds of an RFC 3339 instant, or undefined. */
export function instantMs(v: unknown): number | undefined {
  if (typeof v !== "string") return undefined;
  const ms = Date.parse(v);
  return Number.isFinite(ms) ? ms : undefined;
}

// ---- local calendar in a zone ----

const partsFormatters = new Map<string, Intl.DateTimeFormat>();
function wall(ms: number, zone: string | undefined): { y: number; mo: number; d: number; h: number; mi: number; s: number } {
  const key = zone ?? "";
  let f = partsFormatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat("en-US", {
      timeZone: zone,
      hourCycle: "h23",
      year: "numeric",
      month: "numeric",
      day: "numeric",
      hour: "numeric",
      minute: "numeric",
      second: "numeric",
    });
    partsFormatters.set(key, f);
  }
  const p: Record<string, number> = {};
  for (const part of f.formatToParts(ms)) if (part.type !== "literal") p[part.type] = Number(part.value);
  return { y: p.year, mo: p.month, d: p.day, h: p.hour % 24, mi: p.minute, s: p.second };
}

/** The zone's offset from UTC at an instant, in milliseconds. */
function offsetAt(ms: number, zone: string | undefined): number {
  const w = wall(ms, zone);
  const asUTC = Date.UTC(w.y, w.mo - 1, w.d, w.h, w.mi, w.s);
  return asUTC - Math.floor(ms / 1000) * 1000;
}

/** The local date (year, month, day) and hour of an instant in a zone. */
export function localDateHour(ms: number, zone: string | undefined): { y: number; mo: number; d: number; h: number } {
  const w = wall(ms, zone);
  return { y: w.y, mo: w.mo, d: w.d, h: w.h };
}

/** The instant of a local time (the date may overflow, e.g. day 32) with the zone's offset at that time. */
export function localToInstant(y: number, mo: number, d: number, h: number, zone: string | undefined): number {
  const guess = Date.UTC(y, mo - 1, d, h);
  let t = guess - offsetAt(guess, zone);
  const second = guess - offsetAt(t, zone);
  if (second !== t) t = second;
  return t;
}
