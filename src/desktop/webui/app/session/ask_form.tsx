// The ask-for-more-time form: the full form (window and flyout) and the quick form (lock banner).

import { useEffect, useRef, useState } from "preact/hooks";
import { Callout } from "../actions/callout";
import type { SessionStatus } from "../feeds";
import {
  amountChoices,
  amountLabel,
  feedback,
  initialForm,
  intentFor,
  visibility,
  type Amount,
  type AskMode,
  type FormState,
  type Intent,
  type RequestTimeMessage,
} from "./ask";
import { shortDuration } from "./format";
import { askTexts as t } from "./strings";

export interface AskFormProps {
  status: SessionStatus;
  mode: AskMode;
  /** The flyout counter: a new showing resets the amount, the reason and the failure. */
  counter: number;
  /** Resolves true when the application confirmed the request. */
  send: (m: RequestTimeMessage) => Promise<boolean>;
}

export function AskForm({ status, mode, counter, send }: AskFormProps) {
  const [f, setF] = useState<FormState>(initialForm);
  const intent = useRef<Intent | null>(null);
  const inFlight = useRef(false);
  const counterRef = useRef(counter);
  const state = useRef(f);
  state.current = f;

  useEffect(() => {
    counterRef.current = counter;
    intent.current = null;
    setF((x) => ({ ...x, amount: 15, reason: "", intent: null }));
  }, [counter]);

  // Once the status reports the request, it alone drives the feedback.
  const reported = (status.request as Record<string, unknown> | null | undefined)?.request_id;
  useEffect(() => {
    const i = intent.current;
    if (i && reported === i.message.payload.request_id) {
      intent.current = null;
      setF((x) => ({ ...x, intent: null, sent: false, failedAt: null }));
    }
  }, [reported]);

  const v = visibility(status, mode, f, counter);
  const fb = feedback(status, mode, f, counter);

  const submit = () => {
    const now = state.current;
    if (!visibility(status, mode, now, counterRef.current).canSend || inFlight.current) return;
    const i = intentFor(now, mode, counterRef.current, Date.now());
    intent.current = i;
    inFlight.current = true;
    setF((x) => ({ ...x, intent: i, sending: true, failedAt: null }));
    send(i.message)
      .catch(() => false)
      .then((ok) => {
        inFlight.current = false;
        const current = intent.current === i;
        setF((x) => ({
          ...x,
          sending: false,
          sent: current && ok ? true : x.sent,
          failedAt: current && !ok ? counterRef.current : x.failedAt,
        }));
      });
  };

  const choose = (amount: Amount) => {
    intent.current = null;
    setF((x) => ({ ...x, amount, intent: null }));
  };
  const setReason = (reason: string) => {
    intent.current = null;
    setF((x) => ({ ...x, reason, intent: null }));
  };

  // Keys of the full form, while its inputs are shown and enabled.
  const keysOn = mode === "full" && v.inputsShown && !v.disabled;
  const keyState = useRef({ submit, choose, failed: v.failed, tooLong: v.tooLong });
  keyState.current = { submit, choose, failed: v.failed, tooLong: v.tooLong };
  useEffect(() => {
    if (!keysOn) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey || e.shiftKey || !(e.metaKey || e.ctrlKey)) return;
      const k = keyState.current;
      if (e.key === "Enter") {
        e.preventDefault();
        if (!k.tooLong) k.submit();
        return;
      }
      const i = ["1", "2", "3"].indexOf(e.key);
      if (i >= 0) {
        e.preventDefault();
        if (!k.failed) k.choose(amountChoices[i]);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [keysOn]);

  if (!v.askable) return null;

  const feedbackView = (
    <div class="ask-feedback" role="status" aria-live="polite">
      {fb.summary !== null && <p class="ask-summary">{fb.summary}</p>}
      {fb.note !== null && <p class="ask-note">{fb.note}</p>}
      {fb.reason !== null && <p class="ask-reason">{fb.reason}</p>}
      {fb.sent !== null && <p class="ask-sent">{fb.sent}</p>}
      {fb.notConfirmed && (
        <Callout kind="warning" class="ask-failed">
          {t.notConfirmed}
          {fb.sendAgain && (
            <>
              {" "}
              <button type="button" class="send-again" onClick={submit}>
                {t.sendAgain}
              </button>
            </>
          )}
        </Callout>
      )}
    </div>
  );

  if (mode === "quick") {
    return (
      <form
        class="ask-form quick"
        aria-label={t.formLabel}
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <button type="submit" class="ask-submit" disabled={!v.canSend}>
          {t.quickButton}
        </button>
        {feedbackView}
      </form>
    );
  }

  const inputsOff = v.disabled || v.failed;
  return (
    <form
      class="ask-form full"
      aria-label={t.formLabel}
      data-pending-inputs={String(!v.inputsShown)}
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      {v.inputsShown && (
        <>
          <div class="amounts" role="radiogroup" aria-label={t.formLabel}>
            {amountChoices.map((m) => (
              <button
                type="button"
                role="radio"
                class="amount"
                aria-checked={f.amount === m}
                data-minutes={m}
                disabled={inputsOff}
                onClick={() => choose(m)}
              >
                {amountLabel(m)}
              </button>
            ))}
          </div>
          <label class="reason">
            <span class="reason-label">{t.reasonLabel}</span>
            <textarea
              class="reason-input"
              data-reason-field="true"
              rows={2}
              placeholder={t.reasonPlaceholder}
              value={f.reason}
              disabled={inputsOff}
              aria-invalid={v.tooLong}
              aria-describedby={v.tooLong ? "reason-error" : undefined}
              onInput={(e) => setReason((e.currentTarget as HTMLTextAreaElement).value)}
            />
          </label>
          {v.tooLong && (
            <p class="field-error" id="reason-error">
              {t.tooLong}
            </p>
          )}
          <button type="submit" class="ask-submit" disabled={!v.canSend} aria-label={`${t.askFor}${shortDuration(f.amount * 60000)}`}>
            {t.ask}
          </button>
        </>
      )}
      {feedbackView}
    </form>
  );
}
