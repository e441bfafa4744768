import { describe, expect, it } from "vitest";
import { surfaceOf, viewOf } from "./surface";

describe("data-surface and view by path", () => {
  it.each([
    ["/first-run", "", "setup", "setup"],
    ["/first-run", "?surface=flyout", "setup", "setup"],
    ["/notice", "", "notice", "notice"],
    ["/session", "?surface=grace", "grace", "session"],
    ["/session", "?surface=flyout", "flyout", "session"],
    ["/session", "?surface=window", "window", "session"],
    ["/session", "", "window", "session"],
    ["/", "?surface=", "window", "session"],
    ["/anything", "?x=1", "window", "session"],
  ])("%s%s → surface %s, view %s", (path, search, surface, view) => {
    expect(surfaceOf(path, search)).toBe(surface);
    expect(viewOf(path)).toBe(view);
  });
});
