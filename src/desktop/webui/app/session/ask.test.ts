import { describe, expect, it } from "vitest";
import { defaultStatus, type SessionStatus } from "../feeds";
import { amountLabel, feedback, initialForm, intentFor, reasonLength, settle, uuidv7, visibility, type FormState } from "./ask";

const L = "en-US";
const status = (over: Record<string, unknown>): SessionStatus =>
  ({ ...defaultStatus(), state: "limited", remaining_ms: 600000, timezone: "UTC", ask: { allowed: true, reason_code: null }, ...over }) as SessionStatus;
const form = (over: Partial<FormState> = {}): FormState => ({ ...initialForm(), ...over });
const zeros = (b: Uint8Array) => b.fill(0);
const ones = (b: Uint8Array) => b.fill(0xff);

describe("identifier", () => {
  it("puts the time first and sets the version and variant bits", () => {
    const ms = 0x0123456789ab;
    expect(uuidv7(ms, zeros)).toBe("01234567-89ab-7000-8000-000000000000");
    expect(uuidv7(ms, ones)).toBe("01234567-89ab-7fff-bfff-ffffffffffff");
    const real = uuidv7(Date.now());
    expect(real).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(uuidv7(Date.now())).not.toBe(real);
  });
});

describe("visibility and sending", () => {
  it("counts the reason in code points: 500 emoji pass, 501 do not", () => {
    const s = status({});
    expect(reasonLength("😀".repeat(500))).toBe(500);
    expect(visibility(s, "full", form({ reason: "😀".repeat(500) }), 0)).toMatchObject({ tooLong: false, canSend: true });
    expect(visibility(s, "full", form({ reason: "😀".repeat(501) }), 0)).toMatchObject({ tooLong: true, canSend: false });
  });

  it("hides the full form's inputs while a request is pending; the quick form keeps its button", () => {
    const s = status({ ask: { allowed: false, reason_code: "pending" }, request: { request_id: "r", status: "pending", requested_ms: 900000 } });
    expect(visibility(s, "full", form(), 0)).toMatchObject({ askable: true, inputsShown: false, canSend: false });
    expect(visibility(s, "quick", form(), 0)).toMatchObject({ inputsShown: true, disabled: true });
    // pending without a request in the status: inputs shown
    expect(visibility(status({ ask: { allowed: false, reason_code: "pending" } }), "full", form(), 0).inputsShown).toBe(true);
    expect(visibility(status({ ask: { allowed: false, reason_code: "no_limit" } }), "full", form(), 0).askable).toBe(false);
    expect(visibility(status({}), "full", form({ sending: true }), 0).disabled).toBe(true);
    expect(visibility(status({}), "full", form({ sent: true }), 0).disabled).toBe(true);
  });

  it("repeats the intent of this showing, and builds a new one after a change or a new showing", () => {
    const first = intentFor(form({ amount: 30, reason: "homework" }), "full", 3, Date.now());
    expect(first.message).toEqual({
      schema: "tavmin.session/1",
      type: "request_time",
      payload: { request_id: first.message.payload.request_id, requested_ms: 1800000, reason: "homework" },
    });
    // Send again at the same showing: the same identifier
    expect(intentFor(form({ intent: first }), "full", 3, Date.now())).toBe(first);
    // an amount change drops the intent (the component clears it), so a new identifier follows
    const changed = intentFor(form({ amount: 60, intent: null }), "full", 3, Date.now());
    expect(changed.message.payload.request_id).not.toBe(first.message.payload.request_id);
    // a later showing never reuses an older intent
    expect(intentFor(form({ intent: first }), "full", 4, Date.now())).not.toBe(first);
    // the quick form asks for 15 minutes without a reason; an empty reason is null
    expect(intentFor(form({ amount: 60, reason: "x" }), "quick", 0, Date.now()).message.payload).toMatchObject({ requested_ms: 900000, reason: null });
    expect(intentFor(form({ reason: "" }), "full", 0, Date.now()).message.payload.reason).toBeNull();
  });

  it("lets the status take over once it reports the request", () => {
    const intent = intentFor(form(), "full", 0, Date.now());
    const f = form({ intent, sent: true, failedAt: 0 });
    expect(settle(f, status({ request: { request_id: "other", status: "pending" } }))).toBe(f);
    expect(settle(f, status({ request: { request_id: intent.message.payload.request_id, status: "pending" } }))).toMatchObject({
      intent: null,
      sent: false,
      failedAt: null,
    });
  });
});

describe("feedback", () => {
  const req = (r: Record<string, unknown>, ask: Record<string, unknown> = { allowed: true, reason_code: null }) =>
    status({ request: { request_id: "r", requested_ms: 1800000, ...r }, ask });

  it.each([
    [{ status: "pending", expires_at: "2026-03-02T14:30:00Z" }, "Waiting for approval in the Tavmin app · expires 2:30 PM"],
    [{ status: "pending" }, "Waiting for approval in the Tavmin app"],
    [{ status: "approved", answer_ms: 600000, answered_by: { name: "Sam" } }, "+10 min · from Sam · you asked for 30 minutes"],
    [{ status: "approved", answer_ms: 1800000, answered_by: { name: "Sam" } }, "+30 min · from Sam"],
    [{ status: "approved" }, "+0 min · approved"],
    [{ status: "declined", answered_by: { name: "Sam" }, retry_after: "2026-03-02T15:00:00Z" }, "Not approved · Sam · ask again at 3:00 PM"],
    [{ status: "declined" }, "Not approved"],
    [{ status: "expired" }, "No answer · request expired"],
    [{ status: "rejected" }, "Request could not be accepted"],
  ])("summary of %o", (r, text) => {
    expect(feedback(req(r), "full", form(), 0, L).summary).toBe(text);
  });

  it("adds the answer note in the full form only", () => {
    const named = req({ status: "declined", answered_by: { name: "Sam" }, answer_note: "Dinner first" });
    expect(feedback(named, "full", form(), 0, L).note).toBe("Note from Sam: Dinner first");
    expect(feedback(named, "quick", form(), 0, L).note).toBeNull();
    expect(feedback(req({ status: "approved", answer_ms: 60000, answer_note: "Ok" }), "full", form(), 0, L).note).toBe("Note: Ok");
    expect(feedback(req({ status: "expired", answer_note: "x" }), "full", form(), 0, L).note).toBeNull();
  });

  it("gives the reason asking is not allowed, the sent mark and the failure of this showing", () => {
    expect(feedback(status({ ask: { allowed: false, reason_code: "offline" } }), "full", form(), 0, L).reason).toBe("Asking needs a connection");
    expect(feedback(status({ ask: { allowed: false, reason_code: "throttled" } }), "full", form(), 0, L).reason).toBe("You can ask again later");
    expect(feedback(defaultStatus(), "full", form(), 0, L).reason).toBe("Time is not known yet");
    expect(feedback(status({ ask: { allowed: false, reason_code: "pending" } }), "full", form(), 0, L).reason).toBeNull();
    expect(feedback(status({ ask: { allowed: false, reason_code: "constructor" } }), "full", form(), 0, L).reason).toBeNull();
    expect(feedback(status({}), "quick", form({ sent: true }), 0, L).sent).toBe(
      "Request sent · if time arrives before the screen locks, you keep working; otherwise unlock once it’s approved",
    );
    expect(feedback(status({}), "full", form({ sent: true }), 0, L).sent).toBe("Waiting for approval in the Tavmin app");
    expect(feedback(status({}), "full", form({ failedAt: 2 }), 2, L)).toMatchObject({ notConfirmed: true, sendAgain: true });
    expect(feedback(status({}), "full", form({ failedAt: 1 }), 2, L)).toMatchObject({ notConfirmed: false, sendAgain: false });
    // a failure while asking is no longer allowed: the warning without the button
    expect(feedback(status({ ask: { allowed: false, reason_code: "offline" } }), "full", form({ failedAt: 0 }), 0, L)).toMatchObject({
      notConfirmed: true,
      sendAgain: false,
    });
  });

  it("labels the amounts", () => {
    expect([15, 30, 60].map(amountLabel)).toEqual(["+15 min", "+30 min", "+1 hr"]);
  });
});
