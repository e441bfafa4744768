import { describe, expect, it } from "vitest";
import { defaultStatus, type SessionStatus } from "../feeds";
import {
  announcement,
  countdownText,
  dayChart,
  graceShown,
  graceTexts,
  nextRefresh,
  notice,
  noticeContent,
  secondsLeft,
  statusRow,
  title,
  todayTexts,
  websiteSection,
} from "./view";

const L = "en-US";
const now = Date.parse("2026-03-02T14:00:00Z");
const iso = (ms: number) => new Date(ms).toISOString();
const status = (over: Record<string, unknown>): SessionStatus => ({ ...defaultStatus(), timezone: "UTC", ...over }) as SessionStatus;
const limited = (ms: number, over: Record<string, unknown> = {}) => status({ state: "limited", remaining_ms: ms, ...over });

describe("status row and title", () => {
  it("shows low time at 15 minutes and less, in state limited only", () => {
    expect(statusRow(limited(900000), now, L)).toMatchObject({ label: "Low", icon: "warning" });
    expect(statusRow(limited(900001), now, L)).toMatchObject({ label: "Available", icon: "check" });
    expect(statusRow(status({ state: "offline", remaining_ms: 60000 }), now, L)).toMatchObject({ label: "Offline", icon: "offline" });
    expect(title(limited(61000), now, L)).toEqual({ title: "2 min", under: "left today, at most" });
    expect(title(status({ state: "offline", remaining_ms: 5400000 }), now, L)).toEqual({
      title: "1 hr 30 min",
      under: "left on this computer, at most",
    });
  });

  it("reads blocked with an end as Blocked until …, and as Can’t sign in", () => {
    const s = status({ state: "blocked", state_ends_at: "2026-03-02T18:30:00Z" });
    expect(title(s, now, L)).toEqual({ title: "Blocked until 6:30 PM", under: null });
    expect(statusRow(s, now, L)).toEqual({ label: "Blocked", icon: "lock", secondary: "Can’t sign in" });
    expect(title(status({ state: "downtime" }), now, L).title).toBe("Downtime");
  });

  it("picks the first secondary text that applies", () => {
    const signOut = (at: number, over: Record<string, unknown> = {}) => limited(600000, { deadline: { kind: "sign_out", at: iso(at) }, ...over });
    expect(statusRow(signOut(now + 600000), now, L).secondary).toBe("Locks at 2:10 PM");
    expect(statusRow(signOut(now + 30000, { phase: "grace" }), now, L).secondary).toBe("Locks now");
    // blocked with a sign-out still ahead: the lock time, not Can’t sign in; once due, Can’t sign in
    expect(statusRow(signOut(now + 600000, { state: "downtime" }), now, L).secondary).toBe("Locks at 2:10 PM");
    expect(statusRow(signOut(now - 1000, { state: "downtime" }), now, L).secondary).toBe("Can’t sign in");
    expect(statusRow(limited(600000, { deadline: { kind: "lease_expiry", at: iso(now + 3600000) } }), now, L).secondary).toBe(
      "Offline time ends at 3:00 PM",
    );
    expect(statusRow(limited(600000, { deadline: { kind: "resets", at: iso(now) } }), now, L).secondary).toBeNull();
    const off = limited(600000, { protection_off_until: iso(now + 1200000), state: "blocked" });
    expect(statusRow(off, now, L)).toEqual({ label: "Protection off", icon: "shieldOff", secondary: "Until 2:20 PM" });
    expect(title(off, now, L).title).toBe("Protection is off");
  });

  it("shows a state it does not know as unknown", () => {
    for (const state of ["paused", "__proto__", "constructor"]) {
      expect(statusRow(status({ state }), now, L)).toEqual({ label: "Unknown", icon: "question", secondary: null });
    }
  });

  it("shows the default status as unknown", () => {
    const s = defaultStatus();
    expect(statusRow(s, now, L)).toEqual({ label: "Unknown", icon: "question", secondary: null });
    expect(title(s, now, L)).toEqual({ title: "—", under: null });
    expect(todayTexts(s)).toEqual({ used: "Usage unavailable", allDevices: null });
  });

  it("rounds usage down", () => {
    expect(todayTexts(limited(1, { usage: { reported_ms: 3659999, hours: [] }, usage_summary: { member_reported_ms: 119999 } }))).toEqual({
      used: "1 hr used",
      allDevices: "1 min counted toward your limit on all devices",
    });
  });
});

describe("notice", () => {
  it("takes the first that applies", () => {
    const off = (left: number, over: Record<string, unknown> = {}) => limited(60000, { protection_off_until: iso(now + left), ...over });
    expect(notice(limited(60000, { phase: "warning", update_required: true }), now, L)).toMatchObject({ title: "Your screen will lock." });
    // in the warning phase with protection off, the warning gives way
    expect(notice(off(1200000, { phase: "warning" }), now, L)).toMatchObject({ id: "protection-off", kind: "information" });
    expect(notice(limited(60000, { update_required: true }), now, L)).toEqual({
      id: "update",
      kind: "warning",
      title: "Update Tavmin to continue",
      text: "This version of Tavmin is out of date. Your limits still work on this computer until it is updated.",
      download: true,
    });
    expect(notice(off(60000, { update_required: true }), now, L)?.text).toBe("This version of Tavmin is out of date.");
    expect(notice(off(240000), now, L)).toEqual({
      id: "protection-soon",
      kind: "warning",
      text: "Protection turns back on at 2:04 PM. Save your work. The screen may lock if your time is used up.",
    });
    expect(notice(off(300000), now, L)?.id).toBe("protection-soon");
    expect(notice(off(300001), now, L)?.text).toBe(
      "Time limits, downtime and website blocks are paused on this computer. They turn back on at 2:05 PM.",
    );
    expect(notice(status({ state: "offline", health: { stale: true } }), now, L)?.id).toBe("offline");
    expect(notice(limited(60000, { health: { stale: true, as_of: "2026-03-02T13:45:00Z" } }), now, L)?.text).toBe(
      "Status needs a fresh check · last checked 1:45 PM",
    );
    expect(notice(limited(60000, { health: { stale: true, as_of: null } }), now, L)?.text).toBe("Status needs a fresh check");
    expect(notice(limited(60000, { health: { stale: false } }), now, L)).toBeNull();
  });

  it("renders again while protection is off: 10 minutes before, every 30 s, at the 5-minute mark", () => {
    const end = now + 3600000;
    const s = limited(1, { protection_off_until: iso(end) });
    expect(nextRefresh(s, now)).toBe(3000000);
    expect(nextRefresh(s, end - 600000)).toBe(30000);
    expect(nextRefresh(s, end - 310000)).toBe(10000); // the 5-minute mark comes first
    expect(nextRefresh(s, end - 300000)).toBe(30000);
    expect(nextRefresh(s, end - 20000)).toBe(20000);
    expect(nextRefresh(s, end)).toBeNull();
    expect(nextRefresh(limited(1), now)).toBeNull();
  });
});

describe("website section", () => {
  const ws = (blocks: string[], health: string, code: string | null) => status({ website_blocks: blocks, websites: { health, code } });
  it.each([
    ["nothing blocked, no control", [], "degraded", null, false, { show: false }],
    ["no blocks but the control", [], "degraded", null, true, { show: true, mode: "none", control: true }],
    ["healthy", ["a.example", "b.example"], "healthy", null, false, { show: true, mode: "none", domains: ["a.example", "b.example"] }],
    ["approval needed with the control", ["a.example"], "degraded", "system_approval_required", true, { mode: "steps", warning: null }],
    [
      "approval needed without it",
      ["a.example"],
      "degraded",
      "system_approval_required",
      false,
      { mode: "warning", warning: "Website filtering isn’t set up yet. An administrator of this computer can finish it in the Tavmin window." },
    ],
    [
      "failing otherwise",
      ["a.example"],
      "unknown",
      "other",
      true,
      { mode: "warning", warning: "Website filtering is unavailable. Check this computer in the Tavmin app.", control: true },
    ],
  ] as const)("%s", (_n, blocks, health, code, control, want) => {
    expect(websiteSection(ws([...blocks], health, code), control)).toMatchObject(want);
  });
});

describe("day chart", () => {
  const at = (t: string) => Date.parse(t);
  it("starts at 07:00 of the local date, yesterday's before 07:00", () => {
    const s = limited(1, { timezone: "Europe/Berlin" }); // UTC+1 in March
    const before = dayChart(s, at("2026-03-02T05:59:00Z"), L); // 06:59 local
    expect([iso(before.start), iso(before.end)]).toEqual(["2026-03-01T06:00:00.000Z", "2026-03-02T06:00:00.000Z"]);
    const seven = dayChart(s, at("2026-03-02T06:00:00Z"), L); // 07:00 local
    expect([iso(seven.start), iso(seven.end)]).toEqual(["2026-03-02T06:00:00.000Z", "2026-03-03T06:00:00.000Z"]);
    expect(seven.ticks.map((t) => t.label)).toEqual(["7 AM", "12 PM", "6 PM", "12 AM", "7 AM"]);
    expect(seven.ticks.map((t) => +t.at.toFixed(3))).toEqual([0, 20.833, 45.833, 70.833, 100]);
  });

  it("pro-rates entries over bucket edges and marks missing coverage", () => {
    const n = at("2026-03-02T10:30:00Z");
    const s = limited(1, {
      usage: {
        reported_ms: 1800000,
        hours: [
          { starts_at: "2026-03-02T07:00:00Z", ends_at: "2026-03-02T07:30:00Z", reported_ms: 0, covered_ms: 1800000, quality: "measured" },
          // 07:30-08:30, fully covered: half its use to each bucket
          { starts_at: "2026-03-02T07:30:00Z", ends_at: "2026-03-02T08:30:00Z", reported_ms: 1800000, covered_ms: 3600000, quality: "measured" },
          { starts_at: "2026-03-02T08:30:00Z", ends_at: "2026-03-02T09:00:00Z", reported_ms: 0, covered_ms: 1800000, quality: "measured" },
          // covered, but of unknown quality: counts as missing
          { starts_at: "2026-03-02T09:00:00Z", ends_at: "2026-03-02T10:00:00Z", reported_ms: 7200000, covered_ms: 3600000, quality: "unknown" },
          // an entry that ends before it starts is skipped
          { starts_at: "2026-03-02T10:00:00Z", ends_at: "2026-03-02T10:00:00Z", reported_ms: 60000, covered_ms: 60000, quality: "measured" },
        ],
      },
    });
    const c = dayChart(s, n, L);
    // 07, 08, 09 and 10 o'clock began before now; 11 o'clock is not drawn
    expect(c.bars).toHaveLength(4);
    expect(c.bars[0]).toMatchObject({ height: 3 + 17 * 0.25, noData: false }); // 07-08: 15 minutes used
    expect(c.bars[1]).toMatchObject({ height: 3 + 17 * 0.25, noData: false });
    expect(c.bars[2]).toMatchObject({ height: 20, noData: true }); // two hours of use in one: capped
    expect(c.bars[3]).toMatchObject({ height: null, noData: true });
    expect(c.bars[1].left).toBeCloseTo(100 / 24);
    expect(c.bars[1].width).toBeCloseTo(100 / 24);
    expect(c.label).toBe("Used 30 minutes today, now 10:30 AM");
    expect(c.description).toBe(
      "Today, 7 AM to 7 AM. 2 elapsed hourly buckets have missing coverage. Bars show reported usage. Hourly placement is approximate. Times use the schedule’s timezone.",
    );
  });

  it("says usage is unavailable in the unknown state, and shows no data without hours", () => {
    const c = dayChart(status({ state: "unknown" }), at("2026-03-02T08:15:00Z"), L);
    expect(c.label).toBe("Usage unavailable today, now 8:15 AM");
    expect(c.bars).toEqual([expect.objectContaining({ noData: true, height: null }), expect.objectContaining({ noData: true, height: null })]);
  });

  it("draws a band from now to the state's end, clipped to the window, and dropped when it ended", () => {
    const n = at("2026-03-02T20:00:00Z");
    const band = dayChart(status({ state: "downtime", state_ends_at: "2026-03-03T09:00:00Z" }), n, L);
    expect(band.bands).toHaveLength(1);
    expect(band.bands[0].kind).toBe("downtime");
    expect(band.bands[0].left).toBeCloseTo((13 / 24) * 100);
    expect(band.bands[0].left + band.bands[0].width).toBeCloseTo(100); // clipped at the window's end
    expect(band.description).toContain(" Downtime 8:00 PM to 9:00 AM. ");
    expect(dayChart(status({ state: "blocked", state_ends_at: "2026-03-02T19:00:00Z" }), n, L).bands).toEqual([]);
    expect(dayChart(status({ state: "limited", state_ends_at: "2026-03-02T22:00:00Z" }), n, L).bands).toEqual([]);
  });

  it("keeps the Now label between 5 and 95 percent", () => {
    expect(dayChart(limited(1), at("2026-03-02T07:10:00Z"), L)).toMatchObject({ nowLabel: 5 });
    const late = dayChart(limited(1), at("2026-03-03T06:50:00Z"), L);
    expect(late.now).toBeCloseTo((23 + 50 / 60) / 24 * 100);
    expect(late.nowLabel).toBe(95);
    const mid = dayChart(limited(1), at("2026-03-02T19:00:00Z"), L);
    expect(mid.nowLabel).toBe(50);
  });
});

describe("lock banner", () => {
  it("shows only in phase grace with protection on, even on the window surface it is the session view", () => {
    expect(graceShown(status({ phase: "grace" }), now)).toBe(true);
    expect(graceShown(status({ phase: "normal" }), now)).toBe(false);
    expect(graceShown(status({ phase: "grace", protection_off_until: iso(now + 60000) }), now)).toBe(false);
  });

  it("counts down in whole seconds rounded up", () => {
    expect(secondsLeft(now + 61001, now)).toBe(62);
    expect(secondsLeft(now - 5000, now)).toBe(0);
    expect(countdownText(62)).toBe("1:02");
    expect(countdownText(0)).toBe("0:00");
    expect(countdownText(600)).toBe("10:00");
  });

  it("announces 60, 30 and 10 seconds once each, coming down from above", () => {
    const done = new Set<number>();
    const seq = [75, 61, 59, 60, 58, 31, 30, 29, 12, 10, 9, 8];
    const said: number[] = [];
    let prev: number | null = null;
    for (const s of seq) {
      const a = announcement(prev, s, done);
      if (a !== null) said.push(a);
      prev = s;
    }
    expect(said).toEqual([60, 30, 10]);
    // a first value at a threshold is not a coming down; a skip by two passes it by
    expect(announcement(null, 60, new Set())).toBeNull();
    expect(announcement(62, 58, new Set())).toBeNull();
  });

  it("says when it locks, or asks for a start over", () => {
    expect(graceTexts(status({ deadline: { kind: "sign_out", at: "2026-03-02T14:01:00Z" } }), false, L)).toEqual({
      title: "Your screen will lock",
      text: "Locking at 2:01 PM",
    });
    expect(graceTexts(status({}), false, L).text).toBe("Locking");
    expect(graceTexts(status({}), true, L)).toEqual({
      title: "Tavmin needs to be set up again",
      text: "Sign in to an administrator account and choose Start over.",
    });
  });
});

describe("notice banner", () => {
  it("puts the first action last as the primary button", () => {
    const n = noticeContent({
      id: "n1",
      title: "Time is almost up",
      body: "",
      actions: [
        { id: "a", label: "First" },
        { id: "b", label: "Second" },
        { id: "c", label: "Third" },
      ],
    });
    expect(n.buttons).toEqual([
      { id: "b", label: "Second", primary: false },
      { id: "c", label: "Third", primary: false },
      { id: "a", label: "First", primary: true },
    ]);
    expect(n.title).toBe("Time is almost up");
    expect(n.body).toBe("Open Tavmin to check your current time.");
    expect(noticeContent(undefined)).toEqual({ id: "", title: "Tavmin", body: "Open Tavmin to check your current time.", buttons: [] });
  });
});
