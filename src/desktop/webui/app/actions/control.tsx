// One desktop-action control: a button that starts the action, stays disabled until the answer is
// in, and shows the outcome (information) or the failure (warning) below it. Outcome and failure
// belong to one showing of the page: a new resetKey clears them.

import { useEffect, useRef, useState } from "preact/hooks";
import { actionTexts, failureText, runAction, type ActionName, type ActionResult } from "./actions";
import { Callout } from "./callout";

export interface ActionControlProps {
  action: ActionName;
  /** Changes with each showing of the page (the flyout counter); clears outcome and failure. */
  resetKey?: number;
  disabled?: boolean;
  /** Replaces the request, for a page that starts the action its own way. */
  run?: (name: ActionName) => Promise<ActionResult>;
}

export function ActionControl({ action, resetKey = 0, disabled = false, run = runAction }: ActionControlProps) {
  const [pending, setPending] = useState(false);
  const [result, setResult] = useState<ActionResult | null>(null);
  const showing = useRef(resetKey);
  useEffect(() => {
    showing.current = resetKey;
    setResult(null);
  }, [resetKey]);

  const start = async () => {
    if (pending) return;
    const at = showing.current;
    setResult(null);
    setPending(true);
    let r: ActionResult;
    try {
      r = await run(action);
    } catch {
      r = { kind: "failure", status: undefined, text: failureText(action, undefined) };
    }
    setPending(false);
    // an answer that comes in after the page was shown again belongs to the earlier showing
    if (showing.current === at) setResult(r);
  };

  return (
    <div class="action-control" data-action={action} data-pending={String(pending)}>
      <button type="button" class="action-button" disabled={disabled || pending} onClick={start}>
        {actionTexts[action].label}
      </button>
      {result?.kind === "outcome" && (
        <Callout kind="information" title={result.heading}>
          {result.detail}
        </Callout>
      )}
      {result?.kind === "failure" && <Callout kind="warning">{result.text}</Callout>}
    </div>
  );
}
