// The ask-for-more-time form's rules: the message it sends, its identifier, when it shows and sends,
// and the feedback it gives. The component (AskForm) keeps the state and calls these.

import type { SessionStatus } from "../feeds";
import { longDuration, shortDuration, timeOfDay } from "./format";
import { askReasonTexts, askTexts as t } from "./strings";

export type AskMode = "full" | "quick";
export const amountChoices = [15, 30, 60] as const;
export type Amount = (typeof amountChoices)[number];
export const maxReason = 500;

export interface RequestTimeMessage {
  schema: "tavmin.session/1";
  type: "request_time";
  payload: { request_id: string; requested_ms: number; reason: string | null };
}

/** A version 7 UUID: random bytes with the time in milliseconds in the first six. */
export function uuidv7(nowMs: number, random: (b: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const b = random(new Uint8Array(16));
  let ms = Math.max(0, Math.floor(nowMs));
  for (let i = 5; i >= 0; i--) {
    b[i] = ms % 256;
    ms = Math.floor(ms / 256);
  }
  b[6] = (b[6] & 0x0f) | 0x70;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function requestMessage(id: string, minutes: number, reason: string | null): RequestTimeMessage {
  return { schema: "tavmin.session/1", type: "request_time", payload: { request_id: id, requested_ms: minutes * 60000, reason } };
}

export const amountLabel = (minutes: number) => `${t.plus}${shortDuration(minutes * 60000)}`;

/** Code points, not UTF-16 units. */
export function reasonLength(reason: string): number {
  let n = 0;
  for (const _ of reason) n++;
  return n;
}

export interface Intent {
  message: RequestTimeMessage;
  counter: number;
}

export interface FormState {
  amount: Amount;
  reason: string;
  intent: Intent | null;
  sending: boolean;
  sent: boolean;
  failedAt: number | null;
}

export const initialForm = (): FormState => ({ amount: 15, reason: "", intent: null, sending: false, sent: false, failedAt: null });

const rec = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export interface Visibility {
  askable: boolean;
  inputsShown: boolean;
  disabled: boolean;
  tooLong: boolean;
  canSend: boolean;
  failed: boolean;
}

export function visibility(s: SessionStatus, mode: AskMode, f: FormState, counter: number): Visibility {
  const ask = rec(s.ask);
  const askable = ask.reason_code !== "no_limit";
  const hasRequest = s.request !== null && s.request !== undefined;
  const inputsShown = askable && (mode === "quick" || ask.reason_code !== "pending" || !hasRequest);
  const disabled = ask.allowed !== true || f.sending || f.sent;
  const tooLong = mode === "full" && reasonLength(f.reason) > maxReason;
  return { askable, inputsShown, disabled, tooLong, canSend: inputsShown && !disabled && !tooLong, failed: f.failedAt === counter };
}

/** The message to send: the intent of this showing again, or a new one. */
export function intentFor(f: FormState, mode: AskMode, counter: number, now: number, random?: (b: Uint8Array) => Uint8Array): Intent {
  if (f.intent && f.intent.counter === counter) return f.intent;
  const minutes = mode === "quick" ? 15 : f.amount;
  const reason = mode === "quick" || f.reason === "" ? null : f.reason;
  return { message: requestMessage(uuidv7(now, random), minutes, reason), counter };
}

/** Once the status reports the intent's request, the status alone drives the feedback. */
export function settle(f: FormState, s: SessionStatus): FormState {
  const id = rec(s.request).request_id;
  if (f.intent && typeof id === "string" && id === f.intent.message.payload.request_id) {
    return { ...f, intent: null, sent: false, failedAt: null };
  }
  return f;
}

export function requestSummary(s: SessionStatus, locale?: string): string | null {
  if (s.request === null || s.request === undefined) return null;
  const r = rec(s.request);
  const zone = s.timezone;
  const name = typeof rec(r.answered_by).name === "string" && rec(r.answered_by).name !== "" ? (rec(r.answered_by).name as string) : null;
  const at = (v: unknown) => (typeof v === "string" ? timeOfDay(v, zone, locale) : "");
  switch (r.status) {
    case "pending":
      return t.pending + (typeof r.expires_at === "string" ? `${t.expires}${at(r.expires_at)}` : "");
    case "approved": {
      const answer = typeof r.answer_ms === "number" ? r.answer_ms : undefined;
      const requested = typeof r.requested_ms === "number" ? r.requested_ms : 0;
      let text = `${t.plus}${shortDuration(answer ?? 0)}` + (name !== null ? `${t.from}${name}` : t.approved);
      if (answer !== undefined && answer < requested) text += `${t.youAskedFor}${longDuration(requested)}`;
      return text;
    }
    case "declined":
      return t.declined + (name !== null ? `${t.dot}${name}` : "") + (typeof r.retry_after === "string" ? `${t.askAgainAt}${at(r.retry_after)}` : "");
    case "expired":
      return t.expired;
    case "rejected":
      return t.rejected;
    default:
      return null;
  }
}

export function answerNote(s: SessionStatus): string | null {
  const r = rec(s.request);
  if ((r.status !== "approved" && r.status !== "declined") || typeof r.answer_note !== "string" || r.answer_note === "") return null;
  const name = rec(r.answered_by).name;
  return typeof name === "string" && name !== "" ? `${t.noteFrom} ${name}${t.noteJoin}${r.answer_note}` : `${t.note}${t.noteJoin}${r.answer_note}`;
}

export interface Feedback {
  summary: string | null;
  note: string | null;
  reason: string | null;
  sent: string | null;
  notConfirmed: boolean;
  sendAgain: boolean;
}

export function feedback(s: SessionStatus, mode: AskMode, f: FormState, counter: number, locale?: string): Feedback {
  const v = visibility(s, mode, f, counter);
  const ask = rec(s.ask);
  return {
    summary: requestSummary(s, locale),
    note: mode === "full" ? answerNote(s) : null,
    reason:
      ask.allowed !== true && typeof ask.reason_code === "string" && Object.hasOwn(askReasonTexts, ask.reason_code)
        ? askReasonTexts[ask.reason_code]
        : null,
    sent: f.sent ? (mode === "quick" ? t.sentQuick : t.sentFull) : null,
    notConfirmed: v.failed,
    sendAgain: v.failed && v.canSend,
  };
}
