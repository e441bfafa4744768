import { describe, expect, it } from "vitest";
import { chartWindow } from "./view";
import { localToInstant, longDuration, shortDuration, timeOfDay, usableZone } from "./format";

describe("durations", () => {
  it.each([
    [61000, "up", "2 min", "2 minutes"],
    [3600000, "up", "1 hr", "1 hour"],
    [5400000, "up", "1 hr 30 min", "1 hour 30 minutes"],
    [0, "up", "0 min", "0 minutes"],
    [-5000, "up", "0 min", "0 minutes"],
    [1, "up", "1 min", "1 minute"],
    [60000, "up", "1 min", "1 minute"],
    [7260000, "up", "2 hr 1 min", "2 hours 1 minute"],
    [7199999, "down", "1 hr 59 min", "1 hour 59 minutes"],
    [119999, "down", "1 min", "1 minute"],
    [59999, "down", "0 min", "0 minutes"],
    [3659999, "down", "1 hr", "1 hour"],
  ] as const)("%d rounded %s", (ms, rounding, short, long) => {
    expect(shortDuration(ms, rounding)).toBe(short);
    expect(longDuration(ms, rounding)).toBe(long);
  });
});

describe("time of day", () => {
  it("formats in the status's zone, and in the system's for a zone the formatter refuses", () => {
    const at = "2026-03-02T14:05:00Z";
    expect(timeOfDay(at, "UTC", "en-US")).toBe("2:05 PM");
    expect(timeOfDay(at, "Asia/Tokyo", "en-US")).toBe("11:05 PM");
    expect(timeOfDay(at, "Europe/Berlin", "de-DE")).toBe("15:05");
    expect(usableZone("Not/AZone")).toBeUndefined();
    expect(usableZone("Not/AZone")).toBeUndefined(); // remembered
    expect(timeOfDay(at, "Not/AZone", "en-US")).toBe(timeOfDay(at, undefined, "en-US"));
    expect(timeOfDay("not a time", "UTC", "en-US")).toBe("");
  });

  it("converts local times with the offset at that time, across a change of offset", () => {
    const zone = "America/New_York"; // summer time starts 2026-03-08 02:00
    expect(new Date(localToInstant(2026, 3, 7, 7, zone)).toISOString()).toBe("2026-03-07T12:00:00.000Z");
    expect(new Date(localToInstant(2026, 3, 8, 7, zone)).toISOString()).toBe("2026-03-08T11:00:00.000Z");
    // the window of that day is 23 hours long
    const w = chartWindow(Date.parse("2026-03-07T18:00:00Z"), zone);
    expect((w.end - w.start) / 3600000).toBe(23);
  });
});
