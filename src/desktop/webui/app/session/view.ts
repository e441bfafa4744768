// What the session pages show, from the session status, the page's flags and the time: pure
// functions, apart from the components that draw them.

import type { SessionStatus } from "../feeds";
import { hourOfDay, instantMs, localDateHour, localToInstant, longDuration, shortDuration, timeOfDay, usableZone } from "./format";
import { chartTexts as ct, graceTexts as gt, noticeTexts, sessionTexts as st, stateLabels } from "./strings";

export const lowThresholdMs = 900000;
export const protectionSoonMs = 300000;
const hourMs = 3600000;

const rec = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

export interface Derived {
  protectionOff: boolean;
  protectionOffUntil: number | undefined;
  blocked: boolean;
  noLimit: boolean;
  timeKnown: boolean;
  low: boolean;
  remaining: number | undefined;
  signOutAt: number | undefined;
  signOutDue: boolean;
}

export function derive(s: SessionStatus, now: number): Derived {
  const protectionOffUntil = instantMs(s.protection_off_until);
  const protectionOff = s.protection_off_until !== undefined && s.protection_off_until !== null;
  const blocked = s.state === "blocked" || s.state === "downtime";
  const noLimit = s.state === "no_limit";
  const remaining = num(s.remaining_ms);
  const deadline = rec(s.deadline);
  const signOutAt = deadline.kind === "sign_out" ? instantMs(deadline.at) : undefined;
  return {
    protectionOff,
    protectionOffUntil,
    blocked,
    noLimit,
    timeKnown: !protectionOff && !blocked && !noLimit && remaining !== undefined,
    low: !protectionOff && s.state === "limited" && remaining !== undefined && remaining <= lowThresholdMs,
    remaining,
    signOutAt,
    signOutDue: signOutAt !== undefined && signOutAt <= now,
  };
}

export type IconName = "check" | "moon" | "lock" | "offline" | "question" | "shieldOff" | "warning";

const stateIcons: Record<string, IconName> = {
  limited: "check",
  downtime: "moon",
  blocked: "lock",
  no_limit: "check",
  offline: "offline",
  unknown: "question",
};

export interface StatusRow {
  label: string;
  icon: IconName;
  secondary: string | null;
}

export function statusRow(s: SessionStatus, now: number, locale?: string): StatusRow {
  const d = derive(s, now);
  const zone = s.timezone;
  const known = Object.hasOwn(stateIcons, s.state);
  let label: string = known ? (stateLabels as Record<string, string>)[s.state] : stateLabels.unknown;
  let icon: IconName = known ? stateIcons[s.state] : "question";
  if (d.protectionOff) {
    label = stateLabels.protectionOff;
    icon = "shieldOff";
  } else if (d.low) {
    label = stateLabels.low;
    icon = "warning";
  }
  const deadline = rec(s.deadline);
  const at = str(deadline.at) ?? "";
  let secondary: string | null = null;
  if (d.protectionOff) secondary = `${st.until} ${timeOfDay(str(s.protection_off_until) ?? "", zone, locale)}`;
  else if (d.blocked && (d.signOutAt === undefined || d.signOutDue)) secondary = st.cantSignIn;
  else if (deadline.kind === "sign_out" && s.phase === "grace") secondary = st.locksNow;
  else if (deadline.kind === "sign_out") secondary = `${st.locksAt} ${timeOfDay(at, zone, locale)}`;
  else if (deadline.kind === "lease_expiry") secondary = `${st.offlineTimeEndsAt} ${timeOfDay(at, zone, locale)}`;
  return { label, icon, secondary };
}

export function title(s: SessionStatus, now: number, locale?: string): { title: string; under: string | null } {
  const d = derive(s, now);
  if (d.protectionOff) return { title: st.protectionIsOff, under: null };
  if (d.blocked) {
    const label = stateLabels[s.state as "blocked" | "downtime"];
    const ends = str(s.state_ends_at);
    return { title: ends !== undefined ? `${label}${st.untilJoin}${timeOfDay(ends, s.timezone, locale)}` : label, under: null };
  }
  if (d.noLimit) return { title: st.noLimit, under: null };
  if (d.timeKnown) return { title: shortDuration(d.remaining!), under: s.state === "offline" ? st.leftOnComputer : st.leftToday };
  return { title: st.noTitle, under: null };
}

export type PageNotice =
  | { kind: "warning" | "information"; title?: string; text?: string; download?: boolean; id: string };

export function notice(s: SessionStatus, now: number, locale?: string): PageNotice | null {
  const d = derive(s, now);
  const zone = s.timezone;
  if (!d.protectionOff && s.phase === "warning") return { id: "warning", kind: "warning", title: `${st.screenWillLock}.` };
  if (s.update_required === true) {
    return {
      id: "update",
      kind: "warning",
      title: st.updateTitle,
      text: st.updateText + (d.protectionOff ? "" : st.updateLimitsStillWork),
      download: true,
    };
  }
  if (d.protectionOff) {
    const time = timeOfDay(str(s.protection_off_until) ?? "", zone, locale);
    if (d.protectionOffUntil !== undefined && d.protectionOffUntil - now <= protectionSoonMs) {
      return { id: "protection-soon", kind: "warning", text: `${st.protectionSoonBefore} ${time}${st.protectionSoonAfter}` };
    }
    return { id: "protection-off", kind: "information", text: `${st.protectionPausedBefore} ${time}${st.protectionPausedAfter}` };
  }
  if (s.state === "offline") return { id: "offline", kind: "information", text: st.offlineNotice };
  const health = rec(s.health);
  if (health.stale === true) {
    const asOf = str(health.as_of);
    return {
      id: "stale",
      kind: "warning",
      text: st.staleTitle + (asOf !== undefined ? `${st.lastChecked}${timeOfDay(asOf, zone, locale)}` : ""),
    };
  }
  return null;
}

/** The delay until the view must render again while protection is off, or null for none. */
export function nextRefresh(s: SessionStatus, now: number): number | null {
  const end = instantMs(s.protection_off_until);
  if (end === undefined || now >= end) return null;
  const left = end - now;
  if (left > 2 * protectionSoonMs) return left - 2 * protectionSoonMs;
  const toWarning = left - protectionSoonMs;
  return Math.min(30000, toWarning > 0 ? toWarning : left);
}

export function todayTexts(s: SessionStatus): { used: string; allDevices: string | null } {
  const usage = rec(s.usage);
  const summary = rec(s.usage_summary);
  const member = num(summary.member_reported_ms);
  return {
    used: s.state === "unknown" ? st.usageUnavailable : `${shortDuration(num(usage.reported_ms) ?? 0, "down")}${st.used}`,
    allDevices: member !== undefined ? `${shortDuration(member, "down")}${st.countedOnAllDevices}` : null,
  };
}

/** The ask section is shown unless protection is off or asking has no point (no limit). */
export function showAsk(s: SessionStatus, now: number): boolean {
  return !derive(s, now).protectionOff && rec(s.ask).reason_code !== "no_limit";
}

export type WebsiteSection =
  | { show: false }
  | { show: true; domains: string[]; mode: "steps" | "warning" | "none"; warning: string | null; control: boolean };

export function websiteSection(s: SessionStatus, control: boolean): WebsiteSection {
  const domains = Array.isArray(s.website_blocks) ? s.website_blocks.filter((d): d is string => typeof d === "string") : [];
  if (domains.length === 0 && !control) return { show: false };
  const websites = rec(s.websites);
  const failing = domains.length > 0 && websites.health !== "healthy";
  if (!failing) return { show: true, domains, mode: "none", warning: null, control };
  if (websites.code === "system_approval_required" && control) return { show: true, domains, mode: "steps", warning: null, control };
  return {
    show: true,
    domains,
    mode: "warning",
    warning: websites.code === "system_approval_required" ? st.filterNotSetUp : st.filterUnavailable,
    control,
  };
}

// ---- day chart ----

export interface ChartBar {
  left: number;
  width: number;
  height: number | null;
  noData: boolean;
}
export interface ChartBand {
  kind: "blocked" | "downtime";
  left: number;
  width: number;
}
export interface Chart {
  start: number;
  end: number;
  bars: ChartBar[];
  bands: ChartBand[];
  now: number;
  nowLabel: number;
  ticks: { at: number; label: string }[];
  label: string;
  description: string;
}

const clampPct = (v: number, lo = 0, hi = 100) => Math.min(hi, Math.max(lo, v));

/** The chart's window: 07:00 of the local date (yesterday's before 07:00) to 07:00 of the next. */
export function chartWindow(now: number, zone: string | undefined): { start: number; end: number; y: number; mo: number; d: number } {
  const l = localDateHour(now, zone);
  const day = new Date(Date.UTC(l.y, l.mo - 1, l.d - (l.h < 7 ? 1 : 0)));
  const y = day.getUTCFullYear();
  const mo = day.getUTCMonth() + 1;
  const d = day.getUTCDate();
  return { start: localToInstant(y, mo, d, 7, zone), end: localToInstant(y, mo, d + 1, 7, zone), y, mo, d };
}

export function dayChart(s: SessionStatus, now: number, locale?: string): Chart {
  const zone = usableZone(s.timezone);
  const w = chartWindow(now, zone);
  const span = w.end - w.start;
  const pct = (t: number) => clampPct(((t - w.start) / span) * 100);
  const hours = (Array.isArray(rec(s.usage).hours) ? (rec(s.usage).hours as unknown[]) : [])
    .map((h) => {
      const e = rec(h);
      return {
        start: instantMs(e.starts_at),
        end: instantMs(e.ends_at),
        reported: num(e.reported_ms) ?? 0,
        covered: num(e.covered_ms) ?? 0,
        known: e.quality !== "unknown",
      };
    })
    .filter((e): e is { start: number; end: number; reported: number; covered: number; known: boolean } =>
      e.start !== undefined && e.end !== undefined && e.end > e.start,
    );

  const bars: ChartBar[] = [];
  let missing = 0;
  for (let b = w.start; b < w.end; b += hourMs) {
    const be = Math.min(b + hourMs, w.end);
    if (b >= now) break;
    let used = 0;
    let covered = 0;
    for (const e of hours) {
      const overlap = Math.min(be, e.end) - Math.max(b, e.start);
      if (overlap <= 0) continue;
      const share = overlap / (e.end - e.start);
      used += e.reported * share;
      if (e.known) covered += e.covered * share;
    }
    const noData = covered < be - b;
    if (noData) missing++;
    bars.push({ left: pct(b), width: pct(be) - pct(b), height: used > 0 ? 3 + 17 * Math.min(1, used / hourMs) : null, noData });
  }

  const bands: ChartBand[] = [];
  const bandTexts: string[] = [];
  const endsAt = instantMs(s.state_ends_at);
  if ((s.state === "blocked" || s.state === "downtime") && endsAt !== undefined && !(endsAt < now) && !(now > w.end)) {
    bands.push({ kind: s.state, left: pct(now), width: pct(endsAt) - pct(now) });
    bandTexts.push(
      `${s.state === "blocked" ? ct.blocked : ct.downtime} ${timeOfDay(now, zone, locale)}${ct.bandTo}${timeOfDay(endsAt, zone, locale)}${ct.bandEnd}`,
    );
  }

  const ticks = [7, 12, 18, 24, 31].map((h) => {
    const at = localToInstant(w.y, w.mo, w.d, h, zone);
    return { at: pct(at), label: hourOfDay(at, zone, locale) };
  });

  const nowText = timeOfDay(now, zone, locale);
  const label =
    s.state === "unknown"
      ? `${ct.unavailable}${ct.unavailableNow}${nowText}`
      : `${ct.usedBefore}${longDuration(num(rec(s.usage).reported_ms) ?? 0, "down")}${ct.usedAfter}${nowText}`;
  const description = [ct.window, `${missing}${ct.missingCoverage}`, ...bandTexts, ct.footer].join(" ");
  const nowPct = pct(now);
  return { start: w.start, end: w.end, bars, bands, now: nowPct, nowLabel: clampPct(nowPct, 5, 95), ticks, label, description };
}

// ---- lock banner ----

/** Whole seconds left until the lock, rounded up, never below 0. */
export function secondsLeft(at: number | undefined, now: number): number {
  if (at === undefined) return 0;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

export function countdownText(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}

export const announceThresholds = [60, 30, 10] as const;

/**
 * The threshold to announce when the seconds left go from prev to cur: one reached (or passed by
 * one) coming down from above it, not announced before. Marks it in done.
 */
export function announcement(prev: number | null, cur: number, done: Set<number>): number | null {
  if (prev === null) return null;
  for (const t of announceThresholds) {
    if (done.has(t)) continue;
    if (prev > t && (cur === t || cur === t - 1)) {
      done.add(t);
      return t;
    }
  }
  return null;
}

export function announcementText(threshold: number): string {
  return `${gt.locking}${gt.in}${threshold}${gt.seconds}`;
}

/** The grace banner shows only in phase "grace" and while protection is on. */
export function graceShown(s: SessionStatus, now: number): boolean {
  return s.phase === "grace" && !derive(s, now).protectionOff;
}

export function graceTexts(s: SessionStatus, startOver: boolean, locale?: string): { title: string; text: string } {
  if (startOver) return { title: gt.startOverTitle, text: gt.startOverText };
  const at = str(rec(s.deadline).at);
  return { title: gt.title, text: at !== undefined ? `${gt.locking}${gt.at}${timeOfDay(at, s.timezone, locale)}` : gt.locking };
}

// ---- notice banner ----

export interface NoticeAction {
  id: string;
  label: string;
}

export function noticeContent(n: unknown): { id: string; title: string; body: string; buttons: (NoticeAction & { primary: boolean })[] } {
  const r = rec(n);
  const actions = (Array.isArray(r.actions) ? r.actions : [])
    .map(rec)
    .filter((a) => typeof a.id === "string" && typeof a.label === "string")
    .map((a) => ({ id: a.id as string, label: a.label as string }));
  const buttons = [...actions.slice(1).map((a) => ({ ...a, primary: false })), ...actions.slice(0, 1).map((a) => ({ ...a, primary: true }))];
  return {
    id: str(r.id) ?? "",
    title: str(r.title) || noticeTexts.defaultTitle,
    body: str(r.body) || noticeTexts.defaultBody,
    buttons,
  };
}
